#!/usr/bin/env bash
# Runs one Windows test program under Wine against simulated devices that run
# natively beside it: `devcmd sim` of a Linux build, with an echo line and
# its control socket.
#
#   with-sim.sh DEVCMD PREFIX -- EMULATOR... PROGRAM.exe [ARGS...]
#
# The simulator's UDP device and control socket listen on 127.0.0.1; its two
# pseudo-terminals (the serial device and the echo line) become COM ports of
# the Wine prefix through dosdevices/comN links, N from 20 up, each claimed
# with one atomic symlink so that programs run in parallel never share one.
# Two more COM ports stand for what a port list meets: a device that is no
# serial port (/dev/null) and a line that never drains (a pseudo-terminal
# that nobody reads, held by a helper of this script).
# The program finds them in its environment:
#   DEVCMD_WIN_UDP_PORT, DEVCMD_WIN_CONTROL_PORT, DEVCMD_WIN_SERIAL (COMn),
#   DEVCMD_WIN_ECHO (COMn), DEVCMD_WIN_NOT_A_PORT (COMn),
#   DEVCMD_WIN_STALLED (COMn), DEVCMD_WIN_SERIAL_PATH (the serial device's
#   pseudo-terminal, for a Linux program beside Wine).
# With DEVCMD_WINSIM_STORE=1 the simulator stores every completed upload in
# a folder of the run (DEVCMD_WIN_STORE), as `devcmd sim --store` does.
# The simulator reads a pipe from this script and ends when it closes, so it
# never outlives the script; the links are removed on every way out.
set -euo pipefail

helper=${1:?usage: with-sim.sh DEVCMD PREFIX -- COMMAND...}
prefix=$(realpath -m "${2:?usage: with-sim.sh DEVCMD PREFIX -- COMMAND...}")
shift 2
[[ ${1:-} == -- ]] && shift
here=$(cd "$(dirname "$0")" && pwd)

if [[ ! -x $helper ]]; then
    echo "with-sim: no simulator program at $helper" >&2
    exit 1
fi
"$here/wine-run" "$prefix" --boot

work=$(mktemp -d "${TMPDIR:-/tmp}/devcmd-winsim.XXXXXX")
links=()
pid=""
child=""
holder=""
cleanup() {
    set +e
    [[ -n $child ]] && kill "$child" 2>/dev/null
    [[ -n $holder ]] && kill "$holder" 2>/dev/null
    exec 3>&-
    if [[ -n $pid ]]; then
        kill "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    fi
    local l
    for l in "${links[@]}"; do rm -f "$l"; done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

mkfifo "$work/in"
store=()
if [[ ${DEVCMD_WINSIM_STORE:-0} == 1 ]]; then
    mkdir "$work/store"
    store=(--store "$work/store")
    export DEVCMD_WIN_STORE=$work/store
fi
"$helper" --json sim --udp 127.0.0.1:0 --serial --echo-line --control --watch-stdin "${store[@]}" \
    --for "${DEVCMD_WINSIM_LIFETIME:-900}" <"$work/in" >"$work/events" 2>"$work/helper.err" &
pid=$!
exec 3>"$work/in"

ready() { grep -q '"event":"ready"' "$work/events" 2>/dev/null; }
for _ in $(seq 100); do
    ready && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
done
if ! ready; then
    echo "with-sim: the simulator did not start" >&2
    cat "$work/helper.err" "$work/events" >&2
    exit 1
fi
# The ready event's endpoints, one "NAME VALUE" a line.
python3 - "$work/events" >"$work/endpoints" <<'EOF'
import json, sys
for line in open(sys.argv[1]):
    event = json.loads(line)
    if event.get("event") == "ready":
        print("udp", event["udp"]["port"])
        print("serial", event["serial"]["path"])
        print("echo", event["echo"]["path"])
        print("control", event["control"]["port"])
        break
EOF
endpoint() { awk -v k="$1" '$1 == k { print $2 }' "$work/endpoints"; }

# Claims the first free dosdevices/comN for $1; sets com.
claim() {
    local n
    mkdir -p "$prefix/dosdevices"
    for n in $(seq 20 250); do
        if ln -s "$1" "$prefix/dosdevices/com$n" 2>/dev/null; then
            links+=("$prefix/dosdevices/com$n")
            com=COM$n
            return 0
        fi
    done
    echo "with-sim: no free COM number in $prefix/dosdevices" >&2
    exit 1
}

# The stalled line: a pseudo-terminal whose other end is held open and never
# read, until this script ends.
python3 -c '
import os, sys, time
master, slave = os.openpty()
print(os.ttyname(slave), flush=True)
os.close(slave)
while True:
    time.sleep(60)
' >"$work/stalled" 2>/dev/null &
holder=$!
for _ in $(seq 50); do
    [[ -s $work/stalled ]] && break
    sleep 0.1
done
if [[ ! -s $work/stalled ]]; then
    echo "with-sim: no pseudo-terminal for the stalled line" >&2
    exit 1
fi

com=""
claim "$(endpoint serial)"
export DEVCMD_WIN_SERIAL=$com
export DEVCMD_WIN_SERIAL_PATH=$(endpoint serial)
claim "$(endpoint echo)"
export DEVCMD_WIN_ECHO=$com
claim /dev/null
export DEVCMD_WIN_NOT_A_PORT=$com
claim "$(head -n1 "$work/stalled")"
export DEVCMD_WIN_STALLED=$com
export DEVCMD_WIN_UDP_PORT=$(endpoint udp)
export DEVCMD_WIN_CONTROL_PORT=$(endpoint control)
echo "with-sim: UDP device 127.0.0.1:$DEVCMD_WIN_UDP_PORT, serial device $DEVCMD_WIN_SERIAL" \
    "($(endpoint serial)), echo line $DEVCMD_WIN_ECHO ($(endpoint echo))"

# In the background, so that a TERM (ctest's time-out) is handled at once:
# bash runs traps only between commands, and wait is one.
rc=0
"$@" 3>&- &
child=$!
wait "$child" || rc=$?
child=""
if ((rc != 0)) && [[ -s $work/helper.err ]]; then
    echo "with-sim: simulator messages:" >&2
    cat "$work/helper.err" >&2
fi
exit "$rc"
