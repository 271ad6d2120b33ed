"""Benchmark report: the core's throughput per network family, and whole runs through the module.

From the core benchmark (``tavro_bench``, whose JSON output is passed with ``--core-json``), for
each network, in M point-steps/s (grid points times steps per second):

- ceiling: a plain loop streaming the same points through the frictionless interior update, all
  pipes' points in one flat array with per-pipe offsets; on one thread and on all threads;
- nested ceiling: the same loop over one vector per pipe, which shows what that layout costs;
- the core with recording off (grid set-up, schedules and steps, no recorder) and on (run());
  on one thread and, when the core takes a thread count, on all threads;

and the ratios that matter: the core over the ceiling, recording's share of a run, all threads
over one, the network family over the long pipes; and the time of the pipe phase per pipe and of
the node phase per node. Every figure in one row is timed alternately
in one process, so that the machine's drift touches them alike; the best of several is kept.

Then, for each network, a whole run from Python as a user makes it (result conversion included)
and its peak memory, each network in a child process so that its peak memory is its own. The
distribution networks are read from the files ``tavro_bench --write-networks=DIR`` writes.

Last, real EPANET networks (those WNTR ships) read with ``read_inp`` at their steady state and
run for EPANET_SECONDS at EPANET_DT, recording every series, on one thread and on all.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import subprocess
import sys
import time

STEPS = 200
RIGID_WAVE_SPEED_FT_S = 4000.0
LINE_DT = 0.01
REACH_FT = RIGID_WAVE_SPEED_FT_S * LINE_DT
CASES = [(0, 1), (0, 4), (0, 16), (1, 1000), (1, 4000), (1, 16000), (2, 15), (2, 50)]
FAMILY = {0: "long pipes", 1: "short pipes", 2: "network"}

# What the structure-and-speed work aims for, as ratios taken in one run of this benchmark.
TARGET_LONG_OF_CEILING = 0.70
TARGET_NETWORK_OF_LONG = 0.40
TARGET_THREAD_SPEED_UP = 1.6
LARGE_NETWORK_POINTS = 100_000


def label(family: int, size: int) -> str:
    unit = {0: "pipes", 1: "junctions", 2: "grid"}[family]
    if family == 2:
        return f"{FAMILY[family]} {size}x{size} {unit}"
    return f"{FAMILY[family]} x{size} {unit}"


def read_network(path: str) -> dict:
    """The text form written by tavro_bench: dt, node, pipe and valve_schedule lines."""
    net = {"dt": LINE_DT, "nodes": [], "pipes": [], "valve_schedules": []}
    with open(path) as f:
        for line in f:
            kind, *fields = line.split()
            if kind == "dt":
                net["dt"] = float(fields[0])
            elif kind == "node":
                net["nodes"].append((fields[0], fields[1], *map(float, fields[2:])))
            elif kind == "pipe":
                net["pipes"].append((fields[0], fields[1], fields[2], *map(float, fields[3:])))
            elif kind == "valve_schedule":
                values = list(map(float, fields[1:]))
                net["valve_schedules"].append((fields[0], list(zip(values[0::2], values[1::2]))))
    return net


def line_network(family: int, size: int) -> dict:
    """Families 0 and 1, as the core benchmark builds them."""
    nodes, pipes = [], []

    def node(node_id, kind, head, demand=0.0):
        # id, kind, elevation, head, demand, diameter, design head, design flow
        nodes.append((node_id, kind, 0.0, head, demand, 8.0, 0.0, 0.0))

    if family == 0:  # Tank - P1 - J1 - ... - Pn - Tank, pipes of 2000 reaches
        node("R0", "Tank", 500.0)
        for i in range(1, size):
            node(f"J{i}", "Junction", 400.0)
        node("R1", "Tank", 300.0)
        for i in range(1, size + 1):
            a = "R0" if i == 1 else f"J{i - 1}"
            b = "R1" if i == size else f"J{i}"
            pipes.append((f"P{i}", a, b, REACH_FT * 2000, 12.0, 120.0, 800.0))
    else:  # Tank - J1 - ... - Jn - Tank, pipes of 1 to 3 reaches
        node("R0", "Tank", 200.0)
        for i in range(1, size + 1):
            node(f"J{i}", "Junction", 200.0, 1.0 if i % 10 == 0 else 0.0)
        node("R1", "Tank", 200.0)
        for i in range(size + 1):
            a = "R0" if i == 0 else f"J{i}"
            b = "R1" if i == size else f"J{i + 1}"
            pipes.append((f"P{i}", a, b, REACH_FT * (1 + i % 3), 6.0, 120.0, 0.0))
    return {"dt": LINE_DT, "nodes": nodes, "pipes": pipes, "valve_schedules": []}


def network_for(family: int, size: int, network_dir: str | None) -> dict | None:
    if family != 2:
        return line_network(family, size)
    path = os.path.join(network_dir or "", f"network_{size}.txt")
    return read_network(path) if network_dir and os.path.exists(path) else None


def grid_points(net: dict) -> int:
    return sum(max(1, round(p[3] / (RIGID_WAVE_SPEED_FT_S * net["dt"]))) + 1 for p in net["pipes"])


def build(net: dict):
    import _tavro_moc as moc

    s = moc.MOCSolver()
    for node_id, kind, elevation, head, demand, diameter, design_head, design_flow in net["nodes"]:
        n = moc.NodeInput()
        n.id, n.type, n.elevation, n.head, n.demand = node_id, kind, elevation, head, demand
        n.diameter, n.design_head, n.design_flow = diameter, design_head, design_flow
        s.add_node(n)
    for pipe_id, a, b, length, diameter, roughness, flow in net["pipes"]:
        p = moc.PipeInput()
        p.id, p.from_node, p.to_node = pipe_id, a, b
        p.length, p.diameter, p.roughness, p.flow_gpm = length, diameter, roughness, flow
        s.add_pipe(p)
    for node_id, points in net["valve_schedules"]:
        s.set_valve_schedule(node_id, points)
    return s


def measure(family: int, size: int, network_dir: str | None) -> dict:
    """A whole run from Python, best of three; runs in a child process for its peak memory."""
    net = network_for(family, size, network_dir)
    s = build(net)
    dt = net["dt"]
    s.run(0.0, dt=dt)
    base_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    best = float("inf")
    for _ in range(3):
        t0 = time.perf_counter()
        result = s.run(STEPS * dt, dt=dt)
        best = min(best, time.perf_counter() - t0)
        del result
    peak_kb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return {"run_s": best, "points": grid_points(net), "peak_mb": peak_kb / 1024,
            "run_extra_mb": (peak_kb - base_kb) / 1024}


def core_rows(path: str | None) -> dict:
    if not path:
        return {}
    with open(path) as f:
        data = json.load(f)
    rows = {}
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        name = b.get("run_name", b["name"])  # e.g. BM_Throughput/family:2/size:50
        _, fam, size = name.split("/")[:3]
        rows[(int(fam.split(":")[1]), int(size.split(":")[1]))] = b
    return rows


def fmt(x: float | None, pattern: str = "6.1f", suffix: str = "") -> str:
    return "n/a" if x is None else f"{x:{pattern}}{suffix}"


def print_core(rows: dict) -> None:
    threaded = any(r.get("core_threaded") for r in rows.values())
    threads = int(max((r.get("threads", 1) for r in rows.values()), default=1))
    nt = f"{threads}T"
    print(f"Core, M point-steps/s (best of alternated runs, {STEPS} steps each; 1T one thread, {nt} all threads)")
    print(f"{'network':29} {'points':>7} {'pipes':>6} | {'ceiling':>7} {'ceiling':>7} {'nested':>7} | "
          f"{'rec off':>7} {'rec on':>7} | {'rec off':>7} {'rec on':>7}")
    print(f"{'':29} {'':>7} {'':>6} | {'1T':>7} {nt:>7} {'1T':>7} | {'1T':>7} {'1T':>7} | {nt:>7} {nt:>7}")
    for key in CASES:
        r = rows.get(key)
        if r is None:
            continue
        off_n = r["off_nt"] if r["off_nt"] > 0 else None
        on_n = r["on_nt"] if r["on_nt"] > 0 else None
        print(f"{label(*key):29} {int(r['points']):7d} {int(r['pipes']):6d} | {r['ceiling_1t']:7.0f} "
              f"{r['ceiling_nt']:7.0f} {r['nested_ceiling_1t']:7.0f} | {r['off_1t']:7.1f} {r['on_1t']:7.1f} | "
              f"{fmt(off_n, '7.1f'):>7} {fmt(on_n, '7.1f'):>7}")
    if not threaded:
        print(f"({nt} columns of the core: n/a, the core runs on the caller's thread and takes no thread count yet)")

    print("\nRatios (each row from one process)")
    print(f"{'network':29} | {'off/ceil':>8} {'on/ceil':>8} {'steady':>8} {'rec share':>9} {'set-up':>6} "
          f"{'envelope':>8} | {'nested/flat':>11} | {'ceil ' + nt + '/1T':>10} {'core ' + nt + '/1T':>10}")
    for key in CASES:
        r = rows.get(key)
        if r is None:
            continue
        share = 1.0 - r["on_1t"] / r["off_1t"]
        speed_up = r["on_nt"] / r["on_1t"] if r["on_nt"] > 0 else None
        print(f"{label(*key):29} | {100 * r['off_1t'] / r['ceiling_1t']:7.0f}% {100 * r['on_1t'] / r['ceiling_1t']:7.0f}% "
              f"{100 * r.get('off_steady_1t', 0.0) / r['ceiling_1t']:7.0f}% "
              f"{100 * share:8.0f}% {100 * r['setup_share']:5.0f}% {100 * r.get('envelope_share', 0.0):7.0f}% | "
              f"{100 * r['nested_ceiling_1t'] / r['ceiling_1t']:10.0f}% | "
              f"{r['ceiling_nt'] / r['ceiling_1t']:9.2f}x {fmt(speed_up, '9.2f', 'x'):>10}")

    print("\nPhases (recording off, one thread): time per pipe and step in the pipe phase and per node and step")
    print("in the node phase (boundary condition and bookkeeping), the node's time over a grid point's in the")
    print("pipe phase (target <= 5), and each phase's share of the run (the rest: grid set-up, schedules, rules,")
    print("the time levels' rotation and the checks after each step)")
    print(f"{'network':29} | {'points/pipe':>11} {'ns/pipe':>8} {'ns/node':>8} {'node/pt':>7} | {'pipes':>6} "
          f"{'nodes':>6}")
    for key in CASES:
        r = rows.get(key)
        if r is None or "pipe_phase_ns" not in r:
            continue
        pipes_s = r["pipe_phase_ns"] * r["pipes"]
        nodes_s = r["node_phase_ns"] * r["nodes"]
        step_s = 1e3 * r["points"] / r["off_1t"]  # ns per step of the run without recording
        per_point = r["pipe_phase_ns"] * r["pipes"] / r["points"]
        print(f"{label(*key):29} | {r['points'] / r['pipes']:11.1f} {r['pipe_phase_ns']:8.1f} "
              f"{r['node_phase_ns']:8.1f} {r['node_phase_ns'] / per_point:7.1f} | {100 * pipes_s / step_s:5.0f}% "
              f"{100 * nodes_s / step_s:5.0f}%")

    print("\nTargets (recording on, one thread unless stated)")
    longest = rows.get((0, 16))
    network = max((r for k, r in rows.items() if k[0] == 2), key=lambda r: r["points"], default=None)
    if longest:
        ratio = longest["on_1t"] / longest["ceiling_1t"]
        ratio_off = longest["off_1t"] / longest["ceiling_1t"]
        ratio_steady = longest.get("off_steady_1t", 0.0) / longest["ceiling_1t"]
        print(f"  long pipes x16 / ceiling:              {100 * ratio:5.0f} %   "
              f"(target >= {100 * TARGET_LONG_OF_CEILING:.0f} %; recording off: {100 * ratio_off:.0f} %; "
              f"steady friction only, recording off: {100 * ratio_steady:.0f} %)")
    if network:
        # The long pipes timed alternately with the network, in the network's own row.
        ratio = network["on_1t"] / network["long_on_1t"]
        ratio_off = network["off_1t"] / network["long_off_1t"]
        print(f"  network {int(network['points'])} points / long pipes x16: {100 * ratio:5.0f} %   "
              f"(target >= {100 * TARGET_NETWORK_OF_LONG:.0f} %; recording off: {100 * ratio_off:.0f} %)")
    if network and network["points"] > LARGE_NETWORK_POINTS:
        speed_up = network["on_nt"] / network["on_1t"] if network["on_nt"] > 0 else None
        speed_up_off = network["off_nt"] / network["off_1t"] if network["off_nt"] > 0 else None
        print(f"  network {int(network['points'])} points, {nt} / 1T:      {fmt(speed_up, '5.2f', ' x')}   "
              f"(target >= {TARGET_THREAD_SPEED_UP} x; recording off: {fmt(speed_up_off, '.2f', ' x')})")
    print("\nceiling: frictionless interior update over the same points, flat array with per-pipe offsets;")
    print("steady: rec off with steady friction only (k_bru 0), against the ceiling;")
    print("nested: the same loop with one vector per pipe; rec off: run() recording no series (set-up,")
    print("steps, checks and envelopes); rec on: run() recording every series; rec share: 1 - off/on time;")
    print("set-up: grid set-up's share of rec off (initGrid alone); envelope: the share of rec off that")
    print("keeping the envelopes takes (1 - time without them / time with them).")


def print_runs(network_dir: str | None) -> None:
    print("\nWhole runs from Python (run() and conversion to arrays, best of 3, one thread)")
    print(f"{'network':29} {'points':>7} {'steps':>5} {'run ms':>8} {'M pt-steps/s':>12} {'peak MB':>8}")
    for family, size in CASES:
        if network_for(family, size, network_dir) is None:
            print(f"{label(family, size):29} (no network file: pass --network-dir)")
            continue
        args = [sys.executable, __file__, "--child", str(family), str(size)]
        if network_dir:
            args += ["--network-dir", network_dir]
        child = subprocess.run(args, check=True, capture_output=True, text=True)
        m = json.loads(child.stdout)
        rate = m["points"] * STEPS / m["run_s"] / 1e6
        print(f"{label(family, size):29} {m['points']:7d} {STEPS:5d} {1e3 * m['run_s']:8.2f} {rate:12.1f} "
              f"{m['peak_mb']:8.1f}")


EPANET_NETWORKS = ("Net3", "ky10", "Net6")
EPANET_SECONDS = 5.0
EPANET_DT = 0.005


def print_epanet_runs() -> None:
    try:
        import warnings

        import wntr

        import tavro_moc
    except ImportError as missing:
        print(f"\nEPANET networks: skipped ({missing})")
        return
    steps = round(EPANET_SECONDS / EPANET_DT)
    threads = os.cpu_count() or 1
    print(f"\nEPANET networks shipped with WNTR, read_inp and run() from Python ({EPANET_SECONDS:g} s at "
          f"dt {EPANET_DT:g}, every series recorded, best of 2)")
    print(f"{'network':8} {'pipes':>6} {'nodes':>6} {'points':>7} | {'1T s':>6} {'M pt-steps/s':>12} | "
          f"{f'{threads}T s':>6} {'M pt-steps/s':>12}")
    library = os.path.join(os.path.dirname(wntr.__file__), "library", "networks")
    # The conversion's and the grid's notes on each network are not what is measured here.
    warnings.simplefilter("ignore")
    for name in EPANET_NETWORKS:
        path = os.path.join(library, name + ".inp")
        if not os.path.exists(path):
            print(f"{name:8} (not shipped with this WNTR)")
            continue
        net = tavro_moc.read_inp(path)
        grid = net.solver(EPANET_DT).discretisation(EPANET_DT)
        points = sum(int(r) + 1 for r in grid["reaches"])
        cells = []
        for n in (1, threads):
            best = float("inf")
            for _ in range(2):
                solver = net.solver(EPANET_DT)
                solver.set_threads(n)
                t0 = time.perf_counter()
                raw = solver.run(EPANET_SECONDS, dt=EPANET_DT)
                best = min(best, time.perf_counter() - t0)
                del raw
            cells.append(f"{best:6.3f} {points * steps / best / 1e6:12.1f}")
        print(f"{name:8} {len(net.pipes):6d} {len(net.nodes):6d} {points:7d} | {cells[0]} | {cells[1]}")


def print_loaded_runs() -> None:
    """Net6 on one thread and on all threads while another program keeps one core busy: the
    threads must not lose to one thread (a run falls back to one thread while that is faster)."""
    try:
        import warnings

        import wntr

        import tavro_moc
    except ImportError as missing:
        print(f"\nUnder load: skipped ({missing})")
        return
    threads = os.cpu_count() or 1
    path = os.path.join(os.path.dirname(wntr.__file__), "library", "networks", "Net6.inp")
    if threads < 2 or not os.path.exists(path):
        print("\nUnder load: skipped (one core, or no Net6 in this WNTR)")
        return
    warnings.simplefilter("ignore")
    net = tavro_moc.read_inp(path)
    busy = subprocess.Popen([sys.executable, "-c", "while True: pass"])
    rounds = []
    try:
        time.sleep(0.5)
        for _ in range(3):
            seconds = []
            for n in (1, threads):
                solver = net.solver(EPANET_DT)
                solver.set_threads(n)
                t0 = time.perf_counter()
                raw = solver.run(EPANET_SECONDS, dt=EPANET_DT)
                seconds.append(time.perf_counter() - t0)
                del raw
            rounds.append(seconds)
    finally:
        busy.kill()
        busy.wait()
    print(f"\nUnder load: Net6 as above while another program keeps one core busy, 3 rounds "
          f"(target: {threads}T / 1T <= 1 in every round)")
    for i, (one, many) in enumerate(rounds, 1):
        print(f"  round {i}: 1T {one:6.3f} s  {threads}T {many:6.3f} s  {threads}T / 1T {many / one:5.2f}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--core-json", help="JSON output of tavro_bench")
    parser.add_argument("--network-dir", help="directory of tavro_bench --write-networks")
    parser.add_argument("--child", nargs=2, type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(measure(*args.child, args.network_dir)))
        return
    rows = core_rows(args.core_json)
    if rows:
        print_core(rows)
    print_runs(args.network_dir)
    print_epanet_runs()
    print_loaded_runs()


if __name__ == "__main__":
    main()
