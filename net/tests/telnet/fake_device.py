#!/usr/bin/env python3
"""A telnet device for tests: listens on 127.0.0.1, prints its port, and
serves one connection per mode given on the command line:
  echo     asks for an option, echoes the command, prints two lines and a prompt
  noecho   prints two lines and a prompt (no echo)
  silent   reads the command and says nothing
  close    reads the command and closes
  badiac   sends IAC followed by an unknown command byte
  flood    reads the command and sends bytes without a line feed until the
           client goes away
  floodlines  the same with whole lines and never a prompt
  trickle  reads the command and sends one byte every 2 ms, never a line feed,
           until the client goes away
Every byte the client sent is written to the file named by --record."""
import socket
import sys
import time

IAC, DO, WILL, GA = 255, 253, 251, 249


def read_line(conn, record):
    data = b""
    while not data.endswith(b"\n"):
        chunk = conn.recv(1024)
        if not chunk:
            break
        data += chunk
        record.write(chunk)
        record.flush()
    return data


def serve(conn, mode, record):
    cmd = read_line(conn, record)
    if mode == "echo":
        conn.sendall(bytes([IAC, DO, 24, IAC, WILL, 1]) + b"router> " + cmd.rstrip(b"\n") + b"\r\n")
        conn.sendall(b"\x1b[32mline one\x1b[0m\r\n" + bytes([IAC, GA]) + b"line two\r\n")
        conn.sendall(b"router> ")
        # the client's answers to the options
        conn.settimeout(1)
        try:
            record.write(conn.recv(1024))
            record.flush()
        except OSError:
            pass
    elif mode == "noecho":
        conn.sendall(b"alpha\r\nbeta\r\nrouter> ")
    elif mode == "silent":
        conn.recv(1024)
        conn.settimeout(10)
        try:
            conn.recv(1024)
        except OSError:
            pass
    elif mode == "badiac":
        conn.sendall(bytes([IAC, 5]))
    elif mode == "trickle":
        try:
            while True:
                conn.sendall(b"t")
                time.sleep(0.002)
        except OSError:
            pass
    elif mode in ("flood", "floodlines"):
        chunk = b"y" * 65536 if mode == "flood" else (b"z" * 1022 + b"\r\n") * 64
        try:
            while True:
                conn.sendall(chunk)
        except OSError:
            pass
    conn.close()


def main():
    modes = sys.argv[1:]
    record_path = "/dev/null"
    if "--record" in modes:
        i = modes.index("--record")
        record_path = modes[i + 1]
        del modes[i : i + 2]
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(8)
    # A test that failed half-way must not leave us waiting for ever.
    server.settimeout(20)
    print(server.getsockname()[1], flush=True)
    with open(record_path, "ab") as record:
        for mode in modes:
            try:
                conn, _ = server.accept()
            except OSError:
                return
            serve(conn, mode, record)


if __name__ == "__main__":
    main()
