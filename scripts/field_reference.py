"""Writes docs/fields.md, the reference of every field of the module's records with its unit, from
the records' own docstrings: `python scripts/field_reference.py` after a field changes (a test
checks that the file is up to date)."""

from __future__ import annotations

import re
import sys
from pathlib import Path

import _tavro_moc as moc

RECORDS = (moc.NodeInput, moc.PipeInput, moc.ControlRuleInput)
ENTRY = re.compile(r"^ {8}(\w+) : ([^\n\[]+?)(?:\s+\[([^\]]+)\])?\n((?: {12}.*\n?)*)", re.M)
OUT = Path(__file__).resolve().parent.parent / "docs" / "fields.md"


def fields(record: type) -> list[tuple[str, str, str, str]]:
    """(name, type, unit, meaning) of every field the record's docstring lists."""
    doc = (record.__doc__ or "") + "\n"
    return [(m[1], m[2].strip(), m[3] or "", " ".join(m[4].split())) for m in ENTRY.finditer(doc)]


def reference() -> str:
    lines = ["# Fields of the records", "",
             "Every field of the records that describe a network to the solver (`_tavro_moc`), with its",
             "unit; the package's `add_node`, `add_pipe`, `add_rule` and `set` take the same names as",
             "keywords. Written by `scripts/field_reference.py` from the records' docstrings.", ""]
    for record in RECORDS:
        lines += [f"## {record.__name__}", "", "| field | type | unit | meaning |", "|---|---|---|---|"]
        for name, kind, unit, meaning in fields(record):
            lines.append(f"| `{name}` | {kind} | {unit or '-'} | {meaning.replace('|', '/')} |")
        lines.append("")
    return "\n".join(lines)


if __name__ == "__main__":
    OUT.write_text(reference())
    sys.stdout.write(f"written {OUT}\n")
