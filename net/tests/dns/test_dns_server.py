#!/usr/bin/env python3
"""A tiny DNS server for tests: answers A and AAAA queries from a fixed table.

usage: test_dns_server.py [--listen ADDR:PORT] [--delay SECONDS] [--tcp-only]
                          [--drop-aaaa] [--truncate] LOGFILE NAME=ADDR[,ADDR...] ...
Binds 127.0.0.1 on a free UDP port (or the address and port given), prints
the port on stdout, and appends every queried name (without the final dot)
to LOGFILE. Unknown names get NXDOMAIN; known names without an address of
the asked type get an empty NOERROR answer.

--delay      answers each query that many seconds after it came
--tcp-only   takes UDP queries and never answers them; answers over TCP on
             the same address and port
--drop-aaaa  never answers an AAAA query
--truncate   answers over UDP with an empty truncated reply, in full over TCP
Any of the last three listens on TCP too.
"""
import ipaddress
import socket
import struct
import sys
import threading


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


class Server:
    def __init__(self, log_path, table, delay, drop_aaaa, truncate):
        self.log_path = log_path
        self.table = table
        self.delay = delay
        self.drop_aaaa = drop_aaaa
        self.truncate = truncate
        self.lock = threading.Lock()

    def answer(self, msg, truncated):
        """The reply to `msg`, or None when there is none to give."""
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
        if self.drop_aaaa and qtype == 28:
            return None
        if truncated:
            return struct.pack("!HHHHHH", qid, 0x8380, 1, 0, 0, 0) + question
        key = name.lower()
        answers = []
        rcode = 0
        if key not in self.table:
            rcode = 3
        else:
            for a in self.table[key]:
                if qtype == 1 and a.version == 4 or qtype == 28 and a.version == 6:
                    answers.append(b"\xc0\x0c" + struct.pack("!HHIH", qtype, 1, 60, len(a.packed)) + a.packed)
        header = struct.pack("!HHHHHH", qid, 0x8180 | rcode, 1, len(answers), 0, 0)
        return header + question + b"".join(answers)

    def later(self, send):
        if self.delay > 0:
            threading.Timer(self.delay, send).start()
        else:
            send()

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
                    self.later(lambda r=reply: conn.sendall(struct.pack("!H", len(r)) + r))


def main():
    args = sys.argv[1:]
    listen = ("127.0.0.1", 0)
    delay = 0.0
    tcp_only = drop_aaaa = truncate = False
    while args and args[0].startswith("--"):
        flag = args.pop(0)
        if flag == "--listen":
            host, _, port = args.pop(0).rpartition(":")
            listen = (host, int(port))
        elif flag == "--delay":
            delay = float(args.pop(0))
        elif flag == "--tcp-only":
            tcp_only = True
        elif flag == "--drop-aaaa":
            drop_aaaa = True
        elif flag == "--truncate":
            truncate = True
    log_path = args[0]
    table = {}
    for arg in args[1:]:
        name, _, addrs = arg.partition("=")
        table[name.lower().rstrip(".")] = [ipaddress.ip_address(a) for a in addrs.split(",") if a]
    server = Server(log_path, table, delay, drop_aaaa, truncate)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(listen)
    port = sock.getsockname()[1]
    if tcp_only or drop_aaaa or truncate:
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((listen[0], port))
        listener.listen(16)
        threading.Thread(target=server.serve_tcp, args=(listener,), daemon=True).start()
    print(port, flush=True)
    while True:
        msg, peer = sock.recvfrom(4096)
        if tcp_only:
            server.answer(msg, False)  # logged, never answered
            continue
        reply = server.answer(msg, truncate)
        if reply is not None:
            server.later(lambda r=reply, p=peer: sock.sendto(r, p))


if __name__ == "__main__":
    main()
