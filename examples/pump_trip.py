"""Pump trip on a rising main.

A low tank feeds a short suction pipe to a pump, which lifts the water through a 6000 ft steel
rising main to a high tank. The line starts steady at the pump's design point; at t = 0 the motor
loses power and the pump runs down on its inertia. The script prints the lowest and highest
head at the pump discharge and the time at which the flow in the main reverses, and writes a
plot of the head, the flows and the pump speed against time.
"""

from __future__ import annotations

import numpy as np

import _tavro_moc as moc
from network_builder import STEEL, Network, hazen_williams_loss, save_plot, script_arguments, stacked_axes

FLOW = 1200.0  # GPM, the steady operating point
LOW_TANK = 30.0  # ft
HIGH_TANK = 400.0  # ft


def build_solver() -> tuple[moc.MOCSolver, float]:
    net = Network()
    # The pump's design point is the steady operating point: its head is the lift between the
    # tanks plus the friction of the suction pipe and the main, so the line starts steady.
    suction = LOW_TANK - hazen_williams_loss(FLOW, 100.0, 14.0)
    discharge = HIGH_TANK + hazen_williams_loss(FLOW, 6000.0, 14.0)
    net.node("LOW", "Tank", head=LOW_TANK)
    # Power is lost at t = 0; the rotor (WR^2 in lb*ft^2) keeps the pump turning for a while.
    net.node("PUMP", "Pump", design_head=discharge - suction, design_flow=FLOW, efficiency=0.8,
             speed_rpm=1750.0, inertia_wr2=40.0, has_power=False)
    # A junction just past the pump, so the run records the discharge head.
    net.node("DIS", "Junction", head=discharge)
    net.node("HIGH", "Tank", head=HIGH_TANK)
    net.pipe("SUCTION", "LOW", "PUMP", length=100.0, diameter=14.0, flow_gpm=FLOW, **STEEL)
    # A smooth spool with negligible friction keeps the discharge junction on the steady profile.
    net.pipe("SPOOL", "PUMP", "DIS", length=40.0, diameter=14.0, flow_gpm=FLOW, roughness=1e4, **STEEL)
    net.pipe("MAIN", "DIS", "HIGH", length=6000.0, diameter=14.0, flow_gpm=FLOW, **STEEL)
    return net.solver, discharge


def main() -> None:
    args = script_arguments(__doc__, "out/pump_trip.png").parse_args()

    solver, steady_head = build_solver()
    result = solver.run(20.0)
    t = result["time"]
    head = result["node_head"]["DIS"]
    flow = result["pipe_flow_gpm"]["MAIN"]
    speed = result["pump_speed"]["PUMP"]
    i_min, i_max = int(head.argmin()), int(head.argmax())
    print(f"steps: {t.size}, dt: {t[0]:.3f} s")
    print(f"steady discharge head:   {steady_head:8.1f} ft")
    print(f"minimum discharge head:  {head[i_min]:8.1f} ft at t = {t[i_min]:.2f} s "
          f"(down-surge {steady_head - head[i_min]:.1f} ft)")
    print(f"maximum discharge head:  {head[i_max]:8.1f} ft at t = {t[i_max]:.2f} s")
    reversed_ = np.flatnonzero(flow < 0.0)
    if reversed_.size:
        i_rev = int(reversed_[0])
        print(f"flow in the main reverses at t = {t[i_rev]:.2f} s (pump speed {speed[i_rev]:.1f} %)")
    else:
        print("flow in the main does not reverse")

    fig, (ax1, ax2, ax3) = stacked_axes(3, 8)
    ax1.plot(t, head, label="head at pump discharge")
    ax1.axhline(steady_head, color="grey", linestyle=":", label="steady head")
    ax1.set_ylabel("head (ft)")
    ax1.legend()
    ax2.plot(t, flow, color="tab:green", label="flow in the main")
    ax2.plot(t, result["pipe_flow_gpm"]["SUCTION"], color="tab:olive", label="flow in the suction pipe")
    ax2.axhline(0.0, color="grey", linewidth=0.8)
    ax2.set_ylabel("flow (GPM)")
    ax2.legend()
    ax3.plot(t, speed, color="tab:red", label="pump speed")
    ax3.set_xlabel("time (s)")
    ax3.set_ylabel("% of rated")
    ax3.legend()
    save_plot(fig, args.plot, "Pump trip with run-down on inertia")


if __name__ == "__main__":
    main()
