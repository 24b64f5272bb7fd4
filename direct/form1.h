#pragma once
// Form1 of paydemo_direct: the four service operations as procedures of the window, each taking
// every value it needs as an argument, reporting to the operator itself and returning one text,
// and the payment flow of the CreateSession, CheckSession and CancelSession buttons built on
// them. The only trace of the current session is the ID label and a running StartPayment.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/ansi_code_page.h"
#include "core/post_form.h"
#include "core/service_protocol.h"
#include "window/pos_window.h"

namespace paydemo::direct {

// The merchant account as this program hands it to its procedures: the three IDs as decimal text.
struct DirectAccount {
  std::string clientid, siteid, priceid, password;

  static DirectAccount FromCredentials(const ServiceCredentials& credentials);
};

class Form1 : public Form1Events {
 public:
  Form1(PosWindow& window, FormPoster post, ServiceEndpoints endpoints, AnsiCodePage codePage,
        DirectAccount account);

  // The new session's ID, or "" after one "Cannot create session:" box.
  std::string CreateSession(std::string_view clientid, std::string_view siteid,
                            std::string_view priceid, std::string_view password,
                            std::string_view formname, std::string_view transtype,
                            std::string_view Amount);

  // The reply's response word ("" when the reply does not load); always shows one box.
  std::string SendSession(std::string_view clientid, std::string_view password,
                          std::string_view sessionid, std::string_view message,
                          std::string_view Phone, std::string_view Email);

  // The session's completed flag; "yes" means the payer has finished. Updates the status labels.
  std::string CheckSession(std::string_view clientid, std::string_view password,
                           std::string_view sessionid, std::string_view waitvalue,
                           std::string_view waitforcomplete);
  std::string CheckSession(std::string_view clientid, std::string_view password,
                           std::string_view sessionid, std::int32_t waitvalue,
                           std::string_view waitforcomplete);

  void CancelSession(std::string_view clientid, std::string_view password,
                     std::string_view sessionid);

  void CheckSession_Button_Click() override;
  void CancelSession_Button_Click() override;

 private:
  // Only the four CreateSession buttons start a payment, through Form1Events.
  void StartPayment(DeliveryMode mode) override;

  // CheckSession, or nullopt when the wait is refused before anything is sent.
  std::optional<std::string> CheckSessionIfWaitIsValid(std::string_view clientid,
                                                       std::string_view password,
                                                       std::string_view sessionid,
                                                       std::string_view waitvalue,
                                                       std::string_view waitforcomplete);

  PosWindow& window_;
  FormPoster post_;
  ServiceEndpoints endpoints_;
  AnsiCodePage codePage_;
  DirectAccount account_;
};

}  // namespace paydemo::direct
