#!/usr/bin/env bash
# Runs a command inside a private network namespace with lo and a veth pair (10.77.0.1 and
# 10.77.0.2), so that browser tests never touch the machine's real interfaces. Needs root.
set -euo pipefail
if [ "${VQ_IN_NETNS:-}" != "1" ]; then
  exec unshare -n env VQ_IN_NETNS=1 "$0" "$@"
fi
ip link set lo up
ip link add vq-rtc-a type veth peer name vq-rtc-b
ip addr add 10.77.0.1/24 dev vq-rtc-a
ip addr add 10.77.0.2/24 dev vq-rtc-b
ip link set vq-rtc-a up
ip link set vq-rtc-b up
ip route add default via 10.77.0.2 dev vq-rtc-a 2>/dev/null || true
exec "$@"
