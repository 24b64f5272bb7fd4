#!/usr/bin/env bash
# scripts/run.sh as the operator meets it, on this build:
#   run_script_test.sh SOURCE_DIR BUILD_DIR CLOSE_WINDOW_TOOL
# Without a display it says so in one line, and status and stop work without one (the rest then
# ends as skipped: exit 77). With one, a first run starts a sandbox and opens paydemo_object; a
# second run (direct) uses that sandbox; closing the first window leaves the sandbox to the
# second, and closing the second stops it.
# Then `stop` under an open window and a new run: the sandbox comes back at the same address
# with the session made before, so the window left open can go on.
set -euo pipefail
source_dir=$1 build=$2 close_window=$3

work=$(mktemp -d)
runs=()
cleanup() {
  local pid
  for pid in "${runs[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  # Every sandbox on this test's state folder, also one a faulty run.sh lost track of.
  local cmdline
  for cmdline in /proc/[0-9]*/cmdline; do
    if tr '\0' '\n' <"$cmdline" 2>/dev/null | grep -qxF "$state/sandbox"; then
      pid=${cmdline#/proc/}
      kill -TERM "${pid%/cmdline}" 2>/dev/null || true
    fi
  done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "run_script_test: $*" >&2
  for log in "$work"/*.log; do
    [[ -f "$log" ]] && { echo "--- $log" >&2; cat "$log" >&2; }
  done
  exit 1
}
export XDG_STATE_HOME=$work/state PAYDEMO_BUILD_DIR=$build
state=$XDG_STATE_HOME/paydemo-run
cd "$source_dir"

status=0
env -u DISPLAY -u WAYLAND_DISPLAY bash scripts/run.sh direct >"$work/out" 2>"$work/err" || status=$?
((status == 1)) || fail "without a display run.sh exited $status"
[[ ! -s "$work/out" && "$(wc -l <"$work/err")" -eq 1 ]] || fail "not one line: $(cat "$work/out" "$work/err")"
grep -q 'xvfb-run -a bash scripts/run.sh direct' "$work/err" || fail "no xvfb-run advice: $(cat "$work/err")"

status=0
bash scripts/run.sh status >"$work/out" 2>&1 || status=$?
((status == 3)) || fail "status without a sandbox exited $status: $(cat "$work/out")"
grep -qx "run: the sandbox is not running" "$work/out" || fail "status said: $(cat "$work/out")"
status=0
bash scripts/run.sh report >"$work/out" 2>&1 || status=$?
((status == 3)) || fail "report without a sandbox exited $status: $(cat "$work/out")"
grep -qx "run: the sandbox is not running" "$work/out" || fail "report said: $(cat "$work/out")"
bash scripts/run.sh stop >"$work/out" 2>&1 || fail "stop without a sandbox failed: $(cat "$work/out")"
grep -qx "run: the sandbox is not running" "$work/out" || fail "stop said: $(cat "$work/out")"

# Without a display the rest cannot run: exit 77, which ctest reports as a skip.
if [[ -z "${DISPLAY:-}" ]]; then
  echo "run_script_test: no X display; only the message without one was checked"
  exit 77
fi

# run.sh starts on the port it remembers. This test's is one of its own, below the range the
# kernel hands out for port 0 and outgoing connections and free now, rather than 8443: another
# run on the machine may hold that one, or take it while this test's sandbox is stopped.
own_port=$(python3 - <<'PY'
import random, socket
with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
    low = int(f.read().split()[0])
for _ in range(100):
    port = random.randint(max(1024, low - 16384), low - 1)
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            continue
    print(port)
    break
PY
)
[[ -n "$own_port" ]] || fail "no free port of its own"
mkdir -p "$state"
echo "$own_port" >"$state/port"

# The program run.sh started, once its window is up.
program_of() {
  local run=$1 name=$2 log=$3 pid
  for _ in $(seq 1200); do
    kill -0 "$run" 2>/dev/null || fail "run.sh $name ended early"
    if grep -q "^run: starting $name" "$log"; then
      pid=$(pgrep -P "$run" -x "$name" || true)
      if [[ -n "$pid" ]] && timeout 1 xdotool search --onlyvisible --pid "$pid" --name '^POS Emulator$' >/dev/null; then
        echo "$pid"
        return 0
      fi
    fi
    sleep 0.1
  done
  fail "no window from run.sh $name"
}
# Closes the window of `pid` through the window system and checks that run.sh `run` exits 0.
close_and_wait() {
  local run=$1 pid=$2 status=0
  "$close_window" --pid "$pid" --wait 10 "POS Emulator" || fail "cannot ask $pid to close"
  for _ in $(seq 300); do
    kill -0 "$run" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$run" 2>/dev/null && fail "run.sh (pid $run) did not end after its window closed"
  wait "$run" || status=$?
  ((status == 0)) || fail "run.sh (pid $run) exited $status"
}

bash scripts/run.sh >"$work/first.log" 2>&1 &
first=$!
runs+=("$first")
first_program=$(program_of "$first" paydemo_object "$work/first.log")
sandbox=$(<"$state/sandbox.pid")
kill -0 "$sandbox" || fail "no sandbox running"
base=$(sed -n 's/^run: sandbox at \(https:\/\/127\.0\.0\.1:[0-9]*\), settings in .*/\1/p' "$work/first.log")
[[ -n "$base" ]] || fail "no base URL printed"
grep -qF "dashboard (payer pages and sent links): $base/ " "$work/first.log" || fail "no dashboard address"
grep -qx "PAYDEMO_CONFIG=$state/sandbox/paydemo.ini" <(tr '\0' '\n' <"/proc/$first_program/environ") ||
  fail "paydemo_object was not given the sandbox's settings"
[[ "$(<"$state/port")" == "${base##*:}" ]] || fail "the port file does not hold the sandbox's port"
bash scripts/run.sh status >"$work/status.log" 2>&1 || fail "status of a running sandbox: $(cat "$work/status.log")"
grep -qx "run: the sandbox runs (pid $sandbox) at $base" "$work/status.log" &&
  grep -qx "run: dashboard: $base/" "$work/status.log" &&
  grep -qx "run: state folder: $state/sandbox" "$work/status.log" &&
  grep -qx "run: control token: $state/sandbox/control-token" "$work/status.log" ||
  fail "status said: $(cat "$work/status.log")"
# The curl line it prints works as printed.
try=$(sed -n 's/^run: try: //p' "$work/status.log")
[[ -n "$try" ]] || fail "status printed no curl line"
bash -c "$try -sS" >"$work/try.log" 2>&1 && grep -q '"scenarios"' "$work/try.log" ||
  fail "the printed curl line failed: $try"

# A client's mistake, and the report of it as text.
password=$(sed -n 's/^password = //p' "$state/sandbox/paydemo.ini")
curl -s --cacert "$state/sandbox/ca.pem" --data-raw "clientid=1032&password=$password&sesionid=X" \
  "$base/soft/checksession.asp" >/dev/null
bash scripts/run.sh report >"$work/report.log" 2>&1 || fail "report of a running sandbox: $(cat "$work/report.log")"
grep -q "^run: integration report of $base: [0-9]* finding" "$work/report.log" &&
  grep -qx "error: malformed-request (found .*)" "$work/report.log" &&
  grep -q "unknown key sesionid, which looks like sessionid" "$work/report.log" &&
  grep -q "^  request [0-9]* at .*: CheckSession, answered Error" "$work/report.log" ||
  fail "report said: $(cat "$work/report.log")"
grep -q "$password" "$work/report.log" && fail "the report shows the password"

bash scripts/run.sh direct >"$work/second.log" 2>&1 &
second=$!
runs+=("$second")
second_program=$(program_of "$second" paydemo_direct "$work/second.log")
grep -qx "run: using the sandbox started earlier (pid $sandbox)" "$work/second.log" ||
  fail "the second run did not use the first one's sandbox"

close_and_wait "$first" "$first_program"
kill -0 "$sandbox" 2>/dev/null || fail "closing the first window stopped the sandbox the second uses"

close_and_wait "$second" "$second_program"
if kill -0 "$sandbox" 2>/dev/null; then fail "the sandbox outlived the last window"; fi
grep -qx "run: sandbox stopped" "$work/second.log" || fail "the second run did not say it stopped the sandbox"
[[ ! -e "$state/sandbox.pid" ]] || fail "the pid file was left behind"

# A window stays open while its sandbox is stopped and started again by a later run.
settings=$state/sandbox/paydemo.ini
value() { sed -n "s/^$1 = //p" "$settings"; }
bash scripts/run.sh >"$work/third.log" 2>&1 &
third=$!
runs+=("$third")
third_program=$(program_of "$third" paydemo_object "$work/third.log")
grep -q "^run: sandbox at $base, " "$work/third.log" || fail "the address changed between runs"
session=$(curl -sS --cacert "$state/sandbox/ca.pem" "$base/soft/createsession.asp" \
  --data-urlencode "clientid=$(value client_id)" --data-urlencode "siteid=$(value site_id)" \
  --data-urlencode "priceid=$(value price_id)" --data-urlencode "password=$(value password)" \
  --data "formname=Simple&transtype=SALE&amount=1%2E00" |
  sed -n 's:.*<sessionid>\([A-Za-z0-9]*\)</sessionid>.*:\1:p')
[[ -n "$session" ]] || fail "no session from the sandbox"
bash scripts/run.sh stop >"$work/stop.log" 2>&1 || fail "stop failed: $(cat "$work/stop.log")"
grep -qx "run: sandbox stopped" "$work/stop.log" || fail "stop said: $(cat "$work/stop.log")"
status=0
bash scripts/run.sh status >"$work/status.log" 2>&1 || status=$?
((status == 3)) && grep -qx "run: the sandbox is not running; the next run starts it at $base" "$work/status.log" ||
  fail "status after stop ($status): $(cat "$work/status.log")"
kill -0 "$third_program" 2>/dev/null || fail "stop closed the window"

bash scripts/run.sh direct >"$work/fourth.log" 2>&1 &
fourth=$!
runs+=("$fourth")
fourth_program=$(program_of "$fourth" paydemo_direct "$work/fourth.log")
grep -q "^run: sandbox at $base, " "$work/fourth.log" || fail "the restarted sandbox has another address"
curl -sS --cacert "$state/sandbox/ca.pem" "$base/dashboard.json" | grep -qF "\"sessionid\":\"$session\"" ||
  fail "the session made before the restart is gone"
close_and_wait "$fourth" "$fourth_program"
kill -0 "$(<"$state/sandbox.pid")" 2>/dev/null || fail "the sandbox stopped under the window left open"
close_and_wait "$third" "$third_program"
[[ ! -e "$state/sandbox.pid" ]] || fail "the last window left the sandbox running"
echo "run_script_test: run.sh starts, shares, stops and restarts its sandbox at one address"
