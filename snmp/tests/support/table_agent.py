"""A pass_persist helper for the test agent: serves the OIDs of a JSON file
({"1.3.6...": ["string", "eth0"], ...}) and reloads it whenever the file
changes, so a test can move and remove rows while the agent runs."""
import bisect
import json
import os
import sys

path = sys.argv[1]
mtime = None
keys = []
values = {}


def key(oid):
    return tuple(int(a) for a in oid.strip(".").split(".") if a)


def load():
    global mtime, keys, values
    try:
        st = os.stat(path)
        # The file is replaced by a rename: a new inode even when two writes
        # fall in the same clock tick.
        m = (st.st_ino, st.st_mtime_ns, st.st_size)
    except OSError:
        return
    if m == mtime:
        return
    with open(path) as f:
        data = json.load(f)
    values = {key(k): v for k, v in data.items()}
    keys = sorted(values)
    mtime = m


def answer(k):
    oid = "." + ".".join(str(a) for a in k)
    kind, value = values[k]
    sys.stdout.write(f"{oid}\n{kind}\n{value}\n")


for line in sys.stdin:
    cmd = line.strip()
    if cmd == "PING":
        sys.stdout.write("PONG\n")
    elif cmd in ("get", "getnext"):
        k = key(sys.stdin.readline())
        load()
        if cmd == "get":
            if k in values:
                answer(k)
            else:
                sys.stdout.write("NONE\n")
        else:
            i = bisect.bisect_right(keys, k)
            if i < len(keys):
                answer(keys[i])
            else:
                sys.stdout.write("NONE\n")
    elif cmd == "set":
        sys.stdin.readline()
        sys.stdin.readline()
        sys.stdout.write("not-writable\n")
    elif cmd == "":
        break
    sys.stdout.flush()
