#!/usr/bin/python3
"""A secure link device written from the wire format alone: over plain UDP datagrams or over the RUDP
transport (the client of zvudp_peer.py) it sends the hello, checks the reply head and its RSA public
key, sends a 16-byte link key under PKCS#1 v1.5, then AES-128-ECB commands with its token; it reads the
owner's answers (each payload reversed) and checks their heads, tokens and payloads. A second hello on
a fresh link sends a key blob with broken padding and reports the status it got.

Writes into <out dir>: pubkey.der (the key of the hello reply), linkkey.hex, answer.bin (the encrypted
payload of the first answer) and answer.plain (what it must decrypt to, zero padding included).
Prints one line per step; exits 0 when every step held.

Usage: secure_peer.py <plain|rudp> <server port> <out dir>"""
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zvudp_peer  # noqa: E402

from cryptography.hazmat.primitives.asymmetric import padding, rsa  # noqa: E402
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes  # noqa: E402

TOKEN12 = b"DEV-TOKEN-42"


def hello_head(ptype, a1=1, a2=1, a3=1):
    return b"QZSC" + struct.pack(">HBBIIII", 36, 1, ptype, a1, a2, a3, 0) + bytes(12)


def der_len(buf, at):
    first = buf[at]
    if first < 0x80:
        return first, at + 1
    n = first & 0x7F
    return int.from_bytes(buf[at + 1:at + 1 + n], "big"), at + 1 + n


def parse_rsa_public_key(der):
    """PKCS#1 RSAPublicKey: SEQUENCE { INTEGER n, INTEGER e }."""
    assert der[0] == 0x30
    _, at = der_len(der, 1)
    ints = []
    for _ in range(2):
        assert der[at] == 0x02
        n, at = der_len(der, at + 1)
        ints.append(int.from_bytes(der[at:at + n], "big"))
        at += n
    return rsa.RSAPublicNumbers(ints[1], ints[0]).public_key()


def ecb(key, data, encrypt):
    c = Cipher(algorithms.AES(key), modes.ECB())
    op = c.encryptor() if encrypt else c.decryptor()
    return op.update(data) + op.finalize()


