/*
 * Builds the text that goes out to the service: endpoint addresses, the address of a session's
 * page, a short client reference and the form body of each request. Every body function works
 * alike: it sets up a local FormBody over the caller's code page, appends its pairs in a fixed
 * order and moves the finished string out. No state outlives a call, so the functions can be
 * called in any order.
 */
#include "core/service_protocol.h"

#include <chrono>
#include <cmath>
#include <random>

#include "core/form_encode.h"
#include "core/plain_text.h"

namespace paydemo {

// The paths are appended to the base as they stand, with no slash added or dropped, so the base
// must end where the path constants begin. The argument is moved from first; the later lines
// therefore read e.BaseURL, not baseUrl.
ServiceEndpoints ServiceEndpoints::FromBaseURL(std::string baseUrl) {
  ServiceEndpoints e;
  e.BaseURL = std::move(baseUrl);
  e.CreateSessionURL = e.BaseURL + std::string(kCreateSessionPath);
  e.SendSessionURL = e.BaseURL + std::string(kSendSessionPath);
  e.CheckSessionURL = e.BaseURL + std::string(kCheckSessionPath);
  e.CancelSessionURL = e.BaseURL + std::string(kCancelSessionPath);
  e.ShowSessionURL = e.BaseURL + std::string(kShowSessionPath);
  return e;
}

// Percent-encodes each byte of the id outside the unreserved set, so "a b&c" ends the address as
// "?sessionid=a%20b%26c". The "?" is added unconditionally: showSessionUrl must not carry a query
// already.
std::string SessionPageAddress(std::string_view showSessionUrl, std::string_view sessionId) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string address(showSessionUrl);
  address += "?sessionid=";
  // Unsigned, so that a byte such as 0xE9 gives the indexes 14 and 9 ("%E9"); a negative char
  // would index outside kHex.
  for (unsigned char c : sessionId) {
    const bool unreserved =
        IsAsciiAlphanumeric(static_cast<char>(c)) || c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved) {
      address += static_cast<char>(c);
    } else {
      address += '%';
      address += kHex[c >> 4];
      address += kHex[c & 0x0F];
    }
  }
  return address;
}

