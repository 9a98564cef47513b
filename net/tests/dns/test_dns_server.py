#!/usr/bin/env python3
"""A tiny DNS server for tests: answers A and AAAA queries from a fixed table.

usage: test_dns_server.py [--listen ADDR:PORT] [--delay SECONDS] [--tcp-only]
                          [--drop-aaaa] [--truncate] [--records N] [--cname N]
                          [--silent] LOGFILE NAME=ADDR[,ADDR...] ...
Binds 127.0.0.1 on a free UDP port (or the address and port given), prints
the port on stdout, and appends every queried name (without the final dot)
to LOGFILE. Unknown names get NXDOMAIN; known names without an address of
the asked type get an empty NOERROR answer.

--delay      answers each query that many seconds after it came
--tcp-only   takes UDP queries and never answers them; answers over TCP on
             the same address and port
--drop-aaaa  never answers an AAAA query
--truncate   answers over UDP with an empty truncated reply, in full over TCP
--records N  answers A for a known name with N records (10.0.0.1, 10.0.0.2,
             ...) in place of its table's IPv4 addresses
--cname N    answers a known name with a chain of N CNAME records before its
             addresses (NAME -> c1.NAME -> ... -> cN.NAME, the records under
             the last name)
--silent     takes every query and answers none (over UDP; TCP connections
             are taken and never answered)
A reply longer than 512 bytes goes over UDP truncated, as name servers send
it: the records that fit in 512 bytes and the truncation flag; over TCP it is
whole (cut the same way only past 65,535 bytes). Any of --tcp-only,
--drop-aaaa, --truncate, --records, --cname, --silent listens on TCP too.
"""
import ipaddress
import os
import struct
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dns_test_server as dts  # noqa: E402


class Server:
    def __init__(self, log_path, table, delay, drop_aaaa, truncate, records, cname, silent):
        self.log = dts.NameLog(log_path)
        self.table = table
        self.delay = delay
        self.drop_aaaa = drop_aaaa
        self.truncate = truncate
        self.records = records
        self.cname = cname
        self.silent = silent

    def answer(self, msg, over_udp):
        """The reply to `msg`, or None when there is none to give."""
        q = dts.read_question(msg)
        if q is None:
            return None
        name, qtype, question = q.name, q.qtype, q.wire
        self.log.write(name)
        if self.silent or self.drop_aaaa and qtype == 28:
            return None
        if over_udp and self.truncate:
            return dts.header(q.id, 0x8380, 0) + question
        key = name.lower()
        records = []
        rcode = 0
        if key not in self.table:
            rcode = 3
        else:
            # The owner of each record: the question's name (a pointer to it),
            # then each link of the CNAME chain.
            owner = b"\xc0\x0c"
            for i in range(1, self.cname + 1):
                target = dts.wire_name("c%d.%s" % (i, name))
                records.append(owner + struct.pack("!HHIH", 5, 1, 60, len(target)) + target)
                owner = target
            addresses = self.table[key]
            if self.records is not None:
                addresses = [a for a in addresses if a.version == 6]
                addresses += [ipaddress.ip_address(0x0A000000 + i) for i in range(1, self.records + 1)]
            for a in addresses:
                if qtype == 1 and a.version == 4 or qtype == 28 and a.version == 6:
                    records.append(owner + struct.pack("!HHIH", qtype, 1, 60, len(a.packed)) + a.packed)
        limit = 512 if over_udp else 65535
        flags = 0x8180 | rcode
        size = 12 + len(question)
        kept = 0
        while kept < len(records) and size + len(records[kept]) <= limit:
            size += len(records[kept])
            kept += 1
        if kept < len(records):
            flags |= 0x0200
        return dts.header(q.id, flags, kept) + question + b"".join(records[:kept])

    def later(self, send):
        if self.delay > 0:
            threading.Timer(self.delay, send).start()
        else:
            send()


def main():
    args = sys.argv[1:]
    listen = ("127.0.0.1", 0)
    delay = 0.0
    tcp_only = drop_aaaa = truncate = silent = False
    records = None
    cname = 0
    while args and args[0].startswith("--"):
        flag = args.pop(0)
        if flag == "--listen":
            listen = dts.parse_listen(args.pop(0))
        elif flag == "--delay":
            delay = float(args.pop(0))
        elif flag == "--tcp-only":
            tcp_only = True
        elif flag == "--drop-aaaa":
            drop_aaaa = True
        elif flag == "--truncate":
            truncate = True
        elif flag == "--records":
            records = int(args.pop(0))
        elif flag == "--cname":
            cname = int(args.pop(0))
        elif flag == "--silent":
            silent = True
    log_path = args[0]
    table = dts.read_table(args[1:], lambda addrs: [ipaddress.ip_address(a) for a in addrs.split(",") if a])
    server = Server(log_path, table, delay, drop_aaaa, truncate, records, cname, silent)
    sock, port = dts.bind_udp(listen)
    if tcp_only or drop_aaaa or truncate or records is not None or cname or silent:
        listener = dts.listen_tcp(listen[0], port, 16)
        dts.in_background(dts.serve_tcp, listener, lambda msg: server.answer(msg, False), server.later)
    print(port, flush=True)

    def over_udp(msg):
        if tcp_only:
            server.answer(msg, False)  # logged, never answered
            return None
        return server.answer(msg, True)

    dts.serve_udp(sock, over_udp, deliver=server.later)


if __name__ == "__main__":
    main()
