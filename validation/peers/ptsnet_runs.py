"""Runs the valve closures of scenarios.json in PTSNet and writes what the validation report reads.

Runs with the interpreter of .venv-peers (Python 3.9, see setup_peers.sh), never in the project's
own environment: it imports PTSNet and not tavro_moc.

    .venv-peers/bin/python validation/peers/ptsnet_runs.py [CASE ...]     # write the results files
    .venv-peers/bin/python validation/peers/ptsnet_runs.py --time CASE    # print run times as JSON

For each case it writes ptsnet_<case>.csv beside this file (time and the heads at the case's nodes,
in m, thinned to about 2,000 rows) and records in ptsnet_runs.json the versions, the grid PTSNet
chose and, from every step, each node's highest and lowest head.
"""

import argparse
import datetime
import json
import math
import os
import platform
import resource
import shutil
import sys
import tempfile
import time
import warnings

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
NETWORKS = os.path.join(os.path.dirname(HERE), "networks")
SCENARIOS = os.path.join(HERE, "scenarios.json")
METADATA = os.path.join(HERE, "ptsnet_runs.json")
ROWS = 2000


def scenarios():
    with open(SCENARIOS) as f:
        return json.load(f)


def simulation(case, name, save_results=False):
    """A PTSNETSimulation of one case with its valve operation defined, ready to run."""
    from ptsnet.simulation.sim import PTSNETSimulation

    sc = scenarios()
    settings = {
        "time_step": case["dt"],
        "duration": case["duration"],
        "default_wave_speed": sc["wave_speed_m_s"],
        "wave_speed_method": case["ptsnet_wave_speed_method"],
        "save_results": save_results,
        "show_progress": False,
    }
    # PTSNet's EPANET run writes its report beside the input: give it a copy in the scratch folder.
    inp = os.path.join(os.getcwd(), case["inp"])
    if not os.path.exists(inp):
        shutil.copyfile(os.path.join(NETWORKS, case["inp"]), inp)
    sim = PTSNETSimulation(workspace_name=name, inpfile=inp, settings=settings)
    sim.define_valve_operation(case["valve"], initial_setting=1, final_setting=0,
                               start_time=sc["closure_start_s"], end_time=sc["closure_end_s"])
    return sim


def in_scratch_folder():
    """PTSNet writes a workspaces/ folder into the working directory: keep it out of the tree."""
    os.chdir(tempfile.mkdtemp(prefix="ptsnet-"))


def versions():
    from importlib.metadata import version

    return {"ptsnet": version("ptsnet"), "wntr": version("wntr"), "numpy": version("numpy"),
            "numba": version("numba"), "python": platform.python_version()}


def write_case(key, case):
    sim = simulation(case, "validation_" + key)
    started = time.perf_counter()
    sim.run()
    elapsed = time.perf_counter() - started
    t = np.asarray(sim["time"], dtype=float)
    heads = sim["node"].head
    series = np.array([np.asarray(heads[n], dtype=float) for n in case["nodes"]])
    every = max(1, int(math.ceil(t.size / ROWS)))
    keep = np.arange(0, t.size, every)
    path = os.path.join(HERE, "ptsnet_%s.csv" % key)
    with open(path, "w") as f:
        f.write("time_s," + ",".join(case["nodes"]) + "\n")
        for i in keep:
            f.write("%.6f," % t[i] + ",".join("%.4f" % h for h in series[:, i]) + "\n")
    peak = series.argmax(axis=1)
    return {
        "network": case["inp"], "valve": case["valve"], "dt_asked": case["dt"],
        "dt_used": float(sim.settings.time_step), "steps": int(t.size), "points": int(sim.num_points),
        "duration": case["duration"], "wave_speed_method": case["ptsnet_wave_speed_method"],
        "run_seconds": round(elapsed, 2), "csv": os.path.basename(path), "csv_every": every,
        "nodes": {n: {"max": float(series[k].max()), "time_of_max": float(t[peak[k]]),
                      "min": float(series[k].min())} for k, n in enumerate(case["nodes"])},
    }


def time_case(key, case, repeats):
    """Wall time of sim.run() (the first step's set-up, every step and its recording), best of
    `repeats`, after a short run of TNET3 that compiles PTSNet's kernels; the steady state and the
    grid (the simulation's constructor) are left out, as read_inp is on the other side."""
    warm = dict(scenarios()["cases"]["tnet3"])
    warm["duration"] = 20 * warm["dt"]
    simulation(warm, "bench_warm").run()
    best = math.inf
    for k in range(repeats):
        sim = simulation(case, "bench_%s_%d" % (key, k))
        started = time.perf_counter()
        sim.run()
        best = min(best, time.perf_counter() - started)
        points, steps = int(sim.num_points), int(sim.settings.time_steps)
        del sim
    peak_gb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1e6
    return {"case": key, "seconds": best, "points": points, "steps": steps, "peak_memory_gb": peak_gb,
            "versions": versions()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("cases", nargs="*", help="cases of scenarios.json (default: all)")
    parser.add_argument("--time", metavar="CASE", help="print the run time of one case as JSON instead")
    parser.add_argument("--repeats", type=int, default=2, help="timed runs with --time (best is kept)")
    parser.add_argument("--duration", type=float, help="override the case's duration (s)")
    args = parser.parse_args()
    warnings.simplefilter("ignore")
    sc = scenarios()
    in_scratch_folder()
    if args.time:
        case = dict(sc["cases"][args.time])
        if args.duration:
            case["duration"] = args.duration
        print(json.dumps(time_case(args.time, case, args.repeats)))
        return 0
    keys = args.cases or list(sc["cases"])
    unknown = [k for k in keys if k not in sc["cases"]]
    if unknown:
        parser.error("unknown cases: %s (scenarios.json has %s)" % (", ".join(unknown), ", ".join(sc["cases"])))
    meta = {"cases": {}}
    if os.path.exists(METADATA):
        with open(METADATA) as f:
            meta = json.load(f)
    for key in keys:
        case = dict(sc["cases"][key])
        if args.duration:
            case["duration"] = args.duration
        print("PTSNet: %s (%s, %s closed from %g to %g s, dt %g s, %g s) ..."
              % (key, case["inp"], case["valve"], sc["closure_start_s"], sc["closure_end_s"], case["dt"],
                 case["duration"]), flush=True)
        meta["cases"][key] = write_case(key, case)
        print("  %s" % json.dumps(meta["cases"][key]["nodes"][case["nodes"][0]]), flush=True)
        # Kept after every case, so that an interrupted run leaves what it finished.
        meta["versions"] = versions()
        meta["wave_speed_m_s"] = sc["wave_speed_m_s"]
        meta["written"] = datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")
        meta["command"] = "validation/peers/run_peers.sh"
        with open(METADATA, "w") as f:
            json.dump(meta, f, indent=1, sort_keys=True)
            f.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
