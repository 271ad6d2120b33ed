"""One scenario language: the same Scenario read from a dict, a sweep's keys, a run file and a
sweep file runs alike in a single run, on the command line and in a sweep; bad keys name the
nearest valid one."""

from __future__ import annotations

import warnings
from pathlib import Path
from typing import Any

import pandas as pd
import pytest

import tavro_moc
from tavro_moc import Scenario, ScenarioError, apply_scenario
from tavro_moc.cli import main
from tavro_moc.sweep import load_scenarios, sweep

ROOT = Path(__file__).parents[2]
HILLSIDE = ROOT / "examples" / "networks" / "hillside.inp"

# A trip of the station's pump with a surge vessel downstream of it, the town valve closing, and
# faster waves: every kind of entry, in every form.
AS_TABLES: dict[str, Any] = {
    "name": "trip with a vessel",
    "wave_speed_factor": 1.1,
    "fields": {"RM1": {"roughness": 110.0}},
    "valve": [{"id": "V-TOWN", "close": [1.0, 3.0]}],
    "pump_trip": [{"id": "PU1", "at": 0.5, "inertia_wr2": 50.0}],
    "vessel": [{"node": "M1", "volume": 200.0, "gas_volume": 100.0}],
}
AS_SWEEP_KEYS: dict[str, Any] = {
    "name": "trip with a vessel",
    "wave_speed_factor": 1.1,
    "fields": {"RM1": {"roughness": 110.0}, "PU1": {"inertia_wr2": 50.0}},
    "valve_closures": {"V-TOWN": (1.0, 3.0)},
    "power_off": {"PU1": 0.5},
    "protection": {"M1": {"device": "vessel", "volume": 200.0, "gas_volume": 100.0}},
}
RUN_FILE = """\
name = "trip with a vessel"
wave_speed_factor = 1.1

[run]
duration = 3.0
dt = 0.01

[fields]
RM1 = { roughness = 110.0 }

[[valve]]
id = "V-TOWN"
close = [1.0, 3.0]

[[pump_trip]]
id = "PU1"
at = 0.5
inertia_wr2 = 50.0

[[vessel]]
node = "M1"
volume = 200.0
gas_volume = 100.0
"""
SWEEP_FILE = """\
[run]
duration = 3.0

[[scenario]]
name = "trip with a vessel"
wave_speed_factor = 1.1
fields = { RM1 = { roughness = 110.0 } }
valve = [{ id = "V-TOWN", close = [1.0, 3.0] }]

[[scenario.pump_trip]]
id = "PU1"
at = 0.5
inertia_wr2 = 50.0

[[scenario.vessel]]
node = "M1"
volume = 200.0
gas_volume = 100.0
"""


@pytest.fixture(scope="module")
def hillside() -> tavro_moc.Network:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", tavro_moc.ConversionWarning)
        return tavro_moc.read_inp(HILLSIDE, standpipes=["SURGE"])


def test_every_form_of_a_scenario_reads_to_the_same_one(tmp_path):
    from_dict = Scenario.from_dict(AS_TABLES)
    run_file = tmp_path / "trip.toml"
    run_file.write_text(RUN_FILE)
    from_file = Scenario.load(run_file)
    assert from_file.run == {"duration": 3.0, "dt": 0.01}
    from_file.run = {}
    assert from_file == from_dict
    sweep_file = tmp_path / "sweep.toml"
    sweep_file.write_text(SWEEP_FILE)
    (in_sweep,), settings = load_scenarios(sweep_file, tavro_moc.Network())
    assert in_sweep == from_dict and settings == {"duration": 3.0}
    # The dict form reads back to the same scenario, and is TOML's own form of it.
    assert Scenario.from_dict(from_dict.to_dict()) == from_dict
    assert from_dict.to_dict() == {**AS_TABLES, "pump_trip": [{"id": "PU1", "at": 0.5, "inertia_wr2": 50.0}]}
    # A run file given as a sweep's file is a sweep of that one scenario, the file's [run] the sweep's.
    (alone,), settings = load_scenarios(run_file, tavro_moc.Network())
    assert alone == from_dict and settings == {"duration": 3.0, "dt": 0.01}


