// Load on a real paydemo_sandbox process over TLS on loopback, in two parts:
//  1. concurrent clients creating and checking sessions for a few seconds: requests per second
//     and p50/p99 latency of each operation;
//  2. many checks held open at once: the sandbox's memory per held check, whether createsession
//     still answers quickly meanwhile, and how fast the held checks come back once their
//     sessions are cancelled.
// Every request uses a connection of its own, as the programs' PostForm does. Figures are
// printed; nothing is asserted. Both parts run on a sandbox that keeps its state in memory only
// and on one that writes it through to its SQLite database, in turns for several rounds (the
// order swapped each round), so that the two are set side by side on the same machine at the
// same moments; the medians of the rounds are compared at the end.
//
//   sandbox_load [--clients N] [--seconds S] [--held N] [--sandbox-cpus LIST]
//                [--store memory|sqlite|both] [--rounds N]
//
// --sandbox-cpus pins the sandbox (not the clients) to the given CPUs, e.g. "0,1" to see how it
// does with two cores.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/ansi_code_page.h"
#include "core/service_protocol.h"
#include "core/settings.h"

#ifndef PAYDEMO_SANDBOX_EXECUTABLE
#error "PAYDEMO_SANDBOX_EXECUTABLE must name the paydemo_sandbox binary"
#endif

namespace {

using namespace paydemo;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
  int clients = 8;
  int seconds = 3;
  int held = 500;
  std::string sandboxCpus;
  std::string store = "both";
  int rounds = 3;
};

// What the two stores are compared on.
struct Figures {
  double requestsPerSecond = 0;
  double heldCreateP99 = 0;
};

struct Sandbox {
  pid_t pid = -1;
  std::string dir, baseUrl, caFile;
  int port = 0;
  ServiceCredentials account;
};

bool StartSandbox(const Options& options, bool memoryOnly, Sandbox& s) {
  std::string dirTemplate =
      std::filesystem::temp_directory_path().string() + "/paydemo-bench-XXXXXX";
  if (!::mkdtemp(dirTemplate.data())) return false;
  s.dir = dirTemplate;
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  std::stringstream list(options.sandboxCpus);
  for (std::string cpu; std::getline(list, cpu, ',');) CPU_SET(std::stoi(cpu), &cpus);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  std::string program = PAYDEMO_SANDBOX_EXECUTABLE, listen = "--listen", address = "127.0.0.1:0",
              state = "--state-dir";
  std::string memory = "--memory-only";
  char* argv[] = {program.data(), listen.data(), address.data(),
                  state.data(),   s.dir.data(),  memoryOnly ? memory.data() : nullptr,
                  nullptr};
  const bool pin = !options.sandboxCpus.empty();
  s.pid = ::fork();
  if (s.pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (pin) ::sched_setaffinity(0, sizeof cpus, &cpus);
    ::dup2(out[1], STDOUT_FILENO);
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  char buffer[512];
  pollfd p{out[0], POLLIN, 0};
  while (line.find('\n') == std::string::npos && ::poll(&p, 1, 15000) > 0) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  const auto at = line.find("https://");
  const auto comma = line.find(',', at);
  if (at == std::string::npos || comma == std::string::npos) return false;
  s.baseUrl = line.substr(at, comma - at);
  s.port = std::stoi(s.baseUrl.substr(s.baseUrl.rfind(':') + 1));
  s.caFile = s.dir + "/ca.pem";
  const auto settings = LoadSettings(s.dir + "/paydemo.ini");
  if (!settings.settings) return false;
  s.account = settings.settings->account;
  return true;
}

void StopSandbox(Sandbox& s) {
  if (s.pid > 0) {
    ::kill(s.pid, SIGTERM);
    ::waitpid(s.pid, nullptr, 0);
  }
  std::error_code ec;
  if (!s.dir.empty()) std::filesystem::remove_all(s.dir, ec);
}

long RssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// User + system CPU time of the process so far, in milliseconds.
double CpuMs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::stringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) {
      stime = std::atol(field.c_str());
      break;
    }
  }
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long Threads(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::atol(line.c_str() + 8);
  }
  return -1;
}

class Client {
 public:
  explicit Client(const Sandbox& s) : s_(s), cp_(AnsiCodePage::Default()) {}

  // One request on a fresh connection; the body, or "" on failure.
  std::string Post(std::string_view path, const std::string& body, int readTimeout = 30) const {
    httplib::SSLClient client("127.0.0.1", s_.port);
    client.set_ca_cert_path(s_.caFile.c_str());
    client.enable_server_certificate_verification(true);
    client.set_keep_alive(false);
    client.set_tcp_nodelay(true);
    client.set_connection_timeout(10);
    client.set_read_timeout(readTimeout);
    const auto result =
        client.Post(std::string(path).c_str(), body, "application/x-www-form-urlencoded");
    return result && result->status == 200 ? result->body : std::string();
  }

