#!/usr/bin/python3
"""A TLS peer for the link tests, on Python's ssl module.

client PORT CA [--bytes N] [--tls 1.2|1.3] [--cert C --key K]
    dials 127.0.0.1:PORT, verifies the server against CA for the name localhost, sends N pattern
    bytes while reading the echo, prints "ECHO <ok|bad> <sha256>" and exits 0 when the echo matched.
silent PORT SECONDS
    opens a plain TCP connection and says nothing; prints "CLOSED <seconds>" when the server closed it
    first, "OPEN" when the time ran out.
"""
import hashlib
import socket
import ssl
import sys
import select
import time


def pattern(size):
    blocks = []
    total = 0
    i = 0
    while total < size:
        block = hashlib.sha256(i.to_bytes(4, "big")).digest()
        blocks.append(block)
        total += len(block)
        i += 1
    return b"".join(blocks)[:size]


def arg(args, name, default=None):
    if name in args:
        return args[args.index(name) + 1]
    return default


def client(args):
    port = int(args[0])
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.load_verify_locations(args[1])
    version = arg(args, "--tls")
    if version == "1.2":
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2
    elif version == "1.3":
        ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    if "--cert" in args:
        ctx.load_cert_chain(arg(args, "--cert"), arg(args, "--key"))
    size = int(arg(args, "--bytes", "1000"))
    data = pattern(size)
    raw = socket.create_connection(("127.0.0.1", port), timeout=15)
    conn = ctx.wrap_socket(raw, server_hostname="localhost")
    print("HANDSHAKE", conn.version(), flush=True)

    # One thread drives the connection: an SSL object is not to be used by two threads at once.
    got = bytearray()

    def drain(wait):
        while len(got) < size:
            if conn.pending() == 0 and not select.select([conn], [], [], wait)[0]:
                return True
            piece = conn.recv(65536)
            if not piece:
                return False
            got.extend(piece)
            wait = 0
        return True

    view = memoryview(data)
    open_ = True
    while view and open_:
        conn.sendall(view[:16384])
        view = view[16384:]
        open_ = drain(0)
    deadline = time.monotonic() + 15
    while open_ and len(got) < size and time.monotonic() < deadline:
        open_ = drain(1)
    ok = bytes(got) == data
    print("ECHO", "ok" if ok else "bad", hashlib.sha256(got).hexdigest(), len(got), flush=True)
    conn.close()
    return 0 if ok else 1


def silent(args):
    port, seconds = int(args[0]), float(args[1])
    raw = socket.create_connection(("127.0.0.1", port), timeout=seconds)
    start = time.monotonic()
    try:
        if raw.recv(1) == b"":
            print("CLOSED", round(time.monotonic() - start, 2), flush=True)
            return 0
    except socket.timeout:
        print("OPEN", flush=True)
        return 0
    except ConnectionResetError:
        print("CLOSED", round(time.monotonic() - start, 2), flush=True)
        return 0
    print("DATA", flush=True)
    return 1


if __name__ == "__main__":
    modes = {"client": client, "silent": silent}
    sys.exit(modes[sys.argv[1]](sys.argv[2:]))
