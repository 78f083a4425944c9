#!/usr/bin/env python3
"""Reads QEMU's trace of the driver tier's guest and checks the lines as a
device on them sees them: the DTR line of the 16550A (its modem control
register, written at I/O offset 4) and of the FTDI adapter (its
modem-control request 0x4001: value bit 8 says DTR changes, bit 0 to what),
in the phases that the guest marked (a write to port 0x92, see guest.cpp).

    lines.py TRACE CONSOLE_LOG

Prints a PASS or FAIL line per check; exits 1 when any failed."""
import re
import sys

MARK = re.compile(r"port92_write .*?(?:write )?0x([0-9a-f]+)\s*$")
WRITE = re.compile(r"serial_write .*addr 0x([0-9a-f]+) val 0x([0-9a-f]+)")
CONTROL = re.compile(r"usb_serial_handle_control .*got control 0x([0-9a-f]+), value 0x([0-9a-f]+)")


def read_phases(trace_path, console_path):
    """Per phase name: the 8250's DTR levels written, the FTDI's DTR levels
    set, the FTDI requests seen and the bytes written to the 8250s' data
    registers."""
    names = {}
    for line in open(console_path, errors="replace"):
        m = re.search(r"MARK (\d+) (\S+)", line)
        if m:
            names[int(m.group(1))] = m.group(2)
    phases = {}
    current = None
    for line in open(trace_path, errors="replace"):
        m = MARK.search(line)
        if m and "port92" in line:
            current = names.get(int(m.group(1), 16) >> 2, "?")
            phases[current] = {"uart": [], "ftdi": [], "requests": [], "data": []}
            continue
        if current is None:
            continue
        p = phases[current]
        m = WRITE.search(line)
        if m:
            addr, val = int(m.group(1), 16), int(m.group(2), 16)
            if addr == 4:
                p["uart"].append(val & 1)
            elif addr == 0:
                p["data"].append(val)
            continue
        m = CONTROL.search(line)
        if m:
            req, val = int(m.group(1), 16), int(m.group(2), 16)
            p["requests"].append(req)
            if req == 0x4001 and val & 0x100:
                p["ftdi"].append(val & 1)
    return phases


def edges(levels, start):
    """The changes of a line: '+' for a rise, '-' for a fall."""
    out = []
    level = start
    for v in levels:
        if v != level:
            out.append("+" if v else "-")
            level = v
    return "".join(out)


def main():
    phases = read_phases(sys.argv[1], sys.argv[2])
    failed = 0

    def check(ok, name, detail):
        nonlocal failed
        print(("PASS " if ok else "FAIL ") + name + ("" if ok else ": " + detail))
        failed += 0 if ok else 1

    def phase(name):
        return phases.get(name, {"uart": [], "ftdi": [], "requests": [], "data": []})

    check(set(phases) >= {"list", "console", "8250-cmd", "8250-upload", "ftdi-cmd", "ftdi-upload"},
          "trace: the guest's phases are all marked", " ".join(sorted(phases)))
    p = phase("list")
    check(not p["uart"] and not p["requests"], "trace: ChkSerial moves no line of either port",
          str(p))
    p = phase("console")
    check(not p["uart"] and 0xAA not in p["data"],
          "trace: the refused console gets neither a line change nor a frame byte", str(p))
    p = phase("console-ok")
    check(0xAA in p["data"], "trace: with --console-ok the frame goes to the console", str(p["data"][:16]))
    # An idle port, nobody else holding it: the lines are down before each
    # phase (the last close of the one before dropped them).
    for line, levels in (("8250", "uart"), ("ftdi", "ftdi")):
        cmd = edges(phase(line + "-cmd")[levels], 0)
        check(cmd == "+-+-", f"trace: {line}: a command: DTR up at the open, down at the settings, "
              "up when the close gives the lines back, down at the last close", cmd)
        up = edges(phase(line + "-upload")[levels], 0)
        check(up == "+-", f"trace: {line}: an upload of several chunks: DTR up once, down once at its end",
              up)
    resets = phase("ftdi-upload")["requests"].count(0x4000)
    check(resets >= 6, "trace: ftdi: the driver resets the adapter at every opening (one per chunk)",
          str(resets))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
