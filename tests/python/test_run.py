"""run(): arguments, step counts, the network checks, the stability checks and the result dictionary."""

from __future__ import annotations

import gc
import json
import math
import re
import subprocess
import sys
import weakref
from pathlib import Path

import numpy as np
import pytest

import _tavro_moc as moc
from network import Net

RESULT_KEYS = [
    "time",
    "node_head",
    "node_pressure",
    "node_cavitation",
    "node_cavity_volume",
    "node_cavity_active",
    "node_cavity_collapse_flag",
    "node_cavity_collapse_count",
    "pipe_flow_gpm",
    "valve_position",
    "valve_velocity",
    "valve_setting",
    "pump_speed",
    "turbine_speed",
]
INT_SERIES = {"node_cavitation", "node_cavity_active", "node_cavity_collapse_flag", "node_cavity_collapse_count"}
NODE_SERIES = ["node_head", "node_pressure", "node_cavitation", "node_cavity_volume", "node_cavity_active",
               "node_cavity_collapse_flag", "node_cavity_collapse_count"]
DEVICE_KINDS = ["Valve", "Turbine", "Pump", "PRV", "PSV", "PBV", "CheckValve", "Standpipe"]


def all_arrays(result: dict):
    """(key, id, array) for every array of a result."""
    yield "time", None, result["time"]
    for key in RESULT_KEYS[1:]:
        for node_id, arr in result[key].items():
            yield key, node_id, arr


def _build_line(net: Net) -> Net:
    """Tank -> 1000 ft pipe -> Junction -> 600 ft pipe -> Tank, at rest until the junction's
    300 GPM demand starts a transient in the first step."""
    net.node("T1", "Tank", head=200.0)
    net.node("J", "Junction", head=200.0, demand=300.0)
    net.node("T2", "Tank", head=200.0)
    net.pipe("P1", "T1", "J", length=1000.0, diameter=12.0)
    net.pipe("P2", "J", "T2", length=600.0, diameter=12.0)
    return net


@pytest.fixture
def line(net: Net) -> Net:
    return _build_line(net)


@pytest.fixture
def zoo(net: Net) -> Net:
    """A pipe between two tanks and one isolated node of each device kind."""
    net.node("T1", "Tank", head=120.0)
    net.node("T2", "Tank", head=120.0)
    net.pipe("P1", "T1", "T2", length=500.0)
    for kind in DEVICE_KINDS:
        net.node(kind.lower(), kind)
    return net


@pytest.fixture
def suction(net: Net) -> Net:
    """A dead-end junction whose demand pulse pulls it to vapour pressure at t = 0."""
    net.node("T", "Tank", head=50.0)
    net.node("J", "Junction", head=50.0)
    net.pipe("P", "T", "J", length=1000.0, diameter=12.0)
    net.solver.set_demand_schedule("J", [(0.0, 500.0), (0.1, 500.0), (0.11, 0.0)])
    return net


# --- step count and sample times ---------------------------------------------------------------


@pytest.mark.parametrize(
    ("total_time", "steps"),
    [(0.07, 8), (1.005, 101), (1.0, 100), (0.01, 1)],
    ids=["quotient_just_above_7", "1.005s", "1s_exact", "one_step"],
)
def test_step_count_is_the_ceiling_of_total_time_over_dt(line: Net, total_time, steps):
    r = line.run(total_time)
    np.testing.assert_array_equal(r["time"], np.arange(1, steps + 1) * 0.01)
    for key, node_id, arr in all_arrays(r):
        assert arr.shape == (steps,), (key, node_id)
    assert r["pump_speed"] == {} and r["turbine_speed"] == {}  # no machines, keys still there


def test_zero_total_time_runs_no_step_but_lists_every_series(zoo: Net):
    r = zoo.run(0.0)
    assert r["time"].shape == (0,) and r["time"].dtype == np.float64
    node_ids = ["T1", "T2"] + [k.lower() for k in DEVICE_KINDS]
    for key in NODE_SERIES:
        assert sorted(r[key]) == sorted(node_ids), key
        assert all(arr.shape == (0,) for arr in r[key].values())
    assert list(r["pipe_flow_gpm"]) == ["P1"]
    assert list(r["pump_speed"]) == ["pump"] and r["pump_speed"]["pump"].shape == (0,)
    assert list(r["turbine_speed"]) == ["turbine"]
    assert r["valve_position"] == {} and r["valve_velocity"] == {} and r["valve_setting"] == {}


