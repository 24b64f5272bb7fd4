#include "object/session_class.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>
#include <utility>

#include "core/reply_reader.h"
#include "core/service_protocol.h"
#include "window/pos_texts.h"

namespace paydemo::object {

namespace {

// A check may take as long as the wait it asks the service for, and this much more for the
// exchange itself; PostForm holds the sum to its own ceiling.
constexpr std::int32_t kCheckSessionMarginSeconds = 23;

// The five words a CheckSession reply may carry, in the case the service writes them.
bool IsKnownCheckWord(const std::string& word) {
  return word == "Success" || word == "FAIL" || word == "Error" || word == "TIMEOUT" ||
         word == "Cancel";
}

// Adds one unit at the last digit of a run of decimal digits; true when it carried out of the
// first digit.
bool IncrementDigits(std::string& digits) {
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    if (*it != '9') {
      ++*it;
      return false;
    }
    *it = '0';
  }
  return true;
}

}  // namespace

std::string AmountText(double Amount) {
  // The operator typed a decimal amount; the double only approximates it (2.675 is stored as
  // 2.67499999...). The shortest text that reads back as the same double is the decimal the
  // operator meant, so the hundredths are rounded on that text, an exact half away from zero.
  std::array<char, 400> buffer{};  // the largest double written in full is 309 digits
  const auto [end, ec] =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), Amount, std::chars_format::fixed);
  if (ec != std::errc()) return {};
  std::string_view text(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
  if (text == "inf" || text == "-inf" || text == "nan" || text == "-nan") return std::string(text);

  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  const std::size_t point = text.find('.');
  std::string whole(text.substr(0, point));
  std::string fraction = point == std::string_view::npos ? "" : std::string(text.substr(point + 1));
  fraction.resize(3, '0');

  const bool roundUp = fraction[2] >= '5';
  std::string digits = whole + fraction.substr(0, 2);
  if (roundUp && IncrementDigits(digits)) digits.insert(digits.begin(), '1');

  std::string hundredths = digits.substr(digits.size() - 2);
  std::string units = digits.substr(0, digits.size() - 2);
  const std::size_t firstNonZero = units.find_first_not_of('0');
  units = firstNonZero == std::string::npos ? "" : units.substr(firstNonZero);

  // An amount that rounds to nothing is written without a sign: "-.00" is no amount at all.
  const bool zero = units.empty() && hundredths == "00";
  return (negative && !zero ? "-" : "") + units + "." + hundredths;
}

SessionClass::SessionClass(FormPoster post, std::string baseUrl, AnsiCodePage codePage,
                           MessageBox showMessage)
    : post_(std::move(post)),
      baseUrl_(std::move(baseUrl)),
      codePage_(std::move(codePage)),
      showMessage_(std::move(showMessage)) {}

void SessionClass::SessionInitialize(std::int32_t clientid, std::int32_t siteid,
                                     std::int32_t priceid, std::string password) {
  const ServiceEndpoints endpoints = ServiceEndpoints::FromBaseURL(baseUrl_);
  CreateSessionURL = endpoints.CreateSessionURL;
  CheckSessionURL = endpoints.CheckSessionURL;
  ShowSessionURL = endpoints.ShowSessionURL;
  CancelSessionURL = endpoints.CancelSessionURL;
  SendSessionURL = endpoints.SendSessionURL;
  SessionClientid = clientid;
  SessionSiteid = siteid;
  SessionPriceid = priceid;
  SessionPassword = std::move(password);
  replytext.clear();
  description.clear();
}

void SessionClass::SessionClose() {}

void SessionClass::CreateSession(std::string formname, std::string transtype, double Amount) {
  ObjectCreateSessionRequest request;
  request.credentials = {SessionClientid, SessionSiteid, SessionPriceid, SessionPassword};
  request.formname = std::move(formname);
  request.transtype = std::move(transtype);
  request.amountText = AmountText(Amount);
  request.first_name = first_name;
  request.last_name = last_name;
  request.address = address;
  request.city = city;
  request.state = state;
  request.zip = zip;
  request.Phone = Phone;
  request.Email = Email;
  request.client_transref = client_transref;
  request.MyCustomField = MyCustomField;
  const PostResult reply = post_(CreateSessionURL, ObjectCreateSessionBody(request, codePage_),
                                 kCreateSessionLimitSeconds);

  replytext = "Unknown";
  SessionID.clear();
  description.clear();

  ReplyReader reader;
  const ReplyHeadline head = ReadHeadline(reader, reply);
  replytext = head.loaded ? head.response : "Error";
  description = head.description;
  if (!head.loaded) return;
  if (replytext == "Success") {
    SessionID = reader.NodeText(ServiceReply::sessionid);
    description.clear();
  }
  // Holds for every word: a "Success" without an ID is no session either.
  if (description.empty() && SessionID.empty()) description = kUnknownError;
}

