#include "core/har_log.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/form_encode.h"
#include "core/form_poster.h"
#include "tests/support/har_check.h"
#include "tests/support/tls_test_server.h"

namespace paydemo {
namespace {

using nlohmann::json;
using testing::CheckHarFile;
using testing::ReadWholeFile;
using testing::TlsTestServer;

// A password with characters that FormEncode changes, so that both of its forms are looked for.
constexpr const char* kPassword = "s3cr&t pa\xC3\xA9=!";

class HarLogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    server_ = TlsTestServer::Start({"localhost"}, {"127.0.0.1"}, &error).release();
    ASSERT_NE(server_, nullptr) << error;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(server_, nullptr);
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

  static TlsTestServer* server_;
  std::filesystem::path dir_;
  std::string path_;
};
TlsTestServer* HarLogTest::server_ = nullptr;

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
  struct Case {
    std::string path;
    const char* says;
  };
  const Case cases[] = {
      {(dir_ / "no" / "such" / "dir.har").string(), "cannot be opened"},
      {(dir_ / "a_directory").string(), "cannot be opened"},
      {fifo, "is not a regular file"},  // and start-up does not block on it
      {foreign, "holds something else"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(HarLog::Open(c.path, {kPassword, AnsiCodePage::Default(), ""}, &error)) << c.path;
    EXPECT_EQ(error.rfind("HAR file " + c.path, 0), 0u) << error;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
  EXPECT_EQ(ReadWholeFile(foreign), "my own notes\n");  // nothing of the user's is lost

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

}  // namespace
}  // namespace paydemo
