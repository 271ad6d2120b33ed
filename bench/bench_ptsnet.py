"""tavro_moc against PTSNet: run times of the same valve closures, side by side, with their ratio.

    .venv/bin/python bench/bench_ptsnet.py [--repeats N] [--bwsn-duration S] [--no-bwsn] [--tavro-defaults]

needs PTSNet's environment (``source validation/peers/setup_peers.sh`` creates ``.venv-peers``). The
scenarios are the peer comparison's (``validation/peers/scenarios.json``): TNET3 with VALVE-179 and
BWSN_F with VALVE-14828 closed from 1 to 2 s, a = 1200 m/s in every pipe, dt 5 ms, 20 s. Rows:

- TNET3, every series: tavro records its thirteen series of every node and pipe, PTSNet what it
  always records (node heads and demands, pipe flows at both ends);
- BWSN_F, every series: tavro records its thirteen series of every node and pipe, on one thread;
- BWSN_F, PTSNet's series: tavro records node heads and the pipe flows at both ends, on one thread;
- BWSN_F, five nodes: tavro records the heads of the comparison's five nodes, on one and two threads;
- BWSN_F, nothing recorded: tavro records no series (for the cost of recording every series).

After the table: tavro's peak memory after its every-series run of BWSN_F (the process's peak resident
memory, network and grid included), and that run's time over the run recording nothing.

PTSNet records its full series whatever is asked, so its one figure for BWSN_F stands beside every
BWSN_F row. Each side is timed warm in one process (PTSNet in a child process of .venv-peers), best
of N runs: tavro's ``MOCSolver.run`` (grid set-up, steps, recording, conversion to NumPy) and
PTSNet's ``run()`` (its first step's set-up, steps and recording); reading the network and solving
its steady state are left out on both sides. Both sides run the same physics (steady friction, no
vapour limit); ``--tavro-defaults`` times tavro with its default unsteady friction and vapour clamp
instead. Figures taken on a busy machine are noisy: compare the ratios of one run.
"""

from __future__ import annotations

import argparse
import json
import pathlib
import resource
import subprocess
import sys
import time
import warnings
from typing import Any

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))

import _tavro_moc as moc  # noqa: E402
from validation.peers import NO_VAPOUR_PSI, read_network, scenarios  # noqa: E402

PEERS_PY = ROOT / ".venv-peers" / "bin" / "python"
PTSNET_RUNS = ROOT / "validation" / "peers" / "ptsnet_runs.py"
PTSNET_SERIES = ["node_head", "pipe_flow_start_gpm", "pipe_flow_end_gpm"]


def ptsnet_seconds(key: str, repeats: int, duration: float | None) -> dict[str, Any]:
    command = [str(PEERS_PY), str(PTSNET_RUNS), "--time", key, "--repeats", str(repeats)]
    if duration:
        command += ["--duration", str(duration)]
    done = subprocess.run(command, capture_output=True, text=True, check=False)
    if done.returncode != 0:
        raise RuntimeError(f"PTSNet's run of {key} failed:\n{done.stderr[-3000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


def tavro_seconds(net: Any, case: dict[str, Any], duration: float, repeats: int, *, threads: int,
                  record: dict[str, Any], defaults: bool) -> float:
    physics: dict[str, Any] = {} if defaults else {"p_vapor_psi": NO_VAPOUR_PSI, "k_bru": 0.0}
    best = float("inf")
    for k in range(repeats + 1):  # the first run warms the caches and the allocator
        solver = net.solver(case["dt"])
        solver.set_threads(threads)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            started = time.perf_counter()
            raw = solver.run(duration, dt=case["dt"], cavitation_model=moc.LegacyClamp, **physics, **record)
            elapsed = time.perf_counter() - started
        del raw, solver
        if k:
            best = min(best, elapsed)
    return best


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeats", type=int, default=2, help="timed runs of each row (best is kept)")
    parser.add_argument("--bwsn-duration", type=float, help="BWSN_F's duration in s (default: the scenario's)")
    parser.add_argument("--no-bwsn", action="store_true", help="time TNET3 only")
    parser.add_argument("--tavro-defaults", action="store_true",
                        help="time tavro with its default friction and vapour clamp")
    args = parser.parse_args()
    if not PEERS_PY.exists():
        print("PTSNet's environment is missing: run `source validation/peers/setup_peers.sh` first", file=sys.stderr)
        return 2
    cases = scenarios()["cases"]
    rows: list[tuple[str, float, float | None]] = []
    notes = []

    tnet3 = cases["tnet3"]
    pts = ptsnet_seconds("tnet3", args.repeats, None)
    notes.append(f"PTSNet {pts['versions']['ptsnet']} (Python {pts['versions']['python']}, WNTR "
                 f"{pts['versions']['wntr']}); TNET3: {pts['points']:,} points, {pts['steps']} steps")
    net = read_network(tnet3)
    t = tavro_seconds(net, tnet3, tnet3["duration"], args.repeats, threads=1, record={},
                      defaults=args.tavro_defaults)
    rows.append(("TNET3, every series, 1 thread", t, pts["seconds"]))

    if not args.no_bwsn:
        bwsn = cases["bwsn_f"]
        duration = args.bwsn_duration or bwsn["duration"]
        pts = ptsnet_seconds("bwsn_f", args.repeats, duration)
        notes.append(f"BWSN_F: {duration:g} s, PTSNet {pts['points']:,} points, {pts['steps']} steps")
        net = read_network(bwsn)
        ptsnet_like = {"record_series": PTSNET_SERIES}
        five = {"record_nodes": bwsn["nodes"], "record_pipes": [], "record_series": ["node_head"]}
        nothing = {"record_nodes": [], "record_pipes": [], "record_series": []}
        for label, threads, record in (("BWSN_F, every series, 1 thread", 1, {}),
                                       ("BWSN_F, PTSNet's series, 1 thread", 1, ptsnet_like),
                                       ("BWSN_F, 5 nodes, 1 thread", 1, five),
                                       ("BWSN_F, 5 nodes, 2 threads", 2, five),
                                       ("BWSN_F, nothing recorded, 1 thread", 1, nothing)):
            t = tavro_seconds(net, bwsn, duration, args.repeats, threads=threads, record=record,
                              defaults=args.tavro_defaults)
            rows.append((label, t, pts["seconds"]))
            if label.startswith("BWSN_F, every series"):  # the first BWSN_F run: the peak so far is its own
                peak_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
                notes.append(f"BWSN_F, every series: tavro's peak memory {peak_mb:,.0f} MB (the whole process)")
        seconds = {label: t for label, t, _ in rows}
        notes.append("BWSN_F, every series over nothing recorded: "
                     f"{seconds['BWSN_F, every series, 1 thread'] / seconds['BWSN_F, nothing recorded, 1 thread']:.2f}")

    physics = "tavro's defaults" if args.tavro_defaults else "steady friction, no vapour limit"
    print(f"tavro_moc against PTSNet, dt 5 ms, {physics}; best of {args.repeats} warm runs\n")
    width = max(len(r[0]) for r in rows)
    print(f"| {'case':<{width}} | tavro (s) | PTSNet (s) | ratio |")
    print(f"|{'-' * (width + 2)}|---|---|---|")
    for label, tavro, peer in rows:
        ratio = f"{tavro / peer:.3f}" if peer else "—"
        print(f"| {label:<{width}} | {tavro:.3f} | {peer:.2f} | {ratio} |")
    print()
    for note in notes:
        print(note)
    return 0


if __name__ == "__main__":
    sys.exit(main())
