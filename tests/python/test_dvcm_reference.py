"""The textbook vapour-cavity reference checked against independent truth, then the solver's
discrete vapour cavity model checked against the reference on the same grid.

The case: a reservoir at 100 ft feeds 3000 ft of 12-inch steel pipe to a dead-end junction whose
1500 GPM demand stops within one step. The head rises by Joukowsky's a V / g, the wave returns from
the reservoir as a drop far below vapour, a cavity opens at the dead end, grows while the column
runs back towards the reservoir, and collapses when the column returns, with a pressure spike."""

from __future__ import annotations

import math

import numpy as np
import pytest

import _tavro_moc as moc
from validation.dvcm_reference import G, GPM_TO_CFS, collapses, dead_end_dvcm, pipe_grid
from network import Net

DT = 0.01
TANK_HEAD = 100.0
LENGTH = 3000.0
DIAMETER = 12.0
FLOW = 1500.0
STEEL = {"wall_thickness": 0.375, "youngs_modulus": 3.0e7}
STOP_IN_ONE_STEP = [(0.0, FLOW), (DT, 0.0)]
TOTAL_TIME = 10.0


def _water_balance_error(run) -> np.ndarray:
    """Liquid stored in the pipe less the cavities, minus what the two ends let in, per sample."""
    q0 = run.grid.flow_cfs
    inflow = np.concatenate(([q0], run.inflow))
    outflow = np.concatenate(([q0], run.outflow))
    net_in = np.cumsum(0.5 * (inflow[1:] + inflow[:-1]) - 0.5 * (outflow[1:] + outflow[:-1])) * DT
    return run.pipe_storage - run.total_cavity_volume - net_in


# --- the reference against closed forms and conservation -----------------------------------------


def test_reference_grid_is_the_korteweg_wave_speed_on_whole_reaches():
    grid = pipe_grid(LENGTH, DIAMETER, FLOW, DT)
    korteweg = 4860.0 / math.sqrt(1.0 + 319000.0 / 3.0e7 * DIAMETER / 0.375 * (1.0 - 0.3**2))
    assert grid.free_wave_speed == pytest.approx(korteweg, rel=1e-12)
    assert grid.reaches == 71  # 3000 / (4246.8 * 0.01) = 70.6
    assert grid.wave_speed * DT * grid.reaches == pytest.approx(LENGTH, rel=1e-12)
    # The Darcy factor gives back the Hazen-Williams loss of the start.
    v0 = FLOW * GPM_TO_CFS / grid.area
    assert grid.friction_factor * LENGTH / grid.diameter_ft * v0**2 / (2 * G) == pytest.approx(grid.head_loss)


def test_reference_dead_end_rises_by_joukowsky_then_cavitates_after_2l_over_a():
    run = dead_end_dvcm(total_time=2.0)  # the demand stops at t = 0
    grid = run.grid
    start = TANK_HEAD - grid.head_loss
    v0 = grid.flow_cfs / grid.area
    assert run.head[0] - start == pytest.approx(grid.wave_speed * v0 / G, rel=1e-9)
    assert run.head[0] - start == pytest.approx(grid.free_wave_speed * v0 / G, rel=0.01)
    # The reservoir's reflection arrives after 2L/a and pulls the dead end down to vapour.
    first_vapour = int(np.argmax(run.head == run.vapour_head))
    assert run.time[first_vapour] == pytest.approx(2 * LENGTH / grid.wave_speed, abs=1.5 * DT)
    assert not run.cavity_volume[:first_vapour].any()
    assert run.cavity_volume[first_vapour] > 0.0


def test_reference_forms_no_cavity_when_the_head_stays_above_vapour():
    # 300 GPM: the Joukowsky drop of about 112 ft leaves the dead end some 19 ft above vapour.
    run = dead_end_dvcm(flow_gpm=300.0, total_time=6.0)
    assert run.head.min() > run.vapour_head + 10.0
    assert not run.total_cavity_volume.any()
    assert run.collapse_times == []
    # With no cavity the head swings about the reservoir with the period 4L/a.
    swing = run.head - TANK_HEAD
    rising = np.flatnonzero((swing[:-1] < 0.0) & (swing[1:] >= 0.0))
    assert np.diff(run.time[rising]).mean() == pytest.approx(4 * LENGTH / run.grid.wave_speed, abs=2 * DT)


def test_reference_conserves_water_while_cavities_grow_and_across_a_dead_end_cycle():
    # Without friction and with the time-centred weighting, storage less cavities follows the end
    # flows to rounding until the first cavity anywhere collapses.
    exact = dead_end_dvcm(demand_schedule=STOP_IN_ONE_STEP, friction_factor=0.0, psi=0.5)
    first_collapse = int(np.argmax(exact.sections_collapsing > 0))
    assert exact.total_cavity_volume[first_collapse] > 1.0  # ft^3: a real cavity by then
    assert np.abs(_water_balance_error(exact)[:first_collapse]).max() < 1e-9

    # The case itself, a cavity at the dead end alone: a whole cycle of growth and collapse.
    dead_end = dead_end_dvcm(demand_schedule=STOP_IN_ONE_STEP, total_time=TOTAL_TIME, interior_cavities=False)
    assert len(dead_end.collapse_times) == 1
    assert np.abs(_water_balance_error(dead_end)).max() < 0.005 * dead_end.cavity_volume.max()


# --- the solver against the reference --------------------------------------------------------------


def _solver_dead_end(model) -> dict:
    grid = pipe_grid(LENGTH, DIAMETER, FLOW, DT)
    net = Net()
    net.node("T", "Tank", head=TANK_HEAD)
    net.node("J", "Junction", head=TANK_HEAD - grid.head_loss, demand=FLOW)
    net.pipe("P", "T", "J", length=LENGTH, diameter=DIAMETER, flow_gpm=FLOW, **STEEL)
    net.solver.set_demand_schedule("J", STOP_IN_ONE_STEP)
    return net.run(TOTAL_TIME, dt=DT, k_bru=0.0, cavitation_model=model)


def _first_collapse(result: dict, vapour_head: float) -> tuple[float, float]:
    """The solver's first counted collapse at the dead end and the peak head that follows it,
    up to the next time the head is back at vapour."""
    time, head = result["time"], result["node_head"]["J"]
    flagged = np.flatnonzero(result["node_cavity_collapse_flag"]["J"])
    assert flagged.size, "no cavity collapse was counted at the dead end"
    start = flagged[0]
    back = np.flatnonzero(head[start:] <= vapour_head + 1e-6)
    stop = start + back[0] if back.size else head.size
    return float(time[start]), float(head[start:stop].max())


def test_reference_starts_from_the_solvers_grid_and_steady_state():
    reference = dead_end_dvcm(demand_schedule=STOP_IN_ONE_STEP, total_time=TOTAL_TIME)
    solver = _solver_dead_end(moc.LegacyClamp)
    # Both are the same characteristic scheme until the first cavity opens after 2L/a.
    liquid = int(2 * LENGTH / reference.grid.wave_speed / DT)
    np.testing.assert_allclose(solver["node_head"]["J"][:liquid], reference.head[:liquid], rtol=1e-9)


def test_dead_end_refill_matches_textbook_dvcm():
    reference = dead_end_dvcm(demand_schedule=STOP_IN_ONE_STEP, total_time=TOTAL_TIME)
    refill, spike = _first_collapse(_solver_dead_end(moc.DVCM), reference.vapour_head)
    assert refill == pytest.approx(reference.refill_time, rel=0.05)
    assert spike == pytest.approx(reference.collapse_spike, rel=0.10)
