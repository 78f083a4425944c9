#!/usr/bin/env python3
"""Reads QEMU's trace of the driver tier's guest: the DTR and RTS lines of
the 16550A (writes of its modem control register) and of the FTDI adapter
(its modem-control requests), split into the phases that the guest marked."""
import re
import sys

MARK = re.compile(r"port92_write .*write 0x([0-9a-f]+)|port92: write 0x([0-9a-f]+)")
MCR = re.compile(r"serial_write .*addr 0x04 val 0x([0-9a-f]+)")
FTDI = re.compile(r"usb_serial_handle_control .*got control 0x([0-9a-f]+), value 0x([0-9a-f]+)")
RESET = re.compile(r"usb_serial_reset ")


def phases(trace_path, console_path):
    names = {}
    for line in open(console_path, errors="replace"):
        m = re.match(r"MARK (\d+) (\S+)", line.strip())
        if m:
            names[int(m.group(1))] = m.group(2)
    out = {}
    current = None
    for line in open(trace_path, errors="replace"):
        m = MARK.search(line)
        if m:
            v = int(m.group(1) or m.group(2), 16)
            current = names.get(v >> 2, str(v >> 2))
            out.setdefault(current, [])
            continue
        if current is None:
            continue
        m = MCR.search(line)
        if m:
            v = int(m.group(1), 16)
            out[current].append(("8250", "DTR" if v & 1 else "dtr", "RTS" if v & 2 else "rts"))
            continue
        m = FTDI.search(line)
        if m:
            req, val = int(m.group(1), 16), int(m.group(2), 16)
            out[current].append(("ftdi", hex(req), hex(val)))
            continue
        if RESET.search(line):
            out[current].append(("ftdi", "reset"))
    return out


def main():
    for name, events in phases(sys.argv[1], sys.argv[2]).items():
        print(name, events)
    return 0


if __name__ == "__main__":
    sys.exit(main())
