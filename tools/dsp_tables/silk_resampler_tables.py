#!/usr/bin/env python3
"""Designs the coefficient tables of the fixed-point resampler and writes
src/base/audio/silk_resampler_tables.cc.

Needs numpy and scipy (Debian: python3-numpy, python3-scipy) for the
elliptic and minimax designs:
    python3 tools/dsp_tables/silk_resampler_tables.py [--check]

How each table is derived:

* Fractional interpolation table (144 x 3, Q15). The interpolator computes
  out = sum p[k] * c_t[k] over six neighbours p[0..5], with the first three
  taps of phase t from row t and the last three from row 143 - t, read
  backwards; phase t stands for the position 2 + (t + 0.5) / 144 after
  p[0]. Phases t and 143 - t share their rows, mirrored, so each pair is one
  six-tap filter. The rows fixed by the interface make the phases 0 and 71
  complete and half of phase 1. Those two complete phases are low-pass
  interpolators, not ideal ones, so the target of every other phase is
  their common response G(f) (the mean of their responses with their own
  delays removed) delayed to the phase's position: each free phase is the
  least-squares six-tap fit of G(f) e^(-2 pi i f d_t) over 0..0.25 cycles
  per sample (where the interpolator's input has its content: the 2x
  up-sampled or ARMA4-filtered signal), with the DC gain of G held exactly
  after rounding. Phase 1 solves for its free half only. Fitting one
  common response matters more than the fit itself: a phase whose response
  differs from the others modulates the signal at the rate the phases
  cycle, which is what limits the signal-to-noise ratio of a tone.

* High-quality 2x up-sampler: a polyphase half-band filter made of two
  branches of three first-order all-pass sections (a + z^-1) / (1 + a z^-1)
  at the input rate. The six coefficients are chosen by a Nelder-Mead search
  that minimises the largest gain above 0.29 of the output rate (the images),
  then rounded to Q16.

* ARMA4 tables (k:441). Two biquads with zeros on the unit circle and two
  pole pairs: H = (1 + c0 z^-1 + z^-2)(1 + c1 z^-1 + z^-2) /
  ((1 - c2 z^-1 - c3 z^-2)(1 - c4 z^-1 - c5 z^-2)), output gain c6 (Q16),
  which is the fourth-order elliptic low-pass's form. Each table is the
  elliptic design with at most 0.4 dB ripple up to 0.85 of the output
  Nyquist frequency whose equiripple stop band reaches down to 1.2 times it
  with the most attenuation (bisection on the attenuation). The zeros of
  80:441 are the fixed values c0 = 13248, c1 = -23849; for that table the
  pole pairs are refined from the elliptic start by a minimax search
  (Nelder-Mead on the largest stop-band gain, ripple penalised) with those
  zeros. c6 sets unity gain at DC.

* Down-FIR tables. An AR2 pole pair followed by a 12 * P tap symmetric
  polyphase FIR (P phases). For each AR2 candidate the FIR is the minimax
  (linear programming) design with the lowest stop band from 1.2 of the
  output Nyquist frequency (images included) for a pass band within
  +-0.028 (about 0.5 dB) up to 0.8 of it; the AR2 pole pair is searched by Nelder-Mead for the
  lowest stop band. For 3:4 the AR2 pair (-18249, -12532) and the first two
  FIR taps (-97, 284) are fixed and the minimax fit solves for the rest.
"""

import cmath
import math
import os
import sys

import numpy as np
from scipy import optimize, signal

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
OUT = os.path.join(ROOT, "src", "base", "audio", "silk_resampler_tables.cc")

FIXED_ROWS = {0: (-647, 1884, 30078), 1: (-625, 1736, 30044),
              71: (346, -3283, 19430), 72: (350, -3286, 19194),
              143: (73, -851, 2207)}


