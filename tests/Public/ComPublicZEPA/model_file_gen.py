#!/usr/bin/python3
"""Writes model files for the parser's tests: one <case>.zmf per case into the directory given, and for
the cases whose source model a full parse must return, that source as <case>.src. With --wrap it
wraps one given source model into a good model file.

A model file is a TLV header (tag byte, base-128 length least significant group first, value) behind a
header-length item (tag 1), then the payload: the source model, plain or zlib-compressed. The header
signature is SHA-256, as lower-case hex, over every header item but tags 1 and 9; the source signature
covers the source model.
"""
import hashlib
import os
import sys
import zlib


def varint(n, width=0):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n or len(out) + 1 < width:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def tlv(tag, value):
    return bytes([tag]) + varint(len(value)) + value


def sha_hex(data):
    return hashlib.sha256(data).hexdigest().encode()


SOURCE = (b'{"model":"cam-x1","properties":[{"name":"brightness","type":"int","min":0,"max":100},'
          b'{"name":"ircut","type":"bool"}],"topics":["status","alarm"]}' * 3)


def build(source=SOURCE, compress=None, version=1, file_type=0, device=b"IPC-X1",
          gen_time=b"2024-01-02T03:04:05Z", omit=(), dup=None, extra=b"", src_len=None,
          payload=None, pad7=0, sign_tag1=False, upper_sign=False, header_len_delta=0,
          tag1_width=0, tamper=None, src_sign=None, size_delta=0, order=None):
    """One model file; the keywords name what differs from a good file."""
    if payload is None:
        payload = zlib.compress(source) if compress == 1 else source
    if src_len is None:
        src_len = len(source)
    items = {
        2: bytes([version]),
        3: varint(len(payload)),
        4: bytes([file_type]),
        5: device,
        6: gen_time,
        7: varint(src_len) + b"\x00" * pad7,
        10: src_sign if src_sign is not None else sha_hex(source),
    }
    if compress is not None:
        items[8] = bytes([compress])
    tags = order or [2, 3, 4, 5, 6, 7, 8, 10]
    body = [tlv(t, items[t]) for t in tags if t in items and t not in omit]
    if dup is not None:
        body.append(tlv(dup, items.get(dup, b"\x01")))
    signed = b"".join(body)
    sign = sha_hex((b"\x01" if sign_tag1 else b"") + signed)
    if upper_sign:
        sign = sign.upper()
    header = signed + (b"" if 9 in omit else tlv(9, sign)) + extra
    if tamper is not None:
        at = header.index(tlv(tamper[0], items[tamper[0]])) + 2 + tamper[1]
        header = header[:at] + bytes([header[at] ^ 0x01]) + header[at + 1:]
    hlen = varint(len(header) + header_len_delta, tag1_width)
    data = tlv(1, hlen) + header + payload
    if size_delta > 0:
        data += b"\x00" * size_delta
    elif size_delta < 0:
        data = data[:size_delta]
    return data


def header_length(data):
    """The header length H a file announces."""
    n, shift, i = 0, 0, 2
    while True:
        n |= (data[i] & 0x7F) << shift
        if not data[i] & 0x80:
            return n
        shift += 7
        i += 1


def padded_to(total):
    """A good file whose header length is exactly total, reached by ignored bytes in the tag-7 value."""
    pad = total - header_length(build())
    data = build(pad7=pad)
    # A longer tag-7 value may need more length bytes: take them back from the padding.
    pad -= header_length(data) - total
    return build(pad7=pad)


def incompressible(n):
    out = b""
    seed = b"model"
    while len(out) < n:
        seed = hashlib.sha256(seed).digest()
        out += seed
    return out[:n]


