#!/bin/sh
# Runs a test program inside private network and mount namespaces: only `lo`
# (up, unprivileged ICMP sockets allowed), and a private empty /opt where the
# tests place their own remote-WMI program. Without root or unshare the
# program runs as it is and its live tests skip themselves.
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1 \
   && unshare -n -m true 2>/dev/null; then
  exec unshare -n -m sh -c '
    ip link set lo up || exit 1
    sysctl -q -w net.ipv4.ping_group_range="0 2147483647" 2>/dev/null
    mount -t tmpfs -o mode=0755 tmpfs /opt || exit 1
    mkdir -p /opt/varnel/bin || exit 1
    VA_NETNS=1 VA_MOUNTNS=1 exec "$@"' ns-run "$@"
fi
exec "$@"
