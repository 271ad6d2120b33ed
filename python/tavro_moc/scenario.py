"""Scenarios: the events of a run and the changes of a study, in one type that a single run, a
sweep and the command line all take.

A Scenario is read from TOML (``Scenario.load(path)``, ``Scenario.from_toml(text)``) or from a
dict of the same tables (``Scenario.from_dict``); ``to_dict`` gives that dict back. Its TOML form::

    name = "trip PU1 with a vessel"   # optional for a single run; a sweep needs one per scenario
    demand_factor = 1.3         # optional: the steady state solved again at scaled demands
    wave_speed_factor = 1.1     # optional: on every pipe's wave speed

    [run]                       # optional; the command line's options win
    duration = 20.0             # s
    dt = 0.005                  # s
    cavitation_model = "dvcm"   # or "legacy"

    [fields]                    # optional: fields of nodes and pipes, as Network.set/set_pipe take them
    PU1 = { inertia_wr2 = 50.0 }
    P7 = { roughness = 90.0 }

    [[valve]]                   # opening of a Valve or Turbine, % open
    id = "V-TOWN"
    schedule = [[1.0, 100.0], [4.0, 0.0]]

    [[valve]]                   # or: closes linearly from its steady opening
    id = "V2"
    close = [1.0, 4.0]          # start and end, s
    characteristic = "butterfly"  # optional: the Valve's valve_characteristic
    loss_coeff_open = 0.3       # optional: K of the wide-open valve
    # curve = [[0.0, 0.0], [50.0, 0.2], [100.0, 1.0]]  # with characteristic = "curve":
    #                           # (opening %, Cv ratio) points

    [[pump_trip]]               # power lost at `at`; the pump runs down on its inertia
    id = "PU1"
    at = 0.0                    # s, any time: pumps may trip apart, before or after other events
    inertia_wr2 = 60.0          # lb*ft^2, optional
    restart = 20.0              # s, optional: power back, the pump runs up along its ramp

    [[check_valve]]             # how a swing check closes: reverse velocity at closure
    id = "CV1"                  # V_R = A * (dV/dt)^B; A = 0 (the default) shuts on the reversal
    reverse_velocity_a = 0.3    # ft/s at 1 ft/s^2
    reverse_velocity_b = 0.9

    [[vessel]]                  # surge protection put at a junction with no demand, starting
    node = "J7"                 # at the node's steady head: a hydropneumatic vessel,
    volume = 200.0              # ft^3
    gas_volume = 100.0          # ft^3 at the steady head; optional diameter (in), polytropic_n

    [[air_valve]]               # an air valve: diameter (in), optional air_release_diameter (in)
    node = "HIGH"
    diameter = 4.0

    [[surge_tank]]              # an open surge tank (or [[standpipe]]): area (ft^2)
    node = "J9"
    area = 50.0

    [[pump]]                    # commanded speed, % of rated
    id = "PU2"
    schedule = [[0.0, 100.0], [10.0, 50.0]]
    characteristic = "curve"    # optional: the Pump's pump_characteristic ("" or "simple", "curve")
    # suter_curve = [[0.0, -0.55, -0.43], ...]  # with "curve": complete characteristics,
    #                           # [angle degrees, WH, WB] rows from 0 to 360 (set_pump_suter_curve)

    [[demand]]                  # demand of a junction, GPM
    id = "J3"
    schedule = [[0.0, 50.0], [0.5, 400.0]]

    [[head]]                    # head of a tank or pressure boundary, ft
    id = "RES"
    schedule = [[0.0, 300.0], [5.0, 290.0]]

Each valve takes one schedule or one close (or neither, when its table only gives its
characteristic), each pump one schedule (or none, when its table only gives its characteristic)
and one trip, each check valve one closure law, each junction one
protection device. A dict may also give events by id, as sweeps have long written them; each
stands for the table beside it::

    "valve_schedules": {"V1": [(1.0, 100.0), (4.0, 0.0)]}   # [[valve]] id, schedule
    "valve_closures": {"V2": (1.0, 5.0)}                     # [[valve]] id, close
    "pump_schedules", "demand_schedules", "head_schedules"   # [[pump]], [[demand]], [[head]]
    "power_off": {"PU1": 0.0}                                # [[pump_trip]] id, at
    "protection": {"J7": {"device": "vessel", "volume": 200.0, "gas_volume": 100.0}}  # [[vessel]]

Errors name the file and line where there is one, the scenario, the table and the key, and the
nearest valid key for an unknown one.
"""

from __future__ import annotations

import difflib
import json
import math
import re
import reprlib
import tomllib
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from tavro_moc.network import CAVITATION_MODELS, PROTECTION_DEVICES, Network

