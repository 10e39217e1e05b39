#!/usr/bin/python3
"""An RUDP client written from the wire format alone: connects to a server on 127.0.0.1, sends
messages of one and of several units, reads the server's answers (each message reversed), acknowledges
every DATA datagram and closes with FIN. Prints one line per step; exits 0 when every step held.

Usage: zvudp_peer.py <server port>"""
import os
import socket
import struct
import sys
import time

MAGIC = b"RUDP"
DATA, INIT, INIT_ACK, ACK, FIN, FIN_RET, HEART, HEART_RET, INVALID = 0, 1, 2, 4, 5, 6, 7, 8, 9
UNIT = 1438
WHOLE, FIRST, MIDDLE, LAST = 3, 0, 1, 2


def control(ptype, version, session, code):
    return MAGIC + struct.pack(">BBHI", 12, (version << 6) | ptype, session, code)


def ack(version, session, code, max_seq, ack_seq):
    return control(ACK, version, session, code) + struct.pack(">II", max_seq & 0xFFFFFFFF, ack_seq & 0xFFFFFFFF)


def data_units(message, version, session, first_seq, need_seq, src, code):
    """The DATA datagrams of one message, cut into units of UNIT bytes."""
    head_len = {0: 16, 1: 20, 2: 28}[version]
    pieces = [message[i:i + UNIT] for i in range(0, len(message), UNIT)]
    out = []
    for i, piece in enumerate(pieces):
        if len(pieces) == 1:
            frag = WHOLE
        else:
            frag = FIRST if i == 0 else (LAST if i == len(pieces) - 1 else MIDDLE)
        seq = (first_seq + i) & 0xFFFFFFFF
        head = MAGIC + struct.pack(">BBHII", head_len, frag << 6, session, seq, (need_seq - 1) & 0xFFFFFFFF)
        if version >= 1:
            head += struct.pack(">HBB", src, version, 0)
        if version >= 2:
            head += struct.pack(">II", code, 0)
        out.append((seq, head + piece))
    return out


def after(a, b):
    """True when sequence a comes after b (32-bit, wrapping)."""
    d = (a - b) & 0xFFFFFFFF
    return d != 0 and d < 0x80000000


def parse(dgram):
    if len(dgram) < 12 or dgram[:4] != MAGIC:
        return None
    head_len, tbyte, session, word = struct.unpack(">BBHI", dgram[4:12])
    return {"head": head_len, "type": tbyte & 0x3F, "high": tbyte >> 6, "session": session, "word": word}


