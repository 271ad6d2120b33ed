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
# Every package and its version is pinned in one place, requirements.lock; the environment is
# brought up to it whenever the file changes.
LOCK="$ROOT/requirements.lock"

if [[ ! -x "$VENV_PY" ]]; then
    "$(find_python)" -m venv "$VENV"
fi
if ! cmp -s "$LOCK" "$VENV/.requirements"; then
    "$VENV_PY" -m pip install --quiet -r "$LOCK"
    cp "$LOCK" "$VENV/.requirements"
fi

# Build and install the module; the build directory is kept, so a second call is incremental.
# The lock lets several shells build at once without tripping over each other.
mkdir -p "$ROOT/build"
(
    flock 9
    "$VENV_PY" -m pip install --quiet --no-build-isolation --no-deps "$ROOT"
) 9> "$ROOT/build/.install.lock"
