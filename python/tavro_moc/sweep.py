"""Sweeps: many scenarios of one network, run over a Dask cluster and answered by a table of the
worst pressures of each scenario and a design envelope over all of them.

A scenario is a ``tavro_moc.Scenario`` or its dict form, the same that a single run and the
command line take (see ``tavro_moc.scenario``); every key but the name is optional::

    {"name": "trip PU1 with a vessel, fast waves",
     "pump_trip": [{"id": "PU1", "at": 0.0, "inertia_wr2": 50.0}],
     "vessel": [{"node": "M1", "volume": 200.0, "gas_volume": 100.0}],   # sizes a sweep may vary
     "valve_closures": {"V2": (1.0, 5.0)},     # a sweep's keys by id stand for [[valve]] id, close
     "wave_speed_factor": 1.1,                 # on every pipe's wave speed
     "demand_factor": 1.3,                     # steady state at scaled demands
     "fields": {"P7": {"roughness": 90.0}}}

``sweep`` runs them; ``every_pump_trip`` and ``closure_grid`` build the usual products.
"""

from __future__ import annotations

import asyncio
import contextlib
import logging
import math
import os
import re
import socket
import sys
import threading
import time
import uuid
import warnings
from collections.abc import Iterator, Mapping, Sequence
from dataclasses import dataclass, field
from itertools import islice
from pathlib import Path
from typing import TYPE_CHECKING, Any, Literal

import numpy as np
import pandas as pd

import _tavro_moc as _moc
from tavro_moc._warn import distinct_messages
from tavro_moc.network import (CAVITATION_MODELS, DEFAULT_CAVITATION_MODEL, Network, check_duration, check_run_times,
                               check_vapour_pressure)
from tavro_moc import units as _units
from tavro_moc.results import cavitation_model_line, pressure_text
from tavro_moc.scenario import (KEYS, Scenario, ScenarioError, apply_scenario, line_numbers, lines_within, number,
                                read_text, read_toml, seconds, shown, suggest)

if TYPE_CHECKING:
    from distributed import Client
    from matplotlib.axes import Axes

__all__ = [
    "KEEP",
    "SCENARIO_KEYS",
    "ScenarioOutcome",
    "SweepResult",
    "apply_scenario",
    "check_scenarios",
    "closure_grid",
    "every_pump_trip",
    "load_scenarios",
    "run_scenario",
    "sweep",
]

# The keys of a scenario, as the Scenario type reads them.
SCENARIO_KEYS: tuple[str, ...] = KEYS
KEEP: tuple[str, ...] = ("summary", "envelopes", "results")
SUMMARY_COLUMNS: tuple[str, ...] = ("max_pressure", "max_pressure_node", "max_pressure_time", "min_pressure",
                                    "min_pressure_node", "min_pressure_time", "cavitating_nodes", "error",
                                    "warnings")
_NO_SCENARIO = np.iinfo(np.int64).max  # index of "no scenario yet" in a fold: loses every tie
# A task of the default size runs at least this many scenarios when there are many of them, and the
# window keeps this many tasks per worker thread submitted, so that workers never wait on the client.
_TASKS_PER_THREAD = 16
_MAX_PER_TASK = 100
_IN_FLIGHT_PER_THREAD = 4
# Submissions of one batch whose task the cluster cancels before the sweep gives up on it.
_ATTEMPTS = 3

Keep = Literal["summary", "envelopes", "results"]


# --- scenarios -----------------------------------------------------------------------------------


def check_scenarios(scenarios: Sequence[Scenario | Mapping[str, Any]]) -> list[Scenario]:
    """Checks a list of scenarios (Scenario objects or their dict forms) and returns them as
    Scenarios. Every scenario needs a unique non-empty ``name``, known keys, and values of the
    right shape (finite numbers, (time, value) pairs, a positive wave-speed factor, a non-negative
    demand factor). A ScenarioError names the scenario and the key. What depends on the network
    (its ids, kinds and fields) is checked where the scenario runs, and reported in its row."""
    if isinstance(scenarios, (str, bytes, Mapping, Scenario)) or not isinstance(scenarios, Sequence):
        raise ScenarioError(f"sweep() needs a list of scenario dicts, got {type(scenarios).__name__}")
    out: list[Scenario] = []
    seen: dict[str, int] = {}
    for k, sc in enumerate(scenarios):
        if not isinstance(sc, (Mapping, Scenario)):
            raise ScenarioError(f"scenario #{k + 1}: needs a dict, got {shown(sc)}")
        name = sc.name if isinstance(sc, Scenario) else sc.get("name")
        if not isinstance(name, str) or not name:
            raise ScenarioError(f"scenario #{k + 1}, key 'name': needs a non-empty str, got {shown(name)}")
        if name in seen:
            raise ScenarioError(f"scenario '{name}', key 'name': used by scenarios #{seen[name] + 1} and #{k + 1}")
        seen[name] = k
        out.append(sc if isinstance(sc, Scenario) else Scenario.from_dict(sc, source=None))
    return out


def _run_settings_agree(scenarios: list[Scenario], settings: Mapping[str, Any]) -> None:
    """A scenario that brings run settings of its own (a run file's [run]) must ask for what the
    sweep runs: every scenario of a sweep runs alike."""
    for sc in scenarios:
        for key, value in sc.run.items():
            if settings.get(key) is not None and settings[key] != value:
                raise ScenarioError(f"{sc.where('run', 0, key)}: {shown(value)}, but the sweep runs every scenario "
                                    f"with {key} {shown(settings[key])}; give the sweep that, or leave it out of the "
                                    "scenario")


# --- helpers that build scenarios ----------------------------------------------------------------


