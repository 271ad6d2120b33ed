"""read_inp: an EPANET .inp file read with WNTR, its steady state solved by WNTR's EPANET solver,
converted to US units into a Network whose run holds that steady state."""

from __future__ import annotations

import hashlib
import math
import os
import tempfile
import warnings
from collections.abc import Iterable, Mapping
from pathlib import Path
from typing import Any, Literal

import _tavro_moc as _moc
from tavro_moc import inp_checks
from tavro_moc import units as _units
from tavro_moc._warn import warn
from tavro_moc.network import Network
from tavro_moc.units import UnitSystem

__all__ = ["ConversionWarning", "DEFAULT_DEMAND_MODEL", "DEFAULT_WAVE_SPEED", "read_inp"]

FT_PER_M = 1.0 / 0.3048
IN_PER_M = 1.0 / 0.0254
CFS_PER_M3S = 35.31466672148859
GPM_PER_M3S = CFS_PER_M3S / _moc.GPM_TO_CFS  # the solver's GPM
PSI_TO_FT = _moc.PSI_TO_FT
TWO_G = 2.0 * _moc.G_FT_S2
# Hazen-Williams in US units (head loss ft, flow GPM, diameter in), as the solver's friction has it.
HW_COEFF, HW_FLOW_EXP, HW_DIAMETER_EXP = _moc._HW_COEFF, _moc._HW_FLOW_EXP, _moc._HW_DIAMETER_EXP
DEFAULT_WAVE_SPEED = _moc._RIGID_WAVE_SPEED_FT_S  # ft/s, the solver's for a pipe with no wall modulus
# A demand is an outlet to the atmosphere: it draws less as the pressure falls and nothing from a
# line at or below atmospheric. A fixed demand keeps drawing from a line at vapour, which takes
# water that is not there and deepens the low pressures it causes.
DEFAULT_DEMAND_MODEL: Literal["fixed", "orifice"] = "orifice"
STUB_WIDTH = 3.0      # a stub is this many times wider than the widest pipe at its node: no loss
STUB_ROUGHNESS = 150.0
STUB_MIN_DIAMETER_IN = 12.0  # for a device between two nodes without pipes
# The devices that may share a node with others and be solved together with them, or stand
# between two fixed heads: those whose law is a head drop over a range of flow.
GROUPED_KINDS = ("Pump", "Valve", "CheckValve")
NO_FLOW_GPM = 1e-4
MIN_FRICTION, MAX_FRICTION = _moc._MIN_FRICTION, _moc._MAX_FRICTION  # the solver's limits of the Darcy factor
HEAD_TOLERANCE_FT = 0.01  # steady drop a pipe may miss through the solver's friction limits


class ConversionWarning(UserWarning):
    """Something of an EPANET file was converted with a change, or not at all."""


def _area_ft2(diameter_in: float) -> float:
    return math.pi * (diameter_in / 24.0) ** 2


def _velocity(q_gpm: float, diameter_in: float) -> float:
    return q_gpm * _moc.GPM_TO_CFS / _area_ft2(diameter_in)


def _per_id(value: float | Mapping[str, float], ids: list[str], what: str, default: float) -> dict[str, float]:
    if isinstance(value, Mapping):
        unknown = sorted(set(value) - set(ids))
        if unknown:
            raise ValueError(f"read_inp() got {what} for ids the file does not have: {', '.join(unknown[:10])}")
        out = {i: float(value.get(i, default)) for i in ids}
    else:
        out = {i: float(value) for i in ids}
    for i, v in out.items():
        if not (math.isfinite(v) and v >= 0.0):
            raise ValueError(f"read_inp() needs a finite non-negative {what} for '{i}', got {v!r}")
    return out


def _steady_state(wn: Any, period: float, path: Path) -> tuple[Any, float]:
    """EPANET's hydraulic solution at `period` seconds; returns the results and that time."""
    import wntr

    t = wn.options.time
    duration = float(t.duration)
    if period > duration:
        raise ValueError(f"read_inp() cannot solve '{path}' at the period {period:g} s: the file's [TIMES] "
                         f"Duration is {duration:g} s")
    t.duration = period
    t.report_start = period
    if period > 0:
        # EPANET reports at report_start + k * report_timestep: one report, at the period, even
        # when the period is not a whole number of hydraulic steps.
        t.hydraulic_timestep = min(t.hydraulic_timestep, period)
        t.report_timestep = period
    wn.options.quality.parameter = "NONE"
    with tempfile.TemporaryDirectory() as tmp:
        prefix = os.path.join(tmp, "steady")
        try:
            results = wntr.sim.EpanetSimulator(wn).run_sim(file_prefix=prefix)
        except Exception as err:
            raise ValueError(f"read_inp() cannot read '{path}': EPANET refuses it: "
                             f"{_epanet_cause(prefix, err)}") from err
    times = results.node["head"].index
    if period not in times:
        raise ValueError(f"read_inp() got no EPANET solution of '{path}' at the period {period:g} s")
    return results, period


