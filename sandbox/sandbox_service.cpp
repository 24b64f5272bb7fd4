/*
 * Turns HTTP requests into the answers of a simulated payment service. Install hooks httplib up so
 * that requests pass a path and method check and then reach Handle, which picks a handler by path.
 * The four XML calls decode their form with the configured code page, check the account and then
 * act on store_, while the payer's pages and the dashboard ask for no account. Sessions and the
 * outbox live in store_, which the handlers share; a check may block there until there is news,
 * its deadline passes or the sandbox stops.
 */
#include "sandbox/sandbox_service.h"

#include <httplib.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "core/form_encode.h"
#include "core/number_text.h"
#include "sandbox/markup_writer.h"
#include "sandbox/pages.h"
#include "sandbox/payer_card.h"

namespace paydemo::sandbox {
namespace {

constexpr const char* kXml = "text/xml; charset=utf-8";
constexpr const char* kHtml = "text/html; charset=utf-8";

using Fields = std::vector<std::pair<const char*, std::string>>;

// The reply document. Empty elements are written with a full end tag, so that a client looking
// for the literal start tags ("<datablock>", "<approved>") finds them.
std::string Reply(std::string_view response, std::string_view description,
                  const Fields* datablock = nullptr) {
  MarkupWriter w(true, true);
  w.Start("reply");
  w.Element("response", response);
  w.Element("description", description);
  if (datablock) {
    w.Start("datablock");
    for (const auto& [name, value] : *datablock) w.Element(name, value);
    w.End();
  }
  w.End();
  // When the writer yields no text, the fixed document below goes out instead, so callers have
  // well-formed XML to send in either case.
  if (auto text = w.Finish()) return *text;
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<reply><response>Error</response>"
         "<description>The sandbox could not write its reply</description></reply>\n";
}

// The status is 200 even for refusals and failures: clients read the outcome from the response
// element, not from the HTTP status.
HttpAnswer XmlAnswer(std::string body) { return {200, kXml, std::move(body), {}}; }

HttpAnswer HtmlAnswer(int status, std::string body) { return {status, kHtml, std::move(body), {}}; }

HttpAnswer ErrorReply(std::string_view description) {
  return XmlAnswer(Reply("Error", description));
}

// A missing key and an empty value look the same to callers; both give "".
std::string Get(const std::map<std::string, std::string>& form, const std::string& key) {
  const auto it = form.find(key);
  return it == form.end() ? std::string() : it->second;
}

// The sizes are compared first because std::equal reads b for the full length of a. The casts keep
// bytes above 127 from reaching tolower as negative values, which is undefined.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The whole text must be one number that fits 32 bits. "7" and "007" match 7, while "", " 7",
// "+7", "7x" and an overflowing number match nothing.
bool SameId(const std::string& text, std::int32_t expected) {
  std::int32_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return !text.empty() && ec == std::errc() && ptr == end && value == expected;
}

// The full datablock of a check, in the order clients know it from the service. A session that
// has not been tried has no card fields.
Fields CheckDatablock(const SessionView& s) {
  const bool approved = s.state == SessionState::kApproved;
  const bool completed = IsFinished(s.state);
  // Must stay a named local: the reference below may bind to it and is read until the datablock is
  // built.
  const Attempt none;
  const Attempt& a = s.lastAttempt ? *s.lastAttempt : none;
  std::string declinestr = a.declinestr;
  if (s.state == SessionState::kCancelled) declinestr = "Cancelled by the merchant";
  // Added to the text of the attempt, so "Declined" would become "Declined; the payer may try
  // again". A cancelled session has its earlier decline text replaced instead, and a failed one
  // keeps it unchanged.
  if (s.state == SessionState::kDeclined) declinestr += "; the payer may try again";
  return {
      {"sessionid", s.id},
      {"gateid", a.gateid},
      {"completed", completed ? "yes" : "no"},
      {"approved", approved ? "Y" : "N"},
      {"authcode", approved ? a.authcode : ""},
      {"declinestr", approved ? "" : declinestr},
      {"avsreply", approved ? "Y" : ""},
      {"cvv2reply", approved ? "M" : ""},
      {"corporatecardindicator", s.lastAttempt ? "N" : ""},
      {"invoiceno", s.invoiceno},
      {"approvedamt", approved ? FormatAmount(s.order.amountCents) : "0.00"},
      {"bal", "0.00"},
      {"transtype", s.order.transtype},
      {"cardtype", a.cardtype},
      {"cardname", a.cardname},
      {"last4", a.last4},
      {"tip", "0.00"},
      {"keyed", s.lastAttempt ? "Y" : ""},
      {"expmonth", a.expmonth},
      {"expyear", a.expyear},
      {"MyCustomField", s.order.MyCustomField},
  };
}

// 1 gives "1 attempt left.", while 2 gives "2 attempts left." and 0 gives "0 attempts left."
std::string AttemptsLeft(int left) {
  return std::to_string(left) + (left == 1 ? " attempt left." : " attempts left.");
}

// tm_year counts from 1900 and tm_mon from 0, hence the additions: 125 and 0 become 2025 and 1.
// The month is that of the machine's local time zone. localtime_r fills our own struct, as
// requests run on several threads and localtime shares one.
std::pair<int, int> CurrentYearAndMonth() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return {local.tm_year + 1900, local.tm_mon + 1};
}

}  // namespace