def every_pump_trip(network: Network, *, at: float = 0.0, inertia_wr2: float | None = None,
                    base: Mapping[str, Any] | None = None) -> list[dict[str, Any]]:
    """One scenario per Pump of the network, its power lost at ``at`` seconds, named
    ``"trip <pump id>"``; ``inertia_wr2`` (lb*ft^2, or kg*m^2 in an SI network) sets each tripped
    pump's inertia, ``base`` holds keys every scenario shares."""
    if inertia_wr2 is not None and not (math.isfinite(inertia_wr2) and inertia_wr2 >= 0.0):
        raise ValueError(f"every_pump_trip() needs a finite non-negative inertia_wr2, "
                         f"{_units.label('inertia', network.units)}, got {inertia_wr2!r}")
    pumps = [n.id for n in network.nodes.values() if n.kind == "Pump"]
    if not pumps:
        raise ValueError("every_pump_trip() found no Pump in the network")
    out: list[dict[str, Any]] = []
    for pump in pumps:
        sc: dict[str, Any] = {**(base or {}), "name": f"trip {pump}", "power_off": {pump: at}}
        if inertia_wr2 is not None:
            fields = {k: dict(v) for k, v in sc.get("fields", {}).items()}
            fields.setdefault(pump, {})["inertia_wr2"] = inertia_wr2
            sc["fields"] = fields
        out.append(sc)
    check_scenarios(out)
    return out


def closure_grid(valve: str, closure_times: Sequence[float], wave_speed_factors: Sequence[float] = (1.0,),
                 *, start: float = 0.0, base: Mapping[str, Any] | None = None) -> list[dict[str, Any]]:
    """Every closure time × every wave-speed factor: the valve closes linearly from its steady
    opening, starting at ``start`` seconds. Named ``"close <valve> in <T> s, waves x<f>"``."""
    if not closure_times or not wave_speed_factors:
        raise ValueError("closure_grid() needs at least one closure time and one wave-speed factor")
    out = []
    for t in closure_times:
        for f in wave_speed_factors:
            out.append({**(base or {}), "name": f"close {valve} in {t:g} s, waves x{f:g}",
                        "valve_closures": {valve: (start, start + t)}, "wave_speed_factor": f})
    check_scenarios(out)
    return out


# --- one scenario ---------------------------------------------------------------------------------


@dataclass
class ScenarioOutcome:
    """What a run of one scenario sends back: its row of the summary, its per-node envelope
    (rows max, time of max, min, time of min; columns in the network's node order) and the file
    of its series where they were kept."""

    index: int
    name: str
    max_pressure: float = math.nan
    max_pressure_node: str | None = None
    max_pressure_time: float = math.nan
    min_pressure: float = math.nan
    min_pressure_node: str | None = None
    min_pressure_time: float = math.nan
    cavitating_nodes: int | None = None
    error: str | None = None
    warnings: str | None = None
    envelope: np.ndarray[Any, np.dtype[np.float64]] | None = field(default=None, repr=False)
    file: str | None = None

    def row(self) -> tuple[Any, ...]:
        return tuple(getattr(self, c) for c in SUMMARY_COLUMNS)


def _file_name(index: int, name: str) -> str:
    return f"{index:06d}-{re.sub(r'[^A-Za-z0-9._-]+', '_', name)[:80]}.parquet"


def run_scenario(network: Network, scenario: Scenario | Mapping[str, Any], *, duration: float, dt: float | None = None,
                 cavitation_model: Literal["legacy", "dvcm"] = DEFAULT_CAVITATION_MODEL, p_vapor_psi: float = -14.0,
                 k_bru: float = -1.0, keep: Keep = "summary", out: str | Path | None = None,
                 index: int = 0, threads: int | None = None) -> ScenarioOutcome:
    """Runs one scenario in this process. A scenario that fails (a bad input, a run that fails)
    comes back with its error and no values. With ``keep="results"`` its series go to a Parquet
    file under ``out``. Without ``dt`` the scenario's network chooses its own step (a scenario
    that changes wave speeds may ask for another one). The summary and envelope are the solver's
    envelopes, kept over every step: a scenario records its series only where they are kept."""
    given = scenario.name if isinstance(scenario, Scenario) else scenario.get("name")
    name = str(given or f"#{index + 1}")
    outcome = ScenarioOutcome(index, name)
    try:
        # A scenario's warnings go to its row of the summary, each once, not to the console of
        # whichever process ran it (where they would break a progress bar).
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                sc = scenario if isinstance(scenario, Scenario) else Scenario.from_dict(scenario, source=None)
                net = apply_scenario(network, sc)
                if dt is None:  # a scenario's own step, where it gives one
                    dt = sc.run.get("dt")
                # The summary and the envelopes are the solver's envelopes, kept over every step
                # whatever is recorded: only a scenario whose series are kept records them.
                results = net.run(duration, dt, cavitation_model=cavitation_model, p_vapor_psi=p_vapor_psi,
                                  k_bru=k_bru, threads=threads, record=keep == "results")
            finally:
                outcome.warnings = " | ".join(distinct_messages(caught)) or None
    except ScenarioError as err:
        outcome.error = str(err)
        return outcome
    except Exception as err:  # a run that fails is this scenario's answer, not the sweep's
        outcome.error = f"scenario '{name}': {type(err).__name__}: {err}"
        return outcome
    ids = list(net.nodes)
    kept = results.envelopes
    assert kept is not None
    where = {node: k for k, node in enumerate(kept["node_ids"])}
    pick = np.array([where[node] for node in ids], dtype=int)
    env = np.stack([kept["node_pressure_max"][pick], kept["node_pressure_max_time"][pick] + results.start,
                    kept["node_pressure_min"][pick], kept["node_pressure_min_time"][pick] + results.start])
    cavitating = int(np.count_nonzero(kept["node_cavitated"][pick]))
    if ids:
        hi, lo = int(np.argmax(env[0])), int(np.argmin(env[2]))
        outcome.max_pressure, outcome.max_pressure_node, outcome.max_pressure_time = float(env[0, hi]), ids[hi], \
            float(env[1, hi])
        outcome.min_pressure, outcome.min_pressure_node, outcome.min_pressure_time = float(env[2, lo]), ids[lo], \
            float(env[3, lo])
    outcome.cavitating_nodes = cavitating
    outcome.envelope = env
    if keep == "results":
        assert out is not None
        path = Path(out) / _file_name(index, name)
        try:
            results.to_parquet(path)
        except Exception as err:
            outcome.error = f"scenario '{name}': writing '{path}': {type(err).__name__}: {err}"
            outcome.envelope = None
            return outcome
        outcome.file = str(path)
    return outcome


