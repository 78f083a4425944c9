#!/bin/sh
# Runs `devcmd demo` of a cross-build through its emulator, or reports it
# skipped (status 77) where the emulator lacks what the demo's carriers need:
# serial ports through termios2, and, as root, static ARP entries through
# rtnetlink.
#
#   demo_under.sh PROBE TOOL EMULATOR...
set -u
probe=$1
tool=$2
shift 2
needs=termios2
[ "$(id -u)" -eq 0 ] && needs="$needs neighbours"
# shellcheck disable=SC2086
"$@" "$probe" $needs || exit $?
exec "$@" "$tool" demo