def nelder_mead(f, x0, step, iters=600, tol=1e-10):
    n = len(x0)
    pts = [list(x0)]
    for i in range(n):
        p = list(x0)
        p[i] += step[i]
        pts.append(p)
    vals = [f(p) for p in pts]
    for _ in range(iters):
        order = sorted(range(n + 1), key=lambda i: vals[i])
        pts = [pts[i] for i in order]
        vals = [vals[i] for i in order]
        if abs(vals[-1] - vals[0]) < tol:
            break
        c = [sum(p[i] for p in pts[:-1]) / n for i in range(n)]
        xr = [c[i] + (c[i] - pts[-1][i]) for i in range(n)]
        fr = f(xr)
        if fr < vals[0]:
            xe = [c[i] + 2 * (c[i] - pts[-1][i]) for i in range(n)]
            fe = f(xe)
            pts[-1], vals[-1] = (xe, fe) if fe < fr else (xr, fr)
        elif fr < vals[-2]:
            pts[-1], vals[-1] = xr, fr
        else:
            xc = [c[i] + 0.5 * (pts[-1][i] - c[i]) for i in range(n)]
            fc = f(xc)
            if fc < vals[-1]:
                pts[-1], vals[-1] = xc, fc
            else:
                for j in range(1, n + 1):
                    pts[j] = [pts[0][i] + 0.5 * (pts[j][i] - pts[0][i])
                              for i in range(n)]
                    vals[j] = f(pts[j])
    best = min(range(n + 1), key=lambda i: vals[i])
    return pts[best], vals[best]


def db(x):
    return 20 * math.log10(max(abs(x), 1e-12))


def clamp16(v):
    return max(-32768, min(32767, int(round(v))))


# ---------------------------------------------------------------------------
# Fractional interpolation table.

def phase_taps(rows, t):
    """The six taps of phase t (Q15 integers or floats)."""
    return list(rows[t]) + list(rows[143 - t])[::-1]


def phase_delay(t):
    return 2 + (t + 0.5) / 144.0


def phase_response(taps, t, f):
    """Response of phase t at frequencies f with its delay removed."""
    e = np.exp(-2j * np.pi * np.outer(f, np.arange(6)))
    return (e @ (np.asarray(taps, float) / 32768.0)) * np.exp(
        2j * np.pi * f * phase_delay(t))


def common_response(f):
    return 0.5 * (phase_response(phase_taps(FIXED_ROWS, 0), 0, f) +
                  phase_response(phase_taps(FIXED_ROWS, 71), 71, f))


FRAC_BAND = 0.25


def frac_phase_fit(t, fixed_first=None):
    f = np.linspace(0.0, FRAC_BAND, 400)
    e = np.exp(-2j * np.pi * np.outer(f, np.arange(6)))
    target = common_response(f) * np.exp(-2j * np.pi * f * phase_delay(t))
    a = np.vstack([e.real, e.imag])
    b = np.concatenate([target.real, target.imag])
    if fixed_first is not None:
        ff = np.asarray(fixed_first, float) / 32768.0
        b = b - a[:, :3] @ ff
        x = np.linalg.lstsq(a[:, 3:], b, rcond=None)[0]
        return np.concatenate([ff, x]) * 32768.0
    return np.linalg.lstsq(a, b, rcond=None)[0] * 32768.0


def frac_modulation_db(rows, f):
    """Spread of the phases' responses at f (dB below the signal): the
    modulation noise a tone at f picks up."""
    r = np.array([phase_response(phase_taps(rows, t), t, np.array([f]))[0]
                  for t in range(144)])
    return 20 * math.log10(np.sqrt(np.mean(np.abs(r - r.mean()) ** 2)))


def design_frac_fir():
    dc = int(round(common_response(np.array([0.0]))[0].real * 32768))
    table = [None] * 144
    for t in range(72):
        if t in (0, 71):
            table[t], table[143 - t] = list(FIXED_ROWS[t]), list(
                FIXED_ROWS[143 - t])
            continue
        h = frac_phase_fit(t, FIXED_ROWS[1] if t == 1 else None)
        q = [clamp16(v) for v in h]
        if t != 1:
            # Hold the DC gain exactly: the rounding goes into the largest
            # tap.
            k = max(range(6), key=lambda i: abs(q[i]))
            q[k] += dc - sum(q)
        table[t], table[143 - t] = q[:3], q[5:2:-1]
    for t, row in FIXED_ROWS.items():
        assert table[t] == list(row)
    info = ("frac FIR: least squares to the fixed phases' common response to "
            "%.2f cycles/sample, DC gain %d; phase spread %.1f dB at 1 kHz of "
            "44.1 kHz, %.1f dB at 1 kHz of 32 kHz, %.1f dB at 0.2" % (
                FRAC_BAND, dc, frac_modulation_db(table, 1000 / 44100.0),
                frac_modulation_db(table, 1000 / 32000.0),
                frac_modulation_db(table, 0.2)))
    return table, info


# ---------------------------------------------------------------------------
# High-quality 2x up-sampler.

def allpass(a, z):
    return (a + 1 / z) / (1 + a / z)


