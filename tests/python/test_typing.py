"""The package's types check under mypy --strict, and the stubs of _tavro_moc match the module."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).parents[2]


def test_package_passes_mypy_strict():
    done = subprocess.run([sys.executable, "-m", "mypy"], cwd=ROOT, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr


def test_module_stubs_match_the_compiled_module():
    done = subprocess.run([sys.executable, "-m", "mypy.stubtest", "_tavro_moc", "--allowlist",
                           str(Path(__file__).with_name("stubtest_allowlist.txt"))],
                          cwd=ROOT, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout + done.stderr
