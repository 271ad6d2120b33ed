"""Writes docs/fields.md, the reference of every field of the module's records with its unit, from
the records' own docstrings (the control rule's from RULE_FIELDS below): run
`python scripts/field_reference.py` after a field changes; a test checks that the file is up to date."""

from __future__ import annotations

import re
import sys
from pathlib import Path

import _tavro_moc as moc

RECORDS = (moc.NodeInput, moc.PipeInput, moc.ControlRuleInput)
# The module's ControlRuleInput carries no docstring of its own; its fields are described here.
RULE_FIELDS = """
        Describes one control rule: it watches a quantity at a node (or the flow in a pipe) and
        sets the opening (Valve, Turbine, PRV, PSV, PBV) or the commanded speed (Pump) of
        another node in every step. The fields mean different things per type.

        Parameters
        ----------
        id : str
            Rule id.
        type : ControlType
            Threshold, Deadband, PID or PCV.
        monitored_node : str
            Node whose quantity is watched (PCV: the pump it sequences).
        controlled_node : str
            Node whose opening (%) or commanded speed (%) the rule writes (PCV: the valve).
        monitored_quantity : str
            "pressure" (psi at monitored_node), "head" (ft), "level" (% of max_level) or "flow"
            (GPM in monitored_pipe). Not used by PCV.
        monitored_pipe : str
            Pipe whose flow is watched when monitored_quantity is "flow".
        condition : str
            Threshold: "lt" (on while the quantity is below threshold) or "gt" (above).
        threshold : float  [unit of the quantity; PCV: s]
            Threshold: switching value. Deadband: lower edge of the band. PCV: valve opening time.
        target : float  [% for Threshold; unit of the quantity for PID]
            Threshold: output while the condition holds. PID: set point.
        deadband : float  [unit of the quantity; PCV: s]
            Deadband: width of the band above threshold. PCV: valve closing time.
        action : str
            Deadband: "fill" (on below the band, off above) or "drain" (the reverse).
        kp : float  [% per unit of the quantity]
            PID: proportional gain.
        ki : float  [% per unit of the quantity per s]
            PID: integral gain.
        kd : float  [% s per unit of the quantity]
            PID: derivative gain.
"""
ENTRY = re.compile(r"^ {8}(\w+) : ([^\n\[]+?)(?:\s+\[([^\]]+)\])?\n((?: {12}.*\n?)*)", re.M)
OUT = Path(__file__).resolve().parent.parent / "docs" / "fields.md"


def fields(record: type) -> list[tuple[str, str, str, str]]:
    """(name, type, unit, meaning) of every field the record's docstring lists."""
    doc = (RULE_FIELDS if record is moc.ControlRuleInput else record.__doc__ or "") + "\n"
    return [(m[1], m[2].strip(), m[3] or "", " ".join(m[4].split())) for m in ENTRY.finditer(doc)]


def reference() -> str:
    lines = ["# Fields of the records", "",
             "Every field of the records that describe a network to the solver (`_tavro_moc`), with its",
             "unit; the package's `add_node`, `add_pipe`, `add_rule` and `set` take the same names as",
             "keywords. Written by `scripts/field_reference.py` from the records' docstrings.", "",
             "The units are the module's, US customary. A package `Network(units=\"SI\")` takes the same fields",
             "in SI units (m, mm, L/s, m of water, m/s, m², m³, GPa, kg·m²; a pipe's flow as `flow`, L/s):",
             "`tavro_moc.units` holds each field's quantity and the factors, listed in the README's Units.", ""]
    for record in RECORDS:
        lines += [f"## {record.__name__}", "", "| field | type | unit | meaning |", "|---|---|---|---|"]
        for name, kind, unit, meaning in fields(record):
            lines.append(f"| `{name}` | {kind} | {unit or '-'} | {meaning.replace('|', '/')} |")
        lines.append("")
    return "\n".join(lines)


if __name__ == "__main__":
    OUT.write_text(reference())
    sys.stdout.write(f"written {OUT}\n")
