#!/usr/bin/env bash
# Sets up the environment and runs the main job: the hillside network (an EPANET file) through a
# pump trip and a valve closure; prints the worst pressures and writes out/hillside_envelope.png.
source "$(dirname "${BASH_SOURCE[0]}")/scripts/env.sh"
MPLBACKEND=Agg "$VENV_PY" examples/hillside.py "$@"
