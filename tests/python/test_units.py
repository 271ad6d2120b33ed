"""SI or US units: an SI network and its US twin are the same water hammer; SI values are read in
their own units and results come back in them, labelled."""

from __future__ import annotations

import math
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import tavro_moc
from tavro_moc.sweep import SweepResult

# Independent figures (not the package's): 1 ft = 0.3048 m, 1 in = 25.4 mm, 1 US gallon =
# 3.785411784 L, 1 lb = 0.45359237 kg, 1 psi = 6894.757 Pa; the solver's own 2.31 ft of water per
# psi and 0.002228 ft^3/s per GPM, which the SI factors follow so that both systems agree.
M, MM = 0.3048, 25.4
LPS = 0.002228 * M**3 * 1000.0      # L/s per GPM as the solver counts a GPM
M_WATER = 2.31 * M                  # m of water per psi, by the solver's 2.31 ft per psi
G_FT = 32.2

D_IN, L_FT, Q_GPM, A_FT = 12.0, 4000.0, 1500.0, 4000.0
HILLSIDE = Path(__file__).resolve().parents[2] / "examples" / "networks" / "hillside.inp"


def line(units: str) -> tavro_moc.Network:
    """Tank - 4000 ft - valve - 100 ft - boundary at 1500 GPM, the valve shut in one step at 0.05 s;
    in SI the same line with every value written in m, mm, L/s and m/s."""
    si = units == "SI"
    length = M if si else 1.0
    net = tavro_moc.Network("line", units=units)
    net.add_node("R1", "Tank", head=250.0 * length)
    net.add_node("V1", "Valve", diameter=D_IN * (MM if si else 1.0), elevation=10.0 * length)
    net.add_node("OUT", "PressureBoundary", head=228.0 * length)
    flow = {"flow": Q_GPM * LPS} if si else {"flow_gpm": Q_GPM}
    for pid, a, b, pipe_length in (("P1", "R1", "V1", L_FT), ("P2", "V1", "OUT", 100.0)):
        net.add_pipe(pid, a, b, length=pipe_length * length, diameter=D_IN * (MM if si else 1.0),
                     wave_speed=A_FT * length, roughness=130.0, **flow)
    net.set_valve_schedule("V1", [(0.0, 100.0), (0.005, 0.0)])
    return net


@pytest.fixture(scope="module")
def twins() -> tuple[tavro_moc.Results, tavro_moc.Results]:
    return line("US").run(1.5, 0.005), line("SI").run(1.5, 0.005)


def test_an_si_network_and_its_us_twin_are_the_same_water_hammer(twins):
    us, si = twins
    assert (us.units, si.units) == ("US", "SI")
    # The solver saw the same records: the SI values were turned into the US ones on the way in.
    for a, b in zip(line("SI").to_dict()["pipes"], line("US").to_dict()["pipes"]):
        assert a[3] == pytest.approx(b[3], rel=1e-12)
    for name, f in (("head", M), ("pressure", M_WATER), ("flow", LPS)):
        np.testing.assert_allclose(getattr(si, name).to_numpy(), getattr(us, name).to_numpy() * f,
                                   rtol=1e-12, atol=1e-9)
    for quantity, f in (("head", M), ("pressure", M_WATER)):
        env_si, env_us = si.envelope(quantity), us.envelope(quantity)
        for column in ("min", "max", "steady"):
            np.testing.assert_allclose(env_si[column], env_us[column] * f, rtol=1e-12)
        np.testing.assert_array_equal(env_si["time_of_max"], env_us["time_of_max"])
    pipe_si, pipe_us = si.pipe_envelope("P1"), us.pipe_envelope("P1")
    np.testing.assert_allclose(pipe_si.index, pipe_us.index * M, rtol=1e-12)
    np.testing.assert_allclose(pipe_si["head_max"], pipe_us["head_max"] * M, rtol=1e-12)
    # Joukowsky: 0.1 s after the instant closure (the reflection is 2 s away) the head at the valve
    # has risen by a V / g, in either system.
    area_ft2 = math.pi * (D_IN / 12.0) ** 2 / 4.0
    v_ft = Q_GPM * 0.002228 / area_ft2
    rise_ft = us.head["V1"][us.time > 0.1].iloc[0] - us.steady_head()["V1"]
    rise_m = si.head["V1"][si.time > 0.1].iloc[0] - si.steady_head()["V1"]
    assert rise_ft == pytest.approx(A_FT * v_ft / G_FT, rel=0.01)
    assert rise_m == pytest.approx((A_FT * M) * (v_ft * M) / (G_FT * M), rel=0.01)
    assert rise_m == pytest.approx(rise_ft * M, rel=1e-12)
    # The same run turned into the other system is the twin's, without running again.
    np.testing.assert_allclose(si.in_units("US").head.to_numpy(), us.head.to_numpy(), rtol=1e-12)
    assert si.vapour_pressure == pytest.approx(-14.0 * M_WATER)