  std::string Get(const char* path) const {
    httplib::SSLClient client("127.0.0.1", s_.port);
    client.set_ca_cert_path(s_.caFile.c_str());
    client.enable_server_certificate_verification(true);
    const auto result = client.Get(path);
    return result && result->status == 200 ? result->body : std::string();
  }

  std::string Create() const {
    const std::string reply =
        Post(kCreateSessionPath,
             DirectCreateSessionBody(
                 {std::to_string(s_.account.clientid), std::to_string(s_.account.siteid),
                  std::to_string(s_.account.priceid), s_.account.password, "Simple", "SALE", "1.00",
                  "7"},
                 cp_));
    const auto start = reply.find("<sessionid>");
    if (start == std::string::npos) return "";
    const auto end = reply.find("</sessionid>", start);
    return reply.substr(start + 11, end - start - 11);
  }

  std::string Check(const std::string& id, const std::string& wait, const char* forCompleted,
                    int readTimeout = 30) const {
    return Post(kCheckSessionPath,
                DirectCheckSessionBody(std::to_string(s_.account.clientid), s_.account.password, id,
                                       wait, forCompleted, cp_),
                readTimeout);
  }

  std::string Cancel(const std::string& id) const {
    return Post(kCancelSessionPath, CancelSessionBody(std::to_string(s_.account.clientid),
                                                      s_.account.password, id, cp_));
  }

 private:
  const Sandbox& s_;
  const AnsiCodePage& cp_;
};

double Percentile(std::vector<double> ms, double p) {
  if (ms.empty()) return 0;
  std::sort(ms.begin(), ms.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(ms.size() - 1) + 0.5);
  return ms[std::min(index, ms.size() - 1)];
}

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Timings {
  std::mutex mutex;
  std::vector<double> create, check;
  std::atomic<long> failures{0};
};

// Clients creating a session and checking it (wait 0), over and over until `until`.
void CreateAndCheck(const Client& client, Clock::time_point until, Timings& t, bool alsoCheck) {
  std::vector<double> create, check;
  while (Clock::now() < until) {
    auto start = Clock::now();
    const std::string id = client.Create();
    create.push_back(MsSince(start));
    if (id.empty()) {
      ++t.failures;
      continue;
    }
    if (!alsoCheck) continue;
    start = Clock::now();
    if (client.Check(id, "0", "no").find("TIMEOUT") == std::string::npos) ++t.failures;
    check.push_back(MsSince(start));
  }
  std::lock_guard lock(t.mutex);
  t.create.insert(t.create.end(), create.begin(), create.end());
  t.check.insert(t.check.end(), check.begin(), check.end());
}

void Report(const char* what, const std::vector<double>& ms) {
  std::printf("  %-12s %7zu requests   p50 %7.2f ms   p99 %7.2f ms   max %7.2f ms\n", what,
              ms.size(), Percentile(ms, 0.50), Percentile(ms, 0.99),
              ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end()));
}

void RunClients(const Client& client, int clients, int seconds, bool alsoCheck, Timings& t) {
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] { CreateAndCheck(client, until, t, alsoCheck); });
  }
  for (auto& th : threads) th.join();
}

