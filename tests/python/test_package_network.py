"""The tavro_moc package's Network and Results: keyword building checked against the records,
runs that match the module's, envelopes against Joukowsky, files, plots and the grid report."""

from __future__ import annotations

import math
import warnings
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import _tavro_moc as moc
import tavro_moc
import tavro_moc.plot
from tavro_moc.scenario import parse_scenario
from network import G, GPM_TO_CFS, Net, hazen_williams_loss, pumped_line

Q, D, L = 1500.0, 12.0, 3000.0


def valve_line(net_cls=tavro_moc.Network):
    """Tank - 3000 ft - valve - 100 ft - pressure boundary, 1500 GPM, steady."""
    net = tavro_moc.Network("line")
    h_v = 250.0 - hazen_williams_loss(Q, L, D)
    net.add_node("R1", "Tank", head=250.0)
    net.add_node("V1", "Valve", diameter=D)
    net.add_node("OUT", "PressureBoundary", head=h_v - hazen_williams_loss(Q, 100.0, D))
    net.add_pipe("P1", "R1", "V1", length=L, diameter=D, flow_gpm=Q)
    net.add_pipe("P2", "V1", "OUT", length=100.0, diameter=D, flow_gpm=Q)
    return net, h_v


@pytest.mark.parametrize(
    ("build", "error", "message"),
    [
        (lambda n: n.add_node("X", "Valve", diamter=3.0), TypeError,
         "add_node() got an unknown field 'diamter' for node 'X'; did you mean 'diameter'?"),
        (lambda n: n.add_node("X", "Vlave"), ValueError, "for node 'X' the kind 'Vlave' (did you mean 'Valve'?)"),
        (lambda n: n.add_node("R1", "Junction"), ValueError, "add_node() got the node id 'R1' a second time"),
        (lambda n: n.add_node("X", "Junction", head="high"), TypeError, "needs a number for field 'head'"),
        (lambda n: n.add_node("X", "Junction", head=math.nan), ValueError, "needs a finite number for field 'head'"),
        (lambda n: n.add_pipe("P9", "R1", "NOPE"), ValueError, "pipe 'P9' names the missing node 'NOPE'"),
        (lambda n: n.add_pipe("P9", "R1", "OUT", length=0.0), ValueError, "positive length for pipe 'P9'"),
        (lambda n: n.add_pipe("P9", "R1", "OUT", wavespeed=4000.0), TypeError, "did you mean 'wave_speed'?"),
        (lambda n: n.add_rule("r", "Thresold"), ValueError, "(did you mean 'Threshold'?)"),
        (lambda n: n.add_rule("r", "Threshold", condition="lte"), ValueError,
         "for rule 'r' the condition 'lte' (did you mean 'lt'?)"),
        (lambda n: n.add_rule("r", "PID", monitored_quantity="presure"), ValueError, "(did you mean 'pressure'?)"),
        (lambda n: n.add_rule("r", "PID", controlled_node="V9"), ValueError, "missing node 'V9'"),
        (lambda n: n.set_valve_schedule("R1", [(0, 1)]), ValueError, "needs a Valve or Turbine node, got 'R1'"),
        (lambda n: n.set_valve_schedule("V1", [(0, 100), (0, 0)]), ValueError, "entries 0 and 1 are 0 and 0"),
        (lambda n: n.set_valve_schedule("V1", []), ValueError, "at least one point for 'V1'"),
        (lambda n: n.trip_pump("V1"), ValueError, "trip_pump() needs the id of a Pump, got 'V1'"),
        (lambda n: n.run(1.0, cavitation_model="dvc"), ValueError, "(did you mean 'dvcm'?)"),
    ],
    ids=["misspelt_field", "unknown_kind", "repeated_id", "text_number", "nan_number", "missing_end",
         "zero_length", "misspelt_pipe_field", "unknown_rule_type", "unknown_condition", "unknown_quantity",
         "rule_missing_node", "schedule_wrong_kind", "schedule_not_increasing", "empty_schedule",
         "trip_not_a_pump", "unknown_cavitation_model"],
)
def test_bad_input_is_refused_with_a_message_naming_it(build, error, message):
    net, _ = valve_line()
    with pytest.raises(error) as err:
        build(net)
    assert message in str(err.value)


