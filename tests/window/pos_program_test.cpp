// RunPosProgram as a whole process: the settings fault stops it before any window, and closing
// the window ends it with 0 even while a handler is still running.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Outcome {
  int exitCode = -1;
  std::string out, err;
  double seconds = 0;
};

// Runs the harness with `env` added to a clean environment (no display unless given).
Outcome RunHarness(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  int out[2], err[2];
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    close(out[0]);
    close(err[0]);
    std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "HOME=/tmp"};
    environment.insert(environment.end(), env.begin(), env.end());
    std::vector<char*> argv, envp;
    argv.push_back(const_cast<char*>(PAYDEMO_POS_PROGRAM_HARNESS));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    alarm(30);  // a harness that hangs ends by itself
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  Outcome outcome;
  auto drain = [](int fd, std::string& into) {
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
      into.append(buffer, static_cast<size_t>(n));
    close(fd);
  };
  drain(out[0], outcome.out);
  drain(err[0], outcome.err);
  int status = 0;
  waitpid(pid, &status, 0);
  outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return outcome;
}

std::string WriteSettings() {
  std::string path = std::string(PAYDEMO_TEST_OUTPUT_DIR) + "/pos_program_test.ini";
  std::ofstream(path) << "[service]\nbase_url = https://127.0.0.1:9\n[account]\nclient_id = 1032\n"
                         "site_id = 228226448\nprice_id = 74\npassword = 123456\n";
  chmod(path.c_str(), 0600);
  return path;
}

TEST(RunPosProgramTest, ASettingsFaultStopsItBeforeAnyWindowWithEveryProblemTold) {
  const std::string several = std::string(PAYDEMO_TEST_OUTPUT_DIR) + "/pos_program_faults.ini";
  std::ofstream(several) << "[service]\nbase_url = https://127.0.0.1:9/\n[account]\nclient_id = x\n"
                            "site_id = 228226448\nprice_id = 74\npassword = 123456\n";
  chmod(several.c_str(), 0644);
  struct Case {
    std::string settings;
    std::vector<std::string> lines;  // the start of each line on standard error
  };
  const std::string missing = "settings file /nonexistent/paydemo.ini cannot be read";
  const std::string faulty = "settings file " + several;
  const Case cases[] = {
      // Someone who never made a settings file learns where the example is and how to get one
      // from the sandbox.
      {"/nonexistent/paydemo.ini",
       {missing, "To use a service of your own, copy the example settings file /",
        "To try the program against the local sandbox instead, run in " +
            std::string(PAYDEMO_SOURCE_DIR) + ": bash scripts/run.sh"}},
      {several,
       {faulty + ", line 2: [service] base_url", faulty + ", line 4: [account] client_id",
        faulty + " holds [account] password but can be read or changed by group or others"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    const Outcome outcome = RunHarness({}, {"PAYDEMO_CONFIG=" + c.settings});
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_EQ(outcome.out.find("loaded"), std::string::npos) << outcome.out;
    std::vector<std::string> lines;
    std::istringstream err(outcome.err);
    for (std::string line; std::getline(err, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), c.lines.size()) << outcome.err;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i].rfind(c.lines[i], 0), 0u) << lines[i];
    }
    // A file that was named on purpose is not second-guessed.
    EXPECT_EQ(outcome.err.find("PAYDEMO_CONFIG"), std::string::npos) << outcome.err;
  }
}

