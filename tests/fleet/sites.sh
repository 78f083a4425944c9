# The site hosts of the fleet tests (fleet_ssh_test.sh, fleet_scale_test.sh)
# and what the fleet tests share (fleet_local_test.sh too): the sites'
# addresses, their simulated devices, and a watch of the tool's command
# lines for the Access ID. Sourced; it defines functions only, which read
# the caller's WORK, SITES, NSP, PORT, VCID, DEVCMD, ACCESS_ID, SIM_PIDS and
# HERE. SIM_FOR (seconds a simulator runs at most, default 900) and
# READY_TRIES (50 ms looks for its "ready" line, default 200) may be set
# before a phase.

site_ip() { echo "198.51.100.$((10 + $1))"; }
site_ns() { echo "${NSP}$1-h"; }
device_mac() { printf '02:dc:00:00:00:%02x' $(($1 + 1)); }
remote_addr() { printf '0a0b0c0d0e0f10%02x' "$1"; }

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
