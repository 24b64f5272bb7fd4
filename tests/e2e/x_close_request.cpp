/*
 * Connects to an X server over xcb, searches its window tree for viewable windows by title and
 * optionally by process, and sends a chosen window a WM_DELETE_WINDOW message. Open must succeed
 * first, since the object it returns owns the connection that every later request uses and closes
 * it when destroyed. The search starts at the root of the default screen and is repeated until
 * something matches or time runs out.
 */
#include "tests/e2e/x_close_request.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace paydemo::testing {
namespace {

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// xcb hands out replies and errors as malloc'd blocks that the caller must free. A null reply is
// fine here, because unique_ptr skips its deleter for null.
template <typename T>
Reply<T> Own(T* reply) {
  return Reply<T>(reply, &std::free);
}

}  // namespace

std::unique_ptr<XDisplay> XDisplay::Open(std::string* error) {
  int screenNumber = 0;
  xcb_connection_t* connection = nullptr;
  // A server whose last client has just left resets itself and refuses connections meanwhile;
  // the tests of one display follow each other that closely.
  for (int attempt = 0;; ++attempt) {
    connection = xcb_connect(nullptr, &screenNumber);
    if (!xcb_connection_has_error(connection)) break;
    // xcb_connect returns an object even on failure, and it must still be released before the next
    // try.
    xcb_disconnect(connection);
    // Attempts 0 to 40 make 41 tries with 40 sleeps of 50 ms between them, so giving up takes
    // about 2 seconds plus the connection time.
    if (attempt == 40) {
      if (error) *error = "cannot connect to the X display";
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (int i = 0; i < screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
  return std::unique_ptr<XDisplay>(new XDisplay(connection, screens.data->root));
}

XDisplay::~XDisplay() { xcb_disconnect(connection_); }

xcb_atom_t XDisplay::Atom(const char* name) {
  auto reply = Own(xcb_intern_atom_reply(
      connection_,
      xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
      nullptr));
  return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

std::string XDisplay::Title(xcb_window_t window) {
  // The UTF-8 _NET_WM_NAME wins; WM_NAME is read only when it is missing or empty. The length 256
  // counts 32-bit units, so at most 1024 bytes of a title are fetched.
  for (xcb_atom_t property : {Atom("_NET_WM_NAME"), xcb_atom_t{XCB_ATOM_WM_NAME}}) {
    auto reply = Own(xcb_get_property_reply(
        connection_,
        xcb_get_property(connection_, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 256),
        nullptr));
    if (reply && xcb_get_property_value_length(reply.get()) > 0) {
      return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                         static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
    }
  }
  return "";
}

pid_t XDisplay::Pid(xcb_window_t window) {
  auto reply = Own(xcb_get_property_reply(
      connection_,
      xcb_get_property(connection_, 0, window, Atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 0, 1),
      nullptr));
  if (!reply || xcb_get_property_value_length(reply.get()) != 4) return 0;
  return static_cast<pid_t>(
      *static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get())));
}

// Without a window manager the programs' windows are children of the root; with one they sit
// a level or two further down, inside its frames.
std::vector<xcb_window_t> XDisplay::FindWindows(xcb_window_t parent, const std::string& title,
                                                pid_t pid) {
  std::vector<xcb_window_t> found;
  auto tree = Own(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, parent), nullptr));
  if (!tree) return found;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  const int count = xcb_query_tree_children_length(tree.get());
  for (int i = 0; i < count; ++i) {
    auto attributes = Own(xcb_get_window_attributes_reply(
        connection_, xcb_get_window_attributes(connection_, children[i]), nullptr));
    // A window can vanish between the tree query and this one, which then yields no reply and is
    // skipped like an unmapped window.
    if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
    if (Title(children[i]) == title) {
      if (pid == 0 || Pid(children[i]) == pid) found.push_back(children[i]);
    } else if (parent == root_) {
      // Only direct children of the root are searched inside, so the recursion ends at the root's
      // grandchildren.
      for (xcb_window_t inner : FindWindows(children[i], title, pid)) found.push_back(inner);
    }
  }
  return found;
}

std::vector<xcb_window_t> XDisplay::WaitForWindows(const std::string& title, pid_t pid,
                                                   std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<xcb_window_t> found = FindWindows(root_, title, pid);
    // The search comes before the deadline test, so even a zero limit looks once; on time-out the
    // result is empty.
    if (!found.empty() || std::chrono::steady_clock::now() > deadline) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

bool XDisplay::RequestClose(xcb_window_t window) {
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = Atom("WM_PROTOCOLS");
  event.data.data32[0] = Atom("WM_DELETE_WINDOW");
  event.data.data32[1] = XCB_CURRENT_TIME;
  const xcb_void_cookie_t sent = xcb_send_event_checked(
      connection_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
  // Waits for the server's verdict. True means the event was accepted, not that the program has
  // closed.
  auto failure = Own(xcb_request_check(connection_, sent));
  return !failure;
}

}  // namespace paydemo::testing
