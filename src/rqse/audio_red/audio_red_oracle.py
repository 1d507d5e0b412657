#!/usr/bin/env python3
"""An independent parser of the audio RED layout (payload type 127).

Written from the wire layout alone: each block header is followed by its
data (not RFC 2198, which gathers the headers first). Reads hex RED packets
from stdin, one per line, and prints per packet the blocks it holds, one
line each: "R pt seq ts len" for a redundant block, "P pt seq ts len" for
the primary; "BAD" for a packet that does not parse.
"""
import sys


def parse(packet):
    if len(packet) < 12 or packet[1] & 0x7F != 127:
        return None
    cc = packet[0] & 0x0F
    h = 12 + 4 * cc
    if packet[0] & 0x10:
        if h + 4 > len(packet):
            return None
        h += 4 + 4 * int.from_bytes(packet[h + 2:h + 4], "big")
    seq = int.from_bytes(packet[2:4], "big")
    ts = int.from_bytes(packet[4:8], "big")
    pos = h
    out = []
    while pos < len(packet) and packet[pos] & 0x80:
        if pos + 5 > len(packet):
            return None
        pt = packet[pos] & 0x7F
        ts_off = (packet[pos + 1] << 6) | (packet[pos + 2] >> 2)
        length = ((packet[pos + 2] & 3) << 8) | packet[pos + 3]
        seq_off = packet[pos + 4]
        if pos + 5 + length >= len(packet):
            return None
        out.append("R %d %d %d %d" % (pt, (seq - seq_off) & 0xFFFF,
                                      (ts - ts_off) & 0xFFFFFFFF, length))
        pos += 5 + length
    if pos + 1 >= len(packet):
        return None
    out.append("P %d %d %d %d" % (packet[pos] & 0x7F, seq, ts,
                                  len(packet) - pos - 1))
    return out


def main():
    for line in sys.stdin.read().split():
        blocks = parse(bytes.fromhex(line))
        print("BAD" if blocks is None else ";".join(blocks))


if __name__ == "__main__":
    main()
