"""Devices joined directly between two nodes, alone or sharing a face: the limit of stub pipes that
shrink to nothing, the checks of the faces, and read_inp's check valves and closed pipes."""

from __future__ import annotations

import warnings

import numpy as np
import pytest

import tavro_moc
from network import Net

STEPS = (0.004, 0.002, 0.001)


def valve_between_junctions(stub_diameter: float | None) -> tavro_moc.Network:
    """Two reservoirs feed junction A; a valve joins it to junction B, whose dead end starts to
    draw from 0.05 s; the valve then shuts from 0.3 to 0.5 s. With a stub diameter, the valve sits
    between one-reach stub pipes A -> V -> B instead."""
    net = tavro_moc.Network()
    net.add_node("R1", "Tank", head=200.0)
    net.add_node("R2", "Tank", head=200.0)
    net.add_node("A", "Junction", head=200.0)
    net.add_node("B", "Junction", head=200.0)
    net.add_node("J", "Junction", head=200.0)
    net.add_node("D", "Junction", head=200.0)
    common = {"diameter": 12.0, "wave_speed": 4000.0}
    for pid, a, b, length in [("P1", "R1", "A", 1600.0), ("P2", "A", "R2", 960.0), ("P3", "A", "J", 640.0),
                              ("P4", "B", "D", 1200.0), ("P5", "J", "B", 800.0)]:
        # Whole reaches at every step of STEPS, so that only the stubs change between the two.
        net.add_pipe(pid, a, b, length=length, **common)
    if stub_diameter is None:
        net.add_node("V", "Valve", head=200.0, diameter=12.0, upstream_node="A", downstream_node="B")
    else:
        net.add_node("V", "Valve", head=200.0, diameter=12.0)
        for pid, a, b in [("V:in", "A", "V"), ("V:out", "V", "B")]:
            net.add_pipe(pid, a, b, stub=True, diameter=stub_diameter, wave_speed=4000.0, roughness=150.0)
    net.set_demand_schedule("D", [(0.0, 0.0), (0.05, 0.0), (0.15, 300.0)])
    net.set_valve_schedule("V", [(0.0, 100.0), (0.3, 100.0), (0.5, 0.0)])
    return net


def stub_errors(direct: tavro_moc.Network, stubbed: tavro_moc.Network, nodes: list[str]) -> list[float]:
    """At each step of STEPS, the largest rms difference of the heads at ``nodes`` between the
    network with stubs and the one joined directly, over the range of the direct heads."""
    errors = []
    for dt in STEPS:
        h_direct = direct.run(1.0, dt).head[nodes]
        h_stub = stubbed.run(1.0, dt).head[nodes]
        span = (h_direct.max() - h_direct.min()).max()
        errors.append(float((((h_stub - h_direct) ** 2).mean() ** 0.5).max() / span))
    return errors


def test_a_device_between_junctions_is_the_limit_of_shrinking_stub_pipes():
    errors = stub_errors(valve_between_junctions(None), valve_between_junctions(36.0), ["A", "B", "D", "V"])
    # The stubs hold water and delay the waves by their length a*dt: as dt halves, so nearly does
    # the difference (rms over the range of the heads).
    assert all(later < 0.7 * earlier for earlier, later in zip(errors, errors[1:])), errors
    assert errors[-1] < 0.05, errors


def pumps_between_junctions(layout: str, stub_diameter: float | None) -> tavro_moc.Network:
    """Two reservoirs feed junction A; a pump lifts from A to junction B, which feeds a tank and a
    dead end, and loses its power at 0.1 s. In series its check valve follows it through node M,
    which has no pipe; in parallel a second pump runs on. With a stub diameter, each device sits
    between one-reach stub pipes instead."""
    net = tavro_moc.Network()
    for rid, head in (("R1", 100.0), ("R2", 100.0), ("T", 150.0)):
        net.add_node(rid, "Tank", head=head)
    for jid, head in (("A", 100.0), ("M", 150.0), ("B", 150.0), ("D", 150.0)):
        if jid != "M" or layout == "series":
            net.add_node(jid, "Junction", head=head)
    common = {"diameter": 12.0, "wave_speed": 4000.0}
    for pid, a, b, length, q in [("P1", "R1", "A", 1600.0, 400.0), ("P2", "R2", "A", 960.0, 400.0),
                                 ("P4", "B", "T", 1200.0, 800.0), ("P5", "B", "D", 800.0, 0.0)]:
        net.add_pipe(pid, a, b, length=length, flow_gpm=q, **common)
    pump = {"design_head": 50.0, "design_flow": 800.0, "inertia_wr2": 8.0, "current_speed": 100.0,
            "head": 150.0}
    if layout == "series":
        devices = [("PU", "Pump", "A", "M", pump), ("CV", "CheckValve", "M", "B", {"diameter": 12.0, "head": 150.0})]
    else:
        half = pump | {"design_flow": 400.0}
        devices = [("PU", "Pump", "A", "B", half), ("PU2", "Pump", "A", "B", half)]
    for did, kind, a, b, fields in devices:
        if stub_diameter is None:
            net.add_node(did, kind, upstream_node=a, downstream_node=b, **fields)
        else:
            net.add_node(did, kind, **fields)
            for pid, x, y in [(f"{did}:in", a, did), (f"{did}:out", did, b)]:
                net.add_pipe(pid, x, y, stub=True, diameter=stub_diameter, wave_speed=4000.0, roughness=150.0,
                             flow_gpm=fields["design_flow"] if kind == "Pump" else 800.0)
    net.trip_pump("PU", at=0.1)
    return net


