#!/usr/bin/env python3
"""Decodes a hand-built capture with the Lua dissector and checks the fields.

Usage: test_pcap.py --lua dissector/devcmd.lua --workdir DIR

Every packet of the capture comes with the fields tshark must print for it;
the expert messages of every packet are always compared, so a warning that
appears where none belongs fails the test as well. Exits 77 (reported as
SKIPPED) when tshark is not installed.
"""

import argparse
import os
import shutil
import sys

sys.dont_write_bytecode = True  # keep the source folder clean

import tsharkrun  # noqa: E402
import wire as w  # noqa: E402

HOST, DEV, OTHER = 40000, 50100, 50999
ADDR = bytes(range(1, 9))

packets = []  # (bytes, expected fields)


def req(vcid, body, sport=HOST, **kw):
    return w.udp_packet(w.frame(vcid, body, **kw), sport, DEV)


def resp(vcid, body, **kw):
    return w.udp_packet(w.frame(vcid, body, **kw), DEV, HOST)


def add(pkt, **expect):
    """Expected fields by name, dots written as "__"; expert messages default to none."""
    fields = {k.replace("__", "."): v for k, v in expect.items()}
    fields.setdefault("_ws.expert.message", "")
    packets.append((pkt, fields))


# A command exchange: the worked example of the frame layout, and two answers.
add(req(0x1234, b"\x01\x02\x03\x04"), devcmd__direction="0", devcmd__leadin="0x0000",
    devcmd__marker="aaaaaaaaaaaaaaab", devcmd__fixed1="0x0300", devcmd__dbl="20", devcmd__fixed2="0x01f00000",
    devcmd__inner_len="12", devcmd__access_id="0x12345678", devcmd__vcid="0x1234", devcmd__fixed3="0x0000",
    devcmd__body_len="4", devcmd__body="01020304", devcmd__status="")
add(resp(0x1234, bytes.fromhex("00aabbcc")), devcmd__direction="1", devcmd__vcid="0x1234", devcmd__status="0x00",
    devcmd__body="00aabbcc", devcmd__body_len="4")
add(resp(0x1234, bytes.fromhex("05000000"), access_id=0xA1B2C3D4), devcmd__direction="1", devcmd__status="0x05",
    devcmd__access_id="0xa1b2c3d4")
# The largest body: Data Body Length 1456, inner length 1448.
add(req(0x0001, bytes(1440)), devcmd__dbl="1456", devcmd__inner_len="1448", devcmd__body_len="1440")

# A relayed exchange: the envelope of the relay example (4-byte body, address
# 01..08), a "send again" answer and the relayed answer.
inner_req = w.frame(0x0042, bytes.fromhex("deadbeef"))
add(req(0x3001, w.relay_envelope(ADDR, inner_req)), devcmd__direction="0,0", devcmd__vcid="0x3001,0x0042",
    devcmd__dbl="68,20", devcmd__body_len="52,4", devcmd__relay__zero1="00000000",
    devcmd__relay__addr="0102030405060708", devcmd__relay__zero2="00000000", devcmd__relay__len="32",
    devcmd__marker="aaaaaaaaaaaaaaab,aaaaaaaaaaaaaaab", devcmd__leadin="0x0000",
    devcmd__relay__frame=inner_req[2:].hex())
add(resp(0x3001, bytes.fromhex("12000000")), devcmd__direction="1", devcmd__relay__status="0x12",
    devcmd__vcid="0x3001", _ws__expert__message="Remote status 0x12")
inner_resp = w.frame(0x0042, bytes.fromhex("00112233"))
add(resp(0x3001, w.relay_response(0, inner_resp)), devcmd__direction="1,1", devcmd__vcid="0x3001,0x0042",
    devcmd__status="0x00,0x00", devcmd__relay__status="0x00", devcmd__relay__reserved="00" * 19,
    devcmd__body_len="52,4", devcmd__relay__frame=inner_resp[2:].hex())

