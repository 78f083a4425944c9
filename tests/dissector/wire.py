"""Hand-built devcmd traffic for the dissector tests.

The frames are built here from the byte layout of the wire format
(docs/wire-format.md), on their own, so that the dissector is checked against
an independent encoder rather than against itself. The pcap writer emits Ethernet (link type 1), as a
capture on the Linux loopback interface does.
"""

import struct
import zlib

MARKER = bytes.fromhex("aaaaaaaaaaaaaaab")


def frame(vcid, body, access_id=0x12345678, leadin=True, marker=MARKER, dbl=None, inner=None):
    """One command frame: the 30-byte header, then the body."""
    n = len(body)
    dbl = n + 16 if dbl is None else dbl
    inner = n + 8 if inner is None else inner
    head = (b"\x00\x00" + marker + b"\x03\x00" + struct.pack("<H", dbl) + b"\x01\xf0\x00\x00" +
            struct.pack("<I", inner) + struct.pack(">I", access_id) + struct.pack("<H", vcid) + b"\x00\x00")
    f = head + bytes(body)
    return f if leadin else f[2:]


def relay_envelope(addr, inner_frame, carried_len=None):
    """The body of a relay request (VCID 0x3001): address and the inner frame without its lead-in."""
    carried = inner_frame[2:]
    n = len(carried) if carried_len is None else carried_len
    return b"\x00" * 4 + bytes(addr) + b"\x00" * 4 + struct.pack("<I", n) + carried


def relay_response(status, inner_frame=b""):
    """The body of a relay response: status, 19 unread bytes, the remote frame without its lead-in."""
    return bytes([status]) + b"\x00" * 19 + inner_frame[2:]


def chunk(htype, seq, more, trailer, length, data, segment=0, crc=0, fill=None):
    """A firmware chunk body: header of the given type, then exactly 1024 bytes."""
    if htype in (2, 4):
        flags = struct.pack("<BB", more, trailer)
    else:
        flags = struct.pack("<H", more)
    head = struct.pack("<H", seq) + flags + struct.pack("<I", length)
    if htype in (1, 2):
        head += struct.pack("<iI", segment, crc)
    if fill is None:
        fill = 0x00 if trailer else 0xFF
    data = bytes(data)
    return head + data + bytes([fill]) * (1024 - len(data))


def crc32(data):
    return zlib.crc32(bytes(data)) & 0xFFFFFFFF


def _ip_checksum(header):
    s = sum(struct.unpack("!10H", header))
    s = (s >> 16) + (s & 0xFFFF)
    s += s >> 16
    return ~s & 0xFFFF


def udp_packet(payload, sport, dport, src="127.0.0.1", dst="127.0.0.1"):
    """Ethernet + IPv4 + UDP around `payload` (UDP checksum 0: not computed)."""
    udp = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 1, 0x4000, 64, 17, 0,
                     bytes(map(int, src.split("."))), bytes(map(int, dst.split("."))))
    ip = ip[:10] + struct.pack("!H", _ip_checksum(ip)) + ip[12:]
    return b"\x00" * 12 + b"\x08\x00" + ip + udp


def write_pcap(path, packets):
    """Classic pcap, microsecond timestamps, one packet per millisecond."""
    with open(path, "wb") as out:
        out.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        for i, pkt in enumerate(packets):
            out.write(struct.pack("<IIII", 1700000000, i * 1000, len(pkt), len(pkt)))
            out.write(pkt)
