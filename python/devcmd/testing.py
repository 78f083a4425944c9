"""Simulated devices for host tests: the `devcmd sim` program as a context
manager and as pytest fixtures.

    from devcmd.testing import simulator

    with simulator() as sim:
        dev = devcmd.UdpDevice(*sim.udp)
        dev.command(0x1234, b"\\x01\\x02\\x03\\x04")
        far = devcmd.SerialDevice(sim.serial).remote(sim.remotes[0])

The program is the `program` argument, else the environment variable
DEVCMD_PROGRAM, else `devcmd` on PATH. It runs with `--json`: its first line
names the endpoints (a UDP device on a free loopback port, a serial device on
a new pseudo-terminal, remote devices behind the relay of each, firmware
sinks storing into a fresh folder).

With pytest (the plugin is registered when the package is installed):

    def test_mine(devcmd_sim):                 # default devices
        ...
    def test_other(devcmd_sim_factory):        # your options
        sim = devcmd_sim_factory("--script", "silent")
"""

from __future__ import annotations

import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time
from contextlib import contextmanager
from typing import Any, Dict, Iterator, List, Optional, Sequence, Tuple


class SimulatorError(RuntimeError):
    """The simulator program could not be started."""


def find_program(program: Optional[str] = None) -> str:
    """The `devcmd` program to run."""
    candidate = program or os.environ.get("DEVCMD_PROGRAM") or shutil.which("devcmd")
    if not candidate:
        raise SimulatorError("no devcmd program: pass program= or set DEVCMD_PROGRAM")
    return candidate


class Simulator:
    """A running `devcmd sim`: its endpoints and its events."""

    def __init__(self, program: Optional[str] = None, args: Sequence[str] = (), *,
                 serial: bool = True, store: Optional[str] = None, udp: str = "127.0.0.1:0",
                 wrapper: Sequence[str] = (), ready_timeout: float = 10.0) -> None:
        """`args`: further options of `devcmd sim`; `udp`: the UDP device's
        IP:PORT (port 0: a free one); `wrapper`: a command that runs the
        program, such as ["ip", "netns", "exec", "NAME"]."""
        self._tmp: Optional[tempfile.TemporaryDirectory[str]] = None
        if store is None:
            self._tmp = tempfile.TemporaryDirectory(prefix="devcmd-sim-")
            store = self._tmp.name
        self.store: str = store
        argv = list(wrapper) + [find_program(program), "--json", "sim", "--udp", udp, "--store", store]
        if serial:
            argv.append("--serial")
        argv += list(args)
        self.argv = argv
        self.events: List[Dict[str, Any]] = []
        self._cond = threading.Condition()
        self._proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                      text=True, bufsize=1)
        self._reader = threading.Thread(target=self._read, name="devcmd-sim-events", daemon=True)
        self._reader.start()
        ready = self.wait_event("ready", ready_timeout)
        if ready is None:
            self.stop()
            raise SimulatorError(f"{' '.join(argv)} did not report ready")
        self.ready: Dict[str, Any] = ready
        u = ready.get("udp")
        self.udp: Optional[Tuple[str, int]] = (u["ip"], int(u["port"])) if u else None
        ser = ready.get("serial")
        self.serial: Optional[str] = ser["port"] if ser else None
        self.serial_path: Optional[str] = ser["path"] if ser else None
        self.remotes: List[str] = list(ready.get("remotes", []))
        self.firmware_vcids: List[int] = list(ready.get("firmwareVcids", []))
        self.stopped: Optional[Dict[str, Any]] = None

    def _read(self) -> None:
        assert self._proc.stdout is not None
        for line in self._proc.stdout:
            line = line.strip()
            if not line.startswith("{"):
                continue
            try:
                event = json.loads(line)
            except ValueError:
                continue
            with self._cond:
                self.events.append(event)
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def wait_event(self, name: str, timeout: float = 10.0) -> Optional[Dict[str, Any]]:
        """The first event called `name`, waiting up to `timeout` seconds."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for e in self.events:
                    if e.get("event") == name:
                        return e
                left = deadline - time.monotonic()
                if left <= 0 or (not self._reader.is_alive() and self._proc.poll() is not None):
                    return None
                self._cond.wait(min(left, 0.1))

    def stored(self) -> List[str]:
        """Files the firmware sinks stored so far (DEVICE-VCID-N.bin)."""
        with self._cond:
            return [e["path"] for e in self.events if e.get("event") == "stored"]

    def stop(self) -> Optional[Dict[str, Any]]:
        """Stops the program; returns its `stopped` event (command counts per device)."""
        if self._proc.poll() is None:
            self._proc.send_signal(signal.SIGTERM)
            try:
                self._proc.wait(10)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait()
        self._reader.join(5)
        self.stopped = self.wait_event("stopped", 0)
        if self._tmp is not None:
            self._tmp.cleanup()
            self._tmp = None
        return self.stopped

    def __enter__(self) -> "Simulator":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.stop()


@contextmanager
def simulator(*args: str, program: Optional[str] = None, serial: bool = True,
              store: Optional[str] = None, udp: str = "127.0.0.1:0",
              wrapper: Sequence[str] = ()) -> Iterator[Simulator]:
    """Runs `devcmd sim` with extra `args` for the length of the block."""
    sim = Simulator(program, args, serial=serial, store=store, udp=udp, wrapper=wrapper)
    try:
        yield sim
    finally:
        sim.stop()


try:
    import pytest
except ImportError:  # pragma: no cover - pytest is optional
    pytest = None  # type: ignore[assignment]

if pytest is not None:

    @pytest.fixture
    def devcmd_sim() -> Iterator[Simulator]:
        """A simulator with the default devices, stopped after the test."""
        with simulator() as sim:
            yield sim

    @pytest.fixture
    def devcmd_sim_factory() -> Iterator[Any]:
        """Starts simulators with options of the test's choosing: factory(*args,
        serial=True, store=None); all are stopped after the test."""
        started: List[Simulator] = []

        def start(*args: str, serial: bool = True, store: Optional[str] = None) -> Simulator:
            sim = Simulator(None, args, serial=serial, store=store)
            started.append(sim)
            return sim

        yield start
        for sim in started:
            sim.stop()
