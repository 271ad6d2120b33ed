"""Pressure-dependent demand: an emitter at a demand node discharges Ce*sqrt(p) on top of its
demand. A steady emitter network stays steady, and emitters absorb part of a closure's surge."""

from __future__ import annotations

import math

import numpy as np
import pytest

from network import Net, hazen_williams_loss

PSI = 2.31  # ft per psi


def _steady_emitter_flow(h_tank: float, elevation: float, ce: float, length: float, diameter: float) -> float:
    """Flow Q (GPM) of a tank feeding an emitter through one pipe: Q = Ce*sqrt(p), with p the
    pressure left after the pipe's loss, found by bisection."""
    lo, hi = 0.0, ce * math.sqrt((h_tank - elevation) / PSI)
    for _ in range(200):
        q = 0.5 * (lo + hi)
        p = (h_tank - hazen_williams_loss(q, length, diameter) - elevation) / PSI
        if p > 0 and q < ce * math.sqrt(p):
            lo = q
        else:
            hi = q
    return 0.5 * (lo + hi)


def test_tank_feeding_an_emitter_holds_the_orifice_law_steady_state(net: Net):
    h_tank, elevation, ce = 250.0, 50.0, 150.0
    q = _steady_emitter_flow(h_tank, elevation, ce, 2000.0, 12.0)
    h_j = h_tank - hazen_williams_loss(q, 2000.0, 12.0)
    assert q == pytest.approx(ce * math.sqrt((h_j - elevation) / PSI), rel=1e-9)
    net.node("T", "Tank", head=h_tank)
    net.node("J", "Junction", head=h_j, elevation=elevation, emitter_coefficient=ce)
    net.pipe("P", "T", "J", length=2000.0, diameter=12.0, flow_gpm=q)
    r = net.run(10.0)
    assert np.abs(r["node_head"]["J"] - h_j).max() < 0.01
    assert np.abs(r["pipe_flow_gpm"]["P"] - q).max() < 0.05


def _closure_line(emitter: bool) -> dict:
    """Tank - P1 - J1 (500 GPM withdrawn) - P2 (400 ft) - valve - P3 - lower boundary, 1000 GPM through
    the valve, which closes in 1 s from t = 0.5 s. J1 withdraws its demand either fixed or
    through an emitter that gives the same flow at the steady pressure."""
    net = Net()
    demand, q = 500.0, 1000.0
    h_j1 = 250.0 - hazen_williams_loss(demand + q, 3000.0, 12.0)
    face = h_j1 - hazen_williams_loss(q, 400.0, 12.0)
    h_out = face - hazen_williams_loss(q, 100.0, 12.0)
    net.node("T", "Tank", head=250.0)
    if emitter:
        net.node("J1", "Junction", head=h_j1, emitter_coefficient=demand / math.sqrt(h_j1 / PSI))
    else:
        net.node("J1", "Junction", head=h_j1, demand=demand)
    net.node("V", "Valve", diameter=12.0)
    net.node("OUT", "PressureBoundary", head=h_out)
    net.pipe("P1", "T", "J1", length=3000.0, diameter=12.0, flow_gpm=demand + q)
    net.pipe("P2", "J1", "V", length=400.0, diameter=12.0, flow_gpm=q)
    net.pipe("P3", "V", "OUT", length=100.0, diameter=12.0, flow_gpm=q)
    net.solver.set_valve_schedule("V", [(0.5, 100.0), (1.5, 0.0)])
    r = net.run(6.0)
    r["steady"] = {"J1": h_j1, "V": face}
    return r


def test_emitter_holds_the_steady_state_and_lowers_the_surge_of_a_closure():
    fixed, orifice = _closure_line(False), _closure_line(True)
    before = fixed["time"] < 0.5
    for r in (fixed, orifice):
        for node_id, h in r["steady"].items():
            assert np.abs(r["node_head"][node_id][before] - h).max() < 0.01, node_id
    # The rise sends more water out of the emitter, which draws the wave down: at the emitter's
    # node by a good share, and at the valve, where the first rise is Joukowsky's, a little.
    rise = {key: {name: r["node_head"][name].max() - r["steady"][name] for name in ("J1", "V")}
            for key, r in (("fixed", fixed), ("orifice", orifice))}
    assert rise["orifice"]["J1"] < 0.9 * rise["fixed"]["J1"]
    assert rise["orifice"]["V"] < rise["fixed"]["V"]
