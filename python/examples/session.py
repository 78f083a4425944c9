"""A session against `devcmd sim --serial` (UDP on 127.0.0.1:50100, serial on
the pty it names): python session.py pts/N"""
import sys

import devcmd

dev = devcmd.UdpDevice("127.0.0.1", 50100)
print("library:", *devcmd.library())
print("addresses:", devcmd.addresses())
print("command:", dev.command(0x1234, b"\x01\x02\x03\x04", timeout=300, retry=2).hex(" "))

ser = devcmd.SerialDevice(sys.argv[1], baud=115200)
far = ser.remote(bytes.fromhex("0102030405060708"))
print("relayed over serial:", far.command(0x42, b"\x0a\x0b\x0c\x0d").hex(" "), "remote status", far.status)

image = bytes(range(256)) * 24  # 6 KiB: six chunks
answer = dev.firmup(0xCD20, image, progress=lambda p: print(
    f"  chunk {p.chunk}/{p.chunks}  {p.done}/{p.total} bytes  segment {p.segment}/{p.segments}"))
print("firmup answer:", answer.hex(" "))

try:
    devcmd.UdpDevice("127.0.0.1", 50199).command(0x1234, b"\x01\x02\x03\x04", timeout=100, retry=1)
except devcmd.DeviceError as e:
    print(f"{type(e).__name__}: code {e.code}, message {e.message!r}")
