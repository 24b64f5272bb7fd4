#!/usr/bin/env bash
# Load on paydemo_sandbox over TLS on loopback, with the sandbox pinned to two CPUs (the smallest
# machine it must serve on): requests/s and p50/p99 with a connection per request and with
# kept-alive connections; 2,048 connections trickling a byte every 2 s while 4 clients create
# sessions; 10,000 held checks (memory per held check, createsession p99 meanwhile); a
# newcomer's connect + handshake + answer while 1,000 kept-alive clients ask without pause; 200
# clients that ask for the HAR and never read it (the sandbox's memory meanwhile and after); and
# nginx-light serving the same reply with the same certificate on the same CPUs, as the peer of
# the keep-alive and connection-per-request rates, in turns in one run.
#   PAYDEMO_BENCH_DIR=build/bench bash bench/sandbox/run.sh   (bench/run_all.sh sets it)
#   PAYDEMO_SANDBOX_BASELINE=/path/to/an/older/paydemo_sandbox  also measures that build's
#     requests/s in the same run, for comparison.
# First, the request log's filtered JSON views against its plain first page.
# Then a replaying sandbox in-process: reading recordings of 1,000 to 300,000 exchanges, and one
# check answered from a recording beside the same check answered by the store (medians of five).
# Before the load, this build's requests/s and held-check p99 on the in-memory store and on the
# SQLite one, three rounds in turns, so that the cost of durability is measured in one run.
# Then the same two side by side in one run, five rounds in turns, with their ratios.
# Then GET /healthz beside GET / (its rate and p99 against the page's, five rounds in turns).
# After them, the SQLite store through 200,000 creates: the write-ahead log's largest size, and
# the stop and restart times after each quarter.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${PAYDEMO_BENCH_DIR:-$PWD/build/bench}
bench=$build/bench/sandbox/paydemo_sandbox_load
replay=$build/bench/sandbox/paydemo_replay_bench
if [[ -x "$replay" ]]; then
  echo "-- replay: reading a recording, and a check answered from it beside the store's own"
  "$replay" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
  echo
fi
if [[ ! -x "$bench" ]]; then
  echo "bench/sandbox: $bench is not built"
  exit 0
fi
# The request log's filtered views beside its plain first page, in-process on a full log.
if [[ -x "$build/bench/sandbox/paydemo_request_filter_bench" ]]; then
  echo "-- the request log: filtered views beside the plain first page (medians of 9)"
  "$build/bench/sandbox/paydemo_request_filter_bench" --benchmark_repetitions=9 \
    --benchmark_report_aggregates_only=true
  echo
fi
# Ten thousand held connections need as many descriptors on each side.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
cpus=0,1
if (($(nproc) < 2)); then cpus=0; fi
if [[ -n "${PAYDEMO_SANDBOX_BASELINE:-}" ]]; then
  echo "-- baseline: $PAYDEMO_SANDBOX_BASELINE"
  "$bench" --clients 8 --seconds 3 --parts throughput --sandbox-cpus "$cpus" \
    --sandbox "$PAYDEMO_SANDBOX_BASELINE"
  echo
fi
for round in 1 2 3; do
  for store in memory sqlite; do
    echo "-- round $round, $store store"
    "$bench" --clients 8 --seconds 3 --held 500 --parts throughput,held --store "$store" \
      --sandbox-cpus "$cpus"
  done
done
echo
echo "-- the two stores side by side, five rounds in turns"
"$bench" --clients 8 --seconds 3 --parts stores --sandbox-cpus "$cpus"
echo
echo "-- this build"
"$bench" --clients 8 --seconds 3 --trickle 2048 --held 10000 --sandbox-cpus "$cpus"
echo
echo "-- newcomers, clients that never read, and nginx as the peer"
"$bench" --clients 8 --seconds 3 --kept 1000 --unread 200 --parts newcomers,unread,nginx \
  --sandbox-cpus "$cpus"
echo
echo "-- the health probe beside the dashboard"
"$bench" --clients 8 --seconds 3 --parts probes --sandbox-cpus "$cpus"
echo
echo "-- the SQLite store through 200,000 creates"
"$bench" --clients 8 --parts wal --creates 200000 --store sqlite --sandbox-cpus "$cpus"
