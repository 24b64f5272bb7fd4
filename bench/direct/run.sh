#!/usr/bin/env bash
# The monitor loop of both POS programs, measured side by side: each runs in its real window
# against a sandbox for one 30-second loop (about 40 seconds per program).
#   PAYDEMO_BENCH_DIR=build/bench bash bench/direct/run.sh
set -euo pipefail
build=${PAYDEMO_BENCH_DIR:-"$(dirname "$0")/../../build/bench"}
bench=$build/bench/direct/monitor_loop_bench
sandbox=$build/sandbox/paydemo_sandbox
if [[ ! -x $bench || ! -x $sandbox ]]; then
  echo "monitor loop: not built (needs the sandbox and the window programs)"
  exit 0
fi
programs=()
for p in direct/paydemo_direct object/paydemo_object; do
  [[ -x $build/$p ]] && programs+=("$build/$p")
done
if ((${#programs[@]} == 0)); then
  echo "monitor loop: no window program built"
  exit 0
fi

measure() {
  for program in "${programs[@]}"; do
    "$bench" --program "$program" --sandbox "$sandbox"
  done
}
if [[ -z "${DISPLAY:-}" ]]; then
  export -f measure
  export bench sandbox
  xvfb-run -a -s "-screen 0 1600x1200x24 -nolisten tcp" bash -c "$(declare -p programs); measure"
else
  measure
fi
