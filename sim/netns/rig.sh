#!/usr/bin/env bash
# The many-device rig: network namespaces for the parallel UDP exchanges
# (the tests, `devcmd demo`, the benchmarks), where many devices share one
# IPv4 address and only their hardware addresses tell them apart.
#
#   rig.sh up PREFIX DEVICES HOSTS   build a rig (names PREFIX-*)
#   rig.sh down PREFIX               remove every namespace named PREFIX-*
#   rig.sh sweep BASE                remove the rigs BASE<pid>x* whose process is gone
#   rig.sh limits DEVICES            say which machine-wide limits a rig of
#                                    DEVICES devices would meet (exit 1 if any)
#
# Layout of one rig (all addresses from 192.0.2.0/24, kept for documentation):
#
#   PREFIX-h   the host: adapters h0..h{HOSTS-1}, 192.0.2.(1+k)/24, hardware
#              address 02:dc:ff:00:00:(k+1); loopback up
#   PREFIX-s   the switch: bridge br0 with one port per adapter and device;
#              each device's hardware address is a static entry of its port,
#              and device ports get no flooded frames, so that a frame for a
#              hardware address of no device is dropped at the switch instead
#              of being copied to every device (a parallel exchange with
#              addresses of no device would otherwise cost the host a copy
#              per device per datagram, on its own time)
#   PREFIX-dI  device I: eth0 with 192.0.2.100/24 (the shared address) and
#              hardware address 02:dc:00:00:HH:LL (HHLL = I+1); a permanent
#              neighbour entry for every host address, so that devices never
#              ask for the host by ARP (which would also teach the host a
#              dynamic entry for the shared address); no IPv6 address, so
#              that hundreds of devices do not greet one another on start
#
# Nothing is created in, or changed of, the namespace this script runs in:
# every interface is created inside one of the rig's namespaces. On a failure
# half-way, `up` removes what it made. The Rig class (rig.cpp) opens the
# namespaces and then drops their names, so that a killed process leaves
# nothing behind; `sweep` removes the names of rigs whose process died
# before that point.
set -euo pipefail
# The administration tools (ip, bridge) live in the system folders, which a
# plain user's PATH, or a clean environment's, may leave out.
PATH=$PATH:/usr/sbin:/sbin

readonly SHARED_IP=192.0.2.100

hex2() { printf '%02x' "$1"; }
host_mac() { echo "02:dc:ff:00:00:$(hex2 $(($1 + 1)))"; }
device_mac() {
    local n=$(($1 + 1))
    echo "02:dc:00:00:$(hex2 $((n >> 8))):$(hex2 $((n & 255)))"
}

names_of() {
    # `ip netns list` prints "name" or "name (id: N)".
    ip netns list 2>/dev/null | awk '{print $1}' | grep -E "^$1" || true
}

down() {
    local prefix=$1 ns
    for ns in $(names_of "${prefix}-"); do
        ip netns del "$ns" 2>/dev/null || true
    done
}

# The limits a rig meets are the machine's own: the neighbour table's
# thresholds and the receive backlog are kept for the whole machine (the
# first namespace only), so a rig reports them rather than changing them.
# What it needs: the rig's own neighbour entries are permanent, which the
# thresholds do not count, so the table needs only room for one other
# entry per namespace; the backlog takes every datagram of one send pass and their answers
# queued on one processor (2 x DEVICES). Prints one line per limit that is
# too low, with the setting that would lift it.
limits() {
    local devices=$1 short=0 backlog thresh
    backlog=$(cat /proc/sys/net/core/netdev_max_backlog 2>/dev/null || echo 0)
    thresh=$(cat /proc/sys/net/ipv4/neigh/default/gc_thresh3 2>/dev/null || echo 0)
    if ((backlog < 2 * devices)); then
        echo "net.core.netdev_max_backlog is $backlog; a rig of $devices devices needs $((2 * devices))" \
            "(sysctl -w net.core.netdev_max_backlog=$((2 * devices)), machine-wide)"
        short=1
    fi
    # Room for one entry that is not permanent in each of the rig's
    # namespaces, counted against the whole machine's table.
    if ((thresh < devices + 2)); then
        echo "net.ipv4.neigh.default.gc_thresh3 is $thresh; a rig of $devices devices needs $((devices + 2))" \
            "(sysctl -w net.ipv4.neigh.default.gc_thresh3=$((devices + 2)), machine-wide)"
        short=1
    fi
    return "$short"
}

