#!/usr/bin/python3
"""A stream-mode client of the reliable-UDP transport, written from the wire format alone: SYN and its
reply, DATA with resends of what the ACKs list as missing, an UPPER_DATA message read back, FIN."""
import socket
import struct
import sys
import time

HEART, HEART_RET, DATA, ACK, SYN, SYN_RET, FIN, FIN_RET, UPPER = 0, 1, 3, 4, 5, 6, 7, 8, 9
OWN_LINK = 77
CODE = 0x5EED1234
WINDOW = 25


def block(seq):
    size = 100 + (seq * 37) % 1300
    return bytes(((seq * 31 + j * 7) & 0xFF) for j in range(size))


def main():
    port = int(sys.argv[1])
    count = int(sys.argv[2])
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.settimeout(0.3)
    server = ("127.0.0.1", port)

    syn = struct.pack(">HBBHHIIII", 16, SYN, 0, OWN_LINK, 0, 0, 0x100000, CODE, WINDOW)
    child = None
    for _ in range(20):
        sock.sendto(syn, server)
        try:
            pkt, _addr = sock.recvfrom(8192)
        except socket.timeout:
            continue
        if len(pkt) >= 20 and pkt[2] == SYN_RET:
            head, typ, _r, child_id, client_id, _z1, _z2, code = struct.unpack(">HBBHHIII", pkt[:20])
            if code == CODE and client_id == OWN_LINK:
                child = child_id
                break
    if child is None:
        print("connect: failed")
        return 1
    print("connect: ok child %d" % child)

    def data(seq, resend):
        payload = block(seq)
        return struct.pack(">HBBHHII", 16, DATA, resend, child, len(payload), seq, seq) + payload

    need = 0
    nxt = 0
    upper = None
    deadline = time.time() + 60
    sock.settimeout(0.05)
    while need < count and time.time() < deadline:
        while nxt < count and nxt - need < WINDOW:
            sock.sendto(data(nxt, 0), server)
            nxt += 1
        try:
            pkt, _addr = sock.recvfrom(8192)
        except socket.timeout:
            if need < nxt:
                sock.sendto(data(need, 1), server)  # the oldest unacknowledged one
            continue
        if len(pkt) >= 12 and pkt[2] == ACK:
            n = struct.unpack(">H", pkt[10:12])[0]
            if len(pkt) < 12 + 4 * n or struct.unpack(">I", pkt[6:10])[0] != CODE:
                continue
            table = struct.unpack(">%dI" % n, pkt[12:12 + 4 * n])
            if n >= 2 and table[1] > need:
                need = table[1]
            for missing in table[2:]:
                sock.sendto(data(missing, 1), server)
        elif len(pkt) > 10 and pkt[2] == UPPER and upper is None:
            if struct.unpack(">I", pkt[6:10])[0] == CODE:
                upper = pkt[10:]
    if need < count:
        print("send: stalled at %d" % need)
        return 1
    print("send %d blocks: ok" % count)

    end = time.time() + 5
    while upper is None and time.time() < end:
        try:
            pkt, _addr = sock.recvfrom(8192)
        except socket.timeout:
            continue
        if len(pkt) > 10 and pkt[2] == UPPER and struct.unpack(">I", pkt[6:10])[0] == CODE:
            upper = pkt[10:]
    if upper is None:
        print("upper: none")
        return 1
    print("upper: %s" % upper.decode("ascii", "replace"))

    fin = struct.pack(">HBBHHII", 16, FIN, 0, child, 0, 0, CODE)
    for _ in range(10):
        sock.sendto(fin, server)
        try:
            pkt, _addr = sock.recvfrom(8192)
        except socket.timeout:
            continue
        if len(pkt) >= 16 and pkt[2] == FIN_RET and struct.unpack(">I", pkt[12:16])[0] == CODE:
            print("close: ok")
            return 0
    print("close: no FIN_RET")
    return 1


if __name__ == "__main__":
    sys.exit(main())
