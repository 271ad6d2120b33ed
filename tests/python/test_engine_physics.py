"""Whole transients of pipes, tanks and junctions checked against hydraulics worked out by hand:
Joukowsky's head change, wave travel times, steady losses, symmetry, and vapour cavities."""

from __future__ import annotations

import math

import numpy as np
import pytest

import _tavro_moc as moc
from network import G, GPM_TO_CFS, Net, hazen_williams_loss, pipe_velocity

DT = 0.01
WAVE_SPEED = 4000.0  # rigid pipes whose length is a multiple of 40 ft keep it exactly
AREA_12IN = math.pi / 4.0
VAPOUR_HEAD = -14.0 * 2.31  # gauge vapour head of the default -14 psi


# --- waves ---------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("given_wave_speed", "wave_speed"),
    [(0.0, WAVE_SPEED), (3000.0, 3000.0), (4900.0, 4900.0)],
    ids=["derived_from_rigid_wall", "given_slower", "given_faster_than_any_wall"],
)
def test_sudden_demand_at_a_dead_end_drops_the_head_by_joukowsky_and_echoes_after_2l_over_a(
    net: Net, given_wave_speed: float, wave_speed: float
):
    # 5880 ft is a whole number of reaches at each of the three speeds.
    length, demand, h0 = 5880.0, 500.0, 200.0
    net.node("T", "Tank", head=h0)
    net.node("J", "Junction", head=h0, demand=demand)
    net.pipe("P", "T", "J", length=length, diameter=12.0, wave_speed=given_wave_speed)
    r = net.run(2.0 * length / wave_speed + 0.5, k_bru=0.0)
    head, time = r["node_head"]["J"], r["time"]

    dv = demand * GPM_TO_CFS / AREA_12IN
    joukowsky = wave_speed * dv / G
    assert h0 - head[0] == pytest.approx(joukowsky, rel=0.01)
    # The tank sends the wave back with its sign reversed; it reaches the dead end 2L/a after
    # the demand started, as a rise of about twice the first drop.
    rise = np.flatnonzero(np.diff(head) > joukowsky)
    assert rise.size > 0
    echo_time = time[rise[0] + 1]
    assert echo_time - time[0] == pytest.approx(2.0 * length / wave_speed, abs=DT / 2)
    assert np.all(np.abs(np.diff(head[: rise[0] + 1])) < 0.05 * joukowsky)


def test_consistent_steady_network_stays_steady(net: Net):
    q1, demand = 800.0, 300.0
    q2 = q1 - demand
    minor = 2.0
    h_j = 200.0 - hazen_williams_loss(q1, 1000.0, 12.0)
    h_t2 = h_j - hazen_williams_loss(q2, 1520.0, 10.0) - minor * pipe_velocity(q2, 10.0) ** 2 / (2 * G)
    net.node("T1", "Tank", head=200.0)
    net.node("J", "Junction", head=h_j, demand=demand)
    net.node("T2", "Tank", head=h_t2)
    net.pipe("P1", "T1", "J", length=1000.0, diameter=12.0, flow_gpm=q1)
    net.pipe("P2", "J", "T2", length=1520.0, diameter=10.0, flow_gpm=q2, minor_loss=minor)
    r = net.run(10.0)

    assert np.abs(r["node_head"]["J"] - h_j).max() < 0.01
    assert np.abs(r["pipe_flow_gpm"]["P1"] - q1).max() < 0.05
    assert np.abs(r["pipe_flow_gpm"]["P2"] - q2).max() < 0.05
    np.testing.assert_array_equal(r["node_head"]["T2"], h_t2)
    assert not r["node_cavitation"]["J"].any()
    # The getters read the final state.
    assert net.solver.get_node_head("J") == r["node_head"]["J"][-1]
    assert net.solver.get_node_pressure("J") == pytest.approx(h_j / 2.31, abs=0.01)


def test_steady_friction_run_does_not_depend_on_the_filter_time_constant(net: Net):
    # With usf_tau below dt / 2 the unsteady-friction filter is unstable and runs off within
    # a couple of thousand steps; with k_bru = 0 it must not matter.
    q = 800.0
    net.node("T1", "Tank", head=200.0)
    net.node("T2", "Tank", head=200.0 - hazen_williams_loss(q, 1000.0, 12.0))
    net.pipe("P", "T1", "T2", length=1000.0, diameter=12.0, flow_gpm=q)
    unstable = net.run(20.0, usf_tau=0.004, k_bru=0.0)["pipe_flow_gpm"]["P"]
    np.testing.assert_array_equal(unstable, net.run(20.0, k_bru=0.0)["pipe_flow_gpm"]["P"])
    assert np.abs(unstable - q).max() < 0.01