# --- the design envelope --------------------------------------------------------------------------


class _Fold:
    """Per node, the highest maximum and lowest minimum pressure seen so far with the index of the
    scenario that set each and its time. A tie goes to the lower index, so folding in any order
    gives the same answer."""

    def __init__(self, nodes: int) -> None:
        self.max = np.full(nodes, -np.inf)
        self.max_at = np.full(nodes, _NO_SCENARIO, dtype=np.int64)
        self.max_time = np.full(nodes, np.nan)
        self.min = np.full(nodes, np.inf)
        self.min_at = np.full(nodes, _NO_SCENARIO, dtype=np.int64)
        self.min_time = np.full(nodes, np.nan)

    def add(self, index: int, env: np.ndarray[Any, np.dtype[np.float64]]) -> None:
        one = _Fold(env.shape[1])
        one.max, one.max_time, one.min, one.min_time = env[0], env[1], env[2], env[3]
        one.max_at[:] = index
        one.min_at[:] = index
        self.merge(one)

    def merge(self, other: _Fold) -> None:
        up = (other.max > self.max) | ((other.max == self.max) & (other.max_at < self.max_at))
        self.max = np.where(up, other.max, self.max)
        self.max_at = np.where(up, other.max_at, self.max_at)
        self.max_time = np.where(up, other.max_time, self.max_time)
        down = (other.min < self.min) | ((other.min == self.min) & (other.min_at < self.min_at))
        self.min = np.where(down, other.min, self.min)
        self.min_at = np.where(down, other.min_at, self.min_at)
        self.min_time = np.where(down, other.min_time, self.min_time)

    def frame(self, nodes: list[str], names: list[str]) -> pd.DataFrame:
        def name_of(at: np.ndarray[Any, np.dtype[np.int64]]) -> list[str | None]:
            return [names[i] if i != _NO_SCENARIO else None for i in at]

        seen_max, seen_min = self.max_at != _NO_SCENARIO, self.min_at != _NO_SCENARIO
        return pd.DataFrame({
            "max_pressure": np.where(seen_max, self.max, np.nan),
            "max_scenario": name_of(self.max_at),
            "max_time": self.max_time,
            "min_pressure": np.where(seen_min, self.min, np.nan),
            "min_scenario": name_of(self.min_at),
            "min_time": self.min_time,
        }, index=pd.Index(nodes, name="node"))


@dataclass
class _Batch:
    """What one task sends back: the rows of its scenarios, their envelopes folded into one, and
    each scenario's own envelope and file where they are kept."""

    rows: list[tuple[int, tuple[Any, ...]]]
    fold: _Fold | None
    envelopes: list[tuple[int, np.ndarray[Any, np.dtype[np.float64]]]]
    files: list[tuple[int, str]]


def _run_batch(description: dict[str, Any], batch: list[tuple[int, Scenario]],
               settings: dict[str, Any]) -> _Batch:
    """A task on a worker: builds the network from its description and runs each scenario of the
    batch on one solver thread (the workers are the parallelism)."""
    os.environ["TAVRO_THREADS"] = "1"
    network = Network.from_dict(description)
    keep = settings["keep"]
    out = _Batch([], None, [], [])
    for index, scenario in batch:
        outcome = run_scenario(network, scenario, index=index, threads=1, **settings)
        out.rows.append((index, outcome.row()))
        if outcome.envelope is not None:
            if out.fold is None:
                out.fold = _Fold(outcome.envelope.shape[1])
            out.fold.add(index, outcome.envelope)
            if keep != "summary":
                out.envelopes.append((index, outcome.envelope))
        if outcome.file is not None:
            out.files.append((index, outcome.file))
    return out


# --- the answer -----------------------------------------------------------------------------------


