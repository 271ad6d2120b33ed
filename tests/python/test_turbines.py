"""Turbines in whole runs: a connected generator holds rated speed; a disconnected one lets the
rotor run up to the runaway speed of the present head and settle there."""

from __future__ import annotations

import math

import numpy as np
import pytest

from network import G, Net, hazen_williams_loss

DESIGN_FLOW = 2000.0  # GPM
DESIGN_HEAD = 100.0  # ft
RPM = 600.0
EFFICIENCY = 0.9
UPPER_TANK = 300.0  # ft


def turbine_line(net: Net, head_available: bool = True, **turbine) -> None:
    """Upper tank, penstock, turbine, tailrace pipe, lower tank. With head available the lower
    tank sits the design head plus the pipe losses below, so the line runs steady at the design
    flow through the fully open gate; without, both tanks are level and nothing flows."""
    flow = DESIGN_FLOW if head_available else 0.0
    losses = 2 * hazen_williams_loss(flow, 500.0, 12.0)
    lower = UPPER_TANK - losses - DESIGN_HEAD if head_available else UPPER_TANK
    net.node("T1", "Tank", head=UPPER_TANK)
    net.node("TU", "Turbine", design_head=DESIGN_HEAD, design_flow=DESIGN_FLOW, diameter=12.0,
             speed_rpm=RPM, efficiency=EFFICIENCY, **turbine)
    net.node("T2", "Tank", head=lower)
    net.pipe("P1", "T1", "TU", length=500.0, diameter=12.0, flow_gpm=flow)
    net.pipe("P2", "TU", "T2", length=500.0, diameter=12.0, flow_gpm=flow)


@pytest.mark.parametrize(
    ("fields", "speed"),
    [
        pytest.param({}, 100.0, id="connected-rated"),
        pytest.param({"has_power": False, "inertia_wr2": 0.0}, 180.0, id="disconnected-no-inertia-runaway"),
    ],
)
def test_turbine_speed_at_design_head_is_rated_or_runaway(net, fields, speed):
    turbine_line(net, **fields)
    r = net.run(1.0)
    # The water passage does not depend on the speed: the line stays at its design flow.
    np.testing.assert_allclose(r["pipe_flow_gpm"]["P1"], DESIGN_FLOW, rtol=1e-9)
    np.testing.assert_allclose(r["turbine_speed"]["TU"], speed, rtol=1e-9)
    assert set(r["turbine_speed"]) == {"TU"}
    assert r["pump_speed"] == {}


def test_disconnected_turbine_with_inertia_accelerates_to_runaway_and_settles(net):
    inertia = 85.0
    turbine_line(net, has_power=False, inertia_wr2=inertia)
    r = net.run(4.0)
    t, speed = r["time"], r["turbine_speed"]["TU"]
    # Shaft torque at the design point and rated speed, lb*ft.
    rated_torque = DESIGN_FLOW * DESIGN_HEAD * EFFICIENCY / 3960.0 * 5252.0 / RPM
    runaway = 1.8 * RPM  # rpm, at the design head
    # Torque falls linearly from 1.5 rated at standstill to 0 at runaway:
    # (WR^2 / g) * dN/dt * 2 pi / 60 = 1.5 * T * (1 - N / N_run), an exponential approach.
    tau = runaway * inertia / G * 2.0 * math.pi / 60.0 / (1.5 * rated_torque)
    expected = 180.0 - (180.0 - 100.0) * np.exp(-t / tau)
    np.testing.assert_allclose(speed, expected, rtol=0.01)
    assert np.all(np.diff(speed) > 0.0)
    assert speed[-1] == pytest.approx(180.0, rel=0.002)
    assert speed.max() <= 180.0


@pytest.mark.parametrize(
    ("inertia", "speed"),
    [pytest.param(50.0, 100.0, id="with-inertia-keeps-speed"), pytest.param(0.0, 0.0, id="no-inertia-stops")],
)
def test_disconnected_turbine_without_head_has_no_runaway_and_no_torque(net, inertia, speed):
    turbine_line(net, head_available=False, has_power=False, inertia_wr2=inertia)
    r = net.run(0.5)
    np.testing.assert_array_equal(r["turbine_speed"]["TU"], speed)
