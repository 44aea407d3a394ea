#!/usr/bin/env python3
# The two ends of bench/longpath's transfers: an origin that sends or swallows what a client asks
# for, and a client that fetches or uploads through a SOCKS5 proxy or directly, and times it.
#
#   longpath_peer.py origin PORT
#   longpath_peer.py fetch HOST:PORT {down|up} BYTES [--socks HOST:PORT] [--timeout SECONDS]
#
# A client sends one line, "down N" or "up N". For "down" the origin sends N bytes and closes;
# for "up" it reads N bytes and answers "ok". fetch prints the MB/s (10^6 bytes per second) from
# its request to the last byte (down) or to the answer (up), and exits 1 on any failure. Both
# write in plain blocking calls, as an ordinary server or client does.
import ipaddress
import socket
import struct
import sys
import threading
import time

PIECE = 1 << 20


def recv_exact(s, n):
    out = bytearray()
    while len(out) < n:
        got = s.recv(n - len(out))
        if not got:
            raise EOFError("connection closed early")
        out += got
    return bytes(out)


def send_count(s, n):
    block = memoryview(bytes(PIECE))
    while n > 0:
        k = min(n, PIECE)
        s.sendall(block[:k])
        n -= k


def swallow(s, n):
    buf = bytearray(PIECE)
    view = memoryview(buf)
    while n > 0:
        got = s.recv_into(view[: min(n, PIECE)])
        if got == 0:
            raise EOFError("connection closed early")
        n -= got


def serve(conn):
    with conn:
        try:
            line = b""
            while b"\n" not in line:
                got = conn.recv(64)
                if not got:
                    return
                line += got
            line, early = line.split(b"\n", 1)
            what, count = line.decode().split()
            if what == "down":
                send_count(conn, int(count))
            elif what == "up":
                # The upload's first bytes may have come with the request line.
                swallow(conn, int(count) - len(early))
                conn.sendall(b"ok\n")
        except (OSError, EOFError, ValueError):
            pass


def origin(port):
    ls = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind(("0.0.0.0", port))
    ls.listen(64)
    print("ready", flush=True)
    while True:
        conn, _ = ls.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def socks_connect(s, host, port):
    s.sendall(b"\x05\x01\x00")
    if recv_exact(s, 2) != b"\x05\x00":
        raise OSError("SOCKS5 greeting refused")
    s.sendall(b"\x05\x01\x00\x01" + ipaddress.IPv4Address(host).packed + struct.pack(">H", port))
    reply = recv_exact(s, 10)
    if reply[1] != 0:
        raise OSError("SOCKS5 request refused")


def fetch(target, direction, count, socks, timeout):
    host, port = target.rsplit(":", 1)
    via = socks or target
    vhost, vport = via.rsplit(":", 1)
    s = socket.create_connection((vhost, int(vport)), timeout=timeout)
    with s:
        if socks:
            socks_connect(s, host, int(port))
        start = time.monotonic()
        s.sendall(f"{direction} {count}\n".encode())
        if direction == "down":
            swallow(s, count)
        else:
            send_count(s, count)
            if recv_exact(s, 3) != b"ok\n":
                raise OSError("no answer after the upload")
        took = time.monotonic() - start
    print(f"{count / took / 1e6:.2f}")


def main(argv):
    if len(argv) >= 2 and argv[0] == "origin":
        origin(int(argv[1]))
        return 0
    if len(argv) >= 4 and argv[0] == "fetch" and argv[2] in ("down", "up"):
        socks, timeout = None, 120.0
        rest = argv[4:]
        while rest:
            if rest[0] == "--socks" and len(rest) > 1:
                socks = rest[1]
            elif rest[0] == "--timeout" and len(rest) > 1:
                timeout = float(rest[1])
            else:
                break
            rest = rest[2:]
        if not rest:
            try:
                fetch(argv[1], argv[2], int(argv[3]), socks, timeout)
                return 0
            except (OSError, EOFError) as e:
                print(f"fetch failed: {e}", file=sys.stderr)
                return 1
    print("usage: longpath_peer.py origin PORT | fetch HOST:PORT {down|up} "
          "BYTES [--socks HOST:PORT] [--timeout SECONDS]", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
