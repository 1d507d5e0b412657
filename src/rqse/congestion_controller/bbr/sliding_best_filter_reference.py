#!/usr/bin/env python3
"""Independent reference of the sliding best filter.

Replays the seeded operations of sliding_best_filter_test.cc (a maximum
filter over a window of 10 and a minimum filter over 10000) and prints, per
filter, the sum modulo 2^61 - 1 of (best, second, third) weighted 1, 3, 7
after every update, then the final slots.

Usage: sliding_best_filter_reference.py OPERATIONS
"""
import sys

MASK = (1 << 64) - 1
MOD = (1 << 61) - 1


class Rng:
    def __init__(self, seed):
        self.x = seed

    def next(self):
        x = self.x
        x ^= x >> 12
        x ^= (x << 25) & MASK
        x ^= x >> 27
        self.x = x
        return (x * 0x2545F4914F6CDD1D) & MASK


class Filter:
    def __init__(self, window, zero, initial, better):
        self.w = window
        self.zero = zero
        self.s = [[initial, 0] for _ in range(4)]
        self.better = better

    def update(self, sample, t):
        s, w, b = self.s, self.w, self.better
        if s[0][0] == self.zero or b(sample, s[0][0]) or t - s[2][1] > w:
            s[3] = [sample, t]
            s[0], s[1], s[2] = list(s[3]), list(s[3]), list(s[3])
            return
        if b(sample, s[1][0]):
            s[1] = [sample, t]
            s[2] = list(s[1])
        elif b(sample, s[2][0]):
            s[2] = [sample, t]
        if t - s[0][1] > w:
            s[0], s[1], s[2] = s[1], s[2], [sample, t]
            if t - s[0][1] > w:
                s[0], s[1] = s[1], s[2]
            return
        if s[1][0] == s[0][0] and t - s[1][1] > (w >> 2):
            s[1] = [sample, t]
            s[2] = list(s[1])
            return
        if s[2][0] == s[1][0] and t - s[2][1] > (w >> 1):
            s[2] = [sample, t]


def run(ops, window, zero, initial, better, step, spread, seed):
    rng = Rng(seed)
    f = Filter(window, zero, initial, better)
    t, total = 0, 0
    for _ in range(ops):
        r = rng.next()
        t += (r >> 40) % step
        f.update((r >> 8) % spread, t)
        total = (total + f.s[0][0] + 3 * f.s[1][0] + 7 * f.s[2][0]) % MOD
    return "%d %d %d %d" % (total, f.s[0][0], f.s[1][0], f.s[2][0])


def main():
    ops = int(sys.argv[1])
    print(run(ops, 10, 0, 0, lambda a, b: a >= b, 4, 1000, 17))
    big = (1 << 63) - 1
    print(run(ops, 10000, big, big, lambda a, b: a <= b, 3000, 500000, 23))


if __name__ == "__main__":
    main()
