"""The receiving side of a media server, for a lone publisher: from the RTP
it is sent, this builds what a real receiver answers with, written from the
public formats only.

  RFC 3550   receiver reports: extended highest sequence number, cumulative
             and fractional loss (appendix A.3), interarrival jitter (A.8).
  RFC 4585   generic NACK (RTPFB FMT 1) for gaps, PLI (PSFB FMT 1) for a
             frame that cannot be completed.
  transport-wide congestion control feedback (RTPFB FMT 15) from the
             arrival times of packets carrying the transport-wide sequence
             number header extension.
  RFC 6184   an H.264 depacketizer (single NAL unit, STAP-A, FU-A) writing
             Annex B.

Pure functions and small classes; the stand-in (rtc_standin.py) decides
when to send what. python3 standard library only.
"""

import struct

RTCP_RR = 201
RTCP_RTPFB = 205
RTCP_PSFB = 206


def parse_rtp(data):
    """(header dict, payload) of an RTP packet, or None when malformed.
    The header dict has pt, marker, seq, ts, ssrc and ext: {id: bytes} of
    one-byte (0xBEDE) header extension elements."""
    if len(data) < 12 or data[0] >> 6 != 2:
        return None
    cc = data[0] & 0x0F
    has_ext = bool(data[0] & 0x10)
    padding = bool(data[0] & 0x20)
    off = 12 + 4 * cc
    if off > len(data):
        return None
    header = {
        "marker": data[1] >> 7,
        "pt": data[1] & 0x7F,
        "seq": struct.unpack_from("!H", data, 2)[0],
        "ts": struct.unpack_from("!I", data, 4)[0],
        "ssrc": struct.unpack_from("!I", data, 8)[0],
        "ext": {},
    }
    if has_ext:
        if off + 4 > len(data):
            return None
        profile, words = struct.unpack_from("!HH", data, off)
        end = off + 4 + 4 * words
        if end > len(data):
            return None
        if profile == 0xBEDE:
            i = off + 4
            while i < end:
                b = data[i]
                if b == 0:  # padding
                    i += 1
                    continue
                eid, ln = b >> 4, (b & 0x0F) + 1
                if eid == 15 or i + 1 + ln > end:
                    break
                header["ext"][eid] = bytes(data[i + 1:i + 1 + ln])
                i += 1 + ln
        off = end
    end = len(data)
    if padding:
        if end <= off or data[-1] > end - off:
            return None
        end -= data[-1]
    return header, bytes(data[off:end])


class ReceiverStats:
    """One source's reception statistics (RFC 3550 appendix A.3 and A.8)."""

    MIN_SEQUENTIAL = 2
    MAX_DROPOUT = 3000
    MAX_MISORDER = 100
    SEQ_MOD = 1 << 16

    def __init__(self, ssrc, clock_rate):
        self.ssrc = ssrc
        self.clock_rate = clock_rate
        self.base_seq = None
        self.max_seq = 0
        self.cycles = 0
        self.bad_seq = self.SEQ_MOD + 1
        self.received = 0
        self.expected_prior = 0
        self.received_prior = 0
        self.transit = None
        self.jitter = 0.0
        self.last_sr = 0      # middle 32 bits of the last SR's NTP time
        self.last_sr_at = None  # arrival (s) of the last SR

    def update(self, seq, rtp_ts, arrival_s):
        """Counts one packet; False when it was refused as a jump."""
        if self.base_seq is None:
            self.base_seq = seq
            self.max_seq = seq
            self.bad_seq = self.SEQ_MOD + 1
        else:
            udelta = (seq - self.max_seq) % self.SEQ_MOD
            if udelta < self.MAX_DROPOUT:
                if seq < self.max_seq:
                    self.cycles += self.SEQ_MOD
                self.max_seq = seq
            elif udelta <= self.SEQ_MOD - self.MAX_MISORDER:
                if seq == self.bad_seq:
                    # Two in a row after a jump: the source restarted.
                    self.__init__(self.ssrc, self.clock_rate)
                    return self.update(seq, rtp_ts, arrival_s)
                self.bad_seq = (seq + 1) % self.SEQ_MOD
                return False
            # else: duplicate or reordered, counted below
        self.received += 1
        arrival = arrival_s * self.clock_rate
        transit = arrival - rtp_ts
        if self.transit is not None:
            d = abs(transit - self.transit)
            self.jitter += (d - self.jitter) / 16.0
        self.transit = transit
        return True

    def extended_max(self):
        return self.cycles + self.max_seq

    def expected(self):
        return self.extended_max() - self.base_seq + 1

    def lost(self):
        """Cumulative loss, clamped to the 24-bit signed field."""
        lost = self.expected() - self.received
        return max(-0x800000, min(0x7FFFFF, lost))

    def take_fraction_lost(self):
        expected = self.expected()
        expected_interval = expected - self.expected_prior
        self.expected_prior = expected
        received_interval = self.received - self.received_prior
        self.received_prior = self.received
        lost_interval = expected_interval - received_interval
        if expected_interval == 0 or lost_interval <= 0:
            return 0
        return (lost_interval << 8) // expected_interval

    def report_block(self, now_s):
        fraction = self.take_fraction_lost()
        lost = self.lost() & 0xFFFFFF
        dlsr = 0
        if self.last_sr_at is not None:
            dlsr = int((now_s - self.last_sr_at) * 65536) & 0xFFFFFFFF
        return struct.pack("!IB3sIIII", self.ssrc, fraction,
                           lost.to_bytes(3, "big"), self.extended_max()
                           & 0xFFFFFFFF, int(self.jitter) & 0xFFFFFFFF,
                           self.last_sr, dlsr)


