#!/usr/bin/env bash
# The include-graph check of the test command, on small trees that each hold one fault, and on
# the project's own tree, which must pass:
#   include_graph_test.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
check=$source_dir/scripts/include_graph.py

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "include_graph_test: $*" >&2
  exit 1
}

# A tree that keeps the layout: each FILE:INCLUDE... argument writes FILE with those includes.
tree() {
  local root=$work/$1
  shift
  rm -rf "$root"
  for entry in "$@"; do
    local file=${entry%%:*} includes=${entry#*:}
    mkdir -p "$root/$(dirname "$file")"
    : >"$root/$file"
    local name
    for name in ${includes//,/ }; do
      if [[ $name == \<* ]]; then
        echo "#include $name" >>"$root/$file"
      else
        echo "#include \"$name\"" >>"$root/$file"
      fi
    done
  done
  echo "$root"
}

# Runs the check on ROOT, which must fail and say WANTED.
expect_fault() {
  local root=$1 wanted=$2 out
  if out=$(python3 "$check" "$root"); then
    fail "$(basename "$root") passed; wanted: $wanted"$'\n'"$out"
  fi
  grep -qF -- "$wanted" <<<"$out" || fail "$(basename "$root") did not say: $wanted"$'\n'"$out"
}

good=(core/a.h: core/a.cpp:core/a.h window/w.h:core/a.h direct/d.cpp:window/w.h,core/a.h
  object/o.cpp:window/w.h sandbox/main.cpp:sandbox/http/s.h sandbox/http/s.h:sandbox/service/v.h
  sandbox/service/v.h:sandbox/pages/p.h,sandbox/store/r.h sandbox/pages/p.h:sandbox/store/r.h
  sandbox/store/r.h:core/a.h window/w.cpp:\<QWidget\>)
root=$(tree good "${good[@]}")
out=$(python3 "$check" "$root") || fail "a tree that keeps the layout failed:"$'\n'"$out"
grep -q "^  sandbox/service/ *-> sandbox/pages/, sandbox/store/$" <<<"$out" ||
  fail "the drawing lacks sandbox/service's line:"$'\n'"$out"

# Each row: a name, the files that differ from the good tree, and what the check must say.
while IFS='|' read -r name files wanted; do
  # $files unquoted: each of its words is one file of the tree
  expect_fault "$(tree "$name" "${good[@]}" $files)" "$wanted"
done <<'ROWS'
unit-cycle|core/b.h:core/a.h core/a.h:core/b.h|units of core/ include each other: core/a <-> core/b
folder-cycle|sandbox/store/r.h:sandbox/pages/p.h|folders include each other: sandbox/pages <-> sandbox/store
core-on-window|core/a.cpp:core/a.h,window/w.h|core/a.cpp includes window/w.h: core/ may not use window/
direct-on-object|direct/d.cpp:object/o.cpp|direct/d.cpp includes object/o.cpp: direct/ may not use object/
sandbox-on-window|sandbox/store/r.h:window/w.h|sandbox/store/r.h includes window/w.h: sandbox/store/ may not use window/
http-on-store|sandbox/http/s.cpp:sandbox/store/r.h|sandbox/http/s.cpp includes sandbox/store/r.h: sandbox/http/ may not use sandbox/store/
store-on-service|sandbox/store/r.cpp:sandbox/service/v.h|sandbox/store/r.cpp includes sandbox/service/v.h: sandbox/store/ may not use sandbox/service/
qt-in-core|core/a.cpp:<QString>|core/a.cpp includes <QString>: core/ holds no Qt
qt-in-object|object/o.cpp:<QtCore/qglobal.h>|object/o.cpp includes <QtCore/qglobal.h>: object/ holds no Qt
qt-in-sandbox-pages|sandbox/pages/p.h:sandbox/store/r.h,<QUrl>|sandbox/pages/p.h includes <QUrl>: sandbox/pages/ holds no Qt
qt-in-sandbox-main|sandbox/main.cpp:sandbox/http/s.h,<QCoreApplication>|sandbox/main.cpp includes <QCoreApplication>: sandbox/ holds no Qt
ROWS

out=$(python3 "$check" "$source_dir") || fail "the project's own tree:"$'\n'"$out"
# The README shows the drawing as the command prints it.
shown=$(awk '/^Which folder includes which/ { found = 1 } found && /^```/ { if (inside) exit; inside = 1; next }
  inside' "$source_dir/README.md")
[[ "$shown" == "$out" ]] || fail "the README's drawing differs from the check's:"$'\n'"$(diff <(echo "$shown") <(echo "$out"))"
echo "include_graph_test: passed"
