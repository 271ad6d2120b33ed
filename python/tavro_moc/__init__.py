"""tavro_moc: water hammer in pressurised pipe networks by the Method of Characteristics.

A Network is built with keyword arguments or read from an EPANET file at its steady state,
run by the compiled solver ``_tavro_moc``, and its Results come back as pandas DataFrames::

    import tavro_moc

    net = tavro_moc.read_inp("examples/networks/hillside.inp")
    net.set_valve_schedule("V-TOWN", [(1.0, 100.0), (4.0, 0.0)])
    results = net.run(20.0)  # the step is chosen from the network; results.time_step says why
    print(results.summary())
    results.plot_envelope(net.path("RES", "TOWN-END"))

A Scenario holds the events and changes of a run (valve closures, pump trips, surge vessels...);
a single run (``apply_scenario(net, scenario).run(...)``), a sweep and the command line take it::

    trip = tavro_moc.Scenario.from_dict({"pump_trip": [{"id": "PU1", "inertia_wr2": 50.0}],
                                         "vessel": [{"node": "M1", "volume": 200.0, "gas_volume": 100.0}]})
    results = tavro_moc.apply_scenario(net, trip).run(20.0)

Units are US customary (ft, in, GPM, psi, s) or, with ``units="SI"`` on a Network, read_inp,
Results or a sweep, SI (m, mm, L/s, pressures in m of water, s); ``tavro_moc.units`` holds the
factors.
"""

from __future__ import annotations

from importlib.metadata import PackageNotFoundError, version

from tavro_moc.epanet import ConversionWarning, read_inp
from tavro_moc.network import (NODE_KINDS, RULE_TYPES, DiscretisationWarning, InertiaWarning, Network, Node, Pipe, Rule,
                               TimeStep, pump_inertia_estimate)
from tavro_moc.results import Results
from tavro_moc.scenario import Scenario, ScenarioError, apply_scenario, load_scenario
from tavro_moc.sweep import SweepResult, closure_grid, every_pump_trip, run_scenario, sweep

try:
    __version__ = version("tavro_moc")
except PackageNotFoundError:  # pragma: no cover - running from a source tree
    __version__ = "0+unknown"

__all__ = [
    "NODE_KINDS",
    "RULE_TYPES",
    "ConversionWarning",
    "DiscretisationWarning",
    "InertiaWarning",
    "Network",
    "Node",
    "Pipe",
    "Results",
    "Rule",
    "Scenario",
    "ScenarioError",
    "SweepResult",
    "TimeStep",
    "apply_scenario",
    "closure_grid",
    "every_pump_trip",
    "load_scenario",
    "pump_inertia_estimate",
    "read_inp",
    "run_scenario",
    "sweep",
]
