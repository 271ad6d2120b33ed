"""Property-based fuzzing of the module: random small networks of every node kind, schedules, rules,
setter calls and run arguments, with 0, negatives, NaN, infinities, 1e300, 1e-300 and repeated,
empty, NUL and non-UTF-8 ids among the values.

Each example is played by a child process (fuzz_worker.py) under an address-space limit and a
timeout. Properties: the child neither crashes nor hangs; no run returns a non-finite sample; every
failure is an exception of its documented type whose message names the offender.

TAVRO_FUZZ_EXAMPLES sets the number of examples (default 300, played in a fixed order; more are
drawn at random, for a long session), TAVRO_FUZZ_TIMEOUT the seconds one example may take (30).
TAVRO_FUZZ_MODULE_DIR plays them against another build of the module, such as the one built with
AddressSanitizer and UndefinedBehaviorSanitizer, whose runtimes TAVRO_FUZZ_PRELOAD names (see
CMakeLists.txt).
"""

from __future__ import annotations

import json
import math
import os
import re
import selectors
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

WORKER = Path(__file__).with_name("fuzz_worker.py")
EXAMPLES = int(os.environ.get("TAVRO_FUZZ_EXAMPLES", "300"))
TIMEOUT_S = float(os.environ.get("TAVRO_FUZZ_TIMEOUT", "30"))

KINDS = ["Junction", "Tank", "PressureBoundary", "AirValve", "CheckValve", "PRV", "PSV", "PBV", "Valve",
         "Turbine", "Pump", "Standpipe", "HydropneumaticTank", "InflowNode", "OutflowNode"]
BAD_KINDS = ["Pumpp", "junction", "", "Tank\x00junk"]
SPECIAL = [0.0, -0.0, -1.0, math.nan, math.inf, -math.inf, 1e300, -1e300, 1e-300]
# Ids from a small pool, so that repeats are common; bytes are given to the module as bytes.
IDS = ["A", "B", "C", "D", "", "A\x00x", "\u00e9", {"bytes": "ff41"}, {"bytes": "42"}]


# --- the child process ------------------------------------------------------------------------------


