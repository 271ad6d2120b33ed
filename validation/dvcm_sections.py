"""A textbook discrete vapour cavity model with a cavity allowed at every computational section of
a pipe, written from the literature as an independent reference (pure Python and NumPy).

Wylie & Streeter (Fluid Transients in Systems, ch. 8), Simpson & Bergant (1994), Bergant & Simpson
(1999). A section i of the characteristic grid carries two flows: Q_u arriving from the reach
upstream and Q_d leaving into the reach downstream. The characteristics of the step give

    H = C_P - Z Q_u        (from section i-1)      C_P = H_{i-1} + Z Qd_{i-1} - R Qd_{i-1} |Qd_{i-1}|
    H = C_M + Z Q_d        (from section i+1)      C_M = H_{i+1} - Z Qu_{i+1} + R Qu_{i+1} |Qu_{i+1}|

with Z = a / (g A) and R Q|Q| the steady Darcy-Weisbach loss of one reach, taken at the foot of the
characteristic with the flow of the face it leaves from.

- A section without a cavity whose liquid head (C_P + C_M) / 2 stays at or above the vapour head
  H_v is liquid: Q_u = Q_d.
- Otherwise the head is held at H_v, each face takes the flow of its own characteristic at H_v, and
  the cavity integrates their difference, V = V_old + dt (Q_d - Q_u): the weighting psi = 1 of
  V = V_old + dt [psi (Q_d - Q_u) + (1 - psi) (Q_d - Q_u)_old], fully implicit in the new flows,
  the choice of Simpson & Bergant for its freedom from spurious oscillations. (Time-centred psi
  = 0.5 leaves an old flow difference in the balance of a cavity that closes, and its collapse
  spikes grow without bound on this line.)
- When V would fall below zero the cavity collapses within the step: V = 0 and the head is the one
  whose face flows fill exactly the volume that was left (V_old + dt (Q_d - Q_u)(H) = 0 solved for
  H), so no water is lost; that head lies between H_v and the liquid head.

The line: a reservoir at a fixed head (section 0) feeds one horizontal pipe ending in a dead end
(section N) whose demand stops; the dead end is a cavity section like the others, with the demand
as its downstream flow. The grid, the wave speed and the Darcy factor are those the solver builds
for the same pipe and time step (`pipe_grid` of validation.dvcm_reference, which follows the wall's
Korteweg wave speed and the Hazen-Williams loss of the initial flow); the start is the steady state.

Water balance: the liquid stored (g A dx / a^2 per ft of head over each reach, trapezoid rule over
the sections) less the cavity volumes changes by what the two ends let in.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np

from validation.dvcm_reference import G, GPM_TO_CFS, PSI_TO_FT, PipeGrid, pipe_grid


@dataclass
class SectionRun:
    """Series of one run, one sample per step (the state after step k at time (k + 1) dt)."""

    time: np.ndarray  # s
    dead_end_head: np.ndarray  # ft
    lowest_head: np.ndarray  # ft, the lowest head of any section
    cavity_volume: np.ndarray  # ft^3, summed over every section
    largest_cavity: np.ndarray  # ft^3, the largest one section holds
    storage: np.ndarray  # ft^3, liquid stored in the pipe relative to the start
    inflow: np.ndarray  # ft^3/s from the reservoir, end of each step
    outflow: np.ndarray  # ft^3/s taken by the demand, end of each step
    vapour_head: float
    grid: PipeGrid

    def balance_error(self) -> np.ndarray:
        """Storage less cavities, minus the net inflow through the ends (the end flows of the time
        levels, trapezoid in time), per sample."""
        q0 = self.grid.flow_cfs
        inflow = np.concatenate(([q0], self.inflow))
        outflow = np.concatenate(([q0], self.outflow))
        net_in = np.cumsum(0.5 * (inflow[1:] + inflow[:-1] - outflow[1:] - outflow[:-1])) * (self.time[1] - self.time[0])
        return self.storage - self.cavity_volume - net_in


def dead_end_sections(*, tank_head: float, length: float = 3000.0, diameter_in: float = 12.0,
                      flow_gpm: float = 1500.0, dt: float = 0.01, total_time: float = 20.0,
                      p_vapor_psi: float = -14.0, friction_factor: float | None = None,
                      **wall) -> SectionRun:
    """Run the line: the demand of `flow_gpm` at the dead end stops in the first step. A
    `friction_factor` replaces the grid's Darcy factor (0: frictionless); `wall` takes the pipe
    keywords of `pipe_grid`."""
    grid = pipe_grid(length, diameter_in, flow_gpm, dt, **wall)
    n = grid.reaches
    z = grid.wave_speed / (G * grid.area)
    dx = length / n
    f = grid.friction_factor if friction_factor is None else friction_factor
    r = f * dx / (2.0 * G * grid.diameter_ft * grid.area**2)
    hv = p_vapor_psi * PSI_TO_FT  # the pipe lies at elevation 0
    per_ft = G * grid.area * dx / grid.wave_speed**2

    v0 = grid.flow_cfs / grid.area
    head_loss = f * length / grid.diameter_ft * v0 * v0 / (2.0 * G)  # the grid's own when f is
    head = tank_head - head_loss * np.arange(n + 1) / n
    head0 = head.copy()
    qu = np.full(n + 1, grid.flow_cfs)
    qd = np.full(n + 1, grid.flow_cfs)
    vol = np.zeros(n + 1)
    demand = 0.0  # stopped from the first step on

    steps = int(math.ceil(total_time / dt - 1e-9))
    keys = ("end", "low", "vol", "big", "storage", "in")
    out = {k: np.empty(steps) for k in keys}
    for k in range(steps):
        cp = np.empty(n + 1)
        cm = np.empty(n + 1)
        cp[1:] = head[:-1] + z * qd[:-1] - r * qd[:-1] * np.abs(qd[:-1])
        cm[:-1] = head[1:] - z * qu[1:] + r * qu[1:] * np.abs(qu[1:])

        new_head = np.empty(n + 1)
        new_qu = np.empty(n + 1)
        new_qd = np.empty(n + 1)
        # Reservoir.
        new_head[0] = tank_head
        new_qu[0] = new_qd[0] = (tank_head - cm[0]) / z
        # Interior sections and the dead end: the liquid head and the face flows as functions of H.
        liquid = np.empty(n + 1)
        liquid[1:n] = 0.5 * (cp[1:n] + cm[1:n])
        liquid[n] = cp[n] - z * demand

        def faces(h: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
            up = (cp[1:] - h) / z
            down = np.empty(n)
            down[:-1] = (h[:-1] - cm[1:n]) / z
            down[-1] = demand
            return up, down

        vap = np.full(n, hv)
        vap_up, vap_down = faces(vap)
        grown = vol[1:] + dt * (vap_down - vap_up)
        cavity = (vol[1:] > 0.0) | (liquid[1:] < hv)
        held = cavity & (grown > 0.0)
        collapsing = cavity & ~held
        # A collapsing section: the head at which Q_d - Q_u = -V_old / dt. d(Q_d - Q_u)/dH is 2/Z
        # inside the pipe and 1/Z at the dead end.
        slope = np.full(n, 2.0 / z)
        slope[-1] = 1.0 / z
        # At the liquid head the faces balance, so the gain wanted is reached at liquid + gain / slope.
        fill = liquid[1:] - vol[1:] / dt / slope
        h = np.where(held, hv, np.where(collapsing, np.maximum(fill, hv), liquid[1:]))
        up, down = faces(h)
        new_head[1:] = h
        new_qu[1:] = up
        new_qd[1:] = down
        # Liquid sections carry one flow.
        liquid_interior = ~cavity[:-1]
        new_qd[1:n][liquid_interior] = new_qu[1:n][liquid_interior]
        vol = np.concatenate(([0.0], np.where(held, grown, 0.0)))
        head, qu, qd = new_head, new_qu, new_qd

        out["end"][k] = head[n]
        out["low"][k] = head.min()
        out["vol"][k] = vol.sum()
        out["big"][k] = vol.max()
        dh = head - head0
        out["storage"][k] = per_ft * (dh.sum() - 0.5 * (dh[0] + dh[-1]))
        out["in"][k] = qd[0]

    time = dt * np.arange(1, steps + 1)
    return SectionRun(time, out["end"], out["low"], out["vol"], out["big"], out["storage"], out["in"],
                      np.full(steps, demand), hv, grid)


if __name__ == "__main__":
    for tank in (60.0, 150.0, 300.0):
        run = dead_end_sections(tank_head=tank, youngs_modulus_psi=3.0e7, wall_thickness_in=0.375)
        err = np.abs(run.balance_error()).max()
        print(f"tank {tank:5.0f} ft: highest dead-end head {run.dead_end_head.max():7.1f} ft, lowest head "
              f"{run.lowest_head.min():6.2f} ft (vapour {run.vapour_head:.2f}), largest cavity "
              f"{run.largest_cavity.max():.3f} ft^3, total {run.cavity_volume.max():.3f} ft^3, "
              f"balance error {err:.2e} ft^3")
