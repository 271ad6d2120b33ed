"""What the package makes of a run: the steady state it was started from, kept with its Results,
the worst pressures, the grid's reaches and stubs, the events of a run file or a sweep's scenario
as the network takes them, and the command line's default plot path."""

from __future__ import annotations

import copy
import math

import numpy as np
import pytest

import _tavro_moc as moc
import tavro_moc
from tavro_moc.cli import default_path
from tavro_moc.scenario import parse_scenario
from tavro_moc.sweep import apply_scenario, check_scenarios, every_pump_trip
from network import hazen_williams_loss, pumped_line

Q, D, L = 1500.0, 12.0, 3000.0


def valve_line(opening: float = 100.0) -> tavro_moc.Network:
    """Tank - 3000 ft - valve - 100 ft - pressure boundary, 1500 GPM, steady; the valve closes
    from 1 s to 3 s."""
    net = tavro_moc.Network("line")
    h_v = 250.0 - hazen_williams_loss(Q, L, D)
    net.add_node("R1", "Tank", head=250.0)
    net.add_node("J1", "Junction", head=250.0 - hazen_williams_loss(Q, L / 2, D), elevation=20.0)
    net.add_node("V1", "Valve", diameter=D, current_setting=opening)
    net.add_node("OUT", "PressureBoundary", head=h_v - hazen_williams_loss(Q, 100.0, D))
    net.add_pipe("P1a", "R1", "J1", length=L / 2, diameter=D, flow_gpm=Q)
    net.add_pipe("P1b", "J1", "V1", length=L / 2, diameter=D, flow_gpm=Q)
    net.add_pipe("P2", "V1", "OUT", length=100.0, diameter=D, flow_gpm=Q)
    net.set_valve_schedule("V1", [(1.0, opening), (3.0, 0.0)])
    return net


@pytest.fixture(scope="module")
def closed() -> tavro_moc.Results:
    return valve_line().run(6.0, 0.01)


class CountingSolver(moc.MOCSolver):
    made = 0

    def __init__(self) -> None:
        CountingSolver.made += 1
        super().__init__()


def test_results_keep_the_steady_state_of_the_run_and_build_no_solver_of_their_own(monkeypatch):
    net = valve_line()
    results = net.run(4.0, 0.01)
    monkeypatch.setattr(moc, "MOCSolver", CountingSolver)
    env, text = results.head_envelope, results.worst_pressures_text()
    assert CountingSolver.made == 0 and "steady" in text
    # The valve's steady head is its upstream pipe end's, at the grid's steady friction gradient.
    h_v = 250.0 - hazen_williams_loss(Q, L, D)
    assert env.loc["V1", "steady"] == pytest.approx(h_v, abs=0.05)
    assert env.loc["R1", "steady"] == 250.0
    # Edits of the network after the run leave its results as they were.
    before = results.head_envelope.copy()
    net.set_pipe("P1a", roughness=80.0)
    net.set("R1", head=260.0)
    net.nodes["J1"].fields["elevation"] = 50.0
    assert results.head_envelope.equals(before) and results.pressure_envelope.loc["J1", "steady"] == pytest.approx(
        (before.loc["J1", "steady"] - 20.0) / moc.PSI_TO_FT)
    # ... while the network's own steady heads follow its edits.
    assert net.steady_heads["R1"] == 260.0
    # A run that records no series keeps the same envelopes and steady state.
    quiet = valve_line().run(4.0, 0.01, record=False)
    assert quiet.head_envelope.equals(valve_line().run(4.0, 0.01).head_envelope)
    with pytest.raises(KeyError, match="recorded no series 'node_head'"):
        quiet.head  # noqa: B018