// store_ reads config_.store, not the parameter, which has been moved from by then. This needs
// config_ to be declared before store_ in the class, since members are initialised in that order.
SandboxService::SandboxService(ServiceConfig config)
    : config_(std::move(config)), store_(config_.store) {}

// Splits at '&' and the first '=' before decoding, so an encoded %26 or %3D stays part of its
// value. "a=1&&b&a=2" gives a as "1" and b as "", and "c=1=2" gives c as "1=2".
SandboxService::Form SandboxService::DecodeForm(const std::string& body) const {
  Form form;
  std::string_view rest = body;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    // The last pair has to empty rest explicitly: npos + 1 wraps to 0, and substr(0) would hand
    // back the same text and loop forever.
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    std::string key = FormDecode(pair.substr(0, eq), config_.codePage);
    std::string value = eq == std::string_view::npos
                            ? std::string()
                            : FormDecode(pair.substr(eq + 1), config_.codePage);
    form.emplace(std::move(key), std::move(value));  // the first of repeated keys counts
  }
  return form;
}

// Returns "" when the account fits, otherwise the description for the error reply, so callers test
// for a non-empty result. The first mismatch decides the text. Site and price are checked for
// creating a session; the later calls are made without them.
std::string SandboxService::CheckAccount(const Form& form, bool withSiteAndPrice) const {
  if (!SameId(Get(form, "clientid"), config_.account.clientid)) return "Unknown client ID";
  const std::string password = Get(form, "password");
  const std::string& expected = config_.account.password;
  // CRYPTO_memcmp takes the same time wherever the bytes differ, but reads expected.size() bytes
  // from both buffers, so the lengths must be found equal first.
  if (password.size() != expected.size() ||
      CRYPTO_memcmp(password.data(), expected.data(), expected.size()) != 0) {
    return "Invalid password for this client ID";
  }
  if (withSiteAndPrice) {
    if (!SameId(Get(form, "siteid"), config_.account.siteid)) {
      return "Unknown site ID for this client";
    }
    if (!SameId(Get(form, "priceid"), config_.account.priceid)) {
      return "Unknown price ID for this site";
    }
  }
  return "";
}

// Validates the account, the amount and the transaction type before anything is stored, so a
// refused request leaves no session behind. Fields the client left out are stored as empty text.
HttpAnswer SandboxService::CreateSession(const Form& form) {
  if (auto wrong = CheckAccount(form, true); !wrong.empty()) return ErrorReply(wrong);
  const auto cents = ParseAmount(Get(form, "amount"));
  if (!cents) return XmlAnswer(Reply("FAIL", "Invalid amount"));
  const std::string transtype = Get(form, "transtype");
  // An exact, case-sensitive match: "sale" or a missing transtype is refused as well.
  if (transtype != "SALE") {
    return XmlAnswer(Reply("FAIL", "Unsupported transtype \"" + transtype + "\": only SALE"));
  }
  NewSession order;
  order.amountCents = *cents;
  order.transtype = transtype;
  order.formname = Get(form, "formname");
  order.first_name = Get(form, "first_name");
  order.last_name = Get(form, "last_name");
  order.address = Get(form, "address");
  order.city = Get(form, "city");
  order.state = Get(form, "state");
  order.zip = Get(form, "zip");
  order.phone = Get(form, "phone");
  order.email = Get(form, "email");
  order.client_transref = Get(form, "client_transref");
  order.MyCustomField = Get(form, "MyCustomField");
  const auto id = store_.Create(std::move(order));
  if (!id) return ErrorReply("The sandbox could not create the session (its log says why)");
  const Fields datablock{{"sessionid", *id}};
  return XmlAnswer(Reply("Success", "Session created", &datablock));
}

