"""What a run records and keeps: subsets and strides of the full series, envelopes, device series
that close their volume balances, the discretisation report and its warning."""

from __future__ import annotations

import warnings

import numpy as np
import pytest

import _tavro_moc as moc
from network import Net, hazen_williams_loss

FLOW = 1500.0


def surge_line(net: Net) -> Net:
    """Reservoir - P1 - vessel node H - P2 - standpipe node S - P3 - valve V - P4 - outlet; the
    valve closes in 1 s and every device moves."""
    hf = hazen_williams_loss(FLOW, 1000.0, 12.0)
    net.node("R", "Tank", head=200.0)
    net.node("H", "HydropneumaticTank", head=200.0 - hf, elevation=150.0, gas_volume=20.0, tank_volume=60.0,
             diameter=6.0)
    net.node("S", "Standpipe", head=200.0 - 2 * hf, tank_area=3.0, elevation=180.0)
    net.node("V", "Valve", head=200.0 - 3 * hf, diameter=12.0)
    net.node("OUT", "PressureBoundary", head=200.0 - 4 * hf)
    for pid, a, b in (("P1", "R", "H"), ("P2", "H", "S"), ("P3", "S", "V"), ("P4", "V", "OUT")):
        net.pipe(pid, a, b, length=1000.0, diameter=12.0, flow_gpm=FLOW)
    net.solver.set_valve_schedule("V", [(0.0, 100.0), (1.0, 0.0)])
    return net


@pytest.fixture
def line(net: Net) -> Net:
    return surge_line(net)


@pytest.mark.parametrize(
    "options",
    [
        dict(record_every=7),
        dict(record_nodes=["V", "H"]),
        dict(record_pipes=["P3"]),
        dict(record_series=["node_pressure", "pipe_flow_gpm"]),
        dict(record_every=3, record_nodes=["S"], record_pipes=[], record_series=["node_head"]),
    ],
    ids=["every-7th", "two-nodes", "one-pipe", "two-series", "all-at-once"],
)
def test_recorded_series_are_slices_of_the_full_run(line, options):
    full = line.run(3.0)
    part = line.run(3.0, **options)
    steps = full["time"].size
    every = options.get("record_every", 1)
    kept = sorted(set(range(0, steps, every)) | {steps - 1})  # the first and the last always
    np.testing.assert_array_equal(part["time"], full["time"][kept])
    series = options.get("record_series")
    assert set(part) == ({"time"} | set(series) if series else set(full))
    for key, by_id in part.items():
        if key == "time":
            continue
        wanted = options.get("record_pipes" if key == "pipe_flow_gpm" else "record_nodes")
        expected_ids = [i for i in full[key] if wanted is None or i in wanted]
        assert list(by_id) == expected_ids, key
        for item, values in by_id.items():
            np.testing.assert_array_equal(values, full[key][item][kept], err_msg=f"{key}[{item}]")


def test_leaving_the_new_arguments_out_keeps_the_fourteen_keys(line):
    assert list(line.run(0.5)) == [
        "time", "node_head", "node_pressure", "node_cavitation", "node_cavity_volume", "node_cavity_active",
        "node_cavity_collapse_flag", "node_cavity_collapse_count", "pipe_flow_gpm", "valve_position",
        "valve_velocity", "valve_setting", "pump_speed", "turbine_speed",
    ]


@pytest.mark.parametrize(
    ("options", "error", "message"),
    [
        (dict(record_nodes=["V", "nope"]), ValueError, "run() record_nodes names the unknown node 'nope'"),
        (dict(record_pipes=["P9"]), ValueError, "run() record_pipes names the unknown pipe 'P9'"),
        (dict(record_series=["node_head", "heads"]), ValueError,
         "run() record_series names the unknown series 'heads'; the series are node_head, "),
        (dict(record_every=0), ValueError, "run() requires record_every to be 1 or more, got 0"),
        (dict(record_nodes="V"), TypeError, "run() requires record_nodes to be a list of str or None"),
        (dict(progress=3), TypeError, "run() requires progress to be a callable"),
    ],
    ids=["node", "pipe", "series", "stride", "string-not-list", "progress"],
)
def test_bad_record_choices_are_refused_before_stepping(line, options, error, message):
    with pytest.raises(error) as err:
        line.run(1.0, **options)
    assert str(err.value).startswith(message)
    with pytest.raises(ValueError, match="Node not found"):
        line.solver.get_node_head("V")  # nothing was built


def test_stability_checks_run_on_nodes_that_are_not_recorded(net):
    # An overflowing head at an unrecorded node still stops the run.
    net.node("A", "Tank", head=1e300)
    net.node("B", "Tank", head=-1e300)
    net.node("C", "Junction")
    net.pipe("P", "A", "B", length=400.0)
    net.pipe("Q", "B", "C", length=400.0)
    with pytest.raises(RuntimeError, match="Numerical instability"):
        net.run(0.1, record_nodes=["C"], record_series=["node_head"])


