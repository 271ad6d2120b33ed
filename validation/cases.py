"""Validation cases: transients whose answer is known from outside the solver.

Each case builds a small network, runs it and compares what it measures with independent truth:
a closed form (Joukowsky, the wave period 4L/a, the rigid-column and gas-spring periods, the
run-down of a machine under its own torque law, the gas law), a conservation law (water, and the
energy of a pipe shut off from every source), convergence as dt shrinks, or the textbook vapour-
cavity reference in validation/dvcm_reference.py. A case returns table rows and the series to
plot; drawing and writing the report is left to validation.report.

Every case function takes no argument and returns a `Case`; `ALL_CASES` lists them in report order.
"""

from __future__ import annotations

import math
from collections.abc import Callable
from dataclasses import dataclass, field

import numpy as np

import _tavro_moc as moc

from validation.dvcm_reference import dead_end_dvcm, pipe_grid

G = 32.2  # ft/s^2
GPM_TO_CFS = 0.002228
ATM_HEAD = 33.9  # ft of water
DT = 0.01  # s
STEEL = {"wall_thickness": 0.375, "youngs_modulus": 3.0e7}
AREA_12IN = math.pi / 4.0  # ft^2
RIGID_WAVE_SPEED = 4000.0  # ft/s of a pipe with no wall modulus; lengths below are whole reaches of it


# --- rows and plots ---------------------------------------------------------------------------------


@dataclass
class Row:
    """One line of the report table."""

    case: str
    reference: float
    source: str
    measured: float
    unit: str
    tolerance: str
    passed: bool
    error: str = ""  # filled from reference and measured when left empty

    def __post_init__(self) -> None:
        if not self.error:
            if math.isfinite(self.reference) and self.reference != 0.0 and math.isfinite(self.measured):
                self.error = f"{100.0 * (self.measured - self.reference) / abs(self.reference):+.2f} %"
            else:
                self.error = "n/a"


def within(case: str, reference: float, source: str, measured: float, unit: str, rel: float) -> Row:
    """A row that passes when the measured value lies within `rel` of the reference."""
    ok = math.isfinite(measured) and abs(measured - reference) <= rel * abs(reference)
    return Row(case, reference, source, measured, unit, f"±{100 * rel:g} %", ok)


def at_most(case: str, bound: float, source: str, measured: float, unit: str, slack: float = 0.0,
            tolerance: str = "") -> Row:
    """A row that passes when the measured value does not exceed the bound (times 1 + slack)."""
    ok = math.isfinite(measured) and measured <= bound * (1.0 + slack)
    text = tolerance or ("≤ bound" if slack == 0.0 else f"≤ bound + {100 * slack:g} %")
    return Row(case, bound, source, measured, unit, text, ok)


@dataclass
class Line:
    label: str
    x: np.ndarray
    y: np.ndarray
    style: str = "-"


@dataclass
class Panel:
    title: str
    xlabel: str
    ylabel: str
    lines: list[Line] = field(default_factory=list)


@dataclass
class Case:
    """A validation case: its title, a few words on the set-up, its rows and its plot panels."""

    name: str  # short file-safe name, used for the plot file
    title: str
    setup: str
    rows: list[Row]
    panels: list[Panel]


# --- network building ---------------------------------------------------------------------------------


class Net:
    """A MOCSolver with builders that take a record's fields as keywords."""

    def __init__(self) -> None:
        self.solver = moc.MOCSolver()

    def node(self, node_id: str, kind: str, **fields) -> None:
        n = moc.NodeInput()
        n.id, n.type = node_id, kind
        for name, value in fields.items():
            setattr(n, name, value)
        self.solver.add_node(n)

    def pipe(self, pipe_id: str, a: str, b: str, **fields) -> None:
        p = moc.PipeInput()
        p.id, p.from_node, p.to_node = pipe_id, a, b
        for name, value in fields.items():
            setattr(p, name, value)
        self.solver.add_pipe(p)

    def run(self, total_time: float, **kwargs) -> dict:
        return self.solver.run(total_time, **kwargs)


