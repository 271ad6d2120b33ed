"""The tavro-moc command line.

    tavro-moc info net.inp [--dt 0.005]
    tavro-moc run net.inp --scenario events.toml --duration 20 --dt 0.005 \\
        --out results.parquet --plot envelope.png
    tavro-moc sweep net.inp scenarios.toml [--scheduler tcp://host:8786 | --workers N] --out dir

A bad input is refused before anything runs, with one line that names it and exit status 2.
Files that --out and --plot would overwrite are refused unless --force is given.
"""

from __future__ import annotations

import argparse
import contextlib
import importlib.util
import math
import sys
import time
import warnings
from collections.abc import Callable, Iterator, Sequence
from pathlib import Path
from typing import TYPE_CHECKING, NoReturn

from tavro_moc import units
from tavro_moc.epanet import DEFAULT_DEMAND_MODEL, DEFAULT_WAVE_SPEED, ConversionWarning, read_inp
from tavro_moc.network import DEFAULT_CAVITATION_MODEL, WAVE_SPEED_TOLERANCE_PCT, Network, check_duration, check_run_times
from tavro_moc.results import CSV_FLOAT_FORMAT, Results
from tavro_moc.scenario import Scenario

if TYPE_CHECKING:
    import pandas as pd
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure

__all__ = ["main"]


class _Parser(argparse.ArgumentParser):
    """Reports a bad command line in one line, without the usage, and exits with status 2."""

    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.prog}: error: {message}\n")


def _number(what: str, accept: Callable[[float], bool]) -> Callable[[str], float]:
    """An argparse type: a float that ``accept`` takes, else an error naming the value."""
    def parse(text: str) -> float:
        try:
            value = float(text)
        except ValueError:
            value = math.nan
        if not (math.isfinite(value) and accept(value)):
            raise argparse.ArgumentTypeError(f"needs {what}, got {text!r}")
        return value
    return parse


def _whole(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"needs a positive whole number, got {text!r}")
    return value


_SECONDS = _number("a finite positive number of seconds", lambda v: v > 0.0)


