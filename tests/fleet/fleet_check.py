#!/usr/bin/env python3
"""Helpers of fleet_ssh_test.sh.

inventory: the Ansible inventory (as JSON, which YAML reads) for one phase,
           from the "ready" events of its simulators.
check:     compares what every simulated device received and stored, and the
           rollout summary, with what the phase expects.
"""

import argparse
import filecmp
import json
import os
import sys

NAMES = ["d0", "d1", "d2", "relay", "serial"]


def events(path):
    out = []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith("{"):
                out.append(json.loads(line))
    return out


def event(path, kind):
    for e in events(path):
        if e.get("event") == kind:
            return e
    return None


def device_mac(i):
    return "02:dc:00:00:00:%02x" % (i + 1)


def remote_addr(k):
    return "0a0b0c0d0e0f10%02x" % k


def inventory(a):
    hosts = {}
    for k in range(1, a.sites + 1):
        site = os.path.join(a.work, a.phase, "site%d" % k)
        relay = event(os.path.join(site, "relay", "events"), "ready")
        serial = event(os.path.join(site, "serial", "events"), "ready")
        hosts["site%d" % k] = {
            "ansible_host": "198.51.100.%d" % (10 + k),
            "devcmd_stage_dir": os.path.join(a.work, "stage", "site%d" % k),
            "devcmd_targets": [
                {
                    "name": "hall",
                    "udp": "192.0.2.100:%d" % a.port,
                    "macs": [device_mac(i) for i in range(a.devices)],
                },
                {
                    "name": "cabinet",
                    "udp": "127.0.0.1:%d" % relay["udp"]["port"],
                    "remote": remote_addr(k),
                },
                {"name": "console", "serial": serial["serial"]["port"]},
            ],
        }
    inv = {
        "all": {
            "vars": {
                "ansible_user": "root",
                "ansible_ssh_private_key_file": a.key,
                "ansible_python_interpreter": "/usr/bin/python3",
                "devcmd_path": a.devcmd,
            },
            "children": {
                "canary": {"hosts": {"site1": {}}},
                "sites": {"hosts": hosts},
            },
        }
    }
    json.dump(inv, sys.stdout, indent=2)


def summary_name(name):
    if name.startswith("d"):
        return "hall " + device_mac(int(name[1:]))
    return {"relay": "cabinet", "serial": "console"}[name]


def commands_of(stopped, name):
    if stopped is None:
        return None
    if name.startswith("d"):
        return stopped.get("udpCommands")
    if name == "relay":
        return stopped["remotes"][0]["commands"]
    return stopped.get("serialCommands")


def check(a):
    problems = []
    with open(os.path.join(a.work, a.phase, "summary.json")) as f:
        summary = json.load(f)
    sites = {s["host"]: s for s in summary["sites"]}
    expect_site = {}
    for item in a.expect_site:
        k, _, what = item.partition("=")
        parts = what.split(",")
        # BASE[,STATUS:DEVICE...]: every device BASE but the ones named.
        named = dict(reversed(p.split(":", 1)) for p in parts[1:])
        expect_site[int(k)] = (parts[0], named)

    errors = dict(item.split("=", 1) for item in a.expect_error)
    for k in range(1, a.sites + 1):
        host = "site%d" % k
        site = sites.get(host)
        if site is None:
            problems.append("%s: not in the summary" % host)
            continue
        by_name = {d.get("device"): d for d in site["devices"]}
        base, named = expect_site.get(k, (a.expect_all, {}))
        if base == "unreached" and site["status"] != "not reached":
            problems.append("%s: status %s, expected not reached" % (host, site["status"]))
        for name in NAMES[: a.devices] + ["relay", "serial"]:
            where = "%s %s" % (host, name)
            want = named.get(name, base)
            d = by_name.get(summary_name(name))
            if want == "unreached":
                if d is not None:
                    problems.append("%s: in the summary as %s, expected never reached" % (where, d.get("status")))
            elif d is None:
                problems.append("%s: missing from the summary" % where)
            elif d.get("status") != want:
                problems.append("%s: status %s, expected %s (%s)" % (where, d.get("status"), want, d.get("error")))
            elif want == "failed" and not d.get("error"):
                problems.append("%s: failed without a message" % where)
            elif "%d:%s" % (k, name) in errors and errors["%d:%s" % (k, name)] not in d.get("error", ""):
                problems.append("%s: error %r, expected one with %r" % (where, d.get("error"), errors["%d:%s" % (k, name)]))

            dev = os.path.join(a.work, a.phase, host, name)
            stopped = event(os.path.join(dev, "events"), "stopped")
            if stopped is None:
                problems.append("%s: the simulator wrote no stopped event" % where)
                continue
            n = commands_of(stopped, name)
            # Uploads take many commands; the other outcomes a known few.
            expected_n = 0 if want == "unreached" else a.expect_commands
            if expected_n is not None and want != "updated" and want != "failed" and n != expected_n:
                problems.append("%s: %s command(s), expected %s" % (where, n, expected_n))
            if n and stopped.get("accessIds") != [a.access_id.lower()]:
                problems.append("%s: Access IDs %s, expected [%s]" % (where, stopped.get("accessIds"), a.access_id))

            store = os.path.join(dev, "store")
            files = sorted(os.listdir(store))
            if want == "failed":
                # A device that failed may hold the segments before the failure, never the image.
                same = [x for x in files if a.expect_stored != "none" and
                        filecmp.cmp(os.path.join(store, x), a.expect_stored, shallow=False)]
                if same:
                    problems.append("%s: failed, yet stored the whole image as %s" % (where, same))
            elif a.expect_stored == "none" or want in ("unreached", "current", "planned"):
                if files:
                    problems.append("%s: stored %s, expected nothing" % (where, files))
            elif len(files) != 1:
                problems.append("%s: stored %s, expected one image" % (where, files))
            elif not filecmp.cmp(os.path.join(store, files[0]), a.expect_stored, shallow=False):
                problems.append("%s: stored %s differs from %s" % (where, files[0], a.expect_stored))

    for p in problems:
        print("  " + p, file=sys.stderr)
    if not problems:
        print("   %d sites checked: %s" % (a.sites, summary.get("counts")))
    return 1 if problems else 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("what", choices=["inventory", "check"])
    ap.add_argument("--work", required=True)
    ap.add_argument("--phase", required=True)
    ap.add_argument("--sites", type=int, required=True)
    ap.add_argument("--devices", type=int, required=True)
    ap.add_argument("--port", type=int)
    ap.add_argument("--key")
    ap.add_argument("--devcmd")
    ap.add_argument("--access-id")
    ap.add_argument("--log")
    ap.add_argument("--expect-all", default="updated")
    ap.add_argument("--expect-commands", type=int)
    ap.add_argument("--expect-stored", default="none")
    ap.add_argument("--expect-site", action="append", default=[])
    ap.add_argument("--expect-error", action="append", default=[], help="SITE:DEVICE=TEXT in its error")
    a = ap.parse_args()
    if a.what == "inventory":
        inventory(a)
        return 0
    return check(a)


if __name__ == "__main__":
    sys.exit(main())
