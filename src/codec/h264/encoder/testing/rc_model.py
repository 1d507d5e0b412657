#!/usr/bin/env python3
"""An independent model of the encoder's rate control in unbounded integers.

Reads the trace the rate-control test writes (scenario set-up, each frame's
inputs and macroblock bits, the QPs the encoder chose and its state after
the frame), redoes every decision here and reports the first difference.
Integer division truncates toward zero; round(a / b) is (a + b / 2) / b;
clip tests its low bound first. Single precision is kept where the encoder
works in it.
"""
import math
import struct
import sys

WEIGHTS = [
    [[2000], [1200, 800], [800, 600, 300], [500, 300, 250, 175]],
    [[2000], [1600, 400], [1200, 400, 200], [500, 300, 250, 175]],
]
WEIGHTS_ALT = [
    [[2000], [1600, 400], [1120, 400, 240], [550, 300, 245, 165]],
    [[2000], [1200, 800], [1200, 400, 200], [500, 300, 250, 175]],
]
BPP = [[0.5, 0.75, 1.0], [0.2, 0.3, 0.4], [0.05, 0.09, 0.13], [0.03, 0.06, 0.1]]
FIRST_QP = [[28, 26, 24, 22], [30, 28, 26, 24], [32, 30, 28, 26],
            [34, 32, 30, 28]]
QP_UPPER = [37, 36, 35, 34]
QP_LOWER = [25, 24, 23, 22]
I32_MIN, I32_MAX = -(1 << 31), (1 << 31) - 1


def f32(x):
    return struct.unpack('f', struct.pack('f', x))[0]


def clipf(x, lo, hi):
    """Single-precision clip, low bound first."""
    return f32(lo) if x < lo else f32(hi) if x > hi else f32(x)


def shift_qp(qp, off):
    """int((qp x 100 - off x 100 + 50) / 100) in single precision."""
    v = f32(f32(f32(f32(qp * 100.0) - f32(off * 100.0)) + 50.0) / 100.0)
    return int(v)


def div(a, b):
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b >= 0) else -q


def rnd(a, b):
    return div(a + div(b, 2), b)


def clip(x, lo, hi):
    if x < lo:
        return lo
    if x > hi:
        return hi
    return x


def first_intra_qp(deviation, bits):
    """A first intra picture's QP for about `bits`: a tenth of a bit per unit
    of deviation at QP 24, halved every 12 QP up; 51 when either is 0."""
    if deviation <= 0 or bits <= 0:
        return 51
    qp = 24.0 + 12.0 * math.log2(0.1 * deviation / bits)
    return clip(int(math.floor(qp + 0.5)) if qp >= 0 else 0, 0, 51)


def sat(x):
    return clip(x, I32_MIN, I32_MAX)


def qstep(qp):
    qp = clip(qp, 0, 51)
    return int(100.0 * 2.0 ** ((qp - 4) / 6.0) + 0.5)


def qp_of(step):
    if step < 64:
        return 0
    ratio = f32(f32(float(step)) / f32(100.0))
    return int(6.0 * math.log(ratio) / math.log(2.0) + 4.0 + 0.5)


class Tl:
    def __init__(self):
        self.min_bits = self.max_bits = self.w = self.w_alt = 0
        self.lin = self.frames = self.mean = 0
        self.tl_min = self.tl_max = 0