_P_VAPOR_HELP = ("vapour pressure, gauge, in the unit of --units (default -14 psi, -9.86 m of water); at or above "
                 "absolute zero")


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(prog="tavro-moc", description="Water hammer in EPANET networks.")
    sub = parser.add_subparsers(dest="command", required=True)

    def network_options(p: argparse.ArgumentParser) -> None:
        p.add_argument("inp", help="EPANET .inp file")
        p.add_argument("--dt", type=_SECONDS, default=None,
                       help="time step, s (default: chosen from the network, the largest up to 0.01 s that keeps "
                            "every wave speed within the tolerance)")
        p.add_argument("--wave-speed-tolerance", type=_number("a percentage above 0 and below 100",
                                                              lambda v: 0.0 < v < 100.0),
                       default=WAVE_SPEED_TOLERANCE_PCT, metavar="PCT",
                       help="largest change of a pipe's wave speed the grid may make, %% (default %(default)g); "
                            "a --dt that needs more runs with a warning naming the pipes")
        p.add_argument("--units", choices=("US", "SI"), default="US",
                       help="units of the values given and of everything written: US (ft, psi, GPM, the default) "
                            "or SI (m, pressures as m of water, L/s)")
        p.add_argument("--wave-speed", type=_number("a finite positive wave speed", lambda v: v > 0.0),
                       default=None, help=f"wave speed of every pipe, ft/s, or m/s with --units SI (default "
                                          f"{DEFAULT_WAVE_SPEED:g} ft/s)")
        p.add_argument("--period", type=_number("a finite time at or after 0 s", lambda v: v >= 0.0), default=0.0,
                       help="time of the EPANET steady state, s")
        p.add_argument("--demand-model", choices=("fixed", "orifice"), default=DEFAULT_DEMAND_MODEL,
                       help="demands pressure-dependent through emitters (orifice, the default), or fixed")
        p.add_argument("--standpipe", action="append", default=[], metavar="TANK",
                       help="an EPANET tank to model as an open surge tank (repeatable)")

    info = sub.add_parser("info", help="network summary and the grid's discretisation report")
    network_options(info)
    run = sub.add_parser("run", help="run the events of a scenario and print the worst pressures")
    network_options(run)
    run.add_argument("--scenario", help="TOML file of events")
    run.add_argument("--duration", type=_SECONDS, default=None, help="s (default 10)")
    run.add_argument("--cavitation-model", choices=("legacy", "dvcm"), default=None,
                     help="dvcm (discrete vapour cavities, the default) or legacy (the vapour clamp)")
    run.add_argument("--p-vapor", type=_number("a finite pressure", lambda v: True), default=None,
                     help=_P_VAPOR_HELP)
    run.add_argument("--out", help="results file, .parquet or .csv")
    run.add_argument("--plot", help="PNG of the HGL envelope along --path")
    run.add_argument("--path", help="comma-separated node ids the envelope plot passes through, joined by the "
                                    "shortest path by pipe length (e.g. RES,TOWN-END; default: from the highest "
                                    "fixed head to the node of the highest pressure)")
    run.add_argument("--map", help="picture of the network coloured by its highest and its lowest pressures")
    run.add_argument("--force", action="store_true", help="overwrite the files of --out, --plot and --map")
    run.add_argument("--max-psi", type=_number("a finite pressure, psi", lambda v: True), default=None,
                     help="judge the junctions' highest pressures against this class, psi (pass/FAIL)")
    run.add_argument("--min-psi", type=_number("a finite pressure, psi", lambda v: True), default=None,
                     help="judge the junctions' lowest pressures against this minimum, psi (pass/FAIL)")
    run.add_argument("--max-pressure", type=_number("a finite pressure", lambda v: True), default=None,
                     help="as --max-psi, in the unit of --units (psi, or m of water)")
    run.add_argument("--min-pressure", type=_number("a finite pressure", lambda v: True), default=None,
                     help="as --min-psi, in the unit of --units (psi, or m of water)")
    sw = sub.add_parser("sweep", help="run many scenarios over a Dask cluster; write their summary and the "
                                      "design envelope")
    network_options(sw)
    sw.add_argument("scenarios", help="TOML file of scenarios ([[scenario]], [every_pump_trip], [[closure_grid]]), or "
                                      "the file of one scenario, as run --scenario takes it")
    where = sw.add_mutually_exclusive_group()
    where.add_argument("--scheduler", help="address of a running Dask scheduler, e.g. tcp://host:8786")
    where.add_argument("--workers", type=_whole, help="worker processes of a local cluster (default: one per core)")
    sw.add_argument("--timeout", type=_SECONDS, default=30.0,
                    help="s that the cluster may take to answer, and to have a worker (default 30)")
    sw.add_argument("--out", required=True, help="directory for summary.csv, envelope.csv, envelope.png and "
                                                 "what --keep keeps")
    sw.add_argument("--keep", choices=("summary", "envelopes", "results"), default="summary",
                    help="also each scenario's envelope (envelopes.csv), or also its series (results/*.parquet)")
    sw.add_argument("--duration", type=_SECONDS, default=None, help="s (default 10)")
    sw.add_argument("--p-vapor", type=_number("a finite pressure", lambda v: True), default=None,
                    help=_P_VAPOR_HELP)
    sw.add_argument("--cavitation-model", choices=("legacy", "dvcm"), default=None,
                    help="dvcm (discrete vapour cavities, the default) or legacy (the vapour clamp)")
    sw.add_argument("--progress", action="store_true", help="show Dask's progress bar")
    sw.add_argument("--path", help="comma-separated node ids the envelope plot passes through, joined by the "
                                   "shortest path by pipe length (default: from the highest fixed head to the node "
                                   "of the highest pressure)")
    sw.add_argument("--force", action="store_true", help="overwrite what an earlier sweep wrote to --out")
    return parser


