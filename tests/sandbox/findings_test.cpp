// The integration report's store: its bound and count of dropped findings, its filters, masking,
// and what a restart keeps, in memory and on the state database.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "sandbox/store/findings.h"
#include "sandbox/store/state_db.h"
#include "tests/support/scratch_folder.h"

namespace paydemo::sandbox {
namespace {

// Drives FindingLog through a fixture that opens it either in memory or on a StateDb file in a
// scratch folder. Findings built by one helper go in through Add and are read back through paged,
// filtered queries. To imitate a restart, a test destroys its run and opens another on the same
// folder, so what the second log returns has come through the database. The password constant is
// handed to each log as a secret to mask.
constexpr const char* kPassword = "123456";

Finding Make(std::string check, Severity severity, std::string session = "S1") {
  Finding f;
  f.check = std::move(check);
  f.severity = severity;
  f.sessionId = std::move(session);
  f.message = "what happened";
  f.evidence.push_back({7, 1000, "CheckSession, answered TIMEOUT"});
  return f;
}

class FindingLogTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps GoogleTest from running the test body, so no database path is
  // built from an empty folder name.
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  // A log on the folder's database, as one run of the sandbox has it; or in memory.
  struct Run {
    std::shared_ptr<StateDb> db;
    std::mutex mutex;
    // Declared last and so destroyed first: the mutex and database that the log's callback uses
    // outlive it.
    std::unique_ptr<FindingLog> log;
  };
  std::unique_ptr<Run> Open(bool durable, std::size_t keep, std::int64_t* now = nullptr) {
    // On the heap because the database callback keeps a raw pointer to the run, which must stay
    // valid when the run is returned.
    auto run = std::make_unique<Run>();
    FindingLog::Options options;
    options.keep = keep;
    options.secrets = {kPassword};
    // Reads through the pointer at each call, so a test moves the clock by assigning its variable,
    // which must outlive the log.
    if (now) options.nowMs = [now] { return *now; };
    if (durable) {
      auto opened = StateDb::Open(dir_ + "/sandbox.db");
      EXPECT_NE(opened.db, nullptr) << opened.error;
      run->db = std::move(opened.db);
      options.withDb = [r = run.get()](const std::function<void(StateDb&)>& work) {
        std::lock_guard lock(r->mutex);
        work(*r->db);
      };
    }
    run->log = std::make_unique<FindingLog>(options);
    EXPECT_EQ(run->log->Load(), "");
    return run;
  }

