"""Pumps on complete characteristics (Suter's form): a trip without a check valve through the
energy-dissipation and turbine zones to runaway, against the normal-zone law before flow reversal,
and the checks of the curve and of the characteristic's name."""

from __future__ import annotations

import math

import numpy as np
import pytest

import _tavro_moc as moc
from network import G, GPM_TO_CFS, Net, hazen_williams_loss

LOW_TANK = 100.0  # ft
HIGH_TANK = 160.0  # ft
LINE_FLOW = 1500.0  # GPM, the design flow
SUCTION_LENGTH = 200.0  # ft
DISCHARGE_LENGTH = 3000.0  # ft
DIAMETER = 12.0  # in
WAVE_SPEED = 4000.0  # ft/s
INERTIA = 30.0  # lb*ft^2
SERIES = ["pump_speed", "pipe_flow_start_gpm", "pipe_flow_end_gpm", "device_head_upstream",
          "device_head_downstream"]


# A four-quadrant law to tabulate: homogeneous of degree two in speed and flow ratios (alpha, v)
# as complete characteristics are, with the normal-zone torque where both are at or above zero
# (beta = alpha^2/2 + alpha*v/2) and the normal-zone head at rated speed (h = 4/3 - v^2/3 at
# alpha = 1), the head of a reverse-flowing, reverse-turning radial machine positive, and a torque
# that stays braking in the energy-dissipation zone and vanishes in the turbine zone at
# alpha = phi*v (phi the golden ratio, the root of x^2 - x - 1 = 0).
def law_head(alpha: float, v: float) -> float:
    return 4.0 / 3.0 * alpha * alpha - v * abs(v) / 3.0


def law_torque(alpha: float, v: float) -> float:
    return 0.5 * alpha * abs(alpha) + 0.5 * alpha * v + 0.5 * min(v, 0.0) ** 2


RUNAWAY_RATIO = (1.0 + math.sqrt(5.0)) / 2.0  # alpha / v where law_torque vanishes, v < 0


def law_curve(step_deg: float = 5.0) -> list[tuple[float, float, float]]:
    """The law as Suter's WH and WB every step_deg from 0 to 360: on the unit circle of (alpha, v),
    WH = h and WB = beta, with angle = 180 + atan2(v, alpha)."""
    rows = []
    for deg in np.arange(0.0, 360.0 + step_deg / 2, step_deg):
        angle = math.radians(deg) - math.pi
        alpha, v = math.cos(angle), math.sin(angle)
        rows.append((float(deg), law_head(alpha, v), law_torque(alpha, v)))
    return rows


def tripped_line(net: Net, characteristic: str, inertia: float = INERTIA, **pump) -> float:
    """Low tank, suction pipe, pump, long discharge pipe, high tank; the design point is the
    steady state. The pump loses its power at the start and has no check valve. Returns the
    design head."""
    loss = hazen_williams_loss(LINE_FLOW, SUCTION_LENGTH + DISCHARGE_LENGTH, DIAMETER)
    design_head = HIGH_TANK - LOW_TANK + loss
    net.node("T1", "Tank", head=LOW_TANK)
    net.node("PU", "Pump", design_head=design_head, design_flow=LINE_FLOW, has_power=False,
             inertia_wr2=inertia, pump_characteristic=characteristic, **pump)
    net.node("T2", "Tank", head=HIGH_TANK)
    for pipe, a, b, length in (("S", "T1", "PU", SUCTION_LENGTH), ("D", "PU", "T2", DISCHARGE_LENGTH)):
        net.pipe(pipe, a, b, length=length, diameter=DIAMETER, flow_gpm=LINE_FLOW, wave_speed=WAVE_SPEED)
    if characteristic == "curve":
        net.solver.set_pump_suter_curve("PU", law_curve())
    return design_head


def runaway(design_head: float) -> tuple[float, float]:
    """Speed and flow ratios at steady runaway, by hand: no torque (alpha = phi*v) and the pump's
    head, law_head(alpha, v) * design head, equal to the lift less the friction of the reverse
    flow. Bisection on the flow ratio."""
    lift = HIGH_TANK - LOW_TANK

    def excess(v: float) -> float:
        pump = law_head(RUNAWAY_RATIO * v, v) * design_head
        return pump - (lift - hazen_williams_loss(v * LINE_FLOW, SUCTION_LENGTH + DISCHARGE_LENGTH, DIAMETER))

    lo, hi = -3.0, 0.0
    for _ in range(200):
        mid = 0.5 * (lo + hi)
        if excess(mid) > 0.0:
            lo = mid
        else:
            hi = mid
    v = 0.5 * (lo + hi)
    return RUNAWAY_RATIO * v, v


