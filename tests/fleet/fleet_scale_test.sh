#!/usr/bin/env bash
# A rollout with the devcmd.fleet collection across 50 sites over real SSH,
# timed for several fork counts.
#
#   fleet_scale_test.sh BUILD_DIR [SITES]
#
# Builds SITES site hosts (default 50) as network namespaces, as the fleet
# test does (fleet_ssh_test.sh): each a rig of sim/netns/rig.sh with its own
# sshd (keys made for this run) and five simulated devices: three sharing
# 192.0.2.100, a remote device behind the relay of a UDP device, and a
# serial device on a pseudo-terminal. A control namespace, joined to every
# site host by a veth pair on 198.51.100.0/24, runs the example rollout
# (ansible/examples/rollout.yml: the canary site, then `serial` batches of
# 25 sites) with the devcmd tool installed into a temporary prefix:
#
#   1. check mode, forks 50: the plan is shown, the devices get no command;
#   2. the rollout with forks 5, 25 and 50, each to devices started afresh:
#      every device of every site stores the image, byte for byte the same.
#
# For each run it prints the wall time and the processor time of the
# controller (ansible-playbook and every process it waited for: its
# workers, their ssh clients) per site, and writes them to
# $DEVCMD_FLEET_FIGURES when that names a file.
#
# Not in ctest's default run (it takes a few minutes and some 330
# processes); the CI runs it within a time bound. Root only (SKIPPED
# elsewhere). Nothing in the namespace it runs in is changed; everything it
# made (namespaces, processes, files) is removed on every way out.
set -euo pipefail

readonly HERE=$(cd "$(dirname "$0")" && pwd)
readonly SRC=$(cd "$HERE/../.." && pwd)
readonly RIG=$SRC/sim/netns/rig.sh
readonly BUILD=${1:?usage: fleet_scale_test.sh BUILD_DIR [SITES]}
readonly SITES=${2:-50}

# The whole run is bounded: past the limit `timeout` sends SIGTERM, and the
# trap below removes everything as on any other way out.
if [[ -z ${DEVCMD_FLEET_BOUNDED:-} ]]; then
    DEVCMD_FLEET_BOUNDED=1 exec timeout -k 20 570 bash "$0" "$@"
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
((SITES >= 2 && SITES <= 200)) || { echo "SITES must be 2..200" >&2; exit 2; }

readonly BASE=dcscale
readonly NSP="${BASE}$$x"   # site k: ${NSP}k-h/-s/-dI (the rig), control: ${NSP}0-c
readonly CTL="${NSP}0-c"
readonly DEVICES=3
readonly PORT=40000
readonly VCID=0xcd20
readonly ACCESS_ID=0x5a17c0de
readonly BATCH=25
# A rig left named by a run that was killed while building it.
"$RIG" sweep "$BASE"

WORK=$(mktemp -d /tmp/devcmd-fleet-scale.XXXXXX)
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
        echo "--- fleet scale test failed (status $rc); last ansible output:"
        tail -n 40 "$WORK"/ansible-*.log 2>/dev/null || true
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
SIM_FOR=540
install_tool_and_keys

step "build $SITES site hosts and the control namespace"
start=$SECONDS
build_sites 10
echo "   $SITES sites up in $((SECONDS - start)) s"
write_ansible_cfg 30

# play PHASE FORKS [ansible-playbook options...]: the example rollout from
# the control namespace, timed; its status in PLAY_RC, its wall time and the
# controller's processor time in $WORK/PHASE/times.
play() {
    local phase=$1 forks=$2
    shift 2
    local log=$WORK/ansible-$phase.log
    set +e
    python3 - "$WORK/$phase/times" timeout -k 10 300 ip netns exec "$CTL" env ANSIBLE_CONFIG="$WORK/ansible.cfg" \
        ANSIBLE_HOME="$WORK/ansible/home" ANSIBLE_NOCOLOR=1 ANSIBLE_FORCE_COLOR=0 \
        DEVCMD_SUMMARY_FILE="$WORK/$phase/summary.json" \
        ansible-playbook -i "$WORK/$phase/inventory.yml" "$SRC/ansible/examples/rollout.yml" --forks "$forks" \
        -e "devcmd_image=$WORK/images/fw-a.bin" -e "devcmd_vcid=$VCID" -e "devcmd_access_id=$ACCESS_ID" \
        -e "devcmd_batch=$BATCH" -e "devcmd_max_fail_percentage=30" "$@" >"$log" 2>&1 <<'EOF'
import resource, subprocess, sys, time
t0 = time.monotonic()
rc = subprocess.call(sys.argv[2:], stdin=subprocess.DEVNULL)
wall = time.monotonic() - t0
ru = resource.getrusage(resource.RUSAGE_CHILDREN)
with open(sys.argv[1], "w") as f:
    f.write("%.2f %.2f\n" % (wall, ru.ru_utime + ru.ru_stime))
sys.exit(rc)
EOF
    PLAY_RC=$?
    set -e
    if grep -q "$ACCESS_ID" "$log"; then fail "the Access ID shows in the ansible output"; fi
}

check() {
    local phase=$1
    shift
    python3 "$HERE/fleet_check.py" check --work "$WORK" --phase "$phase" --sites "$SITES" \
        --devices "$DEVICES" --access-id "$ACCESS_ID" --log "$WORK/ansible-$phase.log" "$@" ||
        fail "phase $phase: the devices or the summary are not as expected"
}

report() {
    local phase=$1 forks=$2 wall cpu
    read -r wall cpu <"$WORK/$phase/times"
    local line
    line=$(python3 -c "import sys; w, c, n = float(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]); \
print('%-8s forks %2s: wall %6.1f s, controller CPU %6.1f s, %.2f s a site' % (sys.argv[4], sys.argv[5], w, c, c / n))" \
        "$wall" "$cpu" "$SITES" "$phase" "$forks")
    echo "   $line"
    FIGURES+=("$line")
}
FIGURES=()

# An image of two segments (0xD0000 + a few KiB).
python3 - "$WORK/images" <<'EOF'
import os, random, sys
r = random.Random(1)
with open(os.path.join(sys.argv[1], "fw-a.bin"), "wb") as f:
    f.write(r.randbytes(0xD0000 + 5000))
EOF

step "check mode across $SITES sites: the plan, nothing sent"
start_devices check
play check 50 --check
stop_devices
((PLAY_RC == 0)) || fail "check mode run failed"
grep -q "upload plan (dry run: nothing is sent)" "$WORK/ansible-check.log" || fail "check mode shows no plan"
check check --expect-all planned --expect-commands 0 --expect-stored none
report check 50

for forks in 5 25 50; do
    phase=forks$forks
    step "rollout to every device of $SITES sites, forks $forks"
    start_devices "$phase"
    play "$phase" "$forks"
    stop_devices
    ((PLAY_RC == 0)) || fail "the rollout with forks $forks failed"
    check "$phase" --expect-all updated --expect-stored "$WORK/images/fw-a.bin"
    report "$phase" "$forks"
done

if [[ -n ${DEVCMD_FLEET_FIGURES:-} ]]; then printf '%s\n' "${FIGURES[@]}" >"$DEVCMD_FLEET_FIGURES"; fi
echo "fleet scale test passed: $SITES sites, $((SITES * 5)) devices, every stored image identical to the one sent"