class Worker:
    """The child that plays scenarios; restarted after a crash or a hang."""

    def __init__(self) -> None:
        self.proc: subprocess.Popen | None = None
        self.stderr = tempfile.TemporaryFile()

    def start(self) -> None:
        env = dict(os.environ, OPENBLAS_NUM_THREADS="1", PYTHONPATH=str(WORKER.parent))
        if os.environ.get("TAVRO_FUZZ_PRELOAD"):
            env["LD_PRELOAD"] = os.environ["TAVRO_FUZZ_PRELOAD"]
            env["TAVRO_FUZZ_NO_AS_LIMIT"] = "1"  # the sanitizer maps terabytes of shadow memory
        self.stderr.seek(0)
        self.stderr.truncate()
        self.proc = subprocess.Popen([sys.executable, str(WORKER)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.stderr, env=env, text=True, encoding="utf-8")
        module = json.loads(self._read_line(60.0))["ready"]
        wanted = os.environ.get("TAVRO_FUZZ_MODULE_DIR")
        assert not wanted or Path(module).parent.samefile(wanted), f"the child loaded {module}, not a build in {wanted}"

    def _stderr_tail(self) -> str:
        """What the child wrote last, from the start of a sanitizer report or a traceback."""
        self.stderr.seek(0)
        text = self.stderr.read().decode("utf-8", "replace")
        starts = [text.find(m) for m in ("ERROR: AddressSanitizer", "runtime error:", "Traceback", "Fatal Python")]
        start = min([i for i in starts if i >= 0], default=max(len(text) - 4000, 0))
        return text[max(start - 200, 0):][:6000]

    def _read_line(self, timeout: float) -> str:
        with selectors.DefaultSelector() as sel:
            sel.register(self.proc.stdout, selectors.EVENT_READ)
            if not sel.select(timeout):
                self.stop()
                raise AssertionError(f"the child hung for more than {timeout} s")
        line = self.proc.stdout.readline()
        if not line:
            code = self.proc.wait()
            tail = self._stderr_tail()
            self.stop()
            raise AssertionError(f"the child crashed with exit status {code}:\n{tail}")
        return line

    def play(self, scenario: dict) -> list[dict]:
        if self.proc is None:
            self.start()
        self.proc.stdin.write(json.dumps(scenario) + "\n")
        self.proc.stdin.flush()
        return json.loads(self._read_line(TIMEOUT_S))["log"]

    def stop(self) -> None:
        if self.proc is not None:
            self.proc.kill()
            self.proc.wait()
            self.proc.stdin.close()
            self.proc.stdout.close()
            self.proc = None


@pytest.fixture(scope="module")
def worker():
    w = Worker()
    yield w
    w.stop()
    w.stderr.close()


# --- strategies -------------------------------------------------------------------------------------
#
# Every choice has a tame form (plausible values, known words, ids that name nodes) and a wild one
# (the special values, unknown words, the whole id pool). A scenario is tame, wild, or tame with
# a wild choice here and there, so that many examples run and step and many others are refused.

TAME, SPICED, WILD = "tame", "spiced", "wild"


class Choices:
    def __init__(self, draw, mode: str) -> None:
        self.draw, self.mode = draw, mode

    def __call__(self, tame: st.SearchStrategy, wild: st.SearchStrategy):
        if self.mode == TAME:
            return self.draw(tame)
        if self.mode == WILD:
            return self.draw(st.one_of(tame, wild))
        return self.draw(st.one_of(*[tame] * 12, wild))

    def number(self, low: float, high: float, *typical: float) -> float:
        plausible = st.floats(low, high, allow_nan=False)
        if typical:
            plausible = st.one_of(st.sampled_from(typical), plausible)
        return self(plausible, st.sampled_from(SPECIAL))

    def fields(self, table: dict) -> dict:
        names = self.draw(st.lists(st.sampled_from(sorted(table)), unique=True, max_size=len(table)))
        return {name: table[name](self) for name in names}


def num(low: float, high: float, *typical: float):
    return lambda c: c.number(low, high, *typical)


def flag(c: Choices) -> bool:
    return c.draw(st.booleans())


NODE_FIELDS = {
    "elevation": num(-20.0, 50.0),
    "head": num(50.0, 300.0),
    "level": num(0.0, 100.0),
    "max_level": num(0.0, 40.0),
    "demand": num(-500.0, 500.0, 0.0),
    "current_speed": num(0.0, 120.0, 0.0, 100.0),
    "has_power": flag,
    "inertia_wr2": num(0.0, 100.0, 0.0),
    "speed_rpm": num(500.0, 3600.0),
    "efficiency": num(0.1, 1.0),
    "ramp_time": num(0.0, 10.0, 0.0),
    "current_setting": num(0.0, 100.0, 0.0, 100.0),
    "design_head": num(0.0, 200.0),
    "design_flow": num(0.0, 3000.0),
    "diameter": num(1.0, 24.0),
    "air_release_head": num(0.0, 20.0),
    "air_release_diameter": num(0.1, 2.0),
    "design_velocity": num(0.0, 20.0),
    "tank_area": num(0.5, 100.0),
    "gas_volume": num(0.0, 50.0),
    "tank_volume": num(1.0, 100.0),
    "polytropic_n": num(1.0, 1.4),
    "loss_coeff_in": num(0.1, 1.0),
    "loss_coeff_out": num(0.1, 1.0),
    "closure_time": num(0.0, 1.0),
    "flipped": flag,
}
PIPE_FIELDS = {
    "length": num(10.0, 3000.0),
    "diameter": num(2.0, 36.0),
    "roughness": num(60.0, 150.0),
    "minor_loss": num(0.0, 10.0),
    "flow_gpm": num(-3000.0, 3000.0, 0.0),
    "wall_thickness": num(0.1, 2.0),
    "youngs_modulus": num(1e5, 3e7, 0.0),
    "poissons_ratio": num(0.0, 0.5),
}
VALUE_SETTERS = ["set_valve_setting", "set_pump_speed", "set_pump_command_speed", "set_node_demand", "set_node_head"]
SCHEDULES = ["set_valve_schedule", "set_pump_schedule", "set_demand_schedule", "set_head_schedule"]
GETTERS = ["get_node_head", "get_node_pressure", "get_node_gas_volume", "get_node_tank_flow_gpm"]


@st.composite
def scenarios(draw) -> dict:
    c = Choices(draw, draw(st.sampled_from([TAME, TAME, SPICED, SPICED, WILD])))
    count = draw(st.integers(1, 5))
    # Tame node ids are distinct; any id may come from the whole pool.
    tame_ids = draw(st.permutations(["A", "B", "C", "D", "E"]))[:count]
    nodes = [{"id": c(st.just(tame_ids[k]), st.sampled_from(IDS)),
              "type": c(st.sampled_from(KINDS), st.sampled_from(BAD_KINDS)),
              "fields": c.fields(NODE_FIELDS)} for k in range(count)]
    node_id = st.sampled_from([n["id"] for n in nodes])
    def an_id():
        return c(node_id, st.sampled_from(IDS))

    pipes = [{"id": c(st.just(f"P{k}"), st.sampled_from(IDS)), "from": an_id(), "to": an_id(),
              "fields": c.fields(PIPE_FIELDS)} for k in range(draw(st.integers(0, 5)))]
    pipe_id = st.sampled_from([p["id"] for p in pipes] or [""])
    rule_fields = {
        "monitored_node": lambda c: an_id(),
        "controlled_node": lambda c: an_id(),
        "monitored_pipe": lambda c: c(pipe_id, st.sampled_from(IDS)),
        "monitored_quantity": lambda c: c(st.sampled_from(["pressure", "head", "level", "flow"]),
                                          st.sampled_from(["Pressure", "", "flow\x00"])),
        "condition": lambda c: c(st.sampled_from(["lt", "gt"]), st.just("le")),
        "action": lambda c: c(st.sampled_from(["fill", "drain"]), st.just("Fill")),
        "threshold": num(-100.0, 300.0),
        "target": num(-10.0, 300.0),
        "deadband": num(0.0, 50.0),
        "kp": num(-2.0, 2.0),
        "ki": num(-1.0, 1.0),
        "kd": num(-1.0, 1.0),
    }
    rules = [{"id": c(st.just(f"R{k}"), st.sampled_from(IDS)), "type": c(st.integers(0, 3), st.sampled_from([4, -1])),
              "fields": c.fields(rule_fields)} for k in range(draw(st.integers(0, 3)))]

    def a_call() -> list:
        op = draw(st.sampled_from(VALUE_SETTERS + SCHEDULES + GETTERS + ["set_pump_power", "set_generator_connected",
                                                                         "set_node_type", "set_cavitation_model",
                                                                         "clear_control_rules"]))
        if op in VALUE_SETTERS:
            return [op, an_id(), c.number(-10.0, 300.0)]
        if op in SCHEDULES:
            times = sorted(draw(st.lists(st.floats(0.0, 1.0), min_size=1, max_size=4, unique=True)))
            points = [[c(st.just(t), st.sampled_from(SPECIAL)), c.number(-10.0, 150.0)] for t in times]
            return [op, an_id(), c(st.just(points), st.permutations(points).map(list))]
        if op in GETTERS:
            return [op, an_id()]
        if op in ("set_pump_power", "set_generator_connected"):
            return [op, an_id(), draw(st.booleans())]
        if op == "set_node_type":
            return [op, an_id(), c(st.sampled_from(KINDS), st.sampled_from(BAD_KINDS))]
        if op == "set_cavitation_model":
            return [op, c(st.sampled_from([0, 1]), st.sampled_from([2, -1]))]
        return [op]

    calls = [a_call() for _ in range(draw(st.integers(0, 6)))]

    def a_run() -> dict:
        return {
            "total_time": c(st.sampled_from([0.03, 0.1, 0.25]), st.sampled_from([0.0, -1.0, math.nan, math.inf, 1e300,
                                                                                      1e-300])),
            "dt": c(st.sampled_from([0.01, 0.02, 0.005]), st.sampled_from([0.0, -0.01, math.nan, math.inf, 1e300,
                                                                           1e-300])),
            "p_vapor_psi": c.number(-14.7, 0.0, -14.0),
            "usf_tau": c.number(0.01, 2.0, 0.5),
            "k_bru": c.number(0.0, 0.2, -1.0, 0.0),
            "cavitation_model": c(st.sampled_from([None, ("enum", 0), ("enum", 1)]),
                                  st.sampled_from([("enum", 2), ("raw", 1), ("raw", "DVCM")])),
        }

    runs = [a_run() for _ in range(draw(st.integers(1, 2)))]
    return {"nodes": nodes, "pipes": pipes, "rules": rules, "calls": calls, "runs": runs}


# --- properties ---------------------------------------------------------------------------------------


def shown(x) -> str:
    """An id as a message shows it: bytes that are not UTF-8 as backslash escapes."""
    if isinstance(x, dict):
        return bytes.fromhex(x["bytes"]).decode("utf-8", "backslashreplace")
    return x


RUN_ARGUMENT_MESSAGES = {
    "Timestep dt must be strictly positive",
    "Total simulation time must be non-negative",
    "Filter time constant usf_tau must be strictly positive",
}
NUMERICAL = re.compile(r"(Numerical instability: NaN/Inf detected in [a-z ]+|Non-physical state: [A-Za-z ]+) for "
                       r"(node|pipe) '(.*)'", re.S)
OP_NAMES = {"set_generator_connected": "set_pump_power"}


def check_failure(entry: dict, scenario: dict) -> str | None:
    """What is wrong with a failed step: its exception type, or a message that names no offender."""
    op, exc, msg = entry["op"], entry["exc"], entry["msg"]
    ids = {shown(x["id"]) for part in ("nodes", "pipes", "rules") for x in scenario[part]}
    ids |= {shown(p[end]) for p in scenario["pipes"] for end in ("from", "to")}
    ids |= {shown(v) for r in scenario["rules"] for k, v in r["fields"].items() if k.startswith("monitored_")
            or k == "controlled_node"}
    if op == "NodeInput.type":
        return None if exc == "ValueError" and msg == "Unknown node type: " + entry["name"] else "type"
    if op == "run":
        if exc == "ValueError":
            if msg in RUN_ARGUMENT_MESSAGES:
                return None
            named = (msg.startswith("run() cannot take ") or any(f"'{i}'" in msg for i in ids)
                     or any(f"requires a finite {arg}, got" in msg for arg in ("p_vapor_psi", "k_bru"))
                     or "requires cavitation_model to be one of" in msg)
            return None if msg.startswith("run() ") and named else "message"
        if exc == "RuntimeError":
            if msg.startswith("run() requires cavitation_model to be a CavitationModel"):
                return None
            m = NUMERICAL.fullmatch(msg)
            return None if m and m.group(3) in ids else "message"
        if exc == "MemoryError":
            return None if msg.startswith("run() needs ") and "available" in msg else "message"
        return "type"
    if exc != "ValueError":
        return "type"
    name = OP_NAMES.get(op, op)
    if op.startswith("get_"):
        return None if msg == "Node not found: " + shown(entry["id"]) else "message"
    if not msg.startswith(name + "() "):
        return "message"
    if op == "set_cavitation_model":
        return None if msg.endswith(f"got {entry['model']}") else "message"
    if "schedule point" in msg or "strictly increasing schedule times" in msg:
        return None
    return None if f"'{shown(entry['id'])}'" in msg else "message"


def check_log(log: list[dict], scenario: dict) -> None:
    for entry in log:
        if entry["ok"]:
            value = entry.get("value")
            if entry["op"] == "run":
                assert not value["bad"], f"run returned non-finite or misshapen series: {value['bad']}"
            elif entry.get("after_run"):
                assert isinstance(value, float), f"{entry['op']} returned {value!r} after a run"
        else:
            problem = check_failure(entry, scenario)
            assert problem is None, f"{entry['op']} failed with a wrong {problem}: {entry['exc']}: {entry['msg']!r}"


# --- the fuzzer and the examples it found -------------------------------------------------------------


@settings(max_examples=EXAMPLES, deadline=None, derandomize=EXAMPLES <= 300,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.function_scoped_fixture])
@given(scenario=scenarios())
def test_fuzzed_scenario_fails_only_with_documented_exceptions(worker, scenario):
    log = worker.play(scenario)
    for entry in log:
        if entry["op"] == "run":  # shown by --hypothesis-show-statistics
            event("run " + ("stepped" if entry["ok"] and entry["value"]["steps"] else "ran no step" if entry["ok"]
                            else "raised " + entry["exc"]))
    check_log(log, scenario)


