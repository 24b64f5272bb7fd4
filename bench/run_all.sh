#!/usr/bin/env bash
# Builds the Release benchmarks and runs every one of them, printing their figures.
#   bash bench/run_all.sh
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset bench >/dev/null
cmake --build --preset bench
export PAYDEMO_BENCH_DIR="$PWD/build/bench"
for script in bench/*/run.sh; do
  echo "== ${script%/run.sh}"
  bash "$script"
done