class SweepResult:
    """The answer of a sweep.

    - ``summary``: one row per scenario, indexed by name: ``max_pressure`` (psi), its
      ``max_pressure_node`` and ``max_pressure_time`` (s), ``min_pressure`` with its node and time,
      ``cavitating_nodes`` (nodes that reached vapour pressure), ``error`` (None, or why the
      scenario failed; its values are then missing) and ``warnings`` (None, or what its run warned
      of, each message once, joined by " | ").
    - ``envelope``: the design envelope, indexed by node id: ``max_pressure`` and ``min_pressure``
      over all scenarios, the scenario that set each (``max_scenario``, ``min_scenario``) and
      when (``max_time``, ``min_time``).
    - ``envelopes`` (keep "envelopes" or "results"): each scenario's envelope, indexed by
      (scenario, node), columns max, time_of_max, min, time_of_min.
    - ``files`` (keep "results"): scenario name -> Parquet file of its series.

    Pressures are in psi, heads in ft; with ``units="SI"`` (by default the network's units) in m of
    water and m. The frames given are in psi.
    """

    def __init__(self, network: Network, summary: pd.DataFrame, envelope: pd.DataFrame, *, dt: float,
                 duration: float, p_vapor_psi: float = -14.0, envelopes: pd.DataFrame | None = None,
                 files: dict[str, Path] | None = None, elapsed: float = 0.0,
                 cavitation_model: str = DEFAULT_CAVITATION_MODEL, units: _units.UnitSystem | None = None) -> None:
        self.network = network
        self.cavitation_model = cavitation_model  # which cavitation model every scenario ran
        self.units: _units.UnitSystem = _units.check_units("SweepResult", network.units if units is None else units)
        f = _units.factor("pressure", self.units)

        def scaled(frame: pd.DataFrame, columns: tuple[str, ...]) -> pd.DataFrame:
            return frame if self.units == "US" else frame.assign(**{c: frame[c] * f for c in columns})

        self.summary = scaled(summary, ("max_pressure", "min_pressure"))
        self.envelope = scaled(envelope, ("max_pressure", "min_pressure"))
        self.envelopes = None if envelopes is None else scaled(envelopes, ("max", "min"))
        self.files = files or {}
        self.dt = dt
        self.duration = duration
        self.vapour_head = p_vapor_psi * _moc.PSI_TO_FT
        self.elapsed = elapsed
        self._steady: dict[str, float] | None = None

    def __repr__(self) -> str:
        failed = int(self.summary["error"].notna().sum())
        return (f"<SweepResult {len(self.summary)} scenarios ({failed} failed), {len(self.envelope)} nodes, "
                f"{self.cavitation_model} cavitation model, {self.elapsed:.1f} s>")

    @property
    def failed(self) -> pd.DataFrame:
        """The rows of the scenarios that failed."""
        return self.summary[self.summary["error"].notna()]

    def by_severity(self, on: Literal["max", "min", "cavitation"] = "max") -> pd.DataFrame:
        """The summary, most severe first: ``"max"`` by highest maximum pressure, ``"min"`` by
        lowest minimum pressure, ``"cavitation"`` by cavitating nodes then lowest minimum. Failed
        scenarios come last."""
        orders = {"max": (["max_pressure"], [False]), "min": (["min_pressure"], [True]),
                  "cavitation": (["cavitating_nodes", "min_pressure"], [False, True])}
        if on not in orders:
            raise ValueError(f"by_severity() takes 'max', 'min' or 'cavitation', got {on!r}")
        columns, ascending = orders[on]
        return self.summary.sort_values(columns, ascending=ascending, na_position="last", kind="stable")

    def worst_text(self, count: int = 5) -> str:
        """The most severe scenarios by maximum and by minimum pressure, as lines to print."""
        lines = [cavitation_model_line(self.cavitation_model)]
        orders: tuple[tuple[Literal["max", "min"], str], ...] = (("max", "highest"), ("min", "lowest"))
        vapour = _units.from_us("pressure", self.vapour_head / _moc.PSI_TO_FT, self.units)
        unit = _units.label("pressure", self.units)
        if self.units == "SI":
            lines.append(f"pressures in {unit} of water (gauge)")
        for on, label in orders:
            lines.append(f"{label} pressures:")
            col = "max_pressure" if on == "max" else "min_pressure"
            for name, r in self.by_severity(on).head(count).iterrows():
                if r["error"] is not None:
                    break
                lines.append(f"  {pressure_text(r[col], vapour, unit):>19} at {r[col + '_node']} "
                             f"{r[col + '_time']:7.3f} s  {name}")
        failed = self.failed
        if len(failed):
            lines.append(f"{len(failed)} scenarios failed:")
            lines += [f"  {e}" for e in failed["error"].head(count)]
        return "\n".join(lines)

    def steady_head(self) -> pd.Series:
        """Steady HGL per node of the swept network, ft (SI: m): the head every node has at the
        start of a run (read once, from a solver that takes no step)."""
        if self._steady is None:
            self._steady = self.network.start_heads(self.dt)
        return (pd.Series(self._steady, dtype=float).reindex(self.envelope.index)
                * _units.factor("head", self.units)).rename("steady")

    def head_envelope(self) -> pd.DataFrame:
        """The design envelope as HGL (ft; SI: m): min, max and steady per node."""
        elevation = pd.Series({k: self.network.nodes[k].number("elevation") for k in self.envelope.index})
        f_head, f_pressure = _units.factor("head", self.units), _units.factor("pressure", self.units)

        def head(pressure: pd.Series) -> pd.Series:
            return (elevation + pressure / f_pressure * _moc.PSI_TO_FT) * f_head

        return pd.DataFrame({"min": head(self.envelope["min_pressure"]),
                             "max": head(self.envelope["max_pressure"]),
                             "steady": self.steady_head()})

    def plot_envelope(self, path: list[str], ax: Axes | None = None) -> Axes:
        """The design envelope along a path of node ids, drawn like a single run's: ground, steady
        HGL, highest and lowest HGL over all scenarios, and the vapour line."""
        from tavro_moc.plot import plot_head_envelope

        return plot_head_envelope(self.network, self.dt, self.head_envelope(), self.vapour_head, path, ax,
                                  label="over all scenarios", units=self.units)


# --- the sweep ------------------------------------------------------------------------------------


def _available_cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # pragma: no cover - not on Linux
        return os.cpu_count() or 1


def _check_address(address: str, timeout: float) -> None:
    """Refuses a scheduler address that does not answer: at once when its port refuses the
    connection, within ``timeout`` seconds when something there accepts it and does not speak
    Dask's handshake (a Client alone would wait on that for ever)."""
    from distributed.comm.core import connect
    from distributed.comm.addressing import parse_address, parse_host_port
    from distributed.security import Security

    where = f"the scheduler at {address}"
    try:
        scheme, location = parse_address(address)
        host, port = parse_host_port(location) if scheme in ("tcp", "tls") else (None, None)
    except ValueError as err:
        raise ValueError(f"sweep() cannot read the scheduler address {address!r}: {err}") from err
    if host is not None:
        # The transport first: Dask's own connect retries a refused port until its time-out.
        try:
            socket.create_connection((host, port), timeout=timeout).close()
        except ConnectionRefusedError as err:
            raise ConnectionRefusedError(f"sweep() cannot reach {where}: the connection was refused (is a "
                                         "scheduler running there?)") from err
        except TimeoutError as err:
            raise TimeoutError(f"sweep() got no answer from {where}: the connection was not accepted within "
                               f"{timeout:g} s") from err
        except OSError as err:
            raise OSError(f"sweep() cannot reach {where}: {err.strerror or err}") from err

    async def identity() -> Any:
        comm = await connect(address, timeout=timeout, **Security().get_connection_args("client"))
        try:
            await comm.write({"op": "identity"})
            return await comm.read()
        finally:
            comm.abort()

    answer: dict[str, Any] = {}

    def ask() -> None:  # on a thread of its own, so that a caller's running event loop is no matter
        try:
            answer["identity"] = asyncio.run(asyncio.wait_for(identity(), timeout))
        except BaseException as err:  # handed to the caller below
            answer["error"] = err

    thread = threading.Thread(target=ask, name="tavro-sweep-handshake", daemon=True)
    thread.start()
    thread.join(timeout + 5.0)
    error = answer.get("error")
    if thread.is_alive() or isinstance(error, TimeoutError):
        raise TimeoutError(f"sweep() got no answer from {where}: it accepted the connection but did not answer "
                           f"Dask's handshake within {timeout:g} s")
    if error is not None or not isinstance(answer.get("identity"), Mapping):
        reason = f"{type(error).__name__}: {error}" if error is not None else f"it answered {answer.get('identity')!r}"
        raise ConnectionError(f"sweep() cannot use {where}: {reason}")


