// The monitor loop of a POS program, measured as the operator would run it: the real program in
// its real window against a sandbox, driven with xdotool. One payment is sent by SMS link and
// never paid, so the loop runs its whole wait (30 seconds, the window's default), and two figures
// come out of it:
//   - CPU time of the program's process over the loop, as a share of one core (goal: under 1%);
//   - the spacing of the checks as the sandbox saw them arrive (goal: the 3000 ms pause plus
//     the exchange, within 20 ms).
// Works for either program: monitor_loop_bench --program PATH --sandbox PATH [--label NAME].

#include <curl/curl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The window's controls, in pixels from the client area's corner (twips / 15 at 96 dpi).
constexpr int kPhoneX = (2040 + 1575 / 2) / 15, kPhoneY = (5040 + 372 / 2) / 15;
constexpr int kSmsButtonX = (360 + 1452 / 2) / 15, kSmsButtonY = (4800 + 612 / 2) / 15;

constexpr double kCpuGoalPercent = 1.0;
constexpr int kPauseMs = 3000;
constexpr int kSpacingToleranceMs = 20;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "monitor_loop_bench: %s\n", what.c_str());
  std::exit(1);
}

// A child process that this bench started; stopped by its id when the object goes.
class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
        int stdoutFd) {
    std::vector<std::string> env(extraEnv);
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, STDOUT_FILENO);
    const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) Fail("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  Child& operator=(Child&& other) noexcept {
    Stop();
    pid_ = std::exchange(other.pid_, -1);
    return *this;
  }
  ~Child() { Stop(); }

  pid_t pid() const { return pid_; }
  bool Running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  int Wait() {
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    Wait();
  }

 private:
  pid_t pid_ = -1;
};

struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    if (::pipe(fds) != 0) Fail("pipe");
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    CloseWrite();
    if (read >= 0) ::close(read);
  }
  void CloseWrite() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

// Output of a short command, such as one xdotool call.
std::string Capture(const std::vector<std::string>& argv) {
  Pipe out;
  Child child(argv, {}, out.write);
  out.CloseWrite();
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out.read, buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  child.Wait();
  return text;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// Visible windows of `pid` whose title matches `title` exactly.
std::vector<std::string> Windows(pid_t pid, const std::string& title) {
  return Lines(Capture({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid),
                        "--name", "^" + title + "$"}));
}

std::string AwaitWindow(const Child& program, const std::string& title,
                        Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (!program.Running()) Fail("the program ended early");
    const auto found = Windows(program.pid(), title);
    if (!found.empty()) return found.front();
    std::this_thread::sleep_for(50ms);
  }
  Fail("no window \"" + title + "\" within the time allowed");
}

void Xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  Capture(args);
}

void ClickAt(const std::string& window, int x, int y) {
  Xdotool({"mousemove", "--window", window, std::to_string(x), std::to_string(y), "click", "1"});
}

// Closes a message box as the operator would: focus, then Return on its OK button.
void Acknowledge(const std::string& box) {
  Xdotool({"windowfocus", "--sync", box});
  Xdotool({"key", "Return"});
}

// utime + stime of every thread of the process, in seconds.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');  // the command name may hold spaces
  if (close == std::string::npos) Fail("cannot read /proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> f;
  for (std::string field; fields >> field;) f.push_back(field);
  // After the name: state is field 3, utime 14 and stime 15 (1-based, as in proc(5)).
  if (f.size() < 13) Fail("short /proc stat line");
  const double ticks = std::stod(f[11]) + std::stod(f[12]);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One GET over HTTPS, trusting the sandbox's CA.
std::string HttpsGet(const std::string& url, const std::string& caFile) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) Fail("curl_easy_init");
  std::string body;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION,
                   +[](char* data, size_t size, size_t count, void* out) -> size_t {
                     static_cast<std::string*>(out)->append(data, size * count);
                     return size * count;
                   });
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  if (const CURLcode rc = curl_easy_perform(curl.get()); rc != CURLE_OK)
    Fail("GET " + url + ": " + curl_easy_strerror(rc));
  return body;
}

struct Sandbox {
  Child process;
  std::string baseUrl, settingsPath, caFile;
};