// Gives a whole number from 1 to 1000 as decimal text: r = 0 gives "1", r = 0.4567 gives
// floor(457.7) = "457".
std::string DrawClientTransref() {
  // Re-seeded from the clock on every draw: the reference is a label for the operator, not a
  // key, so two draws in the same clock tick may give the same number, which the service accepts.
  const auto seed =
      static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  std::mt19937_64 generator(seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  const double r = uniform(generator);
  auto value = static_cast<long>(std::floor(r * 1000.0 + 1.0));
  if (value > 1000) value = 1000;  // r is below 1, but keep rounding at the edge honest
  return std::to_string(value);
}

namespace {

// Pairs joined by "&" in the order they are added.
class FormBody {
 public:
  // Keeps a reference, so the code page must outlive the builder.
  explicit FormBody(const AnsiCodePage& codePage) : codePage_(codePage) {}
  // Only the value is encoded; the key is written as given and must need no encoding itself.
  FormBody& Add(std::string_view key, std::string_view value) {
    return AddRaw(key, FormEncode(value, codePage_));
  }
  // A fixed value or an empty one, written as it stands.
  FormBody& AddRaw(std::string_view key, std::string_view encodedValue) {
    // An empty body marks the first pair. Each pair writes at least "=", so every later one gets
    // its separator.
    if (!body_.empty()) body_ += '&';
    body_ += key;
    body_ += '=';
    body_ += encodedValue;
    return *this;
  }
  // Callable only on an rvalue, hence std::move(b).str() below: the text is moved out and the
  // builder is spent.
  std::string str() && { return std::move(body_); }

 private:
  const AnsiCodePage& codePage_;
  std::string body_;
};

}  // namespace

std::string DirectCreateSessionBody(const DirectCreateSessionRequest& r,
                                    const AnsiCodePage& codePage) {
  FormBody b(codePage);
  b.Add("clientid", r.clientid)
      .Add("siteid", r.siteid)
      .Add("priceid", r.priceid)
      .Add("password", r.password)
      .Add("transtype", r.transtype)
      .Add("amount", r.Amount);
  // An empty form name leaves the pair out altogether, whereas ObjectCreateSessionBody sends
  // "formname=".
  if (!r.formname.empty()) b.Add("formname", r.formname);
  b.Add("first_name", "Bob")
      .Add("last_name", "Smith")
      .Add("client_transref", r.client_transref)
      .Add("MyCustomField", "CustomValue");
  return std::move(b).str();
}

// The three numeric ids become decimal text first. No pair is conditional: an empty field still
// goes out, as in "state=".
std::string ObjectCreateSessionBody(const ObjectCreateSessionRequest& r,
                                    const AnsiCodePage& codePage) {
  FormBody b(codePage);
  b.Add("clientid", std::to_string(r.credentials.clientid))
      .Add("siteid", std::to_string(r.credentials.siteid))
      .Add("priceid", std::to_string(r.credentials.priceid))
      .Add("password", r.credentials.password)
      .Add("formname", r.formname)
      .Add("transtype", r.transtype)
      .Add("amount", r.amountText)
      .Add("first_name", r.first_name)
      .Add("last_name", r.last_name)
      .Add("address", r.address)
      .Add("city", r.city)
      .Add("state", r.state)
      .Add("zip", r.zip)
      .Add("phone", r.Phone)
      .Add("email", r.Email)
      .Add("client_transref", r.client_transref)
      .Add("MyCustomField", r.MyCustomField);
  return std::move(b).str();
}

// The email and SMS channels are independent: both, one or neither may be requested. Phone comes
// before Email in the parameters but after it in the body, and swapped arguments would still
// compile.
std::string SendSessionBody(std::string_view clientid, std::string_view password,
                            std::string_view sessionid, std::string_view message,
                            std::string_view Phone, std::string_view Email,
                            const AnsiCodePage& codePage) {
  FormBody b(codePage);
  b.Add("clientid", clientid)
      .Add("password", password)
      .Add("sessionid", sessionid)
      .Add("message", message);
  // The flag and its address go together, as "send_email=1&email=...", so a flag is never sent
  // without a destination.
  if (!Email.empty()) b.AddRaw("send_email", "1").Add("email", Email);
  if (!Phone.empty()) b.AddRaw("send_sms", "1").Add("phone", Phone);
  return std::move(b).str();
}

// The last pair is sent with an empty value, so the body ends in "&MyCustomField=".
std::string DirectCheckSessionBody(std::string_view clientid, std::string_view password,
                                   std::string_view sessionid, std::string_view waitvalue,
                                   std::string_view waitforcomplete, const AnsiCodePage& codePage) {
  FormBody b(codePage);
  b.Add("clientid", clientid)
      .Add("password", password)
      .Add("sessionid", sessionid)
      .Add("wait", waitvalue)
      .Add("waitforcompleted", waitforcomplete)
      .AddRaw("MyCustomField", "");
  return std::move(b).str();
}

// Sends the same six pairs as DirectCheckSessionBody, but with sessionid first in both the
// parameters and the body. All the arguments are string views, so a call written for the other
// order compiles and sends values under the wrong keys.
std::string ObjectCheckSessionBody(std::string_view sessionid, std::string_view clientid,
                                   std::string_view password, std::string_view waitvalue,
                                   std::string_view waitforcomplete, const AnsiCodePage& codePage) {
  FormBody b(codePage);
  b.Add("sessionid", sessionid)
      .Add("clientid", clientid)
      .Add("password", password)
      .Add("wait", waitvalue)
      .Add("waitforcompleted", waitforcomplete)
      .AddRaw("MyCustomField", "");
  return std::move(b).str();
}

// All three pairs are sent even when a value is empty.
std::string CancelSessionBody(std::string_view clientid, std::string_view password,
                              std::string_view sessionid, const AnsiCodePage& codePage) {
  FormBody b(codePage);
  b.Add("clientid", clientid).Add("password", password).Add("sessionid", sessionid);
  return std::move(b).str();
}

}  // namespace paydemo
