"""Control rules during a run: what each rule measures, what it writes and when, and the pump-control
valve sequence that opens the valve after a pump starts and closes it before the pump stops."""

from __future__ import annotations

import math

import numpy as np
import pytest

import _tavro_moc as moc
from network import G, Net, hazen_williams_loss, pipe_velocity

DT = 0.01
LINE_DROP = 20.0  # ft between the two tanks of the gravity line
LINE_LENGTH = 400.0  # ft, each of its two pipes
LINE_DIAMETER = 8.0  # in


def steady_flow(drop: float, length: float, diameter: float) -> float:
    """Flow in GPM whose Hazen-Williams loss over the given pipe is `drop` ft (bisection)."""
    lo, hi = 0.0, 1e5
    for _ in range(200):
        mid = 0.5 * (lo + hi)
        lo, hi = (mid, hi) if hazen_williams_loss(mid, length, diameter) < drop else (lo, mid)
    return lo


Q_LINE = steady_flow(LINE_DROP, 2 * LINE_LENGTH, LINE_DIAMETER)


@pytest.fixture
def line(net: Net) -> Net:
    """Tank R (120 ft) -> P1 -> fully open Valve V -> P2 -> Tank OUT (100 ft), flowing steadily,
    plus an unconnected Valve PROBE that rules can write without disturbing the line."""
    net.node("R", "Tank", head=100.0 + LINE_DROP, elevation=10.0)
    net.node("V", "Valve", diameter=LINE_DIAMETER, current_setting=100.0)
    net.node("OUT", "Tank", head=100.0)
    net.node("PROBE", "Valve", current_setting=0.0)
    for pid, a, b in (("P1", "R", "V"), ("P2", "V", "OUT")):
        net.pipe(pid, a, b, length=LINE_LENGTH, diameter=LINE_DIAMETER, flow_gpm=Q_LINE)
    return net


# --- measured quantities --------------------------------------------------------------------------


def with_reverse_pipe(net: Net) -> None:
    # Water runs from HI to LO through a pipe drawn from LO to HI, so its flow is negative.
    net.node("HI", "Tank", head=110.0)
    net.node("LO", "Tank", head=100.0)
    net.pipe("REV", "LO", "HI", length=LINE_LENGTH, diameter=LINE_DIAMETER,
             flow_gpm=-steady_flow(10.0, LINE_LENGTH, LINE_DIAMETER))


def with_max_level(max_level: float):
    def build(net: Net) -> None:
        net.node("DEEP", "Tank", head=90.0, elevation=40.0, max_level=max_level)
        net.node("DEEP_END", "Junction", head=90.0)
        net.pipe("D1", "DEEP", "DEEP_END", length=100.0)
    return build


MEASURES = [
    # (id, quantity, monitored node, monitored pipe, extra network, expected value)
    ("pressure_at_tank", "pressure", "R", "", None, (120.0 - 10.0) / 2.31),
    ("head_at_tank", "head", "R", "", None, 120.0),
    ("head_at_valve_is_end_of_inflow_pipe", "head", "V", "", None,
     120.0 - hazen_williams_loss(Q_LINE, LINE_LENGTH, LINE_DIAMETER)),
    ("level_in_percent_of_depth", "level", "DEEP", "", with_max_level(80.0), (90.0 - 40.0) * 100.0 / 80.0),
    ("level_without_depth_is_zero", "level", "DEEP", "", with_max_level(1e-6), 0.0),
    ("flow_forward", "flow", "", "P1", None, Q_LINE),
    ("flow_reverse_is_negative", "flow", "", "REV", with_reverse_pipe, -steady_flow(10.0, LINE_LENGTH, LINE_DIAMETER)),
    ("flow_ignores_monitored_node", "flow", "R", "P2", None, Q_LINE),
    ("flow_without_pipe_is_zero", "flow", "R", "", None, 0.0),
    ("flow_of_unknown_pipe_is_zero", "flow", "", "nope", None, 0.0),
    ("unknown_node_is_zero", "head", "nope", "", None, 0.0),
]


@pytest.mark.parametrize("quantity, node, pipe, extra, expected",
                         [m[1:] for m in MEASURES], ids=[m[0] for m in MEASURES])
