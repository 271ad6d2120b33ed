#!/usr/bin/env bash
# Creates .venv-peers/ (git-ignored) with PTSNet and the versions of its dependencies it was written
# against: PTSNet's own environment file names Python 3.9, numpy 1.23 and WNTR 0.5.0, whose EPANET
# library (wntr/epanet/Linux/libepanet2.so) PTSNet loads by that path. MPI comes as the MPICH wheel
# from PyPI, so no system MPI is needed; PTSNet runs here as one process.
# Sourced, not run: defines PEERS_PY. A second call does nothing unless the pins below change.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
PEERS_VENV="$ROOT/.venv-peers"
PEERS_PY="$PEERS_VENV/bin/python"
PTSNET_VERSION="0.1.10"
PEERS_REQUIREMENTS="ptsnet==$PTSNET_VERSION wntr==0.5.0 numpy==1.23.5 scipy==1.10.1 pandas==1.5.3 numba==0.56.4 \
h5py==3.8.0 networkx==3.1 matplotlib==3.7.5 tqdm six setuptools<70 mpi4py==4.1.2 mpich==4.3.2"

find_python39() {
    if [[ -n "${PEERS_PYTHON:-}" ]]; then
        echo "$PEERS_PYTHON"
        return
    fi
    local root candidate
    root="$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")"
    for candidate in "$root"/versions/3.9*/bin/python3.9; do
        if [[ -x "$candidate" ]]; then
            echo "$candidate"
            return
        fi
    done
    command -v python3.9 || { echo "Python 3.9 not found: set PEERS_PYTHON" >&2; exit 1; }
}

if [[ ! -x "$PEERS_PY" ]]; then
    "$(find_python39)" -m venv "$PEERS_VENV"
fi
if [[ ! -f "$PEERS_VENV/.requirements" ]] || [[ "$(cat "$PEERS_VENV/.requirements")" != "$PEERS_REQUIREMENTS" ]]; then
    "$PEERS_PY" -m pip install --quiet --upgrade "pip<25"
    # shellcheck disable=SC2086
    "$PEERS_PY" -m pip install --quiet $PEERS_REQUIREMENTS
    echo "$PEERS_REQUIREMENTS" > "$PEERS_VENV/.requirements"
fi