class Peer:
    def __init__(self, port):
        self.server = ("127.0.0.1", port)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.session = 7  # our own session id, as the server will address us
        self.code = struct.unpack(">I", os.urandom(4))[0] or 1
        self.version = 2
        self.remote = 0xFFFF
        self.send_seq = 0
        self.acked = -1  # the server's last in-order unit of ours
        self.need = 0  # the next unit we expect from the server
        self.max_seen = 0xFFFFFFFF
        self.window = {}  # server units held by sequence
        self.read = 0  # the next unit to read from the window
        self.messages = []  # whole messages from the server
        self.fin_ret = False

    def send(self, dgram):
        self.sock.sendto(dgram, self.server)

    def pump(self, seconds):
        """Takes datagrams for up to the given time, answering what needs an answer."""
        self.sock.settimeout(seconds)
        try:
            dgram, _ = self.sock.recvfrom(65536)
        except socket.timeout:
            return None
        info = parse(dgram)
        if info is None:
            return None
        if info["type"] == ACK:
            if info["head"] != 12 or len(dgram) != 20:
                raise AssertionError("ACK must be 20 bytes with a head length of 12: %r" % dgram)
            if info["word"] != self.code:
                raise AssertionError("ACK carries another recognise code")
            ack_seq = struct.unpack(">I", dgram[16:20])[0]
            if after(ack_seq, self.acked):
                self.acked = ack_seq
        elif info["type"] == DATA:
            self.take_data(info, dgram)
        elif info["type"] == FIN_RET:
            self.fin_ret = True
        elif info["type"] == HEART:
            self.send(control(HEART_RET, self.version, self.remote, self.code))
        return info

    def take_data(self, info, dgram):
        seq = info["word"]
        if info["head"] != {0: 16, 1: 20, 2: 28}[self.version]:
            raise AssertionError("DATA header of the wrong version: %d" % info["head"])
        if self.version == 2 and struct.unpack(">I", dgram[20:24])[0] != self.code:
            raise AssertionError("DATA carries another recognise code")
        if seq == self.need or ((seq - self.need) & 0xFFFFFFFF) < 128:
            self.window.setdefault(seq, (info["high"], dgram[info["head"]:]))
        if self.max_seen == 0xFFFFFFFF or after(seq, self.max_seen):
            self.max_seen = seq
        while self.need in self.window:
            self.need = (self.need + 1) & 0xFFFFFFFF
        self.send(ack(self.version, self.remote, self.code, self.max_seen, self.need - 1))
        self.gather()

    def gather(self):
        """Moves whole messages out of the window, in order."""
        while True:
            seq, parts = self.read, []
            while seq != self.need:
                frag, payload = self.window[seq]
                parts.append(payload)
                seq = (seq + 1) & 0xFFFFFFFF
                if frag in (WHOLE, LAST):
                    break
            else:
                return
            for _ in parts:
                del self.window[self.read]
                self.read = (self.read + 1) & 0xFFFFFFFF
            self.messages.append(b"".join(parts))

    def send_message(self, message):
        units = data_units(message, self.version, self.remote, self.send_seq, self.need, self.session, self.code)
        last = units[-1][0]
        self.send_seq = (last + 1) & 0xFFFFFFFF
        for _ in range(30):
            for seq, dgram in units:
                if after(seq, self.acked):
                    self.send(dgram)
            end = time.time() + 0.2
            while time.time() < end and after(last, self.acked):
                self.pump(max(0.01, end - time.time()))
            if not after(last, self.acked):
                return True
        return False

    def close(self):
        for _ in range(5):
            self.send(control(FIN, self.version, self.remote, self.code))
            end = time.time() + 0.3
            while time.time() < end and not self.fin_ret:
                self.pump(max(0.01, end - time.time()))
            if self.fin_ret:
                return True
        return False


def main():
    peer = Peer(int(sys.argv[1]))
    all_ok = True

    def step(name, ok):
        nonlocal all_ok
        print("%s: %s" % (name, "ok" if ok else "FAILED"), flush=True)
        all_ok = all_ok and ok
        return ok

    # the INIT_ACK's source session comes from its bytes 12-13
    orig_pump = peer.pump

    def pump_init(seconds):
        peer.sock.settimeout(seconds)
        try:
            dgram, _ = peer.sock.recvfrom(65536)
        except socket.timeout:
            return None
        info = parse(dgram)
        if info and info["type"] == INIT_ACK and len(dgram) >= 14:
            peer.remote = struct.unpack(">H", dgram[12:14])[0]
            peer.version = info["high"]
        return info

    peer.pump = pump_init
    ok = False
    deadline = time.time() + 5
    while time.time() < deadline and not ok:
        peer.send(control(INIT, 2, peer.session, peer.code))
        end = time.time() + 0.3
        while time.time() < end:
            info = peer.pump(max(0.01, end - time.time()))
            if info and info["type"] == INIT_ACK and info["word"] == peer.code and info["session"] == peer.session:
                ok = True
                break
    peer.pump = orig_pump
    if not step("connect", ok and peer.remote <= 0x4FFF and peer.version == 2):
        return 1

    sizes = [5, UNIT, UNIT + 1, 5000, 8192, 1]
    sent = []
    for i, size in enumerate(sizes):
        msg = bytes((i * 37 + j * 11) & 0xFF for j in range(size))
        sent.append(msg)
        if not step("send %d bytes" % size, peer.send_message(msg)):
            return 1
    deadline = time.time() + 5
    while time.time() < deadline and len(peer.messages) < len(sent):
        peer.pump(0.1)
    step("answers", peer.messages == [m[::-1] for m in sent])
    step("close", peer.close())
    return 0 if all_ok else 1


if __name__ == "__main__":
    sys.exit(main())
