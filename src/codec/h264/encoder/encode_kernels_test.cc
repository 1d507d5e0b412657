/*
 * Pins the H.264 encoder's kernels in three ways: against numbers worked out by hand, against
 * simpler kernels that must give the same result, and against a numpy script. The tests run from
 * the CPU feature word and the constant tables through quantisation, layouts, 8x8 transforms and
 * intra prediction to the grouped sample costs. The last test writes one text line per kernel call
 * to a temporary file, closes it, and lets the script's exit code decide. Random inputs come from
 * generators with fixed seeds, and the tests share only constant tables, so no test depends on
 * another having run.
 */
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/h264/encoder/cpu_features.h"
#include "codec/h264/encoder/encode_kernels.h"
#include "codec/h264/encoder/function_table.h"
#include "codec/h264/encoder/intra_pred.h"
#include "codec/h264/encoder/kernel_tables.h"
#include "codec/h264/encoder/testing/kernel_cases.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"

namespace {

using namespace WelsEnc;
using namespace WelsCommon;
using test::Rng;

// --- CPU features ---

std::string CpuinfoFlags() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    // The text after the colon begins with a blank and one more is appended, so each name, the
    // last included, stands between two blanks. The caller searches for the name with its blanks,
    // which keeps "avx" from matching inside "avx2". Only the first such line is used; the other
    // processors are taken to be alike.
    if (line.rfind("flags", 0) == 0)
      return line.substr(line.find(':') + 1) + " ";
  }
  // Empty means the file could not be opened or has no line of that kind; the caller then skips
  // instead of failing.
  return "";
}

TEST(CpuFeaturesTest, FlagWordMatchesProcCpuinfo) {
  const std::string flags = CpuinfoFlags();
  if (flags.empty())
    GTEST_SKIP() << "no /proc/cpuinfo flags line";
  const uint32_t word = WelsCpuFeatureDetectRaw();
  const struct {
    uint32_t bit;
    const char* name;
  } kBits[] = {{WELS_CPU_MMX, "mmx"},      {WELS_CPU_SSE, "sse"},
               {WELS_CPU_SSE2, "sse2"},    {WELS_CPU_SSE3, "pni"},
               {WELS_CPU_SSSE3, "ssse3"},  {WELS_CPU_SSE41, "sse4_1"},
               {WELS_CPU_SSE42, "sse4_2"}, {WELS_CPU_AVX, "avx"},
               {WELS_CPU_AVX2, "avx2"},    {WELS_CPU_FMA, "fma"},
               {WELS_CPU_AES, "aes"},      {WELS_CPU_MOVBE, "movbe"},
               {WELS_CPU_CMOV, "cmov"},    {WELS_CPU_FPU, "fpu"},
               {WELS_CPU_HTT, "ht"}};
  // The comparison runs both ways: a bit set for a feature the kernel does not list fails just as
  // a listed feature without its bit does.
  for (const auto& b : kBits) {
    const bool listed =
        flags.find(std::string(" ") + b.name + " ") != std::string::npos;
    EXPECT_EQ((word & b.bit) != 0, listed) << b.name;
  }
  // One cache-line bit, the clflush size's.
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  // Zero stands for "no such line found", in which case the final comparison expects no cache-line
  // bit at all.
  int clflush = 0;
  while (std::getline(in, line) && !clflush) {
    if (line.rfind("clflush size", 0) == 0)
      clflush = std::atoi(line.substr(line.find(':') + 1).c_str());
  }
  // The top four bits hold the cache-line flags. Comparing the whole group with a single expected
  // value also rejects a word with two of them set.
  const uint32_t lines = word & 0xf0000000u;
  EXPECT_EQ(lines, clflush == 64    ? WELS_CPU_CACHELINE_64
                   : clflush == 32  ? WELS_CPU_CACHELINE_32
                   : clflush == 128 ? WELS_CPU_CACHELINE_128
                   : clflush == 16  ? WELS_CPU_CACHELINE_16
                                    : 0u);
}

// The input has all bits set, so whatever a level removes shows up. The cache-line bit must
// survive even the portable level, because it describes the machine and is no instruction set, and
// the highest level must return the word unchanged.
TEST(CpuFeaturesTest, LevelMaskDropsOnlyTheFeaturesAboveIt) {
  const uint32_t all = 0xffffffffu;
  EXPECT_EQ(WelsCpuFlagsAtLevel(all, CpuLevel::kPortable) &
                (WELS_CPU_MMX | WELS_CPU_SSE2 | WELS_CPU_AVX2),
            0u);
  EXPECT_NE(
      WelsCpuFlagsAtLevel(all, CpuLevel::kPortable) & WELS_CPU_CACHELINE_64,
      0u);
  const uint32_t sse2 = WelsCpuFlagsAtLevel(all, CpuLevel::kSse2);
  EXPECT_TRUE(sse2 & WELS_CPU_SSE2);
  EXPECT_FALSE(sse2 & (WELS_CPU_SSSE3 | WELS_CPU_SSE3));
  const uint32_t sse41 = WelsCpuFlagsAtLevel(all, CpuLevel::kSse41);
  EXPECT_TRUE(sse41 & WELS_CPU_SSE41);
  EXPECT_FALSE(sse41 & (WELS_CPU_SSE42 | WELS_CPU_AVX | WELS_CPU_AVX2));
  EXPECT_EQ(WelsCpuFlagsAtLevel(all, CpuLevel::kAvx2), all);
  // Parsing reports success through its return value. The level is looked at only after a success;
  // an unknown name and a null pointer must both be refused.
  CpuLevel l;
  EXPECT_TRUE(WelsParseCpuLevel("ssse3", &l));
  EXPECT_EQ(l, CpuLevel::kSsse3);
  EXPECT_FALSE(WelsParseCpuLevel("avx512", &l));
  EXPECT_FALSE(WelsParseCpuLevel(nullptr, &l));
}

// --- Tables ---