@pytest.mark.parametrize(
    ("build", "message"),
    [
        (lambda n: n.run(1.0, p_vapor_psi=-100.0),
         "run() needs p_vapor_psi at or above absolute zero (-14.675 psi gauge), got -100.0"),
        (lambda n: n.run(0.0), "run() needs a finite positive duration in seconds, got 0.0"),
        (lambda n: n.run(math.inf), "run() needs a finite positive duration in seconds, got inf"),
        (lambda n: n.run(0.5, dt=1.0),
         "run() needs a time step dt no longer than the duration, got dt 1 s and duration 0.5 s"),
        (lambda n: n.discretisation_report(-1.0), "discretisation() needs a finite positive dt in seconds, got -1.0"),
        (lambda n: n.set_valve_schedule("V1", [(0, 100), (1, 101)]),
         "set_valve_schedule() needs values between 0 and 100 % open for 'V1', entry 1 is (1, 101)"),
        (lambda n: n.set_valve_schedule("V1", [(0, -1)]), "entry 0 is (0, -1)"),
        (lambda n: n.add_node("X", "PRV", current_setting=150.0),
         "add_node() needs current_setting between 0 and 100 % open for node 'X', got 150.0"),
        (lambda n: n.set("V1", current_setting=-5.0), "set() needs current_setting between 0 and 100 % open"),
        (lambda n: n.add_node("X", "Pump", current_speed=-10.0),
         "add_node() needs a non-negative current_speed for node 'X', got -10.0"),
        (lambda n: n.add_node("X", "Pump", inertia_wr2=-1.0), "non-negative inertia_wr2 for node 'X', got -1.0"),
        (lambda n: n.set_pump_schedule("PU", [(0, 100), (2, -10)]),
         "set_pump_schedule() needs values at or above 0 % of rated speed for 'PU', entry 1 is (2, -10)"),
        (lambda n: n.add_node("X", "PressureBoundary", elevation=100.0, head=66.0),
         "add_node() needs the head of node 'X' at or above absolute zero (its elevation 100 ft less 33.9 ft of "
         "atmosphere), got 66.0"),
        (lambda n: n.set("R1", elevation=300.0), "needs the head of node 'R1' at or above absolute zero"),
        (lambda n: n.set_head_schedule("R1", [(0, 250), (1, -1e6)]),
         "set_head_schedule() needs values at or above -33.9 ft (absolute zero at its elevation) for 'R1', "
         "entry 1 is (1, -1e+06)"),
        (lambda n: n.add_node("X", "Pump", pump_characteristic="suter"),
         "add_node() needs pump_characteristic '', 'simple' or 'curve' for node 'X', got 'suter'"),
        (lambda n: n.set_pump_suter_curve("V1", [(0, 1, 1), (180, 1, 1), (360, 1, 1)]),
         "set_pump_suter_curve() needs the id of a Pump, got 'V1'"),
        (lambda n: n.set_pump_suter_curve("PU", [(0, 1, 1), (180, 1, 1), (350, 1, 1)]),
         "requires the curve for 'PU' to run from angle 0 to angle 360 degrees, got 0 to 350"),
        (lambda n: n.set_pump_suter_curve("PU", [(0, 1, 1), (180, "high", 1), (360, 1, 1)]),
         "set_pump_suter_curve() needs (angle, WH, WB) rows of numbers, but row 1 for 'PU' is (180, 'high', 1)"),
    ],
    ids=["vapour_below_absolute_zero", "no_length", "endless", "dt_longer_than_run", "negative_dt_report",
         "opening_over_100", "opening_below_0", "setting_over_100", "set_setting_below_0", "negative_speed",
         "negative_inertia", "negative_speed_schedule", "boundary_below_absolute_zero", "elevation_above_head",
         "head_schedule_below_absolute_zero", "unknown_pump_characteristic", "curve_not_a_pump",
         "curve_short_of_the_circle", "curve_row_not_numbers"],
)
def test_settings_that_make_nonsense_are_refused_naming_the_value(build, message):
    net, _ = valve_line()
    net.add_node("PU", "Pump")
    before = net.to_dict()
    with pytest.raises(ValueError) as err:
        build(net)
    assert message in str(err.value)
    assert net.to_dict() == before  # nothing was changed


class _PackageBuilder:
    """The package's Network behind the test helpers' node/pipe/solver builders."""

    def __init__(self) -> None:
        self.net = tavro_moc.Network()
        self.solver = self

    def node(self, node_id, kind, **fields):
        self.net.add_node(node_id, kind, **fields)

    def pipe(self, pipe_id, a, b, **fields):
        self.net.add_pipe(pipe_id, a, b, **fields)

    def set_pump_suter_curve(self, node_id, rows):
        self.net.set_pump_suter_curve(node_id, rows)


def test_a_pump_on_complete_characteristics_runs_as_the_module_runs_it():
    from test_pump_characteristics import tripped_line

    built = _PackageBuilder()
    tripped_line(built, "curve")
    net = tavro_moc.Network.from_dict(built.net.to_dict())  # the curve travels with the network
    results = net.run(20.0, 0.01, cavitation_model="legacy")
    raw = Net()
    tripped_line(raw, "curve")
    expected = raw.run(20.0, dt=0.01)
    np.testing.assert_array_equal(results.pump_speed["PU"], expected["pump_speed"]["PU"])
    assert results.pump_speed["PU"].min() < 0.0  # it does turn backwards


def test_settings_at_their_limits_are_accepted():
    net, _ = valve_line()
    net.add_node("B", "PressureBoundary", elevation=100.0, head=100.0 - 33.9)
    net.set_valve_schedule("V1", [(0.0, 100.0), (0.01, 0.0)])
    results = net.run(0.01, dt=0.01, p_vapor_psi=-33.9 / 2.31)  # one step, vapour at absolute zero
    assert len(results.time) == 1
    assert np.isfinite(results.pressure_envelope.to_numpy(dtype=float)).all()


def test_reprs_show_id_kind_and_the_fields_that_were_set():
    net, _ = valve_line()
    assert repr(net.nodes["V1"]) == "Node('V1', 'Valve', diameter=12.0)"
    assert repr(net.pipes["P2"]) == "Pipe('P2', 'V1', 'OUT', length=100.0, diameter=12.0, flow_gpm=1500.0)"
    assert repr(net.add_rule("r1", "Threshold", threshold=40.0)) == "Rule('r1', 'Threshold', threshold=40.0)"
    assert repr(net) == "<Network 'line', 3 nodes, 2 pipes, 1 rules>"
    assert "Network" in (tavro_moc.Network.__doc__ or "") and "steady" in (tavro_moc.read_inp.__doc__ or "")