@pytest.mark.parametrize("model", [moc.CavitationModel.LegacyClamp, moc.CavitationModel.DVCM])
def test_trip_without_check_valve_runs_through_dissipation_and_turbine_zones_to_runaway(net, model):
    design_head = tripped_line(net, "curve")
    r = net.run(120.0, dt=0.01, k_bru=0.0, cavitation_model=model, record_every=10, record_series=SERIES)
    speed = r["pump_speed"]["PU"] / 100.0
    flow = r["pipe_flow_end_gpm"]["S"] / LINE_FLOW
    # Energy dissipation: the flow reverses while the rotor still turns forward; turbine: both
    # reversed.
    assert np.any((flow < -0.05) & (speed > 0.05))
    assert np.any((flow < -0.05) & (speed < -0.05))
    # Runaway by hand: zero torque on the tabulated law, the pump's head balancing the lift less
    # the friction of the reverse flow; the turbine takes no power from the water there.
    alpha, v = runaway(design_head)
    assert speed[-1] == pytest.approx(alpha, rel=0.01)
    assert flow[-1] == pytest.approx(v, rel=0.01)
    assert abs(speed[-1] - speed[-100]) < 1e-3  # settled: the last 10 s
    # Turning backwards, with reverse flow, the machine holds a positive head across it: the
    # tabulated law's at runaway.
    assert speed[-1] < 0.0 and flow[-1] < 0.0
    across = r["device_head_downstream"]["PU"][-1] - r["device_head_upstream"]["PU"][-1]
    assert across == pytest.approx(law_head(alpha, v) * design_head, rel=0.01)
    assert across > 0.0
    # Volume: the pump passes on each side exactly what the other side gives, both ways, and at
    # runaway both tanks see the pump's flow.
    np.testing.assert_allclose(r["pipe_flow_end_gpm"]["S"], r["pipe_flow_start_gpm"]["D"], rtol=1e-9, atol=1e-9)
    for pipe in ("S", "D"):
        assert r["pipe_flow_start_gpm"][pipe][-1] == pytest.approx(v * LINE_FLOW, rel=0.01)
        assert r["pipe_flow_end_gpm"][pipe][-1] == pytest.approx(v * LINE_FLOW, rel=0.01)


def test_the_rotor_loses_in_kinetic_energy_what_the_tabulated_torque_takes_from_it(net):
    # The shaft's energy balance over the whole trip, through reversal to runaway: with no motor,
    # d(J*w^2/2)/dt = -T*w, T the tabulated law's torque at the recorded speed and flow times the
    # rated torque, which is the design point's shaft power (water power over the efficiency) over
    # the rated speed. Rated power from gamma*Q*H (62.4 lb/ft^3), not the solver's 3960 GPM*ft/hp.
    rpm, efficiency = 1780.0, 0.8
    design_head = tripped_line(net, "curve", speed_rpm=rpm, efficiency=efficiency)
    r = net.run(60.0, dt=0.01, k_bru=0.0, record_series=SERIES)
    omega = r["pump_speed"]["PU"] / 100.0 * rpm * 2.0 * math.pi / 60.0
    v = r["pipe_flow_end_gpm"]["S"] / LINE_FLOW
    alpha = omega / (rpm * 2.0 * math.pi / 60.0)
    rated_torque = 62.4 * LINE_FLOW * GPM_TO_CFS * design_head / efficiency / (rpm * 2.0 * math.pi / 60.0)
    torque = np.array([law_torque(a, q) for a, q in zip(alpha, v)]) * rated_torque
    inertia = INERTIA / G  # slug*ft^2
    given = 0.5 * inertia * (omega[0] ** 2 - omega**2)
    taken = np.concatenate([[0.0], np.cumsum(0.5 * (torque[1:] * omega[1:] + torque[:-1] * omega[:-1]) * 0.01)])
    start = 0.5 * inertia * omega[0] ** 2
    assert np.any(omega < 0.0)  # it did turn backwards
    # Within 1 % of the rotor's energy at the start, at every instant.
    assert np.max(np.abs(given - taken)) < 0.01 * start, np.max(np.abs(given - taken)) / start


