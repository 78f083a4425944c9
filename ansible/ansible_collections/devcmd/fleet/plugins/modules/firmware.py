#!/usr/bin/python
# A firmware upload to the devices of a site host, through the devcmd tool.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: firmware
short_description: Upload a firmware image to the devices of a site host
description:
  - Uploads one image, already on the site host, to every device of the targets given,
    with C(devcmd firmup) on the site host, and returns each device's result.
  - A target is one device over UDP or serial, a device behind the relay of the attached
    one, or all devices sharing one address (uploaded in parallel, each with its own result).
  - With I(current), each device is first asked a command; a device whose answer is
    I(current.answer) already runs the image and is left alone, so a rerun of a finished
    rollout reports C(changed=false).
  - The task fails when any device failed; the devices uploaded before still count as changed.
  - In check mode nothing is sent to any device (no probe, no I(current) query) and the
    upload plan of C(devcmd firmup --dry-run) is returned, its estimate based on I(plan_rtt_ms).
version_added: 1.0.0
author: devcmd developers
extends_documentation_fragment:
  - devcmd.fleet.target
options:
  image:
    description: The image file on the site host (copy it there first).
    type: path
    required: true
  vcid:
    description: The upload command's VCID, hex with C(0x) or decimal; it selects the chunk layout.
    type: str
    required: true
  current:
    description:
      - The "already current" test. Each device gets command I(vcid) with body I(data);
        the answer I(answer) (hex text, status byte first) means it already runs the image.
      - Devices that give another answer, or none, get the image.
    type: dict
    suboptions:
      vcid:
        description: The query's VCID.
        type: str
        required: true
      data:
        description: The query's body as hex text (4 to 1440 bytes).
        type: str
        required: true
      answer:
        description: The answer of a device that runs this image.
        type: str
        required: true
  force:
    description: Upload even to the devices that pass the I(current) test.
    type: bool
    default: false
  plan_rtt_ms:
    description:
      - The round trip in milliseconds the check mode plan's time estimate assumes
        (C(--rtt)); the plan never measures it, so that check mode sends nothing.
    type: float
    default: 1.0
attributes:
  check_mode:
    support: full
    description: Nothing is sent in check mode; the upload plan is returned.
"""

EXAMPLES = r"""
- name: Put the image on the site host
  ansible.builtin.copy:
    src: images/fw-2.4.bin
    dest: /var/lib/devcmd/fw-2.4.bin
    mode: "0644"
  check_mode: false

- name: Upload it to every device of the site unless it already runs it
  devcmd.fleet.firmware:
    image: /var/lib/devcmd/fw-2.4.bin
    vcid: "0xcd20"
    access_id: "{{ vault_access_id }}"
    current:
      vcid: "0x0101"
      data: "00 00 00 00"
      answer: "00 02 04 00 00"
    targets:
      - name: segment A
        udp: 192.0.2.100:40000
        macs: [02:dc:00:00:00:01, 02:dc:00:00:00:02, 02:dc:00:00:00:03]
      - name: cabinet
        udp: 10.1.0.20:50100
        remote: "0102030405060708"
      - name: console
        serial: ttyUSB0
  register: upload
"""

RETURN = r"""
devices:
  description: One entry per device, in the order of the targets.
  returned: always
  type: list
  elements: dict
  contains:
    device:
      description: The device, as the target's label (and hardware address for a shared address).
      type: str
      sample: segment A 02:dc:00:00:00:01
    target:
      description: The label of the target the device belongs to.
      type: str
    kind:
      description: C(single), C(relayed) or C(shared).
      type: str
    mac:
      description: The device's hardware address (shared-address targets).
      type: str
    remote:
      description: The remote address (relayed targets).
      type: str
    status:
      description:
        - C(updated) (the image was uploaded), C(current) (the I(current) test passed,
          nothing sent), C(failed), or C(planned) (check mode).
      type: str
    changed:
      description: Whether the device took the image or a part of it (before a failure).
      type: bool
    ok:
      description: Whether the device is fine (updated, current or planned).
      type: bool
    result:
      description: The library's result code of the upload, 0 on success.
      type: int
    error:
      description: Why the device failed, the library's message exactly.
      type: str
      sample: "FirmUp Chunk Status Error, 1"
    bytes_acked:
      description: Image bytes the device acknowledged.
      type: int
    complete:
      description: >-
        For a device sharing an address, whether it took the whole image; false when the parallel upload
        stopped after a segment in which another device failed.
      type: bool
    answer:
      description: The device's last answer to the upload (or to the I(current) query), hex.
      type: str
failed_devices:
  description: How many devices failed.
  returned: always
  type: int
updated_devices:
  description: How many devices got the image.
  returned: always
  type: int
plan:
  description: The upload plan of C(devcmd firmup --dry-run) as JSON (segments, chunks, CRC-32).
  returned: always
  type: dict
plan_text:
  description: The upload plan as the tool prints it (check mode).
  returned: check mode
  type: list
  elements: str
commands:
  description: The tool's command lines (the Access ID masked).
  returned: always
  type: list
  elements: list