  testing::ScratchFolder scratch_{"paydemo-findings"};
  const std::string dir_ = scratch_.path();
};

// 50,000 findings through a log that keeps 10,000: the newest stay, numbered on, the rest are
// counted, and a restart brings back the same.
TEST_F(FindingLogTest, TheBoundHoldsAndARestartKeepsWhatWasKept) {
  for (const bool durable : {false, true}) {
    SCOPED_TRACE(durable ? "state database" : "memory");
    std::filesystem::remove_all(dir_ + "/sandbox.db");
    auto run = Open(durable, 10000);
    for (int i = 0; i < 50000; ++i) {
      run->log->Add(Make(i % 2 ? "polling-too-fast" : "cancel-after-approval",
                         i % 2 ? Severity::kWarning : Severity::kError, "S" + std::to_string(i)));
    }
    // The loop index starts at 0 and sequence numbers at 1, so S49999 is number 50000. An ASSERT
    // in here leaves only the lambda, not the test.
    const auto check = [](FindingLog& log) {
      EXPECT_EQ(log.size(), 10000u);
      EXPECT_EQ(log.dropped(), 40000u);
      const auto page = log.Newest({}, 0, 3);
      ASSERT_EQ(page.findings.size(), 3u);
      EXPECT_EQ(page.total, 10000u);
      EXPECT_EQ(page.findings[0].seq, 50000u);
      EXPECT_EQ(page.findings[0].sessionId, "S49999");
      EXPECT_EQ(page.findings[0].evidence.at(0).what, "CheckSession, answered TIMEOUT");
      // Offset 9999 from the newest is the oldest one kept: 50000 - 9999 = 40001.
      EXPECT_EQ(log.Newest({}, 9999, 10).findings.at(0).seq, 40001u);
      // The kept indexes run from 40000 to 49999, and the odd half are the polling warnings.
      EXPECT_EQ(log.CountsByCheck()["polling-too-fast"], 5000u);
    };
    check(*run->log);
    if (!durable) continue;
    // Ends the first run before the file is opened again, so the two never share it.
    run.reset();
    auto again = Open(true, 10000);
    check(*again->log);
    // Numbers go on where the last run stopped.
    again->log->Add(Make("wait-above-cap", Severity::kWarning));
    EXPECT_EQ(again->log->Newest({}, 0, 1).findings.at(0).seq, 50001u);
    // Emptied, it stays empty after a restart too.
    EXPECT_EQ(again->log->Clear(), "");
    again.reset();
    auto cleared = Open(true, 10000);
    EXPECT_EQ(cleared->log->size(), 0u);
    EXPECT_EQ(cleared->log->dropped(), 0u);
  }
}

TEST_F(FindingLogTest, FiltersAndVerdicts) {
  std::int64_t now = 1000;
  auto run = Open(false, 100, &now);
  FindingLog& log = *run->log;
  log.Add(Make("polling-too-fast", Severity::kWarning, "A"));
  // The two findings for B get exactly the time the since query asks for, so its total of 2 shows
  // that the bound is inclusive.
  now = 2000;
  log.Add(Make("cancel-after-approval", Severity::kError, "B"));
  log.Add(Make("calls-after-end", Severity::kWarning, "B"));

  struct Case {
    const char* name;
    FindingLog::Query query{};
    std::size_t total = 0;
    bool anyWarningOrWorse = false, anyError = false;
  };
  FindingLog::Query a, since, errors, warningsOfB;
  a.session = "A";
  since.sinceMs = 2000;
  errors.severity = Severity::kError;
  warningsOfB.session = "B";
  // Severity in a query matches exactly: B also has an error, yet the total is 1. AnyAtLeast
  // instead treats its argument as a minimum, so the errors query still answers true for a
  // warning.
  warningsOfB.severity = Severity::kWarning;
  const Case cases[] = {
      {.name = "all", .total = 3, .anyWarningOrWorse = true, .anyError = true},
      {.name = "session A", .query = a, .total = 1, .anyWarningOrWorse = true},
      {.name = "since", .query = since, .total = 2, .anyWarningOrWorse = true, .anyError = true},
      {.name = "errors", .query = errors, .total = 1, .anyWarningOrWorse = true, .anyError = true},
      {.name = "warnings of B", .query = warningsOfB, .total = 1, .anyWarningOrWorse = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(log.Newest(c.query, 0, 100).total, c.total);
    EXPECT_EQ(log.AnyAtLeast(Severity::kWarning, c.query), c.anyWarningOrWorse);
    EXPECT_EQ(log.AnyAtLeast(Severity::kError, c.query), c.anyError);
  }
  // Paged, newest first.
  const auto second = log.Newest({}, 1, 1);
  // Skips calls-after-end, the last one added, and takes the one before it.
  ASSERT_EQ(second.findings.size(), 1u);
  EXPECT_EQ(second.findings[0].check, "cancel-after-approval");
}

// A finding that quotes what a client sent holds no secret, in any spelling of it.
TEST_F(FindingLogTest, SecretsAreMaskedInEveryText) {
  auto run = Open(true, 10);
  // The session id is the password itself, so that field is tested for masking too.
  Finding f = Make("malformed-request", Severity::kError, "123456");
  f.message = "the body was clientid=1032&password=123456 and %31%32%33%34%35%36";
  f.evidence[0].what = "CreateSession with password 123456";
  run->log->Add(f);
  run.reset();
  auto again = Open(true, 10);
  // Copied, since the page it comes from is a temporary that ends with this statement.
  const Finding kept = again->log->Newest({}, 0, 1).findings.at(0);
  for (const std::string& text : {kept.message, kept.evidence.at(0).what, kept.sessionId}) {
    EXPECT_EQ(text.find("123456"), std::string::npos) << text;
    EXPECT_EQ(text.find("%31%32%33"), std::string::npos) << text;
  }
  // Masking must leave the rest of the message readable, not blank it whole.
  EXPECT_NE(kept.message.find("clientid=1032"), std::string::npos);
}

}  // namespace
}  // namespace paydemo::sandbox
