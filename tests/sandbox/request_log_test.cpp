// The request log in-process: what it masks, what it keeps, and what the state database gives
// back after a restart or an upgrade from a database without the log.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "core/form_encode.h"
#include "sandbox/pages/request_views.h"
#include "sandbox/service/routes.h"
#include "sandbox/store/request_log.h"
#include "sandbox/store/state_db.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/secret_spellings.h"

namespace paydemo::sandbox {
namespace {

// Holds an at sign, a space and an ampersand, so its plain and form-encoded spellings differ and
// both have to be searched for. In a form body it must go through FormEncode, since a bare
// ampersand would end the field.
constexpr const char* kPassword = "p@ss word&1";

// Options with the service's routes, which name each entry's operation.
RequestLog::Options Routed() {
  // Tests that need a password, a limit or a database set them on the returned copy.
  RequestLog::Options options;
  options.kindOf = LoggedKindOf;
  return options;
}

// Builds one finished exchange with fixed peer, status and duration, so tests can compare those
// values exactly. A non-empty body is labelled as a form and an empty one gets no type; a test
// sending another kind of body must overwrite requestType afterwards.
RequestRecord Record(std::string method, std::string target, std::string body = "",
                     std::string reply = "<reply/>") {
  RequestRecord r;
  r.arrived = std::chrono::system_clock::now();
  r.took = std::chrono::milliseconds(3);
  r.peer = "127.0.0.1";
  r.method = std::move(method);
  r.target = std::move(target);
  r.requestType = body.empty() ? "" : "application/x-www-form-urlencoded";
  r.requestBody = std::move(body);
  r.status = 200;
  r.replyType = "text/xml; charset=utf-8";
  r.replyBody = std::move(reply);
  return r;
}

// Every text of an entry, for scanning.
std::string AllText(const LoggedRequest& e) {
  // Newlines keep a match from running across two texts. The form is added as well because its
  // values are decoded: a secret masked in the raw body could still stand there in plain spelling.
  std::string all = e.target + "\n" + e.requestBody + "\n" + e.replyBody;
  for (const auto& [name, value] : e.form) all.append("\n").append(name).append("=").append(value);
  return all;
}

std::string Field(const LoggedRequest& e, const std::string& name) {
  for (const auto& [key, value] : e.form) {
    if (key == name) return value;
  }
  return "<none>";
}

TEST(RequestLogTest, SecretsAreMaskedWhereverTheyCome) {
  RequestLog::Options options = Routed();
  options.password = kPassword;
  const RequestLog log(options);
  const std::string encodedPassword = FormEncode(kPassword, AnsiCodePage::Default());
  struct Case {
    const char* name;
    RequestRecord record;
    std::vector<std::string> absent;
    std::vector<std::pair<std::string, std::string>> fields{};  // as the entry shows them
  };
  const Case cases[] = {
      {.name = "the merchant's form",
       .record = Record("POST", "/soft/checksession.asp",
                        "clientid=1032&password=" + encodedPassword + "&sessionid=S1"),
       .absent = {kPassword, encodedPassword},
       .fields = {{"password", kLoggedPasswordMask}, {"sessionid", "S1"}}},
      {.name = "a refused login's password, the right one echoed, a field named in upper case",
       .record =
           Record("POST", "/soft/createsession.asp", "Password=guess1234&CVV=987&sessionid=S2",
                  std::string("<reply>") + kPassword + "</reply>"),
       .absent = {"guess1234", kPassword, encodedPassword, "987"},
       .fields = {{"Password", kLoggedPasswordMask}, {"CVV", kLoggedCvvMask}, {"sessionid", "S2"}}},
      {.name = "the security code under its other names",
       .record = Record("POST", "/soft/showsession.asp", "cvv2=123&CVC=4567&card_cvv=890&x=1"),
       .absent = {"123", "4567", "890"},
       .fields = {{"cvv2", kLoggedCvvMask},
                  {"CVC", kLoggedCvvMask},
                  {"card_cvv", kLoggedCvvMask},
                  {"x", "1"}}},
      {.name = "a query string",
       .record = Record("GET", "/soft/showsession.asp?sessionid=S1&password=" + encodedPassword +
                                   "&card_number=4111111111111111&cvv=123"),
       .absent = {kPassword, encodedPassword, "4111111111111111", "cvv=123"}},
      {.name = "the payer's card form, and the page that shows a refused number again",
       .record = Record("POST", "/soft/showsession.asp",
                        "sessionid=S1&card_number=4000+0000+0000+0002&exp_month=12&exp_year=2040"
                        "&cvv=987&name_on_card=Test+Payer",
                        "<input name=\"card_number\" value=\"4000 0000 0000 0002\"/>"
                        "<p>also 4000-0000-0000-0002 and 4000000000000002</p>"),
       .absent = {"4000 0000 0000", "4000-0000-0000", "400000000000", "987"},
       .fields = {{"card_number", "**** **** **** 0002"},
                  {"cvv", kLoggedCvvMask},
                  {"exp_month", "12"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LoggedRequest e = log.Describe(c.record);
    const std::string all = AllText(e);
    for (const auto& secret : c.absent) EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    for (const auto& [name, value] : c.fields) EXPECT_EQ(Field(e, name), value) << name;
  }
  // What is not secret stays as it came, byte for byte.
  const LoggedRequest plain =
      log.Describe(Record("POST", "/soft/cancelsession.asp", "clientid=1032&sessionid=A%2BB"));
  EXPECT_EQ(plain.requestBody, "clientid=1032&sessionid=A%2BB");
  EXPECT_EQ(plain.operation, "CancelSession");
  EXPECT_EQ(Field(plain, "sessionid"), "A+B");
}

constexpr const char* kToken = "Qm7d2Kx9Lp4Vz8Rt1Wy6Hn3Bc5Fj0GsA";

// Every spelling of each secret the log knows: kAwkwardPassword and kToken.
std::vector<testing::SecretSpelling> EverySecretSpelling() {
  auto all = testing::AwkwardPasswordSpellings();
  for (auto& spelling : testing::AsciiSecretSpellings(kToken)) all.push_back(std::move(spelling));
  return all;
}

RequestLog::Options WithBothSecrets() {
  RequestLog::Options options = Routed();
  options.password = testing::kAwkwardPassword;
  options.controlToken = kToken;
  return options;
}

// Where a client can put a secret, under the name of its own field or none; `S` stands for the
// secret's spelling, and each place says what the log must show instead.
struct SecretPlace {
  const char* where;
  RequestRecord (*record)(const std::string& s);
  std::string LoggedRequest::*field;
  const char* masked;
};
const SecretPlace kSecretPlaces[] = {
    {"a query under another name",
     [](const std::string& s) { return Record("POST", "/soft/checksession.asp?token=" + s); },
     &LoggedRequest::target, "/soft/checksession.asp?token=********"},
    {"a bare query",
     [](const std::string& s) { return Record("POST", "/soft/checksession.asp?" + s); },
     &LoggedRequest::target, "/soft/checksession.asp?********"},
    {"the payer page's session",
     [](const std::string& s) { return Record("GET", "/soft/showsession.asp?sessionid=" + s); },
     &LoggedRequest::target, "/soft/showsession.asp?sessionid=********"},
    {"the path", [](const std::string& s) { return Record("GET", "/soft/" + s + "/x.asp"); },
     &LoggedRequest::target, "/soft/********/x.asp"},
    {"form fields of other names",
     [](const std::string& s) {
       return Record("POST", "/soft/checksession.asp",
                     "clientid=1032&sessionid=" + s + "&note=" + s);
     },
     &LoggedRequest::requestBody, "clientid=1032&sessionid=********&note=********"},
    {"a body that is no form",
     [](const std::string& s) {
       RequestRecord r = Record("POST", "/control/scenarios", "{\"note\":\"" + s + "\"}");
       r.requestType = "application/json";
       return r;
     },
     &LoggedRequest::requestBody, "{\"note\":\"********\"}"},
    {"a Content-Type parameter",
     [](const std::string& s) {
       RequestRecord r = Record("POST", "/soft/createsession.asp", "clientid=1");
       r.requestType = "application/x-www-form-urlencoded; note=" + s;
       return r;
     },
     &LoggedRequest::requestType, "application/x-www-form-urlencoded; note=********"},
    {"the reply",
     [](const std::string& s) { return Record("POST", "/soft/x.asp", "a=1", "<r>" + s + "</r>"); },
     &LoggedRequest::replyBody, "<r>********</r>"},
};

// Whatever name a secret comes under and whatever spelling it is in, the entry holds none of it.
TEST(RequestLogTest, NoSpellingOfASecretIsLeftUnderAnyName) {
  const RequestLog log(WithBothSecrets());
  for (const auto& [how, text] : EverySecretSpelling()) {
    for (const SecretPlace& place : kSecretPlaces) {
      SCOPED_TRACE(std::string(how) + " in " + place.where);
      const LoggedRequest e = log.Describe(place.record(text));
      EXPECT_EQ(e.*place.field, place.masked);
      const std::string all = AllText(e) + "\n" + e.requestType;
      EXPECT_EQ(all.find(text), std::string::npos) << all;
      EXPECT_EQ(all.find(testing::kAwkwardPassword), std::string::npos) << all;
      EXPECT_EQ(all.find(kToken), std::string::npos) << all;
    }
  }
  // The password under other names, as the sandbox saw it: digits, encoded, twice.
  RequestLog::Options digits = Routed();
  digits.password = "261397";
  const RequestLog weak(digits);
  EXPECT_EQ(weak.Describe(Record("GET", "/soft/showsession.asp?p=261397")).target,
            "/soft/showsession.asp?p=********");
  EXPECT_EQ(weak.Describe(Record("POST", "/soft/x.asp",
                                 "pass=%32%36%31%33%39%37&b=%2532%2536"
                                 "%2531%2533%2539%2537"))
                .requestBody,
            "pass=********&b=********");
  // The search masks by value, so a value that equals the password goes too: masking more is
  // the safe side (the sandbox says so at start when the password is that weak).
  digits.password = "1032";
  const LoggedRequest e = RequestLog(digits).Describe(
      Record("POST", "/soft/createsession.asp?clientid=1032", "clientid=1032&password=1032"));
  EXPECT_EQ(e.requestBody, "clientid=********&password=********");
  EXPECT_EQ(e.target, "/soft/createsession.asp?clientid=********");
}

// Written to the state database, no spelling of a secret reaches its files, the write-ahead log
// included, while the sandbox runs or after it stopped.
TEST(RequestLogTest, NoSpellingOfASecretReachesTheDatabaseFiles) {
  const paydemo::testing::ScratchFolder scratch("paydemo-reqlog");
  ASSERT_NE(scratch.path(), "");
  const std::string path = scratch.path() + "/sandbox.db";
  const auto scan = [&](const char* when) {
    std::string both;
    for (const std::string& file : {path, path + "-wal"}) {
      std::ifstream in(file, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
      for (const auto& [how, text] : EverySecretSpelling()) {
        EXPECT_EQ(bytes.find(text), std::string::npos) << when << ", " << file << ": " << how;
      }
      both += bytes;
    }
    // The entries are there, masked.
    EXPECT_NE(both.find("/soft/checksession.asp?token=********"), std::string::npos) << when;
  };
  {
    auto opened = StateDb::Open(path);
    ASSERT_NE(opened.db, nullptr) << opened.error;
    std::mutex mutex;
    RequestLog::Options options = WithBothSecrets();
    options.withDb = [&](const std::function<void(StateDb&)>& work) {
      std::lock_guard lock(mutex);
      work(*opened.db);
    };
    RequestLog log(options);
    ASSERT_EQ(log.Load(), "");
    for (const auto& [how, text] : EverySecretSpelling()) {
      for (const SecretPlace& place : kSecretPlaces) log.Add(place.record(text));
    }
    log.Flush();
    EXPECT_TRUE(std::filesystem::exists(path + "-wal"));
    scan("running");
  }
  scan("stopped");
}

// A card number is masked in every field and body, whatever separates its digits.
TEST(RequestLogTest, CardNumbersAreMaskedWhereverTheyAreTyped) {
  const RequestLog log(Routed());
  const LoggedRequest e = log.Describe(
      Record("POST", "/soft/showsession.asp?ref=4111_1111_1111_1111",
             "sessionid=S1&card_number=4111.1111.1111.1111&name_on_card=4111%2F1111%2F1111%2F1111"
             "&MyCustomField=4111%C2%A01111%C2%A01111%C2%A01111",
             "<input name=\"card_number\" value=\"4111.1111.1111.1111\">"
             "<p>4111,1111,1111,1111 4111*1111*1111*1111 4111&nbsp;1111&nbsp;1111&nbsp;1111</p>"));
  EXPECT_EQ(e.target, "/soft/showsession.asp?ref=****_****_****_1111");
  EXPECT_EQ(Field(e, "card_number"), "****.****.****.1111");
  EXPECT_EQ(Field(e, "name_on_card"), "****/****/****/1111");
  EXPECT_EQ(Field(e, "MyCustomField"),
            "****\xC2\xA0****\xC2\xA0****\xC2\xA0"
            "1111");
  EXPECT_EQ(AllText(e).find("4111"), std::string::npos) << AllText(e);
  // Other separators, other digits, and digits as references inside a field.
  const LoggedRequest other = log.Describe(
      Record("POST", "/soft/showsession.asp",
             "a=4111%091111%091111%091111&b=4111:1111:1111:1111&c=4111%7C1111%7C1111%7C1111"
             "&d=4111++++1111++++1111++++1111&e=%EF%BC%94%EF%BC%91%EF%BC%91%EF%BC%91+1111+1111+1111"
             "&f=%26%2352%3B%26%2349%3B%26%2349%3B%26%2349%3B+1111+1111+1111"));
  EXPECT_EQ(Field(other, "a"), "****\t****\t****\t1111");
  EXPECT_EQ(Field(other, "b"), "****:****:****:1111");
  EXPECT_EQ(Field(other, "c"), "****|****|****|1111");
  EXPECT_EQ(Field(other, "d"), "****    ****    ****    1111");
  EXPECT_EQ(Field(other, "e"), "**** **** **** 1111");
  EXPECT_EQ(Field(other, "f"), "**** **** **** 1111");
  EXPECT_NE(e.replyBody.find("value=\"****.****.****.1111\""), std::string::npos);
}

TEST(RequestLogTest, KeepsTheNewestAndLeavesItsOwnViewsOut) {
  RequestLog::Options options = Routed();
  options.keep = 5;
  RequestLog log(options);
  // These take sequence numbers 1 to 8 and the view added next takes 9. With keep at 5, entries 9,
  // 8, 7, 6 and 5 remain.
  for (int i = 1; i <= 8; ++i)
    log.Add(Record("POST", "/soft/checksession.asp?n=" + std::to_string(i)));
  log.Add(Record("GET", "/requests.json", "", "{\"requests\":[...]}"));

  const auto page = log.Newest(0, 3);
  // The total counts what is kept, not the nine entries added, and it doesn't depend on the page
  // size of 3.
  EXPECT_EQ(page.total, 5u);
  ASSERT_EQ(page.entries.size(), 3u);
  EXPECT_EQ(page.entries[0].operation, "RequestsJson");
  // The log's own view is kept as an entry, but without its reply text, which would otherwise copy
  // the log into itself. The size still tells that there was a reply.
  EXPECT_EQ(page.entries[0].replyBody, "");
  EXPECT_GT(page.entries[0].replySize, 0u);
  EXPECT_EQ(page.entries[1].target, "/soft/checksession.asp?n=8");
  EXPECT_EQ(page.entries[2].target, "/soft/checksession.asp?n=7");
  EXPECT_EQ(page.entries[0].seq, 9u);
  // Skipping 3 of the 5 leaves n=6 and n=5, although 10 were asked for. An offset equal to the
  // total gives an empty page, not an error.
  const auto rest = log.Newest(3, 10);
  ASSERT_EQ(rest.entries.size(), 2u);
  EXPECT_EQ(rest.entries[1].target, "/soft/checksession.asp?n=5");
  EXPECT_TRUE(log.Newest(5, 10).entries.empty());

  // A reply too long to keep whole is cut, and says how long it was.
  RequestLog big(Routed());
  big.Add(Record("GET", "/", "", std::string(kMaxLoggedBody + 100, 'x')));
  // Taken by value, because the page that Newest() returns is a temporary and is gone after this
  // statement.
  const auto cut = big.Newest(0, 1).entries.at(0);
  EXPECT_EQ(cut.replyBody.size(), kMaxLoggedBody);
  EXPECT_EQ(cut.replySize, kMaxLoggedBody + 100);
}

class DurableRequestLogTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  // A log on a freshly opened database, as one run of the sandbox has it.
  struct Run {
    std::shared_ptr<StateDb> db;
    std::mutex mutex;
    // Must stay the last member. Members are destroyed in reverse order, and the log writes its
    // pending entries on the way out through withDb, which still needs the mutex and the database.
    std::unique_ptr<RequestLog> log;
  };
  std::unique_ptr<Run> Open(std::size_t keep) {
    auto run = std::make_unique<Run>();
    auto opened = StateDb::Open(path_);
    // EXPECT rather than ASSERT, since the ASSERT macros return without a value and can't be used
    // in a function that returns one.
    EXPECT_NE(opened.db, nullptr) << opened.error;
    run->db = std::move(opened.db);
    RequestLog::Options options = Routed();
    options.keep = keep;
    options.password = kPassword;
    // The callback outlives this function, so it holds the address of the heap object, which stays
    // the same when the unique_ptr is returned. Capturing the local run by reference would leave
    // it dangling.
    Run* r = run.get();
    // Adding threads and the log's own thread both write, so each use of the database through this
    // callback is serialized by the run's mutex.
    options.withDb = [r](const std::function<void(StateDb&)>& write) {
      std::lock_guard lock(r->mutex);
      write(*r->db);
    };
    run->log = std::make_unique<RequestLog>(options);
    // Reads back what earlier runs stored, before the test adds anything; an empty text means it
    // went well.
    EXPECT_EQ(run->log->Load(), "");
    return run;
  }

  testing::ScratchFolder scratch_{"paydemo-reqlog"};
  const std::string dir_ = scratch_.path(), path_ = dir_ + "/sandbox.db";
};

TEST_F(DurableRequestLogTest, ARestartFindsTheNewestEntriesAsTheyWere) {
  {
    // The inner block is the first run: its end destroys the log and closes the database before
    // the second Open().
    auto run = Open(3);
    for (int i = 1; i <= 5; ++i) {
      run->log->Add(Record("POST", "/soft/checksession.asp",
                           "sessionid=S" + std::to_string(i) + "&password=secret"));
    }
    // The way out writes what is still pending.
  }
  auto run = Open(3);
  const auto page = run->log->Newest(0, 10);
  ASSERT_EQ(page.entries.size(), 3u);
  const LoggedRequest& newest = page.entries[0];
  EXPECT_EQ(newest.seq, 5u);
  EXPECT_EQ(newest.operation, "CheckSession");
  EXPECT_EQ(newest.requestBody, "sessionid=S5&password=********");
  // The form is there again after the restart, with its fields in the order they were sent.
  ASSERT_EQ(newest.form.size(), 2u);
  EXPECT_EQ(newest.form[0], (std::pair<std::string, std::string>("sessionid", "S5")));
  EXPECT_DOUBLE_EQ(newest.durationMs, 3.0);
  EXPECT_EQ(page.entries[2].seq, 3u);
  // The older two may still be in the table, waiting to be pruned with more; no view shows them.
  EXPECT_EQ(page.total, 3u);
  EXPECT_EQ(run->log->Newest(2, 10).entries.size(), 1u);
  EXPECT_TRUE(run->log->Newest(3, 10).entries.empty());
  // Numbering goes on from where the last run stopped.
  run->log->Add(Record("GET", "/"));
  EXPECT_EQ(run->log->Newest(0, 1).entries.at(0).seq, 6u);
  run->log->Flush();

  sqlite3* raw = nullptr;
  // Ends the run before the files are read directly, so that what the log still had to write is on
  // disk.
  run.reset();
  // Nothing of a secret is in the database's files.
  for (const std::string& file : {path_, path_ + "-wal"}) {
    // The -wal file may be gone after the database is closed; a stream that failed to open reads
    // as empty and passes the search.
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const std::string& secret : {std::string("=secret"), std::string(kPassword),
                                      FormEncode(kPassword, AnsiCodePage::Default())}) {
      EXPECT_EQ(bytes.find(secret), std::string::npos) << file << ": " << secret;
    }
  }
  ASSERT_EQ(sqlite3_open(path_.c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* count = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT COUNT(*), MIN(seq) FROM requests", -1, &count, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
  // Six entries were added over both runs and keep is 3, so 4, 5 and 6 remain in the table itself:
  // the older rows are pruned by now, not just hidden from the views.
  EXPECT_EQ(sqlite3_column_int(count, 0), 3);
  EXPECT_EQ(sqlite3_column_int(count, 1), 4);
  // The statement has to be finalized first; sqlite3_close refuses to close a connection that
  // still has one.
  sqlite3_finalize(count);
  sqlite3_close(raw);
}

// Full batches are written by the threads that add them, the rest by the log's own thread: every
// entry arrives once, in order, also across a restart.
TEST_F(DurableRequestLogTest, EntriesFromManyThreadsArriveOnceAndInOrder) {
  constexpr int kThreads = 4, kEach = 150;
  {
    auto run = Open(1000);
    std::vector<std::thread> adders;
    adders.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      adders.emplace_back([&run, t] {
        for (int i = 0; i < kEach; ++i) {
          run->log->Add(Record("POST", "/soft/checksession.asp",
                               "sessionid=T" + std::to_string(t) + "-" + std::to_string(i)));
        }
      });
    }
    for (auto& a : adders) a.join();
  }
  auto run = Open(1000);
  const auto page = run->log->Newest(0, 1000);
  ASSERT_EQ(page.total, static_cast<std::size_t>(kThreads * kEach));
  ASSERT_EQ(page.entries.size(), page.total);
  std::set<std::string> bodies;
  for (std::size_t i = 0; i < page.entries.size(); ++i) {
    EXPECT_EQ(page.entries[i].seq, page.total - i);
    bodies.insert(page.entries[i].requestBody);
  }
  EXPECT_EQ(bodies.size(), page.total);
}

// A connection logs its answer once it has gone, and by then its client may have asked again on
// another connection and had that answer logged first: entries read in the order the answers
// were handed over, whichever was logged first, in memory and in the database, also when the
// later one has already been written. An answer on its way while the log is reset goes with it.
TEST_F(DurableRequestLogTest, EntriesReadInTheOrderTheAnswersWentNotTheOrderLogged) {
  const auto targets = [](const RequestLog::Page& page) {
    std::vector<std::string> out;
    for (const auto& e : page.entries) out.push_back(e.target);
    return out;
  };
  auto run = Open(1000);
  RequestLog memory(Routed());
  for (RequestLog* log : {run->log.get(), &memory}) {
    SCOPED_TRACE(log == &memory ? "in memory" : "in the database");
    RequestRecord send = Record("POST", "/soft/sendsession.asp");
    RequestRecord pay = Record("POST", "/soft/showsession.asp");
    send.logSeq = log->Number();
    pay.logSeq = log->Number();
    log->Add(pay);
    log->Flush();
    log->Add(send);
    log->Add(Record("GET", "/"));
    EXPECT_EQ(targets(log->Newest(0, 10)),
              (std::vector<std::string>{"/", "/soft/showsession.asp", "/soft/sendsession.asp"}));

    RequestRecord late = Record("POST", "/soft/checksession.asp");
    late.logSeq = log->Number();
    std::size_t cleared = 0;
    // With a database the reset's own transaction deletes up to the number Clear gives.
    const std::uint64_t upTo = log->Clear(&cleared);
    EXPECT_EQ(cleared, 3u);
    log->Add(late);
    log->Add(Record("GET", "/dashboard"));
    std::vector<std::string> left = {"/dashboard"};
    if (log != &memory) {
      EXPECT_EQ(upTo, late.logSeq);
      left.insert(left.end(), {"/", "/soft/showsession.asp", "/soft/sendsession.asp"});
    }
    EXPECT_EQ(targets(log->Newest(0, 10)), left);
  }
}

TEST_F(DurableRequestLogTest, ADatabaseFromBeforeTheLogIsUpgradedInPlace) {
  {
    auto opened = StateDb::Open(path_);
    ASSERT_NE(opened.db, nullptr) << opened.error;
  }
  // What a build without the log left: schema 1, a session in it.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw,
                         "DROP TABLE requests; DROP TABLE findings; PRAGMA user_version = 1;"
                         " INSERT INTO sessions (seq, id, state, invoiceno, created_ms,"
                         " amount_cents, formname, transtype, first_name, last_name, address,"
                         " city, state_name, zip, phone, email, client_transref, custom_field)"
                         " VALUES (1, 'KEPT', 0, '100001', 1, 100, '', 'SALE', '', '', '', '',"
                         " '', '', '', '', '', '')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);

  auto run = Open(10);
  EXPECT_EQ(run->db->SchemaVersion(), kStateDbVersion);
  run->log->Add(Record("GET", "/"));
  run->log->Flush();
  run.reset();
  ASSERT_EQ(sqlite3_open(path_.c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* read = nullptr;
  ASSERT_EQ(
      sqlite3_prepare_v2(raw, "SELECT (SELECT id FROM sessions), (SELECT COUNT(*) FROM requests)",
                         -1, &read, nullptr),
      SQLITE_OK);
  ASSERT_EQ(sqlite3_step(read), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(read, 0)), "KEPT");
  EXPECT_EQ(sqlite3_column_int(read, 1), 1);
  sqlite3_finalize(read);
  sqlite3_close(raw);
}

TEST(RequestViewsTest, MarkupIsEscapedAndTheHarHoldsThePageOldestFirst) {
  RequestLog log(Routed());
  log.Add(
      Record("POST", "/soft/createsession.asp", "MyCustomField=%3Cscript%3Ealert(1)%3C/script%3E"));
  log.Add(Record("GET", "/soft/showsession.asp?sessionid=%3Cb%3E"));
  // One page, newest first, feeds all three renderings below, so differences in order or escaping
  // come from the renderers.
  const auto page = log.Newest(0, kRequestsPageSize);
  const RequestsPaging paging{1, 1, page.total};

  const std::string html = RequestsPage(page, paging);
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  EXPECT_NE(html.find("&lt;script&gt;alert(1)"), std::string::npos);
  EXPECT_EQ(html.find("<b>"), std::string::npos);
  // The page's own tags must remain markup; escaping applies to what the requests brought in.
  EXPECT_NE(html.find("<details>"), std::string::npos);
  // Newest first.
  EXPECT_LT(html.find("ShowSession"), html.find("CreateSession"));

  // The HAR turns the page's order round, so the session's creation comes first here. Its values
  // are decoded but not HTML-escaped, since JSON quoting is all they need: %3Cb%3E becomes <b>.
  const auto har = nlohmann::json::parse(RequestsHar(page, "https://127.0.0.1:1"));
  const auto& entries = har["log"]["entries"];
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0]["request"]["url"], "https://127.0.0.1:1/soft/createsession.asp");
  EXPECT_EQ(entries[0]["request"]["postData"]["params"][0]["value"], "<script>alert(1)</script>");
  EXPECT_EQ(entries[1]["request"]["queryString"][0]["value"], "<b>");
  EXPECT_EQ(entries[1]["response"]["statusText"], "OK");

  const auto json = nlohmann::json::parse(RequestsJson(page, paging));
  EXPECT_EQ(json["total"], 2);
  // Unlike the HAR, this JSON keeps the page's order, so the later request is at index 0.
  EXPECT_EQ(json["requests"][0]["operation"], "ShowSession");
}

}  // namespace
}  // namespace paydemo::sandbox
