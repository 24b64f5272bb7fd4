#include "sandbox/store/request_log.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "core/form_encode.h"
#include "core/secret_mask.h"
#include "sandbox/store/state_db.h"

namespace paydemo::sandbox {
namespace {

// Entries are written several to a transaction: a full batch is queued for the database's writer
// by the thread whose answer filled it, once that answer has gone, and what is left by the log's
// own thread after a moment. A
// kill loses at most that moment's worth; a stop loses none of it. The log shares the one
// writer with the sessions, and every create queued behind a log transaction waits for all of
// it, so a batch is a few dozen entries; and the log's own thread is not woken per batch, since
// on a busy sandbox each wake-up took a CPU from the threads that answer.
constexpr auto kGatherTime = std::chrono::milliseconds(200);
constexpr std::size_t kBatch = 32;

// A field's value as the log keeps it, or nullopt for a field that is no secret. Names are
// matched in any case; values are replaced in the encoding they came in, so that the rest of
// the form reads byte for byte as it was sent.
std::optional<std::string> SecretField(const std::string& name, std::string_view value) {
  if (IsField(name, "password")) return std::string(kLoggedPasswordMask);
  if (IsField(name, "card_number")) return MaskCardNumber(value);
  for (const char* code : {"cvv", "cvv2", "cvc", "card_cvv"}) {
    if (IsField(name, code)) return std::string(kLoggedCvvMask);
  }
  return std::nullopt;
}

bool IsFormType(std::string_view type) {
  const std::string_view bare = type.substr(0, type.find(';'));
  return bare.empty() || IsField(bare, "application/x-www-form-urlencoded");
}

std::string Cut(std::string text) {
  if (text.size() > kMaxLoggedBody) text.resize(kMaxLoggedBody);
  return text;
}

}  // namespace

RequestLog::RequestLog(Options options)
    : options_(std::move(options)),
      secrets_({options_.password, options_.controlToken}, options_.codePage) {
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
  options_.withDb([&](StateDb& db) { error = db.ReadRequests(0, 0, options_.keep, &stored); });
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

RequestKind RequestLog::KindOf(std::string_view target, std::string_view method) const {
  if (!options_.kindOf) return {};
  return options_.kindOf(target.substr(0, target.find('?')), method);
}

const AnsiCodePage* RequestLog::CodePageOf(const RequestKind& kind) const {
  // The merchant's programs post in the configured code page; a browser posts the payer's form,
  // and any query string, in UTF-8.
  return kind.browserForm ? nullptr : &options_.codePage;
}

void RequestLog::AddForm(LoggedRequest& e) const {
  if (e.method != "POST" || e.requestBody.empty() || !IsFormType(e.requestType)) return;
  e.form = DecodeFormPairs(e.requestBody, CodePageOf(KindOf(e.target, e.method)));
}

std::string RequestLog::MaskedText(std::string_view text) const {
  return MaskCardNumbersIn(secrets_.Masked(text));
}

std::string RequestLog::MaskedForm(std::string_view form, const AnsiCodePage* codePage) const {
  // By name first, then by value: a secret may come under any name, or as a bare query.
  return MaskedText(MaskFormFields(form, codePage, SecretField));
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
  // A secret may be put anywhere, a Content-Type parameter included.
  e.requestType = MaskedText(r.requestType);
  e.replyType = MaskedText(r.replyType);
  e.difference = MaskedText(r.difference);
  e.fault = r.fault;
  if (r.upstream) {
    e.upstream = *r.upstream;
    e.upstream->failure = MaskedText(r.upstream->failure);
  }

  const std::string_view target = r.target;
  const std::size_t question = target.find('?');
  const std::string_view path = target.substr(0, question);
  RequestKind kind = r.kind ? *r.kind : KindOf(path, r.method);
  e.operation = std::move(kind.operation);

  // What a client sends in a form is masked by field (a wrong password, any card number and
  // security code), and then, like every other text, searched for the secrets in every
  // spelling. Card numbers are masked wherever they are typed.
  e.target = MaskedText(path);
  if (question != std::string_view::npos) {
    e.target += '?';
    e.target += MaskedForm(target.substr(question + 1), nullptr);
  }
  e.requestSize = r.requestBody.size();
  e.requestBody = IsFormType(r.requestType) ? MaskedForm(r.requestBody, CodePageOf(kind))
                                            : MaskedText(r.requestBody);
  e.replySize = r.replyBody.size();
  // The log's own views are not kept in it: each would hold the log again.
  if (!kind.ownView) e.replyBody = MaskedText(r.replyBody);
  e.requestBody = Cut(std::move(e.requestBody));
  e.replyBody = Cut(std::move(e.replyBody));
  return e;
}

std::uint64_t RequestLog::Number() {
  std::lock_guard lock(mutex_);
  return nextSeq_++;
}

namespace {

// Puts an entry in its place by number in entries kept oldest first. Entries come nearly in
// order, so the place is looked for from the newest end.
template <typename Entries>
void InsertByNumber(Entries& entries, std::shared_ptr<const LoggedRequest> entry) {
  auto at = entries.end();
  while (at != entries.begin() && (*std::prev(at))->seq > entry->seq) --at;
  entries.insert(at, std::move(entry));
}

}  // namespace

void RequestLog::Add(const RequestRecord& record) {
  auto entry = std::make_shared<const LoggedRequest>(Mask(record));
  // Shared and never changed once numbered, so that it is read outside the lock.
  const auto observed = options_.answered ? entry : nullptr;
  std::vector<std::shared_ptr<const LoggedRequest>> batch;
  {
    std::lock_guard lock(mutex_);
    // An answer that was on its way while the log was reset goes with what the reset took.
    if (record.logSeq != 0 && record.logSeq <= clearedTo_) return;
    std::const_pointer_cast<LoggedRequest>(entry)->seq =
        record.logSeq != 0 ? record.logSeq : nextSeq_++;
    if (!options_.withDb) {
      InsertByNumber(entries_, std::move(entry));
      while (entries_.size() > options_.keep) entries_.pop_front();
    } else {
      // A batch already on its way may hold later numbers: the database reads by number.
      InsertByNumber(pending_, std::move(entry));
      // Entries that pile up while the disk is slow are dropped oldest first, like the log.
      if (pending_.size() > options_.keep) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(
                                                                pending_.size() - options_.keep));
      }
      // One batch at a time, so that entries reach the database in order.
      if (pending_.size() >= kBatch && writing_ == 0) {
        batch.swap(pending_);
        writing_ = batch.size();
      }
    }
  }
  if (observed) options_.answered(*observed, record);
  if (batch.empty()) return;
  options_.withDb([&](StateDb& db) {
    db.SubmitRequests(std::move(batch), options_.keep,
                      [this, &db](const std::string& error) { Written(error, db.Lost()); });
  });
}