def _bounded_client(address: str, timeout: float) -> Client:
    """A Client of the scheduler at ``address``, or a TimeoutError after ``timeout`` seconds."""
    from distributed import Client

    made: dict[str, Any] = {}
    abandoned = threading.Event()

    def make() -> None:
        try:
            client = Client(address, timeout=timeout)
        except BaseException as err:  # handed to the caller below
            made["error"] = err
            return
        if abandoned.is_set():
            client.close()
        made["client"] = client

    thread = threading.Thread(target=make, name="tavro-sweep-connect", daemon=True)
    thread.start()
    thread.join(timeout + 5.0)
    if thread.is_alive():
        abandoned.set()
        raise TimeoutError(f"sweep() got no answer from the scheduler at {address}: its client did not connect "
                           f"within {timeout:g} s")
    if "error" in made:
        err = made["error"]
        raise ConnectionError(f"sweep() cannot connect to the scheduler at {address}: {type(err).__name__}: "
                              f"{err}") from err
    client: Client = made["client"]
    return client


@contextlib.contextmanager
def _connect(client: Client | str | None, workers: int | None, timeout: float) -> Iterator[Client]:
    """The client of the sweep: the one given, one connected to a scheduler address, or one of a
    new LocalCluster of worker processes (one solver thread each), closed afterwards."""
    from distributed import Client, LocalCluster

    if client is not None and workers is not None:
        raise ValueError("sweep() takes workers only for its own LocalCluster, not with a client")
    if workers is not None and (isinstance(workers, bool) or not isinstance(workers, int) or workers < 1):
        raise ValueError(f"sweep() needs a positive whole number of workers, got {workers!r}")
    if isinstance(client, str):
        _check_address(client, timeout)
        with _bounded_client(client, timeout) as c:
            yield c
    elif client is not None:
        yield client
    else:
        _check_main_is_guarded()
        n = workers or _available_cores()
        # No dashboard, and the scheduler's own HTTP server on a free port rather than 8787, so
        # that sweeps side by side do not contend for it.
        with LocalCluster(n_workers=n, threads_per_worker=1, processes=True, dashboard_address=None,
                          scheduler_kwargs={"dashboard_address": "127.0.0.1:0"}, env={"TAVRO_THREADS": "1"},
                          silence_logs=logging.ERROR) as cluster, Client(cluster) as c:
            yield c


_UNGUARDED = ("sweep() starts worker processes, and each one runs the script '{script}' again as it starts, "
              "starting sweeps of its own: put the script's sweep under `if __name__ == \"__main__\":`")
_GUARD = re.compile(r"""__name__\s*==\s*['"]__main__['"]|['"]__main__['"]\s*==\s*__name__""")


def _check_main_is_guarded() -> None:
    """Refuses, in one line, a LocalCluster started by a script that has no ``if __name__ ==
    "__main__":``: the worker processes start by importing the main script (multiprocessing's
    spawn and forkserver do), so each would start a sweep of its own and fail ("Nanny failed to
    start"), in a traceback of hundreds of lines that never names the cause."""
    import multiprocessing

    import dask

    main = sys.modules.get("__main__")
    script = getattr(main, "__file__", None)
    if getattr(multiprocessing.current_process(), "_inheriting", False):
        # A worker process that is starting and runs the script: the guard is missing.
        raise RuntimeError(_UNGUARDED.format(script=script or "__main__"))
    method = dask.config.get("distributed.worker.multiprocessing-method", "spawn")
    if script is None or method == "fork":
        return  # an interpreter session, a notebook or a forked worker imports no script
    found_as = getattr(main, "__spec__", None)
    if found_as is not None and (found_as.name == "__main__" or found_as.name.endswith(".__main__")):
        return  # a package's __main__ (python -m package) is not imported again by its workers
    try:
        source = Path(script).read_text(encoding="utf-8", errors="replace")
    except OSError:
        return
    if not _GUARD.search(source):
        raise RuntimeError(_UNGUARDED.format(script=script))


def _scheduler_address(client: Client) -> str:
    scheduler = client.scheduler
    return str(scheduler.address) if scheduler is not None else "(no scheduler)"


