#pragma once
// The window system's side of closing a program: find a top-level window by its title and ask
// it to close with WM_DELETE_WINDOW, as a window manager does when its close button is clicked.
// Debian 12's xdotool can only destroy a window or kill its client, which a program cannot
// answer; this asks instead.

#include <xcb/xcb.h>

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace paydemo::testing {

class XDisplay {
 public:
  // Connects to $DISPLAY; null with `error` filled when there is no X server.
  static std::unique_ptr<XDisplay> Open(std::string* error);
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  // The mapped top-level windows titled `title` (_NET_WM_NAME or WM_NAME), of process `pid` only
  // when it is not 0 (other tests may show windows of the same title on the same display),
  // looked for until one shows up or `limit` has passed.
  std::vector<xcb_window_t> WaitForWindows(const std::string& title, pid_t pid,
                                           std::chrono::milliseconds limit);
  // Sends the window manager's close request to `window`.
  bool RequestClose(xcb_window_t window);

 private:
  explicit XDisplay(xcb_connection_t* connection, xcb_window_t root)
      : connection_(connection), root_(root) {}
  xcb_atom_t Atom(const char* name);
  std::string Title(xcb_window_t window);
  pid_t Pid(xcb_window_t window);
  std::vector<xcb_window_t> FindWindows(xcb_window_t parent, const std::string& title, pid_t pid);

  xcb_connection_t* connection_;
  xcb_window_t root_;
};

}  // namespace paydemo::testing