void RequestLog::Written(const std::string& error, bool lost) {
  std::lock_guard lock(mutex_);
  // A database that went away has said so itself.
  if (!error.empty() && !failing_ && !lost) {
    std::fprintf(stderr, "paydemo_sandbox: cannot save the request log: %s\n", error.c_str());
  }
  failing_ = !error.empty();
  writing_ = 0;
  written_.notify_all();
}

RequestLog::Page RequestLog::Newest(std::size_t offset, std::size_t limit) {
  Page page;
  if (options_.withDb) {
    // What is still on its way to the database goes there first, so that a view shows every
    // request answered before it.
    Flush();
    StateDb::RequestsRead read;
    std::string error;
    options_.withDb(
        [&](StateDb& db) { error = db.ReadRequests(offset, limit, options_.keep, &read); });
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

std::uint64_t RequestLog::Clear(std::size_t* cleared) {
  *cleared = Newest(0, 0).total;
  std::unique_lock lock(mutex_);
  clearedTo_ = nextSeq_ - 1;
  if (!options_.withDb) {
    *cleared = entries_.size();
    entries_.clear();
    return 0;
  }
  // What Newest flushed is in the database, and so is any batch taken since, once it is back;
  // what came since and waits is dropped here, so that no entry from before the reset can land
  // after it.
  written_.wait(lock, [&] { return writing_ == 0; });
  pending_.clear();
  return nextSeq_ - 1;
}

void RequestLog::WriteLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait_for(lock, kGatherTime,
                   [&] { return stopping_ || (flushing_ > 0 && !pending_.empty()); });
    written_.wait(lock, [&] { return writing_ == 0; });
    if (pending_.empty()) {
      if (stopping_) break;
      continue;
    }
    std::vector<std::shared_ptr<const LoggedRequest>> batch;
    batch.swap(pending_);
    writing_ = batch.size();
    lock.unlock();
    std::string error;
    bool lost = false;
    options_.withDb([&](StateDb& db) {
      error = db.AppendRequests(std::move(batch), options_.keep);
      lost = db.Lost();
    });
    Written(error, lost);
    lock.lock();
  }
  written_.notify_all();
}

}  // namespace paydemo::sandbox
