// Each real executable as its own process on the X display: it shows its window against a
// sandbox and exits 0 when the window system asks it to close, also during a service call; with
// no settings file it exits 1 with its message on standard error (and in a box, which the window
// system closes too); under a file-size limit a payment goes on past a HAR file that cannot grow.
// Two tests click with the display's real pointer: they run alone.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/certificates.h"
#include "tests/e2e/x_close_request.h"
#include "tests/support/hanging_resolver.h"
#include "tests/support/sandbox_process.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/tls_test_server.h"

extern char** environ;

namespace paydemo::testing {
namespace {

using ::testing::StartsWith;

constexpr auto kWindowLimit = std::chrono::seconds(60);
constexpr auto kExitLimit = std::chrono::seconds(30);

// A child with PAYDEMO_CONFIG set and its standard error in a file; killed if still running when
// the object goes, so that a failed check leaves nothing behind.
class ProgramProcess {
 public:
  ProgramProcess(const std::string& executable, const std::string& settingsPath,
                 const std::filesystem::path& stderrFile, const std::string& harFile = "",
                 const std::vector<std::string>& moreEnv = {},
                 const std::vector<std::string>& args = {},
                 const std::filesystem::path& stdoutFile = "/dev/null") {
    std::vector<std::string> env;
    // CI, where the run itself sets it, would keep the start-up box away; tests that want that
    // say so in `moreEnv`.
    for (char** e = environ; *e; ++e) {
      const std::string_view entry(*e);
      if (entry.rfind("PAYDEMO_CONFIG=", 0) != 0 && entry.rfind("PAYDEMO_HAR_FILE=", 0) != 0 &&
          entry.rfind("CI=", 0) != 0) {
        env.emplace_back(*e);
      }
    }
    env.push_back("PAYDEMO_CONFIG=" + settingsPath);
    if (!harFile.empty()) env.push_back("PAYDEMO_HAR_FILE=" + harFile);
    env.insert(env.end(), moreEnv.begin(), moreEnv.end());
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = executable;
    std::vector<std::string> words = args;
    std::vector<char*> argv = {program.data()};
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // No terminal to answer on, as for a program started from a desktop or a job.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdoutFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ProgramProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

  // Still running after `wait`: neither exited nor ended by a signal.
  bool RunningAfter(std::chrono::milliseconds wait) {
    std::this_thread::sleep_for(wait);
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) != 0) {
      exited_ = true;
      return false;
    }
    return true;
  }

