"""The main job: the hillside network of examples/networks/hillside.inp, read at EPANET's
steady state, through a pump trip and a closure of the town's inlet valve. Prints the worst
pressures of each and writes the HGL envelopes along the main to a PNG."""

from __future__ import annotations

import argparse
import pathlib

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt

import tavro_moc

HERE = pathlib.Path(__file__).parent / "networks"


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--plot", default="out/hillside_envelope.png", help="where to write the PNG")
    parser.add_argument("--dt", type=float, default=None,
                        help="time step, s (default: chosen from the network, which keeps every wave speed within 15 %%)")
    args = parser.parse_args()

    fig, axes = plt.subplots(2, 1, figsize=(10, 9), sharex=True)
    for ax, (title, scenario) in zip(axes, [("pump trip", "pump_trip.toml"),
                                            ("closure of V-TOWN in 4 s", "valve_closure.toml")]):
        net = tavro_moc.read_inp(HERE / "hillside.inp", standpipes=["SURGE"])
        tavro_moc.load_scenario(HERE / scenario).apply(net)
        results = net.run(30.0, args.dt)
        print(f"== {title}")
        print(results.summary(3))
        results.plot_envelope(net.path("SUMP", "TOWN-END"), ax)
        ax.set_title(f"hillside: {title}")
    axes[0].set_xlabel("")
    out = pathlib.Path(args.plot)
    out.parent.mkdir(parents=True, exist_ok=True)
    fig.tight_layout()
    fig.savefig(out, dpi=100)
    print(f"plot written to {out}")


if __name__ == "__main__":
    main()
