"""Friction models against independent truth: after an instant closure unsteady friction may only
damp the waves (never raise the first surge), must converge in the time step, must not depend on
where junctions cut a pipe, and must leave the rigid-column period of a standpipe's mass
oscillation alone."""

from __future__ import annotations

import math

import numpy as np
import pytest

from network import G, Net, hazen_williams_loss, pipe_velocity

RESERVOIR = 300.0
FLOW = 1500.0  # GPM in a 12-inch rigid line (4000 ft/s)
WAVE_SPEED = 4000.0


def instant_closure(length: float, dt: float, periods: float, *, reservoir: float = RESERVOIR,
                    pieces: tuple[float, ...] = (1.0,), **run) -> tuple[np.ndarray, np.ndarray, float]:
    """Reservoir - pipe - valve shut in the first step - short pipe - boundary; the valve's
    upstream head over time, and its steady value. `pieces` cuts the pipe by junctions into
    pieces of these shares of its length."""
    hf = hazen_williams_loss(FLOW, length, 12.0)
    net = Net()
    net.node("R", "Tank", head=reservoir)
    net.node("V", "Valve", diameter=12.0, head=reservoir - hf)
    net.node("OUT", "PressureBoundary", head=reservoir - hf - hazen_williams_loss(FLOW, 40.0, 12.0))
    upstream, done = "R", 0.0
    for i, share in enumerate(pieces):
        done += share
        downstream = "V" if i == len(pieces) - 1 else f"J{i}"
        if downstream != "V":
            net.node(downstream, "Junction", head=reservoir - hf * done)
        net.pipe(f"P{i}", upstream, downstream, length=share * length, diameter=12.0, flow_gpm=FLOW)
        upstream = downstream
    net.pipe("T", "V", "OUT", length=40.0, diameter=12.0, flow_gpm=FLOW)
    net.solver.set_valve_schedule("V", [(0.0, 0.0)])
    r = net.run(periods * 4.0 * length / WAVE_SPEED, dt=dt, **run)
    return r["time"], r["node_head"]["V"], reservoir - hf


def surge_and_late_swing(length: float, dt: float = 0.01, **run) -> tuple[float, float]:
    """The first surge above the steady head, and the swing of the head over periods 8 to 10."""
    period = 4.0 * length / WAVE_SPEED
    t, h, h0 = instant_closure(length, dt, 10.5, **run)
    late = (t >= 8.0 * period) & (t < 10.0 * period)
    return h[t < period].max() - h0, float(np.ptp(h[late]))


@pytest.mark.parametrize("length", [1000.0, 3000.0, 6000.0])
@pytest.mark.parametrize("k_bru", [-1.0, 0.05], ids=["vardy-brown", "fixed-0.05"])
def test_unsteady_friction_damps_the_waves_without_raising_the_first_surge(length, k_bru):
    steady_surge, steady_swing = surge_and_late_swing(length, k_bru=0.0)
    # Steady friction alone: Joukowsky's rise plus the line packing of the friction gradient.
    joukowsky = WAVE_SPEED * pipe_velocity(FLOW, 12.0) / G
    assert joukowsky <= steady_surge <= joukowsky + hazen_williams_loss(FLOW, length, 12.0) + 1.0

    surge, swing = surge_and_late_swing(length, k_bru=k_bru)
    assert surge <= 1.02 * steady_surge
    assert surge >= 0.97 * steady_surge
    assert swing < 0.97 * steady_swing  # it does damp

    # Converged in the time step: halving it moves the late swing by less than 3 %.
    _, fine_swing = surge_and_late_swing(length, dt=0.005, k_bru=k_bru)
    assert fine_swing == pytest.approx(swing, rel=0.03)


@pytest.mark.parametrize("k_bru", [-1.0, 0.05], ids=["vardy-brown", "fixed-0.05"])
def test_unsteady_friction_does_not_depend_on_where_junctions_cut_the_pipe(k_bru):
    # 4000 ft is 100 reaches at dt 0.01; a reservoir high enough that the line never reaches
    # vapour, so that only friction can tell the cuts apart.
    length, reservoir = 4000.0, 1000.0
    _, whole_swing = surge_and_late_swing(length, k_bru=k_bru, reservoir=reservoir)
    for pieces in ((0.01,) * 100, (0.01, 0.03, 0.96)):  # one-reach pieces; uneven ones
        _, swing = surge_and_late_swing(length, k_bru=k_bru, reservoir=reservoir, pieces=pieces)
        assert swing == pytest.approx(whole_swing, rel=0.02)
    # The cuts do change something real: unsteady friction took a good share of the swing.
    _, steady_swing = surge_and_late_swing(length, k_bru=0.0, reservoir=reservoir)
    assert whole_swing < 0.97 * steady_swing


def test_standpipe_mass_oscillation_with_unsteady_friction_keeps_its_period_and_bound():
    from test_surge_devices import PIPE_AREA, V0, protected_line, up_crossings

    length, area = 1000.0, 1.0
    net = Net()
    protected_line(net, "Standpipe", long_pipe=length, closure=0.5, tank_area=area)
    period = 2.0 * math.pi * math.sqrt(length * area / (G * PIPE_AREA))
    r = net.run(1.1 * period + 4.0)  # the default friction model
    t, level = r["time"], r["node_head"]["H"]
    crossings = up_crossings(t, level, 200.0)
    assert len(crossings) >= 2
    assert crossings[1] - crossings[0] == pytest.approx(period, rel=0.03)
    frictionless = V0 * math.sqrt(length * PIPE_AREA / (G * area))
    assert level[t < crossings[0] + period / 2.0].max() - 200.0 <= frictionless