class _BadInput(ValueError):
    """A command line that names something unusable: reported as it is, in one line."""


def _parquet_writer(what: str) -> None:
    if importlib.util.find_spec("pyarrow") is None:
        raise _BadInput(f"{what} needs pyarrow to write Parquet files: pip install pyarrow")


def _in_the_way(option: str, path: Path) -> None:
    """Refuses a path whose nearest existing folder above it is a file."""
    for above in path.parents:
        if above.exists():
            if not above.is_dir():
                raise _BadInput(f"{option} '{path}': '{above}' is a file, not a folder")
            return


def _check_file(option: str, path: Path, force: bool) -> None:
    """An output file of the run: not a folder, not an existing file unless forced, in a folder."""
    if path.is_dir():
        raise _BadInput(f"{option} '{path}' is a folder; give a file name")
    if path.exists() and not force:
        raise _BadInput(f"{option} '{path}' exists; give --force to overwrite it")
    _in_the_way(option, path)


_SWEEP_FILES = ("summary.csv", "envelope.csv", "envelopes.csv", "envelope.png", "results")


def _check_outputs(args: argparse.Namespace) -> None:
    """What the run or sweep will write, checked before anything runs."""
    if args.command == "run":
        if args.out:
            out = Path(args.out)
            if out.suffix not in (".csv", ".parquet"):
                raise _BadInput(f"--out takes a .parquet or .csv file, got '{out}'")
            if out.suffix == ".parquet":
                _parquet_writer(f"--out '{out}'")
            _check_file("--out", out, args.force)
        for option, given in (("--plot", args.plot), ("--map", args.map)):
            if given:
                from matplotlib.backend_bases import FigureCanvasBase

                picture = Path(given)
                formats = FigureCanvasBase.get_supported_filetypes()
                if picture.suffix[1:].lower() not in formats:
                    raise _BadInput(f"{option} '{picture}' needs a file name ending in a picture format such as "
                                    f".png, .svg or .pdf")
                _check_file(option, picture, args.force)
    elif args.command == "sweep":
        out = Path(args.out)
        if out.exists() and not out.is_dir():
            raise _BadInput(f"--out '{out}' is a file; a sweep writes a folder")
        _in_the_way("--out", out)
        there = [name for name in _SWEEP_FILES if (out / name).exists()]
        if there and not args.force:
            raise _BadInput(f"--out '{out}' holds {', '.join(there)} of an earlier sweep; give --force to overwrite")
        if args.keep == "results":
            _parquet_writer("--keep results")


def _check_path(args: argparse.Namespace, net: Network) -> None:
    if getattr(args, "path", None):
        for node_id in args.path.split(","):
            if node_id not in net.nodes:
                raise _BadInput(f"--path names the node '{node_id}', which the network does not have")
        _given_path(args.path, net)


def _given_path(text: str, net: Network) -> list[str]:
    """The nodes of --path: each one given, and the shortest path by pipe length between two
    given one after the other."""
    from tavro_moc.plot import path_through

    try:
        return path_through(net, text.split(","))
    except ValueError as err:
        raise _BadInput(f"--path '{text}': {err}") from err


def _read(args: argparse.Namespace) -> Network:
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", ConversionWarning)
        start = time.perf_counter()
        net = read_inp(args.inp, wave_speed=args.wave_speed, period=args.period, demand_model=args.demand_model,
                       standpipes=args.standpipe, units=args.units)
        elapsed = time.perf_counter() - start
    print(f"read {args.inp} in {elapsed:.2f} s")
    print(net.summary())
    if caught:
        print("conversion notes:")
        for note in net.notes:
            print(f"  - {note}")
    return net


