#pragma once
// What the programs' logic needs of the "POS Emulator" window and of the desktop, in UTF-8
// std::string so that the logic includes no Qt header. The Qt window implements it; tests use a
// scripted fake with a virtual clock.
//
// Controls are named by their objectName: labels "ApprovedText", "CompletedText", "ID",
// "Label14"; text boxes "Amount", "Email", "Phone", "WaitSeconds"; combo boxes "Combo1",
// "Combo2"; check box "Check1"; buttons "CheckSession_Button", "CancelSession_Button".

#include <cstdint>
#include <functional>
#include <string>

namespace paydemo {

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
  virtual void SetCaption(const std::string& label, const std::string& text) = 0;
  virtual std::string Caption(const std::string& label) = 0;

  virtual std::string Text(const std::string& textBox) = 0;             // untrimmed
  virtual std::string ComboText(const std::string& combo) = 0;          // the edit part
  virtual std::string ComboSelectedItem(const std::string& combo) = 0;  // the list entry
  virtual bool IsChecked(const std::string& checkBox) = 0;
  virtual void EnableButton(const std::string& button) = 0;

  // WebBrowser1 starts loading `url`; returns without waiting for the page.
  virtual void Navigate(const std::string& url) = 0;
  // The desktop's default browser, never through a shell command line.
  virtual void OpenInDefaultBrowser(const std::string& url) = 0;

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