def _epanet_cause(prefix: str, err: Exception) -> str:
    """EPANET's own words for a failure. The toolkit's exception has only a general code ("Error
    200 ... input file"); the cause is in its report, which it writes out only when the project
    is closed, so the file WNTR wrote is opened again and closed."""
    from wntr.epanet import toolkit

    report = prefix + ".why.rpt"
    project = toolkit.ENepanet()
    try:
        project.ENopen(prefix + ".inp", report, prefix + ".why.bin")
    except Exception:
        pass
    try:
        project.ENclose()
    except Exception:
        pass
    try:
        with open(report, encoding="utf-8", errors="replace") as f:
            text = [" ".join(line.split()) for line in f]
    except OSError:
        text = []
    # EPANET follows an input error with the line it could not take.
    lines = []
    for line, after in zip(text, text[1:] + [""]):
        if line.startswith("Error"):
            shown = after if after and not after.startswith("Error") else ""
            lines.append(line.rstrip(" :") + (f": {shown}" if shown else ""))
    lines = [line for line in lines if not line.startswith("Error 200")] or lines
    if lines:
        return "; ".join(lines[:5]) + (f" (and {len(lines) - 5} more)" if len(lines) > 5 else "")
    return inp_checks.clean_message(str(err))


def _head_curve_slope(pump: Any, q_si: float, speed: float) -> float:
    """dH/dQ of the pump's head curve at the flow and relative speed, m per m^3/s."""
    points = list(pump.get_pump_curve().points)
    if len(points) in (1, 3):
        with warnings.catch_warnings():
            # A three-point fit is exact, so scipy cannot estimate its covariance, and says so.
            warnings.simplefilter("ignore")
            _, b, c = pump.get_head_curve_coefficients()
        return float(-b * c * speed ** (2.0 - c) * max(q_si, 1e-12) ** (c - 1.0))
    # A multi-point curve is piecewise linear; at speed w, H(Q) = w^2 h(Q/w).
    x = q_si / max(speed, 1e-12)
    for (x1, h1), (x2, h2) in zip(points, points[1:]):
        if x <= x2 or (x2, h2) == points[-1]:
            return float(speed * (h2 - h1) / (x2 - x1))
    raise ValueError(f"read_inp() cannot read the curve of pump '{pump.name}'")


def _fit_pump(name: str, q: float, gain: float, slope: float) -> tuple[float, float]:
    """Design head and flow of the solver's pump curve H = 4/3 Hd - Hd/3 (Q/Qd)^2 that passes
    through the operating point (q GPM, gain ft) with the slope dH/dQ (ft/GPM) there."""
    if not (gain > 0 and slope < 0 and q > 0):
        raise ValueError(f"read_inp() cannot fit pump '{name}': it lifts {gain:.3f} ft at {q:.3f} GPM with a "
                         f"head-curve slope of {slope:.3g} ft/GPM (needs lift > 0 and a falling curve)")
    design_head = 0.75 * (gain - 0.5 * slope * q)
    x = -1.5 * slope * q / design_head
    return design_head, q / math.sqrt(x)


