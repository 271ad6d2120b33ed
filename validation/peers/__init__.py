"""Agreement with a peer: valve closures on real EPANET networks against PTSNet.

The PTSNet side runs in its own environment (``validation/peers/run_peers.sh``) and leaves its heads
in small committed files (``ptsnet_<case>.csv`` and ``ptsnet_runs.json`` beside this file), so the
validation report reads them without PTSNet installed. This module runs the tavro_moc side of the
same scenarios (``scenarios.json``) and compares:

- heads at the valve's upstream node and four other nodes, tavro at dt 5 ms against PTSNet at 5 ms:
  the rms and the largest absolute difference, each over the range PTSNet's head spans there;
- the valve's peak head against PTSNet's;
- tavro at dt 5 ms against tavro at 1 ms, the same measures, over the 1 ms run's range.

Both sides run the same physics: the valve's flow coefficient falls linearly to zero (PTSNet's
``define_valve_operation`` from setting 1 to 0), the same wave speed in every pipe, steady friction
only (PTSNet has no unsteady friction: tavro runs with k_bru = 0) and no vapour limit (PTSNet lets
heads fall below vapour: tavro's vapour pressure is set far below any head reached).

    python -m validation.peers [CASE ...]     # print the comparison of each case
"""

from __future__ import annotations

import csv
import json
import math
import pathlib
import warnings
from dataclasses import dataclass
from typing import Any

import numpy as np

import _tavro_moc as moc
from validation.cases import Case, Line, Panel, Row, at_most, within

HERE = pathlib.Path(__file__).resolve().parent
NETWORKS = HERE.parent / "networks"
M_PER_FT = 0.3048
# Far below any head these closures reach, so that neither the clamp nor a cavity ever acts: PTSNet
# models no vapour limit, and a comparison of the two must not hinge on it.
NO_VAPOUR_PSI = -1.0e5
# What agreement the solver aims for on these closures (the same scenario in both programs).
PEER_RMS_OF_RANGE = 0.05
PEER_PEAK_REL = 0.05
DT_RMS_OF_RANGE = 0.03
FINE_DT = 0.001


def scenarios() -> dict[str, Any]:
    return json.loads((HERE / "scenarios.json").read_text())


def ptsnet_metadata() -> dict[str, Any]:
    return json.loads((HERE / "ptsnet_runs.json").read_text())


def closure_schedule(opening: float, start: float, end: float, points: int = 201) -> list[tuple[float, float]]:
    """Openings (% open) over time of a Valve on the opening law K = (100/s)² − 1, whose flow
    coefficient Q/√ΔH falls linearly from its value at `opening` to zero between `start` and `end`.
    That coefficient goes as r/√(1 − r²) with r = s/100, so r = y/√(1 + y²) for y = σ·y₀."""
    r0 = opening / 100.0
    if not 0.0 < r0 < 1.0:
        raise ValueError(f"closure_schedule() needs a valve that is partly open with a loss, got {opening!r} % open")
    y0 = r0 / math.sqrt(1.0 - r0 * r0)
    out = []
    for t in np.linspace(start, end, points):
        y = y0 * (1.0 - (t - start) / (end - start))
        out.append((float(t), 100.0 * y / math.sqrt(1.0 + y * y)))
    return out


@dataclass
class Series:
    """Heads (m) at some nodes over time (s)."""

    time: np.ndarray
    heads: dict[str, np.ndarray]
    peaks: dict[str, float]  # highest head of every step (not only of the samples kept)
    lows: dict[str, float]


def ptsnet_series(key: str) -> Series:
    meta = ptsnet_metadata()["cases"][key]
    with open(HERE / meta["csv"], newline="") as f:
        rows = list(csv.reader(f))
    names = rows[0][1:]
    data = np.array(rows[1:], dtype=float)
    return Series(data[:, 0], {n: data[:, k + 1] for k, n in enumerate(names)},
                  {n: meta["nodes"][n]["max"] for n in names}, {n: meta["nodes"][n]["min"] for n in names})


