#!/usr/bin/env python3
"""Draws which folders of the product include which, and fails on what the layout forbids.

    python3 scripts/include_graph.py [ROOT]   the drawing, then the faults (exit 1 on any)

A unit is a header with its source file (x.h and x.cpp); a folder is a top folder of the
product, and each room of the sandbox (sandbox/http, sandbox/service, ...) counts as one of its
own, with main.cpp and its command line in sandbox itself. What it checks:
  - no include cycle between folders, and none between the units of one folder;
  - each folder includes only the folders below it: core under window under direct and object,
    direct and object never each other, the sandbox on core alone, and the sandbox's rooms in
    the order main -> http -> service -> upstream -> checks -> pages -> store -> exchange (the
    request and answer types that every room shares), with http never on store;
  - core, direct, object and every room of the sandbox include no Qt header (the window is
    where Qt lives).
Tests, benchmarks and fuzzers may include anything and are not drawn.
"""

import os
import re
import sys
from collections import defaultdict

# The project's own tree unless another is named (the check's test draws small trees).
ROOT = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))
TOP_FOLDERS = ["core", "window", "direct", "object", "sandbox"]
SANDBOX_ROOMS = [
    "sandbox", "sandbox/http", "sandbox/service", "sandbox/upstream", "sandbox/checks",
    "sandbox/pages", "sandbox/store", "sandbox/exchange"
]
# The order of the drawing: the sandbox's rooms top to bottom, then the programs and what they
# share, each folder above the ones it may include.
DRAWING_ORDER = [*SANDBOX_ROOMS, "direct", "object", "window", "core"]

# Who may include whom, besides itself.
ALLOWED = {
    "core": set(),
    "window": {"core"},
    "direct": {"core", "window"},
    "object": {"core", "window"},
}
for i, room in enumerate(SANDBOX_ROOMS):
    ALLOWED[room] = {"core", *SANDBOX_ROOMS[i + 1:]}
# The HTTP layer asks the service for everything (exchanges, held checks, the log) and knows
# nothing of the store behind it.
ALLOWED["sandbox/http"].discard("sandbox/store")
QT_FREE = {"core", "direct", "object", *SANDBOX_ROOMS}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
QT_HEADER = re.compile(r"^(Q[A-Za-z]|qt[a-z]*/|Qt[A-Z])")


def folder_of(path):
    parts = path.split("/")
    if parts[0] == "sandbox" and len(parts) > 2:
        return "/".join(parts[:2])
    return parts[0]


def sources():
    for top in TOP_FOLDERS:
        for base, _, files in os.walk(os.path.join(ROOT, top)):
            for name in files:
                if name.endswith((".h", ".cpp")):
                    yield os.path.relpath(os.path.join(base, name), ROOT).replace(os.sep, "/")


def strongly_connected(nodes, edges):
    """Tarjan's components of more than one node (or a node that reaches itself)."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(edges.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            if len(component) > 1 or v in edges.get(v, ()):
                found.append(sorted(component))

    sys.setrecursionlimit(10000)
    for v in sorted(nodes):
        if v not in index:
            visit(v)
    return found


def main():
    files = sorted(sources())
    known = set(files)
    unit_edges = defaultdict(set)
    folder_edges = defaultdict(set)
    faults = []
    for path in files:
        unit = os.path.splitext(path)[0]
        folder = folder_of(path)
        with open(os.path.join(ROOT, path), encoding="utf-8") as f:
            text = f.read()
        for kind, name in INCLUDE.findall(text):
            if kind == "<":
                if folder in QT_FREE and QT_HEADER.match(name):
                    faults.append(f"{path} includes <{name}>: {folder}/ holds no Qt")
                continue
            target = name if name in known else os.path.normpath(
                os.path.join(os.path.dirname(path), name)).replace(os.sep, "/")
            if target not in known:
                continue  # generated (moc output) or from outside the product
            target_unit = os.path.splitext(target)[0]
            if target_unit != unit:
                unit_edges[unit].add(target_unit)
            target_folder = folder_of(target)
            if target_folder != folder:
                folder_edges[folder].add(target_folder)
                if target_folder not in ALLOWED.get(folder, set()):
                    faults.append(f"{path} includes {target}: {folder}/ may not use "
                                  f"{target_folder}/")

    folders = sorted({folder_of(p) for p in files})
    for cycle in strongly_connected(folders, folder_edges):
        faults.append("folders include each other: " + " <-> ".join(cycle))
    units_by_folder = defaultdict(set)
    for path in files:
        units_by_folder[folder_of(path)].add(os.path.splitext(path)[0])
    for folder in folders:
        inside = units_by_folder[folder]
        edges = {u: {t for t in unit_edges[u] if t in inside} for u in inside}
        for cycle in strongly_connected(inside, edges):
            faults.append(f"units of {folder}/ include each other: " + " <-> ".join(cycle))

    def rank(folder):
        return (DRAWING_ORDER.index(folder) if folder in DRAWING_ORDER else len(DRAWING_ORDER),
                folder)

    width = max(len(f) for f in folders) + 1
    print("include graph (each folder and the folders it includes):")
    for folder in sorted(folders, key=rank):
        uses = sorted(folder_edges[folder], key=rank)
        print(f"  {folder + '/':<{width}} -> {', '.join(g + '/' for g in uses) or '(nothing)'}")

    for fault in faults:
        print("include graph: " + fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