void SessionClass::SendSession(const std::string& message, const std::string& Phone,
                               const std::string& Email) {
  const std::string body = SendSessionBody(std::to_string(SessionClientid), SessionPassword,
                                           SessionID, message, Phone, Email, codePage_);
  const PostResult reply = post_(SendSessionURL, body, kSendSessionLimitSeconds);

  // The word stays as the service sent it; the caller judges it.
  const ReplyHeadline head = ReadHeadline(reply);
  replytext = head.loaded ? head.response : "Error";
  description = head.description;
}

void SessionClass::CheckSession(std::int16_t waitvalue, const std::string& waitforcomplete) {
  // completed, transtype, authcode, keyed, corporatecardindicator and invoiceno are left alone
  // on purpose: they keep the last datablock's values (completed: what the caller set).
  for (std::string* member : {&approved, &gateid, &avsreply, &cvv2reply, &declinestr, &bal, &last4,
                              &expmonth, &expyear, &cardtype, &cardname, &MyCustomField}) {
    member->clear();
  }
  approvedamt = "0";
  tip = "0";

  const std::string body =
      ObjectCheckSessionBody(SessionID, std::to_string(SessionClientid), SessionPassword,
                             std::to_string(waitvalue), waitforcomplete, codePage_);
  // A negative wait asks the service for no wait at all.
  const std::int32_t limit = std::max<std::int32_t>(waitvalue, 0) + kCheckSessionMarginSeconds;
  const PostResult reply = post_(CheckSessionURL, body, limit);

  ReplyReader reader;
  const ReplyHeadline head = ReadHeadline(reader, reply);
  description = head.description;
  if (!head.loaded) {
    replytext = "Error";
    approved = "E";
    return;
  }
  replytext = head.response;
  gateid = "0";

  // The raw text decides, not the document: a reply with no approval field carries no result.
  if (reply.text.find("<datablock>") != std::string::npos &&
      reply.text.find("<approved>") != std::string::npos) {
    gateid = reader.NodeText(ServiceReply::gateid);
    completed = reader.NodeText(ServiceReply::completed);
    approved = reader.NodeText(ServiceReply::approved);
    authcode = reader.NodeText(ServiceReply::authcode);
    declinestr = reader.NodeText(ServiceReply::declinestr);
    avsreply = reader.NodeText(ServiceReply::avsreply);
    cvv2reply = reader.NodeText(ServiceReply::cvv2reply);
    if (avsreply.empty()) avsreply = " ";
    if (cvv2reply.empty()) cvv2reply = " ";
    corporatecardindicator = reader.NodeText(ServiceReply::corporatecardindicator);
    invoiceno = reader.NodeText(ServiceReply::invoiceno);
    approvedamt = reader.NodeText(ServiceReply::approvedamt);
    bal = reader.NodeText(ServiceReply::bal);
    transtype = reader.NodeText(ServiceReply::transtype);
    cardtype = reader.NodeText(ServiceReply::cardtype);
    cardname = reader.NodeText(ServiceReply::cardname);
    last4 = reader.NodeText(ServiceReply::last4);
    tip = reader.NodeText(ServiceReply::tip);
    keyed = reader.NodeText(ServiceReply::keyed);
    expmonth = reader.NodeText(ServiceReply::expmonth);
    expyear = reader.NodeText(ServiceReply::expyear);
    MyCustomField = reader.NodeText(ServiceReply::MyCustomField);
  }

  if (!IsKnownCheckWord(replytext)) {
    if (replytext.empty()) replytext = "Error";
    if (description.empty()) description = declinestr;
    if (description.empty()) description = kUnknownError;
  }
}

void SessionClass::CancelSession() {
  const std::string body =
      CancelSessionBody(std::to_string(SessionClientid), SessionPassword, SessionID, codePage_);
  const PostResult reply = post_(CancelSessionURL, body, kCancelSessionLimitSeconds);

  const ReplyHeadline head = ReadHeadline(reply);
  replytext = head.loaded ? head.response : "Error";
  description = head.description;
  if (showMessage_) showMessage_(CancelSessionResultMessage(replytext, description));
}

}  // namespace paydemo::object
