"""Plots of a run with matplotlib: traces over time, the HGL envelope along a path and a map of
the network coloured by its highest or lowest pressures."""

from __future__ import annotations

from typing import TYPE_CHECKING, Callable

import numpy as np

import _tavro_moc as _moc
from tavro_moc import units as _units
from tavro_moc.results import node_role
from tavro_moc.units import UnitSystem

if TYPE_CHECKING:
    import pandas as pd
    from matplotlib.axes import Axes

    from tavro_moc.network import Network
    from tavro_moc.results import Results

__all__ = ["network_layout", "path_distances", "path_through", "plot_envelope", "plot_head_envelope",
           "plot_pressure_map", "plot_traces"]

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


def path_through(net: Network, waypoints: list[str]) -> list[str]:
    """The nodes of a path that visits ``waypoints`` in turn, each leg the shortest by pipe length
    (``Network.path``): ``["RES", "TOWN-END"]`` gives every node between them."""
    if len(waypoints) < 2:
        raise ValueError("a path needs at least two nodes")
    out = [waypoints[0]]
    for a, b in zip(waypoints, waypoints[1:]):
        out.extend(net.path(a, b)[1:])
    return out


def _legs(net: Network, dt: float, path: list[str]) -> list[tuple[float, str | None]]:
    """(length, pipe id) of each leg of the path: the shortest pipe joining its two nodes, or a
    device joined between them (no length, no pipe)."""
    by_ends: dict[frozenset[str], tuple[float, str | None]] = {}
    for p in net.pipes.values():
        length = p.free_wave_speed() * dt if p.stub else p.number("length")
        key = frozenset((p.from_node, p.to_node))
        if length < by_ends.get(key, (np.inf, None))[0]:
            by_ends[key] = (length, p.id)
    for up, down in net.device_faces().values():  # a device joined between two nodes has no length
        by_ends[frozenset((up, down))] = (0.0, None)
    for n in path:
        if n not in net.nodes:
            raise ValueError(f"plot_envelope() got a path through the missing node '{n}'")
    legs = []
    for a, b in zip(path, path[1:]):
        key = frozenset((a, b))
        if key not in by_ends:
            raise ValueError(f"plot_envelope() got a path with no pipe between '{a}' and '{b}'")
        legs.append(by_ends[key])
    return legs


def _distances(net: Network, dt: float, path: list[str]) -> np.ndarray:
    return np.concatenate([[0.0], np.cumsum([length for length, _ in _legs(net, dt, path)])])


def plot_envelope(results: Results, path: list[str], ax: Axes | None = None) -> Axes:
    """Along a path of nodes: ground elevation, steady HGL, highest and lowest HGL of the run
    with the band between them (at every grid point of the pipes, as the solver kept them), the
    vapour line (elevation plus the vapour head), the highest and lowest pressures on a second
    axis, and the nodes named."""
    if len(path) < 2:
        raise ValueError("plot_envelope() needs a path of at least two nodes")
    along = results.pipe_envelope if results.envelopes is not None else None
    ax = plot_head_envelope(results.network, results.dt, results.head_envelope, results.vapour_head, path, ax,
                            pipe_envelope=along, units=results.units)
    ax.text(0.01, 0.01, results.cavitation_model_line, transform=ax.transAxes, fontsize=8, va="bottom")
    return ax


