#!/usr/bin/env bash
# The install tree and the Debian packages of a finished build:
#   install_test.sh BUILD_DIR LIBDIR VERSION CLOSE_WINDOW_TOOL
# `cmake --install` into a staging folder gives the programs, the sandbox, the browser module,
# desktop entries and icons in their places; the staged programs find the staged browser module
# (on an X display: a delivery into the window loads it); cpack makes the three packages with
# WebEngine only in paydemo-browser and the sandbox alone, without Qt, in paydemo-sandbox, both
# of which paydemo recommends; each package carries its documents (copyright, changelog, man
# pages, the example settings file), and lintian finds no error or warning in any beyond the
# overrides they ship; removing them leaves nothing behind. The sandbox's systemd unit passes
# `systemd-analyze verify` in the staged tree, and `systemd-analyze security` rates its exposure
# at 2.0 or lower (it prints the figure).
set -euo pipefail
build=$1 libdir=$2 version=$3 close_window=$4

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "install_test: $*" >&2
  exit 1
}

root=$work/root
DESTDIR=$root cmake --install "$build" --prefix /usr >/dev/null
module=$root/usr/$libdir/paydemo/browser/libpaydemo_browser.so
for file in usr/bin/paydemo_direct usr/bin/paydemo_object usr/bin/paydemo_sandbox; do
  [[ -x "$root/$file" ]] || fail "$file is not installed as a program"
done
[[ -f "$module" ]] || fail "the browser module is not at usr/$libdir/paydemo/browser"
for program in paydemo_direct paydemo_object; do
  entry=$root/usr/share/applications/$program.desktop
  icon=$root/usr/share/icons/hicolor/scalable/apps/$program.svg
  [[ -f "$entry" ]] || fail "no desktop entry for $program"
  grep -qx "Exec=$program" "$entry" || fail "$entry does not start $program"
  grep -qx "Icon=$program" "$entry" || fail "$entry does not name the icon $program"
  grep -q '<svg' "$icon" || fail "$icon is not an SVG drawing"
done
for package in paydemo paydemo-browser paydemo-sandbox; do
  doc=$root/usr/share/doc/$package
  grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
    "$doc/copyright" || fail "$doc/copyright is not a machine-readable copyright file"
  gzip -t "$doc/changelog.gz" || fail "$doc/changelog.gz is not gzip"
  zcat "$doc/changelog.gz" | head -n1 | grep -qx "paydemo ($version) unstable; urgency=medium" ||
    fail "$doc/changelog.gz does not start with this version"
done
for program in paydemo_direct paydemo_object paydemo_sandbox; do
  page=$root/usr/share/man/man1/$program.1.gz
  [[ -f "$page" ]] || fail "no man page for $program"
  for section in "SETTINGS FILE|OPTIONS" ENVIRONMENT FILES "EXIT STATUS"; do
    zcat "$page" | grep -Eq "^\.SH ($section)\$" || fail "$program's man page has no $section"
  done
done
example=$root/usr/share/doc/paydemo/examples/paydemo.ini
[[ -f "$example" ]] || fail "no example settings file"

# The sandbox's unit, as systemd would load it from the staged tree (with the machine's own units
# beside it, which the unit's dependencies name), its man page found there too.
unit=$root/lib/systemd/system/paydemo-sandbox.service
[[ -f "$unit" ]] || fail "the sandbox's systemd unit is not at lib/systemd/system"
command -v systemd-analyze >/dev/null || fail "systemd-analyze is not installed (package systemd)"
units=$work/units-root
mkdir -p "$units/lib/systemd/system" "$units/usr/bin" "$units/usr/share/man/man1"
cp -a /lib/systemd/system/. "$units/lib/systemd/system/"
cp "$unit" "$units/lib/systemd/system/"
cp "$root/usr/bin/paydemo_sandbox" "$units/usr/bin/"
cp "$root/usr/share/man/man1/paydemo_sandbox.1.gz" "$units/usr/share/man/man1/"
MANPATH=$units/usr/share/man systemd-analyze verify --root="$units" \
  "$units/lib/systemd/system/paydemo-sandbox.service" >"$work/verify.log" 2>&1 ||
  fail "systemd-analyze verify finds fault with the unit: $(cat "$work/verify.log")"
