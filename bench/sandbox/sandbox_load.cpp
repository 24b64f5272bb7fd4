// Load on a real paydemo_sandbox process over TLS on loopback, in three parts:
//  1. concurrent clients creating and checking sessions for a few seconds, once with a
//     connection per request (as the programs' PostForm does) and once with kept-alive
//     connections: requests per second and p50/p99 latency of each operation;
//  2. many connections that trickle a byte every 2 s, held while a few clients create
//     sessions: whether those are served, and how fast;
//  3. many checks held open at once: the sandbox's memory per held check, whether createsession
//     still answers quickly meanwhile, and how fast the held checks come back once their
//     sessions are cancelled.
// Figures are printed; nothing is asserted.
//
//   sandbox_load [--clients N] [--seconds S] [--trickle N] [--held N] [--sandbox-cpus LIST]
//                [--sandbox PATH] [--parts throughput,trickle,held]
//
// --sandbox-cpus pins the sandbox (not the clients) to the given CPUs, e.g. "0,1" to see how it
// does with two cores; --sandbox runs another build of paydemo_sandbox, to set two side by side.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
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
#include "tests/support/raw_tls_client.h"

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
  int trickle = 2048;
  int held = 10000;
  std::string sandboxCpus;
  std::string program = PAYDEMO_SANDBOX_EXECUTABLE;
  std::string parts = "throughput,trickle,held";
  bool memoryOnly = false;  // the sandbox keeps its state in memory only, for comparison
  bool Wants(const char* part) const { return parts.find(part) != std::string::npos; }
};

struct Sandbox {
  pid_t pid = -1;
  std::string dir, baseUrl, caFile;
  int port = 0;
  ServiceCredentials account;
};

bool StartSandbox(const Options& options, Sandbox& s) {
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
  std::string program = options.program, listen = "--listen", address = "127.0.0.1:0",
              state = "--state-dir", memory = "--memory-only";
  char* argv[] = {program.data(), listen.data(), address.data(),
                  state.data(),   s.dir.data(),  options.memoryOnly ? memory.data() : nullptr,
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
  // `keepAlive`: every request of this client on one connection, made again when it ends.
  explicit Client(const Sandbox& s, bool keepAlive = false)
      : s_(s), cp_(AnsiCodePage::Default()), keepAlive_(keepAlive) {}

  // One request; the body, or "" on failure.
  std::string Post(std::string_view path, const std::string& body, int readTimeout = 30) const {
    std::unique_ptr<httplib::SSLClient> fresh;
    httplib::SSLClient* client = kept_.get();
    if (!client) {
      fresh = std::make_unique<httplib::SSLClient>("127.0.0.1", s_.port);
      client = fresh.get();
      client->set_ca_cert_path(s_.caFile.c_str());
      client->enable_server_certificate_verification(true);
      client->set_keep_alive(keepAlive_);
      client->set_tcp_nodelay(true);
      client->set_connection_timeout(10);
      client->set_read_timeout(readTimeout);
      if (keepAlive_) kept_ = std::move(fresh);
    }
    const auto result =
        client->Post(std::string(path).c_str(), body, "application/x-www-form-urlencoded");
    if (result && result->status == 200) return result->body;
    // The first failure of the run says what went wrong; the rest are only counted.
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) {
      std::printf("  (first failure: %s)\n",
                  result ? ("status " + std::to_string(result->status)).c_str()
                         : httplib::to_string(result.error()).c_str());
    }
    return std::string();
  }

  std::string Get(const std::string& path) const {
    httplib::SSLClient client("127.0.0.1", s_.port);
    client.set_ca_cert_path(s_.caFile.c_str());
    client.enable_server_certificate_verification(true);
    const auto result = client.Get(path.c_str());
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
  const bool keepAlive_;
  mutable std::unique_ptr<httplib::SSLClient> kept_;
};

double Percentile(std::vector<double> ms, double p) {
  if (ms.empty()) return 0;
  std::sort(ms.begin(), ms.end());
  const auto index = static_cast<std::size_t>(std::lround(p * static_cast<double>(ms.size() - 1)));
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
  // A short pause after a failure, so that a refusing sandbox is not counted a million times.
  const auto failed = [&] {
    ++t.failures;
    std::this_thread::sleep_for(10ms);
  };
  std::vector<double> create, check;
  while (Clock::now() < until) {
    auto start = Clock::now();
    const std::string id = client.Create();
    create.push_back(MsSince(start));
    if (id.empty()) {
      failed();
      continue;
    }
    if (!alsoCheck) continue;
    start = Clock::now();
    if (client.Check(id, "0", "no").find("TIMEOUT") == std::string::npos) failed();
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

void RunClients(const Sandbox& sandbox, bool keepAlive, int clients, int seconds, bool alsoCheck,
                Timings& t) {
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(clients));
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      const Client client(sandbox, keepAlive);
      CreateAndCheck(client, until, t, alsoCheck);
    });
  }
  for (auto& th : threads) th.join();
}