def _two_tanks(**pipe_fields) -> dict:
    return {
        "nodes": [{"id": "A", "type": "Tank", "fields": {}}, {"id": "B", "type": "Tank", "fields": {}}],
        "pipes": [{"id": "P", "from": "A", "to": "B", "fields": pipe_fields}],
        "rules": [], "calls": [],
        "runs": [{"total_time": 0.05, "dt": 0.01, "p_vapor_psi": -14.0, "usf_tau": 0.5, "k_bru": -1.0,
                  "cavitation_model": None}],
    }


def _with(base: dict, **parts) -> dict:
    return {**base, **parts}


# Examples that found faults; each failed, crashed or ran silently before the fault was mended.
REGRESSIONS = {
    # A lone NaN schedule time passed registration and made evaluation read before the points.
    "schedule_with_one_nan_time": _with(
        _two_tanks(), nodes=[{"id": "A", "type": "Tank", "fields": {}}, {"id": "B", "type": "Tank", "fields": {}},
                             {"id": "V", "type": "Valve", "fields": {}}],
        calls=[["set_valve_schedule", "V", [[math.nan, 50.0]]]]),
    # Non-finite setter values and schedule values ran as a trip or a fully open valve.
    "nan_pump_speed_and_infinite_valve_schedule": _with(
        _two_tanks(), nodes=[{"id": "A", "type": "Tank", "fields": {}}, {"id": "B", "type": "Tank", "fields": {}},
                             {"id": "U", "type": "Pump", "fields": {}}, {"id": "V", "type": "Valve", "fields": {}}],
        calls=[["set_pump_speed", "U", math.nan], ["set_valve_schedule", "V", [[0.0, math.inf]]],
               ["set_pump_schedule", "U", [[0.0, math.nan]]]]),
    # A NaN elevation gave NaN pressures in every sample; a huge head and elevation overflow.
    "non_finite_and_overflowing_elevation": _with(
        _two_tanks(), nodes=[{"id": "A", "type": "Tank", "fields": {"elevation": math.nan}},
                             {"id": "B", "type": "Tank", "fields": {"head": 1.7e308, "elevation": -1.7e308}}]),
    # Rule words outside the vocabulary and a NaN gain ran as a different rule.
    "unknown_rule_words_and_nan_gain": _with(
        _two_tanks(), rules=[{"id": "R", "type": 0, "fields": {"condition": "le"}},
                             {"id": "S", "type": 2, "fields": {"kp": math.nan}},
                             {"id": "T", "type": 7, "fields": {}}]),
    # An unknown kind name turned a tank into a junction; messages stopped at a NUL.
    "kind_names_with_typo_and_nul": _with(
        _two_tanks(), nodes=[{"id": "A\x00x", "type": "Tank\x00junk", "fields": {}},
                             {"id": "A", "type": "Tank", "fields": {}}, {"id": "B", "type": "Tank", "fields": {}}],
        calls=[["set_node_type", "A", "Pumpp"], ["get_node_head", "A\x00x"]]),
    # An id that is not UTF-8 failed only after the run, when the results were built.
    "id_that_is_not_utf8": _with(
        _two_tanks(), nodes=[{"id": "A", "type": "Tank", "fields": {}}, {"id": "B", "type": "Tank", "fields": {}},
                             {"id": {"bytes": "ff41"}, "type": "Junction", "fields": {}}]),
    # A model given as a name was an unreadable cast error; one out of range ran as neither model.
    "cavitation_model_as_name_and_out_of_range": _with(
        _two_tanks(), calls=[["set_cavitation_model", 2]],
        runs=[{"total_time": 0.05, "dt": 0.01, "p_vapor_psi": -14.0, "usf_tau": 0.5, "k_bru": -1.0,
               "cavitation_model": ("raw", "DVCM")},
              {"total_time": 0.05, "dt": 0.01, "p_vapor_psi": -14.0, "usf_tau": 0.5, "k_bru": -1.0,
               "cavitation_model": ("enum", 5)}]),
    # A wall so soft that the grid needs 9.9e8 reaches: it filled memory before a bare bad_alloc.
    "grid_larger_than_memory": _two_tanks(length=5000.0, youngs_modulus=1e-7),
    # A NaN vapour pressure never flagged cavitation.
    "nan_vapour_pressure": _with(
        _two_tanks(), runs=[{"total_time": 0.05, "dt": 0.01, "p_vapor_psi": math.nan, "usf_tau": 0.5, "k_bru": -1.0,
                             "cavitation_model": None}]),
}


@pytest.mark.parametrize("scenario", list(REGRESSIONS.values()), ids=list(REGRESSIONS))
def test_example_that_found_a_fault_fails_cleanly(worker, scenario):
    log = worker.play(scenario)
    check_log(log, scenario)
    assert not all(e["ok"] for e in log), "the fault is no longer refused"