@pytest.mark.parametrize(("kind", "field", "si", "us"), [
    ("Junction", "elevation", 30.48, 100.0),
    ("Junction", "demand", 1000.0 * LPS, 1000.0),
    ("Junction", "emitter_coefficient", 1.0, 1.0 / LPS * math.sqrt(M_WATER)),
    ("Pump", "design_head", 45.72, 150.0),
    ("Pump", "inertia_wr2", 1.0, 1.0 / (0.45359237 * M**2)),
    ("Valve", "diameter", 304.8, 12.0),
    ("HydropneumaticTank", "tank_volume", 1.0, 1.0 / M**3),
    ("Standpipe", "tank_area", 1.0, 1.0 / M**2),
    ("CheckValve", "reverse_velocity_a", 0.1, 0.1 * M ** (0.5 - 1.0)),  # V_R = A (dV/dt)^0.5
])
def test_node_fields_of_an_si_network_are_read_in_their_si_units(kind, field, si, us):
    net = tavro_moc.Network(units="SI")
    extra = {"reverse_velocity_b": 0.5} if field == "reverse_velocity_a" else {}
    node = net.add_node("N", kind, **{field: si}, **extra)
    assert node.number(field) == pytest.approx(us, rel=1e-9)
    net.set("N", **{field: 2.0 * si})
    assert node.number(field) == pytest.approx(2.0 * us, rel=1e-9)
    if field == "reverse_velocity_a":  # a new exponent alone keeps the A given, in m/s at 1 m/s^2
        net.set("N", reverse_velocity_b=1.5)
        assert node.number(field) == pytest.approx(2.0 * si * M ** (1.5 - 1.0), rel=1e-9)


def test_pipe_fields_rules_schedules_and_devices_of_an_si_network_are_read_in_si_units():
    net = tavro_moc.Network(units="SI")
    net.add_node("A", "Tank", head=30.48)
    net.add_node("B", "Junction", elevation=3.048)
    net.add_node("V", "Valve")
    pipe = net.add_pipe("P", "A", "B", length=304.8, diameter=254.0, wall_thickness=6.35, youngs_modulus=200.0,
                        wave_speed=1219.2, flow=LPS * 500.0)
    assert [pipe.number(k) for k in ("length", "diameter", "wall_thickness", "wave_speed", "flow_gpm")] == \
        pytest.approx([1000.0, 10.0, 0.25, 4000.0, 500.0], rel=1e-12)
    assert pipe.number("youngs_modulus") == pytest.approx(200e9 / 6894.757, rel=1e-6)
    with pytest.raises(TypeError, match="flow_gpm for pipe 'Q' of a network in SI units: give its flow in L/s"):
        net.add_pipe("Q", "A", "B", flow_gpm=500.0)
    rule = net.add_rule("R", "Threshold", monitored_node="B", controlled_node="V", monitored_quantity="pressure",
                        threshold=35.2044, target=30.0)
    assert (rule.fields["threshold"], rule.fields["target"]) == pytest.approx((50.0, 30.0))  # 35.2 m: 50 psi; %
    pid = net.add_rule("C", "PID", monitored_node="B", controlled_node="V", monitored_quantity="pressure",
                       target=35.2044, kp=1.0)  # 1 % per m of water
    assert (pid.fields["target"], pid.fields["kp"]) == pytest.approx((50.0, M_WATER))
    net.set_head_schedule("A", [(0.0, 30.48), (1.0, 15.24)])
    net.set_demand_schedule("B", [(0.0, LPS * 100.0)])
    np.testing.assert_allclose(net.schedules["head"]["A"], [(0.0, 100.0), (1.0, 50.0)])
    np.testing.assert_allclose(net.schedules["demand"]["B"], [(0.0, 100.0)])
    with pytest.raises(ValueError, match=r"values at or above -10.3327 m \(absolute zero at its elevation\) for 'A', "
                                         r"entry 0 is \(0, -11\)"):
        net.set_head_schedule("A", [(0.0, -11.0)])
    # A pump's inertia is estimated in the unit its inertia_wr2 is given in.
    us = tavro_moc.Network()
    for n in (net, us):
        f = 1.0 if n is us else M
        n.add_node("PU", "Pump", design_flow=2000.0 * (1.0 if n is us else LPS), design_head=150.0 * f,
                   speed_rpm=1480.0, efficiency=0.8)
    assert net.pump_inertia_estimate("PU") == pytest.approx(us.pump_inertia_estimate("PU") * 0.45359237 * M**2)
    vessel = net.add_protection("vessel", "B", volume=2.0, gas_volume=1.0, diameter=304.8)
    assert [vessel.number(k) for k in ("tank_volume", "gas_volume", "diameter")] == \
        pytest.approx([2.0 / M**3, 1.0 / M**3, 12.0], rel=1e-12)
    # A copy keeps its units: a scenario applied to it reads its values in SI as well.
    assert tavro_moc.Network.from_dict(net.to_dict()).units == "SI"


