#include <algorithm>
#include <cctype>

#include "window/pos_window.h"

namespace paydemo {

void Combo2_Click(PosWindow& window) {
  std::string text = window.ComboText(ComboId::Combo2);
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  window.SetCaption(LabelId::Label14, text == "yes"
                                          ? "(Dont' return intermediate decline information)"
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
