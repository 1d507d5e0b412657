#!/usr/bin/env python3
"""Reads RTP packets carrying RED (RFC 2198) and writes the plain media
packets they hold, for a receiver that knows neither RED nor ULPFEC.

Usage: red_unwrap.py RED_PT FEC_PT IN OUT
IN and OUT hold packets as records: a 4-byte big-endian length, then the
packet. Each RED packet's primary block becomes the payload of a packet
with the block's payload type; blocks of FEC_PT are dropped, and the media
packets left are numbered anew, so the receiver sees no gap. Packets of
other payload types pass unchanged (renumbered too).
"""
import struct
import sys


def read_records(path):
    data = open(path, "rb").read()
    pos = 0
    while pos + 4 <= len(data):
        (n,) = struct.unpack(">I", data[pos:pos + 4])
        yield data[pos + 4:pos + 4 + n]
        pos += 4 + n


def header_length(p):
    cc = p[0] & 0x0F
    length = 12 + 4 * cc
    if p[0] & 0x10:  # header extension
        (words,) = struct.unpack(">H", p[length + 2:length + 4])
        length += 4 + 4 * words
    return length


def primary_block(payload):
    """(payload type, data) of the primary block, or None when malformed."""
    pos = 0
    redundant = 0
    while pos < len(payload) and payload[pos] & 0x80:
        if pos + 4 > len(payload):
            return None
        (word,) = struct.unpack(">I", payload[pos:pos + 4])
        redundant += word & 0x3FF
        pos += 4
    if pos >= len(payload):
        return None
    pt = payload[pos] & 0x7F
    start = pos + 1 + redundant
    if start > len(payload):
        return None
    return pt, payload[start:]


def main():
    red_pt, fec_pt = int(sys.argv[1]), int(sys.argv[2])
    out = []
    for p in read_records(sys.argv[3]):
        if len(p) < 12:
            continue
        pt = p[1] & 0x7F
        h = header_length(p)
        if p[0] & 0x20:  # padding
            p = bytes([p[0] & ~0x20]) + p[1:len(p) - p[-1]]
        if pt == red_pt:
            block = primary_block(p[h:])
            if block is None or block[0] == fec_pt:
                continue
            pt, payload = block
            p = p[:1] + bytes([(p[1] & 0x80) | pt]) + p[2:h] + payload
        elif pt == fec_pt:
            continue
        out.append(bytearray(p))
    first_seq = struct.unpack(">H", out[0][2:4])[0] if out else 0
    with open(sys.argv[4], "wb") as f:
        for i, p in enumerate(out):
            p[2:4] = struct.pack(">H", (first_seq + i) & 0xFFFF)
            f.write(struct.pack(">I", len(p)) + bytes(p))


if __name__ == "__main__":
    main()
