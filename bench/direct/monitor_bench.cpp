// paydemo_direct's monitor loop for 30 seconds in the real window against a sandbox; started by
// bench/direct/run.sh with PAYDEMO_CONFIG pointing at the sandbox's settings.

#include <memory>
#include <optional>
#include <utility>

#include "bench/direct/monitor_bench_harness.h"
#include "core/ansi_code_page.h"
#include "core/service_protocol.h"
#include "direct/form1.h"

int main(int argc, char** argv) {
  const paydemo::bench::MonitorBench bench{
      "paydemo_direct", 10020,
      [](paydemo::PosWindow& window, const paydemo::Settings& settings,
         paydemo::FormPoster post) -> std::unique_ptr<paydemo::Form1Events> {
        std::optional<paydemo::AnsiCodePage> codePage =
            paydemo::AnsiCodePage::Open(settings.ansi_codepage);
        return std::make_unique<paydemo::direct::Form1>(
            window, std::move(post), paydemo::ServiceEndpoints::FromBaseURL(settings.base_url),
            codePage ? std::move(*codePage) : paydemo::AnsiCodePage::Default(),
            paydemo::direct::DirectAccount::FromCredentials(settings.account));
      },
      // The only trace of the session in this program is the ID label.
      [](paydemo::Form1Events&, paydemo::PosWindow& window) { return window.Caption("ID"); }};
  return paydemo::bench::RunMonitorBench(argc, argv, bench);
}