class _Cluster:
    """The sweep's exchanges with a cluster, each bounded by ``timeout`` seconds; a cluster that
    does not answer, or has no worker for that long, is an error that names its address."""

    def __init__(self, client: Client, timeout: float) -> None:
        self.client = client
        self.timeout = timeout
        self.where = f"the scheduler at {_scheduler_address(client)}"
        self.without_workers_since: float | None = None

    def threads(self) -> int:
        """Worker threads of the cluster now."""
        try:
            return int(sum(self.client.nthreads(callback_timeout=self.timeout).values()))
        except TimeoutError as err:
            raise TimeoutError(f"sweep() got no answer from {self.where} within {self.timeout:g} s when it asked "
                               "for its workers") from err

    def wait_for_a_worker(self, waiting: str) -> int:
        """Worker threads, once there is one; a TimeoutError when there has been none for
        ``timeout`` seconds. ``waiting`` says what is left undone."""
        while (threads := self.threads()) == 0:
            now = time.monotonic()
            if self.without_workers_since is None:
                self.without_workers_since = now
            elif now - self.without_workers_since > self.timeout:
                raise TimeoutError(f"sweep() found no worker at {self.where} for {self.timeout:g} s; {waiting}")
            time.sleep(min(0.2, self.timeout / 4))
        self.without_workers_since = None
        return threads

    def scatter(self, data: Any) -> Any:
        try:
            [future] = self.client.scatter([data], broadcast=True, hash=False, timeout=self.timeout)
        except TimeoutError as err:
            raise TimeoutError(f"sweep() could not hand the network to the workers of {self.where} within "
                               f"{self.timeout:g} s") from err
        return future

    def result(self, future: Any) -> Any:
        """A finished task's answer, or its exception."""
        try:
            if future.status == "error":
                return future.exception(timeout=self.timeout)
            return future.result(timeout=self.timeout)
        except TimeoutError as err:
            raise TimeoutError(f"sweep() got no answer from {self.where} within {self.timeout:g} s for the results "
                               f"of task {future.key}") from err


def _batches(scenarios: list[Scenario], size: int) -> Iterator[list[tuple[int, Scenario]]]:
    it = enumerate(scenarios)
    while chunk := list(islice(it, size)):
        yield chunk


class _Progress:
    """Dask's text progress bar, drawn as the sweep's tasks finish (tasks are submitted in
    windows, so the bar counts the sweep's own tasks rather than the scheduler's)."""

    def __init__(self, client: Client, total: int) -> None:
        from distributed.diagnostics.progressbar import TextProgressBar

        self.total = total
        self.bar = TextProgressBar([], scheduler=_scheduler_address(client), start=False)

    def update(self, done: int) -> None:
        self.bar._draw_bar(remaining=self.total - done, all=self.total)

    def close(self) -> None:
        self.bar._draw_stop()


