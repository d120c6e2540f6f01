#!/usr/bin/env bash
# The two-gateway lab: four network namespaces on this machine.
#
#   L (local host)          A (gateway, Minter)               B (gateway, Receptor)       D (destination)
#   10.10.1.2/24 ---- 10.10.1.1/24 [a0]   [a1] 10.20.0.1/24 ==== 10.20.0.2/24 [b1]   [b0] 10.10.2.1/24 ---- 10.10.2.2/24
#   fd00:1::2/64      fd00:1::1/64             fd00:20::1/64      fd00:20::2/64           fd00:2::1/64      fd00:2::2/64
#
# L and D route everything through their gateway; A and B route through each other. Each gateway
# has an `unreachable` route for the other side's LAN, so L cannot reach D in the clear: traffic
# passes only through the tunnel (the gateway's policy rule takes precedence). Forwarding is on and
# rp_filter off in the gateways (the inbound path writes packets whose source it rewrote). Each
# gateway namespace gets its own copy of /etc/iproute2 (ip netns exec bind-mounts it over the
# machine's), so the machine's rt_tables is never touched.
#
# Usage: lab.sh up | down | ns NAME (prints a namespace name: L, A, B or D)
# LAB_PREFIX (default "vek") names the namespaces PREFIX-L, PREFIX-A, PREFIX-B, PREFIX-D.
set -euo pipefail
P=${LAB_PREFIX:-vek}
L=$P-L A=$P-A B=$P-B D=$P-D

nsx() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

down() {
  for ns in "$L" "$A" "$B" "$D"; do
    if ip netns list | grep -qw -- "$ns"; then
      # Processes still in the namespace (gateways, traffic tools) go with it.
      for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
      ip netns delete "$ns" 2>/dev/null || true
    fi
    rm -rf "/etc/netns/$ns"
  done
}

up() {
  down
  for ns in "$L" "$A" "$B" "$D"; do
    ip netns add "$ns"
    nsx "$ns" ip link set lo up
  done
  for ns in "$A" "$B"; do
    mkdir -p "/etc/netns/$ns"
    cp -a /etc/iproute2 "/etc/netns/$ns/iproute2"
  done
  ip link add l0 netns "$L" type veth peer name a0 netns "$A"
  ip link add a1 netns "$A" type veth peer name b1 netns "$B"
  ip link add b0 netns "$B" type veth peer name d0 netns "$D"

  addr() { nsx "$1" ip addr add "$3" dev "$2"; nsx "$1" ip -6 addr add "$4" dev "$2" nodad; nsx "$1" ip link set "$2" up; }
  addr "$L" l0 10.10.1.2/24 fd00:1::2/64
  addr "$A" a0 10.10.1.1/24 fd00:1::1/64
  addr "$A" a1 10.20.0.1/24 fd00:20::1/64
  addr "$B" b1 10.20.0.2/24 fd00:20::2/64
  addr "$B" b0 10.10.2.1/24 fd00:2::1/64
  addr "$D" d0 10.10.2.2/24 fd00:2::2/64

  nsx "$L" ip route add default via 10.10.1.1
  nsx "$L" ip -6 route add default via fd00:1::1
  nsx "$D" ip route add default via 10.10.2.1
  nsx "$D" ip -6 route add default via fd00:2::1
  nsx "$A" ip route add default via 10.20.0.2
  nsx "$A" ip -6 route add default via fd00:20::2
  nsx "$B" ip route add default via 10.20.0.1
  nsx "$B" ip -6 route add default via fd00:20::1
  nsx "$A" ip route add unreachable 10.10.2.0/24
  nsx "$A" ip -6 route add unreachable fd00:2::/64
  nsx "$B" ip route add unreachable 10.10.1.0/24
  nsx "$B" ip -6 route add unreachable fd00:1::/64
  for ns in "$A" "$B"; do
    nsx "$ns" sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1
    nsx "$ns" sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0
    for dev in $(nsx "$ns" ls /sys/class/net); do
      nsx "$ns" sysctl -qw "net.ipv4.conf.$dev.rp_filter=0" 2>/dev/null || true
    done
  done
}

case "${1:-}" in
  up) up ;;
  down) down ;;
  ns) eval "echo \$$2" ;;
  *) echo "usage: $0 up|down|ns L|A|B|D" >&2; exit 2 ;;
esac
