#!/usr/bin/env python3
"""Writes the seed corpora of the fuzzers into fuzz/corpus/<fuzzer>/.

The seeds are small, valid or nearly valid inputs from the protocol's own
layouts (boundary lengths, escapes, broken markers and checksums), so that
every fuzzer starts deep in the code instead of at the first length check.
Run it again after changing a layout; the files it writes are kept in the
repository. Deterministic: the same files every time.
"""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
MARKER = bytes([0xAA] * 7 + [0xAB])


def frame(body, vcid=0x1234, access_id=0x11223344, dbl=None):
    n = len(body)
    dbl = n + 16 if dbl is None else dbl
    head = b"\x00\x00" + MARKER + b"\x03\x00" + struct.pack("<H", dbl & 0xFFFF)
    head += b"\x01\xf0\x00\x00" + struct.pack("<I", n + 8) + struct.pack(">I", access_id)
    head += struct.pack("<H", vcid) + b"\x00\x00"
    return head + bytes(body)


def checksum(covered):
    s = [0, 0]
    for i, b in enumerate(covered):
        s[i % 2] ^= b
    return bytes(s)


def serial_packet(f, flip=False, terminator=True):
    raw = bytearray(f[2:]) + checksum(f[14:])
    if flip:
        raw[-1] ^= 0xFF
        raw[-2] ^= 0xFF
    out = bytearray()
    for b in raw:
        if b in (0xA2, 0xA3):
            out += bytes([0xA3, (b & 0x0F) | 0x20])
        else:
            out.append(b)
    if terminator:
        out.append(0xA2)
    return bytes(out)


def write(fuzzer, name, data):
    d = os.path.join(HERE, "corpus", fuzzer)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as fh:
        fh.write(data)


def resp_frame_seeds():
    write("fuzz_resp_frame", "min_ok", frame(b"\x00\x01\x02\x03"))
    write("fuzz_resp_frame", "max_ok", frame(bytes(range(256)) * 5 + bytes(160)))
    write("fuzz_resp_frame", "longer_than_announced", frame(b"\x00abc") + bytes(100))
    write("fuzz_resp_frame", "dbl_19", frame(b"\x00abc", dbl=19))
    write("fuzz_resp_frame", "dbl_past_end", frame(b"\x00abc", dbl=200))
    bad = bytearray(frame(b"\x00abc"))
    bad[9] = 0xAA
    write("fuzz_resp_frame", "bad_marker", bytes(bad))
    write("fuzz_resp_frame", "len_33", frame(b"\x00abc")[:33])
    write("fuzz_resp_frame", "len_1472", frame(bytes(1440)) + b"\x00\x00")


def serial_packet_seeds():
    raw = lambda data: b"\x00" + data
    rt = lambda vcid, aid, body: b"\x01" + struct.pack("<H", vcid) + struct.pack(">I", aid) + bytes(body)
    write("fuzz_serial_packet", "ok_min", raw(serial_packet(frame(b"\x00\x01\x02\x03"))))
    write("fuzz_serial_packet", "ok_escapes", raw(serial_packet(frame(b"\x00\xa2\xa3\xa2\xa3\x41"))))
    write("fuzz_serial_packet", "ok_max", raw(serial_packet(frame(bytes([0xA2, 0xA3]) * 720))))
    write("fuzz_serial_packet", "bad_checksum", raw(serial_packet(frame(b"\x00\x01\x02\x03"), flip=True)))
    write("fuzz_serial_packet", "no_terminator", raw(serial_packet(frame(b"\x00\x01\x02\x03"), terminator=False)))
    write("fuzz_serial_packet", "bad_dbl", raw(serial_packet(frame(b"\x00\x01\x02\x03", dbl=600))))
    write("fuzz_serial_packet", "trailing_escape", raw(b"\xaa" * 40 + b"\xa3\xa2"))
    write("fuzz_serial_packet", "noise", raw(bytes([0x55]) * 60 + b"\xa2"))
    write("fuzz_serial_packet", "rt_small", rt(0x1234, 0x11223344, b"\x00\x01\x02\x03"))
    write("fuzz_serial_packet", "rt_escapes", rt(0xA2A3, 0xA2A3A2A3, b"\xa2\xa3" * 30))


def relay_unwrap_seeds():
    raw = lambda status, inner: b"\x00" + bytes([status]) + bytes(19) + inner[2:]
    write("fuzz_relay_unwrap", "ok", raw(0, frame(b"\x00\x01\x02\x03")))
    write("fuzz_relay_unwrap", "ok_large", raw(0, frame(bytes(range(256)) * 5 + bytes(140))))
    write("fuzz_relay_unwrap", "status_only", raw(0x11, b""))
    write("fuzz_relay_unwrap", "short_body", b"\x00" + bytes(10))
    write("fuzz_relay_unwrap", "bad_marker", raw(0, b"\x00\x00" + bytes(40)))
    write("fuzz_relay_unwrap", "dbl_past_end", raw(0, frame(b"\x00abc", dbl=300)))
    write("fuzz_relay_unwrap", "through_relay", b"\x01" + bytes(range(1, 9)) + b"\x34\x12\x00\x07" + b"\x00\x01\x02\x03")


def firmware_plan_seeds():
    # byte 0: class (0 CD40, 1 6030, 2 CD10, 3 other) | low nibble << 4;
    # bytes 1..3 the size; byte 4 flags; bytes 5..6 the chunk the flags
    # act on; then the image's first 64 bytes and its last bytes.
    def seed(name, cls, nibble, size, head=b"", tail=b"", flags=0, at=0):
        head = head.ljust(64, b"\x00") if tail else head
        data = bytes([cls | (nibble << 4)]) + struct.pack("<I", size)[:3] + bytes([flags]) + struct.pack("<H", at)
        write("fuzz_firmware_plan", name, data + head + tail)

    def main_len(h, first=0):
        head = bytearray(64)
        head[0] = first
        head[32:35] = struct.pack("<I", h)[:3]
        return bytes(head)

    seed("other_2500", 3, 0, 2500)
    seed("other_1024", 3, 0, 1024)
    seed("other_1025", 3, 0, 1025)
    seed("cd10_single", 2, 0, 3000)
    seed("cd45_65792", 0, 5, 65792)
    seed("6031_5000", 1, 1, 5000)
    seed("cd40_65536", 0, 0, 65536)
    seed("cd40_6145", 0, 0, 6145)
    seed("cd40_first_byte_2", 0, 0, 67585, main_len(0, first=2))
    seed("cd40_200000", 0, 0, 200000, main_len(199740))
    seed("6030_two_segments_512", 1, 0, 917504 + 512, main_len(917500))
    seed("6030_r300", 1, 0, 917504 + 300, main_len(917500), tail=bytes([0x11, 0x46]) + bytes(298))
    seed("6030_r513", 1, 0, 917504 + 513, main_len(917500))
    seed("other_two_full", 3, 0, 2 * 0xD0000)
    seed("other_three", 3, 0, 2 * 0xD0000 + 10)
    seed("other_seg_plus_10", 3, 0, 0xD0000 + 10)
    seed("reject_chunk_3", 3, 0, 5000, flags=1, at=3)
    seed("reject_last", 1, 0, 917504 + 512, main_len(917500), flags=2, at=0)
    seed("cancel_after_2", 3, 0, 9000, flags=4, at=2)
    seed("open_fails", 3, 0, 9000, flags=0x18)
    seed("empty", 3, 0, 0)


if __name__ == "__main__":
    resp_frame_seeds()
    serial_packet_seeds()
    relay_unwrap_seeds()
    firmware_plan_seeds()
    sys.exit(0)
