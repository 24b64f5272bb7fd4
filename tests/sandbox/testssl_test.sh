#!/usr/bin/env bash
# What testssl.sh finds of the sandbox's TLS, with a connection fault armed for another client
# address so that the faults' machinery is in play: TLS 1.2 and 1.3 only, AEAD suites only, no
# session tickets or IDs. A fault reaches only the connections it is armed for.
#   testssl_test.sh SANDBOX_EXECUTABLE
set -euo pipefail
sandbox_bin=$1

work=$(mktemp -d)
pid=
cleanup() {
  [[ -n "$pid" ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "testssl_test: $*" >&2
  exit 1
}

"$sandbox_bin" --listen 127.0.0.1:0 --state-dir "$work/state" --memory-only >"$work/out" 2>&1 &
pid=$!
for _ in $(seq 100); do
  [[ -s "$work/state/paydemo.ini" ]] && break
  sleep 0.1
done
base=$(sed -n 's/^base_url = //p' "$work/state/paydemo.ini")
[[ -n "$base" ]] || fail "the sandbox did not start: $(cat "$work/out")"
curl -sf --cacert "$work/state/ca.pem" -H "Authorization: Bearer $(cat "$work/state/control-token")" \
  -H 'Content-Type: application/json' \
  -d '{"fault": "tls_old_protocol", "from": "127.0.0.2", "count": 100000}' \
  "$base/control/scenarios" >/dev/null || fail "cannot arm the scenario"

testssl --quiet --color 0 --warnings off -p -S -e --jsonfile "$work/tls.json" "${base#https://}" \
  >"$work/tls.txt" 2>&1 || true
[[ -s "$work/tls.json" ]] || fail "testssl wrote no findings: $(tail -20 "$work/tls.txt")"

python3 - "$work/tls.json" <<'PY'
import json, sys
findings = {e["id"]: e["finding"] for e in json.load(open(sys.argv[1]))}
problems = []
def expect(key, starts):
    got = findings.get(key, "(missing)")
    if not got.startswith(starts):
        problems.append(f"{key}: {got!r}, not {starts!r}")
for old in ("SSLv2", "SSLv3", "TLS1", "TLS1_1"):
    expect(old, "not offered")
expect("TLS1_2", "offered")
expect("TLS1_3", "offered")
expect("TLS_session_ticket", "no")
expect("sessionresumption_ticket", "not supported")
suites = [f for k, f in findings.items() if k.startswith("cipher_x")]
if not suites:
    problems.append("no cipher suites listed")
for suite in suites:
    if not any(aead in suite for aead in ("AESGCM", "ChaCha20", "AESCCM")):
        problems.append(f"not an AEAD suite: {suite}")
if problems:
    sys.exit("testssl_test: " + "; ".join(problems))
PY
echo "testssl_test: TLS 1.2 and 1.3 only, AEAD suites only, no tickets"