def test_rule_measures_quantity_in_its_units_with_fall_backs(line, quantity, node, pipe, extra, expected):
    # A proportional controller with unit gain writes 50 + (expected - measured) to the probe.
    if extra:
        extra(line)
    line.rule(moc.PID, monitored_node=node, monitored_pipe=pipe, monitored_quantity=quantity,
              controlled_node="PROBE", target=expected + 50.0, kp=1.0, ki=0.0, kd=0.0)
    probe = line.run(0.2)["valve_setting"]["PROBE"]
    assert probe == pytest.approx(np.full(probe.size, 50.0), abs=1e-6)


# --- Threshold ------------------------------------------------------------------------------------


def test_rule_output_acts_in_the_same_step_and_overrides_the_valve_schedule(line):
    # A condition that never holds keeps a Threshold rule off, so it shuts the valve in the very
    # first step, whatever the schedule says: the head at the valve jumps by Joukowsky's a * V / g.
    line.solver.set_valve_schedule("V", [(0.0, 100.0), (1.0, 100.0)])
    line.rule(moc.Threshold, monitored_node="R", controlled_node="V", condition="gt",
              threshold=1e9, target=100.0)
    res = line.run(0.05)
    assert np.all(res["valve_setting"]["V"] == 0.0)
    wave_speed = 4000.0  # rigid pipe; 400 ft is exactly 10 reaches at dt = 0.01 s
    rise = wave_speed * pipe_velocity(Q_LINE, LINE_DIAMETER) / G
    head_before = 120.0 - hazen_williams_loss(Q_LINE, LINE_LENGTH, LINE_DIAMETER)
    assert res["node_head"]["V"][0] - head_before == pytest.approx(rise, rel=0.02)


THRESHOLDS = [
    ("lt_writes_target", "lt", 30.0, lambda p: p < 45.0, 30.0),
    ("gt_writes_target", "gt", 30.0, lambda p: p > 45.0, 30.0),
    ("target_above_100_writes_100", "lt", 150.0, lambda p: p < 45.0, 100.0),
    ("negative_target_writes_0", "lt", -5.0, lambda p: p < 45.0, 0.0),
]


@pytest.mark.parametrize("condition, target, holds, written",
                         [t[1:] for t in THRESHOLDS], ids=[t[0] for t in THRESHOLDS])
def test_threshold_writes_limited_target_in_every_step_its_condition_holds(line, condition, target, holds, written):
    # The reservoir's pressure falls through 45 psi and rises back; a valve schedule asks for 80 %.
    line.solver.set_head_schedule("R", [(0.0, 120.0), (1.0, 110.0), (2.0, 125.0)])  # 47.6, 43.3, 49.8 psi
    line.solver.set_valve_schedule("V", [(0.0, 80.0)])
    line.rule(moc.Threshold, monitored_node="R", controlled_node="V", monitored_quantity="pressure",
              condition=condition, threshold=45.0, target=target)
    res = line.run(2.5)
    # Each step measures what the step before it left (the first step: the start state).
    measured = np.concatenate([[(120.0 - 10.0) / 2.31], res["node_pressure"]["R"][:-1]])
    assert measured.min() < 45.0 < measured.max()
    expected = np.where([holds(p) for p in measured], written, 0.0)
    np.testing.assert_array_equal(res["valve_setting"]["V"], expected)


# --- Deadband -------------------------------------------------------------------------------------


def level_sweep(net: Net) -> None:
    """An unconnected tank whose level (max_level 20 ft above elevation 100) starts inside the band
    10..15 %, rises to 20 %, falls to 5 % and comes back to 12.5 %."""
    net.node("TANK", "Tank", elevation=100.0, head=102.5, max_level=20.0)
    net.solver.set_head_schedule("TANK", [(0.0, 102.5), (1.0, 104.0), (2.5, 101.0), (3.0, 102.5)])


