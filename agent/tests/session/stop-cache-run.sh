#!/bin/sh
# Runs a test program inside private network and mount namespaces: only `lo`
# (up), and two small file systems for the event cache that exist only
# there: a read-only one (VA_READ_ONLY_DIR) and one of 64 KiB that the first
# events fill (VA_FULL_DIR). Without root or unshare the program runs as it
# is and the cases that need them skip themselves.
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1 \
   && unshare -n -m true 2>/dev/null; then
  exec unshare -n -m sh -c '
    ip link set lo up || exit 1
    mount -t tmpfs -o mode=0755,size=1m tmpfs /opt || exit 1
    mkdir -p /opt/cache-read-only /opt/cache-full || exit 1
    mount -t tmpfs -o ro,mode=0700 tmpfs /opt/cache-read-only || exit 1
    mount -t tmpfs -o mode=0700,size=64k tmpfs /opt/cache-full || exit 1
    VA_NETNS=1 VA_READ_ONLY_DIR=/opt/cache-read-only VA_FULL_DIR=/opt/cache-full exec "$@"' stop-cache-run "$@"
fi
exec "$@"
