#!/usr/bin/python
# One command to the devices of a site host, through the devcmd tool.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: command
short_description: Send one command to devices from a site host
description:
  - Sends one command (a VCID and a body) to every target given, with the devcmd tool on
    the site host, and returns each device's answer and result.
  - A target is one device over UDP or serial, a device behind the relay of the attached
    one, or all devices sharing one address (each answer separately).
  - The task fails when any device failed, unless I(fail_on_device_error=false).
  - In check mode nothing is sent; the commands that would run are returned.
version_added: 1.0.0
author: devcmd developers
extends_documentation_fragment:
  - devcmd.fleet.target
options:
  vcid:
    description: The command's VCID, hex with C(0x) or decimal.
    type: str
    required: true
  data:
    description: The command body as hex text (blanks and C(:) allowed); 4 to 1440 bytes.
    type: str
  data_file:
    description: A file on the site host whose bytes are the body.
    type: path
  expect:
    description:
      - The answer (hex text, status byte first) every device must give; a device
        answering otherwise counts as failed.
    type: str
  read_only:
    description:
      - The command changes nothing on the devices, so the task reports C(changed=false).
    type: bool
    default: false
  fail_on_device_error:
    description: Fail the task when any device failed or gave another answer than I(expect).
    type: bool
    default: true
attributes:
  check_mode:
    support: full
    description: Nothing is sent in check mode.
"""

EXAMPLES = r"""
- name: Ask every device of the site for its version
  devcmd.fleet.command:
    vcid: "0x0101"
    data: "00 00 00 00"
    read_only: true
    targets:
      - name: segment A
        udp: 192.0.2.100:40000
        macs: [02:dc:00:00:00:01, 02:dc:00:00:00:02]
      - name: cabinet
        udp: 10.1.0.20:50100
        remote: "0102030405060708"
      - serial: ttyUSB0
        baud: 921600
  register: version

- name: Show each device's answer
  ansible.builtin.debug:
    msg: "{{ version.devices | map(attribute='answer') | list }}"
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
    ok:
      description: Whether the device answered (and gave I(expect) when given).
      type: bool
    result:
      description: The library's result code for this device, 0 on success.
      type: int
    answer:
      description: The device's answer as hex text, status byte first.
      type: str
      sample: "0001020304"
    remote_status:
      description: The relay's status (relayed targets).
      type: int
    error:
      description: Why the device failed, the library's message exactly.
      type: str
      sample: "Ether RX Recv Error, 111"
failed_devices:
  description: How many devices failed.
  returned: always
  type: int
commands:
  description: The tool's command lines (the Access ID masked).
  returned: always
  type: list
  elements: list
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.devcmd.fleet.plugins.module_utils.devcmd_tool import (
    COMMON_OPTIONS,
    check_hex,
    check_targets,
    clean_hex,
    device_entries,
    exchange_args,
    run_tool,
    target_args,
)


def main():
    arguments = dict(COMMON_OPTIONS)
    arguments.update(
        vcid=dict(type="str", required=True),
        data=dict(type="str"),
        data_file=dict(type="path"),
        expect=dict(type="str"),
        read_only=dict(type="bool", default=False),
        fail_on_device_error=dict(type="bool", default=True),
    )
    module = AnsibleModule(
        argument_spec=arguments,
        supports_check_mode=True,
        mutually_exclusive=[("data", "data_file")],
        required_one_of=[("data", "data_file")],
    )
    p = module.params
    check_targets(module)
    check_hex(module, "data", p["data"])
    check_hex(module, "expect", p["expect"])

    body = ["--data", p["data"]] if p["data"] is not None else ["--data-file", p["data_file"]]
    devices, commands = [], []
    for t in p["targets"]:
        args = ["cmd"] + target_args(t) + ["--vcid", p["vcid"]] + body + exchange_args(p)
        if module.check_mode:
            commands.append(["devcmd"] + args)
            continue
        run = run_tool(module, args)
        commands.append(run.argv)
        for e in device_entries(t, run):
            if e["ok"] and p["expect"] is not None and clean_hex(e.get("answer")) != clean_hex(p["expect"]):
                e["ok"] = False
                e["error"] = "answer %s is not the expected %s" % (e.get("answer"), clean_hex(p["expect"]))
            devices.append(e)

    failed = [d for d in devices if not d["ok"]]
    result = dict(
        changed=any(d["ok"] for d in devices) and not p["read_only"],
        devices=devices,
        failed_devices=len(failed),
        commands=commands,
    )
    if module.check_mode:
        result["changed"] = not p["read_only"]
        result["msg"] = "check mode: nothing sent"
    if failed and p["fail_on_device_error"]:
        module.fail_json(
            msg="%d of %d device(s) failed: %s" % (len(failed), len(devices), ", ".join(d["device"] for d in failed)),
            **result
        )
    module.exit_json(**result)


if __name__ == "__main__":
    main()
