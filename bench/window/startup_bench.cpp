// Start-up of the POS Emulator window, whole processes: time from the start of the process to
// its first painted frame, and peak memory, for each program's window beside a bare Qt Widgets
// window with the same controls (a, the floor), the window with the process's shared OpenGL
// context made at start (c, as WebEngine would have it) and the same window with WebEngine
// linked in and its view made at start (b, the naive design); then the same after the first
// delivery to the embedded browser, made as the operator makes it: the embedded browser's
// button, a service call, the page. The call is held 0 ms (nothing to do the browser's start
// under) and 100 ms (a service on the network). The bare window is also started with each thing the
// programs load before they paint, to tell what each of them costs. Runs take turns so that
// drift hits every variant alike; medians.
// Usage: paydemo_window_startup_bench <folder of the harnesses> [runs]

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

struct Sample {
  double startMs = 0, deliverMs = 0;
  double peakMib = 0, treeMib = 0;
};

// Starts `argv`, reads its report line, waits for it to end.
std::optional<Sample> RunOnce(const std::vector<std::string>& argv) {
  int out[2];
  if (pipe(out) != 0) return std::nullopt;
  const std::int64_t started = MonotonicNs();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    // WebEngine reports its set-up on standard error; the figures are what matters here.
    if (!std::getenv("PAYDEMO_BENCH_VERBOSE")) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, STDERR_FILENO);
    }
    close(out[0]);
    close(out[1]);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  long long painted = 0, delivered = 0;
  long peak = 0, tree = 0;
  const size_t at = text.find("painted_ns=");
  if (at == std::string::npos ||
      std::sscanf(text.c_str() + at, "painted_ns=%lld delivered_ns=%lld peak_kib=%ld tree_kib=%ld",
                  &painted, &delivered, &peak, &tree) != 4) {
    std::fprintf(stderr, "%s: no report (status %d; PAYDEMO_BENCH_VERBOSE=1 shows why): %s\n",
                 argv[0].c_str(), status, text.c_str());
    return std::nullopt;
  }
  Sample sample;
  sample.startMs = (painted - started) / 1e6;
  sample.deliverMs = delivered ? (delivered - started) / 1e6 : 0;
  sample.peakMib = peak / 1024.0;
  sample.treeMib = tree / 1024.0;
  return sample;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Variant {
  std::string label, harness, program;
  bool deliver;
  std::vector<std::string> extra = {};
  int callMs = 0;
  std::vector<Sample> samples = {};
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <folder of the harnesses> [runs]\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;

  // The harnesses go through RunPosProgram, which reads the settings: a throwaway file.
  char dir[] = "/tmp/paydemo_window_bench.XXXXXX";
  if (!mkdtemp(dir)) return 1;
  const std::string settings = std::string(dir) + "/paydemo.ini";
  const std::string page = std::string(dir) + "/page.html";
  std::ofstream(settings)
      << "[service]\nbase_url = https://127.0.0.1:9\n[account]\nclient_id = 1032\n"
         "site_id = 228226448\nprice_id = 74\npassword = 123456\n";
  std::ofstream(page) << "<html><head><title>Payment page</title></head><body><form>"
                         "<input name='card'><button>Pay</button></form></body></html>";
  chmod(settings.c_str(), 0600);
  setenv("PAYDEMO_CONFIG", settings.c_str(), 1);
  const std::string pageUrl = "file://" + page;

  const std::string harness = "paydemo_window_startup_harness";
  const std::string bare = harness + "_bare", eager = harness + "_eager_gl",
                    linked = harness + "_linked";
  const char* kBare = "(a) bare Qt Widgets window";
  const char* kEager = "(c) OpenGL context at start";
  const char* kLinked = "(b) WebEngine linked in";
  const int callLengths[] = {0, 100};
  // "paydemo_direct, first delivery, call 0 ms" and the like; (c) names the program alone.
  const auto delivery = [](const std::string& who, int callMs) {
    return who + ", first delivery, call " + std::to_string(callMs) + " ms";
  };
  const struct {
    const char* label;
    const char* with;
  } loads[] = {{"(a) + libcurl and its libraries", "--with=curl"},
               {"(a) + OpenSSL (in libcurl's libraries)", "--with=openssl"},
               {"(a) + libxml2 and its libraries", "--with=xml"},
               {"(a) + the settings' code page", "--with=codepage"}};
  std::vector<Variant> variants;
  for (const char* program : {"direct", "object"})
    variants.push_back({std::string("paydemo_") + program + " window", harness, program, false});
  variants.push_back({kBare, bare, "direct", false});
  for (const auto& load : loads)
    variants.push_back({load.label, bare, "direct", false, {load.with}});
  variants.push_back({kEager, eager, "direct", false});
  variants.push_back({kLinked, linked, "direct", false});
  for (const int callMs : callLengths) {
    for (const char* program : {"direct", "object"}) {
      variants.push_back({delivery(std::string("paydemo_") + program, callMs),
                          harness,
                          program,
                          true,
                          {},
                          callMs});
    }
    for (const char* program : {"direct", "object"}) {
      variants.push_back(
          {delivery(std::string("(c) ") + program, callMs), eager, program, true, {}, callMs});
    }
    variants.push_back({delivery("(b)", callMs), linked, "direct", true, {}, callMs});
  }

  for (int i = 0; i < runs + 1; ++i) {  // the first round warms the caches and is dropped
    for (Variant& v : variants) {
      std::vector<std::string> args = {folder + "/" + v.harness, v.program};
      if (v.deliver) {
        args.push_back(pageUrl);
        args.push_back("--call-ms=" + std::to_string(v.callMs));
      }
      args.insert(args.end(), v.extra.begin(), v.extra.end());
      std::optional<Sample> sample = RunOnce(args);
      if (!sample) return 1;
      if (i > 0) v.samples.push_back(*sample);
    }
  }
  std::remove(settings.c_str());
  std::remove(page.c_str());
  rmdir(dir);

  std::map<std::string, Sample> medians;
  std::printf("POS Emulator window start-up, median of %d runs (after one warm-up round)\n", runs);
  std::printf("%-44s %12s %12s %14s %14s\n", "", "painted ms", "shown ms", "peak MiB",
              "all procs MiB");
  for (const Variant& v : variants) {
    auto pick = [&](double Sample::*field) {
      std::vector<double> values;
      for (const Sample& s : v.samples) values.push_back(s.*field);
      return Median(values);
    };
    Sample m{pick(&Sample::startMs), pick(&Sample::deliverMs), pick(&Sample::peakMib),
             pick(&Sample::treeMib)};
    medians[v.label] = m;
    std::printf("%-44s %12.1f %12s %14.1f %14.1f\n", v.label.c_str(), m.startMs,
                v.deliver ? std::to_string(std::lround(m.deliverMs)).c_str() : "-", m.peakMib,
                m.treeMib);
  }
  const Sample& a = medians[kBare];
  const Sample& b = medians[kLinked];
  std::printf("\nWhat the bare window pays for each thing the programs load before painting:\n");
  for (const auto& load : loads) {
    const Sample& m = medians[load.label];
    std::printf("  %-34s %+7.1f ms %+7.1f MiB\n", load.label + 6, m.startMs - a.startMs,
                m.peakMib - a.peakMib);
  }
  // The settings read their CA file with OpenSSL before the window paints, so a transport
  // loaded at the first call would save libcurl's share alone.
  const Sample& curl = medians[loads[0].label];
  const Sample& openssl = medians[loads[1].label];
  std::printf("  %-34s %+7.1f ms %+7.1f MiB   (what a transport loaded later would save)\n",
              "libcurl beyond OpenSSL", curl.startMs - openssl.startMs,
              curl.peakMib - openssl.peakMib);
  const Sample& c = medians[kEager];
  std::printf("  %-34s %+7.1f ms %+7.1f MiB   (made only at the first delivery)\n",
              "the shared OpenGL context", c.startMs - a.startMs, c.peakMib - a.peakMib);
  std::printf("\n");

  bool met = true;
  const auto goal = [&met](const char* what, double ratio, double most) {
    met = met && ratio <= most;
    std::printf("%s x%.2f (goal: at most x%.2f): %s\n", what, ratio, most,
                ratio <= most ? "met" : "not met");
  };
  for (const char* program : {"direct", "object"}) {
    const std::string name = std::string("paydemo_") + program;
    const Sample& p = medians[name + " window"];
    goal((name + " window vs (a): time").c_str(), p.startMs / a.startMs, 1.3);
    goal((name + " window vs (a): peak memory").c_str(), p.peakMib / a.peakMib, 1.3);
    goal((name + " window vs (b): time").c_str(), p.startMs / b.startMs, 0.8);
    goal((name + " window vs (b): peak memory").c_str(), p.peakMib / b.peakMib, 0.8);
    // The context is made on the way to the first page now, not at start; the page must not
    // come later for it. The programs always ask the service for a session before that page,
    // and the browser starts while it answers; a call that takes no time at all leaves nothing
    // to start under, and is shown for information.
    for (const int callMs : callLengths) {
      const std::string what = delivery(name, callMs) + " vs (c): shown";
      const double ratio = medians[delivery(name, callMs)].deliverMs /
                           medians[delivery(std::string("(c) ") + program, callMs)].deliverMs;
      if (callMs > 0) {
        goal(what.c_str(), ratio, 1.0);
      } else {
        std::printf("%s x%.2f (for information: nothing to start under)\n", what.c_str(), ratio);
      }
    }
  }
  std::printf("every goal %s\n", met ? "met" : "NOT met");
  return 0;
}
