#!/usr/bin/env python3
"""Captures the library's real traffic with a simulated device on loopback and
checks what the dissector makes of it.

Usage: test_live.py --traffic build/.../dissector_traffic --lua dissector/devcmd.lua --workdir DIR

dumpcap captures on `lo` with a capture filter on this test's own port while
the traffic program (tests/dissector/traffic.cpp) runs a simulated device on
127.0.0.1:<port> and, through the library, exchanges one command, relays one
command and uploads two small firmware images, the second also relayed to
a remote device. The capture is then decoded
with the port given by Decode As, and the fields are checked against what the
program sent. Exits 77 (reported as SKIPPED) without tshark or dumpcap, or
when capturing is not permitted.
"""

import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True  # keep the source folder clean

import tsharkrun  # noqa: E402
import wire as w  # noqa: E402

# What the traffic program does; it takes the images from the files written here.
CMD_VCID, CMD_BODY = 0x1234, bytes([1, 2, 3, 4])
ACCESS_ID = 0x12345678
RELAY_VCID, RELAY_BODY, RELAY_ADDR = 0x0042, bytes.fromhex("deadbeef"), bytes(range(1, 9))
FW_TRAILER_VCID, FW_TRAILER_SIZE = 0x6031, 5000  # 4096 bytes + a 904-byte trailer: header type 2
FW_PLAIN_VCID, FW_PLAIN_SIZE = 0x1000, 2500  # no trailer, one segment: header type 0
FW_RELAYED_VCID = 0xCD12  # the same image relayed to the remote device: header type 3

FIELDS = ["devcmd.direction", "devcmd.vcid", "devcmd.access_id", "devcmd.dbl", "devcmd.inner_len",
          "devcmd.body", "devcmd.body_len", "devcmd.status", "devcmd.relay.addr", "devcmd.relay.len",
          "devcmd.relay.status", "devcmd.relay.frame", "devcmd.fw.type", "devcmd.fw.kind", "devcmd.fw.seq",
          "devcmd.fw.more", "devcmd.fw.trailer", "devcmd.fw.length", "devcmd.fw.segment", "devcmd.fw.crc",
          "devcmd.fw.crc_status", "devcmd.fw.data", "devcmd.fw.fill", "udp.srcport", "udp.dstport",
          "_ws.expert.message"]
# The dissector's own expert items. Other dissectors add theirs too (UDP
# flags datagrams to ports 33434..33534 as a possible traceroute), so the
# test looks for these by name rather than at every expert message.
EXPERTS = ["devcmd.bad_marker", "devcmd.bad_length", "devcmd.short_frame", "devcmd.bad_flag", "devcmd.bad_crc",
           "devcmd.bad_fill", "devcmd.relay_status", "devcmd.too_deep"]