TEST(KernelTablesTest, AnchorRowsAndQStep) {
  const int16_t ff0[8] = {0, 1, 0, 1, 1, 1, 1, 1};
  const int16_t ff6[8] = {1, 1, 1, 1, 1, 2, 1, 2};
  // Row 57 is the last one in use: intra blocks read the offset table six rows further on, and QP
  // 51 + 6 = 57. The oracle test below indexes the table in the same way.
  const int16_t ff57[8] = {299, 480, 299, 480, 480, 767, 480, 767};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(kQuantFf4[0][i], ff0[i]) << i;
    EXPECT_EQ(kQuantFf4[6][i], ff6[i]) << i;
    EXPECT_EQ(kQuantFf4[57][i], ff57[i]) << i;
  }
  EXPECT_EQ(kQuantMf4[0][0], 26214);
  EXPECT_EQ(kDequant4[0][0], 10);
  // The rows already contain the doubling per six QP steps: 51 / 6 is 8, hence the shift by 8 on
  // the base value 23.
  EXPECT_EQ(kDequant4[51][5], 23 << 8);
  // Column-major classes: (0,0) A, (0,1) B at index 8, (0,2) C at 16,
  // (1,1) D at 9, (1,2) E at 17, (2,2) F at 18.
  const int kClassIndex[6] = {0, 8, 16, 9, 17, 18};
  // These are 16 times 20, 19, 25, 18, 24 and 32. The flat weight of 16 is part of the table, so
  // the 8x8 dequantiser has to shift the product right by 6 - qp / 6 for QPs below 36.
  const int32_t dq8[6] = {320, 304, 400, 288, 384, 512};
  const int16_t ff8[5][6] = {{1, 1, 1, 1, 1, 1},
                             {3, 4, 3, 4, 3, 2},
                             {14, 15, 11, 16, 12, 9},
                             {55, 59, 43, 63, 47, 34},
                             {304, 322, 240, 352, 256, 194}};
  const int qps[5] = {0, 12, 24, 36, 51};
  for (int c = 0; c < 6; ++c) {
    EXPECT_EQ(kDequant8[0][kClassIndex[c]], dq8[c]) << c;
    for (int q = 0; q < 5; ++q)
      EXPECT_EQ(kQuantFf8[qps[q]][kClassIndex[c]], ff8[q][c]) << qps[q];
  }
  // Constant within a class, transposed positions alike.
  for (int qp = 0; qp < 52; ++qp) {
    for (int i = 0; i < 64; ++i) {
      // Swaps the row and the column of an index: i = 10 is column 1, entry 2, and t = 2 x 8 + 1 =
      // 17. As the tables are symmetric, they fit coefficients stored by column as well as by row.
      const int t = (i % 8) * 8 + i / 8;
      ASSERT_EQ(kQuantFf8[qp][i], kQuantFf8[qp][t]);
      ASSERT_EQ(kQuantMf8[qp][i], kQuantMf8[qp][t]);
    }
  }
  const int32_t qstep_head[5] = {63, 71, 79, 89, 100};
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(kQpToQStep[i], qstep_head[i]);
  EXPECT_EQ(kQpToQStep[51], 22807);
}

// --- Quantisation, statistics, dequantisation ---

TEST(QuantKernelsTest, SignSymmetricQuantiserCases) {
  // With offset 1 and multiplier 26214 a magnitude of 100 gives 101 x 26214 >> 16 = 40, and a
  // magnitude of 1 gives 2 x 26214 >> 16 = 0. The sign is put back afterwards; shifting the
  // negative product itself would round down to -41.
  const int16_t f[8] = {1, 1, 1, 1, 1, 1, 1, 1};
  const int16_t m[8] = {26214, 26214, 26214, 26214, 26214, 26214, 26214, 26214};
  int16_t c[16] = {-1, -100, 100, 1, 0};
  Quant4x4(c, f, m);
  EXPECT_EQ(c[0], 0);
  EXPECT_EQ(c[1], -40);
  EXPECT_EQ(c[2], 40);
  EXPECT_EQ(c[3], 0);
  int16_t c8[64] = {-100, 100, -1};
  int16_t f64[64], m64[64];
  for (int i = 0; i < 64; ++i) {
    f64[i] = 1;
    m64[i] = 26214;
  }
  // The return value only has to tell whether a level is left; the block of zeros in the next test
  // returns 0.
  EXPECT_NE(Quant8x8(c8, m64, f64), 0);
  EXPECT_EQ(c8[0], -40);
  EXPECT_EQ(c8[1], 40);
  EXPECT_EQ(c8[2], 0);
}

TEST(QuantKernelsTest, ArgumentOrderOfQuant8x8AndQuant4x4) {
  // Offsets and multipliers that give different levels when swapped.
  int16_t mf[64], ff[64];
  for (int i = 0; i < 64; ++i) {
    mf[i] = 20000;
    ff[i] = 300;
  }
  int16_t c8[64] = {1000};
  Quant8x8(c8, mf, ff);  // multiplier row first
  // 1300 x 20000 >> 16 is 396. With the two rows exchanged it would be 21000 x 300 >> 16 = 96, so
  // a mix-up cannot pass unnoticed.
  EXPECT_EQ(c8[0], (1300 * 20000) >> 16);
  int16_t c4[16] = {1000};
  Quant4x4(c4, ff, mf);  // offset row first
  EXPECT_EQ(c4[0], (1300 * 20000) >> 16);
  // Zero stays zero even where offset x multiplier reaches a level.
  int16_t none[64] = {};
  // The offset alone would give 300 x 20000 >> 16 = 91, so this fails for a quantiser that does
  // not treat zero separately.
  EXPECT_EQ(Quant8x8(none, mf, ff), 0);
  Quant4x4(none, ff, mf);
  EXPECT_EQ(none[0], 0);
}

TEST(QuantKernelsTest, MaximaFlatAndDcVariants) {
  Rng rng(7);
  for (int n = 0; n < 200; ++n) {
    int16_t c[64], ref[64], mx[4];
    // The range includes -32768, whose magnitude does not fit a signed 16-bit value; the
    // quantisers have to handle it as the unsigned 32768.
    for (int16_t& v : c)
      v = static_cast<int16_t>(rng.Edgy(-32768, 32767));
    std::memcpy(ref, c, sizeof(c));
    const int qp = rng.Int(0, 51);
    // The same input goes through the kernel with maxima and the one without. The levels must be
    // equal, and the four maxima are recomputed from the plain kernel's output, one for each run
    // of 16 levels.
    QuantFour4x4Max(c, kQuantFf4[qp], kQuantMf4[qp], mx);
    QuantFour4x4(ref, kQuantFf4[qp], kQuantMf4[qp]);
    for (int k = 0; k < 4; ++k) {
      int m = 0;
      for (int i = 0; i < 16; ++i) {
        ASSERT_EQ(c[16 * k + i], ref[16 * k + i]);
        m = std::max(m, std::abs(static_cast<int>(ref[16 * k + i])));
      }
      ASSERT_EQ(mx[k], m);
    }
  }
  int16_t flat[16] = {100, -100, 50};
  // The expected values use offset 1 and multiplier 26214, the first entries of the two rows, for
  // position 1 as well as for position 0: (100 + 1) x 26214 >> 16 = 40, and -40 for the negative
  // input.
  EXPECT_EQ(Quant4x4FlatMax(flat, kQuantFf4[6], kQuantMf4[0]),
            ((100 + 1) * 26214) >> 16);
  EXPECT_EQ(flat[1], -(((100 + 1) * 26214) >> 16));
}

