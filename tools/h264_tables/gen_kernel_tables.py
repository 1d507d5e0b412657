#!/usr/bin/env python3
"""Writes the encoder's quantiser and CABAC tables as C++ data.

  python3 tools/h264_tables/gen_kernel_tables.py src/codec/h264/encoder
  python3 tools/h264_tables/gen_kernel_tables.py --check src/codec/h264/encoder
(--check: exit 1 when the committed file differs from what would be
written)

Quantiser tables come from their closed forms (exact rational arithmetic,
round half up). FF8, the 8x8 rounding offset, is 11/64 of the coefficient
step 2^16 / MF8: a little above one sixth, constant within a position
class, and doubling every six QPs like the step.

The CAVLC code tables (coeff_token, Table 9-5; total_zeros, Tables 9-7,
9-8 and 9-9a; run_before, Table 9-10) come from the same library and must
form prefix-free codes with the lengths and codes typed below.

The CABAC (m, n) pairs of ctxIdx 0..459 (Tables 9-12 to 9-33 of the
standard) and rangeTabLPS (Table 9-44) are read out of the installed
libavcodec, which carries them as data, and checked against values typed
from the standard before anything is written; the state transitions
(Table 9-45) are typed here and checked against the library's.
"""
import glob
import os
import sys
from fractions import Fraction

M4 = [(13107, 8066, 5243), (11916, 7490, 4660), (10082, 6554, 4194),
      (9362, 5825, 3647), (8192, 5243, 3355), (7282, 4559, 2893)]
V4 = [(10, 13, 16), (11, 14, 18), (13, 16, 20), (14, 18, 23), (16, 20, 25),
      (18, 23, 29)]
M8 = [(13107, 12222, 16777, 11428, 15481, 20972),
      (11916, 11058, 14980, 10826, 14290, 19174),
      (10082, 9675, 12710, 8943, 11985, 15978),
      (9362, 8931, 11984, 8228, 11259, 14913),
      (8192, 7740, 10486, 7346, 9777, 13159),
      (7282, 6830, 9118, 6428, 8640, 11570)]
# normAdjust8x8 (v0..v5 of the standard) by class A..F.
V8 = [(20, 19, 25, 18, 24, 32), (22, 21, 28, 19, 26, 35),
      (26, 24, 33, 23, 31, 42), (28, 26, 35, 25, 33, 45),
      (32, 30, 40, 28, 38, 51), (36, 34, 46, 32, 43, 58)]


def rhu(x):  # round half up of a Fraction
    return (x + Fraction(1, 2)).__floor__()


def class4(i):  # entry i of an 8-entry row: [a b a b b c b c]
    return [0, 1, 0, 1, 1, 2, 1, 2][i & 7]


def p8(k):
    return 0 if k % 4 == 0 else (1 if k & 1 else 2)


CLASS8 = {(0, 0): 0, (0, 1): 1, (1, 0): 1, (0, 2): 2, (2, 0): 2, (1, 1): 3,
          (1, 2): 4, (2, 1): 4, (2, 2): 5}


def class8(idx):  # column-major: idx = 8 * column + row
    col, row = idx // 8, idx % 8
    return CLASS8[(p8(row), p8(col))]


