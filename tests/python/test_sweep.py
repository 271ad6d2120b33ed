"""Sweeps over Dask: the same answer as running the scenarios one after another in this process, on
a local cluster, on a cluster reached by its address, and after a worker is lost mid-sweep."""

from __future__ import annotations

import subprocess
import sys
import threading
import time
import warnings
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd
import pytest

import tavro_moc
from dask_cluster import dask_processes, refused_address, returns_within, silent_listener
from tavro_moc.scenario import ScenarioError
from tavro_moc.sweep import (SUMMARY_COLUMNS, apply_scenario, check_scenarios, closure_grid, every_pump_trip,
                             run_scenario, sweep)

ROOT = Path(__file__).parents[2]
HILLSIDE = ROOT / "examples" / "networks" / "hillside.inp"


@pytest.fixture(scope="module")
def hillside() -> tavro_moc.Network:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", tavro_moc.ConversionWarning)
        return tavro_moc.read_inp(HILLSIDE, standpipes=["SURGE"])


def reference(net: tavro_moc.Network, scenarios: list[dict[str, Any]], duration: float,
              dt: float) -> tuple[pd.DataFrame, pd.DataFrame]:
    """Summary and design envelope of the scenarios run one after another in this process, from
    the Results DataFrames of each run."""
    rows, best_max, best_min = {}, {}, {}
    for sc in scenarios:
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", tavro_moc.InertiaWarning)  # trips as a sweep runs them
                results = apply_scenario(net, sc).run(duration, dt)
        except (ValueError, RuntimeError) as err:
            rows[sc["name"]] = {"error": str(err)}
            continue
        p = results.pressure
        highest, lowest = p.max(), p.min()
        hi, lo = highest.idxmax(), lowest.idxmin()
        rows[sc["name"]] = {"max_pressure": highest[hi], "max_pressure_node": hi,
                            "max_pressure_time": p[hi].idxmax(), "min_pressure": lowest[lo],
                            "min_pressure_node": lo, "min_pressure_time": p[lo].idxmin(),
                            "cavitating_nodes": int((results.cavitation.max() > 0).sum()), "error": None}
        for node in p.columns:
            if node not in best_max or highest[node] > best_max[node][0]:
                best_max[node] = (highest[node], sc["name"], p[node].idxmax())
            if node not in best_min or lowest[node] < best_min[node][0]:
                best_min[node] = (lowest[node], sc["name"], p[node].idxmin())
    summary = pd.DataFrame.from_dict(rows, orient="index")
    envelope = pd.DataFrame({
        "max_pressure": {k: v[0] for k, v in best_max.items()},
        "max_scenario": {k: v[1] for k, v in best_max.items()},
        "max_time": {k: v[2] for k, v in best_max.items()},
        "min_pressure": {k: v[0] for k, v in best_min.items()},
        "min_scenario": {k: v[1] for k, v in best_min.items()},
        "min_time": {k: v[2] for k, v in best_min.items()},
    })
    return summary, envelope


def assert_same_answer(result: tavro_moc.SweepResult, summary: pd.DataFrame, envelope: pd.DataFrame) -> None:
    """Bit for bit: every value of the sweep's summary and envelope equals the reference's."""
    assert list(result.summary.index) == list(summary.index)
    ok = summary["error"].isna()
    for column in result.summary.columns.drop(["error", "warnings"]):
        got, want = result.summary.loc[ok, column], summary.loc[ok, column]
        assert got.tolist() == want.tolist(), column
    assert result.summary.loc[ok, "error"].isna().all()
    assert result.summary.loc[~ok, "error"].notna().all()
    pd.testing.assert_frame_equal(result.envelope, envelope.loc[result.envelope.index], check_exact=True,
                                  check_names=False, check_dtype=False)


def scenarios_with_failures(net: tavro_moc.Network) -> list[dict[str, Any]]:
    return [
        *every_pump_trip(net, inertia_wr2=50.0),
        *closure_grid("V-TOWN", [2.0, 4.0], [0.9, 1.1], start=1.0),
        {"name": "summer", "demand_factor": 1.3, "valve_closures": {"V-TOWN": (1.0, 3.0)}},
        {"name": "unknown pump", "power_off": {"NOPE": 0.0}},
        {"name": "unstable pump", "fields": {"PU1": {"design_flow": 1e-300}}, "power_off": {"PU1": 0.0}},
        {"name": "town demand", "demand_schedules": {"VIL4": [(0.0, 30.0), (0.5, 300.0)]},
         "head_schedules": {"TOWER": [(0.0, 420.0), (2.0, 410.0)]}},
    ]