def build_rr(sender_ssrc, blocks):
    """A receiver report carrying the given 24-byte report blocks."""
    body = struct.pack("!I", sender_ssrc) + b"".join(blocks)
    length = len(body) // 4
    return struct.pack("!BBH", 0x80 | len(blocks), RTCP_RR, length) + body


def build_pli(sender_ssrc, media_ssrc):
    return struct.pack("!BBHII", 0x81, RTCP_PSFB, 2, sender_ssrc, media_ssrc)


def build_nack(sender_ssrc, media_ssrc, missing):
    """Generic NACK for the missing sequence numbers (PID + bitmask)."""
    fci = b""
    pending = sorted(set(s % 65536 for s in missing))
    while pending:
        pid = pending.pop(0)
        blp = 0
        rest = []
        for s in pending:
            d = (s - pid) % 65536
            if 1 <= d <= 16:
                blp |= 1 << (d - 1)
            else:
                rest.append(s)
        pending = rest
        fci += struct.pack("!HH", pid, blp)
    length = 2 + len(fci) // 4
    return struct.pack("!BBHII", 0x81, RTCP_RTPFB, length, sender_ssrc,
                       media_ssrc) + fci


def build_twcc(sender_ssrc, media_ssrc, fb_count, arrivals):
    """Transport-wide feedback for {transport seq: arrival µs (None = lost)}
    covering base..max of the given sequence numbers, with run-length
    chunks and 250 µs deltas (one byte when 0..255 ticks, else two)."""
    seqs = sorted(arrivals)
    base = seqs[0]
    count = seqs[-1] - base + 1
    received = [arrivals.get(base + i) for i in range(count)]
    first = next(t for t in received if t is not None)
    ref = first // 64000  # 64 ms units
    prev = ref * 64000
    symbols = []
    deltas = b""
    for t in received:
        if t is None:
            symbols.append(0)
            continue
        ticks = (t - prev) // 250
        prev += ticks * 250
        if 0 <= ticks <= 255:
            symbols.append(1)
            deltas += struct.pack("!B", ticks)
        else:
            symbols.append(2)
            deltas += struct.pack("!h", max(-32768, min(32767, ticks)))
    chunks = b""
    i = 0
    while i < len(symbols):
        j = i
        while j < len(symbols) and symbols[j] == symbols[i] and j - i < 8191:
            j += 1
        chunks += struct.pack("!H", (symbols[i] << 13) | (j - i))
        i = j
    fci = struct.pack("!HHI", base & 0xFFFF, count,
                      ((ref & 0xFFFFFF) << 8) | (fb_count & 0xFF))
    fci += chunks + deltas
    while len(fci) % 4:
        fci += b"\x00"
    length = 2 + len(fci) // 4
    return struct.pack("!BBHII", 0x8F, RTCP_RTPFB, length, sender_ssrc,
                       media_ssrc) + fci


