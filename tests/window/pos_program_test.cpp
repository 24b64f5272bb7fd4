// RunPosProgram as a whole process: the settings fault stops it before any window, and closing
// the window ends it with 0 even while a handler is still running.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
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
        "To try the program against the local sandbox instead, start paydemo_sandbox"}},
      {several,
       {faulty + ", line 2: [service] base_url", faulty + ", line 4: [account] client_id",
        faulty + " holds [account] password but can be read by group or others"}},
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