TEST(QuantKernelsTest, CoefficientStatistics) {
  int16_t s[64] = {};
  // An index of -1 is the answer for a block without levels, so that adding one always gives the
  // length up to the last level.
  EXPECT_EQ(LastNonZero64(s), -1);
  EXPECT_EQ(LastNonZero16(s), -1);
  EXPECT_EQ(SingleCoefCost4x4(s), 0);
  EXPECT_EQ(SingleCoefCost8x8(s), 0);
  EXPECT_EQ(CountNonZero16(s), 0);
  s[63] = 1;
  EXPECT_EQ(LastNonZero64(s), 63);
  s[63] = 0;
  for (int pos : {0, 17, 63}) {
    int16_t b[64] = {};
    b[pos] = 2;
    // A magnitude above 1 costs 9 wherever it stands, which is enough to mark the block as worth
    // coding; only magnitudes of 1 are priced by the run of zeros before them.
    EXPECT_EQ(SingleCoefCost8x8(b), 9) << pos;
    b[pos] = -1;
    // run = pos: 3 below 4, 1 for 12..23, 0 from 24 on
    EXPECT_EQ(SingleCoefCost8x8(b), pos < 4 ? 3 : pos < 24 ? 1 : 0) << pos;
  }
  // The cost of a level depends on the zeros between it and the level before it. For {0, 1, 3} the
  // runs are 0, 0 and 1, giving 3 + 3 + 2; for {3, 15} they are 3 and 11, giving 1 + 0.
  const struct {
    std::vector<int> nz;
    int cost;
  } k4[] = {
      {{0}, 3},  {{1}, 2},        {{5}, 1}, {{6}, 0}, {{0, 1, 3}, 3 + 3 + 2},
      {{15}, 0}, {{3, 15}, 1 + 0}};
  for (const auto& k : k4) {
    int16_t b[16] = {};
    for (int i : k.nz)
      b[i] = -7;  // magnitudes are not looked at
    EXPECT_EQ(SingleCoefCost4x4(b), k.cost);
    EXPECT_EQ(CountNonZero16(b), static_cast<int>(k.nz.size()));
    EXPECT_EQ(LastNonZero16(b), k.nz.back());
    // The 15-coefficient scan ends before index 15. A level there is ignored: {3, 15} answers 3,
    // and {15} alone answers -1.
    EXPECT_EQ(LastNonZero15(b), k.nz.back() < 15  ? k.nz.back()
                                : k.nz.size() > 1 ? k.nz[k.nz.size() - 2]
                                                  : -1);
  }
  int16_t four[4] = {0, 3, 0, 0};
  EXPECT_EQ(LastNonZero4(four), 1);
}

TEST(QuantKernelsTest, TransformSkipAtQp0ReconstructsEveryResidual) {
  for (int r = -255; r <= 255; ++r) {
    uint8_t src[16], pred[16], out[16];
    for (int i = 0; i < 16; ++i) {
      // A negative residual needs a bright prediction: with 255, the source 255 + r stays within 0
      // to 255 for every r down to -255. A positive one starts from 0 for the same reason.
      pred[i] = static_cast<uint8_t>(r < 0 ? 255 : 0);
      src[i] = static_cast<uint8_t>(pred[i] + r);
    }
    int16_t c[16];
    ForwardTransformSkip4x4(c, src, 4, pred, 4);
    EXPECT_EQ(c[15], 4 * r);  // reversed raster order
    Quant4x4Flat(c, kQuantFf4[6], kQuantMf4[0]);
    Dequant4x4Flat(c, kDequant4[0]);
    ReconTransformSkip4x4(out, 4, pred, 4, c);
    // Exact equality is the point: at this QP the rounding in quantising, dequantising and
    // reconstructing must cancel for each of the 511 possible residuals.
    for (int i = 0; i < 16; ++i)
      ASSERT_EQ(out[i], src[i]) << "residual " << r;
  }
  int16_t in[16], out[16];
  // Each input holds its own index, so the output reads directly as the scan order.
  for (int i = 0; i < 16; ++i)
    in[i] = static_cast<int16_t>(i);
  ScanTransformSkip4x4(out, in);
  const int16_t order[16] = {0, 1,  4,  5,  8, 2,  6,  3,
                             9, 12, 13, 10, 7, 11, 14, 15};
  for (int i = 0; i < 16; ++i)
    EXPECT_EQ(out[i], order[i]);
}

// The standard's DC dequantisation (clause 8.5.10) and 8x8 scaling
// (8.5.12.1), written out.
int StdLumaDc(int f, int qp) {
  // The scale is 16 times the base factor, 160 for QP 0. From QP 36 on the product is shifted
  // left; below that it is rounded and shifted right, so f = 1 at QP 0 gives (160 + 32) >> 6 = 3.
  const int ls = 16 * kDequant4[qp % 6][0];
  return qp >= 36 ? (f * ls) << (qp / 6 - 6)
                  : (f * ls + (1 << (5 - qp / 6))) >> (6 - qp / 6);
}

