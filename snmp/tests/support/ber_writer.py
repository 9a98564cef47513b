"""The BER forms that the seed corpus generators of the SNMP readers' fuzz
targets write messages with, and where a generator puts its seeds."""
import os
import sys


def corpus_dir(script):
    """The folder named on the command line, else the corpus folder beside
    `script`; made if missing."""
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(script), "corpus")
    os.makedirs(out, exist_ok=True)
    return out


def write_seed(out, name, data):
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)


def length(n):
    if n < 128:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 + len(b)]) + b


def tlv(tag, content):
    return bytes([tag]) + length(len(content)) + content


def integer(v, tag=0x02):
    n = 1
    while not (-(1 << (8 * n - 1)) <= v < (1 << (8 * n - 1))):
        n += 1
    return tlv(tag, v.to_bytes(n, "big", signed=True))


def sub(v):
    """One sub-identifier of an OID: base 128, high bit set on all but the last."""
    groups = [v & 0x7F]
    v >>= 7
    while v:
        groups.append(0x80 | (v & 0x7F))
        v >>= 7
    return bytes(reversed(groups))


def oid(arcs):
    body = sub(arcs[0] * 40 + arcs[1]) + b"".join(sub(a) for a in arcs[2:])
    return tlv(0x06, body)


def octets(b):
    return tlv(0x04, b)
