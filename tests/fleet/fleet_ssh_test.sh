#!/usr/bin/env bash
# Fleet rollouts with the devcmd.fleet collection over real SSH.
#
#   fleet_ssh_test.sh BUILD_DIR
#
# Builds four site hosts as network namespaces, each a rig of
# sim/netns/rig.sh (a host namespace, a bridge, three device namespaces
# sharing 192.0.2.100) with its own sshd (keys made for this run) and its own
# simulated devices: the three sharing one address, a remote device behind
# the relay of a UDP device, a serial device on a pseudo-terminal. A control
# namespace, joined to every site host by a veth pair on 198.51.100.0/24,
# runs ansible-playbook with the example playbook (ansible/examples) against
# them, with the devcmd tool installed into a temporary prefix:
#
#   1. check mode: the plan is shown, the devices get no command at all;
#   2. the rollout: every device of every site stores the image, byte for byte;
#   3. the rerun: every device passes the "already current" test (the
#      simulators now answer the version query as a device running the image
#      would), the run changes nothing and sends no chunk;
#   4. a new image with one device of site 3 (second of the first batch)
#      refusing a chunk: the batch exceeds max_fail_percentage, the play
#      stops, site 4 gets nothing, and the summary names the failed devices.
#
# Root only (SKIPPED elsewhere). Nothing in the namespace it runs in is
# changed; everything it made (namespaces, processes, files) is removed on
# every way out.
set -euo pipefail

readonly HERE=$(cd "$(dirname "$0")" && pwd)
readonly SRC=$(cd "$HERE/../.." && pwd)
readonly RIG=$SRC/sim/netns/rig.sh
readonly BUILD=${1:?usage: fleet_ssh_test.sh BUILD_DIR}

# The whole run is bounded: past the limit `timeout` sends SIGTERM, and the
# trap below removes everything as on any other way out.
if [[ -z ${DEVCMD_FLEET_BOUNDED:-} ]]; then
    DEVCMD_FLEET_BOUNDED=1 exec timeout -k 20 840 bash "$0" "$@"
fi

skip() {
    echo "SKIPPED: $*"
    exit 77
}
[[ $(id -u) -eq 0 ]] || skip "needs root (network namespaces, sshd, static ARP entries)"
for tool in ansible-playbook ssh ssh-keygen ip timeout python3 "${CMAKE:-cmake}"; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/setup installs it)"
done
[[ -x /usr/sbin/sshd ]] || skip "/usr/sbin/sshd is not installed (scripts/setup installs openssh-server)"

readonly BASE=dcfleet
readonly NSP="${BASE}$$x"   # site k: ${NSP}k-h/-s/-dI (the rig), control: ${NSP}0-c
readonly CTL="${NSP}0-c"
readonly SITES=4
readonly DEVICES=3
readonly PORT=40000
readonly VCID=0xcd20
readonly ACCESS_ID=0x5a17c0de
readonly QUERY=0x0101
# A rig left named by a run that was killed while building it.
"$RIG" sweep "$BASE"

WORK=$(mktemp -d /tmp/devcmd-fleet.XXXXXX)
readonly WORK
PIDS=()     # the sshd of every site
SIM_PIDS=() # the simulators of the running phase