TEST(QuantKernelsTest, DcAndEightByEightDequantisationMeetTheStandard) {
  Rng rng(11);
  // The QPs lie on both sides of two switches: 11 and 12, where the encoder changes from the
  // separate low-QP kernel to the combined one, and 35 and 36, where the standard's shift changes
  // direction.
  for (int qp : {10, 11, 12, 13, 35, 36}) {
    int16_t dc[16], ref[16];
    // Small levels keep the result within 16 bits: the Hadamard sum is at most 16 x 12 = 192, and
    // 192 x 160 = 30720 at QP 36.
    for (int16_t& v : dc)
      v = static_cast<int16_t>(rng.Int(-12, 12));
    // Inverse Hadamard of the levels, then the standard's scaling.
    std::memcpy(ref, dc, sizeof(dc));
    Hadamard4x4InPlace(ref);
    if (qp > 11) {
      // From QP 12 on the factor carries at least two doublings, so the division by 4 is exact. At
      // QP 12 it is 40 / 4 = 10, and the standard's (160 f + 8) >> 4 is 10 f as well. At lower QPs
      // bits could be lost, hence the other branch.
      DequantIHadamard4x4(dc, static_cast<uint16_t>(kDequant4[qp][0] >> 2));
    } else {
      Hadamard4x4InPlace(dc);
      DequantLumaDcLowQp(dc, qp);
    }
    for (int i = 0; i < 16; ++i)
      ASSERT_EQ(dc[i], StdLumaDc(ref[i], qp)) << "QP " << qp << " i " << i;
  }
  for (int qp : {0, 34, 35, 36, 37, 51}) {
    int16_t c[64], orig[64];
    for (int i = 0; i < 64; ++i)
      c[i] = orig[i] = static_cast<int16_t>(rng.Int(-8, 8));
    Dequant8x8(c, kDequant8, qp);
    for (int i = 0; i < 64; ++i) {
      const int ls = kDequant8[qp % 6][i];
      // The left shift is written as a multiplication because the product may be negative. The QPs
      // cover a right shift with rounding (0, 34, 35), no shift (36, 37) and a left shift by 2
      // (51).
      const int want =
          qp >= 36 ? (orig[i] * ls) * (1 << (qp / 6 - 6))
                   : (orig[i] * ls + (1 << (5 - qp / 6))) >> (6 - qp / 6);
      ASSERT_EQ(c[i], want) << "QP " << qp << " i " << i;
    }
  }
  // Chroma DC: ((f x LevelScale) << (qp / 6)) >> 5 of the inverse 2x2.
  int16_t cdc[4] = {5, -3, 2, 1};
  const int factor = kDequant4[30][0];
  DequantIHadamard2x2Dc(cdc, factor);
  // The four signs are those of the 2x2 Hadamard and give 5, 9, -1 and 7. At QP 30 the shifts by 5
  // cancel, so the expected values are 160 times these.
  const int f[4] = {5 - 3 + 2 + 1, 5 + 3 + 2 - 1, 5 - 3 - 2 - 1, 5 + 3 - 2 + 1};
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(cdc[i], (f[i] * 16 * kDequant4[30 % 6][0] << (30 / 6)) >> 5);
}

TEST(QuantKernelsTest, SaturationsAndWraps) {
  // Luma DC Hadamard: (x + 1) >> 1 saturated; x is the sum of 16 DCs.
  int16_t coef[256] = {};
  int16_t dc[16];
  for (int b = 0; b < 16; ++b)
    coef[16 * b] = 32767;
  // Each of the 16 DCs is the first coefficient of its block, 16 entries apart. The sum 16 x 32767
  // is far beyond 16 bits even after halving and has to clamp; the other outputs are differences
  // and cancel to 0.
  HadamardLumaDc4x4(dc, coef);
  EXPECT_EQ(dc[0], 32767);
  EXPECT_EQ(dc[1], 0);
  for (int b = 0; b < 16; ++b)
    coef[16 * b] = -32768;
  HadamardLumaDc4x4(dc, coef);
  EXPECT_EQ(dc[0], -32768);
  // Exactly at the edges: 65534 -> 32767, -65537 -> -32768 (no clamp
  // needed), 65535 and -65538 clamp.
  const struct {
    int sum;
    int16_t want;
  } edges[] = {{65534, 32767},
               {65535, 32767},
               {-65537, -32768},
               {-65538, -32768},
               {-3, -1}};
  for (const auto& e : edges) {
    std::memset(coef, 0, sizeof(coef));
    // Spreads the wanted sum over as many blocks as it needs, each share within 16 bits: 65535
    // becomes 32767, 32767 and 1. Only dc[0] is checked, as it alone is the plain sum.
    int rest = e.sum;
    for (int b = 0; b < 16 && rest; ++b) {
      const int v = std::max(-32768, std::min(32767, rest));
      coef[16 * b] = static_cast<int16_t>(v);
      rest -= v;
    }
    HadamardLumaDc4x4(dc, coef);
    EXPECT_EQ(dc[0], e.want) << e.sum;
  }
  // Luma DCs come from the blocks in quadrant order: block 2 (quadrant
  // order) is the raster block 4.
  std::memset(coef, 0, sizeof(coef));
  coef[16 * 2] = 8;
  int16_t want[16];
  int16_t raster[16] = {};
  raster[4] = 8;
  std::memcpy(want, raster, sizeof(raster));
  Hadamard4x4InPlace(want);
  HadamardLumaDc4x4(dc, coef);
  for (int i = 0; i < 16; ++i)
    EXPECT_EQ(dc[i], (want[i] + 1) >> 1);

  // Chroma DC sums are 16-bit: 4 x 16384 wraps to -65536 + 65536 = 0.
  int16_t ch[64] = {};
  ch[0] = ch[16] = ch[32] = ch[48] = 16384;
  int16_t lv[4], lv2[4];
  EXPECT_EQ(HadamardQuant2x2(ch, 1, 26214, lv, lv2), 0);
  EXPECT_EQ(ch[0], 0);
  EXPECT_FALSE(ChromaDcHasNonZero(ch, 1, 26214));
  // The earlier call has cleared the four DCs, so only the two values set here count. The sum is
  // 80 and the difference 120; with the offset of 1 they become 81 and 121, which quantise to 32
  // and 48. Each occurs twice, hence four non-zero levels.
  ch[0] = 100;
  ch[16] = -20;
  EXPECT_TRUE(ChromaDcHasNonZero(ch, 1, 26214));
  EXPECT_FALSE(ChromaDcHasNonZero(ch, 1, 0));  // no division by zero
  EXPECT_EQ(HadamardQuant2x2(ch, 1, 26214, lv, lv2), 4);
  EXPECT_EQ(lv[0], (81 * 26214) >> 16);
  EXPECT_EQ(lv2[1], ((121 * 26214) >> 16));
  // Threshold test agrees with quantising, around the edge.
  for (int v = 0; v < 400; ++v) {
    int16_t b[64] = {};
    b[0] = static_cast<int16_t>(v);
    int16_t copy[64];
    std::memcpy(copy, b, sizeof(b));
    // The quantising call changes its input, so it works on a copy. With offset 10 and multiplier
    // 3000 the first level appears at v = 12: 22 x 3000 = 66000 passes 65536, while 21 x 3000 =
    // 63000 at v = 11 does not.
    const bool any = HadamardQuant2x2(copy, 10, 3000, lv, lv2) != 0;
    ASSERT_EQ(ChromaDcHasNonZero(b, 10, 3000), any) << v;
  }

  // Dequant4x4 wraps to 16 bits (an explicit conversion; UBSan is quiet).
  int16_t big[16] = {30000, -30000};
  Dequant4x4(big, kDequant4[51]);
  EXPECT_EQ(big[0], static_cast<int16_t>(
                        static_cast<uint16_t>(30000 * kDequant4[51][0])));
}

