"""A Dask cluster of separate processes on 127.0.0.1 for the tests."""

from __future__ import annotations

import contextlib
import json
import os
import shutil
import subprocess
import sys
import time
from collections.abc import Iterator
from pathlib import Path

BIN = Path(sys.executable).parent


@contextlib.contextmanager
def dask_processes(folder: Path, workers: int) -> Iterator[tuple[str, dict[str, subprocess.Popen[bytes]]]]:
    """A `dask scheduler` and `dask worker` processes on 127.0.0.1 at free ports, killed on the way
    out whatever happened. Yields the scheduler's address and the worker processes by name."""
    dask = shutil.which("dask", path=str(BIN))
    assert dask, "the dask command is installed with distributed"
    env = {**os.environ, "TAVRO_THREADS": "1"}
    info = folder / "scheduler.json"
    procs: list[subprocess.Popen[bytes]] = []
    named: dict[str, subprocess.Popen[bytes]] = {}

    def start(name: str, *args: str) -> subprocess.Popen[bytes]:
        log = open(folder / f"{name}.log", "wb")  # noqa: SIM115 - closed with the process
        proc = subprocess.Popen([dask, *args], stdout=log, stderr=subprocess.STDOUT, env=env, cwd=folder)
        log.close()
        procs.append(proc)
        return proc

    try:
        start("scheduler", "scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
              "--dashboard-address", "127.0.0.1:0", "--scheduler-file", str(info))
        deadline = time.monotonic() + 60
        while not info.exists() or not info.read_text().strip():
            assert time.monotonic() < deadline, (folder / "scheduler.log").read_text()
            time.sleep(0.05)
        time.sleep(0.1)
        address = json.loads(info.read_text())["address"]
        for k in range(workers):
            named[f"w{k}"] = start(f"w{k}", "worker", address, "--name", f"w{k}", "--nthreads", "1",
                                   "--no-nanny", "--no-dashboard", "--host", "127.0.0.1")
        from distributed import Client

        with Client(address, timeout="30s") as client:
            client.wait_for_workers(workers, timeout=60)
        yield address, named
    finally:
        for proc in procs:
            proc.kill()
        for proc in procs:
            proc.wait(timeout=30)
