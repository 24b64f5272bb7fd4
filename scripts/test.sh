#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test.
#   bash scripts/test.sh           the default build
#   bash scripts/test.sh asan      the same suite under AddressSanitizer + UBSan
#   bash scripts/test.sh tsan      the same suite under ThreadSanitizer
# The output stays short: the build shows only what the compiler says (warnings, errors), the
# tests show a progress line now and then, and a failing test in full with its own output.
# Everything ctest printed is kept in build/PRESET/Testing/Temporary/LastTest.log.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
preset=${1:-default}

# Every C++ file keeps the root .clang-format; a file that drifts fails the run before the build.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t sources < <(git ls-files --cached --others --exclude-standard -- '*.cpp' '*.h')
else
  mapfile -t sources < <(find bench core direct fuzz object sandbox tests window -name '*.cpp' -o -name '*.h')
fi
if ! drift=$(clang-format --dry-run --Werror "${sources[@]}" 2>&1); then
  echo "format: these files differ from .clang-format (clang-format -i FILE puts them right):"
  grep -o '^[^:]*\.\(cpp\|h\):' <<<"$drift" | sort -u | sed 's/:$//; s/^/  /'
  exit 1
fi
echo "format: ${#sources[@]} files as .clang-format has them"

# Which folder includes which: no cycle, and each folder only on the ones below it.
if ! graph=$(python3 scripts/include_graph.py); then
  echo "$graph"
  exit 1
fi
echo "include graph: no cycle, every folder on the ones below it (python3 scripts/include_graph.py)"

cmake --preset "$preset" >/dev/null

# Ninja's "[12/121] Building ..." lines say nothing when all goes well.
cmake --build --preset "$preset" 2>&1 | awk '
  /^\[[0-9]+\/[0-9]+\] / { steps++; next }
  { print }
  END { printf "build: %d steps\n", steps }'

# Passed tests are counted, not listed; a progress line comes every 10% of the run (in place on
# a terminal). Lines of a failed test, its output and ctest's closing summary pass through, with
# the dots that pad test names cut.
compact() {
  awk -v tty="$1" '
    function progress() {
      if (tty) printf "\r  %d/%d passed", passed, total
      else printf "  %d/%d passed\n", passed, total
      shown = passed
    }
    function endProgress() { if (tty && shown) { printf "\n"; shown = 0 } }
    /^ +Start +[0-9]+: / { next }
    /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: .* Passed / {
      split($1, n, "/"); total = n[2]; passed++
      if (tty || passed == total || passed - shown >= total / 10) progress()
      next
    }
    { endProgress(); gsub(/ \.\.\.+/, " "); print; fflush() }'
}
tty=0
[[ -t 1 ]] && tty=1
# The real-window tests need an X display: without one, the run brings its own Xvfb.
run=(ctest --preset "$preset" --output-on-failure)
if [[ -z "${DISPLAY:-}" ]]; then
  run=(xvfb-run -a -s "-screen 0 1600x1200x24 -nolisten tcp" "${run[@]}")
fi
"${run[@]}" 2>&1 | compact "$tty"

# The static checks of .clang-tidy, on every unit of this build, after the tests; CI asks for
# them (.ci/run), a developer's run leaves them to `bash scripts/tidy.sh`. Only findings are
# shown: the per-unit command lines and clang-tidy's counts of what it left out say nothing.
if [[ "${PAYDEMO_TIDY:-}" == 1 ]]; then
  set +e
  TIDY_PRESET="$preset" bash scripts/tidy.sh 2>&1 | awk '
    { gsub(/\033\[[0-9;]*m/, "") }
    /^clang-tidy(-[0-9]+)? / { units++; next }
    /^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$/ { next }
    /^Suppressed [0-9]+ warnings/ || /^Use -header-filter=/ { next }
    { print; fflush() }
    END { printf "tidy: %d units checked\n", units }'
  tidy=${PIPESTATUS[0]}
  set -e
  if ((tidy != 0)); then
    echo "tidy: findings above (bash scripts/tidy.sh FILE checks one unit again)"
    exit "$tidy"
  fi
  echo "tidy: no finding"
fi
