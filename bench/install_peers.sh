#!/usr/bin/env bash
# Installs the programs that the benchmarks compare devcmd with, from
# Debian's packages:
#   atftp, atftpd   a TFTP client and server (stop-and-wait, blksize option)
#   lrzsz           sz and rz, for XMODEM-1K and ZMODEM over a pseudo-terminal
# atftpd conflicts with tftpd-hpa, so only it is installed as the server.
# Does nothing for a program that is already there. Needs root (or sudo).
set -euo pipefail

need=()
command -v atftp >/dev/null 2>&1 || need+=(atftp)
[[ -x /usr/sbin/atftpd ]] || command -v atftpd >/dev/null 2>&1 || need+=(atftpd)
{ command -v sz >/dev/null 2>&1 && command -v rz >/dev/null 2>&1; } || need+=(lrzsz)
((${#need[@]} == 0)) && exit 0

SUDO=
if [[ $(id -u) -ne 0 ]]; then
    command -v sudo >/dev/null 2>&1 || { echo "install_peers: need root to install ${need[*]}" >&2; exit 1; }
    SUDO=sudo
fi
export DEBIAN_FRONTEND=noninteractive
# The packages' own service start-up is not wanted: the benchmark starts its
# server itself, on a port of its own, and stops it again.
policy=/usr/sbin/policy-rc.d
made_policy=0
if [[ ! -e $policy ]]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
    $SUDO chmod +x "$policy"
    made_policy=1
fi
cleanup() { ((made_policy)) && $SUDO rm -f "$policy"; return 0; }
trap cleanup EXIT
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
