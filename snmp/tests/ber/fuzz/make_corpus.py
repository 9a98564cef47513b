"""Writes the seed corpus of the BER reader's fuzz target: v1/v2c responses
with every value type, the exception values, long-form lengths, nested
sequences, a v3 header and a few broken forms."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from ber_writer import corpus_dir, integer, oid, tlv, write_seed  # noqa: E402

out = corpus_dir(__file__)


def binding(arcs, value):
    return tlv(0x30, oid(arcs) + value)


def message(bindings, version=1, community=b"public", pdu=0xA2, req=1, status=0, index=0):
    body = integer(req) + integer(status) + integer(index) + tlv(0x30, b"".join(bindings))
    return tlv(0x30, integer(version) + tlv(0x04, community) + tlv(pdu, body))


base = [1, 3, 6, 1, 2, 1, 1]
values = {
    "integer": integer(-5),
    "octets": tlv(0x04, b"eth0"),
    "null": b"\x05\x00",
    "oid": oid([1, 3, 6, 1, 4, 1, 8072]),
    "zerodotzero": tlv(0x06, b"\x00"),
    "ip": tlv(0x40, bytes([10, 0, 0, 1])),
    "counter32": tlv(0x41, b"\x00\xff\xff\xff\xff"),
    "gauge": tlv(0x42, b"\x01"),
    "ticks": tlv(0x43, b"\xff\xff\xff\xff"),
    "opaque": tlv(0x44, b"\x9f\x78\x04\x3f\x80\x00\x00"),
    "counter64": tlv(0x46, b"\x00" + b"\xff" * 8),
    "nosuchobject": b"\x80\x00",
    "nosuchinstance": b"\x81\x00",
    "endofmibview": b"\x82\x00",
    "boolean": b"\x01\x01\xff",
    "sequence": tlv(0x30, integer(1) + tlv(0x04, b"x") + tlv(0x30, integer(2))),
    "constructed": tlv(0xA4, integer(1)),
}
for name, v in values.items():
    write_seed(out, "value-" + name, message([binding(base + [5, 0], v), binding(base + [6, 0], integer(7))]))

table = [binding([1, 3, 6, 1, 2, 1, 2, 2, 1, 2, i], tlv(0x04, b"if%d" % i)) for i in range(1, 30)]
seeds = {
    "bulk-table": message(table),
    "bulk-end": message(table[:3] + [binding(base, b"\x82\x00")]),
    "v1-nosuchname": message([binding(base + [9, 0], b"\x05\x00")], version=0, status=2, index=1),
    "long-lengths": b"\x30\x82\x00\x1e" + integer(1) + tlv(0x04, b"public")[:1] + b"\x81\x06public"
    + b"\xa2\x81\x0d" + integer(1) + integer(0) + integer(0) + b"\x30\x81\x00",
    "v3-header": tlv(0x30, integer(3) + tlv(0x30, integer(100000) + integer(65507) + tlv(0x04, b"\x04") + integer(3))
                     + tlv(0x04, b"") + tlv(0x30, b"")),
    "get-request": message([binding(base + [5, 0], b"\x05\x00")], pdu=0xA0),
    "report": message([binding([1, 3, 6, 1, 6, 3, 15, 1, 1, 4, 0], tlv(0x41, b"\x01"))], pdu=0xA8),
    "deep-sequence": message([binding(base, b"\x30\x80" * 0 + (b"\x30" + b"\x02") * 1)]),
    "nested-40": message([binding(base, (lambda v: [v := tlv(0x30, v) for _ in range(40)][-1])(integer(1)))]),
    "oid-128-arcs": message([binding([1, 3] + [1] * 126, integer(1))]),
    "oid-129-arcs": message([binding([1, 3] + [1] * 127, integer(1))]),
    "oid-unterminated": message([tlv(0x30, tlv(0x06, b"\x2b\x86") + integer(1))]),
    "truncated": message(table)[:50],
    "empty": b"",
}
for name, data in seeds.items():
    write_seed(out, name, data)
