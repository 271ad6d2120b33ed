"""Pumps in whole runs: the head-flow curve against a closed line and on a real line, the speed
ramp, the run-down after power loss and the pump trip transient."""

from __future__ import annotations

import math

import numpy as np
import pytest

import _tavro_moc as moc
from network import G, Net, hazen_williams_loss, pipe_velocity

DESIGN_HEAD = 90.0  # ft
DESIGN_FLOW = 1000.0  # GPM
SUCTION_TANK = 100.0  # ft
SHUT_OFF = 4.0 / 3.0 * DESIGN_HEAD  # ft at rated speed


def closed_line(net: Net, line_head: float, **pump) -> None:
    """Tank, suction pipe, pump, discharge pipe ending dead at a junction; no flow at the start."""
    net.node("T1", "Tank", head=SUCTION_TANK)
    net.node("PU", "Pump", design_head=DESIGN_HEAD, design_flow=DESIGN_FLOW, **pump)
    net.node("J", "Junction", head=line_head)
    net.pipe("S", "T1", "PU", length=200.0, diameter=12.0)
    net.pipe("D", "PU", "J", length=400.0, diameter=12.0)


# --- pump against a closed line --------------------------------------------------------------


@pytest.mark.parametrize(
    ("speed", "offset"),
    [
        pytest.param(100.0, 0.0, id="rated-at-shut-off-holds"),
        pytest.param(50.0, 0.0, id="half-speed-at-quarter-shut-off-holds"),
        pytest.param(100.0, 5.0, id="line-above-shut-off-never-drains-back"),
        pytest.param(100.0, -1.0, id="line-below-shut-off-is-pumped-up"),
        pytest.param(50.0, -1.0, id="half-speed-line-below-is-pumped-up"),
    ],
)
def test_pump_against_closed_line_holds_its_shut_off_head(net, speed, offset):
    shut_off = SUCTION_TANK + (speed / 100.0) ** 2 * SHUT_OFF
    closed_line(net, shut_off + offset, current_speed=speed)
    r = net.run(2.0)
    head = r["node_head"]["J"]
    if offset >= 0.0:
        # At or above the shut-off head the pump is a closed check valve: nothing moves.
        np.testing.assert_allclose(head, shut_off + offset, atol=1e-9)
        np.testing.assert_allclose(r["pipe_flow_gpm"]["D"], 0.0, atol=1e-9)
    else:
        # A line a little below the shut-off head is pumped up: the pump lifts its discharge to the
        # shut-off head, and the wave that sends doubles at the closed end, so the end sees the
        # shut-off head plus the deficit, never more, and never drains back below where it began.
        deficit = -offset
        assert head.max() == pytest.approx(shut_off + deficit, abs=0.05)
        assert head.min() >= shut_off - deficit - 1e-9
    np.testing.assert_array_equal(r["pump_speed"]["PU"], speed)


# --- a pump on a real line ---------------------------------------------------------------------

LINE_FLOW = 800.0  # GPM
LOW_TANK = 50.0  # ft
HIGH_TANK = 300.0  # ft
DISCHARGE_LENGTH = 2000.0  # ft, rigid 12-inch pipe: a = 4000 ft/s
WAVE_SPEED = 4000.0


def pump_line(net: Net, **pump) -> float:
    """Tank, suction pipe, pump, a short spool to the discharge junction PD, a long discharge pipe
    and a high tank; the pump's design point is the steady operating point. Returns PD's head."""
    suction = LOW_TANK - hazen_williams_loss(LINE_FLOW, 200.0, 12.0)
    discharge = HIGH_TANK + hazen_williams_loss(LINE_FLOW, DISCHARGE_LENGTH, 12.0)
    net.node("T1", "Tank", head=LOW_TANK)
    net.node("PU", "Pump", design_head=discharge - suction, design_flow=LINE_FLOW, **pump)
    net.node("PD", "Junction", head=discharge)
    net.node("T2", "Tank", head=HIGH_TANK)
    net.pipe("S", "T1", "PU", length=200.0, diameter=12.0, flow_gpm=LINE_FLOW)
    # A smooth spool: its friction is negligible, so the discharge junction starts steady.
    net.pipe("SP", "PU", "PD", length=40.0, diameter=12.0, flow_gpm=LINE_FLOW, roughness=1e4)
    net.pipe("D", "PD", "T2", length=DISCHARGE_LENGTH, diameter=12.0, flow_gpm=LINE_FLOW)
    return discharge


def test_powered_pump_at_its_design_point_keeps_the_line_steady(net):
    discharge = pump_line(net)
    r = net.run(2.0)
    np.testing.assert_allclose(r["node_head"]["PD"], discharge, atol=0.01)
    for pipe in ("S", "SP", "D"):
        np.testing.assert_allclose(r["pipe_flow_gpm"][pipe], LINE_FLOW, rtol=1e-4)
    np.testing.assert_array_equal(r["pump_speed"]["PU"], 100.0)
    assert set(r["pump_speed"]) == {"PU"}
    assert r["turbine_speed"] == {}


