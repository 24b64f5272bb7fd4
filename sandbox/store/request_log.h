#pragma once
// The sandbox's request log: the last thousand requests it answered, each with what came and
// what went back, for the dashboard's Requests view, /requests.json and /requests.har.
//
// Secrets are masked before an entry exists, so that nothing downstream (the database, the
// views) ever holds them: the account's password and the control token, any card number beyond
// its last four digits, and the security code. With a state database the entries live there,
// written by a thread of the log's own after the reply has gone, several to a transaction, so that
// logging adds no disk write to any answer; without one they are kept in memory.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/ansi_code_page.h"
#include "core/secret_mask.h"
#include "sandbox/exchange/exchange.h"
#include "sandbox/store/records.h"

namespace paydemo::sandbox {

class StateDb;

// The values a log entry replaces secrets by; card numbers keep their last four digits
// (MaskCardNumber in core/secret_mask.h).
inline constexpr const char* kLoggedPasswordMask = kSecretMask.data();
inline constexpr const char* kLoggedCvvMask = "***";

class RequestLog {
 public:
  struct Options {
    std::size_t keep = 1000;
    std::string password;                             // the account's, masked wherever it appears
    std::string controlToken;                         // the control API's secret, likewise
    AnsiCodePage codePage = AnsiCodePage::Default();  // of the merchant's forms
    // Runs a write or a read on the state database (the session store's, safe from any
    // thread). Empty: memory only.
    std::function<void(const std::function<void(StateDb&)>&)> withDb;
    // What the service's routes say of a path and method, for a record that comes without its
    // kind and for the entries read back. Empty: those are unnamed and post in `codePage`.
    std::function<RequestKind(std::string_view path, std::string_view method)> kindOf;
    // Told of each entry as it is added, masked and numbered, with the record it came from:
    // what judges the client sees every exchange once, as it happens. Runs on the thread that
    // added it, outside the log's lock.
    std::function<void(const LoggedRequest& entry, const RequestRecord& record)> answered;
  };

  RequestLog() : RequestLog(Options{}) {}
  explicit RequestLog(Options options);
  ~RequestLog();  // writes what is still pending
  RequestLog(const RequestLog&) = delete;
  RequestLog& operator=(const RequestLog&) = delete;

  // Takes in what an earlier run left in the database. Call once, before the log is used.
  // "" on success (also without a database), else the reason.
  [[nodiscard]] std::string Load();

  // The number of an answer about to be handed over, for its record's `logSeq`. A connection
  // logs its answer once that has gone, and a client may have read it and asked again on
  // another connection before then: numbered here, the entries read in the order the answers
  // went whatever order they are logged in. A number whose record never comes is a gap.
  std::uint64_t Number();

  // Masks and keeps one answered request, in its place by `logSeq` (numbered now without one).
  // Never waits for the disk.
  void Add(const RequestRecord& record);

  // The masked entry that Add keeps, for tests.
  LoggedRequest Describe(const RequestRecord& record) const;

  // At most `limit` entries, newest first, from the `offset`-th newest on; `total` in all.
  struct Page {
    std::vector<LoggedRequest> entries;
    std::size_t total = 0;
  };
  // With a database it first waits for what is still being written.
  Page Newest(std::size_t offset, std::size_t limit);

  // Waits until every entry added so far is in the database (tests, and the way out).
  void Flush();

  // Forgets every entry added so far, for a reset of the sandbox: without a database at once;
  // with one it waits for the entries on their way there and returns the last number given,
  // which the reset's own transaction deletes up to (0 when there was none). Entries added
  // meanwhile stay. `cleared` gets how many entries the views showed.
  std::uint64_t Clear(std::size_t* cleared);

 private:
  LoggedRequest Mask(const RequestRecord& record) const;  // without the form
  void AddForm(LoggedRequest& entry) const;
  std::string MaskedText(std::string_view text) const;
  std::string MaskedForm(std::string_view form, const AnsiCodePage* codePage) const;
  RequestKind KindOf(std::string_view target, std::string_view method) const;
  const AnsiCodePage* CodePageOf(const RequestKind& kind) const;  // nullptr: UTF-8
  void WriteLoop();
  void Written(const std::string& error, bool lost);  // a batch came back from the database

  Options options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_, written_;
  // Without a database, the log itself; with one, only what is on its way there: the views read
  // the database, so that the log takes no memory of its own.
  std::deque<std::shared_ptr<const LoggedRequest>> entries_;   // oldest first
  std::vector<std::shared_ptr<const LoggedRequest>> pending_;  // not yet in the database
  SecretMask secrets_;
  std::uint64_t nextSeq_ = 1;
  std::uint64_t clearedTo_ = 0;  // numbers up to here went with a reset: late ones are dropped
  std::uint64_t writing_ = 0;    // entries the writer has taken and not yet written
  int flushing_ = 0;             // callers of Flush waiting
  bool failing_ = false;         // the last batch could not be written, and that was said
  bool stopping_ = false;
  std::thread writer_;
};

}  // namespace paydemo::sandbox
