"""Valve closure on a gravity line: the main example.

A reservoir feeds 3000 ft of 12-inch steel pipe to a valve, which discharges through a short
pipe to a fixed-pressure outlet. The valve closes from 100 % to 0 % over 3 s; the script prints
the surge at the valve and writes a plot of its head and pressure against time.
"""

from __future__ import annotations

import _tavro_moc as moc
from network_builder import STEEL, Network, hazen_williams_loss, save_plot, script_arguments, stacked_axes


def build_solver() -> moc.MOCSolver:
    net = Network()
    flow = 1500.0  # GPM
    net.node("R1", "Tank", head=250.0)
    net.node("V1", "Valve", elevation=0.0, diameter=12.0)
    # The outlet sits where the steady line losses leave the head, so the run starts steady.
    outlet = 250.0 - hazen_williams_loss(flow, 3000.0, 12.0) - hazen_williams_loss(flow, 100.0, 12.0)
    net.node("OUT", "PressureBoundary", head=outlet)
    net.pipe("P1", "R1", "V1", length=3000.0, diameter=12.0, flow_gpm=flow, **STEEL)
    net.pipe("P2", "V1", "OUT", length=100.0, diameter=12.0, flow_gpm=flow, **STEEL)
    net.solver.set_valve_schedule("V1", [(0.0, 100.0), (3.0, 0.0)])
    return net.solver


def main() -> None:
    args = script_arguments(__doc__, "out/valve_closure.png").parse_args()

    solver = build_solver()
    result = solver.run(10.0)
    t = result["time"]
    head = result["node_head"]["V1"]
    pressure = result["node_pressure"]["V1"]
    i_max, i_min = int(pressure.argmax()), int(pressure.argmin())
    print(f"steps: {t.size}, dt: {t[0]:.3f} s")
    print(f"valve V1 peak pressure:    {pressure[i_max]:8.2f} psi at t = {t[i_max]:.2f} s "
          f"(head {head[i_max]:.1f} ft)")
    print(f"valve V1 minimum pressure: {pressure[i_min]:8.2f} psi at t = {t[i_min]:.2f} s "
          f"(head {head[i_min]:.1f} ft)")
    print(f"initial pressure:          {pressure[0]:8.2f} psi; surge {pressure[i_max] - pressure[0]:.2f} psi")

    fig, (ax1, ax2) = stacked_axes(2, 6)
    ax1.plot(t, head, label="head at valve V1")
    ax1.set_ylabel("head (ft)")
    ax1.legend()
    ax2.plot(t, result["valve_setting"]["V1"], color="tab:orange", label="valve opening")
    ax2.plot(t, result["pipe_flow_gpm"]["P1"] / 15.0, color="tab:green", label="flow P1 (GPM / 15)")
    ax2.set_xlabel("time (s)")
    ax2.set_ylabel("% open")
    ax2.legend()
    save_plot(fig, args.plot, "Valve closure over 3 s")


if __name__ == "__main__":
    main()
