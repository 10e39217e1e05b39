#!/usr/bin/python3
"""Independent peer of the crypto slot tests: python3-cryptography ciphers, SM2 curve arithmetic in
plain integers, and the conversions between OpenSSL's DER SM2 ciphertext and C1 || C3 || C2.
Each command prints its answer in hex on one line."""
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

SM2_P = 0xFFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFF
SM2_A = 0xFFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC
SM2_N = 0xFFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123
SM2_G = (0x32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7,
         0xBC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0)


def ec_add(p1, p2):
    if p1 is None:
        return p2
    if p2 is None:
        return p1
    if p1[0] == p2[0] and (p1[1] + p2[1]) % SM2_P == 0:
        return None
    if p1 == p2:
        lam = (3 * p1[0] * p1[0] + SM2_A) * pow(2 * p1[1], -1, SM2_P)
    else:
        lam = (p2[1] - p1[1]) * pow(p2[0] - p1[0], -1, SM2_P)
    x = (lam * lam - p1[0] - p2[0]) % SM2_P
    return (x, (lam * (p1[0] - x) - p1[1]) % SM2_P)


def ec_mul(k, pt):
    acc = None
    while k:
        if k & 1:
            acc = ec_add(acc, pt)
        pt = ec_add(pt, pt)
        k >>= 1
    return acc


def point_hex(pt):
    return "04" + format(pt[0], "064x") + format(pt[1], "064x")


def parse_point(h):
    b = bytes.fromhex(h)
    return (int.from_bytes(b[1:33], "big"), int.from_bytes(b[33:65], "big"))


def der_items(b):
    """The items of one DER SEQUENCE: (tag, content) pairs."""
    assert b[0] == 0x30
    pos, _ = der_len(b, 1)
    items = []
    while pos < len(b):
        tag = b[pos]
        start, n = der_len(b, pos + 1)
        items.append((tag, b[start:start + n]))
        pos = start + n
    return items


def der_len(b, pos):
    if b[pos] < 0x80:
        return pos + 1, b[pos]
    k = b[pos] & 0x7F
    return pos + 1 + k, int.from_bytes(b[pos + 1:pos + 1 + k], "big")


def der_tlv(tag, content):
    n = len(content)
    if n < 0x80:
        head = bytes([n])
    else:
        nb = n.to_bytes((n.bit_length() + 7) // 8, "big")
        head = bytes([0x80 | len(nb)]) + nb
    return bytes([tag]) + head + content


def der_int(v):
    b = v.to_bytes(32, "big").lstrip(b"\0") or b"\0"
    if b[0] & 0x80:
        b = b"\0" + b
    return der_tlv(0x02, b)


def cmd_cipher(alg, mode, direction, key, iv, data):
    algo = {"sm4": algorithms.SM4, "aes": algorithms.AES}[alg](bytes.fromhex(key))
    m = {"cfb": lambda: modes.CFB(bytes.fromhex(iv)), "ofb": lambda: modes.OFB(bytes.fromhex(iv)),
         "ctr": lambda: modes.CTR(bytes.fromhex(iv)), "cbc": lambda: modes.CBC(bytes.fromhex(iv)),
         "ecb": lambda: modes.ECB()}[mode]()
    c = Cipher(algo, m)
    ctx = c.encryptor() if direction == "enc" else c.decryptor()
    return (ctx.update(bytes.fromhex(data)) + ctx.finalize()).hex()


def cmd_chacha(key, iv16, data):
    ctx = Cipher(algorithms.ChaCha20(bytes.fromhex(key), bytes.fromhex(iv16)), None).encryptor()
    return (ctx.update(bytes.fromhex(data)) + ctx.finalize()).hex()


def cmd_der2c1c3c2(h):
    items = der_items(bytes.fromhex(h))
    x, y = (int.from_bytes(items[i][1], "big") for i in (0, 1))
    return point_hex((x, y)) + items[2][1].hex() + items[3][1].hex()


def cmd_c1c3c22der(h):
    b = bytes.fromhex(h)
    x, y = parse_point(b[:65].hex())
    body = der_int(x) + der_int(y) + der_tlv(0x04, b[65:97]) + der_tlv(0x04, b[97:])
    return der_tlv(0x30, body).hex()


def cmd_sm2pub(d):
    return point_hex(ec_mul(int(d, 16), SM2_G))


def cmd_sm2dh(d, peer):
    """x of [d]peer, and [d]G so the caller can hand its point to the other side."""
    shared = ec_mul(int(d, 16), parse_point(peer))
    return format(shared[0], "064x") + " " + cmd_sm2pub(d)


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    table = {"cipher": cmd_cipher, "chacha": cmd_chacha, "der2c1c3c2": cmd_der2c1c3c2,
             "c1c3c22der": cmd_c1c3c22der, "sm2pub": cmd_sm2pub, "sm2dh": cmd_sm2dh}
    print(table[cmd](*args))


if __name__ == "__main__":
    main()
