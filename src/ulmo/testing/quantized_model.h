// An exact integer model (Python ints, no overflow) of the 8-bit quantised
// kernels, written from their definitions independently of the C++: the
// fixed-point helpers, the logistic and softmax, the addition and the uint8
// convolutions. Tests prepend it to their PyOracle scripts.
#ifndef ULMO_TESTING_QUANTIZED_MODEL_H_
#define ULMO_TESTING_QUANTIZED_MODEL_H_

namespace Ulmo {
namespace testkit {

// Python source that a test script carries in front of its own code, so the script can call add,
// conv, logistic and softmax_row; the last two first need the constants from logistic_consts and
// softmax_consts. Real scales go through np.float32, then quantize splits them into a 31-bit
// mantissa and an exponent: 0.75 becomes 1610612736 and 0. sdhm multiplies by the mantissa with
// rounding and rdbpot rounds off right shifts. Python ints don't wrap, so 32-bit saturation
// happens just where sat or sdhm applies it. conv skips samples outside the picture, which adds
// the same as padding with the input zero point.
inline constexpr const char kQuantizedIntegerModel[] = R"PY(
# Exact integer model of the quantised kernels (Python ints: no overflow).
import math
import numpy as np

I32MAX = 2**31 - 1
I32MIN = -2**31


def sat(v):
    return max(I32MIN, min(I32MAX, v))


def sdhm(a, b):
    if a == I32MIN and b == I32MIN:
        return I32MAX
    v = a * b + ((1 << 30) if a * b >= 0 else 1 - (1 << 30))
    q = abs(v) >> 31
    return q if v >= 0 else -q


def rdbpot(x, e):
    if e <= 0:
        return x
    mask = (1 << e) - 1
    th = (mask >> 1) + (1 if x < 0 else 0)
    return (x >> e) + (1 if (x & mask) > th else 0)


def half_away(x):
    return int(math.copysign(math.floor(abs(x) + 0.5), x))


def quantize(x):
    if x == 0:
        return 0, 0
    q, e = math.frexp(x)
    m = half_away(q * 2.0**31)
    if m == 2**31:
        m, e = 2**30, e + 1
    return m, e


def exp_quarter(a):
    x = a + (1 << 28)
    x2 = sdhm(x, x)
    x3 = sdhm(x2, x)
    x4 = sdhm(x2, x2)
    t = rdbpot(sdhm(rdbpot(x4, 2) + x3, 715827883) + x2, 1)
    return 1895147668 + sdhm(1895147668, x + t)


FACTORS = [1672461947, 1302514674, 790015084, 290630308, 39332535, 720401, 242]


def exp_neg(a, ib):
    if a == 0:
        return I32MAX
    fb = 31 - ib
    quarter = 1 << (fb - 2)
    r = (a & (quarter - 1)) - quarter
    res = exp_quarter(r * (1 << ib))
    rem = r - a
    for k in range(7):
        if ib <= k - 2:
            break
        if (rem >> (fb - 2 + k)) & 1:
            res = sdhm(res, FACTORS[k])
    return res


def recip(a):
    s = a + I32MAX
    v = s + (1 if s >= 0 else -1)
    h = v // 2 if v >= 0 else -((-v) // 2)
    x = 1515870810 + sdhm(h, -1010580540)
    for _ in range(3):
        om = (1 << 29) - sdhm(h, x)
        x = x + sat(sdhm(x, om) * 4)
    return sat(x * 2)


def logistic_consts(scale):
    m, e = quantize(float(np.float32(scale)) * 2.0**27)
    radius = min(math.floor(15 * 2.0**27 / 2.0**e), I32MAX)
    return m, e, radius


def logistic(u, zp, radius, m, ls):
    x = u - zp
    if x < -radius:
        return 0
    if x > radius:
        return 255
    y = sdhm(sat(x << ls), m) if ls >= 0 else rdbpot(sdhm(x, m), -ls)
    if y == 0:
        v = 1 << 30
    else:
        r = recip(exp_neg(-abs(y), 4))
        v = r if y > 0 else I32MAX - r
    return min(rdbpot(v, 23), 255)


def softmax_consts(beta, scale):
    b = float(np.float32(scale)) * float(np.float32(beta)) * 2.0**26
    b = min(b, 2147483647.0)
    m, shift = quantize(b)
    diff_min = -min(math.floor(2080374784 / 2.0**shift), I32MAX)
    return m, shift, diff_min


def softmax_row(row, m, shift, diff_min):
    mx = max(row)
    def arg(d):
        return sdhm(d << shift, m) if shift >= 0 else rdbpot(sdhm(d, m), -shift)
    total = 0
    for v in row:
        d = v - mx
        if d >= diff_min:
            total += rdbpot(exp_neg(arg(d), 5), 12)
    if total >= 2**31:
        return [0] * len(row)
    z = 32 - total.bit_length()
    s = recip((total << z) - 2**31)
    out = []
    for v in row:
        d = v - mx
        if d < diff_min:
            out.append(0)
        else:
            out.append(max(0, min(255, rdbpot(sdhm(s, exp_neg(arg(d), 5)), 35 - z))))
    return out


def act_range(act, z, s):
    s = np.float32(s)
    def at(real):
        return z + half_away(float(np.float32(real) / s))
    if act == 3:
        return max(0, at(0)), min(255, at(6))
    if act == 2:
        return max(0, at(-1)), min(255, at(1))
    if act == 1:
        return max(0, at(0)), 255
    return 0, 255


def add(a, b, z0, s0, z1, s1, zo, so, act):
    s0, s1, so = (float(np.float32(v)) for v in (s0, s1, so))
    tm = 2 * max(s0, s1)
    m0, e0 = quantize(s0 / tm)
    m1, e1 = quantize(s1 / tm)
    mo, eo = quantize(tm / (2.0**20 * so))
    lo, hi = act_range(act, zo, so)
    out = np.empty_like(a)
    for i, (x, y) in enumerate(zip(a.tolist(), b.tolist())):
        p = rdbpot(sdhm((x - z0) << 20, m0), -e0)
        q = rdbpot(sdhm((y - z1) << 20, m1), -e1)
        t = sat((p + q) << max(0, eo))
        o = rdbpot(sdhm(t, mo), max(0, -eo)) + zo
        out[i] = min(max(o, lo), hi)
    return out


def requant(acc, m, ls, rs, zo, lo, hi):
    return min(max(rdbpot(sdhm(sat(sat(acc) << ls), m), rs) + zo, lo), hi)


def conv(x, w, bias, q, geo, depthwise, oh, ow):
    # x: (N, C, H, W) uint8; w: uint8 [ky*kx][ic][oc] or [ky*kx][C];
    # q: (zi, si, zw, sw, zo, so, act); geo: (kx, ky, sx, sy, dx, dy, mode)
    zi, si, zw, sw, zo, so, act = q
    kx, ky, sx, sy, dx, dy, mode = geo
    n, c, h, wd = x.shape
    M = float(np.float32(si)) * float(np.float32(sw)) / float(np.float32(so))
    m, e = quantize(M)
    if not depthwise and e < -31:
        m, e = 0, 0
    ls, rs = max(e, 0), -min(e, 0)
    lo, hi = act_range(act, zo, so)
    xi = x.astype(np.int64) - zi
    if depthwise:
        oc = c
        wi = w.astype(np.int64).reshape(ky * kx, c) - zw
        py = max(0, (ky + sy * (oh - 1) - h) // 2)
        px = max(0, (kx + sx * (ow - 1) - wd) // 2)
    else:
        oc = w.size // (ky * kx * c)
        weff = np.where(w == 0, 1, w).astype(np.int64)
        wi = weff.reshape(ky * kx, c, oc) - zw
        tx = kx + sx * (ow - 1) - wd
        ty = ky + sy * (oh - 1) - h
        def trunc2(t):
            t = t + 1 if mode == 1 else t
            return int(t / 2) if t >= 0 else -((-t) // 2)
        px, py = trunc2(tx), trunc2(ty)
    out = np.zeros((n, oc, oh, ow), np.uint8)
    for b in range(n):
        for oy in range(oh):
            for ox in range(ow):
                acc = np.zeros(oc, np.int64)
                for j in range(ky):
                    iy = oy * sy - py + j * dy
                    if iy < 0 or iy >= h:
                        continue
                    for i in range(kx):
                        ix = ox * sx - px + i * dx
                        if ix < 0 or ix >= wd:
                            continue
                        v = xi[b, :, iy, ix]
                        if depthwise:
                            acc += v * wi[j * kx + i]
                        else:
                            acc += v @ wi[j * kx + i]
                for o in range(oc):
                    out[b, o, oy, ox] = requant(int(bias[o]) + int(acc[o]), m, ls, rs, zo, lo, hi)
    return out
)PY";

}  // namespace testkit
}  // namespace Ulmo

#endif  // ULMO_TESTING_QUANTIZED_MODEL_H_