def test_outputs_of_si_results_name_their_units(twins, tmp_path):
    import matplotlib.pyplot as plt

    us, si = twins
    assert si.table().columns.get_level_values(0).unique().tolist()[:3] == ["head_m", "pressure_m", "flow_lps"]
    assert us.table().columns.get_level_values(0).unique().tolist()[:3] == ["head_ft", "pressure_psi", "flow_gpm"]
    si.to_csv(tmp_path / "si.csv")
    back = pd.read_csv(tmp_path / "si.csv", header=[0, 1], index_col=0)
    np.testing.assert_allclose(back["flow_lps"]["P1"], si.flow["P1"], rtol=5e-6)  # six figures
    worst = si.worst_pressures(1)
    assert worst.columns.tolist() == ["extreme", "node", "pressure_m", "time_s", "steady_m", "role"]
    inside_si, inside_us = si.pipe_pressure_extremes(), us.pipe_pressure_extremes()
    assert inside_si.columns.tolist() == ["max", "max_position_m", "min", "min_position_m"]
    np.testing.assert_allclose(inside_si["max"], inside_us["max"] * M_WATER, rtol=1e-12)
    np.testing.assert_allclose(inside_si["max_position_m"], inside_us["max_position_ft"] * M, rtol=1e-12)
    text = si.summary(1, max_pressure=100.0)
    assert "pressures in m of water (gauge)" in text and " m at " in text and "psi" not in text
    # A limit in psi is the same limit in m of water.
    assert si.judge(max_psi=300.0)["max_ok"].equals(si.judge(max_pressure=300.0 * M_WATER)["max_ok"])
    assert si.to_xarray()["flow"].attrs["units"] == "L/s"
    fig, ax = plt.subplots()
    si.plot_envelope(["R1", "V1", "OUT"], ax)
    assert ax.get_xlabel().endswith("(m)") and ax.get_ylabel() == "elevation / HGL (m)"
    assert ax.get_xlim()[1] == pytest.approx((L_FT + 100.0) * M, rel=0.1)
    right = [a for a in fig.axes if a is not ax][0]  # the pressure axis beside the head axis
    assert right.get_ylabel() == "pressure (m of water)"
    # Its pressures are the US plot's, in m of water, over distances in m.
    fig_us, ax_us = plt.subplots()
    us.plot_envelope(["R1", "V1", "OUT"], ax_us)
    right_us = [a for a in fig_us.axes if a is not ax_us][0]
    for a, b in zip(right.get_lines(), right_us.get_lines()):
        np.testing.assert_allclose(a.get_xdata(), np.asarray(b.get_xdata()) * M, rtol=1e-12)
        np.testing.assert_allclose(a.get_ydata(), np.asarray(b.get_ydata()) * M_WATER, rtol=1e-9, atol=1e-9)
    plt.close(fig_us)
    drawn = si.plot_pressure_map("max")
    assert drawn.texts[0].get_text().endswith(f"{si.pressure_envelope['max'].max():.1f} m")
    assert drawn.figure.axes[-1].get_ylabel() == "highest pressure (m of water)"  # the colour bar
    plt.close(drawn.figure)
    right.remove()
    ax.clear()
    si.plot_traces(["V1"], "pressure", ax)
    assert ax.get_ylabel() == "pressure (m of water)"
    plt.close(fig)
    with pytest.warns(tavro_moc.DiscretisationWarning, match=r"'P2' 1219 -> 1016 m/s \(-16.7 %, 3 reaches\)"):
        line("SI").run(0.05, 0.01)  # 30.48 m at 1219.2 m/s is 2.5 steps
    low = line("SI").run(0.05, 0.005, p_vapor=-5.0)  # m of water
    assert low.vapour_pressure == pytest.approx(-5.0) and low.vapour_pressure_psi == pytest.approx(-5.0 / M_WATER)
    grid = line("SI").discretisation(0.005)
    assert grid.loc["P1", "length_m"] == pytest.approx(L_FT * M) and grid.loc["P1", "reach_m"] == pytest.approx(6.096)


