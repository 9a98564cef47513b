#!/bin/sh
# Runs a test program inside private network and mount namespaces: only `lo`
# (up), and an /etc/resolv.conf of the namespace's own, empty at first, that
# the program may rewrite (VA_RESOLV_CONF=1 says it is there), so that the
# project's resolver and the system's (getent) read the same configuration and
# reach only name servers on loopback. Without root or unshare the program
# runs as it is and its live cases skip themselves.
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1 \
   && unshare -n -m true 2>/dev/null; then
  exec unshare -n -m sh -c '
    ip link set lo up || exit 1
    mount -t tmpfs -o size=64k tmpfs /mnt || exit 1
    : > /mnt/resolv.conf || exit 1
    mount --bind /mnt/resolv.conf /etc/resolv.conf || exit 1
    VA_NETNS=1 VA_RESOLV_CONF=1 exec "$@"' resolv-conf-run "$@"
fi
exec "$@"
