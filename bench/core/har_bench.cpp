// The cost of recording one exchange in a HAR file that already holds 10, 100, 1,000 and 10,000
// entries: it must stay flat, since an entry is one write over the closing tail whatever the
// file's size. The entry is that of a typical CheckSession exchange; nothing goes over the
// network. The file is in $TMPDIR (default /tmp), synced after every entry as the programs do.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "core/har_log.h"

namespace {

paydemo::ExchangeDetails TypicalDetails() {
  paydemo::ExchangeDetails d;
  d.method = "POST";
  d.requestHttpVersion = d.responseHttpVersion = "HTTP/1.1";
  d.requestHeaders = {{"Host", "127.0.0.1:8443"},
                      {"Accept", "*/*"},
                      {"Content-Type", "application/x-www-form-urlencoded"},
                      {"Content-Length", "96"}};
  d.status = 200;
  d.statusText = "OK";
  d.responseHeaders = {{"Content-Type", "text/xml; charset=utf-8"}, {"Content-Length", "412"}};
  d.contentType = "text/xml; charset=utf-8";
  d.bodyBytes = 412;
  d.serverIp = "127.0.0.1";
  d.nameLookupUs = 40, d.connectUs = 180, d.tlsDoneUs = 2400, d.requestReadyUs = 2450,
  d.firstByteUs = 3100, d.totalUs = 3200;
  return d;
}

const std::string kBody =
    "clientid=1032&password=123456&sessionid=0123456789ABCDEF&wait=0&waitforcompleted=no"
    "&MyCustomField=";
const paydemo::PostResult kReply{
    "<reply><response>Success</response><description>Waiting for the payer</description>"
    "<datablock><completed>no</completed><approved></approved></datablock></reply>",
    false};

void BM_RecordOneExchange(benchmark::State& state) {
  const auto entries = state.range(0);
  const char* tmp = std::getenv("TMPDIR");
  const std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/paydemo-har-bench-" +
                           std::to_string(::getpid()) + ".har";
  std::remove(path.c_str());
  std::string error;
  auto har =
      paydemo::HarLog::Open(path, {"123456", paydemo::AnsiCodePage::Default(), "bench"}, &error);
  if (!har) {
    state.SkipWithError(error.c_str());
    return;
  }
  const auto details = TypicalDetails();
  const std::string url = "https://127.0.0.1:8443/soft/checksession.asp";
  for (std::int64_t i = 0; i < entries; ++i) {
    har->Record(std::chrono::system_clock::now(), url, kBody, kReply, details);
  }
  for (auto _ : state) {
    har->Record(std::chrono::system_clock::now(), url, kBody, kReply, details);
  }
  state.counters["file_kib"] = static_cast<double>(std::filesystem::file_size(path)) / 1024.0;
  har.reset();
  std::remove(path.c_str());
}

class MedianReporter : public benchmark::ConsoleReporter {
 public:
  // Colour only on a terminal: a file or a pipe gets plain text.
  MedianReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
  std::map<std::int64_t, double> medians;     // entries -> median wall microseconds
  std::map<std::int64_t, double> cpuMedians;  // entries -> median CPU microseconds
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.aggregate_name != "median") continue;
      const std::string name = run.benchmark_name();
      const auto slash = name.find('/');
      const std::int64_t entries = std::stoll(name.substr(slash + 1));
      medians[entries] = run.GetAdjustedRealTime();
      cpuMedians[entries] = run.GetAdjustedCPUTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("RecordOneExchange", BM_RecordOneExchange)
      ->Arg(10)
      ->Arg(100)
      ->Arg(1000)
      ->Arg(10000)
      ->Iterations(200)
      ->Repetitions(5)
      ->ReportAggregatesOnly(true)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
  benchmark::Initialize(&argc, argv);
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // Wall time includes the sync to disk, which the machine's other writers make noisy; the CPU
  // time is what the recording itself costs.
  for (const auto* figures : {&reporter.medians, &reporter.cpuMedians}) {
    if (!figures->count(10) || !figures->count(10000)) continue;
    std::printf("median %s per recorded exchange: ", figures == &reporter.medians ? "wall" : "CPU");
    for (const auto& [entries, us] : *figures)
      std::printf("%lld entries %.1f us; ", static_cast<long long>(entries), us);
    const double ratio = figures->at(10000) / figures->at(10);
    std::printf("10000 / 10 = %.2f (goal: flat, at most 1.5): %s\n", ratio,
                ratio <= 1.5 ? "met" : "not met");
  }
  return 0;
}
