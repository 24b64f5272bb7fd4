/*
 * Ties window state to the program's flow: a caption follows the combo's text, while the pause and
 * the wrapped service call both give up once the window is closed.
 */
#include <algorithm>
#include <cctype>

#include "window/pos_program.h"
#include "window/pos_window.h"

namespace paydemo {

void Combo2_Click(PosWindow& window) {
  std::string text = window.ComboText("Combo2");
  // Case is folded first, so "YES" counts as yes; other text, even none, gets the second caption.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  window.SetCaption("Label14", text == "yes" ? "(Dont' return intermediate decline information)"
                                             : "(Return each decline as it happens)");
}

bool MonitorPause(PosWindow& window, std::uint32_t milliseconds) {
  const std::uint32_t start = window.TickCount();
  for (;;) {
    if (window.IsClosed()) return false;
    // Unsigned subtraction survives a wrap of the tick counter: from 0xFFFFFFF0 to 0x10 is still
    // 32.
    const std::uint32_t elapsed = window.TickCount() - start;
    if (elapsed >= milliseconds) return true;
    window.WaitForEvents(milliseconds - elapsed);
  }
}

}  // namespace paydemo

namespace paydemo {

FormPoster WindowBoundPoster(PosWindow& window, FormPoster inner) {
  // The window is captured by reference, so it must outlive the returned poster.
  return [&window, inner = std::move(inner)](const std::string& url, const std::string& body,
                                             std::int32_t timeLimitSeconds) -> PostResult {
    if (window.IsClosed()) return {};
    window.BeginBlockingCall();
    // Getting the window painted before the call may take the close request of the operator.
    if (window.IsClosed()) {
      window.EndBlockingCall();
      return {};
    }
    PostResult reply = inner(url, body, timeLimitSeconds);
    window.EndBlockingCall();
    return reply;
  };
}

}  // namespace paydemo
