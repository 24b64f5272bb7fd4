#pragma once
// The client of the payment-session service in paydemo_object. One object holds the account,
// the service addresses, the payer fields of the next session and every field of the last
// reply; each operation is one exchange and leaves its outcome in the public members instead
// of returning it.

#include <cstdint>
#include <functional>
#include <string>

#include "core/ansi_code_page.h"
#include "core/post_form.h"

namespace paydemo::object {

// The amount as the service reads it: two decimals, no digit before the point below 1, no
// grouping, "-" in front of a negative amount; always "." and "-", whatever the locale.
std::string AmountText(double Amount);

class SessionClass {
 public:
  // Where CancelSession shows its result: a modal box that returns once it is closed.
  using MessageBox = std::function<void(const std::string& text)>;

  // `post` carries every exchange; `baseUrl` is the configured "https://host" the addresses are
  // built from at SessionInitialize; `codePage` is what request values are encoded in.
  SessionClass(FormPoster post, std::string baseUrl, AnsiCodePage codePage, MessageBox showMessage);

  // The public members, in this order, read and written directly by the window's flow.
  std::int32_t SessionClientid = 0;
  std::int32_t SessionSiteid = 0;
  std::int32_t SessionPriceid = 0;
  std::string SessionPassword;
  std::string CreateSessionURL;
  std::string CheckSessionURL;
  std::string ShowSessionURL;
  std::string CancelSessionURL;
  std::string SendSessionURL;
  std::string SessionID;
  std::string replytext;
  std::string description;
  std::string first_name;
  std::string last_name;
  std::string address;
  std::string city;
  std::string state;
  std::string zip;
  std::string Phone;
  std::string Email;
  std::string client_transref;
  std::string MyCustomField;
  std::string completed;
  std::string approved;
  std::string gateid;
  std::string avsreply;
  std::string cvv2reply;
  std::string transtype;
  std::string authcode;
  std::string approvedamt;
  std::string tip;
  std::string declinestr;
  std::string bal;
  std::string last4;
  std::string expmonth;
  std::string expyear;
  std::string cardtype;
  std::string cardname;
  std::string keyed;
  std::string corporatecardindicator;
  std::string invoiceno;

  void SessionInitialize(std::int32_t clientid, std::int32_t siteid, std::int32_t priceid,
                         std::string password);
  void SessionClose();
  void CreateSession(std::string formname, std::string transtype, double Amount);
  void CheckSession(std::int16_t waitvalue, const std::string& waitforcomplete);
  void CancelSession();
  void SendSession(const std::string& message, const std::string& Phone, const std::string& Email);

 private:
  FormPoster post_;
  std::string baseUrl_;
  AnsiCodePage codePage_;
  MessageBox showMessage_;
};

}  // namespace paydemo::object