def read_inp(
    path: str | os.PathLike[str],
    *,
    wave_speed: float | Mapping[str, float] | None = None,
    period: float = 0.0,
    demand_model: Literal["fixed", "orifice"] = DEFAULT_DEMAND_MODEL,
    pump_inertia: float | Mapping[str, float] = 0.0,
    pump_speed_rpm: float = 1750.0,
    standpipes: Iterable[str] = (),
    demand_multiplier: float = 1.0,
    units: UnitSystem = "US",
) -> Network:
    """Reads an EPANET .inp file (any flow units and head-loss formula) with WNTR, solves its
    steady state at ``period`` seconds with WNTR's EPANET solver, and converts it into a Network
    in US units whose run holds that steady state.

    - Junctions keep their ids, elevations, steady heads and delivered demands; an emitter
      becomes ``emitter_coefficient`` (GPM/psi^0.5). With ``demand_model="orifice"`` (the
      default) each junction's positive demand becomes an emitter that delivers it at its steady
      pressure and less as the pressure falls, none at or below 0 psi; ``"fixed"`` keeps every
      demand drawn whatever the pressure, even from a line at vapour.
    - Reservoirs and tanks become fixed-head Tanks at their steady heads; the tanks named in
      ``standpipes`` become Standpipes (open surge tanks) of the tank's cross-section instead.
    - Pipes keep their ids, lengths, diameters and minor losses; their friction becomes a
      Hazen-Williams C that gives their steady head loss at their steady flow, whatever the
      file's formula. ``wave_speed`` (ft/s) is one value, or a mapping pipe id -> value (others,
      and every pipe when it is None, take 4000 ft/s).
    - A pump, valve, check valve or closed pipe becomes a device node named after its link,
      joined directly between the link's end nodes (``upstream_node``, ``downstream_node``), so
      that the conversion adds no pipe. A check valve or a closed pipe (node ``<pipe>:cv`` or
      ``<pipe>:closed``) sits at the pipe's upstream end, between that node and a new junction
      ``<device>:down`` where the pipe starts, or where that node cannot be a face at its
      downstream end, between a junction ``<device>:up`` and that node. Pumps and valves that
      share a node are solved together where they form a chain through junctions without pipes
      (a pump and the valve after it, valves in series) or a set in parallel between the same
      two nodes; a pump, Valve or check valve may stand between two fixed heads. Where a device
      can be joined in none of these ways (a node is the face of devices that are neither, a
      node without a pipe outside such a chain, a pressure valve between two fixed heads), it
      is joined by wide one-reach stub pipes ``<id>:in`` and ``<id>:out``, with a note. A
      device whose link id is also a node id takes ``<id>:pump`` or ``<id>:valve``.
    - Pumps: the solver's curve is fitted through EPANET's operating point with its slope there;
      ``pump_inertia`` (lb*ft^2, one value or per pump id) and ``pump_speed_rpm`` drive a trip.
    - Valves keep the file's status. Active PRV, PSV, PBV regulate at the setting written in the
      file; TCV and GPV are Valves opened to give the steady loss; an active FCV likewise, with a
      warning that it no longer holds its flow. A valve the file holds open is a Valve at the
      opening that gives its steady loss (either way); one it holds closed is a closed Valve.
    - A device stands at its upstream node's elevation, or its downstream node's where the upstream
      one is a reservoir (whose only height is its water level).

    Refused with a ValueError naming the file and the offenders, before anything runs: a file too
    large for the memory at hand, ids given twice, EPANET's input errors (in EPANET's words), a
    file that breaks off, pipe sizes that are not positive numbers, a period after the file's
    duration, junctions that draw water cut off from every reservoir and tank, and a steady state
    with water below absolute zero.

    ``demand_multiplier`` scales every demand of the file before the steady state is solved (on top
    of the file's own multiplier). The network keeps the file and these options as its ``source``,
    from which a sweep's ``demand_factor`` solves the steady state again.

    With ``units="SI"`` the network is in SI units (``Network``'s ``units``): ``wave_speed`` is
    in m/s, ``pump_inertia`` in kg*m^2, and its runs give heads in m and flows in L/s, so that a
    file in SI units (LPS) gets its own numbers back.

    What changes on the way (controls that are dropped, an FCV, a closed check valve that starts
    open) is listed in ``network.notes`` and given as one ConversionWarning."""
    units = _units.check_units("read_inp", units)
    import wntr

    if demand_model not in ("fixed", "orifice"):
        raise ValueError(f"read_inp() takes demand_model 'fixed' or 'orifice', got {demand_model!r}")
    if not (math.isfinite(period) and period >= 0):
        raise ValueError(f"read_inp() needs a period at or after 0 s, got {period!r}")
    if not (math.isfinite(demand_multiplier) and demand_multiplier >= 0):
        raise ValueError(f"read_inp() needs a finite non-negative demand_multiplier, got {demand_multiplier!r}")
    path = Path(path)
    if not path.is_file():
        raise FileNotFoundError(f"read_inp() found no file '{path}'")
    standpipes = list(standpipes)
    options: dict[str, Any] = {
        "wave_speed": (dict(wave_speed) if isinstance(wave_speed, Mapping)
                       else None if wave_speed is None else float(wave_speed)),
        "period": float(period), "demand_model": demand_model,
        "pump_inertia": dict(pump_inertia) if isinstance(pump_inertia, Mapping) else float(pump_inertia),
        "pump_speed_rpm": float(pump_speed_rpm), "standpipes": standpipes, "units": units,
    }

    def in_us(quantity: str, value: float | Mapping[str, float]) -> float | dict[str, float]:
        if isinstance(value, Mapping):
            return {k: _units.to_us(quantity, float(v), units) for k, v in value.items()}
        return _units.to_us(quantity, float(value), units)

    wave_speed = DEFAULT_WAVE_SPEED if wave_speed is None else in_us("velocity", wave_speed)
    pump_inertia = in_us("inertia", pump_inertia)
    inp_checks.check_size(path, inp_checks.scan_sections(path))
    inp_checks.check_unique_ids(path)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        warnings.simplefilter("ignore", FutureWarning)
        # WNTR's reader sets the formula after the roughness, which it reads in the file's units.
        warnings.filterwarnings("ignore", "Changing the headloss formula", UserWarning)
        try:
            wn = wntr.network.WaterNetworkModel(str(path))
        except Exception as err:
            raise ValueError(f"read_inp() cannot read '{path}': {inp_checks.reader_cause(err, path)}") from err
        inp_checks.check_elements(wn, path)
        wn.options.hydraulic.demand_multiplier *= float(demand_multiplier)
        results, t = _steady_state(wn, float(period), path)
        inp_checks.check_solution(wn, results, t, path)
        try:
            net = _convert(wn, results, t, path.stem, wave_speed, demand_model, pump_inertia, pump_speed_rpm,
                           standpipes)
        except ValueError as err:
            # A value EPANET takes but no network holds (an elevation of -inf) is refused by the
            # network's own checks, which know the element but not the file.
            if f"'{path}'" in str(err):
                raise
            raise ValueError(f"read_inp() cannot convert '{path}': {str(err).removeprefix('read_inp() ')}") from err
    net.units = units
    net.source = {"inp": path.read_bytes(), "name": path.stem, "options": options,
                  "demand_multiplier": float(demand_multiplier), "records": records_token(net)}
    return net