@pytest.fixture(scope="module")
def local_sweep(hillside: tavro_moc.Network) -> tuple[tavro_moc.SweepResult, list[dict[str, Any]]]:
    scenarios = scenarios_with_failures(hillside)
    return sweep(hillside, scenarios, duration=6.0, dt=0.01, workers=2, keep="envelopes"), scenarios


def test_a_sweep_on_a_local_cluster_equals_the_runs_one_after_another_bit_for_bit(hillside, local_sweep):
    result, scenarios = local_sweep
    assert_same_answer(result, *reference(hillside, scenarios, 6.0, 0.01))
    # Each scenario's own envelope is kept, and the design envelope is their per-node extreme.
    own = result.envelopes
    assert own.index.get_level_values("scenario").unique().tolist() == result.summary.dropna(
        subset=["max_pressure"]).index.tolist()
    np.testing.assert_array_equal(own["max"].groupby(level="node").max().loc[result.envelope.index],
                                  result.envelope["max_pressure"])
    # The parameter changes reach the run: faster waves, a higher surge.
    rows = result.summary["max_pressure"]
    assert rows["close V-TOWN in 2 s, waves x1.1"] > rows["close V-TOWN in 2 s, waves x0.9"]


def test_a_failing_scenario_is_reported_in_its_row_while_the_others_complete(local_sweep):
    result, scenarios = local_sweep
    failed = result.failed["error"]
    assert failed.index.tolist() == ["unknown pump", "unstable pump"]
    assert failed["unknown pump"].startswith("scenario 'unknown pump', key 'power_off': ")
    assert "'NOPE'" in failed["unknown pump"]
    assert failed["unstable pump"].startswith("scenario 'unstable pump': RuntimeError: ")
    # What a scenario's run warned of lands in its row, each message once, even where it failed.
    told = result.summary["warnings"]
    assert "InertiaWarning: run(): pump 'PU1' trips at 0 s with no inertia" in told["unstable pump"]
    assert told.dropna().str.count("DiscretisationWarning").max() == 1
    assert result.failed["max_pressure"].isna().all()
    assert result.summary.drop(failed.index)["max_pressure"].notna().all()
    assert not set(result.envelope["max_scenario"]) & set(failed.index)
    # Severity puts the failed last and the worst first.
    worst = result.by_severity("max")
    assert worst.index[0] == result.summary["max_pressure"].idxmax()
    assert worst.index[-2:].tolist() == ["unknown pump", "unstable pump"]
    most = result.by_severity("cavitation")
    assert most["cavitating_nodes"].iloc[0] == result.summary["cavitating_nodes"].max()
    with pytest.raises(ValueError, match="by_severity\\(\\) takes 'max', 'min' or 'cavitation', got 'worst'"):
        result.by_severity("worst")


@pytest.mark.parametrize(
    ("scenarios", "message"),
    [
        ([{"name": "a"}, {"name": "a"}], "scenario 'a', key 'name': used by scenarios #1 and #2"),
        ([{"valve_schedules": {}}], "scenario #1, key 'name': needs a non-empty str"),
        ([{"name": "a", "wave_speed_facter": 1.1}], "scenario 'a', key 'wave_speed_facter': unknown key "
                                                    "(did you mean 'wave_speed_factor'?)"),
        ([{"name": "a", "wave_speed_factor": 0.0}], "scenario 'a', key 'wave_speed_factor': needs a positive"),
        ([{"name": "a", "demand_factor": float("nan")}], "scenario 'a', key 'demand_factor': needs a finite"),
        ([{"name": "a", "valve_schedules": {"V": [(0.0, "x")]}}],
         "scenario 'a', key 'valve_schedules', id 'V': needs a finite number, got 'x'"),
        ([{"name": "a", "valve_closures": {"V": (3.0, 1.0)}}], "scenario 'a', key 'valve_closures', id 'V': "
                                                               "needs 0 <= start < end"),
        ([{"name": "a", "fields": {"P": 3}}], "scenario 'a', key 'fields', id 'P': needs a dict of field names"),
        ({"name": "a"}, "sweep() needs a list of scenario dicts, got dict"),
    ],
    ids=["duplicate_name", "no_name", "unknown_key", "zero_factor", "nan_factor", "text_in_schedule",
         "closure_backwards", "fields_not_a_dict", "not_a_list"],
)
def test_scenario_errors_name_the_scenario_and_the_key(scenarios, message):
    with pytest.raises(ScenarioError) as err:
        check_scenarios(scenarios)
    assert message in str(err.value)


