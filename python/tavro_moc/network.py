"""Network: a pipe network built with keyword arguments, checked against the solver's
vocabularies, and run by the compiled solver."""

from __future__ import annotations

import difflib
import heapq
import math
import warnings
from collections.abc import Callable, Iterable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Literal

import numpy as np

import _tavro_moc as _moc
from tavro_moc import units as _units
from tavro_moc._warn import pass_on, warn
from tavro_moc.units import UnitSystem

if TYPE_CHECKING:
    import pandas as pd

    from tavro_moc.results import Results

__all__ = [
    "NODE_KINDS",
    "RULE_TYPES",
    "VALVE_CHARACTERISTICS",
    "Network",
    "Node",
    "Pipe",
    "Rule",
    "TimeStep",
    "DiscretisationWarning",
    "InertiaWarning",
    "PROTECTION_DEVICES",
    "pump_inertia_estimate",
    "check_duration",
    "check_run_times",
    "check_time_step",
    "check_vapour_pressure",
]

# Told when a grid changes wave speeds beyond the tolerance (the compiled module's category).
DiscretisationWarning = _moc.DiscretisationWarning


# Surge protection a scenario puts at a junction: the node kind it becomes, and its sizes (the
# keyword, the record field it sets, whether it must be given).
PROTECTION_DEVICES: dict[str, tuple[str, tuple[tuple[str, str, bool], ...]]] = {
    "vessel": ("HydropneumaticTank", (("volume", "tank_volume", True), ("gas_volume", "gas_volume", True),
                                      ("diameter", "diameter", False), ("polytropic_n", "polytropic_n", False))),
    "air_valve": ("AirValve", (("diameter", "diameter", True), ("air_release_diameter", "air_release_diameter", False))),
    "surge_tank": ("Standpipe", (("area", "tank_area", True),)),
    "standpipe": ("Standpipe", (("area", "tank_area", True),)),
}


class InertiaWarning(UserWarning):
    """A tripped pump has no inertia: it stops in the step its power goes."""


_KW_PER_FT_GPM = 0.746 / 3960.0  # kW of water power per ft of head and GPM of flow (1 hp = 3960 ft*GPM)
_LB_FT2_PER_KG_M2 = 23.730


def pump_inertia_estimate(power_kw: float, speed_rpm: float) -> float:
    """WR^2 (lb*ft^2) of a centrifugal pump and its electric motor from the rated shaft power
    (kW) and speed (rpm), by the correlations of Thorley and Faithfull (1992), as given in Thorley,
    *Fluid Transients in Pipeline Systems* (2nd ed., 2004): I_pump = 0.03768 (P/N^3)^0.9556 and
    I_motor = 0.0043 (P/N)^1.48, in kg*m^2, with P in kW and N in thousands of rpm. An estimate
    for a study's first runs; the maker's figures replace it."""
    if not (math.isfinite(power_kw) and power_kw > 0.0 and math.isfinite(speed_rpm) and speed_rpm > 0.0):
        raise ValueError(f"pump_inertia_estimate() needs a positive power and speed, got {power_kw!r} kW and "
                         f"{speed_rpm!r} rpm")
    n = speed_rpm / 1000.0
    pump = 0.03768 * (power_kw / n**3) ** 0.9556
    motor = 0.0043 * (power_kw / n) ** 1.48
    return float((pump + motor) * _LB_FT2_PER_KG_M2)


# The solver's vocabularies, as it names them.
NODE_KINDS: tuple[str, ...] = tuple(_moc._NODE_KINDS)
RULE_TYPES: tuple[str, ...] = tuple(_moc.ControlType.__members__)
# How a Valve's flow capacity follows its opening: the record's valve_characteristic.
VALVE_CHARACTERISTICS: tuple[str, ...] = _moc._VALVE_CHARACTERISTICS
_MIN_DIAMETER_IN = 0.01  # the solver raises a valve's diameter to this when it is not positive
QUANTITIES: tuple[str, ...] = tuple(_moc._RULE_QUANTITIES)
# A pump's head and torque law: the normal-zone parabola ("" or "simple") or its complete
# characteristics from set_pump_suter_curve() ("curve").
PUMP_CHARACTERISTICS: tuple[str, ...] = tuple(_moc._PUMP_CHARACTERISTICS)
CONDITIONS: tuple[str, ...] = tuple(_moc._RULE_CONDITIONS)
ACTIONS: tuple[str, ...] = tuple(_moc._RULE_ACTIONS)
CAVITATION_MODELS: dict[str, _moc.CavitationModel] = {
    "legacy": _moc.CavitationModel.LegacyClamp,
    "dvcm": _moc.CavitationModel.DVCM,
}
# The package's runs model vapour cavities: holding heads at the vapour line (the clamp) loses the
# collapse spikes and so understates the worst pressures. The raw module keeps its own default.
DEFAULT_CAVITATION_MODEL: Literal["legacy", "dvcm"] = "dvcm"

# Kinds whose node head is a held head or a level: the steady HGL there is the node's head.
_HEAD_KINDS = {"Tank", "PressureBoundary", "Standpipe", "Junction", "InflowNode", "OutflowNode",
               "HydropneumaticTank", "AirValve"}
_SCHEDULE_KINDS: dict[str, tuple[str, ...]] = {
    "valve": ("Valve", "Turbine"),
    "pump": ("Pump",),
    "demand": ("Junction", "InflowNode", "OutflowNode"),
    "head": ("Tank", "PressureBoundary"),
}

# A run without a time step of its own takes the largest one up to this cap (s) at which every
# pipe keeps its wave speed within the tolerance (per cent) of the one asked for.
DT_CAP = 0.01
WAVE_SPEED_TOLERANCE_PCT = 15.0

# Atmospheric pressure as a head of water, ft: a gauge head this far below a node is absolute zero.
_ATMOSPHERE_FT = _moc._ATM_HEAD_FT
ABSOLUTE_ZERO_PSI = -_ATMOSPHERE_FT / _moc.PSI_TO_FT  # gauge
# Kinds whose current_setting is an opening, % open; kinds whose current_speed is a machine's speed.
_OPENING_KINDS = ("Valve", "Turbine", "PRV", "PSV", "PBV")
_MACHINE_KINDS = ("Pump", "Turbine")


def _record_fields(cls: type) -> dict[str, object]:
    """Field names of a compiled record with their default values, in registration order."""
    record = cls()
    return {name: getattr(record, name) for name, attr in vars(cls).items() if isinstance(attr, property)}


_NODE_DEFAULTS = {k: v for k, v in _record_fields(_moc.NodeInput).items() if k not in ("id", "type")}
_PIPE_DEFAULTS = {k: v for k, v in _record_fields(_moc.PipeInput).items()
                  if k not in ("id", "from_node", "to_node")}
_RULE_DEFAULTS = {k: v for k, v in _record_fields(_moc.ControlRuleInput).items() if k not in ("id", "type")}


def _unknown_field(op: str, owner: str, name: str, known: Iterable[str]) -> TypeError:
    close = difflib.get_close_matches(name, list(known), n=1)
    hint = f"; did you mean '{close[0]}'?" if close else ""
    return TypeError(f"{op}() got an unknown field '{name}' for {owner}{hint}")


def _one_of(op: str, what: str, value: object, vocabulary: Sequence[str]) -> ValueError:
    close = difflib.get_close_matches(str(value), list(vocabulary), n=1)
    hint = f" (did you mean '{close[0]}'?)" if close else ""
    return ValueError(f"{op}() got {what} {value!r}{hint}; expected one of {', '.join(vocabulary)}")


