"""A pump station protected by its pump control valve (PCV).

A pump lifts water from a suction tank through a control valve into 3000 ft of 12-inch steel main
that ends at a discharge tank 50 ft higher. A pump schedule starts the pump at 1 s and stops it at
60 s. A PCV rule sequences the pump with its valve: after the start the valve opens slowly over
10 s; at the stop the pump keeps running at full speed while the valve closes over 60 s, and only
then stops. The script runs the same start and stop twice, with and without the rule (without it
the valve simply stays open, so the pump starts and stops against an open line), prints the
pressure ranges at the valve and in the main and writes a plot. Without the rule the sudden stop
drops the valve to vapour pressure; with it the line stays well above.
"""

from __future__ import annotations

import numpy as np

import _tavro_moc as moc
from network_builder import STEEL, Network, save_plot, script_arguments, stacked_axes

DT = 0.01
DIS_HEAD = 150.0  # ft, 50 ft above the suction tank
PUMP_START, PUMP_STOP = 1.0, 60.0  # s
OPEN_TIME, CLOSE_TIME = 10.0, 60.0  # s, PCV opening and closing times


def build_solver(with_pcv: bool) -> moc.MOCSolver:
    net = Network()
    # At rest: pump stopped, no flow; the discharge side stands at the discharge tank's level.
    net.node("SUC", "Tank", head=100.0)
    net.node("PU", "Pump", design_head=100.0, design_flow=1500.0, current_speed=0.0, head=DIS_HEAD)
    # With the PCV the valve starts shut and the rule opens it; without, it stays fully open.
    net.node("V", "Valve", diameter=12.0, current_setting=0.0 if with_pcv else 100.0, head=DIS_HEAD)
    net.node("MID", "Junction", head=DIS_HEAD)
    net.node("DIS", "Tank", head=DIS_HEAD)
    for pipe_id, a, b, length in [("P1", "SUC", "PU", 200.0), ("P2", "PU", "V", 40.0),
                                  ("P3", "V", "MID", 1500.0), ("P4", "MID", "DIS", 1500.0)]:
        net.pipe(pipe_id, a, b, length=length, diameter=12.0, **STEEL)

    solver = net.solver
    solver.set_pump_schedule("PU", [(0.0, 0.0), (PUMP_START, 0.0), (PUMP_START + DT / 2, 100.0),
                                    (PUMP_STOP, 100.0), (PUMP_STOP + DT / 2, 0.0)])
    if with_pcv:
        rule = moc.ControlRuleInput()
        rule.id, rule.type = "pcv", moc.PCV
        rule.monitored_node, rule.controlled_node = "PU", "V"
        rule.threshold, rule.deadband = OPEN_TIME, CLOSE_TIME
        solver.add_control_rule(rule)
    return solver


def first_time(t: np.ndarray, mask: np.ndarray) -> float:
    return float(t[int(np.argmax(mask))]) if mask.any() else float("nan")


def main() -> None:
    parser = script_arguments(__doc__, "out/pcv_pump_station.png")
    parser.add_argument("--time", type=float, default=140.0, help="simulated time in s")
    args = parser.parse_args()

    runs = {label: build_solver(pcv).run(args.time, dt=DT) for label, pcv in (("with PCV", True),
                                                                               ("without PCV", False))}
    t = runs["with PCV"]["time"]
    before_stop = (t > PUMP_STOP - 5.0) & (t <= PUMP_STOP)
    print(f"steps: {t.size}, dt: {DT:.3f} s; pump called at {PUMP_START:.0f} s, stopped at {PUMP_STOP:.0f} s")
    for label, res in runs.items():
        p_mid = res["node_pressure"]["MID"]
        p_valve = res["node_pressure"]["V"]
        flow = res["pipe_flow_gpm"]["P4"]
        print(f"{label}:")
        print(f"  pressure at valve V:     {p_valve.min():7.2f} .. {p_valve.max():7.2f} psi "
              f"(at vapour pressure in {int(res['node_cavitation']['V'].sum())} steps)")
        print(f"  pressure mid-main MID:   {p_mid.min():7.2f} .. {p_mid.max():7.2f} psi")
        print(f"  flow before the stop:    {flow[before_stop].mean():7.1f} GPM")
    res = runs["with PCV"]
    opening, speed = res["valve_setting"]["V"], res["pump_speed"]["PU"]
    print(f"PCV: valve fully open at t = {first_time(t, opening >= 100.0):.2f} s, "
          f"shut at t = {first_time(t, (t > PUMP_STOP) & (opening <= 0.0)):.2f} s; "
          f"pump stopped at t = {first_time(t, (t > PUMP_STOP) & (speed <= 0.0)):.2f} s")

    fig, (ax1, ax2, ax3) = stacked_axes(3, 8)
    ax1.plot(t, speed, label="pump speed (PCV)")
    ax1.plot(t, opening, color="tab:orange", label="valve opening (PCV)")
    ax1.set_ylabel("%")
    ax1.legend()
    for label, res in runs.items():
        ax2.plot(t, res["node_pressure"]["MID"], label=f"pressure mid-main, {label}")
        ax3.plot(t, res["pipe_flow_gpm"]["P4"], label=f"flow into DIS, {label}")
    ax2.set_ylabel("pressure (psi)")
    ax2.legend()
    ax3.set_ylabel("flow (GPM)")
    ax3.set_xlabel("time (s)")
    ax3.legend()
    save_plot(fig, args.plot, "Pump start and stop with and without a pump control valve")


if __name__ == "__main__":
    main()