def test_node_and_pipe_frames_are_the_runs_arrays_without_a_copy(closed):
    for frame, key in ((closed.head, "node_head"), (closed.pressure, "node_pressure"),
                       (closed.cavitation, "node_cavitation"), (closed.flow, "pipe_flow_gpm")):
        raw = closed.raw[key]
        assert list(frame.columns) == [k for k in list(closed.network.nodes) + list(closed.network.pipes) if k in raw]
        for column in frame.columns:
            values = frame[column].to_numpy()
            assert np.shares_memory(values, raw[column]), (key, column)
            assert np.array_equal(values, raw[column]) and values.dtype == raw[column].dtype
    # In other units the frame is new; the run's arrays stay as they were.
    si = closed.in_units("SI")
    assert not np.shares_memory(si.head["J1"].to_numpy(), closed.raw["node_head"]["J1"])
    assert si.head["J1"].to_numpy() == pytest.approx(closed.raw["node_head"]["J1"] * 0.3048)


def test_the_steady_heads_are_the_heads_a_quiet_run_keeps():
    net = valve_line()
    net.schedules["valve"].clear()
    still = net.run(2.0, 0.01)
    drift = (still.head - still.steady_head()).abs().max()
    assert drift.max() < 0.01, drift


def test_the_lowest_pressures_are_the_lowest_minima_and_the_highest_the_highest_maxima(closed):
    env = closed.pressure_envelope
    worst = closed.worst_pressures(2)
    # Junctions are listed apart from sources and devices, each the worst of its own.
    junction = env.index == "J1"
    for role, rows in (("junction", env[junction]), ("other", env[~junction])):
        mine = worst[(worst["role"] == "junction") == (role == "junction")]
        low = mine[mine["extreme"] == "lowest"]
        high = mine[mine["extreme"] == "highest"]
        assert list(low["pressure_psi"]) == sorted(rows["min"])[:2]
        assert list(low["node"]) == list(rows["min"].sort_values().index[:2])
        assert list(high["pressure_psi"]) == sorted(rows["max"], reverse=True)[:2]
    text = closed.worst_pressures_text(2).splitlines()
    assert text[text.index("highest pressures:") + 1].split()[0] == "J1"
    assert text[text.index("highest pressures:") + 2] == "  at sources and devices:"


def test_pipe_extremes_are_the_grid_points_over_the_ground_between_the_ends(closed):
    along = closed.pipe_pressure_extremes()
    env = closed.pressure_envelope
    # The shut valve's end of its pipe has the pipe's highest pressure, the length of the pipe
    # from the junction.
    assert along.at["P1b", "max"] == pytest.approx(env.at["V1", "max"])
    assert along.at["P1b", "max_position_ft"] == pytest.approx(L / 2)
    # The junction stands 20 ft above the tank and the valve: every grid point's pressure is its
    # head less the ground straight between, so the pipes' lowest pressures are no lower than
    # their head's lowest less the higher end's ground, and no higher than at the junction.
    for pipe in ("P1a", "P1b"):
        lowest_head = closed.pipe_envelope(pipe)["head_min"].min()
        assert (lowest_head - 20.0) / moc.PSI_TO_FT <= along.at[pipe, "min"] <= env.at["J1", "min"] + 1e-9
    # With the worst at nodes, the summary names no pipe; a dip inside a pipe below every node
    # is named with where it is.
    assert "inside pipe" not in closed.worst_pressures_text()
    dipped = copy.deepcopy(closed.envelopes)
    dipped["pipe_head_min"]["P1a"][1] = -60.0  # below the junction's vapour
    position = dipped["pipe_point_position"]["P1a"][1]
    later = tavro_moc.Results(closed.network, closed.raw, dt=closed.dt, envelopes=dipped,
                              steady_heads=closed.steady_heads)
    lowest = later.worst_pressures_text().split("lowest pressures:")[1]
    assert "inside pipe P1a: " in lowest and f" at {position:.0f} ft from R1" in lowest