// --- Layouts ---

TEST(KernelLayoutTest, QuadrantOrderAndBlockOffsets) {
  SBlockOffsets o;
  FillBlockOffsets(&o, 100, 50);
  // Blocks are numbered quadrant by quadrant: 0 to 3 fill the upper left 8x8 square, 4 to 7 the
  // upper right. Block 2 lies four lines down, 4 x 100 = 400; block 4 lies eight samples to the
  // right.
  const int32_t luma[16] = {0,   4,   400,  404,  8,   12,  408,  412,
                            800, 804, 1200, 1204, 808, 812, 1208, 1212};
  for (int i = 0; i < 16; ++i)
    EXPECT_EQ(o.iLuma[i], luma[i]) << i;
  for (int p = 0; p < 2; ++p) {
    EXPECT_EQ(o.iChroma[p][2], 200);
    EXPECT_EQ(o.iChroma[p][3], 204);
  }
  // Raster position r of the block grid holds quadrant-order block q.
  for (int r = 0; r < 16; ++r) {
    const int q = kLuma4x4QuadrantOfRaster[r];
    EXPECT_EQ(o.iLuma[q], (r % 4) * 4 + (r / 4) * 4 * 100) << r;
  }
}

TEST(KernelLayoutTest, EightByEightIsColumnMajor) {
  // A residual that varies along x only: every coefficient sits in the
  // first row of frequencies (v = 0), at indices 8u.
  uint8_t src[16 * 16], pred[32 * 16] = {};
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x)
      src[16 * y + x] = static_cast<uint8_t>(x < 4 ? 40 : 0);
  }
  int16_t c[256];
  DctFour8x8(c, src, pred);
  for (int i = 0; i < 64; ++i) {
    // The index is 8u + v, so the remainder is the vertical frequency. All rows of the residual
    // are equal, which leaves nothing for v above 0.
    if (i % 8 != 0) {
      EXPECT_EQ(c[i], 0) << i;
    }
  }
  EXPECT_NE(c[8], 0);  // index 8: top row, first horizontal frequency
  const int16_t zig[9] = {0, 8, 1, 2, 9, 16, 24, 17, 10};
  for (int k = 0; k < 9; ++k)
    EXPECT_EQ(kZigzag8x8[k], zig[k]);
  int16_t scanned[64];
  ScanZigzag8x8(scanned, c);
  EXPECT_EQ(scanned[1], c[8]);
}

// The 32-bit levels' zigzag scan moves values only: sixteen distinct
// levels, the extremes among them, land where the 4x4 scan puts them, on
// the portable and the SSE2 form alike.
TEST(KernelLayoutTest, LevelsZigzagScanIsThe4x4Permutation) {
  int32_t in[16];
  // The values are distinct and mostly wider than 16 bits, so a scan that narrowed, saturated or
  // duplicated a level would be caught.
  for (int i = 0; i < 16; ++i)
    in[i] = (i - 8) * 1000003;
  in[3] = INT32_MIN;
  in[12] = INT32_MAX;
  int32_t want[16], got[16];
  for (int k = 0; k < 16; ++k)
    want[k] = in[kZigzag4x4[k]];
  ScanZigzag4x4Levels(got, in);
  EXPECT_EQ(std::memcmp(want, got, sizeof(want)), 0);
#if defined(__SSE2__)
  ScanZigzag4x4LevelsSse2(got, in);
  EXPECT_EQ(std::memcmp(want, got, sizeof(want)), 0);
#endif
}

// --- 8x8 transforms ---

TEST(Transform8x8Test, FlatDcClipAndBasisIdentity) {
  // Samples are unsigned, so a negative residual is made by putting its size in the prediction. A
  // flat residual gives a DC of 64 r, which is 16320 at most and fits 16 bits.
  for (int r : {-255, -1, 0, 7, 255}) {
    uint8_t src[256], pred[512];
    for (int i = 0; i < 256; ++i)
      src[i] = static_cast<uint8_t>(r < 0 ? 0 : r);
    for (int i = 0; i < 512; ++i)
      pred[i] = static_cast<uint8_t>(r < 0 ? -r : 0);
    int16_t c[256];
    DctFour8x8(c, src, pred);
    for (int b = 0; b < 4; ++b) {
      EXPECT_EQ(c[64 * b], 64 * r);
      for (int i = 1; i < 64; ++i)
        ASSERT_EQ(c[64 * b + i], 0);
    }
  }
  // The values surround the rounding step: 31 gives (31 + 32) >> 6 = 0, 32 gives 1 and -33 gives
  // -1. With a DC only, all 64 samples must move by that same amount.
  for (int dc : {-700, -33, 0, 31, 32, 500}) {
    uint8_t rec[32 * 8];
    std::memset(rec, 100, sizeof(rec));
    int16_t c[64] = {static_cast<int16_t>(dc)};
    IdctAdd8x8(rec, c);
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 8; ++x)
        ASSERT_EQ(rec[32 * y + x], std::clamp(100 + ((dc + 32) >> 6), 0, 255));
    }
    EXPECT_EQ(rec[8], 100);  // outside the block, untouched
  }
  // A DC of 64 times the residual reproduces it exactly. The pairs go beyond both ends of the
  // sample range: 250 + 20 clips to 255, 3 - 10 to 0.
  for (const auto& [p, res, want] : {std::tuple{250, 20, 255}, {3, -10, 0}}) {
    uint8_t rec[32 * 8];
    std::memset(rec, p, sizeof(rec));
    int16_t c[64] = {static_cast<int16_t>(res * 64)};
    IdctAdd8x8(rec, c);
    EXPECT_EQ(rec[0], want);
  }
  // The two one-dimensional transforms share their basis: forward of 64 at
  // sample n gives at k what the inverse of 64 at coefficient k gives at n.
  for (int n = 0; n < 8; ++n) {
    int32_t in[8] = {}, fwd[8];
    // The impulse is 64, which the halving and quartering steps of both transforms divide without
    // a remainder, so rounding does not blur the comparison.
    in[n] = 64;
    ForwardTransform8(in, fwd);
    for (int k = 0; k < 8; ++k) {
      int32_t c[8] = {}, inv[8];
      c[k] = 64;
      InverseTransform8(c, inv);
      EXPECT_EQ(fwd[k], inv[n]) << "n " << n << " k " << k;
    }
  }
}

