"""The tavro-moc command line end to end on the hillside example, and its scenario files."""

from __future__ import annotations

import contextlib
import shutil
import subprocess
import sys
from pathlib import Path

import pandas as pd
import pytest

from tavro_moc import read_inp
from tavro_moc.cli import main
from tavro_moc.scenario import ScenarioError, parse_scenario

ROOT = Path(__file__).parents[2]
EXAMPLE = ROOT / "examples" / "networks"


def tavro_moc(*args: str) -> subprocess.CompletedProcess[str]:
    exe = shutil.which("tavro-moc", path=str(Path(sys.executable).parent))
    assert exe, "the tavro-moc console script is installed with the package"
    return subprocess.run([exe, *args], capture_output=True, text=True, timeout=300)


def test_run_prints_the_worst_pressures_and_writes_results_and_plot(tmp_path):
    out, plot, pressure_map = tmp_path / "results.parquet", tmp_path / "envelope.png", tmp_path / "map.png"
    done = tavro_moc("run", str(EXAMPLE / "hillside.inp"), "--scenario", str(EXAMPLE / "pump_trip.toml"),
                     "--standpipe", "SURGE", "--duration", "12", "--dt", "0.01", "--out", str(out),
                     "--plot", str(plot), "--path", "SUMP,TOWN-END", "--map", str(pressure_map))
    assert done.returncode == 0, done.stderr
    text = done.stdout
    assert "network hillside: 31 nodes" in text
    assert "grid at dt = 0.01 s" in text
    assert "highest pressures:" in text and "lowest pressures:" in text
    table = pd.read_parquet(out)
    assert len(table) == 1200
    assert table["pump_speed"]["PU1"].iloc[-1] < 50.0  # the trip ran the pump down
    assert plot.stat().st_size > 10_000
    assert pressure_map.stat().st_size > 10_000


def test_info_prints_the_summary_and_the_discretisation_report():
    done = tavro_moc("info", str(EXAMPLE / "hillside.inp"), "--dt", "0.005")
    assert done.returncode == 0, done.stderr
    assert "Pump 1" in done.stdout and "Valve 1" in done.stdout
    assert "grid at dt = 0.005 s: 28 pipes (0 stubs)" in done.stdout


def test_info_without_a_step_says_which_one_the_network_takes_and_why():
    done = tavro_moc("info", str(EXAMPLE / "hillside.inp"))
    assert done.returncode == 0, done.stderr
    # The 30 ft pipe CV-PS at 4000 ft/s sets it: one reach of 30 / (4000 * 0.85) s.
    assert "time step: dt 0.00882353 s chosen from the network" in done.stdout
    assert "pipe 'CV-PS' sets it at 1 reach" in done.stdout
    assert "grid at dt = 0.00882353 s" in done.stdout


def test_a_bad_scenario_fails_with_its_line_and_key(tmp_path):
    bad = tmp_path / "bad.toml"
    bad.write_text('[run]\nduration = 5\n\n[[valve]]\nid = "NOPE"\nclose = [1.0, 2.0]\n')
    done = tavro_moc("run", str(EXAMPLE / "hillside.inp"), "--scenario", str(bad))
    assert done.returncode == 2
    assert f"{bad} line 5: [[valve]] #1, key 'id'" in done.stderr
    assert "NOPE" in done.stderr