def test_valve_series_appear_with_the_first_step(zoo: Net):
    r = zoo.run(0.02)
    node_ids = {"T1", "T2"} | {k.lower() for k in DEVICE_KINDS}
    assert set(r["valve_position"]) == node_ids
    assert set(r["valve_velocity"]) == node_ids
    # An opening setting is recorded for Valves and Turbines, not for the pressure-control valves.
    assert set(r["valve_setting"]) == {"valve", "turbine"}
    np.testing.assert_array_equal(r["valve_position"]["T1"], [1.0, 1.0])
    np.testing.assert_array_equal(r["valve_setting"]["valve"], [100.0, 100.0])


# --- argument checks and stored run parameters -------------------------------------------------

DT_MSG = "Timestep dt must be strictly positive"
TIME_MSG = "Total simulation time must be non-negative"
TAU_MSG = "Filter time constant usf_tau must be strictly positive"


@pytest.mark.parametrize(
    ("total_time", "kwargs", "message"),
    [
        (-1.0, {"dt": 0.0}, DT_MSG),
        (1.0, {"dt": -0.01}, DT_MSG),
        (1.0, {"dt": math.nan}, DT_MSG),
        (-1.0, {}, TIME_MSG),
        (math.nan, {}, TIME_MSG),
        (-1.0, {"usf_tau": 0.0}, TIME_MSG),
        (1.0, {"usf_tau": 0.0, "k_bru": 0.0}, TAU_MSG),
        (1.0, {"usf_tau": -0.5}, TAU_MSG),
        (1.0, {"usf_tau": math.nan}, TAU_MSG),
        # A NaN vapour pressure used to run without ever flagging cavitation.
        (1.0, {"usf_tau": 0.0, "p_vapor_psi": math.nan}, TAU_MSG),
        (1.0, {"p_vapor_psi": math.nan, "k_bru": math.inf}, "run() requires a finite p_vapor_psi, got nan"),
        (1.0, {"k_bru": -math.inf}, "run() requires a finite k_bru, got -inf"),
    ],
    ids=["dt_before_time", "dt_negative", "dt_nan", "time_negative", "time_nan", "time_before_tau",
         "tau_zero_even_without_unsteady_friction", "tau_negative", "tau_nan", "tau_before_vapour_pressure",
         "nan_vapour_pressure", "infinite_unsteady_coefficient"],
)
def test_bad_arguments_are_rejected_in_order(line: Net, total_time, kwargs, message):
    with pytest.raises(ValueError) as err:
        line.run(total_time, cavitation_model=moc.DVCM, **kwargs)
    assert str(err.value) == message
    assert line.solver.get_cavitation_model() == moc.LegacyClamp


def test_cavitation_model_given_to_run_stays_for_later_runs(suction: Net):
    legacy = suction.run(0.05)
    assert suction.solver.get_cavitation_model() == moc.LegacyClamp
    assert not legacy["node_cavity_volume"]["J"].any()

    suction.run(0.05, cavitation_model=moc.DVCM)
    assert suction.solver.get_cavitation_model() == moc.DVCM
    later = suction.run(0.05)  # no model given: the stored DVCM is used
    assert (later["node_cavity_volume"]["J"] > 0).all()


def test_run_parameters_are_kept_after_a_run_that_fails_later(net: Net):
    net.node("A", "Tank", head=1e300)  # finite, but the pipe's flow overflows in the first step
    net.node("B", "Tank")
    net.pipe("P", "A", "B")
    with pytest.raises(RuntimeError):
        net.run(0.1, cavitation_model=moc.DVCM)
    assert net.solver.get_cavitation_model() == moc.DVCM

    net.solver.set_cavitation_model(moc.LegacyClamp)
    with pytest.raises(ValueError, match="steps"):
        net.run(math.inf, cavitation_model=moc.DVCM)
    assert net.solver.get_cavitation_model() == moc.DVCM


# --- network checks ----------------------------------------------------------------------------