def default_path(net: Network, results: Results) -> list[str]:
    """From the fixed-head node of the highest steady head to the node of the highest pressure."""
    env = results.pressure_envelope
    return _path_to_the_worst(net, results.steady_head(), env["max"], env["min"])


def _path_to_the_worst(net: Network, steady: pd.Series, highest: pd.Series, lowest: pd.Series) -> list[str]:
    """From the fixed-head node of the highest steady head to the node of the highest pressure
    (or of the lowest, where the highest is at that source)."""
    sources = [n.id for n in net.nodes.values() if n.kind in ("Tank", "PressureBoundary")]
    if not sources:
        raise ValueError("the network has no fixed-head node to start a path at; give --path")
    source = max(sources, key=lambda s: float(steady[s]))
    target = str(highest.idxmax())
    if source == target:
        target = str(lowest.idxmin())
    return net.path(source, target)


def _run(args: argparse.Namespace, net: Network) -> None:
    scenario = Scenario.load(args.scenario) if args.scenario else None
    settings = dict(scenario.run) if scenario else {}
    for key in ("duration", "dt", "cavitation_model"):
        value = getattr(args, key)
        if value is not None:
            settings[key] = value
    given = settings.get("dt")
    if given is None:
        duration, dt = check_duration("run", float(settings.get("duration", 10.0))), None
    else:
        duration, dt = check_run_times("run", float(settings.get("duration", 10.0)), float(given))
    model = settings.get("cavitation_model", DEFAULT_CAVITATION_MODEL)
    if scenario:
        scenario.apply(net)
    start = time.perf_counter()
    results = net.run(duration, dt, cavitation_model=model,
                      wave_speed_tolerance_pct=args.wave_speed_tolerance, p_vapor=args.p_vapor)
    elapsed = time.perf_counter() - start
    print(net.discretisation_report(results.dt))
    print(f"ran {len(results.time)} steps of {results.dt:g} s in {elapsed:.2f} s")
    print(results.summary(max_psi=args.max_psi, min_psi=args.min_psi, max_pressure=args.max_pressure,
                          min_pressure=args.min_pressure))
    if args.out:
        out = Path(args.out)
        out.parent.mkdir(parents=True, exist_ok=True)
        if out.suffix == ".csv":
            results.to_csv(out)
        else:
            results.to_parquet(out)
        print(f"results written to {out}")
    if args.plot:
        path = _given_path(args.path, net) if args.path else default_path(net, results)
        with _figure(Path(args.plot), (10, 5)) as (fig, axes):
            results.plot_envelope(path, axes[0])
            axes[0].set_title(f"{net.name}: HGL envelope")
        print(f"envelope plot written to {args.plot}")
    if args.map:
        with _figure(Path(args.map), (14, 6), columns=2) as (fig, (high, low)):
            results.plot_pressure_map("max", high)
            results.plot_pressure_map("min", low)
            fig.suptitle(net.name)
        print(f"pressure map written to {args.map}")


