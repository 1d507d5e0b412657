#!/usr/bin/env python3
"""Redoes the parameter-set syntax from the records that h264_paraset_dump
prints, with a bit writer of its own, and compares the bytes.

  paraset_oracle.py <h264_paraset_dump> [seed] [count]
"""

import json
import subprocess
import sys

CHROMA_FORMAT_PROFILES = {44, 83, 86, 100, 110, 122, 144, 244}


class Bits:
    def __init__(self):
        self.bits = []

    def u(self, n, v):
        self.bits.extend((v >> (n - 1 - i)) & 1 for i in range(n))

    def ue(self, v):
        code = v + 1
        n = code.bit_length()
        self.u(n - 1, 0)
        self.u(n, code)

    def se(self, v):
        self.ue(2 * v - 1 if v > 0 else -2 * v)

    def trailing(self):
        self.u(1, 1)
        while len(self.bits) % 8:
            self.bits.append(0)

    def hex(self):
        out = bytearray()
        for i in range(0, len(self.bits), 8):
            byte = 0
            for b in self.bits[i:i + 8]:
                byte = byte << 1 | b
            out.append(byte)
        return out.hex()


def sps_fields(r, b, vui):
    b.u(8, r["profile"])
    for flag in r["cs"]:
        b.u(1, flag)
    b.u(4, 0)
    b.u(8, r["level"])
    b.ue(r["id"])
    if r["profile"] in CHROMA_FORMAT_PROFILES:
        b.ue(1); b.ue(0); b.ue(0); b.u(1, 0); b.u(1, 0)
    b.ue(11); b.ue(0); b.ue(12)
    b.ue(r["refs"])
    b.u(1, r["gaps"])
    b.ue(r["mb_w"] - 1)
    b.ue(r["mb_h"] - 1)
    b.u(1, 1); b.u(1, 0)
    b.u(1, r["crop"])
    if r["crop"]:
        for c in r["crop_lrtb"]:
            b.ue(c)
    b.u(1, 1 if vui else 0)
    if not vui:
        return
    b.u(1, r["ar"])
    if r["ar"]:
        b.u(8, r["ar_idc"])
        if r["ar_idc"] == 255:
            b.u(16, r["sar"][0]); b.u(16, r["sar"][1])
    b.u(1, 0)
    b.u(1, r["vst"])
    if r["vst"]:
        b.u(3, r["format"]); b.u(1, r["full"]); b.u(1, r["cd"])
        if r["cd"]:
            for c in r["colour"]:
                b.u(8, c)
    b.u(5, 0)
    b.u(1, 1); b.u(1, 1)
    b.ue(0); b.ue(0); b.ue(16); b.ue(16); b.ue(0)
    b.ue(r["refs"])


def encode(r):
    b = Bits()
    if r["kind"] == "sps":
        sps_fields(r, b, True)
    elif r["kind"] == "subset":
        sps_fields(r, b, False)
        if r["profile"] in (83, 86):
            b.u(1, 1); b.u(2, r["ess"]); b.u(1, 0); b.u(2, 1)
            if r["ess"] == 1:
                b.u(1, 0); b.u(2, 1)
                for _ in range(4):
                    b.se(0)
            b.u(1, r["tcoeff"])
            if r["tcoeff"]:
                b.u(1, r["adaptive"])
            b.u(1, r["shr"]); b.u(1, 0)
        b.u(1, 0)
    else:
        b.ue(r["id"]); b.ue(r["sps_id"]); b.u(1, r["cabac"]); b.u(1, 0)
        if r["size"]:
            b.ue(r["mb_w"] - 1); b.ue(r["mb_h"] - 1); b.u(1, r["crop"])
            if r["crop"]:
                for c in r["crop_lrtb"]:
                    b.ue(c)
        b.ue(0); b.ue(0); b.ue(0); b.u(1, 0); b.u(2, 0)
        b.se(r["qp"] - 26); b.se(r["qs"] - 26); b.se(r["chroma"])
        b.u(1, r["deblock"]); b.u(1, 0); b.u(1, 0)
        if r["t8x8"]:
            b.u(1, 1); b.u(1, 0); b.se(r["chroma"])
    b.trailing()
    return b.hex()


def main(argv):
    seed = argv[2] if len(argv) > 2 else "1"
    count = argv[3] if len(argv) > 3 else "10000"
    out = subprocess.run([argv[1], seed, count], capture_output=True,
                         text=True, check=True).stdout
    bad = 0
    n = 0
    for line in out.splitlines():
        r = json.loads(line)
        n += 1
        want = encode(r)
        if want != r["hex"]:
            bad += 1
            if bad <= 5:
                print(f"{r['kind']} differs:\n  ours   {r['hex']}\n  oracle {want}\n  {line}")
    print(f"{n} records, {bad} differ")
    return 1 if bad or n == 0 else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