def _two_tanks(net: Net, **pipe_fields) -> None:
    net.node("A", "Tank")
    net.node("B", "Tank")
    net.pipe("P", "A", "B", **pipe_fields)


@pytest.mark.parametrize(
    ("build", "message"),
    [
        (lambda n: (_two_tanks(n), n.node("A", "Junction")),
         "run() requires unique node ids, but 'A' is used more than once"),
        (lambda n: (_two_tanks(n), n.pipe("P", "B", "A")),
         "run() requires unique pipe ids, but 'P' is used more than once"),
        (lambda n: (_two_tanks(n), n.pipe("Q", "A", "C")),
         "run() requires every pipe end to name a node, but pipe 'Q' names the missing node 'C'"),
        (lambda n: (_two_tanks(n), n.pipe("Q", "", "B")),
         "run() requires every pipe end to name a node, but pipe 'Q' names the missing node ''"),
        (lambda n: _two_tanks(n, length=0.0),
         "run() requires a finite positive length for pipe 'P', got 0"),
        (lambda n: _two_tanks(n, length=-10.0),
         "run() requires a finite positive length for pipe 'P', got -10"),
        (lambda n: _two_tanks(n, length=math.inf),
         "run() requires a finite positive length for pipe 'P', got inf"),
        (lambda n: _two_tanks(n, length=math.nan),
         "run() requires a finite positive length for pipe 'P', got nan"),
        (lambda n: (_two_tanks(n), n.node("J", "Junction", emitter_coefficient=-2.0)),
         "run() requires a finite non-negative emitter_coefficient for node 'J', got -2"),
        (lambda n: (_two_tanks(n), n.node("J", "Junction", emitter_coefficient=math.nan)),
         "run() requires a finite non-negative emitter_coefficient for node 'J', got nan"),
        (lambda n: _two_tanks(n, wave_speed=-1.0),
         "run() requires a finite non-negative wave_speed for pipe 'P', got -1"),
        (lambda n: _two_tanks(n, wave_speed=math.nan),
         "run() requires a finite non-negative wave_speed for pipe 'P', got nan"),
        (lambda n: _two_tanks(n, wave_speed=math.inf),
         "run() requires a finite non-negative wave_speed for pipe 'P', got inf"),
        (lambda n: _two_tanks(n, length=1e12),
         "run() cannot discretise pipe 'P': its length needs more reaches than a grid can hold at this dt"),
        # Non-finite inputs: the first offender, nodes in input order and fields in the
        # order the module lists them, then pipes.
        (lambda n: (_two_tanks(n), n.node("E", elevation=math.nan)),
         "run() requires a finite elevation for node 'E', got nan"),
        (lambda n: (n.node("A", "Tank", head=math.inf, demand=math.nan), n.node("B", "Tank", head=math.nan)),
         "run() requires a finite head for node 'A', got inf"),
        (lambda n: (_two_tanks(n), n.node("J", demand=-math.inf)),
         "run() requires a finite demand for node 'J', got -inf"),
        (lambda n: (_two_tanks(n), n.node("C", "CheckValve", closure_time=math.nan)),
         "run() requires a finite closure_time for node 'C', got nan"),
        (lambda n: (_two_tanks(n), n.node("H", "HydropneumaticTank", gas_volume=math.inf)),
         "run() requires a finite gas_volume for node 'H', got inf"),
        (lambda n: _two_tanks(n, diameter=math.nan), "run() requires a finite diameter for pipe 'P', got nan"),
        (lambda n: _two_tanks(n, flow_gpm=math.nan), "run() requires a finite flow_gpm for pipe 'P', got nan"),
        (lambda n: _two_tanks(n, youngs_modulus=math.inf),
         "run() requires a finite youngs_modulus for pipe 'P', got inf"),
        (lambda n: _two_tanks(n, poissons_ratio=math.nan),
         "run() requires a finite poissons_ratio for pipe 'P', got nan"),
    ],
    ids=["repeated_node", "repeated_pipe", "missing_end_node", "empty_end_id", "zero_length", "negative_length",
         "infinite_length", "nan_length", "negative_emitter", "nan_emitter", "negative_wave_speed", "nan_wave_speed",
         "infinite_wave_speed", "too_many_reaches", "nan_elevation", "first_offender", "infinite_demand",
         "nan_device_field", "infinite_vessel_gas", "nan_pipe_diameter", "nan_pipe_flow", "infinite_wall_modulus",
         "nan_poissons_ratio"],
)
def test_network_that_cannot_be_run_is_rejected_before_anything_is_stored(net: Net, build, message):
    build(net)
    with pytest.raises(ValueError) as err:
        net.run(0.1, cavitation_model=moc.DVCM)
    assert str(err.value) == message
    assert net.solver.get_cavitation_model() == moc.LegacyClamp
    with pytest.raises(ValueError, match="Node not found: A"):
        net.solver.get_node_head("A")  # no grid was built


