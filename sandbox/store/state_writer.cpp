// The state database's writer thread: what is queued, written in batches, one transaction each.

#include <sched.h>
#include <sqlite3.h>

#include <algorithm>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sandbox/store/sql_statement.h"
#include "sandbox/store/state_db.h"

namespace paydemo::sandbox {

namespace {

// Changes written in one transaction at most, so that a burst never makes one huge commit.
constexpr std::size_t kMaxBatch = 512;

}  // namespace

void StateDb::Submit(StateChange change, Done done) {
  bool wake = false;
  {
    const std::lock_guard lock(queueMutex_);
    queue_.push_back({std::move(change), std::move(done)});
    // A busy writer takes it with the rest once its transaction is done; waking it costs a
    // system call, so only an idle one is woken, and only once.
    wake = std::exchange(writerIdle_, false);
  }
  if (wake) queueWake_.notify_one();
}

void StateDb::WriteUntilStopped() {
  // Woken by a submit, it does not take the CPU from the io thread that submitted: on a machine
  // with fewer CPUs than threads that thread goes on to answer (and queue) what else has come,
  // and the writer takes it all in one commit, which costs the log a page per commit, not per
  // change. (Where it cannot be set, the writer only batches less.)
  const sched_param none{};
  static_cast<void>(::sched_setscheduler(0, SCHED_BATCH, &none));
  std::unique_lock lock(queueMutex_);
  for (;;) {
    if (queue_.empty()) {
      if (writerStopping_) return;
      writerIdle_ = true;
      queueWake_.wait(lock, [&] { return !queue_.empty() || writerStopping_; });
      writerIdle_ = false;
      continue;
    }
    // Everything queued while the last transaction ran goes into the next one: under load a
    // commit serves many requests, and a lone one is written at once.
    std::vector<Queued> batch;
    if (queue_.size() <= kMaxBatch) {
      batch.swap(queue_);
    } else {
      batch.assign(std::make_move_iterator(queue_.begin()),
                   std::make_move_iterator(queue_.begin() + kMaxBatch));
      queue_.erase(queue_.begin(), queue_.begin() + kMaxBatch);
    }
    lock.unlock();
    const std::vector<std::string> errors = WriteBatch(batch);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (batch[i].done) batch[i].done(errors[i]);
    }
    batch.clear();
    lock.lock();
  }
}

std::string StateDb::Write(StateChange change) {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<std::string> result;
  Submit(std::move(change), [&](const std::string& error) {
    const std::lock_guard lock(mutex);
    result = error;
    cv.notify_one();
  });
  std::unique_lock lock(mutex);
  cv.wait(lock, [&] { return result.has_value(); });
  return *result;
}

std::vector<std::string> StateDb::WriteBatch(std::vector<Queued>& batch) {
  std::vector<std::string> errors(batch.size());
  if (auto e = CheckFileIsOurs(); !e.empty()) {
    std::fill(errors.begin(), errors.end(), e);
    return errors;
  }
  const std::lock_guard gate(writeGate_);
  // A change that fails is left out and the rest written again without it, so that one bad
  // change costs the others nothing but a second try.
  std::vector<bool> left(batch.size(), false);
  for (;;) {
    SqlTransaction tx = Begin();
    if (!tx.error().empty()) {
      for (std::size_t i = 0; i < batch.size(); ++i)
        if (!left[i]) errors[i] = tx.error();
      return errors;
    }
    std::optional<std::size_t> failed;
    const StoredCounters* counters = nullptr;
    for (std::size_t i = 0; i < batch.size() && !failed; ++i) {
      if (left[i]) continue;
      for (const auto& step : batch[i].change.steps_) {
        if (auto e = step(*this); !e.empty()) {
          errors[i] = std::move(e);
          failed = i;
          break;
        }
      }
      if (batch[i].change.counters_) counters = &*batch[i].change.counters_;
    }
    if (failed) {
      left[*failed] = true;
      continue;  // the transaction rolls back as it goes
    }
    std::string e = counters ? WriteCounters(*counters) : "";
    if (e.empty()) e = tx.Commit();
    // A commit with every change left out wrote nothing, so it says nothing of the disk.
    if (std::find(left.begin(), left.end(), false) != left.end()) {
      const std::lock_guard lock(commitErrorMutex_);
      commitError_ = e;
    }
    if (!e.empty()) {
      for (std::size_t i = 0; i < batch.size(); ++i)
        if (!left[i]) errors[i] = e;
    }
    return errors;
  }
}

std::string StateDb::WriteCounters(const StoredCounters& c) {
  return setCounters_->Run(c.nextSeq, c.nextGateId, c.nextInvoice);
}
}  // namespace paydemo::sandbox
