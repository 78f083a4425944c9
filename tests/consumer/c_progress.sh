#!/bin/sh
# Runs the progress host (c_progress) against the simulator program: reads
# the simulator's JSON ready line for its UDP port and pseudo-terminal.
#   c_progress.sh DEVCMD_TOOL C_PROGRESS
set -eu
tool=$1
host=$2
dir=$(mktemp -d)
trap 'kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; rm -rf "$dir"' EXIT
"$tool" --json sim --udp 127.0.0.1:0 --serial --for 120 > "$dir/events" &
sim=$!
i=0
while ! grep -q '"event":"ready"' "$dir/events" 2>/dev/null; do
    i=$((i + 1))
    [ "$i" -lt 100 ] || { echo "the simulator did not start"; exit 1; }
    sleep 0.1
done
ready=$(grep '"event":"ready"' "$dir/events")
port=$(printf '%s' "$ready" | sed -n 's/.*"udp":{"ip":"[^"]*","port":\([0-9]*\)}.*/\1/p')
pty=$(printf '%s' "$ready" | sed -n 's/.*"serial":{"port":"\([^"]*\)".*/\1/p')
remote=$(printf '%s' "$ready" | sed -n 's/.*"remotes":\["\([0-9a-f]*\)".*/\1/p')
"$host" 127.0.0.1 "$port" "$pty" "$remote"
