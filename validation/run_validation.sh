#!/usr/bin/env bash
# Sets up the environment and writes the validation report: every case against independent truth,
# as out/validation/report.md with its plots. Arguments go to `python -m validation` (--out, --strict).
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/env.sh"
MPLBACKEND=Agg "$VENV_PY" -m validation "$@"
