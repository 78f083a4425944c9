# Shared by the modules of devcmd.fleet: the options that say where the
# devices are, and running the devcmd tool with --json on the site host.
#
# The tool is the one interface used: its JSON document and its exit status
# (0 success, 1 the operation or a device failed, 2 bad command line, 3 a
# local resource failed, 130 cancelled).

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os
import re
import signal
import subprocess

EXIT_OK = 0
EXIT_FAILED = 1

# Where the tool reads the Access ID when its command line does not give one.
ACCESS_ID_ENV = "DEVCMD_ACCESS_ID"

# Where one group of devices is: the options of one entry of `targets`.
TARGET_OPTIONS = dict(
    name=dict(type="str"),
    udp=dict(type="str"),
    local=dict(type="str"),
    serial=dict(type="str"),
    baud=dict(type="int"),
    bits=dict(type="int", choices=[7, 8]),
    parity=dict(type="str", choices=["NO", "EVEN", "ODD"]),
    stop=dict(type="str", choices=["ONE", "TWO"]),
    remote=dict(type="str"),
    macs=dict(type="list", elements="str"),
    mac_file=dict(type="path"),
)

# Options every module takes besides the targets.
COMMON_OPTIONS = dict(
    targets=dict(type="list", elements="dict", options=TARGET_OPTIONS, required=True),
    devcmd_path=dict(type="path", default="devcmd"),
    access_id=dict(type="str", no_log=True),
    retry=dict(type="int"),
    timeout_ms=dict(type="int"),
    run_timeout=dict(type="int", default=600),
)

HEX_TEXT = re.compile(r"^[0-9a-fA-F\s:]*$")
MASK = "********"


def clean_hex(text):
    """Hex text as the tool prints it: lower case, no blanks or colons."""
    return re.sub(r"[\s:]", "", text or "").lower()


def check_targets(module):
    """Fails the task when a target is not one of the forms the tool takes."""
    for i, t in enumerate(module.params["targets"]):
        where = "targets[%d]" % i
        if bool(t.get("udp")) == bool(t.get("serial")):
            module.fail_json(msg="%s: give exactly one of udp and serial" % where)
        if (t.get("macs") or t.get("mac_file")) and not t.get("udp"):
            module.fail_json(msg="%s: macs and mac_file need udp (devices sharing that address)" % where)
        if t.get("macs") and t.get("mac_file"):
            module.fail_json(msg="%s: give macs or mac_file, not both" % where)
        if (t.get("macs") or t.get("mac_file")) and t.get("remote"):
            module.fail_json(msg="%s: remote cannot be combined with macs or mac_file" % where)
        if t.get("serial") and t.get("local"):
            module.fail_json(msg="%s: local is for udp targets" % where)


def target_label(t):
    if t.get("name"):
        return t["name"]
    if t.get("udp"):
        text = "udp " + t["udp"]
    else:
        text = "serial " + t["serial"]
    if t.get("remote"):
        text += " via relay to " + t["remote"].lower()
    return text


def target_kind(t):
    if t.get("macs") or t.get("mac_file"):
        return "shared"
    if t.get("remote"):
        return "relayed"
    return "single"


def mac_key(mac):
    """A hardware address in the tool's form, for comparing: lower case, ':'."""
    return (mac or "").strip().lower().replace("-", ":")


def members(t):
    """The hardware addresses of a shared-address target (from its mac_file
    on the site host); an empty list for other targets or a file that cannot
    be read (the tool then reports it)."""
    if t.get("macs"):
        return [mac_key(m) for m in t["macs"]]
    if t.get("mac_file"):
        macs = []
        try:
            with open(t["mac_file"]) as f:
                for line in f:
                    line = line.split("#", 1)[0].strip()
                    if line:
                        macs.append(mac_key(line))
        except (IOError, OSError):
            pass
        return macs
    return []


def per_member(t, entry):
    """`entry` once per device of a shared-address target (or once)."""
    label = target_label(t)
    macs = members(t)
    if target_kind(t) != "shared" or not macs:
        return [entry]
    return [dict(entry, device="%s %s" % (label, m), mac=m) for m in macs]


def target_args(t, macs=None):
    """The tool's options for target `t`; `macs` overrides its list of
    devices sharing the address (a subset still to be served)."""
    args = []
    if t.get("udp"):
        args += ["--udp", t["udp"]]
        if t.get("local"):
            args += ["--local", t["local"]]
    else:
        args += ["--serial", t["serial"]]
        for opt in ("baud", "bits", "parity", "stop"):
            if t.get(opt) is not None:
                args += ["--" + opt, str(t[opt])]
    if t.get("remote"):
        args += ["--remote", t["remote"]]
    if macs is not None:
        for m in macs:
            args += ["--mac", m]
    elif t.get("macs"):
        for m in t["macs"]:
            args += ["--mac", m]
    elif t.get("mac_file"):
        args += ["--mac-file", t["mac_file"]]
    return args


