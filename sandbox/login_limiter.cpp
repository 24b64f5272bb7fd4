/*
 * Counts failed logins in a row per client ID and per address, with both kinds of key in one map.
 * Failed raises the counts and, past the free ones, sets a lockout that doubles with each further
 * failure; LockedFor reports the longer of the two lockouts left, and Succeeded forgets both keys.
 * A list ordered by last failure says which key to drop when the map is full. LockedFor, Failed
 * and Succeeded take the mutex, and Find and Touch count on it being held.
 */
#include "sandbox/login_limiter.h"

#include <algorithm>

namespace paydemo::sandbox {

LoginLimiter::LoginLimiter() : LoginLimiter(Options{}) {}
LoginLimiter::LoginLimiter(Options options) : options_(std::move(options)) {}

std::chrono::steady_clock::time_point LoginLimiter::Now() const {
  return options_.now ? options_.now() : std::chrono::steady_clock::now();
}

LoginLimiter::Key* LoginLimiter::Find(const std::string& key,
                                      std::chrono::steady_clock::time_point now) {
  if (key.empty()) return nullptr;
  const auto it = keys_.find(key);
  if (it == keys_.end()) return nullptr;
  // Both conditions are needed: a lockout longer than forgetAfter still runs to its end, although
  // the key has been quiet for long enough to be forgotten.
  if (now - it->second.last >= options_.forgetAfter && now >= it->second.lockedUntil) {
    byAge_.erase(it->second.age);
    keys_.erase(it);
    return nullptr;
  }
  return &it->second;
}

LoginLimiter::Key& LoginLimiter::Touch(const std::string& key,
                                       std::chrono::steady_clock::time_point now) {
  Key* found = Find(key, now);
  if (!found) {
    // Bounded: whoever sends from many addresses pushes out the oldest keys, not the memory.
    while (keys_.size() >= options_.maxKeys && !byAge_.empty()) {
      // The map entry goes first, because the key's text is read from the list node that pop_front
      // destroys.
      keys_.erase(byAge_.front());
      byAge_.pop_front();
    }
    byAge_.push_back(key);
    found = &keys_[key];
    found->age = std::prev(byAge_.end());
  } else {
    // Moves the node to the back without copying it, so the iterator kept in the entry stays valid
    // and the front remains the key that failed longest ago.
    byAge_.splice(byAge_.end(), byAge_, found->age);
  }
  found->last = now;
  return *found;
}

std::chrono::milliseconds LoginLimiter::LockedFor(const std::string& clientId,
                                                  const std::string& address) {
  std::lock_guard lock(mutex_);
  const auto now = Now();
  std::chrono::steady_clock::duration left{0};
  for (const std::string* key : {&clientId, &address}) {
    if (const Key* k = Find(*key, now); k && k->lockedUntil > now) {
      left = std::max(left, k->lockedUntil - now);
    }
  }
  // Rounded up, so that a lockout with less than a millisecond left is not reported as zero, which
  // means not locked.
  return std::chrono::ceil<std::chrono::milliseconds>(left);
}

LoginLimiter::Failure LoginLimiter::Failed(const std::string& clientId,
                                           const std::string& address) {
  std::lock_guard lock(mutex_);
  const auto now = Now();
  Failure failure;
  for (const std::string* key : {&clientId, &address}) {
    if (key->empty()) continue;
    Key& k = Touch(*key, now);
    ++k.failures;
    failure.inARow = std::max(failure.inARow, k.failures);
    const int over = k.failures - options_.freeFailures;
    if (over <= 0) continue;
    auto lockout = options_.firstLockout;
    // With 3 free failures and a first lockout of 1 s, say, the fourth failure locks for 1 s, the
    // fifth for 2 s and the sixth for 4 s. The loop stops at the longest lockout, so a long run of
    // failures cannot double the value into overflow.
    for (int i = 1; i < over && lockout < options_.longestLockout; ++i) lockout *= 2;
    lockout = std::min(lockout, options_.longestLockout);
    k.lockedUntil = now + lockout;
    failure.lockout = std::max(failure.lockout, lockout);
  }
  return failure;
}

void LoginLimiter::Succeeded(const std::string& clientId, const std::string& address) {
  std::lock_guard lock(mutex_);
  for (const std::string* key : {&clientId, &address}) {
    const auto it = keys_.find(*key);
    if (it == keys_.end()) continue;
    byAge_.erase(it->second.age);
    keys_.erase(it);
  }
}

}  // namespace paydemo::sandbox
