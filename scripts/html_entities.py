#!/usr/bin/env python3
"""Writes the HTML character-reference names, as Python's html.entities knows them, as a sorted
C++ table: { "name", first code point, second code point or 0 }. Names that HTML accepts without
their semicolon are listed both ways, as the table itself lists them.
    python3 scripts/html_entities.py OUT.inc
"""
import html.entities
import sys

rows = []
for name, text in sorted(html.entities.html5.items(), key=lambda item: item[0].encode()):
    points = [ord(c) for c in text]
    if not 1 <= len(points) <= 2:
        sys.exit(f"html_entities: {name} stands for {len(points)} characters")
    second = points[1] if len(points) == 2 else 0
    rows.append(f'{{"{name}", 0x{points[0]:X}, 0x{second:X}}},')
with open(sys.argv[1], "w", encoding="ascii") as out:
    out.write("// Made by scripts/html_entities.py from Python's html.entities.\n")
    out.write("\n".join(rows) + "\n")