def hazen_williams_loss(flow_gpm: float, length: float, diameter_in: float = 12.0, c: float = 120.0) -> float:
    """Steady head loss in ft (Q in GPM, D in inches)."""
    return abs(flow_gpm) ** 1.852 * length * 10.44 / (c**1.852 * diameter_in**4.871)


def velocity(flow_gpm: float, diameter_in: float = 12.0) -> float:
    return flow_gpm * GPM_TO_CFS / (math.pi * (diameter_in / 24.0) ** 2)


def stop_in_one_step(flow_gpm: float, dt: float = DT) -> list[tuple[float, float]]:
    """A demand that holds for the first step, then stops: an instant closure at a dead end."""
    return [(0.0, flow_gpm), (dt, 0.0)]


def dead_end_line(length: float, flow_gpm: float, tank_head: float, *, segments: int = 1,
                  wall: dict | None = None, dt: float = DT) -> tuple[Net, list[str]]:
    """Tank - pipe (optionally cut into equal segments joined by junctions) - dead-end junction J
    whose steady demand stops after the first step. Returns the network and its node ids in order."""
    net = Net()
    wall = wall or {}
    names = ["T"] + [f"N{k}" for k in range(1, segments)] + ["J"]
    piece = length / segments
    net.node("T", "Tank", head=tank_head)
    for k, name in enumerate(names[1:], start=1):
        head = tank_head - hazen_williams_loss(flow_gpm, piece * k)
        net.node(name, "Junction", head=head, demand=flow_gpm if name == "J" else 0.0)
    for k in range(segments):
        net.pipe(f"P{k}", names[k], names[k + 1], length=piece, diameter=12.0, flow_gpm=flow_gpm, **wall)
    net.solver.set_demand_schedule("J", stop_in_one_step(flow_gpm, dt))
    return net, names


def korteweg(diameter_in: float = 12.0, wall_in: float = 0.375, modulus_psi: float = 3.0e7,
             poisson: float = 0.3) -> float:
    """Wave speed of water in an elastic pipe restrained against axial movement (Korteweg)."""
    return 4860.0 / math.sqrt(1.0 + 319000.0 / modulus_psi * diameter_in / wall_in * (1.0 - poisson**2))


def crossings(t: np.ndarray, x: np.ndarray, upward: bool = True) -> np.ndarray:
    """Times at which x crosses zero (upward or downward), interpolated between samples."""
    idx = np.flatnonzero((x[:-1] < 0.0) & (x[1:] >= 0.0)) if upward else \
        np.flatnonzero((x[:-1] > 0.0) & (x[1:] <= 0.0))
    frac = x[idx] / (x[idx] - x[idx + 1])
    return t[idx] + frac * (t[idx + 1] - t[idx])


def mean_period(t: np.ndarray, x: np.ndarray) -> float:
    """Mean interval between upward zero crossings (nan with fewer than two)."""
    up = crossings(t, x)
    return float(np.diff(up).mean()) if up.size >= 2 else math.nan


# --- waves --------------------------------------------------------------------------------------------

WAVE_LENGTH = 3000.0


