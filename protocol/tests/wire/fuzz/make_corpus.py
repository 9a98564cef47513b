"""Writes the seed corpus of the decode_packet fuzz target: the protocol's
reference packets, one packet of each message, every event kind, and deeply
nested values (at, and beyond, the reader's depth limit)."""
import os
import struct
import sys

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus")
os.makedirs(out, exist_ok=True)


def varint(n):
    b = bytearray()
    while n >= 0x80:
        b.append((n & 0x7F) | 0x80)
        n >>= 7
    b.append(n)
    return bytes(b)


def zz(n):
    return varint((n << 1) ^ (n >> 63) if n >= 0 else ((n << 1) ^ -1) & (2**64 - 1))


def text(s):
    b = s.encode()
    return varint(len(b)) + b


def val(tag, payload=b""):
    return b"\x02\x01" + tag.encode() + payload


def obj(entries):
    return val("o", varint(len(entries)) + b"".join(text(k) + v for k, v in entries))


def arr(items):
    return val("a", varint(len(items)) + b"".join(items))


TS = text("2024-05-01T12:00:00.500Z")
ITEM = b"\x01" + zz(42)
every_value = obj([
    ("b", val("b", b"\x01")), ("f", val("f", struct.pack("<d", 1.5))), ("i", val("i", zz(-7))),
    ("n", val("n")), ("s", val("s", text("x"))), ("t", val("t", TS)), ("y", val("y", b"\x02\x00\xff")),
    ("a", arr([val("n"), obj([])])), ("password", val("s", text("secret"))),
])


def deep(levels, leaf=val("n")):
    v = leaf
    for _ in range(levels):
        v = arr([v])
    return v


def deep_obj(levels):
    v = val("n")
    for _ in range(levels):
        v = obj([("k", v)])
    return v


events = {
    "value": b"\x00" + ITEM + b"\x01" + text("id") + TS + every_value + b"\x01\x01" + text("m") + val("n"),
    "item_discovery": b"\x01\x02" + zz(7) + arr([every_value]),
    "network_discovery_v4": b"\x02" + ITEM + b"\x00\x0a\x00\x00\x01" + val("b", b"\x01"),
    "network_discovery_v6": b"\x02" + ITEM + b"\x01" + bytes(15) + b"\x01" + val("s", text("banner")),
    "expr": b"\x03" + ITEM + b"\x00" + TS + text("last(#12) * 2 + listlen([1, 2.5, x ]) > 3 and not iserror(#7)"),
    "log": b"\x04" + ITEM + b"\x00" + TS + text("a line"),
    "error": b"\x05" + ITEM + b"\x00" + TS + text("boom") + b"\x00",
    "skip": b"\x06" + ITEM,
    "repeat": b"\x07" + ITEM,
    "set_source_args": b"\x08" + ITEM + varint(2) + text("a") + text("community") + every_value,
    "triggered": b"\x09" + ITEM + b"\x01\x00",
    "external": b"\x0a" + text("id") + text("type") + zz(-1) + b"\x01" + varint(2) + zz(1) + zz(2) + TS
    + varint(1) + text("k") + every_value,
}

args = varint(2) + text("community") + val("s", text("public")) + text("host") + val("s", text("10.0.0.1"))
messages = {
    "agent_announce": b"\x00" + text("uuid") + varint(1) + text("10.0.0.2") + text("HOST") + text("1.0.28")
    + text("windows") + text("10 (19045)") + text("x86_64"),
    "schedule_item_reference": b"\x01\x01\x54\x12\x00\x02\x06\x01\x3c",
    "schedule_item_args": b"\x01" + ITEM + b"\x12" + args + varint(1) + zz(3) + b"\xff\xff\xff\xff\x0f",
    "test_source": b"\x02\x0d" + args + args + varint(0),
    "unschedule": b"\x03\x03" + zz(-3),
    "add_config": b"\x04" + zz(7) + args,
    "events": b"\x06" + varint(len(events)) + b"".join(events.values()),
    "error": b"\x07" + text("Not found"),
    "ping": b"\x08",
    "pong": b"\x09",
    "timeout": b"\x0a",
    "get_last_run_at": b"\x0b\x02" + zz(300),
    "get_next_run_at": b"\x0c" + ITEM,
    "date_time": b"\x0d" + text("2024-05-01T12:00:00+02:00"),
    "set_item_interval": b"\x0e" + ITEM + varint(300),
    "update_item_source": b"\x0f" + ITEM + b"\x07" + args,
    "reduce_item_interval": b"\x10" + ITEM + varint(5),
    "reset_item_interval": b"\x11" + ITEM,
    "close": b"\x12",
}

seeds = {}
for name, body in messages.items():
    seeds["msg_" + name] = b"\x00" + body
seeds["msg_ping_id1"] = b"\x01\x01\x08"
seeds["msg_pong_id5"] = b"\x01\x05\x09"
for name, body in events.items():
    seeds["event_" + name] = b"\x00\x05" + body
seeds["deep_arrays_128"] = b"\x00\x05\x01\x02" + zz(1) + deep(127)
seeds["deep_arrays_129"] = b"\x00\x05\x01\x02" + zz(1) + deep(128)
seeds["deep_arrays_400"] = b"\x00\x05\x01\x02" + zz(1) + deep(400)
seeds["deep_objects_200"] = b"\x00\x04" + zz(1) + varint(1) + text("k") + deep_obj(200)
seeds["deep_open_only"] = b"\x00\x05\x01\x02" + zz(1) + b"\x02\x01a\x01" * 2000
seeds["frame_stream"] = b"\x00\x00\x00\x03\x01\x01\x08" + b"\x00\x00\x00\x02\x00\x08" + b"\x00\x80\x00\x01"

for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
print(f"wrote {len(seeds)} seeds to {out}")
