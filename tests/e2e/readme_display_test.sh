#!/usr/bin/env bash
# The README's lines for looking at the window without a display, run as printed on this build
# (on a free display number rather than 99, which another run may hold):
#   readme_display_test.sh SOURCE_DIR BUILD_DIR CLOSE_WINDOW_TOOL
# They must start run.sh on a virtual display, take a picture of the whole display and click
# into the window; the window is then closed, which ends run.sh and its sandbox.
set -euo pipefail
source_dir=$1 build=$2 close_window=$3

work=$(mktemp -d)
group=
cleanup() {
  [[ -n "$group" ]] && kill -TERM -- "-$group" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "readme_display_test: $*" >&2
  for log in "$work"/*.log; do
    [[ -f "$log" ]] && { echo "--- $log" >&2; cat "$log" >&2; }
  done
  exit 1
}

block=$(awk '
  index($0, "**Without a display.**") == 1 { on = 1 }
  on && /^```sh/ { inside = 1; next }
  inside && /^```/ { exit }
  inside { print }' "$source_dir/README.md")
[[ -n "$block" ]] || fail "no sh block after \"Without a display\" in the README"
grep -q 'xvfb-run -n 99 ' <<<"$block" || fail "the block does not start run.sh on display 99"

# run.sh's sandbox on a port of its own, remembered as run.sh keeps it: the default one belongs
# to the run.sh test, which may run meanwhile and expects its address to stay.
mkdir -p "$work/state/paydemo-run"
python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' \
  >"$work/state/paydemo-run/port"

# A display number that looks free may be taken by another virtual display starting at the same
# moment (this test runs beside others that start their own): then Xvfb does not start, and the
# lines are tried again on another number.
status=1
for attempt in 1 2 3; do
  number=
  for _ in $(seq 50); do
    n=$((200 + RANDOM % 700))
    if [[ ! -e /tmp/.X11-unix/X$n && ! -e /tmp/.X$n-lock ]]; then
      number=$n
      break
    fi
  done
  [[ -n "$number" ]] || fail "no free display number"
  # The picture goes to this test's folder, not to the source tree the lines run in.
  lines=$(sed -e "s/-n 99 /-n $number /; s/DISPLAY=:99/DISPLAY=:$number/" \
    -e "s#window\.png#'$work/window.png'#" <<<"$block")
  {
    echo "set -e"
    echo "cd '$source_dir'"
    echo "export XDG_STATE_HOME='$work/state' PAYDEMO_BUILD_DIR='$build'"
    echo "unset DISPLAY XAUTHORITY WAYLAND_DISPLAY"
    echo "$lines"
    # Then the window is closed, which ends run.sh (its sandbox with it) and xvfb-run.
    echo "'$close_window' --wait 10 'POS Emulator'"
    echo "wait"
  } >"$work/lines.sh"
  setsid timeout 120 bash "$work/lines.sh" >"$work/lines.log" 2>&1 &
  group=$!
  status=0
  wait "$group" || status=$?
  kill -TERM -- "-$group" 2>/dev/null || true
  group=
  ((status != 0)) && grep -q "Xvfb failed to start" "$work/lines.log" || break
done
((status == 0)) || fail "the lines stopped with status $status"
[[ -s "$work/window.png" ]] || fail "no picture was taken"
size=$(identify -format '%m %wx%h' "$work/window.png") || fail "the picture cannot be read"
[[ "$size" == "PNG 1280x1024" ]] || fail "the picture is $size"
grep -q '^run: starting paydemo_object' "$work/lines.log" || fail "run.sh did not start the window"
grep -q "^run: sandbox at https://127.0.0.1:$(<"$work/state/paydemo-run/port")," "$work/lines.log" ||
  fail "run.sh did not use the port given to it"
echo "readme_display_test: the README's no-display lines start, picture and click the window"