def case_waves() -> Case:
    a0 = korteweg()
    # Joukowsky: 1500 GPM stopped at a dead end; the head rises by a V / g in the first step.
    flow = 1500.0
    net, _ = dead_end_line(WAVE_LENGTH, flow, 100.0, wall=STEEL)
    r = net.run(2.0, k_bru=0.0)
    head = r["node_head"]["J"]
    rise = head[1] - head[0]
    joukowsky = a0 * velocity(flow) / G
    # Wave period: 300 GPM stopped leaves the head above vapour; it swings about the tank with 4L/a.
    small = 300.0
    net2, _ = dead_end_line(WAVE_LENGTH, small, 100.0, wall=STEEL)
    r2 = net2.run(12.0, k_bru=0.0)
    t2, head2 = r2["time"], r2["node_head"]["J"]
    period = mean_period(t2, head2 - 100.0)
    rows = [
        within("Joukowsky head rise, 1500 GPM stopped at a dead end", joukowsky,
               "a·ΔV/g, a from Korteweg (Joukowsky 1898)", rise, "ft", 0.01),
        within("Wave period at the dead end, 300 GPM stopped", 4.0 * WAVE_LENGTH / a0,
               "4L/a, a from Korteweg", period, "s", 0.01),
    ]
    panels = [
        Panel("Head at the dead end, 1500 GPM stopped (steady friction)", "time (s)", "head (ft)",
              [Line("solver", r["time"], head), Line("start + a·ΔV/g", r["time"][:142],
                                                     np.full(142, head[0] + joukowsky), "--")]),
        Panel("Head at the dead end, 300 GPM stopped", "time (s)", "head (ft)",
              [Line("solver", t2, head2), Line("tank head", t2, np.full_like(t2, 100.0), ":")]),
    ]
    setup = ("Tank at 100 ft, 3000 ft of 12-in steel pipe (0.375 in wall, E = 3e7 psi, a = "
             f"{a0:.1f} ft/s by Korteweg), dead-end junction whose demand stops after the first step; "
             "steady friction (k_bru = 0). The grid's wave speed differs from Korteweg's by at most half a "
             "reach in L, here 0.5 %.")
    return Case("waves", "Joukowsky head rise and wave period", setup, rows, panels)


# --- surge tank ---------------------------------------------------------------------------------------

SURGE_AREA = 2.0  # ft^2 of the standpipe
SURGE_LENGTH = 3000.0
SURGE_FLOW = 1500.0


def _surge_tank(k_bru: float) -> dict:
    net = Net()
    hf1 = hazen_williams_loss(SURGE_FLOW, SURGE_LENGTH)
    hf2 = hazen_williams_loss(SURGE_FLOW, 100.0)
    net.node("T", "Tank", head=100.0)
    net.node("S", "Standpipe", head=100.0 - hf1, tank_area=SURGE_AREA)
    net.node("J", "Junction", head=100.0 - hf1 - hf2, demand=SURGE_FLOW)
    net.pipe("P1", "T", "S", length=SURGE_LENGTH, diameter=12.0, flow_gpm=SURGE_FLOW, **STEEL)
    net.pipe("P2", "S", "J", length=100.0, diameter=12.0, flow_gpm=SURGE_FLOW, **STEEL)
    net.solver.set_demand_schedule("J", stop_in_one_step(SURGE_FLOW))
    return net.run(700.0, k_bru=k_bru)


def case_surge_tank() -> Case:
    period = 2.0 * math.pi * math.sqrt(SURGE_LENGTH * SURGE_AREA / (G * AREA_12IN))
    bound = velocity(SURGE_FLOW) * math.sqrt(SURGE_LENGTH * AREA_12IN / (G * SURGE_AREA))
    rows, lines = [], []
    for label, k in (("steady friction", 0.0), ("default unsteady friction", -1.0)):
        r = _surge_tank(k)
        t, level = r["time"], r["node_head"]["S"]
        rows.append(within(f"Surge-tank period, {label}", period, "2π√(L·A_s/(g·A)), rigid column",
                           mean_period(t, level - 100.0), "s", 0.03))
        rows.append(at_most(f"Surge-tank upsurge above the tank, {label}", bound,
                            "V₀√(L·A/(g·A_s)), frictionless rigid column", float(level.max() - 100.0), "ft"))
        lines.append(Line(f"level, {label}", t, level))
    t = lines[0].x
    lines.append(Line("frictionless rigid column", t, 100.0 + bound * np.sin(2 * math.pi * t / period), ":"))
    setup = (f"Tank at 100 ft, {SURGE_LENGTH:.0f} ft of 12-in steel pipe to a standpipe of {SURGE_AREA:g} ft², "
             "100 ft on to a dead end whose 1500 GPM demand stops after the first step. The period is the "
             "mean interval between upward crossings of the tank level over 700 s.")
    return Case("surge_tank", "Surge tank (standpipe) mass oscillation", setup, rows,
                [Panel("Standpipe level", "time (s)", "level (ft)", lines)])