@pytest.mark.parametrize("model", [moc.CavitationModel.LegacyClamp, moc.CavitationModel.DVCM])
def test_column_separation_at_a_pump_turning_backwards_holds_its_faces_at_vapour(net, model):
    # Set high, with little inertia, the pump's discharge falls to vapour as it trips.
    elevation = 120.0
    design_head = tripped_line(net, "curve", inertia=0.5, elevation=elevation)
    r = net.run(120.0, dt=0.01, k_bru=0.0, cavitation_model=model, record_series=SERIES + ["node_cavity_volume"])
    vapour = elevation + moc.PSI_TO_FT * -14.0
    for face in ("device_head_upstream", "device_head_downstream"):
        assert r[face]["PU"].min() == pytest.approx(vapour, abs=1e-9)
    assert (r["node_cavity_volume"]["PU"].max() > 0.0) == (model == moc.CavitationModel.DVCM)
    # The cavities close and the machine still settles at its runaway.
    alpha, v = runaway(design_head)
    assert r["pump_speed"]["PU"][-1] / 100.0 == pytest.approx(alpha, rel=0.01)
    assert r["pipe_flow_end_gpm"]["S"][-1] / LINE_FLOW == pytest.approx(v, rel=0.01)


def test_run_down_in_forward_flow_follows_the_normal_zone_law(net):
    # The torque of both laws is beta = alpha^2/2 + alpha*v/2 in forward flow; their heads part as
    # the speed falls: the normal-zone law scales its whole parabola, flow term included, with
    # alpha^2, while complete characteristics are homologous (h = 4/3 alpha^2 - 1/3 v^2 here). Down
    # to 40 % speed the run-downs agree within 2 %.
    tripped_line(net, "curve")
    curve = net.run(4.0, k_bru=0.0, record_series=SERIES)["pump_speed"]["PU"]
    simple = Net()
    tripped_line(simple, "simple")
    base = simple.run(4.0, k_bru=0.0, record_series=SERIES)["pump_speed"]["PU"]
    last = int(np.argmax(base < 40.0))
    assert last > 100
    for i in np.linspace(last // 4, last, 4).astype(int):
        assert curve[i] == pytest.approx(base[i], rel=0.02)


def test_default_and_simple_are_the_normal_zone_law():
    runs = []
    for characteristic in ("", "simple"):
        net = Net()
        tripped_line(net, characteristic)
        runs.append(net.run(3.0))
    for key in ("pump_speed", "node_head", "pipe_flow_gpm"):
        for name, values in runs[0][key].items():
            np.testing.assert_array_equal(runs[1][key][name], values)
    # The normal-zone law never turns the pump backwards nor lets water back through it.
    assert runs[0]["pump_speed"]["PU"].min() >= 0.0


@pytest.mark.parametrize(
    ("curve", "message"),
    [
        pytest.param([(0.0, 1.0, 1.0), (360.0, 1.0, 1.0)], "at least 3 curve points", id="too-few"),
        pytest.param([(0.0, 1.0, 1.0), (90.0, 1.0, 1.0), (90.0, 1.0, 1.0), (360.0, 1.0, 1.0)],
                     "strictly increasing angles, but entries 1 and 2", id="repeated-angle"),
        pytest.param([(0.0, 1.0, 1.0), (180.0, math.nan, 1.0), (360.0, 1.0, 1.0)],
                     "finite angles, WH and WB, but entry 1", id="nan"),
        pytest.param([(5.0, 1.0, 1.0), (180.0, 1.0, 1.0), (360.0, 1.0, 1.0)],
                     "to run from angle 0 to angle 360 degrees, got 5 to 360", id="short-of-the-circle"),
    ],
)
def test_bad_curves_are_refused_naming_the_pump(net, curve, message):
    net.node("PU", "Pump")
    with pytest.raises(ValueError, match=message) as err:
        net.solver.set_pump_suter_curve("PU", curve)
    assert "'PU'" in str(err.value)


@pytest.mark.parametrize(
    ("characteristic", "message"),
    [
        pytest.param("suter", "pump_characteristic to be one of '', 'simple', 'curve' for node 'PU', got 'suter'",
                     id="unknown-word"),
        pytest.param("curve", "requires a curve for pump 'PU' with pump_characteristic 'curve'", id="no-curve"),
    ],
)
def test_run_refuses_a_pump_characteristic_it_cannot_follow(net, characteristic, message):
    net.node("PU", "Pump", pump_characteristic=characteristic)
    with pytest.raises(ValueError, match=message):
        net.run(0.1)


def test_only_a_pump_takes_a_curve(net):
    net.node("J", "Junction")
    with pytest.raises(ValueError, match="requires a Pump node, got 'J' of type 'Junction'"):
        net.solver.set_pump_suter_curve("J", law_curve())