def test_network_run_gives_the_modules_series_as_dataframes():
    net, _ = valve_line()
    net.set_valve_schedule("V1", [(0.0, 100.0), (3.0, 0.0)])
    results = net.run(5.0, 0.01)
    low = Net()
    for n in net.nodes.values():
        low.node(n.id, n.kind, **n.fields)
    for p in net.pipes.values():
        low.pipe(p.id, p.from_node, p.to_node, **p.fields)
    low.solver.set_valve_schedule("V1", [(0.0, 100.0), (3.0, 0.0)])
    # The package models vapour cavities unless told otherwise; the module's own default is the clamp.
    raw = low.run(5.0, dt=0.01, cavitation_model=moc.CavitationModel.DVCM)

    assert list(results.head.columns) == ["R1", "V1", "OUT"]
    assert list(results.flow.columns) == ["P1", "P2"]
    assert results.head.index.name == "time"
    np.testing.assert_array_equal(results.time, raw["time"])
    np.testing.assert_array_equal(results.pressure["V1"], raw["node_pressure"]["V1"])
    np.testing.assert_array_equal(results.flow["P1"], raw["pipe_flow_gpm"]["P1"])
    np.testing.assert_array_equal(results.valve_setting["V1"], raw["valve_setting"]["V1"])
    assert "<Results 500 steps of 0.01 s to 5 s" in repr(results)


def test_envelope_of_a_sudden_closure_rises_by_joukowsky_at_the_valve():
    net, h_v = valve_line()
    net.set_valve_schedule("V1", [(0.0, 100.0), (0.01, 0.0)])
    results = net.run(2.0, 0.01, k_bru=0.0)
    env = results.head_envelope
    rise = 4000.0 * Q * GPM_TO_CFS / (math.pi / 4.0) / G
    assert results.head["V1"].iloc[1] - h_v == pytest.approx(rise, rel=0.01)
    # Until the wave returns from the tank (2L/a = 1.5 s) the line packs: the head at the valve
    # creeps up by at most the friction loss the flow had.
    assert rise <= env.loc["V1", "max"] - h_v <= rise + hazen_williams_loss(Q, L, D)
    assert 0.02 <= env.loc["V1", "time_of_max"] < 1.52
    assert env.loc["V1", "steady"] == pytest.approx(h_v, abs=1e-6)
    pressure = results.pressure_envelope
    assert pressure.loc["V1", "max"] == pytest.approx(results.pressure["V1"].max())
    worst = results.worst_pressures(1)
    assert list(worst["extreme"]) == ["highest", "lowest"]
    assert worst.iloc[0]["node"] == "V1"
    assert "V1" in results.worst_pressures_text(1)


def test_results_files_read_back_the_same_series(tmp_path):
    net, _ = valve_line()
    net.set_valve_schedule("V1", [(0.0, 100.0), (1.0, 20.0)])
    results = net.run(1.0, 0.01)
    results.to_parquet(tmp_path / "r.parquet")
    back = pd.read_parquet(tmp_path / "r.parquet")
    pd.testing.assert_frame_equal(back["head_ft"], results.head, check_names=False, check_freq=False)
    results.to_csv(tmp_path / "r.csv")
    csv = pd.read_csv(tmp_path / "r.csv", header=[0, 1], index_col=0)
    np.testing.assert_allclose(csv["flow_gpm"]["P1"].to_numpy(), results.flow["P1"].to_numpy(), rtol=5e-6)
    np.testing.assert_allclose(csv.index.to_numpy(), results.time, rtol=1e-9)
    # Six significant figures: no binary tails such as 231.34000000000003.
    digits = [len(cell.lstrip("-").replace(".", "").split("e")[0].lstrip("0"))
              for line in (tmp_path / "r.csv").read_text().splitlines()[3:] for cell in line.split(",")[1:]]
    assert max(digits) <= 6
    pytest.importorskip("xarray")
    assert results.to_xarray()["head"].shape == (100, 3)


def test_plots_draw_traces_and_the_envelope_along_a_path():
    import matplotlib.pyplot as plt

    net, h_v = valve_line()
    net.set_valve_schedule("V1", [(0.0, 100.0), (0.5, 0.0)])
    results = net.run(2.0, 0.01)
    ax = results.plot_traces(["V1", "R1"], "head")
    assert [line.get_label() for line in ax.get_lines()] == ["V1", "R1"]
    path = tavro_moc.plot.path_through(net, ["R1", "OUT"])
    assert path == ["R1", "V1", "OUT"]
    ax = results.plot_envelope(path)
    lines = {line.get_label(): line for line in ax.get_lines() if not line.get_label().startswith("_")}
    assert set(lines) == {"highest HGL", "steady HGL", "lowest HGL", "vapour line", "ground"}
    np.testing.assert_allclose(lines["steady HGL"].get_xdata(), [0.0, L, L + 100.0])
    # The extremes come from every grid point of the pipes, not a line drawn node to node: a
    # closure in 0.5 s, shorter than the line's 2L/a of 1.5 s, raises the head by Joukowsky's
    # aV/g along the whole pipe but the last 0.5*a/2 ft before the tank.
    x, top = lines["highest HGL"].get_xdata(), lines["highest HGL"].get_ydata()
    assert len(x) > 20
    joukowsky = 4000.0 * Q * GPM_TO_CFS / (math.pi * (D / 24.0) ** 2) / G
    middle = (x > 0.3 * L) & (x < 0.6 * L)
    assert middle.any() and top[middle].min() > h_v + 0.9 * joukowsky
    assert top[list(x).index(L)] == pytest.approx(float(results.head_envelope.at["V1", "max"]))
    # Pressure has an axis of its own at the right: HGL less the ground, psi.
    right = [other for other in ax.figure.axes if other is not ax][0]
    assert right.get_ylabel() == "pressure (psi)"
    highest = {line.get_label(): line for line in right.get_lines()}["highest pressure"]
    assert highest.get_ydata()[list(x).index(L)] == pytest.approx(float(results.pressure_envelope.at["V1", "max"]))
    assert [t.get_text() for t in ax.texts if t.get_text() in ("R1 (Tank)", "V1 (Valve)")] == ["R1 (Tank)",
                                                                                              "V1 (Valve)"]
    with pytest.raises(ValueError, match="no pipe between 'R1' and 'OUT'"):
        results.plot_envelope(["R1", "OUT"])
    plt.close("all")