# --- pump run-down ------------------------------------------------------------------------------------


def case_pump_rundown() -> Case:
    wr2, rpm, q_d, h_d, eff = 50.0, 1750.0, 1000.0, 100.0, 0.8
    net = Net()
    net.node("T", "Tank", head=50.0)
    net.node("PU", "Pump", design_head=h_d, design_flow=q_d, speed_rpm=rpm, efficiency=eff,
             inertia_wr2=wr2, has_power=False)
    net.node("J", "Junction", head=50.0 + 4.0 / 3.0 * h_d)  # a closed discharge at shut-off head
    net.pipe("P1", "T", "PU", length=100.0, diameter=12.0)
    net.pipe("P2", "PU", "J", length=1000.0, diameter=12.0)
    r = net.run(15.0)
    t, speed = r["time"], r["pump_speed"]["PU"]
    # The machine: J ω_r dα/dt = -T_r β with β = α²/2 + α q/2; against a closed discharge q = 0, so
    # α(t) = 1 / (1 + t / (2τ)), τ = J ω_r / T_r. J ω_r is the angular momentum at rated speed
    # (WR² in lb·ft² / g gives slug·ft²), T_r the shaft torque of the design point: brake power
    # Q H / (3960 η) hp at ω_r, with 5252 lb·ft·rpm per hp.
    j_omega = rpm * 2.0 * math.pi / 60.0 * wr2 / G
    torque = q_d * h_d / (3960.0 * eff) * 5252.0 / rpm
    tau = j_omega / torque
    closed = 100.0 / (1.0 + t / (2.0 * tau))
    half = int(np.argmin(np.abs(t - 2.0 * tau)))
    rows = [
        within("Pump run-down: speed at t = 2τ (closed discharge)", float(closed[half]),
               "α = 1/(1 + t/2τ), τ = Jω/T_r", float(speed[half]), "%", 0.01),
        Row("Pump run-down: largest departure from the closed form over 15 s", 0.0, "same",
            float(np.abs(speed - closed).max()), "% points", "≤ 0.5 % points",
            bool(np.abs(speed - closed).max() <= 0.5), error="—"),
    ]
    panels = [Panel("Pump speed after power loss", "time (s)", "speed (%)",
                    [Line("solver", t, speed), Line("closed form", t, closed, "--")])]
    setup = (f"A pump (design {q_d:g} GPM at {h_d:g} ft, {rpm:g} rpm, efficiency {eff:g}, WR² {wr2:g} lb·ft²) "
             "draws from a tank at 50 ft and discharges into 1000 ft of pipe closed at its end, so it runs at "
             f"shut-off; power is lost at t = 0. τ = {tau:.3f} s.")
    return Case("pump_rundown", "Pump run-down", setup, rows, panels)


# --- hydropneumatic vessel ----------------------------------------------------------------------------


def _vessel_net() -> Net:
    net = Net()
    net.node("T", "Tank", head=100.0)
    net.node("V", "HydropneumaticTank", head=100.0, gas_volume=50.0, tank_volume=100.0, polytropic_n=1.2,
             diameter=12.0)
    net.pipe("P", "T", "V", length=1000.0, diameter=12.0)
    net.solver.set_head_schedule("T", [(0.0, 100.0), (DT, 105.0)])
    return net