def _demand_node(kind: str) -> dict:
    net = Net()
    net.node("T1", "Tank", head=150.0)
    net.node("N", kind, head=150.0, demand=200.0)
    net.node("T2", "Tank", head=150.0)
    net.pipe("P1", "T1", "N", length=1000.0, diameter=12.0)
    net.pipe("P2", "N", "T2", length=600.0, diameter=8.0)
    return net.run(1.5)


def test_inflow_node_injects_what_an_outflow_node_withdraws():
    out, inj, junction = _demand_node("OutflowNode"), _demand_node("InflowNode"), _demand_node("Junction")
    # Withdrawal lowers the head and draws water towards the node from both tanks.
    assert out["node_head"]["N"][0] < 150.0 - 10.0
    assert out["pipe_flow_gpm"]["P1"][-1] > 0 > out["pipe_flow_gpm"]["P2"][-1]
    # Friction opposes the flow in either direction, so the two transients are exact opposites.
    np.testing.assert_allclose(inj["node_head"]["N"] - 150.0, -(out["node_head"]["N"] - 150.0), atol=1e-9)
    for pipe in ("P1", "P2"):
        np.testing.assert_allclose(inj["pipe_flow_gpm"][pipe], -out["pipe_flow_gpm"][pipe], atol=1e-9)
    for key in ("node_head", "pipe_flow_gpm"):
        for item, series in junction[key].items():
            np.testing.assert_array_equal(series, out[key][item], err_msg=f"{key} {item}")


def _tee(mirrored: bool) -> dict:
    """Tank -> Junction -> Tank with 600 GPM through it; a demand pulse at the junction.
    The mirrored build adds the nodes in reverse order and points every pipe the other way.
    Both pipes have an odd number of grid points, so the middle point that sets the dynamic
    unsteady-friction coefficient is the same point in either direction."""
    q = 600.0
    loss1 = hazen_williams_loss(q, 960.0, 12.0)
    loss2 = hazen_williams_loss(q, 640.0, 10.0)
    net = Net()
    nodes = [("T1", "Tank", 200.0), ("J", "Junction", 200.0 - loss1), ("T2", "Tank", 200.0 - loss1 - loss2)]
    for node_id, kind, head in reversed(nodes) if mirrored else nodes:
        net.node(node_id, kind, head=head)
    if mirrored:
        net.pipe("P2", "T2", "J", length=640.0, diameter=10.0, flow_gpm=-q)
        net.pipe("P1", "J", "T1", length=960.0, diameter=12.0, flow_gpm=-q)
    else:
        net.pipe("P1", "T1", "J", length=960.0, diameter=12.0, flow_gpm=q)
        net.pipe("P2", "J", "T2", length=640.0, diameter=10.0, flow_gpm=q)
    net.solver.set_demand_schedule("J", [(0.0, 0.0), (0.05, 400.0), (0.3, 400.0), (0.35, 0.0)])
    return net.run(1.5)


def test_mirrored_network_gives_the_same_heads_and_reversed_flows():
    plain, mirror = _tee(False), _tee(True)
    for node_id in ("T1", "J", "T2"):
        np.testing.assert_allclose(mirror["node_head"][node_id], plain["node_head"][node_id], atol=1e-9,
                                   err_msg=node_id)
    for pipe in ("P1", "P2"):
        np.testing.assert_allclose(mirror["pipe_flow_gpm"][pipe], -plain["pipe_flow_gpm"][pipe], atol=1e-9)
    assert np.ptp(plain["node_head"]["J"]) > 50.0  # the pulse did make a transient


# --- vapour cavities -----------------------------------------------------------------------------

ELEVATION = 10.0
HV = VAPOUR_HEAD + ELEVATION  # vapour HGL at the junction
TANK_HEAD = 60.0
PULSE_GPM = 500.0