using paydemo::testing::RawTlsClient;

// `count` raw TLS connections, made by a few threads at once; failed ones are left out.
std::vector<std::unique_ptr<RawTlsClient>> Connections(const Sandbox& sandbox, int count,
                                                       const std::string& first) {
  std::vector<std::unique_ptr<RawTlsClient>> all(static_cast<std::size_t>(count));
  std::atomic<int> next{0};
  std::vector<std::thread> makers;
  makers.reserve(8);
  for (int m = 0; m < 8; ++m) {
    makers.emplace_back([&] {
      for (int i = next++; i < count; i = next++) {
        auto c = RawTlsClient::Connect(sandbox.port);
        if (c && c->Send(first)) all[static_cast<std::size_t>(i)] = std::move(c);
      }
    });
  }
  for (auto& m : makers) m.join();
  std::erase(all, nullptr);
  return all;
}

// The IDs of sessions whose checks the sandbox has seen arrive, from every page of the
// dashboard's JSON.
std::size_t ChecksArrived(const Client& client, const std::set<std::string>& ids) {
  std::set<std::string> seen;
  for (int page = 1; page < 1000; ++page) {
    const auto doc = nlohmann::json::parse(
        client.Get("/dashboard.json?page=" + std::to_string(page)), nullptr, false);
    if (!doc.is_object() || doc["sessions"].empty()) break;
    for (const auto& s : doc["sessions"]) {
      const std::string id = s["sessionid"].get<std::string>();
      if (ids.count(id) && !s["checks_ms"].empty()) seen.insert(id);
    }
    if (!doc.contains("pages") || page >= doc["pages"].get<int>()) break;
  }
  return seen.size();
}

}  // namespace

