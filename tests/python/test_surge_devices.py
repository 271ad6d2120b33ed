"""Surge and air devices in whole runs: the standpipe's mass oscillation, the hydropneumatic vessel
that absorbs a valve closure, and the air valve that holds a high point at atmospheric pressure."""

from __future__ import annotations

import math

import numpy as np
import pytest

from network import G, Net, hazen_williams_loss, pipe_velocity

ATM_HEAD = 33.9
WAVE_SPEED = 4000.0  # rigid pipes
FLOW = 1500.0  # GPM in a 12-inch line
PIPE_AREA = math.pi / 4.0
V0 = pipe_velocity(FLOW, 12.0)
JOUKOWSKY = WAVE_SPEED * V0 / G


def protected_line(net: Net, kind: str, long_pipe: float = 2000.0, closure: float | None = 1.0, **device) -> float:
    """Reservoir - long pipe - device node - short pipe - valve discharging at the line's end.

    The device node "H" sits at its steady head; the valve "V" closes over `closure` seconds.
    Returns the steady head at the device.
    """
    hf_long = hazen_williams_loss(FLOW, long_pipe, 12.0)
    hf_short = hazen_williams_loss(FLOW, 40.0, 12.0)
    h_device = 200.0 - hf_long
    net.node("R", "Tank", head=200.0)
    net.node("H", kind, head=h_device, **device)
    net.node("V", "Valve", head=h_device - hf_short, diameter=12.0)
    net.pipe("P1", "R", "H", length=long_pipe, diameter=12.0, flow_gpm=FLOW)
    net.pipe("P2", "H", "V", length=40.0, diameter=12.0, flow_gpm=FLOW)
    if closure is not None:
        net.solver.set_valve_schedule("V", [(0.0, 100.0), (closure, 0.0)])
    return h_device


def up_crossings(t: np.ndarray, x: np.ndarray, level: float) -> list[float]:
    """Times at which x rises through level, by linear interpolation."""
    y = x - level
    i = np.nonzero((y[:-1] < 0.0) & (y[1:] >= 0.0))[0]
    return list(t[i] - y[i] * (t[i + 1] - t[i]) / (y[i + 1] - y[i]))


# --- standpipe -----------------------------------------------------------------------------


@pytest.mark.parametrize("area", [1.0, 2.5], ids=["area-1ft2", "area-2.5ft2"])
def test_standpipe_mass_oscillation_has_rigid_column_period_and_friction_damped_first_rise(net, area):
    length = 1000.0
    protected_line(net, "Standpipe", long_pipe=length, closure=0.5, tank_area=area)
    period = 2.0 * math.pi * math.sqrt(length * area / (G * PIPE_AREA))
    r = net.run(1.1 * period + 4.0, k_bru=0.0)
    t, level = r["time"], r["node_head"]["H"]

    # After the closure the column swings about the reservoir level (200 ft).
    crossings = up_crossings(t, level, 200.0)
    assert len(crossings) >= 2
    assert crossings[1] - crossings[0] == pytest.approx(period, rel=0.03)

    # Frictionless amplitude of the column against the standpipe; friction only lowers the rise.
    amplitude = V0 * math.sqrt(length * PIPE_AREA / (G * area))
    first_rise = level[t < crossings[0] + period / 2.0].max() - 200.0
    assert first_rise < amplitude
    # ... by about two thirds of the steady friction loss (rigid-column estimate for small loss).
    k = hazen_williams_loss(FLOW, length, 12.0) / amplitude
    assert first_rise == pytest.approx(amplitude * (1.0 - 2.0 * k / 3.0 + k * k / 9.0), rel=0.05)


# --- hydropneumatic vessel -----------------------------------------------------------------

VESSEL = dict(gas_volume=20.0, tank_volume=50.0, polytropic_n=1.2, diameter=8.0)


