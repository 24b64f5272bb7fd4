// A replaying sandbox's costs, in-process: reading a recording of 1,000 to 300,000 exchanges
// (a monitor loop polling once a second for three and a half days is 300,000 checks), and
// answering one check from it, which must not grow with the recording. Beside the replayed check,
// the same check answered by the sandbox's own store, its peer.
#include <benchmark/benchmark.h>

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

// One session's create and `checks` checks, as a program's HAR file holds them.
std::string Recording(int checks) {
  const auto entry = [](std::string_view path, const std::string& body, const std::string& reply) {
    return nlohmann::json{
        {"startedDateTime", "2026-12-23T16:07:11.042+01:00"},
        {"time", 3.2},
        {"request",
         {{"method", "POST"},
          {"url", "https://127.0.0.1:8443" + std::string(path)},
          {"postData", {{"mimeType", "application/x-www-form-urlencoded"}, {"text", body}}}}},
        {"response", {{"status", 200}, {"content", {{"mimeType", "text/xml"}, {"text", reply}}}}},
        {"timings", {{"send", 0}, {"wait", 0.6}, {"receive", 0.1}}}};
  };
  nlohmann::json entries = nlohmann::json::array();
  entries.push_back(entry(kCreateSessionPath, "clientid=1032&password=********&amount=1%2E00",
                          "<reply><response>Success</response><datablock><sessionid>S"
                          "</sessionid></datablock></reply>"));
  const std::string reply =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<reply>\n  <response>TIMEOUT</response>\n"
      "  <description>The payer has not finished yet</description>\n</reply>\n";
  for (int i = 0; i < checks; ++i) {
    entries.push_back(entry(kCheckSessionPath, CheckBody("S", "********"), reply));
  }
  return nlohmann::json{{"log", {{"version", "1.2"}, {"entries", entries}}}}.dump();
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