@pytest.mark.parametrize("layout", ["series", "parallel"])
def test_devices_that_share_a_face_are_the_limit_of_shrinking_stub_pipes(layout):
    errors = stub_errors(pumps_between_junctions(layout, None), pumps_between_junctions(layout, 36.0),
                         ["A", "B", "D"])
    assert all(later < 0.7 * earlier for earlier, later in zip(errors, errors[1:])), errors
    assert errors[-1] < 0.05, errors


def test_paths_and_envelopes_cross_a_device_between_nodes():
    net = valve_between_junctions(None)
    assert net.path("R1", "D") == ["R1", "A", "B", "D"]  # through the valve, not round by J
    ax = net.run(0.2, 0.004).plot_envelope(["R1", "A", "B", "D"])
    assert ax.get_lines()[0].get_xdata()[-1] == pytest.approx(1600.0 + 1200.0)


def faced(**device) -> Net:
    net = Net()
    net.node("R", "Tank", head=100.0)
    net.node("A", head=100.0)
    net.node("B", head=100.0)
    net.node("C", head=100.0)
    net.node("T", "Tank", head=90.0)
    net.pipe("P1", "R", "A", flow_gpm=500.0)
    net.pipe("P2", "B", "T", flow_gpm=500.0)
    fields = {"upstream_node": "A", "downstream_node": "B"} | device
    net.node("V", fields.pop("kind", "Valve"), **fields)
    return net


@pytest.mark.parametrize(
    ("device", "extra", "message"),
    [
        ({"kind": "Junction"}, None, "only on an in-line device (CheckValve, PRV, PSV, PBV, Valve, Turbine, Pump), "
                                     "but node 'V' is of type 'Junction'"),
        ({"downstream_node": ""}, None, "requires both upstream_node and downstream_node of device 'V', got 'A' "
                                        "and ''"),
        ({"downstream_node": "NOWHERE"}, None, "downstream_node of device 'V' to name a node, got the missing "
                                               "node 'NOWHERE'"),
        ({"downstream_node": "A"}, None, "two different faces of device 'V', got 'A' for both"),
        ({"upstream_node": "V"}, None, "upstream_node of device 'V' to name another node, got itself"),
        ({"downstream_node": "C"}, None, "the face 'C' of device 'V' to have a pipe"),
        ({"kind": "PRV", "upstream_node": "R", "downstream_node": "T"}, None, "a face of device 'V' that is not "
                                                                              "a fixed head, "
                                                               "got 'R' and 'T'"),
        ({}, ("pipe", "P9", "V", "T"), "device 'V', joined between two nodes, to have no pipe of its own, but "
                                       "pipe 'P9' ends at it"),
        ({}, ("node", "W"), "each junction to be the face of one device, but 'A' is a face of devices 'V' and "
                            "'W'"),
    ],
    ids=["not_a_device", "one_face", "missing_face", "same_faces", "itself", "face_without_pipe",
         "two_fixed_heads", "own_pipe", "shared_face"],
)
def test_faces_are_checked_when_the_run_starts_naming_the_offender(device, extra, message):
    net = faced(**device)
    if extra and extra[0] == "pipe":
        net.pipe(*extra[1:])
    elif extra:
        net.node(extra[1], "PRV", upstream_node="A", downstream_node="B")
    with pytest.raises(ValueError) as err:
        net.run(0.1, dt=0.01)
    assert message in str(err.value)


def test_a_device_between_nodes_reports_its_faces():
    net = faced(current_setting=50.0)
    net.solver.set_valve_schedule("V", [(0.0, 50.0), (0.1, 10.0)])
    r = net.run(0.3, dt=0.01, record_series=["node_head", "device_head_upstream", "device_head_downstream"])
    up, down = r["device_head_upstream"]["V"], r["device_head_downstream"]["V"]
    np.testing.assert_array_equal(r["node_head"]["V"], r["node_head"]["A"])
    np.testing.assert_array_equal(up, r["node_head"]["A"])
    np.testing.assert_array_equal(down, r["node_head"]["B"])
    assert up[-1] > down[-1] + 1.0  # the throttled valve holds a loss


