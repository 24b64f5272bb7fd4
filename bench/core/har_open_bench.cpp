// What a program's start pays for continuing a HAR file of 1 MiB and of 512 MiB: whole, and cut
// short in its last entry as a kill leaves it (then mended). Opening reads the head and the end
// only, so the goal is a ratio 512 MiB / 1 MiB of about 1, in time and in memory. The files are
// made in $TMPDIR (default /tmp) from one typical entry, written in 1 MiB pieces.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "core/file_io.h"
#include "core/har_log.h"

namespace {

const paydemo::HarLogOptions kOptions{"123456", paydemo::AnsiCodePage::Default(), "bench"};

std::string PathFor(std::int64_t mib) {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/paydemo-har-open-bench-" +
         std::to_string(::getpid()) + "-" + std::to_string(mib) + ".har";
}

// A whole HAR file of about `mib` MiB, as the recorder would have left it.
bool MakeFile(const std::string& path, std::int64_t mib, std::string& error) {
  std::remove(path.c_str());
  std::string entry;
  {
    auto har = paydemo::HarLog::Open(path, kOptions, &error);
    if (!har) return false;
    paydemo::ExchangeDetails d;
    d.method = "POST";
    d.status = 200;
    d.statusText = "OK";
    d.responseHttpVersion = "HTTP/1.1";
    d.responseHeaders = {{"Content-Type", "text/xml; charset=utf-8"}};
    d.totalUs = 3200;
    entry = har->EntryJson(std::chrono::system_clock::now(),
                           "https://127.0.0.1:8443/soft/checksession.asp",
                           "clientid=1032&password=123456&sessionid=0123456789ABCDEF&wait=0",
                           {"<reply><response>Success</response><datablock><completed>no"
                            "</completed></datablock></reply>",
                            false},
                           d);
  }
  // The head as the recorder wrote it, then the entries, then the tail.
  const auto headSize = std::filesystem::file_size(path) - 5;
  std::filesystem::resize_file(path, headSize);
  std::ofstream out(path, std::ios::binary | std::ios::app);
  std::string piece;
  const std::string line = "\n," + entry;
  bool first = true;
  for (std::int64_t written = 0; written < mib * 1024 * 1024;) {
    piece.clear();
    while (piece.size() < 1024 * 1024) {
      piece += first ? "\n" + entry : line;
      first = false;
    }
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    written += static_cast<std::int64_t>(piece.size());
  }
  out << "\n]}}\n";
  out.close();
  if (!out) {
    error = "cannot write " + path;
    return false;
  }
  // On disk before the timing starts, so that the first sync of a mend does not write it all.
  const paydemo::FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  const bool synced = fd.valid() && ::fsync(fd.get()) == 0;
  if (!synced) error = "cannot sync " + path;
  return synced;
}

long PeakRssKib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void BM_Open(benchmark::State& state) {
  const std::int64_t mib = state.range(0);
  const bool cut = state.range(1) != 0;
  const std::string path = PathFor(mib);
  std::string error;
  if (!MakeFile(path, mib, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const auto whole = std::filesystem::file_size(path);
  const long rssBefore = PeakRssKib();
  for (auto _ : state) {
    if (cut) {
      // Killed 100 bytes into writing an entry: the tail is gone and the entry is half there.
      state.PauseTiming();
      std::filesystem::resize_file(path, whole - 5);
      std::ofstream(path, std::ios::binary | std::ios::app) << "\n,{\"startedDateTime\":\"2026";
      state.ResumeTiming();
    }
    auto har = paydemo::HarLog::Open(path, kOptions, &error);
    if (!har) {
      state.SkipWithError(error.c_str());
      break;
    }
    benchmark::DoNotOptimize(har.get());
  }
  state.counters["file_mib"] = static_cast<double>(whole) / (1024.0 * 1024.0);
  state.counters["peak_rss_growth_kib"] = static_cast<double>(PeakRssKib() - rssBefore);
  std::remove(path.c_str());
}

class MedianReporter : public benchmark::ConsoleReporter {
 public:
  // Colour only on a terminal: a file or a pipe gets plain text.
  MedianReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
  // (MiB, cut) -> median wall and CPU microseconds
  std::map<std::pair<std::int64_t, bool>, std::pair<double, double>> medians;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.aggregate_name != "median") continue;
      const std::string name = run.benchmark_name();  // "Open/mib:512/cut:1/..."
      const std::int64_t mib = std::stoll(name.substr(name.find("mib:") + 4));
      const bool cut = name.substr(name.find("cut:") + 4, 1) == "1";
      medians[{mib, cut}] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::RegisterBenchmark("Open", BM_Open)
      ->ArgsProduct({{1, 512}, {0, 1}})
      ->ArgNames({"mib", "cut"})
      ->Iterations(50)
      ->Repetitions(5)
      ->ReportAggregatesOnly(true)
      ->Unit(benchmark::kMicrosecond)
      ->UseRealTime();
  benchmark::Initialize(&argc, argv);
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // A mend ends with a sync, whose wall time is the disk's and the other writers' on the machine;
  // the CPU time is what the opening itself costs.
  for (const bool cut : {false, true}) {
    const auto small = reporter.medians.find({1, cut}), large = reporter.medians.find({512, cut});
    if (small == reporter.medians.end() || large == reporter.medians.end()) continue;
    const auto [smallWall, smallCpu] = small->second;
    const auto [largeWall, largeCpu] = large->second;
    std::printf(
        "median open of a %s file: wall 1 MiB %.1f us, 512 MiB %.1f us, 512 / 1 = %.2f; "
        "CPU 1 MiB %.1f us, 512 MiB %.1f us, 512 / 1 = %.2f (goal: CPU at most 1.5): %s\n",
        cut ? "cut" : "whole", smallWall, largeWall, largeWall / smallWall, smallCpu, largeCpu,
        largeCpu / smallCpu, largeCpu / smallCpu <= 1.5 ? "met" : "not met");
  }
  return 0;
}
