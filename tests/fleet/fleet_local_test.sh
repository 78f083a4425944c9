#!/usr/bin/env bash
# The devcmd.fleet modules' own cases (local_cases.yml), run on this host with
# Ansible's local connection against simulated devices on loopback: no root,
# no SSH. Then the images the devices stored are compared with the one sent.
#
#   fleet_local_test.sh BUILD_DIR
set -euo pipefail

readonly HERE=$(cd "$(dirname "$0")" && pwd)
readonly SRC=$(cd "$HERE/../.." && pwd)
readonly BUILD=$(cd "${1:?usage: fleet_local_test.sh BUILD_DIR}" && pwd)
readonly DEVCMD=$BUILD/tools/devcmd

if [[ -z ${DEVCMD_FLEET_BOUNDED:-} ]]; then
    DEVCMD_FLEET_BOUNDED=1 exec timeout -k 20 300 bash "$0" "$@"
fi

command -v ansible-playbook >/dev/null || {
    echo "SKIPPED: ansible-playbook is not installed (scripts/setup installs ansible-core)"
    exit 77
}
[[ -x $DEVCMD ]] || {
    echo "FAIL: no devcmd at $DEVCMD" >&2
    exit 1
}

# ansible-doc lists the modules, their documentation is the options they declare
# (run with the Python that runs Ansible, which has its packages).
ansible_python=$(sed -n '1s/^#! *\([^ ]*\).*/\1/p' "$(command -v ansible-doc)")
[[ -x $ansible_python && $ansible_python != */env ]] || ansible_python=python3
"$ansible_python" "$HERE/doc_check.py" "$SRC/ansible" || {
    echo "FAIL: the modules' documentation" >&2
    exit 1
}

