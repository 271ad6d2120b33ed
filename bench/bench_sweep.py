"""Sweep benchmark: the speed-up of a sweep on a local cluster of worker processes over the same
scenarios run one after another in one process, and the client's memory as the number of
scenarios grows.

    .venv/bin/python bench/bench_sweep.py                 # 40 scenarios of about 1.5 s on 2 workers
    .venv/bin/python bench/bench_sweep.py --scenarios 20 --duration 10

1. Speed-up: the hillside network (examples/networks) through a grid of valve closures and
   wave speeds, each scenario ``--duration`` s at ``--dt`` s (about 1.5 s of computing each by
   default, so that Dask's overheads stay small). One process runs them one after another on
   one solver thread; then ``sweep`` runs them on a LocalCluster of ``--workers`` processes,
   timed with the cluster's start-up and, on a cluster already running, without it.
2. Client memory with keep="summary": 100 and 1000 short scenarios swept on a running cluster;
   the client's peak of traced allocations (tracemalloc, NumPy's arrays included) while it
   sweeps, and, for contrast, the same with keep="envelopes", which brings every scenario's
   envelope back.

Figures taken while other work shares the cores are noisy: compare the ratios of one run.
"""

from __future__ import annotations

import argparse
import os
import time
import tracemalloc
import warnings
from pathlib import Path
from typing import Any

ROOT = Path(__file__).parents[1]


def network() -> Any:
    import tavro_moc

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", tavro_moc.ConversionWarning)
        return tavro_moc.read_inp(ROOT / "examples" / "networks" / "hillside.inp", standpipes=["SURGE"])


def grid(count: int) -> list[dict[str, Any]]:
    """``count`` closures of the town valve: closure times from 1 s up, four wave-speed factors."""
    from tavro_moc import closure_grid

    factors = [0.85, 0.95, 1.05, 1.15]
    times = [1.0 + 0.5 * k for k in range(-(-count // len(factors)))]
    return closure_grid("V-TOWN", times, factors, start=0.5)[:count]


def speed_up(args: argparse.Namespace) -> None:
    from distributed import Client, LocalCluster

    from tavro_moc import run_scenario, sweep

    net = network()
    scenarios = grid(args.scenarios)
    start = time.perf_counter()
    one = run_scenario(net, scenarios[0], duration=args.duration, dt=args.dt, threads=1)
    first = time.perf_counter() - start
    print(f"{len(scenarios)} scenarios of {args.duration:g} s at dt {args.dt:g} s on the hillside network "
          f"({len(net.nodes)} nodes); one takes {first:.2f} s")

    start = time.perf_counter()
    serial = [one] + [run_scenario(net, sc, duration=args.duration, dt=args.dt, threads=1, index=k + 1)
                      for k, sc in enumerate(scenarios[1:])]
    serial_time = first + time.perf_counter() - start

    start = time.perf_counter()
    swept = sweep(net, scenarios, duration=args.duration, dt=args.dt, workers=args.workers)
    with_start_up = time.perf_counter() - start

    with LocalCluster(n_workers=args.workers, threads_per_worker=1, dashboard_address=None,
                      scheduler_kwargs={"dashboard_address": "127.0.0.1:0"}, env={"TAVRO_THREADS": "1"},
                      silence_logs=40) as cluster, Client(cluster) as client:
        sweep(net, scenarios[: args.workers], duration=1.0, dt=args.dt, client=client)  # warm the workers
        start = time.perf_counter()
        sweep(net, scenarios, duration=args.duration, dt=args.dt, client=client)
        running = time.perf_counter() - start

    same = all(o.max_pressure == swept.summary["max_pressure"].iloc[k] for k, o in enumerate(serial))
    print(f"  one process, one after another:         {serial_time:7.1f} s")
    print(f"  sweep, {args.workers} workers, cluster start-up incl.: {with_start_up:7.1f} s   "
          f"speed-up {serial_time / with_start_up:.2f} x")
    print(f"  sweep, {args.workers} workers, running cluster:       {running:7.1f} s   "
          f"speed-up {serial_time / running:.2f} x")
    print(f"  same maximum pressures in both:          {'yes' if same else 'NO'}")


def client_memory(args: argparse.Namespace) -> None:
    from distributed import Client, LocalCluster

    from tavro_moc import sweep

    net = network()
    print(f"client memory, scenarios of {args.small_duration:g} s at dt 0.01 s "
          f"(peak of traced allocations while sweeping)")
    with LocalCluster(n_workers=args.workers, threads_per_worker=1, dashboard_address=None,
                      scheduler_kwargs={"dashboard_address": "127.0.0.1:0"}, env={"TAVRO_THREADS": "1"},
                      silence_logs=40) as cluster, Client(cluster) as client:
        sweep(net, grid(4), duration=args.small_duration, client=client)  # warm up imports and connections
        for keep in ("summary", "envelopes"):
            for count in (100, 1000):
                scenarios = grid(count)
                tracemalloc.start()
                base = tracemalloc.get_traced_memory()[0]
                start = time.perf_counter()
                result = sweep(net, scenarios, duration=args.small_duration, client=client, keep=keep)
                elapsed = time.perf_counter() - start
                peak = tracemalloc.get_traced_memory()[1] - base
                tracemalloc.stop()
                print(f"  keep={keep:9} {count:5d} scenarios: peak {peak / 2**20:7.2f} MiB "
                      f"({peak / count / 1024:6.1f} KiB per scenario), {elapsed:5.1f} s, "
                      f"{len(result.failed)} failed")
                del result


def _spin(_: int) -> float:
    start = time.perf_counter()
    x = 0
    for i in range(5_000_000):
        x += i
    return time.perf_counter() - start


def parallel_capacity(workers: int) -> float:
    """How many cores this machine gives right now: a pure-Python loop alone, then in ``workers``
    processes at once; workers x alone / together (``workers`` on an idle machine)."""
    import multiprocessing

    alone = min(_spin(0) for _ in range(2))
    with multiprocessing.get_context("spawn").Pool(workers) as pool:
        pool.map(_spin, range(workers))  # start-up
        together = max(pool.map(_spin, range(workers)))
    return workers * alone / together


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--scenarios", type=int, default=40)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--duration", type=float, default=30.0, help="s of each scenario of the speed-up")
    parser.add_argument("--dt", type=float, default=0.001, help="s, time step of the speed-up")
    parser.add_argument("--small-duration", type=float, default=2.0, help="s of each scenario of the memory part")
    parser.add_argument("--skip-speed-up", action="store_true")
    args = parser.parse_args()
    print(f"cores available: {len(os.sched_getaffinity(0))}, load average: "
          + " ".join(f"{x:.2f}" for x in os.getloadavg())
          + f"; {args.workers} busy loops at once run at {parallel_capacity(args.workers):.2f} x one "
            "(the most a sweep can gain now)")
    if not args.skip_speed_up:
        speed_up(args)
    client_memory(args)
    print("load average after: " + " ".join(f"{x:.2f}" for x in os.getloadavg())
          + f"; {args.workers} busy loops at once run at {parallel_capacity(args.workers):.2f} x one")


if __name__ == "__main__":
    main()
