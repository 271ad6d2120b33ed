"""The solver object: storing inputs, setters, getters, schedule registration and their messages."""

import math

import numpy as np
import pytest

import _tavro_moc as moc
from network import Net

KINDS = {
    "J1": "Junction",
    "T1": "Tank",
    "B1": "PressureBoundary",
    "V1": "Valve",
    "U1": "Turbine",
    "P1": "Pump",
    "R1": "PRV",
    "S1": "PSV",
    "K1": "PBV",
    "C1": "CheckValve",
    "I1": "InflowNode",
    "O1": "OutflowNode",
    "A1": "AirValve",
    "H1": "HydropneumaticTank",
    "SP": "Standpipe",
}


@pytest.fixture
def every_kind() -> moc.MOCSolver:
    """One unconnected node of each kind, never run."""
    net = Net()
    for node_id, kind in KINDS.items():
        net.node(node_id, kind)
    return net.solver


def build_line(net: Net) -> Net:
    """Tank - pipe - Valve - pipe - PressureBoundary, with a steady flow through the valve."""
    net.node("T1", "Tank", head=200.0)
    net.node("V1", "Valve", head=150.0, elevation=10.0)
    net.node("B1", "PressureBoundary", head=150.0)
    net.pipe("a", "T1", "V1", length=1000.0, flow_gpm=500.0)
    net.pipe("b", "V1", "B1", length=1000.0, flow_gpm=500.0)
    return net


@pytest.fixture
def line(net: Net) -> Net:
    return build_line(net)


# --- kinds and ids -------------------------------------------------------------------------

# (operation, argument, allowed kinds, text of the allowed kinds, name in messages)
SETTERS = [
    ("set_valve_setting", 50.0, {"V1", "U1", "R1", "S1", "K1"}, "Valve, Turbine, PRV, PSV, or PBV", None),
    ("set_pump_speed", 80.0, {"P1"}, "Pump", None),
    ("set_pump_command_speed", 80.0, {"P1"}, "Pump", None),
    ("set_pump_power", False, {"P1", "U1"}, "Pump or Turbine", None),
    ("set_generator_connected", False, {"P1", "U1"}, "Pump or Turbine", "set_pump_power()"),
    ("set_node_demand", 5.0, {"J1", "I1", "O1"}, "Junction, InflowNode, or OutflowNode", None),
    ("set_node_head", 90.0, {"T1", "B1"}, "Tank or PressureBoundary", None),
    ("set_valve_schedule", [(0.0, 100.0)], {"V1", "U1"}, "Valve or Turbine", None),
    ("set_pump_schedule", [(0.0, 100.0)], {"P1"}, "Pump", None),
    ("set_demand_schedule", [(0.0, 1.0)], {"J1", "I1", "O1"}, "Junction, InflowNode, or OutflowNode", None),
    ("set_head_schedule", [(0.0, 100.0)], {"T1", "B1"}, "Tank or PressureBoundary", None),
    ("set_pump_power_schedule", [(0.0, 0.0)], {"P1"}, "Pump", None),
]
SETTER_IDS = [s[0] for s in SETTERS]


@pytest.mark.parametrize(("op", "arg", "allowed", "kinds_text", "name"), SETTERS, ids=SETTER_IDS)
def test_operation_accepts_exactly_its_kinds(every_kind, op, arg, allowed, kinds_text, name):
    name = name or op + "()"
    for node_id, kind in KINDS.items():
        call = getattr(every_kind, op)
        if node_id in allowed:
            call(node_id, arg)
        else:
            with pytest.raises(ValueError) as err:
                call(node_id, arg)
            assert str(err.value) == f"{name} requires a {kinds_text} node, got '{node_id}' of type '{kind}'"


@pytest.mark.parametrize(("op", "arg", "allowed", "kinds_text", "name"), SETTERS, ids=SETTER_IDS)
def test_operation_on_an_unknown_id_names_the_id(every_kind, op, arg, allowed, kinds_text, name):
    name = name or op + "()"
    for node_id in ["nope", "", "j1", "J1 "]:
        with pytest.raises(ValueError) as err:
            getattr(every_kind, op)(node_id, arg)
        assert str(err.value) == f"{name} requires an existing node id, got '{node_id}'"


