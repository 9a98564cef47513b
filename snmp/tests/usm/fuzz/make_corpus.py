"""Writes the seed corpus of the v3 message reader's fuzz target. Each seed
is two selector octets (the reader's key set; an odd second octet has the
target sign the message with the reader's key) followed by a v3 message:
discovery request and report, responses with every value type, an
encrypted-looking scoped PDU and a few broken forms."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from ber_writer import corpus_dir, integer, octets, oid, tlv, write_seed  # noqa: E402

out = corpus_dir(__file__)

ENGINE = bytes([0x80, 0x00, 0x1F, 0x88, 0x80, 0x01, 0x02, 0x03])


def usm(engine=ENGINE, boots=1, time=100, user=b"user", auth=bytes(12), priv=b""):
    return tlv(0x30, octets(engine) + integer(boots) + integer(time) + octets(user) + octets(auth) + octets(priv))


def scoped(pdu_tag, varbinds, engine=ENGINE, request_id=7, status=0):
    vbs = b"".join(tlv(0x30, oid(o) + v) for o, v in varbinds)
    pdu = tlv(pdu_tag, integer(request_id) + integer(status) + integer(0) + tlv(0x30, vbs))
    return tlv(0x30, octets(engine) + octets(b"") + pdu)


def message(flags, sec, scoped_pdu, msg_id=42, version=3):
    header = tlv(0x30, integer(msg_id) + integer(65507) + octets(bytes([flags])) + integer(3))
    return tlv(0x30, integer(version) + header + octets(sec) + scoped_pdu)


values = [
    ([1, 3, 6, 1, 2, 1, 1, 5, 0], octets(b"host")),
    ([1, 3, 6, 1, 2, 1, 1, 7, 0], integer(72)),
    ([1, 3, 6, 1, 2, 1, 1, 2, 0], oid([1, 3, 6, 1, 4, 1, 8072])),
    ([1, 3, 6, 1, 2, 1, 4, 20, 1, 1, 10, 0, 0, 1], tlv(0x40, bytes([10, 0, 0, 1]))),
    ([1, 3, 6, 1, 2, 1, 2, 2, 1, 10, 1], integer(4294967295, 0x41)),
    ([1, 3, 6, 1, 2, 1, 2, 2, 1, 5, 1], integer(1000000000, 0x42)),
    ([1, 3, 6, 1, 2, 1, 1, 3, 0], integer(12345, 0x43)),
    ([1, 3, 6, 1, 2, 1, 31, 1, 1, 1, 6, 1], integer(1 << 63, 0x46)),
    ([1, 3, 6, 1, 4, 1, 1 << 40, 1], tlv(0x44, b"\x01\x02")),
    ([1, 3, 6, 1, 2, 1, 1, 8, 0], bytes([0x80, 0])),
    ([1, 3, 6, 1, 2, 1, 1, 9, 0], bytes([0x81, 0])),
    ([1, 3, 6, 1, 2, 1, 1, 10, 0], bytes([0x82, 0])),
]

seeds = {
    "discovery-request": (0, 0, message(4, usm(b"", 0, 0, b""), scoped(0xA0, [], b""))),
    "discovery-report": (0, 0, message(0, usm(user=b""), scoped(0xA8, [([1, 3, 6, 1, 6, 3, 15, 1, 1, 4, 0], integer(1, 0x41))]))),
    "response-plain": (0, 0, message(0, usm(), scoped(0xA2, values))),
    "response-auth-md5": (5, 1, message(1, usm(), scoped(0xA2, values))),
    "response-auth-sha": (4, 1, message(1, usm(), scoped(0xA2, values))),
    "report-unauth": (8, 0, message(0, usm(), scoped(0xA8, [([1, 3, 6, 1, 6, 3, 15, 1, 1, 3, 0], integer(1, 0x41))]))),
    "report-time-window": (4, 1, message(1, usm(boots=9), scoped(0xA8, [([1, 3, 6, 1, 6, 3, 15, 1, 1, 2, 0], integer(1, 0x41))]))),
    "encrypted-des": (8, 1, message(3, usm(priv=bytes(8)), octets(bytes(range(48))))),
    "encrypted-aes": (10, 1, message(3, usm(priv=bytes(8)), octets(bytes(range(45))))),
    "version-1": (0, 0, message(0, usm(), scoped(0xA2, values[:1]), version=1)),
    "long-lengths": (0, 0, bytes([0x30, 0x84, 0, 0, 0, 10]) + bytes(10)),
    "truncated": (4, 1, message(1, usm(), scoped(0xA2, values))[:60]),
}

for name, (selector, sign, data) in seeds.items():
    write_seed(out, name, bytes([selector, sign]) + data)