// A failed run may end in std::terminate: it prints what went wrong, and no figure is owed.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--clients") options.clients = std::atoi(argv[i + 1]);
    if (name == "--seconds") options.seconds = std::atoi(argv[i + 1]);
    if (name == "--trickle") options.trickle = std::atoi(argv[i + 1]);
    if (name == "--held") options.held = std::atoi(argv[i + 1]);
    if (name == "--sandbox-cpus") options.sandboxCpus = argv[i + 1];
    if (name == "--sandbox") options.program = argv[i + 1];
    if (name == "--parts") options.parts = argv[i + 1];
    if (name == "--store") options.memoryOnly = std::string_view(argv[i + 1]) == "memory";
  }
  ::signal(SIGPIPE, SIG_IGN);
  // Thousands of connections need as many descriptors here.
  if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }

  Sandbox sandbox;
  if (!StartSandbox(options, sandbox)) {
    std::fprintf(stderr, "sandbox_load: the sandbox did not start\n");
    StopSandbox(sandbox);
    return 1;
  }
  const Client client(sandbox);
  std::printf("sandbox %s at %s, pid %d, CPUs %s; %u CPUs on this machine\n",
              options.program.c_str(), sandbox.baseUrl.c_str(), sandbox.pid,
              options.sandboxCpus.empty() ? "all" : options.sandboxCpus.c_str(),
              std::thread::hardware_concurrency());

  // 1. Throughput.
  if (options.Wants("throughput")) {
    for (const bool keepAlive : {false, true}) {
      Timings t;
      const double cpuBefore = CpuMs(sandbox.pid);
      RunClients(sandbox, keepAlive, options.clients, options.seconds, true, t);
      const double cpu = CpuMs(sandbox.pid) - cpuBefore;
      const double total = static_cast<double>(t.create.size() + t.check.size());
      std::printf("\n%d clients creating and checking sessions for %d s, %s:\n", options.clients,
                  options.seconds,
                  keepAlive ? "kept-alive connections" : "a connection per request");
      std::printf("  %.0f requests/s, %ld failures; sandbox CPU %.2f ms per request\n",
                  total / options.seconds, t.failures.load(), cpu / std::max(1.0, total));
      Report("createsession", t.create);
      Report("checksession", t.check);
    }
  }

  // 2. Trickling connections: a header line and then one byte every 2 s from each.
  if (options.Wants("trickle")) {
    const auto started = Clock::now();
    auto slow = Connections(sandbox, options.trickle, "GET / HTTP/1.1\r\nX-Slow: ");
    std::printf("\n%zu of %d trickling connections open after %.0f ms\n", slow.size(),
                options.trickle, MsSince(started));
    std::atomic<bool> done{false};
    std::atomic<long> ended{0};
    std::thread trickle([&] {
      while (!done) {
        for (auto& c : slow) {
          if (c && !c->Send("x")) {
            c.reset();
            ++ended;
          }
        }
        for (int i = 0; i < 20 && !done; ++i) std::this_thread::sleep_for(100ms);
      }
    });
    Timings t;
    const int seconds = std::min(options.seconds, 6);  // while every one of them is still held
    RunClients(sandbox, false, 4, seconds, false, t);
    std::printf("  meanwhile 4 clients creating sessions for %d s: %ld failures\n", seconds,
                t.failures.load());
    Report("createsession", t.create);
    const double p99 = Percentile(t.create, 0.99);
    std::printf("  createsession p99 %s 100 ms with %zu trickling connections\n",
                p99 < 100 ? "under" : "NOT under", slow.size());
    // The header deadline ends them; count how many the sandbox has closed some time later.
    while (MsSince(started) < 16000) std::this_thread::sleep_for(200ms);
    done = true;
    trickle.join();
    std::size_t open = 0;
    for (auto& c : slow) {
      bool closed = false;
      if (c) c->ReadAll(1ms, &closed);
      open += c && !closed;
    }
    std::printf("  %zu of them still open %.0f s after they began\n", open,
                MsSince(started) / 1000);
  }

  // 3. Held checks, each on its own raw connection.
  if (options.Wants("held")) {
    std::vector<std::string> ids;
    {
      const Client kept(sandbox, true);
      for (int i = 0; i < options.held; ++i) ids.push_back(kept.Create());
    }
    std::erase(ids, std::string());
    std::this_thread::sleep_for(500ms);
    const long rssBefore = RssKiB(sandbox.pid);
    const long threadsBefore = Threads(sandbox.pid);
    const auto holdStart = Clock::now();
    std::vector<std::unique_ptr<RawTlsClient>> held(ids.size());
    {
      std::atomic<std::size_t> next{0};
      std::vector<std::thread> makers;
      makers.reserve(8);
      for (int m = 0; m < 8; ++m) {
        makers.emplace_back([&] {
          for (std::size_t i = next++; i < ids.size(); i = next++) {
            const std::string body = DirectCheckSessionBody(
                std::to_string(sandbox.account.clientid), sandbox.account.password, ids[i], "120",
                "yes", AnsiCodePage::Default());
            auto c = RawTlsClient::Connect(sandbox.port);
            if (c && c->Send("POST /soft/checksession.asp HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Content-Type: application/x-www-form-urlencoded\r\n"
                             "Content-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body)) {
              held[i] = std::move(c);
            }
          }
        });
      }
      for (auto& m : makers) m.join();
    }
    const std::set<std::string> heldIds(ids.begin(), ids.end());
    std::size_t arrived = 0;
    while (Clock::now() - holdStart < 120s) {
      arrived = ChecksArrived(client, heldIds);
      if (arrived >= ids.size()) break;
      std::this_thread::sleep_for(200ms);
    }
    std::this_thread::sleep_for(300ms);
    const long rssHeld = RssKiB(sandbox.pid);
    const long threadsHeld = Threads(sandbox.pid);
    std::printf("\n%zu checks held open (wait 120, waitforcompleted yes): %zu arrived in %.0f ms\n",
                ids.size(), arrived, MsSince(holdStart));
    std::printf("  sandbox RSS %ld KiB before, %ld KiB held: %.1f KiB per held check\n", rssBefore,
                rssHeld,
                static_cast<double>(rssHeld - rssBefore) /
                    static_cast<double>(std::max<std::size_t>(1, arrived)));
    std::printf("  sandbox threads %ld before, %ld held\n", threadsBefore, threadsHeld);

    {
      Timings t;
      RunClients(sandbox, false, 4, options.seconds, false, t);
      std::printf(
          "  meanwhile 4 clients creating sessions for %d s: %ld failures (each new "
          "session past the cap ends the oldest held one)\n",
          options.seconds, t.failures.load());
      Report("createsession", t.create);
      const double p99 = Percentile(t.create, 0.99);
      std::printf("  createsession p99 %s 50 ms with %zu held checks\n",
                  p99 < 50 ? "under" : "NOT under", arrived);
    }

    // Cancelled on one kept-alive connection, so that the last are cancelled long before their
    // checks' 120 s run out.
    const Client canceller(sandbox, true);
    std::vector<double> wake;
    std::size_t cancelled = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (!held[i]) continue;
      const auto start = Clock::now();
      const std::string cancel = canceller.Cancel(ids[i]);
      if (cancel.find("Success") == std::string::npos) continue;  // gone past the cap
      const std::string answer = held[i]->ReadAnswer(5s);
      if (answer.find("<response>Cancel</response>") != std::string::npos) {
        ++cancelled;
        wake.push_back(MsSince(start));
      }
    }
    std::printf(
        "  %zu held checks answered Cancel; from sending the cancel to the check's "
        "answer:\n",
        cancelled);
    std::printf("  p50 %.2f ms   p99 %.2f ms\n", Percentile(wake, 0.5), Percentile(wake, 0.99));
  }

  StopSandbox(sandbox);
  return 0;
}
