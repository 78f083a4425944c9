#!/usr/bin/env python3
"""devcmd.exe under Wine against the Linux `devcmd sim` (run by with-sim.sh
with DEVCMD_WINSIM_STORE=1), beside the Linux tool for the same exchanges.

    tool_test.py LINUX_DEVCMD DEVCMD.EXE EMULATOR...

Each exchange goes over the carriers the Windows tool has: UDP on loopback
and serial through a Wine COM port that leads to the simulator's
pseudo-terminal. Uploads are checked byte for byte in the simulator's store,
--json documents field by field against the Linux tool's (all but timings),
and every mistake of the command line must end with exit 2 before anything
reaches a device.
"""
import json
import os
import random
import signal
import socket
import subprocess
import sys
import tempfile
import time

LINUX, EXE, EMULATOR = sys.argv[1], sys.argv[2], sys.argv[3:]
UDP_PORT = os.environ["DEVCMD_WIN_UDP_PORT"]
UDP = f"127.0.0.1:{UDP_PORT}"
COM = os.environ["DEVCMD_WIN_SERIAL"]
PTY = os.environ["DEVCMD_WIN_SERIAL_PATH"]
STORE = os.environ["DEVCMD_WIN_STORE"]
CONTROL = int(os.environ["DEVCMD_WIN_CONTROL_PORT"])
REMOTE = "0102030405060708"

failures = []


def check(ok, what, detail=""):
    if not ok:
        failures.append(what)
        print(f"FAIL: {what}\n{detail}", flush=True)


def win(*args, env=None, timeout=120):
    full = dict(os.environ)
    full.update(env or {})
    return subprocess.run(EMULATOR + [EXE, *args], capture_output=True, text=True, env=full, timeout=timeout)


def linux(*args):
    return subprocess.run([LINUX, *args], capture_output=True, text=True, timeout=120)


def shown(r):
    return f"status {r.returncode}\nstdout:\n{r.stdout}\nstderr:\n{r.stderr}"


def control(request):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(2)
        s.sendto(request.encode(), ("127.0.0.1", CONTROL))
        return s.recv(4096).decode()


def commands_seen():
    return sum(int(control(f"count {dev}")) for dev in ("udp", "serial", "remote"))


# Timings differ from run to run; everything else must be the same.
TIMINGS = {"elapsedMs", "chunkMs", "totalSeconds", "mibPerSecond", "seconds", "rttMs", "medianMs"}


def strip(value, also=()):
    if isinstance(value, dict):
        return {k: strip(v, also) for k, v in value.items() if k not in TIMINGS and k not in also}
    if isinstance(value, list):
        return [strip(v, also) for v in value]
    return value


def same_json(what, w, l, also=()):
    """The Windows tool's document against the Linux tool's, field by field."""
    try:
        wd, ld = json.loads(w.stdout), json.loads(l.stdout)
    except ValueError as e:
        check(False, f"{what}: --json output", f"{e}\n{shown(w)}\n{shown(l)}")
        return None
    check(w.returncode == l.returncode, f"{what}: exit status {w.returncode} vs Linux {l.returncode}",
          shown(w) + shown(l))
    ws, ls = strip(wd, also), strip(ld, also)
    for key in sorted(set(ws) | set(ls)):
        check(ws.get(key) == ls.get(key), f"{what}: field {key}",
              f"windows: {json.dumps(ws.get(key))}\nlinux:   {json.dumps(ls.get(key))}")
    return wd


def stored(device, before):
    """The file the simulator stored for the next upload to device (a name
    that was not there before), waited for up to 5 s."""
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        new = sorted(set(os.listdir(STORE)) - before)
        new = [n for n in new if n.startswith(device + "-cd20-") and n.endswith(".bin")]
        if new:
            with open(os.path.join(STORE, new[0]), "rb") as f:
                return f.read()
        time.sleep(0.05)
    return None


def winpath(path):
    """A path of this machine as a Windows program names it: Wine's Z: drive."""
    return "Z:" + path.replace("/", "\\")


work = tempfile.mkdtemp(prefix="devcmd-wintool.")
# Two segments: the first 0xD0000 bytes and a rest.
image = random.Random(1).randbytes(0xD0000 + 18032)
fw = os.path.join(work, "fw.bin")
with open(fw, "wb") as f:
    f.write(image)
two = os.path.join(work, "two.bin")
with open(two, "wb") as f:
    f.write(b"\x01\x02")
empty = os.path.join(work, "empty.bin")
open(empty, "wb").close()
data = ["--vcid", "0x42", "--data", "01020304"]

# --- version and help ------------------------------------------------------
r = win("--version")
check(r.returncode == 0 and r.stdout.strip() == linux("--version").stdout.strip(), "--version", shown(r))
for args in (["--help"], ["cmd", "--help"], ["firmup", "--help"]):
    r = win(*args)
    check(r.returncode == 0 and "Exit status" in r.stdout, " ".join(args), shown(r))

