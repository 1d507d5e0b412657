#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "codec/h264/encoder/block_stats.h"
#include "codec/h264/encoder/cpu_features.h"
#include "codec/h264/encoder/function_table.h"
#include "codec/h264/encoder/intra_pred.h"
#include "codec/h264/encoder/kernel_tables.h"
#include "codec/h264/encoder/testing/kernel_cases.h"

namespace {

using namespace WelsEnc;
using namespace WelsCommon;
using test::Rng;

// Runs `body` with the function table of each SIMD level this machine
// offers, traced by the level's name; stops at the first fatal failure.
// Returns how many levels it ran.
template <typename Body>
int ForEachSimdLevel(const Body& body) {
  const uint32_t cpu = WelsCpuFeatureDetectRaw();
  int levels = 0;
  for (CpuLevel level : kAllCpuLevels) {
    if (level == CpuLevel::kPortable || !WelsCpuHasLevel(cpu, level))
      continue;
    ++levels;
    SCOPED_TRACE(CpuLevelName(level));
    SWelsFuncPtrList t;
    InitKernelFunctions(&t, WelsCpuFlagsAtLevel(cpu, level));
    body(t);
    if (testing::Test::HasFatalFailure())
      break;
  }
  return levels;
}

TEST(FunctionTableTest, PortableLevelHoldsThePortableKernels) {
  SWelsFuncPtrList t;
  std::memset(&t, 0, sizeof(t));
  InitKernelFunctions(&t, 0);
  // Every entry is set but the three-mode intra costs, which have no
  // portable routine.
  const size_t empty_from = offsetof(SWelsFuncPtrList, pfIntra4x4ThreeModeSatd);
  const size_t empty_to = offsetof(SWelsFuncPtrList, pfSad16x16Four8x8);
  const auto* p = reinterpret_cast<const unsigned char*>(&t);
  for (size_t off = 0; off < sizeof(t); off += sizeof(void*)) {
    void* v;
    std::memcpy(&v, p + off, sizeof(v));
    if ((off >= empty_from && off < empty_to) ||
        off == offsetof(SWelsFuncPtrList, pfWelsSpatialWriteMbSyn))
      EXPECT_EQ(v, nullptr) << "entry at byte " << off;
    else
      EXPECT_NE(v, nullptr) << "entry at byte " << off;
  }
  EXPECT_EQ(empty_to - empty_from, 5 * sizeof(void*));
  EXPECT_EQ(t.pfDctT4, &Dct4x4);
  EXPECT_EQ(t.pfDctFourT8, &DctFour8x8);
  EXPECT_EQ(t.pfIDctT8, &IdctAdd8x8);
  EXPECT_EQ(t.pfQuantization4x4, &Quant4x4);
  EXPECT_EQ(t.pfGetLumaI4x4Pred[12], &I4x4PredDdlTop);
}

TEST(FunctionTableTest, LaterFeaturesOverrideEarlierOnes) {
  SWelsFuncPtrList sse2, avx, avx2;
  InitKernelFunctions(&sse2, WELS_CPU_SSE2);
  InitKernelFunctions(&avx, WELS_CPU_SSE2 | WELS_CPU_AVX);
  InitKernelFunctions(&avx2, WELS_CPU_SSE2 | WELS_CPU_AVX | WELS_CPU_AVX2);
  EXPECT_NE(sse2.pfDctT4, &Dct4x4);
  EXPECT_NE(sse2.pfIDctT8, &IdctAdd8x8);
  EXPECT_NE(avx.pfIDctT8, sse2.pfIDctT8);        // AVX inverse
  EXPECT_EQ(avx.pfDctFourT8, sse2.pfDctFourT8);  // AVX alone: SSE2 forward
  EXPECT_NE(avx2.pfDctFourT8, sse2.pfDctFourT8);
  EXPECT_EQ(avx2.pfIDctT8, avx.pfIDctT8);  // AVX2 keeps the AVX inverse
  EXPECT_NE(sse2.pfSampleSad[BLOCK_16x16], kSadFuncs[BLOCK_16x16]);
  EXPECT_NE(sse2.pfSampleSad[BLOCK_4x4], kSadFuncs[BLOCK_4x4]);
  // Entries that stay portable on every CPU.
  EXPECT_EQ(avx2.pfTransformSkip4x4, &ForwardTransformSkip4x4);
  EXPECT_EQ(avx2.pfQuantizationFlat4x4, &Quant4x4Flat);
  EXPECT_EQ(avx2.pfDequantizationFlat4x4, &Dequant4x4Flat);
  EXPECT_EQ(avx2.pfReconTransformSkip4x4, &ReconTransformSkip4x4);
}

// Random 8-bit blocks: mostly uniform, some all 0 or all 255 (residuals of
// +-255).
void Pixels(Rng& rng, uint8_t* p, int n) {
  const int mode = rng.Int(0, 5);
  for (int i = 0; i < n; ++i)
    p[i] = static_cast<uint8_t>(mode == 0   ? 0
                                : mode == 1 ? 255
                                            : rng.Edgy(0, 255));
}

// Coefficients as the encoder makes them: a residual through the forward
// transform, quantised and dequantised at a random QP, or small values.
void Coefficients(Rng& rng, int16_t* c, int n) {
  for (int i = 0; i < n; ++i)
    c[i] = static_cast<int16_t>(rng.Int(0, 3) ? 0 : rng.Edgy(-600, 600));
}

TEST(FunctionTableTest, IntraThreeModeSatdEqualsEachModeCostedAlone) {
  // Vertical, horizontal and DC predicted and costed one by one with the
  // portable SATD (or SAD), ties to the earlier mode; the patterns of 0 and
  // 255 give the largest coefficients either way.
  const uint32_t cpu = WelsCpuFeatureDetectRaw();
  const int cases = test::KernelCases(1000);
  int levels = 0;
  struct Kind {
    const char* name;
    PIntraThreeModeFunc SWelsFuncPtrList::*entry;
    PSampleCostFunc cost;
  };
  const Kind kinds[] = {{"satd", &SWelsFuncPtrList::pfIntra16x16ThreeModeSatd,
                         kSatdFuncs[BLOCK_16x16]},
                        {"sad", &SWelsFuncPtrList::pfIntra16x16ThreeModeSad,
                         kSadFuncs[BLOCK_16x16]}};
  for (const Kind& kind : kinds)
    for (CpuLevel level : kAllCpuLevels) {
      SWelsFuncPtrList t;
      InitKernelFunctions(&t, WelsCpuFlagsAtLevel(cpu, level));
      if (!WelsCpuHasLevel(cpu, level) || !(t.*kind.entry))
        continue;
      ++levels;
      SCOPED_TRACE(CpuLevelName(level));
      SCOPED_TRACE(kind.name);
      Rng rng(77);
      for (int n = 0; n < cases; ++n) {
        const int ds = rng.Int(17, 40), es = rng.Int(16, 40);
        std::vector<uint8_t> dec(static_cast<size_t>(ds) * 17 + 1),
            enc(es * 16);
        const int pattern = rng.Int(0, 3);
        const auto fill = [&](std::vector<uint8_t>* v, int stride, bool flip) {
          if (pattern == 0) {
            Pixels(rng, v->data(), static_cast<int>(v->size()));
            return;
          }
          for (size_t i = 0; i < v->size(); ++i) {
            const int x = static_cast<int>(i) % stride,
                      y = static_cast<int>(i) / stride;
            const bool on = pattern == 1   ? ((x + y) & 1) != 0
                            : pattern == 2 ? (x & 1) != 0
                                           : (y & 1) != 0;
            (*v)[i] = on != flip ? 255 : 0;
          }
        };
        fill(&dec, ds, false);
        fill(&enc, es, true);
        uint8_t* d = dec.data() + ds + 1;
        // Independent noise is nearly always cheapest as DC: sources close
        // to the vertical or the horizontal prediction let those modes win
        // too.
        const int near = rng.Int(0, 2);
        for (int y = 0; y < 16 && near; ++y)
          for (int x = 0; x < 16; ++x) {
            const int base = near == 1 ? d[x - ds] : d[y * ds - 1];
            enc[y * es + x] =
                static_cast<uint8_t>(std::clamp(base + rng.Int(-6, 6), 0, 255));
          }
        const int lambda = rng.Int(0, 1) ? 0 : rng.Int(1, 200);
        int32_t want_mode = 0, want = -1;
        for (int mode = 0; mode < 3; ++mode) {
          uint8_t pred[256];
          if (mode == 0)
            I16x16PredV(pred, d, ds);
          else if (mode == 1)
            I16x16PredH(pred, d, ds);
          else
            I16x16PredDc(pred, d, ds);
          const int32_t c =
              kind.cost(enc.data(), es, pred, 16) + (mode ? 2 * lambda : 0);
          if (want < 0 || c < want) {
            want = c;
            want_mode = mode;
          }
        }
        int32_t got_mode = -1;
        const int32_t got =
            (t.*kind.entry)(d, ds, enc.data(), es, nullptr, &got_mode, lambda);
        ASSERT_EQ(got, want) << "case " << n << " pattern " << pattern;
        ASSERT_EQ(got_mode, want_mode) << "case " << n;
      }
    }
  if (levels == 0)
    GTEST_SKIP() << "no level with the three-mode routine on this machine";
}

TEST(FunctionTableTest, AllNine4x4PredictionsAndTheirSatdsEqualEachAlone) {
  // At every level, every set of present neighbours: each mode they allow
  // equals its own predictor, all nine equal the portable routine's bytes,
  // and the nine SATDs equal the 4x4 SATD of each. A missing row above puts the
  // block at the top of its buffer, so reading it would be caught under ASan.
  // Flat extremes and alternating 0/255 edges give the largest averages.
  const uint32_t cpu = WelsCpuFeatureDetectRaw();
  for (CpuLevel level : kAllCpuLevels) {
    if (!WelsCpuHasLevel(cpu, level))
      continue;
    SCOPED_TRACE(CpuLevelName(level));
    SWelsFuncPtrList t;
    InitKernelFunctions(&t, WelsCpuFlagsAtLevel(cpu, level));
    Rng rng(91);
    for (int avail = 0; avail < 16; ++avail) {
      const I4x4Neighbours n{(avail & 1) != 0, (avail & 2) != 0,
                             (avail & 4) != 0 && (avail & 3) == 3,
                             (avail & 8) != 0 && (avail & 1) != 0};
      const int ox = n.left || n.top_left ? 1 : 0, oy = n.top ? 1 : 0;
      const int stride = ox + 8;
      for (int round = 0; round < 200; ++round) {
        std::vector<uint8_t> pic(static_cast<size_t>((oy + 4) * stride));
        const int pattern = round % 4;
        for (size_t i = 0; i < pic.size(); ++i)
          pic[i] = pattern == 0   ? static_cast<uint8_t>(rng.Int(0, 255))
                   : pattern == 1 ? 255
                   : pattern == 2 ? static_cast<uint8_t>((i & 1) ? 255 : 0)
                                  : static_cast<uint8_t>(rng.Int(0, 1) * 255);
        uint8_t* ref = pic.data() + oy * stride + ox;
        uint8_t all[9][16], portable[9][16];
        t.pfI4x4PredAll(all, ref, stride, n);
        I4x4PredAll(portable, ref, stride, n);
        ASSERT_EQ(0, std::memcmp(all, portable, sizeof(all)))
            << "neighbours " << avail << " round " << round;
        // Their SATDs against a source as far from them as the pattern
        // allows, each as the portable 4x4 SATD gives it.
        uint8_t src[4 * 7];
        for (int i = 0; i < 4 * 7; ++i)
          src[i] = static_cast<uint8_t>(255 - pic[(i * 5) % pic.size()]);
        int32_t satd[9];
        t.pfSatd4x4Nine(src, 7, all, satd);
        for (int mode = 0; mode < 9; ++mode)
          ASSERT_EQ(satd[mode], kSatdFuncs[BLOCK_4x4](src, 7, all[mode], 4))
              << "mode " << mode << " round " << round;
        for (int mode = 0; mode < 9; ++mode) {
          const bool ok = mode == 2 ||
                          ((mode == 0 || mode == 3 || mode == 7) && n.top) ||
                          ((mode == 1 || mode == 8) && n.left) ||
                          ((mode == 4 || mode == 5 || mode == 6) && n.top &&
                           n.left && n.top_left);
          if (!ok)
            continue;
          PGetIntraPredFunc f = nullptr;
          switch (mode) {
            case 0:
              f = I4x4PredV;
              break;
            case 1:
              f = I4x4PredH;
              break;
            case 2:
              f = n.top && n.left ? I4x4PredDc
                  : n.left        ? I4x4PredDcLeft
                  : n.top         ? I4x4PredDcTop
                                  : I4x4PredDc128;
              break;
            case 3:
              f = n.top_right ? I4x4PredDdl : I4x4PredDdlTop;
              break;
            case 4:
              f = I4x4PredDdr;
              break;
            case 5:
              f = I4x4PredVr;
              break;
            case 6:
              f = I4x4PredHd;
              break;
            case 7:
              f = n.top_right ? I4x4PredVl : I4x4PredVlTop;
              break;
            default:
              f = I4x4PredHu;
              break;
          }
          uint8_t want[16];
          f(want, ref, stride);
          ASSERT_EQ(0, std::memcmp(want, all[mode], 16))
              << "mode " << mode << " neighbours " << avail << " round "
              << round;
        }
      }
    }
  }
}

TEST(FunctionTableTest, SimdEqualsPortableAtEveryLevelTheMachineOffers) {
  SWelsFuncPtrList ref;
  InitKernelFunctions(&ref, 0);
  const int cases = test::KernelCases(1000);
  const int levels = ForEachSimdLevel([&](const SWelsFuncPtrList& t) {
    Rng rng(1234);
    for (int n = 0; n < cases; ++n) {
      // Odd strides and unaligned blocks.
      const int ss = rng.Int(0, 1) ? 16 : rng.Int(16, 41);
      const int ps = rng.Int(0, 1) ? 32 : rng.Int(16, 43);
      alignas(32) uint8_t src[48 * 16 + 3], pred[48 * 16 + 3];
      Pixels(rng, src, sizeof(src));
      Pixels(rng, pred, sizeof(pred));
      const uint8_t* s = src + rng.Int(0, 3);
      const uint8_t* p = pred + rng.Int(0, 3);
      int16_t a[256], b[256];
      ref.pfDctT4(a, s, ss, p, ps);
      t.pfDctT4(b, s, ss, p, ps);
      ASSERT_EQ(std::memcmp(a, b, 32), 0) << "Dct4x4 case " << n;
      ref.pfDctFourT4(a, s, ss, p, ps);
      t.pfDctFourT4(b, s, ss, p, ps);
      ASSERT_EQ(std::memcmp(a, b, 128), 0) << "DctFour4x4 case " << n;
      ref.pfDctFourT8(a, s, p);  // fixed strides 16 and 32
      t.pfDctFourT8(b, s, p);
      ASSERT_EQ(std::memcmp(a, b, 512), 0) << "DctFour8x8 case " << n;
      for (int size = 0; size < BLOCK_SIZE_ALL; ++size)
        ASSERT_EQ(t.pfSampleSad[size](s, ss, p, ps),
                  ref.pfSampleSad[size](s, ss, p, ps))
            << "Sad size " << size << " case " << n;
      for (int size = 0; size < BLOCK_SIZE_ALL; ++size)
        ASSERT_EQ(t.pfSampleSatd[size](s, ss, p, ps),
                  ref.pfSampleSatd[size](s, ss, p, ps))
            << "Satd size " << size << " case " << n;
      {
        // The four-position SADs read a row above and below and a column
        // either side of the block; their own generator keeps the cases
        // above unchanged.
        Rng around_rng(n);
        alignas(32) uint8_t around[43 * 18 + 3];
        Pixels(around_rng, around, sizeof(around));
        const uint8_t* c = around + ps + 1 + around_rng.Int(0, 2);
        for (int size = 0; size < BLOCK_SIZE_ALL; ++size) {
          int32_t want[4] = {-1, -1, -1, -1}, got[4] = {-2, -2, -2, -2};
          ref.pfSampleSadCross4[size](s, ss, c, ps, want);
          t.pfSampleSadCross4[size](s, ss, c, ps, got);
          ASSERT_EQ(std::memcmp(want, got, sizeof(want)), 0)
              << "SadCross4 size " << size << " case " << n;
        }
      }

      const int qp = rng.Int(0, 51);
      const int16_t* ff = kQuantFf4[qp + (rng.Int(0, 1) ? 6 : 0)];
      int16_t c[64], d[64], ma[4], mb[4];
      for (int16_t& v : c)
        v = static_cast<int16_t>(rng.Edgy(-32768, 32767));
      std::memcpy(d, c, sizeof(c));
      ref.pfQuantization4x4(c, ff, kQuantMf4[qp]);
      t.pfQuantization4x4(d, ff, kQuantMf4[qp]);
      ASSERT_EQ(std::memcmp(c, d, 32), 0) << "Quant4x4 case " << n;
      ref.pfQuantizationFour4x4(c, ff, kQuantMf4[qp]);
      t.pfQuantizationFour4x4(d, ff, kQuantMf4[qp]);
      ASSERT_EQ(std::memcmp(c, d, 128), 0) << "QuantFour4x4 case " << n;
      for (int16_t& v : c)
        v = static_cast<int16_t>(rng.Edgy(-32768, 32767));
      std::memcpy(d, c, sizeof(c));
      ref.pfQuantizationFour4x4Max(c, ff, kQuantMf4[qp], ma);
      t.pfQuantizationFour4x4Max(d, ff, kQuantMf4[qp], mb);
      ASSERT_EQ(std::memcmp(c, d, 128), 0) << "QuantFour4x4Max case " << n;
      ASSERT_EQ(std::memcmp(ma, mb, 8), 0) << "QuantFour4x4Max case " << n;
      // The picture coder's 32-bit quantiser over its whole input range.
      int16_t mf[16];
      for (int16_t& v : mf)
        v = static_cast<int16_t>(rng.Edgy(0, 16383));
      const int32_t f = rng.Edgy(0, (1 << 21) - 1), bits = rng.Int(15, 23);
      int32_t la[16], lb[16];
      ref.pfQuantLevels4x4(la, c, mf, f, bits);
      t.pfQuantLevels4x4(lb, c, mf, f, bits);
      ASSERT_EQ(std::memcmp(la, lb, sizeof(la)), 0) << "QuantLevels case " << n;
      // Four blocks, some quantising to nothing, and which are coded.
      int16_t c4[64];
      for (int16_t& v : c4)
        v = static_cast<int16_t>(rng.Int(0, 2) ? rng.Edgy(-40, 40)
                                               : rng.Edgy(-32768, 32767));
      for (int k = 0; k < 4; ++k)
        if (rng.Int(0, 2) == 0)
          std::fill(c4 + 16 * k, c4 + 16 * k + 16, int16_t{0});
      int32_t l4a[64], l4b[64];
      const uint32_t coded_a = ref.pfQuantLevelsFour4x4(l4a, c4, mf, f, bits);
      const uint32_t coded_b = t.pfQuantLevelsFour4x4(l4b, c4, mf, f, bits);
      ASSERT_EQ(std::memcmp(l4a, l4b, sizeof(l4a)), 0)
          << "QuantFour case " << n;
      ASSERT_EQ(coded_a, coded_b) << "QuantLevelsFour case " << n;
      for (int16_t& v : c)
        v = static_cast<int16_t>(rng.Edgy(-32768, 32767));
      std::memcpy(d, c, sizeof(c));
      ref.pfDequantization4x4(c, kDequant4[qp]);
      t.pfDequantization4x4(d, kDequant4[qp]);
      ASSERT_EQ(std::memcmp(c, d, 32), 0) << "Dequant4x4 case " << n;
      ref.pfDequantizationFour4x4(c, kDequant4[qp]);
      t.pfDequantizationFour4x4(d, kDequant4[qp]);
      ASSERT_EQ(std::memcmp(c, d, 128), 0) << "DequantFour4x4 case " << n;

      // Inverse transforms: any int16 coefficients for the 4x4 (16-bit
      // intermediates on both sides), encoder-like ones for the 8x8.
      alignas(32) uint8_t ra[48 * 16], rb[48 * 16];
      Pixels(rng, ra, sizeof(ra));
      std::memcpy(rb, ra, sizeof(ra));
      for (int i = 0; i < 64; ++i)
        a[i] = b[i] = static_cast<int16_t>(
            rng.Int(0, 1) ? rng.Edgy(-32768, 32767) : rng.Edgy(-300, 300));
      ref.pfIDctFourT4(ra, ss, p, ps, a);
      t.pfIDctFourT4(rb, ss, p, ps, b);
      ASSERT_EQ(std::memcmp(ra, rb, sizeof(ra)), 0) << "IdctFour4x4 " << n;
      ref.pfIDctT4(ra + 1, ss, p, ps, a);
      t.pfIDctT4(rb + 1, ss, p, ps, b);
      ASSERT_EQ(std::memcmp(ra, rb, sizeof(ra)), 0) << "Idct4x4 " << n;
      Coefficients(rng, a, 256);
      std::memcpy(b, a, sizeof(a));
      ref.pfIDctFourT8(ra, a);  // stride 32
      t.pfIDctFourT8(rb, b);
      ASSERT_EQ(std::memcmp(ra, rb, sizeof(ra)), 0) << "IdctFour8x8 " << n;
      Coefficients(rng, a, 64);
      std::memcpy(b, a, 128);
      ref.pfIDctT8(ra + 8, a);
      t.pfIDctT8(rb + 8, b);
      ASSERT_EQ(std::memcmp(ra, rb, sizeof(ra)), 0) << "Idct8x8 " << n;
    }
  });
  if (levels == 0)
    GTEST_SKIP() << "no SIMD level on this machine";
}

// Four blocks rebuilt from their levels: empty and full blocks side by
// side, levels whose scaled value saturates 16 bits, every shift, the
// chroma form whose first coefficients come from `dc` (a level stored
// there is junk to ignore), odd strides, and nothing written outside the
// 8x8 area.
TEST(FunctionTableTest, SimdReconFromLevelsEqualsPortableAtEveryLevel) {
  SWelsFuncPtrList ref;
  InitKernelFunctions(&ref, 0);
  const int cases = test::KernelCases(1000);
  const int levels = ForEachSimdLevel([&](const SWelsFuncPtrList& t) {
    Rng rng(606);
    for (int n = 0; n < cases; ++n) {
      const int ds = rng.Int(0, 1) ? 16 : rng.Int(8, 37);
      const int ps = rng.Int(0, 1) ? 8 : rng.Int(8, 37);
      alignas(32) uint8_t pred[8 * 37 + 3];
      Pixels(rng, pred, sizeof(pred));
      const uint8_t* p = pred + rng.Int(0, 3);
      alignas(32) int32_t lv[64];
      for (int k = 0; k < 4; ++k) {
        // 0 empty, 1 small levels, 2 any 16-bit level, 3 only the first.
        const int kind = rng.Int(0, 3);
        for (int i = 0; i < 16; ++i) {
          int32_t v = 0;
          if (kind == 1 && rng.Int(0, 2) == 0)
            v = rng.Edgy(-3, 3);
          else if (kind == 2)
            v = rng.Edgy(-32768, 32767);
          else if (kind == 3 && i == 0)
            v = rng.Edgy(-40, 40);
          lv[16 * k + i] = v;
        }
      }
      int32_t scale[16];  // the decoder's scales run from 10 to 29
      for (int32_t& v : scale)
        v = rng.Int(10, 29);
      const int shift = rng.Int(0, 8);
      int32_t dc[4];
      for (int32_t& v : dc)
        v = rng.Int(0, 1) ? 0 : rng.Edgy(-70000, 70000);
      const int32_t* dcp = rng.Int(0, 1) ? dc : nullptr;
      alignas(32) uint8_t want[8 * 37 + 8], got[8 * 37 + 8];
      Pixels(rng, want, sizeof(want));
      std::memcpy(got, want, sizeof(want));
      ref.pfReconLevelsFour4x4(want + 1, ds, p, ps, lv, scale, shift, dcp);
      t.pfReconLevelsFour4x4(got + 1, ds, p, ps, lv, scale, shift, dcp);
      ASSERT_EQ(std::memcmp(want, got, sizeof(want)), 0)
          << "case " << n << " shift " << shift << (dcp ? " dc" : "");
    }
  });
  if (levels == 0)
    GTEST_SKIP() << "no SIMD level on this machine";
}

// Plane prediction from its neighbours: random edges and the steepest
// gradients both ways, where the sums reach their extremes and the clip
// bites at 0 and at 255.
TEST(FunctionTableTest, SimdPlanePredictionEqualsPortableAtEveryLevel) {
  SWelsFuncPtrList ref;
  InitKernelFunctions(&ref, 0);
  const int cases = test::KernelCases(1000);
  const int levels = ForEachSimdLevel([&](const SWelsFuncPtrList& t) {
    Rng rng(73);
    for (int n = 0; n < cases; ++n) {
      const int stride = rng.Int(17, 40);
      std::vector<uint8_t> area(static_cast<size_t>(stride) * 17);
      // Top row and left column: random, or a step from one extreme to
      // the other (at 8 the steepest for 16x16, at 4 or 5 for chroma).
      const int shape = rng.Int(0, 2);
      const bool up = rng.Int(0, 1) != 0;
      const int step = rng.Int(1, 16);
      const auto edge = [&](int i) {
        if (shape == 0)
          return static_cast<uint8_t>(rng.Edgy(0, 255));
        const bool high = (i >= step) == up;
        return static_cast<uint8_t>(shape == 1 ? (high ? 255 : 0)
                                               : (high ? 0 : 255));
      };
      for (int i = 0; i < 17; ++i) {
        area[static_cast<size_t>(i)] = edge(i);           // corner and top
        area[static_cast<size_t>(i) * stride] = edge(i);  // left
      }
      uint8_t* at = area.data() + stride + 1;
      uint8_t want[256], got[256];
      ref.pfGetLumaI16x16Pred[3](want, at, stride);
      t.pfGetLumaI16x16Pred[3](got, at, stride);
      ASSERT_EQ(std::memcmp(want, got, 256), 0) << "16x16 case " << n;
      ref.pfGetChromaPred[3](want, at, stride);
      t.pfGetChromaPred[3](got, at, stride);
      ASSERT_EQ(std::memcmp(want, got, 64), 0) << "chroma case " << n;
    }
  });
  if (levels == 0)
    GTEST_SKIP() << "no SIMD level on this machine";
}

// The loop filter's edges: smooth areas with noise of several sizes (so
// that every threshold both passes and fails), runs of 0 and 255, every
// strength per segment and both filters.
TEST(FunctionTableTest, SimdLoopFilterEqualsPortableAtEveryLevel) {
  SWelsFuncPtrList ref;
  InitKernelFunctions(&ref, 0);
  const int cases = test::KernelCases(1000);
  const int levels = ForEachSimdLevel([&](const SWelsFuncPtrList& t) {
    const PDeblockEdgeFunc kRef[4] = {
        ref.pfDeblockLumaVerEdge, ref.pfDeblockLumaHorEdge,
        ref.pfDeblockChromaVerEdge, ref.pfDeblockChromaHorEdge};
    const PDeblockEdgeFunc kGot[4] = {
        t.pfDeblockLumaVerEdge, t.pfDeblockLumaHorEdge,
        t.pfDeblockChromaVerEdge, t.pfDeblockChromaHorEdge};
    Rng rng(108);
    int filtered = 0;
    for (int n = 0; n < cases; ++n) {
      const int stride = rng.Int(24, 40);
      std::vector<uint8_t> a(static_cast<size_t>(stride) * 26);
      const int base = rng.Int(0, 255);
      const int noise = std::vector<int>{0, 1, 3, 8, 30, 255}[rng.Int(0, 5)];
      for (uint8_t& v : a) {
        const int r = rng.Int(0, 15);
        v = static_cast<uint8_t>(
            r == 0
                ? 0
                : (r == 1 ? 255
                          : std::clamp(base + rng.Int(-noise, noise), 0, 255)));
      }
      std::vector<uint8_t> b = a;
      SDeblockEdge e;
      e.iAlpha = rng.Int(0, 4) ? rng.Int(4, 255) : rng.Int(0, 3);
      e.iBeta = rng.Int(0, 18);
      e.bStrong = rng.Int(0, 3) == 0;
      for (int8_t& tc : e.iTc0)
        tc = static_cast<int8_t>(rng.Int(0, 4) ? rng.Int(0, 25) : -1);
      const int kind = n % 4;
      const size_t at = static_cast<size_t>(5 * stride + 5);
      const int want = kRef[kind](a.data() + at, stride, &e);
      const int got = kGot[kind](b.data() + at, stride, &e);
      ASSERT_EQ(want, got) << "kind " << kind << " case " << n;
      ASSERT_TRUE(a == b) << "kind " << kind << " case " << n;
      filtered += want;
    }
    // The cases reach the filter, not only its thresholds.
    EXPECT_GT(filtered, cases / 2);
  });
  if (levels == 0)
    GTEST_SKIP() << "no SIMD level on this machine";
}

// The picture analyses' macroblock statistics: the build's best form
// against the portable one, on flat, extreme and noisy blocks at odd
// strides, with sums that sit on, above and below each sample.
TEST(FunctionTableTest, BlockStatisticsEqualPortable) {
  const BlockStatsKernels& ref = BlockStatsPortable();
  const BlockStatsKernels& got = BlockStatsKernelsBest();
  Rng rng(106);
  const int cases = test::KernelCases(1000);
  for (int n = 0; n < cases; ++n) {
    const int cs = rng.Int(16, 40), rs = rng.Int(16, 40);
    std::vector<uint8_t> c(static_cast<size_t>(cs) * 16 + 3),
        r(static_cast<size_t>(rs) * 16 + 3);
    Pixels(rng, c.data(), static_cast<int>(c.size()));
    Pixels(rng, r.data(), static_cast<int>(r.size()));
    const uint8_t* a = c.data() + rng.Int(0, 3);
    const uint8_t* b = r.data() + rng.Int(0, 3);
    Mb16Stats x, y;
    ref.against(a, cs, b, rs, &x);
    got.against(a, cs, b, rs, &y);
    ASSERT_EQ(std::memcmp(&x, &y, sizeof(x)), 0) << "against, case " << n;
    int32_t s0, q0, s1, q1;
    ref.moments(a, cs, &s0, &q0);
    got.moments(a, cs, &s1, &q1);
    ASSERT_EQ(s0, s1) << "case " << n;
    ASSERT_EQ(q0, q1) << "case " << n;
    ASSERT_EQ(s0, x.sum) << "case " << n;
    ref.moments8x8(a, cs, &s0, &q0);
    got.moments8x8(a, cs, &s1, &q1);
    ASSERT_EQ(s0, s1) << "8x8, case " << n;
    ASSERT_EQ(q0, q1) << "8x8, case " << n;
    ASSERT_EQ(ref.sad(a, cs, b, rs), got.sad(a, cs, b, rs)) << "case " << n;
    int32_t qa[4], qb[4];
    ref.sad_quarters(a, cs, b, rs, qa);
    got.sad_quarters(a, cs, b, rs, qb);
    ASSERT_EQ(std::memcmp(qa, qb, sizeof(qa)), 0) << "quarters, case " << n;
    ASSERT_EQ(std::memcmp(qa, x.sad8x8, sizeof(qa)), 0) << "case " << n;
    const uint8_t v = static_cast<uint8_t>(rng.Edgy(0, 255));
    ASSERT_EQ(ref.sad_to_value(a, cs, v), got.sad_to_value(a, cs, v))
        << "case " << n;
    const int32_t sum = n % 3 == 0 ? s0 : rng.Edgy(0, 65280);
    ASSERT_EQ(ref.deviation256(a, cs, sum), got.deviation256(a, cs, sum))
        << "case " << n;
    // The still-background test's 8x8 SAD and largest difference, against
    // noise and against the block itself nudged by a few levels (peaks
    // near the threshold, in any one sample of the 64).
    std::vector<uint8_t> near(static_cast<size_t>(cs) * 8);
    for (size_t i = 0; i < near.size(); ++i) {
      const int v =
          a[i] + (rng.Int(0, 63) == 0 ? rng.Int(-40, 40) : rng.Int(-2, 2));
      near[i] = static_cast<uint8_t>(std::clamp(v, 0, 255));
    }
    for (const uint8_t* other : {b, static_cast<const uint8_t*>(near.data())}) {
      const int32_t os = other == b ? rs : cs;
      int32_t p0 = -1, p1 = -2;
      ASSERT_EQ(ref.sad_peak8x8(a, cs, other, os, &p0),
                got.sad_peak8x8(a, cs, other, os, &p1))
          << "case " << n;
      ASSERT_EQ(p0, p1) << "case " << n;
    }
    // The first of up to nine candidates within a limit: the limit set on
    // one candidate's SAD exactly, one below it, or anywhere; one candidate
    // may be the block itself copied into the other picture.
    std::ptrdiff_t at[9];
    const int32_t count = rng.Int(0, 9);
    for (int32_t k = 0; k < count; ++k)
      at[k] = static_cast<std::ptrdiff_t>(rng.Int(0, 8)) * rs + rng.Int(0, 8);
    if (count > 0 && rng.Int(0, 3) == 0) {
      const std::ptrdiff_t copy = at[rng.Int(0, count - 1)];
      for (int y = 0; y < 8; ++y)
        std::memcpy(r.data() + 3 + copy + static_cast<std::ptrdiff_t>(y) * rs,
                    a + static_cast<std::ptrdiff_t>(y) * cs, 8);
    }
    const uint8_t* base = r.data() + 3;
    int32_t limit = rng.Edgy(0, 64 * 255);
    if (count > 0 && rng.Int(0, 1) == 0) {
      const std::ptrdiff_t pick[1] = {at[rng.Int(0, count - 1)]};
      // The picked candidate's own SAD, found by halving the limit.
      int32_t lo = 0, hi = 64 * 255;
      while (lo < hi) {
        const int32_t mid = (lo + hi) / 2;
        if (ref.first_match8x8(a, cs, base, rs, pick, 1, mid) == 0)
          hi = mid;
        else
          lo = mid + 1;
      }
      limit = lo - rng.Int(0, 1);
    }
    ASSERT_EQ(ref.first_match8x8(a, cs, base, rs, at, count, limit),
              got.first_match8x8(a, cs, base, rs, at, count, limit))
        << "first match, case " << n;
  }
}

}  // namespace