# Messages used to end at the first NUL of an id ("Node not found: a").
@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda s: s.get_node_head("a\x00b"), "Node not found: a\x00b"),
        (lambda s: s.set_node_demand("J1\x00", 5), "set_node_demand() requires an existing node id, got 'J1\x00'"),
        (lambda s: s.set_valve_schedule("\x00", [(0, 1)]),
         "set_valve_schedule() requires an existing node id, got '\x00'"),
        (lambda s: s.set_valve_setting("N\x00UL", 5),
         "set_valve_setting() requires a Valve, Turbine, PRV, PSV, or PBV node, got 'N\x00UL' of type 'Junction'"),
    ],
    ids=["getter", "setter", "schedule", "kind"],
)
def test_message_keeps_an_id_with_a_nul_whole(every_kind, call, message):
    n = moc.NodeInput()
    n.id = "N\x00UL"
    every_kind.add_node(n)
    with pytest.raises(ValueError) as err:
        call(every_kind)
    assert str(err.value) == message


# An id that is not UTF-8 used to be accepted and fail only after the whole run, when the
# result dictionary could not decode it.
@pytest.mark.parametrize(
    ("add", "message"),
    [
        (lambda n: n.node(b"T\xff"), "add_node() requires valid UTF-8 in the node id, got 'T\\xff'"),
        (lambda n: n.pipe(b"\xc0\x80", "A", "B"), "add_pipe() requires valid UTF-8 in the pipe id, got '\\xc0\\x80'"),
        (lambda n: n.pipe("P", b"A\xed\xa0\x80", "B"),
         "add_pipe() requires valid UTF-8 in from_node of pipe 'P', got 'A\\xed\\xa0\\x80'"),
        (lambda n: n.pipe("P", "A", b"\xf4\x90\x80\x80"),
         "add_pipe() requires valid UTF-8 in to_node of pipe 'P', got '\\xf4\\x90\\x80\\x80'"),
        (lambda n: n.rule(moc.PID, id=b"R\x80"), "add_control_rule() requires valid UTF-8 in the rule id, got 'R\\x80'"),
        (lambda n: n.rule(moc.PID, id="R", monitored_pipe=b"\xe2\x82"),
         "add_control_rule() requires valid UTF-8 in monitored_pipe of rule 'R', got '\\xe2\\x82'"),
    ],
    ids=["node-id", "pipe-id-overlong", "from-node-surrogate", "to-node-beyond-unicode", "rule-id", "truncated"],
)
def test_id_that_is_not_utf8_is_refused_where_it_enters(net, add, message):
    net.node("A", "Tank")
    net.node("B", "Tank")
    with pytest.raises(ValueError) as err:
        add(net)
    assert str(err.value) == message
    result = net.run(0.02)  # nothing was stored
    assert list(result["node_head"]) == ["A", "B"] and not result["pipe_flow_gpm"]


def test_bytes_ids_that_are_utf8_are_text(net):
    net.node("A", "Tank")
    net.node("\u00e9".encode(), "Tank")
    net.pipe(b"P\x00", "A", "\u00e9".encode())
    result = net.run(0.02)
    assert list(result["node_head"]) == ["A", "\u00e9"]
    assert list(result["pipe_flow_gpm"]) == ["P\x00"]


def test_documented_messages_read_exactly(every_kind):
    s = every_kind
    cases = [
        (lambda: s.set_valve_setting("J1", 50),
         "set_valve_setting() requires a Valve, Turbine, PRV, PSV, or PBV node, got 'J1' of type 'Junction'"),
        (lambda: s.set_generator_connected("J1", False),
         "set_pump_power() requires a Pump or Turbine node, got 'J1' of type 'Junction'"),
        (lambda: s.set_node_demand("nope", 5), "set_node_demand() requires an existing node id, got 'nope'"),
        (lambda: s.set_pump_schedule("P1", []), "set_pump_schedule() requires at least one schedule point"),
        (lambda: s.set_valve_schedule("V1", [(0, 100), (0.5, 50), (0.5, 0)]),
         "set_valve_schedule() requires strictly increasing schedule times, but entries 1 and 2 are 0.5 and 0.5"),
        (lambda: s.set_node_type("nope", "Tank"), "set_node_type() requires an existing node id, got 'nope'"),
        (lambda: s.set_pump_power_schedule("P1", [(0, 1), (5, 0.5)]),
         "set_pump_power_schedule() requires each value to be 1 (on) or 0 (off), but entry 1 of the schedule for "
         "'P1' is (5, 0.5)"),
        (lambda: s.set_pump_power_schedule("P1", [(5, 0), (3, 1)]),
         "set_pump_power_schedule() requires strictly increasing schedule times, but entries 0 and 1 are 5 and 3"),
    ]
    for call, message in cases:
        with pytest.raises(ValueError) as err:
            call()
        assert str(err.value) == message


