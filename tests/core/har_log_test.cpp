#include "core/har_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "core/form_encode.h"
#include "core/form_poster.h"
#include "tests/support/har_check.h"
#include "tests/support/secret_spellings.h"
#include "tests/support/tls_server_suite.h"

namespace paydemo {
namespace {

using nlohmann::json;
using testing::CheckHarFile;
using testing::ReadWholeFile;

// A password with characters that FormEncode changes, so that both of its forms are looked for.
constexpr const char* kPassword = "s3cr&t pa\xC3\xA9=!";

class HarLogTest : public testing::TlsServerSuite {
 protected:
  void SetUp() override {
    TlsServerSuite::SetUp();
    if (HasFatalFailure()) return;
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("har_log_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "exchanges.har").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::shared_ptr<HarLog> Open(std::string* error = nullptr) {
    return HarLog::Open(path_, {kPassword, AnsiCodePage::Default(), "paydemo_direct"}, error);
  }
  std::string Body() const {
    return "clientid=1032&password=" + FormEncode(kPassword, AnsiCodePage::Default()) +
           "&amount=1%2E00&message=Click+to+Pay";
  }
  PostResult Post(const std::shared_ptr<HarLog>& har, const std::string& url) {
    return MakeFormPoster(CurlTransportFactory({server_->caFile()}, true), har)(url, Body(), 5);
  }
  json Entries() {
    const json doc = CheckHarFile(path_, kPassword);
    EXPECT_EQ(ReadWholeFile(path_).find(FormEncode(kPassword, AnsiCodePage::Default())),
              std::string::npos);
    return doc.is_null() ? json::array() : doc["log"]["entries"];
  }

  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(HarLogTest, EveryExchangeIsAnEntryOfAValidPrivateFile) {
  auto har = Open();
  ASSERT_TRUE(har);
  struct stat info {};
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(Entries().size(), 0u);

  // The reply echoes the password, as a careless service might.
  const std::string reply = std::string("<reply><response>Success</response><description>") +
                            "for " + kPassword + "</description></reply>";
  server_->SetReply({.body = reply});
  const std::string url = server_->baseUrl() + "/soft/createsession.asp";
  EXPECT_EQ(Post(har, url).text, reply);  // recording changes nothing that the caller sees
  ASSERT_EQ(Entries().size(), 1u);

  server_->SetReply({.status = 500, .body = "<html>busy</html>", .contentType = "text/html"});
  Post(har, server_->baseUrl() + "/soft/checksession.asp");
  const std::string refused =
      "https://127.0.0.1:" + std::to_string(testing::UnusedLoopbackPort()) + "/soft/x.asp";
  EXPECT_TRUE(Post(har, refused).failed);
  server_->SetReply({});

  const json entries = Entries();
  ASSERT_EQ(entries.size(), 3u);
  const json& created = entries[0];
  EXPECT_EQ(created["request"]["method"], "POST");
  EXPECT_EQ(created["request"]["url"], url);
  EXPECT_EQ(created["request"]["httpVersion"], "HTTP/1.1");
  EXPECT_EQ(created["serverIPAddress"], "127.0.0.1");
  EXPECT_EQ(created["response"]["status"], 200);
  EXPECT_EQ(created["response"]["statusText"], "OK");
  EXPECT_EQ(created["response"]["content"]["mimeType"], "text/xml");
  EXPECT_EQ(created["response"]["content"]["text"],
            std::string("<reply><response>Success</response><description>for ") + kHarPasswordMask +
                "</description></reply>");
  // The headers that went out, Host and Content-Type among them.
  bool sawContentType = false, sawHost = false;
  for (const auto& header : created["request"]["headers"]) {
    sawContentType |=
        header["name"] == "Content-Type" && header["value"] == "application/x-www-form-urlencoded";
    sawHost |= header["name"] == "Host";
  }
  EXPECT_TRUE(sawContentType && sawHost) << created["request"]["headers"].dump();
  const json& post = created["request"]["postData"];
  EXPECT_EQ(post["text"], std::string("clientid=1032&password=") + kHarPasswordMask +
                              "&amount=1%2E00&message=Click+to+Pay");
  const json params = json::array({{{"name", "clientid"}, {"value", "1032"}},
                                   {{"name", "password"}, {"value", kHarPasswordMask}},
                                   {{"name", "amount"}, {"value", "1.00"}},
                                   {{"name", "message"}, {"value", "Click to Pay"}}});
  EXPECT_EQ(post["params"], params);
  EXPECT_GT(created["timings"]["ssl"].get<double>(), 0);
  EXPECT_FALSE(created.contains("_error"));
  EXPECT_EQ(created["comment"], "paydemo_direct");

  EXPECT_EQ(entries[1]["response"]["status"], 500);
  EXPECT_EQ(entries[1]["response"]["content"]["text"], "<html>busy</html>");

  const json& failed = entries[2];
  EXPECT_EQ(failed["response"]["status"], 0);
  EXPECT_EQ(failed["_error"].get<std::string>().rfind("E*Error:7:", 0), 0u) << failed.dump();
  EXPECT_EQ(failed["timings"]["ssl"], -1);
  EXPECT_EQ(failed["timings"]["wait"], 0);
}

TEST_F(HarLogTest, ALaterRunContinuesTheFileAndACutOneIsMended) {
  server_->SetReply({.body = "<reply/>"});
  const std::string url = server_->baseUrl() + "/soft/checksession.asp";
  {
    auto har = Open();
    ASSERT_TRUE(har);
    Post(har, url);
    Post(har, url);
    std::string error;
    // One writer at a time: a second program on the same file would tear it.
    EXPECT_FALSE(Open(&error));
    EXPECT_NE(error.find("another running program"), std::string::npos) << error;
  }
  {
    auto har = Open();
    ASSERT_TRUE(har);
    Post(har, url);
  }
  ASSERT_EQ(Entries().size(), 3u);

  // Killed in the middle of writing the fourth entry: the file ends inside it.
  const std::string whole = ReadWholeFile(path_);
  const std::string fourth = "\n,{\"startedDateTime\":\"2026-12-23T10:00:00.000+00:00\",\"ti";
  std::ofstream(path_, std::ios::binary | std::ios::trunc)
      << whole.substr(0, whole.size() - 5) << fourth;
  {
    auto har = Open();
    ASSERT_TRUE(har);
    EXPECT_EQ(Entries().size(), 3u);
    Post(har, url);
  }
  EXPECT_EQ(Entries().size(), 4u);
  server_->SetReply({});
}

TEST_F(HarLogTest, WhatCannotBeAHarFileIsRefusedWithOneLine) {
  std::filesystem::create_directories(dir_ / "a_directory");
  const std::string fifo = (dir_ / "a_fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string foreign = (dir_ / "notes.txt").string();
  std::ofstream(foreign) << "my own notes\n";
  const std::string link = (dir_ / "link.har").string();
  ASSERT_EQ(::symlink(foreign.c_str(), link.c_str()), 0);
  // Ours at the start, but more than a run cut short can leave at the end.
  const std::string damaged = (dir_ / "damaged.har").string();
  {
    auto har = HarLog::Open(damaged, {kPassword, AnsiCodePage::Default(), ""}, nullptr);
    ASSERT_TRUE(har);
  }
  std::ofstream(damaged, std::ios::app) << "one\ntwo\nthree\nfour\n";
  const std::string damagedText = ReadWholeFile(damaged);
  for (const std::string& file : {foreign, damaged}) ::chmod(file.c_str(), 0644);
  struct Case {
    std::string path;
    const char* says;
  };
  const Case cases[] = {
      {(dir_ / "no" / "such" / "dir.har").string(), "cannot be opened"},
      {(dir_ / "a_directory").string(), "cannot be opened"},
      {fifo, "is not a regular file"},  // and start-up does not block on it
      {foreign, "holds something else"},
      {link, "holds something else"},
      {damaged, "is damaged"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(HarLog::Open(c.path, {kPassword, AnsiCodePage::Default(), ""}, &error)) << c.path;
    EXPECT_EQ(error.rfind("HAR file " + c.path, 0), 0u) << error;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
  // A file refused is left as it was, its mode too.
  EXPECT_EQ(ReadWholeFile(foreign), "my own notes\n");
  EXPECT_EQ(ReadWholeFile(damaged), damagedText);
  for (const std::string& file : {foreign, damaged}) {
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u) << file;
  }

  // An existing empty file that others could read is made private.
  std::ofstream(path_).close();
  ::chmod(path_.c_str(), 0644);
  ASSERT_TRUE(Open());
  struct stat info {};
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(HarLogTest, AFailedWriteIsOneLineOnStandardErrorAndTheFlowGoesOn) {
  auto har = Open();
  ASSERT_TRUE(har);
  server_->SetReply({.body = "<reply/>"});
  const std::string url = server_->baseUrl() + "/soft/checksession.asp";
  const std::string before = ReadWholeFile(path_);

  // A file-size limit the next entries cannot fit under makes every write fail.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit tight = saved;
  tight.rlim_cur = before.size() + 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  // Standard error into a pipe, which the file-size limit does not touch.
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const int savedStderr = ::dup(STDERR_FILENO);
  ::dup2(pipeFds[1], STDERR_FILENO);
  const PostResult first = Post(har, url);
  const PostResult second = Post(har, url);
  ::dup2(savedStderr, STDERR_FILENO);
  ::close(savedStderr);
  ::close(pipeFds[1]);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  std::string said;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) said.append(buffer, n);
  ::close(pipeFds[0]);

  EXPECT_EQ(first.text, "<reply/>");
  EXPECT_EQ(second.text, "<reply/>");
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_NE(said.find("cannot write to HAR file " + path_), std::string::npos) << said;
  EXPECT_EQ(Entries().size(), 0u);  // still a whole document

  Post(har, url);
  EXPECT_EQ(Entries().size(), 1u);
  server_->SetReply({});
}

// An exchange with a service that echoes the password back in every spelling there is, in its
// reply, a header, an address and an error text.
TEST_F(HarLogTest, NoSpellingOfThePasswordIsLeftAndAnEqualValueStays) {
  using testing::AwkwardPasswordSpellings;
  using testing::kAwkwardPassword;
  auto har = HarLog::Open(path_, {kAwkwardPassword, AnsiCodePage::Default(), ""}, nullptr);
  ASSERT_TRUE(har);
  const std::string sent =
      "clientid=1032&password=" + FormEncode(kAwkwardPassword, AnsiCodePage::Default());
  for (const auto& [how, text] : AwkwardPasswordSpellings()) {
    SCOPED_TRACE(how);
    ExchangeDetails d;
    d.status = 302;
    d.statusText = "Found";
    d.responseHeaders = {{"Set-Cookie", "pw=" + text}, {"Location", "/x?pw=" + text}};
    d.requestHeaders = {{"X-Note", text}};
    // In a query only its form-encoded spellings can stand whole.
    const std::string url = "https://127.0.0.1/soft/" + text + "/checksession.asp?password=" +
                            FormEncode(kAwkwardPassword, AnsiCodePage::Default());
    const json answered = json::parse(
        har->EntryJson({}, url, sent, {"<r>" + text + "</r>", false}, d), nullptr, false);
    const json failed = json::parse(
        har->EntryJson({}, url, sent, {"E*Error:7:refused " + text, true}, {}), nullptr, false);
    ASSERT_FALSE(answered.is_discarded() || failed.is_discarded());
    EXPECT_EQ(answered["response"]["content"]["text"], "<r>********</r>");
    EXPECT_EQ(answered["response"]["headers"][0]["value"], "pw=********");
    EXPECT_EQ(answered["response"]["redirectURL"], "/x?pw=********");
    EXPECT_EQ(answered["request"]["headers"][0]["value"], "********");
    EXPECT_EQ(answered["request"]["url"],
              "https://127.0.0.1/soft/********/checksession.asp?password=********");
    EXPECT_EQ(answered["request"]["postData"]["text"], "clientid=1032&password=********");
    EXPECT_EQ(failed["_error"], "E*Error:7:refused ********");
  }

  // A password in another code page, echoed back in each of its spellings.
  for (const auto& p : testing::CodePagePasswords()) {
    const auto codePage = AnsiCodePage::Open(p.codePage);
    ASSERT_TRUE(codePage);
    auto other = HarLog::Open((dir_ / ("cp" + std::to_string(p.codePage) + ".har")).string(),
                              {p.password, *codePage, ""}, nullptr);
    ASSERT_TRUE(other);
    for (const auto& [how, text] : testing::CodePagePasswordSpellings(p, *codePage)) {
      ExchangeDetails d;
      d.status = 200;
      d.responseHeaders = {{"X-Echo", text}};
      const json entry =
          json::parse(other->EntryJson({}, "https://127.0.0.1/soft/checksession.asp", "clientid=1",
                                       {"<r>" + text + "</r>", false}, d),
                      nullptr, false);
      ASSERT_FALSE(entry.is_discarded());
      EXPECT_EQ(entry["response"]["content"]["text"], "<r>********</r>") << p.codePage << how;
      EXPECT_EQ(entry["response"]["headers"][0]["value"], "********") << p.codePage << how;
    }
  }

  // Masked by field, not by substring: a value equal to the password is no password.
  auto plain =
      HarLog::Open((dir_ / "plain.har").string(), {"1032", AnsiCodePage::Default(), ""}, nullptr);
  ASSERT_TRUE(plain);
  const json entry =
      json::parse(plain->EntryJson({}, "https://127.0.0.1/soft/createsession.asp?clientid=1032",
                                   "clientid=1032&Password=1032", {"<r/>", false}, {}));
  EXPECT_EQ(entry["request"]["postData"]["text"], "clientid=1032&Password=********");
  EXPECT_EQ(entry["request"]["postData"]["params"][0]["value"], "1032");
  EXPECT_EQ(entry["request"]["postData"]["params"][1]["value"], kHarPasswordMask);
  EXPECT_EQ(entry["request"]["url"], "https://127.0.0.1/soft/createsession.asp?clientid=1032");
  EXPECT_EQ(entry["request"]["queryString"][0]["value"], "1032");
}

// Past its size limit the file is renamed with the time of its first entry and a new one
// begins; both are whole HAR files, and together they hold every entry in order.
TEST_F(HarLogTest, AFullFileIsRenamedWithItsStartTimeAndANewOneBegins) {
  HarLogOptions options{kPassword, AnsiCodePage::Default(), ""};
  options.maxBytes = 8 * 1024;
  auto har = HarLog::Open(path_, options, nullptr);
  ASSERT_TRUE(har);
  ExchangeDetails d;
  d.status = 200;
  d.statusText = "OK";
  d.responseHttpVersion = "HTTP/1.1";
  const auto first = std::chrono::system_clock::now();
  for (int i = 0; i < 40; ++i) {
    har->Record(first + std::chrono::seconds(i), "https://127.0.0.1/soft/checksession.asp",
                "n=" + std::to_string(i), {"<reply>" + std::string(400, 'x') + "</reply>", false},
                d);
  }
  std::vector<std::string> order;  // the renamed files by their names' times, then the one in use
  for (const auto& item : std::filesystem::directory_iterator(dir_)) {
    const std::string name = item.path().filename().string();
    if (name != "exchanges.har") order.push_back(name);
  }
  std::sort(order.begin(), order.end());
  ASSERT_GE(order.size(), 2u);
  const std::size_t files = order.size() + 1;
  // The first renamed file is named after its first entry's local time.
  const std::string stamp = HarDateTime(first);
  const std::string expected = "exchanges-" + stamp.substr(0, 4) + stamp.substr(5, 2) +
                               stamp.substr(8, 2) + "-" + stamp.substr(11, 2) +
                               stamp.substr(14, 2) + stamp.substr(17, 2) + ".har";
  EXPECT_EQ(order[0], expected);
  order.push_back("exchanges.har");
  int next = 0;
  for (const std::string& name : order) {
    const std::string file = (dir_ / name).string();
    EXPECT_LE(std::filesystem::file_size(file), options.maxBytes) << name;
    const json doc = testing::CheckHarFile(file, kPassword);
    ASSERT_FALSE(doc.is_null()) << name;
    for (const json& entry : doc["log"]["entries"]) {
      EXPECT_EQ(entry["request"]["postData"]["text"], "n=" + std::to_string(next++)) << name;
    }
  }
  EXPECT_EQ(next, 40);

  // A later run continues the file in use, and renames it in turn.
  har.reset();
  har = HarLog::Open(path_, options, nullptr);
  ASSERT_TRUE(har);
  for (int i = 0; i < 20; ++i) {
    har->Record(first, "https://127.0.0.1/x", "m",
                {"<reply>" + std::string(400, 'y') + "</reply>", false}, d);
  }
  EXPECT_GT(std::distance(std::filesystem::directory_iterator(dir_),
                          std::filesystem::directory_iterator()),
            static_cast<std::ptrdiff_t>(files));
  // A file begun in the same second as an earlier one takes the next free name; none is replaced.
  const std::string again = expected.substr(0, expected.size() - 4) + "-2.har";
  EXPECT_TRUE(std::filesystem::exists(dir_ / again)) << again;
  const json oldest = testing::CheckHarFile((dir_ / expected).string(), kPassword);
  ASSERT_FALSE(oldest.is_null());
  EXPECT_EQ(oldest["log"]["entries"][0]["request"]["postData"]["text"], "n=0");
}

// A new file that cannot be made whole (here a size limit smaller than its head, as a full disk
// would do) is removed again: no empty files pile up, the full one keeps its name and stays a
// whole document, and once there is room the next exchange takes the first free name.
TEST_F(HarLogTest, ARotationThatFailsLeavesNoFileBehindAndIsTriedAgain) {
  HarLogOptions options{kPassword, AnsiCodePage::Default(), ""};
  options.maxBytes = 8 * 1024;
  auto har = HarLog::Open(path_, options, nullptr);
  ASSERT_TRUE(har);
  ExchangeDetails d;
  d.status = 200;
  const auto record = [&](int n) {
    har->Record(std::chrono::system_clock::now(), "https://127.0.0.1/soft/checksession.asp",
                "n=" + std::to_string(n), {"<reply>" + std::string(900, 'x') + "</reply>", false},
                d);
  };
  int n = 0;
  while (std::filesystem::file_size(path_) + 1200 < std::uintmax_t(options.maxBytes)) record(n++);
  const auto names = [&] {
    std::vector<std::string> out;
    for (const auto& f : std::filesystem::directory_iterator(dir_)) {
      out.push_back(f.path().filename().string());
      EXPECT_GT(f.file_size(), 0u) << out.back();
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  const rlimit tight{10, before.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  // Standard error into a pipe, which the file-size limit does not touch.
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const int savedStderr = ::dup(STDERR_FILENO);
  ::dup2(pipeFds[1], STDERR_FILENO);
  for (int i = 0; i < 3; ++i) record(1000 + i);
  ::dup2(savedStderr, STDERR_FILENO);
  ::close(savedStderr);
  ::close(pipeFds[1]);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
  std::string told;
  char buffer[4096];
  for (ssize_t got; (got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
    told.append(buffer, got);
  ::close(pipeFds[0]);
  EXPECT_EQ(names(), std::vector<std::string>{"exchanges.har"});
  EXPECT_NE(told.find("cannot start a new HAR file"), std::string::npos) << told;
  EXPECT_EQ(Entries().size(), static_cast<std::size_t>(n));

  record(n++);
  const auto after = names();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1], "exchanges.har");
  EXPECT_EQ(after[0].find("-2.har"), std::string::npos) << after[0];
  EXPECT_EQ(after[0].find(".new-"), std::string::npos) << after[0];
  EXPECT_EQ(testing::CheckHarFile((dir_ / after[0]).string(), kPassword)["log"]["entries"].size(),
            static_cast<std::size_t>(n - 1));
  EXPECT_EQ(Entries().size(), 1u);
}

// A program killed in the middle of a rotation leaves its new file under the passing name. The
// next start removes one that holds no exchange and gives one that holds the full file's the
// name the rotation was giving it; one that a running program holds locked, and every name that
// only looks like a leftover, stay as they are.
TEST_F(HarLogTest, WhatACutRotationLeftIsPutRightAtTheNextStart) {
  ExchangeDetails d;
  d.status = 200;
  const auto started = std::chrono::system_clock::now();
  {
    auto har = Open();
    ASSERT_TRUE(har);
    har->Record(started, "https://127.0.0.1/soft/checksession.asp", "n=1", {"<reply/>", false}, d);
  }
  const std::string full = ReadWholeFile(path_);
  std::filesystem::remove(path_);
  { ASSERT_TRUE(Open()); }
  const std::string made = ReadWholeFile(path_);  // a head and a tail, as a rotation makes it
  const auto put = [&](const std::string& name, const std::string& bytes) {
    std::ofstream((dir_ / name).string(), std::ios::binary) << bytes;
  };
  struct Leftover {
    const char* name;
    std::string bytes;
    bool stays;
  };
  const Leftover leftovers[] = {
      {"exchanges.har.new-a1B2c3", "", false},
      {"exchanges.har.new-d4E5f6", made.substr(0, made.size() / 2), false},
      {"exchanges.har.new-g7H8i9", made, false},
      {"exchanges.har.new-LOCKED", made, true},
      {"exchanges.har.new-a1B2c", made, true},
      {"exchanges.har.new-a1B2c3d", made, true},
      {"exchanges.har.new-a1B2c3.bak", made, true},
      {"exchanges.har.new-a1.2c3", made, true},
      {"other.har.new-a1B2c3", made, true},
      {"exchanges.har.new-j0K1l2", "not a HAR file of ours", true},
  };
  for (const Leftover& l : leftovers) put(l.name, l.bytes);
  put("exchanges.har.new-FULL00", full);
  const int held =
      ::open((dir_ / "exchanges.har.new-LOCKED").c_str(), O_RDONLY | O_CLOEXEC);  // running
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  ASSERT_TRUE(Open());
  ::close(held);
  for (const Leftover& l : leftovers) {
    EXPECT_EQ(std::filesystem::exists(dir_ / l.name), l.stays) << l.name;
    if (l.stays) {
      EXPECT_EQ(ReadWholeFile((dir_ / l.name).string()), l.bytes) << l.name;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "exchanges.har.new-FULL00"));
  const std::string stamp = HarDateTime(started);
  const std::string dated = "exchanges-" + stamp.substr(0, 4) + stamp.substr(5, 2) +
                            stamp.substr(8, 2) + "-" + stamp.substr(11, 2) + stamp.substr(14, 2) +
                            stamp.substr(17, 2) + ".har";
  EXPECT_EQ(ReadWholeFile((dir_ / dated).string()), full) << dated;
  EXPECT_EQ(ReadWholeFile(path_), made);
}

// While one program rotates its file again and again, another that opens the same name meets a
// locked file every time: it is never let in between the full file's going and the new one's
// coming, to have its live file renamed under it.
TEST_F(HarLogTest, ASecondProgramIsNeverLetInDuringARotation) {
  HarLogOptions options{kPassword, AnsiCodePage::Default(), ""};
  options.maxBytes = 4 * 1024;
  auto har = HarLog::Open(path_, options, nullptr);
  ASSERT_TRUE(har);
  std::atomic<bool> done{false};
  std::atomic<int> tries{0}, admitted{0};
  std::thread other([&] {
    while (!done) {
      std::string error;
      if (HarLog::Open(path_, options, &error)) ++admitted;
      ++tries;
    }
  });
  ExchangeDetails d;
  d.status = 200;
  // A second apart, so that every full file has a name of its own.
  const auto first = std::chrono::system_clock::now();
  for (int i = 0; i < 300; ++i) {
    har->Record(first + std::chrono::seconds(i), "https://127.0.0.1/soft/checksession.asp",
                "n=" + std::to_string(i), {"<reply>" + std::string(1500, 'x') + "</reply>", false},
                d);
  }
  done = true;
  other.join();
  EXPECT_GT(tries.load(), 0);
  EXPECT_EQ(admitted.load(), 0) << "of " << tries.load() << " tries";
}

// The programs keep no handler of their own for SIGXFSZ: under a file-size limit a recording
// that grows past it must fail like a full disk, not end the program in the middle of a payment.
TEST_F(HarLogTest, AFileSizeLimitIsAFailedWriteNotTheEndOfTheProgram) {
  // The child runs this test again from its start, in a process of its own (and so a folder of
  // its own): it is told the parent's file.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ::setenv("PAYDEMO_TEST_HAR_FILE", path_.c_str(), 0);  // not again in the child
  const auto recordPastTheLimit = [this] {
    const std::string path = std::getenv("PAYDEMO_TEST_HAR_FILE");
    if (path != path_) std::filesystem::remove_all(dir_);
    std::signal(SIGXFSZ, SIG_DFL);
    const rlimit tight{2500, 2500};
    if (::setrlimit(RLIMIT_FSIZE, &tight) != 0) std::_Exit(3);
    auto har = HarLog::Open(path, {kPassword, AnsiCodePage::Default(), ""}, nullptr);
    if (!har) std::_Exit(4);
    ExchangeDetails d;
    d.status = 200;
    for (int i = 0; i < 20; ++i) {
      har->Record(std::chrono::system_clock::now(), "https://127.0.0.1/soft/checksession.asp",
                  "n=" + std::to_string(i), {std::string(300, 'r'), false}, d);
    }
    std::_Exit(0);
  };
  EXPECT_EXIT(recordPastTheLimit(), ::testing::ExitedWithCode(0), "cannot write to HAR file");
  ::unsetenv("PAYDEMO_TEST_HAR_FILE");
  const json entries = Entries();
  EXPECT_GE(entries.size(), 1u);
  EXPECT_LE(std::filesystem::file_size(path_), 2500u);
}

}  // namespace
}  // namespace paydemo
