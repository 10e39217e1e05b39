#!/usr/bin/python3
"""A ZEPA device over TLS made with Python's ssl module: it verifies the server against a CA file,
sends its session ID (with the given flag byte), a media head and raw stream data, then its end, and
reads what the server sends back (voice) until the server closes. One JSON line on stdout tells what
it sent and received: the TLS version and cipher, and FNV-1a 64 digests of the payloads."""
import argparse
import json
import os
import socket
import ssl
import struct
import sys
import time


def fnv1a(data, value=0xCBF29CE484222325):
    for b in data:
        value ^= b
        value = (value * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return value


def frame(flag, seq, cmd, body):
    return struct.pack(">BBHHH", 0x23, flag, len(body), seq & 0xFFFF, cmd) + body


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--ca", required=True)
    p.add_argument("--version", choices=["1.2", "1.3"], required=True)
    p.add_argument("--session-id", required=True)
    p.add_argument("--flag", type=lambda v: int(v, 0), default=0x21)
    p.add_argument("--kind", choices=["record", "voice"], default="record")
    p.add_argument("--frames", type=int, default=20)
    p.add_argument("--frame-size", type=int, default=1000)
    p.add_argument("--read-seconds", type=float, default=5.0)
    p.add_argument("--idle", action="store_true", help="shake hands, then send nothing until closed")
    a = p.parse_args()

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    version = ssl.TLSVersion.TLSv1_2 if a.version == "1.2" else ssl.TLSVersion.TLSv1_3
    ctx.minimum_version = version
    ctx.maximum_version = version
    ctx.load_verify_locations(a.ca)
    raw = socket.create_connection(("127.0.0.1", a.port), timeout=10)
    tls = ctx.wrap_socket(raw, server_hostname="localhost")
    if a.idle:
        start = time.monotonic()
        tls.settimeout(a.read_seconds)
        try:
            closed = tls.recv(1) == b""
        except socket.timeout:
            closed = False
        except (ssl.SSLError, OSError):
            closed = True
        print(json.dumps({"version": tls.version(), "closed": closed,
                          "closed_after_ms": int((time.monotonic() - start) * 1000)}))
        return 0

    seq = 0
    out = bytearray(frame(a.flag, seq, 1, a.session_id.encode()))
    seq += 1
    if a.kind == "voice":
        head = struct.pack(">H", 0x0102) + bytes(38)
    else:
        head = b"VXRT" + bytes(4) + struct.pack("<H", 2) + bytes(30)
    out += frame(a.flag, seq, 3, head)
    seq += 1
    sent = 0xCBF29CE484222325
    sent_bytes = 0
    for i in range(a.frames):
        payload = os.urandom(a.frame_size)
        sent = fnv1a(payload, sent)
        sent_bytes += len(payload)
        # voice stream data has a 4-byte packet header in front; record data has none
        body = (bytes(4) + payload) if a.kind == "voice" else payload
        out += frame(a.flag, seq, 4, body)
        seq += 1
    tls.sendall(bytes(out))

    # read the voice that comes back until the server closes (it does once the host stops the
    # session) or the time is up; the end goes out once some voice came or after a moment
    received = bytearray()
    voice = 0xCBF29CE484222325
    voice_bytes = 0
    voice_blocks = 0
    ended = False
    tls.settimeout(0.2)
    deadline = time.monotonic() + a.read_seconds
    end_at = time.monotonic() + 1.0
    while time.monotonic() < deadline:
        if not ended and (voice_blocks > 0 or time.monotonic() >= end_at):
            tls.sendall(frame(a.flag, seq, 6, b""))
            ended = True
        try:
            chunk = tls.recv(65536)
        except socket.timeout:
            continue
        except (ssl.SSLError, OSError):
            break
        if not chunk:
            break
        received += chunk
        while len(received) >= 8:
            length = struct.unpack(">H", received[2:4])[0]
            if len(received) < 8 + length:
                break
            cmd = struct.unpack(">H", received[6:8])[0]
            body = bytes(received[8:8 + length])
            del received[:8 + length]
            if cmd == 4 and len(body) >= 4:
                voice = fnv1a(body[4:], voice)
                voice_bytes += len(body) - 4
                voice_blocks += 1
    print(json.dumps({"version": tls.version(), "cipher": tls.cipher()[0], "sent_digest": "%016x" % sent,
                      "sent_bytes": sent_bytes, "voice_digest": "%016x" % voice, "voice_bytes": voice_bytes,
                      "voice_blocks": voice_blocks, "ended": ended}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