def _checked_fields(op: str, owner: str, fields: Mapping[str, object],
                    defaults: Mapping[str, object]) -> dict[str, float | bool | str]:
    """Checks names against a record's fields and values against the field's type."""
    out: dict[str, float | bool | str] = {}
    for name, value in fields.items():
        if name not in defaults:
            raise _unknown_field(op, owner, name, defaults)
        default = defaults[name]
        if isinstance(default, bool):
            if not isinstance(value, bool):
                raise TypeError(f"{op}() needs a bool for field '{name}' of {owner}, got {value!r}")
            out[name] = value
        elif isinstance(default, float):
            if isinstance(value, bool) or not isinstance(value, (int, float)):
                raise TypeError(f"{op}() needs a number for field '{name}' of {owner}, got {value!r}")
            if not math.isfinite(value):
                raise ValueError(f"{op}() needs a finite number for field '{name}' of {owner}, got {value!r}")
            out[name] = float(value)
        else:
            if not isinstance(value, str):
                raise TypeError(f"{op}() needs a str for field '{name}' of {owner}, got {value!r}")
            out[name] = value
    return out


def _fields_repr(fields: Mapping[str, object]) -> str:
    return "".join(f", {k}={v!r}" for k, v in fields.items())


def _field_value(op: str, owner: str, fields: Mapping[str, object], name: str,
                 defaults: Mapping[str, object]) -> object:
    """A record field's value, its default when it was not set; an unknown name is refused."""
    if name not in defaults:
        raise _unknown_field(op, owner, name, defaults)
    return fields.get(name, defaults[name])


def _set_fields(record: object, fields: Mapping[str, float | bool | str]) -> None:
    for name, value in fields.items():
        setattr(record, name, value)


def _positive_seconds(op: str, name: str, value: object) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not (math.isfinite(value) and value > 0):
        raise ValueError(f"{op}() needs a finite positive {name} in seconds, got {value!r}")
    return float(value)


def check_duration(op: str, duration: object) -> float:
    """The duration of a run as a float, when it is a finite positive number of seconds; else a
    ValueError that names ``op`` and the value."""
    return _positive_seconds(op, "duration", duration)


def check_time_step(op: str, dt: object) -> float:
    """The time step ``dt`` as a float, when it is a finite positive number of seconds; else a
    ValueError that names ``op`` and the value."""
    return _positive_seconds(op, "dt", dt)


def check_run_times(op: str, duration: object, dt: object) -> tuple[float, float]:
    """``duration`` and ``dt`` of a run as floats: both finite and positive, and the time step no
    longer than the run (a run of no length has no envelope). Else a ValueError naming the value."""
    total = _positive_seconds(op, "duration", duration)
    step = check_time_step(op, dt)
    if step > total:
        raise ValueError(f"{op}() needs a time step dt no longer than the duration, got dt {step:g} s and duration "
                         f"{total:g} s")
    return total, step


def check_vapour_pressure(op: str, p_vapor_psi: object) -> float:
    """The vapour pressure as a float when it is finite and at or above absolute zero (gauge psi);
    else a ValueError naming it."""
    if isinstance(p_vapor_psi, bool) or not isinstance(p_vapor_psi, (int, float)) or not (
            math.isfinite(p_vapor_psi) and p_vapor_psi >= ABSOLUTE_ZERO_PSI):
        raise ValueError(f"{op}() needs p_vapor_psi at or above absolute zero ({ABSOLUTE_ZERO_PSI:.3f} psi gauge), "
                         f"got {p_vapor_psi!r}")
    return float(p_vapor_psi)


def _lowest_head(elevation: float) -> float:
    """The lowest head at a node of this elevation that is not below absolute zero, ft."""
    return elevation - _ATMOSPHERE_FT


def _check_node(op: str, node_id: str, kind: str, fields: Mapping[str, object]) -> None:
    """Refuses values of a node's fields that no device can have: an opening outside 0-100 %, a
    negative machine speed or inertia, a held head below absolute zero."""
    def value(name: str) -> float:
        v = fields.get(name, _NODE_DEFAULTS[name])
        assert isinstance(v, float)
        return v

    if kind in _OPENING_KINDS and not 0.0 <= value("current_setting") <= 100.0:
        raise ValueError(f"{op}() needs current_setting between 0 and 100 % open for node '{node_id}', got "
                         f"{value('current_setting')!r}")
    if kind == "Valve":
        characteristic = fields.get("valve_characteristic", "")
        if characteristic not in ("",) + VALVE_CHARACTERISTICS:
            raise _one_of(op, f"for valve '{node_id}' the valve_characteristic", characteristic,
                          VALVE_CHARACTERISTICS)
        if value("loss_coeff_open") < 0.0:
            raise ValueError(f"{op}() needs a non-negative loss_coeff_open for valve '{node_id}', got "
                             f"{value('loss_coeff_open')!r}")
    if kind in _MACHINE_KINDS:
        for name in ("current_speed", "inertia_wr2"):
            if value(name) < 0.0:
                raise ValueError(f"{op}() needs a non-negative {name} for node '{node_id}', got {value(name)!r}")
    law = fields.get("pump_characteristic", "")
    if kind == "Pump" and law not in PUMP_CHARACTERISTICS:
        raise ValueError(f"{op}() needs pump_characteristic " + ", ".join(repr(k) for k in PUMP_CHARACTERISTICS[:-1])
                         + f" or {PUMP_CHARACTERISTICS[-1]!r} for node '{node_id}', got {law!r}")
    if kind in ("Tank", "PressureBoundary") and value("head") < _lowest_head(value("elevation")):
        raise ValueError(f"{op}() needs the head of node '{node_id}' at or above absolute zero (its elevation "
                         f"{value('elevation'):g} ft less {_ATMOSPHERE_FT:g} ft of atmosphere), got "
                         f"{value('head')!r}")


@dataclass
class Node:
    """One node: its id, kind and the fields that differ from the record's defaults."""

    id: str
    kind: str
    fields: dict[str, float | bool | str] = field(default_factory=dict)

    def __repr__(self) -> str:
        return f"Node({self.id!r}, {self.kind!r}{_fields_repr(self.fields)})"

    def get(self, name: str) -> float | bool | str:
        """The value of a field, its default when it was not set."""
        value = _field_value("Node.get", f"node '{self.id}'", self.fields, name, _NODE_DEFAULTS)
        assert isinstance(value, (float, bool, str))
        return value

    def number(self, name: str) -> float:
        value = self.get(name)
        assert isinstance(value, float)
        return value

    def to_record(self) -> _moc.NodeInput:
        record = _moc.NodeInput()
        record.id = self.id
        record.type = self.kind
        _set_fields(record, self.fields)
        return record


@dataclass
class Pipe:
    """One pipe: its id, end nodes and the fields that differ from the record's defaults.

    A pipe marked ``stub`` was added by a conversion to join a device to a node that cannot be
    one of its faces (``upstream_node``, ``downstream_node``); every run makes it exactly one reach
    long at its wave speed."""

    id: str
    from_node: str
    to_node: str
    fields: dict[str, float | bool | str] = field(default_factory=dict)
    stub: bool = False

    def __repr__(self) -> str:
        stub = ", stub=True" if self.stub else ""
        return f"Pipe({self.id!r}, {self.from_node!r}, {self.to_node!r}{_fields_repr(self.fields)}{stub})"

    def number(self, name: str) -> float:
        value = _field_value("Pipe.number", f"pipe '{self.id}'", self.fields, name, _PIPE_DEFAULTS)
        assert isinstance(value, float)
        return value

    def free_wave_speed(self) -> float:
        """Wave speed before the grid makes the reach count whole, ft/s."""
        record = _moc.PipeInput()
        _set_fields(record, self.fields)
        return _moc._free_wave_speed(record)

    def to_record(self, dt: float) -> _moc.PipeInput:
        record = _moc.PipeInput()
        record.id, record.from_node, record.to_node = self.id, self.from_node, self.to_node
        _set_fields(record, self.fields)
        if self.stub:
            record.length = self.free_wave_speed() * dt
        return record


@dataclass
class Rule:
    """One control rule: its id, type and the fields that differ from the record's defaults."""

    id: str
    type: str
    fields: dict[str, float | bool | str] = field(default_factory=dict)

    def __repr__(self) -> str:
        return f"Rule({self.id!r}, {self.type!r}{_fields_repr(self.fields)})"

    def to_record(self) -> _moc.ControlRuleInput:
        record = _moc.ControlRuleInput()
        record.id = self.id
        record.type = _moc.ControlType.__members__[self.type]
        _set_fields(record, self.fields)
        return record


