#!/usr/bin/env bash
# The shell examples of docs/protocol.md and of the README's control API, health and metrics,
# and recording proxy, run as printed against a real sandbox of this build, and the README's
# table of /metrics checked against the families a sandbox names:
#   documents_test.sh SOURCE_DIR SANDBOX_EXECUTABLE [PROGRAM_EXECUTABLE...]
# Each document's ```sh blocks run one after the other in one shell; a block followed by another
# fenced block (the reply shown) must print exactly that, but for the values drawn at random or
# taken from the clock (session IDs, authorisation codes, times).
set -euo pipefail
source_dir=$1 sandbox_bin=$2
shift 2

work=$(mktemp -d)
group=
cleanup() {
  # The documents' own sandboxes run in the shell's process group, which this test made.
  [[ -n "$group" ]] && kill -TERM -- "-$group" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "documents_test: $*" >&2
  exit 1
}

mkdir -p "$work/bin"
ln -s "$sandbox_bin" "$work/bin/paydemo_sandbox"
# The programs, as installed: on PATH by their names.
for program in "$@"; do ln -s "$program" "$work/bin/${program##*/}"; done
export PATH=$work/bin:$PATH

# Writes the fenced blocks of FILE between the lines START and END (END excluded; empty: to the
# end) to DIR/NNN.LANG, in order.
split_blocks() {
  local file=$1 start=$2 end=$3 dir=$4
  mkdir -p "$dir"
  awk -v start="$start" -v end="$end" -v dir="$dir" '
    index($0, start) == 1 { on = 1 }
    on && end != "" && index($0, end) == 1 { exit }
    !on { next }
    /^```/ {
      if (!inside) { lang = substr($0, 4); if (lang == "") lang = "text"; n++;
                     name = sprintf("%s/%03d.%s", dir, n, lang); inside = 1; printf "" > name }
      else { inside = 0; close(name) }
      next
    }
    inside { print >> name }
  ' "$file"
  [[ -n "$(ls "$dir")" ]] || fail "no blocks in $file from \"$start\""
}

normalise() {
  sed -e 's#<sessionid>[^<]*</sessionid>#<sessionid>ID</sessionid>#' \
    -e 's#<authcode>[^<]*</authcode>#<authcode>CODE</authcode>#' \
    -e 's#"sessionid":"[^"][^"]*"#"sessionid":"ID"#g' -e 's#"time_ms":[0-9]*#"time_ms":T#g' \
    -e 's#"id":[0-9]*#"id":N#g' -e 's#"now":"[^"]*"#"now":"T"#g' -e 's#"now_ms":[0-9]*#"now_ms":T#g' \
    -e 's#"requests":[0-9]*#"requests":N#g' "$1"
}

# Runs the sh blocks of DIR in one shell (with PRELUDE first), each block's output in its own
# file, then compares each block that a reply follows with that reply.
run_blocks() {
  local dir=$1 prelude=$2 block
  local script=$dir/run.sh
  {
    echo "set -e"
    echo "$prelude"
    for block in "$dir"/*.sh; do
      [[ "$block" == "$script" ]] && continue
      echo "{"
      cat "$block"
      echo "} >'$block.out'"
    done
  } >"$script"
  setsid bash "$script" 2>"$dir/stderr" &
  group=$!
  local status=0
  wait "$group" || status=$?
  kill -TERM -- "-$group" 2>/dev/null || true
  group=
  ((status == 0)) || fail "the blocks of $dir stopped with status $status: $(cat "$dir/stderr")"
  local files=() file i
  for file in "$dir"/[0-9][0-9][0-9].*; do
    [[ "$file" == *.out ]] || files+=("$file")
  done
  for ((i = 0; i < ${#files[@]}; ++i)); do
    block=${files[i]}
    [[ "$block" == *.sh ]] || continue
    local shown=${files[i + 1]:-}
    [[ -n "$shown" && "$shown" != *.sh ]] || continue
    diff <(normalise "$shown") <(normalise "$block.out") >"$work/diff" ||
      fail "${block##*/} of $dir does not print what follows it:"$'\n'"$(cat "$work/diff")"
  done
}

# docs/protocol.md: its blocks start their own sandbox.
split_blocks "$source_dir/docs/protocol.md" "## Trying each call with curl" "" "$work/protocol"
run_blocks "$work/protocol" "cd '$work'"

# The README's control API: the sandbox that run.sh keeps, in the home folder of its reader, with
# a session whose payer has not paid yet and that a client has checked three times.
home=$work/home
state=$home/.local/state/paydemo-run/sandbox
split_blocks "$source_dir/README.md" "**From scripts: the control API.**" "**Who may.**" "$work/readme"
prelude=$(
  cat <<EOF
export HOME='$home'
unset XDG_STATE_HOME
mkdir -p '$state'
paydemo_sandbox --listen 127.0.0.1:0 --state-dir '$state' >'$work/readme-sandbox.out' &
until [ -s '$state/paydemo.ini' ]; do sleep 0.1; done
b=\$(sed -n 's/^base_url = //p' '$state/paydemo.ini')
p=\$(sed -n 's/^password = //p' '$state/paydemo.ini')
ID=\$(curl -s --cacert '$state/ca.pem' --data-raw "clientid=1032&siteid=228226448&priceid=74&password=\$p&transtype=SALE&amount=1%2E00" "\$b/soft/createsession.asp" |
  sed -n 's:.*<sessionid>\(.*\)</sessionid>.*:\1:p')
[ -n "\$ID" ]
for i in 1 2 3; do
  curl -s --cacert '$state/ca.pem' --data-raw "clientid=1032&password=\$p&sessionid=\$ID&wait=0&waitforcompleted=no&MyCustomField=" "\$b/soft/checksession.asp" >/dev/null
done
EOF
)
run_blocks "$work/readme" "$prelude"

# The README's health and metrics: a sandbox of its own, as the blocks name it.
split_blocks "$source_dir/README.md" "### Health and metrics" "## The sandbox in CI and on a team's server" \
  "$work/health"
prelude=$(
  cat <<EOF
DIR='$work/health-state'
mkdir -p "\$DIR"
paydemo_sandbox --listen 127.0.0.1:0 --state-dir "\$DIR" >'$work/health-sandbox.out' &
until [ -s "\$DIR/paydemo.ini" ]; do sleep 0.1; done
B=\$(sed -n 's/^base_url = //p' "\$DIR/paydemo.ini")
set -o pipefail
EOF
)
run_blocks "$work/health" "$prelude"
# Every family that /metrics names is in the README's table of them (a sandbox of its own, with
# a state folder, so that the database's families are there too).
mkdir -p "$work/metrics"
echo 'curl -s --cacert "$DIR/ca.pem" "$B/metrics" | sed -n "s/^# TYPE \([^ ]*\) .*/\1/p"' \
  >"$work/metrics/001.sh"
run_blocks "$work/metrics" "${prelude//health-/metrics-}"
families=$(cat "$work/metrics/001.sh.out")
[[ -n "$families" ]] || fail "/metrics names no family"
table=$(awk '/^### Health and metrics/ { on = 1 } /^## The sandbox in CI/ { on = 0 } on && /^  \|/' \
  "$source_dir/README.md")
for family in $families; do
  grep -qE '`'"$family"'(\{[^}]*\})?`' <<<"$table" || fail "the README's /metrics table lacks $family"
done
# The README's recording proxy: its blocks start their own sandboxes, the service included.
split_blocks "$source_dir/README.md" "## Recording a client against the real service" \
  "## The sandbox" "$work/recording"
run_blocks "$work/recording" "cd '$work'"
echo "documents_test: every example prints what its document shows"
