"""SharedAddress on the many-device rig (sim/netns/rig.sh): simulator
programs in network namespaces that all hold 192.0.2.100, and the host
script in the rig's host namespace, steering the address by static ARP
entries there. Root only."""

import json
import os
import shutil
import subprocess
import sys

import pytest

from devcmd.testing import Simulator

RIG = os.environ.get("DEVCMD_RIG_SCRIPT")
SHARED_IP = "192.0.2.100"
PORT = 40000
DEVICES = 3
BASE = "dcpy"


def mac(i):
    n = i + 1
    return f"02:dc:00:00:{n >> 8:02x}:{n & 255:02x}"


@pytest.fixture
def rig(tmp_path):
    if not hasattr(os, "geteuid") or os.geteuid() != 0 or not RIG or shutil.which("ip") is None:
        pytest.skip("SKIPPED: needs root, ip and DEVCMD_RIG_SCRIPT")
    prefix = f"{BASE}{os.getpid()}x{os.urandom(2).hex()}"
    subprocess.run(["bash", RIG, "sweep", BASE], check=False)
    subprocess.run(["bash", RIG, "up", prefix, str(DEVICES), "1"], check=True, capture_output=True)
    sims = []
    try:
        for i in range(DEVICES):
            store = tmp_path / f"d{i}"
            store.mkdir()
            # Device 2 refuses the fourth chunk of an upload.
            extra = ["--reject-chunk", "3"] if i == 2 else []
            sims.append(Simulator(None, ["--no-relay"] + extra, serial=False, store=str(store),
                                  udp=f"{SHARED_IP}:{PORT}", wrapper=["ip", "netns", "exec", f"{prefix}-d{i}"]))
        yield prefix, sims
    finally:
        for s in sims:
            s.stop()
        subprocess.run(["bash", RIG, "down", prefix], check=False)


HOST = r"""
import json, sys, devcmd
macs = sys.argv[1].split(",")
out = {}
# A fourth address that no device has: that device never answers.
res = devcmd.SharedAddress("192.0.2.100", 40000, macs=macs + ["02:dc:00:00:0f:ff"]).command(0x1234, b"\x0a\x0b\x0c\x0d", timeout=300, retry=1)
out["command"] = [(r.mac, r.body.hex() if r.body is not None else None,
                   r.error.code if r.error else None) for r in res]
seen = []
many = devcmd.SharedAddress("192.0.2.100", 40000, macs=macs)
res = many.firmup(0xCD20, bytes(range(256)) * 40, timeout=300, retry=1, progress=seen.append)
out["firmup"] = [(r.mac, r.error.code if r.error else None) for r in res]
out["progress"] = [(p.chunk, p.chunks, p.done, p.total, p.devices, p.targets) for p in seen]
# With a device that never answers the upload ends at once, unfinished for all.
res = devcmd.SharedAddress("192.0.2.100", 40000, macs=macs[:1] + ["02:dc:00:00:0f:ff"]).firmup(
    0xCD20, bytes(5000), timeout=200, retry=1)
out["cut"] = [(r.mac, r.error.code if r.error else None) for r in res]
print(json.dumps(out))
"""


def run_host(prefix, macs):
    r = subprocess.run(["ip", "netns", "exec", f"{prefix}-h", sys.executable, "-c", HOST, ",".join(macs)],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


def test_shared_address_command_and_firmup(rig):
    prefix, sims = rig
    macs = [mac(i) for i in range(DEVICES)]
    out = run_host(prefix, macs)
    assert out["command"] == [[m, "000a0b0c0d", None] for m in macs] + [["02:dc:00:00:0f:ff", None, 90017]]
    assert out["firmup"] == [[mac(0), None], [mac(1), None], [mac(2), 90062]]
    # Ten chunks; device 2 drops out at the fourth.
    assert [p[0] for p in out["progress"]] == list(range(1, 11))
    assert [p[4] for p in out["progress"]] == [3, 3, 3] + [2] * 7
    assert all(p[1] == 10 and p[3] == 10240 and p[5] == 3 for p in out["progress"])
    assert [p[2] for p in out["progress"]] == [1024 * k for k in range(1, 11)]
    assert out["cut"] == [[mac(0), 90017], ["02:dc:00:00:0f:ff", 90017]]
    for s in sims[1:2]:
        firmware = s.stop()["firmware"]
        assert firmware[0]["complete"] and firmware[0]["bytes"] == 10240
