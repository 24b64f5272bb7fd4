#!/usr/bin/env bash
# Builds the Release benchmarks and runs every one of them, printing their figures and, beside
# each goal, whether it was met; at the end, how long the run took and on what machine.
#   bash bench/run_all.sh
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS
bash scripts/setup.sh
cmake --preset bench >/dev/null
cmake --build --preset bench
export PAYDEMO_BENCH_DIR="$PWD/build/bench"
# Output kept in a file or a CI log gets no colour codes; Google Benchmark reads this variable as
# its --benchmark_color flag.
if [[ ! -t 1 ]]; then
  export BENCHMARK_COLOR=false
fi
# Debian builds its Google Benchmark library with assertions on, and each benchmark binary says
# so in a "***WARNING*** Library was built as DEBUG" line. That is the timing library's own
# build: the code measured here is built as Release (the bench preset), and the library's share
# of a figure is its loop around the measured code, the same for both sides of every ratio.
echo "run_all: benchmarks built as Release; the ***WARNING*** Library was built as DEBUG lines" \
  "are about Debian's Google Benchmark library, not this build"
for script in bench/*/run.sh; do
  echo "== ${script%/run.sh}"
  bash "$script"
done
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)
load=$(cut -d' ' -f1-3 /proc/loadavg)
echo "run_all: $(((SECONDS - started) / 60)) min $(((SECONDS - started) % 60)) s on $(nproc) CPUs" \
  "(${cpu:-unknown CPU}), load average at the end $load"
