#!/bin/sh
# Runs a test program in a mount namespace of its own (mounts private), where
# it may mount file systems that nobody else sees and that go with it; sets
# VA_PRIVATE_MOUNTS. Without root or unshare the program runs as it is and
# the cases that mount skip themselves.
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null 2>&1 && unshare -m true 2>/dev/null; then
  exec unshare -m --propagation private sh -c 'VA_PRIVATE_MOUNTS=1 exec "$@"' private-mounts-run "$@"
fi
exec "$@"
