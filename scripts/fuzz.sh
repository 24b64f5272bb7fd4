#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, fuzz preset) and runs each for a bounded time.
#   bash scripts/fuzz.sh            60 seconds per target
#   FUZZ_SECONDS=600 bash scripts/fuzz.sh
# Not part of CI. Findings land in build/fuzz/findings/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target form_encode_fuzz reply_reader_fuzz secret_mask_fuzz replay_fuzz
seconds=${FUZZ_SECONDS:-60}
out="$PWD/build/fuzz"

seed() {  # seed <target> <name> <text>
  mkdir -p "$out/corpus/$1"
  printf '%s' "$3" >"$out/corpus/$1/$2"
}
seed form_encode_fuzz click 'Click to Pay'
seed form_encode_fuzz mixed $'a-b_c.d~e*f x+y%z \xc3\xa9\xe2\x82\xac\xe3\x81\x82\xf0\x9f\x98\x80'
seed reply_reader_fuzz reply '<?xml version="1.0"?><reply><response>Success</response><description></description><datablock><sessionid>A1B2</sessionid></datablock></reply>'
seed reply_reader_fuzz error 'E*Error:7:Failed to connect'
seed secret_mask_fuzz echoed $'\x0ep@ss word+\xc3\xa9&<x<r>p%40ss+word%2b%e9%26%3cx &#233;&amp; 4111.1111.1111.1111</r>'
seed replay_fuzz check '{"log":{"version":"1.2","entries":[{"request":{"method":"POST","url":"https://h/soft/checksession.asp","postData":{"text":"sessionid=S&amount=1%2E00&password=********"}},"response":{"status":200,"content":{"text":"<reply/>"}},"timings":{"wait":5}}]}}'
seed reply_reader_fuzz doctype '<!DOCTYPE reply [<!ENTITY a "x">]><reply>&a;</reply>'

status=0
for target in form_encode_fuzz reply_reader_fuzz secret_mask_fuzz replay_fuzz; do
  echo "== $target: ${seconds}s"
  mkdir -p "$out/findings/$target"
  if ! "$out/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$out/findings/$target/" "$out/corpus/$target"; then
    echo "== $target found a failure: see $out/findings/$target/" >&2
    status=1
  fi
done
exit $status
