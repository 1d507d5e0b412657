#!/usr/bin/env python3
"""Golden vectors for the 16-bit fixed-point kernels, from Python integers.

Written from the formulas alone (no code shared with the C++ kernels): every
sum wraps where the format says 32 or 16 bits, shifts are Python's exact
floor shifts, divisions truncate toward zero. Prints one case a line:

  <kernel> <key>=<value> ...

where a tensor is "e0/e1/e2:v,v,..." (extents, then values), a list is
"v,v,...", and `ret` / `expect` are the return code and the output tensor's
values after the call (the untouched sentinel when the call is refused).

  fixed_golden.py SEED CASES_PER_KERNEL [full]

"full" also walks every width 1..17 for each convolution kernel.
"""

import math
import random
import struct
import sys

SENTINEL = 12345


def wrap32(v):
    v &= 0xFFFFFFFF
    return v - (1 << 32) if v >= 1 << 31 else v


def low16(v):
    v &= 0xFFFF
    return v - (1 << 16) if v >= 1 << 15 else v


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def tdiv(a, b):
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b >= 0) else -q


def requant32(s32, s):
    """A 32-bit sum carrying s more fraction bits brought down."""
    if s > 0:
        return wrap32(s32 + (1 << (s - 1))) >> s
    if s == 0:
        return s32
    return wrap32(s32 << -s)


def requant64(v, s):
    if s > 0:
        return (v + (1 << (s - 1))) >> s
    if s == 0:
        return v
    return v << -s


def bits_ok(*bits):
    return all(0 <= b <= 15 for b in bits)


# ---- kernels (each returns (ret, output values)) ----


def conv(kind, inp, in_ext, w, p, bits, out_ext, prefill):
    """kind: general, depthwise, pointwise. p: in, out, kw, kh, sx, sy, px,
    py, dx, dy."""
    cin, cout, kw, kh, sx, sy, px, py, dx, dy = p
    wo, ho, co = out_ext
    wi, hi, ci = in_ext
    ob, ib, wb = bits
    if not bits_ok(ob, ib, wb):
        return 1, prefill
    if cout != co or cin != ci or kw < 0 or kh < 0 or min(sx, sy, dx, dy) < 1:
        return 1, prefill
    if kind == "depthwise":
        need = cout * kw * kh
    else:
        need = cout * cin * kw * kh
    if len(w) < need:
        return 1, prefill
    if kind == "depthwise" and cin != cout:
        return 1, prefill
    s = ib + wb - ob
    out = list(prefill) if kind == "depthwise" else [0] * (wo * ho * co)

    def window(plane, k, y, x):
        acc = 0
        for ky in range(kh):
            iy = y * sy - py + ky * dy
            if iy < 0 or iy >= hi:
                continue
            for kx in range(kw):
                ix = x * sx - px + kx * dx
                if ix < 0 or ix >= wi:
                    continue
                acc += inp[plane * wi * hi + iy * wi + ix] * w[k + ky * kw + kx]
        return wrap32(acc)

    for o in range(co):
        for y in range(ho):
            for x in range(wo):
                if kind == "depthwise":
                    t = requant32(window(o, o * kw * kh, y, x), s)
                    out[o * wo * ho + y * wo + x] = low16(t)
                    continue
                v = 0
                for c in range(ci):
                    v += requant32(window(c, (o * ci + c) * kw * kh, y, x), s)
                out[o * wo * ho + y * wo + x] = low16(v)
    return 0, out


