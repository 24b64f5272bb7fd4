// One program's monitor loop for 30 seconds in the real window against a sandbox:
//   paydemo_monitor_bench direct|object [Qt options]
// bench/monitor/run.sh starts it with PAYDEMO_CONFIG pointing at the sandbox's settings. Both
// programs live in this one executable so that their figures come from the same measuring code
// and the same build.

#include <cstdio>
#include <string_view>

#include "bench/monitor/monitor_bench_harness.h"
#include "direct/program.h"
#include "object/program.h"

int main(int argc, char** argv) {
  const paydemo::PosProgram* program = nullptr;
  if (argc >= 2) {
    const std::string_view which = argv[1];
    if (which == "direct") program = &paydemo::direct::Program();
    if (which == "object") program = &paydemo::object::Program();
  }
  if (!program) {
    std::fprintf(stderr, "usage: %s direct|object [Qt options]\n", argv[0]);
    return 2;
  }
  // What follows the program's name is Qt's, as on the program's own command line.
  argv[1] = argv[0];
  return paydemo::bench::RunMonitorBench(argc - 1, argv + 1, *program);
}