// Sends nothing itself: the link is put in the store's outbox, one entry for each channel asked
// for. A flag counts only when it is exactly "1".
HttpAnswer SandboxService::SendSession(const Form& form) {
  if (auto wrong = CheckAccount(form, false); !wrong.empty()) return ErrorReply(wrong);
  const std::string id = Get(form, "sessionid");
  if (!store_.Find(id)) return ErrorReply("Unknown session ID");
  const bool byEmail = Get(form, "send_email") == "1";
  const bool bySms = Get(form, "send_sms") == "1";
  const std::string email = Get(form, "email");
  const std::string phone = Get(form, "phone");
  if (!byEmail && !bySms) {
    return XmlAnswer(Reply("FAIL",
                           "Nothing to send: ask for send_email=1 with an e-mail address "
                           "or send_sms=1 with a phone number"));
  }
  // Both addresses are checked before the first entry is added, so asking for both channels with
  // one address missing adds neither.
  if (byEmail && email.empty()) return XmlAnswer(Reply("FAIL", "The e-mail address is empty"));
  if (bySms && phone.empty()) return XmlAnswer(Reply("FAIL", "The phone number is empty"));
  // Built from the configured base URL at the time of the call, so SetBaseUrl has to come before
  // the first request that sends a link.
  const std::string link = SessionPageAddress(config_.baseUrl + std::string(kShowSessionPath), id);
  const std::string message = Get(form, "message");
  // The e-mail entry is added first; if that fails, the || stops there and the SMS entry is not
  // tried.
  if ((byEmail && !store_.AddToOutbox({0, "E-mail", email, message, link, id})) ||
      (bySms && !store_.AddToOutbox({0, "SMS", phone, message, link, id}))) {
    return ErrorReply("The sandbox could not keep the link in its outbox (its log says why)");
  }
  // At least one flag is set by now, so the last choice can only mean SMS alone.
  const char* how = byEmail && bySms ? "e-mail and SMS" : byEmail ? "e-mail" : "SMS";
  return XmlAnswer(Reply("Success", std::string("Link sent by ") + how + " (kept in the outbox)"));
}