__all__ = ["Scenario", "ScenarioError", "apply_scenario", "load_scenario", "parse_scenario"]

# The scenario vocabulary, written once: every table of events with its keys (the first names what
# it acts on), the run settings, and the single values of a study.
_TABLES: dict[str, tuple[str, ...]] = {
    "valve": ("id", "schedule", "close", "characteristic", "loss_coeff_open", "curve"),
    "pump_trip": ("id", "at", "inertia_wr2", "restart"),
    "check_valve": ("id", "reverse_velocity_a", "reverse_velocity_b"),
    **{d: ("node", *(k for k, _, _ in sizes)) for d, (_, sizes) in PROTECTION_DEVICES.items()},
    "pump": ("id", "schedule", "characteristic", "suter_curve"),
    "demand": ("id", "schedule"),
    "head": ("id", "schedule"),
}
_RUN_KEYS = ("duration", "dt", "cavitation_model")
_FACTORS = ("demand_factor", "wave_speed_factor")
# A sweep's older keys: each gives events by id, and stands for a table and its key.
_BY_ID: dict[str, tuple[str, str]] = {
    "valve_schedules": ("valve", "schedule"), "pump_schedules": ("pump", "schedule"),
    "demand_schedules": ("demand", "schedule"), "head_schedules": ("head", "schedule"),
    "valve_closures": ("valve", "close"), "power_off": ("pump_trip", "at"),
}
KEYS: tuple[str, ...] = ("name", *_FACTORS, "run", "fields", *_TABLES, *_BY_ID, "protection")


class ScenarioError(ValueError):
    """A scenario that cannot be used; the message names the file, line, scenario, table and key."""


# Values in messages are shown short: a file may hold arrays nested hundreds deep.
_SHORT = reprlib.Repr(maxlevel=3, maxlist=6, maxdict=6, maxstring=60, maxother=60)


def shown(value: Any) -> str:
    """A value as an error message shows it: its repr, cut short where it is long or deep."""
    return _SHORT.repr(value)


def suggest(key: str, known: Sequence[str]) -> str:
    """`` (did you mean 'x'?)`` for the nearest of ``known``, or nothing."""
    close = difflib.get_close_matches(key, list(known), n=1)
    return f" (did you mean '{close[0]}'?)" if close else ""


def number(value: Any, where: str) -> float:
    """A finite number, or a ScenarioError at ``where``."""
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise ScenarioError(f"{where}: needs a finite number, got {shown(value)}")
    return float(value)


def seconds(value: Any, where: str) -> float:
    """A positive finite time, s: the duration or time step of a run."""
    t = number(value, where)
    if not t > 0.0:
        raise ScenarioError(f"{where}: needs a positive number of seconds, got {shown(value)}")
    return t


def _pairs(value: Any, where: str, what: str) -> list[tuple[float, float]]:
    if isinstance(value, (str, bytes)) or not isinstance(value, Sequence) or not value:
        raise ScenarioError(f"{where}: needs a list of [{what}] pairs, got {shown(value)}")
    out = []
    for p in value:
        if isinstance(p, (str, bytes)) or not isinstance(p, Sequence) or len(p) != 2:
            raise ScenarioError(f"{where}: needs [{what}] pairs, got {shown(p)}")
        out.append((number(p[0], where), number(p[1], where)))
    return out


def _by_id(value: Any, where: str) -> Mapping[str, Any]:
    if not isinstance(value, Mapping) or not all(isinstance(k, str) for k in value):
        raise ScenarioError(f"{where}: needs a dict keyed by node or pipe id, got {shown(value)}")
    return value


