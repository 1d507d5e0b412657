#!/usr/bin/env python3
"""Reads residual_block_cavlc back (clause 9.2: coeff_token, trailing-one
signs, level_prefix and level_suffix, total_zeros, run_before) for the
CAVLC writer test. The code tables are those of the decoder in the
installed libavcodec, read by the table generator.

  cavlc_parser.py GENERATOR_DIR RECORDS

Record lines: "<nC> <category> <last index> | <levels> | <bits> <hex>".
Exit status 0 when every block reads back to its levels with every bit
used.
"""
import sys


def main():
    sys.path.insert(0, sys.argv[1])
    import glob
    import gen_kernel_tables as g
    lib = sorted(glob.glob('/usr/lib/*/libavcodec.so.*.*'))[0]
    t = g.cavlc_tables(open(lib, 'rb').read())

    def code_map(lens, bits, keys):
        return {(lens[i], bits[i]): k for i, k in keys if lens[i]}

    token_maps = []
    for col in range(4):
        token_maps.append(code_map(
            t['ct_len'][68 * col:68 * col + 68],
            t['ct_bits'][68 * col:68 * col + 68],
            [(i, (i // 4, i % 4)) for i in range(68) if i % 4 <= i // 4]))
    cdc_map = code_map(t['cdc_len'], t['cdc_bits'],
                       [(i, (i // 4, i % 4)) for i in range(20)
                        if i % 4 <= i // 4])
    bad = n = 0
    for line in open(sys.argv[2]):
        head, lv, data = line.split('|')
        nc, cat, last = (int(v) for v in head.split())
        want = [int(v) for v in lv.split()]
        nbits, hexs = data.split()
        nbits = int(nbits)
        bits = ''.join('{:08b}'.format(b) for b in bytes.fromhex(hexs))
        pos = 0

        def read(k):
            nonlocal pos
            v = int(bits[pos:pos + k], 2) if k else 0
            pos += k
            return v

        def read_code(table):
            for length in range(1, 17):
                key = (length, int(bits[pos:pos + length], 2))
                if key in table:
                    read(length)
                    return table[key]
            raise ValueError('no code at bit %d' % pos)

        try:
            if nc == 17:
                total, t1 = read_code(cdc_map)
            else:
                col = 0 if nc < 2 else 1 if nc < 4 else 2 if nc < 8 else 3
                total, t1 = read_code(token_maps[col])
            levels = []
            for _ in range(t1):
                levels.append(-1 if read(1) else 1)
            sl = 1 if total > 10 and t1 < 3 else 0
            for i in range(t1, total):
                prefix = 0
                while read(1) == 0:
                    prefix += 1
                if prefix == 14 and sl == 0:
                    size = 4
                elif prefix >= 15:
                    size = prefix - 3
                else:
                    size = sl
                code = (min(15, prefix) << sl) + read(size)
                if prefix >= 15 and sl == 0:
                    code += 15
                if prefix >= 16:
                    code += (1 << (prefix - 3)) - 4096
                if i == t1 and t1 < 3:
                    code += 2
                level = (code + 2) >> 1 if code % 2 == 0 else (-code - 1) >> 1
                levels.append(level)
                if sl == 0:
                    sl = 1
                if abs(level) > (3 << (sl - 1)) and sl < 6:
                    sl += 1
            max_coeff = last + 1
            zeros = 0
            if 0 < total < max_coeff:
                if cat == 3:
                    r = total - 1
                    zeros = read_code(code_map(
                        t['cdctz_len'][4 * r:4 * r + 4],
                        t['cdctz_bits'][4 * r:4 * r + 4],
                        [(i, i) for i in range(4)]))
                else:
                    r = total - 1
                    zeros = read_code(code_map(
                        t['tz_len'][16 * r:16 * r + 16],
                        t['tz_bits'][16 * r:16 * r + 16],
                        [(i, i) for i in range(16)]))
            runs = []
            left = zeros
            for i in range(total - 1):
                if left > 0:
                    r = min(left, 7) - 1
                    run = read_code(code_map(
                        t['run_len'][16 * r:16 * r + 16],
                        t['run_bits'][16 * r:16 * r + 16],
                        [(j, j) for j in range(16)]))
                else:
                    run = 0
                runs.append(run)
                left -= run
            runs.append(left)
            got = [0] * max_coeff
            k = -1
            for i in range(total - 1, -1, -1):
                k += runs[i] + 1
                got[k] = levels[i]
            ok = got == want and pos == nbits
        except (ValueError, IndexError) as e:
            ok, got = False, str(e)
        n += 1
        if not ok:
            bad += 1
            if bad <= 5:
                print('mismatch: %s\n  got %s (%d of %d bits)' %
                      (line.strip(), got, pos, nbits))
    print('%d blocks, %d mismatches' % (n, bad))
    sys.exit(1 if bad or n == 0 else 0)


if __name__ == '__main__':
    main()
