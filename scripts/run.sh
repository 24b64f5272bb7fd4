#!/usr/bin/env bash
# Sets up the machine, builds, and runs a program against the local sandbox service.
#   bash scripts/run.sh            paydemo_object
#   bash scripts/run.sh direct     paydemo_direct
#   bash scripts/run.sh status     whether the sandbox runs, its address and dashboard, its
#                                  state folder, control token and a curl line to try
#                                  (exit status 0 when it runs, 3 when it does not)
#   bash scripts/run.sh stop       stops the sandbox; windows left open reach it again once a
#                                  later run starts it
#   bash scripts/run.sh report [PAGE]
#                                  what the sandbox found your client did wrong (its integration
#                                  report, newest first, 100 findings a page) as text (exit status
#                                  0; 3 when the sandbox does not answer)
#
# The sandbox runs in the background on one loopback port: 8443, or the next free one, kept in
# ${XDG_STATE_HOME:-~/.local/state}/paydemo-run/port so that its address (and the dashboard's)
# stays the same from run to run. Its state (certificates, demo password, paydemo.ini and the
# database of sessions) is in the same folder's sandbox/. A second run while the first one's
# window is still open uses the same sandbox; the sandbox stops when the last window opened by
# this command closes.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

command=run
case "${1:-object}" in
  object) program=paydemo_object ;;
  direct) program=paydemo_direct ;;
  status | stop | report) command=$1 ;;
  *)
    echo "usage: bash scripts/run.sh [object|direct|status|stop|report [PAGE]]" >&2
    exit 2
    ;;
esac

state=${XDG_STATE_HOME:-$HOME/.local/state}/paydemo-run
mkdir -p "$state/users"
chmod 700 "$state"
pid_file=$state/sandbox.pid
out_file=$state/sandbox.out
port_file=$state/port
first_port=8443
# How far past the remembered port to look for a free one.
port_tries=20

# Everything that reads or changes the pid file, the port file and the list of users holds this
# lock.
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
base_url_of() {
  local line
  line=${1#paydemo_sandbox: listening on }
  echo "${line%%, settings in *}"
}

# Stops the running sandbox (SIGTERM, then up to 10 s for it to finish); the caller holds the
# lock.
stop_sandbox() {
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
}

case "$command" in
  status)
    lock
    if sandbox_running; then
      base_url=$(base_url_of "$(listening_line)")
      echo "run: the sandbox runs (pid $(<"$pid_file")) at $base_url"
      echo "run: dashboard: $base_url/"
      echo "run: settings: $state/sandbox/paydemo.ini"
      echo "run: state folder: $state/sandbox"
      echo "run: control token: $state/sandbox/control-token"
      # Quoted for the shell, so that the line runs as printed whatever the folder's name.
      echo "run: try: curl --cacert $(printf '%q' "$state/sandbox/ca.pem") $base_url/control/scenarios"
      exit 0
    fi
    if [[ -s "$port_file" ]]; then
      echo "run: the sandbox is not running; the next run starts it at https://127.0.0.1:$(<"$port_file")"
    else
      echo "run: the sandbox is not running"
    fi
    exit 3
    ;;
  report)
    page=${2:-1}
    if ! [[ "$page" =~ ^[1-9][0-9]*$ ]]; then
      echo "usage: bash scripts/run.sh report [PAGE]   (PAGE: 1, 2, ...)" >&2
      exit 2
    fi
    # From the sandbox's own settings file, so that a sandbox started by hand on this state
    # folder is read as well as one that run.sh started.
    sandbox_dir=$state/sandbox
    base_url=$(sed -n 's/^base_url = //p' "$sandbox_dir/paydemo.ini" 2>/dev/null || true)
    if [[ -z "$base_url" ]] ||
      ! report=$(curl -sf --max-time 10 --cacert "$sandbox_dir/ca.pem" "$base_url/report.json?page=$page"); then
      echo "run: the sandbox is not running${base_url:+ at $base_url}"
      exit 3
    fi
    REPORT=$report python3 - "$base_url" "$page" <<'PY'