cleanup() {
    local rc=$?
    trap - EXIT INT TERM
    local p k
    for p in "${SIM_PIDS[@]}" "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${SIM_PIDS[@]}" "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
    for ((k = 0; k <= SITES; k++)); do "$RIG" down "${NSP}$k" || true; done
    if ((rc != 0)); then
        echo "--- fleet test failed (status $rc); last ansible output:"
        tail -n 60 "$WORK"/ansible-*.log 2>/dev/null || true
    fi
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
step() { echo "== $*"; }

# shellcheck source=tests/fleet/sites.sh
. "$HERE/sites.sh"
install_tool_and_keys
# --- the namespaces: the control side and four site rigs
build_sites 5
write_ansible_cfg 10 "forks = 8"

# play PHASE [ansible-playbook options...]: runs the example rollout from the
# control namespace; its status in PLAY_RC. PLAYBOOK names another playbook.
# Standard input comes from /dev/null: Ansible refuses a non-blocking one,
# which a test runner may hand down.
play() {
    local phase=$1
    shift
    local log=$WORK/ansible-$phase.log
    watch_tool_cmdlines "$WORK/cmdlines-$phase" &
    local watcher=$!
    set +e
    timeout -k 10 180 ip netns exec "$CTL" env ANSIBLE_CONFIG="$WORK/ansible.cfg" ANSIBLE_HOME="$WORK/ansible/home" \
        ANSIBLE_NOCOLOR=1 ANSIBLE_FORCE_COLOR=0 DEVCMD_SUMMARY_FILE="$WORK/$phase/summary.json" \
        ansible-playbook -i "$WORK/$phase/inventory.yml" "${PLAYBOOK:-$SRC/ansible/examples/rollout.yml}" \
        -e "devcmd_image=$WORK/images/$IMAGE" -e "devcmd_vcid=$VCID" -e "devcmd_access_id=$ACCESS_ID" \
        -e "devcmd_batch=2" -e "devcmd_max_fail_percentage=30" \
        -e "{\"devcmd_current\": {\"vcid\": \"$QUERY\", \"data\": \"00000000\", \"answer\": \"$ANSWER\"}}" \
        "$@" </dev/null >"$log" 2>&1
    PLAY_RC=$?
    set -e
    touch "$WORK/cmdlines-$phase.stop"
    wait "$watcher" || true
    echo "   ansible-playbook exit status $PLAY_RC"
    if [[ -e $WORK/cmdlines-$phase.hits ]]; then
        fail "the Access ID shows in a command line of the tool: $(head -n 1 "$WORK/cmdlines-$phase.hits")"
    fi
    if [[ $phase == rollout && ! -e $WORK/cmdlines-$phase.seen ]]; then
        fail "no command line of a running devcmd was read during the rollout"
    fi
    if grep -q "$ACCESS_ID" "$log"; then fail "the Access ID shows in the ansible output"; fi
}

check() {
    local phase=$1
    shift
    python3 "$HERE/fleet_check.py" check --work "$WORK" --phase "$phase" --sites "$SITES" \
        --devices "$DEVICES" --access-id "$ACCESS_ID" --log "$WORK/ansible-$phase.log" "$@" ||
        fail "phase $phase: the devices or the summary are not as expected"
}

# Two images of two segments each (0xD0000 + a few KiB), different bytes.
python3 - "$WORK/images" <<'EOF'
import os, random, sys
for name, seed in (("fw-a.bin", 1), ("fw-b.bin", 2)):
    r = random.Random(seed)
    with open(os.path.join(sys.argv[1], name), "wb") as f:
        f.write(r.randbytes(0xD0000 + 5000))
EOF

# The version query's answer of a device running fw-a (status 0, "v-a").
IMAGE=fw-a.bin
ANSWER=00762d61

step "check mode: the plan, nothing sent"
start_devices check
play check --check
stop_devices
((PLAY_RC == 0)) || fail "check mode run failed"
grep -q "upload plan (dry run: nothing is sent)" "$WORK/ansible-check.log" || fail "check mode shows no plan"
check check --expect-all planned --expect-commands 0 --expect-stored none

step "rollout of fw-a to every device of $SITES sites"
start_devices rollout
play rollout
stop_devices
((PLAY_RC == 0)) || fail "the rollout failed"
check rollout --expect-all updated --expect-stored "$WORK/images/fw-a.bin"

step "a command to every device with the command module"
start_devices command
PLAYBOOK=$HERE/command.yml play command
stop_devices
((PLAY_RC == 0)) || fail "the command module run failed"

step "rerun: every device already runs fw-a"
start_devices rerun "*:d0=--script body=$ANSWER:100" "*:d1=--script body=$ANSWER:100" \
    "*:d2=--script body=$ANSWER:100" "*:relay=--remote-script body=$ANSWER:100" \
    "*:serial=--script body=$ANSWER:100"
play rerun
stop_devices
((PLAY_RC == 0)) || fail "the rerun failed"
grep -Eq "changed=[1-9]" "$WORK/ansible-rerun.log" && fail "the rerun changed something"
check rerun --expect-all current --expect-commands 1 --expect-stored none

step "catch-up: two devices of site 2 still run an older image"
start_devices catchup "*:d0=--script body=$ANSWER:100" "*:d1=--script body=$ANSWER:100" \
    "*:d2=--script body=$ANSWER:100" "*:relay=--remote-script body=$ANSWER:100" \
    "*:serial=--script body=$ANSWER:100" "2:d1=-" "2:serial=-"
play catchup
stop_devices
((PLAY_RC == 0)) || fail "the catch-up run failed"
check catchup --expect-all current --expect-commands 1 --expect-stored "$WORK/images/fw-a.bin" \
    --expect-site 2=current,updated:d1,updated:serial

# The devices sharing an address are uploaded in parallel, segment by
# segment; after a segment in which one of them failed the upload ends, so
# its neighbours hold the first segment only and fail as well.
step "fw-b with one device of site 3 refusing chunk 5: the batch stops the play"
IMAGE=fw-b.bin
ANSWER=00762d62
start_devices threshold "3:d1=--reject-chunk 5"
play threshold
stop_devices
((PLAY_RC != 0)) || fail "the play went on past the failed batch"
grep -q "NO MORE HOSTS LEFT" "$WORK/ansible-threshold.log" || fail "the play did not stop at the threshold"
check threshold --expect-stored "$WORK/images/fw-b.bin" \
    --expect-site 1=updated --expect-site 2=updated --expect-site 3=updated,failed:d0,failed:d1,failed:d2 \
    --expect-site 4=unreached --expect-error "3:d0=upload stopped after 851968 of 856968 bytes" \
    --expect-error "3:d2=upload stopped after 851968 of 856968 bytes"

echo "fleet test passed"