// Without PAYDEMO_CONFIG the program chose the file itself: the message names the file it
// looked for, advises PAYDEMO_CONFIG, and names an example file that is really there.
TEST(RunPosProgramTest, WithoutASettingsFileItNamesWhatExistsAndHowToGoOn) {
  const std::string config = std::string(PAYDEMO_TEST_OUTPUT_DIR) + "/no-such-config";
  const Outcome outcome = RunHarness({}, {"XDG_CONFIG_HOME=" + config});
  EXPECT_EQ(outcome.exitCode, 1);
  std::vector<std::string> lines;
  std::istringstream err(outcome.err);
  for (std::string line; std::getline(err, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u) << outcome.err;
  const std::string path = config + "/paydemo/paydemo.ini";
  EXPECT_EQ(lines[0], "settings file " + path +
                          " cannot be read (No such file or directory); to read another file, "
                          "name it in PAYDEMO_CONFIG");
  const std::string copy = "copy the example settings file ";
  const std::size_t at = lines[1].find(copy);
  ASSERT_NE(at, std::string::npos) << lines[1];
  const std::string example =
      lines[1].substr(at + copy.size(), lines[1].find(" to ", at) - at - copy.size());
  EXPECT_TRUE(std::filesystem::is_regular_file(example)) << example;
  EXPECT_NE(lines[1].find("chmod 600 " + path), std::string::npos) << lines[1];
  // The command it gives is one that works: the script is there.
  EXPECT_TRUE(
      std::filesystem::is_regular_file(std::string(PAYDEMO_SOURCE_DIR) + "/scripts/run.sh"));
}

// Asked for help or the version, a program answers on standard output and opens nothing, with
// or without a display; an option it does not know is refused.
TEST(RunPosProgramTest, AnswersHelpAndVersionWithoutAWindow) {
  const std::string settings = WriteSettings();
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string out, err;  // what standard output and standard error start with
  };
  const Case cases[] = {
      {{"--help"}, 0, "Usage: paydemo_direct [--help] [--version]", ""},
      {{"--version"}, 0, std::string("paydemo_direct ") + PAYDEMO_VERSION + "\n", ""},
      {{"--frobnicate"}, 2, "", "paydemo_direct: unknown option --frobnicate"},
      {{"--versoin"}, 2, "", "paydemo_direct: unknown option --versoin"},
      // Qt's own options pass, with one dash or two.
      {{"--platform", "offscreen", "--version"},
       0,
       std::string("paydemo_direct ") + PAYDEMO_VERSION + "\n",
       ""},
  };
  for (const auto& c : cases) {
    for (const char* display : {"QT_QPA_PLATFORM=offscreen", "NO_DISPLAY=1"}) {
      SCOPED_TRACE(c.args[0] + " " + display);
      const Outcome outcome = RunHarness(c.args, {"PAYDEMO_CONFIG=" + settings, display});
      EXPECT_EQ(outcome.exitCode, c.exitCode) << outcome.err;
      EXPECT_EQ(outcome.out.rfind(c.out, 0), 0u) << outcome.out;
      EXPECT_EQ(outcome.err.rfind(c.err, 0), 0u) << outcome.err;
      EXPECT_EQ(outcome.out.find("loaded"), std::string::npos) << outcome.out;
      if (c.err.empty()) {
        EXPECT_EQ(outcome.err, "");
      }
    }
  }
}

