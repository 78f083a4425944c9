"""One table of inputs (tests/python/validation_cases.json) judged by the
package and by the `devcmd` tool alike: what the tool refuses as a usage
error (exit 2, nothing sent) the package refuses before any call (ValueError,
OverflowError or TypeError), and what one takes the other takes. Accepted
values go to a simulator (or, for addresses nobody serves, fail in the
library: the check let them through)."""

import json
import mmap
import os
import subprocess

import pytest

import devcmd
from devcmd.testing import find_program, simulator

HERE = os.path.dirname(os.path.abspath(__file__))
CASES_FILE = os.environ.get("DEVCMD_VALIDATION_CASES") or os.path.join(
    HERE, "..", "..", "tests", "python", "validation_cases.json")
with open(CASES_FILE, encoding="utf-8") as f:
    CASES = json.load(f)["cases"]
BODY = b"\x01\x02\x03\x04"
REFUSED = (ValueError, OverflowError, TypeError)


def case_id(c):
    return f"{c['what']}={c['value']!r}-{'ok' if c['ok'] else 'refused'}"


@pytest.fixture(scope="module")
def sim():
    with simulator() as s:
        yield s


def fill(value, sim):
    return value.replace("{pty}", sim.serial) if isinstance(value, str) else value


def python_call(what, v, sim):
    """The package's way to pass the value."""
    udp = devcmd.UdpDevice(*sim.udp)
    quick = {"timeout": 300, "retry": 0}
    calls = {
        "ip": lambda: devcmd.UdpDevice(v, sim.udp[1]).command(0x1234, BODY, **quick),
        "port": lambda: devcmd.UdpDevice("127.0.0.1", v).command(0x1234, BODY, **quick),
        "local": lambda: devcmd.UdpDevice(*sim.udp, local=v).command(0x1234, BODY, **quick),
        "vcid": lambda: udp.command(v, BODY, **quick),
        "body": lambda: udp.command(0x1234, bytes(v), **quick),
        "relayed": lambda: udp.remote(sim.remotes[0]).command(0x42, bytes(v), **quick),
        "retry": lambda: udp.command(0x1234, BODY, timeout=300, retry=v),
        "timeout": lambda: udp.command(0x1234, BODY, timeout=v, retry=0),
        "image": lambda: udp.firmup(0xCD20, bytes(v), **quick),
        "serial": lambda: devcmd.SerialDevice(v).command(0x1234, BODY, **quick),
        "baud": lambda: devcmd.SerialDevice(sim.serial, baud=v).command(0x1234, BODY, **quick),
        "bits": lambda: devcmd.SerialDevice(sim.serial, bits=v).command(0x1234, BODY, **quick),
        "parity": lambda: devcmd.SerialDevice(sim.serial, parity=v).command(0x1234, BODY, **quick),
        "stop": lambda: devcmd.SerialDevice(sim.serial, stop=v).command(0x1234, BODY, **quick),
        # Constructed only: steering many devices needs the neighbour table.
        "mac": lambda: devcmd.SharedAddress(*sim.udp, macs=[v]),
        "remote": lambda: udp.remote(v).command(0x42, BODY, **quick),
    }
    return calls[what]


def tool_argv(what, v, sim, tmp_path):
    """The tool's way to pass the same value."""
    udp = f"{sim.udp[0]}:{sim.udp[1]}"
    cmd = ["cmd", "--vcid", "0x1234", "--timeout", "300", "--retry", "0"]
    data = ["--data", BODY.hex()]
    one = tmp_path / "one.bin"
    one.write_bytes(b"\x01")

    def image(n):
        path = tmp_path / f"image-{n}.bin"
        path.write_bytes(bytes(n))
        return str(path)

    s = str(v)
    argv = {  # built lazily: only the case's own entry is valid for its value
        "ip": lambda: cmd + data + ["--udp", f"{s}:{sim.udp[1]}"],
        "port": lambda: cmd + data + ["--udp", f"127.0.0.1:{s}"],
        "local": lambda: cmd + data + ["--udp", udp, "--local", s],
        "vcid": lambda: ["cmd", "--vcid", s, "--udp", udp] + data,
        "body": lambda: cmd + ["--udp", udp, "--data", bytes(v).hex()],
        "relayed": lambda: ["cmd", "--vcid", "0x42", "--udp", udp, "--remote", sim.remotes[0],
                    "--data", bytes(v).hex()],
        "retry": lambda: ["cmd", "--vcid", "0x1234", "--udp", udp, "--timeout", "300", "--retry", s] + data,
        "timeout": lambda: ["cmd", "--vcid", "0x1234", "--udp", udp, "--retry", "0", "--timeout", s] + data,
        "image": lambda: ["firmup", image(v), "--vcid", "0xcd20", "--udp", udp],
        "serial": lambda: cmd + data + ["--serial", s],
        "baud": lambda: cmd + data + ["--serial", sim.serial, "--baud", s],
        "bits": lambda: cmd + data + ["--serial", sim.serial, "--bits", s],
        "parity": lambda: cmd + data + ["--serial", sim.serial, "--parity", s],
        "stop": lambda: cmd + data + ["--serial", sim.serial, "--stop", s],
        # A dry run with the round trip given sends nothing.
        "mac": lambda: ["firmup", str(one), "--vcid", "0xcd20", "--dry-run", "--rtt", "1", "--udp", udp, "--mac", s],
        "remote": lambda: ["cmd", "--vcid", "0x42", "--udp", udp, "--remote", s] + data,
    }
    return argv[what]()