@pytest.mark.parametrize("action, start, state_above, state_below", [
    ("fill", 100.0, False, True),
    ("drain", 0.0, True, False),
], ids=["fill_on_below_band_off_above", "drain_on_above_band_off_below"])
def test_deadband_switches_outside_its_band_and_holds_inside(line, action, start, state_above, state_below):
    level_sweep(line)
    line.node("SWITCHED", "Valve", current_setting=start)
    line.rule(moc.Deadband, monitored_node="TANK", monitored_quantity="level", controlled_node="SWITCHED",
              threshold=10.0, deadband=5.0, action=action)
    res = line.run(3.2)
    # An unconnected tank reports the head its schedule wrote before the step.
    level = (res["node_head"]["TANK"] - 100.0) * 100.0 / 20.0
    out = res["valve_setting"]["SWITCHED"]
    state = start == 100.0  # the rule starts from the device's present state
    for k, x in enumerate(level):
        if x > 15.0:
            state = state_above
        elif x < 10.0:
            state = state_below
        assert out[k] == (100.0 if state else 0.0), f"step {k}, level {x:.3f} %"
    # Both edges were crossed, and the output spent steps inside the band in each state.
    inside = (level > 10.0) & (level < 15.0)
    assert set(out[inside]) == {0.0, 100.0}




# --- PID ------------------------------------------------------------------------------------------


def test_pid_on_pipe_flow_settles_the_flow_at_its_set_point(line):
    set_point = 0.5 * Q_LINE
    line.rule(moc.PID, monitored_pipe="P1", monitored_quantity="flow", controlled_node="V",
              target=set_point, kp=0.1, ki=0.3, kd=0.0)
    res = line.run(10.0)
    flow, opening = res["pipe_flow_gpm"]["P1"], res["valve_setting"]["V"]
    assert np.all((opening >= 0.0) & (opening <= 100.0))
    assert opening.min() < 50.0  # it did throttle hard on the way
    last_second = slice(-int(1.0 / DT), None)
    assert flow[last_second] == pytest.approx(set_point, rel=2e-3)
    # At rest the valve takes up the head the pipes no longer lose: with the friction factor fixed
    # by the start flow, half the flow loses a quarter of the drop in the pipes.
    v = pipe_velocity(set_point, LINE_DIAMETER)
    k_valve = (LINE_DROP * (1.0 - 0.25)) * 2.0 * G / v**2
    assert opening[-1] == pytest.approx(100.0 / math.sqrt(k_valve + 1.0), rel=0.01)


PID_STEADY = [
    # (id, kp, ki, kd, error, probe start, expected output in step k)
    ("proportional_only", 0.1, 0.0, 0.0, 300.0, 0.0, lambda k: 30.0),
    ("first_evaluation_has_no_derivative_kick", 0.0, 0.0, 1.0, 500.0, 0.0, lambda k: 0.0),
    ("integral_starts_at_present_opening", 0.0, 0.01, 0.0, 100.0, 40.0, lambda k: 40.0 + 0.01 * (k + 1)),
    ("output_limited_to_100", 1.0, 0.0, 0.0, 500.0, 0.0, lambda k: 100.0),
    ("output_limited_to_0", 1.0, 0.0, 0.0, -500.0, 0.0, lambda k: 0.0),
]


@pytest.mark.parametrize("kp, ki, kd, error, start, expected",
                         [p[1:] for p in PID_STEADY], ids=[p[0] for p in PID_STEADY])
def test_pid_output_on_a_steady_measurement(line, kp, ki, kd, error, start, expected):
    line.solver.set_valve_setting("PROBE", start)
    line.rule(moc.PID, monitored_pipe="P1", monitored_quantity="flow", controlled_node="PROBE",
              target=Q_LINE + error, kp=kp, ki=ki, kd=kd)
    probe = line.run(0.5)["valve_setting"]["PROBE"]
    assert probe == pytest.approx([expected(k) for k in range(probe.size)], abs=1e-6)


# --- pumped line and the pump control valve -------------------------------------------------------

PUMP_HEAD, PUMP_FLOW = 100.0, 1500.0  # design point
SUCTION, DISCHARGE = 100.0, 200.0  # tank heads, ft


def pump_curve(q: float, speed: float = 100.0) -> float:
    a = speed / 100.0
    return a * a * PUMP_HEAD * (4.0 / 3.0 - (q / PUMP_FLOW) ** 2 / 3.0)


