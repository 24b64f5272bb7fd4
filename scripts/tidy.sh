#!/usr/bin/env bash
# Runs the checks of the root .clang-tidy (likely bugs, needless copies) on every unit of the
# default build, or on the files given, and fails on any finding.
#   bash scripts/tidy.sh                  every unit, CMAKE_BUILD_PARALLEL_LEVEL at a time (4)
#   bash scripts/tidy.sh core/post_form.cpp sandbox/pages/pages.cpp
# It reads the compile commands of build/default and needs the Qt units' generated moc files,
# so it configures that build and runs its code generators first (not the whole build).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
mapfile -t generators < <(ninja -C build/default -t targets all | sed -n 's/^\([A-Za-z0-9_]*_autogen\): .*/\1/p')
if ((${#generators[@]})); then
  cmake --build --preset default --target "${generators[@]}" >/dev/null
fi
if (($#)); then
  files=("$@")
else
  files=('^'"$PWD"'/(bench|core|direct|fuzz|object|sandbox|tests|window)/')
fi
exec run-clang-tidy -p build/default -quiet -j "${CMAKE_BUILD_PARALLEL_LEVEL:-4}" "${files[@]}"
