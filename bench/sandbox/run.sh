#!/usr/bin/env bash
# Load on paydemo_sandbox over TLS on loopback, with the sandbox pinned to two CPUs (the smallest
# machine it must serve on) and the load client to two others: requests/s and p50/p99 with a
# connection per request and with
# kept-alive connections; 2,048 connections trickling a byte every 2 s while 4 clients create
# sessions; 10,000 held checks (memory per held check, createsession p99 meanwhile); a
# newcomer's connect + handshake + answer while 1,000 and 2,000 kept-alive clients ask without
# pause; 200 clients that ask for the HAR and never read it (the sandbox's memory meanwhile and
# after); and nginx-light serving the sandbox's CreateSession and CheckSession replies with the
# same certificate and key exchange on the same CPUs, as the peer of the keep-alive and
# connection-per-request rates of both, in turns in one run, for each store.
#   PAYDEMO_BENCH_DIR=build/bench bash bench/sandbox/run.sh   (bench/run_all.sh sets it)
#   PAYDEMO_BENCH_SERVER_CPUS=11,12 PAYDEMO_BENCH_CLIENT_CPUS=13,14 bash bench/sandbox/run.sh
#     the CPUs of the servers (the sandbox, nginx) and of the load client; by default the first
#     two CPUs this script may use and the next two, or on a machine with fewer than four, the
#     same ones for both (the output then says that they share: the client's own work is then
#     counted against the servers). Lists such as 0,1 or 2-3.
#   PAYDEMO_SANDBOX_BASELINE=/path/to/an/older/paydemo_sandbox  also measures that build's
#     requests/s in the same run, and its rate and CPU per connection beside this build's.
# First, the request log's filtered JSON views against its plain first page.
# Then a replaying sandbox in-process: reading recordings of 1,000 to 300,000 exchanges, and one
# check answered from a recording beside the same check answered by the store (medians of five).
# Before the load, this build's requests/s and held-check p99 on the in-memory store and on the
# SQLite one, three rounds in turns, so that the cost of durability is measured in one run.
# Then the same two side by side in one run, five rounds in turns, with their ratios.
# Then GET /healthz beside GET / (its rate and p99 against the page's, five rounds in turns).
# Then this build with its integration checks and without (--without-checks), and the report's
# first page with 10,000 findings beside the request log's (five rounds in turns each).
# Before the load, what a recording sandbox adds to a CreateSession (p50 and p99 through it and
# against the service directly, a connection each, five rounds in turns).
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
# A CPU list ("0-3,8") one CPU a line.
expand() { tr ',' '\n' | awk -F- 'NF { last = NF > 1 ? $2 : $1; for (c = $1; c <= last; c++) print c }'; }
# The CPUs this script may run on, from its own affinity list.
mapfile -t allowed < <(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status | expand)
first_two=$(IFS=,; echo "${allowed[*]:0:2}")
if ((${#allowed[@]} >= 4)); then
  default_client=$(IFS=,; echo "${allowed[*]:2:2}")
else
  default_client=$first_two
fi
cpus=${PAYDEMO_BENCH_SERVER_CPUS:-$first_two}
client_cpus=${PAYDEMO_BENCH_CLIENT_CPUS:-$default_client}
shared=$(comm -12 <(expand <<<"$cpus" | sort) <(expand <<<"$client_cpus" | sort) | paste -sd, -)
if [[ -n "$shared" ]]; then
  echo "-- servers on CPUs $cpus, load client on CPUs $client_cpus: they share CPUs $shared, so the"
  echo "   client's work is counted against the servers (set PAYDEMO_BENCH_SERVER_CPUS and"
  echo "   PAYDEMO_BENCH_CLIENT_CPUS to CPUs of their own for a fair comparison with nginx)"
else
  echo "-- servers (the sandbox, nginx) on CPUs $cpus, load client on CPUs $client_cpus"
fi
pin=(--server-cpus "$cpus" --client-cpus "$client_cpus")
if [[ -x "$build/bench/sandbox/paydemo_proxy_bench" ]]; then
  echo "-- a recording sandbox's own cost: CreateSession through it beside the service directly"
  "$build/bench/sandbox/paydemo_proxy_bench" --rounds 5 --creates 400 "${pin[@]}"
  echo
fi
if [[ -n "${PAYDEMO_SANDBOX_BASELINE:-}" ]]; then
  echo "-- baseline: $PAYDEMO_SANDBOX_BASELINE"
  "$bench" --clients 8 --seconds 3 --parts throughput "${pin[@]}" \
    --sandbox "$PAYDEMO_SANDBOX_BASELINE"
  echo
fi
for round in 1 2 3; do
  for store in memory sqlite; do
    echo "-- round $round, $store store"
    "$bench" --clients 8 --seconds 3 --held 500 --parts throughput,held --store "$store" \
      "${pin[@]}"
  done
done
echo
echo "-- the two stores side by side, five rounds in turns"
"$bench" --clients 8 --seconds 3 --parts stores "${pin[@]}"
echo
echo "-- this build"
"$bench" --clients 8 --seconds 3 --trickle 2048 --held 10000 "${pin[@]}"
echo
echo "-- newcomers beside 1,000 kept-alive clients, and clients that never read"
"$bench" --clients 8 --seconds 3 --kept 1000 --unread 200 --parts newcomers,unread "${pin[@]}"
echo
echo "-- newcomers beside 2,000 kept-alive clients"
"$bench" --clients 8 --seconds 3 --kept 2000 --parts newcomers "${pin[@]}"
for store in memory sqlite; do
  for clients in 8 32; do
    echo
    echo "-- nginx as the peer, $store store, $clients clients"
    "$bench" --clients "$clients" --seconds 3 --parts nginx --store "$store" "${pin[@]}"
  done
done
echo
echo "-- the health probe beside the dashboard"
"$bench" --clients 8 --seconds 3 --parts probes --sandbox-cpus "$cpus"
echo
echo "-- a connection per request with no connection fault for it: this build, the same with a"
echo "   fault armed for another address${PAYDEMO_SANDBOX_BASELINE:+, and the baseline}"
"$bench" --clients 8 --seconds 3 --parts connections "${pin[@]}" \
  ${PAYDEMO_SANDBOX_BASELINE:+--baseline "$PAYDEMO_SANDBOX_BASELINE"}
echo "-- the integration report's checks on and off, and its first page beside the request log's"
"$bench" --clients 8 --seconds 3 --parts checks,report "${pin[@]}"
echo
echo "-- the SQLite store through 200,000 creates"
"$bench" --clients 8 --parts wal --creates 200000 --store sqlite "${pin[@]}"