// Holds the calling thread in WaitForNews for up to the wait asked for, then turns the session's
// state into a reply. The state is judged before shutdown or timeout, so an outcome that has
// arrived is still reported when the sandbox is stopping.
HttpAnswer SandboxService::CheckSession(const Form& form) {
  if (auto wrong = CheckAccount(form, false); !wrong.empty()) return ErrorReply(wrong);
  const std::string waitText = Get(form, "wait");
  double waitSeconds = 0;
  // An absent or empty wait stays 0, which puts the deadline at the present moment: the client
  // polls instead of waiting.
  if (!waitText.empty()) {
    const auto parsed = ParseNumberText(waitText);
    if (!parsed) return ErrorReply("Invalid wait: give a number of seconds");
    waitSeconds = *parsed;
  }
  const double maxSeconds = std::chrono::duration<double>(config_.maxWait).count();
  // Out-of-range waits are adjusted, not refused: with a maxWait of 300 seconds, -5 becomes 0 and
  // 1000 becomes 300.
  waitSeconds = std::clamp(waitSeconds, 0.0, maxSeconds);
  const bool waitForCompleted = EqualsIgnoringCase(Get(form, "waitforcompleted"), "yes");
  // The steady clock keeps the wait the right length if the system time is changed meanwhile. The
  // cast turns fractional seconds into clock ticks, so a wait of 0.5 is kept as half a second.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(waitSeconds));

  const auto result = store_.WaitForNews(Get(form, "sessionid"), waitForCompleted, deadline);
  if (!result.session) return ErrorReply("Unknown session ID");
  const SessionView& s = *result.session;
  const Fields datablock = CheckDatablock(s);
  switch (s.state) {
    case SessionState::kApproved:
      return XmlAnswer(Reply("Success", "Approved", &datablock));
    case SessionState::kFailed:
      return XmlAnswer(Reply("FAIL", "Declined on the last attempt allowed", &datablock));
    case SessionState::kCancelled:
      return XmlAnswer(Reply("Cancel", "The session was cancelled", &datablock));
    // A decline that can be retried is news only to a client that did not ask to wait for
    // completion. With waitforcompleted=yes it is treated like an open session and ends in the
    // timeout or stopping reply below.
    case SessionState::kDeclined:
      if (!waitForCompleted) {
        return XmlAnswer(Reply("FAIL", "Declined; the payer may try again", &datablock));
      }
      break;
    case SessionState::kOpen:
      break;
  }
  // Reached only without a reportable outcome. Shutdown is told apart from a timeout because the
  // wait may then have ended before its deadline.
  if (result.shuttingDown) return ErrorReply("The sandbox is stopping");
  return XmlAnswer(Reply("TIMEOUT", "The payer has not finished yet"));
}

HttpAnswer SandboxService::CancelSession(const Form& form) {
  if (auto wrong = CheckAccount(form, false); !wrong.empty()) return ErrorReply(wrong);
  // Filled in by Cancel and read only in the already finished case, where it separates a repeated
  // cancellation from a session that ended by payment or decline.
  SessionState finished = SessionState::kOpen;
  switch (store_.Cancel(Get(form, "sessionid"), &finished)) {
    case SessionStore::CancelStatus::kUnknown:
      return ErrorReply("Unknown session ID");
    case SessionStore::CancelStatus::kAlreadyFinished:
      return XmlAnswer(Reply("FAIL", finished == SessionState::kCancelled
                                         ? "The session is already cancelled"
                                         : "The session is already completed"));
    case SessionStore::CancelStatus::kNotSaved:
      return ErrorReply("The sandbox could not save the cancellation (its log says why)");
    case SessionStore::CancelStatus::kCancelled:
      break;
  }
  return XmlAnswer(Reply("Success", "The session is cancelled"));
}

// Chooses the page by the session's state and changes nothing. PaySession also falls back on it
// when there is nothing to pay, so an unknown id must get a proper page here too.
HttpAnswer SandboxService::ShowSession(const std::string& sessionId) {
  const auto session = store_.Find(sessionId);
  if (!session) {
    return HtmlAnswer(404, MessagePage("Unknown session", "Unknown session",
                                       {"There is no payment session with this address. It may "
                                        "have expired: sessions last one hour."}));
  }
  const std::string amount = FormatAmount(session->order.amountCents);
  switch (session->state) {
    case SessionState::kApproved:
      return HtmlAnswer(200, MessagePage("Session completed", "This payment is complete",
                                         {amount + " was paid. There is nothing more to do."}));
    case SessionState::kFailed:
      return HtmlAnswer(200, MessagePage("Payment declined", "Payment declined",
                                         {"The payment of " + amount +
                                          " was declined on the last attempt allowed."}));
    case SessionState::kCancelled:
      return HtmlAnswer(200, MessagePage("Session cancelled", "Session cancelled",
                                         {"The merchant cancelled this payment of " + amount +
                                          ". Nothing was charged."}));
    case SessionState::kDeclined:
      // The count left is the configured limit less the attempts made: with 3 allowed and 1 used,
      // the page says "2 attempts left."
      return HtmlAnswer(
          200, PayerPage(*session, config_.account.clientid,
                         {"The last attempt was declined. You may try again: " +
                              AttemptsLeft(config_.store.attemptsAllowed - session->attempts),
                          true, {}}));
    case SessionState::kOpen:
      break;
  }
  return HtmlAnswer(200, PayerPage(*session, config_.account.clientid, {}));
}

