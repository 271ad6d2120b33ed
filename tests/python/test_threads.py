"""Stepping on several threads: every result of a run is the same, bit for bit, whatever the thread
count, because each point and node is computed by the same code from the same inputs."""

from __future__ import annotations

from pathlib import Path

import numpy as np
import pytest

import _tavro_moc as moc
import tavro_moc

HILLSIDE = Path(__file__).resolve().parents[2] / "examples" / "networks" / "hillside.inp"


def _closure_run(threads: int, model: moc.CavitationModel) -> dict:
    net = tavro_moc.read_inp(HILLSIDE)
    solver = net.solver(dt=0.005)
    solver.set_valve_schedule("V-TOWN", [(0.0, 100.0), (2.0, 0.0)])
    solver.set_threads(threads)
    return solver.run(6.0, dt=0.005, cavitation_model=model)


def _assert_same(a: dict, b: dict) -> None:
    assert a.keys() == b.keys()
    np.testing.assert_array_equal(a["time"], b["time"])
    for key in a:
        if key == "time":
            continue
        assert a[key].keys() == b[key].keys(), key
        for item in a[key]:
            np.testing.assert_array_equal(a[key][item], b[key][item], err_msg=f"{key}[{item}]")


@pytest.mark.parametrize("model", [moc.LegacyClamp, moc.DVCM], ids=["clamp", "dvcm"])
def test_two_threads_give_every_result_of_one_thread(model):
    one = _closure_run(1, model)
    assert np.ptp(one["node_pressure"]["V-TOWN"]) > 50.0  # a real transient, with cavities
    _assert_same(_closure_run(2, model), one)
    _assert_same(_closure_run(3, model), one)  # more threads than cores, uneven shares


def test_thread_count_is_checked():
    solver = moc.MOCSolver()
    assert solver.get_threads() == 0
    with pytest.raises(ValueError, match=r"set_threads\(\) requires a thread count from 0 \(automatic\) to 256, got -1"):
        solver.set_threads(-1)
    solver.set_threads(2)
    assert solver.get_threads() == 2


def test_bad_thread_variable_is_refused_before_the_run(monkeypatch):
    net = tavro_moc.read_inp(HILLSIDE)
    solver = net.solver()
    monkeypatch.setenv("TAVRO_THREADS", "two")
    with pytest.raises(ValueError, match="TAVRO_THREADS must be a whole number of threads from 0 .automatic. to 256, got 'two'"):
        solver.run(0.1)
    monkeypatch.setenv("TAVRO_THREADS", "2")
    assert solver.run(0.1)["time"].size == 10
