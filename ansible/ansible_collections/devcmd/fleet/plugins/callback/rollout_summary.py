# A summary of every device's outcome at the end of a rollout, also when the
# play was stopped (a failed canary, max_fail_percentage): a play after the
# stop never runs, so the summary cannot be a task.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
name: rollout_summary
type: aggregate
short_description: Every device's outcome of the devcmd.fleet.firmware tasks
description:
  - Collects the per-device results of every C(devcmd.fleet.firmware) task and, at the
    end of the run (also one stopped by a failed batch), prints one line per device and
    one per site host that was never reached or was unreachable.
  - Optionally writes the same summary as JSON to a file.
version_added: 1.0.0
author: devcmd developers
requirements:
  - Enable it with C(callbacks_enabled = devcmd.fleet.rollout_summary) in ansible.cfg.
options:
  summary_file:
    description: Write the summary as JSON to this file on the control host.
    type: path
    env:
      - name: DEVCMD_SUMMARY_FILE
    ini:
      - section: devcmd_rollout_summary
        key: summary_file
"""

import json

from ansible.plugins.callback import CallbackBase


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = "aggregate"
    CALLBACK_NAME = "devcmd.fleet.rollout_summary"
    CALLBACK_NEEDS_ENABLED = True

    def __init__(self):
        super(CallbackModule, self).__init__()
        self._sites = {}  # host -> {"status": ..., "devices": [...]}
        self._order = []

    def _site(self, host):
        if host not in self._sites:
            self._sites[host] = {"host": host, "status": "not reached", "changed": False, "devices": []}
            self._order.append(host)
        return self._sites[host]

    def _note_hosts(self, play):
        # Every host the play is meant for, so that the ones a stop leaves out
        # are listed as "not reached". With serial, the inventory is
        # restricted to the running batch when the play starts.
        try:
            manager = getattr(play, "_variable_manager", None) or play.get_variable_manager()
            for h in manager._inventory.get_hosts(play.hosts, ignore_restrictions=True):
                self._site(h.get_name())
        except Exception as e:
            self._display.warning("rollout_summary: cannot list the hosts of a play: %r" % e)

    def v2_playbook_on_start(self, playbook):
        # The plays a failed canary stops never start: note their hosts now.
        for play in playbook.get_plays():
            self._note_hosts(play)

    def v2_playbook_on_play_start(self, play):
        self._note_hosts(play)

    def _record(self, result, failed):
        res = result._result
        site = self._site(result._host.get_name())
        if res.get("devcmd_module") == "firmware" or any(
            isinstance(r, dict) and r.get("devcmd_module") == "firmware" for r in res.get("results", [])
        ):
            runs = res.get("results") if "results" in res else [res]
            for r in runs:
                for d in r.get("devices", []):
                    site["devices"].append(d)
                if r.get("changed"):
                    site["changed"] = True
            site["status"] = "failed" if failed else "ok"
        elif failed:
            site["status"] = "failed"
        elif site["status"] == "not reached":
            site["status"] = "ok"

    def v2_runner_on_ok(self, result):
        self._record(result, False)

    def v2_runner_on_failed(self, result, ignore_errors=False):
        self._record(result, not ignore_errors)

    def v2_runner_on_unreachable(self, result):
        self._site(result._host.get_name())["status"] = "unreachable"

    def v2_playbook_on_stats(self, stats):
        self._display.banner("DEVICE SUMMARY")
        counts = {}
        for host in self._order:
            site = self._sites[host]
            if not site["devices"]:
                counts[site["status"]] = counts.get(site["status"], 0) + 1
                self._display.display("%-12s %-32s %s" % (host, "(no device result)", site["status"]))
            for d in site["devices"]:
                status = d.get("status", "ok" if d.get("ok") else "failed")
                counts[status] = counts.get(status, 0) + 1
                line = "%-12s %-32s %s" % (host, d.get("device"), status)
                if d.get("error"):
                    line += ": %s" % d["error"]
                self._display.display(line, color="red" if status == "failed" else None)
        self._display.display(", ".join("%d %s" % (n, s) for s, n in sorted(counts.items())))
        path = self.get_option("summary_file")
        if path:
            with open(path, "w") as f:
                json.dump({"sites": [self._sites[h] for h in self._order], "counts": counts}, f, indent=2)
