#pragma once
// Failed logins, counted per client ID and per client address, so that the six-digit demo
// password cannot be found by trying them all.

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>

namespace paydemo::sandbox {

class LoginLimiter {
 public:
  using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
  struct Options {
    // Failures in a row that cost nothing; each one after them locks the client ID and the
    // address out for `firstLockout`, doubled with every further failure up to `longestLockout`.
    int freeFailures = 5;
    std::chrono::milliseconds firstLockout = std::chrono::seconds(1);
    std::chrono::milliseconds longestLockout = std::chrono::minutes(1);
    // A key with no failure for this long starts again from nothing. At most `maxKeys`
    // addresses are kept, the least recently failed going first, and apart from them at most
    // `maxAccounts` client IDs: whoever fails from many addresses pushes out addresses only,
    // never an account's lockout.
    std::chrono::milliseconds forgetAfter = std::chrono::minutes(15);
    std::size_t maxKeys = 10000;
    std::size_t maxAccounts = 64;
    SteadyClock now;  // empty: std::chrono::steady_clock
  };

  LoginLimiter();
  explicit LoginLimiter(Options options);

  // How long the login of `clientId` from `address` is still refused without looking at the
  // password; zero when it may be tried. An empty key is not counted.
  std::chrono::milliseconds LockedFor(const std::string& clientId, const std::string& address);

  struct Failure {
    int inARow = 0;                        // the larger count of the two keys
    std::chrono::milliseconds lockout{0};  // what this failure costs from now
  };
  Failure Failed(const std::string& clientId, const std::string& address);
  void Succeeded(const std::string& clientId, const std::string& address);

 private:
  struct Key {
    int failures = 0;
    std::chrono::steady_clock::time_point last;
    std::chrono::steady_clock::time_point lockedUntil;
    std::list<std::string>::iterator age;
  };
  struct Table {
    std::unordered_map<std::string, Key> keys;
    std::list<std::string> byAge;  // least recently failed first
    std::size_t max = 0;
  };
  std::chrono::steady_clock::time_point Now() const;
  // Both hold mutex_.
  Key* Find(Table& table, const std::string& key, std::chrono::steady_clock::time_point now);
  Key& Touch(Table& table, const std::string& key, std::chrono::steady_clock::time_point now);

  Options options_;
  std::mutex mutex_;
  Table accounts_, addresses_;
};

}  // namespace paydemo::sandbox