def case_vessel() -> Case:
    n, v0, h0 = 1.2, 50.0, 100.0
    constant = (h0 + ATM_HEAD) * v0**n
    r = _vessel_net().run(90.0, k_bru=0.0)
    t, head = r["time"], r["node_head"]["V"]
    # The gas law read at the end of runs of growing length (each run starts afresh).
    samples = []
    for stop in np.linspace(2.0, 24.0, 12):
        net = _vessel_net()
        net.run(float(stop), k_bru=0.0)
        samples.append((net.solver.get_node_head("V"), net.solver.get_node_gas_volume("V")))
    h_s, v_s = np.array(samples).T
    law = (h_s + ATM_HEAD) * v_s**n / constant - 1.0
    # Gas spring: about the new equilibrium the column of length L and area A on a gas volume V at
    # absolute head H has the period 2π√(L V / (g A n H)).
    h_eq = 105.0 + ATM_HEAD
    v_eq = (constant / h_eq) ** (1.0 / n)
    period = 2.0 * math.pi * math.sqrt(1000.0 * v_eq / (G * AREA_12IN * n * h_eq))
    rows = [
        Row("Vessel gas law (H + 33.9)·Vⁿ = const", 0.0, "polytropic gas, n = 1.2",
            float(np.abs(law).max() * 100.0), "% departure", "≤ 0.1 %", bool(np.abs(law).max() <= 1e-3),
            error="—"),
        within("Gas-spring period", period, "2π√(L·V/(g·A·n·H_abs)) about the new equilibrium",
               mean_period(t, head - head[-3000:].mean()), "s", 0.03),
    ]
    panels = [
        Panel("Vessel head after the tank rises 5 ft", "time (s)", "head (ft)", [Line("solver", t, head)]),
        Panel("Gas state at the end of runs of growing length", "gas volume (ft³)", "absolute head (ft)",
              [Line("solver", v_s, h_s + ATM_HEAD, "o"),
               Line("(H + 33.9)·V^1.2 = const", np.sort(v_s), constant / np.sort(v_s) ** n, "-")]),
    ]
    setup = ("Tank at 100 ft, 1000 ft of 12-in rigid pipe, a vessel of 100 ft³ holding 50 ft³ of gas (n = 1.2) "
             "behind a 12-in orifice; the tank head steps to 105 ft in the first step. Steady friction.")
    return Case("vessel", "Hydropneumatic vessel", setup, rows, panels)


# --- volume balance ---------------------------------------------------------------------------------

STANDPIPE_AREA = 2.0
VESSEL_GAS, VESSEL_TOTAL = 20.0, 40.0
PIECE = RIGID_WAVE_SPEED * DT  # ft: one reach
PIECES = 25  # 1000 ft


def _closed_network(demand_gpm: float, model) -> tuple[dict, Net, list[tuple[str, list[str]]]]:
    """Standpipe - 1000 ft - junction J - 1000 ft - vessel, every pipe cut into pieces of one reach
    so that the head at every grid point is seen; all at rest at 100 ft; J draws a demand for 1 s."""
    net = Net()
    net.node("S", "Standpipe", head=100.0, tank_area=STANDPIPE_AREA)
    net.node("J", "Junction", head=100.0)
    net.node("V", "HydropneumaticTank", head=100.0, gas_volume=VESSEL_GAS, tank_volume=VESSEL_TOTAL,
             diameter=12.0)
    chains = []
    for side, (a, b) in (("a", ("S", "J")), ("b", ("J", "V"))):
        names = [a] + [f"{side}{k}" for k in range(1, PIECES)] + [b]
        for name in names[1:-1]:
            net.node(name, "Junction", head=100.0)
        for k in range(PIECES):
            net.pipe(f"{side}P{k}", names[k], names[k + 1], length=PIECE, diameter=12.0)
        chains.append((side, names))
    net.solver.set_demand_schedule("J", [(0.0, demand_gpm), (1.0 - DT / 2, demand_gpm), (1.0, 0.0)])
    return net.run(60.0, k_bru=0.0, cavitation_model=model), net, chains


def _volume_found(demand_gpm: float, model) -> tuple[float, float, dict]:
    r, net, chains = _closed_network(demand_gpm, model)
    steps = r["time"].size
    schedule_t = DT * np.arange(steps)
    withdrawn = float(np.sum(np.where(schedule_t < 1.0 - DT / 2, demand_gpm, 0.0)) * GPM_TO_CFS * DT)
    standpipe = STANDPIPE_AREA * (r["node_head"]["S"][-1] - 100.0)
    vessel_water = -(net.solver.get_node_gas_volume("V") - VESSEL_GAS)
    # Liquid stored by compression: g A / a² per ft of head and ft of pipe, trapezoid over the pieces.
    per_ft = G * AREA_12IN * PIECE / RIGID_WAVE_SPEED**2
    pipes = 0.0
    for _, names in chains:
        heads = np.array([r["node_head"][n][-1] for n in names]) - 100.0
        pipes += per_ft * (heads.sum() - 0.5 * (heads[0] + heads[-1]))
    cavities = sum(float(v[-1]) for v in r["node_cavity_volume"].values())
    found = -(standpipe + vessel_water + pipes) + cavities  # water gone from the stores
    return found, withdrawn, r


