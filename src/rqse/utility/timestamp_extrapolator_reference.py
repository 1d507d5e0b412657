#!/usr/bin/env python3
"""Independent reference of the timestamp extrapolator's filter steps.

Replays the same seeded, jittered 90 kHz series as
timestamp_extrapolator_test.cc, all series at once with numpy (float64, the
operations in the same order as the product), and prints, one line per
series: w0 w1 p00 p01 p10 p11 packet_count wrap_arounds.

Usage: timestamp_extrapolator_reference.py SERIES STEPS
"""
import sys

import numpy as np

MUL = np.uint64(0x2545F4914F6CDD1D)


def next_random(x):
    x = x ^ (x >> np.uint64(12))
    x = x ^ (x << np.uint64(25))
    x = x ^ (x >> np.uint64(27))
    return x, x * MUL


def main():
    series, steps = int(sys.argv[1]), int(sys.argv[2])
    np.seterr(over="ignore")
    idx = np.arange(series, dtype=np.uint64)
    x = (idx + np.uint64(1)) * np.uint64(0x9E3779B97F4A7C15)
    x, r = next_random(x)
    now = 1000 + idx.astype(np.int64)
    start = now.copy()
    ts_nominal = (r >> np.uint64(32)).astype(np.int64)  # uint32 range
    # Every eighth series starts a second before the 32-bit wrap.
    ts_nominal = np.where(idx % np.uint64(8) == 0,
                          (1 << 32) - 90000 + ts_nominal % 1000, ts_nominal)

    w0 = np.full(series, 90.0)
    w1 = np.zeros(series)
    p00 = np.ones(series)
    p01 = np.zeros(series)
    p10 = np.zeros(series)
    p11 = np.full(series, 1e10)
    first_after_reset = np.ones(series, dtype=bool)
    first_ts = np.zeros(series, dtype=np.int64)
    prev_unwrapped = np.full(series, -1, dtype=np.int64)
    prev_wrap = np.full(series, -1, dtype=np.int64)
    wraps = np.zeros(series, dtype=np.int64)
    count = np.zeros(series, dtype=np.int64)
    acc_pos = np.zeros(series)
    acc_neg = np.zeros(series)

    for k in range(steps):
        x, r = next_random(x)
        dt = 20 + ((r >> np.uint64(33)) % np.uint64(30)).astype(np.int64)
        spike = ((r >> np.uint64(20)) & np.uint64(31)) == 0
        dt = dt + np.where(spike, 150, 0)
        now = now + dt
        late = (((r >> np.uint64(8)) & np.uint64(15)) == 0) & (k > 0)
        step = 3000 + ((r >> np.uint64(40)) % np.uint64(7)).astype(np.int64) - 3
        ts_nominal = np.where(late, ts_nominal, ts_nominal + step)
        ts = np.where(late, ts_nominal - 1500, ts_nominal) & 0xFFFFFFFF

        # Wrap tracking (int32 differences of the 32-bit timestamps).
        have_prev = prev_wrap != -1
        fwd = ((ts - prev_wrap) & 0xFFFFFFFF).astype(np.uint32).view(np.int32)
        back = ((prev_wrap - ts) & 0xFFFFFFFF).astype(np.uint32).view(np.int32)
        wraps = wraps + np.where(have_prev & (ts < prev_wrap) & (fwd > 0), 1, 0)
        wraps = wraps - np.where(have_prev & (ts > prev_wrap) & (back > 0), 1, 0)
        prev_wrap = ts
        u = ts + wraps * (1 << 32)

        t = (now - start).astype(np.float64)
        w1 = np.where(first_after_reset, -w0 * t, w1)
        first_ts = np.where(first_after_reset, u & 0xFFFFFFFF, first_ts)
        first_after_reset[:] = False
        residual = (u - first_ts).astype(np.float64) - w0 * t - w1

        err = np.clip(residual, -7000.0, 7000.0)
        acc_pos = np.maximum(acc_pos + err - 6600.0, 0.0)
        acc_neg = np.minimum(acc_neg + err + 6600.0, 0.0)
        alarm = (acc_pos > 60000.0) | (acc_neg < -60000.0)
        acc_pos = np.where(alarm, 0.0, acc_pos)
        acc_neg = np.where(alarm, 0.0, acc_neg)
        p11 = np.where(alarm & (count >= 2), 1e10, p11)

        use = (prev_unwrapped < 0) | (u >= prev_unwrapped)
        pt0 = p00 * t + p01
        pt1 = p10 * t + p11
        den = 1.0 + t * pt0 + pt1
        k0 = pt0 / den
        k1 = pt1 / den
        nw0 = w0 + k0 * residual
        nw1 = w1 + k1 * residual
        tp0 = t * p00 + p10
        tp1 = t * p01 + p11
        n00 = (p00 - k0 * tp0) / 1.0
        n01 = (p01 - k0 * tp1) / 1.0
        n10 = (p10 - k1 * tp0) / 1.0
        n11 = (p11 - k1 * tp1) / 1.0
        w0 = np.where(use, nw0, w0)
        w1 = np.where(use, nw1, w1)
        p00 = np.where(use, n00, p00)
        p01 = np.where(use, n01, p01)
        p10 = np.where(use, n10, p10)
        p11 = np.where(use, n11, p11)
        prev_unwrapped = np.where(use, u, prev_unwrapped)
        count = np.where(use & (count < 2), count + 1, count)

    out = []
    for i in range(series):
        out.append("%r %r %r %r %r %r %d %d" % (
            float(w0[i]), float(w1[i]), float(p00[i]), float(p01[i]),
            float(p10[i]), float(p11[i]), int(count[i]), int(wraps[i])))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