def test_set_node_type_changes_the_kind_by_its_exact_name(every_kind):
    s = every_kind
    s.set_node_type("J1", "Pump")
    s.set_pump_speed("J1", 50)
    s.set_node_type("J1", "Junction")
    s.set_node_demand("J1", 5)


KIND_LIST = ("Junction, Tank, PressureBoundary, AirValve, CheckValve, PRV, PSV, PBV, Valve, Turbine, Pump, "
             "Standpipe, HydropneumaticTank, InflowNode, OutflowNode")


# An unknown name used to turn the node into a Junction without a word.
@pytest.mark.parametrize("name", ["Foo", "Pumpp", "pump", " Tank", "", "Tank\x00junk"],
                         ids=["foo", "typo", "case", "blank", "empty", "nul"])
def test_set_node_type_refuses_an_unknown_name_and_keeps_the_kind(every_kind, name):
    with pytest.raises(ValueError) as err:
        every_kind.set_node_type("V1", name)
    assert str(err.value) == f"set_node_type() requires type_str to be one of {KIND_LIST} for node 'V1', got '{name}'"
    every_kind.set_valve_setting("V1", 5)  # still a Valve


def test_operations_act_on_the_first_of_two_nodes_with_one_id(net):
    net.node("X", "Junction")
    net.node("X", "Valve")
    with pytest.raises(ValueError, match="got 'X' of type 'Junction'$"):
        net.solver.set_valve_setting("X", 10)
    net.solver.set_node_demand("X", 10)


def test_solver_keeps_a_copy_of_each_record(net):
    node = net.node("X", "Junction")
    node.type = "Pump"
    node.id = "Y"
    with pytest.raises(ValueError, match="got 'X' of type 'Junction'$"):
        net.solver.set_pump_speed("X", 50)
    with pytest.raises(ValueError, match="existing node id, got 'Y'$"):
        net.solver.set_pump_speed("Y", 50)


# --- schedules -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("schedule", "message"),
    [
        ([(0, 100), (0.5, 50), (0.5, 0)], "entries 1 and 2 are 0.5 and 0.5"),
        ([(3, 0), (1e-7, 1)], "entries 0 and 1 are 3 and 1e-07"),
        ([(0, 0), (1, 0), (2, 0), (1.5, 0), (1.0, 0)], "entries 2 and 3 are 2 and 1.5"),
        ([(0.1, 0), (math.nan, 1)], "entries 0 and 1 are 0.1 and nan"),
        ([(math.nan, 0), (1, 1)], "entries 0 and 1 are nan and 1"),
        ([(1234567.0, 0), (-2.5e-5, 0)], "entries 0 and 1 are 1.23457e+06 and -2.5e-05"),
        ([(100000.0, 0), (99999.5, 0)], "entries 0 and 1 are 100000 and 99999.5"),
        ([(0, 0), (math.inf, 0), (math.inf, 1)], "entries 1 and 2 are inf and inf"),
    ],
    ids=["equal", "decreasing-sci", "later-pair", "nan-second", "nan-first", "six-digits", "fixed", "inf"],
)
def test_schedule_times_must_strictly_increase(every_kind, schedule, message):
    with pytest.raises(ValueError) as err:
        every_kind.set_head_schedule("T1", schedule)
    assert str(err.value) == "set_head_schedule() requires strictly increasing schedule times, but " + message


