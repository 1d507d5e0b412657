#!/usr/bin/env python3
"""Rate-control accuracy report of an encoded run.

Input: one or more trace files, one line per input frame (lines starting
with '#' are comments):

    frame ts_ms type bytes qp target_bps max_bps

type is I, P or S (skipped; bytes 0). For each file it prints the mean rate
after the first 2 s against the target there, the highest and lowest 1 s and
5 s windows (and how many 5 s windows exceed the maximum), the skips, the
QP range with a short trace, and for each change of the target the frames
until the trailing 1 s window is within 10 % of the new target. The last
line of each file is a summary of key=value pairs:

    rc_report: file=... frames=... skips=... mean_kbps=... target_kbps=...
               error_pct=... max1s_kbps=... max5s_kbps=... over_max_5s=...
               converge=<frames after change 1>,<after change 2>,...

Usage: rc_report.py TRACE [TRACE ...]
"""
import sys


def read(path):
    rows = []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith('#'):
                continue
            p = line.split()
            rows.append((int(p[0]), int(p[1]), p[2], int(p[3]), int(p[4]),
                         int(p[5]), int(p[6])))
    return rows


def period_ms(rows):
    d = sorted(b[1] - a[1] for a, b in zip(rows, rows[1:]) if b[1] > a[1])
    return d[len(d) // 2] if d else 1000


def windows(rows, width_ms, period):
    """Rates (bit/s) of every whole window [t, t + width) starting at a
    frame."""
    out = []
    end_ts = rows[-1][1] + period
    j = 0
    total = 0
    for i, r in enumerate(rows):
        if r[1] + width_ms > end_ts:
            break
        while j < len(rows) and rows[j][1] < r[1] + width_ms:
            total += rows[j][3]
            j += 1
        out.append((r[1], total * 8 * 1000 / width_ms))
        total -= r[3]
    return out


def convergence(rows, period):
    """Frames from each target change until the trailing 1 s window lies
    wholly after it and within 10 % of the new target (-1: never)."""
    result = []
    for k in range(1, len(rows)):
        if rows[k][5] == rows[k - 1][5]:
            continue
        target = rows[k][5]
        found = -1
        for j in range(k, len(rows)):
            start = rows[j][1] + period - 1000
            if start < rows[k][1]:
                continue
            bits = sum(r[3] for r in rows[k:j + 1] if r[1] >= start) * 8
            if abs(bits - target) <= 0.1 * target:
                found = j - k
                break
        result.append(found)
    return result


def report(path):
    rows = read(path)
    if not rows:
        print('rc_report: file=%s frames=0' % path)
        return
    period = period_ms(rows)
    t0 = rows[0][1] + 2000
    tail = [r for r in rows if r[1] >= t0]
    end_ts = rows[-1][1] + period
    if tail and end_ts > t0:
        mean = sum(r[3] for r in tail) * 8 * 1000.0 / (end_ts - t0)
        target = sum(r[5] for r in tail) / float(len(tail))
    else:
        # Shorter than 2 s: the whole run.
        mean = sum(r[3] for r in rows) * 8 * 1000.0 / (end_ts - rows[0][1])
        target = sum(r[5] for r in rows) / float(len(rows))
    err = (mean - target) * 100.0 / target if target else 0.0
    w1 = windows(rows, 1000, period)
    w5 = windows(rows, 5000, period)
    over5 = sum(1 for t, v in w5 if rows[0][6] > 0 and
                v > next(r[6] for r in rows if r[1] >= t))
    skips = sum(1 for r in rows if r[2] == 'S')
    qps = [r[4] for r in rows if r[2] != 'S']
    conv = convergence(rows, period)
    print('%s: %d frames, %d skipped, frame period %d ms' %
          (path, len(rows), skips, period))
    print('  after 2 s: %.1f kbit/s against %.1f (%+.1f %%)' %
          (mean / 1000, target / 1000, err))
    if w1:
        print('  1 s windows: %.1f .. %.1f kbit/s' %
              (min(v for _, v in w1) / 1000, max(v for _, v in w1) / 1000))
    if w5:
        print('  5 s windows: %.1f .. %.1f kbit/s, %d above the maximum' %
              (min(v for _, v in w5) / 1000, max(v for _, v in w5) / 1000,
               over5))
    if qps:
        print('  QP %d .. %d, mean %.1f; first frames: %s' %
              (min(qps), max(qps), sum(qps) / float(len(qps)),
               ' '.join(str(q) for q in qps[:40])))
    for i, c in enumerate(conv):
        print('  target change %d: %s' %
              (i + 1, 'converged after %d frames' % c if c >= 0
               else 'not converged'))
    print('rc_report: file=%s frames=%d skips=%d mean_kbps=%.1f '
          'target_kbps=%.1f error_pct=%.2f max1s_kbps=%.1f max5s_kbps=%.1f '
          'over_max_5s=%d converge=%s' %
          (path, len(rows), skips, mean / 1000, target / 1000, err,
           max([v for _, v in w1] or [0]) / 1000,
           max([v for _, v in w5] or [0]) / 1000, over5,
           ','.join(str(c) for c in conv) or '-'))


def main(argv):
    if len(argv) < 2:
        print(__doc__)
        return 2
    for path in argv[1:]:
        report(path)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
