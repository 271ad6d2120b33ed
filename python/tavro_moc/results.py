"""Results of one run: time series as pandas DataFrames (time index, one column per id),
envelopes, the worst pressures, files and plots."""

from __future__ import annotations

import math
from collections.abc import Mapping
from functools import cached_property
from pathlib import Path
from typing import TYPE_CHECKING, Any, Literal

import numpy as np
import pandas as pd

import _tavro_moc as _moc
from tavro_moc import units as _units
from tavro_moc.units import UnitSystem

if TYPE_CHECKING:
    from matplotlib.axes import Axes

    from tavro_moc.network import Network, TimeStep

__all__ = ["Results"]

# A recorded pressure this close to the vapour pressure is at it (held there by the solver).
VAPOUR_TOLERANCE_PSI = 1e-6
# How summaries and plots name each cavitation model.
CAVITATION_MODEL_NAMES = {"legacy": "vapour clamp (heads held at the vapour line)",
                          "dvcm": "discrete vapour cavities (DVCM)"}


def cavitation_model_line(model: str) -> str:
    """The line that heads a summary: which cavitation model ran."""
    return f"cavitation model: {CAVITATION_MODEL_NAMES.get(model, model)}"


def at_vapour_pressure(pressure_psi: float, vapour_psi: float) -> bool:
    """Whether a pressure (psi) is at the vapour pressure: the node cavitates there."""
    return bool(pressure_psi <= vapour_psi + VAPOUR_TOLERANCE_PSI)


_SOURCE_KINDS = frozenset({"Tank", "PressureBoundary", "Standpipe", "HydropneumaticTank", "AirValve"})
_JUNCTION_KINDS = frozenset({"Junction", "InflowNode", "OutflowNode"})


def node_role(kind: str) -> str:
    """A node's role in a pressure report: junction, source (or surge device) or device."""
    return "junction" if kind in _JUNCTION_KINDS else "source" if kind in _SOURCE_KINDS else "device"


def pressure_text(pressure_psi: float, vapour_psi: float, unit: str = "psi") -> str:
    """A pressure as a summary prints it: "vapour (cavitating)" at the vapour pressure (both in
    ``unit``)."""
    return "vapour (cavitating)" if at_vapour_pressure(pressure_psi, vapour_psi) else f"{pressure_psi:.1f} {unit}"

# How CSV files write numbers: six significant figures, far finer than any gauge and free of
# the binary fractions' long tails (231.34000000000003).
CSV_FLOAT_FORMAT = "%.6g"

# Result series of the solver and the names Results gives them.
_NODE_SERIES = {"head": "node_head", "pressure": "node_pressure", "cavitation": "node_cavitation",
                "cavity_volume": "node_cavity_volume"}
_DEVICE_SERIES = {"valve_setting": "valve_setting", "valve_position": "valve_position",
                  "pump_speed": "pump_speed", "turbine_speed": "turbine_speed"}


def _block_of(arrays: list[Any]) -> np.ndarray[Any, Any] | None:
    """The one-dimensional ``arrays`` as the rows of one two-dimensional view, where they lie
    evenly spaced, in this order and apart, in the memory they share (the run hands each series
    over as one block); else None."""
    if not arrays:
        return None
    first = arrays[0]
    if not isinstance(first, np.ndarray) or first.ndim != 1 or first.size == 0 or first.base is None:
        return None
    item = first.itemsize
    start = first.__array_interface__["data"][0]
    step = arrays[1].__array_interface__["data"][0] - start if len(arrays) > 1 else first.nbytes
    if step < first.nbytes or step % item != 0:
        return None
    for i, a in enumerate(arrays):
        if not (isinstance(a, np.ndarray) and a.base is first.base and a.dtype == first.dtype
                and a.shape == first.shape and a.strides == (item,)
                and a.__array_interface__["data"][0] == start + i * step):
            return None
    view: np.ndarray[Any, Any] = np.lib.stride_tricks.as_strided(first, shape=(len(arrays), first.size),
                                                                strides=(step, item))
    return view


