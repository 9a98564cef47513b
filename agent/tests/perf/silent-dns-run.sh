#!/bin/sh
# Runs a test program inside private network and mount namespaces: only `lo`
# (up), and an /etc/resolv.conf that names one name server, 127.0.0.1 port
# 53, which the test binds and never answers, with a search domain. Without
# root or unshare the program runs as it is and its cases skip themselves.
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1 \
   && unshare -n -m true 2>/dev/null; then
  exec unshare -n -m sh -c '
    ip link set lo up || exit 1
    mount -t tmpfs -o size=64k tmpfs /mnt || exit 1
    printf "nameserver 127.0.0.1\nsearch corp.test\noptions timeout:30 attempts:1\n" > /mnt/resolv.conf || exit 1
    mount --bind /mnt/resolv.conf /etc/resolv.conf || exit 1
    VA_NETNS=1 VA_SILENT_DNS=1 exec "$@"' silent-dns-run "$@"
fi
exec "$@"
