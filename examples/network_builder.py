"""What the example scripts share: a solver with terse node and pipe builders, the steady
Hazen-Williams loss that sets up a steady start, and the command line and plot file of a script."""

from __future__ import annotations

import argparse
import pathlib

import _tavro_moc as moc

# Wall of a steel pipe: Young's modulus in psi, thickness in inches.
STEEL = {"youngs_modulus": 30e6, "wall_thickness": 0.375}


def hazen_williams_loss(flow_gpm: float, length_ft: float, diameter_in: float, c: float = 120.0) -> float:
    """Steady friction loss in ft, the formula the solver uses to set up its start profile."""
    return flow_gpm**1.852 * length_ft * 10.44 / (c**1.852 * diameter_in**4.871)


class Network:
    """A MOCSolver with builders that take a record's fields as keywords."""

    def __init__(self) -> None:
        self.solver = moc.MOCSolver()

    def node(self, node_id: str, kind: str, **fields: float) -> None:
        n = moc.NodeInput()
        n.id, n.type = node_id, kind
        for name, value in fields.items():
            setattr(n, name, value)
        self.solver.add_node(n)

    def pipe(self, pipe_id: str, a: str, b: str, **fields: float) -> None:
        p = moc.PipeInput()
        p.id, p.from_node, p.to_node = pipe_id, a, b
        for name, value in fields.items():
            setattr(p, name, value)
        self.solver.add_pipe(p)


def script_arguments(doc: str | None, plot: str) -> argparse.ArgumentParser:
    """The command line of an example: its description and where to write its plot."""
    parser = argparse.ArgumentParser(description=doc)
    parser.add_argument("--plot", default=plot, help="where to write the PNG")
    return parser


def stacked_axes(rows: int, height: float):
    """A figure of `rows` plots over one shared time axis, drawn without a display."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt.subplots(rows, 1, sharex=True, figsize=(8, height))


def save_plot(fig, path: str, title: str) -> None:
    """Titles the figure, writes it as a PNG (making its folder) and says where."""
    out = pathlib.Path(path)
    out.parent.mkdir(parents=True, exist_ok=True)
    fig.suptitle(title)
    fig.tight_layout()
    fig.savefig(out, dpi=100)
    print(f"plot written to {out}")
