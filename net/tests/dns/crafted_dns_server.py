#!/usr/bin/env python3
"""A DNS server for tests of the reading of answers: each name is a case
whose reply is built by hand (CNAME chains in any order, records of another
type, class or length), for A and AAAA alike.

usage: crafted_dns_server.py ADDR:PORT DUMPDIR
Answers over UDP (whole, however long) and TCP, prints "ready" once
listening, and writes each reply it sends to DUMPDIR/NAME.TYPE (1 or 28) so
that a test can read the very bytes the system's resolver was given. A name
it has no case for gets NXDOMAIN.
"""
import os
import struct
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dns_test_server as dts  # noqa: E402
from dns_test_server import wire_name as wire  # noqa: E402


def rr(owner, rtype, data, ttl=300, rclass=1):
    return wire(owner) + struct.pack("!HHIH", rtype, rclass, ttl, len(data)) + data


def v4(text):
    return bytes(int(x) for x in text.split("."))


def v6(last):
    return bytes(15) + bytes([last])


def address(qtype, n):
    return (1, v4("10.0.0.%d" % n)) if qtype == 1 else (28, v6(n))


def records(qname, qtype):
    base = qname.split(".")[0]
    t, one = address(qtype, 1)
    _, two = address(qtype, 2)
    _, three = address(qtype, 3)
    if base.startswith("chain"):  # chainN: N links to the address
        n = int(base[5:])
        out = [rr(qname if i == 0 else "%d.c" % i, 5, wire("%d.c" % (i + 1))) for i in range(n)]
        return out + [rr("%d.c" % n if n else qname, t, address(qtype, n % 250 + 1)[1])]
    cases = {
        "plain": [rr(qname, t, one), rr(qname, t, two)],
        # An address before the CNAME that leads to its owner.
        "before": [rr("t.test", t, two), rr(qname, 5, wire("t.test"))],
        # The name's own address before its CNAME, and the end's.
        "own-first": [rr(qname, t, one), rr(qname, 5, wire("t.test")), rr("t.test", t, two)],
        "own-after": [rr(qname, 5, wire("t.test")), rr(qname, t, one), rr("t.test", t, two)],
        "case": [rr(qname.upper(), 5, wire("T.Test")), rr("t.TEST", t, two)],
        "back": [rr(qname, 5, wire("t.test")), rr("t.test", 5, wire("u.test")), rr("t.test", t, two),
                 rr("u.test", t, three)],
        "loop": [rr(qname, 5, wire("l.test")), rr("l.test", 5, wire(qname)), rr("l.test", t, two)],
        # Records of the other type only.
        "other-type": [rr(qname, 28 if qtype == 1 else 1, v6(1) if qtype == 1 else v4("10.0.0.1"))],
        # A record of a wrong length beside a good one.
        "bad-length": [rr(qname, t, one + b"\x05"), rr(qname, t, two)],
        "ttl": [rr(qname, t, one, ttl=0x80000000)],
        # Bytes after a CNAME's target (let be); a CNAME off the chain cut
        # short (the reply refused whole).
        "cname-trailing": [rr(qname, 5, wire("t.test") + b"\0\0"), rr("t.test", t, two)],
        "cname-cut": [rr(qname, t, one), rr("x.test", 5, b"\x05abc")],
        # Where the system's resolver reads otherwise than the project.
        "chaos": [rr(qname, t, one, rclass=3), rr(qname, t, two)],
        "stray-cname": [rr("x.test", 5, wire("t.test")), rr("t.test", t, two)],
        "two-cnames": [rr(qname, 5, wire("t.test")), rr(qname, 5, wire("u.test")), rr("t.test", t, two),
                       rr("u.test", t, three)],
    }
    return cases.get(base)


class Server:
    def __init__(self, dump):
        self.dump = dump
        self.lock = threading.Lock()

    def answer(self, msg):
        q = dts.read_question(msg, only_one=False)
        if q is None:
            return None
        name = q.name.lower()
        recs = records(name, q.qtype) if q.qtype in (1, 28) else []
        rcode = 3 if recs is None else 0
        recs = recs or []
        reply = dts.header(q.id, 0x8180 | rcode, len(recs)) + q.wire + b"".join(recs)
        with self.lock, open(os.path.join(self.dump, "%s.%d" % (name, q.qtype)), "wb") as f:
            f.write(reply)
        return reply

    def serve_tcp(self, listener):
        """One question a connection, answered in turn."""
        while True:
            conn, _ = listener.accept()
            with conn:
                msg = dts.read_framed(conn)
                if msg is None:
                    continue
                reply = self.answer(msg)
                if reply is not None:
                    conn.sendall(dts.framed(reply))


def main():
    listen = dts.parse_listen(sys.argv[1])
    server = Server(sys.argv[2])
    udp, _ = dts.bind_udp(listen)
    listener = dts.listen_tcp(listen[0], listen[1], 16)
    dts.in_background(server.serve_tcp, listener)
    print("ready", flush=True)
    dts.serve_udp(udp, server.answer, size=65535)


if __name__ == "__main__":
    main()
