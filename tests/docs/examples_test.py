#!/usr/bin/env python3
"""Keeps the shell examples of the manuals runnable as shown.

Every ``sh`` block of README.md, docs/*.md and the packages' READMEs is read
line by line: a program named by a path of this tree must be there and be
executable, a preset given to cmake or ctest must be one of
CMakePresets.json, and a folder given to cd must exist. What each example
then does is run elsewhere, by the test or CI step that owns it: the build
and test commands by scripts/test and .ci/run, the install and the
pkg-config line by scripts/check-install, the Windows and ARM commands by
scripts/test-win and scripts/test-cross, tests/drivers/run by CI, the Python
install by the package's test_install.py, and the ``console`` examples of
docs/cli.md and docs/reliability.md by tests/tools/cli_doc_test.py. The
benchmark and fuzzing commands are not tests (bench/run, fuzz/run).

    examples_test.py SOURCE_ROOT
"""
import glob
import json
import os
import shlex
import sys

SHELL_WORDS = {"export", "cd", "echo", "mkdir", "cp", "kill", "sleep", "set"}


def presets(root):
    with open(os.path.join(root, "CMakePresets.json")) as f:
        data = json.load(f)
    names = set()
    for kind in ("configurePresets", "buildPresets", "testPresets"):
        names.update(p["name"] for p in data.get(kind, []))
    return names


def blocks(path):
    """(line number, text) of every line of the page's sh blocks."""
    lang = None
    for n, line in enumerate(open(path).read().split("\n"), 1):
        if line.startswith("```"):
            lang = None if lang is not None else line[3:].strip()
            continue
        if lang == "sh" and line.strip():
            yield n, line


def words(line):
    # A comment after the command, as the manuals write them.
    at = line.find("  #")
    if at >= 0:
        line = line[:at]
    try:
        return shlex.split(line, comments=True)
    except ValueError:
        return line.split()


def check(root, path, known):
    faults = []
    where = os.path.relpath(path, root)
    cwd = root
    for n, line in blocks(path):
        w = words(line)
        while w and "=" in w[0] and not w[0].startswith(("-", "/")):
            w = w[1:]  # VAR=value before the command
        if not w:
            continue
        prog = w[0]
        if prog == "cd":
            target = os.path.join(cwd, w[1]) if len(w) > 1 else cwd
            if not os.path.isdir(target):
                faults.append("%s:%d: cd %s: no such folder" % (where, n, w[1]))
            else:
                cwd = target
            continue
        if "/" in prog and not prog.startswith(("/", "~", "$")):
            p = os.path.join(cwd, prog)
            if not (os.path.isfile(p) and os.access(p, os.X_OK)):
                faults.append("%s:%d: %s is not an executable of this tree" % (where, n, prog))
        if prog in ("cmake", "ctest"):
            for i, a in enumerate(w[:-1]):
                if a == "--preset" and w[i + 1] not in known:
                    faults.append("%s:%d: no preset %s in CMakePresets.json" % (where, n, w[i + 1]))
    return faults


def main():
    root = os.path.abspath(sys.argv[1])
    known = presets(root)
    pages = [os.path.join(root, "README.md")] + sorted(glob.glob(os.path.join(root, "docs", "*.md")))
    pages += [os.path.join(root, "python", "README.md")]
    pages += glob.glob(os.path.join(root, "ansible", "ansible_collections", "*", "*", "README.md"))
    faults = []
    lines = 0
    for page in pages:
        lines += sum(1 for _ in blocks(page))
        faults += check(root, page, known)
    for f in faults:
        print(f)
    print("%d pages, %d example lines, %d faults" % (len(pages), lines, len(faults)))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