class H264Depacketizer:
    """RFC 6184 (packetization modes 0 and 1) to Annex B. Frames end at
    the marker bit; a frame with a lost fragment is dropped whole and
    counted, so that the caller can ask for a key frame."""

    START = b"\x00\x00\x00\x01"

    def __init__(self):
        self.frame = b""
        self.fu = None        # bytes of the fragmented unit so far
        self.broken = False
        self.last_seq = None
        self.frames = []      # complete Annex B access units
        self.stamps = []      # the RTP timestamp of each of them
        self.dropped = 0

    def push(self, seq, marker, payload, stamp=None):
        if self.last_seq is not None and seq != (self.last_seq + 1) % 65536:
            self.broken = True
        self.last_seq = seq
        if payload:
            self._unit(payload)
        if marker:
            if self.broken or self.fu is not None:
                self.dropped += 1
            elif self.frame:
                self.frames.append(self.frame)
                self.stamps.append(stamp)
            self.frame = b""
            self.fu = None
            self.broken = False

    def _unit(self, p):
        kind = p[0] & 0x1F
        if 1 <= kind <= 23:
            self.frame += self.START + p
        elif kind == 24:  # STAP-A
            i = 1
            while i + 2 <= len(p):
                n = struct.unpack_from("!H", p, i)[0]
                if n == 0 or i + 2 + n > len(p):
                    self.broken = True
                    return
                self.frame += self.START + p[i + 2:i + 2 + n]
                i += 2 + n
        elif kind == 28 and len(p) >= 2:  # FU-A
            start, end = p[1] & 0x80, p[1] & 0x40
            if start:
                self.fu = bytes([(p[0] & 0xE0) | (p[1] & 0x1F)]) + p[2:]
            elif self.fu is None:
                self.broken = True
                return
            else:
                self.fu += p[2:]
            if end and self.fu is not None:
                self.frame += self.START + self.fu
                self.fu = None
        else:
            self.broken = True


class Reorder:
    """Puts one SSRC's packets back in sequence-number order for the
    depacketizer: a packet ahead of a gap waits until the gap is filled (a
    retransmission) or until it has waited WAIT_US, when the gap is given
    up; copies of packets already passed on are dropped. A number that
    padding took is no gap once media has gone past it."""

    WAIT_US = 500000

    def __init__(self):
        self.next = None
        self.held = {}   # seq -> (marker, payload, arrival us)
        self.padding = set()

    def pad(self, seq):
        if self.next is not None and (seq - self.next) % 65536 < 32768:
            self.padding.add(seq)

    def push(self, seq, marker, payload, now_us):
        """The (seq, marker, payload) now in order."""
        if self.next is None:
            self.next = seq
        if (seq - self.next) % 65536 >= 32768 or seq in self.held:
            return []    # a late copy
        self.held[seq] = (marker, payload, now_us)
        return self.release(now_us)

    def missing(self):
        """Sequence numbers of the gaps now waited for."""
        if not self.held:
            return []
        last = max((s - self.next) % 65536 for s in self.held)
        return [(self.next + k) % 65536 for k in range(last)
                if (self.next + k) % 65536 not in self.held and
                (self.next + k) % 65536 not in self.padding]

    def release(self, now_us):
        out = []
        while self.held:
            if self.next in self.held:
                marker, payload, _ = self.held.pop(self.next)
                out.append((self.next, marker, payload))
                self.padding.discard(self.next)
                self.next = (self.next + 1) % 65536
                continue
            if self.next in self.padding:
                self.padding.discard(self.next)
                out.append((self.next, 0, b""))
                self.next = (self.next + 1) % 65536
                continue
            oldest = min(t for _, _, t in self.held.values())
            if now_us - oldest < self.WAIT_US:
                break
            # Given up: the depacketizer sees the gap.
            self.next = min(self.held, key=lambda s: (s - self.next) % 65536)
            self.padding = {p for p in self.padding
                            if (p - self.next) % 65536 < 32768}
        return out