def test_instant_pump_trip_drops_discharge_by_joukowsky_and_reverses_after_travel_time(net):
    discharge = pump_line(net, has_power=False)
    r = net.run(1.5, k_bru=0.0)
    t, head, flow = r["time"], r["node_head"]["PD"], r["pipe_flow_gpm"]["D"]
    # No inertia: the pump stops in the step power is lost and is a closed end from then on.
    np.testing.assert_array_equal(r["pump_speed"]["PU"], 0.0)
    joukowsky = WAVE_SPEED * pipe_velocity(LINE_FLOW, 12.0) / G
    # The pump closes in the second step; the one-reach spool passes the stop to PD a step later.
    assert discharge - head[1] < 0.01
    assert discharge - head[2] == pytest.approx(joukowsky, rel=0.005)
    assert head.min() > moc.PSI_TO_FT * -14.0  # no column separation on this line
    # The stop travels to the tank in L/a and returns as reverse flow: the mean flow of the
    # discharge pipe turns negative after one travel time (plus the spool and the stopping step).
    reversal = t[np.argmax(flow < 0.0)]
    assert reversal == pytest.approx(DISCHARGE_LENGTH / WAVE_SPEED, abs=0.04)
    # Reverse flow against the stopped pump brings an up-surge of about the same size (a little
    # less: friction has taken some of the returning flow).
    assert head.max() - discharge == pytest.approx(joukowsky, rel=0.05)


def test_pump_trip_with_inertia_softens_the_down_surge_and_delays_flow_reversal(net):
    discharge = pump_line(net, has_power=False, inertia_wr2=30.0)
    r = net.run(3.0, k_bru=0.0)
    t, head, flow, speed = r["time"], r["node_head"]["PD"], r["pipe_flow_gpm"]["D"], r["pump_speed"]["PU"]
    joukowsky = WAVE_SPEED * pipe_velocity(LINE_FLOW, 12.0) / G
    down_surge = discharge - head.min()
    assert 0.3 * joukowsky < down_surge < 0.9 * joukowsky
    assert (flow < 0.0).any()
    assert t[np.argmax(flow < 0.0)] > DISCHARGE_LENGTH / WAVE_SPEED + 0.2
    assert np.all(np.diff(speed) <= 0.0)
    assert 0.0 <= speed.min() and speed.max() < 100.0


# --- run-down after power loss ---------------------------------------------------------------


def test_power_loss_without_inertia_stops_the_pump_in_that_step(net):
    closed_line(net, SUCTION_TANK + SHUT_OFF, has_power=False, inertia_wr2=0.0)
    r = net.run(0.5)
    np.testing.assert_array_equal(r["pump_speed"]["PU"], 0.0)
    # Stopped against a closed line, nothing moves and the trapped head stays.
    np.testing.assert_allclose(r["node_head"]["J"], SUCTION_TANK + SHUT_OFF, atol=1e-9)


def test_run_down_without_flow_follows_the_shut_off_torque_decay(net):
    inertia, rpm, efficiency = 7.5, 1750.0, 0.8
    closed_line(net, SUCTION_TANK + SHUT_OFF, has_power=False, inertia_wr2=inertia, speed_rpm=rpm,
                efficiency=efficiency)
    r = net.run(2.0)
    t, speed = r["time"], r["pump_speed"]["PU"]
    # Brake horsepower at the design point as torque, lb*ft; angular momentum at rated speed.
    torque = DESIGN_FLOW * DESIGN_HEAD / (3960.0 * efficiency) * 5252.0 / rpm
    momentum = inertia / G * rpm * 2.0 * math.pi / 60.0
    # No flow: J*omega * d(alpha)/dt = -torque * alpha^2 / 2.
    expected = 100.0 / (1.0 + 0.5 * torque / momentum * t)
    np.testing.assert_allclose(speed, expected, rtol=0.01)
    assert speed[-1] < 40.0
    assert np.all(np.diff(speed) < 0.0)
    assert 0.0 <= speed.min() and speed.max() <= 100.0
    np.testing.assert_allclose(r["pipe_flow_gpm"]["D"], 0.0, atol=1e-9)


# --- speed ramp and its pump-control valve ---------------------------------------------------


@pytest.mark.parametrize("with_pcv", [False, True], ids=["ramp-alone", "ramp-held-while-pcv-closes"])
def test_ramp_waits_while_the_pump_control_valve_closes(net, with_pcv):
    # A closed line with a valve at its end that discharges into a head at the shut-off head.
    net.node("T1", "Tank", head=SUCTION_TANK)
    net.node("PU", "Pump", design_head=DESIGN_HEAD, design_flow=DESIGN_FLOW, ramp_time=2.0, inertia_wr2=10.0)
    net.node("V", "Valve", head=SUCTION_TANK + SHUT_OFF)
    net.pipe("S", "T1", "PU", length=200.0, diameter=12.0)
    net.pipe("D", "PU", "V", length=400.0, diameter=12.0)
    net.solver.set_pump_schedule("PU", [(0.0, 0.0)])  # stop command from the first step
    closing_time = 0.5
    if with_pcv:
        net.rule(moc.ControlType.PCV, id="pcv", monitored_node="PU", controlled_node="V", threshold=1.0,
                 deadband=closing_time)
    r = net.run(1.0)
    speed = r["pump_speed"]["PU"]
    step = 100.0 / 2.0 * 0.01
    if not with_pcv:
        np.testing.assert_allclose(speed, 100.0 - step * np.arange(1, speed.size + 1))
        return
    # The powered pump runs at full speed against the closing valve, then ramps from 100 %.
    closing = r["valve_setting"]["V"] > 0.0
    n = int(closing.sum())
    assert n == pytest.approx(closing_time / 0.01, abs=1)
    np.testing.assert_array_equal(speed[:n], 100.0)
    np.testing.assert_allclose(speed[n:], 100.0 - step * np.arange(1, speed.size - n + 1))