def test_a_scenario_runs_alike_from_a_dict_a_sweeps_keys_a_run_file_and_in_a_sweep(hillside, tmp_path, capsys):
    tables = apply_scenario(hillside, AS_TABLES)
    assert tables.nodes["M1"].kind == "HydropneumaticTank" and hillside.nodes["M1"].kind == "Junction"
    assert tables.schedules["valve"]["V-TOWN"][0] == (1.0, hillside.nodes["V-TOWN"].number("current_setting"))
    single = tables.run(3.0, 0.01)
    for other in (apply_scenario(hillside, AS_SWEEP_KEYS), apply_scenario(hillside, Scenario.from_toml(RUN_FILE))):
        pd.testing.assert_frame_equal(other.run(3.0, 0.01).table(), single.table(), check_exact=True)
    # The command line runs the run file.
    run_file, out = tmp_path / "trip.toml", tmp_path / "trip.parquet"
    run_file.write_text(RUN_FILE)
    assert main(["run", str(HILLSIDE), "--standpipe", "SURGE", "--scenario", str(run_file), "--out", str(out)]) == 0
    capsys.readouterr()
    pd.testing.assert_frame_equal(pd.read_parquet(out), single.table(), check_exact=True)
    # A sweep of the three forms gives each the single run's envelope, node by node.
    forms = [AS_TABLES, {**AS_SWEEP_KEYS, "name": "by id"}, Scenario.from_toml(RUN_FILE.replace("with a", "from a"))]
    result = sweep(hillside, forms, duration=3.0, dt=0.01, workers=1, keep="envelopes")
    assert result.summary["error"].isna().all(), result.summary["error"]
    p = single.pressure
    for name in result.summary.index:
        own = result.envelopes.loc[name]
        assert own["max"].tolist() == p.max()[own.index].tolist()
        assert own["min"].tolist() == p.min()[own.index].tolist()
    assert result.summary["max_pressure_node"].tolist() == [p.max().idxmax()] * 3


@pytest.mark.parametrize(
    ("form", "message"),
    [
        ({"name": "s", "valve_closure": {"V": (1.0, 2.0)}},
         "scenario 's', key 'valve_closure': unknown key (did you mean 'valve_closures'?)"),
        ({"name": "s", "valve": [{"id": "V", "clsoe": [1.0, 2.0]}]},
         "scenario 's', [[valve]] #1, key 'clsoe': unknown key (did you mean 'close'?); expected id, schedule, close"),
        ({"vessel": [{"node": "J", "volume": 2.0}, {"node": "K", "gas_volum": 1.0}]},
         "[[vessel]] #2, key 'gas_volum': unknown key (did you mean 'gas_volume'?)"),
        ({"name": "s", "run": {"durations": 3.0}}, "scenario 's', [run], key 'durations': unknown key (did you mean "
                                                   "'duration'?)"),
        ('[[vessel]]\nnode = "J"\nvolum = 20.0\n', "s.toml line 3: [[vessel]] #1, key 'volum': unknown key (did you "
                                                  "mean 'volume'?)"),
        ('name = "s"\n\n[[pump_trp]]\nid = "P"\n', "s.toml line 3: scenario 's': unknown table [pump_trp] (did you "
                                                   "mean 'pump_trip'?)"),
        ('[[scenario]]\nname = "a"\n', "s.toml line 1: unknown table [scenario]: it belongs in a sweep's file"),
        ('[[air_valve]]\nnode = "J"\ndiameter = 4.0\n[[standpipe]]\nnode = "J"\narea = 5.0\n',
         "s.toml line 5: [[standpipe]] #1, key 'node': 'J' already has a protection device"),
    ],
    ids=["sweep_key", "table_key", "second_table_key", "run_key", "file_key", "file_table", "sweep_table",
         "two_devices"],
)
def test_a_bad_key_names_the_nearest_valid_one_where_it_is(form, message):
    with pytest.raises(ScenarioError) as err:
        Scenario.from_toml(form, "s.toml") if isinstance(form, str) else Scenario.from_dict(form)
    assert message in str(err.value), str(err.value)


