#pragma once
// The payment-session service as both programs speak it: account, addresses, reply paths and
// the request bodies, each in its program's own wire order.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/ansi_code_page.h"

namespace paydemo {

// The merchant account sent with every request.
struct ServiceCredentials {
  std::int32_t clientid = 0;
  std::int32_t siteid = 0;
  std::int32_t priceid = 0;
  std::string password;
};

// The five service addresses, all formed from BaseURL ("https://host", no trailing "/").
struct ServiceEndpoints {
  std::string BaseURL;
  std::string CreateSessionURL;
  std::string SendSessionURL;
  std::string CheckSessionURL;
  std::string CancelSessionURL;
  std::string ShowSessionURL;

  static ServiceEndpoints FromBaseURL(std::string baseUrl);
};

inline constexpr std::string_view kCreateSessionPath = "/soft/createsession.asp";
inline constexpr std::string_view kSendSessionPath = "/soft/sendsession.asp";
inline constexpr std::string_view kCheckSessionPath = "/soft/checksession.asp";
inline constexpr std::string_view kCancelSessionPath = "/soft/cancelsession.asp";
inline constexpr std::string_view kShowSessionPath = "/soft/showsession.asp";

// How long each post may take, in seconds, the same for both programs. A check's limit follows
// from the wait it asks for, which each program works out its own way.
inline constexpr std::int32_t kCreateSessionLimitSeconds = 30;
inline constexpr std::int32_t kSendSessionLimitSeconds = 60;
inline constexpr std::int32_t kCancelSessionLimitSeconds = 30;

// The payer's page of one session: ShowSessionURL + "?sessionid=" + the ID. The ID comes from
// the service and goes to a browser, so characters that would change the address's meaning are
// percent-encoded; letters, digits, "-", "_", "." and "~" pass unchanged.
std::string SessionPageAddress(std::string_view showSessionUrl, std::string_view sessionId);

// Paths of the reply document's values.
namespace ServiceReply {
inline constexpr const char* response = "/reply/response";
inline constexpr const char* description = "/reply/description";
inline constexpr const char* sessionid = "/reply/datablock/sessionid";
inline constexpr const char* gateid = "/reply/datablock/gateid";
inline constexpr const char* completed = "/reply/datablock/completed";
inline constexpr const char* approved = "/reply/datablock/approved";
inline constexpr const char* authcode = "/reply/datablock/authcode";
inline constexpr const char* declinestr = "/reply/datablock/declinestr";
inline constexpr const char* avsreply = "/reply/datablock/avsreply";
inline constexpr const char* cvv2reply = "/reply/datablock/cvv2reply";
inline constexpr const char* corporatecardindicator = "/reply/datablock/corporatecardindicator";
inline constexpr const char* invoiceno = "/reply/datablock/invoiceno";
inline constexpr const char* approvedamt = "/reply/datablock/approvedamt";
inline constexpr const char* bal = "/reply/datablock/bal";
inline constexpr const char* transtype = "/reply/datablock/transtype";
inline constexpr const char* cardtype = "/reply/datablock/cardtype";
inline constexpr const char* cardname = "/reply/datablock/cardname";
inline constexpr const char* last4 = "/reply/datablock/last4";
inline constexpr const char* tip = "/reply/datablock/tip";
inline constexpr const char* keyed = "/reply/datablock/keyed";
inline constexpr const char* expmonth = "/reply/datablock/expmonth";
inline constexpr const char* expyear = "/reply/datablock/expyear";
inline constexpr const char* MyCustomField = "/reply/datablock/MyCustomField";
}  // namespace ServiceReply

// A fresh merchant reference: the generator is re-seeded from the clock on every call, one value
// r in [0, 1) is drawn, and the whole part of r * 1000 + 1 is returned in decimal ("1".."1000").
std::string DrawClientTransref();

// Request bodies. Every value passes through FormEncode with `codePage`; IDs are decimal text.

// CreateSession of paydemo_direct; the formname pair is left out when `formname` is empty.
struct DirectCreateSessionRequest {
  std::string clientid, siteid, priceid, password, formname, transtype, Amount, client_transref;
};
std::string DirectCreateSessionBody(const DirectCreateSessionRequest& r,
                                    const AnsiCodePage& codePage);

// CreateSession of paydemo_object: all seventeen pairs, always.
struct ObjectCreateSessionRequest {
  ServiceCredentials credentials;
  std::string formname, transtype, amountText, first_name, last_name, address, city, state, zip,
      Phone, Email, client_transref, MyCustomField;
};
std::string ObjectCreateSessionBody(const ObjectCreateSessionRequest& r,
                                    const AnsiCodePage& codePage);

// SendSession of both programs; e-mail pairs before SMS pairs, each only when its address is set.
std::string SendSessionBody(std::string_view clientid, std::string_view password,
                            std::string_view sessionid, std::string_view message,
                            std::string_view Phone, std::string_view Email,
                            const AnsiCodePage& codePage);

// CheckSession of paydemo_direct: clientid, password, sessionid, wait, waitforcompleted, and the
// body ends "&MyCustomField=".
std::string DirectCheckSessionBody(std::string_view clientid, std::string_view password,
                                   std::string_view sessionid, std::string_view waitvalue,
                                   std::string_view waitforcomplete, const AnsiCodePage& codePage);

// CheckSession of paydemo_object: sessionid first, then clientid, password, wait,
// waitforcompleted, and "&MyCustomField=".
std::string ObjectCheckSessionBody(std::string_view sessionid, std::string_view clientid,
                                   std::string_view password, std::string_view waitvalue,
                                   std::string_view waitforcomplete, const AnsiCodePage& codePage);

// CancelSession of both programs.
std::string CancelSessionBody(std::string_view clientid, std::string_view password,
                              std::string_view sessionid, const AnsiCodePage& codePage);

}  // namespace paydemo