@pytest.mark.parametrize("case", CASES, ids=case_id)
def test_the_package_judges_as_the_table_says(case, sim):
    call = python_call(case["what"], fill(case["value"], sim), sim)
    try:
        call()
        refused = None
    except REFUSED as e:
        refused = e
    except devcmd.DeviceError:
        refused = None  # through the checks; the library or the device said no
    if case["ok"]:
        assert refused is None, f"refused: {refused}"
    else:
        assert refused is not None, "accepted"
        # The message names the argument it is about.
        assert str(refused).split()[0].strip("'") in (
            "ip", "port", "local", "vcid", "body", "retry", "timeout", "image", "baud", "bits", "parity",
            "stop", "mac", "remote"), str(refused)


# Usage errors that this tree's tool still reports as failures (exit 1)
# after the library refused them. Strict: once the tool refuses one, its
# entry here fails and goes.
@pytest.mark.parametrize("case", CASES, ids=[case_id(c) for c in CASES])
def test_the_tool_judges_as_the_table_says(case, sim, tmp_path):
    argv = [find_program()] + tool_argv(case["what"], fill(case["value"], sim), sim, tmp_path)
    r = subprocess.run(argv, capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
    if case["ok"]:
        assert r.returncode != 2, r.stderr
    else:
        assert r.returncode == 2, f"exit {r.returncode}: {r.stderr}"


def test_values_too_large_for_their_field_send_nothing(sim):
    # Once, these wrapped: 8 KiB of a 4 GiB image stored as a whole upload,
    # retry 2**32+1 as 1, timeout 2**32+5 as 5.
    with simulator() as fresh:
        dev = devcmd.UdpDevice(*fresh.udp)
        # Reserved, not touched: the size is refused before a byte is read.
        with mmap.mmap(-1, 2**32 + 8192) as huge:
            with pytest.raises(OverflowError, match="^image"):
                dev.firmup(0xCD20, huge)
        cases = [
            (dict(retry=2**32 + 1), OverflowError, "^retry"),
            (dict(timeout=2**32 + 5), OverflowError, "^timeout"),
            (dict(timeout=2**31), OverflowError, "^timeout"),
            (dict(retry=-1), ValueError, "^retry"),
            (dict(timeout=1.5), TypeError, "^timeout"),
        ]
        for kwargs, cls, pattern in cases:
            with pytest.raises(cls, match=pattern):
                dev.command(0x1234, BODY, **kwargs)
            with pytest.raises(cls, match=pattern):
                dev.firmup(0xCD20, bytes(3000), **kwargs)
        with pytest.raises(OverflowError, match="^vcid"):
            dev.command(2**32, BODY)
        with pytest.raises(OverflowError, match="^access_id"):
            devcmd.set_access_id(2**32)
        with pytest.raises(ValueError, match="^macs"):
            devcmd.SharedAddress(*fresh.udp, macs=["02:00:00:00:00:01"] * 2049)
        stopped = fresh.stop()
    assert stopped["udpCommands"] == 0 and stopped["firmware"] == []


def test_parity_and_stop_words_reach_the_library_in_capitals(sim):
    dev = devcmd.SerialDevice(sim.serial, parity="even", stop="two")
    assert (dev._param.parity, dev._param.stopBits) == (b"EVEN", b"TWO")
    assert dev.command(0x1234, BODY) == b"\x00" + BODY
