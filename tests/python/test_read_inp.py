"""read_inp: EPANET networks at WNTR's steady state, converted to US units, stay steady in a run
with nothing operated; units and head-loss formulas convert alike; errors and warnings name
what they are about."""

from __future__ import annotations

import warnings
from pathlib import Path

import numpy as np
import pytest

import tavro_moc
from epanet_cases import FT, GPM, small_network

wntr = pytest.importorskip("wntr")
LIBRARY = Path(wntr.__file__).parent / "library" / "networks"
EXAMPLES = Path(__file__).parents[2] / "examples" / "networks"


def read(path: Path, **options) -> tavro_moc.Network:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", tavro_moc.ConversionWarning)
        return tavro_moc.read_inp(path, **options)


def epanet_node_heads(net: tavro_moc.Network, path: Path) -> dict[str, float]:
    """EPANET's steady head (ft) of every node of the file, as read_inp recorded it."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        names = wntr.network.WaterNetworkModel(str(path)).node_name_list
    return {k: net.steady_heads[k] for k in names}


@pytest.mark.parametrize(
    "path",
    [EXAMPLES / "hillside.inp"] + [LIBRARY / f"{n}.inp" for n in ("Net1", "Net2", "Net3", "Net6", "ky4", "ky10")],
    ids=lambda p: p.stem,
)
def test_run_with_nothing_operated_holds_epanets_steady_heads(path):
    net = read(path, standpipes=["SURGE"] if path.stem == "hillside" else ())
    heads = epanet_node_heads(net, path)
    results = net.run(10.0, 0.01)
    error = (results.head[list(heads)] - np.array(list(heads.values()))).abs()
    assert error.iloc[0].max() < 0.1, error.iloc[0].idxmax()
    assert error.max().max() < 0.5, error.max().idxmax()


UNITS = ["GPM", "CFS", "MGD", "LPS", "LPM", "CMH"]
FORMULAS = ["H-W", "D-W", "C-M"]


@pytest.fixture(scope="module")
def small_files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("inp")
    return {(u, f): small_network(folder, u, f) for u in UNITS for f in FORMULAS}


@pytest.mark.parametrize("formula", FORMULAS)
@pytest.mark.parametrize("units", UNITS)
def test_every_flow_unit_and_head_loss_formula_converts_to_the_same_steady_network(small_files, units, formula):
    # The same physical network written in US and SI units converts to the same heads (ft),
    # flows (GPM), lengths and diameters, and holds its steady state.
    net = read(small_files[(units, formula)])
    ref = read(small_files[("GPM", formula)])
    for node_id in ("J1", "J3", "T", "PU"):
        for field in ("head", "elevation", "demand", "emitter_coefficient", "design_head", "design_flow"):
            assert net.nodes[node_id].get(field) == pytest.approx(ref.nodes[node_id].get(field), rel=1e-4,
                                                                   abs=2e-3), (node_id, field)
    for pipe_id in ("P1", "P4", "P8"):
        for field in ("length", "diameter", "flow_gpm", "minor_loss"):
            assert net.pipes[pipe_id].number(field) == pytest.approx(ref.pipes[pipe_id].number(field), rel=1e-4,
                                                                     abs=2e-3), (pipe_id, field)
        # The equivalent C comes from a steady head drop that EPANET reports in single precision:
        # on P4, which loses a few thousandths of a foot, that leaves it good to a per cent.
        assert net.pipes[pipe_id].number("roughness") == pytest.approx(ref.pipes[pipe_id].number("roughness"),
                                                                       rel=1e-2), pipe_id
    # Known values of the file: J1 is 40 ft up and draws 150 GPM; P1 is 1500 ft of 12 in.
    assert ref.nodes["J1"].number("elevation") == pytest.approx(40.0, abs=1e-6)
    assert ref.nodes["J1"].number("demand") == pytest.approx(150.0, rel=1e-4)
    assert (ref.pipes["P1"].number("length"), ref.pipes["P1"].number("diameter")) == pytest.approx((1500, 12))
    # J3's emitter delivers by the orifice law at its steady pressure: 2e-4 m^3/s per m^0.5.
    p_m = (net.nodes["J3"].number("head") - net.nodes["J3"].number("elevation")) * FT
    emitted_gpm = 2e-4 * np.sqrt(p_m) / GPM
    p_psi = p_m / FT / 2.31
    assert net.nodes["J3"].number("emitter_coefficient") * np.sqrt(p_psi) == pytest.approx(emitted_gpm, rel=1e-3)
    results = net.run(2.0, 0.005)
    heads = {k: net.steady_heads[k] for k in ("S", "J1", "J2", "J3", "J4", "J5", "J6")}
    assert (results.head[list(heads)] - np.array(list(heads.values()))).abs().max().max() < 0.05


def test_orifice_demand_holds_the_steady_state_and_lowers_the_surge_of_a_closure():
    path = EXAMPLES / "hillside.inp"

    def closure(model: str) -> tavro_moc.Results:
        net = read(path, standpipes=["SURGE"], demand_model=model)
        if model == "orifice":
            town = net.nodes["B2"]
            assert town.number("demand") == 0.0 and town.number("emitter_coefficient") > 0
        still = net.run(3.0, 0.01)
        assert (still.head["B2"] - net.steady_heads["B2"]).abs().max() < 0.01
        net.set_valve_schedule("V-TOWN", [(0.0, net.nodes["V-TOWN"].number("current_setting")), (2.0, 0.0)])
        return net.run(8.0, 0.01)

    fixed, orifice = closure("fixed"), closure("orifice")
    # Downstream of the valve the town's emitters give less as the pressure falls, so the
    # downsurge is shallower; upstream the surge is no higher.
    town = ["A1", "A2", "B1", "B2", "C1", "C2"]
    assert (orifice.pressure[town].min() > fixed.pressure[town].min() + 5.0).all()
    assert orifice.pressure["D2"].max() <= fixed.pressure["D2"].max() + 0.5


def test_pumps_and_valves_become_device_nodes_joined_directly_between_their_links_nodes(tmp_path):
    net = read(small_network(tmp_path, "GPM", "H-W"))
    assert net.nodes["PU"].kind == "Pump" and net.nodes["V"].kind == "Valve"
    assert (net.nodes["PU"].get("upstream_node"), net.nodes["PU"].get("downstream_node")) == ("R", "S")
    assert (net.nodes["V"].get("upstream_node"), net.nodes["V"].get("downstream_node")) == ("J5", "J6")
    assert not any(p.stub for p in net.pipes.values())
    # The TCV's loss coefficient 3 at its diameter: the solver's opening law K = (100/s)^2 - 1.
    assert net.nodes["V"].number("current_setting") == pytest.approx(100.0 / np.sqrt(1.0 + 3.0), rel=2e-3)
    # The fitted pump curve goes through EPANET's operating point (S passes all the pump gives
    # on to P1).
    pump = net.nodes["PU"]
    hd, qd = pump.number("design_head"), pump.number("design_flow")
    q = net.pipes["P1"].number("flow_gpm")
    lift = net.steady_heads["S"] - net.steady_heads["R"]
    assert 4.0 / 3.0 * hd - hd / 3.0 * (q / qd) ** 2 == pytest.approx(lift, rel=1e-6)


def test_conversion_changes_are_one_warning_naming_each_element(tmp_path):
    import wntr as w

    wn = w.network.WaterNetworkModel()
    wn.add_reservoir("R", base_head=50.0)
    wn.add_junction("A", base_demand=0.01, elevation=0.0)
    wn.add_junction("B", base_demand=0.01, elevation=0.0)
    wn.add_pipe("P", "R", "A", length=300, diameter=0.3, roughness=100)
    wn.add_valve("F", "A", "B", diameter=0.3, valve_type="FCV", initial_setting=0.01)
    path = tmp_path / "fcv.inp"
    w.network.write_inpfile(wn, str(path))
    with pytest.warns(tavro_moc.ConversionWarning, match="FCV 'F' becomes a throttling Valve"):
        net = tavro_moc.read_inp(path)
    assert any("FCV 'F'" in note for note in net.notes)


@pytest.mark.parametrize(
    ("options", "error", "message"),
    [
        ({"path": "nowhere.inp"}, FileNotFoundError, "found no file 'nowhere.inp'"),
        ({"demand_model": "pdd"}, ValueError, "demand_model 'fixed' or 'orifice', got 'pdd'"),
        ({"standpipes": ["J1"]}, ValueError, "standpipes that are not tanks of the file: J1"),
        ({"wave_speed": {"P1": 3000.0, "P99": 1.0}}, ValueError, "wave_speed for ids the file does not have: P99"),
        ({"wave_speed": -5.0}, ValueError, "non-negative wave_speed for 'P1', got -5.0"),
        ({"pump_inertia": {"PU": float("nan")}}, ValueError, "pump_inertia for 'PU', got nan"),
    ],
    ids=["missing_file", "unknown_demand_model", "standpipe_not_a_tank", "unknown_pipe", "negative_speed",
         "nan_inertia"],
)
def test_bad_options_are_refused_naming_the_offender(tmp_path, options, error, message):
    path = options.pop("path", None) or small_network(tmp_path, "GPM", "H-W")
    with pytest.raises(error) as err:
        read(path, **options)
    assert message in str(err.value)


def test_wave_speed_per_pipe_reaches_the_grid(tmp_path):
    net = read(small_network(tmp_path, "GPM", "H-W"), wave_speed={"P1": 3000.0})
    grid = net.discretisation(0.01)
    assert grid.loc["P1", "wave_speed_given"] == 3000.0
    assert grid.loc["P2", "wave_speed_given"] == 4000.0
