# The options every module of devcmd.fleet shares: where the devices are and
# how the devcmd tool is run on the site host.

from __future__ import absolute_import, division, print_function

__metaclass__ = type


class ModuleDocFragment(object):
    DOCUMENTATION = r"""
options:
  targets:
    description:
      - The groups of devices at this site, each reached in one run of the tool.
      - A target is one device (C(udp) or C(serial)), a device behind the relay of the
        attached one (add C(remote)), or many devices sharing one address (C(udp) with
        C(macs) or C(mac_file); each reached through a static ARP entry, so the site
        host's user must be root).
    type: list
    elements: dict
    required: true
    suboptions:
      name:
        description: A label for this target in the results (default the address).
        type: str
      udp:
        description: The device's IPv4 address and port, C(IP:PORT).
        type: str
      local:
        description: Send from this local address, C(IP[:PORT]) (UDP only).
        type: str
      serial:
        description: The serial port, C(COMn) or a name under C(/dev) such as C(ttyUSB0).
        type: str
      baud:
        description: Serial line speed (the tool's default 115200).
        type: int
      bits:
        description: Serial data bits (the tool's default 8).
        type: int
        choices: [7, 8]
      parity:
        description: Serial parity (the tool's default NO).
        type: str
        choices: ["NO", EVEN, ODD]
      stop:
        description: Serial stop bits (the tool's default ONE).
        type: str
        choices: [ONE, TWO]
      remote:
        description: Relay through the attached device to the remote device with this
          8-byte address (16 hex digits).
        type: str
      macs:
        description: Hardware addresses of the devices that share the C(udp) address.
        type: list
        elements: str
      mac_file:
        description: A file on the site host with one hardware address a line (C(#) comments).
        type: path
  devcmd_path:
    description: The devcmd tool on the site host.
    type: path
    default: devcmd
  access_id:
    description:
      - The Access ID for the commands; the tool's own when not given
        (C(DEVCMD_ACCESS_ID) in the site host's environment, else the built-in one).
      - Never logged or returned, and never on the tool's command line (which every
        user of the site host can read); it reaches the tool in its environment
        (C(DEVCMD_ACCESS_ID)), which other users cannot read.
    type: str
  retry:
    description: Retries of every exchange (the tool's default 2).
    type: int
  timeout_ms:
    description: Answer timeout of every exchange in milliseconds (the tool's default 1000).
    type: int
  run_timeout:
    description:
      - Seconds one run of the tool may take; then it is cancelled (SIGINT, the
        operation is stopped and reported) and its devices count as failed.
    type: int
    default: 600
requirements:
  - The devcmd command-line tool on the site host (C(devcmd_path)).
  - Root on the site host for targets with C(macs) or C(mac_file).
notes:
  - The modules run on the site host and use the tool's C(--json) output only.
"""
