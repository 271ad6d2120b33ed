"""Valve closure on a gravity line: the main example.

A reservoir feeds 3000 ft of 12-inch steel pipe to a valve, which discharges through a short
pipe to a fixed-pressure outlet. The valve closes from 100 % to 0 % over 3 s; the script prints
the surge at the valve and writes a plot of its head and pressure against time.
"""

from __future__ import annotations

import argparse
import pathlib

import _tavro_moc as moc


def hazen_williams_loss(flow_gpm: float, length_ft: float, diameter_in: float, c: float = 120.0) -> float:
    """Steady friction loss in ft, the formula the solver uses to set up its start profile."""
    return flow_gpm**1.852 * length_ft * 10.44 / (c**1.852 * diameter_in**4.871)


def build_solver() -> moc.MOCSolver:
    solver = moc.MOCSolver()

    def node(node_id: str, kind: str, **fields: float) -> None:
        n = moc.NodeInput()
        n.id, n.type = node_id, kind
        for name, value in fields.items():
            setattr(n, name, value)
        solver.add_node(n)

    def pipe(pipe_id: str, a: str, b: str, **fields: float) -> None:
        p = moc.PipeInput()
        p.id, p.from_node, p.to_node = pipe_id, a, b
        for name, value in fields.items():
            setattr(p, name, value)
        solver.add_pipe(p)

    flow = 1500.0  # GPM
    node("R1", "Tank", head=250.0)
    node("V1", "Valve", elevation=0.0, diameter=12.0)
    # The outlet sits where the steady line losses leave the head, so the run starts steady.
    outlet = 250.0 - hazen_williams_loss(flow, 3000.0, 12.0) - hazen_williams_loss(flow, 100.0, 12.0)
    node("OUT", "PressureBoundary", head=outlet)
    pipe("P1", "R1", "V1", length=3000.0, diameter=12.0, flow_gpm=flow,
         youngs_modulus=30e6, wall_thickness=0.375)
    pipe("P2", "V1", "OUT", length=100.0, diameter=12.0, flow_gpm=flow,
         youngs_modulus=30e6, wall_thickness=0.375)
    solver.set_valve_schedule("V1", [(0.0, 100.0), (3.0, 0.0)])
    return solver


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--plot", default="out/valve_closure.png", help="where to write the PNG")
    args = parser.parse_args()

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

    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    out = pathlib.Path(args.plot)
    out.parent.mkdir(parents=True, exist_ok=True)
    fig, (ax1, ax2) = plt.subplots(2, 1, sharex=True, figsize=(8, 6))
    ax1.plot(t, head, label="head at valve V1")
    ax1.set_ylabel("head (ft)")
    ax1.legend()
    ax2.plot(t, result["valve_setting"]["V1"], color="tab:orange", label="valve opening")
    ax2.plot(t, result["pipe_flow_gpm"]["P1"] / 15.0, color="tab:green", label="flow P1 (GPM / 15)")
    ax2.set_xlabel("time (s)")
    ax2.set_ylabel("% open")
    ax2.legend()
    fig.suptitle("Valve closure over 3 s")
    fig.tight_layout()
    fig.savefig(out, dpi=100)
    print(f"plot written to {out}")


if __name__ == "__main__":
    main()
