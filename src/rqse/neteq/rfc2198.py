#!/usr/bin/env python3
"""RFC 2198 redundant-audio payloads, written and read from the RFC alone.

All block headers come first (4 bytes each, F bit set, then a 1-byte last
header), then the block data in header order; the last block is the
primary one and takes the packet's timestamp.

  rfc2198.py write   stdin: one packet a line, blocks separated by spaces,
                     "pt:offset:hex" for a redundant block, "pt:hex" for
                     the primary one (last); stdout: the payload in hex.
  rfc2198.py read    stdin: hex payloads, one a line, and the RTP timestamp
                     first ("ts hex"); stdout: "pt,ts,len" per block joined
                     by ";", or "BAD" when the payload does not parse.
"""
import sys


def write(blocks):
    """blocks: [(pt, ts_offset, data)] redundant first, then (pt, data)."""
    head = bytearray()
    body = bytearray()
    for pt, offset, data in blocks[:-1]:
        assert 0 <= offset < (1 << 14) and len(data) < (1 << 10)
        head += bytes([0x80 | pt, offset >> 6,
                       ((offset & 0x3F) << 2) | (len(data) >> 8),
                       len(data) & 0xFF])
        body += data
    pt, data = blocks[-1]
    head.append(pt & 0x7F)
    return bytes(head + body + data)


def read(ts, payload):
    """Blocks as (pt, ts, data), or None when the payload is malformed."""
    pos, headers = 0, []
    while True:
        if pos >= len(payload):
            return None
        b = payload[pos]
        if not b & 0x80:
            headers.append((b & 0x7F, ts, None))
            pos += 1
            break
        if pos + 4 > len(payload):
            return None
        offset = (payload[pos + 1] << 6) | (payload[pos + 2] >> 2)
        length = ((payload[pos + 2] & 3) << 8) | payload[pos + 3]
        headers.append((b & 0x7F, (ts - offset) & 0xFFFFFFFF, length))
        pos += 4
    out = []
    for pt, bts, length in headers:
        if length is None:
            length = len(payload) - pos
        if length < 0 or pos + length > len(payload):
            return None
        out.append((pt, bts, payload[pos:pos + length]))
        pos += length
    return out


def main():
    mode = sys.argv[1]
    for line in sys.stdin.read().splitlines():
        if mode == "write":
            blocks = []
            for tok in line.split():
                f = tok.split(":")
                if len(f) == 3:
                    blocks.append((int(f[0]), int(f[1]), bytes.fromhex(f[2])))
                else:
                    blocks.append((int(f[0]), bytes.fromhex(f[1])))
            print(write(blocks).hex())
        else:
            ts, hexdata = line.split()
            blocks = read(int(ts), bytes.fromhex(hexdata))
            print("BAD" if blocks is None else ";".join(
                "%d,%d,%d" % (pt, bts, len(d)) for pt, bts, d in blocks))


if __name__ == "__main__":
    main()
