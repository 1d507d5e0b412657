#!/usr/bin/env python3
"""An independent Reed-Solomon FEC encoder for the codec tests.

Built from the packet format alone, on its own model of GF(2^16): products
by carry-less multiplication reduced by x^16 + x^12 + x^3 + x + 1 (no
tables), the CRC-16/ARC bit by bit. Reads a first line "k m fec_pt" and
then k hex RTP media packets (12-byte headers, audio kind) from stdin;
writes the FEC packets it makes, one hex line each, in the form our encoder
hands them out (sequence number 0, timestamp 0, sn_base the first sequence
number, CRC appended). "selftest" prints the CRC of "123456789".
"""
import sys

POLY = 0x1100B


def gf_mul(a, b):
    r = 0
    while b:
        if b & 1:
            r ^= a
        b >>= 1
        a <<= 1
        if a & 0x10000:
            a ^= POLY
    return r


def gf_pow(x, n):
    r = 1
    for _ in range(n):
        r = gf_mul(r, x)
    return r


def crc16_arc(data, crc=0):
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def encode(media, m, fec_pt):
    k = len(media)
    blocks = []
    last_seq = int.from_bytes(media[-1][2:4], "big")
    for p in media:
        seq = int.from_bytes(p[2:4], "big")
        block = bytes([p[1]]) + ((last_seq - seq) & 0xFFFF).to_bytes(2, "big")
        block += p[4:8] + p[12:]
        blocks.append(block)
    maxlen = max(len(b) for b in blocks)
    coded = maxlen + (maxlen & 1)
    base = int.from_bytes(media[0][2:4], "big")
    distance = ((last_seq - base) & 0xFFFF) + 1
    long_mask = distance > 16
    mask = bytearray(48)
    for p in media:
        bit = (int.from_bytes(p[2:4], "big") - base) & 0xFFFF
        mask[bit // 8] |= 0x80 >> (bit % 8)
    mask = bytes(mask[: 48 if long_mask else 2])
    out = []
    for i in range(m):
        row = [gf_pow(gf_pow(2, i), j) for j in range(k)]
        length_symbol = 0
        for j in range(k):
            length_symbol ^= gf_mul(row[j], len(blocks[j]) & 0xFFFF)
        parity = [0] * (coded // 2)
        for j in range(k):
            b = blocks[j] + b"\0"
            for s in range(0, len(blocks[j]), 2):
                parity[s // 2] ^= gf_mul((b[s] << 8) | b[s + 1], row[j])
        parity_bytes = length_symbol.to_bytes(2, "big") + b"".join(
            v.to_bytes(2, "big") for v in parity)
        rtp = bytes([0x80, fec_pt & 0x7F, 0, 0, 0, 0, 0, 0]) + media[-1][8:12]
        flags = 0x40 if long_mask else 0
        header = bytes([m, i]) + base.to_bytes(2, "big") + bytes(
            [k, flags]) + mask
        crc = crc16_arc(rtp[4:8])
        crc = crc16_arc(header[0:2], crc)
        crc = crc16_arc(header[4:], crc)
        crc = crc16_arc(len(parity_bytes).to_bytes(2, "big"), crc)
        out.append(rtp + header + parity_bytes + crc.to_bytes(2, "big"))
    return out


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "selftest":
        print("%04X" % crc16_arc(b"123456789"))
        return
    lines = sys.stdin.read().split()
    k, m, fec_pt = int(lines[0]), int(lines[1]), int(lines[2])
    media = [bytes.fromhex(h) for h in lines[3:3 + k]]
    for packet in encode(media, m, fec_pt):
        print(packet.hex())


if __name__ == "__main__":
    main()
