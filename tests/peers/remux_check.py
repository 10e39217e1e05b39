#!/usr/bin/python3
"""Independent reader of what the stream-format library hands out: an MPEG-2 program stream or RTP
packets, read strictly (start codes, marker bits, lengths) into elementary-stream access units.

Usage: remux_check.py ps|rtp FILE
FILE holds the output blocks in order, each as a 4-byte little-endian length and its bytes.
Prints one line per access unit: "<kind> <pts> <hex of the bytes>" (kind video or audio); exits 1
with a message on the first malformed byte."""
import struct
import sys


def fail(msg):
    print("remux_check: " + msg, file=sys.stderr)
    sys.exit(1)


def read_blocks(path):
    data = open(path, "rb").read()
    blocks, pos = [], 0
    while pos < len(data):
        if pos + 4 > len(data):
            fail("truncated block length")
        (n,) = struct.unpack_from("<I", data, pos)
        pos += 4
        if pos + n > len(data):
            fail("truncated block")
        blocks.append(data[pos:pos + n])
        pos += n
    return blocks


def read_pts(b):
    if (b[0] & 0xF1) != 0x21 or (b[2] & 1) != 1 or (b[4] & 1) != 1:
        fail("PTS marker bits")
    return ((b[0] >> 1) & 7) << 30 | b[1] << 22 | (b[2] >> 1) << 15 | b[3] << 7 | b[4] >> 1


def parse_ps(stream):
    units, cur, pos, packs = [], {}, 0, 0
    saw_system_header = False
    while pos < len(stream):
        if stream[pos:pos + 3] != b"\x00\x00\x01" or pos + 4 > len(stream):
            fail("no start code at %d" % pos)
        sid = stream[pos + 3]
        if sid == 0xBA:
            h = stream[pos:pos + 14]
            if len(h) < 14 or (h[4] & 0xC4) != 0x44 or not (h[6] & 4) or not (h[8] & 4) or not (h[9] & 1) \
                    or (h[12] & 3) != 3:
                fail("pack header at %d" % pos)
            packs += 1
            pos += 14 + (h[13] & 7)
            continue
        if sid == 0xB9:
            pos += 4
            continue
        if sid < 0xBB:
            fail("stream id 0x%02x at %d" % (sid, pos))
        if pos + 6 > len(stream):
            fail("truncated packet")
        (length,) = struct.unpack_from(">H", stream, pos + 4)
        body = stream[pos + 6:pos + 6 + length]
        if len(body) != length:
            fail("packet 0x%02x runs past the end" % sid)
        if sid == 0xBB:
            if packs != 1 or saw_system_header or length < 6 or not (body[0] & 0x80) or not (body[2] & 1):
                fail("system header")
            saw_system_header = True
        elif 0xC0 <= sid <= 0xEF:
            if length < 3 or (body[0] & 0xC0) != 0x80:
                fail("PES header")
            hlen = body[2]
            if 3 + hlen > length:
                fail("PES header length")
            kind = "video" if sid >= 0xE0 else "audio"
            if body[1] & 0x80:
                if hlen < 5:
                    fail("PTS without room")
                if kind in cur:
                    units.append(cur.pop(kind))
                cur[kind] = [kind, read_pts(body[3:8]), bytearray()]
            elif kind not in cur:
                cur[kind] = [kind, -1, bytearray()]
            cur[kind][2] += body[3 + hlen:]
        pos += 6 + length
    if packs and not saw_system_header:
        fail("no system header")
    units.extend(cur.values())
    return units


def parse_rtp(blocks):
    units, cur, seqs = [], {}, {}
    for b in blocks:
        if len(b) < 12 or (b[0] >> 6) != 2:
            fail("RTP header")
        if b[0] & 0x3F:
            fail("unexpected padding, extension or CSRC")
        marker, pt = b[1] >> 7, b[1] & 0x7F
        seq, ts, ssrc = struct.unpack_from(">HII", b, 2)
        if ssrc in seqs and seq != (seqs[ssrc] + 1) & 0xFFFF:
            fail("sequence gap on ssrc %x" % ssrc)
        seqs[ssrc] = seq
        kind = {107: "video", 108: "audio"}.get(pt)
        if kind is None:
            fail("payload type %d" % pt)
        if kind in cur and cur[kind][1] != ts:
            fail("timestamp changed inside a unit")
        if len(b) - 12 > 1400:
            fail("payload above 1400 bytes")
        cur.setdefault(kind, [kind, ts, bytearray()])[2] += b[12:]
        if marker:
            units.append(cur.pop(kind))
    if cur:
        fail("unit without its marker at the end")
    return units


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("ps", "rtp"):
        fail("usage: remux_check.py ps|rtp FILE")
    blocks = read_blocks(sys.argv[2])
    units = parse_ps(b"".join(blocks)) if sys.argv[1] == "ps" else parse_rtp(blocks)
    for kind, pts, data in units:
        print(kind, pts, bytes(data).hex())


main()