def test_pressure_map_colours_each_node_by_its_extreme():
    import matplotlib.pyplot as plt

    net, _ = valve_line()
    net.set_valve_schedule("V1", [(0.0, 100.0), (0.5, 0.0)])
    results = net.run(2.0, 0.01)
    for which in ("max", "min"):
        ax = results.plot_pressure_map(which)
        dots = ax.collections[-1]
        np.testing.assert_allclose(dots.get_array(), results.pressure_envelope.loc[["R1", "V1", "OUT"], which])
    # Coordinates given are used; a node without them goes to the middle of its drawn neighbours.
    net.coordinates = {"R1": (0.0, 0.0), "OUT": (10.0, 4.0)}
    assert tavro_moc.plot.network_layout(net) == {"R1": (0.0, 0.0), "OUT": (10.0, 4.0), "V1": (5.0, 2.0)}
    with pytest.raises(ValueError, match="takes 'max' or 'min', got 'mean'"):
        results.plot_pressure_map("mean")  # type: ignore[arg-type]
    plt.close("all")
    # read_inp keeps the file's [COORDINATES], and so does the network's dict form.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", tavro_moc.ConversionWarning)
        hillside = tavro_moc.read_inp(Path(__file__).parents[2] / "examples" / "networks" / "hillside.inp")
    assert hillside.coordinates["M1"] == (500.0, 300.0) and hillside.coordinates["TOWN-END"] == (17500.0, -800.0)
    assert tavro_moc.Network.from_dict(hillside.to_dict()).coordinates == hillside.coordinates


def test_the_solvers_own_warnings_are_told_once_at_the_callers_line():
    from validation.dvcm_reference import pipe_grid

    # A dead end whose demand stops: on a fine grid its cavities outgrow a tenth of their reach.
    grid = pipe_grid(3000.0, 12.0, 1500.0, 0.002)
    net = tavro_moc.Network()
    net.add_node("T", "Tank", head=150.0)
    net.add_node("J", "Junction", head=150.0 - grid.head_loss, demand=1500.0)
    net.add_pipe("P", "T", "J", length=3000.0, diameter=12.0, flow_gpm=1500.0, wall_thickness=0.375,
                 youngs_modulus=3.0e7)
    net.set_demand_schedule("J", [(0.0, 0.0)])
    with pytest.warns(moc.CavityWarning) as told:
        net.run(20.0, 0.002, k_bru=0.0)
    cavity = [w for w in told if w.category is moc.CavityWarning]
    assert len(cavity) == 1 and cavity[0].filename == __file__, [(w.filename, str(w.message)) for w in told]


def test_discretisation_report_gives_the_grid_wave_speed_that_sets_the_surge():
    # 100 ft at 4000 ft/s and dt 0.01 s is 2.5 reaches: 3, so the grid's wave runs at 3333 ft/s
    # and a sudden stop at the dead end rises by that speed's Joukowsky head.
    net = tavro_moc.Network()
    net.add_node("T", "Tank", head=200.0)
    net.add_node("J", "Junction", head=200.0, demand=400.0)
    net.add_pipe("P", "T", "J", length=100.0, diameter=D, wave_speed=4000.0)
    grid = net.discretisation(0.01).loc["P"]
    assert (grid["reaches"], grid["wave_speed_grid"]) == (3, pytest.approx(10000.0 / 3.0))
    assert grid["wave_speed_change_pct"] == pytest.approx(-100.0 / 6.0)
    assert "wave speed changed by more than 5 %: 1, by more than 25 %: 0" in net.discretisation_report(0.01)
    results = net.run(0.02, 0.01, k_bru=0.0)
    drop = grid["wave_speed_grid"] * 400.0 * GPM_TO_CFS / (math.pi / 4.0) / G
    assert 200.0 - results.head["J"].iloc[0] == pytest.approx(drop, rel=1e-6)


def dead_end(length: float = 100.0) -> tavro_moc.Network:
    net = tavro_moc.Network()
    net.add_node("T", "Tank", head=200.0)
    net.add_node("J", "Junction", head=200.0, demand=400.0)
    net.add_pipe("P", "T", "J", length=length, diameter=D, wave_speed=4000.0)
    return net


