"""Runs every validation case and writes the Markdown report with its plots.

    python -m validation [--out DIR] [--strict] [--no-peers]

writes DIR/report.md and one PNG per case (DIR defaults to out/validation). The table shows every
row as it stands, passed or failed; --strict makes the command exit with status 1 when a row fails.
The comparisons with PTSNet read its committed results (validation/peers/) and run tavro_moc on real
networks, which takes minutes; --no-peers leaves them out.
"""

from __future__ import annotations

import argparse
import datetime
import math
import pathlib
import time

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

import _tavro_moc as moc  # noqa: E402
from validation.cases import ALL_CASES, Case, Row  # noqa: E402
from validation.peers import PEER_CASES  # noqa: E402


def _number(value: float) -> str:
    if not math.isfinite(value):
        return "—"
    return f"{value:.4g}" if abs(value) < 1e5 else f"{value:.3e}"


def _table(rows: list[Row]) -> list[str]:
    lines = ["| case | reference | source | measured | error | tolerance | result |",
             "|---|---|---|---|---|---|---|"]
    for r in rows:
        verdict = "pass" if r.passed else "**FAIL**"
        lines.append(f"| {r.case} | {_number(r.reference)} {r.unit} | {r.source} | {_number(r.measured)} {r.unit} "
                     f"| {r.error} | {r.tolerance} | {verdict} |")
    return lines


def _plot(case: Case, path: pathlib.Path) -> None:
    fig, axes = plt.subplots(len(case.panels), 1, figsize=(9, 3.6 * len(case.panels)), squeeze=False)
    for ax, panel in zip(axes[:, 0], case.panels):
        for line in panel.lines:
            if line.style == "o":
                ax.plot(line.x, line.y, "o", label=line.label, markersize=4)
            else:
                ax.plot(line.x, line.y, line.style, label=line.label, linewidth=1.0)
        ax.set_title(panel.title, fontsize=10)
        ax.set_xlabel(panel.xlabel)
        ax.set_ylabel(panel.ylabel)
        ax.grid(alpha=0.3)
        ax.legend(fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)


def write_report(out: pathlib.Path, *, peers: bool = True) -> list[Row]:
    """Run every case (and, with `peers`, the comparisons with PTSNet), write out/report.md and the
    plots; return all rows."""
    out.mkdir(parents=True, exist_ok=True)
    cases: list[Case] = []
    started = time.perf_counter()
    for make in ALL_CASES + (PEER_CASES if peers else []):
        case = make()
        _plot(case, out / f"{case.name}.png")
        cases.append(case)
    elapsed = time.perf_counter() - started
    rows = [row for case in cases for row in case.rows]
    passed = sum(r.passed for r in rows)

    text = [
        "# tavro_moc validation report",
        "",
        f"Generated {datetime.datetime.now().isoformat(timespec='seconds')} by `./validation/run_validation.sh` "
        f"with `_tavro_moc` from {pathlib.Path(moc.__file__).name}, in {elapsed:.1f} s.",
        "",
        "Every row compares what the solver computes with truth found outside it: a closed form, a "
        "conservation law, the same case at half the time step, a textbook vapour-cavity model written "
        "as a test fixture, or a peer program (PTSNet) run on the same scenario. Rows that fail are shown as "
        "they are; no tolerance is widened to hide them.",
        "",
        f"**{passed} of {len(rows)} rows pass.**",
        "",
        "## Summary",
        "",
        *_table(rows),
        "",
    ]
    for case in cases:
        text += [f"## {case.title}", "", case.setup, "", *_table(case.rows), "",
                 f"![{case.title}]({case.name}.png)", ""]
    (out / "report.md").write_text("\n".join(text), encoding="utf-8")
    return rows


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", default="out/validation", help="folder for report.md and the plots")
    parser.add_argument("--strict", action="store_true", help="exit with status 1 when a row fails")
    parser.add_argument("--no-peers", action="store_true", help="leave out the comparisons with PTSNet")
    args = parser.parse_args(argv)
    out = pathlib.Path(args.out)
    rows = write_report(out, peers=not args.no_peers)
    width = max(len(r.case) for r in rows)
    for r in rows:
        print(f"{'pass' if r.passed else 'FAIL'}  {r.case:<{width}}  {_number(r.measured)} {r.unit} "
              f"(reference {_number(r.reference)}, {r.error}, {r.tolerance})")
    failed = sum(not r.passed for r in rows)
    print(f"\n{len(rows) - failed} of {len(rows)} rows pass; report written to {out / 'report.md'}")
    return 1 if args.strict and failed else 0