def cases():
    noise = incompressible(300)
    flipped = bytearray(SOURCE)
    flipped[10] ^= 0x20
    good_z = zlib.compress(SOURCE)
    bad_z = bytearray(good_z)
    bad_z[len(bad_z) // 2] ^= 0x55
    return {
        "plain": (build(), SOURCE),
        "compressed": (build(compress=1), SOURCE),
        "compress_tag_zero": (build(compress=0), SOURCE),
        "compress_type_2": (build(compress=2), None),
        "items_reordered": (build(order=[10, 7, 6, 5, 4, 3, 2]), SOURCE),
        "first_item_not_tag1": (build()[3:], None),
        "tag1_item_six_bytes": (build(tag1_width=4), None),
        "header_len_1048576": (padded_to(1048576), SOURCE),
        "header_len_1048577": (padded_to(1048577), None),
        "duplicate_tag": (build(dup=4), None),
        "second_tag1": (build(dup=1), None),
        "tag_0": (build(extra=tlv(0, b"\x01")), None),
        "tag_11": (build(extra=tlv(11, b"\x01")), None),
        "tag_127": (build(extra=tlv(127, b"\x01")), None),
        "tag_255": (build(extra=tlv(255, b"\x01")), None),
        "items_end_before_header": (build(header_len_delta=1), None),
        "items_end_after_header": (build(header_len_delta=-1), None),
        "file_one_byte_longer": (build(size_delta=1), None),
        "file_one_byte_shorter": (build(size_delta=-1), None),
        "version_0": (build(version=0), None),
        "version1_type1": (build(file_type=1), None),
        "version2_type1_no_device": (build(version=2, file_type=1, omit=(5,)), SOURCE),
        "type0_no_device": (build(omit=(5,)), None),
        "device_type_128": (build(device=b"D" * 128), None),
        "device_type_127": (build(device=b"D" * 127), SOURCE),
        "no_header_sign": (build(omit=(9,)), None),
        "no_source_sign": (build(omit=(10,)), None),
        "no_gen_time": (build(omit=(6,)), None),
        "time_offset": (build(gen_time=b"2024-01-02T03:04:05+08:00"), SOURCE),
        "time_fraction": (build(gen_time=b"2024-01-02T03:04:05.123-05:30"), SOURCE),
        "time_month_13": (build(gen_time=b"2024-13-02T03:04:05Z"), SOURCE),
        "time_blank_for_T": (build(gen_time=b"2024-01-02 03:04:05Z"), None),
        "time_21_chars": (build(gen_time=b"2024-01-02T03:04:05ZZ"), None),
        "tampered_version": (build(version=2, tamper=(2, 0)), None),
        "tampered_device": (build(tamper=(5, 2)), None),
        "tampered_gen_time": (build(tamper=(6, 3)), None),
        "tampered_file_type": (build(version=2, tamper=(4, 0)), None),
        "tampered_compress": (build(compress=0, tamper=(8, 0)), None),
        "tampered_source_sign": (build(tamper=(10, 5)), None),
        "sign_covers_tag1": (build(sign_tag1=True), None),
        "sign_upper_case": (build(upper_sign=True), None),
        "src_len_below_payload": (build(source=noise, compress=1), None),
        "plain_src_len_differs": (build(src_len=len(SOURCE) - 1), None),
        "damaged_payload": (build(payload=bytes(flipped)), None),
        "damaged_compressed": (build(compress=1, payload=bytes(bad_z)), None),
        "compressed_wrong_source_sign": (build(compress=1, src_sign=sha_hex(b"other")), None),
        "compressed_src_len_too_big": (build(compress=1, src_len=len(SOURCE) + 1), None),
        "too_small": (build()[:40], None),
    }


def main():
    if sys.argv[1] == "--wrap":
        # --wrap SOURCE OUT [compress]: a good model file carrying the source model given.
        with open(sys.argv[2], "rb") as f:
            source = f.read()
        compress = 1 if len(sys.argv) > 4 and sys.argv[4] == "compress" else None
        with open(sys.argv[3], "wb") as f:
            f.write(build(source=source, compress=compress, device=b"IPC-" + os.path.basename(sys.argv[3]).encode()[:20]))
        return 0
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, (data, source) in cases().items():
        with open(os.path.join(out, name + ".zmf"), "wb") as f:
            f.write(data)
        if source is not None:
            with open(os.path.join(out, name + ".src"), "wb") as f:
                f.write(source)
    return 0


if __name__ == "__main__":
    sys.exit(main())
