"""The devcmd package against the simulator program and the real library."""

import asyncio
import gc
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

import devcmd
from devcmd.testing import Simulator, simulator

BODY = b"\x01\x02\x03\x04"
PKG_DIR = os.path.dirname(os.path.abspath(devcmd.__file__))


def image(n, seed=1):
    x = seed
    out = bytearray(n)
    for i in range(n):
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        out[i] = (x >> 16) & 0xFF
    return bytes(out)


def carriers(sim):
    """Every way to a device: UDP, serial, and relayed through either."""
    udp = devcmd.UdpDevice(*sim.udp)
    ser = devcmd.SerialDevice(sim.serial)
    return {
        "udp": udp,
        "serial": ser,
        "udp-remote": udp.remote(sim.remotes[0]),
        "serial-remote": ser.remote(bytes.fromhex(sim.remotes[0])),
    }


def test_command_over_every_carrier(devcmd_sim):
    for name, dev in carriers(devcmd_sim).items():
        # The simulator echoes the body behind status 0.
        assert dev.command(0x1234, BODY, timeout=300, retry=2) == b"\x00" + BODY, name
    far = devcmd.UdpDevice(*devcmd_sim.udp).remote(devcmd_sim.remotes[0])
    far.command(0x42, b"\x0a\x0b\x0c\x0d")
    assert far.status == 0


def test_firmup_over_every_carrier_reports_each_chunk(devcmd_sim):
    sizes = {"udp": 0xD0000 + 3000, "serial": 20000, "udp-remote": 12000, "serial-remote": 9000}
    seen_files = []
    for name, dev in carriers(devcmd_sim).items():
        img = image(sizes[name], seed=len(name))
        seen = []
        answer = dev.firmup(0xCD20, img, progress=seen.append)
        assert answer[:1] == b"\x00", name
        chunks = (len(img) + 1023) // 1024
        assert [p.chunk for p in seen] == list(range(1, chunks + 1)), name
        assert all(p.chunks == chunks and p.total == len(img) for p in seen)
        dones = [p.done for p in seen]
        assert dones == sorted(dones) and dones[-1] == len(img)
        assert [p.segment for p in seen] == sorted(p.segment for p in seen)
        assert seen[-1].segment == seen[-1].segments == (2 if len(img) > 0xD0000 else 1)
        assert all(p.devices == 1 and p.targets == 1 and p.resends == 0 for p in seen)
        # The simulator stores what a sink holds when it looks (every 50 ms):
        # wait for this upload's file before the next upload replaces it.
        deadline = time.monotonic() + 5
        while len(set(devcmd_sim.stored())) < len(seen_files) + 1 and time.monotonic() < deadline:
            time.sleep(0.02)
        seen_files = set(devcmd_sim.stored())
    # One file per upload: udp, serial, and two of the remote device (the
    # two-segment one may be written again as its second segment ends).
    assert sorted(set(os.path.basename(p) for p in devcmd_sim.stored())) == [
        "remote-0102030405060708-cd20-1.bin", "remote-0102030405060708-cd20-2.bin",
        "serial-cd20-1.bin", "udp-cd20-1.bin"]


def test_stored_image_is_the_one_sent(devcmd_sim):
    img = image(7000, seed=9)
    devcmd.UdpDevice(*devcmd_sim.udp).firmup(0xCD20, img)
    deadline = time.monotonic() + 5
    while not devcmd_sim.stored() and time.monotonic() < deadline:
        time.sleep(0.05)
    with open(devcmd_sim.stored()[0], "rb") as f:
        assert f.read() == img