// Starts the sandbox on a free loopback port with a fresh state folder and reads where it is.
Sandbox StartSandbox(const std::string& binary, const std::filesystem::path& stateDir) {
  Pipe out;
  Sandbox s;
  s.process = Child({binary, "--listen", "127.0.0.1:0", "--state-dir", stateDir.string()}, {},
                    out.write);
  out.CloseWrite();
  std::string text;
  const auto deadline = Clock::now() + 20s;
  const std::regex ready("listening on (\\S+), settings in (.+)\n");
  std::smatch m;
  while (!std::regex_search(text, m, ready)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{out.read, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
      Fail("the sandbox did not come up: " + text);
    char buffer[512];
    const ssize_t n = ::read(out.read, buffer, sizeof buffer);
    if (n <= 0) Fail("the sandbox ended before it served: " + text);
    text.append(buffer, n);
  }
  s.baseUrl = m[1];
  s.settingsPath = m[2];
  s.caFile = (stateDir / "ca.pem").string();
  return s;
}

struct Options {
  std::string program, sandbox, label;
};

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    if (key == "--program") o.program = argv[i + 1];
    else if (key == "--sandbox") o.sandbox = argv[i + 1];
    else if (key == "--label") o.label = argv[i + 1];
    else Fail("unknown option " + key);
  }
  if (o.program.empty() || o.sandbox.empty())
    Fail("usage: monitor_loop_bench --program PATH --sandbox PATH [--label NAME]");
  if (o.label.empty()) o.label = std::filesystem::path(o.program).filename().string();
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  if (!std::getenv("DISPLAY")) Fail("needs an X display (bench/direct/run.sh brings Xvfb)");

  char dirTemplate[] = "/tmp/paydemo-monitor-bench-XXXXXX";
  if (!::mkdtemp(dirTemplate)) Fail("mkdtemp");
  const std::filesystem::path workDir = dirTemplate;
  struct Cleanup {
    std::filesystem::path dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{workDir};

  Sandbox sandbox = StartSandbox(options.sandbox, workDir / "state");
  Child program({options.program}, {"PAYDEMO_CONFIG=" + sandbox.settingsPath}, -1);
  const std::string title = std::filesystem::path(options.program).filename().string();

  const std::string window = AwaitWindow(program, "POS Emulator", 30s);
  std::this_thread::sleep_for(500ms);  // let the first paint settle
  ClickAt(window, kPhoneX, kPhoneY);
  // Keys go to the window under the pointer, which is now the Phone box.
  Xdotool({"type", "5550100"});
  ClickAt(window, kSmsButtonX, kSmsButtonY);

  // The link-sent box comes first; closing it starts the loop.
  const std::string sentBox = AwaitWindow(program, title, 30s);
  Acknowledge(sentBox);
  while (!Windows(program.pid(), title).empty()) std::this_thread::sleep_for(10ms);
  const auto wall0 = Clock::now();
  const double cpu0 = CpuSeconds(program.pid());

  // Thirty seconds later the loop gives up and says so in a second box.
  const std::string endBox = AwaitWindow(program, title, 90s);
  const double cpu1 = CpuSeconds(program.pid());
  const double wallSeconds = std::chrono::duration<double>(Clock::now() - wall0).count();
  Acknowledge(endBox);
  program.Stop();

  const auto dashboard =
      nlohmann::json::parse(HttpsGet(sandbox.baseUrl + "/dashboard.json", sandbox.caFile),
                            nullptr, false);
  if (!dashboard.is_object() || dashboard["sessions"].empty())
    Fail("the sandbox saw no session");
  const auto& checks = dashboard["sessions"][0]["checks_ms"];
  std::vector<long long> spacing;
  for (std::size_t i = 1; i < checks.size(); ++i)
    spacing.push_back(checks[i].get<long long>() - checks[i - 1].get<long long>());
  if (spacing.empty()) Fail("fewer than two checks arrived");

  const double cpuPercent = 100.0 * (cpu1 - cpu0) / wallSeconds;
  const long long worstOver = *std::max_element(spacing.begin(), spacing.end()) - kPauseMs;
  const long long leastOver = *std::min_element(spacing.begin(), spacing.end()) - kPauseMs;
  std::printf("%-15s monitor loop %.1f s: CPU %.2f%% of one core (goal < %.0f%%) %s\n",
              options.label.c_str(), wallSeconds, cpuPercent, kCpuGoalPercent,
              cpuPercent < kCpuGoalPercent ? "ok" : "MISSED");
  std::printf("%-15s %zu checks, spacing 3000 ms %+lld..%+lld ms (goal within +%d ms) %s\n",
              options.label.c_str(), checks.size(), leastOver, worstOver, kSpacingToleranceMs,
              leastOver >= 0 && worstOver <= kSpacingToleranceMs ? "ok" : "MISSED");
  return 0;
}
