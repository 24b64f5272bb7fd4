#!/usr/bin/env bash
# Makes the README's pictures of both windows on a fresh Xvfb screen: docs/PROGRAM.png (idle)
# and docs/PROGRAM_browser.png (a session page of the local sandbox inside the window), taken
# by the real-window test as it drives each program.
#   bash scripts/screenshots.sh             with the default build
#   bash scripts/screenshots.sh BUILD_DIR   with another configured build folder
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
if [[ $# -ge 1 ]]; then
  build=$1
else
  cmake --preset default >/dev/null
  build=build/default
fi
cmake --build "$build" --target paydemo_real_window_test

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# Its own X server always, so that the pictures never depend on the desktop they were made on.
env -u WAYLAND_DISPLAY PAYDEMO_SCREENSHOT_DIR="$out" \
  xvfb-run -a -s "-screen 0 1600x1200x24 -nolisten tcp" \
  "$build/tests/e2e/paydemo_real_window_test" --gtest_filter='BothPrograms/RealWindowTest.*' \
  >"$out/log" 2>&1 || { cat "$out/log" >&2; echo "screenshots: the test failed" >&2; exit 1; }
mkdir -p docs
for program in paydemo_direct paydemo_object; do
  for shot in "$program" "${program}_browser"; do
    [[ -s "$out/$shot.png" ]] || { echo "screenshots: $shot.png was not made" >&2; exit 1; }
    cp "$out/$shot.png" "docs/$shot.png"
    echo "docs/$shot.png"
  done
done