def up2_response(coefs, f):
    w = 2 * math.pi * f
    z2 = cmath.exp(2j * w)
    a0 = allpass(coefs[0], z2) * allpass(coefs[1], z2) * allpass(coefs[2], z2)
    a1 = allpass(coefs[3], z2) * allpass(coefs[4], z2) * allpass(coefs[5], z2)
    return 0.5 * (a0 + cmath.exp(-1j * w) * a1)


def design_up2hq():
    grid = [0.29 + 0.21 * i / 120 for i in range(121)]

    def cost(c):
        if any(not (0.0 < a < 0.999) for a in c):
            return 1e9
        return max(db(up2_response(c, f)) for f in grid)
    best = None
    for seed in ([0.04, 0.3, 0.75, 0.15, 0.55, 0.92],
                 [0.06, 0.4, 0.85, 0.2, 0.65, 0.95]):
        c, v = nelder_mead(cost, seed, [0.02] * 6, iters=4000)
        if best is None or v < best[1]:
            best = (c, v)
    q = [int(round(a * 65536)) for a in best[0]]
    att = max(db(up2_response([v / 65536 for v in q], f)) for f in grid)
    return q, "up2 HQ: stop band (>= 0.29 fs_out) at %.1f dB" % att


# ---------------------------------------------------------------------------
# ARMA4 tables.

def arma4_response(c, f):
    z1 = cmath.exp(-2j * math.pi * f)
    num = (1 + c[0] * z1 + z1 * z1) * (1 + c[1] * z1 + z1 * z1)
    den = (1 - c[2] * z1 - c[3] * z1 * z1) * (1 - c[4] * z1 - c[5] * z1 * z1)
    return num / den


def zero_freq(c):
    return math.acos(-c / 2) / (2 * math.pi)


def arma4_measure(q, fn):
    c = [v / 16384 for v in q[:6]]
    g = q[6] / 65536
    pb = [db(arma4_response(c, 0.85 * fn * i / 100) * g) for i in range(101)]
    sb = max(db(arma4_response(c, 1.2 * fn + (0.5 - 1.2 * fn) * i / 1500) * g)
             for i in range(1501))
    return max(pb) - min(pb), sb


def arma4_table(c):
    q = [clamp16(v * 16384) for v in c]
    cq = [v / 16384 for v in q]
    q.append(clamp16(65536 / abs(arma4_response(cq, 0.0))))
    return q


def elliptic_arma4(fn, ripple_db):
    """Fourth-order elliptic low-pass with the pass band to 0.85 fn whose
    stop band starts by 1.2 fn, as ARMA4 coefficients (float)."""
    grid = np.linspace(1.2 * fn, 0.5, 3000)
    lo, hi = 10.0, 120.0
    for _ in range(40):
        rs = (lo + hi) / 2
        z, p, _ = signal.ellip(4, ripple_db, rs, 2 * 0.85 * fn, output="zpk")
        _, h = signal.freqz_zpk(z, p, 1.0, worN=2 * np.pi * grid)
        _, h0 = signal.freqz_zpk(z, p, 1.0, worN=[0.0])
        # Relative to DC, which an even-order elliptic puts at the bottom of
        # its ripple.
        if 20 * np.log10(np.abs(h).max() / abs(h0[0])) <= -rs + ripple_db + 0.01:
            lo = rs
        else:
            hi = rs
    z, p, _ = signal.ellip(4, ripple_db, lo, 2 * 0.85 * fn, output="zpk")
    zs = sorted([v for v in z if v.imag > 0], key=lambda v: -np.angle(v))
    ps = sorted([v for v in p if v.imag > 0], key=abs)
    return [-2 * zs[0].real, -2 * zs[1].real, 2 * ps[0].real, -abs(ps[0]) ** 2,
            2 * ps[1].real, -abs(ps[1]) ** 2]


def design_arma4(k):
    fn = k / 882.0  # output Nyquist, in cycles per input sample
    best = None
    for ripple in (0.1, 0.2, 0.3, 0.38):
        q = arma4_table(elliptic_arma4(fn, ripple))
        r, sb = arma4_measure(q, fn)
        if r <= 0.42 and (best is None or sb < best[2]):
            best = (q, r, sb)
    q = best[0]
    if k == 80:
        # Keep the fixed zeros; refine the two pole pairs around them.
        zeros = [13248 / 16384, -23849 / 16384]

        def cost(p):
            q2 = arma4_table(zeros + list(p))
            r, sb = arma4_measure(q2, fn)
            return sb + 200 * max(0.0, r - 0.4)
        start = [v / 16384 for v in q[2:6]]
        p = start
        for _ in range(4):
            p, _ = nelder_mead(cost, p, [0.02] * 4, iters=1500)
        q = arma4_table(zeros + list(p))
        q[0], q[1] = 13248, -23849
    r, sb = arma4_measure(q, fn)
    info = ("ARMA4 %d:441: ripple %.2f dB to %.3f, stop band %.1f dB from "
            "%.3f (cycles/input sample)" % (k, r, 0.85 * fn, sb, 1.2 * fn))
    return q, info