@dataclass
class Scenario:
    """Events to apply to a network, the changes of a study, and run settings that the command
    line may override. Build it with ``from_dict``, ``from_toml`` or ``load``; ``to_dict`` gives
    its dict form, which ``from_dict`` reads back to an equal Scenario, and ``to_toml`` its TOML
    form."""

    name: str = ""
    schedules: dict[str, dict[str, list[tuple[float, float]]]] = field(default_factory=dict)
    trips: dict[str, float] = field(default_factory=dict)
    restarts: dict[str, float] = field(default_factory=dict)
    inertia: dict[str, float] = field(default_factory=dict)
    closures: dict[str, tuple[float, float]] = field(default_factory=dict)
    check_valves: dict[str, dict[str, float]] = field(default_factory=dict)  # id -> fields to set
    protection: dict[str, tuple[str, dict[str, float]]] = field(default_factory=dict)  # junction -> device, sizes
    valve_fields: dict[str, dict[str, str | float]] = field(default_factory=dict)  # characteristic, K open
    valve_curves: dict[str, list[tuple[float, float]]] = field(default_factory=dict)
    pump_characteristics: dict[str, str] = field(default_factory=dict)  # pump id -> its pump_characteristic
    pump_curves: dict[str, list[tuple[float, float, float]]] = field(default_factory=dict)  # Suter rows
    fields: dict[str, dict[str, float | bool | str]] = field(default_factory=dict)  # node or pipe id -> fields
    demand_factor: float = 1.0
    wave_speed_factor: float = 1.0
    run: dict[str, Any] = field(default_factory=dict)
    source: str | None = field(default="<scenario>", compare=False)
    _lines: dict[tuple[str, int, str], int] = field(default_factory=dict, repr=False, compare=False)
    # (table, id) -> where its event came from: ("table", index) or ("key", a sweep's key)
    _origins: dict[tuple[str, str], tuple[str, Any]] = field(default_factory=dict, repr=False, compare=False)

    # --- reading ------------------------------------------------------------------------------

    @classmethod
    def from_dict(cls, data: Mapping[str, Any], *, source: str | None = None,
                  lines: Mapping[tuple[str, int, str], int] | None = None) -> Scenario:
        """A Scenario from its dict form (the TOML tables as Python values, or a sweep's keys);
        ``source`` names it in messages (and ``lines`` the lines of its keys, where it was read
        from a file)."""
        return _read(data, cls(source=source, _lines=dict(lines or {})))

    @classmethod
    def from_toml(cls, text: str, source: str = "<scenario>") -> Scenario:
        """A Scenario from TOML text; errors name ``source`` and the line."""
        return _read(read_toml(text, source), cls(source=source, _lines=line_numbers(text)))

    @classmethod
    def load(cls, path: str | Path) -> Scenario:
        """A Scenario read from a TOML file."""
        path = Path(path)
        return cls.from_toml(read_text(path, "scenario"), str(path))

    def to_dict(self) -> dict[str, Any]:
        """The dict form: plain lists, dicts, floats and strings, as TOML would hold them."""
        out: dict[str, Any] = {}
        if self.name:
            out["name"] = self.name
        for key in _FACTORS:
            if getattr(self, key) != 1.0:
                out[key] = getattr(self, key)
        if self.run:
            out["run"] = dict(self.run)
        if self.fields:
            out["fields"] = {i: dict(f) for i, f in self.fields.items()}
        tables: dict[str, dict[str, dict[str, Any]]] = {}

        def table(section: str, node_id: str) -> dict[str, Any]:
            return tables.setdefault(section, {}).setdefault(node_id, {"id": node_id})

        for what, by_id in self.schedules.items():
            for node_id, pts in by_id.items():
                table(what, node_id)["schedule"] = [list(p) for p in pts]
        for valve, (t1, t2) in self.closures.items():
            table("valve", valve)["close"] = [t1, t2]
        for valve, given in self.valve_fields.items():
            t = table("valve", valve)
            if "valve_characteristic" in given:
                t["characteristic"] = given["valve_characteristic"]
            if "loss_coeff_open" in given:
                t["loss_coeff_open"] = given["loss_coeff_open"]
            if valve in self.valve_curves:
                t["curve"] = [list(p) for p in self.valve_curves[valve]]
        for pump, name in self.pump_characteristics.items():
            table("pump", pump)["characteristic"] = name
            if pump in self.pump_curves:
                table("pump", pump)["suter_curve"] = [list(row) for row in self.pump_curves[pump]]
        for pump, at in self.trips.items():
            t = table("pump_trip", pump)
            t["at"] = at
            if pump in self.inertia:
                t["inertia_wr2"] = self.inertia[pump]
            if pump in self.restarts:
                t["restart"] = self.restarts[pump]
        for valve, law in self.check_valves.items():
            table("check_valve", valve).update(law)
        for node_id, (device, sizes) in self.protection.items():
            tables.setdefault(device, {})[node_id] = {"node": node_id, **sizes}
        for section in _TABLES:  # in the vocabulary's order
            if section in tables:
                out[section] = list(tables[section].values())
        return out

    def to_toml(self) -> str:
        """The TOML form, as a run file holds it: ``from_toml`` reads it back to an equal
        Scenario."""
        d = self.to_dict()
        lines = [f"{_toml_key(k)} = {_toml_value(d[k])}" for k in ("name", *_FACTORS) if k in d]
        if "run" in d:
            lines += ["", "[run]"] + [f"{_toml_key(k)} = {_toml_value(v)}" for k, v in d["run"].items()]
        if "fields" in d:
            lines += ["", "[fields]"]
            for item, given in d["fields"].items():
                inline = ", ".join(f"{_toml_key(k)} = {_toml_value(v)}" for k, v in given.items())
                lines.append(f"{_toml_key(item)} = {{ {inline} }}")
        for section in _TABLES:
            for entry in d.get(section, []):
                lines += ["", f"[[{section}]]"] + [f"{_toml_key(k)} = {_toml_value(v)}" for k, v in entry.items()]
        return "\n".join(lines).lstrip("\n") + "\n"

    # --- messages -----------------------------------------------------------------------------

    def _label(self, line: int | None, *parts: str) -> str:
        head = f"{self.source}{f' line {line}' if line else ''}" if self.source else ""
        body = ", ".join([*([f"scenario '{self.name}'"] if self.name else []), *(p for p in parts if p)])
        return f"{head}: {body}" if head and body else head or body

    def _error(self, line: int | None, message: str) -> ScenarioError:
        """A message at the scenario itself (and the line, where known)."""
        at = self._label(line)
        return ScenarioError(f"{at}: {message}" if at else message)

    def where(self, section: str, index: int, key: str) -> str:
        """Where a key of a table is: file and line where known, the scenario, the table, the key."""
        line = (self._lines.get((section, index, key)) or self._lines.get((section, index, ""))
                or self._lines.get(("", 0, section)))
        table = "" if section == "" else "[run]" if section == "run" else f"[[{section}]] #{index + 1}"
        return self._label(line, table, f"key '{key}'")

    def _key(self, key: str) -> str:
        """Where a single value of the scenario is (a factor, the fields)."""
        return self.where("", 0, key) if ("", 0, key) in self._lines else self._label(
            self._lines.get((key, 0, "")), f"key '{key}'")

    def _event(self, section: str, node_id: str, key: str = "id") -> str:
        """Where the event of ``section`` for ``node_id`` was given: its table and key, or the
        sweep's key that gave it."""
        kind, value = self._origins.get((section, node_id), ("key", section))
        if kind == "table":
            return self.where(section, value, key)
        return self._key(value)

    def _earlier(self, section: str, node_id: str, key: str) -> str:
        kind, value = self._origins[(section, node_id)]
        if kind == "key":
            return f"key '{value}'"
        line = self._lines.get((section, value, key)) or self._lines.get((section, value, ""))
        return f"[[{section}]] #{value + 1}" + (f" line {line}" if line else "")

    # --- applying -----------------------------------------------------------------------------

    def apply(self, net: Network) -> None:
        """Changes ``net`` in place: its steady state at the demand factor, the fields, the
        protection devices, the valves' characteristics and check valves' laws, the wave speeds,
        then the schedules, closures and pump trips. ``apply_scenario`` leaves the network as it
        is and returns a new one."""
        if self.demand_factor != 1.0:
            try:
                scaled = _at_demand_factor(net, self.demand_factor)
            except (ValueError, RuntimeError) as err:
                raise ScenarioError(f"{self._key('demand_factor')}: {err}") from err
            vars(net).update(vars(scaled))
        for item_id, changes in self.fields.items():
            try:
                if item_id in net.nodes and item_id in net.pipes:
                    raise ValueError(f"'{item_id}' names both a node and a pipe")
                if item_id in net.nodes:
                    net.set(item_id, **changes)
                elif item_id in net.pipes:
                    net.set_pipe(item_id, **changes)
                else:
                    raise ValueError(f"no node or pipe '{item_id}' in the network")
            except (ValueError, TypeError) as err:
                raise ScenarioError(f"{self._key('fields')}: {err}") from err
        for node_id, (device, sizes) in self.protection.items():
            try:
                net.add_protection(device, node_id, **sizes)
            except (ValueError, TypeError) as err:
                raise ScenarioError(f"{self._event(device, node_id, 'node')}: {err}") from err
        for valve, given in self.valve_fields.items():
            if valve not in net.nodes:
                raise ScenarioError(f"{self._event('valve', valve)}: no node '{valve}' in the network")
            keys = {"valve_characteristic": "characteristic", "loss_coeff_open": "loss_coeff_open"}
            for name, value in given.items():
                key = "curve" if valve in self.valve_curves and name == "valve_characteristic" else keys[name]
                try:
                    net.set(valve, **{name: value})
                    if key == "curve":
                        net.set_valve_curve(valve, self.valve_curves[valve])
                except (ValueError, TypeError) as err:
                    raise ScenarioError(f"{self._event('valve', valve, key)}: {err}") from err
        for pump, name in self.pump_characteristics.items():
            key = "suter_curve" if pump in self.pump_curves else "characteristic"
            try:
                if pump in self.pump_curves:
                    net.set_pump_suter_curve(pump, self.pump_curves[pump])
                net.set(pump, pump_characteristic=name)
            except (ValueError, TypeError) as err:
                raise ScenarioError(f"{self._event('pump', pump, key)}: {err}") from err
        for valve, law in self.check_valves.items():
            node = net.nodes.get(valve)
            try:
                if node is None or node.kind != "CheckValve":
                    raise ValueError(f"needs the id of a CheckValve, got '{valve}'")
                net.set(valve, **law)
            except ValueError as err:
                raise ScenarioError(f"{self._event('check_valve', valve)}: {err}") from err
        if self.wave_speed_factor != 1.0:
            for pipe in net.pipes.values():
                if not pipe.stub:
                    pipe.fields["wave_speed"] = pipe.free_wave_speed() * self.wave_speed_factor
        setters = {"valve": net.set_valve_schedule, "pump": net.set_pump_schedule,
                   "demand": net.set_demand_schedule, "head": net.set_head_schedule}
        for what, by_id in self.schedules.items():
            for node_id, pts in by_id.items():
                try:
                    setters[what](node_id, pts)
                except ValueError as err:
                    raise ScenarioError(f"{self._event(what, node_id)}: {err}") from err
        for valve, (t1, t2) in self.closures.items():
            node = net.nodes.get(valve)
            try:
                if node is None or node.kind not in ("Valve", "Turbine"):
                    raise ValueError(f"needs the id of a Valve or Turbine, got '{valve}'")
                # A closure starts from the valve's steady opening, not from wide open.
                net.set_valve_schedule(valve, [(t1, node.number("current_setting")), (t2, 0.0)])
            except ValueError as err:
                raise ScenarioError(f"{self._event('valve', valve)}: {err}") from err
        for pump, at in self.trips.items():
            try:
                net.trip_pump(pump, at, self.restarts.get(pump))
                if pump in self.inertia:
                    net.set(pump, inertia_wr2=self.inertia[pump])
            except (ValueError, TypeError) as err:
                raise ScenarioError(f"{self._event('pump_trip', pump)}: {err}") from err


