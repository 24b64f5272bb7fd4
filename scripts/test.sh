#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test.
#   bash scripts/test.sh           the default build
#   bash scripts/test.sh asan      the same suite under AddressSanitizer + UBSan
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
preset=${1:-default}
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
# The real-window tests need an X display: without one, the run brings its own Xvfb.
if [[ -z "${DISPLAY:-}" ]]; then
  exec xvfb-run -a -s "-screen 0 1600x1200x24 -nolisten tcp" ctest --preset "$preset"
fi
exec ctest --preset "$preset"