def test_scenario_values_the_network_refuses_name_the_scenario_and_the_key(hillside):
    cases = [
        ({"fields": {"PU1": {"inertia": 5.0}}}, "key 'fields': set() got an unknown field 'inertia'"),
        ({"fields": {"RM1": {"length": -1.0}}}, "key 'fields': set_pipe() needs a positive length"),
        ({"valve_closures": {"PU1": (1.0, 2.0)}}, "key 'valve_closures': needs the id of a Valve"),
        ({"pump_schedules": {"PU1": [(1.0, 50.0), (0.5, 0.0)]}}, "key 'pump_schedules': set_pump_schedule() "
                                                                 "needs strictly increasing times"),
    ]
    for changes, message in cases:
        with pytest.raises(ScenarioError) as err:
            apply_scenario(hillside, {"name": "s", **changes})
        assert str(err.value).startswith("scenario 's', ") and message in str(err.value), str(err.value)
    keyword_net = tavro_moc.Network.from_dict({**hillside.to_dict(), "source": None})
    with pytest.raises(ScenarioError, match="key 'demand_factor': needs a network read from an EPANET file"):
        apply_scenario(keyword_net, {"name": "s", "demand_factor": 1.2})
    changed = tavro_moc.Network.from_dict(hillside.to_dict())
    changed.set("PU1", inertia_wr2=10.0)
    with pytest.raises(ScenarioError, match="needs a network whose nodes, pipes and rules are as read_inp read"):
        apply_scenario(changed, {"name": "s", "demand_factor": 1.2})


def test_demand_factor_starts_from_the_steady_state_at_the_scaled_demands(hillside):
    summer = apply_scenario(hillside, {"name": "summer", "demand_factor": 1.3})

    def demand(net: tavro_moc.Network) -> float:
        return sum(n.number("demand") for n in net.nodes.values() if n.kind == "Junction")

    assert demand(summer) == pytest.approx(1.3 * demand(hillside), rel=1e-6)  # EPANET reports in single precision
    # Nothing operated: the network stays at its new steady state.
    head = summer.run(2.0, 0.01).head
    assert (head.iloc[-1] - head.iloc[0]).abs().max() < 0.5


def test_helpers_build_every_pump_trip_and_the_closure_time_by_wave_speed_grid(hillside):
    trips = every_pump_trip(hillside, at=1.0, inertia_wr2=40.0, base={"name": "x", "wave_speed_factor": 0.9})
    assert trips == [{"name": "trip PU1", "wave_speed_factor": 0.9, "power_off": {"PU1": 1.0},
                      "fields": {"PU1": {"inertia_wr2": 40.0}}}]
    grid = closure_grid("V", [2.0, 8.0], [0.9, 1.0, 1.1], start=1.0)
    assert [g["name"] for g in grid][:3] == ["close V in 2 s, waves x0.9", "close V in 2 s, waves x1",
                                             "close V in 2 s, waves x1.1"]
    assert len(grid) == 6 and grid[-1]["valve_closures"] == {"V": (1.0, 9.0)}
    with pytest.raises(ValueError, match="every_pump_trip\\(\\) found no Pump"):
        every_pump_trip(tavro_moc.Network())


@pytest.mark.parametrize("keep", ["summary", "results"])
def test_a_scenario_read_from_the_solvers_envelopes_gives_the_figures_of_its_recorded_series(hillside, keep,
                                                                                            tmp_path):
    # A light pump trips and the line cavitates: extremes, their times and the cavitating nodes.
    (sc,) = every_pump_trip(hillside, inertia_wr2=5.0)
    outcome = run_scenario(hillside, sc, duration=4.0, dt=0.01, keep=keep, out=tmp_path)
    summary, envelope = reference(hillside, [sc], 4.0, 0.01)
    figures = [c for c in SUMMARY_COLUMNS if c != "warnings"]
    assert tuple(getattr(outcome, c) for c in figures) == tuple(summary.iloc[0][figures])
    assert outcome.cavitating_nodes > 0
    own = pd.DataFrame(outcome.envelope.T, index=list(hillside.nodes), columns=["max", "t_max", "min", "t_min"])
    np.testing.assert_array_equal(own[["max", "t_max", "min", "t_min"]].to_numpy(),
                                  envelope.loc[own.index, ["max_pressure", "max_time", "min_pressure",
                                                           "min_time"]].to_numpy(dtype=float))
    assert (outcome.file is not None) == (keep == "results")