def test_a_sweeps_result_is_in_the_networks_units():
    net = line("SI")
    summary = pd.DataFrame({"max_pressure": [100.0], "max_pressure_node": ["V1"], "max_pressure_time": [0.5],
                            "min_pressure": [-14.0], "min_pressure_node": ["V1"], "min_pressure_time": [0.7],
                            "cavitating_nodes": [1], "error": [None]}, index=pd.Index(["a"], name="scenario"))
    envelope = pd.DataFrame({"max_pressure": [100.0, 50.0, 40.0], "min_pressure": [-14.0, 40.0, 30.0]},
                            index=pd.Index(["V1", "R1", "OUT"], name="node"))
    result = SweepResult(net, summary, envelope, dt=0.005, duration=1.0)
    assert result.summary["max_pressure"].iloc[0] == pytest.approx(100.0 * M_WATER)
    heads = result.head_envelope()
    # 100 psi at 10 ft of elevation is 241 ft of head, 73.4568 m.
    assert heads.loc["V1", "max"] == pytest.approx((10.0 + 100.0 * 2.31) * M)
    assert heads.loc["R1", "steady"] == pytest.approx(250.0 * M)
    assert "vapour (cavitating)" in result.worst_text() and "100" not in result.worst_text()


@pytest.mark.parametrize("call", [
    lambda: tavro_moc.Network(units="si"),
    lambda: line("US").run(0.1, 0.01).in_units("metric"),
    lambda: tavro_moc.read_inp(HILLSIDE, units="SI units"),
    lambda: SweepResult(line("US"), pd.DataFrame(), pd.DataFrame(), dt=0.01, duration=1.0, units="US "),
])
def test_a_units_value_other_than_us_or_si_is_refused_naming_it(call):
    with pytest.raises(ValueError, match=r"needs units 'US' \(ft, psi, GPM\) or 'SI' \(m, m of water, L/s\), got"):
        call()


def test_read_inp_of_an_si_file_in_si_units_gives_back_the_files_own_numbers(tmp_path):
    import wntr

    from epanet_cases import small_network

    path = small_network(tmp_path, "LPS", "H-W", emitter=False)
    wn = wntr.network.WaterNetworkModel(str(path))
    steady = wntr.sim.EpanetSimulator(wn).run_sim(file_prefix=str(tmp_path / "e"))
    net = tavro_moc.read_inp(path, units="SI", wave_speed=1000.0, demand_model="fixed", pump_inertia=2.0)
    assert net.pipes["P1"].free_wave_speed() == pytest.approx(1000.0 / M)
    assert net.nodes["PU"].number("inertia_wr2") == pytest.approx(2.0 / (0.45359237 * M**2))  # kg*m^2
    results = net.run(0.05, 0.005)
    head = steady.node["head"].iloc[0]
    first = results.head.iloc[0]
    for node in ("R", "J1", "J3", "T"):
        assert first[node] == pytest.approx(head[node], abs=0.01)  # m
    flows = steady.link["flowrate"].iloc[0] * 1000.0  # L/s
    for pipe in ("P1", "P4", "P8"):
        assert results.flow[pipe].iloc[0] == pytest.approx(flows[pipe], rel=1e-3)