def test_a_run_without_a_step_takes_the_largest_that_keeps_every_wave_speed_within_the_tolerance():
    # 100 ft at 4000 ft/s is 0.025 s of travel: at 0.01 s it needs 2.5 reaches; 3 reaches stay
    # within 15 % from dt = 0.025 / 2.55 down, 2 reaches only above 0.025 / 2.3.
    net = dead_end()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        results = net.run(0.05, k_bru=0.0)
    step = results.time_step
    assert step.chosen and step.fits and step.governing_pipe == "P" and step.governing_reaches == 3
    assert results.dt == step.dt == pytest.approx(0.025 / 2.55, rel=1e-6)
    assert "chosen from the network" in str(step) and "pipe 'P' sets it at 3 reaches" in results.summary()
    for dt in (step.dt, step.dt / 2.0):  # halving the step keeps the grid within the tolerance too
        assert net.discretisation(dt)["wave_speed_change_pct"].abs().max() <= 15.0 + 1e-6
    assert net.choose_dt(tolerance_pct=20.0).dt == pytest.approx(0.01)  # 3 reaches at -16.7 % now fit


def test_a_given_step_that_bends_a_wave_speed_beyond_the_tolerance_is_told_plainly():
    net = dead_end()
    with pytest.warns(tavro_moc.DiscretisationWarning) as caught:
        results = net.run(0.02, 0.01, k_bru=0.0)
    message = str(caught[0].message)
    assert "'P' 4000 -> 3333 ft/s (-16.7 %, 3 reaches)" in message and "dt None chooses 0.00980392 s" in message
    assert not results.time_step.fits and "BEYOND the 15 % wave-speed tolerance" in results.summary()
    with warnings.catch_warnings():  # a step within the tolerance, or a tolerance the caller widened
        warnings.simplefilter("error")
        assert net.run(0.02, 0.005).time_step.fits
        assert net.run(0.02, 0.01, wave_speed_tolerance_pct=20.0).time_step.fits
    with pytest.raises(ValueError, match="wave_speed_tolerance_pct above 0 and below 100, got 0"):
        net.run(0.02, wave_speed_tolerance_pct=0)


def test_short_pipes_that_no_step_fits_are_left_out_of_the_tolerance_and_named():
    net = dead_end()
    net.add_node("K", "Junction", head=200.0)
    net.add_pipe("TINY", "J", "K", length=0.3, diameter=D, wave_speed=4000.0)  # 75 microseconds
    with pytest.warns(tavro_moc.DiscretisationWarning, match=r"1 short pipe \('TINY'\) left out of the tolerance"):
        results = net.run(0.02, k_bru=0.0)
    assert results.time_step.short_pipes == ("TINY",) and results.time_step.governing_pipe == "P"
    assert results.dt == pytest.approx(0.025 / 2.55, rel=1e-6)
    # 4.2 ft and 5.2 ft each fit one reach within 5 % above 0.001 s, but never at one step: the
    # shorter is left out and the other sets the step.
    apart = dead_end(length=4.2)
    apart.add_node("K", "Junction", head=200.0)
    apart.add_pipe("Q", "J", "K", length=5.2, diameter=D, wave_speed=4000.0)
    step = apart.choose_dt(tolerance_pct=5.0)
    assert step.short_pipes == ("P",) and step.governing_pipe == "Q" and step.largest_change_pct <= 5.0 + 1e-6
    assert step.short_largest_change_pct == pytest.approx(100.0 * abs(4.2 / (4000.0 * step.dt) - 1.0), rel=1e-6)


def tripped_line(at: float) -> tavro_moc.Results:
    net = pumped_line(20.0)
    net.trip_pump("PU", at)
    return net.run(3.0 + at, 0.01)


def test_a_pump_trip_later_in_the_run_is_the_trip_at_the_start_delayed():
    now, later = tripped_line(0.0), tripped_line(2.0)
    assert later.time[0] == pytest.approx(0.01)
    # Steady until the trip, then the transient of a trip at the start, 2 s later: the same to
    # what the grid's steady state drifts in the 2 s before it (a few ten-thousandths of a foot).
    np.testing.assert_array_equal(later.pump_speed["PU"].iloc[:200], 100.0)
    np.testing.assert_allclose(later.head.to_numpy()[200:], now.head.to_numpy(), atol=2e-3)
    np.testing.assert_allclose(later.flow.to_numpy()[200:], now.flow.to_numpy(), atol=1e-2)
    np.testing.assert_allclose(later.pump_speed.to_numpy()[200:], now.pump_speed.to_numpy(), atol=1e-3)
    assert now.pump_speed["PU"].iloc[-1] < 50.0


