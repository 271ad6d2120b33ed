"""Child process of the fuzz tests: plays scenarios against the module, one JSON line each.

A scenario lists the nodes, pipes and rules to add, the setter, schedule and getter calls to make
and the runs to start. The worker plays every step, records what each returned or raised, checks
every run result for non-finite samples, and writes the record back as one JSON line. It limits
its own address space first (unless TAVRO_FUZZ_NO_AS_LIMIT is set, as the sanitizer build needs),
so that a run that outgrows memory fails here and not in the test process. TAVRO_FUZZ_MODULE_DIR
puts another build of the module ahead of the installed one.
"""

from __future__ import annotations

import json
import math
import os
import resource
import sys

if os.environ.get("TAVRO_FUZZ_MODULE_DIR"):
    sys.path.insert(0, os.environ["TAVRO_FUZZ_MODULE_DIR"])

import numpy as np  # noqa: E402

import _tavro_moc as moc  # noqa: E402

ADDRESS_SPACE_HEADROOM = 1 << 30  # bytes a scenario may take beyond what the worker holds at start


def decode(x):
    """JSON form of a scenario value back to Python: {"bytes": hex} is a byte string."""
    if isinstance(x, dict) and "bytes" in x:
        return bytes.fromhex(x["bytes"])
    if isinstance(x, list):
        return [decode(v) for v in x]
    return x


def model_argument(choice):
    """run()'s cavitation_model: None, a member built from an int, or a raw object."""
    if choice is None:
        return None
    kind, value = choice
    return moc.CavitationModel(value) if kind == "enum" else value


def check_result(result: dict) -> list[str]:
    """Names of the series holding a non-finite sample or a wrong length."""
    bad = []
    steps = len(result["time"])
    if not np.all(np.isfinite(result["time"])):
        bad.append("time")
    for key, series in result.items():
        if key == "time":
            continue
        for sid, arr in series.items():
            if arr.shape != (steps,):
                bad.append(f"{key}[{sid!r}] has {arr.shape} samples for {steps} steps")
            elif arr.dtype.kind == "f" and not np.all(np.isfinite(arr)):
                bad.append(f"{key}[{sid!r}] is not finite")
    return bad


def play(scenario: dict) -> list[dict]:
    solver = moc.MOCSolver()
    log: list[dict] = []

    def attempt(op: str, fn, **info):
        entry = {"op": op, **info}
        try:
            entry["value"] = fn()
            entry["ok"] = True
        except Exception as err:  # every failure is checked by the test, type and message
            entry.update(ok=False, exc=type(err).__name__, msg=str(err))
        if isinstance(entry.get("value"), dict):
            entry["value"] = {"steps": len(entry["value"]["time"]), "bad": check_result(entry["value"])}
        elif isinstance(entry.get("value"), float) and not math.isfinite(entry["value"]):
            entry["value"] = repr(entry["value"])
        elif not isinstance(entry.get("value"), (float, int, type(None))):
            entry["value"] = repr(entry["value"])
        log.append(entry)
        return entry["ok"]

    for node in scenario["nodes"]:
        n = moc.NodeInput()
        n.id = decode(node["id"])
        if not attempt("NodeInput.type", lambda: setattr(n, "type", node["type"]), name=node["type"]):
            continue
        for field, value in node["fields"].items():
            setattr(n, field, value)
        attempt("add_node", lambda: solver.add_node(n), id=node["id"])
    for pipe in scenario["pipes"]:
        p = moc.PipeInput()
        p.id, p.from_node, p.to_node = decode(pipe["id"]), decode(pipe["from"]), decode(pipe["to"])
        for field, value in pipe["fields"].items():
            setattr(p, field, value)
        attempt("add_pipe", lambda: solver.add_pipe(p), id=pipe["id"], ends=[pipe["from"], pipe["to"]])
    for rule in scenario["rules"]:
        r = moc.ControlRuleInput()
        r.id = decode(rule["id"])
        r.type = moc.ControlType(rule["type"])
        for field, value in rule["fields"].items():
            setattr(r, field, decode(value))
        attempt("add_control_rule", lambda: solver.add_control_rule(r), id=rule["id"])
    for call in scenario["calls"]:
        op, args = call[0], [decode(a) for a in call[1:]]
        if op == "set_cavitation_model":
            attempt(op, lambda: solver.set_cavitation_model(moc.CavitationModel(args[0])), model=args[0])
        else:
            attempt(op, lambda: getattr(solver, op)(*args), id=call[1] if len(call) > 1 else None)
    for run in scenario["runs"]:
        kwargs = dict(run)
        kwargs["cavitation_model"] = model_argument(kwargs["cavitation_model"])
        attempt("run", lambda: solver.run(**kwargs), args=run)
        if log[-1]["ok"]:
            for node in scenario["nodes"]:
                for getter in ("get_node_head", "get_node_pressure", "get_node_gas_volume", "get_node_tank_flow_gpm"):
                    attempt(getter, lambda: getattr(solver, getter)(decode(node["id"])), id=node["id"], after_run=True)
    return log


def main() -> None:
    if not os.environ.get("TAVRO_FUZZ_NO_AS_LIMIT"):
        with open("/proc/self/statm") as statm:
            size = int(statm.read().split()[0]) * resource.getpagesize()
        limit = size + ADDRESS_SPACE_HEADROOM
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    out = sys.stdout
    print(json.dumps({"ready": moc.__file__}), file=out, flush=True)
    for line in sys.stdin:
        log = play(json.loads(line))
        print(json.dumps({"log": log}), file=out, flush=True)


if __name__ == "__main__":
    main()
