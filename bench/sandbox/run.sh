#!/usr/bin/env bash
# Load on paydemo_sandbox over TLS on loopback: requests/s and p50/p99 of createsession and
# checksession with concurrent clients, then 500 held checks (memory per held check, and
# whether createsession keeps its p99 under 50 ms meanwhile), each on the in-memory store and on
# the SQLite one in turns, with the medians of three rounds set side by side. Run once with the
# sandbox on all CPUs and once pinned to two, as on the smallest machine it must serve on.
#   PAYDEMO_BENCH_DIR=build/bench bash bench/sandbox/run.sh   (bench/run_all.sh sets it)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${PAYDEMO_BENCH_DIR:-$PWD/build/bench}
bench=$build/bench/sandbox/paydemo_sandbox_load
if [[ ! -x "$bench" ]]; then
  echo "bench/sandbox: $bench is not built"
  exit 0
fi
# A few hundred held connections need as many descriptors on each side.
ulimit -n 4096 2>/dev/null || true
echo "-- sandbox on every CPU"
"$bench" --clients 8 --seconds 3 --held 500
if (($(nproc) > 2)); then
  echo
  echo "-- sandbox pinned to CPUs 0 and 1"
  "$bench" --clients 8 --seconds 3 --held 500 --sandbox-cpus 0,1
fi
