#!/usr/bin/python3
"""Opens the voice payloads a server sealed on an encrypted ZEPA way, with python3-cryptography only.

usage: zepa_voice_peer.py WAY KEYHEX DIR COUNT
DIR holds wire_<i> (the payload behind the packet header) and plain_<i> (what the host sent).
Way 0: an 11-byte inner header (24 02 00, length, 00 00, data ID), ChaCha20 with a zero block counter
and the data ID's bytes reversed as the nonce, then an HMAC-SHA-256 over the first 8 bytes of the
two CRC-32s printed as "%u%u". Way 3: a 16-character IV, then SM4-OFB. Prints "OK <count>".
"""
import hashlib
import hmac
import sys
import zlib

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def open_chacha20(key, wire):
    if len(wire) < 43 or wire[0:3] != b"\x24\x02\x00":
        raise ValueError("bad inner header")
    n = len(wire) - 43
    if int.from_bytes(wire[3:5], "big") != n:
        raise ValueError("inner length %d, ciphertext %d" % (int.from_bytes(wire[3:5], "big"), n))
    cipher = wire[11:11 + n]
    text = ("%u%u" % (zlib.crc32(wire[:11]), zlib.crc32(cipher))).encode()
    text = (text + bytes(32))[:8]
    if hmac.new(key[:32], text, hashlib.sha256).digest() != wire[11 + n:]:
        raise ValueError("digest does not match")
    nonce = bytes(4) + wire[7:11][::-1] + bytes(8)
    return Cipher(algorithms.ChaCha20(key[:32], nonce), None).decryptor().update(cipher)


def open_sm4(key, wire):
    iv = wire[:16]
    if any(c not in b"0123456789abcdef" for c in iv):
        raise ValueError("IV is not lower-case hex text")
    dec = Cipher(algorithms.SM4(key[:16]), modes.OFB(iv)).decryptor()
    return dec.update(wire[16:]) + dec.finalize()


def main():
    way, key, folder, count = int(sys.argv[1]), bytes.fromhex(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    ivs = set()
    for i in range(count):
        wire = open("%s/wire_%d" % (folder, i), "rb").read()
        plain = open("%s/plain_%d" % (folder, i), "rb").read()
        got = open_chacha20(key, wire) if way == 0 else open_sm4(key, wire)
        if got != plain:
            print("block %d differs" % i)
            return 1
        ivs.add(wire[:16] if way == 3 else wire[7:11])
    if way == 3 and len(ivs) != count:
        print("an IV repeats")
        return 1
    print("OK %d" % count)
    return 0


if __name__ == "__main__":
    sys.exit(main())
