"""Running tshark with the devcmd dissector, and a small checker for the tests."""

import os
import shutil
import subprocess
import sys

SKIP = 77  # CTest's SKIP_RETURN_CODE for these tests


def skip(reason):
    print("SKIPPED: " + reason)
    sys.exit(SKIP)


class Tshark:
    def __init__(self, lua):
        self.exe = shutil.which("tshark")
        if self.exe is None:
            skip("tshark is not installed (scripts/setup installs it)")
        self.lua = os.path.abspath(lua)
        # Personal preferences and plugins of whoever runs the tests must not
        # change the outcome: point tshark at an empty configuration folder.
        self.env = dict(os.environ)
        self.env["WIRESHARK_CONFIG_DIR"] = os.path.join(os.path.dirname(os.path.abspath(__file__)), "no-such-dir")
        self.env["HOME"] = "/nonexistent"

    def run(self, args, timeout=120, home=None):
        """Runs tshark with the dissector given by -X, or, with `home`, with
        that folder as HOME and the dissector left to the plugin folder."""
        env = self.env
        if home is None:
            cmd = [self.exe, "-n", "-X", "lua_script:" + self.lua] + args
        else:
            cmd = [self.exe, "-n"] + args
            env = dict(self.env, HOME=home)
            env.pop("WIRESHARK_CONFIG_DIR")
        p = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, env=env)
        # A Lua error while loading the script does not stop tshark: it goes on
        # without the dissector. Treat any Lua complaint as a failure.
        if p.returncode != 0 or "Lua" in p.stderr or "lua" in p.stderr:
            raise RuntimeError("tshark failed (%d): %s\n%s" % (p.returncode, " ".join(cmd), p.stderr))
        return p.stdout

    def fields(self, pcap, names, extra=(), home=None):
        """One dict per packet: field name -> tshark's text (occurrences joined by ',')."""
        # A Lua runtime error in the dissector shows up in the expert
        # messages, which the tests compare.
        out = self.run(["-r", pcap, *extra, "-T", "fields", "-E", "separator=/t"] +
                       [a for n in names for a in ("-e", n)], home=home)
        rows = []
        for line in out.splitlines():
            vals = line.split("\t")
            vals += [""] * (len(names) - len(vals))
            rows.append(dict(zip(names, vals)))
        return rows


class Checker:
    def __init__(self):
        self.passed = 0
        self.failed = []

    def equal(self, what, got, want):
        if got == want:
            self.passed += 1
        else:
            self.failed.append(what)
            print("FAIL %s\n  got:  %r\n  want: %r" % (what, got, want))

    def true(self, what, cond, detail=""):
        if cond:
            self.passed += 1
        else:
            self.failed.append(what)
            print("FAIL %s %s" % (what, detail))

    def finish(self):
        print("%d passed, %d failed" % (self.passed, len(self.failed)))
        return 1 if self.failed else 0
