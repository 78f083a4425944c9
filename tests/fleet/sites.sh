# The site hosts of the fleet tests (fleet_ssh_test.sh, fleet_scale_test.sh)
# and what the fleet tests share (fleet_local_test.sh too): the sites'
# addresses, their simulated devices, and a watch of the tool's command
# lines for the Access ID. Sourced; it defines functions only, which read
# the caller's WORK, SITES, NSP, PORT, VCID, DEVCMD, ACCESS_ID, SIM_PIDS,
# HERE, and for the sites BUILD, RIG, CTL, DEVICES, SRC, PIDS, fail and step. SIM_FOR (seconds a simulator runs at most, default 900) and
# READY_TRIES (50 ms looks for its "ready" line, default 200) may be set
# before a phase.

site_ip() { echo "198.51.100.$((10 + $1))"; }
site_ns() { echo "${NSP}$1-h"; }
device_mac() { printf '02:dc:00:00:00:%02x' $(($1 + 1)); }
remote_addr() { printf '0a0b0c0d0e0f10%02x' "$1"; }

# install_tool_and_keys: the tool installed into $WORK/prefix as a site host
# would have it (DEVCMD), and the keys made for this run.
install_tool_and_keys() {
    step "install devcmd into a temporary prefix"
    "${CMAKE:-cmake}" --install "$BUILD" --prefix "$WORK/prefix" >"$WORK/install.log"
    DEVCMD=$WORK/prefix/bin/devcmd
    readonly DEVCMD
    [[ -x $DEVCMD ]] || fail "no devcmd in the installed prefix"
    mkdir -p "$WORK/ssh" "$WORK/ansible/tmp" "$WORK/ansible/remote" "$WORK/ansible/home" "$WORK/images"
    ssh-keygen -q -t ed25519 -N '' -C devcmd-fleet-host -f "$WORK/ssh/host_key"
    ssh-keygen -q -t ed25519 -N '' -C devcmd-fleet-client -f "$WORK/ssh/client_key"
    cp "$WORK/ssh/client_key.pub" "$WORK/ssh/authorized_keys"
    # sshd refuses to start without its privilege separation directory.
    [[ -d /run/sshd ]] || install -d -m 0755 /run/sshd
}

# build_sites CONNECT_TIMEOUT: the control namespace $CTL and $SITES site
# rigs of $DEVICES devices each, joined by veth pairs on 198.51.100.0/24,
# every site host with its own sshd (pids in PIDS); returns once every sshd
# answers. Sets SSH_OPTS, the options every ssh of the run takes.
build_sites() {
    local k t h
    ip netns add "$CTL"
    ip -n "$CTL" link set lo up
    ip -n "$CTL" link add br0 type bridge stp_state 0
    ip -n "$CTL" address add 198.51.100.1/24 dev br0
    ip -n "$CTL" link set br0 up
    : >"$WORK/ssh/known_hosts"
    for ((k = 1; k <= SITES; k++)); do
        "$RIG" up "${NSP}$k" "$DEVICES" 1
        h=$(site_ns "$k")
        ip -n "$CTL" link add "c$k" type veth peer name ctl netns "$h"
        ip -n "$CTL" link set "c$k" master br0 up
        ip -n "$h" address add "$(site_ip "$k")/24" dev ctl
        ip -n "$h" link set ctl up
        mkdir -p "$WORK/site$k"
        cat >"$WORK/site$k/sshd_config" <<EOF
ListenAddress $(site_ip "$k"):22
HostKey $WORK/ssh/host_key
AuthorizedKeysFile $WORK/ssh/authorized_keys
PidFile $WORK/site$k/sshd.pid
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
Subsystem sftp internal-sftp
LogLevel ERROR
MaxStartups 100
EOF
        ip netns exec "$h" /usr/sbin/sshd -D -e -f "$WORK/site$k/sshd_config" 2>"$WORK/site$k/sshd.log" &
        PIDS+=($!)
        echo "$(site_ip "$k") $(cut -d' ' -f1-2 "$WORK/ssh/host_key.pub")" >>"$WORK/ssh/known_hosts"
    done
    SSH_OPTS="-F /dev/null -o UserKnownHostsFile=$WORK/ssh/known_hosts -o StrictHostKeyChecking=yes \
-o IdentitiesOnly=yes -o ControlMaster=no -o BatchMode=yes -o ConnectTimeout=$1"
    for ((k = 1; k <= SITES; k++)); do
        for ((t = 0; ; t++)); do
            # shellcheck disable=SC2086
            if ip netns exec "$CTL" ssh $SSH_OPTS -i "$WORK/ssh/client_key" "root@$(site_ip "$k")" true 2>/dev/null; then
                break
            fi
            ((t < 50)) || fail "sshd of site $k does not answer: $(cat "$WORK/site$k/sshd.log")"
            sleep 0.1
        done
    done
}