bool RunOne(const Options& options, bool memoryOnly, Figures& figures) {
  Sandbox sandbox;
  if (!StartSandbox(options, memoryOnly, sandbox)) {
    std::fprintf(stderr, "sandbox_load: the sandbox did not start\n");
    StopSandbox(sandbox);
    return false;
  }
  const Client client(sandbox);
  std::printf("== store %s: sandbox at %s, pid %d, CPUs %s; %u CPUs on this machine\n",
              memoryOnly ? "in memory" : "in SQLite", sandbox.baseUrl.c_str(), sandbox.pid,
              options.sandboxCpus.empty() ? "all" : options.sandboxCpus.c_str(),
              std::thread::hardware_concurrency());

  // 1. Throughput.
  {
    Timings t;
    const double cpuBefore = CpuMs(sandbox.pid);
    RunClients(client, options.clients, options.seconds, true, t);
    const double cpu = CpuMs(sandbox.pid) - cpuBefore;
    const double total = static_cast<double>(t.create.size() + t.check.size());
    std::printf("\n%d clients creating and checking sessions for %d s, a connection per request:\n",
                options.clients, options.seconds);
    figures.requestsPerSecond = total / options.seconds;
    std::printf("  %.0f requests/s, %ld failures; sandbox CPU %.2f ms per request\n",
                figures.requestsPerSecond, t.failures.load(), cpu / std::max(1.0, total));
    Report("createsession", t.create);
    Report("checksession", t.check);
  }

  // 2. Held checks.
  std::vector<std::string> ids;
  for (int i = 0; i < options.held; ++i) ids.push_back(client.Create());
  std::this_thread::sleep_for(500ms);  // let the threads of the first part's connections end
  const long rssBefore = RssKiB(sandbox.pid);
  const long threadsBefore = Threads(sandbox.pid);
  std::atomic<int> answered{0}, cancelled{0};
  // When each held check came back, to set against when its session's cancel was answered.
  std::vector<Clock::time_point> returned(ids.size()), cancelDone(ids.size());
  std::vector<std::thread> held;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    held.emplace_back([&, i] {
      const std::string reply = client.Check(ids[i], "120", "yes", 150);
      returned[i] = Clock::now();
      ++answered;
      if (reply.find("<response>Cancel</response>") != std::string::npos) ++cancelled;
    });
  }
  // Held once the sandbox has seen every check arrive.
  const std::set<std::string> heldIds(ids.begin(), ids.end());
  const auto holdStart = Clock::now();
  std::size_t arrived = 0;
  while (Clock::now() - holdStart < 60s) {
    const auto doc = nlohmann::json::parse(client.Get("/dashboard.json"), nullptr, false);
    arrived = 0;
    if (doc.is_object()) {
      for (const auto& s : doc["sessions"]) {
        arrived += heldIds.count(s["sessionid"].get<std::string>()) && !s["checks_ms"].empty();
      }
    }
    if (arrived >= ids.size()) break;
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(300ms);
  const long rssHeld = RssKiB(sandbox.pid);
  const long threadsHeld = Threads(sandbox.pid);
  std::printf("\n%d checks held open (wait 120, waitforcompleted yes): %zu arrived in %.0f ms\n",
              options.held, arrived, MsSince(holdStart));
  std::printf("  sandbox RSS %ld KiB before, %ld KiB held: %.1f KiB per held check\n", rssBefore,
              rssHeld, static_cast<double>(rssHeld - rssBefore) / std::max(1, options.held));
  std::printf("  sandbox threads %ld before, %ld held\n", threadsBefore, threadsHeld);

  {
    Timings t;
    RunClients(client, std::max(1, options.clients / 2), options.seconds, false, t);
    std::printf("  meanwhile %d clients creating sessions for %d s: %ld failures\n",
                std::max(1, options.clients / 2), options.seconds, t.failures.load());
    Report("createsession", t.create);
    const double p99 = Percentile(t.create, 0.99);
    figures.heldCreateP99 = p99;
    std::printf("  createsession p99 %s 50 ms with %d held checks\n",
                p99 < 50 ? "under" : "NOT under", options.held);
  }

  for (std::size_t i = 0; i < ids.size(); ++i) {
    client.Cancel(ids[i]);
    cancelDone[i] = Clock::now();
  }
  for (auto& th : held) th.join();
  std::vector<double> wake;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    wake.push_back(std::chrono::duration<double, std::milli>(returned[i] - cancelDone[i]).count());
  }
  std::printf("  %d of %d held checks answered Cancel; from the cancel's answer to the check's:\n",
              cancelled.load(), answered.load());
  std::printf("  p50 %.2f ms   p99 %.2f ms   max %.2f ms (negative: the check was back first)\n",
              Percentile(wake, 0.5), Percentile(wake, 0.99),
              *std::max_element(wake.begin(), wake.end()));

  StopSandbox(sandbox);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--clients") options.clients = std::atoi(argv[i + 1]);
    if (name == "--seconds") options.seconds = std::atoi(argv[i + 1]);
    if (name == "--held") options.held = std::atoi(argv[i + 1]);
    if (name == "--sandbox-cpus") options.sandboxCpus = argv[i + 1];
    if (name == "--store") options.store = argv[i + 1];
    if (name == "--rounds") options.rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  ::signal(SIGPIPE, SIG_IGN);

  std::vector<double> memoryRps, memoryP99, sqliteRps, sqliteP99;
  for (int round = 0; round < options.rounds; ++round) {
    std::vector<bool> order;  // memory-only first on even rounds
    if (options.store != "sqlite") order.push_back(true);
    if (options.store != "memory") order.push_back(false);
    if (round % 2 == 1) std::reverse(order.begin(), order.end());
    for (const bool memoryOnly : order) {
      Figures figures;
      std::printf("\n-- round %d of %d\n", round + 1, options.rounds);
      if (!RunOne(options, memoryOnly, figures)) return 1;
      (memoryOnly ? memoryRps : sqliteRps).push_back(figures.requestsPerSecond);
      (memoryOnly ? memoryP99 : sqliteP99).push_back(figures.heldCreateP99);
    }
  }
  const auto median = [](const std::vector<double>& v) { return Percentile(v, 0.5); };
  std::printf("\nmedians of %d rounds:\n", options.rounds);
  if (!memoryRps.empty()) {
    std::printf("  in memory: %.0f requests/s, createsession p99 %.2f ms with %d held checks\n",
                median(memoryRps), median(memoryP99), options.held);
  }
  if (!sqliteRps.empty()) {
    std::printf("  in SQLite: %.0f requests/s, createsession p99 %.2f ms with %d held checks\n",
                median(sqliteRps), median(sqliteP99), options.held);
  }
  if (!memoryRps.empty() && !sqliteRps.empty()) {
    std::printf("  SQLite against in memory: %+.1f%% requests/s\n",
                100.0 * (median(sqliteRps) / std::max(1.0, median(memoryRps)) - 1.0));
  }
  return 0;
}
