"""A Dask cluster of separate processes on 127.0.0.1 for the tests, and addresses where no cluster
answers."""

from __future__ import annotations

import contextlib
import json
import os
import shutil
import socket
import subprocess
import sys
import threading
import time
from collections.abc import Callable, Iterator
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

        if workers:
            with Client(address, timeout="30s") as client:
                client.wait_for_workers(workers, timeout=60)
        yield address, named
    finally:
        for proc in procs:
            proc.kill()
        for proc in procs:
            proc.wait(timeout=30)


@contextlib.contextmanager
def silent_listener() -> Iterator[str]:
    """An address on 127.0.0.1 that accepts connections and never says a word."""
    server = socket.create_server(("127.0.0.1", 0))
    accepted: list[socket.socket] = []

    def accept() -> None:
        with contextlib.suppress(OSError):
            while True:
                accepted.append(server.accept()[0])

    thread = threading.Thread(target=accept, daemon=True)
    thread.start()
    try:
        yield f"tcp://127.0.0.1:{server.getsockname()[1]}"
    finally:
        server.close()
        for conn in accepted:
            conn.close()


def refused_address() -> str:
    with socket.create_server(("127.0.0.1", 0)) as free:
        return f"tcp://127.0.0.1:{free.getsockname()[1]}"  # closed again: nothing listens there


def returns_within(seconds: float, call: Callable[[], object]) -> object:
    """What ``call`` returns, or the exception it raises; the test fails rather than hangs when it
    takes longer than ``seconds``."""
    answer: list[object] = []

    def run() -> None:
        try:
            answer.append(call())
        except BaseException as err:  # noqa: BLE001 - handed to the test
            answer.append(err)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(seconds)
    assert not thread.is_alive(), f"still waiting after {seconds} s"
    return answer[0]
