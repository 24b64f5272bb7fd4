#!/usr/bin/env bash
# PostForm against a local TLS server beside a bare libcurl POST (medians and ratio; the goal
# is a ratio of at most 1.05), FormEncode's throughput, the worst replies under the body cap, the
# start-up cost of LoadSettings, the cost of recording one exchange as the HAR file grows
# from 10 to 10,000 entries, the cost of opening a HAR file of 1 MiB and of 512 MiB, and masking
# a 256 KiB reply beside copying it (the goal is at most 2x, for passwords up to 4 KiB).
#   PAYDEMO_BENCH_DIR=build/bench bash bench/core/run.sh   (bench/run_all.sh sets it)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${PAYDEMO_BENCH_DIR:-$PWD/build/bench}
bench=$build/bench/core/paydemo_core_bench
if [[ ! -x "$bench" ]]; then
  echo "bench/core: $bench is not built"
  exit 1
fi
"$build/bench/core/paydemo_settings_bench" --benchmark_repetitions=9 \
  --benchmark_report_aggregates_only=true
"$bench" --benchmark_enable_random_interleaving=true "$@"
"$build/bench/core/paydemo_har_bench"
"$build/bench/core/paydemo_har_open_bench"
"$build/bench/core/paydemo_secret_mask_bench"