class Receiver:
    """A receiving server's answers to one publisher's RTP: NACK for gaps
    (again every NACK_INTERVAL_US while one stays open) and PLI for a video
    frame that could not be completed; every 50 ms transport-wide feedback,
    every second receiver reports (tick). Video is depacketized in
    sequence-number order, so retransmissions fill their gaps."""

    TWCC_INTERVAL_US = 50000
    RR_INTERVAL_US = 1000000
    NACK_INTERVAL_US = 100000

    def __init__(self, video_pt, twcc_ext_id, sender_ssrc=0x5354414E):
        self.video_pt = video_pt
        self.twcc_ext_id = twcc_ext_id
        self.ssrc = sender_ssrc
        self.stats = {}
        self.depack = {}
        self.arrivals = {}
        self.last_tseq = None
        self.media_ssrc = 0
        self.fb_count = 0
        self.last_twcc_us = None
        self.last_rr_us = None
        self.nacks = 0
        self.plis = 0
        self.reorder = {}
        self.stamp_of = {}   # ssrc -> {seq: RTP timestamp} until depacketized
        self.last_nack_us = None
        # As a real receiver's replay window and jitter buffer: a sequence
        # number seen before on the SSRC is dropped, whatever it carries.
        self.seen = {}       # ssrc -> set of recent sequence numbers
        self.repeats = {}    # ssrc -> packets dropped as repeated numbers
        self.media = {}      # ssrc -> media packets taken (not padding)

    def feed(self, data, now_us):
        parsed = parse_rtp(data)
        if parsed is None:
            return []
        h, payload = parsed
        ssrc, seq = h["ssrc"], h["seq"]
        out = []
        video = h["pt"] == self.video_pt
        self._arrival(h, now_us)
        seen = self.seen.setdefault(ssrc, set())
        if seq in seen:
            self.repeats[ssrc] = self.repeats.get(ssrc, 0) + 1
            return out
        seen.add(seq)
        if len(seen) > 4096:
            # Keeps the numbers of the last half of the window behind seq.
            seen.intersection_update(
                {(seq - k) % 65536 for k in range(2048)})
        st = self.stats.get(ssrc)
        if st is None:
            st = self.stats[ssrc] = ReceiverStats(ssrc, 90000 if video
                                                  else 48000)
        prev = st.max_seq if st.base_seq is not None else None
        st.update(seq, h["ts"], now_us / 1e6)
        if not payload:
            # Padding alone (bandwidth probing) fills its number and counts
            # for loss, never for frames.
            if ssrc in self.reorder:
                self.reorder[ssrc].pad(seq)
            return out
        self.media[ssrc] = self.media.get(ssrc, 0) + 1
        if prev is not None:
            gap = (seq - prev) % 65536
            if 1 < gap < 100:
                out.append(build_nack(self.ssrc, ssrc,
                                      [(prev + k) % 65536
                                       for k in range(1, gap)]))
                self.nacks += 1
        if video:
            self.stamp_of.setdefault(ssrc, {})[seq] = h["ts"]
            r = self.reorder.setdefault(ssrc, Reorder())
            out += self._depacketize(
                ssrc, r.push(seq, h["marker"], payload, now_us))
        return out

    def _depacketize(self, ssrc, packets):
        d = self.depack.setdefault(ssrc, H264Depacketizer())
        dropped = d.dropped
        stamps = self.stamp_of.get(ssrc, {})
        for seq, marker, payload in packets:
            d.push(seq, marker, payload, stamps.pop(seq, None))
        if d.dropped > dropped:
            self.plis += 1
            return [build_pli(self.ssrc, ssrc)]
        return []

    def _arrival(self, h, now_us):
        ext = h["ext"].get(self.twcc_ext_id)
        if ext is not None and len(ext) == 2:
            t = struct.unpack("!H", ext)[0]
            if self.last_tseq is not None:
                t = self.last_tseq + ((t - self.last_tseq + 32768) % 65536
                                      - 32768)
            self.last_tseq = t if self.last_tseq is None else max(
                self.last_tseq, t)
            self.arrivals[t] = now_us
            self.media_ssrc = h["ssrc"]

    def tick(self, now_us, force_rr=False):
        out = []
        for ssrc, r in self.reorder.items():
            out += self._depacketize(ssrc, r.release(now_us))
        if self.last_nack_us is None or \
                now_us - self.last_nack_us >= self.NACK_INTERVAL_US:
            self.last_nack_us = now_us
            for ssrc, r in self.reorder.items():
                missing = r.missing()
                if missing:
                    out.append(build_nack(self.ssrc, ssrc, missing[:100]))
                    self.nacks += 1
        if self.arrivals and (self.last_twcc_us is None or
                              now_us - self.last_twcc_us >=
                              self.TWCC_INTERVAL_US):
            first = min(self.arrivals)
            arrivals = {t - first + (first & 0xFFFF): v
                        for t, v in self.arrivals.items()}
            out.append(build_twcc(self.ssrc, self.media_ssrc,
                                  self.fb_count, arrivals))
            self.fb_count += 1
            self.arrivals = {}
            self.last_twcc_us = now_us
        if self.stats and (force_rr or self.last_rr_us is None or
                           now_us - self.last_rr_us >= self.RR_INTERVAL_US):
            blocks = [s.report_block(now_us / 1e6)
                      for s in list(self.stats.values())[:31]]
            out.append(build_rr(self.ssrc, blocks))
            self.last_rr_us = now_us
        return out