def frictionless_peak_gas_head(h_device: float, gas: float, n: float, length: float = 2000.0) -> float:
    """Absolute gas head when the column's kinetic energy has all gone into the gas.

    Rigid column, sudden stop: (L A V0^2 / 2g) = integral of (H_gas - H_reservoir) dV over the
    compression, with H_gas V^n constant. Solved by bisection on the smallest volume.
    """
    h0 = h_device + ATM_HEAD
    h_res = 200.0 + ATM_HEAD
    energy = length * PIPE_AREA * V0**2 / (2.0 * G)

    def work(v_min: float) -> float:
        return h0 * gas**n * (v_min ** (1.0 - n) - gas ** (1.0 - n)) / (n - 1.0) - h_res * (gas - v_min)

    lo, hi = 1e-9, gas
    for _ in range(200):
        mid = 0.5 * (lo + hi)
        lo, hi = (mid, hi) if work(mid) > energy else (lo, mid)
    return h0 * (gas / lo) ** n


def test_vessel_cuts_closure_surge_well_below_joukowsky():
    bare = Net()
    h_steady = protected_line(bare, "Junction")
    unprotected = bare.run(3.0, k_bru=0.0)["node_head"]["H"].max() - h_steady
    assert unprotected == pytest.approx(JOUKOWSKY, rel=0.05)

    net = Net()
    protected_line(net, "HydropneumaticTank", **VESSEL)
    head = net.run(6.0, k_bru=0.0)["node_head"]["H"]
    assert head.max() - h_steady < 0.35 * JOUKOWSKY
    # The column's energy ends up in the gas: the peak reaches, but does not exceed, the
    # frictionless rigid-column compression.
    peak = frictionless_peak_gas_head(h_steady, 20.0, 1.2)
    assert head.max() + ATM_HEAD <= peak
    assert head.max() + ATM_HEAD > 0.85 * peak


@pytest.mark.parametrize("tank_volume", [50.0, 20.5], ids=["roomy-vessel", "vessel-drains-empty"])
def test_vessel_gas_follows_polytropic_law_and_stays_inside_the_vessel(tank_volume):
    n = 1.2
    orifice = 0.7 * math.pi * (8.0 / 24.0) ** 2  # Cd * A of the connection, ft^2
    samples = []
    for t_end in np.arange(0.5, 10.01, 0.5):
        net = Net()
        h_steady = protected_line(net, "HydropneumaticTank", **{**VESSEL, "tank_volume": tank_volume})
        net.run(float(t_end), k_bru=0.0)
        s = net.solver
        samples.append((t_end, s.get_node_gas_volume("H"), s.get_node_tank_flow_gpm("H"), s.get_node_head("H")))
    gas_constant = (h_steady + ATM_HEAD) * 20.0**n

    for t_end, volume, flow_gpm, head in samples:
        assert 0.0 <= volume <= tank_volume, t_end
        if volume < tank_volume - 1e-3:
            # The node sits at the polytropic gas head, apart from the loss of the orifice flow.
            gas_head = gas_constant / volume**n - ATM_HEAD
            orifice_loss = (flow_gpm * 0.002228 / orifice) ** 2 / (2.0 * G)
            assert abs(head - gas_head) <= orifice_loss + 0.5, t_end
    # The closure drives water in and compresses the gas.
    t1 = next(s for s in samples if s[0] == 1.0)
    assert t1[2] > 0.0 and t1[1] < 20.0
    assert min(s[1] for s in samples) < 15.0
    if tank_volume < 50.0:
        # The rebound drains the small vessel: its gas fills it, and no more.
        assert max(s[1] for s in samples) == pytest.approx(tank_volume, abs=1e-4)


# --- steady starts -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "kind, fields, gas",
    [
        ("Standpipe", dict(tank_area=2.0), 0.0),
        ("HydropneumaticTank", VESSEL, 20.0),
    ],
    ids=["standpipe", "vessel"],
)
def test_device_at_steady_start_keeps_line_and_its_state_steady(net, kind, fields, gas):
    h_steady = protected_line(net, kind, closure=None, **fields)
    r = net.run(3.0)
    assert np.allclose(r["node_head"]["H"], h_steady, atol=1e-9)
    assert np.allclose(r["pipe_flow_gpm"]["P1"], FLOW, atol=1e-9)
    assert net.solver.get_node_gas_volume("H") == pytest.approx(gas, abs=1e-12)
    assert net.solver.get_node_tank_flow_gpm("H") == pytest.approx(0.0, abs=1e-9)


