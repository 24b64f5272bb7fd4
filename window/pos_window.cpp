/*
 * Both functions reach the window only through PosWindow's virtual calls and keep no state between
 * calls.
 */
#include "window/pos_window.h"

#include "core/plain_text.h"

namespace paydemo {

void Combo2_Click(PosWindow& window) {
  const std::string text = AsciiLowered(window.ComboText(ComboId::Combo2));
  window.SetCaption(LabelId::Label14, text == "yes"
                                          ? "(Dont' return intermediate decline information)"
                                          : "(Return each decline as it happens)");
}

bool MonitorPause(PosWindow& window, std::uint32_t milliseconds) {
  const std::uint32_t start = window.TickCount();
  for (;;) {
    if (window.IsClosed()) return false;
    // Unsigned subtraction stays right across a wrap: from start 4294967290 to tick 4 it gives 10.
    const std::uint32_t elapsed = window.TickCount() - start;
    if (elapsed >= milliseconds) return true;
    // Asks only for the remainder; after an early return the loop checks for a close, then the
    // time.
    window.WaitForEvents(milliseconds - elapsed);
  }
}

}  // namespace paydemo