class Model:
    def __init__(self, f):
        (self.w, self.h, self.B, self.M, self.s, self.mode, self.v, self.tlw,
         self.fast, self.skip, self.nudges, self.second, self.wide,
         self.padding, self.min_qp, self.max_qp, self.qpdiff,
         self.mbs_per_gom) = f
        self.H = self.s
        self.f = None
        self.mbs = (self.w >> 4) * (self.h >> 4)
        self.tl = [Tl() for _ in range(self.H + 1)]
        self.tl_of = [0] * 8
        v = self.v
        self.skip_qp = 24 if self.w < 496 else 31
        self.up, self.down = 5 - v // 50, 3 - v // 100
        self.bits_left = self.frame_bits = self.max_frame_bits = 0
        self.target = self.level = self.idr_count = 0
        self.icmplx = self.icmplx_mean = self.imb_count = 0
        self.weights_left = self.dq_bits = self.avg_qp = 0
        self.min_fqp = self.max_fqp = 0
        self.idx = self.gop_idx = self.gops = self.gop_size = 0
        self.qstep = self.last_qp = self.idr_qp = 0
        self.full = self.win0 = self.pad_full = self.pad_size = 0
        self.skips = 0
        self.skip_flag = 0
        self.qp = 0
        self.mb_x100 = 0
        self.prev_B = 0
        self.prev_f = 0.0
        self.buf_size = self.pad_buf = 0
        self.continual = 0
        self.win1 = self.pred = 0
        self.overrun = [0, 0]
        self.win_on = self.shift_on = False
        self.win_start = self.win_last = self.int0 = self.int1 = 0
        # Adaptive quantisation of the next picture: (average delta, MB-tree
        # average, delta map, MB-tree map), or None.
        self.aq = None

    def windows(self, t):
        if not self.win_on:
            self.win_start = self.win_last = t
            self.win_on = True
            self.overrun = [0, 0]
            self.full = self.win0 = self.win1 = 0
        else:
            self.win_last = t
        self.int0 = self.win_last - self.win_start
        if self.int0 >= 2500 and not self.shift_on:
            self.shift_on = True
            self.overrun[0] = int(self.win1 > 0 and self.win1 != self.win0)
            self.win1 = 0
        self.int1 = self.int0 - 2500 if self.int0 > 2499 else self.int0 + 2500
        if self.int0 > 4999 or self.int0 == 0:
            self.win_start = self.win_last
            self.int0 = 0
            self.shift_on = False
            self.overrun[1] = int(self.win0 > 0)
            self.win0 = 0

    def max_check(self):
        if not self.skip:
            return
        q = self.full if self.frame_bits == 0 else rnd(self.full,
                                                        self.frame_bits)
        pt = (q + 1) >> 1
        r = self.win0 if self.max_frame_bits == 0 else rnd(
            self.win0, self.max_frame_bits)
        pm = (r + 1) >> 1 if r > 0 else 0
        a0 = div((5000 - self.int0) * self.M + 500, 1000)
        a1 = div((5000 - self.int1) * self.M + 500, 1000)
        self.skip_flag = int(
            (self.continual <= pt and self.full > self.buf_size) or
            (self.continual <= pm and self.int0 > 2500 and
             self.pred + self.win0 > a0) or
            (self.int0 > 2500 and self.overrun[0] and
             self.max_frame_bits - a0 + self.win0 + self.pred > 0) or
            (self.int1 > 2500 and self.overrun[1] and
             self.max_frame_bits - a1 + self.win1 + self.pred > 0))

    def judge(self):
        if not self.skip_flag and self.M != 0 and self.mode in (0, 1):
            self.max_check()
        if not self.skip_flag:
            return False
        self.skip_flag = 0
        self.continual += 1
        return True

    def trace(self):
        self.pred = self.dq_bits if self.pred == 0 else \
            int(0.5 * self.dq_bits + 0.5 * self.pred)

    def weights(self):
        s = self.s
        for n in range(self.H + 1):
            t = self.tl[n]
            t.w_alt = WEIGHTS_ALT[self.tlw][s][n]
            t.w = WEIGHTS[self.tlw][s][n]
            t.tl_min = clip(self.min_qp + 2 * n, 0, 51)
            t.tl_max = clip(self.max_qp + 2 * n, t.tl_min, 51)
        gop = 1 << s
        for k in range(0, 8, gop):
            self.tl_of[k] = 0
            for i in range(1, s + 1):
                step = 1 << (s - i)
                for j in range(k + step, k + gop, 2 * step):
                    self.tl_of[j] = i
        self.gop_size = gop
        self.gops = 8 >> s

    def apply(self):
        f = self.f if self.f > 0 else 1.0
        b = int((self.B + 0.5 * f) / f)
        for t in self.tl:
            x = t.w * (b << self.s)
            t.min_bits = div(x * (100 - div(100 - self.v, 2)) + 100000,
                             200000)
            t.max_bits = div(x * 150 + 100000, 200000)
        self.buf_size = rnd(self.B * 50, 100)
        self.pad_buf = rnd(self.B * 50, 100)
        old = self.frame_bits
        if old >= 2:
            self.bits_left = div(self.bits_left * b + div(old, 2), old)
        self.frame_bits = b
        self.max_frame_bits = int((self.M + 0.5 * f) / f)

    def restart(self):
        self.bits_left = self.frame_bits * 8
        self.weights_left = self.gops * 2000
        self.idx = self.gop_idx = 0

    def reset(self):
        self.icmplx = self.imb_count = self.icmplx_mean = 0
        for t in self.tl:
            t.lin = t.frames = t.mean = 0
        self.pad_full = self.bits_left = self.frame_bits = self.full = 0
        self.win0 = 0
        self.prev_B, self.prev_f = self.B, self.f
        self.weights()
        self.apply()
        self.restart()

    def frame_target(self, intra, tid):
        self.level = 0
        t = self.tl[tid]
        w = t.w_alt if self.second else t.w
        if self.H == 2 and self.nudges:
            w += {1: -150, 5: -150, 3: 150, 7: 150}.get(self.idx, 0)
            w += {4: -100, 0: 100}.get(self.idx, 0)
        if intra:
            self.target = self.frame_bits * 4
            if self.bits_left < 0 and self.fast:
                self.level = 2
        else:
            if self.weights_left <= w:
                tg = self.bits_left
            else:
                tg = rnd(self.bits_left * w, self.weights_left)
            if tg <= 0 and self.mode == 1 and not self.skip:
                self.level = 2
            self.target = clip(tg, t.min_bits, t.max_bits)
        self.weights_left -= w

    def ratio(self, c, mean):
        return clip(c * 100 if mean == 0 else rnd(c * 100, mean), 80, 120)

    def model_step(self, x):
        return x if self.target == 0 else rnd(x, self.target * 100)

    def idr_qp_decide(self, tid, c):
        bpp = 0.1
        if self.f > 0.000001:
            a = f32(f32(self.f) * f32(float(self.w)))
            bpp = f32(f32(float(self.B)) / f32(f32(float(self.h)) * a))
        area = self.w * self.h
        A = 0 if area <= 28800 else 1 if area <= 115200 else 2 \
            if area <= 460800 else 3
        P = 3
        for i in range(3):
            if f32(BPP[A][i]) >= bpp:
                P = i
                break
        lo = clip(QP_LOWER[P], self.min_qp, self.max_qp)
        hi = clip(QP_UPPER[P], self.min_qp, self.max_qp)
        if self.idr_count == 0:
            qp = FIRST_QP[A][P]
            cheap = first_intra_qp(c, div(self.target, 2))
            if cheap < qp:
                qp, lo = cheap, self.min_qp
        else:
            if self.mbs != self.imb_count:
                self.icmplx = div(self.icmplx * self.mbs, self.imb_count)
            r = self.ratio(c, self.icmplx_mean)
            self.qstep = self.model_step(r * self.icmplx)
            qp = qp_of(self.qstep)
        if self.fast:
            lo, hi = self.tl[tid].tl_min, self.tl[tid].tl_max
            if self.bits_left < 0:
                qp = max(qp, self.avg_qp)
        elif self.aq:
            qp = shift_qp(qp, self.aq[0])
        qp = clip(qp, lo, hi)
        self.idr_qp = self.qp = self.last_qp = qp
        self.qstep = qstep(qp)
        d = self.qpdiff if self.fast else 3
        self.min_fqp = clip(qp - d, lo, hi)
        self.max_fqp = clip(qp + d, lo, hi)

    def p_qp_decide(self, tid, c):
        t = self.tl[tid]
        p = self.tl_of[self.idx - 1 if self.idx > 0 else 7]
        step = tid - p + (1 if tid != 0 and p == 0 else 0) - \
            (1 if tid == 0 and p > 0 else 0)
        asked = False
        if t.frames == 0:
            base, step = self.idr_qp, 0
        elif self.level == 2:
            base = self.last_qp + 3
        elif self.fast:
            base = self.last_qp
        else:
            self.qstep = self.model_step(t.lin * self.ratio(c, t.mean))
            base = qp_of(self.qstep)
            asked = True
        down = self.qpdiff if self.fast else self.down
        up = self.qpdiff if self.fast else self.up
        self.min_fqp = clip(self.last_qp - down + step, t.tl_min, t.tl_max)
        self.max_fqp = clip(self.last_qp + step + up, t.tl_min, t.tl_max)
        qp = clip(base, self.min_fqp, self.max_fqp)
        if self.aq:
            qp = self.p_qp_aq(tid, qp, asked and base < t.tl_min)
        self.qstep = qstep(qp)
        self.last_qp = self.qp = qp

    def p_qp_aq(self, tid, qp, asked_below=False):
        t = self.tl[tid]
        ad, am, dmap, mmap = self.aq
        n = min(self.imb_count, len(dmap))
        if mmap:
            if len(self.tl) > 1 and tid == len(self.tl) - 1:
                for k in range(min(self.imb_count, len(mmap))):
                    mmap[k] = 0.0
                o = 0.0
            else:
                o = am
            self.min_fqp = int(clipf(f32(self.min_fqp - o), t.tl_min,
                                     t.tl_max))
            self.max_fqp = int(clipf(f32(self.max_fqp - o), t.tl_min,
                                     t.tl_max))
            qp = shift_qp(qp, o)
        if self.fast:
            return qp
        if f32(qp - ad) > t.tl_max:
            for k in range(n):
                dmap[k] = 0.0
            return qp
        # On the layer's floor with the rate asking for less, the deltas
        # would only lift the average: dropped.
        if asked_below and qp <= t.tl_min:
            for k in range(n):
                dmap[k] = 0.0
            return qp
        self.min_fqp = int(clipf(f32(self.min_fqp + ad), t.tl_min, t.tl_max))
        self.max_fqp = int(clipf(f32(self.max_fqp - ad), t.tl_min, t.tl_max))
        return int(clipf(float(shift_qp(qp, ad)), self.min_fqp, self.max_fqp))

    def mb_qp_aq(self, tid, mb, s):
        t = self.tl[tid]
        _, _, dmap, mmap = self.aq
        d = dmap[mb]
        if mmap:
            m = mmap[mb]
            lo = int(clipf(f32(self.min_fqp + m), t.tl_min, t.tl_max))
            hi = clipf(f32(self.max_fqp + m), t.tl_min, t.tl_max)
            q = f32(f32(s + d) + m)
            qp = float(lo) if lo > q else min(float(int(hi)), q)
        else:
            qp = clipf(f32(s + d), self.min_fqp, self.max_fqp)
        return int(qp)

    def picture_init(self, intra, tid, c, B, f):
        self.B = B
        if self.f is None:
            self.f = f
        self.f = f
        self.continual = 0
        if intra and self.idr_count == 0:
            self.reset()
        if self.B != self.prev_B or abs(self.prev_f - self.f) > 0.000001:
            self.prev_B, self.prev_f = self.B, self.f
            self.apply()
        if tid == 0:
            if self.gop_idx == self.gops or (intra and not self.fast):
                left = self.bits_left
                self.restart()
                # Without skipping the balance of the last VGOP carries
                # over, up to a quarter of a budget either way.
                if not self.skip and not intra:
                    cap = int(self.bits_left / 4)
                    self.bits_left += max(-cap, min(cap, left))
            self.gop_idx += 1
        self.frame_target(intra, tid)
        self.gom_on = self.fast if (intra and self.mode == 1) else 1
        if intra:
            self.idr_qp_decide(tid, c)
        else:
            self.p_qp_decide(tid, c)
        self.mb_x100 = rnd(self.target * 100, self.mbs)

    def code_slice(self, bits, tid=0, coded_qps=None):
        """The macroblock loop of one slice covering the picture."""
        qps = []
        slice_target = rnd(self.mbs * self.mb_x100, 100)
        end = self.mbs - 1
        slice_qp, gom_idx, slice_bits, gom_bits, gom_target = \
            self.qp, 0, 0, 0, 0
        last = self.qp
        total = count = 0
        pic = 0.0  # the counted QPs before their MB-tree offsets
        for mb in range(self.mbs):
            if not self.gom_on:
                qp = self.qp
            else:
                if mb % self.mbs_per_gom == 0:
                    if mb != 0:
                        gom_idx += 1
                        left = slice_target - slice_bits
                        if left <= 0:
                            slice_qp += 8 if self.fast else 2
                        else:
                            d = left + gom_bits - gom_target
                            if d <= 0:
                                slice_qp -= 2
                            else:
                                r = div(left * 10000, d + 1)
                                if r <= 8408:
                                    slice_qp += 2
                                elif r <= 9438:
                                    slice_qp += 1
                                elif r >= 10601 and not (
                                        self.fast and self.level == 2):
                                    slice_qp -= 1
                        slice_qp = clip(slice_qp, self.min_fqp, self.max_fqp)
                        gom_bits = 0
                    left = slice_target - slice_bits
                    if left <= 0:
                        gom_target = 0
                    else:
                        g = div(end, self.mbs_per_gom)
                        gom_target = left if g <= gom_idx else \
                            rnd(left, g - gom_idx)
                if self.fast:
                    qp = last + clip(slice_qp - last, -26, 25)
                elif self.aq:
                    qp = self.mb_qp_aq(tid, mb, slice_qp)
                else:
                    qp = slice_qp
            b = bits[mb]
            slice_bits += b
            gom_bits += b
            if b > 0 or (b >= 0 and self.aq and not self.fast):
                total += coded_qps[mb] if coded_qps else qp
                count += 1
                if self.gom_on and not self.fast and self.aq and self.aq[3]:
                    pic = f32(pic + clipf(f32(slice_qp + self.aq[2][mb]),
                                          self.min_fqp, self.max_fqp))
            last = qp
            qps.append(qp)
        return qps, total, count, pic

    def update(self, intra, tid, c, total, count, nbytes, pic=0.0):
        n = nbytes * 8
        if not intra or self.fast:
            self.avg_qp = div(total * 100 + count * 50, count * 100) \
                if count > 0 else self.qp
            # With MB-tree the window and the model follow the QP the
            # picture was decided at, before the offsets.
            self.last_qp = int(math.floor(pic / count + 0.5)) \
                if count > 0 and pic != 0.0 else self.avg_qp
        else:
            self.avg_qp = self.last_qp = self.qp
        self.dq_bits = n
        x = qstep(self.last_qp) * n
        if not intra:
            t = self.tl[tid]
            if t.frames > 0:
                t.lin = div(t.lin * 80 + x * 20 + 50, 100)
                t.mean = div(t.mean * 80 + c * 20 + 50, 100)
            else:
                t.lin, t.mean = x, c
            t.frames = min(t.frames + 1, 255)
        else:
            if self.idr_count > 0:
                self.icmplx = div(self.icmplx * 80 + x * 20 + 50, 100)
                self.icmplx_mean = div(self.icmplx_mean * 80 + c * 20 + 50,
                                       100)
            else:
                self.icmplx, self.icmplx_mean = x, c
            self.imb_count = self.mbs
            self.idr_count = min(self.idr_count + 1, 255)
        self.bits_left -= self.dq_bits
        if self.skip:
            self.full = max(0, self.full + self.dq_bits - self.frame_bits)
            self.win0 += self.dq_bits - self.max_frame_bits
            self.win1 += self.dq_bits - self.max_frame_bits
            need = sum(self.tl[self.tl_of[k]].min_bits
                       for k in range(self.idx + 1, 8))
            inc = (need - self.bits_left) * 100 / (self.frame_bits * 8) - 5
            if (self.full > self.buf_size and self.avg_qp > self.skip_qp) \
                    or inc > self.v:
                self.skip_flag = 1
        if self.padding:
            v = self.dq_bits - self.frame_bits + self.pad_full
            if v < div(50 - 5 * self.pad_buf, 100):
                self.pad_full = 0
                self.pad_size = (-v) >> 3
            else:
                self.pad_full = v
                self.pad_size = 0
        self.idx += 1

    def skipped(self):
        self.full -= self.frame_bits
        self.win0 -= self.max_frame_bits
        self.win1 -= self.max_frame_bits
        self.full = max(0, self.full)
        self.bits_left += self.frame_bits
        self.skips += 1

    def state(self):
        s = [self.bits_left, self.frame_bits, self.max_frame_bits,
             self.target, self.level, self.idr_count, self.icmplx,
             self.icmplx_mean, self.weights_left, self.dq_bits, self.avg_qp,
             self.min_fqp, self.max_fqp, self.idx, self.gop_idx, self.qstep,
             self.last_qp, self.idr_qp, self.full, self.win0, self.pad_full,
             self.pad_size, self.skips, self.skip_flag, self.qp, self.mb_x100,
             self.win1, self.overrun[0], self.overrun[1], self.pred,
             self.int0, self.int1, self.continual]
        for t in self.tl:
            s += [t.min_bits, t.max_bits, t.lin, t.mean, t.frames]
        return s


