#!/usr/bin/env python3
"""An RFC 5109 recoverer for the ULPFEC tests, written from the RFC.

Reads hex lines from stdin: first the FEC packet's ULPFEC payload (the FEC
header, level-0 header and payload, without RTP header or RED byte), then
the media packets that arrived. Rebuilds the one protected packet that is
missing (RFC 5109 section 10.2) with the given SSRC and prints it in hex;
prints "none" when not exactly one protected packet is missing.
"""
import sys


def recover(fec, received, ssrc):
    l_bit = (fec[0] >> 6) & 1
    sn_base = int.from_bytes(fec[2:4], "big")
    length_recovery = int.from_bytes(fec[8:10], "big")
    mask_len = 6 if l_bit else 2
    level_header = fec[10:12 + mask_len]
    protection_length = int.from_bytes(level_header[0:2], "big")
    mask = int.from_bytes(level_header[2:2 + mask_len], "big")
    bits = mask_len * 8
    protected = [(sn_base + i) & 0xFFFF for i in range(bits)
                 if mask & (1 << (bits - 1 - i))]
    by_seq = {int.from_bytes(p[2:4], "big"): p for p in received}
    missing = [s for s in protected if s not in by_seq]
    if len(missing) != 1:
        return None
    # Bit strings: the first 8 RTP header bytes with the length (of all
    # after the fixed header) in place of the sequence number.
    first8 = bytearray(fec[0:2]) + length_recovery.to_bytes(2, "big") + \
        bytearray(fec[4:8])
    payload = bytearray(fec[12 + mask_len:12 + mask_len + protection_length])
    for s in protected:
        if s == missing[0]:
            continue
        p = by_seq[s]
        plen = len(p) - 12
        head = bytes(p[0:2]) + plen.to_bytes(2, "big") + bytes(p[4:8])
        for i in range(8):
            first8[i] ^= head[i]
        body = p[12:]
        if len(body) > len(payload):
            payload += bytes(len(body) - len(payload))
        for i, b in enumerate(body):
            payload[i] ^= b
    length = int.from_bytes(first8[2:4], "big")
    out = bytearray(12 + length)
    out[0] = 0x80 | (first8[0] & 0x3F)
    out[1] = first8[1]
    out[2:4] = missing[0].to_bytes(2, "big")
    out[4:8] = first8[4:8]
    out[8:12] = ssrc.to_bytes(4, "big")
    out[12:] = payload[:length]
    return bytes(out)


def main():
    lines = sys.stdin.read().split()
    ssrc = int(lines[0])
    fec = bytes.fromhex(lines[1])
    received = [bytes.fromhex(h) for h in lines[2:]]
    packet = recover(fec, received, ssrc)
    print(packet.hex() if packet else "none")


if __name__ == "__main__":
    main()