// Takes the payer's card form from lookup through card check to payment, and answers with a page
// at each exit. The account is not checked, since the payer knows only the session id.
HttpAnswer SandboxService::PaySession(const std::string& body) {
  // A browser posts the card form in the page's own encoding, UTF-8.
  httplib::Params params;
  httplib::detail::parse_query_text(body, params);
  const auto param = [&](const char* key) {
    const auto it = params.find(key);
    return it == params.end() ? std::string() : it->second;
  };
  const std::string id = param("sessionid");
  const auto session = store_.Find(id);
  // Posting the form again after the session has finished shows its outcome instead of starting
  // another payment; an unknown id gets the 404 page.
  if (!session || IsFinished(session->state)) return ShowSession(id);

  const PayerCardForm cardForm{param("card_number"), param("exp_month"), param("exp_year"),
                               param("cvv"), param("name_on_card")};
  const auto [year, month] = CurrentYearAndMonth();
  const auto check = CheckPayerCard(cardForm, year, month);
  // Card details that fail the check end here, before Pay is called, so a typing mistake does not
  // use up an attempt. The page gets the error and the form as entered.
  if (!check.card) {
    return HtmlAnswer(422, PayerPage(*session, config_.account.clientid, {check.error, true, cardForm}));
  }
  // The session may have changed since Find, for instance through a second tab or a cancellation,
  // so the status returned here decides, not the state read earlier.
  const auto paid = store_.Pay(id, *check.card);
  if (!paid.session) return ShowSession(id);
  // Use this view from here on: the earlier one predates the payment, and its attempt count would
  // make the number left too high.
  const SessionView& s = *paid.session;
  const std::string amount = FormatAmount(s.order.amountCents);
  switch (paid.status) {
    // lastAttempt is read without a test, so Pay has to return the attempt along with an approval.
    case SessionStore::PayStatus::kApproved:
      return HtmlAnswer(200, MessagePage("Payment approved", "Payment approved",
                                         {amount + " was approved (test authorisation " +
                                              s.lastAttempt->authcode + ").",
                                          "You may close this page."}));
    case SessionStore::PayStatus::kFailed:
      return HtmlAnswer(200, MessagePage("Payment declined", "Payment declined",
                                         {"The card was declined on the last attempt allowed.",
                                          "You may close this page."}));
    case SessionStore::PayStatus::kDeclined:
      return HtmlAnswer(200,
                        PayerPage(s, config_.account.clientid,
                                  {"The card was declined. You may try again: " +
                                       AttemptsLeft(config_.store.attemptsAllowed - s.attempts),
                                   true, cardForm}));
    // A 503 marks this as the sandbox's trouble, unlike the 200 of a decline, and the form stays
    // on the page for another try.
    case SessionStore::PayStatus::kUnknown:
    case SessionStore::PayStatus::kNotSaved:
      return HtmlAnswer(503, PayerPage(s, config_.account.clientid,
                                       {"The sandbox could not save this attempt, so it did not "
                                        "count and nothing was charged. Please try again.",
                                        true, cardForm}));
    // The session could no longer be paid when Pay ran, so the payer is shown its current state.
    case SessionStore::PayStatus::kNotPayable:
      break;
  }
  return ShowSession(id);
}

HttpAnswer SandboxService::Dashboard() {
  return HtmlAnswer(200, DashboardPage(store_.Sessions(), store_.Outbox(), kShowSessionPath));
}

// Gives the sessions and outbox that Dashboard shows as a page in JSON form. The two lists come
// from separate store calls, so a change between them may appear in one and not the other.
HttpAnswer SandboxService::DashboardJson() {
  nlohmann::json sessions = nlohmann::json::array();
  for (const auto& s : store_.Sessions()) {
    // nlohmann turns a braced list of pairs that begin with strings into an object. A row with a
    // non-string first element would become an array of arrays.
    sessions.push_back({
        {"sessionid", s.id},
        {"state", StateName(s.state)},
        {"amount", FormatAmount(s.order.amountCents)},
        {"formname", s.order.formname},
        {"client_transref", s.order.client_transref},
        {"MyCustomField", s.order.MyCustomField},
        {"attempts", s.attempts},
        {"created_ms", s.createdMs},
        {"checks_ms", s.checksMs},
    });
  }
  nlohmann::json outbox = nlohmann::json::array();
  for (const auto& o : store_.Outbox()) {
    outbox.push_back({{"time_ms", o.timeMs},
                      {"channel", o.channel},
                      {"address", o.address},
                      {"message", o.message},
                      {"link", o.link},
                      {"sessionid", o.sessionId}});
  }
  const nlohmann::json doc{{"sessions", std::move(sessions)}, {"outbox", std::move(outbox)}};
  // Values decoded from a code page are valid UTF-8, but a stray byte must not cost the page.
  return {200,
          "application/json",
          doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
          {}};
}

