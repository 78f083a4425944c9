#!/usr/bin/env python3
"""Runs the examples of docs/cli.md as shown, in one shell, in the order of
the page: every line of a ``console`` block that begins with "$ " or "# " is
a command, the other lines are its output (not compared: times and
pseudo-terminal numbers differ). A command must exit 0, unless the next one
is "echo $?", whose output line is then the status it must have.

The shell runs in a network namespace of its own (so that the simulator's
default port and the host's neighbour table are its own), which needs root:
elsewhere the test is SKIPPED. The namespace rig of the page gets a name of
this run instead of "try", so that two runs never meet.

    cli_doc_test.py DOC TOOL_DIR
"""
import os
import re
import shlex
import subprocess
import sys
import tempfile


def commands(doc):
    """(line number, command, expected status or None) in page order."""
    out = []
    block = None
    lines = open(doc).read().split("\n")
    for n, line in enumerate(lines, 1):
        if line.startswith("```"):
            block = None if block is not None else line[3:].strip()
            continue
        if block != "console" or not line.startswith(("$ ", "# ")):
            continue
        cmd = line[2:]
        if cmd == "echo $?":
            if not out or n >= len(lines):
                sys.exit("%s:%d: echo $? without a command before it" % (doc, n))
            ln, prev, _ = out[-1]
            out[-1] = (ln, prev, int(lines[n].strip()))  # the line after it
            continue
        out.append((n, cmd, None))
    return out


def script(doc, rig):
    parts = ["set -u", "__fails=0"]
    for n, cmd, status in commands(doc):
        cmd = re.sub(r"\btry(?=-[hsd]|\s|$)", rig, cmd)
        parts.append("echo %s" % shlex.quote("+ " + cmd))
        parts.append(cmd)
        if cmd.rstrip().endswith("&"):
            continue
        want = 0 if status is None else status
        parts.append(
            "__s=$?; if [[ $__s != %d ]]; then echo %s \"$__s\"; __fails=$((__fails + 1)); fi"
            % (want, shlex.quote("FAIL %s:%d: expected exit %d, got" % (doc, n, want)))
        )
    parts.append('jobs -p | xargs -r kill 2>/dev/null; wait; exit "$((__fails > 0))"')
    return "\n".join(parts) + "\n"


def main():
    doc, tool_dir = sys.argv[1], os.path.abspath(sys.argv[2])
    if os.geteuid() != 0:
        print("SKIPPED: the examples run in a network namespace of their own, which needs root")
        return 77
    rig = "dcdoc%dx" % os.getpid()
    with tempfile.TemporaryDirectory(prefix="devcmd-cli-doc.") as work:
        path = os.path.join(work, "examples.sh")
        with open(path, "w") as f:
            f.write(script(doc, rig))
        env = dict(os.environ, PATH=tool_dir + os.pathsep + os.environ.get("PATH", ""))
        env.pop("DEVCMD_ACCESS_ID", None)
        run = subprocess.run(
            ["unshare", "--net", "bash", "-c", 'ip link set lo up && exec bash "$0"', path],
            cwd=work, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT, universal_newlines=True, timeout=240)
        subprocess.run(["bash", os.path.join(tool_dir, "..", "libexec", "devcmd", "rig.sh"), "down", rig],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        print(run.stdout)
        if run.returncode != 0:
            print("FAIL: an example of %s did not run as shown" % doc)
            return 1
    print("every example of %s ran as shown" % doc)
    return 0


if __name__ == "__main__":
    sys.exit(main())
