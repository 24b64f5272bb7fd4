// paydemo_direct's monitor loop for 30 seconds in the real window against a sandbox; started by
// bench/direct/run.sh with PAYDEMO_CONFIG pointing at the sandbox's settings.

#include "bench/direct/monitor_bench_harness.h"
#include "direct/program.h"

int main(int argc, char** argv) {
  const paydemo::PosProgram& program = paydemo::direct::Program();
  const paydemo::bench::MonitorBench bench{
      program.name, program.clientHeightTwips, program.makeForm,
      // The only trace of the session in this program is the ID label.
      [](paydemo::Form1Events&, paydemo::PosWindow& window) { return window.Caption("ID"); }};
  return paydemo::bench::RunMonitorBench(argc, argv, bench);
}