# Firmware, class 0xCD40 with a trailer: type 4 (trailer chunk, a full data
# chunk, a last chunk of 1 byte filled with 0xFF).
add(req(0xCD45, w.chunk(4, 0, 0, 1, 256, b"\x11" * 256)), devcmd__fw__type="4", devcmd__fw__kind="trailer",
    devcmd__fw__seq="0", devcmd__fw__more="0", devcmd__fw__trailer="1", devcmd__fw__length="256",
    devcmd__fw__segment="", devcmd__fw__crc="")
add(req(0xCD45, w.chunk(4, 0, 1, 0, 1024, b"\x22" * 1024)), devcmd__fw__type="4", devcmd__fw__kind="data",
    devcmd__fw__seq="0", devcmd__fw__more="1", devcmd__fw__trailer="0", devcmd__fw__length="1024",
    devcmd__fw__fill="")
add(req(0xCD45, w.chunk(4, 1, 0, 0, 1, b"\x33")), devcmd__fw__type="4", devcmd__fw__kind="last",
    devcmd__fw__seq="1", devcmd__fw__length="1", devcmd__fw__data="33", devcmd__fw__fill="ff" * 1023)
# Class 0xCD40 without a trailer: the same 8-byte layout is type 0.
add(req(0xCD40, w.chunk(0, 0, 0, 0, 5, b"abcde")), devcmd__fw__type="0", devcmd__fw__kind="last",
    devcmd__fw__trailer="", devcmd__fw__length="5")

# Class 0x6030 with a trailer: type 2, a segment of 1034 bytes whose CRC the
# dissector recomputes, and a resend of the last chunk. Each chunk comes from
# a port of its own, as the library opens a socket per exchange.
seg = bytes(range(256)) * 4 + b"0123456789"
last = w.chunk(2, 1, 0, 0, 10, seg[1024:], segment=1, crc=w.crc32(seg))
add(req(0x6031, w.chunk(2, 0, 0, 1, 3, b"xyz", segment=1), sport=40010), devcmd__fw__type="2", devcmd__fw__kind="trailer",
    devcmd__fw__trailer="1", devcmd__fw__segment="1", devcmd__fw__crc="0x00000000", devcmd__fw__crc_status="")
add(req(0x6031, w.chunk(2, 0, 1, 0, 1024, seg[:1024], segment=1), sport=40011), devcmd__fw__type="2",
    devcmd__fw__kind="data", devcmd__fw__more="1", devcmd__fw__trailer="0", devcmd__fw__crc_status="")
add(req(0x6031, last, sport=40012), devcmd__fw__type="2", devcmd__fw__kind="last", devcmd__fw__seq="1",
    devcmd__fw__crc="0x%08x" % w.crc32(seg), devcmd__fw__crc_status="good",
    devcmd__fw__crc_calc="0x%08x" % w.crc32(seg))
add(req(0x6031, last, sport=40012), devcmd__fw__type="2", devcmd__fw__kind="last (resent)", devcmd__fw__crc_status="good")

# Type 1 (a multi-segment image without trailer): segment 1 of 4 bytes with a
# sound CRC, segment 2 whose last chunk carries a wrong one.
seg1, seg2 = b"\x01\x02\x03\x04", b"\x55" * 1024 + b"\x66\x77"
add(req(0x1000, w.chunk(1, 0, 0, 0, 4, seg1, segment=1, crc=w.crc32(seg1))), devcmd__fw__type="1",
    devcmd__fw__segment="1", devcmd__fw__crc_status="good", devcmd__fw__trailer="")
add(req(0x1000, w.chunk(1, 0, 1, 0, 1024, seg2[:1024], segment=2)), devcmd__fw__type="1",
    devcmd__fw__segment="2", devcmd__fw__kind="data")
add(req(0x1000, w.chunk(1, 1, 0, 0, 2, seg2[1024:], segment=2, crc=0xDEADBEEF)), devcmd__fw__type="1",
    devcmd__fw__crc="0xdeadbeef", devcmd__fw__crc_status="bad", devcmd__fw__crc_calc="0x%08x" % w.crc32(seg2),
    _ws__expert__message="Segment CRC 0xdeadbeef in the last chunk but 0x%08x computed over the captured segment"
    % w.crc32(seg2))