TEST(Transform8x8Test, FixedStridesOfSourceAndPrediction) {
  // Source at stride 16, prediction at stride 32: a 16x16 area whose
  // samples encode their position is transformed per quarter.
  uint8_t src[256], pred[512];
  Rng rng(5);
  for (uint8_t& v : src)
    v = static_cast<uint8_t>(rng.Int(0, 255));
  for (uint8_t& v : pred)
    v = static_cast<uint8_t>(rng.Int(0, 255));
  int16_t four[256];
  DctFour8x8(four, src, pred);
  for (int k = 0; k < 4; ++k) {
    int16_t one[64];
    // The quarter's offset is 8 columns for the right half and 8 lines for the lower half: 8 x 16
    // = 128 in the source and 8 x 32 = 256 in the prediction.
    Dct8x8(one, src + (k & 1) * 8 + (k >> 1) * 128, 16,
           pred + (k & 1) * 8 + (k >> 1) * 256, 32);
    EXPECT_EQ(std::memcmp(one, four + 64 * k, sizeof(one)), 0) << k;
  }
  uint8_t rec[512], rec4[512];
  std::memcpy(rec, pred, sizeof(rec));
  std::memcpy(rec4, pred, sizeof(rec4));
  // The inverse kernels take their coefficients as writable memory, so each path gets a copy of
  // its own.
  int16_t c1[256], c2[256];
  std::memcpy(c1, four, sizeof(c1));
  std::memcpy(c2, four, sizeof(c2));
  IdctAddFour8x8(rec4, c1);
  for (int k = 0; k < 4; ++k)
    IdctAdd8x8(rec + (k & 1) * 8 + (k >> 1) * 256, c2 + 64 * k);
  EXPECT_EQ(std::memcmp(rec, rec4, sizeof(rec)), 0);
  // Through the buffer, from a picture of another stride.
  uint8_t pic[48 * 16], pic_pred[40 * 16];
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x)
      pic_pred[40 * y + x] = pred[32 * y + x];
  }
  std::memcpy(c1, four, sizeof(c1));
  // The picture and the prediction have strides 48 and 40, while the inverse transform works at
  // 32. The result must match the direct reconstruction sample for sample.
  WelsRecBlockThroughBuffer(pic, 48, pic_pred, 40, c1, Copy16x16,
                            IdctAddFour8x8);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x)
      ASSERT_EQ(pic[48 * y + x], rec[32 * y + x]);
  }
}

// --- Intra predictors ---

// A picture whose neighbours of the block at (16, 16) are set; ASan
// watches the reads: the block sits where only the neighbours asked for
// exist when `tight` builds a picture without the others.
TEST(IntraPredTest, NamedCases) {
  uint8_t pic[32 * 32] = {};
  uint8_t* ref = pic + 16 * 32 + 16;
  const uint8_t top[4] = {10, 20, 30, 40};
  std::memcpy(ref - 32, top, 4);
  std::memset(ref - 32 + 4, 0, 4);  // no top-right: whatever is there
  uint8_t p[256];
  I4x4PredDdlTop(p, ref, 32);
  // Traced: (10 + 2 x 20 + 30 + 2) >> 2 = 20, then 30. The third is (30 + 2 x 40 + 40 + 2) >> 2 =
  // 38, with the last top sample repeated; using the zeros stored to its right would give 28.
  EXPECT_EQ(p[0], 20);
  EXPECT_EQ(p[1], 30);
  EXPECT_EQ(p[2], 38);
  EXPECT_EQ(p[3], 40);

  std::memset(ref - 32, 255, 16);
  I16x16PredDcTop(p, ref, 32);
  // The sum of sixteen samples of 255 must not wrap or lose its rounding, or the average would
  // fall below 255.
  for (int i = 0; i < 256; ++i)
    ASSERT_EQ(p[i], 255);

  // Chroma DC quarters: top-left and bottom-right use both neighbours,
  // top-right only the row above, bottom-left only the column left.
  const uint8_t t8[8] = {0, 0, 0, 0, 80, 80, 80, 80};
  const uint8_t l8[8] = {40, 40, 40, 40, 200, 200, 200, 200};
  std::memcpy(ref - 32, t8, 8);
  for (int y = 0; y < 8; ++y)
    ref[32 * y - 1] = l8[y];
  IChromaPredDc(p, ref, 32);
  EXPECT_EQ(p[0], 20);           // (0 + 160 + 4) >> 3
  EXPECT_EQ(p[4], 80);           // top only
  EXPECT_EQ(p[8 * 4], 200);      // left only
  EXPECT_EQ(p[8 * 4 + 4], 140);  // (320 + 800 + 4) >> 3
}

