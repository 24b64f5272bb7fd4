// What masking a 256 KiB reply costs beside copying it (the peer, measured in the same run), for
// passwords of 8 to 4,096 characters that the reply nearly repeats over and over: the worst case
// of a search that compares the password at every place. Three replies: one with nothing to
// decode, one where every line holds percent-encoding and character references (the second,
// decoding search runs on all of it), and one made of the password's own prefix.
// Goal: masking within 2x of copying, for any password up to 4 KiB.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>

#include "core/secret_mask.h"

namespace {

constexpr std::size_t kReplyBytes = 256 * 1024;

// A password of `length` characters that a text of its first character nearly matches.
std::string RepetitivePassword(std::size_t length) { return std::string(length - 1, 'a') + "b"; }

enum Reply { kPlain, kEncoded, kRepetitive };
const char* const kReplyNames[] = {"plain", "encoded", "repetitive"};

std::string MakeReply(Reply kind) {
  std::string line;
  switch (kind) {
    case kPlain:
      line =
          "<reply><response>Success</response><description>aaaa aaaaaaa waiting for the payer"
          "</description><datablock><completed>no</completed></datablock></reply>\n";
      break;
    case kEncoded:
      line =
          "<a href=\"/soft/showsession.asp?sessionid=aa%20aa&amp;note=a%2Baaa%25aa\">"
          "aaa&nbsp;&#97;&#x61;aaaa \\u0061aa&lt;/a&gt;</a>\n";
      break;
    case kRepetitive:
      line = std::string(1023, 'a') + "\n";
      break;
  }
  std::string reply;
  while (reply.size() < kReplyBytes) reply += line;
  reply.resize(kReplyBytes);
  return reply;
}

void BM_Copy(benchmark::State& state) {
  const std::string reply = MakeReply(static_cast<Reply>(state.range(0)));
  for (auto _ : state) {
    std::string copy(reply);
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
}

void BM_Mask(benchmark::State& state) {
  const std::string reply = MakeReply(static_cast<Reply>(state.range(0)));
  const paydemo::SecretMask mask({RepetitivePassword(static_cast<std::size_t>(state.range(1))),
                                  "Qm7d2Kx9Lp4Vz8Rt1Wy6Hn3Bc5Fj0GsA"},
                                 paydemo::AnsiCodePage::Default());
  for (auto _ : state) {
    std::string masked = mask.Masked(reply);
    benchmark::DoNotOptimize(masked.data());
    benchmark::ClobberMemory();
  }
}

class MedianReporter : public benchmark::ConsoleReporter {
 public:
  // Colour only on a terminal: a file or a pipe gets plain text.
  MedianReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
  std::map<std::pair<std::string, std::string>, double> medians;  // (name, args) -> us
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.aggregate_name != "median") continue;
      const std::string name = run.benchmark_name();
      const std::size_t slash = name.find('/');
      std::string args = name.substr(slash + 1);
      args = args.substr(0, args.find("/repeats"));
      args = args.substr(0, args.find("_median"));
      medians[{name.substr(0, slash), args}] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Every copy and every masked text from the heap, kept there once freed: left to itself,
  // malloc maps some 256 KiB blocks afresh, or hands the top of the heap back, and not others,
  // and the page faults of those would be what is measured.
  ::mallopt(M_MMAP_THRESHOLD, 64 * 1024 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
  for (int reply = kPlain; reply <= kRepetitive; ++reply) {
    benchmark::RegisterBenchmark("Copy", BM_Copy)
        ->Arg(reply)
        ->Repetitions(7)
        ->ReportAggregatesOnly(true)
        ->Unit(benchmark::kMicrosecond);
    for (const int length : {8, 64, 512, 4096}) {
      benchmark::RegisterBenchmark("Mask", BM_Mask)
          ->Args({reply, length})
          ->Repetitions(7)
          ->ReportAggregatesOnly(true)
          ->Unit(benchmark::kMicrosecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (int reply = kPlain; reply <= kRepetitive; ++reply) {
    const auto copy = reporter.medians.find({"Copy", std::to_string(reply)});
    if (copy == reporter.medians.end()) continue;
    std::printf("masking a 256 KiB %s reply, median against copying it (%.1f us): ",
                kReplyNames[reply], copy->second);
    double worst = 0;
    bool measured = false;
    for (const int length : {8, 64, 512, 4096}) {
      const auto mask =
          reporter.medians.find({"Mask", std::to_string(reply) + "/" + std::to_string(length)});
      if (mask == reporter.medians.end()) continue;
      std::printf("password %d chars %.1f us = %.2fx; ", length, mask->second,
                  mask->second / copy->second);
      worst = std::max(worst, mask->second / copy->second);
      measured = true;
    }
    std::printf("(goal: at most 2x): %s\n", !measured      ? "not measured"
                                            : worst <= 2.0 ? "met"
                                                           : "not met");
  }
  return 0;
}