def closed_udp_port():
    """A loopback UDP port that nothing holds (it was free a moment ago)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


ERRORS = [
    # (simulator options, call, class, code, message)
    (["--script", "silent:3"], lambda s: devcmd.UdpDevice(*s.udp).command(0x1234, BODY, timeout=100, retry=2),
     devcmd.NoResponseError, 90017, "No Response"),
    (["--script", "silent:3"], lambda s: devcmd.SerialDevice(s.serial).command(0x1234, BODY, timeout=100, retry=2),
     devcmd.NoResponseError, 90017, "No Response"),
    (["--reject-chunk", "2"], lambda s: devcmd.UdpDevice(*s.udp).firmup(0xCD20, image(5000)),
     devcmd.RefusedError, 90062, "Firm Size or SeqNum is Invalid"),
    (["--relay-again", "6"], lambda s: devcmd.UdpDevice(*s.udp).remote(s.remotes[0]).command(0x42, BODY),
     devcmd.RefusedError, 90072, "RemoteCmd Error, 0x12"),
    # A body of the wrong length is refused before the call now
    # (test_validation.py); a port nobody listens on is the library's to tell.
    ([], lambda s: devcmd.UdpDevice("127.0.0.1", closed_udp_port()).command(0x1234, BODY, retry=0),
     devcmd.DeviceError, 111, "Ether RX Recv Error, 111"),
    ([], lambda s: devcmd.SerialDevice("nosuch").command(0x1234, BODY),
     devcmd.DeviceError, 90021, "nosuch is not Available\n"),
]


@pytest.mark.parametrize("options,call,cls,code,message", ERRORS)
def test_errors_carry_the_library_code_and_message(devcmd_sim_factory, options, call, cls, code, message):
    sim = devcmd_sim_factory(*options)
    with pytest.raises(cls) as info:
        call(sim)
    assert isinstance(info.value, devcmd.DeviceError)
    assert (info.value.code, info.value.message) == (code, message)
    assert devcmd.last_error() == message


def test_cancel_from_the_progress_callback(devcmd_sim):
    dev = devcmd.UdpDevice(*devcmd_sim.udp)
    seen = []

    def progress(p):
        seen.append(p)
        if p.chunk == 3:
            devcmd.cancel()

    with pytest.raises(devcmd.CancelledError) as info:
        dev.firmup(0xCD20, image(20000), progress=progress)
    assert info.value.code == 91001
    assert len(seen) == 3
    # The next call runs as usual.
    assert dev.command(0x1234, BODY) == b"\x00" + BODY


def test_an_exception_in_the_callback_stops_the_upload(devcmd_sim):
    def progress(p):
        raise ValueError("stop here")

    with pytest.raises(ValueError, match="stop here"):
        devcmd.UdpDevice(*devcmd_sim.udp).firmup(0xCD20, image(20000), progress=progress)


def test_no_call_from_inside_the_callback(devcmd_sim):
    dev = devcmd.UdpDevice(*devcmd_sim.udp)
    refused = []

    def progress(p):
        for call in (lambda: dev.command(0x1234, BODY), devcmd.addresses):
            try:
                call()
            except RuntimeError as e:
                refused.append(str(e))

    dev.firmup(0xCD20, image(2048), progress=progress)
    assert len(refused) == 4 and "progress callback" in refused[0]


def test_resends_are_counted(devcmd_sim_factory):
    sim = devcmd_sim_factory("--script", "answer:2", "--script", "silent")
    seen = []
    devcmd.UdpDevice(*sim.udp).firmup(0xCD20, image(6000), timeout=150, retry=2, progress=seen.append)
    assert [p.resends for p in seen] == [0, 0, 1, 1, 1, 1]


def test_host_helpers(devcmd_sim):
    assert "127.0.0.1" in devcmd.addresses()
    assert all(p.startswith("COM") for p in devcmd.ports())
    assert devcmd.set_access_id(0x12345678) == 0x12345678
    try:
        devcmd.UdpDevice(*devcmd_sim.udp).command(0x1234, BODY)
    finally:
        devcmd.set_access_id(0)
    assert "0x12345678" in devcmd_sim.stop()["accessIds"]


def test_calls_from_many_threads_are_serialised(devcmd_sim):
    dev = devcmd.UdpDevice(*devcmd_sim.udp)
    ser = devcmd.SerialDevice(devcmd_sim.serial)
    answers = []

    def work(d, k):
        for i in range(20):
            answers.append(d.command(0x1234, bytes([k, i, 0, 0])) == bytes([0, k, i, 0, 0]))

    threads = [threading.Thread(target=work, args=(d, k)) for k, d in enumerate([dev, ser, dev, ser])]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert answers == [True] * 80


def test_asyncio_form(devcmd_sim_factory):
    sim = devcmd_sim_factory("--script", "delay=30:1000")
    dev = devcmd.UdpDevice(*sim.udp)

    async def main():
        assert await dev.command_async(0x1234, BODY) == b"\x00" + BODY
        seen = []
        task = asyncio.ensure_future(dev.firmup_async(0xCD20, image(100 * 1024), progress=seen.append))
        while len(seen) < 3:
            await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        # The library returned before the task ended: nothing more is reported.
        n = len(seen)
        await asyncio.sleep(0.2)
        assert len(seen) == n < 100

    asyncio.run(main())


CTRL_C_HOST = r"""
import sys, time, devcmd
dev = devcmd.UdpDevice(sys.argv[1], int(sys.argv[2]))
def progress(p):
    print("chunk", p.chunk, flush=True)
try:
    dev.firmup(0xCD20, bytes(200 * 1024), progress=progress)
except KeyboardInterrupt:
    print("KeyboardInterrupt", flush=True)
    sys.exit(42)
