/*
 * Watches the logged exchanges of payment-session clients and turns risky habits, such as a second
 * create after a lost answer or polling in a tight loop, into findings with evidence. Observe
 * passes an exchange to Judge, which takes the request and reply apart once and runs the rules
 * over that view. The rules share per-session tracks, lost creates, retry chains and a set of
 * things already reported, so they run under one mutex and collect their findings in a local
 * vector that goes to the log after the lock is released. Order matters within Judge, because
 * CallsAfterEnd updates the track from the reply that the earlier rules must not see yet. Sessions
 * nobody asked about are found by a sweep, run from Judge at intervals or directly through Sweep.
 */
#include "sandbox/checks/integration_checks.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <utility>

#include "core/form_encode.h"
#include "core/plain_text.h"
#include "sandbox/checks/check_table.h"

namespace paydemo::sandbox {
namespace {

// The rules' thresholds; docs/checks.md gives each with its reason.
constexpr std::int64_t kUnaskedMs = 10 * 60 * 1000;         // abandoned-session
// Measured between the arrivals of the two creates; a lost create older than this is dropped from
// lost_ before any comparison.
constexpr std::int64_t kDuplicateWithinMs = 2 * 60 * 1000;  // duplicate-after-lost-answer
constexpr std::int64_t kPollGapMs = 1000;                   // polling-too-fast: closer than this
// Five checks make four gaps, and each of the four has to be below kPollGapMs for the rule to
// fire.
constexpr std::size_t kPollRun = 5;                         // ... for this many checks in a row
constexpr std::size_t kCallsAfterEnd = 3;                   // calls-after-end
constexpr std::int64_t kRetryWithinMs = 1000;               // retry-without-backoff
// Counts the repeats only: with the first failure a reported chain holds kRetries + 1 = 4
// exchanges.
constexpr std::size_t kRetries = 3;
// What is remembered, at most: a client that never comes back costs no memory for long.
constexpr std::size_t kMaxTracks = 20000;
// Bounds both the retry chains and the list of creates whose answers were lost.
constexpr std::size_t kMaxChains = 10000;
// Bounds the keys Once remembers. Beyond it the oldest key is forgotten, and the same thing may
// then be reported a second time.
constexpr std::size_t kMaxReported = 10000;
// Judge sweeps no more often than this, so a busy sandbox does not walk the unasked sessions on
// every request.
constexpr std::int64_t kSweepEveryMs = 1000;
constexpr std::int64_t kLookUpEveryMs = 5000;  // asking the store whether a session is gone

// The text of the first <name> element of a reply, "" without one. Replies are the sandbox's
// own, small and regular; a search is all they need.
std::string Element(const std::string& reply, std::string_view name) {
  // The brackets are part of the search, so asking for "approved" does not stop at
  // "<approvedamt>". An opening tag with attributes is not matched.
  const std::string open = "<" + std::string(name) + ">";
  const auto start = reply.find(open);
  if (start == std::string::npos) return "";
  const auto from = start + open.size();
  // The text ends at the next "<" of any kind, so an empty element gives "" just as a missing one
  // does, and callers cannot tell the two apart.
  const auto end = reply.find('<', from);
  return end == std::string::npos ? "" : reply.substr(from, end - from);
}

// The whole text must be a number: "30" gives 30, while "", "30s", " 30" and a value too large for
// 64 bits give nullopt. A leading "-" is accepted, so callers check the sign themselves.
std::optional<std::int64_t> WholeNumber(const std::string& text) {
  std::int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops quietly at the first character it cannot use; comparing ptr with the end is
  // what rejects "30s".
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Cents of an amount as the service reads it, so that "5", "5.0" and "5.00" are one amount.
std::optional<std::int64_t> Cents(const std::string& text) {
  // Without a point, dot is npos and substr(0, dot) is the whole text.
  const auto dot = text.find('.');
  const auto whole = WholeNumber(text.substr(0, dot));
  // The amount may start with the point, as AmountText writes values below 1: ".50" has no whole
  // part and still gives 50. A lone "." is refused.
  if (!whole && !(dot == 0 && text.size() > 1)) return std::nullopt;
  std::int64_t cents = whole.value_or(0) * 100;
  if (dot != std::string::npos) {
    const std::string fraction = text.substr(dot + 1);
    // One or two decimals are read; "5." and "5.001" give no amount, and the duplicate rule then
    // leaves the create alone.
    if (fraction.size() > 2 || fraction.empty()) return std::nullopt;
    const auto f = WholeNumber(fraction);
    // Stops a sign after the point, as in "5.-1", which WholeNumber alone would accept.
    if (!f || *f < 0) return std::nullopt;
    // A single decimal counts tenths: "5.5" is 500 + 5 * 10 = 550, the same as "5.50".
    cents += fraction.size() == 1 ? *f * 10 : *f;
  }
  return cents;
}

std::string Seconds(std::int64_t ms) {
  // Adding 50 before the division rounds to the nearest tenth: 1260 ms gives 1310 / 100 = 13 and
  // reads "1.3 s".
  const std::int64_t tenths = (ms + 50) / 100;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

// Names are compared with their exact case. Judge drops everything else after the certificate
// rule, so the rules behind it see only these four operations.
bool IsOperation(const std::string& op) {
  return op == "CreateSession" || op == "SendSession" || op == "CheckSession" ||
         op == "CancelSession";
}

// The keys each operation takes, and those it cannot do without.
const std::set<std::string>& KnownKeys(const std::string& op) {
  // The sets are static because callers keep a reference to them. Keys are in lower case, and the
  // key sent is lowered before it is looked up.
  static const std::set<std::string> create{
      "clientid", "siteid",     "priceid",   "password",        "formname",     "transtype",
      "amount",   "first_name", "last_name", "address",         "city",         "state",
      "zip",      "phone",      "email",     "client_transref", "mycustomfield"};
  static const std::set<std::string> send{"clientid", "password", "sessionid", "message",
                                          "phone",    "email",    "send_sms",  "send_email"};
  static const std::set<std::string> check{"clientid", "password",         "sessionid",
                                           "wait",     "waitforcompleted", "mycustomfield"};
  static const std::set<std::string> cancel{"clientid", "password", "sessionid"};
  if (op == "CreateSession") return create;
  if (op == "SendSession") return send;
  if (op == "CheckSession") return check;
  // Reached for CancelSession, the one operation left once Judge has filtered with IsOperation.
  return cancel;
}

std::vector<std::string> RequiredKeys(const std::string& op) {
  // The order is the order of reporting: MalformedRequest names the first key of this list that
  // was not sent.
  if (op == "CreateSession")
    return {"clientid", "siteid", "priceid", "password", "amount", "transtype"};
  if (op == "CancelSession" || op == "CheckSession" || op == "SendSession") {
    return {"clientid", "password", "sessionid"};
  }
  return {};
}

}  // namespace

// What the rules read of one exchange, taken apart once.
struct IntegrationChecks::Exchange {
  // Keeps a reference to the logged request, so an Exchange must not outlive the entry it was
  // built from. Judge fills in the other fields before any rule runs.
  explicit Exchange(const LoggedRequest& e) : entry(e) {}
  const LoggedRequest& entry;
  bool incomplete = false;  // the client did not get the answer whole
  bool unanswered = false;  // ... nor any of it: it left while the request was held
  std::vector<std::pair<std::string, std::string>> form;
  std::string sessionId, clientId, amount, response, description;
  std::int64_t timeMs = 0;  // arrival, on the store's clock
  std::int64_t endMs = 0;   // when its answer went, or the client left
  bool failed = false;      // an error status or reply, a refusal or a cut
  // Gives the first pair with that exact name, and "" both for a missing key and for an empty
  // value.
  std::string Field(std::string_view name) const {
    for (const auto& [key, value] : form) {
      if (key == name) return value;
    }
    return "";
  }
  // Builds the evidence line from the finished fields, so it is called only once timeMs, endMs and
  // response are set. A held check that arrived at 1000 and was left at 3500 reads "the client
  // left after 2.5 s without its answer".
  Evidence Shown() const {
    std::string what =
        entry.operation.empty() ? entry.method + " " + entry.target : entry.operation;
    if (const std::string wait = Field("wait");
        entry.operation == "CheckSession" && !wait.empty()) {
      what += ", wait=" + wait;
    }
    if (unanswered) {
      what += ", the client left after " + Seconds(endMs - timeMs) + " without its answer";
    } else {
      // A reply without a response element, such as one with an error status, is shown by its HTTP
      // status instead.
      what += ", answered " + (response.empty() ? std::to_string(entry.status) : response);
      if (incomplete) what += " (the answer did not reach the client whole)";
    }
    return {entry.seq, entry.timeMs, what};
  }
};

// The stored form of a check, used when a later one turns it into evidence. An empty response
// reads "nothing whole"; PollingTooFast stores it empty when the client left before the answer.
Evidence IntegrationChecks::Call::Shown() const {
  return {seq, wallMs,
          "CheckSession, wait=" + std::to_string(waitSeconds) + ", answered " +
              (response.empty() ? std::string("nothing whole") : response)};
}

IntegrationChecks::IntegrationChecks(Options options, FindingLog& findings)
    : options_(std::move(options)), findings_(findings) {}

// Milliseconds since the Unix epoch from the system clock, unless the options supply a clock of
// their own. Judge and Sweep add Offset to it.
std::int64_t IntegrationChecks::Now() const {
  if (options_.nowMs) return options_.nowMs();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What turns a logged wall time into the store's time. Thresholds are compared on the shifted
// times, while evidence keeps the logged ones.
std::int64_t IntegrationChecks::Offset() const {
  return options_.clockOffsetMs ? options_.clockOffsetMs() : 0;
}

// Finds or creates the track of a session and holds the number of tracks at kMaxTracks by dropping
// the oldest created. Call it with mutex_ held; the reference is good only until another call
// evicts that track or Forget clears them.
IntegrationChecks::Track& IntegrationChecks::TrackOf(const std::string& sessionId) {
  auto [it, added] = tracks_.try_emplace(sessionId);
  if (added) {
    // A session enters the queue only when its track is new, so tracks_ and trackOrder_ list the
    // same sessions. The new one is at the back and cannot be the one dropped here.
    trackOrder_.push_back(sessionId);
    while (trackOrder_.size() > kMaxTracks) {
      tracks_.erase(trackOrder_.front());
      trackOrder_.pop_front();
    }
  }
  return tracks_[sessionId];
}

// True the first time a key is seen, false afterwards. It serves the rules that report per client
// or peer; the rules about one session keep their marks in its track instead. Needs mutex_ held,
// as it changes both reported_ and reportedOrder_.
bool IntegrationChecks::Once(const std::string& key) {
  if (!reported_.insert(key).second) return false;
  reportedOrder_.push_back(key);
  if (reportedOrder_.size() > kMaxReported) {
    reported_.erase(reportedOrder_.front());
    reportedOrder_.pop_front();
  }
  return true;
}

namespace {

Finding Make(std::string_view id, std::string sessionId, std::string message,
             std::vector<Evidence> evidence) {
  Finding f;
  f.check = std::string(id);
  // Severity comes from the table by id, so the id passed in must be spelt as it is there; one
  // without a match leaves the finding's default severity.
  for (const auto& rule : kCheckRules) {
    if (rule.id == id) f.severity = rule.severity;
  }
  f.sessionId = std::move(sessionId);
  f.message = std::move(message);
  f.evidence = std::move(evidence);
  return f;
}

}  // namespace

// The count goes up only after the findings are in the log. With the release order, a reader that
// loads the new count with acquire also sees what this exchange led to.
void IntegrationChecks::Observe(const LoggedRequest& entry, const RequestRecord& record) {
  Judge(entry, record);
  observed_.fetch_add(1, std::memory_order_release);
}

// Runs the rules over one exchange in two steps: the certificate rule for any request on a
// connection with a fault, then the others for the four operations. Each step holds mutex_ while
// it reads and changes the shared state and hands its findings over afterwards.
void IntegrationChecks::Judge(const LoggedRequest& entry, const RequestRecord& record) {
  if (!entry.fault.empty()) {
    std::vector<Finding> found;
    {
      std::lock_guard lock(mutex_);
      AcceptedBadCertificate(entry, found);
    }
    // Added outside the lock, so that the log's own work does not hold up other threads waiting
    // for mutex_.
    for (auto& f : found) findings_.Add(std::move(f));
  }
  if (!IsOperation(entry.operation)) return;
  const std::int64_t offset = Offset();
  Exchange x(entry);
  x.incomplete = record.incomplete;
  // Status 0 means no reply was begun. An incomplete exchange with a real status was cut while its
  // answer was on the way, and counts as incomplete but not as unanswered.
  x.unanswered = record.incomplete && entry.status == 0;
  if (entry.method == "POST") {
    // Only a POST body is decoded. With any other method form, sessionId, clientId and amount stay
    // empty, and the rules about one session are passed over.
    x.form = DecodeFormPairs(entry.requestBody, &options_.codePage);
    for (auto& [key, value] : x.form) {
      if (key == "sessionid") x.sessionId = value;
      if (key == "clientid") x.clientId = value;
      if (key == "amount") x.amount = value;
    }
  }
  if (entry.status == 200) {
    x.response = Element(entry.replyBody, "response");
    x.description = Element(entry.replyBody, "description");
  }
  // A create names its session only in its reply.
  if (entry.operation == "CreateSession" && x.response == "Success") {
    // Read from the logged reply even if the client never got it whole; that is how a lost create
    // can still be named in the duplicate finding.
    x.sessionId = Element(entry.replyBody, "sessionid");
  }
  x.timeMs = entry.timeMs + offset;
  x.endMs = x.timeMs + static_cast<std::int64_t>(entry.durationMs);
  // This is the meaning of failure for the retry rule: a status other than 200, a reply of Error,
  // or an answer that did not arrive whole.
  x.failed = entry.status != 200 || x.response == "Error" || x.incomplete;

  std::vector<Finding> found;
  {
    std::lock_guard lock(mutex_);
    MalformedRequest(x, found);
    MisEncodedText(x, found);
    RetryWithoutBackoff(x, found);
    // A create does not set t.named, since naming a session is what a later request does. Setting
    // it here would hide every abandoned session from the sweep.
    if (entry.operation == "CreateSession") {
      DuplicateAfterLostAnswer(x, found);
      AbandonedSession(x);
    } else if (!x.sessionId.empty()) {
      Track& t = TrackOf(x.sessionId);
      // Any later request with the id counts, even one that was refused; the sweep then drops the
      // session from unasked_.
      t.named = true;
      if (entry.operation == "CheckSession") {
        WaitAboveCap(x, t, found);
        GaveUpBeforeWait(x, t, found);
        PollingTooFast(x, t, found);
      }
      // Must come before CallsAfterEnd, which records approval from this very reply; the cancel is
      // to be judged by what earlier replies had said.
      if (entry.operation == "CancelSession") CancelAfterApproval(x, t, found);
      CallsAfterEnd(x, t, found);
    }
    // Uses the offset already applied to the arrival times, so ages in the sweep are differences
    // on one clock.
    const std::int64_t now = Now() + offset;
    if (now - lastSweepMs_ >= kSweepEveryMs) SweepLocked(now, found);
  }
  for (auto& f : found) findings_.Add(std::move(f));
}

// Runs the sweep at once, whatever the time since the last one, so abandoned sessions also come to
// light when no more requests arrive.
void IntegrationChecks::Sweep() {
  std::vector<Finding> found;
  {
    std::lock_guard lock(mutex_);
    SweepLocked(Now() + Offset(), found);
  }
  for (auto& f : found) findings_.Add(std::move(f));
}

// Drops all that the rules remember. Each container is cleared together with its order queue under
// one lock, because eviction relies on the two listing the same keys.
void IntegrationChecks::Forget() {
  std::lock_guard lock(mutex_);
  tracks_.clear();
  trackOrder_.clear();
  unasked_.clear();
  lost_.clear();
  chains_.clear();
  reported_.clear();
  reportedOrder_.clear();
}

// Only registers the new session; the finding itself comes from SweepLocked once the session has
// gone unnamed too long.
void IntegrationChecks::AbandonedSession(const Exchange& x) {
  // A create whose answer was lost is the other rule's: the client cannot ask about it.
  if (x.response != "Success" || x.incomplete) return;
  const std::string& id = x.sessionId;
  if (id.empty()) return;
  Track& t = TrackOf(id);
  t.createdSeq = x.entry.seq;
  t.createdMs = x.timeMs;
  // Both times are kept: createdMs on the store's clock gives the age, createdWallMs goes into the
  // evidence.
  t.createdWallMs = x.entry.timeMs;
  unasked_.push_back(id);
  while (unasked_.size() > kMaxTracks) unasked_.pop_front();
}

// Walks the unasked sessions from the oldest on and reports those left for 10 minutes, or already
// gone from the store. A reported session leaves unasked_ at once, so later sweeps do not repeat
// it. Needs mutex_ held; the store is asked under it as well.
void IntegrationChecks::SweepLocked(std::int64_t nowMs, std::vector<Finding>& out) {
  lastSweepMs_ = nowMs;
  // Asking the store costs its lock for each session, so even the views ask only now and then.
  const bool lookUp = options_.sessionState && nowMs - lastLookUpMs_ >= kLookUpEveryMs;
  if (lookUp) lastLookUpMs_ = nowMs;
  const auto report = [&](const std::string& id, const Track& t, const std::string& when) {
    out.push_back(Make("abandoned-session", id,
                       "Session " + id + " was created and no request named it again " + when +
                           ": the client never learned whether the payer paid. After creating "
                           "a session, check it (CheckSession) until it is completed or the "
                           "payer's time is up, or cancel it (CancelSession) when the sale is "
                           "off.",
                       {{t.createdSeq, t.createdWallMs, "CreateSession, answered Success"}}));
  };
  for (auto it = unasked_.begin(); it != unasked_.end();) {
    const auto found = tracks_.find(*it);
    // A session named since its creation is no longer abandoned, and one whose track was evicted
    // has no times left to judge by. Both leave the list without a finding.
    if (found == tracks_.end() || found->second.named) {
      it = unasked_.erase(it);
      continue;
    }
    const Track& t = found->second;
    // A session created at 0 is reported by the first sweep at or after 600000 ms.
    if (nowMs - t.createdMs >= kUnaskedMs) {
      report(*it, t, "for 10 minutes");
      it = unasked_.erase(it);
      continue;
    }
    // The rest are younger still, and only a session's end can make them due early.
    if (!lookUp) break;
    // No state means the store no longer has the session, so it ended before anybody asked about
    // it and need not wait for the 10 minutes.
    if (!options_.sessionState(*it)) {
      report(*it, t, "before it ended");
      it = unasked_.erase(it);
      continue;
    }
    ++it;
  }
}

// Remembers creates whose Success did not reach the client, and reports the next successful create
// by the same client for the same amount within two minutes. With "20.00" lost at 0 and "20"
// arriving at 30000 ms, both give 2000 cents and the finding says "30.0 s later".
void IntegrationChecks::DuplicateAfterLostAnswer(const Exchange& x, std::vector<Finding>& out) {
  // The oldest losses are at the front, so dropping stops at the first one still within the two
  // minutes.
  while (!lost_.empty() && x.timeMs - lost_.front().timeMs > kDuplicateWithinMs) {
    lost_.pop_front();
  }
  if (x.response != "Success") return;
  const auto cents = Cents(x.amount);
  // An amount that cannot be read cannot be compared, so such a create neither matches nor is
  // remembered.
  if (!cents) return;
  for (auto it = lost_.begin(); it != lost_.end(); ++it) {
    if (it->clientId != x.clientId || it->cents != *cents) continue;
    out.push_back(
        Make("duplicate-after-lost-answer", it->sessionId,
             "The answer to the CreateSession that made session " + it->sessionId +
                 " did not reach the client whole, and " + Seconds(x.timeMs - it->timeMs) +
                 " later client ID " + x.clientId + " created session " + x.sessionId +
                 " for the same amount (" + x.amount +
                 "): the payer may be charged twice. Session " + it->sessionId +
                 " was made first. When a create's answer is lost, do not create again at once: "
                 "find out whether the first one went through (check the session it made, or look "
                 "it up by your client_transref) and go on with it.",
             {it->evidence, x.Shown()}));
    // Erased last, since the finding above reads through the iterator. Removing it also means one
    // lost answer leads to one finding at most.
    lost_.erase(it);
    return;
  }
  if (x.incomplete) {
    lost_.push_back({x.clientId, *cents, x.sessionId, x.timeMs, x.Shown()});
    if (lost_.size() > kMaxChains) lost_.pop_front();
  }
}

// Looks for two habits in the recent checks of a session: two held at the same time, and five in a
// row less than a second apart. Each is reported once per track.
void IntegrationChecks::PollingTooFast(const Exchange& x, Track& t, std::vector<Finding>& out) {
  // A missing or unreadable wait counts as 0, a check that is answered at once.
  const std::int64_t wait = WholeNumber(x.Field("wait")).value_or(0);
  const Call call{x.entry.seq, x.entry.timeMs, x.timeMs,
                  x.endMs,     wait,           x.unanswered ? std::string() : x.response};
  // Two checks held at once: each waits for the same news, and one of them is wasted.
  if (wait > 0 && !t.reported.contains("held")) {
    for (const Call& other : t.checks) {
      // The usual overlap test, with ends excluded: checks held from 0 to 5000 and from 3000 to
      // 8000 overlap, while one that starts at 5000 just as the first ends does not.
      if (other.waitSeconds > 0 && other.timeMs < call.endMs && call.timeMs < other.endMs) {
        t.reported.insert("held");
        out.push_back(Make("polling-too-fast", x.sessionId,
                           "Two checks of session " + x.sessionId +
                               " were held at once: the sandbox answers both with the same "
                               "news, so one connection is wasted. Hold one check at a time; "
                               "send the next once its answer came.",
                           {other.Shown(), x.Shown()}));
        break;
      }
    }
  }
  // Room for one more than the run, as the new check goes in before the oldest is taken out.
  if (t.checks.empty()) t.checks.reserve(kPollRun + 1);
  // Kept in arrival order: a held check ends after checks that came later.
  auto at = std::upper_bound(t.checks.begin(), t.checks.end(), call.timeMs,
                             [](std::int64_t time, const Call& c) { return time < c.timeMs; });
  // upper_bound puts a check after those with the same arrival time, so equal times keep the order
  // in which they were judged.
  t.checks.insert(at, call);
  if (t.checks.size() > kPollRun) t.checks.erase(t.checks.begin());
  // Fewer than five checks prove nothing yet, and a session already reported needs no second look
  // at its gaps.
  if (t.checks.size() < kPollRun || t.reported.contains("fast")) return;
  for (std::size_t i = 1; i < t.checks.size(); ++i) {
    // A check that waited counts from its answer: the client asked again once it had news.
    const Call& before = t.checks[i - 1];
    const std::int64_t from = before.waitSeconds > 0 ? before.endMs : before.timeMs;
    // One gap of a second or more clears the whole run. Arrivals at 0, 400, 800, 1200 and 1600
    // without a wait have four gaps of 400 and are reported as 5 times in 1.6 s.
    if (t.checks[i].timeMs - from >= kPollGapMs) return;
  }
  t.reported.insert("fast");
  std::vector<Evidence> evidence;
  for (const Call& c : t.checks) evidence.push_back(c.Shown());
  out.push_back(Make("polling-too-fast", x.sessionId,
                     "Session " + x.sessionId + " was checked " + std::to_string(kPollRun) +
                         " times in " + Seconds(t.checks.back().timeMs - t.checks.front().timeMs) +
                         ", more than once a second: a loop that polls this fast loads the "
                         "service for nothing. Wait a few seconds between checks, or hold one "
                         "check with wait= (up to 300 s) and let the service answer when the "
                         "payer is done.",
                     std::move(evidence)));
}

// First counts this request against an end seen earlier, then reads from its reply whether the
// session is over. In that order the reply that announces the end is not itself counted as a call
// after it.
void IntegrationChecks::CallsAfterEnd(const Exchange& x, Track& t, std::vector<Finding>& out) {
  const bool checkOrSend =
      x.entry.operation == "CheckSession" || x.entry.operation == "SendSession";
  if (t.ended && checkOrSend) {
    t.afterEnd.push_back(x.Shown());
    // Equality makes the third call the one that reports. The list is then cut back to three, so a
    // loop that never stops does not make it grow.
    if (t.afterEnd.size() == kCallsAfterEnd && !t.reported.contains("after-end")) {
      t.reported.insert("after-end");
      out.push_back(Make("calls-after-end", x.sessionId,
                         std::to_string(kCallsAfterEnd) + " checks or sends came for session " +
                             x.sessionId +
                             " after a reply had said it was over (completed, cancelled or "
                             "gone): a loop that does not see the end. Stop checking once a "
                             "reply says completed=yes, or the response is Cancel, or the "
                             "session is unknown.",
                         t.afterEnd));
    }
    if (t.afterEnd.size() > kCallsAfterEnd) t.afterEnd.resize(kCallsAfterEnd);
  }
  // What this reply says for the next request.
  if (x.incomplete) return;
  // Four replies end a session: completed is yes, the response is Cancel, a cancel succeeds, or
  // the id is unknown. The last counts only when a create was recorded for it, so a mistyped id is
  // not taken for a finished session.
  if (Element(x.entry.replyBody, "completed") == "yes" || x.response == "Cancel" ||
      (x.entry.operation == "CancelSession" && x.response == "Success") ||
      (t.createdMs != 0 && x.description == "Unknown session ID")) {
    t.ended = true;
  }
  // Read by CancelAfterApproval when a later cancel arrives.
  if (Element(x.entry.replyBody, "approved") == "Y") t.approved = true;
}

// Reports a cancel of a session that was paid, whether an earlier reply had told the client so or
// only the store knows it.
void IntegrationChecks::CancelAfterApproval(const Exchange& x, Track& t,
                                            std::vector<Finding>& out) {
  bool approved = t.approved;
  // The store is asked only when no earlier reply settled it; this finds the client that cancels
  // without having checked first.
  if (!approved && options_.sessionState) {
    approved = options_.sessionState(x.sessionId) == SessionState::kApproved;
  }
  if (!approved || t.reported.contains("cancel")) return;
  t.reported.insert("cancel");
  out.push_back(Make("cancel-after-approval", x.sessionId,
                     "Session " + x.sessionId +
                         " was cancelled after the payer had paid it (the reply said \"" +
                         x.description +
                         "\"): the client takes a paid session for a failed one, and the "
                         "payer's money is taken for a sale the till dropped. Check the "
                         "session first; cancel only what is not approved, and treat an "
                         "approved one as paid.",
                     {x.Shown()}));
}

// Reports a client that closed a held check early. It needs an unanswered check with a positive
// wait; leaving a check that asked for no wait says nothing about the client's time limit.
void IntegrationChecks::GaveUpBeforeWait(const Exchange& x, Track& t, std::vector<Finding>& out) {
  if (!x.unanswered) return;
  const auto wait = WholeNumber(x.Field("wait"));
  if (!wait || *wait <= 0) return;
  // The wait is in seconds and maxWait in milliseconds. The smaller one is how long the check
  // could be held, so leaving after the cap is not giving up early even if the client asked for
  // more.
  const std::int64_t held = std::min<std::int64_t>(*wait * 1000, options_.maxWait.count());
  const std::int64_t gone = x.endMs - x.timeMs;
  // With wait=60 and a cap no lower than that, a client gone after 30000 ms is below 60000 and is
  // reported.
  if (gone >= held || t.reported.contains("gave-up")) return;
  t.reported.insert("gave-up");
  out.push_back(Make("gave-up-before-wait", x.sessionId,
                     "A check of session " + x.sessionId + " asked to wait " +
                         std::to_string(*wait) + " s, and the client closed the connection " +
                         Seconds(gone) +
                         " after sending it, before that wait ran out: its own time limit is "
                         "shorter than its wait, so the answer (perhaps the payment's outcome) "
                         "is lost. Give the request a time limit longer than the wait (the "
                         "wait plus 20 s or more).",
                     {x.Shown()}));
}

// Compares the requested wait with the cap in whole seconds; a wait equal to the cap passes.
// Reported once per track.
void IntegrationChecks::WaitAboveCap(const Exchange& x, Track& t, std::vector<Finding>& out) {
  const auto wait = WholeNumber(x.Field("wait"));
  const std::int64_t cap = options_.maxWait.count() / 1000;
  if (!wait || *wait <= cap || t.reported.contains("wait")) return;
  t.reported.insert("wait");
  out.push_back(Make("wait-above-cap", x.sessionId,
                     "A check of session " + x.sessionId + " asked to wait " +
                         std::to_string(*wait) + " s; the sandbox holds a check " +
                         std::to_string(cap) + " s at most and held it for " + std::to_string(cap) +
                         " s instead. A client that counts on the longer wait polls sooner than "
                         "it thinks; ask for " +
                         std::to_string(cap) + " s or less.",
                     {x.Shown()}));
}

// Keeps a chain for each operation and subject that failed, and reports when the third repeat
// arrives within a second of the end of the first failure. With that end at 10000, repeats at
// 10200, 10500 and 10900 are reported, while one at 11001 belongs to no chain any more.
void IntegrationChecks::RetryWithoutBackoff(const Exchange& x, std::vector<Finding>& out) {
  // Nearly every exchange: nothing failed lately, and this one did not either.
  if (chains_.empty() && !x.failed) return;
  // A create has no session of its own to repeat, so client and amount identify it; the other
  // operations go by session. The amount is compared as sent, so "5" and "5.00" make separate
  // chains.
  const std::string subject = x.entry.operation == "CreateSession"
                                  ? "client " + x.clientId + " amount " + x.amount
                                  : "session " + x.sessionId;
  const std::string key = x.entry.operation + " " + subject;
  auto it = chains_.find(key);
  // failedAtMs stays at the first failure and is not moved by repeats. An expired chain is
  // removed, and this exchange may start a new one below if it failed too.
  if (it != chains_.end() && x.timeMs - it->second.failedAtMs > kRetryWithinMs) {
    chains_.erase(it);
    it = chains_.end();
  }
  if (it != chains_.end()) {
    Chain& c = it->second;
    c.evidence.push_back(x.Shown());
    // Equality with 4 picks out the third repeat, whether or not that one succeeded.
    if (c.evidence.size() == kRetries + 1 && !c.reported) {
      c.reported = true;
      out.push_back(Make("retry-without-backoff", x.sessionId,
                         x.entry.operation + " for " + subject + " failed and was sent again " +
                             std::to_string(kRetries) + " times within " + Seconds(kRetryWithinMs) +
                             ": retries without a pause pile onto a service that is already "
                             "failing. Wait before each retry, longer each time (1 s, 2 s, 4 s "
                             "...), and give up after a few.",
                         c.evidence));
    }
    // A success ends the chain, so a later failure starts counting afresh.
    if (!x.failed) chains_.erase(it);
    return;
  }
  if (!x.failed) return;
  // When full, expired chains are cleared out first. If all are still recent the new failure is
  // not tracked, which keeps the limit firm.
  if (chains_.size() >= kMaxChains) {
    std::erase_if(chains_,
                  [&](const auto& kv) { return x.timeMs - kv.second.failedAtMs > kRetryWithinMs; });
    if (chains_.size() >= kMaxChains) return;
  }
  // Counted from the end of the failed exchange: a pause can only begin once the client has its
  // answer.
  chains_[key] = Chain{x.endMs, {x.Shown()}, false};
}

// Looks at the raw body, because decoding would hide how the text was written. It searches for
// lower-case hexadecimal, UTF-8 where a single-byte code page is expected, and spaces written in
// two ways, then puts all it found into one finding.
void IntegrationChecks::MisEncodedText(const Exchange& x, std::vector<Finding>& out) {
  const std::string_view body = x.entry.requestBody;
  // Each mistake it looks for is written with a "%".
  if (x.entry.method != "POST" || body.find('%') == std::string_view::npos) return;
  std::vector<std::string> problems;
  std::string example;
  bool lowerHex = false, utf8 = false;
  // 65001 is the UTF-8 code page; with it, UTF-8 text is what the account expects and that test is
  // left out.
  const bool single = options_.codePage.number() != 65001;
  for (const auto& [rawName, rawValue] : SplitFormPairs(body)) {
    std::string bytes;
    for (std::size_t i = 0; i < rawValue.size(); ++i) {
      // A "%" without two hexadecimal digits after it is kept as an ordinary character.
      if (rawValue[i] == '%' && i + 2 < rawValue.size() && HexDigitValue(rawValue[i + 1]) >= 0 &&
          HexDigitValue(rawValue[i + 2]) >= 0) {
        const std::string_view hex = rawValue.substr(i + 1, 2);
        if (!lowerHex && (AsciiUppered(hex) != hex)) {
          lowerHex = true;
          problems.push_back("lower-case hexadecimal in " + std::string(rawName) + "=" +
                             std::string(rawValue.substr(0, 40)) + " (write %" + AsciiUppered(hex) +
                             ", not %" + std::string(hex) + ")");
        }
        // The two digits make one byte: "%C3" gives 12 * 16 + 3 = 195.
        bytes +=
            static_cast<char>(HexDigitValue(rawValue[i + 1]) * 16 + HexDigitValue(rawValue[i + 2]));
        i += 2;
      } else {
        bytes += rawValue[i];
      }
    }
    // Bytes that are well-formed UTF-8 with a character beyond ASCII read, in a single-byte code
    // page, as two or three odd characters each ("Ã©" for é): the client encoded UTF-8.
    if (single && !utf8) {
      bool multi = false, valid = true;
      for (std::size_t i = 0; i < bytes.size() && valid;) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        // The lead byte tells the length of the character. For "%C3%A9", C3 gives 2 and A9 is a
        // valid continuation, so the text is UTF-8; a lone "%E9", which is é in code page 1252,
        // announces 3 bytes that are not there and is not.
        const std::size_t n = c < 0x80                   ? 1
                              : (c >= 0xC2 && c <= 0xDF) ? 2
                              : (c >= 0xE0 && c <= 0xEF) ? 3
                              : (c >= 0xF0 && c <= 0xF4) ? 4
                                                         : 0;
        if (n == 0 || i + n > bytes.size()) {
          valid = false;
          break;
        }
        for (std::size_t k = 1; k < n; ++k) {
          if ((static_cast<unsigned char>(bytes[i + k]) & 0xC0) != 0x80) valid = false;
        }
        multi = multi || n > 1;
        i += n;
      }
      // Plain ASCII is valid UTF-8 as well, so at least one longer character is needed before the
      // value says anything.
      if (valid && multi) {
        utf8 = true;
        problems.push_back(std::string(rawName) + "=" + std::string(rawValue.substr(0, 40)) +
                           " is UTF-8 (it reads \"" + std::string(bytes.substr(0, 40)) +
                           "\" in UTF-8 and \"" + options_.codePage.ToUtf8(bytes.substr(0, 40)) +
                           "\" in code page " + std::to_string(options_.codePage.number()) +
                           ", which the account expects)");
      }
    }
  }
  // In a form body a literal plus sign is written %2B, so a bare "+" stands for a space.
  if (body.find('+') != std::string_view::npos && body.find("%20") != std::string_view::npos) {
    problems.push_back("spaces sent both as + and as %20 in one body");
  }
  if (problems.empty()) return;
  // Once per client and kind of mistake: a client repeats its encoding in every request.
  std::string kinds = std::string(lowerHex ? "hex " : "") + (utf8 ? "utf8 " : "") +
                      (problems.size() > static_cast<std::size_t>(lowerHex + utf8) ? "mixed" : "");
  if (!Once("mis-encoded-text " + x.clientId + " " + kinds)) return;
  std::string message =
      x.entry.operation + " sent text encoded otherwise than the service reads it: ";
  for (std::size_t i = 0; i < problems.size(); ++i) message += (i ? "; " : "") + problems[i];
  message += ". Encode each value in the account's code page (" +
             std::to_string(options_.codePage.number()) +
             "), as %XX with upper-case hexadecimal, and spaces as + throughout.";
  out.push_back(Make("mis-encoded-text", x.sessionId, std::move(message), {x.Shown()}));
}

// A connection armed with a certificate fault answers every request with an Error that names
// the fault: any request on it means the client carried on over a certificate it should have
// refused, whatever it asked for.
void IntegrationChecks::AcceptedBadCertificate(const LoggedRequest& entry,
                                               std::vector<Finding>& out) {
  const std::string description = Element(entry.replyBody, "description");
  // A connection can carry other faults than a certificate; only a reply that names this fault in
  // its description shows that the request came over it.
  if (description.find("(failure scenario " + entry.fault + ")") == std::string::npos) return;
  // Once per peer and fault, as each further request on such a connection would say the same.
  if (!Once("accepted-bad-certificate " + entry.peer + " " + entry.fault)) return;
  // Taken from the request body if it names a session, otherwise empty; this rule runs before
  // Judge has built an Exchange.
  const std::string sessionId = [&] {
    for (const auto& [key, value] : DecodeFormPairs(entry.requestBody, &options_.codePage)) {
      if (key == "sessionid") return value;
    }
    return std::string();
  }();
  out.push_back(
      Make("accepted-bad-certificate", sessionId,
           "The client at " + entry.peer + " completed a TLS handshake on a " + entry.fault +
               " connection and sent " + entry.method + " " + entry.target +
               " on it (the sandbox answered: " + description +
               "). A client that accepts such a certificate hands the merchant's "
               "password to whoever is in the middle. Verify the server's certificate "
               "chain and host name, and refuse the connection when either fails.",
           {{entry.seq, entry.timeMs,
             (entry.operation.empty() ? entry.method + " " + entry.target : entry.operation) +
                 ", answered Error (" + entry.fault + ")"}}));
}

// Explains a refusal by the first thing wrong in the request's form: method, then Content-Type,
// then a misspelt key, then a missing one. A request refused for another reason, such as its
// values, gives no finding.
void IntegrationChecks::MalformedRequest(const Exchange& x, std::vector<Finding>& out) {
  const bool refused = x.entry.status >= 400 || x.response == "Error" || x.response == "FAIL";
  if (!refused || x.unanswered) return;
  std::string shape;
  const std::string& op = x.entry.operation;
  if (x.entry.method != "POST") {
    shape = "it was sent with " + x.entry.method + "; the operation takes POST only";
  } else {
    const std::string type = AsciiLowered(x.entry.requestType);
    const std::string bare = type.substr(0, type.find(';'));
    // Parameters after ";" are ignored, so "application/x-www-form-urlencoded; charset=utf-8"
    // passes, and so does a request without a Content-Type.
    if (!bare.empty() && bare != "application/x-www-form-urlencoded") {
      shape = "its Content-Type was " + x.entry.requestType +
              "; the service reads application/x-www-form-urlencoded only";
    }
  }
  const std::set<std::string>& known = KnownKeys(op);
  std::set<std::string> sent;
  if (shape.empty()) {
    for (const auto& [key, value] : x.form) {
      // Keys are compared without regard to case, so "ClientID" counts as clientid both here and
      // in the search for missing keys.
      const std::string lower = AsciiLowered(key);
      sent.insert(lower);
      if (known.contains(lower)) continue;
      // An unknown key alone is not reported; it must resemble a known one. It is looked for
      // before missing keys, because a misspelt required key is also missing, and the misspelling
      // tells the client more.
      if (const std::string guess = Closest(key, known); !guess.empty()) {
        shape = "it has an unknown key ";
        shape.append(key).append(", which looks like ").append(guess);
        break;
      }
    }
  }
  if (shape.empty()) {
    for (const std::string& key : RequiredKeys(op)) {
      if (!sent.contains(key)) {
        shape = "it has no " + key;
        break;
      }
    }
  }
  if (shape.empty()) return;
  // The shape is part of the key, so a client that makes the same mistake again stays quiet while
  // a different mistake is reported.
  if (!Once("malformed-request " + x.entry.peer + " " + op + " " + shape)) return;
  const std::string reply = x.description.empty() ? std::to_string(x.entry.status)
                                                  : x.response + " \"" + x.description + "\"";
  out.push_back(Make("malformed-request", x.sessionId,
                     "The sandbox refused a " + op + " (" + reply + ") for its shape: " + shape +
                         ". Send each operation as a POST of an "
                         "application/x-www-form-urlencoded body with the keys the protocol "
                         "names, spelt as it spells them.",
                     {x.Shown()}));
}

}  // namespace paydemo::sandbox