def test_a_pump_tripped_with_no_inertia_is_told_and_given_an_estimate():
    net = tavro_moc.Network()
    net.add_node("S", "Tank", head=100.0)
    net.add_node("PU", "Pump", design_head=150.0, design_flow=1000.0, efficiency=0.75, speed_rpm=1780.0)
    lift = 100.0 - hazen_williams_loss(1000.0, 40.0, D) + 150.0
    net.add_node("T", "Tank", head=lift - hazen_williams_loss(1000.0, 2000.0, D))
    net.add_pipe("P1", "S", "PU", length=40.0, diameter=D, flow_gpm=1000.0)
    net.add_pipe("P2", "PU", "T", length=2000.0, diameter=D, flow_gpm=1000.0)
    net.trip_pump("PU", 0.5)
    with pytest.warns(tavro_moc.InertiaWarning, match=r"pump 'PU' trips at 0.5 s with no inertia") as told:
        bare = net.run(3.0, 0.01)
    assert len(told) == 1 and told[0].filename == __file__, [str(w.message) for w in told]
    assert bare.pump_speed["PU"].iloc[50] == 0.0  # stopped in the step its power went
    # 1000 GPM at 150 ft and 75 %: 50.5 hp, 37.7 kW at 1780 rpm. A pump and motor of that size
    # carry some tens of lb*ft^2; with it the pump runs down over seconds, not in one step.
    estimate = net.pump_inertia_estimate("PU")
    assert 10.0 < estimate < 100.0
    assert tavro_moc.pump_inertia_estimate(2 * 37.7, 1780.0) > estimate > tavro_moc.pump_inertia_estimate(37.7, 3560.0)
    net.set("PU", inertia_wr2=estimate)
    speed = net.run(3.0, 0.01).pump_speed["PU"]
    assert 20.0 < speed.iloc[150] < 95.0
    with pytest.raises(ValueError, match=r"pump_inertia_estimate\(\) needs the id of a Pump, got 'S'"):
        net.pump_inertia_estimate("S")


def two_pump_station() -> tavro_moc.Network:
    """Two pumps in parallel from a tank, 500 GPM each, a 2000 ft main to a valve and a tank."""
    net = tavro_moc.Network("station")
    net.add_node("S", "Tank", head=100.0)
    station = 100.0 - 2.0 * hazen_williams_loss(500.0, 50.0, D) + 150.0
    for pump in ("PU1", "PU2"):
        net.add_node(pump, "Pump", design_head=150.0, design_flow=500.0, inertia_wr2=10.0)
    net.add_node("J", "Junction", head=station)
    valve = station - hazen_williams_loss(1000.0, 2000.0, D)
    net.add_node("V", "Valve", diameter=D)
    net.add_node("T", "Tank", head=valve - hazen_williams_loss(1000.0, 50.0, D))
    for k, pump in (("1", "PU1"), ("2", "PU2")):
        net.add_pipe("A" + k, "S", pump, length=50.0, diameter=D, flow_gpm=500.0)
        net.add_pipe("B" + k, pump, "J", length=50.0, diameter=D, flow_gpm=500.0)
    net.add_pipe("C", "J", "V", length=2000.0, diameter=D, flow_gpm=1000.0)
    net.add_pipe("E", "V", "T", length=50.0, diameter=D, flow_gpm=1000.0)
    return net


def station_run(valve: bool, trips: dict[str, float], scenario: str | None = None) -> tavro_moc.Results:
    net = two_pump_station()
    if scenario is not None:
        parse_scenario(scenario).apply(net)
    else:
        if valve:
            net.set_valve_schedule("V", [(1.0, 100.0), (2.0, 40.0)])
        for pump, at in trips.items():
            net.trip_pump(pump, at)
    return net.run(8.0, 0.01)


def assert_same_until(a: tavro_moc.Results, b: tavro_moc.Results, samples: int) -> None:
    for table in ("head", "flow", "pump_speed"):
        np.testing.assert_array_equal(getattr(a, table).to_numpy()[:samples], getattr(b, table).to_numpy()[:samples])


@pytest.mark.parametrize(
    ("valve", "trips", "before"),
    [
        pytest.param(True, {"PU1": 5.0}, (True, {}), id="trip-at-5s-after-a-valve-at-1s"),
        pytest.param(False, {"PU1": 2.0, "PU2": 5.0}, (False, {"PU1": 2.0}), id="two-pumps-3s-apart"),
    ],
)
def test_pumps_trip_at_any_time_after_other_events(valve, trips, before):
    r = station_run(valve, trips)
    last = max(trips.values())
    # Until the last trip the run is the run without it, sample for sample.
    assert_same_until(r, station_run(*before), round(last / 0.01))
    for pump, at in trips.items():
        k = round(at / 0.01)  # the sample after the step in which the power goes
        speed = r.pump_speed[pump].to_numpy()
        np.testing.assert_array_equal(speed[:k], 100.0)
        assert np.all(np.diff(speed[k - 1:]) < 0.0) and speed[-1] < 60.0
    for pump in {"PU1", "PU2"} - set(trips):
        np.testing.assert_array_equal(r.pump_speed[pump], 100.0)


def test_scenario_trips_run_at_their_times_after_the_valve():
    scenario = ('[[valve]]\nid = "V"\nschedule = [[1.0, 100.0], [2.0, 40.0]]\n\n'
                '[[pump_trip]]\nid = "PU1"\nat = 2.0\n\n[[pump_trip]]\nid = "PU2"\nat = 5.0\n')
    by_file, by_calls = station_run(False, {}, scenario), station_run(True, {"PU1": 2.0, "PU2": 5.0})
    assert_same_until(by_file, by_calls, 800)
    assert by_file.pump_speed["PU2"].iloc[-1] < 60.0


