// Load on a real paydemo_sandbox process over TLS on loopback, in these parts:
//  1. concurrent clients creating and checking sessions for a few seconds, once with a
//     connection per request (as the programs' PostForm does) and once with kept-alive
//     connections: requests per second and p50/p99 latency of each operation;
//  2. many connections that trickle a byte every 2 s, held while a few clients create
//     sessions: whether those are served, and how fast;
//  3. many checks held open at once: the sandbox's memory per held check, whether createsession
//     still answers quickly meanwhile, and how fast the held checks come back once their
//     sessions are cancelled;
//  4. newcomers: new clients' connect + handshake + answer while many kept-alive clients ask
//     without pause;
//  5. unread: clients that ask for the request log's HAR and never read it, and the sandbox's
//     memory while they wait and after they left;
//  6. nginx: the same CreateSession and CheckSession requests against the sandbox and against
//     nginx serving their replies with the same certificate and key exchange on the same CPUs,
//     in turns in one run, kept-alive and with a connection per request, in one table;
//  8. stores: a sandbox on the in-memory store and one on the SQLite store, side by side on the
//     same CPUs, creating and checking on kept-alive connections in turns for five rounds: the
//     medians of each, and the SQLite store's rate and createsession p99 against the memory's;
//  9. probes: GET /healthz beside GET / (the dashboard) on kept-alive connections, in turns for
//     five rounds: the medians of each and the probe's rate and p99 against the page's;
// 10. stop: SIGTERM with 1,000 checks held, how long until the process has ended;
// 11. connections: a connection per request (TCP, TLS handshake, one createsession) on this
//     build, on the same with a connection fault armed for another address, and on --baseline,
//     in turns for five rounds: connections per second and the sandbox's CPU per connection;
// 12. checks: the integration report's checks on and off (--without-checks), two sandboxes of
//     this build side by side, creating and checking on kept-alive connections in turns for five
//     rounds: the rate and createsession p99 with the checks against without;
// 13. report: with 10,000 findings in the report (sessions left unasked past their 10 minutes),
//     GET /report.json's first page beside GET /requests.json's, in turns for five rounds;
//  7. wal: a long run of the durable store: --creates sessions on kept-alive connections at
//     full speed, the write-ahead log's largest size meanwhile, and after each quarter how long
//     a SIGTERM takes and how long a new sandbox on the same folder takes to serve; at the end
//     the same after a kill -9.
// Figures are printed; nothing is asserted. --help prints the usage.
//
// --server-cpus pins the sandbox and nginx to the given CPUs, e.g. "0,1" to see how they do with
// two cores, and --client-cpus pins this program's clients; when the two share CPUs, the clients
// take CPU from the server they measure, and the output says so. --sandbox runs another build of
// paydemo_sandbox, to set two side by side.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <boost/program_options.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "bench/sandbox/sandbox_child.h"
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
namespace po = boost::program_options;
using namespace std::chrono_literals;

// Said beside every goal, so that a run's output can be read without the goals at hand.
const char* Verdict(bool met) { return met ? "met" : "not met"; }

// The option table below prints the rest of the usage.
constexpr const char* kSynopsis =
    "Usage: paydemo_sandbox_load [--clients N] [--seconds S] [--trickle N] [--held N]\n"
    "                            [--kept N] [--unread N] [--store memory|sqlite]\n"
    "                            [--server-cpus LIST] [--client-cpus LIST]\n"
    "                            [--sandbox PATH] [--parts LIST]\n"
    "                            [--creates N]\n"
    "\n"
    "Puts load on a paydemo_sandbox process over TLS on loopback and prints figures.\n"
    "\n";

struct Options {
  int clients = 8;
  int seconds = 3;
  int trickle = 2048;
  int held = 10000;
  int kept = 1000;
  int unread = 200;
  std::string sandboxCpus;  // the servers': the sandbox's and nginx's
  std::string clientCpus;
  std::string program = PAYDEMO_SANDBOX_EXECUTABLE;
  std::string baseline;  // the connections part's build to compare with; "" for none
  std::string parts = "throughput,trickle,held";
  bool memoryOnly = false;     // the sandbox keeps its state in memory only, for comparison
  bool withoutChecks = false;  // the sandbox runs no integration checks, for comparison
  long creates = 200000;       // of the long run
  bool Wants(const char* part) const { return parts.find(part) != std::string::npos; }
};

struct Sandbox {
  pid_t pid = -1;
  std::string dir, baseUrl, caFile;
  int port = 0;
  ServiceCredentials account;
};

// "0,1" or "2-5,8"; empty when the list is empty or malformed.
std::vector<int> CpuList(const std::string& list) {
  std::vector<int> cpus;
  std::stringstream items(list);
  for (std::string item; std::getline(items, item, ',');) {
    const auto dash = item.find('-');
    int first = -1, last = -1;
    const auto number = [](std::string_view text, int& out) {
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
      return ec == std::errc() && end == text.data() + text.size() && out >= 0 && out < CPU_SETSIZE;
    };
    if (dash == std::string::npos
            ? !number(item, first) || !number(item, last)
            : !number(std::string_view(item).substr(0, dash), first) ||
                  !number(std::string_view(item).substr(dash + 1), last) || last < first) {
      return {};
    }
    for (int cpu = first; cpu <= last; ++cpu) cpus.push_back(cpu);
  }
  return cpus;
}

const char* CpuText(const std::string& list) { return list.empty() ? "all" : list.c_str(); }

// Whether the clients may run on a CPU of the servers'.
bool Shared(const Options& options) {
  const auto servers = CpuList(options.sandboxCpus), clients = CpuList(options.clientCpus);
  if (servers.empty() || clients.empty()) return true;
  return std::any_of(servers.begin(), servers.end(), [&](int cpu) {
    return std::find(clients.begin(), clients.end(), cpu) != clients.end();
  });
}

// The servers' CPUs, or every CPU of the machine when none are given: a child of this program
// would otherwise inherit the clients' CPUs.
cpu_set_t ServerCpuSet(const Options& options) {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const auto list = CpuList(options.sandboxCpus);
  if (list.empty()) {
    for (long cpu = 0; cpu < ::sysconf(_SC_NPROCESSORS_CONF) && cpu < CPU_SETSIZE; ++cpu) {
      CPU_SET(cpu, &cpus);
    }
  }
  for (const int cpu : list) CPU_SET(cpu, &cpus);
  return cpus;
}