def padded(data):
    return b"" if not data else data + bytes((len(data) // 16 + 1) * 16 - len(data))


def command(key, cmd, seq, payload, with_info=0):
    token = ecb(key, TOKEN12 + struct.pack(">I", seq), True)
    body = ecb(key, padded(payload), True) if payload else b""
    head = b"QZBD" + struct.pack(">IIBBBBIIII", 52 + len(body), len(payload), 52, 4, with_info, 0, seq, 0, cmd, 0)
    return head + token + bytes(4) + body


class Plain:
    def __init__(self, port):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.server = ("127.0.0.1", port)

    def send(self, data):
        self.sock.sendto(data, self.server)
        return True

    def recv(self, seconds):
        self.sock.settimeout(seconds)
        try:
            return self.sock.recvfrom(65536)[0]
        except socket.timeout:
            return None

    def close(self):
        self.sock.close()
        return True


class Rudp:
    def __init__(self, port):
        self.peer = zvudp_peer.Peer(port)
        self.connected = self.connect()

    def connect(self):
        p = self.peer
        deadline = time.time() + 20
        while time.time() < deadline:
            p.send(zvudp_peer.control(zvudp_peer.INIT, 2, p.session, p.code))
            p.sock.settimeout(0.3)
            try:
                dgram, _ = p.sock.recvfrom(65536)
            except socket.timeout:
                continue
            info = zvudp_peer.parse(dgram)
            if info and info["type"] == zvudp_peer.INIT_ACK and info["word"] == p.code and len(dgram) >= 14:
                p.remote = struct.unpack(">H", dgram[12:14])[0]
                p.version = info["high"]
                return True
        return False

    def send(self, data):
        return self.peer.send_message(data)

    def recv(self, seconds):
        end = time.time() + seconds
        while not self.peer.messages and time.time() < end:
            self.peer.pump(max(0.01, min(0.1, end - time.time())))
        return self.peer.messages.pop(0) if self.peer.messages else None

    def close(self):
        return self.peer.close()


def exchange(link, with_hello=True, good_key=True):
    """Hello and key package: (link key, public-key DER, key reply status)."""
    der = b""
    pub = None
    if with_hello:
        link.send(hello_head(0))
        reply = link.recv(20)
        if reply is None or len(reply) < 38:
            return None, None, None
        want = b"QZSC\x00\x24\x01\x00" + b"\x01\x00\x00\x00" * 3 + struct.pack(">I", 100) + bytes(12)
        if reply[:36] != want:
            raise AssertionError("hello reply head: %s" % reply[:36].hex())
        n = struct.unpack(">H", reply[36:38])[0]
        der = reply[38:38 + n]
        if len(der) != n:
            raise AssertionError("short key")
        pub = parse_rsa_public_key(der)
    key = os.urandom(16)
    blob = pub.encrypt(key, padding.PKCS1v15()) if (pub and good_key) else os.urandom(128)
    link.send(hello_head(1) + struct.pack(">H", len(blob)) + blob)
    reply = link.recv(20)
    if reply is None or len(reply) != 36 or reply[:4] != b"QZSC":
        return key, der, None
    return key, der, struct.unpack(">I", reply[20:24])[0]


def main():
    mode, port, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    make = Plain if mode == "plain" else Rudp
    all_ok = True

    def step(name, ok):
        nonlocal all_ok
        print("%s: %s" % (name, "ok" if ok else "FAILED"), flush=True)
        all_ok = all_ok and ok
        return ok

    link = make(port)
    if mode == "rudp" and not step("connect", link.connected):
        return 1
    # A command before any key exchange is refused: no answer comes.
    link.send(command(bytes(16), 0x30, 1, b"too early"))
    step("early command unanswered", link.recv(0.5) is None)
    key, der, status = exchange(link)
    if not step("hello", der is not None and len(der) > 100):
        return 1
    open(os.path.join(out, "pubkey.der"), "wb").write(der)
    open(os.path.join(out, "linkkey.hex"), "w").write(key.hex())
    if not step("key", status == 200):
        return 1
    payloads = [b"A", b"0123456789abcdef", b"x" * 1000]
    answers = []
    for i, payload in enumerate(payloads):
        seq = 100 + i
        link.send(command(key, 0x2000 + i, seq, payload, with_info=1))
        ans = link.recv(20)
        if ans is None or len(ans) < 52 or ans[:4] != b"QZBD":
            step("answer %d" % i, False)
            continue
        length, dlen, hlen, ver = struct.unpack(">IIBB", ans[4:14])
        aseq, acmd = struct.unpack(">I", ans[16:20])[0], struct.unpack(">I", ans[24:28])[0]
        tok = ecb(key, ans[32:48], False)
        body = ecb(key, ans[52:length], False)[:dlen]
        ok = (length == len(ans) and hlen == 52 and ver == 4 and aseq == seq and acmd == 0x2000 + i and
              len(ans) - 52 == len(padded(payload)) and tok == TOKEN12 + struct.pack(">I", seq) and
              body == payload[::-1])
        step("answer %d" % i, ok)
        answers.append(ans)
    if answers:
        open(os.path.join(out, "answer.bin"), "wb").write(answers[0][52:])
        open(os.path.join(out, "answer.plain"), "wb").write(padded(payloads[0][::-1]))
    step("close", link.close())
    # Broken padding on a fresh link: the answer must not tell it apart from a good key.
    bad = make(port)
    if mode == "rudp":
        bad.connected
    _, _, bad_status = exchange(bad, good_key=False)
    print("bad padding answer: %s" % bad_status, flush=True)
    bad.close()
    return 0 if all_ok else 1


if __name__ == "__main__":
    sys.exit(main())
