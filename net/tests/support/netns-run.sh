#!/bin/sh
# Runs a test program inside a private network namespace holding only `lo`
# (up, with unprivileged ICMP sockets allowed for every group), so live ICMP
# tests touch nothing outside. Without root or unshare the program runs as it
# is and its live tests skip themselves.
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1 \
   && unshare -n true 2>/dev/null; then
  exec unshare -n sh -c '
    ip link set lo up || exit 1
    sysctl -q -w net.ipv4.ping_group_range="0 2147483647" 2>/dev/null
    VA_NETNS=1 exec "$@"' netns-run "$@"
fi
exec "$@"