def exchange_args(params):
    args = []
    if params.get("retry") is not None:
        args += ["--retry", str(params["retry"])]
    if params.get("timeout_ms") is not None:
        args += ["--timeout", str(params["timeout_ms"])]
    return args


def masked(argv, params):
    secret = params.get("access_id")
    return [MASK if secret and a == secret else a for a in argv]


class ToolRun:
    """One run of the tool: its exit status, JSON document and messages."""

    def __init__(self, argv, rc, doc, stderr, note=None):
        self.argv = argv
        self.rc = rc
        self.doc = doc
        self.stderr = stderr
        self.note = note

    def problem(self):
        """Why this run gave no usable per-device answer, or None."""
        if self.note:
            return self.note
        if self.doc is None:
            return "devcmd gave no JSON document (exit status %s): %s" % (self.rc, self.stderr.strip())
        if self.rc not in (EXIT_OK, EXIT_FAILED):
            err = self.doc.get("error") or {}
            return err.get("message") or self.stderr.strip() or "devcmd exit status %s" % self.rc
        return None


def tool_environment(params):
    """The tool's environment: the module's own, with the Access ID in
    DEVCMD_ACCESS_ID when one is given. A command line is readable by every
    user of the site host (ps, /proc/PID/cmdline) while the tool runs; the
    environment only by the same user and root."""
    env = dict(os.environ)
    if params.get("access_id"):
        env[ACCESS_ID_ENV] = params["access_id"]
    return env


def run_tool(module, args, json_output=True):
    """Runs `devcmd [--json] --progress never ARGS...` with the Access ID in
    its environment and the run_timeout; on a timeout the tool gets SIGINT
    (it cancels the running operation and reports it) and, if it does not
    end, SIGKILL."""
    p = module.params
    argv = [p["devcmd_path"]]
    if json_output:
        argv.append("--json")
    argv += ["--progress", "never"]
    argv += args
    shown = masked(argv, p)
    try:
        proc = subprocess.Popen(
            argv,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            universal_newlines=True,
            env=tool_environment(p),
        )
    except OSError as e:
        return ToolRun(shown, None, None, "", "cannot run %s: %s" % (p["devcmd_path"], e))
    note = None
    try:
        out, err = proc.communicate(timeout=p["run_timeout"])
    except subprocess.TimeoutExpired:
        proc.send_signal(signal.SIGINT)
        try:
            out, err = proc.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
        note = "devcmd did not finish within run_timeout (%d s)" % p["run_timeout"]
    doc = None
    if json_output:
        try:
            doc = json.loads(out) if out.strip() else None
        except ValueError:
            doc = None
        if doc is not None and not isinstance(doc, dict):
            doc = None
    else:
        doc = {"text": out}
    return ToolRun(shown, proc.returncode, doc, err, note)


def device_entries(t, run, answer_key="response"):
    """One result per device of target `t` from a cmd or firmup run: the
    shared-address devices from the document's devices[], otherwise the one
    device from the document itself."""
    label = target_label(t)
    kind = target_kind(t)
    problem = run.problem()
    doc = run.doc or {}
    if kind == "shared" and not problem and isinstance(doc.get("devices"), list):
        out = []
        for d in doc["devices"]:
            e = dict(
                device="%s %s" % (label, d.get("mac")),
                target=label,
                kind=kind,
                mac=d.get("mac"),
                ok=bool(d.get("ok")),
                result=d.get("result"),
            )
            if isinstance(d.get(answer_key), dict):
                e["answer"] = d[answer_key].get("hex")
            if d.get("error"):
                e["error"] = d["error"].get("message")
            for k, name in (("bytesAcked", "bytes_acked"), ("complete", "complete")):
                if k in d:
                    e[name] = d[k]
            out.append(e)
        return out
    e = dict(device=label, target=label, kind=kind, ok=False, result=doc.get("result"))
    if t.get("remote"):
        e["remote"] = t["remote"].lower()
    if problem:
        e["error"] = problem
        # The tool never reached the devices: every one of them failed.
        return per_member(t, e)
    e["ok"] = bool(doc.get("ok"))
    if isinstance(doc.get(answer_key), dict):
        e["answer"] = doc[answer_key].get("hex")
    if "remoteStatus" in doc:
        e["remote_status"] = doc["remoteStatus"]
    if "bytesAcked" in doc:
        e["bytes_acked"] = doc["bytesAcked"]
    if doc.get("error"):
        e["error"] = doc["error"].get("message")
    return per_member(t, e)


def check_hex(module, name, text):
    if text is not None and not HEX_TEXT.match(text):
        module.fail_json(msg="%s: hex text expected (blanks and ':' allowed)" % name)


def check_image(module, path):
    if not os.path.isfile(path):
        module.fail_json(msg="image %s is not a file on this host" % path)