// In a new state folder, or again on `s.dir` when it is set.
bool StartSandbox(const Options& options, Sandbox& s) {
  if (s.dir.empty()) {
    std::string dirTemplate =
        std::filesystem::temp_directory_path().string() + "/paydemo-bench-XXXXXX";
    if (!::mkdtemp(dirTemplate.data())) return false;
    s.dir = dirTemplate;
  }
  const cpu_set_t cpus = ServerCpuSet(options);

  std::vector<std::string> args{options.program, "--listen", "127.0.0.1:0", "--state-dir", s.dir};
  if (options.memoryOnly) args.emplace_back("--memory-only");
  if (options.withoutChecks) args.emplace_back("--without-checks");
  s.baseUrl = bench::StartPinnedSandbox(std::move(args), cpus, s.pid);
  if (s.baseUrl.empty()) return false;
  s.port = std::stoi(s.baseUrl.substr(s.baseUrl.rfind(':') + 1));
  s.caFile = s.dir + "/ca.pem";
  const auto settings = LoadSettings(s.dir + "/paydemo.ini");
  if (!settings.settings) return false;
  s.account = settings.settings->account;
  return true;
}

// Ends a server this program started, and removes its folder.
void StopServer(pid_t pid, int signal, const std::string& dir) {
  if (pid > 0) {
    ::kill(pid, signal);
    ::waitpid(pid, nullptr, 0);
  }
  std::error_code ec;
  if (!dir.empty()) std::filesystem::remove_all(dir, ec);
}

void StopSandbox(Sandbox& s) { StopServer(s.pid, SIGTERM, s.dir); }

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