# --- air valve -----------------------------------------------------------------------------


def high_point(net: Net, kind: str, stop: bool = True, **device) -> float:
    """An injected flow over a high point "A" (elevation 100 ft) to a low reservoir. With `stop`
    the injection ends within 0.2 s: the downstream column runs on and draws the high point down.
    Returns the steady head at the high point."""
    hf = hazen_williams_loss(FLOW, 1000.0, 12.0)
    net.node("D", "Tank", head=140.0)
    net.node("A", kind, elevation=100.0, head=140.0 + hf, **device)
    net.node("S", "InflowNode", head=140.0 + 2.0 * hf, demand=FLOW)
    net.pipe("P1", "S", "A", length=1000.0, diameter=12.0, flow_gpm=FLOW)
    net.pipe("P2", "A", "D", length=1000.0, diameter=12.0, flow_gpm=FLOW)
    if stop:
        net.solver.set_demand_schedule("S", [(0.0, FLOW), (0.2, 0.0)])
    return 140.0 + hf


def test_air_valve_holds_high_point_near_atmospheric_where_junction_falls_to_vapour():
    bare = Net()
    high_point(bare, "Junction")
    plain = bare.run(3.0, k_bru=0.0)
    vapour = plain["node_cavitation"]["A"] == 1
    assert vapour.sum() > 100  # the plain high point stays at vapour pressure for over a second
    assert plain["node_pressure"]["A"].min() == pytest.approx(-14.0)

    net = Net()
    high_point(net, "AirValve", gas_volume=0.0)
    r = net.run(3.0, k_bru=0.0)
    p = r["node_pressure"]["A"]
    assert not r["node_cavitation"]["A"].any()
    # Air admitted at the valve keeps the pocket just below atmospheric while the column runs on.
    assert np.mean(p[vapour]) == pytest.approx(0.0, abs=0.5)
    assert np.median(np.abs(p[vapour])) < 0.1
    assert net.solver.get_node_gas_volume("A") > 1.0
    assert bare.solver.get_node_gas_volume("A") == 0.0


@pytest.mark.parametrize("fields", [dict(gas_volume=0.0), {}], ids=["no-pocket", "default-fields"])
def test_air_valve_on_a_full_steady_line_stays_full_and_steady(net, fields):
    # A line full of water above the vent reference holds no air, whatever the pocket size.
    h_steady = high_point(net, "AirValve", stop=False, **fields)
    r = net.run(10.0)
    assert np.allclose(r["node_head"]["A"], h_steady, atol=1e-9)
    assert np.allclose(r["pipe_flow_gpm"]["P2"], FLOW, atol=1e-9)
    assert net.solver.get_node_gas_volume("A") == 0.0


def test_air_valve_without_pocket_above_vent_runs_exactly_as_junction_with_demand():
    # A closure raises the head; in the first second the line stays far above the vent reference.
    runs = {}
    for kind, fields in [("Junction", {}), ("AirValve", dict(gas_volume=0.0))]:
        net = Net()
        protected_line(net, kind, demand=300.0, elevation=50.0, **fields)
        runs[kind] = (net.run(1.0, k_bru=0.0), net.solver)
    junction, air_valve = runs["Junction"][0], runs["AirValve"][0]
    assert junction["node_head"]["H"].min() > 50.0
    np.testing.assert_array_equal(air_valve["node_head"]["H"], junction["node_head"]["H"])
    np.testing.assert_array_equal(air_valve["pipe_flow_gpm"]["P1"], junction["pipe_flow_gpm"]["P1"])
    assert runs["AirValve"][1].get_node_gas_volume("H") == 0.0
