#!/usr/bin/env bash
# The benchmarks' output in a file, as bench/run_all.sh writes it there, holds no colour codes,
# even where the terminal type asks for colour:
#   plain_output_test.sh HAR_BENCH HAR_OPEN_BENCH SETTINGS_BENCH SECRET_MASK_BENCH
# Each binary runs its smallest case only.
set -euo pipefail
har=$1 har_open=$2 settings=$3 secret_mask=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TERM=xterm-256color BENCHMARK_COLOR=false
"$har" --benchmark_filter='/10/' >"$work/har.txt"
"$har_open" --benchmark_filter='mib:1/' >"$work/har_open.txt"
"$settings" --benchmark_min_time=0.01 >"$work/settings.txt"
"$secret_mask" --benchmark_filter='Copy' --benchmark_min_time=0.01 >"$work/secret_mask.txt"
for file in "$work"/*.txt; do
  [[ -s "$file" ]] || { echo "plain_output_test: ${file##*/} is empty" >&2; exit 1; }
  if grep -q $'\e' "$file"; then
    echo "plain_output_test: colour codes in ${file##*/}:" >&2
    grep -n $'\e' "$file" | cat -v >&2
    exit 1
  fi
done
echo "plain_output_test: no colour codes in the benchmarks' output to a file"
