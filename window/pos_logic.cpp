#include <algorithm>
#include <cctype>

#include "window/pos_program.h"
#include "window/pos_window.h"

namespace paydemo {

void Combo2_Click(PosWindow& window) {
  std::string text = window.ComboText("Combo2");
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  window.SetCaption("Label14", text == "yes" ? "(Dont' return intermediate decline information)"
                                             : "(Return each decline as it happens)");
}

bool MonitorPause(PosWindow& window, std::uint32_t milliseconds) {
  const std::uint32_t start = window.TickCount();
  for (;;) {
    if (window.IsClosed()) return false;
    const std::uint32_t elapsed = window.TickCount() - start;
    if (elapsed >= milliseconds) return true;
    window.WaitForEvents(milliseconds - elapsed);
  }
}

}  // namespace paydemo

namespace paydemo {

FormPoster WindowBoundPoster(PosWindow& window, FormPoster inner) {
  // The reply's type is left to FormPoster, so that this bracket fits whatever a poster returns.
  using Reply = FormPoster::result_type;
  return [&window, inner = std::move(inner)](const std::string& url, const std::string& body,
                                             std::int32_t timeLimitSeconds) -> Reply {
    if (window.IsClosed()) return Reply{};
    Reply reply{};
    window.RunBlockingCall([&] { reply = inner(url, body, timeLimitSeconds); });
    // A call abandoned by the close, or one that ended just as the window went: nothing of it
    // may reach the operator any more.
    if (window.IsClosed()) return Reply{};
    return reply;
  };
}

}  // namespace paydemo
