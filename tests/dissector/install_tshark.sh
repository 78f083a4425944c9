#!/usr/bin/env bash
# Makes sure tshark (and dumpcap, which comes with it) is there for the
# dissector tests: installs Debian's package when it is missing and this runs
# as root, and otherwise leaves the tests to report SKIPPED. Never fails the
# run by itself: a machine without tshark only loses the dissector tests.
set -uo pipefail

if command -v tshark >/dev/null && command -v dumpcap >/dev/null; then
    tshark --version 2>/dev/null | head -n 1
    exit 0
fi
if [[ $(id -u) -ne 0 ]]; then
    echo "SKIPPED: tshark is not installed, and installing it needs root (apt-get install tshark)"
    exit 0
fi
if ! command -v apt-get >/dev/null; then
    echo "SKIPPED: tshark is not installed and there is no apt-get to install it"
    exit 0
fi

# The package asks whether non-root users may capture; answer "no" ahead of
# time so that the install never waits for a terminal.
echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections
export DEBIAN_FRONTEND=noninteractive
echo "installing tshark"
if ! apt-get -o DPkg::Lock::Timeout=300 update -qq >/dev/null ||
    ! apt-get -o DPkg::Lock::Timeout=300 install -y -qq --no-install-recommends tshark >/dev/null; then
    echo "SKIPPED: installing tshark failed; the dissector tests will skip"
    exit 0
fi
tshark --version 2>/dev/null | head -n 1
