#!/usr/bin/env bash
# Sets up the machine, builds, and runs a program against the local sandbox service.
#   bash scripts/run.sh            paydemo_object
#   bash scripts/run.sh direct     paydemo_direct
#
# The sandbox runs in the background on a free loopback port, with its state (certificates,
# demo password, paydemo.ini) in ${XDG_STATE_HOME:-~/.local/state}/paydemo-run/sandbox. A second
# run while the first one's window is still open uses the same sandbox; the sandbox stops when
# the last window opened by this command closes.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

case "${1:-object}" in
  object) program=paydemo_object ;;
  direct) program=paydemo_direct ;;
  *)
    echo "usage: bash scripts/run.sh [object|direct]" >&2
    exit 2
    ;;
esac

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "run: no display (DISPLAY and WAYLAND_DISPLAY are empty); without one, try: xvfb-run -a bash scripts/run.sh ${1:-object}" >&2
  exit 1
fi

bash scripts/setup.sh
# PAYDEMO_BUILD_DIR: another configured build folder to run from (e.g. build/asan).
build=${PAYDEMO_BUILD_DIR:-}
if [[ -z "$build" ]]; then
  cmake --preset default >/dev/null
  build=$root/build/default
fi
build=$(realpath "$build")
cmake --build "$build" --target paydemo_sandbox "$program"

sandbox_bin=$build/sandbox/paydemo_sandbox
program_bin=$build/${program#paydemo_}/$program

state=${XDG_STATE_HOME:-$HOME/.local/state}/paydemo-run
mkdir -p "$state/users"
chmod 700 "$state"
pid_file=$state/sandbox.pid
out_file=$state/sandbox.out

# Everything that reads or changes the pid file and the list of users holds this lock.
exec 9>"$state/lock"
lock() { flock 9; }
unlock() { flock -u 9; }

# True when the pid file names a running sandbox started on this state folder (from this build
# or another one): a pid alone may since have been reused by an unrelated process.
sandbox_running() {
  [[ -s "$pid_file" ]] || return 1
  local pid exe
  pid=$(<"$pid_file")
  [[ "$pid" =~ ^[0-9]+$ ]] && kill -0 "$pid" 2>/dev/null || return 1
  exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || return 1
  # A rebuild replaces the file the sandbox was started from.
  exe=${exe% (deleted)}
  [[ "${exe##*/}" == paydemo_sandbox ]] || return 1
  tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | grep -qxF "$state/sandbox"
}

listening_line() { grep -m1 '^paydemo_sandbox: listening on ' "$out_file" 2>/dev/null || true; }

stop_sandbox_unless_used() {
  lock
  rm -f "$state/users/$$"
  local user
  for user in "$state"/users/*; do
    [[ -e "$user" ]] || continue
    if kill -0 "${user##*/}" 2>/dev/null; then
      unlock
      return 0
    fi
    rm -f "$user"
  done
  if sandbox_running; then
    local pid
    pid=$(<"$pid_file")
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    echo "run: sandbox stopped"
  fi
  rm -f "$pid_file"
  unlock
}

lock
if sandbox_running; then
  echo "run: using the sandbox started earlier (pid $(<"$pid_file"))"
else
  rm -f "$pid_file"
  # Its own session: a Ctrl-C in this terminal stops it through this script, in order, and a
  # later run that reuses it is not tied to this terminal.
  setsid "$sandbox_bin" --listen 127.0.0.1:0 --state-dir "$state/sandbox" \
    >"$out_file" 2>"$state/sandbox.err" </dev/null &
  echo $! >"$pid_file"
  for _ in $(seq 200); do
    [[ -n "$(listening_line)" ]] && break
    kill -0 "$(<"$pid_file")" 2>/dev/null || break
    sleep 0.05
  done
  if [[ -z "$(listening_line)" ]]; then
    echo "run: the sandbox did not start:" >&2
    cat "$state/sandbox.err" >&2
    kill -TERM "$(<"$pid_file")" 2>/dev/null || true
    rm -f "$pid_file"
    exit 1
  fi
fi
touch "$state/users/$$"
trap stop_sandbox_unless_used EXIT
trap 'exit 130' INT TERM HUP
unlock

line=$(listening_line)
settings=${line##*, settings in }
base_url=${line#paydemo_sandbox: listening on }
base_url=${base_url%%, settings in *}
echo "run: sandbox at $base_url, settings in $settings"
echo "run: dashboard (payer pages and sent links): $base_url/  (its certificate is signed by $state/sandbox/ca.pem)"
echo "run: starting $program; closing its window ends this command"

status=0
PAYDEMO_CONFIG=$settings "$program_bin" || status=$?
exit "$status"
