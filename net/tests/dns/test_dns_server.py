#!/usr/bin/env python3
"""A tiny DNS server for tests: answers A and AAAA queries from a fixed table.

usage: test_dns_server.py [--listen ADDR:PORT] LOGFILE NAME=ADDR[,ADDR...] ...
Binds 127.0.0.1 on a free UDP port (or the address and port given), prints
the port on stdout, and appends
every queried name (without the final dot) to LOGFILE. Unknown names get
NXDOMAIN; known names without an address of the asked type get an empty
NOERROR answer.
"""
import ipaddress
import socket
import struct
import sys


def parse_name(msg, off):
    labels = []
    while True:
        n = msg[off]
        off += 1
        if n == 0:
            break
        labels.append(msg[off:off + n].decode("ascii", "replace"))
        off += n
    return ".".join(labels), off


def main():
    args = sys.argv[1:]
    listen = ("127.0.0.1", 0)
    if args and args[0] == "--listen":
        host, _, port = args[1].rpartition(":")
        listen = (host, int(port))
        args = args[2:]
    log_path = args[0]
    table = {}
    for arg in args[1:]:
        name, _, addrs = arg.partition("=")
        table[name.lower().rstrip(".")] = [ipaddress.ip_address(a) for a in addrs.split(",") if a]
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(listen)
    print(sock.getsockname()[1], flush=True)
    while True:
        msg, peer = sock.recvfrom(4096)
        if len(msg) < 12:
            continue
        qid, _flags, qd = struct.unpack("!HHH", msg[:6])
        if qd != 1:
            continue
        name, off = parse_name(msg, 12)
        qtype, qclass = struct.unpack("!HH", msg[off:off + 4])
        question = msg[12:off + 4]
        with open(log_path, "a") as f:
            f.write(name + "\n")
        key = name.lower()
        answers = []
        rcode = 0
        if key not in table:
            rcode = 3
        else:
            for a in table[key]:
                if qtype == 1 and a.version == 4 or qtype == 28 and a.version == 6:
                    answers.append(b"\xc0\x0c" + struct.pack("!HHIH", qtype, 1, 60, len(a.packed)) + a.packed)
        header = struct.pack("!HHHHHH", qid, 0x8180 | rcode, 1, len(answers), 0, 0)
        sock.sendto(header + question + b"".join(answers), peer)


if __name__ == "__main__":
    main()
