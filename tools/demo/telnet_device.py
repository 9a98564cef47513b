#!/usr/bin/env python3
"""A network device for the demo that answers on telnet: listens on
127.0.0.1, prints its port, and for every connection reads one command line,
answers "show version" and "show uptime" (anything else gets a complaint),
prints its prompt and closes. Runs until it is stopped."""
import socket
import threading
import time

STARTED = time.monotonic()
PROMPT = b"demo-switch> "


def answer(command):
    if command == "show version":
        return "demo-switch software 1.0, 8 ports"
    if command == "show uptime":
        return f"up {int(time.monotonic() - STARTED)} seconds"
    return f"% unknown command: {command}"


def serve(conn):
    with conn:
        conn.settimeout(10)
        data = b""
        try:
            while b"\n" not in data and len(data) < 1024:
                chunk = conn.recv(1024)
                if not chunk:
                    return
                data += chunk
            command = data.split(b"\n", 1)[0].decode("utf-8", "replace").strip()
            conn.sendall(PROMPT + command.encode() + b"\r\n" + answer(command).encode() + b"\r\n" + PROMPT)
        except OSError:
            pass


def main():
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    print(server.getsockname()[1], flush=True)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