def test_a_sweep_files_scenarios_are_told_by_their_line_and_table(tmp_path):
    path = tmp_path / "sweep.toml"
    text = ('[[scenario]]\nname = "a"\npower_off = { PU1 = 0.0 }\n\n[[scenario]]\nname = "b"\n'
            'valve = [{ id = "V", close = [1, 2] }]\n\n[[scenario.pump_trip]]\nid = "P"\nat = -1\n')
    path.write_text(text)
    with pytest.raises(ScenarioError, match=rf"^{path} line 11: scenario 'b', \[\[pump_trip\]\] #1, key 'at': needs a "
                                            r"time at or after 0, got -1$"):
        load_scenarios(path, tavro_moc.Network())
    path.write_text(text.replace("close", "clsoe"))
    with pytest.raises(ScenarioError, match=rf"^{path} line 7: scenario 'b', \[\[valve\]\] #1, key 'clsoe': unknown "
                                            r"key \(did you mean 'close'\?\)"):
        load_scenarios(path, tavro_moc.Network())


def test_a_sweep_refuses_a_scenario_that_asks_for_another_run(hillside):
    with pytest.raises(ScenarioError, match=r"scenario 'long', \[run\], key 'duration': 30.0, but the sweep runs "
                                            r"every scenario with duration 3.0"):
        sweep(hillside, [{"name": "long", "run": {"duration": 30.0}}], duration=3.0, workers=1)


def test_a_pump_table_gives_the_pump_its_complete_characteristics(hillside):
    from test_pump_characteristics import law_curve

    rows = law_curve(30.0)
    text = ('[[pump]]\nid = "PU1"\ncharacteristic = "curve"\nsuter_curve = '
            + str([list(r) for r in rows]) + '\n\n[[pump_trip]]\nid = "PU1"\ninertia_wr2 = 50.0\n')
    by_file = apply_scenario(hillside, Scenario.from_toml(text))
    by_calls = tavro_moc.Network.from_dict(hillside.to_dict())
    by_calls.set_pump_suter_curve("PU1", rows)
    by_calls.set("PU1", pump_characteristic="curve", inertia_wr2=50.0)
    by_calls.trip_pump("PU1", 0.0)
    assert by_file.to_dict() == by_calls.to_dict()
    assert Scenario.from_dict(Scenario.from_toml(text).to_dict()) == Scenario.from_toml(text)
    with pytest.raises(ScenarioError, match=r"s.toml line 3: \[\[pump\]\] #1, key 'suter_curve': needs a list of "
                                            r"\[angle degrees, WH, WB\] rows"):
        Scenario.from_toml('[[pump]]\nid = "PU1"\nsuter_curve = [[0.0, 1.0]]\n', "s.toml")
    with pytest.raises(ScenarioError, match=r"line 3: \[\[pump\]\] #1, key 'characteristic': set\(\) needs "
                                            r"pump_characteristic"):
        Scenario.from_toml('[[pump]]\nid = "PU1"\ncharacteristic = "suter"\n', "s.toml").apply(
            tavro_moc.Network.from_dict(hillside.to_dict()))


def test_the_documented_scenario_reads_and_its_dict_form_reads_back_to_it():
    import textwrap

    import tavro_moc.scenario

    doc = tavro_moc.scenario.__doc__
    assert doc is not None
    text = textwrap.dedent(doc.split("::\n\n", 1)[1].split("\n\nEach valve", 1)[0])
    sc = Scenario.from_toml(text)
    assert set(sc.to_dict()) == set(tavro_moc.scenario.KEYS) - {"valve_schedules", "pump_schedules", "demand_schedules",
                                                                "head_schedules", "valve_closures", "power_off",
                                                                "protection", "standpipe"}
    assert Scenario.from_dict(sc.to_dict()) == sc
    # Written out as TOML, it reads back to the same scenario, and so does a name that needs quotes.
    assert Scenario.from_toml(sc.to_toml()) == sc
    odd = Scenario.from_dict({"name": 'trip "PU1" \\ at 0', "fields": {"P 7": {"roughness": 90.0}}})
    assert Scenario.from_toml(odd.to_toml()) == odd
    assert sc.restarts == {"PU1": 20.0} and sc.valve_fields["V2"] == {"valve_characteristic": "butterfly",
                                                                       "loss_coeff_open": 0.3}