def test_the_command_line_reads_and_writes_in_the_units_asked_for(tmp_path, capsys):
    from tavro_moc.cli import main

    run = ["run", str(HILLSIDE), "--duration", "0.2", "--dt", "0.01"]
    assert main([*run, "--out", str(tmp_path / "us.csv"), "--max-psi", "150"]) == 0
    us_text = capsys.readouterr().out
    assert main([*run, "--units", "SI", "--wave-speed", "1219.2", "--out", str(tmp_path / "si.csv"),
                 "--max-pressure", str(150 * M_WATER)]) == 0
    si_text = capsys.readouterr().out
    assert "pressures in m of water (gauge)" in si_text and "of pipe" in si_text
    assert f"junctions' pressure highest at most {150 * M_WATER:g} m: " in si_text
    assert "junctions' pressure highest at most 150 psi: " in us_text
    us = pd.read_csv(tmp_path / "us.csv", header=[0, 1], index_col=0)
    si = pd.read_csv(tmp_path / "si.csv", header=[0, 1], index_col=0)
    np.testing.assert_allclose(si["head_m"], us["head_ft"] * M, rtol=1e-5)  # files keep six figures
    np.testing.assert_allclose(si["flow_lps"], us["flow_gpm"] * LPS, rtol=1e-5, atol=1e-6)
    assert main([*run, "--units", "metric"]) == 2
    assert "argument --units: invalid choice: 'metric'" in capsys.readouterr().err


def test_every_record_field_with_a_unit_of_length_flow_or_force_has_its_quantity():
    """A field added to the records with a US unit is read in SI too, or an SI network would hand
    the solver its SI number as if it were US."""
    import _tavro_moc as moc
    from scripts.field_reference import fields

    from tavro_moc import units

    expected = {"ft": ("length", "head"), "in": ("diameter",), "GPM": ("flow",), "ft/s": ("velocity",),
                "ft^2": ("area",), "ft^3": ("volume",), "psi": ("modulus",), "lb*ft^2": ("inertia",),
                "GPM/psi^0.5": ("emitter",)}
    for record, table in ((moc.NodeInput, units.NODE_FIELDS), (moc.PipeInput, units.PIPE_FIELDS)):
        for name, _, unit, _ in fields(record):
            if name == "reverse_velocity_a":  # ft/s at 1 ft/s^2: its own conversion, by its exponent
                continue
            if unit in expected:
                assert table.get(name) in expected[unit], f"{record.__name__}.{name} [{unit}]"
            else:
                assert name not in table, f"{record.__name__}.{name} [{unit}]"


def test_a_scenarios_values_are_in_the_networks_units():
    from tavro_moc.sweep import apply_scenario, run_scenario

    si = {"name": "s", "fields": {"P1": {"wave_speed": 1100.0}, "V1": {"elevation": 3.0}},
          "head_schedules": {"R1": [(0.0, 76.2), (0.5, 70.0)]}, "valve_closures": {"V1": (0.0, 0.2)}}
    us = {"name": "s", "fields": {"P1": {"wave_speed": 1100.0 / M}, "V1": {"elevation": 3.0 / M}},
          "head_schedules": {"R1": [(0.0, 76.2 / M), (0.5, 70.0 / M)]}, "valve_closures": {"V1": (0.0, 0.2)}}
    net_si, net_us = apply_scenario(line("SI"), si), apply_scenario(line("US"), us)
    assert net_si.units == "SI"
    assert net_si.pipes["P1"].number("wave_speed") == pytest.approx(net_us.pipes["P1"].number("wave_speed"))
    assert net_si.nodes["V1"].number("elevation") == pytest.approx(net_us.nodes["V1"].number("elevation"))
    np.testing.assert_allclose(net_si.schedules["head"]["R1"], net_us.schedules["head"]["R1"], rtol=1e-12)
    a = run_scenario(line("SI"), si, duration=0.5, dt=0.005)
    b = run_scenario(line("US"), us, duration=0.5, dt=0.005)
    assert a.error is None and a.max_pressure == pytest.approx(b.max_pressure, rel=1e-9)


def test_a_node_at_vapour_is_told_so_in_either_system():
    from test_package_network import starved_town

    us = starved_town().run(1.0, 0.01)
    si = us.in_units("SI")
    assert si.fixed_demands_at_vapour() == us.fixed_demands_at_vapour() == ["TOWN"]
    lines = si.worst_pressures_text(1).splitlines()
    assert "TOWN" in lines[lines.index("lowest pressures:") + 1] and "vapour (cavitating)" in lines[
        lines.index("lowest pressures:") + 1]