WORK=$(mktemp -d /tmp/devcmd-fleet-local.XXXXXX)
readonly WORK
SIM_PIDS=()
WATCH_PID=
cleanup() {
    local rc=$? p
    trap - EXIT INT TERM
    if [[ -n $WATCH_PID ]]; then kill "$WATCH_PID" 2>/dev/null || true; fi
    for p in "${SIM_PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${SIM_PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
    if ((rc != 0)); then tail -n 80 "$WORK/ansible.log" 2>/dev/null || true; fi
    rm -rf "$WORK"
    exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

readonly REMOTE=0a0b0c0d0e0f1001
# Given to some of the cases; it must reach the devices and never show in the
# tool's command line (which every user of the host can read).
readonly ACCESS_ID=0x5a17c0de

# shellcheck source=tests/fleet/sites.sh
. "$HERE/sites.sh"  # watch_tool_cmdlines
# sim NAME OPTIONS...: a simulator storing into $WORK/NAME; waits for "ready".
sim() {
    local name=$1 i
    shift
    mkdir -p "$WORK/$name"
    "$DEVCMD" --json sim --firmware-vcid 0xcd20 --store "$WORK/$name/store" --for 280 "$@" \
        >"$WORK/$name/events" 2>"$WORK/$name/stderr" &
    SIM_PIDS+=($!)
    mkdir -p "$WORK/$name/store"
    for ((i = 0; ; i++)); do
        grep -q '"event":"ready"' "$WORK/$name/events" 2>/dev/null && break
        ((i < 100)) || fail "simulator $name did not start: $(cat "$WORK/$name/stderr")"
        sleep 0.05
    done
}
field() { python3 -c 'import json,sys; d=json.loads(open(sys.argv[1]).readline()); print(eval(sys.argv[2]))' "$WORK/$1/events" "$2"; }

sim devices --udp 127.0.0.1:0 --serial --remote "$REMOTE"
sim refusing --udp 127.0.0.1:0 --no-relay --reject-chunk 3
# A device of its own for the canary: a sink rejects chunk 3 of its life
# once, and the first refusing device has had that by then.
sim canary --udp 127.0.0.1:0 --no-relay --reject-chunk 3
sim slow --udp 127.0.0.1:0 --no-relay --delay-chunk 0=5000
# A port that was free a moment ago: nobody answers there.
CLOSED=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

python3 - "$WORK/fw.bin" <<'EOF'
import random, sys
with open(sys.argv[1], "wb") as f:
    f.write(random.Random(3).randbytes(0xD0000 + 5000))
EOF

mkdir -p "$WORK/ansible/home" "$WORK/ansible/tmp"
cat >"$WORK/ansible.cfg" <<EOF
[defaults]
collections_path = $SRC/ansible
interpreter_python = /usr/bin/python3
retry_files_enabled = False
local_tmp = $WORK/ansible/tmp
remote_tmp = $WORK/ansible/tmp
EOF

# Standard input from /dev/null: Ansible refuses a non-blocking one, which a
# test runner may hand down.
watch_tool_cmdlines "$WORK/cmdlines" &
WATCH_PID=$!
set +e
ANSIBLE_CONFIG=$WORK/ansible.cfg ANSIBLE_HOME=$WORK/ansible/home ANSIBLE_NOCOLOR=1 \
    ansible-playbook -i localhost, -c local "$HERE/local_cases.yml" \
    -e "devcmd=$DEVCMD image=$WORK/fw.bin remote=$REMOTE closed=127.0.0.1:$CLOSED access_id=$ACCESS_ID" \
    -e "udp=127.0.0.1:$(field devices 'd["udp"]["port"]') serial=$(field devices 'd["serial"]["port"]')" \
    -e "refusing=127.0.0.1:$(field refusing 'd["udp"]["port"]') slow=127.0.0.1:$(field slow 'd["udp"]["port"]')" \
    </dev/null >"$WORK/ansible.log" 2>&1
rc=$?
set -e
touch "$WORK/cmdlines.stop"
wait "$WATCH_PID" || true
((rc == 0)) || fail "ansible-playbook exit status $rc"
grep -Eq 'localhost +: ok=[0-9]+ +changed=[0-9]+ +unreachable=0 +failed=0' "$WORK/ansible.log" ||
    fail "the play did not end cleanly"
[[ -e $WORK/cmdlines.seen ]] || fail "no command line of a running devcmd was read"
[[ ! -e $WORK/cmdlines.hits ]] || fail "the Access ID shows in the tool's command line: $(head -n 1 "$WORK/cmdlines.hits")"
if grep -qiE "${ACCESS_ID#0x}|$((ACCESS_ID))" "$WORK/ansible.log"; then fail "the Access ID shows in the ansible output"; fi

# The example rollout with a canary whose device refuses a chunk: the run
# ends there, the other sites are listed as not reached and get nothing.
cat >"$WORK/canary.yml" <<EOF
all:
  vars: {ansible_connection: local, devcmd_path: "$DEVCMD", devcmd_stage_dir: "$WORK/stage"}
  children:
    canary:
      hosts:
        north: {devcmd_targets: [{name: refusing, udp: "127.0.0.1:$(field canary 'd["udp"]["port"]')"}]}
    sites:
      hosts:
        north:
        east: {devcmd_targets: [{name: console, serial: "$(field devices 'd["serial"]["port"]')"}]}
        west: {devcmd_targets: [{name: console, serial: "$(field devices 'd["serial"]["port"]')"}]}
EOF
set +e
ANSIBLE_CONFIG=$WORK/ansible.cfg ANSIBLE_HOME=$WORK/ansible/home ANSIBLE_NOCOLOR=1 \
    ANSIBLE_CALLBACKS_ENABLED=devcmd.fleet.rollout_summary DEVCMD_SUMMARY_FILE=$WORK/canary-summary.json \
    ansible-playbook -i "$WORK/canary.yml" "$SRC/ansible/examples/rollout.yml" -e "devcmd_image=$WORK/fw.bin" \
    </dev/null >"$WORK/ansible.log" 2>&1
rc=$?
set -e
((rc != 0)) || fail "the rollout went on after its canary failed"
python3 - "$WORK/canary-summary.json" <<'EOF' || fail "the summary of the stopped rollout is not as expected"
import json, sys
s = json.load(open(sys.argv[1]))
sites = {x["host"]: x for x in s["sites"]}
assert sites["north"]["status"] == "failed", sites["north"]
assert [d["status"] for d in sites["north"]["devices"]] == ["failed"], sites["north"]
for h in ("east", "west"):
    assert sites[h]["status"] == "not reached" and not sites[h]["devices"], sites[h]
assert s["counts"] == {"failed": 1, "not reached": 2}, s["counts"]
EOF

# Let the simulators write what they stored, then compare.
for p in "${SIM_PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
for p in "${SIM_PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
SIM_PIDS=()
grep '"event":"stopped"' "$WORK/devices/events" | grep -q "\"$ACCESS_ID\"" ||
    fail "the Access ID did not reach the devices: $(grep '"event":"stopped"' "$WORK/devices/events")"
stored=$(cd "$WORK/devices/store" && ls | sort | tr '\n' ' ')
[[ $stored == "remote-$REMOTE-cd20-1.bin serial-cd20-1.bin serial-cd20-2.bin " ]] ||
    fail "stored images: $stored"
for f in "$WORK"/devices/store/*.bin; do cmp -s "$f" "$WORK/fw.bin" || fail "$(basename "$f") differs from the image"; done
[[ -z $(ls "$WORK/refusing/store") ]] || fail "the refusing device stored an image"
[[ -z $(ls "$WORK/canary/store") ]] || fail "the canary's device stored an image"
echo "fleet local cases passed"