# A one-point schedule with a NaN time used to pass (only neighbouring times were compared) and
# then made evaluation read before its first point; infinite times and non-finite values ran.
@pytest.mark.parametrize(
    ("schedule", "message"),
    [
        ([(math.nan, 50.0)], "entry 0 of the schedule for 'T1' is (nan, 50)"),
        ([(0.0, 100.0), (1.0, math.nan)], "entry 1 of the schedule for 'T1' is (1, nan)"),
        ([(0.0, math.inf)], "entry 0 of the schedule for 'T1' is (0, inf)"),
        ([(-math.inf, 1.0), (0.0, 2.0)], "entry 0 of the schedule for 'T1' is (-inf, 1)"),
        ([(0.0, 1.0), (math.inf, -math.inf)], "entry 1 of the schedule for 'T1' is (inf, -inf)"),
    ],
    ids=["lone-nan-time", "nan-value", "infinite-value", "minus-infinite-time", "infinite-last-point"],
)
def test_schedule_with_a_non_finite_time_or_value_is_refused(every_kind, schedule, message):
    with pytest.raises(ValueError) as err:
        every_kind.set_head_schedule("T1", schedule)
    assert str(err.value) == "set_head_schedule() requires finite schedule times and values, but " + message


def test_non_finite_schedule_leaves_the_one_registered_before(line):
    line.solver.set_valve_schedule("V1", [(0.0, 40.0)])
    for bad in ([(math.nan, 0.0)], [(0.0, math.inf)]):
        with pytest.raises(ValueError, match="'V1'"):
            line.solver.set_valve_schedule("V1", bad)
    assert np.all(line.run(0.05)["valve_setting"]["V1"] == 40.0)


@pytest.mark.parametrize(
    ("node_id", "schedule", "message"),
    [
        ("nope", [], "requires an existing node id, got 'nope'"),
        ("nope", [(1, 0), (0, 0)], "requires an existing node id, got 'nope'"),
        ("J1", [], "requires a Valve or Turbine node, got 'J1' of type 'Junction'"),
        ("J1", [(1, 0), (0, 0)], "requires a Valve or Turbine node, got 'J1' of type 'Junction'"),
        ("V1", [], "requires at least one schedule point"),
        ("V1", [(1, 0), (0, 0)], "requires strictly increasing schedule times, but entries 0 and 1 are 1 and 0"),
    ],
    ids=["id-before-empty", "id-before-order", "kind-before-empty", "kind-before-order", "empty", "order"],
)
def test_schedule_checks_run_id_kind_empty_order(every_kind, node_id, schedule, message):
    with pytest.raises(ValueError) as err:
        every_kind.set_valve_schedule(node_id, schedule)
    assert str(err.value) == "set_valve_schedule() " + message


@pytest.mark.parametrize(
    "schedule",
    [
        [[0, 100], [1, 0]],
        ((0, 100), (1, 0)),
        np.array([[0.0, 100.0], [1.0, 0.0]]),
        [(np.float64(0), np.int64(100)), (1, 0.0)],
    ],
    ids=["lists", "tuples", "array", "numpy-scalars"],
)
def test_schedule_takes_any_sequence_of_pairs(line, schedule):
    line.solver.set_valve_schedule("V1", schedule)
    setting = line.run(0.5)["valve_setting"]["V1"]
    # The sample after the step that started at t = 0.49 s.
    assert setting[-1] == pytest.approx(51.0)
    assert setting[0] == 100.0


@pytest.mark.parametrize(
    "schedule",
    [[(0, 1, 2)], [(0,)], [("a", 1)], "01", [0, 1], None],
    ids=["triple", "single", "text-time", "string", "flat", "none"],
)
def test_schedule_of_the_wrong_shape_is_a_type_error(every_kind, schedule):
    with pytest.raises(TypeError):
        every_kind.set_valve_schedule("V1", schedule)


def test_later_registration_replaces_and_failed_one_keeps_the_schedule(line):
    s = line.solver
    s.set_valve_schedule("V1", [(0.0, 20.0)])
    s.set_valve_schedule("V1", [(0.0, 40.0), (10.0, 40.0)])
    with pytest.raises(ValueError):
        s.set_valve_schedule("V1", [(0.0, 0.0), (0.0, 0.0)])
    setting = line.run(0.05)["valve_setting"]["V1"]
    assert np.all(setting == 40.0)


def test_schedule_registered_before_the_node_changes_kind_still_applies(line):
    s = line.solver
    s.set_valve_schedule("V1", [(0.0, 30.0)])
    s.set_node_type("V1", "Turbine")
    result = line.run(0.03)
    assert np.all(result["valve_setting"]["V1"] == 30.0)


