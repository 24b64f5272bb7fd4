#!/usr/bin/env bash
# scripts/run.sh as the operator meets it, on this build:
#   run_script_test.sh SOURCE_DIR BUILD_DIR CLOSE_WINDOW_TOOL
# Without a display it says so in one line. With one, a first run starts a sandbox and opens
# paydemo_object; a second run (direct) uses that sandbox; closing the first window leaves the
# sandbox to the second, and closing the second stops it.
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

if [[ -z "${DISPLAY:-}" ]]; then
  echo "run_script_test: no X display; only the message without one was checked"
  exit 0
fi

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
echo "run_script_test: run.sh starts, shares and stops its sandbox"