@pytest.mark.parametrize(
    ("text", "message"),
    [
        ('[[valve]]\nid = "V"\nschedule = [[0, 100], [1, "x"]]\n',
         "line 3: [[valve]] #1, key 'schedule': needs a finite number, got 'x'"),
        ('[[valve]]\nid = "V"\nclose = [2.0, 1.0]\n', "line 3: [[valve]] #1, key 'close': needs 0 <= start < end, got [2.0, 1.0]"),
        ('[[pump_trip]]\nid = "P"\nat = 0\n\n[[pump_trip]]\nid = "Q"\ninertia = 5\n',
         "line 7: [[pump_trip]] #2, key 'inertia': unknown key (did you mean 'inertia_wr2'?); expected id, at, "
         "inertia_wr2, restart"),
        ('[run]\ncavitation_model = "dvm"\n', "line 2: [run], key 'cavitation_model': expected legacy or dvcm"),
        ('[[demand]]\nschedule = [[0, 1]]\n', "[[demand]] #1, key 'id': needs the id of a node"),
        ('[[valves]]\nid = "V"\n', "line 1: unknown table [valves]"),
        ('[[valve]\nid = "V"\n', "(at line 1, column"),
        ('[[valve]]\nid = "V"\nclose = [1.0, 2.0]\n\n[[valve]]\nid = "V"\nclose = [3.0, 4.0]\n',
         "line 7: [[valve]] #2, key 'close': 'V' already has a close in [[valve]] #1 line 3"),
        ('[[valve]]\nid = "V"\nschedule = [[0, 100], [1, 50]]\n[[valve]]\nid = "V"\nclose = [3.0, 4.0]\n',
         "line 6: [[valve]] #2, key 'close': 'V' already has a valve schedule in [[valve]] #1 line 3"),
        ('[[pump_trip]]\nid = "P"\n\n[[pump_trip]]\nat = 1.0\nid = "P"\n',
         "line 6: [[pump_trip]] #2, key 'id': 'P' already has a trip in [[pump_trip]] #1 line 2"),
        ('[[pump_trip]]\nid = "P"\ninertia_wr2 = -5\n',
         "line 3: [[pump_trip]] #1, key 'inertia_wr2': needs a non-negative inertia, lb*ft^2, got -5.0"),
        ('[[check_valve]]\nid = "C"\nreverse_velocity_a = -0.3\n',
         "line 3: [[check_valve]] #1, key 'reverse_velocity_a': needs a non-negative number, got -0.3"),
        ('[[check_valve]]\nid = "C"\n', "line 2: [[check_valve]] #1, key 'id': needs reverse_velocity_a or"),
        ('[[check_valve]]\nid = "C"\nreverse_velocity_b = 1\n[[check_valve]]\nid = "C"\nreverse_velocity_a = 1\n',
         "line 5: [[check_valve]] #2, key 'id': 'C' already has a closure law in [[check_valve]] #1 line 2"),
        ('[[pump_trip]]\nid = "P"\nat = 3.0\nrestart = 1.0\n',
         "line 4: [[pump_trip]] #1, key 'restart': needs a restart after the trip at 3.0 s, got 1.0"),
        ("a = " + "[" * 5000 + "]" * 5000, "s.toml: arrays or tables nested too deeply to read"),
        ('[[valve]]\nid = "V"\nschedule = ' + "[" * 400 + "]" * 400 + "\n",
         "line 3: [[valve]] #1, key 'schedule': needs [time, value] pairs, got [[[[...]]]]"),
    ],
    ids=["text_value", "close_backwards", "unknown_key", "unknown_model", "missing_id", "unknown_table",
         "syntax", "second_close", "close_after_schedule", "second_trip", "negative_inertia",
         "negative_reverse_velocity", "check_valve_without_law", "second_check_valve_law", "restart_before_trip",
         "nested_too_deep",
         "deep_value_shown_short"],
)
def test_scenario_errors_name_the_line_and_the_key(text, message):
    with pytest.raises(ScenarioError) as err:
        parse_scenario(text, "s.toml")
    assert message in str(err.value)
    assert str(err.value).startswith("s.toml")


def test_sweep_through_a_scheduler_writes_the_summary_the_envelope_and_its_plot(tmp_path):
    from dask_cluster import dask_processes

    scenarios = tmp_path / "sweep.toml"
    scenarios.write_text(
        '[run]\nduration = 4.0\ndt = 0.01\n\n[every_pump_trip]\ninertia_wr2 = 50.0\n\n'
        '[[closure_grid]]\nvalve = "V-TOWN"\nstart = 1.0\nclosure_times = [2.0, 4.0]\n'
        'wave_speed_factors = [0.9, 1.1]\n\n'
        '[[scenario]]\nname = "no such valve"\nvalve_closures = { "V-NOPE" = [1.0, 2.0] }\n')
    out = tmp_path / "out"
    with dask_processes(tmp_path, 2) as (address, _):
        done = tavro_moc("sweep", str(EXAMPLE / "hillside.inp"), str(scenarios), "--standpipe", "SURGE",
                         "--scheduler", address, "--out", str(out))
    assert done.returncode == 1, done.stderr  # one scenario failed; the others are in the table
    assert f"6 scenarios on the scheduler at {address}" in done.stdout
    assert "1 scenarios failed:" in done.stdout and "'V-NOPE'" in done.stdout
    summary = pd.read_csv(out / "summary.csv", index_col="scenario")
    assert summary.index.tolist()[:2] == ["trip PU1", "close V-TOWN in 2 s, waves x0.9"]
    assert summary["error"].notna().tolist() == [False] * 5 + [True]
    envelope = pd.read_csv(out / "envelope.csv", index_col="node")
    assert envelope["max_pressure_psi"].max() == pytest.approx(summary["max_pressure_psi"].max(), rel=1e-12)
    assert (out / "envelope.png").stat().st_size > 10_000


