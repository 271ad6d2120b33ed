"""Vapour cavities at every section of a pipe. The textbook discrete vapour cavity model with a
cavity allowed at every computational section (validation/dvcm_sections.py) is checked against
Joukowsky and conservation; then the solver against it on the same grid: the dead-end
column-separation peak, no grid point below vapour, and a warning where cavities outgrow their
reaches.

The line: a tank feeds 3000 ft of 12-inch steel pipe to a dead end whose 1500 GPM demand stops at
the start. The wave returns from the tank as a drop far below vapour; cavities open along the line
and at the dead end, and their collapses raise spikes above the first Joukowsky rise."""

from __future__ import annotations

import warnings

import numpy as np
import pytest

import _tavro_moc as moc
from network import Net
from validation.dvcm_reference import G, pipe_grid
from validation.dvcm_sections import dead_end_sections

LENGTH, DIAMETER, FLOW = 3000.0, 12.0, 1500.0
STEEL = {"wall_thickness": 0.375, "youngs_modulus": 3.0e7}
WALL = {"wall_thickness_in": 0.375, "youngs_modulus_psi": 3.0e7}
VAPOUR_PSI = -14.0


def test_reference_rises_by_joukowsky_keeps_every_section_at_vapour_and_conserves_water():
    run = dead_end_sections(tank_head=150.0, friction_factor=0.0, total_time=10.0, **WALL)  # starts level
    grid = run.grid
    assert run.dead_end_head[0] - 150.0 == pytest.approx(grid.wave_speed * grid.flow_cfs / grid.area / G, rel=1e-9)
    assert run.lowest_head.min() == pytest.approx(run.vapour_head, abs=1e-9)
    assert run.cavity_volume.max() > 1.0  # ft^3: real cavities
    # Storage less cavities follows the end flows through each whole cycle of cavities: wherever
    # the line is liquid again (no cavity in this sample or the one before), to rounding. (While
    # cavities are open, the fully implicit growth leaves dt/2 of the present step's flow
    # difference outstanding, which does not accumulate.)
    volume = run.cavity_volume
    liquid = np.flatnonzero((volume[1:] == 0.0) & (volume[:-1] == 0.0)) + 1
    liquid = liquid[liquid > np.argmax(volume > 0.0)]
    assert liquid.size > 10  # cycles did close
    assert np.abs(run.balance_error()[liquid]).max() < 1e-9 * volume.max()


def _dead_end(tank: float, model, dt: float = 0.01, total_time: float = 20.0) -> tuple[dict, dict]:
    grid = pipe_grid(LENGTH, DIAMETER, FLOW, dt)
    net = Net()
    net.node("T", "Tank", head=tank)
    net.node("J", "Junction", head=tank - grid.head_loss, demand=FLOW)
    net.pipe("P", "T", "J", length=LENGTH, diameter=DIAMETER, flow_gpm=FLOW, **STEEL)
    net.solver.set_demand_schedule("J", [(0.0, 0.0)])
    result = net.run(total_time, dt=dt, k_bru=0.0, p_vapor_psi=VAPOUR_PSI, cavitation_model=model)
    return result, net.solver.get_envelopes()


@pytest.mark.parametrize("tank", [60.0, 150.0, 300.0])
def test_dead_end_peak_matches_the_textbook_model_with_cavities_at_every_section(tank):
    reference = dead_end_sections(tank_head=tank, total_time=20.0, p_vapor_psi=VAPOUR_PSI, **WALL)
    result, envelopes = _dead_end(tank, moc.DVCM)
    # The highest head at the dead end over the run, late collapse spikes included.
    assert result["node_head"]["J"].max() == pytest.approx(reference.dead_end_head.max(), rel=0.05)
    # No point of the pipe below vapour; cavities did open inside it.
    assert envelopes["pipe_head_min"]["P"].min() >= reference.vapour_head - 1e-9
    assert envelopes["pipe_cavity_volume_max"]["P"] > 0.1
    assert envelopes["pipe_cavity_collapse_count"]["P"] > 0
    # The clamp holds only the nodes: inside the pipe the head falls far below vapour.
    _, clamped = _dead_end(tank, moc.LegacyClamp)
    assert clamped["pipe_head_min"]["P"].min() < reference.vapour_head - 10.0
    assert clamped["pipe_cavity_volume_max"]["P"] == 0.0


def test_no_grid_point_falls_below_its_vapour_line_on_a_hillside():
    # A tank at the foot of a hill feeds a junction on the crest and a valley junction beyond,
    # whose demand stops at once. The vapour line of each point follows the ground, taken linearly
    # between the pipe's end nodes.
    elevation = {"T": 0.0, "CREST": 120.0, "VALLEY": 40.0}
    net = Net()
    net.node("T", "Tank", head=200.0)
    net.node("CREST", "Junction", head=194.0, elevation=elevation["CREST"])
    net.node("VALLEY", "Junction", head=191.0, elevation=elevation["VALLEY"], demand=FLOW)
    net.pipe("UP", "T", "CREST", length=2000.0, diameter=DIAMETER, flow_gpm=FLOW, **STEEL)
    net.pipe("DOWN", "CREST", "VALLEY", length=1000.0, diameter=DIAMETER, flow_gpm=FLOW, **STEEL)
    net.solver.set_demand_schedule("VALLEY", [(0.0, 0.0)])
    for model in (moc.DVCM, moc.LegacyClamp):
        net.run(6.0, p_vapor_psi=VAPOUR_PSI, cavitation_model=model)
        env = net.solver.get_envelopes()
        lowest_margin = np.inf
        for pipe, (a, b) in {"UP": ("T", "CREST"), "DOWN": ("CREST", "VALLEY")}.items():
            x = env["pipe_point_position"][pipe]
            ground = elevation[a] + (elevation[b] - elevation[a]) * x / x[-1]
            lowest_margin = min(lowest_margin, (env["pipe_head_min"][pipe] - ground).min() - VAPOUR_PSI * moc.PSI_TO_FT)
        if model == moc.DVCM:
            assert lowest_margin >= -1e-9
            assert env["pipe_cavity_volume_max"]["DOWN"] > 0.0
        else:
            assert lowest_margin < -10.0


def test_cavities_larger_than_a_tenth_of_their_reach_are_warned_of_naming_the_pipe():
    # A fine grid makes the reaches short against the same cavities.
    with pytest.warns(moc.CavityWarning, match=r"vapour cavities inside 1 pipe grew past 10\.0 % of a reach's "
                                                r"volume, .*; the most: 'P' \d+\.\d %"):
        _dead_end(150.0, moc.DVCM, dt=0.002)
    # The usual grid keeps them under a tenth: no warning.
    with warnings.catch_warnings():
        warnings.simplefilter("error", moc.CavityWarning)
        _, envelopes = _dead_end(150.0, moc.DVCM)
    reach = pipe_grid(LENGTH, DIAMETER, FLOW, 0.01)
    assert 0.0 < envelopes["pipe_cavity_volume_max"]["P"] < 0.1 * reach.area * LENGTH / reach.reaches