def read_network(case: dict[str, Any]) -> Any:
    """The case's network read with read_inp at the scenario's wave speed, its valve's closure set."""
    import tavro_moc

    sc = scenarios()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        net = tavro_moc.read_inp(NETWORKS / case["inp"], wave_speed=sc["wave_speed_m_s"] / M_PER_FT)
    valve = case["valve"] if case["valve"] in net.nodes else f"{case['valve']}:valve"
    opening = net.nodes[valve].number("current_setting")
    net.set_valve_schedule(valve, closure_schedule(opening, sc["closure_start_s"], sc["closure_end_s"]))
    return net


def tavro_series(net: Any, case: dict[str, Any], dt: float, duration: float | None = None) -> Series:
    """Heads at the case's nodes from a run at `dt`, every step, steady friction, no vapour limit."""
    solver = net.solver(dt)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        raw = solver.run(float(duration or case["duration"]), dt=dt, p_vapor_psi=NO_VAPOUR_PSI, k_bru=0.0,
                         cavitation_model=moc.LegacyClamp, record_nodes=case["nodes"], record_pipes=[],
                         record_series=["node_head"])
    heads = {n: np.asarray(raw["node_head"][n], dtype=float) * M_PER_FT for n in case["nodes"]}
    return Series(np.asarray(raw["time"], dtype=float), heads, {n: float(h.max()) for n, h in heads.items()},
                  {n: float(h.min()) for n, h in heads.items()})


def agreement(reference: Series, other: Series, node: str) -> tuple[float, float]:
    """rms and largest absolute difference of `other` from `reference` at `node`, each over the range
    the reference spans there, at the reference's sample times within both runs."""
    t = reference.time
    inside = (t >= max(other.time[0], t[0])) & (t <= min(other.time[-1], t[-1]))
    diff = np.interp(t[inside], other.time, other.heads[node]) - reference.heads[node][inside]
    span = reference.peaks[node] - reference.lows[node]
    return float(np.sqrt(np.mean(diff * diff)) / span), float(np.abs(diff).max() / span)


@dataclass
class Comparison:
    key: str
    case: dict[str, Any]
    ptsnet: Series
    coarse: Series
    fine: Series | None


def compare(key: str, *, fine: bool = True) -> Comparison:
    case = scenarios()["cases"][key]
    net = read_network(case)
    coarse = tavro_series(net, case, case["dt"])
    finer = tavro_series(net, case, FINE_DT, case.get("fine_duration")) if fine else None
    return Comparison(key, case, ptsnet_series(key), coarse, finer)


def rows_of(c: Comparison, label: str) -> list[Row]:
    meta = ptsnet_metadata()
    version = meta["versions"]["ptsnet"]
    nodes = c.case["nodes"]
    valve_node = nodes[0]
    ms = 1000 * c.case["dt"]
    rows = []
    for n in nodes:
        rms, worst = agreement(c.ptsnet, c.coarse, n)
        where = f"{n} (valve)" if n == valve_node else n
        rows.append(at_most(f"{label} {where}: tavro against PTSNet, dt {ms:g} ms, rms / range", PEER_RMS_OF_RANGE,
                            f"PTSNet {version}, same scenario", rms, "of range",
                            tolerance=f"≤ {PEER_RMS_OF_RANGE:g}"))
        rows[-1].error = f"max {worst:.3f} of range"
    rows.append(within(f"{label} {valve_node}: valve's peak head against PTSNet, dt {ms:g} ms",
                       c.ptsnet.peaks[valve_node], f"PTSNet {version}, same scenario",
                       c.coarse.peaks[valve_node], "m", PEER_PEAK_REL))
    if c.fine is not None:
        fine_ms = 1000 * FINE_DT
        rows.append(within(f"{label} {valve_node}: valve's peak head, tavro dt {ms:g} ms against dt {fine_ms:g} ms",
                           c.fine.peaks[valve_node], f"tavro at dt {fine_ms:g} ms, {c.fine.time[-1]:.3g} s",
                           float(c.coarse.heads[valve_node][c.coarse.time <= c.fine.time[-1] + 1e-9].max()), "m",
                           PEER_PEAK_REL))
        for n in nodes:
            rms, worst = agreement(c.fine, c.coarse, n)
            where = f"{n} (valve)" if n == valve_node else n
            rows.append(at_most(f"{label} {where}: tavro dt {ms:g} ms against dt {1000 * FINE_DT:g} ms, rms / range",
                                DT_RMS_OF_RANGE, f"tavro at dt {1000 * FINE_DT:g} ms", rms, "of range",
                                tolerance=f"≤ {DT_RMS_OF_RANGE:g}"))
            rows[-1].error = f"max {worst:.3f} of range"
    return rows


