#!/usr/bin/env bash
# Sets up the environment and runs the main job: a valve-closure transient that prints the
# surge and writes a plot to out/valve_closure.png.
source "$(dirname "${BASH_SOURCE[0]}")/scripts/env.sh"
MPLBACKEND=Agg "$VENV_PY" examples/valve_closure.py "$@"