# --- a command over each carrier, direct and relayed -------------------------
for name, route in (("udp", ["--udp", UDP]), ("serial", ["--serial", COM])):
    r = win("cmd", *route, *data)
    check(r.returncode == 0 and r.stdout.startswith(f"OK  vcid 0x0042  {name} ") and "00 01 02 03 04" in r.stdout,
          f"cmd over {name}", shown(r))
    r = win("cmd", *route, *data, "--remote", REMOTE)
    check(r.returncode == 0 and f"via relay to {REMOTE}" in r.stdout and "remote status 0x00" in r.stdout,
          f"relayed cmd over {name}", shown(r))

# --- the trace ---------------------------------------------------------------
r = win("--trace", "cmd", "--udp", UDP, *data)
lines = [l for l in r.stderr.splitlines() if l.startswith("trace ")]
check(r.returncode == 0 and len(lines) == 2 and "-> udp       34 bytes  vcid 0x0042  attempt 1" in lines[0],
      "--trace: one line per frame", shown(r))
r = win("--trace-hex", "cmd", "--serial", COM, *data)
check(r.returncode == 0 and "    0000  " in r.stderr and "-> serial" in r.stderr, "--trace-hex: the bytes",
      shown(r))

# --- --json against the Linux tool ------------------------------------------
cases = [
    ("cmd udp", ["--json", "cmd", "--udp", UDP, *data], ["--json", "cmd", "--udp", UDP, *data], ()),
    ("relayed cmd udp", ["--json", "cmd", "--udp", UDP, *data, "--remote", REMOTE],
     ["--json", "cmd", "--udp", UDP, *data, "--remote", REMOTE], ()),
    ("cmd serial", ["--json", "cmd", "--serial", COM, *data], ["--json", "cmd", "--serial", PTY, *data], ("port",)),
    ("response too large", ["--json", "cmd", "--udp", UDP, *data, "--resp-size", "2"],
     ["--json", "cmd", "--udp", UDP, *data, "--resp-size", "2"], ()),
    ("dry run", ["--json", "firmup", winpath(fw), "--vcid", "0xcd20", "--dry-run", "--rtt", "1.5"],
     ["--json", "firmup", fw, "--vcid", "0xcd20", "--dry-run", "--rtt", "1.5"], ("path",)),
    ("usage error", ["--json", "cmd", "--udp", UDP, "--vcid", "1", "--data", "0102"],
     ["--json", "cmd", "--udp", UDP, "--vcid", "1", "--data", "0102"], ()),
]
for what, wargs, largs, also in cases:
    same_json(what, win(*wargs), linux(*largs), also)

# --- two-segment uploads, byte for byte in the store --------------------------
for name, wroute, lroute in (("udp", ["--udp", UDP], ["--udp", UDP]),
                             ("serial", ["--serial", COM], ["--serial", PTY])):
    before = set(os.listdir(STORE))
    # The image named with a drive letter, as a Windows user names it.
    w = win("--json", "firmup", winpath(fw), "--vcid", "0xcd20", *wroute)
    got = stored(name, before)
    check(got == image, f"upload over {name}: stored image identical",
          f"stored {None if got is None else len(got)} bytes\n{shown(w)}")
    before = set(os.listdir(STORE))
    l = linux("--json", "firmup", fw, "--vcid", "0xcd20", *lroute)
    stored(name, before)
    doc = same_json(f"upload over {name}", w, l, ("path", "port"))
    check(doc is not None and doc.get("ok") is True and doc.get("plan", {}).get("segments") is not None,
          f"upload over {name}: --json", shown(w))
# Standard error is a pipe here: plain lines only, unless bars are asked for.
r = win("firmup", winpath(fw), "--vcid", "0xcd20", "--udp", UDP)
check(r.returncode == 0 and "2 segment(s), 850 chunks" in r.stdout and r.stdout.count("\nOK  870000 bytes") == 1
      and "\033[" not in r.stderr and "%" not in r.stderr, "upload text, no bars off a console", shown(r))
r = win("--progress", "always", "firmup", winpath(fw), "--vcid", "0xcd20", "--serial", COM)
check(r.returncode == 0 and "] 100% 849.6/849.6 KiB" in r.stderr and "\033[K" in r.stderr,
      "--progress always: the bar, redrawn in place", shown(r))

