"""Writes the seed corpus of the record reader's fuzz target: each file is a
control byte (how the peer cuts its writes) and the records a peer sends
inside TLS, good ones, ones that break the layer's rules, and streams cut off
part-way."""
import os
import struct
import sys

out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "corpus")
os.makedirs(out, exist_ok=True)

DATA, FIN, CLOSE, PING, PONG, ACK = range(6)
MAX_DATA = 65536
MAX_REASON = 1024

WHOLE, TINY, SMALL, LARGE = 0, 1, 2, 3  # the control byte's low bits


def rec(kind, payload=b"", length=None):
    return struct.pack(">BI", kind, len(payload) if length is None else length) + payload


def close(code, reason=b""):
    return rec(CLOSE, struct.pack(">Q", code) + reason)


def ack(count, length=8):
    return rec(ACK, struct.pack(">Q", count)[:length].ljust(length, b"\0"))


seeds = {
    "data_then_fin": (WHOLE, rec(DATA, b"hello") + rec(FIN)),
    "data_in_small_writes": (TINY | 0x40, rec(DATA, b"first record") + rec(DATA, b"second") + rec(FIN)),
    "close_with_reason": (SMALL, rec(DATA, b"x" * 100) + close(0, b"Shutdown")),
    "close_max_reason": (SMALL | 0x10, close(2**64 - 1, b"r" * MAX_REASON)),
    "control_records": (WHOLE, rec(PING) + rec(PONG) + ack(0) + rec(DATA, b"y") + rec(PING) + rec(FIN)),
    "largest_data": (LARGE | 0x80, rec(DATA, bytes(range(256)) * (MAX_DATA // 256)) + rec(FIN)),
    "no_records": (WHOLE, b""),
    "header_cut_short": (TINY, rec(DATA, b"abc")[:3]),
    "data_cut_short": (SMALL, rec(DATA, b"z" * 30, length=100)),
    "data_length_zero": (WHOLE, rec(DATA, b"", length=0)),
    "data_too_long": (WHOLE, rec(DATA, b"", length=MAX_DATA + 1)),
    "data_after_fin": (WHOLE, rec(DATA, b"a") + rec(FIN) + rec(DATA, b"b")),
    "fin_with_payload": (WHOLE, rec(FIN, b"\0")),
    "close_too_short": (WHOLE, rec(CLOSE, b"\0" * 4)),
    "close_reason_too_long": (WHOLE, close(1, b"r" * (MAX_REASON + 1))),
    "ack_of_unsent_bytes": (WHOLE, ack(5)),
    "ack_too_long": (WHOLE, ack(0, 9)),
    "unknown_type": (WHOLE, rec(6, b"??")),
    "ping_after_close": (TINY, close(7, b"bye") + rec(PING)),
}

for name, (control, body) in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(bytes([control]) + body)