def case_volume_balance() -> Case:
    rows, panels = [], []
    for label, demand, model in (("no cavity (200 GPM for 1 s)", 200.0, moc.LegacyClamp),
                                 ("cavity cycle under DVCM (3000 GPM for 1 s)", 3000.0, moc.DVCM)):
        found, withdrawn, r = _volume_found(demand, model)
        rows.append(within(f"Closed network volume balance, {label}", withdrawn, "water withdrawn at J", found,
                           "ft³ gone from the stores", 0.005))
        panels.append(Panel(f"Heads, {label}", "time (s)", "head (ft)",
                            [Line(n, r["time"], r["node_head"][n]) for n in ("S", "J", "V")]))
    setup = ("A closed network: a standpipe of 2 ft², 1000 ft of 12-in rigid pipe, a junction J, 1000 ft more "
             "and a vessel of 40 ft³ holding 20 ft³ of gas, all at rest at 100 ft. J draws a demand for 1 s. "
             "After 60 s the water withdrawn must be found again as the fall of the standpipe, the water that "
             "left the vessel, the decompression of the pipes (g·A/a² per ft of head, from the heads at "
             "every reach) and any cavity still open. Steady friction.")
    return Case("volume_balance", "Volume balance with and without a cavity", setup, rows, panels)


# --- friction: energy, first surge, swing, convergence -----------------------------------------------

CLOSURE_FLOW = 1500.0
CLOSURE_TANK = 700.0  # ft: high enough that the instant closure draws no cavity
FRICTION_MODELS = (("steady friction (k_bru = 0)", 0.0), ("default (k_bru = −1)", -1.0),
                   ("fixed k_bru = 0.05", 0.05))


def _pipe_energy(r: dict, names: list[str], piece: float, wave_speed: float, h_ref: float) -> np.ndarray:
    """Kinetic plus elastic energy of the line over ρg (ft·ft³), from the heads at the segment ends
    and the mean flow of each segment."""
    heads = np.array([r["node_head"][n] for n in names]) - h_ref
    v = np.array([r["pipe_flow_gpm"][f"P{k}"] for k in range(len(names) - 1)]) * GPM_TO_CFS / AREA_12IN
    kinetic = 0.5 * AREA_12IN * piece * (v**2).sum(axis=0) / G
    elastic = 0.5 * G * AREA_12IN * piece / wave_speed**2 * (0.5 * (heads[:-1] ** 2 + heads[1:] ** 2)).sum(axis=0)
    return kinetic + elastic


def case_energy_audit() -> Case:
    length, segments = 3000.0, 15
    period = 4.0 * length / RIGID_WAVE_SPEED
    per = int(round(period / DT))
    rows, lines = [], []
    for label, k in FRICTION_MODELS:
        net, names = dead_end_line(length, CLOSURE_FLOW, CLOSURE_TANK, segments=segments)
        r = net.run(30.0, k_bru=k)
        energy = _pipe_energy(r, names, length / segments, RIGID_WAVE_SPEED, CLOSURE_TANK)
        e0 = energy[0]  # the steady state of the first step, at closure
        means = np.array([energy[i:i + per].mean() for i in range(1, energy.size - per + 1, per)]) / e0
        rows.append(at_most(f"Energy audit, peak after an instant closure, {label}", 1.0,
                            "energy at closure; friction only dissipates", float(energy[1:].max() / e0), "× E₀",
                            slack=0.02, tolerance="≤ 1.02 (sampling of the fronts)"))
        rows.append(at_most(f"Energy audit, largest mean over one period 4L/a, {label}", 1.0,
                            "energy at closure; friction only dissipates", float(means.max()), "× E₀",
                            tolerance="≤ 1"))
        lines.append(Line(label, r["time"], energy / e0))
    setup = ("Tank at 700 ft, 3000 ft of 12-in rigid pipe (a = 4000 ft/s) cut into 15 pieces of 200 ft, "
             "1500 GPM stopped at the dead end after the first step. E = Σ ½ρA·dx·V² + ½ρg²A·dx·(H − H_tank)²/a² "
             "from the heads at the piece ends and the mean velocity of each piece. Sampled this coarsely, a wave "
             "front between two piece ends shifts E by about 1 % (steady friction, which cannot gain energy, "
             "peaks at 1.01 E₀), so the peak is allowed 2 %; E averaged over each wave period irons the "
             "sampling out and is held to E₀ exactly.")
    return Case("energy_audit", "Energy audit after an instant closure", setup, rows,
                [Panel("Energy of the pipe relative to its energy at closure", "time (s)", "E / E₀", lines)])