def pumped_line(net: Net, running: bool, **pump_fields) -> float:
    """Tank SUC -> P1 -> Pump PU -> P2 -> control valve V -> P3 -> Tank DIS; running at its operating
    point with the valve open, or stopped with the valve shut. Returns the start flow."""
    q = 0.0
    if running:
        lo, hi = 0.0, 2.0 * PUMP_FLOW
        for _ in range(200):
            q = 0.5 * (lo + hi)
            surplus = SUCTION + pump_curve(q) - DISCHARGE - hazen_williams_loss(q, 3200.0, 12.0)
            lo, hi = (q, hi) if surplus > 0 else (lo, q)
    valve_head = DISCHARGE + hazen_williams_loss(q, 3000.0, 12.0)
    net.node("SUC", "Tank", head=SUCTION)
    net.node("PU", "Pump", design_head=PUMP_HEAD, design_flow=PUMP_FLOW, head=valve_head,
             current_speed=100.0 if running else 0.0, **pump_fields)
    net.node("V", "Valve", diameter=12.0, head=valve_head, current_setting=100.0 if running else 0.0)
    net.node("DIS", "Tank", head=DISCHARGE)
    net.pipe("P1", "SUC", "PU", length=200.0, diameter=12.0, flow_gpm=q)
    net.pipe("P2", "PU", "V", length=40.0, diameter=12.0, flow_gpm=q)
    net.pipe("P3", "V", "DIS", length=3000.0, diameter=12.0, flow_gpm=q)
    return q


def add_pcv(net: Net, open_time: float, close_time: float, pump: str = "PU", valve: str = "V"):
    return net.rule(moc.PCV, monitored_node=pump, controlled_node=valve,
                    threshold=open_time, deadband=close_time)


def first_step_at(t: float) -> int:
    """Index of the recorded sample of the step that starts at time t."""
    return int(round(t / DT))


@pytest.mark.parametrize("open_time", [2.0, 0.0], ids=["opens_over_2_s", "opening_time_0_opens_at_once"])
def test_pcv_opens_valve_in_steps_of_dt_over_opening_time_after_pump_start(net, open_time):
    pumped_line(net, running=False, ramp_time=5.0)
    add_pcv(net, open_time, 3.0)
    net.solver.set_pump_schedule("PU", [(0.0, 0.0), (0.5, 0.0), (0.5 + DT / 2, 100.0)])
    res = net.run(3.0)
    speed, opening = res["pump_speed"]["PU"], res["valve_setting"]["V"]
    called = first_step_at(0.5) + 1  # the schedule reads 100 from the step starting at 0.51 s
    assert np.all(speed[:called] == 0.0) and np.all(opening[:called] == 0.0)
    assert np.all(speed[called:] == 100.0)  # at its commanded speed at once, not through its 5 s ramp
    per_step = 100.0 if open_time == 0.0 else 100.0 * DT / open_time
    rising = opening[called:]
    n_open = int(np.argmax(rising >= 100.0))
    assert n_open in (round(100.0 / per_step) - 1, round(100.0 / per_step))  # the last step may be cut short
    np.testing.assert_allclose(rising[:n_open], per_step * np.arange(1, n_open + 1), rtol=1e-9)
    assert np.all(rising[n_open:] == 100.0)
    assert res["pipe_flow_gpm"]["P3"][-1] > 0.0


@pytest.mark.parametrize("inertia, per_step_after", [(0.0, 100.0), (50.0, 100.0 * DT / 2.0)],
                         ids=["without_inertia_stops_at_once", "with_inertia_ramps_down"])
def test_pcv_holds_powered_pump_at_full_speed_while_valve_closes_then_pump_stops(net, inertia, per_step_after):
    q0 = pumped_line(net, running=True, ramp_time=2.0, inertia_wr2=inertia)
    close_time = 1.5
    add_pcv(net, 2.0, close_time)
    net.solver.set_pump_schedule("PU", [(0.0, 100.0), (0.3, 100.0), (0.3 + DT / 2, 0.0)])
    res = net.run(3.5)
    speed, opening = res["pump_speed"]["PU"], res["valve_setting"]["V"]
    assert res["pipe_flow_gpm"]["P3"][0] == pytest.approx(q0, rel=1e-3)  # it started steady
    stop = first_step_at(0.3) + 1
    closing = opening[stop:]
    n_close = int(np.argmax(closing <= 0.0))
    assert n_close in (round(close_time / DT) - 1, round(close_time / DT))
    np.testing.assert_allclose(closing[:n_close], 100.0 * (1.0 - DT * np.arange(1, n_close + 1) / close_time),
                               atol=1e-9)
    # Shutdown hold: the ramp does not touch the pump until the valve is shut.
    assert np.all(speed[: stop + n_close] == 100.0)
    after = speed[stop + n_close:]
    expected = np.maximum(100.0 - per_step_after * np.arange(1, after.size + 1), 0.0)
    np.testing.assert_allclose(after, expected, atol=1e-9)
    # With the valve shut the pump delivers nothing.
    assert abs(res["pipe_flow_gpm"]["P2"][-1]) < 0.01 * q0