def _toml_key(key: str) -> str:
    """A TOML key: bare where it may be, else a quoted string."""
    return key if re.fullmatch(r"[A-Za-z0-9_-]+", key) else _toml_value(key)


def _toml_value(value: Any) -> str:
    """A TOML value of the dict form: a string, bool, number or list of them."""
    if isinstance(value, str):
        return json.dumps(value, ensure_ascii=False)  # a JSON string is a TOML basic string
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float)):
        return repr(value) if math.isfinite(value) else ("nan" if math.isnan(value) else
                                                         "inf" if value > 0 else "-inf")
    if isinstance(value, (list, tuple)):
        return "[" + ", ".join(_toml_value(v) for v in value) + "]"
    raise TypeError(f"to_toml() cannot write {value!r}")


def apply_scenario(network: Network, scenario: Scenario | Mapping[str, Any]) -> Network:
    """A new Network: ``network`` with the scenario's changes and events (``Scenario.apply``);
    ``network`` is left as it is. ``scenario`` is a Scenario or its dict form; errors name the
    scenario and the key."""
    sc = scenario if isinstance(scenario, Scenario) else Scenario.from_dict(scenario)
    net = Network.from_dict(network.to_dict())
    sc.apply(net)
    return net


# --- the steady state at other demands --------------------------------------------------------------