print("finished", flush=True)
"""


def test_ctrl_c_cancels_the_upload(devcmd_sim_factory):
    sim = devcmd_sim_factory("--script", "delay=20:1000")
    child = subprocess.Popen([sys.executable, "-c", CTRL_C_HOST, sim.udp[0], str(sim.udp[1])],
                             stdout=subprocess.PIPE, text=True)
    lines = []
    for line in child.stdout:
        lines.append(line.strip())
        if line.startswith("chunk 5"):
            child.send_signal(signal.SIGINT)
            break
    rest = child.stdout.read().split()
    assert child.wait(30) == 42
    assert rest[-1] == "KeyboardInterrupt"
    chunks = [int(w) for w in rest if w.isdigit()] + [5]
    # The simulator saw the upload stop: no more chunks after the cancel.
    time.sleep(0.3)
    firmware = sim.stop()["firmware"]
    assert len(firmware) == 1 and not firmware[0]["complete"]
    assert max(chunks) <= firmware[0]["chunks"] <= max(chunks) + 1 < 200


FIND = "import devcmd; print(*devcmd.library())"


def run_python(code, env, cwd):
    return subprocess.run([sys.executable, "-c", code], env=env, cwd=cwd, capture_output=True, text=True)


def test_library_found_each_way(tmp_path, library_path):
    # A copy of the package without a library, importable from tmp_path.
    pkg = tmp_path / "devcmd"
    shutil.copytree(PKG_DIR, pkg, ignore=shutil.ignore_patterns("libdevcmd.so*", "devcmd.dll", "__pycache__"))
    base = {k: v for k, v in os.environ.items() if k not in ("DEVCMD_LIBRARY", "LD_LIBRARY_PATH")}
    base["PYTHONPATH"] = str(tmp_path)

    r = run_python(FIND, dict(base, DEVCMD_LIBRARY=library_path), tmp_path)
    assert r.stdout.split() == ["DEVCMD_LIBRARY", library_path], r.stderr

    r = run_python("import devcmd\ntry:\n devcmd.library()\nexcept devcmd.LibraryNotFound as e:\n print('none', e)",
                   base, tmp_path)
    assert r.stdout.startswith("none the devcmd library was not found"), r.stdout + r.stderr

    r = run_python(FIND, dict(base, LD_LIBRARY_PATH=os.path.dirname(library_path)), tmp_path)
    assert r.stdout.split()[0] == "system", r.stdout + r.stderr

    shutil.copy(library_path, pkg / "libdevcmd.so")
    r = run_python(FIND, base, tmp_path)
    assert r.stdout.split() == ["package", str(pkg / "libdevcmd.so")], r.stderr
    # DEVCMD_LIBRARY comes first, also when a copy lies beside the package.
    r = run_python(FIND, dict(base, DEVCMD_LIBRARY=library_path), tmp_path)
    assert r.stdout.split()[0] == "DEVCMD_LIBRARY"


def test_simulator_context_manager_gives_every_endpoint():
    with simulator("--remote", "1112131415161718") as sim:
        assert sim.udp[0] == "127.0.0.1" and sim.udp[1] > 0
        assert sim.serial.startswith("pts/") and os.path.exists(sim.serial_path)
        assert "1112131415161718" in sim.remotes
        assert 0xCD20 in sim.firmware_vcids
        far = devcmd.SerialDevice(sim.serial).remote("1112131415161718")
        assert far.command(0x42, BODY) == b"\x00" + BODY
    assert sim.stopped["relayCommands"] == 1
    assert not os.path.exists(sim.store)


def test_the_package_is_typed():
    assert os.path.exists(os.path.join(PKG_DIR, "py.typed"))
    mypy = pytest.importorskip("mypy.api")
    out, err, status = mypy.run(["--strict", "--no-incremental", "--cache-dir", os.devnull, PKG_DIR])
    assert status == 0, out + err


CTRL_C_ROUNDS = r"""
import sys, devcmd, devcmd._core as core
dev = devcmd.UdpDevice(sys.argv[1], int(sys.argv[2]))
for r in range(5):
    try:
        dev.firmup(0xCD20, bytes(200 * 1024), progress=lambda p, r=r: print("chunk", r, p.chunk, flush=True))
        print("finished", r, flush=True)
    except KeyboardInterrupt:
        # Free only once the library call has returned.
        free = core._call_lock.acquire(blocking=False)
        if free:
            core._call_lock.release()
        print("interrupted", r, "returned" if free else "running", flush=True)