devcmd_module:
  description: C(firmware), for the rollout summary callback.
  returned: always
  type: str
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.devcmd.fleet.plugins.module_utils.devcmd_tool import (
    COMMON_OPTIONS,
    check_hex,
    check_image,
    check_targets,
    clean_hex,
    device_entries,
    exchange_args,
    mac_key,
    members,
    per_member,
    run_tool,
    target_args,
    target_kind,
)


def current_devices(module, t):
    """Asks target `t`'s devices the I(current) query; returns the entries of
    the devices that pass it and the run's command line."""
    q = module.params["current"]
    args = ["cmd"] + target_args(t) + ["--vcid", q["vcid"], "--data", q["data"]] + exchange_args(module.params)
    run = run_tool(module, args)
    want = clean_hex(q["answer"])
    passed = []
    for e in device_entries(t, run):
        if e["ok"] and clean_hex(e.get("answer")) == want:
            e.update(status="current", changed=False, ok=True)
            e.pop("error", None)
            passed.append(e)
    return passed, run.argv


def upload(module, t, macs):
    args = ["firmup", module.params["image"], "--vcid", module.params["vcid"]]
    args += target_args(t, macs) + exchange_args(module.params)
    run = run_tool(module, args)
    entries = device_entries(t, run)
    size = ((run.doc or {}).get("image") or {}).get("size")
    for e in entries:
        acked = e.get("bytes_acked")
        if e.get("complete") is False and e.get("result") == 0:
            # A parallel upload ends after the segment in which any device
            # failed; the tool reports the others as incomplete, without an
            # error of their own: they hold only part of the image.
            e["error"] = "upload stopped after %s of %s bytes (another device sharing the address failed)" % (
                acked,
                size,
            )
        e["changed"] = bool(e["ok"]) or bool(acked)
        e["status"] = "updated" if e["ok"] else "failed"
    return entries, run


def plan(module, t):
    """The dry-run plan for target `t`, as JSON and as text; nothing is sent."""
    args = ["firmup", module.params["image"], "--vcid", module.params["vcid"], "--dry-run"]
    args += ["--rtt", "%g" % module.params["plan_rtt_ms"]] + target_args(t)
    run = run_tool(module, args)
    text = run_tool(module, args, json_output=False)
    return run, text


def main():
    arguments = dict(COMMON_OPTIONS)
    arguments.update(
        image=dict(type="path", required=True),
        vcid=dict(type="str", required=True),
        current=dict(
            type="dict",
            options=dict(
                vcid=dict(type="str", required=True),
                data=dict(type="str", required=True),
                answer=dict(type="str", required=True),
            ),
        ),
        force=dict(type="bool", default=False),
        plan_rtt_ms=dict(type="float", default=1.0),
    )
    module = AnsibleModule(argument_spec=arguments, supports_check_mode=True)
    p = module.params
    check_targets(module)
    check_image(module, p["image"])
    if p["current"]:
        check_hex(module, "current.data", p["current"]["data"])
        check_hex(module, "current.answer", p["current"]["answer"])

    devices, commands = [], []
    result = dict(devcmd_module="firmware", devices=devices, commands=commands, plan={})

    if module.check_mode:
        lines = []
        for t in p["targets"]:
            run, text = plan(module, t)
            commands.append(run.argv)
            problem = run.problem()
            if problem or not run.doc.get("ok"):
                module.fail_json(msg="no upload plan: %s" % (problem or run.doc.get("error")), **result)
            result["plan"] = run.doc.get("plan", {})
            lines += (text.doc or {}).get("text", "").splitlines()
            e = device_entries(t, run)[0]
            e.update(status="planned", changed=True, ok=True, result=None)
            e.pop("error", None)
            devices.extend(per_member(t, e))
        result.update(
            changed=bool(devices),
            plan_text=lines,
            failed_devices=0,
            updated_devices=0,
            msg="check mode: %d device(s) would get the image, nothing sent" % len(devices),
        )
        module.exit_json(**result)

    for t in p["targets"]:
        skip = []
        if p["current"] and not p["force"]:
            skip, argv = current_devices(module, t)
            commands.append(argv)
        devices.extend(skip)
        todo = None
        if target_kind(t) == "shared":
            if skip:
                # Upload only to the members still to be served, named one by one.
                done = set(mac_key(e["mac"]) for e in skip)
                todo = [m for m in members(t) if m not in done]
                if not todo:
                    continue
        elif skip:
            continue
        entries, run = upload(module, t, todo)
        commands.append(run.argv)
        if not result["plan"] and run.doc:
            result["plan"] = run.doc.get("plan", {})
        devices.extend(entries)

    failed = [d for d in devices if not d["ok"]]
    updated = [d for d in devices if d.get("status") == "updated"]
    # A device that took part of the image before it failed has changed too.
    changed = any(d.get("changed") for d in devices)
    result.update(changed=changed, failed_devices=len(failed), updated_devices=len(updated))
    if failed:
        module.fail_json(
            msg="%d of %d device(s) failed: %s"
            % (len(failed), len(devices), ", ".join("%s (%s)" % (d["device"], d.get("error")) for d in failed)),
            **result
        )
    result["msg"] = "%d device(s) updated, %d already current" % (len(updated), len(devices) - len(updated))
    module.exit_json(**result)


if __name__ == "__main__":
    main()