# ---------------------------------------------------------------------------
# Down-FIR tables.

def ar2_response(a0, a1, f):
    z1 = cmath.exp(-2j * math.pi * f)
    return 1 / (1 - a0 * z1 - a1 * z1 * z1)


def fir_basis(P, F):
    # Amplitude of the symmetric 12P-tap prototype: coefficient of h[m] for
    # m < 6P.
    return [2 * math.cos(2 * math.pi * F * (6 * P - 0.5 - m))
            for m in range(6 * P)]


PASS_DEVIATION = 0.028


def down_fir_ls(P, ratio, a0, a1, fixed):
    """Minimax FIR half (6P taps) for the AR2 pair: linear programme over
    the free taps and the error bound t."""
    nyq = ratio / 2.0  # output Nyquist, cycles per input sample
    fp, fs = 0.8 * nyq, 1.2 * nyq
    n = 6 * P
    gain_dc = 1 - a0 - a1
    scale = 16384.0 * P * gain_dc
    free = [m for m in range(n) if m not in fixed]

    def programme(pass_dev):
        # pass_dev None: the pass band error is bounded by 10 t as well.
        rows, rhs = [], []

        def add(f, target, pass_band):
            basis = fir_basis(P, f / P)
            g = abs(ar2_response(a0, a1, f)) * gain_dc
            fixed_part = sum(basis[m] * v for m, v in fixed.items()) / scale * g
            coef = [basis[m] / scale * g for m in free]
            if pass_band and pass_dev is not None:
                tcoef, bound = 0.0, pass_dev
            else:
                tcoef, bound = (-10.0 if pass_band else -1.0), 0.0
            rows.append(coef + [tcoef])
            rhs.append(target - fixed_part + bound)
            rows.append([-c for c in coef] + [tcoef])
            rhs.append(fixed_part - target + bound)
        for i in range(60):
            add(fp * i / 59, 1.0, True)
        for i in range(240):
            add(fs + (P / 2.0 - fs) * i / 239, 0.0, False)
        cost = [0.0] * len(free) + [1.0]
        bounds = [(-32768, 32767)] * len(free) + [(0, None)]
        return optimize.linprog(cost, A_ub=np.array(rows), b_ub=np.array(rhs),
                                bounds=bounds, method="highs")
    # Minimax stop band for a pass band within +-0.028 (about 0.5 dB from
    # peak to peak); where the fixed taps do not allow that, a joint bound.
    res = programme(PASS_DEVIATION)
    if res.status != 0:
        res = programme(None)
    h = [0.0] * n
    for m, v in fixed.items():
        h[m] = v
    for i, m in enumerate(free):
        h[m] = res.x[i]
    return h


def down_fir_measure(P, ratio, a0, a1, h):
    nyq = ratio / 2.0
    gain_dc = 1 - a0 - a1
    scale = 16384.0 * P

    def resp(f):
        amp = sum(b * v for b, v in zip(fir_basis(P, f / P), h)) / scale
        return abs(ar2_response(a0, a1, f)) * amp
    pb = [db(resp(0.8 * nyq * i / 60)) for i in range(61)]
    sb = max(db(resp(1.2 * nyq + (P / 2.0 - 1.2 * nyq) * i / 300))
             for i in range(301))
    return max(pb) - min(pb), sb


def down_fir_table(P, h, a_q14):
    table = list(a_q14)
    for p in range(P):
        for i in range(6):
            table.append(clamp16(h[P * (i + 1) - 1 - p]))
    return table