[[ ! -s "$work/verify.log" ]] || fail "systemd-analyze verify says: $(cat "$work/verify.log")"
systemd-analyze security --offline=true --root="$units" paydemo-sandbox.service \
  >"$work/security.log" 2>&1 || fail "systemd-analyze security failed: $(cat "$work/security.log")"
exposure=$(sed -n 's/.*Overall exposure level for paydemo-sandbox.service: \([0-9.]*\).*/\1/p' \
  "$work/security.log")
[[ -n "$exposure" ]] || fail "no exposure level in: $(tail -n 3 "$work/security.log")"
awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' ||
  fail "the unit's exposure is $exposure, above 2.0: $(grep '✗' "$work/security.log")"
echo "install_test: paydemo-sandbox.service: systemd-analyze verify clean, exposure $exposure"

# The staged programs against the staged sandbox: a delivery into the browser control maps the
# staged module into the program. Without a display that part is left out, and the run ends as
# skipped (exit 77, which ctest reports as a skip) once everything else has been checked.
skipped=
if [[ -n "${DISPLAY:-}" ]]; then
  "$root/usr/bin/paydemo_sandbox" --listen 127.0.0.1:0 --state-dir "$work/state" \
    >"$work/sandbox.out" 2>&1 &
  pids+=($!)
  # Up to a minute on a busy machine (the first start makes the certificates), less should the
  # sandbox end.
  for _ in $(seq 1200); do
    grep -q '^paydemo_sandbox: listening on ' "$work/sandbox.out" && break
    kill -0 "${pids[-1]}" 2>/dev/null || break
    sleep 0.05
  done
  settings=$(sed -n 's/^paydemo_sandbox: listening on .*, settings in //p' "$work/sandbox.out")
  [[ -n "$settings" ]] || fail "the installed sandbox did not start: $(cat "$work/sandbox.out")"
  for program in paydemo_direct paydemo_object; do
    PAYDEMO_CONFIG=$settings "$root/usr/bin/$program" >"$work/$program.log" 2>&1 &
    pid=$!
    pids+=("$pid")
    window=$(timeout 60 xdotool search --sync --onlyvisible --pid "$pid" --name '^POS Emulator$' |
      head -n1) || fail "$program showed no window: $(cat "$work/$program.log")"
    # Command4, "CreateSession/ Browser Control", at its place in the window.
    # Windows of other programs may lie at the same place on a display without a window manager.
    xdotool windowraise "$window"
    xdotool mousemove --window "$window" 72 172 click 1
    loaded=
    for _ in $(seq 600); do
      if grep -qF "$(realpath "$module")" "/proc/$pid/maps" 2>/dev/null; then
        loaded=yes
        break
      fi
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    [[ -n "$loaded" ]] || fail "$program did not load $module: $(cat "$work/$program.log")"
    # The browser's arrival may replace the window's X window with a new one (for OpenGL); a
    # request sent to the old one meanwhile goes nowhere, so it is asked again until it goes.
    for _ in $(seq 15); do
      "$close_window" --pid "$pid" --wait 10 "POS Emulator" >/dev/null 2>&1 || true
      for _ in $(seq 20); do
        kill -0 "$pid" 2>/dev/null || break 2
        sleep 0.1
      done
    done
    kill -0 "$pid" 2>/dev/null && fail "$program did not close"
    status=0
    wait "$pid" || status=$?
    ((status == 0)) || fail "$program exited $status: $(cat "$work/$program.log")"
  done
else
  skipped="no X display; the staged programs were not started"
fi

mkdir "$work/packages"
(cd "$work/packages" && cpack --config "$build/CPackConfig.cmake" -B "$work/packages" >"$work/cpack.log" 2>&1) ||
  fail "cpack failed: $(cat "$work/cpack.log")"
main=$work/packages/paydemo_${version}_$(dpkg --print-architecture).deb
browser=$work/packages/paydemo-browser_${version}_$(dpkg --print-architecture).deb
sandbox=$work/packages/paydemo-sandbox_${version}_$(dpkg --print-architecture).deb
[[ -f "$main" && -f "$browser" && -f "$sandbox" ]] || fail "packages made: $(ls "$work/packages")"