@pytest.mark.parametrize("inertia", [0.0, 50.0], ids=["without_inertia", "with_inertia"])
def test_pcv_closes_valve_after_power_loss(net, inertia):
    pumped_line(net, running=True, has_power=False, inertia_wr2=inertia, ramp_time=2.0)
    add_pcv(net, 2.0, 1.0)
    res = net.run(3.0)
    speed, opening = res["pump_speed"]["PU"], res["valve_setting"]["V"]
    n_close = int(np.argmax(opening <= 0.0))
    assert n_close in (99, 100)
    np.testing.assert_allclose(opening[:n_close], 100.0 - np.arange(1, n_close + 1), atol=1e-9)
    if inertia == 0.0:
        # Stopped in the step power is lost, with its command reset: nothing restarts it.
        assert np.all(speed == 0.0)
    else:
        # The rotor runs down under the hydraulic torque while the valve closes.
        assert 0.0 < speed[n_close] < speed[0] < 100.0
        assert np.all(np.diff(speed) <= 0.0) and np.all(speed >= 0.0)


def test_pcv_does_not_start_a_stopped_pump_while_it_closes_the_valve(net):
    # A stopped pump with an open control valve: the valve closes on the closing clock (which counts
    # from fully open, whatever the present opening), and the pump, which nobody commands, stays
    # still rather than being spun up to hold against the valve.
    pumped_line(net, running=False, ramp_time=2.0)
    net.solver.set_valve_setting("V", 60.0)
    add_pcv(net, 2.0, 1.0)
    res = net.run(1.5)
    assert np.all(res["pump_speed"]["PU"] == 0.0)
    assert res["valve_setting"]["V"][0] == pytest.approx(99.0)
    assert res["valve_setting"]["V"][-1] == 0.0


UNKNOWN_ID_RULES = [
    ("pcv_unknown_pump", moc.PCV, {"monitored_node": "nope", "controlled_node": "V"}),
    ("pcv_unknown_valve", moc.PCV, {"monitored_node": "PU", "controlled_node": "nope"}),
    ("pcv_empty_ids", moc.PCV, {}),
    ("threshold_unknown_device", moc.Threshold, {"monitored_node": "PU", "controlled_node": "nope", "target": 50.0}),
    ("pid_unknown_device", moc.PID, {"monitored_pipe": "P1", "monitored_quantity": "flow",
                                     "controlled_node": "nope", "target": 10.0}),
]


@pytest.mark.parametrize("kind, fields", [u[1:] for u in UNKNOWN_ID_RULES], ids=[u[0] for u in UNKNOWN_ID_RULES])
def test_rule_with_unknown_ids_changes_nothing(kind, fields):
    def run(with_rule: bool) -> dict:
        net = Net()
        pumped_line(net, running=True, ramp_time=1.0)
        net.solver.set_pump_schedule("PU", [(0.0, 100.0), (0.2, 100.0), (0.4, 0.0)])
        net.solver.set_valve_schedule("V", [(0.0, 100.0), (0.5, 40.0)])
        if with_rule:
            net.rule(kind, threshold=0.5, deadband=0.5, **fields)
        return net.run(1.0)

    base, ruled = run(False), run(True)
    for key in ("node_head", "pipe_flow_gpm", "valve_setting", "pump_speed"):
        for item, series in base[key].items():
            np.testing.assert_array_equal(ruled[key][item], series, err_msg=f"{key}[{item}]")


# --- several rules --------------------------------------------------------------------------------


@pytest.mark.parametrize("targets", [(30.0, 70.0), (70.0, 30.0)], ids=["30_then_70", "70_then_30"])
def test_later_of_two_rules_on_one_valve_decides(line, targets):
    for target in targets:
        line.rule(moc.Threshold, monitored_node="R", controlled_node="PROBE", condition="gt",
                  threshold=-1e9, target=target)
    assert np.all(line.run(0.2)["valve_setting"]["PROBE"] == targets[-1])


