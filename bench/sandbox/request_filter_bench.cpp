// The request log's filtered views beside its plain first page, on a full log (a thousand
// entries) in the state database: a filter reads the whole log, the plain page only its newest
// hundred, so the ratio of the two is the cost of filtering.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/service_protocol.h"
#include "sandbox/service/sandbox_service.h"
#include "sandbox/store/state_db.h"

namespace paydemo::sandbox {
namespace {

constexpr const char* kPassword = "123456";

// A service on a database in a temporary folder, its request log filled directly through Add,
// without sending requests through Handle.
struct FullLog {
  std::filesystem::path dir;
  std::unique_ptr<SandboxService> service;
  std::string session;

  FullLog() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char folder[] = "/tmp/paydemo-filter-bench-XXXXXX";
    dir = ::mkdtemp(folder);
    ServiceConfig config;
    config.account = {1032, 228226448, 74, kPassword};
    config.log = [](const std::string&) {};
    auto opened = StateDb::Open((dir / "sandbox.db").string());
    if (!opened.db) std::abort();
    config.store.db = std::move(opened.db);
    service = std::make_unique<SandboxService>(std::move(config));
    const auto& cp = AnsiCodePage::Default();
    const auto start = std::chrono::system_clock::now();
    // A thousand requests of twenty clients: each a CreateSession and its checks.
    for (int i = 0; i < 1000; ++i) {
      // Twenty IDs in rotation, so each has 50 of the 1000 records. The last, i = 999, gives 999 %
      // 20 = 19, and its ID is the one the session filter asks for.
      const std::string id = "Session" + std::to_string(i % 20) + "xxxxxxxxxxxxxxx";
      if (i == 999) session = id;
      RequestRecord r;
      // The stamps run ahead of the clock: the last record lies 99.9 s after start.
      r.arrived = start + std::chrono::milliseconds(100 * i);
      r.method = "POST";
      // All the records share this target, so they differ by session and arrival time.
      r.target = std::string(kCheckSessionPath);
      r.requestType = "application/x-www-form-urlencoded";
      r.requestBody = DirectCheckSessionBody("1032", kPassword, id, "0", "no", cp);
      r.status = 200;
      r.replyType = "text/xml; charset=utf-8";
      r.replyBody =
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<reply>\n  <response>TIMEOUT</response>\n"
          "  <description>The payer has not finished yet</description>\n</reply>\n";
      service->requestLog().Add(r);
    }
    service->requestLog().Flush();
  }
  ~FullLog() {
    // The service owns the database, so it goes first, before the files under it are removed.
    service.reset();
    std::filesystem::remove_all(dir);
  }
};

FullLog& Log() {
  // Built on first use and shared by the benchmarks; View calls this before its timed loop, so
  // filling the log is not measured.
  static FullLog log;
  return log;
}

void View(benchmark::State& state, std::multimap<std::string, std::string> query) {
  FullLog& log = Log();
  // The ID is known only once the log exists, so a benchmark passes the key and its value is
  // replaced here.
  if (query.count("session")) query.find("session")->second = log.session;
  HttpAsk ask{"GET", "/requests.json", query, "", "127.0.0.1"};
  std::size_t bytes = 0;
  for (auto _ : state) {
    const HttpAnswer answer = log.service->Handle(ask);
    // Keeps a quickly answered error from passing as a fast view.
    if (answer.status != 200) state.SkipWithError("not 200");
    bytes = answer.body.size();
    benchmark::DoNotOptimize(bytes);
  }
  // The size of the last reply, to set beside the time when views return different amounts.
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}

void BM_PlainFirstPage(benchmark::State& state) { View(state, {}); }
void BM_OperationAndSession(benchmark::State& state) {
  View(state, {{"operation", "checksession"}, {"session", ""}});
}
void BM_Since(benchmark::State& state) {
  // Taken anew on each call. Ten seconds after the log's start, the records from i = 101 on are
  // still stamped later than this, so the number of later records shrinks as the run goes on.
  View(state, {{"since", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count())}});
}

BENCHMARK(BM_PlainFirstPage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OperationAndSession)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Since)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace paydemo::sandbox

BENCHMARK_MAIN();
