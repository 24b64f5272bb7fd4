// paydemo_close_window TITLE [SECONDS]: asks the top-level windows titled TITLE to close, as
// the close button of a window manager does; waits up to SECONDS (10) for one to show up.
// Exits 0 when a request was sent, 1 when no such window appeared.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/e2e/x_close_request.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: paydemo_close_window TITLE [SECONDS]\n");
    return 2;
  }
  const int seconds = argc == 3 ? std::atoi(argv[2]) : 10;
  std::string error;
  auto display = paydemo::testing::XDisplay::Open(&error);
  if (!display) {
    std::fprintf(stderr, "paydemo_close_window: %s\n", error.c_str());
    return 1;
  }
  const auto windows = display->WaitForWindows(argv[1], 0, std::chrono::seconds(seconds));
  if (windows.empty()) {
    std::fprintf(stderr, "paydemo_close_window: no window titled \"%s\"\n", argv[1]);
    return 1;
  }
  bool sent = true;
  for (xcb_window_t window : windows) sent = display->RequestClose(window) && sent;
  return sent ? 0 : 1;
}