@pytest.mark.parametrize(
    ("text", "message"),
    [
        ('[[closure_grid]]\nvalve = "V"\nclosure_times = []\n',
         "[[closure_grid]] #1, key 'closure_times': needs a list of numbers"),
        ('[[closure_grid]]\nvalve = "V"\nclosure_time = [1.0]\n',
         "[[closure_grid]] #1, key 'closure_time': unknown key (did you mean 'closure_times'?)"),
        ('[every_pump_trip]\nat = "now"\n', "[every_pump_trip], key 'at': needs a finite number, got 'now'"),
        ('[[scenario]]\nname = "a"\npower_of = { P = 1.0 }\n',
         "scenario 'a', key 'power_of': unknown key (did you mean 'power_off'?)"),
        ('[scenarios]\nname = "a"\n', "unknown table [scenarios] (did you mean 'scenario'?)"),
        ('[run]\nduration = 5.0\n', "no scenarios"),
        ("a = " + "{b = " * 5000 + "1" + "}" * 5000, "arrays or tables nested too deeply to read"),
        ('[every_pump_trip]\ninertia_wr2 = -1.0\n',
         "[every_pump_trip]: every_pump_trip() needs a finite non-negative inertia_wr2, lb*ft^2, got -1.0"),
        ('[[scenario]]\nname = "a"\nvalve_schedules = { V = [[0, 100], [1, 0]] }\nvalve_closures = { V = [0, 1] }\n',
         "scenario 'a', key 'valve_closures', id 'V': 'V' already has a valve schedule in key 'valve_schedules'"),
    ],
    ids=["empty_times", "unknown_key", "text_time", "scenario_key", "unknown_table", "none", "nested_too_deep",
         "negative_inertia", "closure_and_schedule"],
)
def test_sweep_file_errors_name_the_file_the_table_and_the_key(tmp_path, text, message):
    from tavro_moc import Network
    from tavro_moc.sweep import load_scenarios

    path = tmp_path / "s.toml"
    path.write_text(text)
    with pytest.raises(ScenarioError) as err:
        load_scenarios(path, Network())
    assert str(err.value).startswith(str(path)) and message in str(err.value), str(err.value)