def test_a_tripped_pump_restarts_when_its_power_comes_back():
    by_call = two_pump_station()
    by_call.set("PU1", ramp_time=2.0)
    by_call.trip_pump("PU1", 2.0, restart=5.0)
    by_file = two_pump_station()
    by_file.set("PU1", ramp_time=2.0)
    parse_scenario('[[pump_trip]]\nid = "PU1"\nat = 2.0\nrestart = 5.0\n').apply(by_file)
    r, again = by_call.run(10.0, 0.01), by_file.run(10.0, 0.01)
    assert_same_until(r, again, 1000)
    # Until the power comes back the run is the trip alone, sample for sample.
    assert_same_until(r, station_run(False, {"PU1": 2.0}), 500)
    speed = r.pump_speed["PU1"].to_numpy()
    left = speed[499]
    assert left < 90.0
    # Back up along its ramp (100 % in 2 s) from the speed it had left, then held at rated.
    k = round((5.0 + (100.0 - left) / 50.0) / 0.01)
    assert np.all(np.diff(speed[500:k - 2]) > 0.0)
    np.testing.assert_array_equal(speed[k + 1:], 100.0)
    with pytest.raises(ValueError, match=r"trip_pump\(\) needs a restart time after the trip at 2.0 s for 'PU1', got 1.0"):
        by_call.trip_pump("PU1", 2.0, restart=1.0)
    with pytest.raises(ValueError, match=r"key 'restart': needs a restart after the trip at 2.0 s, got 2.0"):
        parse_scenario('[[pump_trip]]\nid = "PU1"\nat = 2.0\nrestart = 2.0\n')


def starved_town():
    """Tank - 3000 ft - valve - 500 ft - a junction drawing 1500 GPM as a fixed demand."""
    net = tavro_moc.Network("starved")
    h_v = 250.0 - hazen_williams_loss(Q, L, D)
    net.add_node("R1", "Tank", head=250.0)
    net.add_node("V1", "Valve", diameter=D)
    net.add_node("TOWN", "Junction", head=h_v - hazen_williams_loss(Q, 500.0, D), demand=Q)
    net.add_pipe("P1", "R1", "V1", length=L, diameter=D, flow_gpm=Q)
    net.add_pipe("P2", "V1", "TOWN", length=500.0, diameter=D, flow_gpm=Q)
    net.set_valve_schedule("V1", [(0.0, 100.0), (0.05, 0.0)])
    return net


@pytest.mark.parametrize(("model", "heading"), [
    (None, "cavitation model: discrete vapour cavities (DVCM)"),
    ("legacy", "cavitation model: vapour clamp (heads held at the vapour line)"),
], ids=["default_is_dvcm", "clamp_when_asked"])
def test_summaries_name_the_cavitation_model_and_a_node_at_vapour(model, heading):
    # The valve shuts on a town that keeps drawing its fixed demand: the town goes to vapour.
    net = starved_town()
    results = net.run(1.0, 0.01, **({"cavitation_model": model} if model else {}))
    assert results.cavitation_model == (model or "dvcm")
    # The default really ran the discrete cavity model: the town holds a cavity.
    assert (results.cavity_volume["TOWN"].max() > 0.0) == (model is None)
    lines = results.worst_pressures_text(1).splitlines()
    assert lines[0] == heading
    lowest = lines[lines.index("lowest pressures:") + 1]
    assert "TOWN" in lowest and "vapour (cavitating)" in lowest and "psi at" not in lowest
    assert lines[-1].startswith("fixed demands drawn at vapour pressure at 1 junctions: TOWN")
    assert results.fixed_demands_at_vapour() == ["TOWN"]


def test_a_town_that_keeps_its_pressure_is_not_reported_as_drawn_at_vapour():
    net = starved_town()
    net.set_valve_schedule("V1", [(0.0, 100.0), (5.0, 80.0)])
    results = net.run(1.0, 0.01)
    assert results.fixed_demands_at_vapour() == []
    assert "fixed demands" not in results.worst_pressures_text(1)
    assert "vapour (cavitating)" not in results.worst_pressures_text(1)


def protected_valve_line() -> tuple[tavro_moc.Network, float]:
    """Tank - 2960 ft - junction J - 40 ft - valve - 100 ft - pressure boundary, 1500 GPM."""
    net = tavro_moc.Network("protected")
    h_j = 250.0 - hazen_williams_loss(Q, 2960.0, D)
    h_v = h_j - hazen_williams_loss(Q, 40.0, D)
    net.add_node("R1", "Tank", head=250.0)
    net.add_node("J", "Junction", head=h_j)
    net.add_node("V1", "Valve", diameter=D)
    net.add_node("OUT", "PressureBoundary", head=h_v - hazen_williams_loss(Q, 100.0, D))
    net.add_pipe("P0", "R1", "J", length=2960.0, diameter=D, flow_gpm=Q)
    net.add_pipe("P1", "J", "V1", length=40.0, diameter=D, flow_gpm=Q)
    net.add_pipe("P2", "V1", "OUT", length=100.0, diameter=D, flow_gpm=Q)
    return net, h_j