def test_step_count_beyond_32_bits_is_rejected(line: Net):
    with pytest.raises(ValueError) as err:
        line.run(math.inf)
    assert str(err.value) == "run() cannot take inf steps: total_time / dt must not exceed 2147483647"
    with pytest.raises(ValueError, match="cannot take 3e\\+09 steps"):
        line.run(3e7)


# --- memory ------------------------------------------------------------------------------------

# Run in a child process under a 2 GiB address-space limit, so that a run that is not refused
# fails there and not in the test process (without the check, the first case allocated its
# 20 GiB of series and stepped until the kernel killed it).
MEMORY_SCRIPT = """
import json, resource, sys
sys.path.insert(0, {tests!r})
from network import Net
net = Net()
{build}
resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
out = {{}}
try:
    net.run({total_time}, dt={dt})
except MemoryError as err:
    out["refused"] = str(err)
try:
    net.solver.get_node_head("A")
except ValueError as err:
    out["getter"] = str(err)
after = net.run({after_time}, dt={after_dt})
out["after_steps"] = len(after["time"])
print(json.dumps(out))
"""

MEMORY_CASES = [
    # 1000 nodes x 390,000 steps: 56 bytes per node and step, 8 more for the time.
    ("series", "for i in range(1000): net.node('A' if i == 0 else f'N{{i}}', 'Tank')", 3900.0, 0.01, 0.05, 0.01, 5,
     r"run\(\) needs 20\.3 GiB of memory, but only \d[\d.]* [KMG]iB is available: the grid holds no pipe; "
     r"the recorded series take 20\.3 GiB for 1000 nodes × 390000 steps"),
    # A wall so soft that 5000 ft need 9.9e8 reaches: the grid alone is 59 GiB.
    ("grid", "net.node('A', 'Tank'); net.node('B', 'Tank'); net.pipe('P', 'A', 'B', length=5000.0, youngs_modulus=1e-7)",
     0.1, 0.01, 100.0, 100.0, 1,
     r"run\(\) needs 59\.1 GiB of memory, but only \d[\d.]* [KMG]iB is available: the grid takes 59\.1 GiB for "
     r"991573\d\d\d points, the most in pipe 'P' \(991573\d\d\d points\); the recorded series take \d[\d.]* KiB "
     r"for 2 nodes × 10 steps and 1 pipe × 10 steps"),
]


@pytest.mark.parametrize(("build", "total_time", "dt", "after_time", "after_dt", "after_steps", "message"),
                         [c[1:] for c in MEMORY_CASES], ids=[c[0] for c in MEMORY_CASES])
def test_run_that_cannot_fit_in_memory_is_refused_before_it_steps(build, total_time, dt, after_time, after_dt,
                                                                  after_steps, message):
    script = MEMORY_SCRIPT.format(tests=str(Path(__file__).parent), build=build.format(), total_time=total_time,
                                  dt=dt, after_time=after_time, after_dt=after_dt)
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout)
    assert re.fullmatch(message, out.get("refused", "")), out
    assert out["getter"] == "Node not found: A"  # no grid was built, nothing stepped
    assert out["after_steps"] == after_steps  # and the solver still runs


# --- stability checks --------------------------------------------------------------------------


