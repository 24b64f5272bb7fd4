// paydemo_close_window [--pid PID] [--wait SECONDS] TITLE: asks the top-level windows titled
// TITLE (of process PID only, when given) to close, as the close button of a window manager
// does; waits up to SECONDS (10) for one to show up. Exits 0 when a request was sent, 1 when no
// such window appeared.

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tests/e2e/x_close_request.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: paydemo_close_window [--pid PID] [--wait SECONDS] TITLE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  pid_t pid = 0;
  int seconds = 10;
  const char* title = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if ((arg == "--pid" || arg == "--wait") && i + 1 < argc) {
      char* end = nullptr;
      const long value = std::strtol(argv[++i], &end, 10);
      if (*end || value < 0) return Usage();
      (arg == "--pid" ? pid : seconds) = static_cast<int>(value);
    } else if (!title && !arg.starts_with("--")) {
      title = argv[i];
    } else {
      return Usage();
    }
  }
  if (!title) return Usage();
  std::string error;
  auto display = paydemo::testing::XDisplay::Open(&error);
  if (!display) {
    std::fprintf(stderr, "paydemo_close_window: %s\n", error.c_str());
    return 1;
  }
  const auto windows = display->WaitForWindows(title, pid, std::chrono::seconds(seconds));
  if (windows.empty()) {
    std::fprintf(stderr, "paydemo_close_window: no window titled \"%s\"\n", title);
    return 1;
  }
  bool sent = true;
  for (xcb_window_t window : windows) sent = display->RequestClose(window) && sent;
  return sent ? 0 : 1;
}
