"""A textbook discrete vapour cavity model (DVCM) of one pipe, written as a test reference.

The classic DVCM of Wylie & Streeter and of Bergant & Simpson (1999): vapour cavities are lumped at
the computational sections of a method-of-characteristics grid. A section carries two flows, Q_u
arriving from the reach upstream and Q_d leaving into the reach downstream; they are equal while
the section is liquid. At every section (interior points and the downstream dead end):

- the liquid solution is taken while the section holds no cavity and its head stays at or above the
  vapour head Hv;
- otherwise the head is held at Hv, Q_u and Q_d follow from their own characteristics at H = Hv,
  and the cavity volume integrates their difference,
  V_cav(n+1) = V_cav(n) + dt * [psi * (Q_d - Q_u)(n+1) + (1 - psi) * (Q_d - Q_u)(n)];
- the head stays at Hv for as long as the volume is positive, whatever the arriving
  characteristics; when the volume would become negative the cavity collapses: the volume is set
  to 0 and the section takes the liquid solution in that step.

The default weighting is psi = 1 (fully implicit in the new flows), the choice of Bergant & Simpson
for its freedom from spurious oscillation; 0.5 <= psi <= 1 may be passed.

Water balance: the liquid stored in the pipe (g A dx / a^2 per ft of head over each reach, summed by
the trapezoid rule over the sections, which is the sum the characteristic scheme conserves) less
the cavity volumes changes by the time integral of the flows at the two ends. With psi = 0.5 and no
friction this holds to rounding for as long as no cavity has collapsed. psi = 1 leaves
dt/2 * (Q_d - Q_u) of the present step outstanding (it does not accumulate); friction taken at the
feet of the characteristics adds a residual of first order in the reach length; and a collapse
discards the negative overshoot of its last step, as the textbook model does, at most
dt * |Q_d - Q_u| at its section. In the dead-end case below the hundred-odd collapses of small
interior cavities discard about 0.25 ft^3 against a 4.3 ft^3 cavity; with the dead end alone
allowed to cavitate, the whole cycle balances to 0.3 %.

The network is one pipe from a reservoir at a fixed head (point 0, never a cavity) to a dead-end
junction with a demand (point N). The pipe is horizontal at the junction's elevation. Friction is
steady Darcy-Weisbach, explicit at the foot of each characteristic. The grid is the one the solver
builds for the same pipe and time step: the Korteweg wave speed of the wall, the number of reaches
rounded from L / (a dt), the wave speed adjusted so that one reach is crossed in one step, and the
Darcy factor equivalent to the Hazen-Williams loss at the initial flow. The start is the steady
state: the head falls linearly by that loss, the flow is uniform.

Times follow the solver's result series: sample k (0-based) holds the state after step k, at time
(k + 1) * dt, and a demand schedule is read at the start of each step, at t = k * dt.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field

import numpy as np

G = 32.2
GPM_TO_CFS = 0.002228
PSI_TO_FT = 2.31

WATER_SOUND_SPEED = 4860.0  # ft/s, sound in unconfined water
WATER_BULK_MODULUS = 319000.0  # psi
RIGID_WAVE_SPEED = 4000.0  # ft/s, a pipe given no wall modulus


@dataclass(frozen=True)
class PipeGrid:
    """The characteristic grid of one pipe: reaches, wave speed, area and Darcy factor."""

    length: float  # ft
    diameter_ft: float
    area: float  # ft^2
    free_wave_speed: float  # ft/s, Korteweg
    reaches: int
    wave_speed: float  # ft/s, one reach per step
    friction_factor: float  # Darcy-Weisbach
    flow_cfs: float  # initial flow
    head_loss: float  # ft, steady loss along the pipe at the initial flow


def pipe_grid(length: float, diameter_in: float, flow_gpm: float, dt: float, *, roughness: float = 120.0,
              wall_thickness_in: float = 0.375, youngs_modulus_psi: float = 3.0e7,
              poissons_ratio: float = 0.3) -> PipeGrid:
    """The grid the solver builds for a pipe: Korteweg wave speed, whole reaches of one step each,
    and the Darcy factor that gives the Hazen-Williams loss of the initial flow."""
    if youngs_modulus_psi > 0.0:
        stiffness = (WATER_BULK_MODULUS / youngs_modulus_psi) * (diameter_in / max(wall_thickness_in, 0.01))
        a0 = WATER_SOUND_SPEED / math.sqrt(1.0 + stiffness * (1.0 - poissons_ratio**2))
    else:
        a0 = RIGID_WAVE_SPEED
    reaches = max(1, int(math.floor(length / (a0 * dt) + 0.5)))
    d_ft = diameter_in / 12.0
    area = math.pi * d_ft**2 / 4.0
    q = flow_gpm * GPM_TO_CFS
    v0 = q / area
    hf = abs(flow_gpm) ** 1.852 * length * 10.44 / (roughness**1.852 * diameter_in**4.871) if flow_gpm else 0.0
    f = hf * d_ft * 2.0 * G / (v0 * v0 * length) if abs(v0) > 1e-4 else 0.02
    f = min(max(f, 0.001), 0.5)
    return PipeGrid(length, d_ft, area, a0, reaches, length / reaches / dt, f, q, hf)


@dataclass
class DeadEndRun:
    """Result series of a reference run; one sample per step, at the dead end unless named."""

    time: np.ndarray  # s, end of each step
    head: np.ndarray  # ft
    cavity_volume: np.ndarray  # ft^3 at the dead end
    total_cavity_volume: np.ndarray  # ft^3 over every section
    pipe_storage: np.ndarray  # ft^3, elastic storage of the liquid relative to the start
    sections_collapsing: np.ndarray  # number of sections whose cavity closed in each step
    inflow: np.ndarray  # ft^3/s from the reservoir into the pipe, end of each step
    outflow: np.ndarray  # ft^3/s withdrawn at the dead end, during each step
    vapour_head: float
    grid: PipeGrid
    collapse_times: list[float] = field(default_factory=list)  # s, dead-end cavity collapses
    spikes: list[float] = field(default_factory=list)  # ft, peak head after each collapse

    @property
    def refill_time(self) -> float:
        """Time of the first collapse of the dead-end cavity (nan when none forms)."""
        return self.collapse_times[0] if self.collapse_times else math.nan

    @property
    def collapse_spike(self) -> float:
        """Peak head at the dead end after the first collapse (nan when none forms)."""
        return self.spikes[0] if self.spikes else math.nan


def dead_end_dvcm(*, tank_head: float = 100.0, length: float = 3000.0, diameter_in: float = 12.0,
                  flow_gpm: float = 1500.0, demand_schedule: list[tuple[float, float]] | None = None,
                  elevation: float = 0.0, p_vapor_psi: float = -14.0, dt: float = 0.01,
                  total_time: float = 10.0, psi: float = 1.0, interior_cavities: bool = True,
                  friction_factor: float | None = None, **wall) -> DeadEndRun:
    """Run the reference: reservoir - pipe - dead-end junction whose demand follows a schedule.

    The start is steady with `flow_gpm` through the pipe and out at the junction. The demand
    schedule is a list of (time s, GPM) read piecewise-linearly with its end values held, at the
    start of each step; the default stops the whole flow at t = 0. With `interior_cavities` false
    only the dead end may cavitate (the interior stays liquid at any head). A `friction_factor`
    replaces the Darcy factor of the grid (0 for a frictionless pipe). `wall` takes the pipe keywords
    of `pipe_grid` (roughness, wall_thickness_in, youngs_modulus_psi, poissons_ratio).
    """
    if not 0.5 <= psi <= 1.0:
        raise ValueError("psi must lie in [0.5, 1]")
    grid = pipe_grid(length, diameter_in, flow_gpm, dt, **wall)
    if demand_schedule is None:
        demand_schedule = [(0.0, 0.0)]
    sched_t = np.array([p[0] for p in demand_schedule])
    sched_q = np.array([p[1] for p in demand_schedule]) * GPM_TO_CFS

    n = grid.reaches
    a, area = grid.wave_speed, grid.area
    z = a / (G * area)  # head per unit flow on a characteristic
    dx = length / n
    f = grid.friction_factor if friction_factor is None else friction_factor
    r = f * dx / (2.0 * G * grid.diameter_ft * area**2)  # reach loss = r Q|Q|
    hv = elevation + p_vapor_psi * PSI_TO_FT
    storage_per_ft = G * area * dx / a**2  # ft^3 of liquid stored per ft of head over one reach

    head = tank_head - grid.head_loss * np.arange(n + 1) / n
    head0 = head.copy()
    q_up = np.full(n + 1, grid.flow_cfs)  # flow arriving at each section from upstream
    q_dn = np.full(n + 1, grid.flow_cfs)  # flow leaving each section downstream
    vol = np.zeros(n + 1)  # cavity volumes; section 0 (the reservoir) never holds one

    steps = int(math.ceil(total_time / dt - 1e-9))
    out = {k: np.empty(steps) for k in ("head", "vol", "total", "closed", "storage", "inflow", "outflow")}
    for k in range(steps):
        demand = float(np.interp(k * dt, sched_t, sched_q))
        # Characteristics from the start-of-step state.
        cp = head[:-1] + z * q_dn[:-1] - r * q_dn[:-1] * np.abs(q_dn[:-1])  # arriving at 1..n
        cm = head[1:] - z * q_up[1:] + r * q_up[1:] * np.abs(q_up[1:])  # arriving at 0..n-1

        new_head = np.empty(n + 1)
        new_up = np.empty(n + 1)
        new_dn = np.empty(n + 1)
        new_head[0] = tank_head
        new_dn[0] = new_up[0] = (tank_head - cm[0]) / z

        # Liquid solutions: interior sections from both characteristics, the dead end from C+
        # and its demand.
        liquid = np.empty(n + 1)
        liquid[1:n] = 0.5 * (cp[:-1] + cm[1:])
        liquid[n] = cp[-1] - z * demand
        # Flows at the vapour head, for the sections that hold or open a cavity.
        vap_up = (cp - hv) / z  # sections 1..n
        vap_dn = np.empty(n)
        vap_dn[:-1] = (hv - cm[1:]) / z  # sections 1..n-1
        vap_dn[-1] = demand

        vol_before = vol[1:]
        cavity = (vol_before > 0.0) | (liquid[1:] < hv)
        if not interior_cavities:
            cavity[:-1] = False
        grown = vol_before + dt * (psi * (vap_dn - vap_up) + (1.0 - psi) * (q_dn[1:] - q_up[1:]))
        held = cavity & (grown > 0.0)  # a cavity that stays open this step
        new_vol = np.where(held, grown, 0.0)
        new_head[1:] = np.where(held, hv, liquid[1:])
        new_up[1:] = np.where(held, vap_up, (cp - new_head[1:]) / z)
        liquid_dn = np.empty(n)
        liquid_dn[:-1] = new_up[1:n]
        liquid_dn[-1] = demand
        new_dn[1:] = np.where(held, vap_dn, liquid_dn)

        head, q_up, q_dn, vol = new_head, new_up, new_dn, np.concatenate(([0.0], new_vol))
        out["head"][k] = head[n]
        out["vol"][k] = vol[n]
        out["total"][k] = vol.sum()
        out["closed"][k] = np.count_nonzero(cavity & ~held & (vol_before > 0.0))
        # Elastic storage by the trapezoid rule over the reaches.
        dh = head - head0
        out["storage"][k] = storage_per_ft * (dh.sum() - 0.5 * (dh[0] + dh[-1]))
        out["inflow"][k] = q_dn[0]
        out["outflow"][k] = demand

    time = dt * np.arange(1, steps + 1)
    run = DeadEndRun(time, out["head"], out["vol"], out["total"], out["storage"],
                     out["closed"].astype(np.int64), out["inflow"],
                     out["outflow"], hv, grid)
    run.collapse_times, run.spikes = collapses(time, run.head, run.cavity_volume)
    return run


def collapses(time: np.ndarray, head: np.ndarray, volume: np.ndarray) -> tuple[list[float], list[float]]:
    """Collapse times of a cavity series and the peak head after each, up to the next opening.

    A collapse is a sample whose volume is 0 after a sample with a positive volume."""
    open_ = volume > 0.0
    ends = np.flatnonzero(open_[:-1] & ~open_[1:]) + 1
    starts = np.flatnonzero(~open_[:-1] & open_[1:]) + 1
    times, spikes = [], []
    for e in ends:
        later = starts[starts > e]
        stop = later[0] if later.size else len(head)
        times.append(float(time[e]))
        spikes.append(float(head[e:stop].max()))
    return times, spikes


if __name__ == "__main__":
    # The dead end of the tests: the 1500 GPM demand stops within the first step.
    for everywhere in (True, False):
        ref = dead_end_dvcm(demand_schedule=[(0.0, 1500.0), (0.01, 0.0)], interior_cavities=everywhere)
        g = ref.grid
        print(f"cavities {'at every section' if everywhere else 'at the dead end only'}: "
              f"{g.reaches} reaches, a {g.wave_speed:.2f} ft/s (Korteweg {g.free_wave_speed:.2f}), "
              f"f {g.friction_factor:.5f}; refill {ref.refill_time:.2f} s, spike {ref.collapse_spike:.1f} ft, "
              f"largest cavity {ref.cavity_volume.max():.3f} ft^3")
