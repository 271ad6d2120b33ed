"""Plots of a run with matplotlib: traces over time and the HGL envelope along a path."""

from __future__ import annotations

from typing import TYPE_CHECKING

import numpy as np

from tavro_moc import units as _units
from tavro_moc.units import UnitSystem

if TYPE_CHECKING:
    import pandas as pd
    from matplotlib.axes import Axes

    from tavro_moc.network import Network
    from tavro_moc.results import Results

__all__ = ["path_distances", "plot_envelope", "plot_head_envelope", "plot_traces"]

_UNITS = {"head": "HGL", "pressure": "pressure", "flow": "flow"}


def _axis_label(quantity: str, units: UnitSystem) -> str:
    """An axis's name with its unit: "HGL (ft)", "pressure (psi)"; "pressure (m of water)"."""
    water = " of water" if quantity == "pressure" and units == "SI" else ""
    return f"{_UNITS[quantity]} ({_units.label(quantity, units)}{water})"


def _axes(ax: Axes | None, height: float = 4.0) -> Axes:
    if ax is not None:
        return ax
    import matplotlib.pyplot as plt

    _, new = plt.subplots(figsize=(9, height))
    return new


def plot_traces(results: Results, ids: list[str], quantity: str = "pressure", ax: Axes | None = None) -> Axes:
    """Time traces of head, pressure (nodes) or flow (pipes) at the given ids."""
    if quantity not in _UNITS:
        raise ValueError(f"plot_traces() takes head, pressure or flow, got {quantity!r}")
    frame = results.flow if quantity == "flow" else getattr(results, quantity)
    missing = [i for i in ids if i not in frame.columns]
    if missing:
        raise ValueError(f"plot_traces() got ids with no {quantity} series: {', '.join(missing)}")
    ax = _axes(ax)
    for i in ids:
        ax.plot(frame.index, frame[i], label=i, lw=1.2)
    ax.set_xlabel("time (s)")
    ax.set_ylabel(_axis_label(quantity, results.units))
    ax.grid(True, alpha=0.3)
    ax.legend(loc="best", fontsize=8)
    return ax


def path_distances(results: Results, path: list[str]) -> np.ndarray:
    """Distance of each node of the path from its first node, along the pipes joining them, ft
    (in the Results' units: SI m)."""
    return _distances(results.network, results.dt, path) * _units.factor("length", results.units)


def _distances(net: Network, dt: float, path: list[str]) -> np.ndarray:
    by_ends: dict[frozenset[str], float] = {}
    for p in net.pipes.values():
        length = p.free_wave_speed() * dt if p.stub else p.number("length")
        key = frozenset((p.from_node, p.to_node))
        by_ends[key] = min(length, by_ends.get(key, np.inf))
    for up, down in net.device_faces().values():  # a device joined between two nodes has no length
        by_ends[frozenset((up, down))] = 0.0
    for n in path:
        if n not in net.nodes:
            raise ValueError(f"plot_envelope() got a path through the missing node '{n}'")
    out = [0.0]
    for a, b in zip(path, path[1:]):
        key = frozenset((a, b))
        if key not in by_ends:
            raise ValueError(f"plot_envelope() got a path with no pipe between '{a}' and '{b}'")
        out.append(out[-1] + by_ends[key])
    return np.asarray(out)


def plot_envelope(results: Results, path: list[str], ax: Axes | None = None) -> Axes:
    """Along a path of nodes: ground elevation, steady HGL, highest and lowest HGL of the run
    with the band between them, and the vapour line (elevation plus the vapour head)."""
    if len(path) < 2:
        raise ValueError("plot_envelope() needs a path of at least two nodes")
    ax = plot_head_envelope(results.network, results.dt, results.head_envelope, results.vapour_head, path, ax,
                            units=results.units)
    ax.text(0.01, 0.01, results.cavitation_model_line, transform=ax.transAxes, fontsize=8, va="bottom")
    return ax


def plot_head_envelope(net: Network, dt: float, envelope: pd.DataFrame, vapour_head: float, path: list[str],
                       ax: Axes | None = None, label: str = "", units: UnitSystem = "US") -> Axes:
    """Along a path of nodes: ground, steady HGL, the highest and lowest HGL of ``envelope``
    (columns min, max, steady by node id, in ``units``) with the band between them, and the
    vapour line (``vapour_head`` ft, gauge)."""
    if len(path) < 2:
        raise ValueError("plot_envelope() needs a path of at least two nodes")
    f = _units.factor("length", units)
    x = _distances(net, dt, path) * f
    env = envelope.loc[path]
    ground = np.array([net.nodes[n].number("elevation") for n in path]) * f
    vapour_head = vapour_head * f
    suffix = f" {label}" if label else ""
    ax = _axes(ax, 4.5)
    ax.fill_between(x, env["min"], env["max"], color="tab:blue", alpha=0.15, lw=0)
    ax.plot(x, env["max"], color="tab:red", lw=1.5, label="highest HGL" + suffix)
    ax.plot(x, env["steady"], color="k", lw=1.2, ls="--", label="steady HGL")
    ax.plot(x, env["min"], color="tab:blue", lw=1.5, label="lowest HGL" + suffix)
    ax.plot(x, ground + vapour_head, color="tab:purple", lw=1.0, ls=":", label="vapour line")
    ax.plot(x, ground, color="saddlebrown", lw=2.0, label="ground")
    ax.set_xlabel(f"distance along {path[0]} \u2192 {path[-1]} ({_units.label('length', units)})")
    ax.set_ylabel(f"elevation / HGL ({_units.label('head', units)})")
    ax.grid(True, alpha=0.3)
    ax.legend(loc="best", fontsize=8)
    return ax
