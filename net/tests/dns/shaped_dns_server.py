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
import socket
import struct
import sys
import threading

RCODES = {"formerr": 1, "servfail": 2, "notimp": 4, "refused": 5}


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


def wire(name):
    out = b""
    for label in name.rstrip(".").split("."):
        if label:
            out += bytes([len(label)]) + label.encode("ascii")
    return out + b"\0"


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
        self.log_path = log_path
        self.table = table
        self.lock = threading.Lock()

    def records(self, name, qtype, depth=0):
        """The records answering `qtype` for `name`, and the response code."""
        entry = self.table.get(name)
        if entry is None:
            return [], 3
        if entry.rcode:
            return [], entry.rcode
        out = []
        # The question's name by a pointer to it, as servers write it.
        owner = b"\xc0\x0c" if depth == 0 else wire(name)
        if entry.cname and depth < 16:
            out.append(owner + struct.pack("!HHIH", 5, 1, entry.ttl, len(wire(entry.cname)))
                       + wire(entry.cname))
            more, rcode = self.records(entry.cname, qtype, depth + 1)
            return out + more, rcode
        for a in entry.addresses:
            version = a.version if not entry.swapped else (6 if a.version == 4 else 4)
            if qtype == 1 and version == 4 or qtype == 28 and version == 6:
                rtype = (1 if a.version == 4 else 28)
                out.append(owner + struct.pack("!HHIH", rtype, 1, entry.ttl, len(a.packed)) + a.packed)
        return out, 0

    def answer(self, msg, over_udp):
        if len(msg) < 12:
            return None
        qid, _flags, qd = struct.unpack("!HHH", msg[:6])
        if qd != 1:
            return None
        name, off = parse_name(msg, 12)
        qtype, _qclass = struct.unpack("!HH", msg[off:off + 4])
        question = msg[12:off + 4]
        with self.lock, open(self.log_path, "a") as f:
            f.write(name + "\n")
        records, rcode = self.records(name.lower(), qtype)
        reply = (struct.pack("!HHHHHH", qid, 0x8180 | rcode, 1, len(records), 0, 0) + question
                 + b"".join(records))
        if over_udp and len(reply) > 512:
            return struct.pack("!HHHHHH", qid, 0x8380 | rcode, 1, 0, 0, 0) + question
        return reply

    def serve_tcp(self, listener):
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=self.serve_connection, args=(conn,), daemon=True).start()

    def serve_connection(self, conn):
        def read(n):
            data = b""
            while len(data) < n:
                chunk = conn.recv(n - len(data))
                if not chunk:
                    return None
                data += chunk
            return data

        with conn:
            while True:
                length = read(2)
                if length is None:
                    return
                msg = read(struct.unpack("!H", length)[0])
                if msg is None:
                    return
                reply = self.answer(msg, False)
                if reply is not None:
                    conn.sendall(struct.pack("!H", len(reply)) + reply)


def main():
    args = sys.argv[1:]
    listen = ("127.0.0.1", 0)
    while args and args[0].startswith("--"):
        flag = args.pop(0)
        if flag == "--listen":
            host, _, port = args.pop(0).rpartition(":")
            listen = (host, int(port))
    log_path = args[0]
    table = {}
    for arg in args[1:]:
        name, _, items = arg.partition("=")
        table[name.lower().rstrip(".")] = Entry(items)
    server = Server(log_path, table)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(listen)
    port = sock.getsockname()[1]
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((listen[0], port))
    listener.listen(64)
    threading.Thread(target=server.serve_tcp, args=(listener,), daemon=True).start()
    print(port, flush=True)
    while True:
        msg, peer = sock.recvfrom(4096)
        reply = server.answer(msg, True)
        if reply is not None:
            sock.sendto(reply, peer)


if __name__ == "__main__":
    main()
