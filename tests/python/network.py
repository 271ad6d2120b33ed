"""Small helpers to build networks for the tests."""

from __future__ import annotations

import math

import _tavro_moc as moc

GPM_TO_CFS = 0.002228
G = 32.2


def hazen_williams_loss(flow_gpm: float, length_ft: float, diameter_in: float, c: float = 120.0) -> float:
    """Steady Hazen-Williams head loss in ft (Q in GPM, D in inches)."""
    return abs(flow_gpm) ** 1.852 * length_ft * 10.44 / (c**1.852 * diameter_in**4.871)


def pipe_velocity(flow_gpm: float, diameter_in: float) -> float:
    """Mean velocity in ft/s of a flow in GPM through a pipe of the given diameter in inches."""
    return flow_gpm * GPM_TO_CFS / (math.pi * (diameter_in / 24.0) ** 2)


class Net:
    """A MOCSolver with terse node and pipe builders."""

    def __init__(self) -> None:
        self.solver = moc.MOCSolver()

    def node(self, node_id: str, kind: str = "Junction", **fields) -> moc.NodeInput:
        n = moc.NodeInput()
        n.id = node_id
        n.type = kind
        for name, value in fields.items():
            setattr(n, name, value)
        self.solver.add_node(n)
        return n

    def pipe(self, pipe_id: str, from_node: str, to_node: str, **fields) -> moc.PipeInput:
        p = moc.PipeInput()
        p.id, p.from_node, p.to_node = pipe_id, from_node, to_node
        for name, value in fields.items():
            setattr(p, name, value)
        self.solver.add_pipe(p)
        return p

    def rule(self, kind, **fields) -> moc.ControlRuleInput:
        r = moc.ControlRuleInput()
        r.type = kind
        for name, value in fields.items():
            setattr(r, name, value)
        self.solver.add_control_rule(r)
        return r

    def run(self, total_time: float, **kwargs) -> dict:
        return self.solver.run(total_time, **kwargs)


def pumped_line(inertia_wr2: float, name: str = "pumped"):
    """A tavro_moc Network: a tank, 50 ft of 12-in pipe, a pump lifting 1000 GPM by 150 ft, 2000 ft
    of pipe and a tank, in its steady state."""
    import tavro_moc

    net = tavro_moc.Network(name)
    net.add_node("S", "Tank", head=100.0)
    net.add_node("PU", "Pump", design_head=150.0, design_flow=1000.0, inertia_wr2=inertia_wr2)
    lift = 100.0 - hazen_williams_loss(1000.0, 50.0, 12.0) + 150.0
    net.add_node("T", "Tank", head=lift - hazen_williams_loss(1000.0, 2000.0, 12.0))
    net.add_pipe("P1", "S", "PU", length=50.0, diameter=12.0, flow_gpm=1000.0)
    net.add_pipe("P2", "PU", "T", length=2000.0, diameter=12.0, flow_gpm=1000.0)
    return net