TEST(IntraPredTest, ReducedVariantsReadOnlyTheirNeighbours) {
  // Each buffer holds exactly the neighbours the mode may read; one byte
  // more to either side is outside the allocation.
  struct Case {
    PGetIntraPredFunc f;
    int n;  // block size
    bool top, left;
  };
  const Case cases[] = {
      {I4x4PredDcLeft, 4, false, true},    {I4x4PredDcTop, 4, true, false},
      {I4x4PredDc128, 4, false, false},    {I4x4PredHu, 4, false, true},
      {I4x4PredDdlTop, 4, true, false},    {I4x4PredVlTop, 4, true, false},
      {I4x4PredV, 4, true, false},         {I4x4PredH, 4, false, true},
      {I16x16PredDcLeft, 16, false, true}, {I16x16PredDcTop, 16, true, false},
      {I16x16PredDc128, 16, false, false}, {IChromaPredDcLeft, 8, false, true},
      {IChromaPredDcTop, 8, true, false},  {IChromaPredDc128, 8, false, false}};
  for (const Case& c : cases) {
    // Stride 1 for a left column; a top row has its own buffer.
    std::vector<uint8_t> above(c.top ? c.n : 0, 90);
    std::vector<uint8_t> left(c.left ? c.n : 0, 30);
    uint8_t out[256];
    if (c.top) {
      // ref - stride = above.data(): with a huge stride no other line is
      // reachable inside the allocation.
      uint8_t* ref = above.data() + c.n * 0 + 4096;
      c.f(out, ref, 4096);
    } else if (c.left) {
      // ref[y * stride - 1] = left[y]: stride 1 and ref = left + 1 reads
      // left[0..n-1] only... use a column buffer with stride 1.
      std::vector<uint8_t> col(c.n + 1);
      std::memcpy(col.data(), left.data(), c.n);
      c.f(out, col.data() + 1, 1);
    } else {
      // A mode without neighbours gets a null reference, so any read through it would stop the
      // test.
      c.f(out, nullptr, 0);
    }
    // The three fill values differ, so a single output sample tells which neighbours the mode
    // used: 90 for the row above, 30 for the left column, 128 for none.
    EXPECT_EQ(out[0], c.top ? 90 : (c.left ? 30 : 128));
  }
}

// --- numpy oracle ---

std::string Join(const std::vector<int>& v) {
  std::string s;
  // Each number is preceded by a blank, so two lists can be written one after the other without a
  // separator.
  for (int x : v)
    s += " " + std::to_string(x);
  return s;
}

// The groups of sample costs agree with the single-block costs they bundle.
TEST(SampleCostsTest, GroupsCrossAndMultiPositionSads) {
  Rng rng(8);
  uint8_t a[48 * 48], b[48 * 48];
  for (uint8_t& v : a)
    v = static_cast<uint8_t>(rng.Int(0, 255));
  for (uint8_t& v : b)
    v = static_cast<uint8_t>(rng.Int(0, 255));
  SWelsFuncPtrList t;
  InitKernelFunctions(&t, 0);
  // Starting eight lines down and eight samples in leaves a margin for the positions one sample
  // away and for the offsets 3, -5 and two lines used below.
  const uint8_t* pa = a + 48 * 8 + 8;
  const uint8_t* pb = b + 48 * 8 + 8;
  int32_t out[16];
  t.pfSsd16x16Four4x4(pa, 48, pb, 48, out);
  for (int k = 0; k < 16; ++k) {
    // The sixteen costs come in raster order of the 4x4 blocks: k / 4 is the block row, k % 4 the
    // block column.
    EXPECT_EQ(out[k],
              t.pfSampleSsd4x4(pa + (k / 4) * 4 * 48 + (k % 4) * 4, 48,
                               pb + (k / 4) * 4 * 48 + (k % 4) * 4, 48));
  }
  t.pfSad16x16Four8x8(pa, 48, pb, 48, out);
  EXPECT_EQ(out[0] + out[1] + out[2] + out[3],
            t.pfSampleSad[BLOCK_16x16](pa, 48, pb, 48));
  EXPECT_EQ(out[3],
            t.pfSampleSad[BLOCK_8x8](pa + 8 * 48 + 8, 48, pb + 8 * 48 + 8, 48));
  for (int size = 0; size < BLOCK_SIZE_ALL; ++size) {
    t.pfSampleSadCross4[size](pa, 48, pb, 48, out);
    const uint8_t* at[4] = {pb - 48, pb + 48, pb - 1, pb + 1};
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(out[i], t.pfSampleSad[size](pa, 48, at[i], 48)) << size;
    // The source of the three- and four-position SADs has 16-byte lines.
    uint8_t src16[16 * 16];
    for (int y = 0; y < 16; ++y)
      std::memcpy(src16 + 16 * y, pa + 48 * y, 16);
    const uint8_t* refs[4] = {pb, pb + 3, pb + 48 * 2, pb - 5};
    t.pfSample4Sad[size](src16, refs, 48, out);
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(out[i], t.pfSampleSad[size](pa, 48, refs[i], 48)) << size;
    t.pfSample3Sad[size](src16, refs, 48, out);
    EXPECT_EQ(out[2], t.pfSampleSad[size](pa, 48, refs[2], 48)) << size;
  }
}

