"""Fixtures for the crypto facade tests: ZEPA session-key packages of way 0 (P-256 ECDH, AES-256-ECB)
and way 3 (SM2-curve ECDH in plain integers, SM3, SM4-ECB), PKCS#7 CBC references and zlib CRC-32.
Prints hex fields separated by blanks."""
import os
import sys
import zlib

from cryptography.hazmat.primitives import hashes, padding, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from crypto_peer import SM2_G, ec_mul, point_hex  # noqa: E402


def ecb(alg, key, data):
    ctx = Cipher(alg(key), modes.ECB()).encryptor()
    return ctx.update(data) + ctx.finalize()


def cmd_way0():
    """server private DER, device public DER, wrapped 64 bytes, session key 32 bytes."""
    server = ec.generate_private_key(ec.SECP256R1())
    device = ec.generate_private_key(ec.SECP256R1())
    secret = device.exchange(ec.ECDH(), server.public_key())
    area = os.urandom(64)
    wrapped = ecb(algorithms.AES, secret[:32], area)
    pri = server.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.TraditionalOpenSSL,
                               serialization.NoEncryption())
    pub = device.public_key().public_bytes(serialization.Encoding.DER,
                                           serialization.PublicFormat.SubjectPublicKeyInfo)
    return " ".join(x.hex() for x in (pri, pub, wrapped, area[:32]))


def cmd_way3(server_scalar):
    """device point, wrapped 32 bytes, session key 16 bytes, for the server's scalar (hex). The 32
    bytes are the 16-byte key in SM4-ECB with its PKCS#7 block, as the transport's ECB pads."""
    d_server = int(server_scalar, 16)
    d_device = int.from_bytes(os.urandom(32), "big") % (2**255) + 1
    server_pub = ec_mul(d_server, SM2_G)
    shared_x = ec_mul(d_device, server_pub)[0].to_bytes(32, "big")
    h = hashes.Hash(hashes.SM3())
    h.update(shared_x)
    k = h.finalize()[:16]
    area = os.urandom(16)
    wrapped = ecb(algorithms.SM4, k, area + bytes([16]) * 16)
    device_pub = point_hex(ec_mul(d_device, SM2_G))
    return " ".join((device_pub, wrapped.hex(), area.hex()))


def cmd_cbc(alg, key, iv, data):
    """PKCS#7-padded CBC encryption of data."""
    padder = padding.PKCS7(128).padder()
    plain = padder.update(bytes.fromhex(data)) + padder.finalize()
    algo = {"aes": algorithms.AES, "sm4": algorithms.SM4}[alg](bytes.fromhex(key))
    ctx = Cipher(algo, modes.CBC(bytes.fromhex(iv))).encryptor()
    return (ctx.update(plain) + ctx.finalize()).hex()


def cmd_crc(init, data):
    return format(zlib.crc32(bytes.fromhex(data), int(init)) & 0xFFFFFFFF, "d")


def main():
    table = {"way0": cmd_way0, "way3": cmd_way3, "cbc": cmd_cbc, "crc": cmd_crc}
    print(table[sys.argv[1]](*sys.argv[2:]))


if __name__ == "__main__":
    main()