def epilogue(act, x, bias, f, wf):
    """In place over planes of x; bias one value per plane."""
    if not bits_ok(f, wf):
        return 1, x
    plane = len(x) // len(bias)
    out = []
    for i, v in enumerate(x):
        b = bias[i // plane]
        if wf < f:
            d = v + (b << (f - wf))
        else:
            q = wf - f
            h = (1 << (q - 1)) if q >= 1 else 0
            d = ((v << q) + b + h) >> q
        if act == "none":
            y = d
        elif act == "relu":
            y = d if d > 0 else 0
        elif act == "relu6":
            six = min(6 << f, 32767)
            y = 0 if d < 0 else min(d, six)
        else:
            one = 1 << f
            c = min(max(d + 3 * one, 0), 6 * one)
            prod = (c * d + (one >> 1)) >> f
            y = (prod * 5461 + 16384) >> 15
        out.append(low16(y))
    return 0, out


def bias_add(x, b, ob, ib, cb, per_channel_planes):
    if not bits_ok(ob, ib, cb):
        return 1, None
    m = max(ib, cb)
    out = []
    plane = len(x) // len(b) if per_channel_planes else 1
    for i, v in enumerate(x):
        bv = b[i // plane] if per_channel_planes else b[i]
        s = wrap32((v << (m - ib)) + (bv << (m - cb)))
        out.append(low16(requant32(s, m - ob)))
    return 0, out


def bn1d(x, params, ob, ib, gb, bb, mb, vb, eps):
    if not bits_ok(ob, ib, gb, bb, mb, vb):
        return 1, None
    n = len(x)
    sec = len(params) // 4
    if sec < n:
        return 1, None
    gamma, beta = params[0:sec], params[sec:2 * sec]
    mean, var = params[2 * sec:3 * sec], params[3 * sec:4 * sec]
    eps_f = int(math.ldexp(1.0, 2 * vb) * eps)
    wide = ib < mb
    p = gb + (mb if wide else ib) - vb
    out = []
    for i in range(n):
        arg = (var[i] << vb) + eps_f
        if wide:
            d = (x[i] << (mb - ib)) - mean[i]
            root = math.sqrt(arg) if arg >= 0 else float("nan")
        else:
            d = x[i] - (mean[i] << (ib - mb))
            root = f32(math.sqrt(f32(float(arg)))) if arg >= 0 else float("nan")
        den = int(root) if root >= 1.0 else 1
        q = tdiv(d * gamma[i], den) + requant64(beta[i], bb - p)
        fs = p - ob
        out.append(low16(q >> fs if fs >= 0 else q << -fs))
    return 0, out


def affine(inp, in_ext, theta, ob, ib, tb, out_ext):
    wi, hi, ci = in_ext
    wo, ho, co = out_ext
    if not bits_ok(ob, ib, tb) or len(theta) != 6:
        return 1, None
    if wo < 1 or ho < 1 or co > ci:
        return 1, None
    one = 1 << tb
    half = one >> 1
    stx, sty = one // wo, one // ho

    def r(a, b):
        return (a * b + half) >> tb

    shift = ib + tb - ob
    out = []
    for c in range(max(1, co)):
        def at(px, py):
            if 0 <= px < wi and 0 <= py < hi:
                return inp[c * wi * hi + py * wi + px]
            return 0

        for y in range(ho):
            yn = (2 * y + 1) * sty - one
            for x in range(wo):
                xn = (2 * x + 1) * stx - one
                gx = theta[2] + r(theta[0], xn) + r(theta[1], yn)
                gy = theta[5] + r(theta[3], xn) + r(theta[4], yn)
                sxp = ((gx >> 1) + half) * wi - half
                syp = ((gy >> 1) + half) * hi - half
                x0, y0 = sxp >> tb, syp >> tb
                fx, fy = sxp - x0 * one, syp - y0 * one
                gx0, gy0 = one - fx, one - fy
                acc = wrap32(at(x0, y0) * r(gx0, gy0) +
                             at(x0 + 1, y0) * r(fx, gy0) +
                             at(x0, y0 + 1) * r(gx0, fy) +
                             at(x0 + 1, y0 + 1) * r(fx, fy))
                v = acc + half
                out.append(low16(v >> shift if shift >= 0 else v << -shift))
    return 0, out


def linear(x, rows, nin, w, nout, has_bias, ob, ib, wb):
    if not bits_ok(ob, ib, wb):
        return 1, None
    if len(w) < nout * nin + (nout if has_bias else 0):
        return 1, None
    s = ib + wb - ob
    out = []
    for r_ in range(rows):
        for i in range(nout):
            v = 0
            for j in range(nin):
                v += requant32(x[r_ * nin + j] * w[i * nin + j], s)
            if has_bias:
                b = w[nout * nin + i]
                v += b << (ob - wb) if ob > wb else b >> (wb - ob)
            out.append(low16(v))
    return 0, out


def avg_pool(x, in_ext, k, ob, ib):
    wi, hi, c = in_ext
    if not bits_ok(ob, ib) or k < 1:
        return 1, None
    wo, ho = wi // k, hi // k
    out = []
    for ch in range(c):
        for j in range(ho):
            for t in range(wo):
                s = sum(x[ch * wi * hi + (j * k + u) * wi + t * k + v]
                        for u in range(k) for v in range(k))
                m = tdiv(s, k * k)
                y = m << (ob - ib) if ob >= ib else m >> (ib - ob)
                out.append(low16(y))
    return 0, out


def hswish(x, ob, ib):
    if not bits_ok(ob, ib):
        return 1, None
    one = 1 << ib
    s = ib - ob + 15
    out = []
    for v in x:
        c = min(max(v + 3 * one, 0), 6 * one)
        prod = (c * v + (one >> 1)) >> ib
        out.append(low16(requant64(prod * 5461, s)))
    return 0, out


def concat(inputs, exts, in_bits, ob, axis, out_ext):
    if not bits_ok(ob, *in_bits):
        return 1, None
    w, h, c = out_ext
    pieces = []
    for vals, b in zip(inputs, in_bits):
        pieces.append([low16(requant32(v, b - ob)) for v in vals])
    out = []
    if axis == 2:
        for p_ in pieces:
            out += p_
    elif axis == 1:
        for ch in range(c):
            for p_, e in zip(pieces, exts):
                n = e[0] * e[1]
                out += p_[ch * n:(ch + 1) * n]
    else:
        for row in range(h * c):
            for p_, e in zip(pieces, exts):
                out += p_[row * e[0]:(row + 1) * e[0]]
    return 0, out


def choose_bits(values):
    lo, hi = 3.4028234663852886e38, 1.1754943508222875e-38
    for v in values:
        lo = min(lo, v)
        hi = max(hi, v)
    for f in range(15, -1, -1):
        i = 15 - f
        lower = -float(1 << i)
        upper = f32((1 << i) - math.ldexp(1.0, -f))
        if lower <= lo <= upper and lower <= hi <= upper:
            return 0, f
    return 1, None


def from_float(values, f):
    out = []
    for v in values:
        r = round(f32(v * (1 << f)))
        out.append(max(-32768, min(32767, r)))
    return out


# ---- case generation ----


def value(rng):
    roll = rng.random()
    if roll < 0.45:
        return rng.randint(-32768, 32767)
    if roll < 0.7:
        return rng.choice([-32768, -32767, -16385, -16384, -1, 0, 1, 16383,
                           16384, 32766, 32767])
    return rng.randint(-300, 300)


def values(rng, n):
    return [value(rng) for _ in range(n)]


def bits(rng):
    # Mostly the format's range; now and then one outside it (refused).
    return rng.randint(0, 15) if rng.random() < 0.95 else rng.choice([-1, 16])


def tensor(ext, vals):
    return "/".join(str(e) for e in ext) + ":" + ",".join(str(v) for v in vals)


def lst(vals):
    return ",".join(str(v) for v in vals)


def emit(kernel, **fields):
    print(kernel + " " + " ".join("%s=%s" % kv for kv in fields.items()))


def conv_case(rng, kind, width=None):
    k = 1 if kind == "pointwise" else rng.choice([1, 3, 3, 3, 5, 6])
    if kind == "pointwise":
        stride, pad, dil = (1, 0, 1) if rng.random() < 0.8 else (
            rng.randint(1, 2), rng.randint(0, 1), 1)
    else:
        stride = rng.randint(1, 2)
        pad = rng.choice([k // 2, k // 2, 0, 2])
        dil = 1 if rng.random() < 0.8 else 2
    w = width if width is not None else rng.randint(1, 17)
    h = rng.randint(1, 9)
    if k == 6 and rng.random() < 0.5:
        w = h = 6
        pad, stride, dil = 0, 1, 1
    cin = rng.randint(1, 3)
    cout = cin if kind == "depthwise" else rng.randint(1, 3)
    while True:
        wo = (w + 2 * pad - (k - 1) * dil - 1) // stride + 1
        ho = (h + 2 * pad - (k - 1) * dil - 1) // stride + 1
        if wo >= 1 and ho >= 1:
            break
        pad += 1  # a window larger than the input needs padding to fit
    ob, ib, wb = bits(rng), bits(rng), bits(rng)
    inp = values(rng, w * h * cin)
    nw = (cout if kind == "depthwise" else cout * cin) * k * k
    if rng.random() < 0.05:
        nw -= 1  # short weights: refused
    wts = values(rng, max(nw, 0))
    out_ext = (wo, ho, cout)
    prefill = [SENTINEL] * (wo * ho * cout)
    p = (cin, cout, k, k, stride, stride, pad, pad, dil, dil)
    ret, out = conv(kind, inp, (w, h, cin), wts, p, (ob, ib, wb), out_ext,
                    prefill)
    emit("conv_" + kind, inp=tensor((w, h, cin), inp), w=lst(wts),
         p=lst(p), bits=lst((ob, ib, wb)), out=tensor(out_ext, []),
         ret=ret, expect=lst(out))


def epilogue_case(rng):
    act = rng.choice(["none", "relu", "relu6", "hswish"])
    w, h, c = rng.randint(1, 17), rng.randint(1, 4), rng.randint(1, 3)
    x = values(rng, w * h * c)
    bias = values(rng, c)
    f, wf = bits(rng), bits(rng)
    ret, out = epilogue(act, x, bias, f, wf)
    emit("epilogue_" + act, inp=tensor((w, h, c), x), w=lst(bias),
         bits=lst((f, wf)), ret=ret, expect=lst(out))


def layer_case(rng, kernel):
    if kernel == "bias_add":
        w, h, c = rng.randint(1, 17), rng.randint(1, 3), rng.randint(1, 3)
        x = values(rng, w * h * c)
        per_channel = rng.random() < 0.5
        b = values(rng, c if per_channel else w * h * c)
        ob, ib, cb = bits(rng), bits(rng), bits(rng)
        ret, out = bias_add(x, b, ob, ib, cb, per_channel)
        emit(kernel, inp=tensor((w, h, c), x), w=lst(b), bits=lst((ob, ib, cb)),
             ret=ret, expect=lst(out if ret == 0 else [SENTINEL] * len(x)))
    elif kernel == "bn1d":
        n = rng.randint(1, 17)
        x = values(rng, n)
        params = values(rng, 4 * n + rng.randint(0, 3))
        if rng.random() < 0.3:
            params[3 * (len(params) // 4):4 * (len(params) // 4)] = [
                rng.randint(0, 3) for _ in range(len(params) // 4)]
        bs = [bits(rng) for _ in range(6)]
        eps = f32(rng.choice([1e-5, 1e-3, 0.0, 2.0]))
        ret, out = bn1d(x, params, *bs, eps)
        emit(kernel, inp=tensor((n,), x), w=lst(params), bits=lst(bs),
             eps=repr(eps), ret=ret,
             expect=lst(out if ret == 0 else [SENTINEL] * n))
    elif kernel == "affine":
        wi, hi, ci = rng.randint(1, 9), rng.randint(1, 9), rng.randint(1, 2)
        wo, ho = rng.randint(1, 17), rng.randint(1, 6)
        x = values(rng, wi * hi * ci)
        tb = bits(rng)
        one = 1 << max(0, min(tb, 15))
        theta = [rng.randint(-2 * one, 2 * one) for _ in range(6)]
        theta = [max(-32768, min(32767, t)) for t in theta]
        ob, ib = bits(rng), bits(rng)
        ret, out = affine(x, (wi, hi, ci), theta, ob, ib, tb, (wo, ho, ci))
        emit(kernel, inp=tensor((wi, hi, ci), x), w=lst(theta),
             bits=lst((ob, ib, tb)), out=tensor((wo, ho, ci), []), ret=ret,
             expect=lst(out if ret == 0 else [SENTINEL] * (wo * ho * ci)))
    elif kernel == "linear":
        nin, nout, rows = rng.randint(1, 17), rng.randint(1, 5), rng.randint(1, 3)
        has_bias = rng.randint(0, 1)
        x = values(rng, nin * rows)
        w = values(rng, nin * nout + (nout if has_bias else 0))
        ob, ib, wb = bits(rng), bits(rng), bits(rng)
        ret, out = linear(x, rows, nin, w, nout, has_bias, ob, ib, wb)
        emit(kernel, inp=tensor((nin, rows), x), w=lst(w),
             p=lst((nin, nout, has_bias)), bits=lst((ob, ib, wb)),
             out=tensor((nout, rows), []), ret=ret,
             expect=lst(out if ret == 0 else [SENTINEL] * (nout * rows)))
    elif kernel == "avg_pool":
        k = rng.randint(1, 4)
        wi, hi, c = rng.randint(k, 17), rng.randint(k, 9), rng.randint(1, 3)
        x = values(rng, wi * hi * c)
        ob, ib = bits(rng), bits(rng)
        ret, out = avg_pool(x, (wi, hi, c), k, ob, ib)
        n = (wi // k) * (hi // k) * c
        emit(kernel, inp=tensor((wi, hi, c), x), p=lst((k,)),
             bits=lst((ob, ib)), out=tensor((wi // k, hi // k, c), []),
             ret=ret, expect=lst(out if ret == 0 else [SENTINEL] * n))
    elif kernel == "hswish":
        n = rng.randint(1, 17)
        x = values(rng, n)
        ob, ib = bits(rng), bits(rng)
        ret, out = hswish(x, ob, ib)
        emit(kernel, inp=tensor((n,), x), bits=lst((ob, ib)), ret=ret,
             expect=lst(out if ret == 0 else [SENTINEL] * n))
    elif kernel == "concat":
        axis = rng.randint(0, 2)
        count = rng.randint(1, 3)
        base = [rng.randint(1, 5), rng.randint(1, 4), rng.randint(1, 3)]
        exts, inputs, in_bits = [], [], []
        for _ in range(count):
            e = list(base)
            e[axis] = rng.randint(1, 6)
            exts.append(e)
            inputs.append(values(rng, e[0] * e[1] * e[2]))
            in_bits.append(bits(rng))
        out_ext = list(base)
        out_ext[axis] = sum(e[axis] for e in exts)
        ob = bits(rng)
        ret, out = concat(inputs, exts, in_bits, ob, axis, out_ext)
        n = out_ext[0] * out_ext[1] * out_ext[2]
        fields = {"p": lst((axis, count)), "bits": lst([ob] + in_bits),
                  "out": tensor(out_ext, [])}
        for j in range(count):
            fields["in%d" % j] = tensor(exts[j], inputs[j])
        emit(kernel, ret=ret,
             expect=lst(out if ret == 0 else [SENTINEL] * n), **fields)
    elif kernel == "from_float":
        n = rng.randint(1, 17)
        scale = rng.choice([1.0, 4.0, 300.0, 40000.0])
        vals = [f32(rng.uniform(-scale, scale)) for _ in range(n)]
        ret, f = choose_bits(vals)
        conv_bits = f if ret == 0 else rng.randint(0, 15)
        emit(kernel, floats=",".join(repr(v) for v in vals), ret=ret,
             chosen=-1 if f is None else f, bits=lst((conv_bits,)),
             expect=lst(from_float(vals, conv_bits)))


def main():
    seed, per_kernel = int(sys.argv[1]), int(sys.argv[2])
    full = len(sys.argv) > 3 and sys.argv[3] == "full"
    rng = random.Random(seed)
    for kind in ("general", "depthwise", "pointwise"):
        for _ in range(per_kernel):
            conv_case(rng, kind)
        if full:
            for width in range(1, 18):
                for _ in range(4):
                    conv_case(rng, kind, width)
    for _ in range(per_kernel):
        epilogue_case(rng)
    for kernel in ("bias_add", "bn1d", "affine", "linear", "avg_pool",
                   "hswish", "concat", "from_float"):
        for _ in range(per_kernel):
            layer_case(rng, kernel)


if __name__ == "__main__":
    main()
