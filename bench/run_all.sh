#!/usr/bin/env bash
# Builds the Release benchmarks and runs every one of them, printing their figures.
#   bash bench/run_all.sh
# A whole run takes about 12 minutes on an otherwise idle machine.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset bench >/dev/null
cmake --build --preset bench
export PAYDEMO_BENCH_DIR="$PWD/build/bench"
# Output kept in a file or a CI log gets no colour codes; Google Benchmark reads this variable as
# its --benchmark_color flag.
if [[ ! -t 1 ]]; then
  export BENCHMARK_COLOR=false
fi
for script in bench/*/run.sh; do
  echo "== ${script%/run.sh}"
  bash "$script"
done