def _at_demand_factor(net: Network, factor: float) -> Network:
    """``net`` at its steady state for demands scaled by ``factor``, solved again from its file."""
    from tavro_moc.epanet import records_token

    source = net.source
    if source is None:
        raise ValueError("needs a network read from an EPANET file (read_inp), whose steady state it solves "
                         "again at the scaled demands")
    if records_token(net) != source["records"]:
        raise ValueError("needs a network whose nodes, pipes and rules are as read_inp read them; give changes "
                         "of fields as the scenario's 'fields'")
    scaled = _read_again(source, factor)
    scaled.schedules = {k: dict(v) for k, v in net.schedules.items()}
    scaled.trips = dict(net.trips)
    scaled.restarts = dict(net.restarts)
    scaled.valve_curves = dict(net.valve_curves)
    scaled.pump_curves = dict(net.pump_curves)
    return scaled


_READ_CACHE: dict[tuple[str, float], dict[str, Any]] = {}


def _read_again(source: dict[str, Any], factor: float) -> Network:
    """read_inp_again, kept per process for the last few (file, factor) pairs: a sweep's worker
    solves each steady state once."""
    from tavro_moc.epanet import read_inp_again

    key = (source["records"], factor)
    if key not in _READ_CACHE:
        if len(_READ_CACHE) >= 8:
            _READ_CACHE.pop(next(iter(_READ_CACHE)))
        _READ_CACHE[key] = read_inp_again(source, factor).to_dict()
    return Network.from_dict(_READ_CACHE[key])


# --- the reader -----------------------------------------------------------------------------------


