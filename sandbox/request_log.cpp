#include "sandbox/request_log.h"

#include <algorithm>
#include <cstdio>

#include "core/form_encode.h"
#include "sandbox/routes.h"
#include "sandbox/state_db.h"

namespace paydemo::sandbox {
namespace {

// How long the writer lets entries gather before a transaction, and how many make it go at once.
// A kill loses at most this much of the log; a stop loses none of it.
constexpr auto kGatherTime = std::chrono::milliseconds(200);
constexpr std::size_t kBatch = 256;

enum class Secret { kNone, kPassword, kCardNumber, kCvv };

// Keys are matched exactly, as the service reads them; a field it does not read is no secret
// of its own, though the password's text is still masked wherever it appears.
Secret SecretOf(std::string_view key) {
  if (key == "password") return Secret::kPassword;
  if (key == "card_number") return Secret::kCardNumber;
  if (key == "cvv") return Secret::kCvv;
  return Secret::kNone;
}

std::string Masked(Secret secret, std::string_view value) {
  switch (secret) {
    case Secret::kPassword:
      return kLoggedPasswordMask;
    case Secret::kCardNumber:
      return MaskCardNumber(value);
    case Secret::kCvv:
      return kLoggedCvvMask;
    case Secret::kNone:
      break;
  }
  return std::string(value);
}

void ReplaceAll(std::string& text, std::string_view what, std::string_view by) {
  if (what.empty()) return;
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + by.size())) {
    text.replace(at, what.size(), by);
  }
}

// The encoded pairs of a form or query with each secret's value masked and everything else
// left byte for byte as it came. The masks are letters, digits, "*", spaces and dashes, which
// a form carries as they are (a space as "+"). `fields`, when given, gets the pairs decoded and
// masked, in the order they came.
std::string MaskEncodedPairs(std::string_view text, const AnsiCodePage* codePage,
                             std::vector<std::pair<std::string, std::string>>* fields = nullptr) {
  const auto decode = [codePage](std::string_view encoded) {
    std::string bytes = FormDecode(encoded);
    // ASCII reads the same in every code page the merchant's programs use, so the conversion
    // (an iconv descriptor each time) is needed only for the rest.
    if (!codePage || std::all_of(bytes.begin(), bytes.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      return bytes;
    }
    return FormDecode(encoded, *codePage);
  };
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('&', start), text.size());
    const std::string_view pair = text.substr(start, end - start);
    const std::size_t eq = pair.find('=');
    const std::string_view key = pair.substr(0, eq);
    const std::string name = decode(key);
    const Secret secret = SecretOf(name);
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (fields && !pair.empty()) fields->emplace_back(name, Masked(secret, decode(value)));
    if (secret == Secret::kNone || eq == std::string_view::npos) {
      out += pair;
    } else {
      std::string masked = Masked(secret, decode(value));
      std::replace(masked.begin(), masked.end(), ' ', '+');
      out += key;
      out += '=';
      out += masked;
    }
    if (end == text.size()) break;
    out += '&';
    start = end + 1;
  }
  return out;
}

// Any run of 12 to 19 digits, spaces and dashes allowed between them, as a card number would be
// typed. Used on what the payer's page sends back, which shows a refused number again.
std::string MaskCardNumbersIn(std::string text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    std::size_t end = i, digits = 0, lastDigitEnd = i;
    while (end < text.size()) {
      const char c = text[end];
      if (c >= '0' && c <= '9') {
        ++digits;
        lastDigitEnd = end + 1;
      } else if (c != ' ' && c != '-') {
        break;
      }
      ++end;
    }
    if (digits >= 12 && digits <= 19) {
      const std::string masked = MaskCardNumber(std::string_view(text).substr(i, lastDigitEnd - i));
      text.replace(i, lastDigitEnd - i, masked);
    }
    i = lastDigitEnd;
  }
  return text;
}

std::string Cut(std::string text) {
  if (text.size() > kMaxLoggedBody) text.resize(kMaxLoggedBody);
  return text;
}