sweep() {
    local base=$1 ns pid
    for ns in $(names_of "${base}[0-9]+x"); do
        pid=${ns#"$base"}
        pid=${pid%%x*}
        if [[ ! -d /proc/$pid ]]; then
            ip netns del "$ns" 2>/dev/null || true
        fi
    done
}

up() {
    local prefix=$1 devices=$2 hosts=$3 i k
    trap 'down "$prefix"' ERR
    {
        echo "netns add ${prefix}-s"
        echo "netns add ${prefix}-h"
        for ((i = 0; i < devices; i++)); do echo "netns add ${prefix}-d$i"; done
    } | ip -batch -

    # The switch: a bridge without spanning tree, so ports forward at once.
    {
        echo "link set lo up"
        echo "link add br0 type bridge stp_state 0"
        echo "link set br0 up"
        for ((k = 0; k < hosts; k++)); do
            echo "link add s-h$k type veth peer name h$k netns ${prefix}-h"
            echo "link set s-h$k master br0 up"
        done
        for ((i = 0; i < devices; i++)); do
            echo "link add s-d$i type veth peer name eth0 netns ${prefix}-d$i"
            echo "link set s-d$i addrgenmode none"
            echo "link set s-d$i master br0 up"
            echo "link set s-d$i type bridge_slave flood off mcast_flood off"
        done
    } | ip -n "${prefix}-s" -batch -
    for ((i = 0; i < devices; i++)); do
        echo "fdb add $(device_mac "$i") dev s-d$i master static"
    done | bridge -n "${prefix}-s" -batch -
    # Where the bridge netfilter module is loaded, a bridge hands every frame
    # to the IP firewall hooks as well, by default; the rig's switch has no
    # rules, and the work (done on the sender's time) is not a switch's.
    ip netns exec "${prefix}-s" bash -c '
        for f in /proc/sys/net/bridge/bridge-nf-call-{iptables,ip6tables,arptables}; do
            [[ -w $f ]] && echo 0 >"$f"
        done
        true'

    {
        echo "link set lo up"
        for ((k = 0; k < hosts; k++)); do
            echo "link set h$k address $(host_mac $k)"
            echo "address add 192.0.2.$((1 + k))/24 dev h$k"
            echo "link set h$k up"
        done
    } | ip -n "${prefix}-h" -batch -

    for ((i = 0; i < devices; i++)); do
        {
            echo "link set lo up"
            echo "link set eth0 address $(device_mac "$i")"
            echo "link set eth0 addrgenmode none"
            echo "address add ${SHARED_IP}/24 dev eth0"
            echo "link set eth0 up"
            for ((k = 0; k < hosts; k++)); do
                echo "neigh replace 192.0.2.$((1 + k)) lladdr $(host_mac $k) dev eth0 nud permanent"
            done
        } | ip -n "${prefix}-d$i" -batch -
    done
    trap - ERR
}

case "${1:-}" in
    up)
        [[ $# -eq 4 ]] || { echo "usage: $0 up PREFIX DEVICES HOSTS" >&2; exit 2; }
        up "$2" "$3" "$4"
        ;;
    down)
        [[ $# -eq 2 ]] || { echo "usage: $0 down PREFIX" >&2; exit 2; }
        down "$2"
        ;;
    sweep)
        [[ $# -eq 2 ]] || { echo "usage: $0 sweep BASE" >&2; exit 2; }
        sweep "$2"
        ;;
    limits)
        [[ $# -eq 2 ]] || { echo "usage: $0 limits DEVICES" >&2; exit 2; }
        limits "$2"
        ;;
    *)
        echo "usage: $0 up PREFIX DEVICES HOSTS | down PREFIX | sweep BASE | limits DEVICES" >&2
        exit 2
        ;;
esac