field() { dpkg-deb -f "$1" "$2"; }
[[ "$(field "$main" Package)" == paydemo ]] || fail "paydemo is named $(field "$main" Package)"
field "$main" Depends | grep -q libqt6widgets6 || fail "paydemo does not depend on Qt Widgets"
if field "$main" Depends | grep -qi webengine; then fail "paydemo depends on WebEngine"; fi
field "$main" Recommends | grep -qw paydemo-browser || fail "paydemo does not recommend paydemo-browser"
field "$main" Recommends | grep -qw paydemo-sandbox || fail "paydemo does not recommend paydemo-sandbox"
if field "$sandbox" Depends | grep -qi qt; then fail "paydemo-sandbox depends on Qt"; fi
field "$browser" Depends | grep -qF "paydemo (= $version)" || fail "paydemo-browser does not depend on its paydemo"
field "$browser" Depends | grep -q libqt6webenginewidgets6 || fail "paydemo-browser does not depend on WebEngine"

contents() { dpkg-deb -c "$1" | awk '{print $6}'; }
for file in ./usr/bin/paydemo_direct ./usr/bin/paydemo_object \
  ./usr/share/applications/paydemo_object.desktop ./usr/share/icons/hicolor/scalable/apps/paydemo_direct.svg; do
  contents "$main" | grep -qxF "$file" || fail "paydemo lacks $file"
done
for file in ./usr/bin/paydemo_sandbox ./lib/systemd/system/paydemo-sandbox.service \
  ./usr/share/man/man1/paydemo_sandbox.1.gz; do
  contents "$sandbox" | grep -qxF "$file" || fail "paydemo-sandbox lacks $file"
done
if contents "$main" | grep -q paydemo_sandbox; then fail "paydemo holds the sandbox"; fi
contents "$browser" | grep -qxF "./usr/$libdir/paydemo/browser/libpaydemo_browser.so" ||
  fail "paydemo-browser lacks the module at usr/$libdir/paydemo/browser"
if contents "$main" | grep -q libpaydemo_browser; then fail "paydemo holds the browser module"; fi
field "$main" Maintainer | grep -qv '@localhost' || fail "the maintainer is $(field "$main" Maintainer)"
# Each package says what it is in its own words, from its first line on.
main_synopsis=$(field "$main" Description | head -1) browser_synopsis=$(field "$browser" Description | head -1)
sandbox_synopsis=$(field "$sandbox" Description | head -1)
[[ "$main_synopsis" == *point-of-sale* && "$browser_synopsis" == *browser* &&
  "$sandbox_synopsis" == *stand-in* ]] ||
  fail "the packages' descriptions do not say what each is: \"$main_synopsis\", \"$browser_synopsis\", \"$sandbox_synopsis\""

# Lintian reads the overrides from the packages themselves, each with its reason.
command -v lintian >/dev/null || fail "lintian is not installed (scripts/setup.sh installs it)"
lintian --fail-on error,warning "$main" "$browser" "$sandbox" >"$work/lintian.log" 2>&1 ||
  fail "lintian finds fault with the packages: $(grep -E '^[EW]:' "$work/lintian.log" || cat "$work/lintian.log")"
# Installed and removed in a private dpkg database and folder, the packages leave nothing:
# neither a file nor a package left in dpkg's "rc" state (which a postrm alone causes).
admin=$work/dpkg-admin inst=$work/dpkg-root
mkdir -p "$admin/info" "$admin/updates" "$admin/triggers" "$inst"
touch "$admin/status" "$admin/available"
private_dpkg() {
  dpkg --force-not-root --force-depends --force-script-chrootless --admindir="$admin" \
    --instdir="$inst" "$@" >>"$work/dpkg.log" 2>&1
}
private_dpkg -i "$main" "$browser" "$sandbox" || fail "dpkg -i failed: $(cat "$work/dpkg.log")"
private_dpkg -r paydemo-browser paydemo paydemo-sandbox ||
  fail "dpkg -r failed: $(cat "$work/dpkg.log")"
left=$(dpkg-query --admindir="$admin" -W -f '${Package} ${db:Status-Abbrev}\n' 2>/dev/null || true)
[[ -z "$left" ]] || fail "after dpkg -r: $left"
[[ -z "$(find "$inst" -type f)" ]] || fail "dpkg -r left files: $(find "$inst" -type f)"

if [[ -n "$skipped" ]]; then
  echo "install_test: install tree and packages are right, but $skipped"
  exit 77
fi
echo "install_test: install tree and packages are right"