std::string OperationOf(const Route* route, std::string_view method) {
  if (!route) return "";
  switch (route->id) {
    case RouteId::kCreateSession:
      return "CreateSession";
    case RouteId::kSendSession:
      return "SendSession";
    case RouteId::kCheckSession:
      return "CheckSession";
    case RouteId::kCancelSession:
      return "CancelSession";
    case RouteId::kShowSession:
      return method == "POST" ? "PayerCardForm" : "ShowSession";
    case RouteId::kDashboard:
      return "Dashboard";
    case RouteId::kDashboardJson:
      return "DashboardJson";
    case RouteId::kRequests:
      return "Requests";
    case RouteId::kRequestsJson:
      return "RequestsJson";
    case RouteId::kRequestsHar:
      return "RequestsHar";
    case RouteId::kControlPay:
      return "ControlPay";
    case RouteId::kControlAbandon:
      return "ControlAbandon";
    default:
      break;
  }
  return std::string(route->path);
}

}  // namespace

std::string MaskCardNumber(std::string_view number) {
  std::size_t digitsLeft = static_cast<std::size_t>(
      std::count_if(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }));
  std::string out;
  out.reserve(number.size());
  for (char c : number) {
    const bool digit = c >= '0' && c <= '9';
    if (digit && digitsLeft-- > 4) {
      out += '*';
    } else if (digit || c == ' ' || c == '-') {
      out += c;
    } else {
      // Whatever else the payer typed is not part of any number worth keeping.
      out += '*';
    }
  }
  return out;
}

RequestLog::RequestLog(Options options)
    : options_(std::move(options)),
      encodedPassword_(options_.password.empty()
                           ? std::string()
                           : FormEncode(options_.password, options_.codePage)) {
  if (options_.withDb) writer_ = std::thread([this] { WriteLoop(); });
}

RequestLog::~RequestLog() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
}

std::string RequestLog::Load() {
  if (!options_.withDb) return "";
  StateDb::RequestsRead stored;
  std::string error;
  options_.withDb([&](StateDb& db) { error = db.ReadRequests(0, 0, &stored); });
  if (!error.empty()) return error;
  std::lock_guard lock(mutex_);
  nextSeq_ = std::max(nextSeq_, stored.lastSeq + 1);
  return "";
}

LoggedRequest RequestLog::Describe(const RequestRecord& r) const {
  LoggedRequest e = Mask(r);
  AddForm(e);
  return e;
}

const AnsiCodePage* RequestLog::CodePageOf(const Route* route) const {
  // The merchant's programs post in the configured code page; a browser posts the payer's form,
  // and any query string, in UTF-8.
  return route && route->id == RouteId::kShowSession ? nullptr : &options_.codePage;
}

void RequestLog::AddForm(LoggedRequest& e) const {
  if (e.method != "POST" || e.requestBody.empty()) return;
  const std::string_view target = e.target;
  MaskEncodedPairs(e.requestBody, CodePageOf(FindRoute(target.substr(0, target.find('?')))),
                   &e.form);
  // A value may carry the password in an encoding of its own ("%31" for "1"), which only shows
  // once decoded.
  if (!options_.password.empty()) {
    for (auto& [key, value] : e.form) ReplaceAll(value, options_.password, kLoggedPasswordMask);
  }
}

LoggedRequest RequestLog::Mask(const RequestRecord& r) const {
  LoggedRequest e;
  e.timeMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(r.arrived.time_since_epoch()).count();
  e.peer = r.peer;
  e.method = r.method;
  e.status = r.status;
  // To the microsecond: finer figures are noise, and long ones make every view longer.
  e.durationMs =
      static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(r.took).count()) /
      1000.0;
  e.requestType = r.requestType;
  e.replyType = r.replyType;

  const std::string_view target = r.target;
  const std::size_t question = target.find('?');
  const std::string_view path = target.substr(0, question);
  const Route* route = FindRoute(path);
  e.operation = OperationOf(route, r.method);
  const bool payerForm = route && route->id == RouteId::kShowSession;

  e.target = std::string(path);
  if (question != std::string_view::npos) {
    e.target += '?';
    e.target += MaskEncodedPairs(target.substr(question + 1), nullptr);
  }
  e.requestSize = r.requestBody.size();
  // The control API's payer sends its card number in JSON, which no form reading masks.
  e.requestBody = route && route->id == RouteId::kControlPay
                      ? MaskCardNumbersIn(r.requestBody)
                      : MaskEncodedPairs(r.requestBody, CodePageOf(route));
  e.replySize = r.replyBody.size();
  // The log's own views are not kept in it: each would hold the log again.
  const bool ownView =
      route && (route->id == RouteId::kRequests || route->id == RouteId::kRequestsJson ||
                route->id == RouteId::kRequestsHar);
  if (!ownView) e.replyBody = payerForm ? MaskCardNumbersIn(r.replyBody) : r.replyBody;

  // The password's text, plain and as a form carries it, wherever else it turns up.
  const std::string& password = options_.password;
  if (!password.empty()) {
    for (std::string* text : {&e.target, &e.requestBody, &e.replyBody}) {
      ReplaceAll(*text, password, kLoggedPasswordMask);
      ReplaceAll(*text, encodedPassword_, kLoggedPasswordMask);
    }
  }
  e.requestBody = Cut(std::move(e.requestBody));
  e.replyBody = Cut(std::move(e.replyBody));
  return e;
}