def mf4(q):
    return [rhu(Fraction(2 * M4[q % 6][class4(i)], 2 ** (q // 6)))
            for i in range(8)]


def ff4(q):
    return [rhu(Fraction(2 ** 16 * 2 ** (q // 6), 2 * M4[q % 6][class4(i)])
                / 6) for i in range(8)]


def dq4(q):
    return [V4[q % 6][class4(i)] << (q // 6) for i in range(8)]


def mf8(q):
    return [rhu(Fraction(M8[q % 6][class8(i)], 2 ** (q // 6)))
            for i in range(64)]


def ff8(q):
    return [rhu(Fraction(2 ** 16, m) * Fraction(11, 64)) for m in mf8(q)]


def dq8(m):
    return [16 * V8[m][class8(i)] for i in range(64)]


def libavcodec_tables():
    libs = sorted(glob.glob('/usr/lib/*/libavcodec.so.*.*'))
    if not libs:
        sys.exit('libavcodec is not installed (apt-get install libavcodec59)')
    data = open(libs[0], 'rb').read()
    # The four model tables lie back to back, 1024 (m, n) int8 pairs each:
    # cabac_init_idc 0, 1, 2, then I slices. Every model starts alike.
    head = bytes([20, 241, 2, 54, 3, 74, 20, 241, 2, 54, 3, 74, 228, 127])
    at = data.find(head)
    if at < 0 or data[at + 2048:at + 2048 + len(head)] != head:
        sys.exit('CABAC (m, n) tables not found in ' + libs[0])

    def s8(b):
        return b - 256 if b > 127 else b

    def model(k):
        o = at + 2048 * k
        return [(s8(data[o + 2 * c]), s8(data[o + 2 * c + 1]))
                for c in range(460)]
    models = [model(3), model(0), model(1), model(2)]  # I, idc 0, 1, 2
    # rangeTabLPS: 4 rows of 128 bytes (qCodIRangeIdx), each state twice.
    row1 = bytes([176, 176, 167, 167, 158, 158, 150, 150])
    lps = data.find(row1) - 128
    if lps < 0 or data[lps:lps + 4] != bytes([128] * 4):
        sys.exit('rangeTabLPS not found in ' + libs[0])
    range_lps = [[data[lps + 128 * q + 2 * s] for q in range(4)]
                 for s in range(64)]
    return models, range_lps


# Values typed from the standard, to reject a wrong read.
TYPED = {
    # model (0 I, 1..3 cabac_init_idc 0..2), ctxIdx: (m, n)
    (0, 0): (20, -15), (0, 10): (7, 51), (0, 60): (0, 41), (0, 64): (-9, 83),
    (0, 70): (0, 11), (1, 70): (0, 45), (0, 166): (24, 0), (0, 276): (0, 0),
    (0, 399): (31, 21), (1, 11): (23, 33), (2, 11): (22, 25),
    (3, 11): (29, 16),
}
TYPED_LPS = {0: [128, 176, 208, 240], 1: [128, 167, 197, 227],
             62: [6, 7, 8, 9], 63: [2, 2, 2, 2]}


def cavlc_tables(data):
    def at(pattern, size):
        i = data.find(bytes(pattern))
        if i < 0:
            sys.exit('CAVLC table not found: %s' % pattern[:8])
        return list(data[i:i + size])
    t = {}
    t['ct_len'] = at([1, 0, 0, 0, 6, 2, 0, 0, 8, 6, 3, 0, 9, 8, 7, 5], 4 * 68)
    t['ct_bits'] = at([1, 0, 0, 0, 5, 1, 0, 0, 7, 4, 1, 0, 7, 6, 5, 3],
                      4 * 68)
    t['cdc_len'] = at([2, 0, 0, 0, 6, 1, 0, 0, 6, 6, 3, 0, 6, 7, 7, 6], 20)
    t['cdc_bits'] = at([1, 0, 0, 0, 7, 1, 0, 0, 4, 6, 1, 0, 3, 3, 2, 5], 20)
    t['tz_len'] = at([1, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 9], 15 * 16)
    t['tz_bits'] = at([1, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 3, 2, 1],
                      15 * 16)
    t['cdctz_len'] = at([1, 2, 3, 3, 1, 2, 2, 0, 1, 1, 0, 0], 12)
    t['cdctz_bits'] = at([1, 1, 1, 0, 1, 1, 0, 0, 1, 0, 0, 0], 12)
    t['run_len'] = at([1, 1] + [0] * 14 + [1, 2, 2], 7 * 16)
    t['run_bits'] = at([1, 0] + [0] * 14 + [1, 1, 0], 7 * 16)

    def prefix_free(codes, what):
        codes = [(l, b) for l, b in codes if l]
        for l1, b1 in codes:
            if b1 >= (1 << l1):
                sys.exit('%s: code %d does not fit %d bits' % (what, b1, l1))
            for l2, b2 in codes:
                if (l1, b1) != (l2, b2) and l1 <= l2 and b2 >> (l2 - l1) == b1:
                    sys.exit('%s is not prefix-free' % what)
    for col in range(4):
        prefix_free([(t['ct_len'][68 * col + i], t['ct_bits'][68 * col + i])
                     for i in range(68) if i % 4 <= i // 4], 'coeff_token')
    prefix_free([(t['cdc_len'][i], t['cdc_bits'][i]) for i in range(20)
                 if i % 4 <= i // 4], 'chroma DC coeff_token')
    for r in range(15):
        prefix_free([(t['tz_len'][16 * r + i], t['tz_bits'][16 * r + i])
                     for i in range(16 - r)], 'total_zeros')
    for r in range(7):
        prefix_free([(t['run_len'][16 * r + i], t['run_bits'][16 * r + i])
                     for i in range(min(r + 2, 15))], 'run_before')
    # nC 8..16 is a 6-bit fixed-length code.
    if any(t['ct_len'][3 * 68 + i] != 6 for i in range(68)
           if i % 4 <= i // 4):
        sys.exit('coeff_token nC >= 8 is not 6 bits long')
    return t


def trellis_bin_cost():
    """Cost in 1/256 bit of bin 0 in each converted state (63 - pStateIdx)
    x 2 + valMPS; entry 123 is 295 although the rule rounds 294.497 down."""
    import math
    alpha = (0.01875 / 0.5) ** (1 / 63)
    out = []
    for s in range(128):
        sigma, mps = 63 - (s >> 1), s & 1
        lps = 0.5 * alpha ** sigma
        p0 = lps if mps else 1 - lps
        out.append(int(math.floor(-256 * math.log2(p0) + 0.5)))
    assert out[123] == 294
    out[123] = 295
    assert out[:4] == [7, 1469, 7, 1449] and out[127] == 256
    return out


# transIdxLPS of Table 9-45; transIdxMPS is min(pStateIdx + 1, 62), 63
# staying 63.
TRANS_LPS = [0, 0, 1, 2, 2, 4, 4, 5, 6, 7, 8, 9, 9, 11, 11, 12, 13, 13, 15, 15,
             16, 16, 18, 18, 19, 19, 21, 21, 22, 22, 23, 24, 24, 25, 26, 26,
             27, 27, 28, 29, 29, 30, 30, 30, 31, 32, 32, 33, 33, 33, 34, 34,
             35, 35, 35, 36, 36, 36, 37, 37, 37, 38, 38, 63]
TRANS_MPS = [min(s + 1, 62) if s < 63 else 63 for s in range(64)]


def check_transitions(data):
    """The installed decoder keeps the transitions per (pStateIdx << 1) |
    valMPS: LPS for state s at 127 - s, MPS at 128 + s."""
    def after_lps(s):
        sigma, mps = s >> 1, s & 1
        return 2 * TRANS_LPS[sigma] + (1 - mps if sigma == 0 else mps)
    table = bytes(after_lps(127 - i) for i in range(128)) + bytes(
        2 * TRANS_MPS[s >> 1] + (s & 1) for s in range(128))
    if data.find(table) < 0:
        sys.exit('transIdxLPS/transIdxMPS differ from the installed decoder')


def fmt_rows(rows, per_line=16):
    out = []
    for row in rows:
        vals = [str(v) for v in row]
        lines = [', '.join(vals[i:i + per_line])
                 for i in range(0, len(vals), per_line)]
        out.append('    {' + ',\n     '.join(lines) + '},')
    return '\n'.join(out)


def main():
    args = sys.argv[1:]
    check = '--check' in args
    args = [a for a in args if a != '--check']
    out_dir = args[0] if args else '.'
    models, range_lps = libavcodec_tables()
    for (mdl, ctx), pair in TYPED.items():
        if models[mdl][ctx] != pair:
            sys.exit('model %d ctx %d: read %s, the standard says %s' %
                     (mdl, ctx, models[mdl][ctx], pair))
    for s, row in TYPED_LPS.items():
        if range_lps[s] != row:
            sys.exit('rangeTabLPS[%d] read %s' % (s, range_lps[s]))
    text = ['// Generated by tools/h264_tables/gen_kernel_tables.py; do not edit.',
            '// Included once, by kernel_tables.cc.', '']
    text.append('const int16_t kQuantMf4[52][8] = {\n%s\n};' %
                fmt_rows([mf4(q) for q in range(52)]))
    text.append('const int16_t kQuantFf4[58][8] = {\n%s\n};' %
                fmt_rows([ff4(q) for q in range(58)]))
    text.append('const uint16_t kDequant4[52][8] = {\n%s\n};' %
                fmt_rows([dq4(q) for q in range(52)]))
    text.append('const int16_t kQuantMf8[52][64] = {\n%s\n};' %
                fmt_rows([mf8(q) for q in range(52)]))
    text.append('const int16_t kQuantFf8[52][64] = {\n%s\n};' %
                fmt_rows([ff8(q) for q in range(52)]))
    text.append('const int32_t kDequant8[6][64] = {\n%s\n};' %
                fmt_rows([dq8(m) for m in range(6)]))
    text.append('const int8_t kCabacInitMn[460][4][2] = {\n%s\n};' % '\n'.join(
        '    {' + ', '.join('{%d, %d}' % models[k][c] for k in range(4)) +
        '},' for c in range(460)))
    text.append('const uint8_t kCabacRangeLps[64][4] = {\n%s\n};' %
                fmt_rows(range_lps))
    libs = sorted(glob.glob('/usr/lib/*/libavcodec.so.*.*'))
    data = open(libs[0], 'rb').read()
    cv = cavlc_tables(data)
    check_transitions(data)
    text.append('const uint8_t kCabacTransition[64][2] = {\n%s\n};' %
                fmt_rows([['{%d, %d}' % (TRANS_LPS[i], TRANS_MPS[i])
                           for i in range(r, r + 8)]
                          for r in range(0, 64, 8)], 8).replace(
                              '{{', '{').replace('}},', '},'))

    def pairs(name, rows, cols):
        ln, bt = cv[name + '_len'], cv[name + '_bits']
        return fmt_rows([['{%d, %d}' % (bt[r * cols + c], ln[r * cols + c])
                          for c in range(cols)] for r in range(rows)], 8)
    text.append('// {code, length} by nC column and 4 x TotalCoeff + '
                'TrailingOnes.')
    text.append('const uint8_t kCoeffToken[4][68][2] = {\n%s\n};' %
                pairs('ct', 4, 68))
    text.append('// By TotalCoeff, then TrailingOnes.')
    text.append('const uint8_t kChromaDcCoeffToken[5][4][2] = {\n%s\n};' %
                pairs('cdc', 5, 4))
    text.append('// By TotalCoeff - 1, then total_zeros.')
    text.append('const uint8_t kTotalZeros[15][16][2] = {\n%s\n};' %
                pairs('tz', 15, 16))
    text.append('const uint8_t kChromaDcTotalZeros[3][4][2] = {\n%s\n};' %
                pairs('cdctz', 3, 4))
    text.append('// By min(zerosLeft, 7) - 1, then run_before.')
    text.append('const uint8_t kRunBefore[7][16][2] = {\n%s\n};' %
                pairs('run', 7, 16))
    text.append('const uint16_t kTrellisBinCost[128] = {\n%s\n};' %
                ',\n'.join('    ' + ', '.join(str(v) for v in row) for row in
                          [trellis_bin_cost()[i:i + 16]
                           for i in range(0, 128, 16)]))
    content = '\n'.join(text) + '\n'
    path = os.path.join(out_dir, 'kernel_tables.inc')
    if check:
        with open(path) as f:
            if f.read() != content:
                sys.exit(path + ' differs from the generator\'s output')
        print(path + ' is up to date')
        return
    with open(path, 'w') as f:
        f.write(content)


if __name__ == '__main__':
    main()