# --- getters -------------------------------------------------------------------------------

GETTERS = ["get_node_head", "get_node_pressure", "get_node_gas_volume", "get_node_tank_flow_gpm"]


@pytest.mark.parametrize("getter", GETTERS)
def test_getter_before_any_run_finds_no_node(line, getter):
    with pytest.raises(ValueError) as err:
        getattr(line.solver, getter)("V1")
    assert str(err.value) == "Node not found: V1"


@pytest.mark.parametrize("getter", GETTERS)
def test_getter_answers_after_a_run_but_not_for_nodes_added_since(line, getter):
    line.run(0.02)
    assert isinstance(getattr(line.solver, getter)("V1"), float)
    line.node("N2", "Junction")
    with pytest.raises(ValueError) as err:
        getattr(line.solver, getter)("N2")
    assert str(err.value) == "Node not found: N2"


def test_pressure_of_an_isolated_tank(net):
    net.node("T1", "Tank", head=100.0, elevation=7.6)
    net.run(0.05)
    assert net.solver.get_node_pressure("T1") == pytest.approx(40.0, abs=1e-12)
    assert net.solver.get_node_head("T1") == 100.0


def test_heads_of_a_steady_line_are_its_pipe_end_heads(line):
    result = line.run(0.1)
    s = line.solver
    assert s.get_node_head("T1") == pytest.approx(200.0)
    assert s.get_node_head("B1") == pytest.approx(150.0)
    # The valve reports the end of its incoming pipe, as recorded at the last step.
    assert s.get_node_head("V1") == result["node_head"]["V1"][-1]
    assert s.get_node_pressure("V1") == pytest.approx((s.get_node_head("V1") - 10.0) / 2.31)
    # Kinds are not checked: a junction-like node has no gas and no vessel flow.
    assert s.get_node_gas_volume("V1") == 0.0
    assert s.get_node_tank_flow_gpm("T1") == 0.0


def test_unconnected_standpipe_reports_its_level(net):
    net.node("SP", "Standpipe", head=180.0, elevation=20.0)
    net.run(0.02)
    assert net.solver.get_node_head("SP") == 180.0
    assert net.solver.get_node_pressure("SP") == pytest.approx(160.0 / 2.31)


# --- setters before and after a run ---------------------------------------------------------


def pump_line(net: Net) -> Net:
    net.node("T1", "Tank", head=100.0)
    net.node("P1", "Pump", design_head=50.0, design_flow=500.0)
    net.node("B1", "Tank", head=150.0)
    net.pipe("a", "T1", "P1", length=500.0, flow_gpm=500.0)
    net.pipe("b", "P1", "B1", length=500.0, flow_gpm=500.0)
    return net


def test_pump_speed_set_before_a_run_is_where_the_run_starts(net):
    pump_line(net).solver.set_pump_speed("P1", 80.0)
    assert np.all(net.run(0.03)["pump_speed"]["P1"] == 80.0)


def test_commanded_speed_carries_into_the_next_run(net):
    pump_line(net)
    net.run(0.02)
    net.solver.set_pump_command_speed("P1", 60.0)
    assert np.all(net.run(0.03)["pump_speed"]["P1"] == 60.0)


def test_valve_setting_is_stored_unclamped(line):
    line.solver.set_valve_setting("V1", 150.0)
    assert np.all(line.run(0.03)["valve_setting"]["V1"] == 150.0)
    line.solver.set_valve_setting("V1", -5.0)
    assert np.all(line.run(0.03)["valve_setting"]["V1"] == -5.0)


def test_head_setter_after_a_run_writes_state_and_input(net):
    net.node("T1", "Tank", head=100.0)
    net.run(0.02)
    net.solver.set_node_head("T1", 90.0)
    # The live state answers at once...
    assert net.solver.get_node_head("T1") == 90.0
    # ...and the next run starts from the stored input.
    assert np.all(net.run(0.02)["node_head"]["T1"] == 90.0)
    assert net.solver.get_node_head("T1") == 90.0


