#!/usr/bin/env python3
"""RFC 3550 receiver-report figures, written from the RFC's appendices.

Sequence tracking after A.1 (in-order steps below half the number space
extend the highest number; a smaller number after such a step is a wrap),
loss after A.3 and jitter after A.8 (the floating-point form, from the
second packet on). Where the RFC leaves a sign or a range open, the report
field's own limits apply: cumulative loss is never below 0 (duplicates can
outnumber losses), fraction lost at most 255.

stdin: "P seq rtp_ts arrival_ts" for a packet, "R no_reset" for a report,
"I seq" to restart at a sequence number. stdout per report:
"fraction cumulative extended jitter" (jitter truncated to an integer).
"""
import sys


class Reception:
    def __init__(self, seq=0):
        self.base_seq = seq
        self.max_seq = seq
        self.cycles = 0
        self.received = 0
        self.expected_prior = 0
        self.received_prior = 0
        self.jitter = 0.0
        self.transit = None

    def packet(self, seq, ts, arrival):
        self.received += 1
        udelta = (seq - self.max_seq) & 0xFFFF
        if udelta < 0x8000:
            if seq < self.max_seq:
                self.cycles += 1 << 16
            self.max_seq = seq
        transit = (arrival - ts) & 0xFFFFFFFF
        if self.transit is not None:
            d = (transit - self.transit) & 0xFFFFFFFF
            if d >= 1 << 31:
                d -= 1 << 32
            self.jitter += (abs(d) - self.jitter) / 16.0
        self.transit = transit

    def report(self, no_reset):
        extended = self.cycles + self.max_seq
        expected = extended - self.base_seq + 1
        lost = min(max(expected - self.received, 0), 0xFFFFFF)
        if self.received == 0:
            lost = 0
        expected_interval = expected - self.expected_prior
        received_interval = self.received - self.received_prior
        if not no_reset:
            self.expected_prior = expected
            self.received_prior = self.received
        lost_interval = expected_interval - received_interval
        if expected_interval == 0 or lost_interval <= 0 or self.received == 0:
            fraction = 0
        else:
            fraction = min((lost_interval << 8) // expected_interval, 255)
        return "%d %d %d %d" % (fraction, lost, extended & 0xFFFFFFFF,
                                int(self.jitter))


def main():
    r = Reception()
    out = []
    for line in sys.stdin.read().splitlines():
        f = line.split()
        if not f:
            continue
        if f[0] == "I":
            r = Reception(int(f[1]))
        elif f[0] == "P":
            r.packet(int(f[1]), int(f[2]), int(f[3]))
        else:
            out.append(r.report(f[1] == "1"))
    print("\n".join(out))


if __name__ == "__main__":
    main()
