// What a recording sandbox adds to an exchange: CreateSession against a sandbox directly and
// through a recording sandbox in front of it, in turns in one run, each exchange on a
// connection of its own as the programs make them (libcurl, TLS verified). Prints p50 and p99
// of both and what the proxy adds to each.
//   paydemo_proxy_bench [--rounds N] [--creates N] [--server-cpus LIST] [--client-cpus LIST]

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "bench/sandbox/sandbox_child.h"
#include "core/settings.h"

namespace {

using Clock = std::chrono::steady_clock;

// One running child and what a client needs to reach it. Start fills all three fields; Stop ends
// the process and deletes `dir`, so ca.pem and paydemo.ini, which are read from there, are
// available only between the two calls.
struct Sandbox {
  pid_t pid = -1;
  std::string dir, baseUrl;
};

// Turns "0,2-3" into CPUs 0, 2 and 3. An item without a dash is a range of one, and numbers from
// CPU_SETSIZE up are dropped because the set has no bit for them.
cpu_set_t Cpus(const std::string& list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::stringstream items(list);
  for (std::string item; std::getline(items, item, ',');) {
    const auto dash = item.find('-');
    const int first = std::atoi(item.substr(0, dash).c_str());
    const int last = dash == std::string::npos ? first : std::atoi(item.substr(dash + 1).c_str());
    for (int cpu = first; cpu <= last && cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &set);
  }
  // An empty list means every configured CPU, spelled out because the set is applied to the child
  // as it stands and an empty set is not a valid affinity.
  if (list.empty()) {
    for (long cpu = 0; cpu < ::sysconf(_SC_NPROCESSORS_CONF) && cpu < CPU_SETSIZE; ++cpu) {
      CPU_SET(cpu, &set);
    }
  }
  return set;
}

// A sandbox on `cpus`, with `extra` arguments; its base URL once it serves.
bool Start(const std::string& cpus, std::vector<std::string> extra, Sandbox& s) {
  std::string dir = std::filesystem::temp_directory_path().string() + "/paydemo-proxy-XXXXXX";
  // mkdtemp replaces the X's in the string itself, so `dir` holds the real folder name only after
  // this call.
  if (!::mkdtemp(dir.data())) return false;
  s.dir = dir;
  // Port 0 lets the kernel choose a free port, so two sandboxes can run at once; the chosen one
  // comes back in the base URL.
  std::vector<std::string> args = {PAYDEMO_SANDBOX_EXECUTABLE, "--listen", "127.0.0.1:0",
                                   "--state-dir", s.dir};
  args.insert(args.end(), extra.begin(), extra.end());
  s.baseUrl = paydemo::bench::StartPinnedSandbox(std::move(args), Cpus(cpus), s.pid);
  return !s.baseUrl.empty();
}

void Stop(Sandbox& s) {
  // A pid of -1 must not reach kill, where it would mean every process this user may signal.
  // Waiting for the exit comes before the folder is removed, so the child is no longer using it.
  if (s.pid > 0) {
    ::kill(s.pid, SIGTERM);
    ::waitpid(s.pid, nullptr, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(s.dir, ec);
}

// libcurl may deliver one reply in several pieces, hence the append. Returning anything but the
// full byte count would make the transfer fail.
std::size_t Sink(char* data, std::size_t size, std::size_t n, void* got) {
  static_cast<std::string*>(got)->append(data, size * n);
  return size * n;
}

// Milliseconds of each create, every one on a new connection; empty when one failed.
std::vector<double> Creates(const Sandbox& via, const std::string& body, int n) {
  std::vector<double> ms;
  const std::string url = via.baseUrl + "/soft/createsession.asp";
  const std::string ca = via.dir + "/ca.pem";
  for (int i = 0; i < n; ++i) {
    // A fresh handle has an empty connection cache, which is what forces a new TCP connection and
    // TLS handshake for each create.
    CURL* curl = curl_easy_init();
    std::string got;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
    // libcurl keeps only the pointer here, so `body` has to outlive the transfer.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Sink);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &got);
    curl_easy_setopt(curl, CURLOPT_SSL_EC_CURVES, "X25519:P-256");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    const auto began = Clock::now();
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(curl);
    // An HTTP error status still gives CURLE_OK, so both are tested. One failure discards the
    // times gathered so far, and the caller reads the empty result as a failed run.
    if (rc != CURLE_OK || status != 200) {
      std::fprintf(stderr, "paydemo_proxy_bench: a create via %s failed: %s, status %ld\n",
                   via.baseUrl.c_str(), curl_easy_strerror(rc), status);
      return {};
    }
    // The clock is read after the cleanup, so closing the connection is part of the time, while
    // setting the options is not.
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
  }
  return ms;
}

// Picks a measured value without interpolating: of 400 sorted times, q 0.99 takes index 396 and q
// 0.5 index 200. With 100 or fewer, p99 is the slowest one. `v` must not be empty, since size() -
// 1 would wrap.
double Quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

double Median(std::vector<double> v) { return Quantile(std::move(v), 0.5); }

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5, creates = 400;
  std::string serverCpus, clientCpus;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i], value = argv[i + 1];
    if (name == "--rounds")
      rounds = std::max(1, std::atoi(value.c_str()));
    else if (name == "--creates")
      creates = std::max(10, std::atoi(value.c_str()));
    else if (name == "--server-cpus")
      serverCpus = value;
    else if (name == "--client-cpus")
      clientCpus = value;
    else {
      std::fprintf(stderr,
                   "Usage: paydemo_proxy_bench [--rounds N] [--creates N] [--server-cpus LIST] "
                   "[--client-cpus LIST]\n");
      return 2;
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Sandbox service, proxy;
  if (!Start(serverCpus, {"--memory-only"}, service)) {
    std::fprintf(stderr, "paydemo_proxy_bench: the service sandbox did not start\n");
    return 1;
  }
  // The service has to be up first: its URL, CA file and settings file are all arguments of the
  // proxy.
  if (!Start(serverCpus,
             {"--record-from", service.baseUrl, "--record-ca", service.dir + "/ca.pem",
              "--settings", service.dir + "/paydemo.ini"},
             proxy)) {
    std::fprintf(stderr, "paydemo_proxy_bench: the recording sandbox did not start\n");
    Stop(service);
    return 1;
  }
  if (!clientCpus.empty()) {
    const cpu_set_t set = Cpus(clientCpus);
    ::sched_setaffinity(0, sizeof set, &set);
  }
  // The proxy was given this same settings file, so one body with one account serves both routes.
  const auto settings = paydemo::LoadSettings(service.dir + "/paydemo.ini");
  const auto& a = settings.settings->account;
  const std::string body = "clientid=" + std::to_string(a.clientid) +
                           "&siteid=" + std::to_string(a.siteid) +
                           "&priceid=" + std::to_string(a.priceid) + "&password=" + a.password +
                           "&formname=bench&transtype=SALE&amount=1.00";
  std::printf(
      "CreateSession, a connection each, %d creates a turn, %d rounds in turns; servers on "
      "CPUs %s, client on CPUs %s\n",
      creates, rounds, serverCpus.empty() ? "all" : serverCpus.c_str(),
      clientCpus.empty() ? "all" : clientCpus.c_str());
  std::vector<double> p50Direct, p99Direct, p50Proxy, p99Proxy;
  Creates(service, body, 50);  // warm both: the first handshakes, the proxy's kept connection
  Creates(proxy, body, 50);
  int status = 0;
  for (int round = 1; round <= rounds && status == 0; ++round) {
    // Both routes run within each round, so a slow drift of the machine falls on both alike.
    const auto direct = Creates(service, body, creates);
    const auto proxied = Creates(proxy, body, creates);
    if (direct.empty() || proxied.empty()) {
      status = 1;
      break;
    }
    p50Direct.push_back(Quantile(direct, 0.5));
    p99Direct.push_back(Quantile(direct, 0.99));
    p50Proxy.push_back(Quantile(proxied, 0.5));
    p99Proxy.push_back(Quantile(proxied, 0.99));
    std::printf(
        "  round %d: direct p50 %.3f ms p99 %.3f ms; through the proxy p50 %.3f ms p99 "
        "%.3f ms\n",
        round, p50Direct.back(), p99Direct.back(), p50Proxy.back(), p99Proxy.back());
  }
  // Taking the median of the per-round quantiles keeps one disturbed round from deciding the
  // result. With direct 2.0 ms and proxied 2.6 ms at p50, it prints 1.30x and 0.600 ms added.
  if (status == 0) {
    const double d50 = Median(p50Direct), d99 = Median(p99Direct), r50 = Median(p50Proxy),
                 r99 = Median(p99Proxy);
    std::printf(
        "medians: direct p50 %.3f ms p99 %.3f ms; through the proxy p50 %.3f ms (%.2fx) "
        "p99 %.3f ms (%.2fx); the proxy adds %.3f ms at p50 (goal: at most 1 ms), %.3f ms "
        "at p99\n",
        d50, d99, r50, r50 / d50, r99, r99 / d99, r50 - d50, r99 - d99);
  }
  // The proxy is stopped first, while the service behind it is still running.
  Stop(proxy);
  Stop(service);
  curl_global_cleanup();
  return status;
}
