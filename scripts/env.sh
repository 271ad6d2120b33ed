# Shared set-up for the project's commands: finds Python 3.12, creates .venv inside the
# project, installs what is needed from PyPI and (re)builds the extension module.
# Sourced, not run: defines VENV_PY.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

find_python() {
    if [[ -n "${PYTHON:-}" ]]; then
        echo "$PYTHON"
        return
    fi
    local root candidate
    root="$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")"
    for candidate in "$root"/versions/3.12*/bin/python3.12; do
        if [[ -x "$candidate" ]]; then
            echo "$candidate"
            return
        fi
    done
    command -v python3.12 || { echo "Python 3.12 not found: set PYTHON" >&2; exit 1; }
}

VENV="$ROOT/.venv"
VENV_PY="$VENV/bin/python"
REQUIREMENTS="numpy pandas pyarrow wntr six matplotlib dask distributed mypy pytest hypothesis pybind11>=3 scikit-build-core>=0.10"

if [[ ! -x "$VENV_PY" ]]; then
    "$(find_python)" -m venv "$VENV"
fi
if [[ ! -f "$VENV/.requirements" ]] || [[ "$(cat "$VENV/.requirements")" != "$REQUIREMENTS" ]]; then
    "$VENV_PY" -m pip install --quiet --upgrade pip
    # shellcheck disable=SC2086
    "$VENV_PY" -m pip install --quiet $REQUIREMENTS
    echo "$REQUIREMENTS" > "$VENV/.requirements"
fi

# Build and install the module; the build directory is kept, so a second call is incremental.
# The lock lets several shells build at once without tripping over each other.
mkdir -p "$ROOT/build"
(
    flock 9
    "$VENV_PY" -m pip install --quiet --no-build-isolation --no-deps "$ROOT"
) 9> "$ROOT/build/.install.lock"