def test_a_script_that_sweeps_without_a_main_guard_is_told_so_in_one_line(tmp_path):
    script = tmp_path / "unguarded.py"
    script.write_text("import tavro_moc\n"
                      f"net = tavro_moc.read_inp({str(HILLSIDE)!r})\n"
                      "tavro_moc.sweep(net, tavro_moc.every_pump_trip(net), duration=1.0, workers=1)\n")
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120)
    assert done.returncode != 0
    last = done.stderr.strip().splitlines()[-1]
    assert last.startswith("RuntimeError: sweep() starts worker processes") and "if __name__ ==" in last
    assert "Nanny" not in done.stderr and len(done.stderr.splitlines()) < 20


# --- clusters of separate processes -------------------------------------------------------------------


def test_a_sweep_through_a_scheduler_address_keeps_each_scenarios_series_as_parquet(hillside, tmp_path, capsys):
    scenarios = [*every_pump_trip(hillside, inertia_wr2=50.0), *closure_grid("V-TOWN", [2.0, 5.0], start=1.0)]
    with dask_processes(tmp_path, 2) as (address, _):
        result = sweep(hillside, scenarios, duration=4.0, dt=0.01, client=address, keep="results",
                       out=tmp_path / "series", progress=True)
    assert "100% Completed" in capsys.readouterr().out
    assert_same_answer(result, *reference(hillside, scenarios, 4.0, 0.01))
    assert sorted(result.files) == sorted(sc["name"] for sc in scenarios)
    for sc in scenarios:
        written = pd.read_parquet(result.files[sc["name"]])
        direct = apply_scenario(hillside, sc).run(4.0, 0.01).table()
        pd.testing.assert_frame_equal(written, direct, check_exact=True)


def test_a_worker_killed_mid_sweep_has_its_tasks_run_again_with_the_same_answer(hillside, tmp_path):
    scenarios = closure_grid("V-TOWN", [1.0, 2.0, 3.0, 4.0, 5.0], [0.9, 1.1], start=0.5)
    from distributed import Client

    killed = threading.Event()

    def kill_when_busy(address: str, victim: subprocess.Popen[bytes]) -> None:
        with Client(address, timeout="30s") as watcher:
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                names = {a: w["name"] for a, w in watcher.scheduler_info()["workers"].items()}
                busy = [a for a, keys in watcher.processing().items() if keys and names.get(a) == "w0"]
                if busy:
                    time.sleep(0.05)
                    victim.kill()
                    killed.set()
                    return
                time.sleep(0.01)

    with dask_processes(tmp_path, 2) as (address, workers):
        watcher = threading.Thread(target=kill_when_busy, args=(address, workers["w0"]))
        watcher.start()
        try:
            result = sweep(hillside, scenarios, duration=8.0, dt=0.002, client=address, scenarios_per_task=1)
        finally:
            watcher.join()
        assert killed.is_set() and workers["w0"].poll() is not None
    assert result.failed.empty
    assert_same_answer(result, *reference(hillside, scenarios, 8.0, 0.002))


# --- clusters that do not answer ----------------------------------------------------------------------


def test_a_scheduler_that_accepts_and_never_speaks_is_an_error_naming_it_within_the_timeout(hillside):
    with silent_listener() as address:
        err = returns_within(60.0, lambda: sweep(hillside, [{"name": "a"}], duration=1.0, client=address,
                                                 timeout=0.5))
    assert isinstance(err, TimeoutError), repr(err)
    assert str(err) == (f"sweep() got no answer from the scheduler at {address}: it accepted the connection but did "
                        "not answer Dask's handshake within 0.5 s")


def test_a_refused_scheduler_port_is_an_error_at_once_whatever_the_timeout(hillside):
    address = refused_address()
    # Dask alone retries a refused port until its time-out: here the bound is the test's.
    err = returns_within(20.0, lambda: sweep(hillside, [{"name": "a"}], duration=1.0, client=address,
                                             timeout=600.0))
    assert isinstance(err, ConnectionRefusedError), repr(err)
    assert str(err) == (f"sweep() cannot reach the scheduler at {address}: the connection was refused (is a "
                        "scheduler running there?)")


def test_a_scheduler_without_workers_is_an_error_after_the_timeout(hillside, tmp_path):
    with dask_processes(tmp_path, 0) as (address, _):
        err = returns_within(60.0, lambda: sweep(hillside, [{"name": "a"}, {"name": "b"}], duration=1.0,
                                                 client=address, timeout=1.0))
    assert isinstance(err, TimeoutError), repr(err)
    assert str(err) == (f"sweep() found no worker at the scheduler at {address} for 1 s; none of the 2 scenarios "
                        "was run")
