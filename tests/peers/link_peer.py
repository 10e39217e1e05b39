#!/usr/bin/python3
"""A peer for the client-link and long-link tests.

Every mode prints what the test reads as lines on stdout ("PORT n", "SHA hex", "END how bytes sha")
and ends by itself within a few seconds, whatever the other side does.

  tcp-server echo|sink      listen on 127.0.0.1, take one connection; echo it back or only read it;
                            report how it ended: "eof" (orderly close) or "reset" (RST)
  tcp-client PORT N SIZE    connect to 127.0.0.1:PORT, send N blocks of SIZE bytes (a fixed pattern),
                            then read until the other side closes and report how
  udp-echo                  bind 127.0.0.1, send each datagram back until "quit"
  mcast-send GROUP PORT N   send N datagrams to the group with TTL 0 (they stay on this host)
  mcast-recv GROUP          join the group, print the port, report the first datagram
"""
import hashlib
import socket
import struct
import sys

TIMEOUT = 8.0


def say(*words):
    print(*words, flush=True)


def pattern(index, size):
    seed = index * 131
    return bytes((seed + i * 7) & 0xFF for i in range(size))


def read_to_end(conn, echo):
    digest = hashlib.sha256()
    total = 0
    how = "eof"
    while True:
        try:
            data = conn.recv(65536)
        except ConnectionResetError:
            how = "reset"
            break
        except socket.timeout:
            how = "timeout"
            break
        if not data:
            break
        total += len(data)
        digest.update(data)
        if echo:
            try:
                conn.sendall(data)
            except (BrokenPipeError, ConnectionResetError):
                how = "reset"
                break
    return how, total, digest.hexdigest()


def tcp_server(mode):
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.bind(("127.0.0.1", 0))
    srv.listen(4)
    srv.settimeout(TIMEOUT)
    say("PORT", srv.getsockname()[1])
    conn, peer = srv.accept()
    say("PEER", peer[1])
    conn.settimeout(TIMEOUT)
    how, total, sha = read_to_end(conn, mode == "echo")
    say("END", how, total, sha)


def tcp_client(port, count, size):
    conn = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    digest = hashlib.sha256()
    for i in range(count):
        block = pattern(i, size)
        digest.update(block)
        conn.sendall(block)
    say("SHA", digest.hexdigest())
    how, total, sha = read_to_end(conn, False)
    say("END", how, total, sha)


def udp_echo():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    sock.settimeout(TIMEOUT)
    say("PORT", sock.getsockname()[1])
    count = 0
    while True:
        try:
            data, peer = sock.recvfrom(65536)
        except socket.timeout:
            break
        if data == b"quit":
            break
        count += 1
        sock.sendto(data, peer)
    say("END", "eof", count, "-")


def mcast_send(group, port, count):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 0)
    for i in range(count):
        sock.sendto(b"mc-%d" % i, (group, port))
    say("END", "eof", count, "-")


def mcast_recv(group):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("0.0.0.0", 0))
    mreq = struct.pack("4s4s", socket.inet_aton(group), socket.inet_aton("0.0.0.0"))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    sock.settimeout(TIMEOUT)
    say("PORT", sock.getsockname()[1])
    try:
        data, _ = sock.recvfrom(65536)
        say("GOT", data.decode())
    except socket.timeout:
        say("GOT", "-")


def main(argv):
    mode = argv[1]
    if mode == "tcp-server":
        tcp_server(argv[2])
    elif mode == "tcp-client":
        tcp_client(int(argv[2]), int(argv[3]), int(argv[4]))
    elif mode == "udp-echo":
        udp_echo()
    elif mode == "mcast-send":
        mcast_send(argv[2], int(argv[3]), int(argv[4]))
    elif mode == "mcast-recv":
        mcast_recv(argv[2])
    else:
        raise SystemExit("unknown mode " + mode)


if __name__ == "__main__":
    main(sys.argv)
