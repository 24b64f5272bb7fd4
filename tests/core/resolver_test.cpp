// Exchanges whose name lookup never answers (tests/support/hanging_resolver.cpp is linked in):
// the connect limit and the abandon flag still end them on time, and what is recorded of them
// is the time they took.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/post_form.h"
#include "tests/support/hanging_resolver.h"

namespace paydemo {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kUrl =
    std::string("https://service") + testing::kNeverAnswersSuffix + ":8443/soft/createsession.asp";

struct Outcome {
  std::optional<TransportError> error;
  std::optional<ExchangeDetails> details;
  Clock::duration took{};
};

Outcome SendOnce(std::int32_t resolveMs, std::int32_t connectMs,
                 std::shared_ptr<const std::atomic<bool>> abandon = nullptr) {
  auto made = CurlTransportFactory({}, true, std::move(abandon))();
  Outcome outcome;
  if (!made.transport) {
    outcome.error = made.error;
    return outcome;
  }
  const auto start = Clock::now();
  EXPECT_FALSE(made.transport->setTimeouts(resolveMs, connectMs, 30000, 30000));
  EXPECT_FALSE(made.transport->open("POST", kUrl, false));
  outcome.error = made.transport->send("a=1");
  outcome.details = made.transport->details();
  made.transport.reset();  // releasing the client must not wait for the lookup either
  outcome.took = Clock::now() - start;
  return outcome;
}

std::chrono::milliseconds Ms(std::int64_t us) { return std::chrono::milliseconds(us / 1000); }

// The resolve and connect limits together bound the lookup, though getaddrinfo never returns.
TEST(NameLookupThatNeverAnswers, EndsAtTheResolveAndConnectLimit) {
  const Outcome outcome = SendOnce(400, 300);
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->number, 28) << outcome.error->description;
  EXPECT_NE(outcome.error->description.find("Resolving timed out"), std::string::npos)
      << outcome.error->description;
  EXPECT_GE(outcome.took, std::chrono::milliseconds(650));
  EXPECT_LT(outcome.took, std::chrono::milliseconds(1700));
  ASSERT_TRUE(outcome.details);
  EXPECT_GE(Ms(outcome.details->totalUs), std::chrono::milliseconds(650));
  EXPECT_LE(std::chrono::milliseconds(Ms(outcome.details->totalUs)),
            std::chrono::duration_cast<std::chrono::milliseconds>(outcome.took));
}

// A window closed during the lookup turns the flag; the call is over well within a second.
TEST(NameLookupThatNeverAnswers, EndsSoonAfterTheAbandonFlagTurns) {
  auto abandon = std::make_shared<std::atomic<bool>>(false);
  std::thread closer([abandon] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    abandon->store(true);
  });
  const Outcome outcome = SendOnce(20000, 20000, abandon);
  closer.join();
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->number, 42) << outcome.error->description;
  EXPECT_LT(outcome.took, std::chrono::milliseconds(1000));
  ASSERT_TRUE(outcome.details);
  // What the record says is the time the call took, not a figure of libcurl's that stopped short.
  EXPECT_GE(Ms(outcome.details->totalUs), std::chrono::milliseconds(300));
}

// Several calls in a row, as a monitor loop makes them: none waits for an earlier lookup.
TEST(NameLookupThatNeverAnswers, EachCallStandsAlone) {
  for (int i = 0; i < 3; ++i) {
    const Outcome outcome = SendOnce(100, 100);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->number, 28) << i;
    EXPECT_LT(outcome.took, std::chrono::milliseconds(1200)) << i;
  }
}

}  // namespace
}  // namespace paydemo