def line_numbers(text: str) -> dict[tuple[str, int, str], int]:
    """(section, index of the table, key) -> line number, for the error messages; keys before any
    table are under section ''. A table inside an array of tables (``[[scenario.valve]]``) is
    under ``scenario#<index>.valve``, counted afresh in each of its parents."""
    out: dict[tuple[str, int, str], int] = {}
    counts: dict[str, int] = {}
    section, index = "", 0
    for n, line in enumerate(text.splitlines(), start=1):
        header = re.match(r"\s*(\[\[?)\s*([A-Za-z0-9_\-.]+)\s*\]\]?", line)
        if header:
            parent, _, name = header.group(2).rpartition(".")
            section = f"{parent}#{counts.get(parent, 0)}.{name}" if parent else name
            if header.group(1) == "[[":
                index = counts[section] = counts.get(section, -1) + 1
            else:
                index = 0
            out[(section, index, "")] = n
            continue
        key = re.match(r"\s*([A-Za-z0-9_\-]+)\s*=", line)
        if key:
            out.setdefault((section, index, key.group(1)), n)
    return out


def lines_within(lines: dict[tuple[str, int, str], int], section: str,
                 index: int) -> dict[tuple[str, int, str], int]:
    """The line numbers of one table of an array (a sweep's ``[[scenario]]``), as those of a file
    of its own."""
    inner = f"{section}#{index}."
    out = {("", 0, key): n for (s, i, key), n in lines.items() if s == section and i == index and key}
    out.update({(s[len(inner):], i, key): n for (s, i, key), n in lines.items() if s.startswith(inner)})
    return out


def read_text(path: Path, what: str) -> str:
    """The text of a scenario file; a ScenarioError naming it where it cannot be read."""
    try:
        return path.read_text(encoding="utf-8")
    except OSError as err:
        raise ScenarioError(f"cannot read the {what} '{path}': {err.strerror}") from err
    except UnicodeDecodeError as err:
        raise ScenarioError(f"cannot read the {what} '{path}': not UTF-8 text ({err.reason} at byte "
                            f"{err.start})") from err


def read_toml(text: str, source: str) -> dict[str, Any]:
    """The tables of a TOML text; a ScenarioError naming ``source`` where it cannot be read."""
    try:
        return tomllib.loads(text)
    except tomllib.TOMLDecodeError as err:
        raise ScenarioError(f"{source}: {err}") from err
    except RecursionError as err:
        raise ScenarioError(f"{source}: arrays or tables nested too deeply to read") from err


def _read(data: Mapping[str, Any], sc: Scenario) -> Scenario:
    if not isinstance(data, Mapping):
        raise sc._error(None, f"a scenario needs a dict of tables, got {shown(data)}")
    name = data.get("name", "")
    if not isinstance(name, str):
        raise ScenarioError(f"{sc._key('name')}: needs a str, got {shown(name)}")
    sc.name = name
    for key, value in data.items():
        if key == "name":
            continue
        if not isinstance(key, str) or key not in KEYS:
            if (str(key), 0, "") in sc._lines:  # a TOML table of its own: [key] or [[key]]
                hint = (": it belongs in a sweep's file (tavro-moc sweep, load_scenarios)"
                        if key in ("scenario", "every_pump_trip", "closure_grid") else
                        f"{suggest(str(key), KEYS)}; expected " + ", ".join(KEYS))
                raise sc._error(sc._lines[(str(key), 0, "")], f"unknown table [{key}]{hint}")
            raise ScenarioError(f"{sc._key(str(key))}: unknown key{suggest(str(key), KEYS)}; expected "
                                + ", ".join(KEYS))
        if key == "run":
            if not isinstance(value, Mapping):
                raise sc._error(None, "[run] must be a table")
            _read_run(sc, value)
        elif key in _FACTORS:
            f = number(value, sc._key(key))
            if not (f > 0.0 if key == "wave_speed_factor" else f >= 0.0):
                raise ScenarioError(f"{sc._key(key)}: needs a {'positive' if key == 'wave_speed_factor' else 'non-negative'}"
                                    f" factor, got {shown(value)}")
            setattr(sc, key, f)
        elif key == "fields":
            for i, changes in _by_id(value, sc._key(key)).items():
                if not isinstance(changes, Mapping) or not all(isinstance(f, str) for f in changes):
                    raise ScenarioError(f"{sc._key(key)}, id '{i}': needs a dict of field names to values, got "
                                        f"{shown(changes)}")
                sc.fields.setdefault(i, {}).update(changes)
        elif key in _TABLES:
            if not (isinstance(value, list) and all(isinstance(t, Mapping) for t in value)):
                raise sc._error(None, f"{key} must be given as [[{key}]] tables")
            for k, table in enumerate(value):
                for given in table:
                    if given not in _TABLES[key]:
                        raise ScenarioError(f"{sc.where(key, k, str(given))}: unknown key"
                                            f"{suggest(str(given), _TABLES[key])}; expected " + ", ".join(_TABLES[key]))
                _read_table(sc, key, table, ("table", k), lambda what, k=k, key=key: sc.where(key, k, what))
        elif key == "protection":
            where = sc._key(key)
            for i, device in _by_id(value, where).items():
                if not isinstance(device, Mapping) or not isinstance(device.get("device"), str):
                    raise ScenarioError(f"{where}, id '{i}': needs a dict with the device ("
                                        + ", ".join(PROTECTION_DEVICES) + f") and its sizes, got {shown(device)}")
                if i in sc.protection:
                    raise ScenarioError(f"{where}, id '{i}': '{i}' already has a protection device")
                # The device and its sizes are checked where they are put, by Network.add_protection.
                sc.protection[i] = (device["device"], {str(k): number(v, f"{where}, id '{i}', size '{k}'")
                                                       for k, v in device.items() if k != "device"})
                sc._origins[(device["device"], i)] = ("key", key)
        else:
            section, inner = _BY_ID[key]
            where = sc._key(key)
            for i, v in _by_id(value, where).items():
                _read_table(sc, section, {"id": i, inner: v}, ("key", key),
                            lambda what, i=i, where=where: f"{where}, id '{i}'")
    return sc


