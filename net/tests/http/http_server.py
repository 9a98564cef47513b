#!/usr/bin/env python3
"""Loopback HTTP server for the client tests.

Prints its port on the first line of stdout, then serves until killed.
Routes (query parameters in brackets):
  /status/<n>            answers status n with the body "status n"
  /redirect[code,to]     redirects with the code (302) to the location "to"
  /chain/<n>             redirects to /chain/<n-1>; /chain/0 answers "done"
  /bytes[ct,hex]         answers the bytes "hex" with the content type "ct"
  /slow[s]               waits s seconds, then answers "slow"
  /big[n]                answers n bytes of "x"
  /echo                  answers the request line, headers and body as text
"""
import sys
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, code, body, headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def handle_any(self):
        url = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        parts = url.path.strip("/").split("/")
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if parts[0] == "status":
            n = int(parts[1])
            self.reply(n, b"status %d" % n)
        elif parts[0] == "redirect":
            self.reply(int(q.get("code", "302")), b"", [("Location", q["to"])])
        elif parts[0] == "chain":
            n = int(parts[1])
            if n == 0:
                self.reply(200, b"done")
            else:
                self.reply(302, b"", [("Location", "/chain/%d" % (n - 1))])
        elif parts[0] == "bytes":
            headers = [("Content-Type", q["ct"])] if "ct" in q else []
            self.reply(200, bytes.fromhex(q.get("hex", "")), headers)
        elif parts[0] == "slow":
            time.sleep(float(q.get("s", "1")))
            self.reply(200, b"slow")
        elif parts[0] == "big":
            n = int(q.get("n", "0"))
            self.send_response(200)
            self.send_header("Content-Length", str(n))
            self.send_header("Connection", "close")
            self.end_headers()
            chunk = b"x" * 65536
            while n > 0:
                self.wfile.write(chunk[: min(n, len(chunk))])
                n -= len(chunk)
        elif parts[0] == "echo":
            text = self.requestline + "\n"
            for k, v in self.headers.items():
                text += "%s: %s\n" % (k, v)
            text += "\n" + body.decode("utf-8", "replace")
            self.reply(200, text.encode())
        else:
            self.reply(404, b"not found")

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = handle_any


def main():
    ThreadingHTTPServer.request_queue_size = 1024
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