void RequestLog::Add(const RequestRecord& record) {
  auto entry = std::make_shared<const LoggedRequest>(Mask(record));
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    std::const_pointer_cast<LoggedRequest>(entry)->seq = nextSeq_++;
    if (!options_.withDb) {
      entries_.push_back(std::move(entry));
      while (entries_.size() > options_.keep) entries_.pop_front();
      return;
    }
    // The writer is woken from idle, or when a batch is full; while it gathers, a wake-up per
    // request would only cost a switch of threads each.
    wake = pending_.empty() || pending_.size() + 1 == kBatch;
    pending_.push_back(std::move(entry));
    // Entries that pile up while the disk is slow are dropped oldest first, like the log itself.
    if (pending_.size() > options_.keep) {
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(
                                                              pending_.size() - options_.keep));
    }
  }
  if (wake) wake_.notify_one();
}

RequestLog::Page RequestLog::Newest(std::size_t offset, std::size_t limit) {
  Page page;
  if (options_.withDb) {
    // What is still on its way to the database goes there first, so that a view shows every
    // request answered before it.
    Flush();
    StateDb::RequestsRead read;
    std::string error;
    options_.withDb([&](StateDb& db) { error = db.ReadRequests(offset, limit, &read); });
    if (!error.empty()) {
      std::fprintf(stderr, "paydemo_sandbox: cannot read the request log: %s\n", error.c_str());
    }
    page.entries = std::move(read.entries);
    page.total = read.total;
  } else {
    std::lock_guard lock(mutex_);
    page.total = entries_.size();
    for (auto it =
             entries_.rbegin() + static_cast<std::ptrdiff_t>(std::min(offset, entries_.size()));
         it != entries_.rend() && page.entries.size() < limit; ++it) {
      page.entries.push_back(**it);
    }
  }
  for (auto& e : page.entries) AddForm(e);
  return page;
}

void RequestLog::Flush() {
  std::unique_lock lock(mutex_);
  ++flushing_;
  wake_.notify_all();
  written_.wait(lock, [&] { return !options_.withDb || (pending_.empty() && writing_ == 0); });
  --flushing_;
}

void RequestLog::WriteLoop() {
  bool failing = false;
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
    if (pending_.empty()) break;  // stopping, and nothing left to write
    // A moment's gathering turns a burst into a few commits, and keeps the writer from taking
    // the store's lock once per request; a stop or a flush does not wait for it.
    wake_.wait_for(lock, kGatherTime,
                   [&] { return stopping_ || flushing_ > 0 || pending_.size() >= kBatch; });
    std::vector<std::shared_ptr<const LoggedRequest>> batch;
    batch.swap(pending_);
    writing_ = batch.size();
    lock.unlock();
    // Whatever arrives meanwhile waits for the next transaction, so that a burst costs a few
    // commits rather than one each.
    std::string error;
    options_.withDb([&](StateDb& db) { error = db.AppendRequests(batch, options_.keep); });
    if (!error.empty() && !failing) {
      std::fprintf(stderr, "paydemo_sandbox: cannot save the request log: %s\n", error.c_str());
    }
    failing = !error.empty();
    lock.lock();
    writing_ = 0;
    written_.notify_all();
  }
  written_.notify_all();
}

}  // namespace paydemo::sandbox