def _suction(model) -> dict:
    """A 1000 ft dead end whose 500 GPM demand, on for 0.1 s, pulls it down to vapour."""
    net = Net()
    net.node("T", "Tank", head=TANK_HEAD)
    net.node("J", "Junction", head=TANK_HEAD, elevation=ELEVATION)
    net.pipe("P", "T", "J", length=1000.0, diameter=12.0)
    net.solver.set_demand_schedule("J", [(0.0, PULSE_GPM), (0.1, PULSE_GPM), (0.11, 0.0)])
    return net.run(0.45, k_bru=0.0, cavitation_model=model)


def _cavity_flags(r: dict) -> tuple:
    """The junction's cavity-active flag, collapse flag and collapse count, one value a step."""
    return tuple(r[k]["J"] for k in ("node_cavity_active", "node_cavity_collapse_flag", "node_cavity_collapse_count"))


def test_junction_pulled_below_vapour_holds_the_vapour_line():
    r = _suction(moc.LegacyClamp)
    head, cav = r["node_head"]["J"], r["node_cavitation"]["J"]
    active, flag, count = _cavity_flags(r)
    # The Joukowsky drop (about 175 ft) would take the head far below the vapour line.
    at_vapour = head == HV
    assert at_vapour[:10].all()
    assert (head >= HV).all()
    np.testing.assert_array_equal(cav, at_vapour.astype(np.int32))
    np.testing.assert_array_equal(active, cav)
    assert not r["node_cavity_volume"]["J"].any()
    # Leaving the vapour line counts one collapse, in that step only.
    first_above = int(np.argmin(at_vapour))
    np.testing.assert_array_equal(np.flatnonzero(flag), [first_above])
    np.testing.assert_array_equal(count, (np.arange(len(count)) >= first_above).astype(np.int32))


def test_dvcm_cavity_holds_vapour_until_the_deficit_is_refilled_then_collapses_once():
    r = _suction(moc.DVCM)
    head, volume = r["node_head"]["J"], r["node_cavity_volume"]["J"]
    active, flag, count = _cavity_flags(r)
    present = np.flatnonzero(active)
    np.testing.assert_array_equal(present, np.arange(present.size))  # one cavity, from the first step
    np.testing.assert_array_equal(active, volume > 0.0)
    assert (head[present] == HV).all()  # held at vapour for as long as it holds vapour
    # Held at vapour, the pipe delivers what the Joukowsky relation gives for the head drop;
    # the cavity takes the rest of the demand (volume balance at the node).
    delivered = (TANK_HEAD - HV) * G / WAVE_SPEED * AREA_12IN
    deficit = PULSE_GPM * GPM_TO_CFS - delivered
    steps_at_full_demand = 11
    np.testing.assert_allclose(volume[:steps_at_full_demand], np.arange(1, 12) * DT * deficit, rtol=0.01)
    # Once the demand stops the pipe's inflow refills the cavity; it closes in one step, which
    # counts the one collapse, and the line, refilled to the last drop, is back at the tank head.
    collapse = present[-1] + 1
    np.testing.assert_array_equal(np.flatnonzero(flag), [collapse])
    assert count[-1] == 1 and count[collapse - 1] == 0
    assert volume[collapse:].max() == 0.0
    np.testing.assert_allclose(head[collapse + 1 :], TANK_HEAD, atol=0.1)
    assert (head >= HV).all()


def test_fixed_heads_are_never_clamped_at_vapour(net: Net):
    net.node("A", "Tank", head=-60.0)
    net.node("B", "PressureBoundary", head=-60.0)
    net.pipe("P", "A", "B", length=400.0)
    for model in (moc.LegacyClamp, moc.DVCM):
        r = net.run(0.1, cavitation_model=model)
        for node_id in ("A", "B"):
            np.testing.assert_array_equal(r["node_head"][node_id], -60.0)
            assert r["node_cavitation"][node_id].all()


# --- which head a node records --------------------------------------------------------------------


@pytest.mark.parametrize(
    ("kind", "setpoint"),
    [("PRV", 110.0), ("PBV", 30.0), ("Valve", 110.0), ("CheckValve", 110.0), ("PSV", 110.0)],
)
def test_pressure_reducing_and_breaking_valves_record_their_downstream_side(net: Net, kind, setpoint):
    net.node("T1", "Tank", head=200.0)
    net.node("X", kind, head=setpoint)
    net.node("T2", "Tank", head=100.0)
    net.pipe("A", "T1", "X", length=1000.0, diameter=12.0)
    net.pipe("B", "X", "T2", length=1000.0, diameter=12.0)
    r = net.run(1.0)
    recorded, upstream = r["node_head"]["X"][-1], net.solver.get_node_head("X")
    if kind == "PRV":
        assert recorded == pytest.approx(setpoint, abs=0.5)  # the held downstream set-point
        assert upstream > 180.0
    elif kind == "PBV":
        assert recorded == pytest.approx(upstream - setpoint, abs=0.5)  # the broken head drop
    else:
        assert recorded == upstream