# --- Ctrl-C -----------------------------------------------------------------
# Wine hands a SIGINT of a console program to its console control handler as
# Ctrl-C; the tool cancels the waiting command and reports it.
def windows_process(marker):
    """The pid of the Windows program (Wine names it by the .exe) whose
    command line holds marker."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv = f.read().split(b"\0")
        except OSError:
            continue
        if argv and argv[0].endswith(b"devcmd.exe") and marker.encode() in argv:
            return int(pid)
    return None


check(control("silent udp 1") == "ok", "control: silent udp")
seen = int(control("count udp"))
p = subprocess.Popen(EMULATOR + [EXE, "--json", "cmd", "--udp", UDP, *data, "--retry", "0", "--timeout", "8765"],
                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
deadline = time.monotonic() + 20
pid = None
while time.monotonic() < deadline and (pid is None or int(control("count udp")) == seen):
    pid = pid or windows_process("8765")
    time.sleep(0.05)
started = time.monotonic()
if pid is not None:
    os.kill(pid, signal.SIGINT)
out, err = p.communicate(timeout=60)
took = time.monotonic() - started
doc = json.loads(out or "{}")
check(p.returncode == 130 and doc.get("cancelled") is True and doc.get("result") == 91001 and took < 5,
      "Ctrl-C cancels a waiting command: exit 130, result 91001",
      f"pid {pid}, status {p.returncode} after {took:.1f} s\nstdout:\n{out}\nstderr:\n{err}")

# --- paths as a POSIX shell gives them ------------------------------------------
# "/tmp/fw.bin" is a path (of the current drive), never a Windows-style option.
r = win("firmup", fw, "--vcid", "0xcd20", "--dry-run", "--rtt", "1")
check(r.returncode == 0 and "segment 2: number 2" in r.stdout, "a /-path is a path", shown(r))

# --- arp ------------------------------------------------------------------------
# Wine's IP Helper reports success for ARP writes and changes nothing.
for args, doc in ((["arp", "set", "192.0.2.100", "02-DC-00-00-00-02"],
                   {"command": "arp set", "ip": "192.0.2.100", "mac": "02:dc:00:00:00:02", "ok": True}),
                  (["arp", "clear", "192.0.2.100"], {"command": "arp clear", "ip": "192.0.2.100", "ok": True})):
    r = win("--json", *args)
    check(r.returncode == 0 and json.loads(r.stdout or "{}") == doc, " ".join(args), shown(r))

# --- sim and demo need Linux ------------------------------------------------
for sub in (["sim"], ["sim", "--serial", "--store", "x"], ["demo", "--no-parallel"]):
    r = win(*sub)
    check(r.returncode == 3 and "need Linux" in r.stderr, " ".join(sub) + ": needs Linux, exit 3", shown(r))
r = win("--json", "sim")
check(r.returncode == 3 and json.loads(r.stdout or "{}").get("exitStatus") == 3, "--json sim", shown(r))

# --- every usage error is exit 2 and sends nothing ---------------------------
# The table the Linux tool's tests read too (tests/tools/usage_errors.json),
# with this platform's names for its places.
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "..", "tools", "usage_errors.json")) as f:
    table = json.load(f)["cases"]
os.mkdir(os.path.join(work, "dir"))
names = {"{two}": winpath(two), "{empty}": winpath(empty), "{dir}": winpath(os.path.join(work, "dir")),
         "{missing}": winpath(os.path.join(work, "missing"))}


def expand(arg):
    if arg == "@UDP":
        return ["--udp", UDP]
    if arg == "@SERIAL":
        return ["--serial", COM]
    if arg == "@DATA":
        return ["--vcid", "1", "--data", "01020304"]
    if arg.startswith("{zeros:"):
        return ["00" * int(arg[7:-1])]
    for name, value in names.items():
        arg = arg.replace(name, value)
    return [arg]


seen = commands_seen()
for row in table:
    args = [a for arg in row["args"] for a in expand(arg)]
    r = win("--json", *args, env=row.get("env"))
    what = "usage error: " + " ".join(a[:40] for a in args)
    says = row["says"]
    check(r.returncode == 2 and r.stderr.startswith("devcmd: ") and says in r.stderr
          and not (row.get("never") and row["never"] in r.stderr), what, shown(r))
    try:
        doc = json.loads(r.stdout)
        check(doc.get("usage") is True and doc.get("exitStatus") == 2 and says in doc["error"]["message"],
              what + ": --json document", shown(r))
    except (ValueError, KeyError):
        check(False, what + ": --json document", shown(r))
check(commands_seen() == seen, "usage errors sent nothing", f"{commands_seen() - seen} commands reached devices")

# --- ports and addresses ------------------------------------------------------
# The host's addresses as Wine's IP Helper and Linux list them: the same set
# (each platform has its order), as far as both lists hold all of them.
r = win("--json", "addrs")
l = linux("--json", "addrs")
wa, la = json.loads(r.stdout or "{}").get("addrs", []), json.loads(l.stdout or "{}").get("addrs", [])
check(r.returncode == 0 and "127.0.0.1" in wa and (len(la) >= 16 or sorted(wa) == sorted(la)), "addrs",
      shown(r) + shown(l))
r = win("--json", "ports")
check(r.returncode == 0 and json.loads(r.stdout or "{}").get("ok") is True, "ports", shown(r))

if failures:
    print(f"{len(failures)} check(s) failed", flush=True)
    sys.exit(1)
print("devcmd.exe: all checks passed")
