/*
 * Keeps two bounded tables of failure counts, one by client ID and one by address, and derives
 * lockouts from them. LockedFor() reads both, Failed() raises both and Succeeded() clears both,
 * each under the one mutex. In each table a map finds the entry and a list orders the keys by
 * their last failure; every change must touch both, since each entry holds an iterator into the
 * list.
 */
#include "sandbox/service/login_limiter.h"

#include <algorithm>

namespace paydemo::sandbox {

LoginLimiter::LoginLimiter() : LoginLimiter(Options{}) {}
// A limit of zero is raised to one, so that Touch() can make room and still keep the key it is
// adding.
LoginLimiter::LoginLimiter(Options options) : options_(std::move(options)) {
  accounts_.max = std::max<std::size_t>(1, options_.maxAccounts);
  addresses_.max = std::max<std::size_t>(1, options_.maxKeys);
}

std::chrono::steady_clock::time_point LoginLimiter::Now() const {
  return options_.now ? options_.now() : std::chrono::steady_clock::now();
}

// An entry is dropped on lookup once it is old enough, but not while its lockout still runs, which
// matters when a lockout is set longer than `forgetAfter`. The list node goes first, because its
// iterator lives in the map entry.
LoginLimiter::Key* LoginLimiter::Find(Table& table, const std::string& key,
                                      std::chrono::steady_clock::time_point now) {
  if (key.empty()) return nullptr;
  const auto it = table.keys.find(key);
  if (it == table.keys.end()) return nullptr;
  if (now - it->second.last >= options_.forgetAfter && now >= it->second.lockedUntil) {
    table.byAge.erase(it->second.age);
    table.keys.erase(it);
    return nullptr;
  }
  return &it->second;
}

LoginLimiter::Key& LoginLimiter::Touch(Table& table, const std::string& key,
                                       std::chrono::steady_clock::time_point now) {
  Key* found = Find(table, key, now);
  if (!found) {
    // Bounded: whoever sends from many addresses pushes out the oldest keys, not the memory.
    while (table.keys.size() >= table.max && !table.byAge.empty()) {
      // The front string is the key being looked up, so it must outlive the map's erase.
      table.keys.erase(table.byAge.front());
      table.byAge.pop_front();
    }
    table.byAge.push_back(key);
    found = &table.keys[key];
    found->age = std::prev(table.byAge.end());
  } else {
    // Moving the node leaves its iterator valid, so `age` needs no update.
    table.byAge.splice(table.byAge.end(), table.byAge, found->age);
  }
  found->last = now;
  return *found;
}

std::chrono::milliseconds LoginLimiter::LockedFor(const std::string& clientId,
                                                  const std::string& address) {
  std::lock_guard lock(mutex_);
  const auto now = Now();
  std::chrono::steady_clock::duration left{0};
  for (const auto& [table, key] : {std::pair{&accounts_, &clientId}, {&addresses_, &address}}) {
    if (const Key* k = Find(*table, *key, now); k && k->lockedUntil > now) {
      left = std::max(left, k->lockedUntil - now);
    }
  }
  // Rounded up: a remainder under a millisecond would otherwise read as zero, which means not
  // locked.
  return std::chrono::ceil<std::chrono::milliseconds>(left);
}

LoginLimiter::Failure LoginLimiter::Failed(const std::string& clientId,
                                           const std::string& address) {
  std::lock_guard lock(mutex_);
  const auto now = Now();
  Failure failure;
  for (const auto& [table, key] : {std::pair{&accounts_, &clientId}, {&addresses_, &address}}) {
    if (key->empty()) continue;
    Key& k = Touch(*table, *key, now);
    ++k.failures;
    failure.inARow = std::max(failure.inARow, k.failures);
    const int over = k.failures - options_.freeFailures;
    if (over <= 0) continue;
    // With the default options failure 6 costs 1 s, failure 7 costs 2 s and failure 11 costs 32 s;
    // failure 12 would reach 64 s and is cut to 60 s. The loop ends at the limit, so a long run of
    // failures cannot overflow the doubling.
    auto lockout = options_.firstLockout;
    for (int i = 1; i < over && lockout < options_.longestLockout; ++i) lockout *= 2;
    lockout = std::min(lockout, options_.longestLockout);
    k.lockedUntil = now + lockout;
    failure.lockout = std::max(failure.lockout, lockout);
  }
  return failure;
}

void LoginLimiter::Succeeded(const std::string& clientId, const std::string& address) {
  std::lock_guard lock(mutex_);
  for (const auto& [table, key] : {std::pair{&accounts_, &clientId}, {&addresses_, &address}}) {
    const auto it = table->keys.find(*key);
    if (it == table->keys.end()) continue;
    table->byAge.erase(it->second.age);
    table->keys.erase(it);
  }
}

}  // namespace paydemo::sandbox
