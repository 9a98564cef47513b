"""What the test name servers beside this file share: reading a question,
writing names on the wire, the log of the names asked, and serving over UDP
and over TCP (each message after its 2-byte length).

Each server keeps only its own answers and options; this module holds none.
"""
import socket
import struct
import threading


def parse_name(msg, off):
    """The name at `off` in `msg` (without the final dot), and the offset past it."""
    labels = []
    while True:
        n = msg[off]
        off += 1
        if n == 0:
            break
        labels.append(msg[off:off + n].decode("ascii", "replace"))
        off += n
    return ".".join(labels), off


def wire_name(name):
    out = b""
    for label in name.split("."):
        if label:
            data = label.encode("ascii")
            out += bytes([len(data)]) + data
    return out + b"\0"


class Question:
    def __init__(self, qid, name, qtype, wire):
        self.id = qid
        self.name = name
        self.qtype = qtype
        self.wire = wire  # the question section, as asked


def read_question(msg, only_one=True):
    """The first question of `msg`; None for a message shorter than a header
    or, when `only_one`, one that does not ask exactly one question."""
    if len(msg) < 12:
        return None
    qid, _flags, qd = struct.unpack("!HHH", msg[:6])
    if only_one and qd != 1:
        return None
    name, off = parse_name(msg, 12)
    qtype = struct.unpack("!H", msg[off:off + 2])[0]
    return Question(qid, name, qtype, msg[12:off + 4])


def header(qid, flags, answers):
    """A reply's header: one question, `answers` records, nothing else."""
    return struct.pack("!HHHHHH", qid, flags, 1, answers, 0, 0)


class NameLog:
    """Appends every name asked to a file, one line each, for the test to read."""

    def __init__(self, path):
        self.path = path
        self.lock = threading.Lock()

    def write(self, name):
        with self.lock, open(self.path, "a") as f:
            f.write(name + "\n")


def parse_listen(text):
    """ADDR:PORT as a socket address."""
    host, _, port = text.rpartition(":")
    return (host, int(port))


def read_table(args, entry):
    """NAME=VALUE arguments as a table by name (in lower case, without the final dot)."""
    table = {}
    for arg in args:
        name, _, value = arg.partition("=")
        table[name.lower().rstrip(".")] = entry(value)
    return table


def now(send):
    send()


def bind_udp(listen):
    """A UDP socket bound to `listen`, and its port."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(listen)
    return sock, sock.getsockname()[1]


def listen_tcp(host, port, backlog):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((host, port))
    listener.listen(backlog)
    return listener


def in_background(target, *args):
    threading.Thread(target=target, args=args, daemon=True).start()


def serve_udp(sock, answer, size=4096, deliver=now):
    """Answers each datagram with answer(msg) when it gives a reply;
    `deliver` runs the sending (at once by default)."""
    while True:
        msg, peer = sock.recvfrom(size)
        reply = answer(msg)
        if reply is not None:
            deliver(lambda r=reply, p=peer: sock.sendto(r, p))


def read_exactly(conn, n):
    """`n` bytes from `conn`, or None when the peer closes first."""
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_framed(conn):
    """One message after its 2-byte length, or None when the peer closes first."""
    length = read_exactly(conn, 2)
    if length is None:
        return None
    return read_exactly(conn, struct.unpack("!H", length)[0])


def framed(reply):
    return struct.pack("!H", len(reply)) + reply


def serve_connection(conn, answer, deliver=now):
    """Answers every message of `conn` until the peer closes it."""
    with conn:
        while True:
            msg = read_framed(conn)
            if msg is None:
                return
            reply = answer(msg)
            if reply is not None:
                deliver(lambda r=reply: conn.sendall(framed(r)))


def serve_tcp(listener, answer, deliver=now):
    """Serves each connection taken on `listener` in a thread of its own."""
    while True:
        conn, _ = listener.accept()
        in_background(serve_connection, conn, answer, deliver)