namespace {

// The get flag stands for GET and HEAD together.
struct Route {
  std::string_view path;
  bool get;
  bool post;
};
// Shared by the pre-routing check, Handle and Install, so a path added here is accepted and
// registered at once. It also needs its own branch in Handle, where an unmatched POST ends in
// CancelSession and an unmatched GET in the dashboard.
constexpr Route kRoutes[] = {
    {"/", true, false},
    {"/dashboard.json", true, false},
    {kCreateSessionPath, false, true},
    {kSendSessionPath, false, true},
    {kCheckSessionPath, false, true},
    {kCancelSessionPath, false, true},
    {kShowSessionPath, true, true},
};

const Route* FindRoute(std::string_view path) {
  for (const auto& r : kRoutes) {
    if (r.path == path) return &r;
  }
  return nullptr;
}

// The value for the Allow header of a 405. It expects an entry with at least one flag set; with
// neither it would still name POST.
std::string Allowed(const Route& r) {
  if (r.get && r.post) return "GET, HEAD, POST";
  return r.get ? "GET, HEAD" : "POST";
}

bool MethodAllowed(const Route& r, std::string_view method) {
  return ((method == "GET" || method == "HEAD") && r.get) || (method == "POST" && r.post);
}

// The page for an HTTP error: short, but like every page it says what the sandbox is.
std::string StatusPage(int status) {
  // Statuses without a case share the text for a bad request, but the answer keeps its own code.
  // The size in the 413 text is written out, so it has to change together with kMaxRequestBody.
  switch (status) {
    case 404:
      return MessagePage("Not found", "Not found", {"The sandbox has nothing at this address."});
    case 405:
      return MessagePage("Method not allowed", "Method not allowed",
                         {"This address does not take that method."});
    case 413:
      return MessagePage("Request too large", "Request too large",
                         {"Request bodies may hold at most 64 KiB."});
    default:
      return MessagePage("Bad request", "Bad request", {"The sandbox could not read the request."});
  }
}

HttpAnswer StatusAnswer(int status) { return {status, kHtml, StatusPage(status), {}}; }

}  // namespace

// Checks path, method and body size, in that order, before choosing a handler. It works on HttpAsk
// and HttpAnswer, without a running server, and so repeats checks that Install also makes for
// httplib.
HttpAnswer SandboxService::Handle(const HttpAsk& ask) {
  const Route* route = FindRoute(ask.path);
  if (!route) return StatusAnswer(404);
  if (!MethodAllowed(*route, ask.method)) {
    HttpAnswer answer = StatusAnswer(405);
    answer.headers.emplace("Allow", Allowed(*route));
    return answer;
  }
  if (ask.body.size() > kMaxRequestBody) return StatusAnswer(413);
  const std::string_view path = ask.path;
  if (ask.method == "POST") {
    // Comes before DecodeForm because the card form is always UTF-8, while the other forms are
    // decoded with the client's code page.
    if (path == kShowSessionPath) return PaySession(ask.body);
    const Form form = DecodeForm(ask.body);
    if (path == kCreateSessionPath) return CreateSession(form);
    if (path == kSendSessionPath) return SendSession(form);
    if (path == kCheckSessionPath) return CheckSession(form);
    // The method check let through only paths that take POST, and the others are handled above, so
    // this one is the cancel path.
    return CancelSession(form);
  }
  // From here the method is GET or HEAD. A missing sessionid is looked up as "" like any other id.
  if (path == kShowSessionPath) {
    const auto it = ask.query.find("sessionid");
    return ShowSession(it == ask.query.end() ? std::string() : it->second);
  }
  if (path == "/dashboard.json") return DashboardJson();
  return Dashboard();
}