@contextlib.contextmanager
def _figure(out: Path, size: tuple[float, float], columns: int = 1) -> Iterator[tuple[Figure, list[Axes]]]:
    """A figure of ``columns`` axes side by side, drawn off screen and written to ``out`` (its
    folder made) when the block ends."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(1, columns, figsize=size, squeeze=False)
    try:
        yield fig, list(axes[0])
        out.parent.mkdir(parents=True, exist_ok=True)
        fig.tight_layout()
        fig.savefig(out, dpi=110)
    finally:
        plt.close(fig)


def _sweep(args: argparse.Namespace, net: Network) -> int:
    from tavro_moc.sweep import load_scenarios, sweep

    scenarios, settings = load_scenarios(args.scenarios, net)
    for key in ("duration", "dt", "cavitation_model"):
        value = getattr(args, key)
        if value is not None:
            settings[key] = value
    if settings.get("dt") is None:
        duration, dt = check_duration("sweep", float(settings.get("duration", 10.0))), None
    else:
        duration, dt = check_run_times("sweep", float(settings.get("duration", 10.0)), float(settings["dt"]))
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    workers = f"{args.workers} worker processes" if args.workers else "one worker process per core"
    where = f"the scheduler at {args.scheduler}" if args.scheduler else f"a local cluster of {workers}"
    print(f"{len(scenarios)} scenarios on {where}")
    if dt is None:
        print(f"time step: each scenario's own, for this network {net.choose_dt()}")
    result = sweep(net, scenarios, duration=duration, dt=dt,
                   cavitation_model=settings.get("cavitation_model", DEFAULT_CAVITATION_MODEL), client=args.scheduler,
                   workers=args.workers, keep=args.keep, out=out / "results", progress=args.progress,
                   timeout=args.timeout, p_vapor=args.p_vapor)
    print(f"swept {len(scenarios)} scenarios of {duration:g} s in {result.elapsed:.1f} s")
    print(result.worst_text())
    # The files name the unit of their pressures: max_pressure_psi, or max_pressure_m (of water).
    sfx = units.suffix("pressure", result.units)
    labelled = {f"{side}_pressure": f"{side}_pressure_{sfx}" for side in ("max", "min")}
    result.summary.rename(columns=labelled).to_csv(out / "summary.csv", float_format=CSV_FLOAT_FORMAT)
    result.envelope.rename(columns=labelled).to_csv(out / "envelope.csv", float_format=CSV_FLOAT_FORMAT)
    written = ["summary.csv", "envelope.csv"]
    if result.envelopes is not None:
        result.envelopes.rename(columns={"max": f"max_pressure_{sfx}", "min": f"min_pressure_{sfx}"}).to_csv(
            out / "envelopes.csv", float_format=CSV_FLOAT_FORMAT)
        written.append("envelopes.csv")
    if result.files:
        written.append(f"results/ ({len(result.files)} Parquet files)")
    if result.envelope["max_pressure"].notna().any():
        if args.path:
            path = _given_path(args.path, net)
        else:
            path = _path_to_the_worst(net, result.steady_head(), result.envelope["max_pressure"],
                                      result.envelope["min_pressure"])
        with _figure(out / "envelope.png", (10, 5)) as (_, axes):
            result.plot_envelope(path, axes[0])
            axes[0].set_title(f"{net.name}: design envelope of {len(scenarios)} scenarios")
        written.append("envelope.png")
    print(f"written to {out}: {', '.join(written)}")
    return 1 if len(result.failed) else 0


def main(argv: Sequence[str] | None = None) -> int:
    """Entry point of ``tavro-moc``; returns the exit status: 0, 1 when scenarios of a sweep
    failed (their rows say why), 2 on a bad input or an error (one line on stderr), 130 when
    interrupted."""
    try:
        args = _parser().parse_args(argv)
    except SystemExit as done:  # argparse has printed its line (or the help)
        return done.code if isinstance(done.code, int) else 2
    try:
        _check_outputs(args)
        net = _read(args)
        _check_path(args, net)
        if args.command == "info":
            if args.dt is None:
                step = net.choose_dt(tolerance_pct=args.wave_speed_tolerance)
                print(f"time step: {step}")
            print(net.discretisation_report(args.dt if args.dt is not None else step.dt))
        elif args.command == "sweep":
            return _sweep(args, net)
        else:
            _run(args, net)
    except (ValueError, OSError, RuntimeError, ImportError, MemoryError) as err:
        # A ScenarioError is a ValueError; OSError covers files and an unreachable scheduler;
        # MemoryError a run whose series would not fit.
        message = " ".join(str(err).split("\n")) or type(err).__name__
        print(f"tavro-moc: error: {message}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("tavro-moc: interrupted", file=sys.stderr)
        return 130
    return 0


if __name__ == "__main__":  # pragma: no cover
    sys.exit(main())
