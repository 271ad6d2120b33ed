"""A run in the company of other threads and of signals: it releases the interpreter lock while it
steps, stops on Ctrl-C within a second, refuses a second thread, and two solvers run side by side."""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest

from network import Net

TESTS = Path(__file__).parent


def long_line(net: Net, length: float = 200000.0) -> Net:
    """One long line (50,000 points at dt 0.001) whose valve closes: a run of seconds, not minutes."""
    net.node("R", "Tank", head=300.0)
    net.node("V", "Valve", diameter=12.0, head=250.0)
    net.node("OUT", "PressureBoundary", head=249.0)
    net.pipe("P", "R", "V", length=length, diameter=12.0, flow_gpm=500.0)
    net.pipe("Q", "V", "OUT", length=40.0, diameter=12.0, flow_gpm=500.0)
    net.solver.set_valve_schedule("V", [(0.0, 100.0), (0.5, 0.0)])
    net.solver.set_threads(1)
    return net


def test_another_thread_keeps_running_while_a_run_steps(net):
    long_line(net)
    ticks = 0
    stop = threading.Event()

    def ticker() -> None:
        nonlocal ticks
        while not stop.is_set():
            ticks += 1
            time.sleep(0.001)

    thread = threading.Thread(target=ticker)
    thread.start()
    # How often the ticker gets to run on this machine as it is now, with the lock free.
    time.sleep(0.5)
    free_rate = ticks / 0.5
    ticks = 0
    started = time.perf_counter()
    net.run(6.0, dt=0.001, record_nodes=["V"])
    elapsed = time.perf_counter() - started
    stop.set()
    thread.join()
    # A run holding the lock would allow next to none; a run that frees it, about the free rate.
    assert elapsed > 0.3
    assert ticks > 0.3 * free_rate * elapsed


def test_a_solver_refuses_a_second_thread_while_it_runs(net):
    long_line(net)
    errors: list[str] = []

    def meddle() -> None:
        time.sleep(0.1)
        for call in (lambda: net.solver.get_node_head("V"), lambda: net.solver.run(0.1),
                     lambda: net.solver.set_valve_setting("V", 50.0)):
            try:
                call()
            except RuntimeError as err:
                errors.append(str(err))

    thread = threading.Thread(target=meddle)
    thread.start()
    net.run(6.0, dt=0.001, record_nodes=["V"])
    thread.join()
    assert errors == [
        "get_node_head() cannot be used while this solver runs in another thread",
        "run() cannot be used while this solver runs in another thread",
        "set_valve_setting() cannot be used while this solver runs in another thread",
    ]
    assert net.solver.get_node_head("V") > 0.0  # and afterwards it answers


def test_two_solvers_in_two_threads_give_what_they_give_one_after_another():
    nets = [long_line(Net(), 20000.0), long_line(Net(), 30000.0)]
    alone = [n.run(2.0, dt=0.001) for n in nets]
    together: list[dict] = [{}, {}]

    def run(i: int) -> None:
        together[i] = nets[i].run(2.0, dt=0.001)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for a, b in zip(alone, together):
        for key in ("node_head", "pipe_flow_gpm", "valve_setting"):
            for item in a[key]:
                np.testing.assert_array_equal(a[key][item], b[key][item])


# The child installs Python's own Ctrl-C handler before it says it is ready: a shell that starts the
# suite as a background job hands its children SIGINT ignored, and Python then installs none.
CHILD = """
import json, signal, sys, time
signal.signal(signal.SIGINT, signal.default_int_handler)
sys.path.insert(0, {tests!r})
from network import Net
from test_run_control import long_line
net = long_line(Net(), 400000.0)
print("ready", flush=True)
started = time.perf_counter()
try:
    net.run(60.0, dt=0.001, record_nodes=["V"])
    out = {{"interrupted": False}}
except KeyboardInterrupt:
    out = {{"interrupted": True, "at": time.perf_counter()}}
out["after"] = len(net.run(0.01, dt=0.001)["time"])
print(json.dumps(out), flush=True)
"""


@pytest.mark.skipif(sys.platform == "win32", reason="signals are POSIX here")
def test_ctrl_c_stops_a_long_run_within_a_second_and_leaves_the_solver_usable():
    with subprocess.Popen([sys.executable, "-c", CHILD.format(tests=str(TESTS))], stdout=subprocess.PIPE,
                          text=True, env={**os.environ, "MPLBACKEND": "Agg"}) as child:
        try:
            assert child.stdout is not None
            assert child.stdout.readline().strip() == "ready"
            time.sleep(1.0)  # well into the run
            sent = time.perf_counter()
            child.send_signal(signal.SIGINT)
            out = json.loads(child.stdout.readline())
            child.wait(timeout=30)
        finally:
            child.kill()
    assert out["interrupted"]
    assert out["at"] - sent < 1.0
    assert out["after"] == 10