def sweep(network: Network, scenarios: Sequence[Scenario | Mapping[str, Any]], *, duration: float, dt: float | None = None,
          cavitation_model: Literal["legacy", "dvcm"] = DEFAULT_CAVITATION_MODEL, p_vapor_psi: float = -14.0, k_bru: float = -1.0,
          client: Client | str | None = None, workers: int | None = None, keep: Keep = "summary",
          out: str | Path | None = None, scenarios_per_task: int | None = None, tasks_in_flight: int | None = None,
          progress: bool = False, timeout: float = 30.0, units: _units.UnitSystem | None = None,
          p_vapor: float | None = None) -> SweepResult:
    """Runs every scenario on ``network`` for ``duration`` seconds at time step ``dt`` over a Dask
    cluster and returns a SweepResult. Without ``dt`` every scenario runs at the step its network
    asks for (``Network.choose_dt``).

    ``client``: None starts a LocalCluster of ``workers`` processes (default: one per available
    core) and closes it afterwards; a ``distributed.Client`` or a scheduler address
    (``"tcp://host:8786"``) uses that cluster. Each task builds the network from its description,
    runs its scenarios on one solver thread and sends back their rows and envelopes.

    ``keep``: ``"summary"`` (the table and the design envelope), ``"envelopes"`` (also every
    scenario's envelope) or ``"results"`` (also every scenario's series, written by the worker as
    a Parquet file under ``out``, which the workers must see).

    Scenarios go ``scenarios_per_task`` to a task (default: grows with their number, so tens of
    thousands make a few thousand tasks), and at most ``tasks_in_flight`` tasks are submitted at a
    time (default: four per worker thread), so the scheduler and the client hold little however
    many there are. ``progress`` draws Dask's progress bar.

    ``scenarios``: Scenario objects or their dict forms. A scenario that gives run settings of its
    own (a run file's ``[run]``) must ask for the sweep's duration and cavitation model; its ``dt``
    is taken where the sweep gives none. A scenario that fails is reported in its row of
    ``summary`` and left out of the envelope; the others go on. A task whose worker is lost is run again by Dask and gives the same answer.

    ``timeout`` (s) bounds every wait on the cluster: its connection and handshake, each of its
    answers, and the time it may have no worker. A scheduler address whose port refuses the
    connection is refused at once. Past the bound comes a TimeoutError, or a ConnectionError for
    a cluster that cannot be reached, naming the address and what did not answer (both are
    OSErrors).

    A scenario's values (fields, schedules, sizes) are in the network's units, and so is
    ``p_vapor``, the vapour pressure given instead of ``p_vapor_psi``; the SweepResult is in
    ``units`` ("US" or "SI"; by default the network's)."""
    units = _units.check_units("sweep", network.units if units is None else units)
    if p_vapor is not None:
        if isinstance(p_vapor, bool) or not isinstance(p_vapor, (int, float)):
            raise ValueError(f"sweep() needs a number or None for p_vapor, got {p_vapor!r}")
        p_vapor_psi = _units.to_us("pressure", float(p_vapor), network.units)
    checked = check_scenarios(scenarios)
    if not checked:
        raise ValueError("sweep() needs at least one scenario")
    if cavitation_model not in CAVITATION_MODELS:
        raise ValueError(f"sweep() takes cavitation_model {' or '.join(CAVITATION_MODELS)}, got {cavitation_model!r}")
    if dt is None:  # each scenario's network chooses its own
        duration = check_duration("sweep", duration)
    else:
        duration, dt = check_run_times("sweep", duration, dt)
    p_vapor_psi = check_vapour_pressure("sweep", p_vapor_psi)
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or not (math.isfinite(timeout) and timeout > 0):
        raise ValueError(f"sweep() needs a finite positive timeout in seconds, got {timeout!r}")
    timeout = float(timeout)
    if keep not in KEEP:
        raise ValueError(f"sweep() takes keep {', '.join(repr(k) for k in KEEP)}, got {keep!r}")
    if keep == "results":
        if out is None:
            raise ValueError("sweep() needs out, a directory the workers can write, to keep results")
        Path(out).mkdir(parents=True, exist_ok=True)
    for what, count in (("scenarios_per_task", scenarios_per_task), ("tasks_in_flight", tasks_in_flight)):
        if count is not None and (isinstance(count, bool) or not isinstance(count, int) or count < 1):
            raise ValueError(f"sweep() needs a positive whole number for {what}, got {count!r}")
    settings = {"duration": float(duration), "dt": None if dt is None else float(dt), "cavitation_model": cavitation_model,
                "p_vapor_psi": float(p_vapor_psi), "k_bru": float(k_bru), "keep": keep,
                "out": str(Path(out).resolve()) if keep == "results" and out is not None else None}
    _run_settings_agree(checked, settings)
    names = [sc.name for sc in checked]
    nodes = list(network.nodes)
    start = time.perf_counter()
    rows: dict[int, tuple[Any, ...]] = {}
    fold = _Fold(len(nodes))
    envelopes: dict[int, np.ndarray[Any, np.dtype[np.float64]]] = {}
    files: dict[str, Path] = {}

    def take(batch: list[tuple[int, Scenario]], part: _Batch | BaseException) -> None:
        if isinstance(part, BaseException):
            for index, sc in batch:
                rows[index] = (*ScenarioOutcome(index, sc.name).row()[:-1],
                               f"scenario '{sc.name}': {type(part).__name__}: {part}")
            return
        rows.update(part.rows)
        if part.fold is not None:
            fold.merge(part.fold)
        envelopes.update(part.envelopes)
        files.update((names[i], Path(f)) for i, f in part.files)

    with _connect(client, workers, timeout) as c:
        from distributed import as_completed

        cluster = _Cluster(c, timeout)
        threads = cluster.wait_for_a_worker(f"none of the {len(checked)} scenarios was run")
        per_task = scenarios_per_task or max(1, min(_MAX_PER_TASK, len(checked) // (threads * _TASKS_PER_THREAD)))
        window = tasks_in_flight or max(2, threads * _IN_FLIGHT_PER_THREAD)
        batches = _batches(checked, per_task)
        total = math.ceil(len(checked) / per_task)
        # One copy of the network's description on every worker, under a key of its own (a dict
        # given alone would be scattered key by key).
        description = cluster.scatter(network.to_dict())
        sweep_id = uuid.uuid4().hex[:8]
        submitted: dict[str, list[tuple[int, Scenario]]] = {}
        attempts: dict[int, int] = {}

        def submit(batch: list[tuple[int, Scenario]]) -> Any:
            first = batch[0][0]
            attempts[first] = attempts.get(first, 0) + 1
            key = f"tavro-sweep-{sweep_id}-{first}-{attempts[first]}"
            submitted[key] = batch
            return c.submit(_run_batch, description, batch, settings, key=key, pure=False)

        def not_run() -> str:
            return f"{len(checked) - len(rows)} of the {len(checked)} scenarios were not run"

        bar = _Progress(c, total) if progress else None
        queue = as_completed([submit(b) for b in islice(batches, window)])
        done = 0
        asked = time.monotonic()
        while not queue.is_empty():
            ready = queue.next_batch(block=False)
            if not ready:
                with queue.thread_condition:
                    queue.thread_condition.wait(timeout=0.1)
                # While nothing comes back, make sure that the cluster is still there to answer.
                if time.monotonic() - asked > min(1.0, timeout):
                    cluster.wait_for_a_worker(not_run())
                    asked = time.monotonic()
                continue
            asked = time.monotonic()
            for future in ready:
                batch = submitted.pop(future.key)
                if future.status == "cancelled":
                    # The connection to the scheduler is lost, or the cluster forgot the task (as it
                    # does when the only worker that held the network's description is lost): the
                    # batch goes again, a few times, on a live connection.
                    if c.status != "running":
                        raise ConnectionError(f"sweep() lost the connection to {cluster.where}; {not_run()}")
                    if attempts[batch[0][0]] < _ATTEMPTS:
                        if description.status != "finished":
                            description = cluster.scatter(network.to_dict())
                        queue.add(submit(batch))
                        continue
                    take(batch, RuntimeError(f"the cluster cancelled its task {_ATTEMPTS} times"))
                else:
                    take(batch, cluster.result(future))
                future.release()
                done += 1
                if bar is not None:
                    bar.update(done)
                following = next(batches, None)
                if following is not None:
                    queue.add(submit(following))
        if bar is not None:
            bar.close()
        del description

    summary = pd.DataFrame([rows[i] for i in range(len(checked))], columns=list(SUMMARY_COLUMNS),
                           index=pd.Index(names, name="scenario"))
    summary["cavitating_nodes"] = summary["cavitating_nodes"].astype("Int64")
    for text in ("error", "warnings"):
        summary[text] = summary[text].astype(object).where(summary[text].notna(), None)
    per_scenario = None
    if keep != "summary":
        kept = sorted(envelopes)
        index = pd.MultiIndex.from_product([[], nodes], names=["scenario", "node"])
        if kept:
            index = pd.MultiIndex.from_arrays([np.repeat([names[i] for i in kept], len(nodes)),
                                               np.tile(nodes, len(kept))], names=["scenario", "node"])
        data = np.concatenate([envelopes[i].T for i in kept]) if kept else np.empty((0, 4))
        per_scenario = pd.DataFrame(data, index=index, columns=["max", "time_of_max", "min", "time_of_min"])
    shown_dt = network.choose_dt().dt if dt is None else float(dt)
    return SweepResult(network, summary, fold.frame(nodes, names), dt=shown_dt, duration=float(duration),
                       p_vapor_psi=float(p_vapor_psi), envelopes=per_scenario, files=files,
                       elapsed=time.perf_counter() - start, cavitation_model=cavitation_model, units=units)


# --- scenario files -------------------------------------------------------------------------------

_FILE_TABLES = {"run": ("duration", "dt", "cavitation_model"), "scenario": SCENARIO_KEYS,
                "every_pump_trip": ("at", "inertia_wr2"),
                "closure_grid": ("valve", "closure_times", "wave_speed_factors", "start")}


def load_scenarios(path: str | Path, network: Network) -> tuple[list[Scenario], dict[str, Any]]:
    """Reads a sweep's TOML file: its scenarios (``[[scenario]]`` tables, each a scenario in the
    Scenario's own form, ``[every_pump_trip]`` and ``[[closure_grid]]`` products) and its ``[run]``
    settings. A file of one scenario (a run file, with no such tables) is a sweep of that scenario,
    named after the file unless it names itself. Errors name the file, the table and the key::

        [run]
        duration = 20.0
        dt = 0.005

        [[scenario]]
        name = "town valve in 3 s, fast waves"
        valve_closures = { "V-TOWN" = [1.0, 4.0] }
        wave_speed_factor = 1.15

        [[scenario]]
        name = "trip PU1 with a vessel at the station"
        [[scenario.pump_trip]]       # the tables of a run file, under scenario.
        id = "PU1"
        [[scenario.vessel]]
        node = "M1"
        volume = 200.0
        gas_volume = 100.0

        [every_pump_trip]            # one scenario per pump
        at = 0.0
        inertia_wr2 = 50.0           # optional, lb*ft^2

        [[closure_grid]]             # every closure time x every wave-speed factor
        valve = "V-TOWN"
        start = 1.0
        closure_times = [2.0, 4.0, 8.0]
        wave_speed_factors = [0.85, 1.0, 1.15]
    """
    path = Path(path)
    text = read_text(path, "scenarios")
    data = read_toml(text, str(path))
    if not any(table in data for table in _FILE_TABLES if table != "run") and any(
            key in SCENARIO_KEYS and key != "run" for key in data):
        one = Scenario.from_toml(text, str(path))
        settings, one.run = one.run, {}  # the file's run settings are the sweep's
        one.name = one.name or path.stem
        return check_scenarios([one]), settings
    scenarios: list[Scenario | dict[str, Any]] = []
    run: dict[str, Any] = {}
    lines = line_numbers(text)
    for table, value in data.items():
        if table not in _FILE_TABLES:
            alone = (f" (a scenario's own tables go under [[scenario]], as [[scenario.{table}]])"
                     if table in SCENARIO_KEYS else suggest(table, list(_FILE_TABLES)))
            raise ScenarioError(f"{path}: unknown table [{table}]{alone}; expected " + ", ".join(_FILE_TABLES))
        many = table in ("scenario", "closure_grid")
        if many and not (isinstance(value, list) and all(isinstance(t, dict) for t in value)):
            raise ScenarioError(f"{path}: {table} must be given as [[{table}]] tables")
        if not many and not isinstance(value, dict):
            raise ScenarioError(f"{path}: [{table}] must be a table")
        for k, t in enumerate(value if many else [value]):
            where = f"{path}: [[{table}]] #{k + 1}" if many else f"{path}: [{table}]"
            unknown = [key for key in t if key not in _FILE_TABLES[table]]
            if unknown and table != "scenario":  # a scenario's own check names the scenario
                raise ScenarioError(f"{where}, key '{unknown[0]}': unknown key"
                                    f"{suggest(unknown[0], _FILE_TABLES[table])}; expected "
                                    + ", ".join(_FILE_TABLES[table]))
            try:
                if table == "run":
                    for key in ("duration", "dt"):
                        if key in t:
                            run[key] = seconds(t[key], f"{where}, key '{key}'")
                    if "cavitation_model" in t:
                        if t["cavitation_model"] not in CAVITATION_MODELS:
                            raise ScenarioError(f"{where}, key 'cavitation_model': expected "
                                                + " or ".join(CAVITATION_MODELS))
                        run["cavitation_model"] = t["cavitation_model"]
                elif table == "scenario":
                    scenarios.append(Scenario.from_dict(t, source=str(path), lines=lines_within(lines, "scenario", k)))
                elif table == "every_pump_trip":
                    inertia = t.get("inertia_wr2")
                    scenarios += every_pump_trip(
                        network, at=number(t.get("at", 0.0), f"{where}, key 'at'"),
                        inertia_wr2=None if inertia is None else number(inertia, f"{where}, key 'inertia_wr2'"))
                else:
                    valve = t.get("valve")
                    if not isinstance(valve, str):
                        raise ScenarioError(f"{where}, key 'valve': needs the id of a valve as a string")
                    lists = {}
                    for key in ("closure_times", "wave_speed_factors"):
                        values = t.get(key, [1.0] if key == "wave_speed_factors" else None)
                        if not isinstance(values, list) or not values:
                            raise ScenarioError(f"{where}, key '{key}': needs a list of numbers")
                        lists[key] = [number(v, f"{where}, key '{key}'") for v in values]
                    scenarios += closure_grid(valve, lists["closure_times"], lists["wave_speed_factors"],
                                              start=number(t.get("start", 0.0), f"{where}, key 'start'"))
            except ScenarioError as err:
                message = str(err)
                raise ScenarioError(message if message.startswith(str(path)) else f"{where}: {message}") from err
            except ValueError as err:
                raise ScenarioError(f"{where}: {err}") from err
    try:
        checked = check_scenarios(scenarios)
    except ScenarioError as err:
        raise ScenarioError(f"{path}: {err}") from err
    if not checked:
        raise ScenarioError(f"{path}: no scenarios; give [[scenario]], [every_pump_trip] or [[closure_grid]] tables")
    return checked, run