// Call before the server starts to listen. The route handlers keep a pointer to this service, so
// it has to outlive the last request served.
void SandboxService::Install(httplib::Server& server) {
  server.set_payload_max_length(kMaxRequestBody);
  // Runs before httplib matches its routes, which lets a wrong method get 405 with an Allow header
  // and an unknown path 404. Unhandled passes the request on to the handlers registered below.
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    const Route* route = FindRoute(req.path);
    if (route && MethodAllowed(*route, req.method))
      return httplib::Server::HandlerResponse::Unhandled;
    res.status = route ? 405 : 404;
    if (route) res.set_header("Allow", Allowed(*route));
    res.set_content(StatusPage(res.status), kHtml);
    return httplib::Server::HandlerResponse::Handled;
  });
  // httplib's own refusals (a Content-Length past the limit, a request it cannot parse).
  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    // httplib calls this for error statuses set by our own handlers too. The test for an empty
    // body keeps their pages, such as the card form sent with a 422.
    if (res.body.empty()) res.set_content(StatusPage(res.status), kHtml);
  });
  server.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    // Pages are built from what clients sent; keep them from loading or running anything.
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; "
                   "base-uri 'none'; frame-ancestors 'none'");
    res.set_header("X-Content-Type-Options", "nosniff");
    // The session id stands in the query of the payer's page address, and a Referer header would
    // carry it along.
    res.set_header("Referrer-Policy", "no-referrer");
    // A session's page and its check reply change with its state, so a cached copy could show an
    // outcome that no longer holds.
    res.set_header("Cache-Control", "no-store");
  });

  // The bridge from httplib to Handle and back. The handlers below capture it by value because
  // this local is gone once Install returns; the copies hold nothing but the service pointer.
  const auto answer = [this](const httplib::Request& req, httplib::Response& res,
                             std::string body) {
    HttpAsk ask{req.method, req.path, {req.params.begin(), req.params.end()}, std::move(body)};
    HttpAnswer out = Handle(ask);
    res.status = out.status;
    for (const auto& [name, value] : out.headers) res.set_header(name, value);
    res.set_content(std::move(out.body), out.contentType.c_str());
  };
  for (const auto& route : kRoutes) {
    // Anchored by httplib; the dots of the paths must not match any character.
    std::string pattern;
    // Turns "/dashboard.json" into "/dashboard\.json". Dots are the only characters escaped, so a
    // new path with another regex character, such as '+', needs the same care.
    for (char c : route.path) {
      if (c == '.') pattern += '\\';
      pattern += c;
    }
    if (route.get) {
      // httplib also sends HEAD requests to its Get handlers, so no separate registration is
      // needed.
      server.Get(pattern, [answer](const httplib::Request& req, httplib::Response& res) {
        answer(req, res, std::string());
      });
    }
    if (route.post) {
      // Read through a content reader: httplib's own form parsing would refuse bodies long
      // before our limit.
      server.Post(pattern, [answer](const httplib::Request& req, httplib::Response& res,
                                    const httplib::ContentReader& reader) {
        std::string body;
        bool tooLarge = false;
        const bool whole = reader([&](const char* data, std::size_t length) {
          // Tested before appending, so body never grows past the limit. With a limit of 65536, a
          // body of 60000 and a chunk of 8192 make 68192: the chunk is dropped, and returning
          // false stops the reading.
          tooLarge = body.size() + length > kMaxRequestBody;
          if (!tooLarge) body.append(data, length);
          return !tooLarge;
        });
        // The body was too large or could not be read to its end. Handle is not called, so a
        // cut-off form is never acted on.
        if (!whole) {
          // httplib sets 413 itself when the declared length is past the limit.
          if (tooLarge) res.status = 413;
          // With no error status set by now, the body was broken off for some reason other than
          // size, which is answered as a bad request.
          if (res.status < 400) res.status = 400;
          res.set_content(StatusPage(res.status), kHtml);
          return;
        }
        answer(req, res, std::move(body));
      });
    }
  }
}

}  // namespace paydemo::sandbox
