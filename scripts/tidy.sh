#!/usr/bin/env bash
# Runs the checks of the root .clang-tidy (likely bugs, needless copies) on every unit of the
# default build, or on the files given, and fails on any finding.
#   bash scripts/tidy.sh                  every unit, CMAKE_BUILD_PARALLEL_LEVEL at a time (4)
#   bash scripts/tidy.sh core/post_form.cpp sandbox/pages/pages.cpp
#   TIDY_PRESET=asan bash scripts/tidy.sh  the compile commands of another configure preset
# It reads the compile commands of the preset's build folder and needs the Qt units' generated
# moc files, so it configures that build and runs its code generators first (not the whole build).
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${TIDY_PRESET:-default}
# The folder is whatever the preset names; cmake says where it wrote the build files.
build=$(cmake --preset "$preset" | sed -n 's/^-- Build files have been written to: //p')
[[ -n "$build" ]] || { echo "tidy: cmake did not say where preset $preset builds" >&2; exit 1; }
mapfile -t generators < <(ninja -C "$build" -t targets all | sed -n 's/^\([A-Za-z0-9_]*_autogen\): .*/\1/p')
if ((${#generators[@]})); then
  cmake --build "$build" --target "${generators[@]}" >/dev/null
fi
if (($#)); then
  files=("$@")
else
  files=('^'"$PWD"'/(bench|core|direct|fuzz|object|sandbox|tests|window)/')
fi
exec run-clang-tidy -p "$build" -quiet -j "${CMAKE_BUILD_PARALLEL_LEVEL:-4}" "${files[@]}"