@dataclass(frozen=True)
class TimeStep:
    """The time step of a run and why it was taken: chosen from the network (``chosen``) or
    given by the caller, with the largest change the grid makes to a pipe's wave speed there."""

    dt: float
    chosen: bool
    tolerance_pct: float
    largest_change_pct: float
    largest_change_pipe: str
    governing_pipe: str = ""       # the pipe whose fit set a chosen dt ("" when the cap did)
    governing_reaches: int = 0
    dt_cap: float = DT_CAP
    fits: bool = True              # every wave speed within the tolerance, short pipes apart
    dt_floor: float = DT_CAP / 10.0
    # The shortest pipes, left out of the tolerance because no step down to dt_floor fits them with
    # the others, and the largest change the grid makes to one of them.
    short_pipes: tuple[str, ...] = ()
    short_largest_change_pct: float = 0.0

    def __str__(self) -> str:
        worst = (f"the largest change is {self.largest_change_pct:.1f} % ('{self.largest_change_pipe}')"
                 if self.largest_change_pipe else "no pipe")
        if not self.chosen:
            head = f"dt {self.dt:.6g} s as given; {worst}"
            if not self.fits:
                return (f"{head}, BEYOND the {self.tolerance_pct:g} % wave-speed tolerance: travel times, and the "
                        f"surges they set, are not the pipes' own")
            return f"{head}, within the {self.tolerance_pct:g} % wave-speed tolerance"
        if self.governing_pipe:
            why = (f"the largest step up to {self.dt_cap:g} s at which every pipe keeps its wave speed within "
                   f"{self.tolerance_pct:g} %; pipe '{self.governing_pipe}' sets it at {self.governing_reaches} "
                   f"{'reach' if self.governing_reaches == 1 else 'reaches'}")
        else:
            why = f"the cap {self.dt_cap:g} s, at which every pipe keeps its wave speed within {self.tolerance_pct:g} %"
        text = f"dt {self.dt:.6g} s chosen from the network: {why}; {worst}"
        if self.short_pipes:
            text += "; " + self.short_pipes_text()
        return text

    def short_pipes_text(self) -> str:
        """What is told of the short pipes left out of the tolerance."""
        names = ", ".join(f"'{p}'" for p in self.short_pipes[:5])
        more = f" and {len(self.short_pipes) - 5} more" if len(self.short_pipes) > 5 else ""
        count = len(self.short_pipes)
        return (f"{count} short {'pipe' if count == 1 else 'pipes'} ({names}{more}) left out of the tolerance, as no "
                f"step down to {self.dt_floor:g} s fits {'it' if count == 1 else 'them'} with the others: wave speed "
                f"changed by up to {self.short_largest_change_pct:.1f} %; a column this short acts by its inertia, "
                f"which the grid keeps, more than by its capacitance, which changes")


