#!/usr/bin/env python3
"""A DNS server for tests whose answers take the shapes real servers give.

usage: shaped_dns_server.py [--listen ADDR:PORT] LOGFILE NAME=ITEM[,ITEM...] ...
Binds UDP and TCP on the address and port given (127.0.0.1 and a free port
by default), prints the port on stdout, and appends every name asked
(without the final dot) to LOGFILE, one line per question. An answer longer
than 512 bytes goes over UDP truncated (the question alone, TC set) and whole
over TCP, as servers do. Unknown names get NXDOMAIN.

Items of a name:
  an address      an A or AAAA record, given to the question of its type
  many=N          N A records, 127.1.0.0 upwards
  ttl=N           the TTL of the name's records (60 by default)
  cname=TARGET    a CNAME to TARGET, whose records (from the table) follow
  swapped         the A records answer AAAA questions and the reverse
  servfail, refused, notimp, formerr
                  that response code and no records
"""
import ipaddress
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dns_test_server as dts  # noqa: E402

RCODES = {"formerr": 1, "servfail": 2, "notimp": 4, "refused": 5}


class Entry:
    def __init__(self, items):
        self.addresses = []
        self.ttl = 60
        self.cname = None
        self.swapped = False
        self.rcode = 0
        for item in items.split(","):
            if not item:
                continue
            if item.startswith("many="):
                base = int(ipaddress.ip_address("127.1.0.0"))
                self.addresses += [ipaddress.ip_address(base + i) for i in range(int(item[5:]))]
            elif item.startswith("ttl="):
                self.ttl = int(item[4:])
            elif item.startswith("cname="):
                self.cname = item[6:].lower().rstrip(".")
            elif item == "swapped":
                self.swapped = True
            elif item in RCODES:
                self.rcode = RCODES[item]
            else:
                self.addresses.append(ipaddress.ip_address(item))


class Server:
    def __init__(self, log_path, table):
        self.log = dts.NameLog(log_path)
        self.table = table

    def records(self, name, qtype, depth=0):
        """The records answering `qtype` for `name`, and the response code."""
        entry = self.table.get(name)
        if entry is None:
            return [], 3
        if entry.rcode:
            return [], entry.rcode
        out = []
        # The question's name by a pointer to it, as servers write it.
        owner = b"\xc0\x0c" if depth == 0 else dts.wire_name(name)
        if entry.cname and depth < 16:
            out.append(owner + struct.pack("!HHIH", 5, 1, entry.ttl, len(dts.wire_name(entry.cname)))
                       + dts.wire_name(entry.cname))
            more, rcode = self.records(entry.cname, qtype, depth + 1)
            return out + more, rcode
        for a in entry.addresses:
            version = a.version if not entry.swapped else (6 if a.version == 4 else 4)
            if qtype == 1 and version == 4 or qtype == 28 and version == 6:
                rtype = (1 if a.version == 4 else 28)
                out.append(owner + struct.pack("!HHIH", rtype, 1, entry.ttl, len(a.packed)) + a.packed)
        return out, 0

    def answer(self, msg, over_udp):
        q = dts.read_question(msg)
        if q is None:
            return None
        self.log.write(q.name)
        records, rcode = self.records(q.name.lower(), q.qtype)
        reply = dts.header(q.id, 0x8180 | rcode, len(records)) + q.wire + b"".join(records)
        if over_udp and len(reply) > 512:
            return dts.header(q.id, 0x8380 | rcode, 0) + q.wire
        return reply


def main():
    args = sys.argv[1:]
    listen = ("127.0.0.1", 0)
    while args and args[0].startswith("--"):
        flag = args.pop(0)
        if flag == "--listen":
            listen = dts.parse_listen(args.pop(0))
    server = Server(args[0], dts.read_table(args[1:], Entry))
    sock, port = dts.bind_udp(listen)
    listener = dts.listen_tcp(listen[0], port, 64)
    dts.in_background(dts.serve_tcp, listener, lambda msg: server.answer(msg, False))
    print(port, flush=True)
    dts.serve_udp(sock, lambda msg: server.answer(msg, True))


if __name__ == "__main__":
    main()