class Results:
    """The series of one run, in US units: head (ft), pressure (psi), flow (GPM), cavitation
    (0/1), cavity_volume (ft^3) and the device series valve_setting (% open), valve_position
    (check-valve disc, 0..1), pump_speed and turbine_speed (% of rated). Each is a DataFrame
    indexed by time (s) with one column per node, pipe or device id.

    With ``units="SI"`` (by default the network's units) heads, envelopes and distances are in
    m, pressures in m of water (gauge), flows in L/s and cavity volumes in m^3; summaries, plots
    and files say which. ``in_units()`` gives the same run in the other system. ``raw``,
    ``envelopes``, ``steady_heads`` and ``vapour_head`` stay in the solver's US units.

    In US units the node and pipe series are views of the run's arrays in ``raw``, not copies:
    a frame changed in place changes ``raw`` too (``.copy()`` gives a frame of its own)."""

    def __init__(self, network: Network, raw: dict[str, Any], *, dt: float, start: float = 0.0,
                 vapour_head: float = -14.0 * _moc.PSI_TO_FT, envelopes: dict[str, Any] | None = None,
                 cavitation_model: str = "dvcm", time_step: TimeStep | None = None,
                 steady_heads: Mapping[str, float] | None = None, units: UnitSystem | None = None) -> None:
        self.network = network
        self.units: UnitSystem = _units.check_units(
            "Results", getattr(network, "units", "US") if units is None else units)
        # The head every node had at the start of the run, ft: its steady state, as the solver
        # that ran began from it. Kept here so that later edits of the network change nothing.
        self.steady_heads: dict[str, float] = {k: float(v) for k, v in (steady_heads or {}).items()}
        # "dvcm" or "legacy": which cavitation model ran.
        self.cavitation_model = cavitation_model
        # The step the run took and why (chosen from the network, or given and checked).
        self.time_step = time_step
        self.raw = raw
        # The envelopes the solver kept over every step, whatever the run recorded.
        self.envelopes = envelopes
        self.dt = dt
        self.start = start
        self.vapour_head = vapour_head  # gauge, ft
        self.time: np.ndarray[Any, np.dtype[np.float64]] = np.asarray(raw["time"], dtype=float) + start
        # The node ids and elevations of the run, kept as the run saw them.
        self._node_ids = list(network.nodes)
        self._elevations = {k: n.number("elevation") for k, n in network.nodes.items()}
        self._kinds = {k: n.kind for k, n in network.nodes.items()}

    def __repr__(self) -> str:
        end = self.time[-1] if len(self.time) else self.start
        units = ", SI units" if self.units == "SI" else ""
        return (f"<Results {len(self.time)} steps of {self.dt:g} s to {end:g} s, "
                f"{len(self.network.nodes)} nodes, {len(self.network.pipes)} pipes{units}>")

    def in_units(self, units: UnitSystem) -> Results:
        """The same run with its outputs in ``units`` ("US" or "SI"); nothing runs again."""
        units = _units.check_units("in_units", units)
        other = Results(self.network, self.raw, dt=self.dt, start=self.start, vapour_head=self.vapour_head,
                        envelopes=self.envelopes, cavitation_model=self.cavitation_model, time_step=self.time_step,
                        steady_heads=self.steady_heads, units=units)
        other._node_ids, other._elevations, other._kinds = self._node_ids, self._elevations, self._kinds
        return other

    def unit(self, quantity: Literal["head", "pressure", "flow", "length", "volume"]) -> str:
        """The unit in which these Results give ``quantity``: "ft", "psi", "GPM"; "m", "L/s"."""
        return _units.label(quantity, self.units)

    def _in(self, quantity: str, frame: pd.DataFrame) -> pd.DataFrame:
        """A frame of US values in these Results' units."""
        return frame if self.units == "US" else frame * _units.factor(quantity, self.units)

    def _frame(self, series: dict[str, Any], order: list[str]) -> pd.DataFrame:
        index = pd.Index(self.time, name="time")
        columns = [k for k in order if k in series]
        block = _block_of([series[k] for k in columns])
        if block is not None:
            return pd.DataFrame(block.T, index=index, columns=columns, copy=False)
        return pd.DataFrame({k: series[k] for k in columns}, index=index, columns=columns)

    def _series(self, key: str) -> dict[str, Any]:
        if key not in self.raw:
            raise KeyError(f"this run recorded no series '{key}' (it ran with record=False: its envelopes and "
                           "steady heads are kept, not its series)")
        series: dict[str, Any] = self.raw[key]
        return series

    def _nodes(self, key: str) -> pd.DataFrame:
        return self._frame(self._series(key), list(self.network.nodes))

    @cached_property
    def head(self) -> pd.DataFrame:
        """HGL per node, ft (SI: m)."""
        return self._in("head", self._nodes("node_head"))

    @cached_property
    def pressure(self) -> pd.DataFrame:
        """Gauge pressure per node, psi (SI: m of water)."""
        return self._in("pressure", self._nodes("node_pressure"))

    @cached_property
    def cavitation(self) -> pd.DataFrame:
        """1 where a node's pressure is at or below the vapour pressure, else 0."""
        return self._nodes("node_cavitation")

    @cached_property
    def cavity_volume(self) -> pd.DataFrame:
        """Vapour cavity volume per node (discrete vapour cavity model), ft^3 (SI: m^3)."""
        return self._in("volume", self._nodes("node_cavity_volume"))

    @cached_property
    def flow(self) -> pd.DataFrame:
        """Mean flow per pipe, GPM (SI: L/s), positive from its from_node to its to_node."""
        return self._in("flow", self._frame(self._series("pipe_flow_gpm"), list(self.network.pipes)))

    @cached_property
    def valve_setting(self) -> pd.DataFrame:
        """Opening of every Valve and Turbine, % open."""
        return self._nodes("valve_setting")

    @cached_property
    def valve_position(self) -> pd.DataFrame:
        """Disc opening of every CheckValve, 0 closed to 1 open."""
        ids = [n.id for n in self.network.nodes.values() if n.kind == "CheckValve"]
        return self._frame(self._series("valve_position"), ids)

    @cached_property
    def pump_speed(self) -> pd.DataFrame:
        """Speed of every Pump, % of rated."""
        return self._nodes("pump_speed")

    @cached_property
    def turbine_speed(self) -> pd.DataFrame:
        """Speed of every Turbine, % of rated."""
        return self._nodes("turbine_speed")

    # --- envelopes ------------------------------------------------------------------------------

    def steady_head(self) -> pd.Series:
        """Steady HGL per node, ft (SI: m): the head every node had at the start of the run, as the
        solver that ran began from it (later edits of the network do not change it)."""
        ids = [k for k in self._node_ids if k in self.steady_heads]
        f = _units.factor("head", self.units)
        return pd.Series([self.steady_heads[k] * f for k in ids], index=pd.Index(ids), dtype=float, name="steady")

    def _steady(self, quantity: str, ids: list[str]) -> np.ndarray[Any, np.dtype[np.float64]]:
        """The steady head (ft) or pressure (psi) of the given nodes, in US units."""
        known = [k for k in self._node_ids if k in self.steady_heads]
        steady = np.asarray(pd.Series([self.steady_heads[k] for k in known], index=pd.Index(known), dtype=float)
                            .reindex(ids).to_numpy(), dtype=float)
        if quantity == "pressure":
            elevation = np.array([self._elevations.get(k, np.nan) for k in ids], dtype=float)
            steady = (steady - elevation) / _moc.PSI_TO_FT
        return steady

    def envelope(self, quantity: Literal["head", "pressure"] = "head") -> pd.DataFrame:
        """Per node: the lowest and highest value of a run with the times they occurred, and the
        steady value (head ft or pressure psi; SI: m and m of water)."""
        if quantity not in ("head", "pressure"):
            raise ValueError(f"envelope() takes 'head' or 'pressure', got {quantity!r}")
        env = self._envelope_us(quantity)
        if self.units == "US":
            return env
        f = _units.factor(quantity, self.units)
        return env.assign(**{k: env[k] * f for k in ("min", "max", "steady")})

    def _envelope_us(self, quantity: str) -> pd.DataFrame:
        """envelope() in US units."""
        if self.envelopes is not None and len(self.envelopes["node_ids"]):
            env = self.envelopes
            where = {node: k for k, node in enumerate(env["node_ids"])}
            ids = [node for node in self._node_ids if node in where]
            pick = np.array([where[node] for node in ids], dtype=int)
            return pd.DataFrame({
                "min": env[f"node_{quantity}_min"][pick],
                "time_of_min": env[f"node_{quantity}_min_time"][pick] + self.start,
                "max": env[f"node_{quantity}_max"][pick],
                "time_of_max": env[f"node_{quantity}_max_time"][pick] + self.start,
                "steady": self._steady(quantity, ids),
            }, index=pd.Index(ids, name="node"))
        frame = self._nodes("node_head" if quantity == "head" else "node_pressure")
        if frame.empty:
            return pd.DataFrame(columns=["min", "time_of_min", "max", "time_of_max", "steady"])
        values = frame.to_numpy()
        low, high = values.argmin(axis=0), values.argmax(axis=0)
        return pd.DataFrame({
            "min": values[low, np.arange(values.shape[1])],
            "time_of_min": self.time[low],
            "max": values[high, np.arange(values.shape[1])],
            "time_of_max": self.time[high],
            "steady": self._steady(quantity, list(frame.columns)),
        }, index=pd.Index(frame.columns, name="node"))

    def pipe_envelope(self, pipe: str) -> pd.DataFrame:
        """Along one pipe: the highest and lowest head every grid point had, ft, indexed by the
        point's distance from the pipe's from_node, ``position_ft`` (SI: m and ``position_m``).
        Kept by the solver on every step."""
        if self.envelopes is None or pipe not in self.envelopes["pipe_head_max"]:
            raise KeyError(f"pipe_envelope() knows no pipe {pipe!r} in this run")
        f = _units.factor("length", self.units)
        return pd.DataFrame({
            "head_max": np.asarray(self.envelopes["pipe_head_max"][pipe]) * f,
            "head_min": np.asarray(self.envelopes["pipe_head_min"][pipe]) * f,
        }, index=pd.Index(np.asarray(self.envelopes["pipe_point_position"][pipe]) * f,
                          name=f"position_{_units.suffix('length', self.units)}"))

    @property
    def head_envelope(self) -> pd.DataFrame:
        """envelope("head")"""
        return self.envelope("head")

    @property
    def pressure_envelope(self) -> pd.DataFrame:
        """envelope("pressure")"""
        return self.envelope("pressure")

    def worst_pressures(self, count: int = 5) -> pd.DataFrame:
        """The highest maximum and the lowest minimum pressures with node, time and the node's role
        ("junction", "source" or "device"): the ``count`` worst junctions, then the ``count`` worst
        sources and devices. Columns pressure_psi and steady_psi (SI: pressure_m and steady_m, m
        of water)."""
        env = self.pressure_envelope
        roles = pd.Series([node_role(self._kinds.get(str(n), "Junction")) for n in env.index], index=env.index)
        rows = []
        for extreme, column, ascending in (("highest", "max", False), ("lowest", "min", True)):
            for junctions in (True, False):
                part = env[(roles == "junction") == junctions].sort_values(column, ascending=ascending).head(count)
                rows += [(extreme, n, r[column], r[f"time_of_{column}"], r["steady"], roles[n])
                         for n, r in part.iterrows()]
        sfx = _units.suffix("pressure", self.units)
        return pd.DataFrame(rows, columns=["extreme", "node", f"pressure_{sfx}", "time_s", f"steady_{sfx}", "role"])

    def pipe_pressure_extremes(self) -> pd.DataFrame:
        """Per pipe, the highest and lowest pressure (psi; SI: m of water) any grid point of it had
        over the run and where, from its from_node (``max_position_ft``; SI ``max_position_m``):
        the solver's extremes of head along the pipe less the ground, taken as straight between
        the end nodes' elevations."""
        at = f"_position_{_units.suffix('length', self.units)}"
        columns = ["max", "max" + at, "min", "min" + at]
        if self.envelopes is None:
            return pd.DataFrame(columns=columns)
        f_pressure, f_length = _units.factor("pressure", self.units), _units.factor("length", self.units)
        rows = {}
        for pipe in self.network.pipes.values():
            if pipe.id not in self.envelopes["pipe_head_max"]:
                continue
            x = np.asarray(self.envelopes["pipe_point_position"][pipe.id], dtype=float)
            z0, z1 = self._elevations[pipe.from_node], self._elevations[pipe.to_node]
            ground = z0 + (z1 - z0) * x / x[-1] if x[-1] > 0.0 else np.full_like(x, z0)
            high = (np.asarray(self.envelopes["pipe_head_max"][pipe.id]) - ground) / _moc.PSI_TO_FT
            low = (np.asarray(self.envelopes["pipe_head_min"][pipe.id]) - ground) / _moc.PSI_TO_FT
            i, j = int(np.argmax(high)), int(np.argmin(low))
            rows[pipe.id] = (float(high[i]) * f_pressure, float(x[i]) * f_length, float(low[j]) * f_pressure,
                             float(x[j]) * f_length)
        return pd.DataFrame.from_dict(rows, orient="index", columns=columns).rename_axis("pipe")

    def _limits(self, op: str, max_psi: float | None, min_psi: float | None, max_pressure: float | None,
                min_pressure: float | None) -> tuple[float | None, float | None]:
        """The criteria in these Results' pressure unit: ``max_psi``/``min_psi`` are psi whatever
        the units, ``max_pressure``/``min_pressure`` in the Results' own unit."""
        for name, value in (("max_psi", max_psi), ("min_psi", min_psi), ("max_pressure", max_pressure),
                            ("min_pressure", min_pressure)):
            if value is not None and (isinstance(value, bool) or not isinstance(value, (int, float))
                                      or not math.isfinite(value)):
                raise ValueError(f"{op}() needs a finite {name} or None, got {value!r}")
        out: list[float | None] = []
        for psi, own, side in ((max_psi, max_pressure, "max"), (min_psi, min_pressure, "min")):
            if psi is not None and own is not None:
                raise ValueError(f"{op}() got both {side}_psi and {side}_pressure; give one")
            out.append(own if psi is None else _units.from_us("pressure", float(psi), self.units))
        return out[0], out[1]

    def judge(self, max_psi: float | None = None, min_psi: float | None = None, *,
              max_pressure: float | None = None, min_pressure: float | None = None) -> pd.DataFrame:
        """Every node's role ("junction"; "source": tanks, boundaries and surge devices; "device":
        valves and machines), its lowest and highest pressure (in the Results' units) with their
        times, and whether they meet the criteria given: ``max_ok`` (highest at most the limit, a
        pipe's pressure class) and ``min_ok`` (lowest at least the limit). The limits are given as
        ``max_psi``/``min_psi`` (psi) or as ``max_pressure``/``min_pressure`` in the Results'
        units (SI: m of water)."""
        max_psi, min_psi = self._limits("judge", max_psi, min_psi, max_pressure, min_pressure)
        env = self.pressure_envelope
        roles = [node_role(self._kinds.get(str(n), "Junction")) for n in env.index]
        out = env[["min", "time_of_min", "max", "time_of_max"]].assign(role=roles)
        if max_psi is not None:
            out["max_ok"] = out["max"] <= max_psi
        if min_psi is not None:
            out["min_ok"] = out["min"] >= min_psi
        return out

    def criteria_text(self, max_psi: float | None = None, min_psi: float | None = None, *,
                      max_pressure: float | None = None, min_pressure: float | None = None) -> str:
        """The criteria judged at the junctions, a line each: "pass" with the worst value, or
        "FAIL" with how many junctions fail and the worst of them."""
        max_psi, min_psi = self._limits("criteria_text", max_psi, min_psi, max_pressure, min_pressure)
        judged = self.judge(max_pressure=max_psi, min_pressure=min_psi)
        unit = self.unit("pressure")
        vapour = self.vapour_pressure
        junctions = judged[judged["role"] == "junction"]
        lines = []
        for key, limit, column, word, ascending in (("max_ok", max_psi, "max", "highest at most", False),
                                                    ("min_ok", min_psi, "min", "lowest at least", True)):
            if limit is None or junctions.empty:
                continue
            when = f"time_of_{column}"
            failing = junctions[~junctions[key]].sort_values(column, ascending=ascending)
            if failing.empty:
                worst = junctions.sort_values(column, ascending=ascending).iloc[0]
                lines.append(f"junctions' pressure {word} {limit:g} {unit}: pass (worst "
                             f"{pressure_text(worst[column], vapour, unit)} at {worst.name})")
            else:
                shown = ", ".join(f"{n} {pressure_text(r[column], vapour, unit)} at {r[when]:.3f} s"
                                  for n, r in failing.head(5).iterrows())
                more = " ..." if len(failing) > 5 else ""
                lines.append(f"junctions' pressure {word} {limit:g} {unit}: FAIL at {len(failing)} of "
                             f"{len(junctions)} junctions: {shown}{more}")
        return "\n".join(lines)

    @property
    def cavitation_model_line(self) -> str:
        """The line that names the cavitation model of the run, as summaries and plots show it."""
        return cavitation_model_line(self.cavitation_model)

    @property
    def vapour_pressure_psi(self) -> float:
        """The vapour pressure of the run, psi gauge."""
        return self.vapour_head / _moc.PSI_TO_FT

    @property
    def vapour_pressure(self) -> float:
        """The vapour pressure of the run, gauge, in the Results' units (psi; SI: m of water)."""
        return _units.from_us("pressure", self.vapour_pressure_psi, self.units)

    def fixed_demands_at_vapour(self) -> list[str]:
        """Junctions whose fixed demand the run kept drawing while they were at vapour pressure:
        water taken from a line that has none to give, which a pressure-dependent demand (an
        orifice) would have stopped."""
        env = self.pressure_envelope
        out = []
        for node_id, row in env.iterrows():
            node = self.network.nodes[str(node_id)]
            if node.kind in ("Junction", "OutflowNode") and node.number("demand") > 0 \
                    and at_vapour_pressure(row["min"], self.vapour_pressure):
                out.append(str(node_id))
        return out

    def summary(self, count: int = 5, *, max_psi: float | None = None, min_psi: float | None = None,
                max_pressure: float | None = None, min_pressure: float | None = None) -> str:
        """The time step the run took and why, then the worst pressures, as lines to print; with
        ``max_psi`` or ``min_psi`` (or ``max_pressure``, ``min_pressure`` in the Results' units),
        then the junctions judged against them (criteria_text)."""
        step = f"time step: {self.time_step}" if self.time_step is not None else f"time step: dt {self.dt:g} s"
        text = step + "\n" + self.worst_pressures_text(count)
        criteria = self.criteria_text(max_psi, min_psi, max_pressure=max_pressure, min_pressure=min_pressure)
        return text + ("\n" + criteria if criteria else "")

    def worst_pressures_text(self, count: int = 5) -> str:
        """worst_pressures() as lines to print, under a line naming the cavitation model; a node
        at vapour pressure reads "vapour (cavitating)". Ends with the junctions whose fixed
        demands were drawn at vapour, if any."""
        lines = [self.cavitation_model_line]
        sfx, unit = _units.suffix("pressure", self.units), self.unit("pressure")
        if self.units == "SI":
            lines.append(f"pressures in {unit} of water (gauge)")
        along = self.pipe_pressure_extremes()
        for extreme, group in self.worst_pressures(count).groupby("extreme", sort=False):
            lines.append(f"{extreme} pressures:")
            for junctions, part in ((True, group[group["role"] == "junction"]),
                                    (False, group[group["role"] != "junction"])):
                if not junctions and len(part):
                    lines.append("  at sources and devices:")
                for _, r in part.iterrows():
                    shown = pressure_text(r[f"pressure_{sfx}"], self.vapour_pressure, unit)
                    lines.append(f"  {r['node']:>16}  {shown:>19} at {r['time_s']:7.3f} s "
                                 f"(steady {r[f'steady_{sfx}']:.1f} {unit})")
            if len(along):
                # Inside the pipes, where it goes beyond every node: a high point between
                # nodes, or a wave that does not reach the ends whole.
                column = "max" if extreme == "highest" else "min"
                pipe = str(along[column].idxmax() if column == "max" else along[column].idxmin())
                inside = float(along.at[pipe, column])
                nodes = group[f"pressure_{sfx}"]
                margin = 0.05 * _units.factor("pressure", self.units)  # 0.05 psi in the Results' unit
                beyond = inside > nodes.max() + margin if column == "max" else inside < nodes.min() - margin
                if beyond:
                    at = f"{column}_position_{_units.suffix('length', self.units)}"
                    lines.append(f"  inside pipe {pipe}: {pressure_text(inside, self.vapour_pressure, unit)} at "
                                 f"{along.at[pipe, at]:.0f} {self.unit('length')} from "
                                 f"{self.network.pipes[pipe].from_node}")
        drawn = self.fixed_demands_at_vapour()
        if drawn:
            lines.append(f"fixed demands drawn at vapour pressure at {len(drawn)} junctions: "
                         + ", ".join(drawn[:5]) + (" ..." if len(drawn) > 5 else "")
                         + " (an orifice demand model stops a demand without pressure)")
        return "\n".join(lines)

    # --- files ----------------------------------------------------------------------------------

    def table(self) -> pd.DataFrame:
        """Every series in one wide table: columns (quantity, id), time index. The quantities of a
        unit name it: head_ft, pressure_psi, flow_gpm (SI: head_m, pressure_m of water, flow_lps)."""
        parts = {f"head_{_units.suffix('head', self.units)}": self.head,
                 f"pressure_{_units.suffix('pressure', self.units)}": self.pressure,
                 f"flow_{_units.suffix('flow', self.units)}": self.flow,
                 "cavitation": self.cavitation, "valve_setting": self.valve_setting,
                 "valve_position": self.valve_position, "pump_speed": self.pump_speed,
                 "turbine_speed": self.turbine_speed}
        return pd.concat({k: v for k, v in parts.items() if not v.columns.empty}, axis=1,
                         names=["quantity", "id"])

    def to_csv(self, path: str | Path) -> None:
        """Writes table() as CSV with two header rows (quantity, id): values to six significant
        figures (0.01 ft of a 1000 ft head), times to nine."""
        table = self.table()
        table.index = pd.Index([f"{t:.9g}" for t in table.index], name=table.index.name)
        table.to_csv(path, float_format=CSV_FLOAT_FORMAT)

    def to_parquet(self, path: str | Path) -> None:
        """Writes table() as Parquet (needs pyarrow); pandas.read_parquet reads it back."""
        self.table().to_parquet(path)

    def to_xarray(self) -> Any:
        """The series as an xarray Dataset with dimensions time, node and pipe (needs xarray)."""
        try:
            import xarray as xr
        except ImportError as err:
            raise ImportError("to_xarray() needs xarray: pip install xarray") from err
        data = {name: (("time", "node"), getattr(self, name).to_numpy())
                for name in ("head", "pressure", "cavitation")}
        data["flow"] = (("time", "pipe"), self.flow.to_numpy())
        dataset = xr.Dataset(data, coords={"time": self.time, "node": list(self.head.columns),
                                           "pipe": list(self.flow.columns)})
        for name in ("head", "pressure", "flow"):
            dataset[name].attrs["units"] = self.unit(name)
        dataset["time"].attrs["units"] = "s"
        return dataset

    # --- plots ----------------------------------------------------------------------------------

    def plot_traces(self, ids: list[str], quantity: Literal["head", "pressure", "flow"] = "pressure",
                    ax: Axes | None = None) -> Axes:
        """Time traces of a quantity at the given node (or, for flow, pipe) ids."""
        from tavro_moc.plot import plot_traces

        return plot_traces(self, ids, quantity, ax)

    def plot_envelope(self, path: list[str], ax: Axes | None = None) -> Axes:
        """HGL envelope along a path of node ids: ground elevation, steady HGL, highest and
        lowest HGL of the run at every grid point of the pipes between, the vapour line, the
        highest and lowest pressures on a second axis and the nodes named, over distance along the
        path. ``tavro_moc.plot.path_through(net, [a, b])`` gives the path between two nodes."""
        from tavro_moc.plot import plot_envelope

        return plot_envelope(self, path, ax)

    def plot_pressure_map(self, which: Literal["max", "min"] = "max", ax: Axes | None = None) -> Axes:
        """The network drawn from its coordinates (or a spring layout), each node coloured by its
        highest or lowest pressure of the run."""
        from tavro_moc.plot import plot_pressure_map

        return plot_pressure_map(self, which, ax)