# write_ansible_cfg TIMEOUT [SETTING...]: $WORK/ansible.cfg for the run,
# further [defaults] settings given as lines ("forks = 8").
write_ansible_cfg() {
    local timeout=$1 s
    shift
    {
        echo "[defaults]"
        echo "collections_path = $SRC/ansible"
        echo "callbacks_enabled = devcmd.fleet.rollout_summary"
        echo "interpreter_python = /usr/bin/python3"
        echo "host_key_checking = True"
        echo "retry_files_enabled = False"
        for s in "$@"; do echo "$s"; done
        echo "timeout = $timeout"
        echo "local_tmp = $WORK/ansible/tmp"
        echo "remote_tmp = $WORK/ansible/remote"
        echo "[ssh_connection]"
        echo "ssh_args = $SSH_OPTS"
        echo "pipelining = True"
    } >"$WORK/ansible.cfg"
}

# --- the simulated devices of one phase
# start_devices PHASE [SITE:DEVICE=OPTIONS...]: every site's devices with
# their stores under $WORK/PHASE; extra simulator options for some devices
# (DEVICE: d0.., relay, serial; SITE * for every site; OPTIONS - for none).
start_devices() {
    local phase=$1 k i name h dir log
    shift
    local -A extra=()
    local pair
    for pair in "$@"; do
        local key=${pair%%=*} value=${pair#*=}
        extra[$key]=$value
    done
    for ((k = 1; k <= SITES; k++)); do
        h=$(site_ns "$k")
        for name in d0 d1 d2 relay serial; do
            dir=$WORK/$phase/site$k/$name
            mkdir -p "$dir/store"
            local -a opts=(--firmware-vcid "$VCID" --store "$dir/store" --for "${SIM_FOR:-900}")
            # "-" for one site's device: none of the options given for every site.
            if [[ ${extra[$k:$name]:-} == - ]]; then
                :
            else
                # shellcheck disable=SC2206
                opts+=(${extra[$k:$name]:-} ${extra[*:$name]:-})
            fi
            case $name in
                d*)
                    i=${name#d}
                    ip netns exec "${NSP}$k-d$i" "$DEVCMD" --json sim --udp "192.0.2.100:$PORT" --no-relay \
                        "${opts[@]}" >"$dir/events" 2>"$dir/stderr" &
                    ;;
                relay)
                    ip netns exec "$h" "$DEVCMD" --json sim --udp 127.0.0.1:0 --remote "$(remote_addr "$k")" \
                        "${opts[@]}" >"$dir/events" 2>"$dir/stderr" &
                    ;;
                serial)
                    ip netns exec "$h" "$DEVCMD" --json sim --no-udp --serial --no-relay \
                        "${opts[@]}" >"$dir/events" 2>"$dir/stderr" &
                    ;;
            esac
            SIM_PIDS+=($!)
        done
    done
    # Wait for every "ready" line, then write the inventory from them.
    for ((k = 1; k <= SITES; k++)); do
        for name in d0 d1 d2 relay serial; do
            log=$WORK/$phase/site$k/$name/events
            for ((i = 0; ; i++)); do
                grep -q '"event":"ready"' "$log" 2>/dev/null && break
                ((i < ${READY_TRIES:-200})) || fail "simulator $name of site $k did not start: $(cat "${log%events}stderr")"
                sleep 0.05
            done
        done
    done
    python3 "$HERE/fleet_check.py" inventory --work "$WORK" --phase "$phase" --sites "$SITES" \
        --devices "$DEVICES" --port "$PORT" --key "$WORK/ssh/client_key" --devcmd "$DEVCMD" \
        >"$WORK/$phase/inventory.yml"
}

# Stops the phase's simulators; each writes its "stopped" counts.
stop_devices() {
    local p
    for p in "${SIM_PIDS[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
    for p in "${SIM_PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
    SIM_PIDS=()
}

# watch_tool_cmdlines OUT: until OUT.stop exists, reads the command line of
# every running devcmd of the sites that is not a simulator (network
# namespaces share the process table); touches OUT.seen when it read one and
# appends to OUT.hits every one that holds the Access ID, which every user of
# a site host could read there.
watch_tool_cmdlines() {
    local out=$1 f arg0 args
    while [[ ! -e $out.stop ]]; do
        for f in /proc/[0-9]*/cmdline; do
            # The program's name first, without a process per look.
            IFS= read -r -d '' arg0 <"$f" 2>/dev/null || continue
            [[ $arg0 == "$DEVCMD" ]] || continue
            args=$(tr '\0' ' ' <"$f" 2>/dev/null) || continue
            [[ $args != *" sim "* ]] || continue
            touch "$out.seen"
            if grep -qiE "${ACCESS_ID#0x}|$((ACCESS_ID))" <<<"$args"; then echo "$args" >>"$out.hits"; fi
        done
        sleep 0.01
    done
}