TEST(KernelOracleTest, NumpyAgreesOnRandomBlocksAndEveryPredictor) {
  // The system's interpreter carries python3-numpy (scripts/deps.sh); a
  // python3 earlier on PATH may not.
  std::string python;
  for (const char* p : {"python3", "/usr/bin/python3"}) {
    // Importing numpy is the test for a usable interpreter; the first candidate that exits with 0
    // is taken.
    int code;
    test::RunProgram({p, "-c", "import numpy"}, &code);
    if (code == 0) {
      python = p;
      break;
    }
  }
  TAVO_REQUIRE_PEERS(python.empty() ? "python3 with numpy" : "");
  const int cases = test::KernelCases(250);
  // The process id in the name keeps test processes that run at the same time from writing to the
  // same file.
  const std::string path =
      testing::TempDir() + "/kernel_oracle_" + std::to_string(getpid());
  std::ofstream out(path);
  Rng rng(20261212);
  // Source and prediction are drawn separately, so some pairs consist of all 0 against all 255 and
  // drive the transforms to their largest residuals.
  auto pixels = [&](int n) {
    std::vector<int> v(n);
    const int mode = rng.Int(0, 3);  // some blocks all 0 or all 255
    for (int& x : v)
      x = mode == 0 ? 0 : mode == 1 ? 255 : rng.Edgy(0, 255);
    return v;
  };
  for (int n = 0; n < cases; ++n) {
    {  // 4x4 forward and inverse
      std::vector<int> s = pixels(16), p = pixels(16);
      uint8_t src[16], pred[16];
      for (int i = 0; i < 16; ++i) {
        src[i] = static_cast<uint8_t>(s[i]);
        pred[i] = static_cast<uint8_t>(p[i]);
      }
      int16_t c[16];
      Dct4x4(c, src, 4, pred, 4);
      // The line format is the kernel's name, a mode number, the inputs and the outputs, divided
      // by bars. The script recomputes the outputs from the inputs alone.
      out << "fdct4 0 |" << Join(s) << Join(p) << " |"
          << Join(std::vector<int>(c, c + 16)) << "\n";
      std::vector<int> coef(16);
      for (int i = 0; i < 16; ++i) {
        // The inverse is fed random coefficients instead of the forward result, which covers
        // combinations that a real residual would not produce.
        coef[i] = rng.Edgy(-2048, 2047);
        c[i] = static_cast<int16_t>(coef[i]);
      }
      uint8_t rec[16];
      IdctAdd4x4(rec, 4, pred, 4, c);
      out << "idct4 0 |" << Join(coef) << Join(p) << " |"
          << Join(std::vector<int>(rec, rec + 16)) << "\n";
    }
    {  // 8x8 forward and inverse
      std::vector<int> s = pixels(64), p = pixels(64);
      uint8_t src[256] = {}, pred[512] = {};
      for (int i = 0; i < 64; ++i) {
        // The kernel transforms a whole 16x16 area, so the block goes into the first quarter at
        // strides 16 and 32, the rest stays zero, and only the first 64 coefficients are written
        // out.
        src[16 * (i / 8) + i % 8] = static_cast<uint8_t>(s[i]);
        pred[32 * (i / 8) + i % 8] = static_cast<uint8_t>(p[i]);
      }
      int16_t c[256];
      DctFour8x8(c, src, pred);
      out << "fdct8 0 |" << Join(s) << Join(p) << " |"
          << Join(std::vector<int>(c, c + 64)) << "\n";
      std::vector<int> coef(64);
      for (int i = 0; i < 64; ++i) {
        coef[i] = rng.Edgy(-1024, 1023);
        c[i] = static_cast<int16_t>(coef[i]);
      }
      // Reconstructs in place over the prediction. The line therefore prints the prediction from
      // p, which still holds the original samples.
      IdctAdd8x8(pred, c);
      std::vector<int> rec(64);
      for (int i = 0; i < 64; ++i)
        rec[i] = pred[32 * (i / 8) + i % 8];
      out << "idct8 0 |" << Join(coef) << Join(p) << " |" << Join(rec) << "\n";
    }
    {  // quantiser formula on the tables' rows
      const int qp = rng.Int(0, 51);
      const bool intra = rng.Int(0, 1);
      int16_t c[16];
      std::vector<int> ins;
      for (int i = 0; i < 16; ++i) {
        c[i] = static_cast<int16_t>(rng.Edgy(-32768, 32767));
        // Each coefficient is recorded with its own offset and multiplier before the quantiser
        // overwrites it. The rows have 8 entries and serve two lines each, hence i & 7.
        ins.insert(ins.end(), {c[i], kQuantFf4[qp + (intra ? 6 : 0)][i & 7],
                               kQuantMf4[qp][i & 7]});
      }
      Quant4x4(c, kQuantFf4[qp + (intra ? 6 : 0)], kQuantMf4[qp]);
      out << "quant 0 |" << Join(ins) << " |"
          << Join(std::vector<int>(c, c + 16)) << "\n";
    }
  }
  // Every predictor on random neighbours.
  SWelsFuncPtrList t{};
  InitKernelFunctions(&t, 0);
  // At least 25 pictures are used: with the default of 250 cases the division alone would leave 5.
  for (int n = 0; n < std::max(25, cases / 50); ++n) {
    uint8_t pic[40 * 40];
    for (uint8_t& v : pic)
      v = static_cast<uint8_t>(rng.Edgy(0, 255));
    uint8_t* ref = pic + 8 * 40 + 8;
    std::vector<int> top(16), left(16);
    // The neighbours are written out in full for every mode, also for those that ignore some of
    // them, so that the script can parse all lines of a kind alike.
    for (int i = 0; i < 16; ++i) {
      top[i] = ref[i - 40];
      left[i] = ref[40 * i - 1];
    }
    const int corner = ref[-41];
    uint8_t p[256];
    for (int m = 0; m < 14; ++m) {
      t.pfGetLumaI4x4Pred[m](p, ref, 40);
      out << "pred4 " << m << " |"
          << Join(std::vector<int>(top.begin(), top.begin() + 8))
          << Join(std::vector<int>(left.begin(), left.begin() + 4)) << " "
          << corner << " |" << Join(std::vector<int>(p, p + 16)) << "\n";
    }
    for (int m = 0; m < 7; ++m) {
      t.pfGetLumaI16x16Pred[m](p, ref, 40);
      out << "pred16 " << m << " |" << Join(top) << Join(left) << " " << corner
          << " |" << Join(std::vector<int>(p, p + 256)) << "\n";
      t.pfGetChromaPred[m](p, ref, 40);
      out << "predc " << m << " |"
          << Join(std::vector<int>(top.begin(), top.begin() + 8))
          << Join(std::vector<int>(left.begin(), left.begin() + 8)) << " "
          << corner << " |" << Join(std::vector<int>(p, p + 64)) << "\n";
    }
  }
  // Sample costs: SAD, SSD (4x4 only in the table) and SATD by block size,
  // and the 16x16 cost of four 8x8 Hadamards; both blocks 16 wide.
  for (int n = 0; n < std::max(25, cases / 50); ++n) {
    std::vector<int> a = pixels(256), b = pixels(256);
    uint8_t pa[256], pb[256];
    for (int i = 0; i < 256; ++i) {
      pa[i] = static_cast<uint8_t>(a[i]);
      pb[i] = static_cast<uint8_t>(b[i]);
    }
    // The mode number packs the block size and the kind of cost: 4 x size plus 0 for SAD, 1 for
    // SSD and 2 for SATD. The number 3 is left for the 16x16 cost made of 8x8 Hadamards.
    auto record = [&](int mode, int value) {
      out << "cost " << mode << " |" << Join(a) << Join(b) << " | " << value
          << "\n";
    };
    for (int size = 0; size < BLOCK_SIZE_ALL; ++size) {
      record(4 * size, t.pfSampleSad[size](pa, 16, pb, 16));
      record(4 * size + 2, t.pfSampleSatd[size](pa, 16, pb, 16));
    }
    record(4 * BLOCK_4x4 + 1, t.pfSampleSsd4x4(pa, 16, pb, 16));
    record(3, t.pfSatd8x8Transform16x16(pa, 16, pb, 16));
  }
  // Closing flushes the buffered lines; without it the script could read a truncated file.
  out.close();
  int code;
  const std::string text = test::RunProgram(
      {python, TAVO_CODEC_TESTING_DIR "/kernel_oracle.py", path}, &code);
  // The file is removed before the check, so it does not stay behind after a failure; the script's
  // output carries the details.
  std::remove(path.c_str());
  EXPECT_EQ(code, 0) << text;
}

}  // namespace
