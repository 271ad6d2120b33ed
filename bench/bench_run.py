"""Whole-run benchmark through the Python module.

For each network it reports grid points, steps, the wall time of ``run`` from Python, grid-point
updates per second, the share of a run spent outside the time step (checks and recording; the
conversion to arrays only moves buffers and is inside the Python-side time), peak memory, and the
ratio to the ceiling: a plain loop streaming the same points through the frictionless interior
update. The recording share and the ratio to the ceiling come from the core benchmark
(``tavro_bench``), whose JSON output is passed with ``--core-json``.
"""

from __future__ import annotations

import argparse
import json
import resource
import subprocess
import sys
import time

STEPS = 200
DT = 0.01
REACH_FT = 40.0  # a rigid pipe's reach at dt = 0.01 s
CASES = [(0, 1), (0, 4), (0, 16), (1, 1000), (1, 4000), (1, 16000)]
FAMILY = {0: "long pipes (2000 reaches each)", 1: "short pipes (2-4 points)"}


def build(family: int, size: int):
    import _tavro_moc as moc

    s = moc.MOCSolver()

    def node(node_id, kind, head, demand=0.0):
        n = moc.NodeInput()
        n.id, n.type, n.head, n.demand = node_id, kind, head, demand
        s.add_node(n)

    def pipe(pipe_id, a, b, length, diameter, flow=0.0):
        p = moc.PipeInput()
        p.id, p.from_node, p.to_node = pipe_id, a, b
        p.length, p.diameter, p.flow_gpm = length, diameter, flow
        s.add_pipe(p)

    if family == 0:  # Tank - P1 - J1 - ... - Pn - Tank
        node("R0", "Tank", 500.0)
        for i in range(1, size):
            node(f"J{i}", "Junction", 400.0)
        node("R1", "Tank", 300.0)
        for i in range(1, size + 1):
            a = "R0" if i == 1 else f"J{i - 1}"
            b = "R1" if i == size else f"J{i}"
            pipe(f"P{i}", a, b, REACH_FT * 2000, 12.0, 800.0)
    else:  # Tank - J1 - ... - Jn - Tank, pipes of 1 to 3 reaches
        node("R0", "Tank", 200.0)
        for i in range(1, size + 1):
            node(f"J{i}", "Junction", 200.0, 1.0 if i % 10 == 0 else 0.0)
        node("R1", "Tank", 200.0)
        for i in range(size + 1):
            a = "R0" if i == 0 else f"J{i}"
            b = "R1" if i == size else f"J{i + 1}"
            pipe(f"P{i}", a, b, REACH_FT * (1 + i % 3), 6.0)
    return s


def measure(family: int, size: int) -> dict:
    """Runs in a child process so that its peak memory belongs to this network alone."""
    s = build(family, size)
    s.run(0.0, dt=DT)
    base_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    best = float("inf")
    for _ in range(3):
        t0 = time.perf_counter()
        result = s.run(STEPS * DT, dt=DT)
        best = min(best, time.perf_counter() - t0)
        del result
    peak_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    points = grid_points(family, size)
    return {"run_s": best, "points": points, "peak_mb": peak_kb / 1024, "run_extra_mb": (peak_kb - base_kb) / 1024}


def grid_points(family: int, size: int) -> int:
    if family == 0:
        return size * 2001
    return sum(2 + i % 3 for i in range(size + 1))


def core_times(path: str | None) -> dict:
    if not path:
        return {}
    with open(path) as f:
        data = json.load(f)
    out = {}
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        name = b.get("run_name", b["name"])  # e.g. BM_Step/family:0/size:4
        kind, fam, size = name.split("/")
        seconds = b["real_time"] * {"ms": 1e-3, "us": 1e-6, "ns": 1e-9, "s": 1.0}[b["time_unit"]]
        key = (int(fam.split(":")[1]), int(size.split(":")[1]))
        out[(kind, *key)] = seconds
        if "recording_share_pct" in b:
            out[("share", *key)] = b["recording_share_pct"]
            out[("ceiling_share", *key)] = b["ceiling_share_pct"]
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--core-json", help="JSON output of tavro_bench")
    parser.add_argument("--child", nargs=2, type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(measure(*args.child)))
        return

    core = core_times(args.core_json)
    print(f"{'network':34} {'points':>7} {'steps':>5} {'run ms':>8} {'updates/s':>10} "
          f"{'outside step':>12} {'peak MB':>8} {'of ceiling':>10}")
    for family, size in CASES:
        child = subprocess.run([sys.executable, __file__, "--child", str(family), str(size)],
                               check=True, capture_output=True, text=True)
        m = json.loads(child.stdout)
        rate = m["points"] * STEPS / m["run_s"]
        share = core.get(("share", family, size))
        outside = f"{share:.0f} %" if share is not None else "n/a"
        core_share = core.get(("ceiling_share", family, size))
        core_ratio = f"{core_share:.0f} %" if core_share is not None else "n/a"
        label = f"{FAMILY[family].split(' (')[0]} x{size}"
        print(f"{label:34} {m['points']:7d} {STEPS:5d} {1e3 * m['run_s']:8.2f} {rate / 1e6:8.1f} M "
              f"{outside:>12} {m['peak_mb']:8.1f} {core_ratio:>10}")
    print("\noutside step: share of a run not spent in stepMOC (checks and recording), timed in the core;")
    print("conversion to arrays moves buffers and is included in 'run ms' (the Python-side time).")
    print("of ceiling: time of the frictionless interior loop over the same points / time of the core's")
    print("run(), the two timed alternately in one process so that the machine's drift touches both alike.")


if __name__ == "__main__":
    main()
