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
import socket
import struct
import sys
import threading


def wire(name):
    out = b""
    for label in name.split("."):
        if label:
            out += bytes([len(label)]) + label.encode()
    return out + b"\0"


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
        if len(msg) < 12:
            return None
        qid = struct.unpack("!H", msg[:2])[0]
        off = 12
        labels = []
        while msg[off]:
            labels.append(msg[off + 1:off + 1 + msg[off]].decode("ascii", "replace"))
            off += 1 + msg[off]
        off += 1
        qtype = struct.unpack("!H", msg[off:off + 2])[0]
        question = msg[12:off + 4]
        name = ".".join(labels).lower()
        recs = records(name, qtype) if qtype in (1, 28) else []
        rcode = 3 if recs is None else 0
        recs = recs or []
        reply = struct.pack("!HHHHHH", qid, 0x8180 | rcode, 1, len(recs), 0, 0) + question + b"".join(recs)
        with self.lock, open(os.path.join(self.dump, "%s.%d" % (name, qtype)), "wb") as f:
            f.write(reply)
        return reply

    def serve_tcp(self, listener):
        while True:
            conn, _ = listener.accept()
            with conn:
                head = conn.recv(2, socket.MSG_WAITALL)
                if len(head) < 2:
                    continue
                msg = conn.recv(struct.unpack("!H", head)[0], socket.MSG_WAITALL)
                reply = self.answer(msg)
                if reply is not None:
                    conn.sendall(struct.pack("!H", len(reply)) + reply)


def main():
    host, _, port = sys.argv[1].rpartition(":")
    server = Server(sys.argv[2])
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind((host, int(port)))
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((host, int(port)))
    listener.listen(16)
    threading.Thread(target=server.serve_tcp, args=(listener,), daemon=True).start()
    print("ready", flush=True)
    while True:
        msg, peer = udp.recvfrom(65535)
        reply = server.answer(msg)
        if reply is not None:
            udp.sendto(reply, peer)


if __name__ == "__main__":
    main()