HILLSIDE = str(EXAMPLE / "hillside.inp")
SWEEP = str(EXAMPLE / "hillside_sweep.toml")


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["info", HILLSIDE, "--dt", "-1"],
         "tavro-moc info: error: argument --dt: needs a finite positive number of seconds, got '-1'"),
        (["run", HILLSIDE, "--dt", "nan"],
         "tavro-moc run: error: argument --dt: needs a finite positive number of seconds, got 'nan'"),
        (["run", HILLSIDE, "--duration", "0"], "argument --duration: needs a finite positive number of seconds"),
        (["run", HILLSIDE, "--wave-speed", "-4000"], "argument --wave-speed: needs a finite positive wave speed"),
        (["sweep", HILLSIDE, SWEEP, "--out", "{tmp}/o", "--workers", "0"],
         "argument --workers: needs a positive whole number, got '0'"),
        (["run", HILLSIDE, "--duration", "0.5", "--dt", "1"],
         "tavro-moc: error: run() needs a time step dt no longer than the duration, got dt 1 s and duration 0.5 s"),
        (["run", HILLSIDE, "--out", "{tmp}/file/results.csv"],
         "tavro-moc: error: --out '{tmp}/file/results.csv': '{tmp}/file' is a file, not a folder"),
        (["run", HILLSIDE, "--plot", "{tmp}/file/deeper/envelope.png"],
         "--plot '{tmp}/file/deeper/envelope.png': '{tmp}/file' is a file, not a folder"),
        (["run", HILLSIDE, "--out", "{tmp}/results.txt"], "--out takes a .parquet or .csv file"),
        (["run", HILLSIDE, "--plot", "{tmp}/envelope.xyz"], "--plot '{tmp}/envelope.xyz' needs a file name ending "
                                                            "in a picture format"),
        (["run", HILLSIDE, "--out", "{tmp}/results.parquet"],
         "tavro-moc: error: --out '{tmp}/results.parquet' needs pyarrow to write Parquet files: pip install pyarrow"),
        (["run", HILLSIDE, "--path", "TOWER,NOPE"], "--path names the node 'NOPE', which the network does not have"),
        (["run", HILLSIDE, "--units", "SI", "--p-vapor", "-12", "--duration", "0.1"],
         "run() needs p_vapor_psi at or above absolute zero"),
        (["sweep", HILLSIDE, SWEEP, "--out", "{tmp}/file"], "--out '{tmp}/file' is a file; a sweep writes a folder"),
        (["sweep", HILLSIDE, SWEEP, "--out", "{tmp}/o", "--keep", "results"], "--keep results needs pyarrow"),
    ],
    ids=["info_negative_dt", "nan_dt", "no_duration", "negative_wave_speed", "no_workers", "dt_over_duration",
         "out_under_a_file", "plot_under_a_file", "out_not_a_table", "plot_not_a_picture", "parquet_without_pyarrow",
         "path_unknown_node", "p_vapor_below_absolute_zero", "sweep_out_is_a_file", "kept_results_without_pyarrow"],
)
def test_a_bad_command_line_is_one_line_naming_it_and_exit_2(tmp_path, capsys, monkeypatch, args, message):
    (tmp_path / "file").write_text("a file where a folder would go")
    monkeypatch.setitem(sys.modules, "pyarrow", None)  # as where pyarrow is not installed
    assert main([a.format(tmp=tmp_path) for a in args]) == 2
    err = capsys.readouterr().err
    assert err.count("\n") == 1 and message.format(tmp=tmp_path) in err, err
    assert sorted(p.name for p in tmp_path.iterdir()) == ["file"]  # nothing written


@pytest.mark.parametrize("scheduler", ["silent", "refused"])
def test_a_sweep_on_a_scheduler_that_does_not_answer_is_one_line_naming_it_and_exit_2(tmp_path, capsys, scheduler):
    from dask_cluster import refused_address, returns_within, silent_listener

    with silent_listener() if scheduler == "silent" else contextlib.nullcontext(refused_address()) as address:
        status = returns_within(120.0, lambda: main(["sweep", HILLSIDE, SWEEP, "--out", str(tmp_path / "o"),
                                                     "--scheduler", address, "--timeout", "0.5"]))
    err = capsys.readouterr().err
    assert status == 2
    assert err.startswith(f"tavro-moc: error: sweep() ") and f"the scheduler at {address}:" in err, err
    assert err.count("\n") == 1


def test_out_and_plot_refuse_to_overwrite_a_file_unless_forced(tmp_path, capsys):
    out, plot = tmp_path / "r.csv", tmp_path / "e.png"
    out.write_text("earlier results")
    run = ["run", HILLSIDE, "--duration", "0.2", "--out", str(out), "--plot", str(plot)]
    assert main(run) == 2
    assert f"--out '{out}' exists; give --force to overwrite it" in capsys.readouterr().err
    assert out.read_text() == "earlier results" and not plot.exists()
    assert main([*run, "--force"]) == 0
    # 0.2 s at the step the network asks for, 0.00882 s: 23 steps.
    assert len(pd.read_csv(out, header=[0, 1], index_col=0)) == 23 and plot.stat().st_size > 0
    out.unlink()
    assert main(run) == 2
    assert f"--plot '{plot}' exists; give --force to overwrite it" in capsys.readouterr().err


def test_a_scenario_gives_a_check_valve_its_closure_law_and_refuses_other_devices():
    net = read_inp(EXAMPLE / "hillside.inp", standpipes=["SURGE"])
    parse_scenario('[[check_valve]]\nid = "CV-PS:cv"\nreverse_velocity_a = 0.3\nreverse_velocity_b = 0.9\n').apply(net)
    cv = net.nodes["CV-PS:cv"]
    assert (cv.number("reverse_velocity_a"), cv.number("reverse_velocity_b")) == (0.3, 0.9)
    with pytest.raises(ScenarioError, match=r"line 2: \[\[check_valve\]\] #1, key 'id': needs the id of a CheckValve, "
                                            r"got 'PU1'"):
        parse_scenario('[[check_valve]]\nid = "PU1"\nreverse_velocity_a = 0.3\n', "s.toml").apply(net)
