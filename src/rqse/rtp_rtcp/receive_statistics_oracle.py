#!/usr/bin/python3
"""Receiver-report values of RFC 3550, written from appendices A.1, A.3
and A.8, for checking the receive statistics.

Reads in.txt from the working folder, writes out.txt:
  S <frequency>            a new stream
  P <seq> <rtp ts> <ms>    a packet, arrival time in milliseconds
  R                        a report; one output line per R:
      <fraction*255> <fraction*256> <cumulative lost> <ext highest> <jitter>
"""

RTP_SEQ_MOD = 1 << 16
MAX_DROPOUT = 3000
MAX_MISORDER = 100


class Source:
    def __init__(self, freq):
        self.freq = freq
        self.started = False
        self.max_seq = self.cycles = self.base_seq = self.bad_seq = 0
        self.received = self.expected_prior = self.received_prior = 0
        self.transit = None
        self.jitter = 0.0

    def init_seq(self, seq):  # A.1
        self.base_seq = seq
        self.max_seq = seq
        self.bad_seq = RTP_SEQ_MOD + 1
        self.cycles = 0
        self.received = 0
        self.received_prior = 0
        self.expected_prior = 0

    def update_seq(self, seq):  # A.1, without the probation of new sources
        udelta = (seq - self.max_seq) % RTP_SEQ_MOD
        if udelta < MAX_DROPOUT:
            if seq < self.max_seq:
                self.cycles += RTP_SEQ_MOD
            self.max_seq = seq
        elif udelta <= RTP_SEQ_MOD - MAX_MISORDER:
            if seq == self.bad_seq:
                self.init_seq(seq)
            else:
                self.bad_seq = (seq + 1) & (RTP_SEQ_MOD - 1)
                return False
        self.received += 1
        return True

    def packet(self, seq, ts, arrival_ms):
        if not self.started:
            # As when a source leaves probation: counting starts here.
            self.started = True
            self.init_seq(seq)
            self.received = 1
        elif not self.update_seq(seq):
            return
        # A.8: arrival in timestamp units; the first packet only sets the
        # reference.
        arrival = arrival_ms * self.freq // 1000
        transit = arrival - ts
        if self.transit is not None:
            d = abs(transit - self.transit)
            self.jitter += (d - self.jitter) / 16.0
        self.transit = transit

    def report(self):  # A.3
        extended_max = self.cycles + self.max_seq
        expected = extended_max - self.base_seq + 1
        lost = expected - self.received
        lost = max(min(lost, 0x7FFFFF), -0x800000)
        expected_interval = expected - self.expected_prior
        self.expected_prior = expected
        received_interval = self.received - self.received_prior
        self.received_prior = self.received
        lost_interval = expected_interval - received_interval
        if expected_interval == 0 or lost_interval <= 0:
            f255 = f256 = 0
        else:
            f255 = lost_interval * 255 // expected_interval
            f256 = (lost_interval << 8) // expected_interval
        return "%d %d %d %d %.4f" % (f255, f256, lost, extended_max,
                                     self.jitter)


def main():
    out = []
    source = None
    with open("in.txt") as f:
        for line in f:
            w = line.split()
            if not w:
                continue
            if w[0] == "S":
                source = Source(int(w[1]))
            elif w[0] == "P":
                source.packet(int(w[1]), int(w[2]), int(w[3]))
            elif w[0] == "R":
                out.append(source.report())
    with open("out.txt", "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