def panels_of(c: Comparison, label: str) -> list[Panel]:
    ms = 1000 * c.case["dt"]
    panels = []
    for n in (c.case["nodes"][0], c.case["nodes"][-1]):
        lines = [Line(f"PTSNet, dt {ms:g} ms", c.ptsnet.time, c.ptsnet.heads[n]),
                 Line(f"tavro, dt {ms:g} ms", c.coarse.time, c.coarse.heads[n], "--")]
        if c.fine is not None:
            lines.append(Line(f"tavro, dt {1000 * FINE_DT:g} ms", c.fine.time, c.fine.heads[n], ":"))
        panels.append(Panel(f"{label}: head at {n}", "time (s)", "head (m)", lines))
    return panels


def setup_text(c: Comparison, label: str) -> str:
    sc = scenarios()
    meta = ptsnet_metadata()
    run = meta["cases"][c.key]
    v = meta["versions"]
    text = (f"{label} ({c.case['inp']}, public example network shipped with PTSNet; copy in validation/networks/), "
            f"read with `read_inp(path, wave_speed={sc['wave_speed_m_s']:g} m/s)`: valve {c.case['valve']}'s flow "
            f"coefficient falls linearly to zero from {sc['closure_start_s']:g} to {sc['closure_end_s']:g} s "
            f"(PTSNet's `define_valve_operation` from setting 1 to 0), {c.case['duration']:g} s. "
            f"Heads at {', '.join(c.case['nodes'])} (the first is the valve's upstream node). "
            "Both sides: steady friction, no vapour limit (PTSNet has neither unsteady friction nor one). "
            f"PTSNet {v['ptsnet']} (WNTR {v['wntr']}, Python {v['python']}), one process, wave-speed method "
            f"'{run['wave_speed_method']}', which ran at dt {run['dt_used']:.6g} s on {run['points']:,} points; "
            f"its heads are read from validation/peers/{run['csv']} (every {run['csv_every']}th step; peaks "
            f"from every step), written by `validation/peers/run_peers.sh` on {meta['written'][:10]}. "
            "Ranges are the reference run's highest less lowest head at each node.")
    if c.fine is not None and c.fine.time[-1] < c.coarse.time[-1] - 1e-9:
        text += (f" tavro's run at dt {1000 * FINE_DT:g} ms lasts {c.fine.time[-1]:.3g} s (the closure and its first "
                 "surges): the rows at 1 ms compare the first that long of both runs.")
    fine_key = f"{c.key}_1ms"
    if fine_key in meta["cases"]:
        other = ptsnet_series(fine_key)
        worst = max(agreement(other, c.ptsnet, n)[0] for n in c.case["nodes"])
        text += (f" For scale, PTSNet's own run at dt 5 ms differs from its run at 1 ms by at most {worst:.3f} of "
                 f"range (rms) at these nodes; its valve peak is {other.peaks[c.case['nodes'][0]]:.1f} m at 1 ms.")
    return text


def case_for(key: str, label: str, *, fine: bool = True) -> Case:
    c = compare(key, fine=fine)
    return Case(f"peer_{key}", f"{label} valve closure against PTSNet", setup_text(c, label), rows_of(c, label),
                panels_of(c, label))


def case_ptsnet_tnet3() -> Case:
    return case_for("tnet3", "TNET3")


def case_ptsnet_bwsn_f() -> Case:
    return case_for("bwsn_f", "BWSN_F")


PEER_CASES = [case_ptsnet_tnet3, case_ptsnet_bwsn_f]