  // The exit code once the process has ended by itself within `limit`; -1 otherwise (a signal,
  // or still running).
  int WaitForExit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
};

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A private settings file for the demo account against `baseUrl`, trusting `caFile`.
void WriteSettings(const std::filesystem::path& path, const std::string& baseUrl,
                   const std::string& caFile) {
  {
    std::ofstream out(path);
    out << "[service]\nbase_url = " << baseUrl << "\nca_file = " << caFile
        << "\n[account]\nclient_id = 1032\nsite_id = 228226448\nprice_id = 74\n"
           "password = 123456\n";
  }
  std::filesystem::permissions(
      path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Clicks the window at (x, y) with the display's real pointer: the test runs alone on the
// display, so nothing else lies there.
int ClickAt(unsigned long window, int x, int y) {
  const std::string id = std::to_string(window);
  return std::system(("xdotool windowraise " + id + " mousemove --window " + id + " " +
                      std::to_string(x) + " " + std::to_string(y) + " click 1")
                         .c_str());
}

struct Program {
  const char* name;
  const char* executable;
};

void PrintTo(const Program& program, std::ostream* out) { *out << program.name; }

class ProgramProcessTest : public ::testing::TestWithParam<Program> {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) {
      GTEST_SKIP() << "needs an X display (scripts/test.sh brings Xvfb)";
    }
    std::string error;
    display = XDisplay::Open(&error);
    ASSERT_NE(display, nullptr) << error;
    ASSERT_FALSE(scratch.empty());
  }

  // A program that stops at start shows its message in one box titled with its name and no
  // window; once the operator closes the box, it exits 1.
  void ClosesItsStartUpBoxAndExitsOne(ProgramProcess& program) {
    const auto boxes = display->WaitForWindows(GetParam().name, program.pid(), kWindowLimit);
    ASSERT_EQ(boxes.size(), 1u) << ReadFile(scratch / "stderr");
    EXPECT_TRUE(
        display->WaitForWindows("POS Emulator", program.pid(), std::chrono::seconds(0)).empty());
    ASSERT_TRUE(display->RequestClose(boxes[0]));
    EXPECT_EQ(program.WaitForExit(kExitLimit), 1);
  }

  std::unique_ptr<XDisplay> display;
  ScratchFolder scratchFolder{"paydemo-e2e"};
  const std::filesystem::path scratch = scratchFolder.path();
};

TEST_P(ProgramProcessTest, ShowsItsWindowAndExitsZeroWhenAskedToClose) {
  std::string error;
  auto sandbox = SandboxProcess::Start(&error);
  ASSERT_NE(sandbox, nullptr) << error;
  ProgramProcess program(GetParam().executable, sandbox->settingsPath(), scratch / "stderr");
  ASSERT_GT(program.pid(), 0);

  const auto windows = display->WaitForWindows("POS Emulator", program.pid(), kWindowLimit);
  ASSERT_EQ(windows.size(), 1u) << "no window; standard error: " << ReadFile(scratch / "stderr");
  // Running, not on its way out: the window stays until it is asked to go.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(program.WaitForExit(std::chrono::milliseconds(0)), -1);

  ASSERT_TRUE(display->RequestClose(windows[0]));
  EXPECT_EQ(program.WaitForExit(kExitLimit), 0) << ReadFile(scratch / "stderr");
}

TEST_P(ProgramProcessTest, WithoutASettingsFileExitsOneWithItsMessage) {
  const std::string missing = (scratch / "nowhere" / "paydemo.ini").string();
  ProgramProcess program(GetParam().executable, missing, scratch / "stderr");
  ASSERT_GT(program.pid(), 0);

  // The message is also shown in a box titled with the program's name; the operator closes it.
  ClosesItsStartUpBoxAndExitsOne(program);
  if (HasFatalFailure()) return;
  const std::string message = ReadFile(scratch / "stderr");
  // Its first line; Qt may add notes of its own after it.
  EXPECT_THAT(message, StartsWith("settings file " + missing + " cannot be read"));
}

// In a CI job (CI set, no terminal) a start that stops on its settings ends at once with the
// message on standard error: a box would hold the job until its time limit. --check-settings
// answers there too, without a window.
TEST_P(ProgramProcessTest, InACiJobASettingsErrorEndsTheRunWithoutABox) {
  std::string error;
  auto sandbox = SandboxProcess::Start(&error);
  ASSERT_NE(sandbox, nullptr) << error;
  const std::string missing = (scratch / "nowhere" / "paydemo.ini").string();
  const std::filesystem::path notHar = scratch / "notes.har";
  std::ofstream(notHar) << "not a recording\n";
  struct Case {
    const char* name;
    std::string settings, har;
    std::string err;  // what standard error starts with
  };
  const Case cases[] = {
      {"no settings file", missing, "", "settings file " + missing + " cannot be read"},
      {"a HAR file of something else", sandbox->settingsPath(), notHar.string(),
       "HAR file " + notHar.string() + " "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramProcess program(GetParam().executable, c.settings, scratch / "stderr", c.har,
                           {"CI=true"});
    ASSERT_GT(program.pid(), 0);
    EXPECT_EQ(program.WaitForExit(std::chrono::seconds(10)), 1) << "held by a box?";
    EXPECT_THAT(ReadFile(scratch / "stderr"), StartsWith(c.err));
  }

  ProgramProcess check(GetParam().executable, sandbox->settingsPath(), scratch / "stderr", "",
                       {"CI=true"}, {"--check-settings"}, scratch / "stdout");
  ASSERT_GT(check.pid(), 0);
  EXPECT_TRUE(
      display->WaitForWindows("POS Emulator", check.pid(), std::chrono::seconds(1)).empty());
  EXPECT_EQ(check.WaitForExit(std::chrono::seconds(10)), 0) << ReadFile(scratch / "stderr");
  EXPECT_THAT(ReadFile(scratch / "stdout"),
              StartsWith(std::string(GetParam().name) + ": the settings in " +
                         sandbox->settingsPath() + " can be used: service https://127.0.0.1:"));
}

// Closed while CreateSession waits on a service that does not answer: the program abandons the
// exchange and exits 0 at once, not when the call's limit runs out.
TEST_P(ProgramProcessTest, ClosedDuringCreateSessionExitsZeroAtOnce) {
  std::string error;
  auto service = TlsTestServer::Start({"localhost"}, {"127.0.0.1"}, &error);
  ASSERT_NE(service, nullptr) << error;
  service->SetReply({.body = "<reply/>", .stallBeforeReply = std::chrono::seconds(60)});
  const std::filesystem::path settings = scratch / "paydemo.ini";
  WriteSettings(settings, service->baseUrl(), service->caFile());
  ProgramProcess program(GetParam().executable, settings.string(), scratch / "stderr");
  ASSERT_GT(program.pid(), 0);
  const auto windows = display->WaitForWindows("POS Emulator", program.pid(), kWindowLimit);
  ASSERT_EQ(windows.size(), 1u) << "no window; standard error: " << ReadFile(scratch / "stderr");

  // Command4, "CreateSession/ Browser Control", at its place in the window; this test runs alone
  // on the display, so nothing else lies there.
  ASSERT_EQ(ClickAt(windows[0], 72, 172), 0);
  const auto heldBy = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (service->Requests().empty() && std::chrono::steady_clock::now() < heldBy) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(service->Requests().size(), 1u) << "CreateSession was not sent";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // well inside the held call

  const auto closed = std::chrono::steady_clock::now();
  ASSERT_TRUE(display->RequestClose(windows[0]));
  EXPECT_EQ(program.WaitForExit(std::chrono::seconds(5)), 0) << ReadFile(scratch / "stderr");
  std::printf(
      "[ figure ] %s: from the close request during CreateSession to exit: %.0f ms\n",
      GetParam().name,
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - closed).count());
  EXPECT_EQ(service->Requests().size(), 1u) << "something was sent after the close";
}

// Closed while CreateSession's name lookup hangs, as behind a nameserver that never answers: the
// process is gone within a second, its HAR file free for the next start, and the file's entry
// says how long the call really lasted.
TEST_P(ProgramProcessTest, ClosedDuringANameLookupThatNeverAnswersEndsWithinASecond) {
  std::string error;
  auto identity = MakeTlsIdentity("unused CA", {}, {"127.0.0.1"}, &error);
  ASSERT_TRUE(identity) << error;
  const std::filesystem::path ca = scratch / "ca.pem";
  std::ofstream(ca) << identity->caCertificatePem;
  const std::filesystem::path settings = scratch / "paydemo.ini";
  WriteSettings(settings, std::string("https://service") + kNeverAnswersSuffix + ":8443",
                ca.string());
  const std::string har = (scratch / "exchanges.har").string();
  const std::filesystem::path marker = scratch / "lookup-hangs";
  ProgramProcess program(GetParam().executable, settings.string(), scratch / "stderr", har,
                         {"LD_PRELOAD=" PAYDEMO_HANGING_RESOLVER_MODULE,
                          "PAYDEMO_HANGING_LOOKUP_MARKER=" + marker.string()});
  ASSERT_GT(program.pid(), 0);
  const auto windows = display->WaitForWindows("POS Emulator", program.pid(), kWindowLimit);
  ASSERT_EQ(windows.size(), 1u) << "no window; standard error: " << ReadFile(scratch / "stderr");

  // Command4, as in the test above.
  ASSERT_EQ(ClickAt(windows[0], 72, 172), 0);
  const auto clicked = std::chrono::steady_clock::now();
  while (!std::filesystem::exists(marker) &&
         std::chrono::steady_clock::now() < clicked + std::chrono::seconds(20)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(std::filesystem::exists(marker)) << "the lookup did not start";
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // well into the lookup

  const auto closed = std::chrono::steady_clock::now();
  ASSERT_TRUE(display->RequestClose(windows[0]));
  const int exitCode = program.WaitForExit(std::chrono::seconds(5));
  const double exitMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - closed).count();
  EXPECT_EQ(exitCode, 0) << ReadFile(scratch / "stderr");
  std::printf("[ figure ] %s: from the close request during a hung lookup to exit: %.0f ms\n",
              GetParam().name, exitMs);
  EXPECT_LT(exitMs, 1000.0);

  // The entry of the abandoned call lasted from the click to the close, not a moment of it.
  const std::string text = ReadFile(har);
  const std::size_t at = text.find("\"time\":");
  ASSERT_NE(at, std::string::npos) << text;
  const double entryMs = std::strtod(text.c_str() + at + 7, nullptr);
  EXPECT_GE(entryMs, 1400.0) << text.substr(0, 400);
  EXPECT_LT(entryMs, 60000.0);

  // The file is free at once: a new start records into it rather than being refused.
  ProgramProcess again(GetParam().executable, settings.string(), scratch / "stderr2", har);
  ASSERT_GT(again.pid(), 0);
  const auto second = display->WaitForWindows("POS Emulator", again.pid(), kWindowLimit);
  ASSERT_EQ(second.size(), 1u) << ReadFile(scratch / "stderr2");
  ASSERT_TRUE(display->RequestClose(second[0]));
  EXPECT_EQ(again.WaitForExit(kExitLimit), 0) << ReadFile(scratch / "stderr2");
}

TEST_P(ProgramProcessTest, WithAHarFileItCannotKeepExitsOneWithItsMessage) {
  std::string error;
  auto sandbox = SandboxProcess::Start(&error);
  ASSERT_NE(sandbox, nullptr) << error;
  const std::string har = (scratch / "nowhere" / "exchanges.har").string();
  ProgramProcess program(GetParam().executable, sandbox->settingsPath(), scratch / "stderr", har);
  ASSERT_GT(program.pid(), 0);

  ClosesItsStartUpBoxAndExitsOne(program);
  if (HasFatalFailure()) return;
  EXPECT_THAT(ReadFile(scratch / "stderr"), StartsWith("HAR file " + har + " "));
}

// Under a file-size limit (prlimit --fsize) the HAR file cannot take the first entry: the
// program says so in one line and goes on with the payment instead of dying of SIGXFSZ, and the
// file stays a whole document.
TEST_P(ProgramProcessTest, UnderAFileSizeLimitThePaymentGoesOnAndTheFileStaysWhole) {
  std::string error;
  auto sandbox = SandboxProcess::Start(&error);
  ASSERT_NE(sandbox, nullptr) << error;
  const std::string har = (scratch / "exchanges.har").string();
  ProgramProcess program(GetParam().executable, sandbox->settingsPath(), scratch / "stderr", har);
  ASSERT_GT(program.pid(), 0);
  const auto windows = display->WaitForWindows("POS Emulator", program.pid(), kWindowLimit);
  ASSERT_EQ(windows.size(), 1u) << "no window; standard error: " << ReadFile(scratch / "stderr");
  const rlimit limit{2500, 2500};
  ASSERT_EQ(::prlimit(program.pid(), RLIMIT_FSIZE, &limit, nullptr), 0);

  // Command2, "CreateSession/ Send link via SMS": CreateSession, then SendSession, no browser.
  ASSERT_EQ(ClickAt(windows[0], 72, 340), 0);
  std::string log;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (log.find("\"SendSession\"") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    log = sandbox->Get("/requests.json");
  }
  EXPECT_NE(log.find("\"CreateSession\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"SendSession\""), std::string::npos) << "the payment stopped: " << log;
  EXPECT_TRUE(program.RunningAfter(std::chrono::milliseconds(300))) << "the program ended";
  const std::string said = ReadFile(scratch / "stderr");
  EXPECT_NE(said.find("cannot write to HAR file " + har), std::string::npos) << said;
  const std::string text = ReadFile(har);
  EXPECT_TRUE(text.ends_with("\n]}}\n")) << text;
  EXPECT_FALSE(nlohmann::json::parse(text, nullptr, false).is_discarded()) << text;
}

INSTANTIATE_TEST_SUITE_P(BothPrograms, ProgramProcessTest,
                         ::testing::Values(Program{"paydemo_direct", PAYDEMO_DIRECT_EXECUTABLE},
                                           Program{"paydemo_object", PAYDEMO_OBJECT_EXECUTABLE}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace paydemo::testing
