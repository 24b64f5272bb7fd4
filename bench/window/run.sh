#!/usr/bin/env bash
# Start-up time to the first painted frame and peak memory of the POS Emulator window, beside a
# bare Qt Widgets window, the window with its OpenGL context made at start, and one that links
# WebEngine directly, with what each library loaded before painting costs; then the window's
# frame rate while a service call is held, against the call blocking the window's thread;
# medians of several runs.
#   PAYDEMO_BENCH_DIR=build/bench bash bench/window/run.sh [runs]   (bench/run_all.sh sets it)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${PAYDEMO_BENCH_DIR:-$PWD/build/bench}/bench/window
driver=$build/paydemo_window_startup_bench
for program in "$driver" "$build/paydemo_window_startup_harness" \
               "$build/paydemo_window_startup_harness_bare" \
               "$build/paydemo_window_startup_harness_eager_gl" \
               "$build/paydemo_window_startup_harness_linked"; do
  if [[ ! -x "$program" ]]; then
    echo "bench/window: $program is not built (it needs Qt Widgets and Qt WebEngine)"
    exit 0
  fi
done
display=()
if [[ -z "${DISPLAY:-}" ]]; then
  display=(xvfb-run -a -s "-screen 0 1600x1200x24 -nolisten tcp")
fi
"${display[@]}" "$driver" "$build" "${1:-9}"
if [[ -x "$build/paydemo_window_call_paint_bench" ]]; then
  echo
  "${display[@]}" "$build/paydemo_window_call_paint_bench" "${2:-5}"
fi