def _along_pipes(net: Network, dt: float, path: list[str], envelope: pd.DataFrame,
                 pipe_envelope: Callable[[str], pd.DataFrame] | None) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Distance, highest and lowest HGL along the path: the nodes' values at the nodes and, where
    ``pipe_envelope`` gives them, every interior grid point of the pipes between."""
    xs, top, low = [0.0], [float(envelope.at[path[0], "max"])], [float(envelope.at[path[0], "min"])]
    start = 0.0
    for (length, pipe), a, b in zip(_legs(net, dt, path), path, path[1:]):
        if pipe is not None and pipe_envelope is not None and length > 0.0:
            along = pipe_envelope(pipe)
            pos = along.index.to_numpy(dtype=float)
            frac = pos / pos[-1]
            hmax, hmin = along["head_max"].to_numpy(), along["head_min"].to_numpy()
            if net.pipes[pipe].from_node != a:  # walked against the pipe's direction
                frac, hmax, hmin = 1.0 - frac[::-1], hmax[::-1], hmin[::-1]
            inner = slice(1, len(frac) - 1)
            xs.extend(start + frac[inner] * length)
            top.extend(hmax[inner])
            low.extend(hmin[inner])
        start += length
        xs.append(start)
        top.append(float(envelope.at[b, "max"]))
        low.append(float(envelope.at[b, "min"]))
    return np.asarray(xs), np.asarray(top), np.asarray(low)


def plot_head_envelope(net: Network, dt: float, envelope: pd.DataFrame, vapour_head: float, path: list[str],
                       ax: Axes | None = None, label: str = "",
                       pipe_envelope: Callable[[str], pd.DataFrame] | None = None, units: UnitSystem = "US") -> Axes:
    """Along a path of nodes: ground, steady HGL, the highest and lowest HGL of ``envelope``
    (columns min, max, steady by node id) with the band between them, the vapour line
    (``vapour_head`` ft, gauge), the highest and lowest pressures on a second axis at the right,
    and each node's id (with its kind for devices and sources). ``pipe_envelope(pipe id)``
    (head_max, head_min by position along the pipe), where given, draws the extremes at every
    grid point between the nodes. ``envelope``, ``pipe_envelope`` and the axes are in ``units``
    (US: ft and psi; SI: m and m of water)."""
    if len(path) < 2:
        raise ValueError("plot_envelope() needs a path of at least two nodes")
    f = _units.factor("length", units)
    x = _distances(net, dt, path) * f
    env = envelope.loc[path]
    ground = np.array([net.nodes[n].number("elevation") for n in path]) * f
    vapour_head = vapour_head * f
    xs, top, low = _along_pipes(net, dt, path, envelope, pipe_envelope)
    xs = xs * f
    ground_xs = np.interp(xs, x, ground)
    # A head above the ground as a pressure: ft / 2.31 is psi; m is m of water.
    to_pressure = _units.factor("pressure", units) / (_moc.PSI_TO_FT * f)
    suffix = f" {label}" if label else ""
    ax = _axes(ax, 4.5)
    ax.fill_between(xs, low, top, color="tab:blue", alpha=0.15, lw=0)
    ax.plot(xs, top, color="tab:red", lw=1.5, label="highest HGL" + suffix)
    ax.plot(x, env["steady"], color="k", lw=1.2, ls="--", label="steady HGL")
    ax.plot(xs, low, color="tab:blue", lw=1.5, label="lowest HGL" + suffix)
    ax.plot(x, ground + vapour_head, color="tab:purple", lw=1.0, ls=":", label="vapour line")
    ax.plot(x, ground, color="saddlebrown", lw=2.0, label="ground")
    ax.set_xlabel(f"distance along {path[0]} \u2192 {path[-1]} ({_units.label('length', units)})")
    ax.set_ylabel(f"elevation / HGL ({_units.label('head', units)})")
    ax.grid(True, alpha=0.3)
    ax.legend(loc="upper left", fontsize=8)
    # Pressure is HGL less the ground under it, so it has an axis of its own.
    right = ax.twinx()
    right.plot(xs, (top - ground_xs) * to_pressure, color="tab:red", lw=0.8, ls="-.", alpha=0.7,
               label="highest pressure")
    right.plot(xs, (low - ground_xs) * to_pressure, color="tab:blue", lw=0.8, ls="-.", alpha=0.7,
               label="lowest pressure")
    right.set_ylabel(_axis_label("pressure", units))
    right.legend(loc="upper right", fontsize=8)
    for xi, node in zip(x, path):
        kind = net.nodes[node].kind
        junction = node_role(kind) == "junction"
        text = node if junction else f"{node} ({kind})"
        ax.annotate(text, (xi, 1.0), xycoords=("data", "axes fraction"), rotation=90, fontsize=7, ha="center",
                    va="top", color="dimgray")
        if not junction:
            ax.plot([xi], [env.at[node, "steady"]], marker="s" if node_role(kind) == "source" else "D", color="k",
                    ms=4, ls="none")
    return ax


def network_layout(net: Network) -> dict[str, tuple[float, float]]:
    """Where each node is drawn: the coordinates the network carries (read_inp takes them from the
    file's [COORDINATES]) and, for a network with none, a spring layout of its pipes (networkx,
    fixed seed, so that the same network is drawn the same way)."""
    adjacent = net.neighbours()
    placed = {k: xy for k, xy in net.coordinates.items() if k in net.nodes}
    if placed:
        # Nodes the file does not draw (devices and stubs a conversion added) go to the middle of
        # their drawn neighbours, ring by ring; any left over to the middle of the drawing.
        while len(placed) < len(net.nodes):
            ring = {}
            for node in net.nodes:
                near = [placed[o] for _, o in adjacent[node] if o in placed]
                if node not in placed and near:
                    ring[node] = (sum(x for x, _ in near) / len(near), sum(y for _, y in near) / len(near))
            if not ring:
                middle = tuple(np.mean(list(placed.values()), axis=0))
                ring = {node: (float(middle[0]), float(middle[1])) for node in net.nodes if node not in placed}
            placed.update(ring)
        return placed
    import networkx as nx

    graph = nx.Graph()
    graph.add_nodes_from(net.nodes)
    for node, others in adjacent.items():
        graph.add_edges_from((node, other) for _, other in others)
    spring = nx.spring_layout(graph, seed=1)
    return {k: (float(v[0]), float(v[1])) for k, v in spring.items()}


def plot_pressure_map(results: Results, which: str = "max", ax: Axes | None = None) -> Axes:
    """The network drawn from its coordinates, each node coloured by its highest (``which="max"``)
    or lowest (``"min"``) pressure of the run, psi (in the Results' units), with a colour bar;
    pipes in grey."""
    if which not in ("max", "min"):
        raise ValueError(f"plot_pressure_map() takes 'max' or 'min', got {which!r}")
    import matplotlib.pyplot as plt
    from matplotlib.collections import LineCollection

    net = results.network
    where = network_layout(net)
    ax = _axes(ax, 7.0)
    segments = [(where[a], where[b]) for a, others in net.neighbours().items() for _, b in others if a < b]
    ax.add_collection(LineCollection(segments, colors="0.6", linewidths=1.0, zorder=1))
    env = results.pressure_envelope
    ids = [n for n in env.index if n in where]
    xy = np.array([where[n] for n in ids])
    values = env.loc[ids, which].to_numpy()
    dots = ax.scatter(xy[:, 0], xy[:, 1], c=values, cmap="coolwarm" if which == "max" else "viridis", s=18,
                      zorder=2)
    worst = int(np.argmax(values) if which == "max" else np.argmin(values))
    ax.annotate(f"{ids[worst]}: {values[worst]:.1f} {results.unit('pressure')}", xy[worst], fontsize=8,
                xytext=(4, 4), textcoords="offset points")
    plt.colorbar(dots, ax=ax, label=f"{'highest' if which == 'max' else 'lowest'} "
                                    f"{_axis_label('pressure', results.units)}")
    ax.set_aspect("equal", adjustable="datalim")
    ax.autoscale_view()
    ax.set_xticks([])
    ax.set_yticks([])
    ax.set_title(f"{'highest' if which == 'max' else 'lowest'} pressure of the run")
    return ax