import datetime, json, os, sys

base, page = sys.argv[1], int(sys.argv[2])
doc = json.loads(os.environ["REPORT"])


def when(ms):
    return datetime.datetime.fromtimestamp(ms / 1000).strftime("%Y-%m-%d %H:%M:%S")


total = doc["total"]
line = f"run: integration report of {base}: {total} finding{'' if total == 1 else 's'}"
if doc["dropped"]:
    line += f", {doc['dropped']} older ones dropped"
print(f"{line}; the page: {base}/report")
for f in doc["findings"]:
    session = f", session {f['session']}" if f["session"] else ""
    print()
    print(f"{f['severity']}: {f['check']}{session} (found {when(f['time_ms'])})")
    print(f"  {f['message']}")
    for e in f["evidence"]:
        print(f"  request {e['request']} at {when(e['time_ms'])}: {e['what']}")
if doc["pages"] > page:
    print()
    print(f"run: page {page} of {doc['pages']}; the next: bash scripts/run.sh report {page + 1}")
PY
    exit 0
    ;;
  stop)
    lock
    if sandbox_running; then
      stop_sandbox
    else
      rm -f "$pid_file"
      echo "run: the sandbox is not running"
    fi
    exit 0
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
  stop_sandbox
  unlock
}

# Starts the sandbox on `port`; 0 once it serves, 1 when that port is taken, 2 on any other
# failure. The caller holds the lock.
start_sandbox_on() {
  local port=$1
  rm -f "$pid_file"
  # Its own session: a Ctrl-C in this terminal stops it through this script, in order, and a
  # later run that reuses it is not tied to this terminal.
  setsid "$sandbox_bin" --listen "127.0.0.1:$port" --state-dir "$state/sandbox" \
    >"$out_file" 2>"$state/sandbox.err" </dev/null &
  echo $! >"$pid_file"
  # A first start makes the certificates, which on a busy machine takes a while; the wait ends
  # at once when the sandbox does (a port in use among others).
  for _ in $(seq 1200); do
    [[ -n "$(listening_line)" ]] && return 0
    kill -0 "$(<"$pid_file")" 2>/dev/null || break
    sleep 0.05
  done
  [[ -n "$(listening_line)" ]] && return 0
  kill -TERM "$(<"$pid_file")" 2>/dev/null || true
  rm -f "$pid_file"
  grep -q 'the port is in use' "$state/sandbox.err" && return 1
  return 2
}

lock
if sandbox_running; then
  echo "run: using the sandbox started earlier (pid $(<"$pid_file"))"
else
  remembered=$first_port
  if [[ -s "$port_file" && "$(<"$port_file")" =~ ^[0-9]+$ ]]; then remembered=$(<"$port_file"); fi
  port=$remembered
  started=1
  for ((try = 0; try < port_tries && port <= 65535; try++, port++)); do
    started=0
    start_sandbox_on "$port" || started=$?
    ((started == 1)) || break
  done
  if ((started != 0)); then
    if ((started == 1)); then
      echo "run: ports $remembered to $((port - 1)) are all in use; free one and run again" >&2
    else
      echo "run: the sandbox did not start:" >&2
      cat "$state/sandbox.err" >&2
    fi
    exit 1
  fi
  if [[ "$port" != "$remembered" ]]; then
    echo "run: port $remembered is taken by another program; the sandbox now uses $port (and keeps it)"
  fi
  echo "$port" >"$port_file"
fi
touch "$state/users/$$"
trap stop_sandbox_unless_used EXIT
trap 'exit 130' INT TERM HUP
unlock

line=$(listening_line)
settings=${line##*, settings in }
base_url=$(base_url_of "$line")
echo "run: sandbox at $base_url, settings in $settings"
echo "run: dashboard (payer pages and sent links): $base_url/  (its certificate is signed by $state/sandbox/ca.pem)"
echo "run: starting $program; closing its window ends this command"

status=0
PAYDEMO_CONFIG=$settings "$program_bin" || status=$?
exit "$status"