def image(size, seed):
    return bytes((i * 7 + seed + (i >> 8)) & 0xFF for i in range(size))


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Capture:
    """dumpcap on lo, filtered to one UDP port, writing a pcap file.

    dumpcap announces "Capturing on ..." a moment before the filter sees
    packets, so the capture counts as live only once a probe datagram (sent
    to the port from a socket of its own, left out of the checks by its
    source port) shows in dumpcap's packet count.
    """

    def __init__(self, port, path):
        self.exe = shutil.which("dumpcap")
        if self.exe is None:
            tsharkrun.skip("dumpcap is not installed")
        self.port = port
        self.path = path
        self.log = ""
        self.lock = threading.Lock()
        self.probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.probe.bind(("127.0.0.1", 0))
        self.probe_port = self.probe.getsockname()[1]
        self.proc = subprocess.Popen([self.exe, "-i", "lo", "-f", "udp port %d" % port, "-P", "-w", path],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and self.proc.poll() is None:
            self.probe.sendto(b"capture probe", ("127.0.0.1", port))
            time.sleep(0.1)
            if self.count() > 0:
                return
        self.proc.kill()
        self.proc.wait()
        self.reader.join(5)
        said = [ln for ln in self.text().splitlines() if ln.startswith("dumpcap:")] or ["no packet seen"]
        tsharkrun.skip("capturing on lo is not possible here: " + said[0])

    def _read(self):
        while True:
            b = self.proc.stderr.read1(4096) if hasattr(self.proc.stderr, "read1") else self.proc.stderr.read(1)
            if not b:
                return
            with self.lock:
                self.log += b.decode(errors="replace")

    def text(self):
        with self.lock:
            return self.log.replace("\r", "\n").strip()

    def count(self):
        """The packet count dumpcap reported last."""
        with self.lock:
            counts = re.findall(r"Packets: (\d+)", self.log)
        return int(counts[-1]) if counts else 0

    def stop(self):
        # Wait until the count stands still, so that the kernel has handed
        # every datagram to the capture, then let dumpcap close the file.
        last, still, deadline = -1, 0, time.monotonic() + 20
        while still < 5 and time.monotonic() < deadline:
            time.sleep(0.1)
            c = self.count()
            still = still + 1 if c == last else 0
            last = c
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(5)
        self.probe.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--traffic", required=True)
    # The command that runs a program of a cross-build (one word per use).
    ap.add_argument("--emulator", action="append", default=[])
    ap.add_argument("--lua", required=True)
    ap.add_argument("--workdir", required=True)
    args = ap.parse_args()
    ts = tsharkrun.Tshark(args.lua)
    os.makedirs(args.workdir, exist_ok=True)
    img1, img2 = image(FW_TRAILER_SIZE, 1), image(FW_PLAIN_SIZE, 2)
    paths = [os.path.join(args.workdir, n) for n in ("image1.bin", "image2.bin")]
    for p, data in zip(paths, (img1, img2)):
        with open(p, "wb") as out:
            out.write(data)

    port = free_udp_port()
    pcap = os.path.join(args.workdir, "live.pcap")
    cap = Capture(port, pcap)
    try:
        prog = subprocess.run([*args.emulator, args.traffic, str(port), *paths], capture_output=True, text=True, timeout=120)
    finally:
        cap.stop()
    print(prog.stdout, end="")
    check = tsharkrun.Checker()
    check.equal("traffic program exit code", prog.returncode, 0)
    if prog.returncode != 0:
        print(prog.stderr)
        return check.finish()

    rows = ts.fields(pcap, FIELDS + EXPERTS, extra=["-d", "udp.port==%d,devcmd" % port,
                                                    "-Y", "udp.srcport != %d" % cap.probe_port])
    check.true("packets captured", len(rows) > 0, "(dumpcap: %s)" % cap.text())
    for i, r in enumerate(rows, start=1):
        check.true("packet %d without dissector warnings" % i, not any(r[x] for x in EXPERTS),
                   "(expert messages: %s)" % r["_ws.expert.message"])
        want_dir = "0" if r["udp.dstport"] == str(port) else "1"
        check.equal("packet %d direction" % i, r["devcmd.direction"].split(",")[0], want_dir)
    reqs = [r for r in rows if r["devcmd.direction"].startswith("0")]
    resps = [r for r in rows if r["devcmd.direction"].startswith("1")]

    # The command exchange. The simulated device answers status 0 and an echo.
    cmd = [r for r in reqs if r["devcmd.vcid"] == "0x%04x" % CMD_VCID]
    check.true("command request captured", len(cmd) >= 1)
    if cmd:
        check.equal("command", {k: cmd[0][k] for k in ("devcmd.access_id", "devcmd.dbl", "devcmd.inner_len",
                                                       "devcmd.body", "devcmd.body_len", "devcmd.status")},
                    {"devcmd.access_id": "0x%08x" % ACCESS_ID, "devcmd.dbl": "20", "devcmd.inner_len": "12",
                     "devcmd.body": CMD_BODY.hex(), "devcmd.body_len": "4", "devcmd.status": ""})
    ans = [r for r in resps if r["devcmd.vcid"] == "0x%04x" % CMD_VCID]
    check.true("command response captured", len(ans) >= 1)
    if ans:
        check.equal("command response status", ans[0]["devcmd.status"], "0x00")
        check.equal("command response body", ans[0]["devcmd.body"], "00" + CMD_BODY.hex())

    # The relayed exchange: the envelope around the inner frame, and the
    # remote device's answer carried back.
    vc = "0x3001,0x%04x" % RELAY_VCID
    rel = [r for r in reqs if r["devcmd.vcid"] == vc]
    check.true("relay request captured", len(rel) >= 1)
    if rel:
        inner = w.frame(RELAY_VCID, RELAY_BODY, access_id=ACCESS_ID)
        check.equal("relay request", {k: rel[0][k] for k in ("devcmd.relay.addr", "devcmd.relay.len",
                                                             "devcmd.relay.frame", "devcmd.access_id")},
                    {"devcmd.relay.addr": RELAY_ADDR.hex(), "devcmd.relay.len": str(len(RELAY_BODY) + 28),
                     "devcmd.relay.frame": inner[2:].hex(),
                     "devcmd.access_id": "0x%08x,0x%08x" % (ACCESS_ID, ACCESS_ID)})
    rans = [r for r in resps if r["devcmd.vcid"] == vc]
    check.true("relay response captured", len(rans) >= 1)
    if rans:
        check.equal("relay response", {k: rans[0][k] for k in ("devcmd.relay.status", "devcmd.status")},
                    {"devcmd.relay.status": "0x00", "devcmd.status": "0x00,0x00"})
        check.equal("relay response inner body", rans[0]["devcmd.body"].split(",")[1], "00" + RELAY_BODY.hex())

    # The uploads: every chunk once (a resend, should the device have been
    # slow, is marked and left out), in order, with its header fields.
    def chunks(vcid):
        raw = [r for r in reqs if r["devcmd.vcid"] == vcid]
        got = [(r["devcmd.fw.type"], r["devcmd.fw.kind"], r["devcmd.fw.seq"], r["devcmd.fw.more"],
                r["devcmd.fw.trailer"], r["devcmd.fw.length"], r["devcmd.fw.segment"], r["devcmd.fw.crc"],
                r["devcmd.fw.crc_status"]) for r in raw if not r["devcmd.fw.kind"].endswith("(resent)")]
        return got, raw

    main_part, trailer = img1[:4096], img1[4096:]
    crc = "0x%08x" % w.crc32(main_part)
    got, raw = chunks("0x%04x" % FW_TRAILER_VCID)
    check.equal("type 2 upload chunks", got, [
        ("2", "trailer", "0", "0", "1", "904", "1", "0x00000000", ""),
        ("2", "data", "0", "1", "0", "1024", "1", "0x00000000", ""),
        ("2", "data", "1", "1", "0", "1024", "1", "0x00000000", ""),
        ("2", "data", "2", "1", "0", "1024", "1", "0x00000000", ""),
        ("2", "last", "3", "0", "0", "1024", "1", crc, "good"),
    ])
    if raw:
        check.equal("trailer chunk data", raw[0]["devcmd.fw.data"], trailer.hex())
        check.equal("trailer chunk fill", raw[0]["devcmd.fw.fill"], "00" * (1024 - len(trailer)))
        check.equal("last chunk data", raw[-1]["devcmd.fw.data"], main_part[3072:].hex())

    got, raw = chunks("0x%04x" % FW_PLAIN_VCID)
    check.equal("type 0 upload chunks", got, [
        ("0", "data", "0", "1", "", "1024", "", "", ""),
        ("0", "data", "1", "1", "", "1024", "", "", ""),
        ("0", "last", "2", "0", "", "452", "", "", ""),
    ])
    if raw:
        check.equal("type 0 last chunk data", raw[-1]["devcmd.fw.data"], img2[2048:].hex())
        check.equal("type 0 last chunk fill", raw[-1]["devcmd.fw.fill"], "ff" * (1024 - 452))

    # The device's answers to the chunks: status 0, each an ordinary response.
    for vc in ("0x%04x" % FW_TRAILER_VCID, "0x%04x" % FW_PLAIN_VCID, "0x3001,0x%04x" % FW_RELAYED_VCID):
        st = {r["devcmd.status"] for r in resps if r["devcmd.vcid"] == vc}
        want = "0x00,0x00" if vc.startswith("0x3001") else "0x00"
        check.equal("answers to the %s chunks" % vc, st, {want})

    # The relayed upload: each chunk inside an envelope, decoded as a chunk.
    got, raw = chunks("0x3001,0x%04x" % FW_RELAYED_VCID)
    check.equal("relayed upload chunks", got, [
        ("3", "data", "0", "1", "", "1024", "", "", ""),
        ("3", "data", "1", "1", "", "1024", "", "", ""),
        ("3", "last", "2", "0", "", "452", "", "", ""),
    ])
    if raw:
        check.equal("relayed chunk envelope", raw[0]["devcmd.relay.addr"], RELAY_ADDR.hex())
        check.equal("relayed chunk data", raw[0]["devcmd.fw.data"], img2[:1024].hex())

    return check.finish()


if __name__ == "__main__":
    sys.exit(main())