def _read_run(sc: Scenario, table: Mapping[str, Any]) -> None:
    for key in table:
        if key not in _RUN_KEYS:
            raise ScenarioError(f"{sc.where('run', 0, str(key))}: unknown key{suggest(str(key), _RUN_KEYS)}; "
                                "expected " + ", ".join(_RUN_KEYS))
    for key in ("duration", "dt"):
        if key in table:
            sc.run[key] = seconds(table[key], sc.where("run", 0, key))
    if "cavitation_model" in table:
        if table["cavitation_model"] not in CAVITATION_MODELS:
            raise ScenarioError(f"{sc.where('run', 0, 'cavitation_model')}: expected "
                                + " or ".join(CAVITATION_MODELS))
        sc.run["cavitation_model"] = table["cavitation_model"]


def _read_table(sc: Scenario, section: str, table: Mapping[str, Any], origin: tuple[str, Any],
                where: Any) -> None:
    """One table of events (or the event a sweep's key gives by id); ``where(key)`` names a key."""
    if section in PROTECTION_DEVICES:
        if not isinstance(table.get("node"), str):
            raise ScenarioError(f"{where('node')}: needs the id of a junction as a string")
        node_id = table["node"]
        if node_id in sc.protection:
            raise ScenarioError(f"{where('node')}: '{node_id}' already has a protection device")
        sizes = {key: number(value, where(key)) for key, value in table.items() if key != "node"}
        sc.protection[node_id] = (section, sizes)
        sc._origins[(section, node_id)] = origin
        return
    if not isinstance(table.get("id"), str):
        raise ScenarioError(f"{where('id')}: needs the id of a node as a string")
    node_id = table["id"]
    if (section, node_id) in sc._origins:
        # One event per device and kind: a second would silently replace the first.
        key = "id" if section != "valve" else "close" if "close" in table else "schedule"
        earlier, its_key = (("a trip", "id") if section == "pump_trip" else
                            ("a closure law", "id") if section == "check_valve" else
                            ("a close", "close") if node_id in sc.closures else (f"a {section} schedule", "schedule"))
        raise ScenarioError(f"{where(key)}: '{node_id}' already has {earlier} in "
                            f"{sc._earlier(section, node_id, its_key)}")
    if section == "pump_trip":
        at = number(table.get("at", 0.0), where("at"))
        if at < 0.0:
            raise ScenarioError(f"{where('at')}: needs a time at or after 0, got {shown(table.get('at'))}")
        if "restart" in table:
            back = number(table["restart"], where("restart"))
            if not back > at:
                raise ScenarioError(f"{where('restart')}: needs a restart after the trip at {shown(at)} s, got "
                                    f"{shown(back)}")
            sc.restarts[node_id] = back
        if "inertia_wr2" in table:
            inertia = number(table["inertia_wr2"], where("inertia_wr2"))
            if inertia < 0.0:
                raise ScenarioError(f"{where('inertia_wr2')}: needs a non-negative inertia, lb*ft^2, got "
                                    f"{shown(inertia)}")
            sc.inertia[node_id] = inertia
        sc.trips[node_id] = at
    elif section == "check_valve":
        law = {}
        for key in ("reverse_velocity_a", "reverse_velocity_b"):
            if key in table:
                law[key] = number(table[key], where(key))
                if law[key] < 0.0:
                    raise ScenarioError(f"{where(key)}: needs a non-negative number, got {shown(law[key])}")
        if not law:
            raise ScenarioError(f"{where('id')}: needs reverse_velocity_a or reverse_velocity_b")
        sc.check_valves[node_id] = law
    elif section == "valve" and "close" in table:
        close = table["close"]
        if "schedule" in table:
            raise ScenarioError(f"{where('close')}: give either schedule or close, not both")
        if isinstance(close, (str, bytes)) or not isinstance(close, Sequence) or len(close) != 2:
            raise ScenarioError(f"{where('close')}: needs [start, end] times, got {shown(close)}")
        t1, t2 = number(close[0], where("close")), number(close[1], where("close"))
        if not (t1 >= 0.0 and t2 > t1):
            raise ScenarioError(f"{where('close')}: needs 0 <= start < end, got {shown(close)}")
        _valve_characteristic(sc, table, node_id, where)
        sc.closures[node_id] = (t1, t2)
    elif section == "valve" and "schedule" not in table:
        _valve_characteristic(sc, table, node_id, where)
        if node_id not in sc.valve_fields:
            raise ScenarioError(f"{where('id')}: needs a schedule, a close or a characteristic")
    elif section == "pump" and "schedule" not in table:
        _pump_characteristic(sc, table, node_id, where)
        if node_id not in sc.pump_characteristics:
            raise ScenarioError(f"{where('id')}: needs a schedule or a characteristic")
    else:
        if section == "valve":
            _valve_characteristic(sc, table, node_id, where)
        if section == "pump":
            _pump_characteristic(sc, table, node_id, where)
        sc.schedules.setdefault(section, {})[node_id] = _pairs(table.get("schedule"), where("schedule"), "time, value")
    sc._origins[(section, node_id)] = origin


