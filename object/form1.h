#pragma once
// Form1 of paydemo_object: the payment flow on the "POS Emulator" window, with every service
// exchange going through the one SessionClass object that the window owns from load to close.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/ansi_code_page.h"
#include "core/post_form.h"
#include "core/service_protocol.h"
#include "object/session_class.h"
#include "window/pos_window.h"

namespace paydemo::object {

// What the operator typed in WaitSeconds, read with "0" in front so that an empty box is 0; a
// fraction goes to the nearest whole number, a half to the even one. nullopt for text that does
// not form a number that way and for values outside the 32-bit range.
std::optional<std::int32_t> WaitSecondsValue(const std::string& text);

class Form1 : public Form1Events {
 public:
  Form1(PosWindow& window, FormPoster post, std::string baseUrl, ServiceCredentials credentials,
        AnsiCodePage codePage);

  void Form_Load() override;
  void StartPayment(DeliveryMode mode) override;
  void CheckSession_Button_Click() override;
  void CancelSession_Button_Click() override;

  // The session object, once loaded; null before Form_Load.
  SessionClass* session() { return session_.get(); }

 private:
  // The wait of the monitor loop and of the CheckSession button; tells the operator and gives
  // nullopt when WaitSeconds cannot be read.
  std::optional<std::int32_t> ReadWaitSeconds();
  // The steps of StartPayment; each false when the payment goes no further (the operator has
  // been told why, or the window has closed).
  bool CreatePaymentSession(SessionClass& session);
  // Before a new session: the reply members that checks carry over go back to a session that
  // has not been checked yet.
  static void ForgetLastResult(SessionClass& session);
  bool Deliver(SessionClass& session, DeliveryMode mode);
  // The monitor loop, when Check1 asks for it.
  void AwaitPayment(SessionClass& session);

  PosWindow& window_;
  FormPoster post_;
  std::string baseUrl_;
  ServiceCredentials credentials_;
  AnsiCodePage codePage_;
  std::unique_ptr<SessionClass> session_;
};

}  // namespace paydemo::object