NAMES = ('bits_left frame_bits max_frame_bits target level idr_count '
         'intra_cmplx intra_mean weights_left dq_bits avg_qp min_frame_qp '
         'max_frame_qp idx gop_idx qstep last_qp idr_qp fullness window0 '
         'pad_fullness pad_size skips skip_flag qp mb_bits_x100 window1 '
         'overrun0 overrun1 pred_bits interval0 interval1 continual').split()


def main():
    lines = open(sys.argv[1]).read().split('\n')
    model = None
    frames = 0
    pending = None
    i = 0
    while i < len(lines):
        parts = lines[i].split()
        i += 1
        if not parts:
            continue
        tag, vals = parts[0], parts[1:]
        if tag == 'S':
            model = Model([int(v) for v in vals])
            scenario = lines[i - 1]
        elif tag == 'T':
            model.windows(int(vals[0]))
            k = i
            while lines[k].startswith('A '):
                k += 1
            nxt = lines[k].split()
            intra = nxt[0] == 'F' and nxt[1] == '2'
            skip = (not intra) and model.judge()
            if skip != (nxt[0] == 'K'):
                print('%s frame %d: skipped %d, model %d' %
                      (scenario, frames, nxt[0] == 'K', skip))
                return 1
        elif tag == 'K':
            model.skipped()
            pending = None
        elif tag == 'A':
            # Hexadecimal floats: the averages, the map lengths, the maps.
            ad, am = float.fromhex(vals[0]), float.fromhex(vals[1])
            nd, nm = int(vals[2]), int(vals[3])
            maps = [float.fromhex(v) for v in vals[4:]]
            model.aq = (ad, am, maps[:nd], maps[nd:nd + nm])
        elif tag == 'F':
            kind, tid, c, B = (int(v) for v in vals[:4])
            f = f32(float(vals[4]))
            intra = kind == 2
            model.picture_init(intra, tid, c, B, f)
            bits = [int(v) for v in lines[i].split()[1:]]
            theirs = [int(v) for v in lines[i + 1].split()[1:]]
            i += 2
            # A whole encoder counts the picture's output bytes (start codes
            # and emulation prevention included), given on a line of its own.
            coded = (sum(bits) + 7) // 8
            if i < len(lines) and lines[i].startswith('B '):
                coded = int(lines[i].split()[1])
                i += 1
            # The QPs the macroblocks were coded at, where given: one without
            # a QP delta keeps the one before.
            coded_qps = None
            if i < len(lines) and lines[i].startswith('E'):
                coded_qps = [int(v) for v in lines[i].split()[1:]]
                i += 1
            qps, total, count, pic = model.code_slice(bits, tid, coded_qps)
            model.aq = None
            if qps != theirs:
                k = next(j for j in range(len(qps)) if qps[j] != theirs[j])
                print('%s frame %d: macroblock %d QP %d, model %d' %
                      (scenario, frames, k, theirs[k], qps[k]))
                return 1
            model.update(intra, tid, c, total, count, coded, pic)
            model.trace()
            model.pad_size_out = model.pad_size
            pending = True
        elif tag == 'R':
            ours = model.state()
            theirs = [int(v) for v in vals]
            if pending:
                model.pad_size = 0
            if ours != theirs:
                names = NAMES + ['tl%d.%s' % (n, x)
                                 for n in range(len(model.tl))
                                 for x in ('min', 'max', 'lin', 'mean',
                                           'frames')]
                diff = ['%s %d model %d' % (names[j], theirs[j], ours[j])
                        for j in range(len(ours)) if ours[j] != theirs[j]]
                print('%s frame %d: %s' % (scenario, frames, ', '.join(diff)))
                return 1
            frames += 1
    print('agree on %d frames' % frames)
    return 0


if __name__ == '__main__':
    sys.exit(main())
