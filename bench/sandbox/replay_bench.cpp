// A replaying sandbox's costs, in-process: reading a recording of 1,000 to 300,000 exchanges
// from memory, and from a file of up to 665,000 with its peak memory against the file's size
// (a monitor loop polling once a second for three and a half days is 300,000 checks), and
// answering one check from it, which must not grow with the recording. Beside the replayed check,
// the same check answered by the sandbox's own store, its peer.
#include <benchmark/benchmark.h>
#include <rapidjson/filereadstream.h>
#include <rapidjson/reader.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "core/service_protocol.h"
#include "sandbox/service/replay.h"
#include "sandbox/service/sandbox_service.h"

namespace {

using namespace paydemo;
using namespace paydemo::sandbox;

const ServiceCredentials kAccount{1032, 228226448, 74, "123456"};

std::string CheckBody(const std::string& id, const std::string& password) {
  return ObjectCheckSessionBody(id, "1032", password, "0", "no", AnsiCodePage::Default());
}

// One exchange as a program's HAR file holds it.
nlohmann::json Entry(std::string_view path, const std::string& body, const std::string& reply) {
  return nlohmann::json{
      {"startedDateTime", "2026-12-23T16:07:11.042+01:00"},
      {"time", 3.2},
      {"request",
       {{"method", "POST"},
        {"url", "https://127.0.0.1:8443" + std::string(path)},
        {"postData", {{"mimeType", "application/x-www-form-urlencoded"}, {"text", body}}}}},
      {"response", {{"status", 200}, {"content", {{"mimeType", "text/xml"}, {"text", reply}}}}},
      {"timings", {{"send", 0}, {"wait", 0.6}, {"receive", 0.1}}}};
}

const char* const kCreated =
    "<reply><response>Success</response><datablock><sessionid>S</sessionid></datablock></reply>";

// The reply to the `n`-th check; with `distinct`, each says which check it answers, so that no
// two are alike and each is kept on its own.
std::string CheckReply(long n, bool distinct) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<reply>\n  <response>TIMEOUT</response>\n"
         "  <description>The payer has not finished yet" +
         (distinct ? " (check " + std::to_string(n) + ")" : std::string()) +
         "</description>\n</reply>\n";
}

// One session's create and `checks` checks, as a program's HAR file holds them.
std::string Recording(int checks) {
  nlohmann::json entries = nlohmann::json::array();
  entries.push_back(
      Entry(kCreateSessionPath, "clientid=1032&password=********&amount=1%2E00", kCreated));
  for (int i = 0; i < checks; ++i) {
    entries.push_back(Entry(kCheckSessionPath, CheckBody("S", "********"), CheckReply(i, false)));
  }
  return nlohmann::json{{"log", {{"version", "1.2"}, {"entries", entries}}}}.dump();
}

// The same with `checks` distinct replies, written to `path` an entry at a time (the file never
// held in memory); its size in bytes.
std::uintmax_t WriteRecording(const std::string& path, long checks) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << R"({"log":{"version":"1.2","creator":{"name":"bench","version":"1"},"entries":[)";
  out << Entry(kCreateSessionPath, "clientid=1032&password=********&amount=1%2E00", kCreated);
  const std::string check = CheckBody("S", "********");
  for (long i = 0; i < checks; ++i)
    out << ',' << Entry(kCheckSessionPath, check, CheckReply(i, true));
  out << "]}}";
  out.close();
  return std::filesystem::file_size(path);
}

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM").
long StatusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  const std::string prefix = std::string(field) + ":";
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  }
  return -1;
}

