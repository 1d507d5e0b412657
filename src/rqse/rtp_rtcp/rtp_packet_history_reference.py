"""A reference model of the RTP packet history's ring and candidate walks,
written from the description of the behaviour for the tests: it replays the
operations in ops.npy and writes what it decided (out.npy) and the final
slots (slots.npy), which the test compares with the C++ history.

ops.npy rows: [op, a, b, c]
  0 put(seq=a, payload=b, sent=c)    1 advance clock by a ms
  2 fetch(seq=a, min_elapsed=b, retransmit=c) -> 1 found / 0 none
  3 arrive(seq=a)                    4 media padding(bytes=a, rtt=b)
  5 retransmission padding(bytes=a, rtt=b)
Padding writes [ret, n, seq...]."""
import numpy as np

MAX_SLOTS = 9600
MAX_RESEND_AGE_MS = 1500
START_MS = 10000


class Slot:
    def __init__(self):
        self.has = False
        self.seq = 0
        self.send_time = 0
        self.storage = 1
        self.retransmitted = False
        self.send_cnt = 0
        self.first = 0
        self.total = 0
        self.pad_resend = 0
        self.pad_media = 0
        self.arrived = False
        self.payload = 0


class History:
    def __init__(self, size):
        self.now = START_MS
        self.last_queue_delete = START_MS
        self.ring = [Slot() for _ in range(size)]
        self.prev = 0
        self.full = False
        self.stale_ref = 0

    def newest(self):
        return len(self.ring) - 1 if self.prev == 0 else self.prev - 1

    def used(self):
        return len(self.ring) if self.full else self.prev

    def put(self, seq, payload, sent):
        n = len(self.ring)
        waiting = self.ring[self.prev]
        if waiting.has and waiting.send_time == 0 and n < MAX_SLOTS:
            grown = min(max(n * 3 // 2, n + 1), MAX_SLOTS)
            self.ring += [Slot() for _ in range(grown - n)]
            self.full = False
            self.prev = n
        s = Slot()
        s.has = True
        s.seq = seq
        s.send_time = self.now if sent else 0
        s.first = self.now
        s.payload = payload
        index = self.prev
        self.ring[index] = s
        if self.stale_ref == 0:
            self.stale_ref = self.now
        last = len(self.ring) - 1
        if index == last:
            self.full = True
        self.prev = 0 if index == last else index + 1

    def find(self, seq):
        if not self.ring:
            return -1
        start = self.newest()
        guess = start + (seq - self.ring[start].seq)
        if 0 <= guess < len(self.ring):
            s = self.ring[guess]
            if s.has and s.seq == seq:
                return guess
        for i, s in enumerate(self.ring):
            if s.has and s.seq == seq:
                return i
        return -1

    def fetch(self, seq, min_elapsed, retransmit):
        i = self.find(seq)
        if i < 0:
            return 0
        s = self.ring[i]
        if min_elapsed > 0:
            if (self.stale_ref != 0 and s.first > self.stale_ref and
                    self.now - s.first >= 701):
                self.stale_ref = self.now
            if (retransmit and s.retransmitted and
                    self.now - s.send_time < min_elapsed):
                return 0
        if retransmit and s.first <= self.last_queue_delete:
            return 0
        if retransmit:
            if s.storage == 0:
                return 0
            s.retransmitted = True
        if min_elapsed == 0:
            s.total += 1
        else:
            s.send_cnt += 1
            if self.now - s.first > MAX_RESEND_AGE_MS:
                return 0
        s.send_time = self.now
        return 1

    def arrive(self, seq):
        i = self.find(seq)
        if i >= 0:
            self.ring[i].arrived = True

    @staticmethod
    def window(rtt):
        return min(max(int(rtt * 1.5), 500), 1500)

    def media_padding(self, bytes_, rtt):
        window = self.window(rtt)
        used = self.used()
        left = bytes_
        chosen = []
        r = 1
        while r <= 10 and left > 0 and used > 0:
            index = self.newest()
            walked = 0
            while walked < used and left > 0:
                s = self.ring[index]
                if s.has:
                    if self.now - s.first > window or s.arrived:
                        break
                    if (not s.retransmitted and s.total > 0 and
                            s.pad_media < r):
                        s.pad_media += 1
                        chosen.append(s.seq)
                        left -= s.payload
                index = used - 1 if index == 0 else index - 1
                walked += 1
            r += 1
        return (0 if chosen else -1), chosen

    def retran_padding(self, bytes_, rtt):
        window = self.window(rtt)
        used = self.used()
        left = bytes_
        chosen = []
        if used > 0:
            index = self.newest()
            steps = 0
            while steps < len(self.ring) and left > 0:
                steps += 1
                s = self.ring[index]
                if s.has:
                    if self.now - s.first > window:
                        break
                    if s.retransmitted and s.send_cnt > s.pad_resend:
                        s.pad_resend += 1
                        chosen.append(s.seq)
                        left -= s.payload
                index = used - 1 if index == 0 else index - 1
        return (0 if chosen else -1), chosen


def main():
    ops = np.load('ops.npy')
    size = int(np.load('size.npy')[0])
    h = History(size)
    h.now += 1
    out = []
    for op, a, b, c in ops.tolist():
        if op == 0:
            h.put(a, b, c != 0)
        elif op == 1:
            h.now += a
        elif op == 2:
            out.append(h.fetch(a, b, c != 0))
        elif op == 3:
            h.arrive(a)
        elif op in (4, 5):
            ret, chosen = (h.media_padding(a, b) if op == 4
                           else h.retran_padding(a, b))
            out += [ret, len(chosen)] + chosen
    slots = []
    for s in h.ring:
        slots += [int(s.has), s.seq if s.has else 0, s.send_cnt, s.total,
                  s.pad_resend, s.pad_media, int(s.arrived),
                  int(s.retransmitted)]
    slots += [len(h.ring), h.prev, int(h.full)]
    np.save('out.npy', np.array(out, dtype='<i8'))
    np.save('slots.npy', np.array(slots, dtype='<i8'))


main()