# Finite inputs whose state overflows in the first step; the check names what overflowed.
@pytest.mark.parametrize(
    ("build", "message"),
    [
        (lambda n: _two_tanks(n) or n.solver.set_node_head("A", 1e300),
         "Numerical instability: NaN/Inf detected in flow velocity for pipe 'P'"),
        (lambda n: _two_tanks(n, flow_gpm=1e300), "Numerical instability: NaN/Inf detected in flow velocity for pipe 'P'"),
        # The area of a 1e200-inch pipe overflows: finite velocities, no finite flow.
        (lambda n: _two_tanks(n, diameter=1e200, flow_gpm=1e300),
         "Numerical instability: NaN/Inf detected in flow for pipe 'P'"),
        # A finite head and a finite elevation whose difference overflows.
        (lambda n: n.node("A\x00b", "Tank", head=1.7e308, elevation=-1.7e308),
         "Numerical instability: NaN/Inf detected in pressure for node 'A\x00b'"),
    ],
    ids=["huge_tank_head", "huge_pipe_flow", "huge_pipe_area", "pressure_overflow_id_with_nul"],
)
def test_non_finite_state_fails_the_run(net: Net, build, message):
    build(net)
    with pytest.raises(RuntimeError) as err:
        net.run(0.05)
    assert str(err.value) == message


# --- vapour-pressure comparison -------------------------------------------------------------------

VAPOUR_14 = -14.0 * 2.31  # the vapour head run() forms from the default -14 psi


@pytest.mark.parametrize(
    ("p_vapor_psi", "head", "cavitating"),
    [
        (-14.0, VAPOUR_14, 1),
        (-14.0, math.nextafter(VAPOUR_14, 0.0), 0),
        # -14.5 * 2.31 / 2.31 lies just above -14.5: a pressure there counts, although it is
        # above the -14.5 psi that was passed in.
        (-14.5, -14.5 * 2.31, 1),
        (-14.5, math.nextafter(-14.5 * 2.31, 0.0), 0),
    ],
    ids=["at_vapour_head", "one_ulp_above", "compares_with_vapour_head_not_psi", "above_vapour_head"],
)
def test_cavitation_is_flagged_at_or_below_the_vapour_head_over_2_31(net: Net, p_vapor_psi, head, cavitating):
    net.node("J", "Junction", head=head)  # no pipe: the node records its own head
    r = net.run(0.02, p_vapor_psi=p_vapor_psi)
    np.testing.assert_array_equal(r["node_pressure"]["J"], [head / 2.31] * 2)
    np.testing.assert_array_equal(r["node_cavitation"]["J"], [cavitating] * 2)
    np.testing.assert_array_equal(r["node_cavity_active"]["J"], [cavitating] * 2)


# --- result dictionary ---------------------------------------------------------------------------


def test_result_has_fourteen_keys_in_order_with_their_dtypes(zoo: Net):
    r = zoo.run(0.03)
    assert list(r) == RESULT_KEYS
    assert all(isinstance(r[k], dict) for k in RESULT_KEYS[1:])
    for key, node_id, arr in all_arrays(r):
        assert isinstance(arr, np.ndarray), (key, node_id)
        assert arr.dtype == (np.int32 if key in INT_SERIES else np.float64), (key, node_id)
        assert arr.ndim == 1 and arr.flags.c_contiguous and arr.flags.writeable, (key, node_id)
        assert len(arr) == 3


def test_result_arrays_are_independent_and_outlive_the_solver():
    line = _build_line(Net())
    r = line.run(0.2)
    again = line.run(0.2)
    reference = {(k, i): a.copy() for k, i, a in all_arrays(r)}
    head = r["node_head"]["J"]
    head[:] = -1.0
    r["node_cavitation"]["J"][:] = 7
    r["time"][:] = 0.0
    for (key, node_id), ref in reference.items():
        if (key, node_id) in {("node_head", "J"), ("node_cavitation", "J"), ("time", None)}:
            continue
        arr = r["time"] if key == "time" else r[key][node_id]
        np.testing.assert_array_equal(arr, ref, err_msg=f"{key} {node_id}")
    # Nothing in the solver changed: the next run and the getters are unaffected.
    np.testing.assert_array_equal(line.run(0.2)["node_head"]["J"], again["node_head"]["J"])
    assert line.solver.get_node_head("J") == again["node_head"]["J"][-1]

    flows = again["pipe_flow_gpm"]["P1"]
    expected = flows.copy()
    solver = weakref.ref(line.solver)
    del line
    gc.collect()
    assert solver() is None
    np.testing.assert_array_equal(flows, expected)
    np.testing.assert_array_equal(again["time"], np.arange(1, 21) * 0.01)