void BM_ReplayLoad(benchmark::State& state) {
  const std::string text = Recording(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::string error;
    auto replay =
        Replay::Parse(text, "bench.har", ReplayTiming::kInstant, AnsiCodePage::Default(), &error);
    if (!replay) state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(replay);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ReplayLoad)->Arg(1000)->Arg(30000)->Arg(300000)->Unit(benchmark::kMillisecond);

// Starting a replaying sandbox on a recording file of `range(0)` checks with distinct replies
// (about 600 bytes an entry: 665,000 make a file of 400 MB): the time to read it, and the most
// memory it took above what the process held before, against the file's size. Goal: peak under
// 1.2x the file, and a 400 MB file read in under 4 s.
void BM_ReplayLoadFile(benchmark::State& state) {
  const std::string path = "/tmp/paydemo-replay-bench-" + std::to_string(::getpid()) + ".har";
  const std::uintmax_t size = WriteRecording(path, state.range(0));
  // The peer: the JSON reader reading the same file through, with the replay's flags and a
  // handler that keeps nothing, the least a replay that reads it with that reader can cost.
  double readThroughMs = 0;
  {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    const auto start = std::chrono::steady_clock::now();
    static char piece[1 << 18];
    rapidjson::FileReadStream stream(file, piece, sizeof piece);
    rapidjson::BaseReaderHandler<> nothing;
    rapidjson::Reader reader;
    constexpr unsigned kFlags =
        rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag |
        rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseStopWhenDoneFlag;
    benchmark::DoNotOptimize(reader.Parse<kFlags>(stream, nothing).IsError());
    readThroughMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::fclose(file);
  }
  double peakKiB = 0, loadMs = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // Resets the high-water mark of resident memory to what is resident now.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = StatusKiB("VmRSS");
    std::string error;
    auto replay = Replay::Load(path, ReplayTiming::kInstant, AnsiCodePage::Default(), &error);
    if (!replay) state.SkipWithError(error.c_str());
    loadMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    peakKiB = static_cast<double>(StatusKiB("VmHWM") - before);
    benchmark::DoNotOptimize(replay);
  }
  state.counters["read_through_ms"] = readThroughMs;
  state.counters["load_per_read_through"] = loadMs / readThroughMs;
  std::filesystem::remove(path);
  state.counters["file_MB"] = static_cast<double>(size) / 1e6;
  state.counters["peak_MB"] = peakKiB * 1024 / 1e6;
  state.counters["peak_per_file"] = peakKiB * 1024 / static_cast<double>(size);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_ReplayLoadFile)
    ->Arg(100000)
    ->Arg(665000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// A check answered from a recording of `range(0)` checks. The recording is played through and
// loaded again outside the timing whenever it runs out.
void BM_ReplayedCheck(benchmark::State& state) {
  const int checks = static_cast<int>(state.range(0));
  const std::string text = Recording(checks);
  const std::string body = CheckBody("S", kAccount.password);
  std::unique_ptr<SandboxService> service;
  int left = 0;
  for (auto _ : state) {
    if (left == 0) {
      state.PauseTiming();
      ServiceConfig config;
      config.account = kAccount;
      std::string error;
      config.replay =
          Replay::Parse(text, "bench.har", ReplayTiming::kInstant, AnsiCodePage::Default(), &error);
      service = std::make_unique<SandboxService>(std::move(config));
      left = checks;
      state.ResumeTiming();
    }
    --left;
    benchmark::DoNotOptimize(
        service->Handle({"POST", std::string(kCheckSessionPath), {}, body, "127.0.0.1"}));
  }
}
BENCHMARK(BM_ReplayedCheck)->Arg(1000)->Arg(300000);

// The peer: the same check answered by the sandbox's own in-memory store.
void BM_StoreCheck(benchmark::State& state) {
  ServiceConfig config;
  config.account = kAccount;
  SandboxService service(std::move(config));
  NewSession order;
  order.amountCents = 100;
  order.transtype = "SALE";
  const std::string body = CheckBody(*service.store().Create(std::move(order)), kAccount.password);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        service.Handle({"POST", std::string(kCheckSessionPath), {}, body, "127.0.0.1"}));
  }
}
BENCHMARK(BM_StoreCheck);

}  // namespace

BENCHMARK_MAIN();
