// How failed logins lock out a client ID and an address.

#include <gtest/gtest.h>
#include <chrono>
#include <string>

#include "sandbox/service/login_limiter.h"
#include "tests/sandbox/store_fixtures.h"

namespace paydemo::sandbox {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Five failures in a row are free; each further one locks the key out, twice as long as the
// last, up to a minute. A success or a quiet quarter of an hour starts the key again.
TEST(LoginLimiterTest, LockoutsGrowPerClientIdAndPerAddress) {
  ManualClock clock;
  LoginLimiter::Options options;
  options.now = [&] { return clock.now; };
  LoginLimiter limiter(options);
  for (int i = 1; i <= 5; ++i) {
    const auto f = limiter.Failed("1032", "10.0.0.1");
    EXPECT_EQ(f.inARow, i);
    EXPECT_EQ(f.lockout, 0ms);
  }
  EXPECT_EQ(limiter.LockedFor("1032", "10.0.0.1"), 0ms);
  const std::chrono::milliseconds expected[] = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
  for (auto lockout : expected) {
    EXPECT_EQ(limiter.Failed("1032", "10.0.0.1").lockout, lockout);
    // Both keys are locked: the client ID from any address, the address for any client ID.
    EXPECT_EQ(limiter.LockedFor("1032", "10.0.0.9"), lockout);
    EXPECT_EQ(limiter.LockedFor("", "10.0.0.1"), lockout);
    clock.now += lockout;
    EXPECT_EQ(limiter.LockedFor("1032", "10.0.0.1"), 0ms);
  }
  limiter.Succeeded("1032", "10.0.0.1");
  EXPECT_EQ(limiter.Failed("1032", "10.0.0.1").inARow, 1);

  // Made-up client IDs count against the address alone.
  for (int i = 0; i < 6; ++i) limiter.Failed("", "10.0.0.2");
  EXPECT_EQ(limiter.LockedFor("", "10.0.0.2"), 1s);
  EXPECT_EQ(limiter.LockedFor("1032", "10.0.0.3"), 0ms);
  clock.now += 16min;
  EXPECT_EQ(limiter.Failed("", "10.0.0.2").inARow, 1);
}

// Failures from more addresses than are kept push out the oldest addresses, so memory stays
// bounded, but never a locked account: its lockout runs its whole time.
TEST(LoginLimiterTest, AFloodOfAddressesEvictsAddressesButNotAnAccountsLockout) {
  ManualClock clock;
  LoginLimiter::Options options;
  options.now = [&] { return clock.now; };
  options.maxKeys = 100;
  LoginLimiter limiter(options);
  for (int i = 0; i < 10; ++i) limiter.Failed("1032", "10.0.0.1");
  const auto lockout = limiter.LockedFor("1032", "10.9.9.9");
  EXPECT_EQ(lockout, 16s);
  for (int i = 0; i < 10000; ++i) {
    limiter.Failed("", "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256));
  }
  EXPECT_EQ(limiter.LockedFor("1032", "10.9.9.9"), lockout);
  // The flooding address itself was pushed out with the oldest of the rest.
  EXPECT_EQ(limiter.LockedFor("", "10.0.0.1"), 0ms);
  EXPECT_EQ(limiter.Failed("", "10.0.0.1").inARow, 1);
  EXPECT_EQ(limiter.Failed("", "10.1.39.15").inARow, 2);  // among the newest, still counted
  clock.now += lockout;
  EXPECT_EQ(limiter.LockedFor("1032", "10.9.9.9"), 0ms);
}

}  // namespace
}  // namespace paydemo::sandbox
