#!/usr/bin/env bash
# The monitor loop of both programs for 30 seconds in the real window against one sandbox
# started here on a free loopback port, several runs of each taken in turn (direct, object,
# direct, ...): CPU time of the process, the check exchanges (beside the same check posted by
# PostForm alone in the same run, and that beside bare libcurl), and the spacing of the checks as the sandbox saw them, each
# program with HAR recording off and on (PAYDEMO_HAR_FILE). Each run's
# figures are printed as it ends, then the medians side by side.
#   PAYDEMO_BENCH_DIR=build/bench bash bench/monitor/run.sh   (bench/run_all.sh sets it)
#   PAYDEMO_MONITOR_RUNS=5 ...                                  (runs per program, default 3)
#   PAYDEMO_BENCH_SERVER_CPUS=11,12 PAYDEMO_BENCH_CLIENT_CPUS=13,14 ...
#     the sandbox on the first CPUs and the programs on the others (default: neither pinned)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${PAYDEMO_BENCH_DIR:-$PWD/build/bench}
runs=${PAYDEMO_MONITOR_RUNS:-3}
bench=$build/bench/monitor/paydemo_monitor_bench
sandbox=$build/sandbox/paydemo_sandbox
programs=(direct object)
for program in "$bench" "$sandbox"; do
  if [[ ! -x "$program" ]]; then
    echo "bench/monitor: $program is not built (it needs the Qt window and the sandbox)"
    exit 0
  fi
done
if ! [[ "$runs" =~ ^[1-9][0-9]*$ ]]; then
  echo "bench/monitor: PAYDEMO_MONITOR_RUNS must be a positive whole number, not \"$runs\""
  exit 2
fi

state=$(mktemp -d)
sandbox_pid=
cleanup() {
  if [[ -n "$sandbox_pid" ]]; then
    kill "$sandbox_pid" 2>/dev/null || true
    wait "$sandbox_pid" 2>/dev/null || true
  fi
  rm -rf "$state"
}
trap cleanup EXIT

server_pin=()
client_pin=()
[[ -n "${PAYDEMO_BENCH_SERVER_CPUS:-}" ]] && server_pin=(taskset -c "$PAYDEMO_BENCH_SERVER_CPUS")
[[ -n "${PAYDEMO_BENCH_CLIENT_CPUS:-}" ]] && client_pin=(taskset -c "$PAYDEMO_BENCH_CLIENT_CPUS")
echo "-- the sandbox on CPUs ${PAYDEMO_BENCH_SERVER_CPUS:-(not pinned)}, the programs on CPUs" \
  "${PAYDEMO_BENCH_CLIENT_CPUS:-(not pinned)}"
"${server_pin[@]}" "$sandbox" --listen 127.0.0.1:0 --state-dir "$state/sandbox" >"$state/sandbox.out" 2>&1 &
sandbox_pid=$!
for _ in $(seq 100); do
  grep -q "listening on" "$state/sandbox.out" && break
  kill -0 "$sandbox_pid" 2>/dev/null || { cat "$state/sandbox.out"; exit 1; }
  sleep 0.1
done
grep -q "listening on" "$state/sandbox.out" || { echo "bench/monitor: sandbox did not start"; exit 1; }
settings=$(sed -n 's/.*settings in //p' "$state/sandbox.out" | head -n1)

run=("${client_pin[@]}" "$bench")
if [[ -z "${DISPLAY:-}" ]]; then
  run=(xvfb-run -a -s "-screen 0 1600x1200x24 -nolisten tcp" "${client_pin[@]}" "$bench")
fi