# The header example of type 1: bytes 02 01 01 00 00 04 00 00 02 00 00 00 44 33 22 11.
add(req(0x2000, w.chunk(1, 0x0102, 1, 0, 1024, b"\x00" * 1024, segment=2, crc=0x11223344)),
    devcmd__fw__type="1", devcmd__fw__seq="258", devcmd__fw__more="1", devcmd__fw__length="1024",
    devcmd__fw__segment="2", devcmd__fw__crc="0x11223344", devcmd__fw__crc_status="")
# Class 0xCD10 without trailer: type 3, one chunk of exactly 1024 bytes (no fill).
add(req(0xCD12, w.chunk(3, 0, 0, 0, 1024, b"\x77" * 1024)), devcmd__fw__type="3", devcmd__fw__kind="last",
    devcmd__fw__fill="")
# A firmware chunk carried in a relay envelope (an upload to a remote device).
add(req(0x3001, w.relay_envelope(ADDR, w.frame(0xCD10, w.chunk(3, 0, 1, 0, 1024, b"\x12" * 1024)))),
    devcmd__vcid="0x3001,0xcd10", devcmd__relay__len="1060", devcmd__fw__type="3", devcmd__fw__kind="data")
# The answer to a chunk is not a chunk, whatever its length.
add(resp(0xCD12, bytes(1032)), devcmd__direction="1", devcmd__fw__type="", devcmd__status="0x00")

# Faults the dissector warns about.
add(req(0x1234, b"\x01\x02\x03\x04", marker=bytes.fromhex("aaaaaaaaaaaaaaaa")), devcmd__vcid="0x1234",
    _ws__expert__message="Frame marker aaaaaaaaaaaaaaaa (aaaaaaaaaaaaaaab expected)")
add(req(0x1234, b"\x01\x02\x03\x04", dbl=30), devcmd__body_len="4",
    _ws__expert__message="Data Body Length 30 but 20 bytes follow offset 14,"
                         "Inner length 12 (Data Body Length - 8 is 22)")
add(req(0x1234, b"\x01\x02\x03\x04" + b"\xee\xee", dbl=20, inner=12), devcmd__body_len="4",
    devcmd__body="01020304", devcmd__trailing="eeee",
    _ws__expert__message="Data Body Length 20 but 22 bytes follow offset 14")
add(req(0x3001, w.relay_envelope(ADDR, inner_req, carried_len=40)), devcmd__relay__len="40",
    devcmd__vcid="0x3001,0x0042", _ws__expert__message="Carried length 40 but 32 bytes follow")
add(req(0x1234, w.chunk(0, 2, 1, 0, 500, b"\x01" * 500)), devcmd__fw__type="0", devcmd__fw__length="500",
    _ws__expert__message="Chunk length 500 in a chunk with more to follow (1024 expected)")
add(req(0x1234, w.chunk(0, 2, 0, 0, 4, b"\x01" * 4, fill=0x00)), devcmd__fw__type="0",
    _ws__expert__message="Fill bytes are not all 0xFF")
add(w.udp_packet(w.frame(0x1234, b"\x01\x02")[:20], HOST, DEV), devcmd__direction="0", devcmd__vcid="",
    _ws__expert__message="Frame of 20 bytes is shorter than the 30-byte header")
add(resp(0x3001, bytes.fromhex("00000000")), devcmd__relay__status="0x00",
    _ws__expert__message="Relay response of 4 bytes carries no frame (at least 20 expected)")

# Both ends on the device port: the first sender is the host.
add(w.udp_packet(w.frame(0x0777, b"\x01\x00\x00\x00"), DEV, DEV, src="127.0.0.2"), devcmd__direction="0")
add(w.udp_packet(w.frame(0x0777, b"\x00\x00\x00\x00"), DEV, DEV, dst="127.0.0.2"), devcmd__direction="1",
    devcmd__status="0x00")

