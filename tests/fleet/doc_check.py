#!/usr/bin/env python3
"""Checks that ansible-doc lists the devcmd.fleet modules and that each one's
documented options (with the shared fragment) are the options it declares
to AnsibleModule (argument_spec): the same names, types, defaults, choices
and required flags, suboptions too, and that the Access ID is no_log.

    doc_check.py COLLECTIONS_PATH   (run with the Python that runs Ansible)
"""

import importlib
import json
import os
import subprocess
import sys

MODULES = ["command", "firmware"]


class Captured(Exception):
    pass


def argument_spec(path, name):
    """The options the module hands to AnsibleModule, caught at that call."""
    sys.dont_write_bytecode = True  # nothing written into the source tree
    sys.path.insert(0, path)
    import ansible.module_utils.basic as basic

    seen = {}

    class Catch:
        def __init__(self, argument_spec, **kwargs):
            seen["declared"] = argument_spec
            raise Captured()

    real = basic.AnsibleModule
    basic.AnsibleModule = Catch
    try:
        mod = importlib.import_module("ansible_collections.devcmd.fleet.plugins.modules." + name)
        mod.AnsibleModule = Catch
        try:
            mod.main()
        except Captured:
            pass
    finally:
        basic.AnsibleModule = real
    return seen["declared"]


def compare(doc, declared, where, problems):
    for key, s in declared.items():
        d = doc.get(key)
        if d is None:
            problems.append("%s.%s: not documented" % (where, key))
            continue
        for field, default in (("type", "str"), ("default", None), ("choices", None), ("elements", None)):
            if d.get(field, default) != s.get(field, default):
                problems.append("%s.%s: %s %r documented, %r in argument_spec" % (where, key, field, d.get(field), s.get(field)))
        if bool(d.get("required")) != bool(s.get("required")):
            problems.append("%s.%s: required differs" % (where, key))
        if "options" in s:
            compare(d.get("suboptions", {}), s["options"], where + "." + key, problems)
    for key in doc:
        if key not in declared:
            problems.append("%s.%s: documented, not in argument_spec" % (where, key))


def main():
    path = os.path.abspath(sys.argv[1])
    env = dict(os.environ, ANSIBLE_COLLECTIONS_PATH=path, ANSIBLE_NOCOLOR="1")
    listed = subprocess.run(["ansible-doc", "-l", "devcmd.fleet"], env=env, capture_output=True, text=True, check=True, stdin=subprocess.DEVNULL)
    problems = []
    for name in MODULES:
        if "devcmd.fleet." + name not in listed.stdout:
            problems.append("ansible-doc -l does not list devcmd.fleet." + name)
        out = subprocess.run(
            ["ansible-doc", "--json", "devcmd.fleet." + name], env=env, capture_output=True, text=True, check=True, stdin=subprocess.DEVNULL
        )
        entry = json.loads(out.stdout)["devcmd.fleet." + name]
        for block in ("doc", "examples", "return"):
            if not entry.get(block):
                problems.append("%s: no %s block" % (name, block))
        declared = argument_spec(path, name)
        compare(entry["doc"]["options"], declared, name, problems)
        if not declared["access_id"].get("no_log"):
            problems.append("%s.access_id: not no_log" % name)
    for p in problems:
        print("  " + p, file=sys.stderr)
    if problems:
        return 1
    print("ansible-doc: %s documented as their argument specs" % ", ".join(MODULES))
    return 0


if __name__ == "__main__":
    sys.exit(main())