def _closure_head(length: float, k_bru: float, dt: float = DT, total: float | None = None) -> tuple:
    net, _ = dead_end_line(length, CLOSURE_FLOW, CLOSURE_TANK, dt=dt)
    period = 4.0 * length / RIGID_WAVE_SPEED
    r = net.run(total if total is not None else 10.5 * period, dt=dt, k_bru=k_bru)
    return r["time"], r["node_head"]["J"], period


def _first_surge(t: np.ndarray, head: np.ndarray, period: float) -> float:
    return float(head[t <= period].max() - head[0])


def _late_swing(t: np.ndarray, head: np.ndarray, period: float) -> float:
    """Peak-to-peak head over the 8th to 10th wave periods after the closure."""
    late = (t >= 7.0 * period) & (t <= 10.0 * period)
    return float(np.ptp(head[late]))


def case_first_surge() -> Case:
    rows, panels = [], []
    for length in (1000.0, 3000.0, 6000.0):
        t, steady, period = _closure_head(length, 0.0)
        reference = _first_surge(t, steady, period)
        lines = [Line("steady friction", t, steady)]
        for label, k in FRICTION_MODELS[1:]:
            t_k, head, _ = _closure_head(length, k)
            rows.append(at_most(f"First surge, {length:.0f} ft, {label}", reference,
                                "steady-friction surge, same grid", _first_surge(t_k, head, period), "ft",
                                slack=0.02))
            lines.append(Line(label, t_k, head))
        if length == 3000.0:
            panels.append(Panel(f"Head at the closed end, {length:.0f} ft", "time (s)", "head (ft)", lines))
    setup = ("Tank at 700 ft, 12-in rigid pipe of 1000, 3000 and 6000 ft, 1500 GPM stopped at the dead end "
             "after the first step. The first surge is the largest rise above the start within the first "
             "period 4L/a; unsteady friction may only lower it (the issue allows 2 %).")
    return Case("first_surge", "First surge after an instant closure", setup, rows, panels)


def case_swing_and_convergence() -> Case:
    length = 3000.0
    rows, lines = [], []
    swings = {}
    for label, k in FRICTION_MODELS:
        t, head, period = _closure_head(length, k)
        t2, head2, _ = _closure_head(length, k, dt=DT / 2)
        swings[k] = (_late_swing(t, head, period), _late_swing(t2, head2, period))
        lines.append(Line(f"{label}, dt 0.01", t, head))
        lines.append(Line(f"{label}, dt 0.005", t2, head2, ":"))
    steady = swings[0.0][0]
    for label, k in FRICTION_MODELS[1:]:
        rows.append(at_most(f"Swing over periods 8-10, {label}", 0.97 * steady,
                            "0.97 × steady-friction swing", swings[k][0], "ft"))
    for label, k in FRICTION_MODELS:
        coarse, fine = swings[k]
        rows.append(within(f"dt convergence of that swing, {label}", fine, "same case at dt 0.005 s",
                           coarse, "ft", 0.03))
    setup = ("The 3000 ft line of the first-surge case, run for 10.5 periods. The swing is the peak-to-peak head "
             "at the closed end from 7·4L/a to 10·4L/a. Unsteady friction must damp it below 97 % of the "
             "steady-friction swing, and the swing must agree within 3 % between dt 0.01 s and 0.005 s.")
    return Case("swing", "Late swing and convergence in dt", setup, rows,
                [Panel("Head at the closed end, 3000 ft", "time (s)", "head (ft)", lines)])