def test_nodes_record_the_end_of_their_first_pipe_or_their_own_head(net: Net):
    net.node("T1", "Tank", head=180.0)
    net.node("J", "Junction", head=180.0, demand=150.0)
    net.node("T2", "Tank", head=180.0)
    net.node("lone", "Junction", head=77.0, elevation=7.0)
    net.node("stand", "Standpipe", head=55.0)
    net.node("prv", "PRV", head=33.0)
    net.pipe("P1", "J", "T1", length=400.0)  # J is the first end of P1 and the last of P2
    net.pipe("P2", "T2", "J", length=800.0)
    r = net.run(0.3)
    for node_id in ("T1", "J", "T2"):
        assert r["node_head"][node_id][-1] == net.solver.get_node_head(node_id)
    assert r["node_head"]["J"].min() < 175.0  # the demand pulls it down
    np.testing.assert_array_equal(r["node_head"]["lone"], 77.0)
    np.testing.assert_array_equal(r["node_pressure"]["lone"], 70.0 / 2.31)
    np.testing.assert_array_equal(r["node_head"]["stand"], 55.0)
    np.testing.assert_array_equal(r["node_head"]["prv"], 33.0)
    assert net.solver.get_node_pressure("lone") == 70.0 / 2.31


# --- steady start through in-line devices ---------------------------------------------------------


@pytest.mark.parametrize(
    ("kind", "gain", "fields"),
    [
        ("Valve", -5.0, {"diameter": 8.0, "design_head": 5.0, "design_flow": 900.0}),  # loses 5 ft at 900 GPM
        ("CheckValve", 0.0, {"diameter": 12.0}),
        ("Pump", 60.0, {"design_head": 60.0, "design_flow": 900.0}),  # its design point
        ("PRV", -10.0, {"head": None}),  # set-point: the downstream face head
        ("PSV", -10.0, {"head": "up"}),  # set-point: the upstream face head
        ("PBV", -10.0, {"head": 10.0}),  # set-point: the head drop
    ],
)
def test_steady_line_through_an_inline_device_between_junctions_stays_steady(net: Net, kind, gain, fields):
    # Tank - P1 - J1 - P2 - device - P3 - J2 - P4 - Tank, 900 GPM throughout. The pipes on either
    # side of the device start on their friction gradients from the junctions' heads.
    q, h1 = 900.0, 300.0
    loss = {name: hazen_williams_loss(q, length, 12.0) for name, length in
            [("P1", 1000.0), ("P2", 1200.0), ("P3", 800.0), ("P4", 1000.0)]}
    h_j1 = h1 - loss["P1"]
    face_up = h_j1 - loss["P2"]
    face_down = face_up + gain
    h_j2 = face_down - loss["P3"]
    h2 = h_j2 - loss["P4"]
    setpoint = {None: face_down, "up": face_up}
    device = {k: setpoint.get(v, v) if k == "head" else v for k, v in fields.items()}
    net.node("T1", "Tank", head=h1)
    net.node("J1", "Junction", head=h_j1)
    net.node("D", kind, **device)
    net.node("J2", "Junction", head=h_j2)
    net.node("T2", "Tank", head=h2)
    for name, a, b, length in [("P1", "T1", "J1", 1000.0), ("P2", "J1", "D", 1200.0),
                               ("P3", "D", "J2", 800.0), ("P4", "J2", "T2", 1000.0)]:
        net.pipe(name, a, b, length=length, diameter=12.0, flow_gpm=q)
    r = net.run(10.0, k_bru=0.0)

    for node_id, h in [("J1", h_j1), ("J2", h_j2)]:
        assert np.abs(r["node_head"][node_id] - h).max() < 0.01, node_id
    for name in loss:
        assert np.abs(r["pipe_flow_gpm"][name] - q).max() < 0.05, name