def test_envelopes_are_the_extremes_of_every_step(line):
    full = line.run(4.0, cavitation_model=moc.DVCM)
    env = line.solver.get_envelopes()
    assert env["node_ids"] == list(full["node_head"])
    t = full["time"]
    for k, node in enumerate(env["node_ids"]):
        head, pressure = full["node_head"][node], full["node_pressure"][node]
        assert env["node_head_max"][k] == head.max() and env["node_head_min"][k] == head.min()
        assert env["node_pressure_max"][k] == pressure.max() and env["node_pressure_min"][k] == pressure.min()
        assert env["node_head_max_time"][k] == t[np.argmax(head)]
        assert env["node_pressure_min_time"][k] == t[np.argmin(pressure)]
        assert env["node_cavitated"][k] == full["node_cavitation"][node].max()
    # Recording nothing changes nothing that is kept.
    line.run(4.0, cavitation_model=moc.DVCM, record_series=[], record_every=50)
    again = line.solver.get_envelopes()
    for key in ("node_head_max", "node_pressure_min", "node_head_min_time"):
        np.testing.assert_array_equal(again[key], env[key])
    # Along a pipe: as many points as its grid, from 0 to its length, and the ends are its nodes'.
    x = env["pipe_point_position"]["P3"]
    assert x[0] == 0.0 and x[-1] == pytest.approx(1000.0)
    assert env["pipe_head_max"]["P3"].size == x.size
    assert env["pipe_head_max"]["P3"][-1] == full["node_head"]["V"].max()
    assert np.all(env["pipe_head_max"]["P3"] >= env["pipe_head_min"]["P3"])


def test_device_series_close_the_volume_balances_of_the_vessel_and_the_standpipe(line):
    r = line.run(6.0, record_series=["vessel_gas_volume", "vessel_flow_gpm", "standpipe_level",
                                     "pipe_flow_start_gpm", "pipe_flow_end_gpm", "device_head_upstream",
                                     "device_head_downstream"])
    dt = r["time"][0]
    cfs = 0.002228
    # The vessel's gas gives way to the water that flows in.
    gas = np.concatenate(([20.0], r["vessel_gas_volume"]["H"]))
    np.testing.assert_allclose(np.diff(gas), -r["vessel_flow_gpm"]["H"] * cfs * dt, atol=1e-12)
    assert np.ptp(gas) > 0.2
    # The standpipe's level follows what its two pipes bring and take at their ends.
    start_level = 200.0 - 2 * hazen_williams_loss(FLOW, 1000.0, 12.0)
    level = np.concatenate(([start_level], r["standpipe_level"]["S"]))
    net_in = (r["pipe_flow_end_gpm"]["P2"] - r["pipe_flow_start_gpm"]["P3"]) * cfs
    np.testing.assert_allclose(np.diff(level) * 3.0, net_in * dt, atol=1e-9)
    assert np.ptp(level) > 1.0
    # The valve's faces: the end of its in-pipe and the start of its out-pipe.
    assert set(r["device_head_upstream"]) == {"V"}
    assert r["device_head_upstream"]["V"].max() > r["device_head_downstream"]["V"].max() + 50.0


def test_discretisation_report_and_its_warning(net):
    net.node("A", "Tank", head=100.0)
    net.node("B", "Junction", head=100.0)
    net.node("C", "Tank", head=100.0)
    net.pipe("exact", "A", "B", length=400.0)    # 10 reaches at 4000 ft/s
    net.pipe("short", "B", "C", length=60.0)     # 1.5 reaches: 2, at 3000 ft/s
    net.pipe("given", "A", "C", length=1000.0, wave_speed=3900.0)
    report = net.solver.discretisation(0.01)
    assert report["pipe_ids"] == ["exact", "short", "given"]
    np.testing.assert_array_equal(report["reaches"], [10, 2, 26])
    np.testing.assert_allclose(report["wave_speed_asked"], [4000.0, 4000.0, 3900.0])
    np.testing.assert_allclose(report["wave_speed_used"], [4000.0, 3000.0, 1000.0 / 26 / 0.01])
    np.testing.assert_allclose(report["wave_speed_change_pct"], [0.0, -25.0, 100 * (1000 / 0.26 / 3900 - 1)])
    with pytest.warns(moc.DiscretisationWarning) as caught:
        net.run(0.1)
    assert len(caught) == 1
    assert "1 pipe by more than 10.0 %" in str(caught[0].message) and "'short' 4000.0 -> 3000.0" in str(caught[0].message)
    with pytest.warns(moc.DiscretisationWarning, match="'short'"):
        net.run(0.1, wave_speed_warning_pct=24.0)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        net.run(0.1, wave_speed_warning_pct=30.0)  # nothing changes by that much


def test_progress_is_reported_and_its_error_stops_the_run(line):
    seen = []
    line.run(2.0, progress=lambda t, total: seen.append((t, total)))
    assert seen[-1] == (pytest.approx(2.0), 2.0)
    assert all(total == 2.0 for _, total in seen)

    def fail(t, total):
        raise ArithmeticError("stop here")

    with pytest.raises(ArithmeticError, match="stop here"):
        line.run(2.0, progress=fail)
    assert line.run(0.5)["time"].size == 50  # usable afterwards


def test_the_package_reads_the_solvers_envelopes(tmp_path):
    import tavro_moc

    net = tavro_moc.Network()
    hf = hazen_williams_loss(FLOW, 1000.0, 12.0)
    net.add_node("R", "Tank", head=200.0)
    net.add_node("V", "Valve", head=200.0 - hf, diameter=12.0)
    net.add_node("OUT", "PressureBoundary", head=200.0 - 2 * hf)
    net.add_pipe("P1", "R", "V", length=1000.0, diameter=12.0, flow_gpm=FLOW)
    net.add_pipe("P2", "V", "OUT", length=1000.0, diameter=12.0, flow_gpm=FLOW)
    net.set_valve_schedule("V", [(0.0, 100.0), (0.5, 0.0)])
    every = net.run(3.0)
    sparse = net.run(3.0, record_every=25)
    # Every step is in the envelope even when few are recorded; it agrees with the full series.
    np.testing.assert_array_equal(sparse.envelope("pressure")["max"], every.pressure.max().to_numpy())
    assert sparse.pressure.shape[0] < every.pressure.shape[0] // 10
    along = every.pipe_envelope("P1")
    assert along.index[0] == 0.0 and along.index[-1] == pytest.approx(1000.0)
    assert along["head_max"].iloc[-1] == every.head["V"].max()