def _valve_characteristic(sc: Scenario, table: Mapping[str, Any], valve: str, where: Any) -> None:
    """The characteristic, wide-open loss and curve a [[valve]] table gives its valve."""
    given: dict[str, str | float] = {}
    if "characteristic" in table:
        if not isinstance(table["characteristic"], str):
            raise ScenarioError(f"{where('characteristic')}: needs the name of a characteristic as a string, got "
                                f"{shown(table['characteristic'])}")
        given["valve_characteristic"] = table["characteristic"]
    if "loss_coeff_open" in table:
        given["loss_coeff_open"] = number(table["loss_coeff_open"], where("loss_coeff_open"))
    if "curve" in table:
        if given.get("valve_characteristic", "curve") != "curve":
            raise ScenarioError(f"{where('curve')}: a curve needs characteristic = \"curve\", got "
                                f"{shown(given['valve_characteristic'])}")
        sc.valve_curves[valve] = _pairs(table["curve"], where("curve"), "opening %, Cv ratio")
        given["valve_characteristic"] = "curve"
    if given:
        sc.valve_fields[valve] = given


def _pump_characteristic(sc: Scenario, table: Mapping[str, Any], pump: str, where: Any) -> None:
    """The characteristic (the Pump's pump_characteristic) and the complete characteristics in
    Suter's form that a [[pump]] table gives its pump."""
    law = table.get("characteristic", "curve" if "suter_curve" in table else None)
    if law is None:
        return
    if not isinstance(law, str):
        raise ScenarioError(f"{where('characteristic')}: needs the name of a characteristic as a string, got "
                            f"{shown(law)}")
    if "suter_curve" in table:
        if law != "curve":
            raise ScenarioError(f"{where('suter_curve')}: a suter_curve needs characteristic = \"curve\", got "
                                f"{shown(law)}")
        rows = table["suter_curve"]
        if isinstance(rows, (str, bytes)) or not isinstance(rows, Sequence) or not all(
                isinstance(r, Sequence) and not isinstance(r, (str, bytes)) and len(r) == 3 for r in rows):
            raise ScenarioError(f"{where('suter_curve')}: needs a list of [angle degrees, WH, WB] rows, got "
                                f"{shown(rows)}")
        sc.pump_curves[pump] = [(number(a, where("suter_curve")), number(h, where("suter_curve")),
                                 number(b, where("suter_curve"))) for a, h, b in rows]
    sc.pump_characteristics[pump] = law


# --- the former names ---------------------------------------------------------------------------------


def load_scenario(path: str | Path) -> Scenario:
    """Reads a scenario TOML file: ``Scenario.load``."""
    return Scenario.load(path)


def parse_scenario(text: str, source: str = "<scenario>") -> Scenario:
    """Reads a scenario from TOML text; ``source`` names it in messages: ``Scenario.from_toml``."""
    return Scenario.from_toml(text, source)
