#!/usr/bin/env python3
"""Compares the encoder's level table (level_limits.cc) with ITU-T H.264
Table A-1 as typed here from the standard, in the standard's own units:
MaxVmvR in luma samples, MaxBR and MaxCPB in the VCL units of 1000 bits.
Prints every differing cell and exits 1 if any.

  level_table_check.py path/to/level_limits.cc
"""

import re
import sys

# level: (MaxMBPS, MaxFS, MaxDpbMbs, MaxBR, MaxCPB, MaxVmvR, MinCR,
#         MaxMvsPer2Mb or None)
TABLE_A1 = {
    "1":   (1485, 99, 396, 64, 175, (-64, 63.75), 2, None),
    "1b":  (1485, 99, 396, 128, 350, (-64, 63.75), 2, None),
    "1.1": (3000, 396, 900, 192, 500, (-128, 127.75), 2, None),
    "1.2": (6000, 396, 2376, 384, 1000, (-128, 127.75), 2, None),
    "1.3": (11880, 396, 2376, 768, 2000, (-128, 127.75), 2, None),
    "2":   (11880, 396, 2376, 2000, 2000, (-128, 127.75), 2, None),
    "2.1": (19800, 792, 4752, 4000, 4000, (-256, 255.75), 2, None),
    "2.2": (20250, 1620, 8100, 4000, 4000, (-256, 255.75), 2, None),
    "3":   (40500, 1620, 8100, 10000, 10000, (-256, 255.75), 2, 32),
    "3.1": (108000, 3600, 18000, 14000, 14000, (-512, 511.75), 4, 16),
    "3.2": (216000, 5120, 20480, 20000, 20000, (-512, 511.75), 4, 16),
    "4":   (245760, 8192, 32768, 20000, 25000, (-512, 511.75), 4, 16),
    "4.1": (245760, 8192, 32768, 50000, 62500, (-512, 511.75), 2, 16),
    "4.2": (522240, 8704, 34816, 50000, 62500, (-512, 511.75), 2, 16),
    "5":   (589824, 22080, 110400, 135000, 135000, (-512, 511.75), 2, 16),
    "5.1": (983040, 36864, 184320, 240000, 240000, (-512, 511.75), 2, 16),
    "5.2": (2073600, 36864, 184320, 240000, 240000, (-512, 511.75), 2, 16),
}
ORDER = ["1", "1b", "1.1", "1.2", "1.3", "2", "2.1", "2.2", "3", "3.1",
         "3.2", "4", "4.1", "4.2", "5", "5.1", "5.2"]
NO_LIMIT = 32767


def level_idc(name):
    return 9 if name == "1b" else int(round(float(name) * 10))


def expected_row(name):
    mbps, fs, dpb, br, cpb, (vmin, vmax), cr, mvs = TABLE_A1[name]
    # The encoder holds motion vector ranges in quarter samples.
    return [level_idc(name), mbps, fs, dpb, br, cpb, int(vmin * 4),
            int(vmax * 4), cr, NO_LIMIT if mvs is None else mvs]


def table_rows(path):
    text = open(path, encoding="utf-8").read()
    body = re.search(r"g_ksLevelLimits\[kLevelCount\]\s*=\s*\{(.*?)\n\};",
                     text, re.S)
    if not body:
        raise SystemExit(f"{path}: no g_ksLevelLimits table")
    return [[int(v) for v in row.split(",")]
            for row in re.findall(r"\{([-0-9,\s]+)\}", body.group(1))]


def main(argv):
    rows = table_rows(argv[1])
    fields = ["level_idc", "MaxMBPS", "MaxFS", "MaxDpbMbs", "MaxBR", "MaxCPB",
              "MinVmv", "MaxVmv", "MinCR", "MaxMvsPer2Mb"]
    errors = []
    if len(rows) != len(ORDER):
        errors.append(f"{len(rows)} rows, the standard has {len(ORDER)}")
    for name, got in zip(ORDER, rows):
        for field, want, have in zip(fields, expected_row(name), got):
            if want != have:
                errors.append(f"level {name} {field}: {have}, standard {want}")
    for e in errors:
        print(e)
    if not errors:
        print(f"{len(rows)} levels match Table A-1")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