// --check-settings judges the settings as the start would, says so and ends, with or without a
// display and never with a window; a HAR file is judged but left as it was.
TEST(RunPosProgramTest, CheckSettingsSaysWhatTheStartWouldAndOpensNothing) {
  const std::string dir = std::string(PAYDEMO_TEST_OUTPUT_DIR) + "/check-settings";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // Its own files: the other tests of this binary, which ctest runs at the same time, rewrite
  // the shared one.
  const std::string good = dir + "/good.ini", open = dir + "/open.ini";
  for (const std::string& path : {good, open}) {
    std::ofstream(path)
        << "[service]\nbase_url = https://127.0.0.1:9\n[account]\nclient_id = 1032\n"
           "site_id = 228226448\nprice_id = 74\npassword = 123456\n";
  }
  chmod(good.c_str(), 0600);
  chmod(open.c_str(), 0644);
  const std::string notHar = dir + "/notes.har";
  std::ofstream(notHar) << "not a recording\n";
  const std::string freshHar = dir + "/fresh.har";
  struct Case {
    const char* name;
    std::vector<std::string> env;
    int exitCode;
    std::string out, err;  // what each starts with
  };
  const Case cases[] = {
      {"usable",
       {"PAYDEMO_CONFIG=" + good},
       0,
       "paydemo_direct: the settings in " + good +
           " can be used: service https://127.0.0.1:9, client ID 1032, nothing recorded\n",
       ""},
      {"usable, with a HAR file still to make",
       {"PAYDEMO_CONFIG=" + good, "PAYDEMO_HAR_FILE=" + freshHar},
       0,
       "paydemo_direct: the settings in " + good + " can be used: service https://127.0.0.1:9, " +
           "client ID 1032, exchanges recorded in " + freshHar + "\n",
       ""},
      {"missing",
       {"PAYDEMO_CONFIG=/nonexistent/paydemo.ini"},
       1,
       "",
       "settings file /nonexistent/paydemo.ini cannot be read"},
      {"readable by others",
       {"PAYDEMO_CONFIG=" + open},
       1,
       "",
       "settings file " + open + " holds [account] password but can be read or changed"},
      {"a HAR file of something else",
       {"PAYDEMO_CONFIG=" + good, "PAYDEMO_HAR_FILE=" + notHar},
       1,
       "",
       "HAR file " + notHar + " (PAYDEMO_HAR_FILE or [log] har_file) holds something else"},
  };
  for (const auto& c : cases) {
    for (const char* display : {"QT_QPA_PLATFORM=offscreen", "NO_DISPLAY=1"}) {
      SCOPED_TRACE(std::string(c.name) + " " + display);
      std::vector<std::string> env = c.env;
      env.push_back(display);
      const Outcome outcome = RunHarness({"--check-settings"}, env);
      EXPECT_EQ(outcome.exitCode, c.exitCode) << outcome.err;
      EXPECT_EQ(outcome.out.rfind(c.out, 0), 0u) << outcome.out;
      EXPECT_EQ(outcome.err.rfind(c.err, 0), 0u) << outcome.err;
      if (c.err.empty()) {
        EXPECT_EQ(outcome.err, "");
      }
      // The harness says "loaded" once a window stands.
      EXPECT_EQ(outcome.out.find("loaded"), std::string::npos) << outcome.out;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(freshHar));
  std::ifstream kept(notHar);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "not a recording\n");
}

// With no display to show the window on, the program says so plainly and fails, rather than
// aborting with Qt's advice to reinstall it.
TEST(RunPosProgramTest, WithoutADisplayItSaysSoAndFails) {
  const std::string settings = WriteSettings();
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string expected;
  };
  const Case cases[] = {
      {"none named", {}, "paydemo_direct: cannot open its window: there is no display"},
      {"one that is not there",
       {"DISPLAY=:4711"},
       "paydemo_direct: cannot open its window: the display :4711 cannot be reached"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> env = c.env;
    env.push_back("PAYDEMO_CONFIG=" + settings);
    const Outcome outcome = RunHarness({}, env);
    EXPECT_EQ(outcome.exitCode, 1) << outcome.err;
    EXPECT_EQ(outcome.err.rfind(c.expected, 0), 0u) << outcome.err;
    EXPECT_NE(outcome.err.find("xvfb-run -a paydemo_direct"), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.err.find("Reinstalling"), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.out.find("loaded"), std::string::npos) << outcome.out;
  }
}

TEST(RunPosProgramTest, ClosingTheWindowEndsTheProgramWithAHandlerStillRunning) {
  const std::string settings = WriteSettings();
  for (const char* scenario : {"close-in-pause", "close-in-box"}) {
    SCOPED_TRACE(scenario);
    const Outcome outcome =
        RunHarness({scenario}, {"PAYDEMO_CONFIG=" + settings, "QT_QPA_PLATFORM=offscreen"});
    const std::string mode = std::string(scenario) == "close-in-box" ? "0" : "3";
    // After the close the handler finds the window gone: no box, nothing sent.
    EXPECT_EQ(outcome.out,
              "loaded visible=1\nstart " + mode + "\nclosed=1\nreply=[]\nunwound\nexit 0\n");
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_LT(outcome.seconds, 10.0);
  }
}

}  // namespace