# Taken in turn, so that a slow spell of the machine falls on both programs alike.
failed=0
: >"$state/results"
for ((i = 1; i <= runs; i++)); do
  for program in "${programs[@]}"; do
    for har in off on; do
      echo "-- run $i of $runs: paydemo_$program, HAR recording $har"
      status=0
      har_file=
      [[ $har == on ]] && har_file="$state/$program-$i.har"
      PAYDEMO_CONFIG="$settings" PAYDEMO_HAR_FILE="$har_file" "${run[@]}" "$program" \
        >"$state/run.out" 2>&1 || status=$?
      grep -v '^result ' "$state/run.out" || true
      # A recorded run counts as the program "NAME+har" in the table.
      suffix=
      [[ $har == on ]] && suffix=+har
      grep '^result ' "$state/run.out" | sed "s/^result program=\([^ ]*\)/result program=\1$suffix/" \
        >>"$state/results" || true
      if ((status != 0)); then
        echo "  (exit status $status: not every figure of this run could be taken)"
        failed=1
      fi
    done
  done
done

# The median of one figure of one program over its runs; "-" when no run had it.
median() {
  awk -v program="paydemo_$1" -v key="$2" '
    $2 == "program=" program {
      for (i = 3; i <= NF; i++) {
        split($i, kv, "=")
        if (kv[1] == key) print kv[2]
      }
    }' "$state/results" |
    sort -g |
    awk '{ v[NR] = $1 }
         END {
           if (NR == 0) { print "-"; exit }
           if (NR % 2) print v[(NR + 1) / 2]
           else print (v[NR / 2] + v[NR / 2 + 1]) / 2
         }'
}
count() { grep -c "^result program=paydemo_$1 " "$state/results" || true; }

echo
echo "Medians over $runs runs per program (goals: CPU < 1% of one core; a check's CPU at most 1.3x"
echo "PostForm alone's; spacing within 20 ms of 3000 ms + the exchange)"
columns=(direct direct+har object object+har)
printf "  %-40s %16s %16s %16s %16s\n" "" "paydemo_direct" "  with HAR" "paydemo_object" "  with HAR"
row() {
  printf "  %-40s" "$1"
  shift
  for value in "$@"; do printf " %16s" "$value"; done
  printf "\n"
}
row "runs with figures" $(for c in "${columns[@]}"; do count "$c"; done)
while IFS='|' read -r key label; do
  row "$label" $(for c in "${columns[@]}"; do median "$c" "$key"; done)
done <<'TABLE'
checks|checks made
cpu_percent|CPU, % of one core
cpu_outside_exchanges_percent|  of it outside the exchanges, %
check_cpu_ms|CPU per check exchange, ms
postform_cpu_ms|  the same check by PostForm alone, ms
check_vs_postform|  program / PostForm alone (goal <= 1.3)
libcurl_cpu_ms|  the same check by bare libcurl, ms
postform_vs_libcurl|  PostForm / bare libcurl (goal <= 1.05)
exchange_mean_ms|check exchange, mean ms
exchange_max_ms|check exchange, max ms
pause_mean_ms|pause as the program saw it, mean ms
spacing_mean_ms|check spacing (sandbox), mean ms
excess_mean_ms|spacing - 3000 - exchange, mean ms
excess_worst_ms|  worst |spacing - 3000 - exchange|, ms
TABLE
verdict() {
  awk -v v="$1" -v goal="$2" 'BEGIN { if (v == "-") print "-"; else print (v + 0 < goal) ? "met" : "NOT-met" }'
}
row "CPU goal, on the median" \
  $(for c in "${columns[@]}"; do verdict "$(median "$c" cpu_percent)" 1; done)
row "check CPU goal, on the median ratio" \
  $(for c in "${columns[@]}"; do verdict "$(median "$c" check_vs_postform)" 1.3001; done)
row "PostForm goal, on the median ratio" \
  $(for c in "${columns[@]}"; do verdict "$(median "$c" postform_vs_libcurl)" 1.0501; done)
row "spacing goal, on the median worst" \
  $(for c in "${columns[@]}"; do verdict "$(median "$c" excess_worst_ms)" 20.0001; done)
exit "$failed"
