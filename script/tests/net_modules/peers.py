#!/usr/bin/env python3
"""Loopback peers for the tests of the scripts' network tables.

    peers.py http                 raw HTTP/1.1 server
    peers.py framed [CERT KEY]    command-driven TCP peer (TLS with a certificate)
    peers.py flood N [CERT KEY]   sends N bytes ("x") to each client, then ends its stream
    peers.py ws                   WebSocket server, behaviour chosen by the path
    peers.py dns MODE [PORT]      DNS server on 127.0.0.1 and ::1 (port 53 unless given)
    peers.py KIND --port N        the TCP peers on a given port

Each prints "ready <port>" on its first line, then serves until killed.
"""
import base64
import hashlib
import os
import socket
import socketserver
import ssl
import struct
import sys
import threading
import time
import urllib.parse


def ready(port):
    print("ready %d" % port, flush=True)


def read_head(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            return None, b""
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    return head + b"\r\n\r\n", rest


# --- HTTP ------------------------------------------------------------------
# /echo            200, text/plain; charset=utf-8: the request head as received, then the body
# /bytes?ct=&hex=  200 with these bytes (and this content type when given)
# /status/N        status N, body "status N"
# /redirect?to=U   302 to U
# /big?n=N         N bytes of "x"
# /sleep?s=N       answers after N seconds


class HttpHandler(socketserver.BaseRequestHandler):
    def handle(self):
        head, rest = read_head(self.request)
        if head is None:
            return
        lines = head.decode("latin-1").split("\r\n")
        method, target, _ = lines[0].split(" ", 2)
        length = 0
        for line in lines[1:]:
            if line.lower().startswith("content-length:"):
                length = int(line.split(":", 1)[1])
        body = rest
        while len(body) < length:
            chunk = self.request.recv(65536)
            if not chunk:
                break
            body += chunk
        url = urllib.parse.urlsplit(target)
        q = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        parts = url.path.strip("/").split("/")
        headers = []
        if parts[0] == "echo":
            code, payload = 200, head + body
            headers.append(("Content-Type", "text/plain; charset=utf-8"))
        elif parts[0] == "bytes":
            code, payload = 200, bytes.fromhex(q.get("hex", ""))
            if "ct" in q:
                headers.append(("Content-Type", q["ct"]))
        elif parts[0] == "status":
            code = int(parts[1])
            payload = b"status %d" % code
        elif parts[0] == "redirect":
            code, payload = 302, b""
            headers.append(("Location", q["to"]))
        elif parts[0] == "big":
            code, payload = 200, b"x" * int(q.get("n", "0"))
        elif parts[0] == "sleep":
            time.sleep(float(q.get("s", "1")))
            code, payload = 200, b"slept"
        else:
            code, payload = 404, b"not found"
        out = b"HTTP/1.1 %d X\r\n" % code
        for k, v in headers:
            out += ("%s: %s\r\n" % (k, v)).encode("latin-1")
        out += b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(payload)
        if method != "HEAD":
            out += payload
        self.request.sendall(out)


# --- Framed ----------------------------------------------------------------
# The first line is a command:
#   echo           every later byte is sent back (also when the first
#                  byte is 00, a packet's length: then from that byte on)
#   send HEX       these bytes are sent, then the sending side is shut down
#   hold HEX       these bytes are sent and the connection stays open
#   split HEX|HEX  the first bytes, a pause, the second bytes, then shut down
#   silent         nothing is ever sent


def server_side(handler):
    """The handler's connection, TLS when its server has a context; None when
    the handshake fails."""
    sock = handler.request
    if handler.server.tls_context is None:
        return sock
    try:
        return handler.server.tls_context.wrap_socket(sock, server_side=True)
    except (ssl.SSLError, OSError):
        return None


class FramedHandler(socketserver.BaseRequestHandler):
    def handle(self):
        sock = server_side(self)
        if sock is None:
            return
        data = b""
        while b"\n" not in data and not data.startswith(b"\x00"):
            chunk = sock.recv(65536)
            if not chunk:
                return
            data += chunk
        if data.startswith(b"\x00"):
            # A packet first: echo from the first byte on.
            sock.sendall(data)
            cmd, arg = "echo", ""
        else:
            line, rest = data.split(b"\n", 1)
            words = line.decode().split()
            cmd, arg = words[0], (words[1] if len(words) > 1 else "")
            if cmd == "echo" and rest:
                sock.sendall(rest)
        if cmd == "echo":
            while True:
                data = sock.recv(65536)
                if not data:
                    return
                sock.sendall(data)
        elif cmd in ("send", "hold", "split"):
            pieces = arg.split("|") if cmd == "split" else [arg]
            for i, piece in enumerate(pieces):
                if i:
                    time.sleep(0.3)
                sock.sendall(bytes.fromhex(piece))
            if cmd == "hold":
                while sock.recv(65536):
                    pass
                return
            if isinstance(sock, ssl.SSLSocket):
                sock = sock.unwrap()
            sock.shutdown(socket.SHUT_WR)
            while sock.recv(65536):
                pass
        else:
            while sock.recv(65536):
                pass


class FloodHandler(socketserver.BaseRequestHandler):
    def handle(self):
        sock = server_side(self)
        if sock is None:
            return
        chunk = b"x" * (1 << 20)
        left = self.server.flood_bytes
        try:
            while left > 0:
                piece = chunk[:min(left, len(chunk))]
                sock.sendall(piece)
                left -= len(piece)
            if isinstance(sock, ssl.SSLSocket):
                sock = sock.unwrap()
            sock.shutdown(socket.SHUT_WR)
            while sock.recv(65536):
                pass
        except (ssl.SSLError, OSError):
            pass  # the reader gave up


# --- WebSocket -------------------------------------------------------------
# After the handshake the server reads the client's one message, then by path:
#   /echo      the message back as text
#   /frag      the message back as three text fragments
#   /ping      a ping "p1", then, after the client's pong, "pong:<payload>:<masked>"
#   /binary    a binary message;  /close  a close message;  /pong  a pong
#   /drop      the TCP connection closes without a close message
#   /empty     an empty text message
#   /twice     "first", then "second"; records whether the client closed
#   /silent    nothing
#   /big       a 64 MiB text message ("y"), as four fragments of 16 MiB
# /reject answers the handshake with 404, /badkey with a wrong accept value.

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def ws_frame(opcode, payload, fin=True):
    b0 = (0x80 if fin else 0) | opcode
    n = len(payload)
    if n < 126:
        return bytes([b0, n]) + payload
    if n < 65536:
        return bytes([b0, 126]) + struct.pack(">H", n) + payload
    return bytes([b0, 127]) + struct.pack(">Q", n) + payload


def recv_exact(sock, n, buf):
    while len(buf) < n:
        chunk = sock.recv(65536)
        if not chunk:
            raise EOFError
        buf += chunk
    return buf[:n], buf[n:]


def read_client_frame(sock, buf):
    hdr, buf = recv_exact(sock, 2, buf)
    opcode, masked, n = hdr[0] & 0x0F, bool(hdr[1] & 0x80), hdr[1] & 0x7F
    if n == 126:
        ext, buf = recv_exact(sock, 2, buf)
        n = struct.unpack(">H", ext)[0]
    elif n == 127:
        ext, buf = recv_exact(sock, 8, buf)
        n = struct.unpack(">Q", ext)[0]
    mask = b"\0\0\0\0"
    if masked:
        mask, buf = recv_exact(sock, 4, buf)
    payload, buf = recv_exact(sock, n, buf)
    payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return opcode, masked, payload, buf


class WsHandler(socketserver.BaseRequestHandler):
    def handle(self):
        sock = self.request
        head, buf = read_head(sock)
        if head is None:
            return
        lines = head.decode("latin-1").split("\r\n")
        path = lines[0].split(" ")[1].split("?")[0]
        key = ""
        for line in lines[1:]:
            if line.lower().startswith("sec-websocket-key:"):
                key = line.split(":", 1)[1].strip()
        print("request %s" % lines[0], flush=True)
        if path == "/reject":
            sock.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
            return
        accept = base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()
        if path == "/badkey":
            accept = base64.b64encode(b"x" * 20).decode()
        sock.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                      "Connection: Upgrade\r\nSec-WebSocket-Accept: %s\r\n\r\n" % accept).encode())
        try:
            opcode, masked, payload, buf = read_client_frame(sock, buf)
        except EOFError:
            return
        print("message %d %s %s" % (opcode, masked, payload.decode("utf-8", "replace")), flush=True)
        if path == "/echo":
            sock.sendall(ws_frame(1, payload))
        elif path == "/big":
            piece = b"y" * (16 << 20)
            try:
                for i in range(4):
                    sock.sendall(ws_frame(1 if i == 0 else 0, piece, fin=(i == 3)))
                while sock.recv(65536):
                    pass
            except OSError:
                pass  # the reader gave up
        elif path == "/frag":
            third = max(1, len(payload) // 3)
            sock.sendall(ws_frame(1, payload[:third], fin=False))
            time.sleep(0.1)
            sock.sendall(ws_frame(0, payload[third:2 * third], fin=False))
            sock.sendall(ws_frame(0, payload[2 * third:], fin=True))
        elif path == "/ping":
            sock.sendall(ws_frame(9, b"p1"))
            try:
                opcode, masked, pong, buf = read_client_frame(sock, buf)
            except EOFError:
                return
            sock.sendall(ws_frame(1, b"pong:%d:%s:%s" % (opcode, pong, b"masked" if masked else b"clear")))
        elif path == "/binary":
            sock.sendall(ws_frame(2, b"\x00\x01"))
        elif path == "/close":
            sock.sendall(ws_frame(8, struct.pack(">H", 1000)))
        elif path == "/pong":
            sock.sendall(ws_frame(10, b""))
        elif path == "/drop":
            sock.shutdown(socket.SHUT_RDWR)
            return
        elif path == "/empty":
            sock.sendall(ws_frame(1, b""))
        elif path == "/twice":
            sock.sendall(ws_frame(1, b"first") + ws_frame(1, b"second"))
        else:
            pass
        # Until the client goes: how it left tells whether it sent a close.
        try:
            while True:
                opcode, _, _, buf = read_client_frame(sock, buf)
                print("after %d" % opcode, flush=True)
        except (EOFError, OSError):
            print("closed", flush=True)


# --- DNS -------------------------------------------------------------------
# MODE: answer (an A record, 127.0.0.1; NXDOMAIN for names whose first label is
# "missing"), refuse (REFUSED), nxdomain,
# silent (no answer), noise (a wrong identifier and garbage first, then the answer)


def dns_serve(mode, port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", port))
    port = s.getsockname()[1]
    try:
        s6 = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        s6.bind(("::1", port))
        threading.Thread(target=dns_answer, args=(mode, s6), daemon=True).start()
    except OSError:
        pass
    ready(port)
    dns_answer(mode, s)


def dns_answer(mode, s):
    while True:
        data, addr = s.recvfrom(65535)
        if len(data) < 12:
            continue
        qid, flags, qd = struct.unpack(">HHH", data[:6])
        pos, labels = 12, []
        while data[pos]:
            labels.append(data[pos + 1:pos + 1 + data[pos]].decode("latin-1"))
            pos += 1 + data[pos]
        qtype, qclass = struct.unpack(">HH", data[pos + 1:pos + 5])
        question = data[12:pos + 5]
        print("query %s %d %d rd=%d" % (".".join(labels) + ".", qtype, qclass, (flags >> 8) & 1), flush=True)
        if mode == "silent":
            continue
        rcode = {"refuse": 5, "nxdomain": 3}.get(mode, 0)
        if labels and labels[0] == "missing":
            rcode = 3
        answers = b""
        count = 0
        if rcode == 0:
            answers = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + socket.inet_aton("127.0.0.1")
            count = 1
        reply = struct.pack(">HHHHHH", qid, 0x8180 | rcode, 1, count, 0, 0) + question + answers
        if mode == "noise":
            s.sendto(struct.pack(">HHHHHH", qid ^ 1, 0x8180, 1, 0, 0, 0) + question, addr)
            s.sendto(b"\x00", addr)
            s.sendto(struct.pack(">HHHHHH", qid, 0x8180, 5, 0, 0, 0), addr)
        s.sendto(reply, addr)


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True
    # Tests open dozens of connections at once; a short backlog would drop
    # their handshakes and leave them waiting on retransmissions.
    request_queue_size = 128
    tls_context = None


def main():
    kind = sys.argv[1]
    if kind == "dns":
        dns_serve(sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 53)
        return
    handler = {"http": HttpHandler, "framed": FramedHandler, "ws": WsHandler, "flood": FloodHandler}[kind]
    port = 0
    if "--port" in sys.argv:
        at = sys.argv.index("--port")
        port = int(sys.argv[at + 1])
        del sys.argv[at:at + 2]
    server = Server(("127.0.0.1", port), handler)
    if kind == "flood":
        server.flood_bytes = int(sys.argv[2])
        del sys.argv[2]
    if kind in ("framed", "flood") and len(sys.argv) > 3:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[2], sys.argv[3])
        server.tls_context = ctx
    ready(server.server_address[1])
    server.serve_forever()


if __name__ == "__main__":
    main()