// What every TCP socket of the machine holds in the kernel, from /proc/net/sockstat.
long TcpMemoryKiB() {
  std::ifstream stat("/proc/net/sockstat");
  for (std::string line; std::getline(stat, line);) {
    const auto at = line.find(" mem ");
    if (line.rfind("TCP:", 0) == 0 && at != std::string::npos) {
      return std::atol(line.c_str() + at + 5) * ::sysconf(_SC_PAGESIZE) / 1024;
    }
  }
  return -1;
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
    // Kept also without keep-alive: each request then has a connection of its own, under the one
    // TLS context and trust store that a real client would keep.
    if (!kept_) {
      kept_ = std::make_unique<httplib::SSLClient>("127.0.0.1", s_.port);
      kept_->set_ca_cert_path(s_.caFile.c_str());
      kept_->enable_server_certificate_verification(true);
      kept_->set_keep_alive(keepAlive_);
      kept_->set_tcp_nodelay(true);
      kept_->set_connection_timeout(10);
      // The programs' key exchange groups, not the machine's settings: with P-384 first, every
      // handshake would cost the client a P-384 key that the server (and nginx) turn down for
      // X25519 a round trip later, and the client's CPUs would bound the rates compared.
      SSL_CTX_set1_groups_list(kept_->ssl_context(), "X25519:P-256");
    }
    httplib::SSLClient* client = kept_.get();
    client->set_read_timeout(readTimeout);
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

// How many checks the sandbox holds now, from its metrics; -1 when they cannot be read. Cheaper
// to ask than the dashboard's pages, which list every session.
long HeldNow(const Client& client) {
  constexpr std::string_view kGauge = "\npaydemo_sandbox_held_checks ";
  const std::string metrics = client.Get("/metrics");
  const auto at = metrics.find(kGauge);
  return at == std::string::npos ? -1 : std::atol(metrics.c_str() + at + kGauge.size());
}

std::string RawPost(std::string_view path, const std::string& body, bool close = false) {
  return "POST " + std::string(path) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
         (close ? "Connection: close\r\n" : "") + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// `kept` raw connections asking `request` without pause until `done`, over a few threads: each
// sends on all of its connections, then reads every answer, and connects again where the
// server ended one.
std::vector<std::thread> KeepBusy(int port, int kept, const std::string& request,
                                  std::atomic<bool>& done, std::atomic<long>& answered) {
  constexpr int kThreads = 16;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    const int mine = kept / kThreads + (t < kept % kThreads ? 1 : 0);
    threads.emplace_back([&done, &answered, request, port, mine] {
      std::vector<std::unique_ptr<RawTlsClient>> conns(static_cast<std::size_t>(mine));
      while (!done) {
        for (auto& c : conns) {
          if (!c) c = RawTlsClient::Connect(port, "127.0.0.1", 10s);
          if (c && !c->Send(request)) c.reset();
        }
        for (auto& c : conns) {
          if (!c) continue;
          const std::string answer = c->ReadAnswer(10s);
          if (RawTlsClient::Status(answer) == 200) ++answered;
          const auto connection = RawTlsClient::Header(answer, "connection");
          if (!RawTlsClient::Status(answer) || (connection && *connection == "close")) c.reset();
        }
      }
    });
  }
  return threads;
}

// nginx serving fixed replies over TLS with the sandbox's own certificate and key exchange, with
// its own configuration in a folder of its own, as an unprivileged user when started by root.
struct Nginx {
  pid_t pid = -1;
  std::string dir;
  int port = 0;
};

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

bool Listening(int port, std::chrono::milliseconds within) {
  const auto until = Clock::now() + within;
  while (Clock::now() < until) {
    if (RawTlsClient::Connect(port, "127.0.0.1", 1s)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// `replies`: each path's reply, taken as it is when it holds none of $ ' \ (nginx reads $ as a
// variable and ' ends the text), and as a plain one of the same length otherwise.
bool StartNginx(const Sandbox& sandbox, const Options& options,
                const std::vector<std::pair<std::string_view, std::string>>& replies, Nginx& n) {
  const char* program = "/usr/sbin/nginx";
  if (::access(program, X_OK) != 0) {
    std::printf("\nnginx: %s is not installed (Debian's nginx-light)\n", program);
    return false;
  }
  std::string dirTemplate =
      std::filesystem::temp_directory_path().string() + "/paydemo-bench-nginx-XXXXXX";
  if (!::mkdtemp(dirTemplate.data())) return false;
  n.dir = dirTemplate;
  std::filesystem::copy_file(sandbox.dir + "/server.pem", n.dir + "/server.pem");
  std::filesystem::copy_file(sandbox.dir + "/server.key", n.dir + "/server.key");
  n.port = FreePort();
  const int workers = static_cast<int>(CpuList(options.sandboxCpus).size());
  std::ofstream conf(n.dir + "/nginx.conf");
  conf << "daemon off;\nmaster_process on;\nworker_processes "
       << (workers > 0 ? std::to_string(workers) : std::string("auto")) << ";\npid " << n.dir
       << "/nginx.pid;\nerror_log " << n.dir << "/error.log warn;\n"
       << "events { worker_connections 16384; }\n"
       << "http {\n  access_log off;\n  keepalive_requests 1000;\n  keepalive_timeout 5s;\n";
  for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    conf << "  " << temp << "_temp_path " << n.dir << "/" << temp << ";\n";
  }
  conf << "  server {\n    listen 127.0.0.1:" << n.port << " ssl reuseport;\n"
       << "    ssl_certificate " << n.dir << "/server.pem;\n"
       << "    ssl_certificate_key " << n.dir << "/server.key;\n"
       << "    ssl_protocols TLSv1.2 TLSv1.3;\n    ssl_session_tickets off;\n"
       << "    ssl_session_cache off;\n    ssl_ecdh_curve X25519:prime256v1;\n";
  for (const auto& [path, reply] : replies) {
    std::string fixed = reply;
    if (fixed.find_first_of("$'\\") != std::string::npos) fixed = std::string(reply.size(), 'x');
    conf << "    location = " << path << " { default_type \"text/xml\"; return 200 '" << fixed
         << "'; }\n";
  }
  conf << "  }\n}\n";
  conf.close();
  const bool root = ::geteuid() == 0;
  constexpr uid_t kNobody = 65534;
  if (root) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(n.dir)) {
      if (::chown(entry.path().c_str(), kNobody, kNobody) != 0) return false;
    }
    if (::chown(n.dir.c_str(), kNobody, kNobody) != 0) return false;
  }
  const cpu_set_t cpus = ServerCpuSet(options);
  const std::string prefix = n.dir + "/", error = n.dir + "/error.log",
                    config = n.dir + "/nginx.conf";
  n.pid = ::fork();
  if (n.pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::sched_setaffinity(0, sizeof cpus, &cpus);
    if (root &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      ::_exit(126);
    }
    ::execl(program, program, "-p", prefix.c_str(), "-e", error.c_str(), "-c", config.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (!Listening(n.port, 5s)) {
    std::ifstream log(error);
    std::printf("\nnginx did not start:\n%s\n",
                std::string(std::istreambuf_iterator<char>(log), {}).c_str());
    return false;
  }
  return true;
}

void StopNginx(Nginx& n) { StopServer(n.pid, SIGQUIT, n.dir); }  // SIGQUIT: a graceful stop

// CPU time of nginx so far: its master's and its workers'.
double NginxCpuMs(const Nginx& n) {
  double ms = CpuMs(n.pid);
  std::ifstream children("/proc/" + std::to_string(n.pid) + "/task/" + std::to_string(n.pid) +
                         "/children");
  for (pid_t child = 0; children >> child;) ms += CpuMs(child);
  return ms;
}

// Requests per second of `clients` clients posting `body` to `path` for `seconds`.
double FixedRate(const Sandbox& target, bool keepAlive, int clients, int seconds,
                 std::string_view path, const std::string& body, long* failures) {
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  std::atomic<long> done{0}, failed{0};
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(clients));
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      const Client client(target, keepAlive);
      while (Clock::now() < until) {
        if (client.Post(path, body).empty()) {
          ++failed;
        } else {
          ++done;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  if (failures) *failures += failed;
  return static_cast<double>(done) / seconds;
}

double Median(std::vector<double> values) { return Percentile(std::move(values), 0.5); }

// A check of each session held open (wait 120, waitforcompleted yes), each on a connection of its
// own, made by 8 threads; a null entry for one that could not be sent.
std::vector<std::unique_ptr<RawTlsClient>> HoldChecks(const Sandbox& sandbox,
                                                      const std::vector<std::string>& ids) {
  std::vector<std::unique_ptr<RawTlsClient>> held(ids.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> makers;
  makers.reserve(8);
  for (int m = 0; m < 8; ++m) {
    makers.emplace_back([&] {
      for (std::size_t i = next++; i < ids.size(); i = next++) {
        const std::string body = DirectCheckSessionBody(std::to_string(sandbox.account.clientid),
                                                        sandbox.account.password, ids[i], "120",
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
  return held;
}

// SIGTERM, and the milliseconds until the process has ended; the state folder stays.
double StopTakesMs(Sandbox& s) {
  const auto start = Clock::now();
  ::kill(s.pid, SIGTERM);
  ::waitpid(s.pid, nullptr, 0);
  s.pid = -1;
  return MsSince(start);
}

// GETs of `path` on kept-alive connections for `seconds`, for the probes (9) and the report (13):
// requests per second, and each answer's time in `ms`.
double GetRate(const Sandbox& target, int clients, int seconds, const std::string& path,
               std::vector<double>& ms, long* failures) {
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::atomic<long> done{0}, failed{0};
  std::mutex mutex;
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(clients));
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      std::vector<double> mine;
      std::unique_ptr<RawTlsClient> c;
      while (Clock::now() < until) {
        if (!c) c = RawTlsClient::Connect(target.port, "127.0.0.1", 10s);
        const auto start = Clock::now();
        const std::string answer = c && c->Send(request) ? c->ReadAnswer(10s) : "";
        if (RawTlsClient::Status(answer) != 200) {
          ++failed;
          c.reset();
          continue;
        }
        mine.push_back(MsSince(start));
        ++done;
        // The sandbox ends a connection after its thousandth request.
        const auto connection = RawTlsClient::Header(answer, "connection");
        if (connection && *connection == "close") c.reset();
      }
      const std::lock_guard lock(mutex);
      ms.insert(ms.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  if (failures) *failures += failed;
  return static_cast<double>(done) / seconds;
}

void ProbesBesideThePage(const Options& options, const Sandbox& sandbox) {
  constexpr int kRounds = 5;
  std::vector<double> rates[2], p99s[2];  // [probe]
  long failures = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (const bool probe : {false, true}) {
      std::vector<double> ms;
      rates[probe].push_back(GetRate(sandbox, options.clients, options.seconds,
                                     probe ? "/healthz" : "/", ms, &failures));
      p99s[probe].push_back(Percentile(ms, 0.99));
    }
  }
  std::printf(
      "\nGET /healthz beside GET / (the dashboard, empty store), %d kept-alive clients, %d s "
      "each, %d rounds in turns, %ld failures (medians):\n",
      options.clients, options.seconds, kRounds, failures);
  for (const bool probe : {false, true}) {
    std::printf("  %-10s %8.0f requests/s   p99 %6.2f ms\n", probe ? "/healthz" : "/",
                Median(rates[probe]), Median(p99s[probe]));
  }
  const double rate = Median(rates[1]) / std::max(1.0, Median(rates[0]));
  const double p99 = Median(p99s[1]) / std::max(1e-9, Median(p99s[0]));
  std::printf(
      "  /healthz against /: rate %.2fx (goal at least 1): %s, p99 %.2fx (goal at most 1): %s\n",
      rate, Verdict(rate >= 1.0), p99, Verdict(p99 <= 1.0));
}

// 8. The durable store against the in-memory one, each in a sandbox of its own.
void StoresSideBySide(const Options& options) {
  constexpr int kRounds = 5;
  Sandbox sandboxes[2];  // [sqlite]
  bool started = true;
  for (const bool sqlite : {false, true}) {
    Options o = options;
    o.memoryOnly = !sqlite;
    started = started && StartSandbox(o, sandboxes[sqlite]);
  }
  if (!started) {
    std::fprintf(stderr, "sandbox_load: the sandboxes of the stores part did not start\n");
  } else {
    std::vector<double> rates[2], p99s[2], p50s[2], cpu[2];
    long failures = 0;
    for (int round = 0; round < kRounds; ++round) {
      for (const bool sqlite : {false, true}) {
        Timings t;
        const double cpuBefore = CpuMs(sandboxes[sqlite].pid);
        RunClients(sandboxes[sqlite], true, options.clients, options.seconds, true, t);
        const double total = static_cast<double>(t.create.size() + t.check.size());
        rates[sqlite].push_back(total / options.seconds);
        p50s[sqlite].push_back(Percentile(t.create, 0.50));
        p99s[sqlite].push_back(Percentile(t.create, 0.99));
        cpu[sqlite].push_back((CpuMs(sandboxes[sqlite].pid) - cpuBefore) / std::max(1.0, total));
        failures += t.failures.load();
      }
    }
    std::printf(
        "\nthe in-memory and the SQLite store, %d clients creating and checking on kept-alive "
        "connections, %d s each, %d rounds in turns, %ld failures (medians):\n",
        options.clients, options.seconds, kRounds, failures);
    for (const bool sqlite : {false, true}) {
      std::printf(
          "  %-7s %7.0f requests/s   createsession p50 %5.2f ms  p99 %5.2f ms   sandbox CPU "
          "%.3f ms per request\n",
          sqlite ? "sqlite" : "memory", Median(rates[sqlite]), Median(p50s[sqlite]),
          Median(p99s[sqlite]), Median(cpu[sqlite]));
    }
    const double rate = Median(rates[1]) / std::max(1.0, Median(rates[0]));
    const double p99 = Median(p99s[1]) / std::max(0.001, Median(p99s[0]));
    std::printf(
        "  sqlite/memory: rate %.2fx (goal 0.90x or more): %s, createsession p99 %.2fx (goal "
        "1.50x or less): %s\n",
        rate, Verdict(rate >= 0.90), p99, Verdict(p99 <= 1.50));
  }
  for (auto& s : sandboxes) StopSandbox(s);
}

// Arms a connection fault for an address no client of this program has, for good: the sandbox
// then looks up the armed faults for every connection it accepts.
bool ArmFaultElsewhere(const Sandbox& s) {
  std::ifstream tokenFile(s.dir + "/control-token");
  std::string token;
  std::getline(tokenFile, token);
  httplib::SSLClient client("127.0.0.1", s.port);
  client.set_ca_cert_path(s.caFile.c_str());
  client.enable_server_certificate_verification(true);
  const auto result = client.Post("/control/scenarios", {{"Authorization", "Bearer " + token}},
                                  R"({"fault": "tcp_reset", "from": "127.0.0.9", "count": 100000})",
                                  "application/json");
  return result && result->status == 201;
}

// 11. A connection per request with no connection fault for it: this build, the same with a
// fault armed for another address, and (--baseline) another build, five rounds in turns.
void ConnectionsSideBySide(const Options& options) {
  constexpr int kRounds = 5;
  const char* names[] = {"this build", "a fault armed for another address", "baseline"};
  const int kinds = options.baseline.empty() ? 2 : 3;
  Sandbox sandboxes[3];
  bool started = true;
  for (int k = 0; k < kinds; ++k) {
    Options o = options;
    o.memoryOnly = true;
    if (k == 2) o.program = options.baseline;
    started = started && StartSandbox(o, sandboxes[k]);
  }
  started = started && ArmFaultElsewhere(sandboxes[1]);
  if (!started) {
    std::fprintf(stderr, "sandbox_load: the sandboxes of the connections part did not start\n");
  } else {
    std::vector<double> rates[3], cpu[3];
    long failures = 0;
    for (int round = 0; round < kRounds; ++round) {
      for (int k = 0; k < kinds; ++k) {
        Timings t;
        const double cpuBefore = CpuMs(sandboxes[k].pid);
        RunClients(sandboxes[k], false, options.clients, options.seconds, false, t);
        const double total = static_cast<double>(t.create.size() + t.check.size());
        rates[k].push_back(total / options.seconds);
        cpu[k].push_back((CpuMs(sandboxes[k].pid) - cpuBefore) / std::max(1.0, total));
        failures += t.failures.load();
      }
    }
    std::printf(
        "\na connection (TCP, TLS handshake, one createsession) per request, %d clients, %d s "
        "each, %d rounds in turns, memory store, %ld failures (medians):\n",
        options.clients, options.seconds, kRounds, failures);
    for (int k = 0; k < kinds; ++k) {
      std::printf("  %-34s %7.0f connections/s   sandbox CPU %.3f ms per connection\n", names[k],
                  Median(rates[k]), Median(cpu[k]));
    }
    for (int k = 1; k < kinds; ++k) {
      std::printf(
          "  this build against %s: rate %.3fx, CPU per connection %.3fx (goal: within 3%%)\n",
          k == 1 ? "itself with a fault armed elsewhere" : "the baseline",
          Median(rates[0]) / std::max(1.0, Median(rates[k])),
          Median(cpu[0]) / std::max(1e-9, Median(cpu[k])));
    }
  }
  for (auto& s : sandboxes) StopSandbox(s);
}

// 12. This build with its integration checks and without, each in a sandbox of its own.
void ChecksSideBySide(const Options& options) {
  constexpr int kRounds = 5;
  Sandbox sandboxes[2];  // [with checks]
  bool started = true;
  for (const bool checks : {false, true}) {
    Options o = options;
    o.withoutChecks = !checks;
    started = started && StartSandbox(o, sandboxes[checks]);
  }
  if (!started) {
    std::fprintf(stderr, "sandbox_load: the sandboxes of the checks part did not start\n");
  } else {
    std::vector<double> rates[2], p99s[2], p50s[2];
    long failures = 0;
    for (int round = 0; round < kRounds; ++round) {
      // Each goes first in turn: what one leaves for its store's threads to write meanwhile
      // falls on the other's run.
      for (const bool second : {false, true}) {
        const bool checks = (round % 2 == 0) == second;
        Timings t;
        RunClients(sandboxes[checks], true, options.clients, options.seconds, true, t);
        rates[checks].push_back(static_cast<double>(t.create.size() + t.check.size()) /
                                options.seconds);
        p50s[checks].push_back(Percentile(t.create, 0.50));
        p99s[checks].push_back(Percentile(t.create, 0.99));
        failures += t.failures.load();
      }
    }
    std::printf(
        "\nthe integration checks on and off (--without-checks), %s store, %d clients creating "
        "and checking on kept-alive connections, %d s each, %d rounds in turns (each first in "
        "turn), %ld failures (medians):\n",
        options.memoryOnly ? "memory" : "sqlite", options.clients, options.seconds, kRounds,
        failures);
    for (const bool checks : {false, true}) {
      std::printf("  %-8s %7.0f requests/s   createsession p50 %5.2f ms  p99 %5.2f ms\n",
                  checks ? "checks" : "without", Median(rates[checks]), Median(p50s[checks]),
                  Median(p99s[checks]));
    }
    const double rate = Median(rates[1]) / std::max(1.0, Median(rates[0]));
    const double p99 = Median(p99s[1]) / std::max(0.001, Median(p99s[0]));
    std::printf(
        "  with/without: rate %.2fx (goal 0.95x or more): %s, createsession p99 %.2fx (goal "
        "1.05x or less): %s\n",
        rate, Verdict(rate >= 0.95), p99, Verdict(p99 <= 1.05));
  }
  for (auto& s : sandboxes) StopSandbox(s);
}

// 13. The report's first page beside the request log's, with 10,000 findings to page through.
void ReportBesideTheLog(const Options& options) {
  constexpr int kRounds = 5;
  constexpr int kFindings = 10000;
  Options o = options;
  o.memoryOnly = true;  // the store's sessions are what the findings are about, not its disk
  Sandbox sandbox;
  if (!StartSandbox(o, sandbox)) {
    std::fprintf(stderr, "sandbox_load: the sandbox of the report part did not start\n");
    StopSandbox(sandbox);
    return;
  }
  // Sessions created and never asked about again; 11 minutes later each is a finding.
  std::atomic<int> made{0};
  std::vector<std::thread> creators;
  creators.reserve(static_cast<std::size_t>(options.clients));
  for (int i = 0; i < options.clients; ++i) {
    creators.emplace_back([&] {
      const Client client(sandbox, true);
      while (made++ < kFindings) client.Create();
    });
  }
  for (auto& c : creators) c.join();
  std::ifstream tokenFile(sandbox.dir + "/control-token");
  std::string token;
  std::getline(tokenFile, token);
  const std::string body = R"({"advance_minutes": 11})";
  auto control = RawTlsClient::Connect(sandbox.port, "127.0.0.1", 10s);
  const bool moved =
      control &&
      control->Send(
          "POST /control/clock HTTP/1.1\r\nHost: 127.0.0.1\r\n"
          "Content-Type: application/json\r\nAuthorization: Bearer " +
          token + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body) &&
      RawTlsClient::Status(control->ReadAnswer(10s)) == 200;
  const auto report = nlohmann::json::parse(Client(sandbox).Get("/report.json"), nullptr, false);
  const long findings = report.is_object() ? report.value("total", 0L) : 0;
  if (!moved || findings < kFindings) {
    std::fprintf(stderr, "sandbox_load: the report part made %ld findings of %d\n", findings,
                 kFindings);
  }
  std::vector<double> rates[2], p50s[2], p99s[2];  // [report]
  long failures = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (const bool isReport : {false, true}) {
      std::vector<double> ms;
      rates[isReport].push_back(GetRate(sandbox, options.clients, options.seconds,
                                        isReport ? "/report.json" : "/requests.json", ms,
                                        &failures));
      p50s[isReport].push_back(Percentile(ms, 0.50));
      p99s[isReport].push_back(Percentile(ms, 0.99));
    }
  }
  std::printf(
      "\nthe first page of /report.json (%ld findings) beside /requests.json's (1,000 entries), "
      "%d kept-alive clients, %d s each, %d rounds in turns, %ld failures (medians):\n",
      findings, options.clients, options.seconds, kRounds, failures);
  for (const bool isReport : {false, true}) {
    std::printf("  %-14s %7.0f requests/s   p50 %6.2f ms   p99 %6.2f ms\n",
                isReport ? "/report.json" : "/requests.json", Median(rates[isReport]),
                Median(p50s[isReport]), Median(p99s[isReport]));
  }
  const double p50 = Median(p50s[1]) / std::max(0.001, Median(p50s[0]));
  std::printf("  /report.json against /requests.json: p50 %.2fx (goal 2x or less): %s\n", p50,
              Verdict(p50 <= 2.0));
  StopSandbox(sandbox);
}

// 7. The long run of the durable store, in quarters.
void StoreOverTime(const Options& options, Sandbox& sandbox) {
  std::printf(
      "\n%ld creates on %d kept-alive connections, the sandbox stopped (SIGTERM) and"
      " started again after each quarter:\n",
      options.creates, options.clients);
  std::atomic<bool> sampling{true};
  std::atomic<std::uintmax_t> largest{0};
  std::thread sampler([&] {
    while (sampling) {
      std::error_code ec;
      const auto size = std::filesystem::file_size(sandbox.dir + "/sandbox.db-wal", ec);
      if (!ec && size > largest) largest = size;
      std::this_thread::sleep_for(20ms);
    }
  });
  for (int quarter = 1; quarter <= 4; ++quarter) {
    std::atomic<long> left{options.creates / 4}, failures{0};
    std::vector<double> ms;
    std::mutex msMutex;
    const auto start = Clock::now();
    std::vector<std::thread> clients;
    clients.reserve(static_cast<std::size_t>(options.clients));
    for (int i = 0; i < options.clients; ++i) {
      clients.emplace_back([&] {
        const Client client(sandbox, true);
        std::vector<double> mine;
        while (left-- > 0) {
          const auto began = Clock::now();
          if (client.Create().empty()) ++failures;
          mine.push_back(MsSince(began));
        }
        std::lock_guard lock(msMutex);
        ms.insert(ms.end(), mine.begin(), mine.end());
      });
    }
    for (auto& c : clients) c.join();
    const double seconds = MsSince(start) / 1000;
    const double stopMs = StopTakesMs(sandbox);
    const auto restart = Clock::now();
    if (!StartSandbox(options, sandbox)) {
      std::printf("  the sandbox did not start again\n");
      break;
    }
    std::printf(
        "  quarter %d: %.0f creates/s, p99 %.2f ms, %ld failures; WAL at most %.1f MiB;"
        " SIGTERM took %.0f ms, a restart %.0f ms\n",
        quarter, static_cast<double>(ms.size()) / seconds, Percentile(ms, 0.99), failures.load(),
        static_cast<double>(largest.load()) / (1 << 20), stopMs, MsSince(restart));
  }
  ::kill(sandbox.pid, SIGKILL);
  ::waitpid(sandbox.pid, nullptr, 0);
  const auto restart = Clock::now();
  if (StartSandbox(options, sandbox)) {
    std::printf("  after a kill -9, a restart %.0f ms\n", MsSince(restart));
  }
  sampling = false;
  sampler.join();
  std::printf("  WAL at most %.1f MiB through the run (bound: 64 MiB)\n",
              static_cast<double>(largest.load()) / (1 << 20));
}

// 10. SIGTERM while --held checks (at most 1,000 here) are held: how long until the process has
// ended, and how many of the checks heard "The sandbox is stopping" first, in five rounds on a
// new sandbox each.
void StopWithHeldChecks(const Options& options) {
  const int count = std::min(options.held, 1000);
  std::vector<double> took, told;
  for (int round = 0; round < 5; ++round) {
    Sandbox s;
    if (!StartSandbox(options, s)) {
      std::printf("  the sandbox did not start\n");
      StopSandbox(s);
      return;
    }
    std::vector<std::string> ids;
    {
      const Client kept(s, true);
      for (int i = 0; i < count; ++i) ids.push_back(kept.Create());
    }
    std::erase(ids, std::string());
    auto held = HoldChecks(s, ids);
    const std::set<std::string> heldIds(ids.begin(), ids.end());
    const Client client(s);
    const auto until = Clock::now() + 60s;
    while (ChecksArrived(client, heldIds) < ids.size() && Clock::now() < until) {
      std::this_thread::sleep_for(100ms);
    }
    took.push_back(StopTakesMs(s));
    std::size_t stopping = 0;
    for (auto& c : held) {
      if (c && c->ReadAnswer(2s).find("The sandbox is stopping") != std::string::npos) ++stopping;
    }
    told.push_back(static_cast<double>(stopping));
    StopSandbox(s);  // its folder
  }
  std::printf(
      "\nSIGTERM with %d held checks, five rounds: until the process ended median %.0f ms "
      "(min %.0f, max %.0f); checks answered \"stopping\" median %.0f\n",
      count, Median(took), *std::min_element(took.begin(), took.end()),
      *std::max_element(took.begin(), took.end()), Median(told));
}

// 1. Throughput.
void Throughput(const Options& options, const Sandbox& sandbox) {
  for (const bool keepAlive : {false, true}) {
    Timings t;
    const double cpuBefore = CpuMs(sandbox.pid);
    RunClients(sandbox, keepAlive, options.clients, options.seconds, true, t);
    const double cpu = CpuMs(sandbox.pid) - cpuBefore;
    const double total = static_cast<double>(t.create.size() + t.check.size());
    std::printf("\n%d clients creating and checking sessions for %d s, %s:\n", options.clients,
                options.seconds, keepAlive ? "kept-alive connections" : "a connection per request");
    std::printf("  %.0f requests/s, %ld failures; sandbox CPU %.2f ms per request\n",
                total / options.seconds, t.failures.load(), cpu / std::max(1.0, total));
    Report("createsession", t.create);
    Report("checksession", t.check);
  }
}

// 2. Trickling connections: a header line and then one byte every 2 s from each.
void Trickling(const Options& options, const Sandbox& sandbox) {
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
  std::printf("  %zu of them still open %.0f s after they began\n", open, MsSince(started) / 1000);
}

// 3. Held checks, each on its own raw connection.
void HeldChecks(const Options& options, const Sandbox& sandbox, const Client& client) {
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
  std::vector<std::unique_ptr<RawTlsClient>> held = HoldChecks(sandbox, ids);
  const double sentMs = MsSince(holdStart);
  // Timed by the sandbox's count of held checks; which of them arrived, by the dashboard once.
  while (Clock::now() - holdStart < 120s &&
         HeldNow(client) <
             static_cast<long>(std::count_if(held.begin(), held.end(),
                                             [](const auto& c) { return c != nullptr; }))) {
    std::this_thread::sleep_for(20ms);
  }
  const double arrivedMs = MsSince(holdStart);
  const std::set<std::string> heldIds(ids.begin(), ids.end());
  const std::size_t arrived = ChecksArrived(client, heldIds);
  std::this_thread::sleep_for(300ms);
  const long rssHeld = RssKiB(sandbox.pid);
  const long threadsHeld = Threads(sandbox.pid);
  std::printf("\n%zu checks held open (wait 120, waitforcompleted yes): %zu arrived in %.0f ms\n",
              ids.size(), arrived, arrivedMs);
  std::printf("  every one connected and sent in %.0f ms\n", sentMs);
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

// 4. Newcomers while kept-alive clients ask without pause.
void Newcomers(const Options& options, const Sandbox& sandbox, const Client& client) {
  const std::string id = client.Create();
  const std::string body =
      DirectCheckSessionBody(std::to_string(sandbox.account.clientid), sandbox.account.password, id,
                             "0", "no", AnsiCodePage::Default());
  std::atomic<bool> done{false};
  std::atomic<long> answered{0};
  auto busy =
      KeepBusy(sandbox.port, options.kept, RawPost(kCheckSessionPath, body), done, answered);
  std::this_thread::sleep_for(3s);  // all of them connected and asking
  const long answeredBefore = answered;
  std::vector<double> ms;
  long failures = 0;
  const auto until = Clock::now() + std::chrono::seconds(std::max(options.seconds, 5));
  const auto started = Clock::now();
  while (Clock::now() < until) {
    const auto start = Clock::now();
    auto c = RawTlsClient::Connect(sandbox.port, "127.0.0.2", 30s);
    const bool ok = c && c->Send(RawPost(kCheckSessionPath, body, true)) &&
                    RawTlsClient::Status(c->ReadAnswer(30s)) == 200;
    if (ok) {
      ms.push_back(MsSince(start));
    } else {
      ++failures;
    }
    std::this_thread::sleep_for(20ms);
  }
  const double keptRate =
      static_cast<double>(answered - answeredBefore) / (MsSince(started) / 1000);
  done = true;
  for (auto& t : busy) t.join();
  std::printf(
      "\n%d kept-alive clients checking without pause (%.0f requests/s); meanwhile a new "
      "client every 20 ms, %ld failures:\n",
      options.kept, keptRate, failures);
  Report("connect+TLS+answer", ms);
  std::printf("  newcomer p99 %s 100 ms with %d kept-alive clients busy\n",
              Percentile(ms, 0.99) < 100 ? "under" : "NOT under", options.kept);
}

// 5. Clients that ask for the HAR of the request log and never read it.
void Unread(const Options& options, const Sandbox& sandbox, const Client& client) {
  {
    // A full page of the log with 16 KiB bodies makes the HAR as large as it gets.
    const Client kept(sandbox, true);
    const std::string body =
        DirectCreateSessionBody(
            {std::to_string(sandbox.account.clientid), std::to_string(sandbox.account.siteid),
             std::to_string(sandbox.account.priceid), sandbox.account.password, "Simple", "SALE",
             "1.00", "7"},
            AnsiCodePage::Default()) +
        "&junk=" + std::string(16 * 1024, 'j');
    for (int i = 0; i < 100; ++i) kept.Post(kCreateSessionPath, body);
  }
  const std::size_t harSize = client.Get("/requests.har").size();
  std::this_thread::sleep_for(500ms);
  const long rssBefore = RssKiB(sandbox.pid);
  const long tcpBefore = TcpMemoryKiB();
  auto unread =
      Connections(sandbox, options.unread, "GET /requests.har HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  std::this_thread::sleep_for(3s);
  const long rssHeld = RssKiB(sandbox.pid);
  const long tcpHeld = TcpMemoryKiB();
  unread.clear();
  std::this_thread::sleep_for(3s);
  const long rssAfter = RssKiB(sandbox.pid);
  std::printf("\n%d clients asking for the HAR (%zu KiB) and never reading it:\n", options.unread,
              harSize / 1024);
  std::printf(
      "  sandbox RSS %ld KiB before, %ld KiB while they wait, %ld KiB 3 s after they "
      "left\n",
      rssBefore, rssHeld, rssAfter);
  std::printf("  the kernel's TCP buffers (the whole machine's) %+ld KiB while they wait\n",
              tcpHeld - tcpBefore);
}

// 6. nginx as the peer: the same CreateSession and CheckSession, the sandbox and nginx in
// turns, three rounds.
void AgainstNginx(const Options& options, const Sandbox& sandbox, const Client& client) {
  const std::string createBody = DirectCreateSessionBody(
      {std::to_string(sandbox.account.clientid), std::to_string(sandbox.account.siteid),
       std::to_string(sandbox.account.priceid), sandbox.account.password, "Simple", "SALE", "1.00",
       "7"},
      AnsiCodePage::Default());
  const std::string createReply = client.Post(kCreateSessionPath, createBody);
  const std::string id = client.Create();
  const std::string checkBody =
      DirectCheckSessionBody(std::to_string(sandbox.account.clientid), sandbox.account.password, id,
                             "0", "no", AnsiCodePage::Default());
  const std::string checkReply = client.Post(kCheckSessionPath, checkBody);
  struct Operation {
    const char* name;
    std::string_view path;
    const std::string& body;
  };
  const Operation operations[] = {{"CreateSession", kCreateSessionPath, createBody},
                                  {"CheckSession", kCheckSessionPath, checkBody}};
  Nginx nginx;
  if (StartNginx(sandbox, options,
                 {{kCreateSessionPath, createReply}, {kCheckSessionPath, checkReply}}, nginx)) {
    Sandbox peer = sandbox;
    peer.port = nginx.port;
    constexpr int kRounds = 3;
    std::vector<double> rates[2][2][2], cpu[2][2][2];  // [operation][keepAlive][nginx]
    long failures = 0;
    for (int round = 0; round < kRounds; ++round) {
      for (int op = 0; op < 2; ++op) {
        for (const bool keepAlive : {true, false}) {
          for (const bool isNginx : {false, true}) {
            const auto serverCpu = [&] { return isNginx ? NginxCpuMs(nginx) : CpuMs(sandbox.pid); };
            const double cpuBefore = serverCpu();
            const double rate =
                FixedRate(isNginx ? peer : sandbox, keepAlive, options.clients, options.seconds,
                          operations[op].path, operations[op].body, &failures);
            rates[op][keepAlive][isNginx].push_back(rate);
            cpu[op][keepAlive][isNginx].push_back((serverCpu() - cpuBefore) /
                                                  std::max(1.0, rate * options.seconds));
          }
        }
      }
    }
    StopNginx(nginx);
    std::printf(
        "\nthe same requests against the sandbox (%s store) and nginx serving their replies, "
        "%d clients, %d s each, %d rounds in turns, %ld failures (medians; CPU is the "
        "server's, per request):\n",
        options.memoryOnly ? "memory" : "sqlite", options.clients, options.seconds, kRounds,
        failures);
    std::printf("  server CPUs %s, client CPUs %s%s\n", CpuText(options.sandboxCpus),
                CpuText(options.clientCpus), Shared(options) ? " (shared: not a fair peer)" : "");
    std::printf("  %-14s %-16s %9s %9s %9s %9s %7s %6s  %s\n", "operation", "connections",
                "sandbox/s", "CPU ms", "nginx/s", "CPU ms", "ratio", "goal", "verdict");
    for (int op = 0; op < 2; ++op) {
      for (const bool keepAlive : {true, false}) {
        const double mine = Median(rates[op][keepAlive][0]);
        const double theirs = Median(rates[op][keepAlive][1]);
        // Kept-alive creates against nginx's fixed reply: what the store costs shows.
        double goal = 0.95;
        if (keepAlive) goal = op == 0 ? (options.memoryOnly ? 0.35 : 0.25) : 0;
        char goalText[16] = "-";
        if (goal > 0) std::snprintf(goalText, sizeof goalText, "%.2f", goal);
        const double ratio = mine / std::max(1.0, theirs);
        std::printf("  %-14s %-16s %9.0f %9.3f %9.0f %9.3f %7.2f %6s  %s\n", operations[op].name,
                    keepAlive ? "kept-alive" : "one per request", mine,
                    Median(cpu[op][keepAlive][0]), theirs, Median(cpu[op][keepAlive][1]), ratio,
                    goalText, goal > 0 ? Verdict(ratio >= goal) : "-");
      }
    }
  } else {
    StopNginx(nginx);
  }
}

// The values of the command line, each refused in words that say what it wants. A repeated
// option takes its last value.
template <class T>
struct WholeNumber {
  T value{};
};
struct CpuListText {
  std::string value;
};
struct StoreName {
  bool memoryOnly = false;
};
struct Text {
  std::string value;
};

po::error_with_option_name Refused(const char* wants, const std::string& value) {
  po::error_with_option_name error(wants);
  error.set_substitute("value", value);
  return error;
}

// Found by Boost.Program_options through the value's type; the option's name is filled in
// where the message says %canonical_option%.
template <class T>
void validate(boost::any& v, const std::vector<std::string>& tokens, WholeNumber<T>*, int) {
  const std::string& text = po::validators::get_single_string(tokens);
  T number{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec != std::errc() || end != text.data() + text.size() || number < 0) {
    throw Refused("%canonical_option% wants a whole number, not %value%", text);
  }
  v = WholeNumber<T>{number};
}

void validate(boost::any& v, const std::vector<std::string>& tokens, CpuListText*, int) {
  const std::string& text = po::validators::get_single_string(tokens);
  if (CpuList(text).empty())
    throw Refused("%canonical_option% wants CPUs such as 0,1 or 2-3", text);
  v = CpuListText{text};
}

void validate(boost::any& v, const std::vector<std::string>& tokens, StoreName*, int) {
  const std::string& text = po::validators::get_single_string(tokens);
  if (text != "memory" && text != "sqlite") {
    throw Refused("%canonical_option% wants memory or sqlite, not %value%", text);
  }
  v = StoreName{text == "memory"};
}

void validate(boost::any& v, const std::vector<std::string>& tokens, Text*, int) {
  v = Text{po::validators::get_single_string(tokens)};
}

// An option whose value, once read, goes to `field`.
template <class Value, class Field>
po::typed_value<Value>* Into(Field& field, const char* valueName) {
  return po::value<Value>()->value_name(valueName)->notifier([&field](const Value& read) {
    if constexpr (std::is_same_v<Value, StoreName>) {
      field = read.memoryOnly;
    } else {
      field = read.value;
    }
  });
}

// Every option with its help text; the defaults are those of Options.
po::options_description OptionTable(Options& o) {
  po::options_description table("", 100, 70);
  // clang-format off
  table.add_options()
      ("parts", Into<Text>(o.parts, "LIST"),
       "comma-separated, of: throughput trickle held newcomers unread nginx wal stores probes "
       "stop connections checks report (default throughput,trickle,held)")
      ("clients", Into<WholeNumber<int>>(o.clients, "N"),
       "clients of the throughput and nginx parts (default 8)")
      ("seconds", Into<WholeNumber<int>>(o.seconds, "S"), "how long each of them runs (default 3)")
      ("trickle", Into<WholeNumber<int>>(o.trickle, "N"),
       "connections that trickle a byte every 2 s (default 2048)")
      ("held", Into<WholeNumber<int>>(o.held, "N"), "checks held open at once (default 10000)")
      ("kept", Into<WholeNumber<int>>(o.kept, "N"),
       "kept-alive clients asking without pause while newcomers connect (default 1000)")
      ("unread", Into<WholeNumber<int>>(o.unread, "N"),
       "clients that ask for the HAR and never read it (default 200)")
      ("creates", Into<WholeNumber<long>>(o.creates, "N"),
       "creates of the wal part's long run (default 200000)")
      ("store", Into<StoreName>(o.memoryOnly, "memory|sqlite"),
       "the sandbox's store (default sqlite)")
      ("server-cpus", Into<CpuListText>(o.sandboxCpus, "LIST"),
       "pin the sandbox (and nginx) to these CPUs, e.g. 0,1 (--sandbox-cpus is the same)")
      ("client-cpus", Into<CpuListText>(o.clientCpus, "LIST"),
       "pin the clients (this program) to these CPUs, e.g. 2,3")
      ("sandbox", Into<Text>(o.program, "PATH"), "another build of paydemo_sandbox")
      ("baseline", Into<Text>(o.baseline, "PATH"),
       "the connections part also measures this build of paydemo_sandbox")
      ("help,h", "show this text");
  // clang-format on
  return table;
}

int UsageError(const std::string& why, const po::options_description& table) {
  std::fprintf(stderr, "paydemo_sandbox_load: %s\n\n%s", why.c_str(), kSynopsis);
  std::cerr << table;
  return 2;
}

// The options read into `options`; a code to end with instead when there is nothing to run.
std::optional<int> ReadOptions(int argc, char** argv, Options& options) {
  const po::options_description table = OptionTable(options);
  po::options_description hidden;
  hidden.add_options()("sandbox-cpus", Into<CpuListText>(options.sandboxCpus, "LIST"));
  po::options_description all;
  all.add(table).add(hidden);
  po::variables_map read;
  try {
    // Only whole option names, as the usage gives them, and no word that is not an option's.
    po::store(
        po::command_line_parser(argc, argv)
            .options(all)
            .positional(po::positional_options_description())
            .style(po::command_line_style::unix_style ^ po::command_line_style::allow_guessing)
            .run(),
        read);
    if (read.count("help")) {
      std::fputs(kSynopsis, stdout);
      std::cout << table;
      return 0;
    }
    po::notify(read);
  } catch (const po::invalid_command_line_syntax& e) {
    if (e.kind() == po::invalid_syntax::missing_parameter) {
      return UsageError(e.get_option_name() + " needs a value", table);
    }
    return UsageError(e.what(), table);
  } catch (const po::unknown_option& e) {
    return UsageError("unknown argument: " + e.get_option_name(), table);
  } catch (const po::error& e) {
    return UsageError(e.what(), table);
  }
  return std::nullopt;
}

// Thousands of connections, and the clients' CPUs; false when they cannot be had.
bool PrepareThisProcess(const Options& options) {
  ::signal(SIGPIPE, SIG_IGN);
  // Thousands of connections need as many descriptors here.
  if (rlimit files{}; ::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }

  // The clients' CPUs, for every thread made from here on; the servers set their own.
  if (!options.clientCpus.empty()) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    for (const int cpu : CpuList(options.clientCpus)) CPU_SET(cpu, &cpus);
    if (::sched_setaffinity(0, sizeof cpus, &cpus) != 0) {
      std::fprintf(stderr, "sandbox_load: cannot run on CPUs %s\n", options.clientCpus.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

// A failed run may end in std::terminate: it prints what went wrong, and no figure is owed.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
  Options options;
  if (const std::optional<int> end = ReadOptions(argc, argv, options)) return *end;
  if (!PrepareThisProcess(options)) return 1;

  Sandbox sandbox;
  if (!StartSandbox(options, sandbox)) {
    std::fprintf(stderr, "sandbox_load: the sandbox did not start\n");
    StopSandbox(sandbox);
    return 1;
  }
  const Client client(sandbox);
  std::printf(
      "sandbox %s at %s, pid %d, CPUs %s; the clients' CPUs %s%s; %u CPUs on this machine\n",
      options.program.c_str(), sandbox.baseUrl.c_str(), sandbox.pid, CpuText(options.sandboxCpus),
      CpuText(options.clientCpus),
      Shared(options) ? " (shared with the server: its figures include the clients' load)" : "",
      std::thread::hardware_concurrency());

  if (options.Wants("throughput")) Throughput(options, sandbox);
  if (options.Wants("trickle")) Trickling(options, sandbox);
  if (options.Wants("held")) HeldChecks(options, sandbox, client);
  if (options.Wants("newcomers")) Newcomers(options, sandbox, client);
  if (options.Wants("unread")) Unread(options, sandbox, client);
  if (options.Wants("nginx")) AgainstNginx(options, sandbox, client);
  // 7. The durable store over a long run.
  if (options.Wants("wal")) StoreOverTime(options, sandbox);

  // 8. The two stores side by side.
  if (options.Wants("stores")) StoresSideBySide(options);

  // 9. The health probe beside the dashboard.
  if (options.Wants("probes")) ProbesBesideThePage(options, sandbox);

  // 10. A stop with checks held.
  if (options.Wants("stop")) StopWithHeldChecks(options);

  // 11. Connections with no connection fault for them, against a baseline build.
  if (options.Wants("connections")) ConnectionsSideBySide(options);

  // 12. The integration checks on and off.
  if (options.Wants("checks")) ChecksSideBySide(options);

  // 13. The report's first page beside the request log's.
  if (options.Wants("report")) ReportBesideTheLog(options);

  StopSandbox(sandbox);
  return 0;
}