"""


def test_ctrl_c_raises_only_after_the_library_returned(devcmd_sim_factory):
    sim = devcmd_sim_factory("--script", "delay=20:100000")
    child = subprocess.Popen([sys.executable, "-c", CTRL_C_ROUNDS, sim.udp[0], str(sim.udp[1])],
                             stdout=subprocess.PIPE, text=True)
    lines = []
    for line in child.stdout:
        words = line.split()
        lines.append(words)
        if words[0] == "chunk" and words[2] == "3":
            child.send_signal(signal.SIGINT)
    assert child.wait(30) == 0
    rounds = [w for w in lines if w[0] != "chunk"]
    assert rounds == [["interrupted", str(r), "returned"] for r in range(5)]
    # No progress of a round after its interrupt.
    for r in range(5):
        at = lines.index(["interrupted", str(r), "returned"])
        assert not [w for w in lines[at:] if w[:2] == ["chunk", str(r)]]
    # Sent: the chunks reported, and at most the one in flight of each round.
    reported = sum(max(int(w[2]) for w in lines if w[:2] == ["chunk", str(r)]) for r in range(5))
    sent = sim.stop()["udpCommands"]
    assert reported <= sent <= reported + 5


CTRL_C_QUEUED = r"""
import sys, threading, devcmd
dev = devcmd.UdpDevice(sys.argv[1], int(sys.argv[2]))
started = threading.Event()
def first():
    dev.firmup(0xCD20, bytes(120 * 1024), progress=lambda p: started.set())
    print("first finished", flush=True)
t = threading.Thread(target=first)
t.start()
started.wait(10)
print("queued", flush=True)
try:
    dev.firmup(0xCD40, bytes(8 * 1024))
    print("second finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
t.join()
"""


def test_ctrl_c_while_queued_for_the_lock_never_starts_the_call(devcmd_sim_factory):
    sim = devcmd_sim_factory("--script", "delay=25:1000")
    child = subprocess.Popen([sys.executable, "-c", CTRL_C_QUEUED, sim.udp[0], str(sim.udp[1])],
                             stdout=subprocess.PIPE, text=True)
    lines = []
    for line in child.stdout:
        lines.append(line.strip())
        if line.startswith("queued"):
            time.sleep(0.3)
            child.send_signal(signal.SIGINT)
    assert child.wait(30) == 0
    # The other thread's upload goes on whole; the interrupted one never ran.
    assert lines == ["queued", "interrupted", "first finished"]
    stopped = sim.stop()
    assert [(f["vcid"], f["complete"]) for f in stopped["firmware"]] == [(0xCD20, True)]
    assert stopped["udpCommands"] == 120


def test_messages_of_a_cancel_a_success_and_a_line_feed(devcmd_sim_factory):
    sim = devcmd_sim_factory("--script", "silent:1")
    dev = devcmd.UdpDevice(*sim.udp)
    with pytest.raises(devcmd.NoResponseError):
        dev.command(0x1234, BODY, timeout=100, retry=0)
    assert devcmd.last_error() == "No Response"
    # A cancel tells itself, not the failure before it.
    with pytest.raises(devcmd.CancelledError) as info:
        dev.firmup(0xCD20, image(5000), progress=lambda p: devcmd.cancel())
    assert (info.value.message, str(info.value)) == ("Operation cancelled", "Operation cancelled (code 91001)")
    assert devcmd.last_error() == "Operation cancelled"
    # After a success there is no last error of this package; the library
    # keeps its own.
    assert dev.command(0x1234, BODY) == b"\x00" + BODY
    assert devcmd.last_error() is None
    assert devcmd.library_error() not in ("", "No Error")
    # A message with a line feed: raw in .message, on one line in str().
    with pytest.raises(devcmd.DeviceError) as info:
        devcmd.SerialDevice("pts/999").command(0x1234, BODY)
    assert info.value.message == "pts/999 is not Available\n"
    assert str(info.value) == "pts/999 is not Available (code 90021)"
    assert devcmd.one_line("a\nb \n") == "a b"


def test_asyncio_timeout_leaves_no_unretrieved_exception(devcmd_sim_factory):
    sim = devcmd_sim_factory("--script", "delay=20:100000")
    dev = devcmd.UdpDevice(*sim.udp)
    reported = []

    async def main():
        asyncio.get_running_loop().set_exception_handler(lambda loop, ctx: reported.append(ctx))
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(dev.firmup_async(0xCD20, image(100 * 1024)), 0.3)
        await asyncio.sleep(0.1)
        gc.collect()
        await asyncio.sleep(0.1)
        assert await dev.command_async(0x1234, BODY) == b"\x00" + BODY

    asyncio.run(main())
    gc.collect()
    assert reported == []
    firmware = sim.stop()["firmware"]
    assert len(firmware) == 1 and not firmware[0]["complete"]