@pytest.mark.parametrize("stop_first", [True, False], ids=["stop_rule_before_pcv", "stop_rule_after_pcv"])
def test_rule_sees_pump_command_written_by_earlier_rule_in_same_step(net, stop_first):
    pumped_line(net, running=True, ramp_time=5.0)
    close_time = 1.0

    def stop_rule():  # a condition that never holds keeps it off: it commands the pump to 0 every step
        net.rule(moc.Threshold, monitored_node="PU", controlled_node="PU", condition="gt", threshold=1e9)

    if stop_first:
        stop_rule()
    add_pcv(net, 1.0, close_time)
    if not stop_first:
        stop_rule()
    res = net.run(0.1)
    opening = res["valve_setting"]["V"]
    first_close = 0 if stop_first else 1  # a later rule's command reaches the PCV one step later
    assert np.all(opening[:first_close] == 100.0)
    steps = np.arange(1, opening.size - first_close + 1)
    np.testing.assert_allclose(opening[first_close:], 100.0 * (1.0 - steps * DT / close_time), atol=1e-9)
    # Held at full speed while closing; in the evaluation order where the pump ramped for a step
    # before the valve began closing, it is brought back to full speed by the hold.
    assert np.all(res["pump_speed"]["PU"][first_close:] == 100.0)


def test_pid_controlling_a_pump_moves_its_speed_through_the_ramp(net):
    q0 = pumped_line(net, running=True, ramp_time=10.0)
    net.rule(moc.PID, monitored_pipe="P3", monitored_quantity="flow", controlled_node="PU",
             target=0.5 * q0, kp=1.0, ki=0.0, kd=0.0)
    speed = net.run(1.0)["pump_speed"]["PU"]
    # The PID writes 0 % straight away (kp * e far below 0); the actual speed falls at 10 %/s.
    np.testing.assert_allclose(speed, 100.0 - 0.1 * np.arange(1, speed.size + 1), atol=1e-9)


# --- rules refused where they enter -----------------------------------------------------------------

BAD_RULES = [
    # A typo used to run as a rule that is always off (condition), measures 0 (quantity) or
    # never switches (action); now it is refused with the accepted values.
    ("unknown_condition", {"condition": "le"},
     "add_control_rule() requires condition to be one of 'lt', 'gt' for rule 'R1', got 'le'"),
    ("condition_is_case_sensitive", {"condition": "LT"},
     "add_control_rule() requires condition to be one of 'lt', 'gt' for rule 'R1', got 'LT'"),
    ("unknown_quantity", {"monitored_quantity": "Pressure"},
     "add_control_rule() requires monitored_quantity to be one of 'pressure', 'head', 'level', 'flow' "
     "for rule 'R1', got 'Pressure'"),
    ("unknown_action", {"type": moc.Deadband, "action": "Fill"},
     "add_control_rule() requires action to be one of 'fill', 'drain' for rule 'R1', got 'Fill'"),
    ("word_with_nul", {"condition": "lt\x00x"},
     "add_control_rule() requires condition to be one of 'lt', 'gt' for rule 'R1', got 'lt\x00x'"),
    ("type_out_of_range", {"type": moc.ControlType(7)},
     "add_control_rule() requires type to be one of Threshold, Deadband, PID, PCV for rule 'R1', got 7"),
    ("nan_gain", {"type": moc.PID, "kp": math.nan}, "add_control_rule() requires a finite kp for rule 'R1', got nan"),
    ("infinite_threshold", {"threshold": -math.inf},
     "add_control_rule() requires a finite threshold for rule 'R1', got -inf"),
    ("infinite_pcv_time", {"type": moc.PCV, "deadband": math.inf},
     "add_control_rule() requires a finite deadband for rule 'R1', got inf"),
]


@pytest.mark.parametrize("fields, message", [b[1:] for b in BAD_RULES], ids=[b[0] for b in BAD_RULES])
def test_rule_with_an_unknown_word_or_a_non_finite_number_is_refused(line, fields, message):
    fields = {"type": moc.Threshold, "monitored_node": "R", "controlled_node": "V", "threshold": 1e9,
              "target": 30.0} | fields
    with pytest.raises(ValueError) as err:
        line.rule(fields.pop("type"), id="R1", **fields)
    assert str(err.value) == message
    # Nothing was stored: the valve keeps its setting.
    assert np.all(line.run(0.05)["valve_setting"]["V"] == 100.0)