# --- power lost and restored during a run ----------------------------------------------------


def _power_at_start(net, form):
    if form == "record":
        pump_line(net, has_power=False, inertia_wr2=30.0)
    else:
        pump_line(net, inertia_wr2=30.0)
        if form == "setter":
            net.solver.set_pump_power("PU", False)
        else:
            net.solver.set_pump_power_schedule("PU", [(0.0, 0.0)])


def test_power_lost_at_the_start_by_the_schedule_is_the_unpowered_start():
    runs = {}
    for form in ("record", "setter", "schedule"):
        net = Net()
        _power_at_start(net, form)
        runs[form] = net.run(1.0, k_bru=0.0)
    for form in ("setter", "schedule"):
        for key in ("node_head", "pipe_flow_gpm", "pump_speed"):
            for name, values in runs["record"][key].items():
                np.testing.assert_array_equal(runs[form][key][name], values, err_msg=f"{form} {key} {name}")
    assert runs["schedule"]["pump_speed"]["PU"][-1] < 90.0


def test_power_lost_later_runs_down_from_the_speed_of_that_moment(net):
    # Commanded down to 80 % over the first second, the pump loses its power at 1.5 s.
    pump_line(net, inertia_wr2=30.0)
    net.solver.set_pump_schedule("PU", [(0.0, 100.0), (1.0, 80.0)])
    net.solver.set_pump_power_schedule("PU", [(1.5, 0.0)])
    powered = Net()
    pump_line(powered, inertia_wr2=30.0)
    powered.solver.set_pump_schedule("PU", [(0.0, 100.0), (1.0, 80.0)])
    r, p = net.run(2.5, k_bru=0.0), powered.run(2.5, k_bru=0.0)
    trip = 150  # the sample after the step that starts at 1.5 s
    # Until the trip the run is the powered one, sample for sample.
    for key in ("node_head", "pipe_flow_gpm", "pump_speed"):
        for name, values in p[key].items():
            np.testing.assert_array_equal(r[key][name][:trip], values[:trip])
    speed = r["pump_speed"]["PU"]
    assert speed[trip - 1] == 80.0
    # The run-down starts from 80 %, not from rated speed: its first step takes off what the
    # torque at 80 % (and at the flow of the moment) takes, a fraction of a percent.
    assert 79.0 < speed[trip] < 80.0
    assert np.all(np.diff(speed[trip - 1:]) < 0.0)


@pytest.mark.parametrize("ramp_time", [0.0, 2.0], ids=["at-once", "along-the-ramp"])
def test_power_restored_brings_the_pump_back_along_its_command_ramp(net, ramp_time):
    # Power lost at 1 s and restored at 20 s; then the line comes back to its steady flow.
    discharge = pump_line(net, inertia_wr2=30.0, ramp_time=ramp_time)
    net.solver.set_pump_power_schedule("PU", [(1.0, 0.0), (20.0, 1.0)])
    r = net.run(40.0, k_bru=0.0)
    t, speed = r["time"], r["pump_speed"]["PU"]
    restart = 2000
    np.testing.assert_array_equal(speed[:100], 100.0)
    assert np.all(np.diff(speed[99:restart]) <= 0.0)
    low = speed[restart - 1]
    assert 0.0 < low < 50.0
    if ramp_time == 0.0:
        np.testing.assert_array_equal(speed[restart:], 100.0)
    else:
        step = 100.0 / ramp_time * 0.01
        n = int(np.ceil((100.0 - low) / step - 1e-6))
        np.testing.assert_allclose(speed[restart:restart + n], np.minimum(low + step * np.arange(1, n + 1), 100.0))
        np.testing.assert_array_equal(speed[restart + n:], 100.0)
    # The discharge fell while the pump ran down; back on its curve, the pump returns the line to
    # its steady operating point, about which the restart's waves still ring (steady friction only).
    assert r["node_head"]["PD"].min() < discharge - 100.0
    assert r["node_head"]["PD"][-500:].mean() == pytest.approx(discharge, abs=0.1)
    assert r["pipe_flow_gpm"]["D"][-500:].mean() == pytest.approx(LINE_FLOW, rel=1e-3)
    assert t[-1] == pytest.approx(40.0)
