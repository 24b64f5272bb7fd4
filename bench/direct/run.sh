#!/usr/bin/env bash
# The monitor loop of paydemo_direct for 30 seconds in the real window against a sandbox started
# here on a free loopback port: CPU time of the process and the spacing of the checks, printed
# in the same form as bench/object's figures.
#   PAYDEMO_BENCH_DIR=build/bench bash bench/direct/run.sh   (bench/run_all.sh sets it)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${PAYDEMO_BENCH_DIR:-$PWD/build/bench}
bench=$build/bench/direct/paydemo_direct_monitor_bench
sandbox=$build/sandbox/paydemo_sandbox
for program in "$bench" "$sandbox"; do
  if [[ ! -x "$program" ]]; then
    echo "bench/direct: $program is not built (it needs the Qt window and the sandbox)"
    exit 0
  fi
done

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

"$sandbox" --listen 127.0.0.1:0 --state-dir "$state/sandbox" >"$state/sandbox.out" 2>&1 &
sandbox_pid=$!
for _ in $(seq 100); do
  grep -q "listening on" "$state/sandbox.out" && break
  kill -0 "$sandbox_pid" 2>/dev/null || { cat "$state/sandbox.out"; exit 1; }
  sleep 0.1
done
grep -q "listening on" "$state/sandbox.out" || { echo "bench/direct: sandbox did not start"; exit 1; }
settings=$(sed -n 's/.*settings in //p' "$state/sandbox.out" | head -n1)

run=("$bench")
if [[ -z "${DISPLAY:-}" ]]; then
  run=(xvfb-run -a -s "-screen 0 1600x1200x24 -nolisten tcp" "$bench")
fi
PAYDEMO_CONFIG="$settings" "${run[@]}"