# --- vapour cavities against the textbook DVCM ------------------------------------------------------


def case_dvcm() -> Case:
    flow, length, tank = 1500.0, 3000.0, 100.0
    schedule = stop_in_one_step(flow)
    reference = dead_end_dvcm(tank_head=tank, length=length, flow_gpm=flow, demand_schedule=schedule,
                              total_time=10.0)
    grid = pipe_grid(length, 12.0, flow, DT)
    net = Net()
    net.node("T", "Tank", head=tank)
    net.node("J", "Junction", head=tank - grid.head_loss, demand=flow)
    net.pipe("P", "T", "J", length=length, diameter=12.0, flow_gpm=flow, **STEEL)
    net.solver.set_demand_schedule("J", schedule)
    results = {model: net.run(10.0, k_bru=0.0, cavitation_model=model) for model in (moc.DVCM, moc.LegacyClamp)}
    r = results[moc.DVCM]
    t, head = r["time"], r["node_head"]["J"]
    flagged = np.flatnonzero(r["node_cavity_collapse_flag"]["J"])
    if flagged.size:
        start = flagged[0]
        back = np.flatnonzero(head[start:] <= reference.vapour_head + 1e-6)
        stop = start + back[0] if back.size else head.size
        refill, spike = float(t[start]), float(head[start:stop].max())
    else:
        refill = spike = math.nan
    rows = [
        within("DVCM dead end: refill (collapse) time", reference.refill_time,
               "textbook DVCM, same grid (validation/dvcm_reference.py)", refill, "s", 0.05),
        within("DVCM dead end: collapse spike", reference.collapse_spike, "same", spike, "ft", 0.10),
    ]
    clamp = results[moc.LegacyClamp]["node_head"]["J"]
    differs = float(np.abs(head - clamp).max())
    rows.append(Row("DVCM heads differ from LegacyClamp's where a cavity forms", 0.0, "a cavity holds vapour "
                    "until it refills; the clamp lets go at once", differs, "ft (largest difference)",
                    "> 1 ft", differs > 1.0, error="—"))
    panels = [
        Panel("Head at the dead end", "time (s)", "head (ft)",
              [Line("textbook DVCM", reference.time, reference.head), Line("solver DVCM", t, head, "--"),
               Line("solver LegacyClamp", t, clamp, ":")]),
        Panel("Cavity volume at the dead end", "time (s)", "volume (ft³)",
              [Line("textbook DVCM", reference.time, reference.cavity_volume),
               Line("solver DVCM", t, r["node_cavity_volume"]["J"], "--")]),
    ]
    setup = ("Tank at 100 ft, 3000 ft of 12-in steel pipe, dead-end junction whose 1500 GPM demand stops after "
             "the first step; vapour at −14 psi (−32.34 ft). The reference is the discrete vapour cavity model "
             "of Wylie & Streeter and Bergant & Simpson (1999), cavities at every section, ψ = 1, on the "
             "solver's grid with the same steady friction; the solver runs with k_bru = 0. Refill is the "
             "first counted collapse at the dead end; the spike is the highest head after it, until the "
             f"head is back at vapour. Reference: refill {reference.refill_time:.2f} s, spike "
             f"{reference.collapse_spike:.1f} ft, largest cavity {reference.cavity_volume.max():.2f} ft³.")
    return Case("dvcm", "Vapour cavity at a dead end against the textbook DVCM", setup, rows, panels)


ALL_CASES: list[Callable[[], Case]] = [
    case_waves, case_surge_tank, case_pump_rundown, case_vessel, case_volume_balance,
    case_energy_audit, case_first_surge, case_swing_and_convergence, case_dvcm,
]
