#pragma once
// What the programs' logic needs of the "POS Emulator" window and of the desktop, in UTF-8
// std::string so that the logic includes no Qt header. The Qt window implements it; tests use a
// scripted fake with a virtual clock.
//
// Controls are named by the enums below, one a kind, so that a misspelt name or a control of
// the wrong kind does not compile.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace paydemo {

// The controls of Form1 that the logic reads or writes.
enum class LabelId { ApprovedText, CompletedText, ID, Label14 };
enum class TextBoxId { Amount, Email, Phone, WaitSeconds };
enum class ComboId { Combo1, Combo2 };
enum class CheckBoxId { Check1 };
enum class ButtonId { CheckSession_Button, CancelSession_Button };

// Each control's objectName, in the order of its enum. The window gives its widgets these names,
// and tests and screen readers find the widgets by them.
template <class Id>
struct ControlNames;
template <>
struct ControlNames<LabelId> {
  static constexpr const char* kind = "label";
  static constexpr std::array<std::string_view, 4> names = {"ApprovedText", "CompletedText", "ID",
                                                            "Label14"};
};
template <>
struct ControlNames<TextBoxId> {
  static constexpr const char* kind = "text box";
  static constexpr std::array<std::string_view, 4> names = {"Amount", "Email", "Phone",
                                                            "WaitSeconds"};
};
template <>
struct ControlNames<ComboId> {
  static constexpr const char* kind = "combo box";
  static constexpr std::array<std::string_view, 2> names = {"Combo1", "Combo2"};
};
template <>
struct ControlNames<CheckBoxId> {
  static constexpr const char* kind = "check box";
  static constexpr std::array<std::string_view, 1> names = {"Check1"};
};
template <>
struct ControlNames<ButtonId> {
  static constexpr const char* kind = "button";
  static constexpr std::array<std::string_view, 2> names = {"CheckSession_Button",
                                                            "CancelSession_Button"};
};

// The objectName of `id`; a value outside its enum throws std::out_of_range.
template <class Id>
constexpr std::string_view ObjectName(Id id) {
  return ControlNames<Id>::names.at(static_cast<std::size_t>(id));
}

enum class DeliveryMode : std::int16_t {
  ExternalBrowser = 0,
  SmsLink = 1,
  EmailLink = 2,
  EmbeddedBrowser = 3,
};

class PosWindow {
 public:
  virtual ~PosWindow() = default;

  // Modal box, one OK button, no icon, the program's name as title, the text as plain text
  // ("\r\n" is a line break). Returns when the operator has closed it; does nothing once the
  // window is closed.
  virtual void ShowMessage(const std::string& text) = 0;

  // The label shows the new text at once, also inside a running handler.
  virtual void SetCaption(LabelId label, const std::string& text) = 0;
  virtual std::string Caption(LabelId label) = 0;

  virtual std::string Text(TextBoxId textBox) = 0;           // untrimmed
  virtual std::string ComboText(ComboId combo) = 0;          // the edit part
  virtual std::string ComboSelectedItem(ComboId combo) = 0;  // the list entry
  virtual bool IsChecked(CheckBoxId checkBox) = 0;
  virtual void EnableButton(ButtonId button) = 0;

  // WebBrowser1 starts loading `url`; returns without waiting for the page.
  virtual void Navigate(const std::string& url) = 0;
  // The desktop's default browser, never through a shell command line.
  virtual void OpenInDefaultBrowser(const std::string& url) = 0;
  // Returns once the last address given to OpenInDefaultBrowser is known to have reached a
  // browser, or, when that failed, once the operator has closed the box that says so and gives
  // the address: a wait for the payer starts only when the payer can have the page. Events run
  // meanwhile; returns early once the window is closed.
  virtual void WaitForDefaultBrowser() {}

  // Runs every event that is waiting (handlers run to their end inside) and returns.
  virtual void ProcessPendingEvents() = 0;
  // Runs events as they arrive for at most `milliseconds`, sleeping in between; returns early
  // once the window is closed. Handlers of those events run nested inside.
  virtual void WaitForEvents(std::uint32_t milliseconds) = 0;
  // Milliseconds, wrapping at 32 bits as GetTickCount does.
  virtual std::uint32_t TickCount() = 0;

  // True once the operator has closed the window: the logic then sends and shows nothing more.
  virtual bool IsClosed() = 0;

  // Runs `call`, one service exchange, and returns once it has ended: to the logic it is one
  // synchronous call. Meanwhile the window stays drawn and its embedded browser usable (the
  // payer may be paying in it while the call waits for that payment); Form1's controls take no
  // input and show the busy cursor, so no second call can start. `call` is not run when the
  // window is closed before it could start; a close during it abandons the exchange.
  virtual void RunBlockingCall(const std::function<void()>& call) = 0;
};

// The events of Form1 that each program handles its own way. The window calls them; the Click
// of Combo2 is shared and handled by the window itself (Combo2_Click below).
class Form1Events {
 public:
  virtual ~Form1Events() = default;
  virtual void Form_Load() {}
  virtual void StartPayment(DeliveryMode mode) = 0;
  virtual void CheckSession_Button_Click() = 0;
  virtual void CancelSession_Button_Click() = 0;
};

// Click of Combo2: Label14 explains the wait-for-complete choice.
void Combo2_Click(PosWindow& window);

// The monitor loop's pause: waits `milliseconds` as measured by the tick count (a wrap does not
// matter), running window events meanwhile. False when the window was closed during it.
bool MonitorPause(PosWindow& window, std::uint32_t milliseconds);

}  // namespace paydemo