def design_down_fir(name, P, ratio, fixed_ar2=None, fixed_taps=None):
    def taps_from_table(t):
        return {P * (i + 1) - 1 - 0: v for i, v in enumerate(t)}

    if fixed_ar2 is not None:
        a_q14 = fixed_ar2
        a0, a1 = a_q14[0] / 16384, a_q14[1] / 16384
        free_h = down_fir_ls(P, ratio, a0, a1, {})
        fixed = taps_from_table(fixed_taps)
        h = down_fir_ls(P, ratio, a0, a1, fixed)
        note = " (unconstrained fit gave %s for the fixed taps %s)" % (
            [int(round(free_h[m])) for m in sorted(fixed)],
            [fixed[m] for m in sorted(fixed)])
    else:
        nyq = ratio / 2.0

        def params(p):
            r, th = p
            return 2 * r * math.cos(th), -r * r

        def cost(p):
            if not (0.3 < p[0] < 0.97 and 0.1 < p[1] < math.pi):
                return 1e9
            a0, a1 = params(p)
            h = down_fir_ls(P, ratio, a0, a1, {})
            ripple, sb = down_fir_measure(P, ratio, a0, a1, h)
            return sb + 100 * max(0.0, ripple - 0.5)
        seed_r = 1 - 0.334 * nyq
        best = None
        for seed in ([seed_r, 2 * math.pi * 0.96 * nyq],
                     [0.5 * (1 + seed_r), 2 * math.pi * 1.1 * nyq],
                     [0.6, 2 * math.pi * 0.8 * nyq]):
            cand = nelder_mead(cost, seed, [0.05, 0.2], iters=150, tol=1e-4)
            if best is None or cand[1] < best[1]:
                best = cand
        p = best[0]
        a0, a1 = params(p)
        a_q14 = [clamp16(a0 * 16384), clamp16(a1 * 16384)]
        a0, a1 = a_q14[0] / 16384, a_q14[1] / 16384
        h = down_fir_ls(P, ratio, a0, a1, {})
        note = ""
    table = down_fir_table(P, h, a_q14)
    hq = [0.0] * (6 * P)
    for p in range(P):
        for i in range(6):
            hq[P * (i + 1) - 1 - p] = table[2 + 6 * p + i]
    ripple, sb = down_fir_measure(P, ratio, a_q14[0] / 16384,
                                  a_q14[1] / 16384, hq)
    info = ("down-FIR %s: ripple %.2f dB to 0.8 Nyquist_out, stop band "
            "%.1f dB from 1.2 Nyquist_out%s" % (name, ripple, sb, note))
    return table, info


# ---------------------------------------------------------------------------

def fmt_array(values, per_line=8):
    lines = []
    for i in range(0, len(values), per_line):
        lines.append("    " + ", ".join(str(v) for v in values[i:i + per_line])
                     + ",")
    return "\n".join(lines)


def main():
    infos = []
    frac, info = design_frac_fir()
    infos.append(info)
    up2, info = design_up2hq()
    infos.append(info)
    arma = {}
    for k in (80, 120, 160, 240, 320):
        arma[k], info = design_arma4(k)
        infos.append(info)
    down = {}
    down["34"], info = design_down_fir("3:4", 3, 3 / 4, (-18249, -12532),
                                       (-97, 284))
    infos.append(info)
    for name, P, ratio in (("23", 2, 2 / 3), ("12", 1, 1 / 2),
                           ("38", 3, 3 / 8), ("13", 1, 1 / 3)):
        down[name], info = design_down_fir(name[0] + ":" + name[1], P, ratio)
        infos.append(info)

    out = []
    out.append("// Generated by tools/dsp_tables/silk_resampler_tables.py; "
               "do not edit.\n// Design results:")
    for i in infos:
        out.append("//   " + i)
    out.append('#include "base/audio/silk_resampler_tables.h"\n')
    for name, P in (("34", 3), ("23", 2), ("12", 1), ("38", 3), ("13", 1)):
        out.append("const int16_t kSilkDown%s[2 + %d * 6] = {\n%s\n};\n" % (
            name, P, fmt_array(down[name])))
    for k in (80, 120, 160, 240, 320):
        out.append("const int16_t kSilkArma4_%d_441[7] = {\n%s\n};\n" % (
            k, fmt_array(arma[k])))
    out.append("const int16_t kSilkFracFir144[144][3] = {")
    for row in frac:
        out.append("    {%d, %d, %d}," % tuple(row))
    out.append("};\n")
    out.append("const int32_t kSilkUp2HQ[6] = {\n%s\n};" % fmt_array(up2))
    text = "\n".join(out) + "\n"
    for i in infos:
        print(i)
    if "--check" in sys.argv:
        same = open(OUT).read() == text
        print("up to date" if same else "differs from " + OUT)
        return 0 if same else 1
    with open(OUT, "w") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
