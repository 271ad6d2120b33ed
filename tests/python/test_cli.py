"""The tavro-moc command line end to end on the hillside example, and its scenario files."""

from __future__ import annotations

import shutil
import subprocess
import sys
from pathlib import Path

import pandas as pd
import pytest

from tavro_moc.scenario import ScenarioError, parse_scenario

ROOT = Path(__file__).parents[2]
EXAMPLE = ROOT / "examples" / "networks"


def tavro_moc(*args: str) -> subprocess.CompletedProcess[str]:
    exe = shutil.which("tavro-moc", path=str(Path(sys.executable).parent))
    assert exe, "the tavro-moc console script is installed with the package"
    return subprocess.run([exe, *args], capture_output=True, text=True, timeout=300)


def test_run_prints_the_worst_pressures_and_writes_results_and_plot(tmp_path):
    out, plot = tmp_path / "results.parquet", tmp_path / "envelope.png"
    done = tavro_moc("run", str(EXAMPLE / "hillside.inp"), "--scenario", str(EXAMPLE / "pump_trip.toml"),
                     "--standpipe", "SURGE", "--duration", "12", "--dt", "0.01", "--out", str(out),
                     "--plot", str(plot))
    assert done.returncode == 0, done.stderr
    text = done.stdout
    assert "network hillside: 30 nodes" in text
    assert "grid at dt = 0.01 s" in text
    assert "highest pressures:" in text and "lowest pressures:" in text
    table = pd.read_parquet(out)
    assert len(table) == 1200
    assert table["pump_speed"]["PU1"].iloc[-1] < 50.0  # the trip ran the pump down
    assert plot.stat().st_size > 10_000


def test_info_prints_the_summary_and_the_discretisation_report():
    done = tavro_moc("info", str(EXAMPLE / "hillside.inp"), "--dt", "0.005")
    assert done.returncode == 0, done.stderr
    assert "Pump 1" in done.stdout and "Valve 1" in done.stdout
    assert "grid at dt = 0.005 s: 33 pipes (5 stubs)" in done.stdout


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
        ('[[valve]]\nid = "V"\nclose = [2.0, 1.0]\n', "line 3: [[valve]] #1, key 'close': needs an end after"),
        ('[[pump_trip]]\nid = "P"\nat = 0\n\n[[pump_trip]]\nid = "Q"\ninertia = 5\n',
         "line 7: [[pump_trip]] #2, key 'inertia': unknown key; expected id, at, inertia_wr2"),
        ('[run]\ncavitation_model = "dvm"\n', "line 2: [run], key 'cavitation_model': expected legacy or dvcm"),
        ('[[demand]]\nschedule = [[0, 1]]\n', "[[demand]] #1, key 'id': needs the id of a node"),
        ('[[valves]]\nid = "V"\n', "line 1: unknown table [valves]"),
        ('[[valve]\nid = "V"\n', "(at line 1, column"),
    ],
    ids=["text_value", "close_backwards", "unknown_key", "unknown_model", "missing_id", "unknown_table",
         "syntax"],
)
def test_scenario_errors_name_the_line_and_the_key(text, message):
    with pytest.raises(ScenarioError) as err:
        parse_scenario(text, "s.toml")
    assert message in str(err.value)
    assert str(err.value).startswith("s.toml")