# Another port: not decoded unless told (Decode As or the port preference).
OTHER_FIRST = len(packets)
add(w.udp_packet(w.frame(0x0101, b"\x09\x08\x07\x06"), HOST, OTHER), devcmd__vcid="")
add(w.udp_packet(w.frame(0x0101, b"\x00\x08\x07\x06"), OTHER, HOST), devcmd__vcid="")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lua", required=True)
    ap.add_argument("--workdir", required=True)
    args = ap.parse_args()
    ts = tsharkrun.Tshark(args.lua)
    os.makedirs(args.workdir, exist_ok=True)
    pcap = os.path.join(args.workdir, "handmade.pcap")
    w.write_pcap(pcap, [p for p, _ in packets])
    check = tsharkrun.Checker()

    fields = sorted({k for _, exp in packets for k in exp})
    rows = ts.fields(pcap, fields)
    check.equal("packet count", len(rows), len(packets))
    for i, ((_, exp), row) in enumerate(zip(packets, rows), start=1):
        for k, v in exp.items():
            check.equal("packet %d %s" % (i, k), row[k], v)

    # The second pass looks the firmware inference up instead of redoing it:
    # both passes must print the same.
    two = ts.fields(pcap, fields, extra=["-2"])
    check.equal("two-pass output equals one-pass output", two, rows)

    # Decode As and the port preference reach the other port, with direction.
    for how in (["-d", "udp.port==%d,devcmd" % OTHER], ["-o", "devcmd.udp_port:%d" % OTHER]):
        rows = ts.fields(pcap, ["devcmd.direction", "devcmd.vcid", "devcmd.status"], extra=how)
        check.equal("%s request" % how[1], rows[OTHER_FIRST], {"devcmd.direction": "0", "devcmd.vcid": "0x0101",
                                                                "devcmd.status": ""})
        check.equal("%s response" % how[1], rows[OTHER_FIRST + 1],
                    {"devcmd.direction": "1", "devcmd.vcid": "0x0101", "devcmd.status": "0x00"})
    rows = ts.fields(pcap, ["devcmd.vcid"], extra=["-o", "devcmd.udp_port:%d" % OTHER])
    check.equal("the default port is released when the preference moves", rows[0]["devcmd.vcid"], "")

    # Restricting the firmware classes leaves other 1032/1040-byte bodies alone.
    rows = ts.fields(pcap, ["devcmd.vcid", "devcmd.fw.type"], extra=["-o", "devcmd.fw_classes:0xCD40, 0xcd10"])
    by_vcid = {}
    for r in rows:
        by_vcid.setdefault(r["devcmd.vcid"], set()).add(r["devcmd.fw.type"])
    check.equal("class 0xCD40 still decoded", by_vcid["0xcd45"], {"4"})
    check.equal("class 0x6030 not decoded", by_vcid["0x6031"], {""})
    check.equal("relayed class 0xCD10 still decoded", by_vcid["0x3001,0xcd10"], {"3"})
    rows = ts.fields(pcap, ["devcmd.fw.type"], extra=["-o", "devcmd.fw_decode:FALSE"])
    check.equal("firmware decoding off", {r["devcmd.fw.type"] for r in rows}, {""})

    # The expert items are filterable by name.
    rows = ts.fields(pcap, ["frame.number"], extra=["-Y", "devcmd.bad_marker || devcmd.bad_crc"])
    check.equal("packets with a bad marker or CRC", len(rows), 2)

    # Installed the way docs/dissector.md says: copied into the personal Lua plugin
    # folder, it loads without -X.
    home = os.path.join(args.workdir, "home")
    plugins = os.path.join(home, ".local", "lib", "wireshark", "plugins")
    os.makedirs(plugins, exist_ok=True)
    shutil.copy(args.lua, os.path.join(plugins, "devcmd.lua"))
    rows = ts.fields(pcap, ["devcmd.vcid"], home=home)
    check.equal("loaded from the plugin folder", rows[0]["devcmd.vcid"], "0x1234")

    return check.finish()


if __name__ == "__main__":
    sys.exit(main())