class Network:
    """A pipe network in US customary units (ft, in, GPM, psi, s) or, with ``units="SI"``, in SI
    units (m, mm, L/s, pressures as m of water, m/s; see ``tavro_moc.units``).

    Build it with keywords, the fields of the solver's records::

        net = Network()
        net.add_node("R1", "Tank", head=250.0)
        net.add_node("V1", "Valve", diameter=12.0)
        net.add_node("OUT", "PressureBoundary", head=230.7)
        net.add_pipe("P1", "R1", "V1", length=3000.0, diameter=12.0, flow_gpm=1500.0)
        net.add_pipe("P2", "V1", "OUT", length=100.0, diameter=12.0, flow_gpm=1500.0)
        net.set_valve_schedule("V1", [(0.0, 100.0), (3.0, 0.0)])
        results = net.run(10.0)

    Every run starts from the steady state the records carry. ``read_inp`` builds one from an
    EPANET file at EPANET's steady state.

    In an SI network every value given to it (fields, schedules, sizes) is in SI units, a pipe's
    steady flow given as ``flow`` in L/s, and its runs' Results come back in SI. The network
    keeps its records in the solver's US units: ``nodes``, ``pipes`` and ``steady_heads`` hold
    ft, in and GPM whatever ``units`` is.
    """

    def __init__(self, name: str = "", units: UnitSystem = "US") -> None:
        self.name = name
        # "US" or "SI": the units of every value given to the network and of its runs' Results.
        self.units: UnitSystem = _units.check_units("Network", units)
        self.nodes: dict[str, Node] = {}
        self.pipes: dict[str, Pipe] = {}
        self.rules: dict[str, Rule] = {}
        self.schedules: dict[str, dict[str, list[tuple[float, float]]]] = {k: {} for k in _SCHEDULE_KINDS}
        self.trips: dict[str, float] = {}  # pump id -> time its power is lost, s
        self.restarts: dict[str, float] = {}  # pump id -> time its power comes back after a trip, s
        # Valve id -> its characteristic point by point, (opening %, Cv ratio), for "curve".
        self.valve_curves: dict[str, list[tuple[float, float]]] = {}
        # Pump id -> its complete characteristics, (angle degrees, WH, WB) rows.
        self.pump_curves: dict[str, list[tuple[float, float, float]]] = {}
        # Steady HGL per node where it is known (an EPANET steady state, or a node's own head).
        self.steady_heads: dict[str, float] = {}
        # Notes of a conversion: what was changed or added, one line each.
        self.notes: list[str] = []
        # Node id -> (x, y) where a map draws it (read_inp takes the file's [COORDINATES]).
        self.coordinates: dict[str, tuple[float, float]] = {}
        # The EPANET file and read_inp options a network was read from, so that its steady state
        # can be solved again (at other demands); None for a network built with keywords.
        self.source: dict[str, Any] | None = None

    def __repr__(self) -> str:
        name = f"{self.name!r}, " if self.name else ""
        units = ", SI units" if self.units == "SI" else ""
        return f"<Network {name}{len(self.nodes)} nodes, {len(self.pipes)} pipes, {len(self.rules)} rules{units}>"

    # --- units ------------------------------------------------------------------------------

    def _pipe_names(self, op: str, owner: str, fields: dict[str, Any]) -> dict[str, Any]:
        """An SI network takes a pipe's steady flow as ``flow`` (L/s), the record's flow_gpm."""
        if self.units == "US":
            return fields
        if "flow_gpm" in fields:
            raise TypeError(f"{op}() got flow_gpm for {owner} of a network in SI units: give its flow in L/s as "
                            f"'flow'")
        return {("flow_gpm" if k == "flow" else k): v for k, v in fields.items()}

    def _to_us(self, quantities: Mapping[str, str], fields: dict[str, float | bool | str],
               known: Mapping[str, object] | None = None) -> dict[str, float | bool | str]:
        """Checked fields given in the network's units, in the solver's US units. ``known`` holds
        the fields already set, for a value whose unit depends on another field."""
        if self.units == "US":
            return fields
        out = dict(fields)
        for name, value in fields.items():
            if name in quantities and isinstance(value, float):
                out[name] = _units.to_us(quantities[name], value, self.units)
        # A check valve's A of V_R = A (dV/dt)^B has a unit that depends on B: a new B alone keeps
        # the A that was given, in the network's units.
        known = known or {}
        old_b = known.get("reverse_velocity_b", _NODE_DEFAULTS["reverse_velocity_b"])
        b = fields.get("reverse_velocity_b", old_b)
        assert isinstance(b, float) and isinstance(old_b, float)
        a = out.get("reverse_velocity_a")
        if a is None and "reverse_velocity_b" in fields and "reverse_velocity_a" in known:
            old_a = known["reverse_velocity_a"]
            assert isinstance(old_a, float)
            a = _units.reverse_velocity_a_from_us(old_a, old_b, self.units)
        if isinstance(a, float):
            out["reverse_velocity_a"] = _units.reverse_velocity_a_to_us(a, b, self.units)
        return out

    def _rule_to_us(self, fields: dict[str, float | bool | str], type: str) -> dict[str, float | bool | str]:
        """A rule's set points and gains in the unit of its watched quantity, in US units."""
        quantity = _units.RULE_QUANTITIES.get(str(fields.get("monitored_quantity",
                                                             _RULE_DEFAULTS["monitored_quantity"])))
        if self.units == "US" or quantity is None or type == "PCV":
            return fields
        f = _units.factor(quantity, self.units)
        out = dict(fields)
        for name in ("threshold", "deadband", "kp", "ki", "kd") + (("target",) if type == "PID" else ()):
            value = fields.get(name)
            if isinstance(value, float):
                out[name] = value / f if name in ("threshold", "deadband", "target") else value * f
        return out

    # --- building --------------------------------------------------------------------------

    def add_node(self, id: str, kind: str, **fields: float | bool | str) -> Node:
        """Add a node of a kind (``"Junction"``, ``"Tank"``, ``"Valve"``, ``"Pump"``, ...) with the
        fields of ``_tavro_moc.NodeInput`` as keywords. Returns the node."""
        if not isinstance(id, str) or not id:
            raise ValueError(f"add_node() needs a non-empty str id, got {id!r}")
        if id in self.nodes:
            raise ValueError(f"add_node() got the node id '{id}' a second time")
        if kind not in NODE_KINDS:
            raise _one_of("add_node", f"for node '{id}' the kind", kind, NODE_KINDS)
        node = Node(id, kind, self._to_us(_units.NODE_FIELDS,
                                          _checked_fields("add_node", f"node '{id}'", fields, _NODE_DEFAULTS)))
        _check_node("add_node", id, kind, node.fields)
        self.nodes[id] = node
        if kind in _HEAD_KINDS:
            self.steady_heads.setdefault(id, node.number("head"))
        return node

    def add_pipe(self, id: str, from_node: str, to_node: str, *, stub: bool = False,
                 **fields: float | bool | str) -> Pipe:
        """Add a pipe from ``from_node`` to ``to_node`` (both already added) with the fields of
        ``_tavro_moc.PipeInput`` as keywords (length ft, diameter in, roughness Hazen-Williams C,
        flow_gpm, wave_speed ft/s, ...). Returns the pipe."""
        if not isinstance(id, str) or not id:
            raise ValueError(f"add_pipe() needs a non-empty str id, got {id!r}")
        if id in self.pipes:
            raise ValueError(f"add_pipe() got the pipe id '{id}' a second time")
        for end in (from_node, to_node):
            if end not in self.nodes:
                raise ValueError(f"add_pipe() needs existing end nodes, but pipe '{id}' names the missing node "
                                 f"'{end}'")
        checked = self._to_us(_units.PIPE_FIELDS, _checked_fields(
            "add_pipe", f"pipe '{id}'", self._pipe_names("add_pipe", f"pipe '{id}'", fields), _PIPE_DEFAULTS))
        for name in ("length", "diameter"):
            if name in checked and not float(checked[name]) > 0.0:
                raise ValueError(f"add_pipe() needs a positive {name} for pipe '{id}', got {checked[name]!r}")
        for name in ("wave_speed", "roughness"):
            if name in checked and float(checked[name]) < 0.0:
                raise ValueError(f"add_pipe() needs a non-negative {name} for pipe '{id}', got {checked[name]!r}")
        pipe = Pipe(id, from_node, to_node, checked, stub)
        self.pipes[id] = pipe
        return pipe

    def add_rule(self, id: str, type: str, **fields: float | bool | str) -> Rule:
        """Add a control rule (``"Threshold"``, ``"Deadband"``, ``"PID"`` or ``"PCV"``) with the
        fields of ``_tavro_moc.ControlRuleInput`` as keywords. Returns the rule."""
        if id in self.rules:
            raise ValueError(f"add_rule() got the rule id '{id}' a second time")
        if type not in RULE_TYPES:
            raise _one_of("add_rule", f"for rule '{id}' the type", type, RULE_TYPES)
        checked = self._rule_to_us(_checked_fields("add_rule", f"rule '{id}'", fields, _RULE_DEFAULTS), type)
        for name, vocabulary in (("monitored_quantity", QUANTITIES), ("condition", CONDITIONS),
                                 ("action", ACTIONS)):
            if name in checked and checked[name] not in vocabulary:
                raise _one_of("add_rule", f"for rule '{id}' the {name}", checked[name], vocabulary)
        for name in ("monitored_node", "controlled_node"):
            if name in checked and checked[name] not in self.nodes:
                raise ValueError(f"add_rule() got the missing node '{checked[name]}' as {name} of rule '{id}'")
        if "monitored_pipe" in checked and checked["monitored_pipe"] not in self.pipes:
            raise ValueError(f"add_rule() got the missing pipe '{checked['monitored_pipe']}' as monitored_pipe "
                             f"of rule '{id}'")
        rule = Rule(id, type, checked)
        self.rules[id] = rule
        return rule

    def _schedule(self, op: str, what: str, id: str, points: Iterable[Sequence[float]]) -> None:
        node = self.nodes.get(id)
        if node is None:
            raise ValueError(f"{op}() needs an existing node id, got '{id}'")
        kinds = _SCHEDULE_KINDS[what]
        if node.kind not in kinds:
            raise ValueError(f"{op}() needs a {' or '.join(kinds)} node, got '{id}' of kind '{node.kind}'")
        pts: list[tuple[float, float]] = []
        for k, point in enumerate(points):
            if len(point) != 2:
                raise ValueError(f"{op}() needs (time, value) pairs for '{id}', entry {k} is {point!r}")
            t, v = float(point[0]), float(point[1])
            if not (math.isfinite(t) and math.isfinite(v)):
                raise ValueError(f"{op}() needs finite times and values for '{id}', entry {k} is {point!r}")
            if what in ("head", "demand"):
                v = _units.to_us("head" if what == "head" else "flow", v, self.units)
            if pts and not t > pts[-1][0]:
                raise ValueError(f"{op}() needs strictly increasing times for '{id}', entries {k - 1} and {k} are "
                                 f"{pts[-1][0]:g} and {t:g}")
            pts.append((t, v))
        if not pts:
            raise ValueError(f"{op}() needs at least one point for '{id}'")
        lowest, highest, unit = {"valve": (0.0, 100.0, "% open"), "pump": (0.0, math.inf, "% of rated speed"),
                                 "head": (_lowest_head(node.number("elevation")), math.inf, "ft"),
                                 "demand": (-math.inf, math.inf, "GPM")}[what]
        for k, (t, v) in enumerate(pts):
            if not lowest <= v <= highest:
                if what == "head":  # told in the network's units, as the values were given
                    lowest, v = (_units.from_us("head", x, self.units) for x in (lowest, v))
                    unit = _units.label("head", self.units)
                bound = (f"between {lowest:g} and {highest:g}" if math.isfinite(highest) else f"at or above {lowest:g}")
                why = " (absolute zero at its elevation)" if what == "head" else ""
                raise ValueError(f"{op}() needs values {bound} {unit}{why} for '{id}', entry {k} is ({t:g}, {v:g})")
        self.schedules[what][id] = pts

    def set_valve_schedule(self, id: str, points: Iterable[Sequence[float]]) -> None:
        """Opening of a Valve or Turbine over time: (time s, % open) pairs, linear in between."""
        self._schedule("set_valve_schedule", "valve", id, points)

    def set_pump_schedule(self, id: str, points: Iterable[Sequence[float]]) -> None:
        """Commanded speed of a Pump over time: (time s, % of rated speed) pairs."""
        self._schedule("set_pump_schedule", "pump", id, points)

    def set_demand_schedule(self, id: str, points: Iterable[Sequence[float]]) -> None:
        """Demand of a Junction, InflowNode or OutflowNode over time: (time s, GPM) pairs."""
        self._schedule("set_demand_schedule", "demand", id, points)

    def set_head_schedule(self, id: str, points: Iterable[Sequence[float]]) -> None:
        """Head of a Tank or PressureBoundary over time: (time s, ft) pairs."""
        self._schedule("set_head_schedule", "head", id, points)

    def set_valve_curve(self, id: str, points: Iterable[Sequence[float]]) -> None:
        """A Valve's characteristic point by point: (opening %, Cv / Cv of the wide-open valve)
        pairs, openings increasing within 0-100, ratios within 0-1 not falling, ending at (100, 1);
        linear in between. Sets the valve's ``valve_characteristic`` to ``"curve"``."""
        node = self.nodes.get(id)
        if node is None or node.kind != "Valve":
            raise ValueError(f"set_valve_curve() needs the id of a Valve, got '{id}'")
        pts = []
        for k, point in enumerate(points):
            if len(point) != 2:
                raise ValueError(f"set_valve_curve() needs (opening %, Cv ratio) pairs for valve '{id}', entry {k} "
                                 f"is {point!r}")
            pts.append((float(point[0]), float(point[1])))
        # The compiled solver's own check, so that both refuse the same curves with the same words.
        probe = _moc.MOCSolver()
        probe.add_node(node.to_record())
        probe.set_valve_curve(id, pts)
        node.fields["valve_characteristic"] = "curve"
        self.valve_curves[id] = pts

    def valve_curve(self, id: str) -> list[tuple[float, float]]:
        """The (opening %, Cv ratio) points of a Valve's characteristic."""
        node = self.nodes.get(id)
        if node is None or node.kind != "Valve":
            raise ValueError(f"valve_curve() needs the id of a Valve, got '{id}'")
        name = str(node.get("valve_characteristic"))
        if name == "curve":
            if id not in self.valve_curves:
                raise ValueError(f"valve_curve() found no curve for valve '{id}', whose valve_characteristic is "
                                 f"'curve': give it with set_valve_curve()")
            return list(self.valve_curves[id])
        return [(float(s), float(r)) for s, r in _moc._valve_characteristic_curve(name)]

    def steady_valve_opening(self, id: str, flow_gpm: float, head_drop_ft: float) -> float:
        """The opening (% open) at which a Valve on the opening law loses ``head_drop_ft`` at
        ``flow_gpm`` under its own characteristic and ``loss_coeff_open``, so that the steady
        state a run starts from stays steady: set it as the valve's ``current_setting``. 100 when
        the wide-open valve already loses that much or more."""
        node = self.nodes.get(id)
        if node is None or node.kind != "Valve":
            raise ValueError(f"steady_valve_opening() needs the id of a Valve, got '{id}'")
        if node.number("design_head") > 0.0 and node.number("design_flow") > 0.0:
            raise ValueError(f"steady_valve_opening() needs a Valve on the opening law, but valve '{id}' has a "
                             f"design_head and design_flow")
        d_ft = max(node.number("diameter"), _MIN_DIAMETER_IN) / 12.0
        v = abs(flow_gpm) * _moc.GPM_TO_CFS / (math.pi * d_ft * d_ft / 4.0)
        k = 2.0 * _moc.G_FT_S2 * abs(head_drop_ft) / (v * v) if v > 0.0 else 0.0
        # K = (1 + K_open)/tau^2 - 1 solved for tau, the Cv ratio the curve must give.
        tau = math.sqrt((1.0 + node.number("loss_coeff_open")) / (1.0 + k))
        curve = self.valve_curve(id)
        if curve[0][0] > 0.0:
            curve.insert(0, (0.0, 0.0))
        if tau >= curve[-1][1]:
            return 100.0
        for (s1, r1), (s2, r2) in zip(curve, curve[1:]):
            if r1 <= tau < r2:
                return s1 + (s2 - s1) * (tau - r1) / (r2 - r1)
        return curve[0][0]

    def trip_pump(self, id: str, at: float = 0.0, restart: float | None = None) -> None:
        """The pump loses its power at time ``at`` (s) and runs down on its inertia (``inertia_wr2``)
        from the speed it has at that moment. Pumps may trip at different times, before or after
        any other event. With ``restart`` (s, after ``at``) the power comes back then, and the pump
        runs up again from the speed it has left along its ramp (``ramp_time``)."""
        node = self.nodes.get(id)
        if node is None or node.kind != "Pump":
            raise ValueError(f"trip_pump() needs the id of a Pump, got '{id}'")
        if not (math.isfinite(at) and at >= 0.0):
            raise ValueError(f"trip_pump() needs a finite time at or after 0 for '{id}', got {at!r}")
        if restart is not None and not (math.isfinite(restart) and restart > at):
            raise ValueError(f"trip_pump() needs a restart time after the trip at {at!r} s for '{id}', "
                             f"got {restart!r}")
        self.trips[id] = float(at)
        if restart is None:
            self.restarts.pop(id, None)
        else:
            self.restarts[id] = float(restart)

    def add_protection(self, device: str, node: str, **sizes: float) -> Node:
        """Puts surge protection at the junction ``node``, which becomes the device and keeps its
        id, elevation and pipes; the device starts at the node's steady head, so the steady state
        holds. ``device`` is ``"vessel"`` (``volume`` and ``gas_volume`` ft^3, the gas at the steady
        head; optional ``diameter`` of the connection, in, and ``polytropic_n``), ``"air_valve"``
        (``diameter`` in; optional ``air_release_diameter`` in), or ``"surge_tank"`` / ``"standpipe"``
        (``area`` ft^2, open to the air, its water surface at the steady head). A junction with a
        demand or an emitter, or that is a face of a device, is refused."""
        if device not in PROTECTION_DEVICES:
            raise _one_of("add_protection", "the device", device, tuple(PROTECTION_DEVICES))
        kind, keys = PROTECTION_DEVICES[device]
        old = self.nodes.get(node)
        if old is None or old.kind != "Junction":
            raise ValueError(f"add_protection() needs the id of a Junction for the {device}, got '{node}'"
                             + (f" (a {old.kind})" if old is not None else ""))
        if old.number("demand") != 0.0 or old.number("emitter_coefficient") != 0.0:
            raise ValueError(f"add_protection() needs a junction with no demand or emitter for the {device}, but "
                             f"'{node}' draws water: put the device at a junction beside it")
        faces = [n.id for n in self.nodes.values() if node in (n.get("upstream_node"), n.get("downstream_node"))]
        if faces:
            raise ValueError(f"add_protection() cannot put the {device} at '{node}': it is a face of "
                             f"'{faces[0]}'")
        known = [k for k, _, _ in keys]
        fields: dict[str, float | bool | str] = {"elevation": old.number("elevation"),
                                                 "head": self.steady_heads.get(node, old.number("head"))}
        for key, value in sizes.items():
            if key not in known:
                raise TypeError(f"add_protection() got an unknown size '{key}' for a {device}; expected "
                                + ", ".join(known))
            if isinstance(value, bool) or not isinstance(value, (int, float)) or not (
                    math.isfinite(value) and value > 0.0):
                raise ValueError(f"add_protection() needs a positive {key} for the {device} at '{node}', got "
                                 f"{value!r}")
        for key, field_name, required in keys:
            if key in sizes:
                fields[field_name] = (_units.to_us(_units.NODE_FIELDS[field_name], float(sizes[key]), self.units)
                                      if field_name in _units.NODE_FIELDS else float(sizes[key]))
            elif required:
                raise ValueError(f"add_protection() needs the {key} of the {device} at '{node}'")
        if device == "vessel" and not fields["gas_volume"] < fields["tank_volume"]:  # type: ignore[operator]
            raise ValueError(f"add_protection() needs the vessel at '{node}' to hold water: gas_volume "
                             f"{fields['gas_volume']!r} ft^3 is not below its volume {fields['tank_volume']!r} ft^3")
        checked = _checked_fields("add_protection", f"node '{node}'", fields, _NODE_DEFAULTS)
        _check_node("add_protection", node, kind, checked)
        self.nodes[node] = Node(node, kind, checked)
        self.steady_heads[node] = float(fields["head"])
        return self.nodes[node]

    def pump_inertia_estimate(self, id: str) -> float:
        """WR^2 (lb*ft^2; in an SI network kg*m^2, as its ``inertia_wr2`` is given) that Thorley's
        correlation gives the pump ``id`` and its motor, from its shaft power at the design point
        (design flow and head over its ``efficiency``) and its ``speed_rpm``; see
        ``tavro_moc.pump_inertia_estimate``."""
        node = self.nodes.get(id)
        if node is None or node.kind != "Pump":
            raise ValueError(f"pump_inertia_estimate() needs the id of a Pump, got '{id}'")
        efficiency = node.number("efficiency")
        power = (node.number("design_flow") * node.number("design_head") * _KW_PER_FT_GPM
                 / (efficiency if efficiency > 0.0 else 1.0))
        return _units.from_us("inertia", pump_inertia_estimate(power, node.number("speed_rpm")), self.units)

    def set_pump_suter_curve(self, id: str, points: Iterable[Sequence[float]]) -> None:
        """Complete characteristics of a Pump in Suter's form: (angle degrees, WH, WB) rows from 0 to
        360 degrees, used when the pump has ``pump_characteristic="curve"`` (see
        ``_tavro_moc.MOCSolver.set_pump_suter_curve``). Checked as the solver checks it."""
        node = self.nodes.get(id)
        if node is None or node.kind != "Pump":
            raise ValueError(f"set_pump_suter_curve() needs the id of a Pump, got '{id}'")
        rows: list[tuple[float, float, float]] = []
        for i, row in enumerate(points):
            try:
                angle, wh, wb = (float(x) for x in row)
            except (TypeError, ValueError):
                raise ValueError(f"set_pump_suter_curve() needs (angle, WH, WB) rows of numbers, but row {i} for "
                                 f"'{id}' is {row!r}") from None
            rows.append((angle, wh, wb))
        # The module's own checks, on a probe solver holding this pump alone.
        probe = _moc.MOCSolver()
        probe_node = _moc.NodeInput()
        probe_node.id, probe_node.type = id, "Pump"
        probe.add_node(probe_node)
        probe.set_pump_suter_curve(id, rows)
        self.pump_curves[id] = rows

    def set(self, id: str, **fields: float | bool | str) -> None:
        """Change fields of a node already added."""
        node = self.nodes.get(id)
        if node is None:
            raise ValueError(f"set() needs an existing node id, got '{id}'")
        checked = self._to_us(_units.NODE_FIELDS, _checked_fields("set", f"node '{id}'", fields, _NODE_DEFAULTS),
                              node.fields)
        _check_node("set", id, node.kind, {**node.fields, **checked})
        node.fields.update(checked)
        if "head" in checked and node.kind in _HEAD_KINDS:
            self.steady_heads[id] = node.number("head")

    def set_pipe(self, id: str, **fields: float | bool | str) -> None:
        """Change fields of a pipe already added, checked as add_pipe() checks them."""
        pipe = self.pipes.get(id)
        if pipe is None:
            raise ValueError(f"set_pipe() needs an existing pipe id, got '{id}'")
        checked = self._to_us(_units.PIPE_FIELDS, _checked_fields(
            "set_pipe", f"pipe '{id}'", self._pipe_names("set_pipe", f"pipe '{id}'", fields), _PIPE_DEFAULTS))
        for name in ("length", "diameter"):
            if name in checked and not float(checked[name]) > 0.0:
                raise ValueError(f"set_pipe() needs a positive {name} for pipe '{id}', got {checked[name]!r}")
        for name in ("wave_speed", "roughness"):
            if name in checked and float(checked[name]) < 0.0:
                raise ValueError(f"set_pipe() needs a non-negative {name} for pipe '{id}', got {checked[name]!r}")
        pipe.fields.update(checked)

    # --- description ------------------------------------------------------------------------

    def to_dict(self) -> dict[str, Any]:
        """The network as plain lists and dicts (str, float, bool): picklable and JSON-able.
        ``Network.from_dict`` builds it again."""
        return {
            "name": self.name,
            "units": self.units,
            "nodes": [[n.id, n.kind, dict(n.fields)] for n in self.nodes.values()],
            "pipes": [[p.id, p.from_node, p.to_node, dict(p.fields), p.stub] for p in self.pipes.values()],
            "rules": [[r.id, r.type, dict(r.fields)] for r in self.rules.values()],
            "schedules": {k: {i: [list(pt) for pt in pts] for i, pts in v.items()} for k, v in self.schedules.items()},
            "trips": dict(self.trips),
            "restarts": dict(self.restarts),
            "valve_curves": {i: [list(pt) for pt in pts] for i, pts in self.valve_curves.items()},
            "pump_curves": {i: [list(row) for row in rows] for i, rows in self.pump_curves.items()},
            "steady_heads": dict(self.steady_heads),
            "notes": list(self.notes),
            "coordinates": {k: list(xy) for k, xy in self.coordinates.items()},
            "source": self.source,
        }

    @classmethod
    def from_dict(cls, data: Mapping[str, Any]) -> Network:
        """The network of ``to_dict()``, with new copies of its records."""
        net = cls(data["name"], data.get("units", "US"))
        for node_id, kind, fields in data["nodes"]:
            net.nodes[node_id] = Node(node_id, kind, dict(fields))
        for pipe_id, a, b, fields, stub in data["pipes"]:
            net.pipes[pipe_id] = Pipe(pipe_id, a, b, dict(fields), stub)
        for rule_id, kind, fields in data["rules"]:
            net.rules[rule_id] = Rule(rule_id, kind, dict(fields))
        for what, by_id in data["schedules"].items():
            net.schedules[what] = {i: [(float(t), float(v)) for t, v in pts] for i, pts in by_id.items()}
        net.trips = dict(data["trips"])
        net.restarts = dict(data.get("restarts", {}))
        net.valve_curves = {i: [(float(s), float(r)) for s, r in pts] for i, pts in data.get("valve_curves", {}).items()}
        net.pump_curves = {i: [(float(a), float(h), float(b)) for a, h, b in rows]
                           for i, rows in data.get("pump_curves", {}).items()}
        net.steady_heads = dict(data["steady_heads"])
        net.notes = list(data["notes"])
        net.coordinates = {k: (float(x), float(y)) for k, (x, y) in data.get("coordinates", {}).items()}
        net.source = data.get("source")
        return net

    # --- queries ---------------------------------------------------------------------------

    def device_faces(self) -> dict[str, tuple[str, str]]:
        """Device id -> its (upstream, downstream) face nodes, for the devices joined between two."""
        faces = {}
        for n in self.nodes.values():
            up, down = n.fields.get("upstream_node", ""), n.fields.get("downstream_node", "")
            if isinstance(up, str) and isinstance(down, str) and up in self.nodes and down in self.nodes:
                faces[n.id] = (up, down)
        return faces

    def neighbours(self) -> dict[str, list[tuple[str, str]]]:
        """Node id -> list of (pipe id, node at the pipe's other end); a device joined between two
        nodes links them too, under its own id."""
        adj: dict[str, list[tuple[str, str]]] = {k: [] for k in self.nodes}
        for p in self.pipes.values():
            adj[p.from_node].append((p.id, p.to_node))
            adj[p.to_node].append((p.id, p.from_node))
        for did, (up, down) in self.device_faces().items():
            adj[up].append((did, down))
            adj[down].append((did, up))
        return adj

    def path(self, start: str, end: str) -> list[str]:
        """Node ids of the shortest path by pipe length from ``start`` to ``end``."""
        for n in (start, end):
            if n not in self.nodes:
                raise ValueError(f"path() needs existing node ids, got '{n}'")
        adj = self.neighbours()
        dist = {start: 0.0}
        back: dict[str, str] = {}
        queue = [(0.0, start)]
        while queue:
            d, n = heapq.heappop(queue)
            if n == end:
                break
            if d > dist[n]:
                continue
            for pid, other in adj[n]:
                nd = d + (self.pipes[pid].number("length") if pid in self.pipes else 0.0)  # a device: none
                if nd < dist.get(other, math.inf):
                    dist[other], back[other] = nd, n
                    heapq.heappush(queue, (nd, other))
        if end not in dist:
            raise ValueError(f"path() found no pipes from '{start}' to '{end}'")
        out = [end]
        while out[-1] != start:
            out.append(back[out[-1]])
        return out[::-1]

    def choose_dt(self, dt_max: float = DT_CAP, *, tolerance_pct: float = WAVE_SPEED_TOLERANCE_PCT,
                  dt_min: float | None = None) -> TimeStep:
        """The time step a run takes when it is given none: the largest one up to ``dt_max`` (s)
        at which every pipe's whole number of reaches keeps its wave speed within
        ``tolerance_pct`` per cent of the one asked for (surge tools commonly allow about 15 %).
        Short pipes set it: a 30 ft pipe at 4000 ft/s needs a step near 30/4000 s or a whole
        fraction of it. Half the step chosen fits as well (every reach count doubles), so a run
        can be checked by halving it. ``fits`` is false where no step down to ``dt_min``
        (default ``dt_max / 10``) fits; ``dt`` is then ``dt_max``. A pipe that even one reach
        would need a step below ``dt_min`` for, and where no step down to ``dt_min`` fits every
        pipe the fewest of the shortest, are left out and named in ``short_pipes``: their wave
        speeds change beyond the tolerance, which keeps the inertia of such a short column (what
        it mostly does) and changes only its small capacitance. Stub pipes are one reach at any
        step and set nothing."""
        records = [p.to_record(dt_max) for p in self.pipes.values() if not p.stub]
        choice = _moc._choose_dt(records, dt_max, tolerance_pct, dt_min)
        return TimeStep(dt=float(choice["dt"]), chosen=True, tolerance_pct=float(tolerance_pct),
                        largest_change_pct=float(choice["largest_change_pct"]),
                        largest_change_pipe=str(choice["largest_change_pipe"]),
                        governing_pipe=str(choice["governing_pipe"]),
                        governing_reaches=int(choice["governing_reaches"]), dt_cap=float(dt_max),
                        fits=bool(choice["fits"]), dt_floor=float(choice["dt_min"]),
                        short_pipes=tuple(choice["short_pipes"]),
                        short_largest_change_pct=float(choice["short_largest_change_pct"]))

    def _time_step(self, dt: float | None, tolerance_pct: float, *, cap: float = DT_CAP) -> TimeStep:
        """The step of a run: chosen when ``dt`` is None, else ``dt`` checked against the
        tolerance. A given ``dt`` whose grid changes wave speeds beyond it runs, but is told plainly:
        a DiscretisationWarning naming the pipes, and the run's ``time_step``."""
        if not (isinstance(tolerance_pct, (int, float)) and not isinstance(tolerance_pct, bool)
                and math.isfinite(tolerance_pct) and 0.0 < tolerance_pct < 100.0):
            raise ValueError(f"run() needs a wave_speed_tolerance_pct above 0 and below 100, got {tolerance_pct!r}")
        if dt is None:
            step = self.choose_dt(cap, tolerance_pct=tolerance_pct)
            if not step.fits:
                raise ValueError(
                    f"run() found no time step from {step.dt_floor:g} to {step.dt_cap:g} s at which every pipe "
                    f"keeps its wave speed within {tolerance_pct:g} %: at {step.dt_cap:g} s pipe "
                    f"'{step.largest_change_pipe}' changes by {step.largest_change_pct:.1f} %. Give dt and a larger "
                    f"wave_speed_tolerance_pct to accept that, or lengthen or merge the pipe")
            if step.short_pipes:
                warn(f"run() at dt {step.dt:.6g} s: {step.short_pipes_text()}", DiscretisationWarning)
            return step
        grid = self._discretisation_us(check_time_step("discretisation", dt))
        change = grid["wave_speed_change_pct"].abs()
        worst = str(change.idxmax()) if len(change) else ""
        largest = float(change.max()) if len(change) else 0.0
        step = TimeStep(dt=float(dt), chosen=False, tolerance_pct=float(tolerance_pct), largest_change_pct=largest,
                        largest_change_pipe=worst, fits=not largest > tolerance_pct * (1.0 + 1e-9))
        if not step.fits:
            over = grid.assign(change=change)[change > tolerance_pct].sort_values("change", ascending=False)
            f, speed = _units.factor("velocity", self.units), _units.label("velocity", self.units)
            named = ", ".join(f"'{pid}' {row['wave_speed_given'] * f:.0f} -> {row['wave_speed_grid'] * f:.0f} {speed} "
                              f"({row['wave_speed_change_pct']:+.1f} %, {int(row['reaches'])} "
                              f"{'reach' if row['reaches'] == 1 else 'reaches'})"
                              for pid, row in over.head(5).iterrows())
            more = f" and {len(over) - 5} more" if len(over) > 5 else ""
            fit = self.choose_dt(min(float(dt), DT_CAP), tolerance_pct=tolerance_pct)
            hint = (f"dt None chooses {fit.dt:.6g} s, which keeps every pipe within it" if fit.fits
                    else f"no step down to {fit.dt_floor:g} s keeps every pipe within it")
            warn(f"run() at dt {float(dt):g} s changes the wave speed of {len(over)} "
                 f"{'pipe' if len(over) == 1 else 'pipes'} by more than {tolerance_pct:g} %: {named}{more}; "
                 f"their travel times, and the surges they set, are not the pipes' own; {hint}",
                 DiscretisationWarning)
        return step

    def discretisation(self, dt: float) -> pd.DataFrame:
        """How the grid of a run at time step ``dt`` treats every pipe: reach count, wave speed
        before and after it is made whole (one reach crossed in exactly one step), its change
        in per cent, and the reach length, in the network's units (length_ft and reach_ft in ft,
        wave speeds in ft/s; in SI length_m, reach_m and m/s). Stub pipes are one reach long by
        construction."""
        grid = self._discretisation_us(check_time_step("discretisation", dt))
        if self.units == "US":
            return grid
        f = _units.factor("length", self.units)
        out = grid.rename(columns={"length_ft": "length_m", "reach_ft": "reach_m"})
        for name in ("length_m", "reach_m", "wave_speed_given", "wave_speed_grid"):
            out[name] = out[name] * f
        return out

    def _discretisation_us(self, dt: float) -> pd.DataFrame:
        """discretisation() in US units."""
        import pandas as pd

        s = _moc.MOCSolver()
        for node in self.nodes.values():
            s.add_node(node.to_record())
        for pipe in self.pipes.values():
            s.add_pipe(pipe.to_record(dt))
        grid = s.discretisation(dt)
        pipes = list(self.pipes.values())
        lengths = np.array([p.number("length") if not p.stub else p.free_wave_speed() * dt for p in pipes])
        reaches = np.asarray(grid["reaches"])
        return pd.DataFrame({
            "length_ft": lengths, "reaches": reaches, "wave_speed_given": grid["wave_speed_asked"],
            "wave_speed_grid": grid["wave_speed_used"], "wave_speed_change_pct": grid["wave_speed_change_pct"],
            "reach_ft": lengths / reaches, "stub": [p.stub for p in pipes],
        }, index=pd.Index(list(grid["pipe_ids"]), name="pipe"))

    def discretisation_report(self, dt: float) -> str:
        """A few lines on the grid at ``dt``: points, one-reach pipes, changed wave speeds."""
        d = self._discretisation_us(check_time_step("discretisation", dt))
        real = d[~d["stub"]]
        change = real["wave_speed_change_pct"].abs()
        lines = [
            f"grid at dt = {dt:g} s: {len(d)} pipes ({int(d['stub'].sum())} stubs), "
            f"{int((d['reaches'] + 1).sum())} points",
            f"  pipes of one reach: {int((real['reaches'] == 1).sum())}",
            f"  wave speed changed by more than 5 %: {int((change > 5).sum())}, by more than 25 %: "
            f"{int((change > 25).sum())} (largest {change.max() if len(change) else 0.0:.1f} %)",
        ]
        worst = real.assign(change=change).sort_values("change", ascending=False).head(5)
        for pid, row in worst[worst["change"] > 5].iterrows():
            f = _units.factor("length", self.units)
            lines.append(f"    {pid}: {row['length_ft'] * f:.1f} {_units.label('length', self.units)}, "
                         f"{row['wave_speed_given'] * f:.0f} -> {row['wave_speed_grid'] * f:.0f} "
                         f"{_units.label('velocity', self.units)}, {int(row['reaches'])} reaches")
        return "\n".join(lines)

    def summary(self) -> str:
        """Counts of nodes by kind, pipes and total pipe length."""
        kinds: dict[str, int] = {}
        for n in self.nodes.values():
            kinds[n.kind] = kinds.get(n.kind, 0) + 1
        length = sum(p.number("length") for p in self.pipes.values() if not p.stub)
        stubs = sum(p.stub for p in self.pipes.values())
        lines = [f"network {self.name or '(unnamed)'}: {len(self.nodes)} nodes, {len(self.pipes)} pipes "
                 f"({stubs} stubs), {_units.from_us('length', length, self.units):,.0f} "
                 f"{_units.label('length', self.units)} of pipe",
                 "  " + ", ".join(f"{k} {v}" for k, v in sorted(kinds.items()))]
        return "\n".join(lines)

    # --- running ---------------------------------------------------------------------------

    def solver(self, dt: float = 0.01) -> _moc.MOCSolver:
        """A compiled solver holding this network, its schedules, pump trips and rules, ready to
        run at ``dt``."""
        s = _moc.MOCSolver()
        for node in self.nodes.values():
            s.add_node(node.to_record())
        for pipe in self.pipes.values():
            s.add_pipe(pipe.to_record(dt))
        for rule in self.rules.values():
            s.add_control_rule(rule.to_record())
        setters = {"valve": s.set_valve_schedule, "pump": s.set_pump_schedule,
                   "demand": s.set_demand_schedule, "head": s.set_head_schedule}
        for what, by_id in self.schedules.items():
            for node_id, pts in by_id.items():
                setters[what](node_id, pts)
        for pump, at in self.trips.items():
            back = self.restarts.get(pump)
            s.set_pump_power_schedule(pump, [(at, 0.0)] if back is None else [(at, 0.0), (back, 1.0)])
        for valve, curve in self.valve_curves.items():
            s.set_valve_curve(valve, curve)
        for pump, rows in self.pump_curves.items():
            s.set_pump_suter_curve(pump, rows)
        return s

    def start_heads(self, dt: float = 0.01) -> dict[str, float]:
        """Head of every node at the start of a run at ``dt``, ft: the steady state the records
        carry, as the grid sees it (read from a solver that takes no step)."""
        s = _moc.MOCSolver()
        for node in self.nodes.values():
            s.add_node(node.to_record())
        for pipe in self.pipes.values():
            s.add_pipe(pipe.to_record(dt))
        for valve, curve in self.valve_curves.items():
            s.set_valve_curve(valve, curve)
        for pump, rows in self.pump_curves.items():
            s.set_pump_suter_curve(pump, rows)
        s.run(0.0, dt=dt, record_series=[], wave_speed_warning_pct=math.inf)
        return {str(k): float(v) for k, v in s._start_heads().items()}

    def _warn_of_pumps_without_inertia(self, duration: float) -> None:
        for pump, at in self.trips.items():
            node = self.nodes[pump]
            if at > duration or node.number("inertia_wr2") > 0.0:
                continue
            try:
                estimate = f"about {self.pump_inertia_estimate(pump):.3g} {_units.label('inertia', self.units)}"
            except ValueError:
                estimate = "an estimate once its design point and speed are given"
            warn(f"run(): pump '{pump}' trips at {at:g} s with no inertia (inertia_wr2 0), so it stops in "
                 f"the step its power goes; Thorley's correlation gives a pump and motor of its rating "
                 f"{estimate} (net.pump_inertia_estimate('{pump}')): set inertia_wr2 to the maker's "
                 f"figure or that", InertiaWarning)

    def run(self, duration: float, dt: float | None = None, *,
            cavitation_model: Literal["legacy", "dvcm"] = DEFAULT_CAVITATION_MODEL,
            p_vapor_psi: float = -14.0, k_bru: float = -1.0, threads: int | None = None,
            record_every: int = 1, progress: Callable[[float, float], object] | None = None,
            wave_speed_tolerance_pct: float = WAVE_SPEED_TOLERANCE_PCT, record: bool = True,
            p_vapor: float | None = None) -> Results:
        """Run a transient of ``duration`` seconds at time step ``dt`` from the steady state and
        return its Results. Without ``dt`` the step is chosen from the network (``choose_dt``, up
        to the duration); a given ``dt`` at which the grid changes some pipe's wave speed by more
        than ``wave_speed_tolerance_pct`` runs with a DiscretisationWarning naming the pipes and
        the step that would keep them. ``Results.time_step`` says which step was taken and why.
        ``cavitation_model`` is ``"dvcm"`` (discrete vapour cavities, the
        default) or ``"legacy"`` (heads held at the vapour line); ``k_bru`` is the unsteady-friction coefficient
        (-1 derives it from the Reynolds number, 0 is steady friction only). ``threads`` sets the
        solver's thread count where the compiled solver has one (None leaves its default).
        ``record_every`` keeps every k-th step of the series (the envelopes always see every
        step); ``progress(time, total_time)`` is called a few times a second while it runs.
        ``record=False`` records no series: the Results keep the envelopes and the steady heads
        (what a sweep's summary needs) in a fraction of the memory.

        ``p_vapor`` gives the vapour pressure (gauge) in the network's units instead of
        ``p_vapor_psi`` (in an SI network, m of water: -14 psi is -9.857 m). The Results are in
        the network's ``units``.

        A run of no length, a ``dt`` longer than ``duration`` and a ``p_vapor_psi`` below absolute
        zero are refused with a ValueError. (The compiled solver's own ``run`` takes any vapour
        pressure: a very low one switches its vapour limits off, as for a comparison with a model
        that has no cavitation.)"""
        from tavro_moc.results import Results

        if cavitation_model not in CAVITATION_MODELS:
            raise _one_of("run", "the cavitation model", cavitation_model, tuple(CAVITATION_MODELS))
        if dt is None:
            duration = check_duration("run", duration)
        else:
            duration, dt = check_run_times("run", duration, dt)
        if p_vapor is not None:
            if isinstance(p_vapor, bool) or not isinstance(p_vapor, (int, float)):
                raise ValueError(f"run() needs a number or None for p_vapor, got {p_vapor!r}")
            p_vapor_psi = _units.to_us("pressure", float(p_vapor), self.units)
        p_vapor_psi = check_vapour_pressure("run", p_vapor_psi)
        step = self._time_step(dt, wave_speed_tolerance_pct, cap=min(DT_CAP, duration))
        dt = step.dt
        self._warn_of_pumps_without_inertia(duration)
        solver = self.solver(dt)
        if threads is not None and hasattr(solver, "set_threads"):
            solver.set_threads(int(threads))
        # The solver's own warnings (cavities in pipes, say) are told once each, at the caller's line.
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            raw = solver.run(float(duration), dt=float(dt), p_vapor_psi=float(p_vapor_psi), k_bru=float(k_bru),
                             cavitation_model=CAVITATION_MODELS[cavitation_model], record_every=int(record_every),
                             record_series=None if record else [], progress=progress,
                             wave_speed_warning_pct=math.inf)  # told above, by _time_step
        pass_on(caught)
        return Results(self, raw, dt=float(dt), vapour_head=p_vapor_psi * _moc.PSI_TO_FT,
                       envelopes=solver.get_envelopes(), cavitation_model=cavitation_model, time_step=step,
                       steady_heads=solver._start_heads(), units=self.units)