def test_setter_before_a_run_changes_no_state(net):
    net.node("T1", "Tank", head=100.0)
    net.run(0.02)
    net.node("T2", "Tank", head=50.0)
    net.solver.set_node_head("T2", 70.0)
    with pytest.raises(ValueError, match="^Node not found: T2$"):
        net.solver.get_node_head("T2")
    net.run(0.02)
    assert net.solver.get_node_head("T2") == 70.0


def test_schedule_values_do_not_carry_into_the_next_run(line):
    line.solver.set_valve_schedule("V1", [(0.0, 100.0), (0.02, 0.0)])
    first = line.run(0.05)["valve_setting"]["V1"]
    assert first[-1] == 0.0
    second = line.run(0.05)["valve_setting"]["V1"]
    assert np.array_equal(first, second)


# (operation, node, argument name in messages): each used to store NaN or infinity, and the run
# went on as if the pump had tripped or the valve were fully open.
FINITE_SETTERS = [
    ("set_valve_setting", "V1", "pct_open"),
    ("set_pump_speed", "P1", "pct_speed"),
    ("set_pump_command_speed", "P1", "pct_speed"),
    ("set_node_demand", "J1", "demand_gpm"),
    ("set_node_head", "T1", "head_ft"),
]


@pytest.mark.parametrize(("op", "node_id", "arg"), FINITE_SETTERS, ids=[f[0] for f in FINITE_SETTERS])
def test_setter_refuses_a_non_finite_value_naming_node_and_argument(every_kind, op, node_id, arg):
    for value, text in [(math.nan, "nan"), (math.inf, "inf"), (-math.inf, "-inf")]:
        with pytest.raises(ValueError) as err:
            getattr(every_kind, op)(node_id, value)
        assert str(err.value) == f"{op}() requires a finite {arg} for node '{node_id}', got {text}"


def test_pump_speed_refused_as_nan_keeps_the_pump_running(net):
    pump_line(net)
    before = net.run(0.1)["pipe_flow_gpm"]["b"]
    with pytest.raises(ValueError):
        net.solver.set_pump_speed("P1", math.nan)
    res = net.run(0.1)
    np.testing.assert_array_equal(res["pipe_flow_gpm"]["b"], before)
    assert np.all(res["pump_speed"]["P1"] == 100.0)


def test_failed_setter_changes_nothing(line):
    line.run(0.02)
    before = line.solver.get_node_head("T1")
    with pytest.raises(ValueError):
        line.solver.set_node_head("V1", 90.0)
    with pytest.raises(TypeError):
        line.solver.set_node_head("T1", "90")
    assert line.solver.get_node_head("T1") == before
    assert np.all(line.run(0.02)["node_head"]["T1"] == pytest.approx(200.0))


# --- clearing ------------------------------------------------------------------------------


def test_clear_keeps_last_state_for_getters_but_forgets_inputs(line):
    line.solver.set_valve_schedule("V1", [(0.0, 20.0)])
    line.run(0.02)
    s = line.solver
    s.clear()
    assert s.get_node_head("T1") == pytest.approx(200.0)
    with pytest.raises(ValueError) as err:
        s.set_node_head("T1", 90.0)
    assert str(err.value) == "set_node_head() requires an existing node id, got 'T1'"

    # A run of the empty network rebuilds the state from nothing.
    empty = s.run(0.02)
    assert len(empty["time"]) == 2
    assert empty["node_head"] == {} and empty["pipe_flow_gpm"] == {}
    with pytest.raises(ValueError, match="^Node not found: T1$"):
        s.get_node_head("T1")


def test_clear_removes_schedules_and_rules(line):
    s = line.solver
    s.set_valve_schedule("V1", [(0.0, 20.0)])
    rule = line.rule(moc.Threshold, monitored_node="V1", controlled_node="V1", condition="lt", threshold=1e6,
                     target=35.0)
    assert np.all(line.run(0.03)["valve_setting"]["V1"] == 35.0)
    s.clear_control_rules()
    assert np.all(line.run(0.03)["valve_setting"]["V1"] == 20.0)
    s.add_control_rule(rule)
    s.clear()
    # The same network again, without schedule or rule.
    build_line(line)
    assert np.all(line.run(0.03)["valve_setting"]["V1"] == 100.0)


def test_clear_keeps_the_run_parameters(net):
    net.solver.set_cavitation_model(moc.DVCM)
    net.solver.clear()
    assert net.solver.get_cavitation_model() == moc.DVCM
