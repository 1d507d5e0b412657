#!/usr/bin/env python3
"""A textbook CABAC encoder (clause 9.3.4: a 10-bit low register, PutBit
with outstanding bits, RenormE after every bin) for the engine test.

Input lines:
  T <range table: 64 x 4 values> <transIdxLPS: 64> <transIdxMPS: 64>
  S <initial states of the contexts, (pStateIdx << 1) | valMPS> | <ops>
ops: d<ctx>:<bin>, b<bin>, t0, e<k>:<value>; every sequence ends with the
terminate bin 1 and the flush. Prints the bytes of each sequence in hex,
one line each.
"""
import sys


class Encoder:
    def __init__(self, lps, tlps, tmps, states):
        self.lps, self.tlps, self.tmps = lps, tlps, tmps
        self.state = list(states)
        self.low, self.range = 0, 510
        self.first, self.outstanding = True, 0
        self.bits = []

    def put(self, b):
        if self.first:
            self.first = False
        else:
            self.bits.append(b)
        while self.outstanding > 0:
            self.bits.append(1 - b)
            self.outstanding -= 1

    def renorm(self):
        while self.range < 256:
            if self.low < 256:
                self.put(0)
            elif self.low >= 512:
                self.low -= 512
                self.put(1)
            else:
                self.low -= 256
                self.outstanding += 1
            self.range <<= 1
            self.low <<= 1

    def decision(self, ctx, b):
        p, mps = self.state[ctx] >> 1, self.state[ctx] & 1
        r = self.lps[p][(self.range >> 6) & 3]
        self.range -= r
        if b != mps:
            self.low += self.range
            self.range = r
            if p == 0:
                mps = 1 - mps
            p = self.tlps[p]
        else:
            p = self.tmps[p]
        self.state[ctx] = (p << 1) | mps
        self.renorm()

    def bypass(self, b):
        self.low <<= 1
        if b:
            self.low += self.range
        if self.low >= 1024:
            self.put(1)
            self.low -= 1024
        elif self.low < 512:
            self.put(0)
        else:
            self.low -= 512
            self.outstanding += 1

    def terminate(self, b):
        self.range -= 2
        if b:
            self.low += self.range
            self.range = 2
            self.renorm()
            self.put((self.low >> 9) & 1)
            self.bits += [(self.low >> 8) & 1, 1]  # the stop bit
        else:
            self.renorm()

    def exp_golomb(self, k, v):
        while v >= (1 << k):
            self.bypass(1)
            v -= 1 << k
            k += 1
        self.bypass(0)
        while k:
            k -= 1
            self.bypass((v >> k) & 1)

    def data(self):
        bits = self.bits + [0] * (-len(self.bits) % 8)
        return bytes(int(''.join(map(str, bits[i:i + 8])), 2)
                     for i in range(0, len(bits), 8))


def main():
    out = []
    lps = tlps = tmps = None
    for line in open(sys.argv[1]):
        if line.startswith('T '):
            v = [int(x) for x in line.split()[1:]]
            lps = [v[4 * i:4 * i + 4] for i in range(64)]
            tlps, tmps = v[256:320], v[320:384]
            continue
        head, ops = line[2:].split('|')
        e = Encoder(lps, tlps, tmps, [int(x) for x in head.split()])
        for op in ops.split():
            if op[0] == 'd':
                c, b = op[1:].split(':')
                e.decision(int(c), int(b))
            elif op[0] == 'b':
                e.bypass(int(op[1:]))
            elif op[0] == 't':
                e.terminate(int(op[1:]))
            else:
                k, v = op[1:].split(':')
                e.exp_golomb(int(k), int(v))
        e.terminate(1)
        out.append(e.data().hex())
    print('\n'.join(out))


if __name__ == '__main__':
    main()