def records_token(net: Network) -> str:
    """A digest of a network's nodes, pipes and rules: tells whether they changed after reading."""
    data = net.to_dict()
    text = repr((data["nodes"], data["pipes"], data["rules"]))
    return hashlib.sha256(text.encode("utf-8", "surrogatepass")).hexdigest()


def read_inp_again(source: dict[str, Any], demand_multiplier: float) -> Network:
    """The network of ``source`` (a network's ``source``) read again at another demand
    multiplier (relative to the one it was read at)."""
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / f"{source['name']}.inp"
        path.write_bytes(source["inp"])
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ConversionWarning)
            try:
                return read_inp(path, **source["options"],
                                demand_multiplier=source["demand_multiplier"] * demand_multiplier)
            except ValueError as err:
                # The copy's temporary path means nothing to the caller: name the network's file.
                raise ValueError(str(err).replace(f"'{path}'", f"'{path.name}'")) from err


def _convert(wn: Any, results: Any, t: float, name: str, wave_speed: float | Mapping[str, float],
             demand_model: str, pump_inertia: float | Mapping[str, float], pump_speed_rpm: float,
             standpipes: list[str]) -> Network:
    head = {k: float(v) * FT_PER_M for k, v in results.node["head"].loc[t].items()}
    pressure_m = {k: float(v) for k, v in results.node["pressure"].loc[t].items()}
    demand_si = {k: float(v) for k, v in results.node["demand"].loc[t].items()}
    flow = {k: float(v) * GPM_PER_M3S for k, v in results.link["flowrate"].loc[t].items()}
    status = {k: int(v) for k, v in results.link["status"].loc[t].items()}
    setting = {k: float(v) for k, v in results.link["setting"].loc[t].items()}

    net = Network(name)
    notes = net.notes
    pipe_names = list(wn.pipe_name_list)
    speeds = _per_id(wave_speed, pipe_names, "wave_speed", DEFAULT_WAVE_SPEED)
    default_speed = float(wave_speed) if not isinstance(wave_speed, Mapping) else DEFAULT_WAVE_SPEED
    if default_speed <= 0:
        raise ValueError(f"read_inp() needs a positive wave_speed, got {default_speed!r}")
    inertia = _per_id(pump_inertia, list(wn.pump_name_list), "pump_inertia", 0.0)
    if wn.options.hydraulic.emitter_exponent != 0.5 and any(
            (j.emitter_coefficient or 0) > 0 for _, j in wn.junctions()):
        raise ValueError(f"read_inp() supports emitters with exponent 0.5 only, the file has "
                         f"{wn.options.hydraulic.emitter_exponent}")

    # --- nodes -----------------------------------------------------------------------------
    low_pressure: list[str] = []
    for jid, j in wn.junctions():
        elevation = float(j.elevation) * FT_PER_M
        p_m = pressure_m[jid]
        ce_si = float(j.emitter_coefficient or 0.0)
        emitted = ce_si * math.sqrt(p_m) if p_m > 0 else 0.0
        demand = (demand_si[jid] - emitted) * GPM_PER_M3S
        # GPM at 1 psi from m^3/s at 1 m: Q = C sqrt(p_m), p_m = 2.31 * 0.3048 * p_psi.
        emitter = ce_si * math.sqrt(PSI_TO_FT / FT_PER_M) * GPM_PER_M3S
        p_psi = (head[jid] - elevation) / PSI_TO_FT
        if demand_model == "orifice" and demand > 0:
            if p_psi > 0:
                emitter += demand / math.sqrt(p_psi)
                demand = 0.0
            else:
                low_pressure.append(jid)
        net.add_node(jid, "Junction", elevation=elevation, head=head[jid], demand=demand,
                     emitter_coefficient=emitter)
    if low_pressure:
        notes.append(f"{len(low_pressure)} junctions with a demand at no pressure keep a fixed demand: "
                     + ", ".join(low_pressure[:10]))
    for rid, r in wn.reservoirs():
        net.add_node(rid, "Tank", elevation=head[rid], head=head[rid])
    unknown = sorted(set(standpipes) - set(wn.tank_name_list))
    if unknown:
        raise ValueError(f"read_inp() got standpipes that are not tanks of the file: {', '.join(unknown)}")
    for tid, tank in wn.tanks():
        bottom = float(tank.elevation) * FT_PER_M
        if tid in standpipes:
            area = math.pi * (float(tank.diameter or 0.0) * FT_PER_M / 2.0) ** 2
            if not area > 0.0:
                raise ValueError(f"read_inp() cannot make tank '{tid}' a standpipe: its diameter is "
                                 f"{tank.diameter!r}, a standpipe needs a cross-section")
            net.add_node(tid, "Standpipe", elevation=bottom, head=head[tid], tank_area=area)
        else:
            net.add_node(tid, "Tank", elevation=bottom, head=head[tid])
    net.steady_heads.update({k: head[k] for k in wn.node_name_list})
    # Where the file draws each node ([COORDINATES]), for maps; the file's own units.
    net.coordinates.update({k: (float(n.coordinates[0]), float(n.coordinates[1])) for k, n in wn.nodes()
                            if n.coordinates is not None})

    # Widest pipe at each node, for the stubs.
    widest: dict[str, float] = {}
    for _, link in wn.links():
        d = float(getattr(link, "diameter", 0.0) or 0.0) * IN_PER_M
        for end in (link.start_node_name, link.end_node_name):
            widest[end] = max(widest.get(end, 0.0), d)

    def device_id(link_id: str, suffix: str) -> str:
        if link_id in net.nodes:
            new = f"{link_id}:{suffix}"
            notes.append(f"link '{link_id}' shares its id with a node: its device node is '{new}'")
            return new
        return link_id

    def stub(pid: str, a: str, b: str, q: float, served: str, ends: tuple[str, str]) -> None:
        if pid in wn.link_name_list or pid in net.pipes:
            raise ValueError(f"read_inp() needs the id '{pid}' for a stub of '{served}', but the file uses it")
        d = STUB_WIDTH * max(widest.get(ends[0], 0.0), widest.get(ends[1], 0.0), widest.get(served, 0.0),
                             STUB_MIN_DIAMETER_IN)
        net.add_pipe(pid, a, b, stub=True, diameter=d, roughness=STUB_ROUGHNESS, flow_gpm=q,
                     wave_speed=default_speed)

    # A device joins its link's two nodes directly: its faces are those nodes, each solved from
    # its pipes together with the device's law, so that no pipe adds water the network does not
    # have. A face is a fixed head, or a junction with a pipe that no other device has for a
    # face, but for devices solved together (a chain through junctions without pipes, a set in
    # parallel); where that cannot be, the device falls back on stub pipes. Pipes the file has at
    # each node, but those of check valves and closed pipes, whose device takes one of their ends:
    plain_pipes: dict[str, int] = {}
    for pid, pipe in wn.pipes():
        if not pipe.check_valve and status[pid] != 0:
            for end in (pipe.start_node_name, pipe.end_node_name):
                plain_pipes[end] = plain_pipes.get(end, 0) + 1
    device_ends = {end for _, link in list(wn.pumps()) + list(wn.valves())
                   for end in (link.start_node_name, link.end_node_name)}
    pipes_at: dict[str, int] = {}  # pipes of the network so far, at each node
    taken: set[str] = set()  # junctions already the face of a device

    def fixed_head(n: str) -> bool:
        return net.nodes[n].kind in ("Tank", "PressureBoundary")

    def can_face(n: str, pipes: int) -> bool:
        return fixed_head(n) or (net.nodes[n].kind == "Junction" and pipes > 0 and n not in taken)

    def take(*ends: str) -> None:
        taken.update(n for n in ends if not fixed_head(n))

    # The file's pumps and valves, joined once all are known: devices that share a node are
    # solved together where they form a chain through junctions without pipes (a pump and the
    # valve after it), or a set in parallel between the same two nodes; a device of those kinds
    # may also stand between two fixed heads.
    pending: list[tuple[str, str, str, str, float, str, float, dict[str, float | bool | str]]] = []

    def add_device(did: str, kind: str, a: str, b: str, q: float, elevation_of: str,
                   steady: float, **fields: float | bool | str) -> None:
        if did in net.nodes:
            raise ValueError(f"read_inp() needs the id '{did}' for a device, but the file uses it for a node")
        pending.append((did, kind, a, b, q, elevation_of, steady, fields))

    def place(i: int, joined: bool) -> None:
        did, kind, a, b, q, elevation_of, steady, fields = pending[i]
        elevation = net.nodes[elevation_of].number("elevation")
        net.steady_heads[did] = steady
        if joined:
            net.add_node(did, kind, elevation=elevation, upstream_node=a, downstream_node=b, **fields)
            return
        notes.append(f"{kind} '{did}' is joined to '{a}' and '{b}' by stub pipes: a node of it is a face of "
                     f"another device, has no pipe, or both are fixed heads")
        net.add_node(did, kind, elevation=elevation, **fields)
        stub(f"{did}:in", a, did, q, did, (a, b))
        stub(f"{did}:out", did, b, q, did, (a, b))
        for n in (a, b):
            pipes_at[n] = pipes_at.get(n, 0) + 1

    def place_devices() -> None:
        users: dict[str, list[int]] = {}
        for i, (_, _, a, b, *_rest) in enumerate(pending):
            for n in (a, b):
                users.setdefault(n, []).append(i)

        def grouped(i: int) -> bool:
            return pending[i][1] in GROUPED_KINDS

        def middle(n: str) -> bool:
            # A junction without pipes between exactly two such devices, one on each side, drawing nothing.
            u = users.get(n, [])
            node = net.nodes[n]
            if (node.kind != "Junction" or pipes_at.get(n, 0) or n in taken or len(u) != 2
                    or not all(grouped(i) for i in u) or node.number("demand") != 0
                    or node.number("emitter_coefficient") != 0):
                return False
            first, second = pending[u[0]], pending[u[1]]
            return (first[3] == n and second[2] == n) or (first[2] == n and second[3] == n)

        after: dict[int, int] = {}
        before: dict[int, int] = {}
        for n, u in users.items():
            if middle(n):
                first, second = (u[0], u[1]) if pending[u[0]][3] == n else (u[1], u[0])
                after[first], before[second] = second, first
        in_unit: set[int] = set()
        for i in range(len(pending)):
            if i in in_unit or i in before:
                continue
            unit = [i]
            while unit[-1] in after:
                unit.append(after[unit[-1]])
            # The outer faces: a chain's first and last; a parallel set's, its first device's.
            a, b = pending[i][2], pending[unit[-1]][3]
            if len(unit) == 1 and grouped(i):
                unit += [j for j in range(i + 1, len(pending)) if j not in in_unit and j not in before
                         and j not in after and grouped(j) and {pending[j][2], pending[j][3]} == {a, b}]
            in_unit.update(unit)
            both_fixed = fixed_head(a) and fixed_head(b)
            joined = (can_face(a, pipes_at.get(a, 0)) and can_face(b, pipes_at.get(b, 0))
                      and (not both_fixed or all(grouped(i) for i in unit)))
            for i in unit:
                place(i, joined)
            if joined:
                take(a, b, *(pending[i][3] for i in unit[:-1] if pending[i][3] not in (a, b)))

    # --- pipes -----------------------------------------------------------------------------
    for pid, pipe in wn.pipes():
        a, b = pipe.start_node_name, pipe.end_node_name
        q = flow[pid]
        d_in = float(pipe.diameter) * IN_PER_M
        length = float(pipe.length) * FT_PER_M
        k = float(pipe.minor_loss or 0.0)
        closed = status[pid] == 0
        if closed:
            q = 0.0
        fields: dict[str, Any] = {"length": length, "diameter": d_in, "minor_loss": k,
                                    "flow_gpm": q if abs(q) > NO_FLOW_GPM else 0.0, "wave_speed": speeds[pid]}
        fields["roughness"] = _equivalent_c(pid, q, head[a] - head[b], length, d_in, k, pipe, wn, notes)
        if pipe.check_valve or closed:
            kind, suffix = ("CheckValve", "cv") if pipe.check_valve and not closed else ("Valve", "closed")
            did = f"{pid}:{suffix}"
            if did in net.nodes:
                raise ValueError(f"read_inp() needs the id '{did}' for a device, but the file uses it for a node")
            dev: dict[str, float | bool | str] = {"diameter": d_in}
            if kind == "Valve":
                dev["current_setting"] = 0.0
            elif pipe.check_valve and abs(q) <= NO_FLOW_GPM:
                notes.append(f"check valve of pipe '{pid}' is shut in the steady state; it starts open in a run")
            # The device sits at the pipe's upstream end, between node a and a junction
            # '<device>:down' where the pipe starts, or else at its downstream end, between a
            # junction '<device>:up' where the pipe ends and node b. The new junction holds the
            # head of the node across the device (an open check valve loses nothing), or for a
            # closed pipe that of the pipe's other end.
            if can_face(a, plain_pipes.get(a, 0)) or can_face(b, plain_pipes.get(b, 0)):
                # A junction at a pump or valve is left to that device where the other end can be
                # a face instead.
                at_a = can_face(a, plain_pipes.get(a, 0)) and not (
                    a in device_ends and not fixed_head(a) and b not in device_ends
                    and can_face(b, plain_pipes.get(b, 0)))
                node, other = (a, b) if at_a else (b, a)
                face = f"{did}:down" if at_a else f"{did}:up"
                if face in net.nodes or face in wn.node_name_list:
                    raise ValueError(f"read_inp() needs the id '{face}' for a junction of '{did}', but the file uses it")
                h_face = head[other] if closed else head[node]
                ground = net.nodes[_device_floor(wn, node, other)].number("elevation")
                net.add_node(face, "Junction", elevation=ground, head=h_face)
                net.steady_heads[face] = h_face
                up, down = (a, face) if at_a else (face, b)
                net.add_node(did, kind, elevation=ground, head=head[node],
                             upstream_node=up, downstream_node=down, **dev)
                net.steady_heads[did] = head[node]
                take(up, down)
                net.add_pipe(pid, face if at_a else a, b if at_a else face, **fields)
                if kind == "Valve":
                    notes.append(f"closed pipe '{pid}': a closed Valve '{did}' at its {'upstream' if at_a else 'downstream'} "
                                 f"end")
                continue
            # Neither end can be a face: the device between a stub and the pipe.
            if kind == "Valve":
                notes.append(f"closed pipe '{pid}': a closed Valve '{did}' at its upstream end")
            notes.append(f"{kind} '{did}' is joined to '{a}' by a stub pipe: neither end of pipe '{pid}' can be a "
                         f"face of it")
            ground = net.nodes[_device_floor(wn, a, b)].number("elevation")
            net.add_node(did, kind, elevation=ground, head=head[a], **dev)
            net.steady_heads[did] = head[a]
            widest[did] = d_in
            stub(f"{did}:in", a, did, fields["flow_gpm"], did, (a, b))
            net.add_pipe(pid, did, b, **fields)
        else:
            net.add_pipe(pid, a, b, **fields)
    for p in net.pipes.values():
        for n in (p.from_node, p.to_node):
            pipes_at[n] = pipes_at.get(n, 0) + 1

    # --- pumps -----------------------------------------------------------------------------
    global_efficiency = float(wn.options.energy.global_efficiency or 75.0) / 100.0
    for uid, pump in wn.pumps():
        a, b = pump.start_node_name, pump.end_node_name
        q = flow[uid]
        gain = head[b] - head[a]
        speed = setting[uid] if setting[uid] > 0 else 1.0
        running = status[uid] != 0 and q > NO_FLOW_GPM
        if pump.pump_type == "POWER":
            power_w = float(pump.power)
            if running:
                slope = -gain / q
            else:
                gain = max(gain, 1.0)
                q = power_w / (9810.0 * gain / FT_PER_M) * GPM_PER_M3S
                slope = -gain / q
        elif running:
            slope = _head_curve_slope(pump, q / GPM_PER_M3S, speed) * FT_PER_M / GPM_PER_M3S
        else:
            points = list(pump.get_pump_curve().points)
            q_si, h_si = points[len(points) // 2] if len(points) != 2 else points[0]
            if q_si <= 0:
                q_si, h_si = points[-1]
            q, gain = q_si * GPM_PER_M3S, h_si * FT_PER_M
            slope = _head_curve_slope(pump, q_si, 1.0) * FT_PER_M / GPM_PER_M3S
        design_head, design_flow = _fit_pump(uid, q, gain, slope)
        efficiency = global_efficiency
        curve = pump.efficiency_curve
        if curve is not None and running:
            pts = list(curve.points)
            xs, ys = [p[0] * GPM_PER_M3S for p in pts], [p[1] / 100.0 for p in pts]
            efficiency = float(_interp(q, xs, ys))
        did = device_id(uid, "pump")
        add_device(did, "Pump", a, b, flow[uid] if running else 0.0, _device_floor(wn, a, b), head[a],
                   design_head=design_head,
                   design_flow=design_flow, current_speed=100.0 if running else 0.0,
                   efficiency=max(efficiency, 0.01), inertia_wr2=inertia[uid], speed_rpm=pump_speed_rpm,
                   head=head[b])
        if not running:
            notes.append(f"pump '{uid}' is off in the steady state: a stopped Pump")

    # --- valves ----------------------------------------------------------------------------
    for vid, valve in wn.valves():
        a, b = valve.start_node_name, valve.end_node_name
        q = flow[vid]
        d_in = float(valve.diameter) * IN_PER_M
        vtype = valve.valve_type
        did = device_id(vid, "valve")
        drop = head[a] - head[b]
        floor = _device_floor(wn, a, b)
        state = _valve_state(valve, status[vid], setting[vid], t)
        if vtype not in ("PRV", "PSV", "PBV", "TCV", "GPV", "FCV"):
            raise ValueError(f"read_inp() cannot convert valve '{vid}' of type {vtype}")
        if state == "closed":
            add_device(did, "Valve", a, b, 0.0, floor, head[a], diameter=d_in, current_setting=0.0, head=head[b])
            if vtype not in ("TCV", "GPV"):
                notes.append(f"{vtype} '{vid}' is closed in the steady state: a closed Valve")
        elif vtype in ("PRV", "PSV", "PBV") and state == "active":
            # A regulating valve holds the set-point written in the file (or the one a control
            # gave it by the period); EPANET's result setting is 0 for a valve it holds open.
            set_m = float(valve.initial_setting or 0.0)
            if t > 0 and setting[vid] > 0:
                set_m = setting[vid]
            regulating = status[vid] == 2
            if vtype == "PRV":
                point = head[b] if regulating else net.nodes[b].number("elevation") + set_m * FT_PER_M
            elif vtype == "PSV":
                point = head[a] if regulating else net.nodes[a].number("elevation") + set_m * FT_PER_M
            else:
                point = drop if regulating else set_m * FT_PER_M
            if status[vid] == 1 and abs(drop) > HEAD_TOLERANCE_FT:
                notes.append(f"{vtype} '{vid}' is open with a loss of {drop:.3f} ft, which a wide-open {vtype} "
                             f"does not have")
            steady = head[b] if vtype in ("PRV", "PBV") else head[a]
            add_device(did, vtype, a, b, q if status[vid] != 0 else 0.0, floor, steady, head=point, diameter=d_in,
                       current_setting=100.0)
        else:
            # A TCV or GPV, an FCV, or a pressure valve the file holds open: a Valve opened to give
            # the steady loss at the steady flow, in either direction.
            opening = _steady_opening(q, drop, d_in)
            if vtype == "FCV" and state == "active":
                notes.append(f"FCV '{vid}' becomes a throttling Valve at {opening:.2f} % open: it no longer holds "
                             f"its flow")
            add_device(did, "Valve", a, b, q, floor, head[a], diameter=d_in, current_setting=opening, head=head[b])

    place_devices()

    controls = list(wn.control_name_list)
    if controls:
        notes.append(f"{len(controls)} controls and rules of the file are not converted: "
                     + ", ".join(controls[:10]) + (" ..." if len(controls) > 10 else ""))
    if notes:
        warn(f"read_inp('{name}'): " + "; ".join(notes), ConversionWarning)
    return net


def _device_floor(wn: Any, a: str, b: str) -> str:
    """The node whose elevation a device between a and b takes: its upstream node, unless that is
    a reservoir, whose only height is its water level (a device there would see no pressure and
    meet vapour 33.9 ft below the reservoir's surface)."""
    reservoirs = wn.reservoir_name_list
    if a not in reservoirs:
        return a
    if b not in reservoirs:
        return b
    return a if wn.get_node(a).base_head <= wn.get_node(b).base_head else b


def _valve_state(valve: Any, result_status: int, result_setting: float, t: float) -> str:
    """"closed", "open" (held open by the file or a control: a plain loss) or "active" (left to
    regulate) in the steady state at time t."""
    if result_status == 0:
        # A pressure valve EPANET shut against reverse flow still regulates: it opens again when
        # the heads allow.
        active = int(valve.initial_status) == 2 and valve.valve_type in ("PRV", "PSV", "PBV")
        return "active" if active else "closed"
    if int(valve.initial_status) == 1:
        # Held open by the file, unless a control made it active again by the period.
        return "open" if t == 0 or result_setting == 0 else "active"
    if int(valve.initial_status) == 0:
        # Closed by the file and opened by a control before the period: EPANET reports no set-point.
        return "open" if result_setting == 0 else "active"
    return "active"


def _steady_opening(q_gpm: float, drop_ft: float, d_in: float) -> float:
    """The solver's Valve opening (%) whose loss K = (100/s)^2 - 1 at the valve's diameter gives
    the steady drop at the steady flow; 100 % for no loss or no flow."""
    v = _velocity(q_gpm, d_in)
    k = TWO_G * drop_ft * math.copysign(1.0, q_gpm) / (v * v) if abs(v) > 1e-9 else 0.0
    return 100.0 / math.sqrt(1.0 + k) if k > 0 else 100.0


def _interp(x: float, xs: list[float], ys: list[float]) -> float:
    if x <= xs[0]:
        return ys[0]
    for x1, y1, x2, y2 in zip(xs, ys, xs[1:], ys[1:]):
        if x <= x2:
            return y1 + (y2 - y1) * (x - x1) / (x2 - x1)
    return ys[-1]


def _equivalent_c(pid: str, q: float, drop: float, length: float, d_in: float, k: float,
                  pipe: Any, wn: Any, notes: list[str]) -> float:
    """Hazen-Williams C whose loss at the steady flow, with the minor loss, is the steady drop."""
    if abs(q) <= NO_FLOW_GPM:
        c = float(pipe.roughness) if wn.options.hydraulic.headloss == "H-W" else 120.0
        return c if c > 0 else 120.0
    v = _velocity(q, d_in)
    friction = math.copysign(1.0, q) * drop - k * v * v / TWO_G
    if friction <= 0:
        friction = 0.0
        c = 1e6
    else:
        c = (abs(q) ** HW_FLOW_EXP * length * HW_COEFF / (friction * d_in ** HW_DIAMETER_EXP)) ** (1 / HW_FLOW_EXP)
    # The solver keeps the Darcy factor between its limits: a loss outside them is not held.
    f = friction * (d_in / 12.0) * TWO_G / (v * v * length)
    held = min(max(f, MIN_FRICTION), MAX_FRICTION) * length / (d_in / 12.0) * v * v / TWO_G
    if abs(held - friction) > HEAD_TOLERANCE_FT:
        notes.append(f"pipe '{pid}' loses {friction:.3f} ft in the steady state; the solver's friction limits "
                     f"give {held:.3f} ft")
    return c
