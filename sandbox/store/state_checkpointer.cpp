// The state database's checkpointer: copies the write-ahead log back into the database on a
// thread of its own, so that the log stays bounded and no write waits for a checkpoint's flushes.

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "sandbox/store/state_db.h"

namespace paydemo::sandbox {

namespace {

// The write-ahead log's bounds, in frames of one page (4 KiB) each. Past the first a checkpoint
// copies the log into the database beside the writes; each one flushes the disk twice, and the
// writer's own writes wait while the file system commits, so they are a few thousand frames
// apart (a page written again and again is copied once per checkpoint, too). Past the second, which
// a steady stream of writes reaches because such a checkpoint never finds the log quite empty, one
// that rewinds the log holds the writer back for the moment it takes: two flushes to the disk, a
// few milliseconds that every answer waiting for a write waits too, so the second bound is as far
// as the log's 64 MiB allow with room for the writes that land meanwhile (about 35 MiB). The
// file is cut back to the size limit only when it grew past it: cut back to less at each rewind,
// it grew again by block allocations in every commit and the cut's discard cost the next write
// milliseconds.
constexpr int kCheckpointFrames = 3000;
constexpr int kRewindFrames = 3 * kCheckpointFrames;  // tried right after the checkpoint at it

}  // namespace

int StateDb::OnCommit(void* self, sqlite3*, const char*, int frames) noexcept {
  auto& db = *static_cast<StateDb*>(self);
  bool wake = false;
  {
    const std::lock_guard lock(db.checkpointMutex_);
    db.walFrames_ = frames;
    if (frames < db.checkpointedFrames_) db.checkpointedFrames_ = 0;  // the log started again
    // Counted from the last checkpoint: each one costs two fsyncs, so one per commit once the
    // log had passed the mark would take more of the CPUs than the writes themselves.
    if (frames - db.checkpointedFrames_ >= kCheckpointFrames && !db.checkpointWanted_) {
      db.checkpointWanted_ = true;
      wake = true;
    }
  }
  if (wake) db.checkpointWake_.notify_one();
  return SQLITE_OK;
}

void StateDb::CheckpointUntilStopped() {
  sqlite3* h = checkpointer_.get();
  std::unique_lock lock(checkpointMutex_);
  for (;;) {
    checkpointWake_.wait(lock, [&] { return checkpointStopping_ || checkpointWanted_; });
    if (checkpointStopping_) return;
    checkpointWanted_ = false;
    lock.unlock();
    // PASSIVE never waits for the writer and never makes it wait: it copies what it can while
    // the writes go on.
    int logFrames = 0, copied = 0;
    const int passive =
        sqlite3_wal_checkpoint_v2(h, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logFrames, &copied);
    lock.lock();
    if (passive == SQLITE_OK) checkpointedFrames_ = std::max(checkpointedFrames_, logFrames);
    // A log that cannot be copied now is not rewound either: RESTART would fail the same way
    // while holding every write back.
    const bool rewind =
        passive == SQLITE_OK && walFrames_ >= kRewindFrames && !checkpointStopping_ && !lost_;
    lock.unlock();
    int restart = SQLITE_OK;
    if (rewind) {
      // With the writer and the reader held back, RESTART copies the little that PASSIVE left
      // and no reader holds the log, so the next commit starts it again from its beginning.
      const std::lock_guard gate(writeGate_);
      const std::lock_guard reading(readMutex_);
      restart = sqlite3_wal_checkpoint_v2(h, nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
    }
    // The commits go on without checkpoints (the log only grows), so a failure is said once on
    // standard error, and again only after one went through.
    const int failed = passive != SQLITE_OK ? passive : restart;
    if (failed != SQLITE_OK && failed != SQLITE_BUSY && !checkpointFailing_) {
      std::fprintf(stderr, "paydemo_sandbox: copying %s's write-ahead log into it failed: %s\n",
                   path_.c_str(), sqlite3_errmsg(h));
    }
    checkpointFailing_ = failed != SQLITE_OK && failed != SQLITE_BUSY;
    lock.lock();
  }
}
}  // namespace paydemo::sandbox