def test_envelope_times_keep_the_start_of_the_run(closed):
    later = tavro_moc.Results(closed.network, closed.raw, dt=closed.dt, start=5.0, envelopes=closed.envelopes,
                              steady_heads=closed.steady_heads)
    for quantity in ("head", "pressure"):
        env, shifted = closed.envelope(quantity), later.envelope(quantity)
        np.testing.assert_allclose(shifted["time_of_max"], env["time_of_max"] + 5.0)
        np.testing.assert_allclose(shifted["time_of_min"], env["time_of_min"] + 5.0)
    # The series' own times of the extremes, which the envelope's must be.
    np.testing.assert_allclose(later.head_envelope["time_of_max"], later.head.idxmax().to_numpy())


@pytest.mark.parametrize("apply", ["run file", "sweep scenario"])
def test_a_closure_starts_from_the_valves_steady_opening(apply):
    net = valve_line(opening=60.0)
    net.schedules["valve"].clear()
    if apply == "run file":
        parse_scenario('[[valve]]\nid = "V1"\nclose = [1.0, 4.0]\n').apply(net)
    else:
        net = apply_scenario(net, {"name": "close", "valve_closures": {"V1": (1.0, 4.0)}})
    assert net.schedules["valve"]["V1"] == [(1.0, 60.0), (4.0, 0.0)]


def speed_after_a_trip(scenario: str | None, inertia: float | None) -> float:
    net = pumped_line(5.0)
    if scenario == "run file":
        extra = f"inertia_wr2 = {inertia}\n" if inertia is not None else ""
        parse_scenario(f'[[pump_trip]]\nid = "PU"\nat = 0.0\n{extra}').apply(net)
    else:
        (sc,) = every_pump_trip(net, inertia_wr2=inertia)
        net = apply_scenario(net, sc)
    return float(net.run(1.0, 0.01).pump_speed["PU"].iloc[-1])


@pytest.mark.parametrize("apply", ["run file", "sweep scenario"])
def test_a_tripped_pumps_inertia_is_the_one_its_scenario_gives(apply):
    # The record's 5 lb*ft^2 stops the pump within the second; 500 keeps it turning.
    light, heavy = speed_after_a_trip(apply, None), speed_after_a_trip(apply, 500.0)
    assert light < 20.0 < 80.0 < heavy


def test_a_stub_is_one_reach_and_a_short_pipe_one_reach_of_its_own_length():
    net = tavro_moc.Network()
    net.add_node("R", "Tank", head=200.0)
    net.add_node("J", "Junction", head=200.0)
    net.add_node("K", "Junction", head=200.0)
    net.add_node("E", "Tank", head=200.0)
    net.add_pipe("LONG", "R", "J", length=4000.0, diameter=D, wave_speed=4000.0)
    net.add_pipe("SHORT", "J", "K", length=10.0, diameter=D, wave_speed=4000.0)
    net.add_pipe("STUB", "K", "E", diameter=36.0, wave_speed=3000.0, stub=True)
    grid = net.discretisation(0.01)
    assert list(grid["reaches"]) == [100, 1, 1]
    assert grid.loc["SHORT", "reach_ft"] == 10.0 and grid.loc["SHORT", "wave_speed_grid"] == pytest.approx(1000.0)
    assert grid.loc["STUB", "length_ft"] == pytest.approx(30.0) and grid.loc["STUB", "wave_speed_change_pct"] == 0.0
    report = net.discretisation_report(0.01)
    assert "3 pipes (1 stubs), 105 points" in report and "pipes of one reach: 1" in report
    # A stub keeps one reach at any step.
    assert net.discretisation(0.002).loc["STUB", "reaches"] == 1


@pytest.mark.parametrize("factor", [-0.5, -1e-9, math.inf])
def test_a_demand_factor_below_zero_or_not_finite_is_refused(factor):
    with pytest.raises(ValueError, match="key 'demand_factor'"):
        check_scenarios([{"name": "low", "demand_factor": factor}])
    with pytest.raises(ValueError, match="key 'demand_factor'"):
        apply_scenario(valve_line(), {"name": "low", "demand_factor": factor})


def test_the_default_plot_path_runs_from_the_highest_source_to_the_highest_pressure(closed):
    assert default_path(closed.network, closed) == ["R1", "J1", "V1"]