@pytest.mark.parametrize("device", [
    '[[vessel]]\nnode = "J"\nvolume = 60.0\ngas_volume = 25.0\n',
    '[[surge_tank]]\nnode = "J"\narea = 20.0\n',
], ids=["vessel", "surge_tank"])
def test_a_scenario_puts_protection_at_a_junction_that_holds_steady_and_cuts_the_surge(device):
    bare, h_j = protected_valve_line()
    bare.set_valve_schedule("V1", [(0.0, 100.0), (0.1, 0.0)])
    rise_bare = bare.run(3.0, 0.01, k_bru=0.0).head["J"].max() - h_j
    # Joukowsky's rise at the valve reaches J, 40 ft upstream, undiminished.
    joukowsky = 4000.0 * (Q * GPM_TO_CFS / (math.pi / 4.0)) / G
    assert rise_bare == pytest.approx(joukowsky, rel=0.05)

    still, _ = protected_valve_line()
    parse_scenario(device).apply(still)
    heads = still.run(2.0, 0.01).head
    np.testing.assert_allclose(heads.to_numpy(), np.broadcast_to(heads.iloc[0].to_numpy(), heads.shape), atol=1e-6)
    assert heads["J"].iloc[0] == pytest.approx(h_j, abs=1e-9)

    protected, _ = protected_valve_line()
    parse_scenario(device + '\n[[valve]]\nid = "V1"\nschedule = [[0.0, 100.0], [0.1, 0.0]]\n').apply(protected)
    assert protected.run(3.0, 0.01, k_bru=0.0).head["J"].max() - h_j < 0.35 * joukowsky


@pytest.mark.parametrize(("text", "message"), [
    ('[[vessel]]\nnode = "J"\nvolume = 60.0\n', "line 2: [[vessel]] #1, key 'node': add_protection() needs the "
                                               "gas_volume of the vessel at 'J'"),
    ('[[vessel]]\nnode = "J"\nvolume = 20.0\ngas_volume = 25.0\n', "to hold water: gas_volume 25.0 ft^3 is not below"),
    ('[[air_valve]]\nnode = "V1"\ndiameter = 4.0\n', "needs the id of a Junction for the air_valve, got 'V1' (a Valve)"),
    ('[[surge_tank]]\nnode = "J"\nheight = 4.0\n', "line 3: [[surge_tank]] #1, key 'height': unknown key; expected "
                                                  "node, area"),
    ('[[surge_tank]]\nnode = "J"\narea = -4.0\n', "needs a positive area for the surge_tank at 'J', got -4.0"),
    ('[[standpipe]]\nnode = "J"\narea = 4.0\n[[vessel]]\nnode = "J"\nvolume = 9.0\ngas_volume = 1.0\n',
     "line 5: [[vessel]] #1, key 'node': 'J' already has a protection device"),
], ids=["missing_size", "no_water", "not_a_junction", "unknown_size", "negative_size", "second_device"])
def test_protection_that_cannot_be_put_is_refused_naming_the_line_and_key(text, message):
    net, _ = protected_valve_line()
    with pytest.raises(tavro_moc.ScenarioError) as err:
        parse_scenario(text, "s.toml").apply(net)
    assert message in str(err.value)
    net.set("J", demand=10.0)
    with pytest.raises(ValueError, match="'J' draws water"):
        net.add_protection("standpipe", "J", area=4.0)


def test_pressures_are_judged_at_the_junctions_against_a_class_and_a_minimum():
    net, _ = protected_valve_line()
    net.set_valve_schedule("V1", [(0.0, 100.0), (0.1, 0.0)])
    results = net.run(3.0, 0.01, k_bru=0.0)
    judged = results.judge(max_psi=200.0, min_psi=0.0)
    assert judged["role"].to_dict() == {"R1": "source", "J": "junction", "V1": "device", "OUT": "source"}
    high, low = judged.loc["J", "max"], judged.loc["J", "min"]
    assert high > 200.0 and not judged.loc["J", "max_ok"]
    text = results.criteria_text(max_psi=high + 1.0, min_psi=low + 1.0)
    assert text.splitlines()[0].startswith(f"junctions' pressure highest at most {high + 1.0:g} psi: pass (worst ")
    assert text.splitlines()[1].startswith(f"junctions' pressure lowest at least {low + 1.0:g} psi: FAIL at 1 of 1 "
                                           "junctions: J ")
    summary = results.summary(max_psi=high - 1.0)
    assert summary.endswith(f"FAIL at 1 of 1 junctions: J {high:.1f} psi at "
                            f"{judged.loc['J', 'time_of_max']:.3f} s")
    assert "junctions' pressure" not in results.summary()
    with pytest.raises(ValueError, match=r"judge\(\) needs a finite max_psi or None, got nan"):
        results.judge(max_psi=math.nan)


def test_a_sweep_scenario_puts_protection_of_its_own_size():
    from tavro_moc.sweep import apply_scenario

    net, h_j = protected_valve_line()
    sizes = [apply_scenario(net, {"name": f"vessel {v:g}", "protection": {
        "J": {"device": "vessel", "volume": v, "gas_volume": v / 2}}}) for v in (40.0, 80.0)]
    for v, sized in zip((40.0, 80.0), sizes):
        vessel = sized.nodes["J"]
        assert vessel.kind == "HydropneumaticTank"
        assert (vessel.number("tank_volume"), vessel.number("gas_volume"), vessel.number("head")) == (v, v / 2, h_j)
    assert net.nodes["J"].kind == "Junction"  # the scenario's network is a copy
    with pytest.raises(tavro_moc.ScenarioError, match=r"scenario 'x', key 'protection': add_protection\(\) got the "
                                                      r"device 'vesel' \(did you mean 'vessel'\?\)"):
        apply_scenario(net, {"name": "x", "protection": {"J": {"device": "vesel", "volume": 1.0}}})
    with pytest.raises(tavro_moc.ScenarioError, match=r"scenario 'y', key 'protection', id 'J': needs a dict with "
                                                      r"the device"):
        apply_scenario(net, {"name": "y", "protection": {"J": 5.0}})