def test_read_inp_puts_check_valves_and_closed_pipes_between_a_node_and_a_junction_of_the_pipe(tmp_path):
    wntr = pytest.importorskip("wntr")
    wn = wntr.network.WaterNetworkModel()
    wn.add_reservoir("R", base_head=60.0)
    for name in ("A", "B", "C"):
        wn.add_junction(name, base_demand=0.005, elevation=0.0)
    wn.add_pipe("P0", "R", "A", length=300, diameter=0.3, roughness=100)
    wn.add_pipe("CV", "A", "B", length=200, diameter=0.3, roughness=100, check_valve=True)
    wn.add_pipe("P2", "B", "C", length=200, diameter=0.3, roughness=100)
    wn.add_pipe("SHUT", "A", "C", length=200, diameter=0.3, roughness=100, initial_status="CLOSED")
    path = tmp_path / "cv.inp"
    wntr.network.write_inpfile(wn, str(path))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", tavro_moc.ConversionWarning)
        net = tavro_moc.read_inp(path)
    cv, shut = net.nodes["CV:cv"], net.nodes["SHUT:closed"]
    assert (cv.kind, cv.get("upstream_node"), cv.get("downstream_node")) == ("CheckValve", "A", "CV:cv:down")
    assert (net.pipes["CV"].from_node, net.pipes["CV"].to_node) == ("CV:cv:down", "B")
    # A is the check valve's face, so the closed pipe's valve takes the pipe's other end.
    assert (shut.kind, shut.get("upstream_node"), shut.get("downstream_node")) == ("Valve", "SHUT:closed:up", "C")
    assert (net.pipes["SHUT"].from_node, net.pipes["SHUT"].to_node) == ("A", "SHUT:closed:up")
    assert not any(p.stub for p in net.pipes.values())
    still = net.run(2.0, 0.005)
    heads = {k: net.steady_heads[k] for k in ("A", "B", "C")}
    assert (still.head[list(heads)] - np.array(list(heads.values()))).abs().max().max() < 0.05


def test_emitters_on_a_devices_faces_hold_the_steady_state(tmp_path):
    pytest.importorskip("wntr")
    from epanet_cases import small_network

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", tavro_moc.ConversionWarning)
        net = tavro_moc.read_inp(small_network(tmp_path, "GPM", "H-W"), demand_model="orifice")
    faces = [net.nodes["V"].get("upstream_node"), net.nodes["V"].get("downstream_node")]
    assert faces == ["J5", "J6"] and all(net.nodes[f].number("emitter_coefficient") > 0 for f in faces)
    still = net.run(2.0, 0.005)
    heads = {k: net.steady_heads[k] for k in faces}
    assert (still.head[faces] - np.array(list(heads.values()))).abs().max().max() < 0.05


def settled_flow(characteristic: str, grouped: bool) -> float:
    """Tank 200 ft - 1000 ft - A - valve V at 50 % [- M - wide-open valve W] - B - 1000 ft - tank
    150 ft, from rest: the flow (GPM) it settles to."""
    net = tavro_moc.Network()
    net.add_node("R1", "Tank", head=200.0)
    net.add_node("R2", "Tank", head=150.0)
    for j in ("A", "B") + (("M",) if grouped else ()):
        net.add_node(j, "Junction", head=175.0)
    net.add_pipe("P1", "R1", "A", length=1000.0, diameter=12.0, wave_speed=4000.0)
    net.add_pipe("P2", "B", "R2", length=1000.0, diameter=12.0, wave_speed=4000.0)
    net.add_node("V", "Valve", diameter=12.0, current_setting=50.0, valve_characteristic=characteristic,
                 upstream_node="A", downstream_node="M" if grouped else "B")
    if grouped:
        net.add_node("W", "Valve", diameter=12.0, upstream_node="M", downstream_node="B")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return float(net.run(30.0, 0.01, k_bru=0.0).flow["P1"].iloc[-100:].mean())


def test_a_valve_solved_with_others_follows_its_characteristic():
    # Solved in series with a loss-free valve through M, the butterfly passes what it passes alone,
    # far less than a valve whose area is its opening.
    alone, grouped = settled_flow("butterfly", False), settled_flow("butterfly", True)
    assert grouped == pytest.approx(alone, rel=1e-3)
    assert grouped < 0.9 * settled_flow("linear", True)
