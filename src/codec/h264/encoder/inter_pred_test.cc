// Prediction as the decoder forms it: the half-sample planes and quarter
// samples against an independent numpy reference, the vector predictors,
// the reference-list numbers and the filter's edge strengths.
#include "codec/h264/encoder/inter_pred.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/h264/encoder/cpu_features.h"
#include "codec/h264/encoder/encode_kernels_simd.h"
#include "codec/h264/encoder/encoder_frame.h"
#include "codec/h264/encoder/encoder_params.h"
#include "codec/h264/encoder/intra_coder.h"
#include "codec/h264/encoder/sample_costs.h"
#include "codec/h264/encoder/testing/kernel_cases.h"
#include "codec/h264/encoder/thread_pool.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"

namespace h264_testing::inter_pred_test {

using WelsEnc::IntraPlanes;
using WelsEnc::MvNeighbour;
using WelsEnc::RefPicture;

std::string NumpyPython() {
  // The system's interpreter carries python3-numpy (scripts/deps.sh); a
  // python3 earlier on PATH may not.
  for (const char* p : {"python3", "/usr/bin/python3"}) {
    int code;
    test::RunProgram({p, "-c", "import numpy"}, &code);
    if (code == 0)
      return p;
  }
  return "";
}

// Shared out on a pool, the extended rows and the planes go as one run of
// pieces, each plane piece waiting for the extended pieces it reads: any
// count of pieces (one, fewer than the threads, not dividing the rows, more
// than the rows) gives the planes of one call on the caller.
TEST(InterPredTest, HalfSamplePlanesOnAPoolEqualThoseOnTheCaller) {
  ASSERT_EQ(WelsCommon::CWelsThreadPool::SetThreadNum(3), 0);
  WelsCommon::CWelsThreadPool* pool =
      WelsCommon::CWelsThreadPool::AddReference();
  ASSERT_NE(pool, nullptr);
  std::mt19937 rng(11);
  // Small pictures for the piece counts' edges, a large one so that the
  // helpers work beside the caller: repeated, as a piece started too early
  // shows only when the pieces meet.
  for (const int mbs : {1, 3, 5, 45, 45, 45, 45}) {
    IntraPlanes rec;
    rec.Resize(mbs + 1, mbs);
    for (auto& v : rec.y)
      v = static_cast<uint8_t>(rng() & 255);
    RefPicture alone;
    WelsEnc::BuildHalfSamplePlanes(rec, &alone);
    for (const int parts : {1, 2, 3, 7, 16, 1000}) {
      SCOPED_TRACE(testing::Message() << mbs << " rows, " << parts);
      RefPicture shared;
      WelsEnc::HalfSampleScratch scratch;
      WelsEnc::BuildHalfSamplePlanes(rec, &shared, {}, &scratch, pool, parts);
      EXPECT_TRUE(shared.full == alone.full);
      EXPECT_TRUE(shared.half_h == alone.half_h);
      EXPECT_TRUE(shared.half_v == alone.half_v);
      EXPECT_TRUE(shared.half_hv == alone.half_hv);
    }
  }
  pool->RemoveInstance();
}

// Rows built a run at a time while the picture is still changing: a run
// up to HalfSampleRowsFrom(final) reads no luma row from `final` on (those
// are scrambled here), and runs that cover the picture in any cuts give the
// bytes of the whole build. Finals on and off a macroblock row, the first
// rows (a final row above the picture builds nothing), the last row and
// the whole picture.
TEST(InterPredTest, HalfSampleRowRunsReadOnlyTheFinalRows) {
  std::mt19937 rng(5);
  IntraPlanes rec;
  rec.Resize(5, 4);
  for (auto& v : rec.y)
    v = static_cast<uint8_t>(rng() & 255);
  const int32_t h = 64;
  RefPicture whole;
  WelsEnc::BuildHalfSamplePlanes(rec, &whole);
  const int32_t ph = h + 2 * WelsEnc::kRefPad;
  const WelsEnc::HalfSampleRows rows =
      WelsEnc::HalfSampleRowsFor(WelsCommon::WelsCpuFeatureDetectRaw());
  for (const int32_t final : {-3, 0, 1, 3, 13, 16, 29, 45, 63, 64}) {
    SCOPED_TRACE(final);
    IntraPlanes changing = rec;
    for (int32_t y = std::max(final, 0); y < h; ++y)
      for (int32_t x = 0; x < 80; ++x)
        changing.y[y * changing.LumaStride() + x] ^= 0x5a;
    const int32_t to = WelsEnc::HalfSampleRowsFrom(final, h);
    EXPECT_EQ(to == ph, final == h);
    RefPicture runs;
    WelsEnc::HalfSampleScratch scratch;
    WelsEnc::SizeHalfSamplePlanes(rec, &runs);
    // The rows so far in two runs, the rest once the picture is final.
    WelsEnc::BuildHalfSampleRowRun(changing, &runs, rows, &scratch, 0, to / 3);
    WelsEnc::BuildHalfSampleRowRun(changing, &runs, rows, &scratch, to / 3, to);
    WelsEnc::BuildHalfSampleRowRun(rec, &runs, rows, &scratch, to, ph);
    EXPECT_TRUE(runs.full == whole.full);
    EXPECT_TRUE(runs.half_h == whole.half_h);
    EXPECT_TRUE(runs.half_v == whole.half_v);
    EXPECT_TRUE(runs.half_hv == whole.half_hv);
    // One row more would read a changing row.
    if (final < h) {
      RefPicture over;
      WelsEnc::SizeHalfSamplePlanes(rec, &over);
      WelsEnc::BuildHalfSampleRowRun(changing, &over, rows, &scratch, to,
                                     to + 1);
      const size_t at = static_cast<size_t>(to) * over.iStride;
      EXPECT_FALSE(std::equal(over.half_v.begin() + at,
                              over.half_v.begin() + at + over.iStride,
                              whole.half_v.begin() + at));
    }
  }
}

TEST(InterPredTest, SimdHalfSampleRowsEqualThePortableOnes) {
  const uint32_t cpu = WelsCommon::WelsCpuFeatureDetectRaw();
  for (WelsCommon::CpuLevel level : WelsCommon::kAllCpuLevels) {
    if (level == WelsCommon::CpuLevel::kPortable ||
        !WelsCommon::WelsCpuHasLevel(cpu, level))
      continue;
    SCOPED_TRACE(WelsCommon::CpuLevelName(level));
    const WelsEnc::HalfSampleRows rows =
        WelsEnc::HalfSampleRowsFor(WelsCommon::WelsCpuFlagsAtLevel(cpu, level));
    // Random pictures with runs of extremes (the clipping of every plane)
    // and sizes whose rows do not end on the vector width.
    std::mt19937 rng(7);
    const int cases = test::KernelCases(40);
    for (int n = 0; n < cases; ++n) {
      IntraPlanes rec;
      rec.Resize(1 + static_cast<int>(rng() % 4),
                 1 + static_cast<int>(rng() % 3));
      const int mode = n % 3;
      for (auto& s : rec.y)
        s = static_cast<uint8_t>(mode == 0   ? rng() & 255
                                 : mode == 1 ? (rng() & 1) * 255
                                             : 120 + rng() % 16);
      RefPicture portable, simd;
      WelsEnc::BuildHalfSamplePlanes(rec, &portable);
      WelsEnc::BuildHalfSamplePlanes(rec, &simd, rows);
      ASSERT_EQ(portable.half_h, simd.half_h) << "case " << n;
      ASSERT_EQ(portable.half_v, simd.half_v) << "case " << n;
      ASSERT_EQ(portable.half_hv, simd.half_hv) << "case " << n;
    }
    // The row kernels alone on lengths around both vector widths.
    constexpr int kW = 48;
    for (int len = 1; len <= 40; ++len) {
      std::vector<uint8_t> e(8 * kW);
      for (auto& v : e)
        v = static_cast<uint8_t>(rng() & 255);
      std::vector<int16_t> m1(8 * kW), m2(8 * kW);
      for (int row = 0; row < 8; ++row) {
        WelsEnc::HalfSampleMidRow(e.data() + row * kW + 2, m1.data() + row * kW,
                                  len);
        rows.mid(e.data() + row * kW + 2, m2.data() + row * kW, len);
      }
      ASSERT_EQ(m1, m2) << len;
      uint8_t a[3][kW] = {}, b[3][kW] = {};
      WelsEnc::HalfSampleOutRow(e.data() + 2 * kW + 2, kW, m1.data() + 2 * kW,
                                kW, len, a[0], a[1], a[2]);
      rows.out(e.data() + 2 * kW + 2, kW, m1.data() + 2 * kW, kW, len, b[0],
               b[1], b[2]);
      ASSERT_EQ(std::memcmp(a, b, sizeof(a)), 0) << len;
    }
  }
}

TEST(InterPredTest, SimdMotionCompensationEqualsThePortableKernels) {
  // Random samples with runs of 0 and 255 (the rounding and the largest
  // bilinear sums), every block width the coder predicts, every fraction.
  const uint32_t cpu = WelsCommon::WelsCpuFeatureDetectRaw();
  std::mt19937 rng(106);
  std::vector<uint8_t> a(40 * 40), b(40 * 40);
  for (size_t i = 0; i < a.size(); ++i) {
    a[i] = (i / 7) % 5 == 0 ? 255 : static_cast<uint8_t>(rng());
    b[i] = (i / 5) % 7 == 0 ? 0 : static_cast<uint8_t>(rng());
  }
  for (WelsCommon::CpuLevel level : WelsCommon::kAllCpuLevels) {
    if (!WelsCommon::WelsCpuHasLevel(cpu, level))
      continue;
    SCOPED_TRACE(WelsCommon::CpuLevelName(level));
    const WelsEnc::McKernels k =
        WelsEnc::McKernelsFor(WelsCommon::WelsCpuFlagsAtLevel(cpu, level));
    const int kSizes[][2] = {{16, 16}, {16, 8}, {8, 16}, {8, 8},
                             {8, 4},   {4, 8},  {4, 4},  {2, 2}};
    for (const auto& sz : kSizes) {
      const int w = sz[0], h = sz[1];
      uint8_t want[16 * 40], got[16 * 40];
      WelsEnc::AvgBlock(a.data() + 3, b.data() + 41, 40, w, h, want, 40);
      k.avg(a.data() + 3, b.data() + 41, 40, w, h, got, 40);
      for (int j = 0; j < h; ++j)
        ASSERT_EQ(0, std::memcmp(want + j * 40, got + j * 40, w))
            << "avg " << w << "x" << h;
      // The search's SAD against that average, never written out.
      const uint8_t* src = b.data() + 7;
      int want_sad = 0;
      for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i)
          want_sad += std::abs(src[j * 40 + i] - want[j * 40 + i]);
      ASSERT_EQ(want_sad,
                k.sad_avg(src, 40, a.data() + 3, b.data() + 41, 40, w, h))
          << "sad_avg " << w << "x" << h;
      // The four-position forms: each position's SAD, in order, whatever
      // the positions' offsets against each other.
      const uint8_t* const p4[4] = {a.data() + 3, a.data() + 44, b.data() + 81,
                                    b.data() + 1};
      const uint8_t* const q4[4] = {b.data() + 41, a.data() + 2, a.data() + 122,
                                    b.data() + 1};
      int got4[2][4];
      k.sad4(src, 40, p4, 40, w, h, got4[0]);
      k.sad_avg4(src, 40, p4, q4, 40, w, h, got4[1]);
      for (int i = 0; i < 4; ++i) {
        int plain = 0;
        for (int j = 0; j < h; ++j)
          for (int x = 0; x < w; ++x)
            plain += std::abs(src[j * 40 + x] - p4[i][j * 40 + x]);
        ASSERT_EQ(plain, got4[0][i]) << "sad4 " << w << "x" << h << " " << i;
        ASSERT_EQ(WelsEnc::SadAvgBlock(src, 40, p4[i], q4[i], 40, w, h),
                  got4[1][i])
            << "sad_avg4 " << w << "x" << h << " " << i;
      }
      // A 16x16 block's by 8x8 quarter, in raster order.
      if (w == 16 && h == 16) {
        int by_q[2][4][4];
        k.sad4_quarters(src, 40, p4, 40, by_q[0]);
        k.sad_avg4_quarters(src, 40, p4, q4, 40, by_q[1]);
        for (int i = 0; i < 4; ++i) {
          for (int qd = 0; qd < 4; ++qd) {
            const int o = (qd >> 1) * 8 * 40 + (qd & 1) * 8;
            int plain = 0;
            for (int j = 0; j < 8; ++j)
              for (int x = 0; x < 8; ++x)
                plain += std::abs(src[o + j * 40 + x] - p4[i][o + j * 40 + x]);
            ASSERT_EQ(plain, by_q[0][i][qd]) << "sad4_quarters " << i << qd;
            ASSERT_EQ(WelsEnc::SadAvgBlock(src + o, 40, p4[i] + o, q4[i] + o,
                                           40, 8, 8),
                      by_q[1][i][qd])
                << "sad_avg4_quarters " << i << qd;
          }
        }
        // SATD by quarter: each the quarter's own, summing to the whole
        // block's, on the samples and on the largest difference there is.
        static const std::vector<uint8_t> kWhite(16 * 16, 255),
            kBlack(16 * 16, 0);
        const struct {
          const uint8_t *x, *y;
          int xs, ys;
        } kSatdCases[] = {{src, p4[0], 40, 40},
                          {src, p4[1], 40, 40},
                          {src, p4[2], 40, 40},
                          {src, p4[3], 40, 40},
                          {kWhite.data(), kBlack.data(), 16, 16},
                          {kBlack.data(), kWhite.data(), 16, 16}};
        for (const auto& c : kSatdCases) {
          int by_quarter[4];
          k.satd_quarters(c.x, c.xs, c.y, c.ys, by_quarter);
          for (int qd = 0; qd < 4; ++qd) {
            const int ox = (qd & 1) * 8, oy = (qd >> 1) * 8;
            ASSERT_EQ(
                WelsEnc::kSatdFuncs[WelsEnc::BLOCK_8x8](
                    c.x + oy * c.xs + ox, c.xs, c.y + oy * c.ys + ox, c.ys),
                by_quarter[qd])
                << "satd_quarters " << qd;
          }
          ASSERT_EQ(
              WelsEnc::kSatdFuncs[WelsEnc::BLOCK_16x16](c.x, c.xs, c.y, c.ys),
              by_quarter[0] + by_quarter[1] + by_quarter[2] + by_quarter[3]);
        }
      }
      if (w > 8 || h > 8)
        continue;
      for (int f = 0; f < 64; ++f) {
        WelsEnc::ChromaBlock(a.data() + 5, 40, f & 7, f >> 3, w, h, want, 40);
        k.chroma(a.data() + 5, 40, f & 7, f >> 3, w, h, got, 40);
        for (int j = 0; j < h; ++j)
          ASSERT_EQ(0, std::memcmp(want + j * 40, got + j * 40, w))
              << "chroma " << w << "x" << h << " fraction " << f;
      }
    }
  }
}

TEST(InterPredTest, HalfSamplePlanesAndQuarterSamplesMatchNumpy) {
  const std::string python = NumpyPython();
  TAVO_REQUIRE_PEERS(python.empty() ? "python3 with numpy" : "");
  std::mt19937 rng(20261213);
  IntraPlanes rec;
  rec.Resize(3, 2);
  // Extremes next to each other drive the clipping of every plane.
  for (auto& s : rec.y)
    s = static_cast<uint8_t>(rng() % 3 == 0 ? (rng() & 1) * 255 : rng() & 255);
  RefPicture ref;
  WelsEnc::BuildHalfSamplePlanes(rec, &ref);
  const int w = 48, h = 32, pad = WelsEnc::kRefPad;
  const std::string path =
      testing::TempDir() + "/halfpel_oracle_" + std::to_string(getpid());
  {
    std::ofstream out(path);
    out << w << " " << h << " " << pad << "\n";
    for (uint8_t s : rec.y)
      out << int{s} << " ";
    out << "\n";
    for (const auto* plane : {&ref.half_h, &ref.half_v, &ref.half_hv}) {
      for (uint8_t s : *plane)
        out << int{s} << " ";
      out << "\n";
    }
    // Every fraction, at blocks inside, across and beyond the edges.
    uint8_t pred[256];
    for (int k = 0; k < 160; ++k) {
      const int x = (k % 3) * 16, y = (k / 3 % 2) * 16;
      const int range = 4 * (k < 32 ? 4 : 40);
      int mvx = static_cast<int>(rng() % (2 * range + 1)) - range;
      int mvy = static_cast<int>(rng() % (2 * range + 1)) - range;
      mvx = (mvx & ~3) | (k & 3);
      mvy = (mvy & ~3) | ((k >> 2) & 3);
      if (!WelsEnc::LumaMvInside(ref, x, y, mvx, mvy, 16, 16))
        continue;
      WelsEnc::PredictLuma(ref, x, y, mvx, mvy, 16, 16, pred, 16);
      out << x << " " << y << " " << mvx << " " << mvy << " |";
      for (uint8_t s : pred)
        out << " " << int{s};
      out << "\n";
    }
  }
  int code;
  const std::string text = test::RunProgram(
      {python, TAVO_CODEC_TESTING_DIR "/halfpel_oracle.py", path}, &code);
  std::remove(path.c_str());
  EXPECT_EQ(code, 0) << text;
}

TEST(InterPredTest, ChromaIsTheEighthSampleBilinearWithEdgesRepeated) {
  IntraPlanes rec;
  rec.Resize(1, 1);
  for (int i = 0; i < 64; ++i)
    rec.u[i] = static_cast<uint8_t>(i * 4);
  uint8_t out[4];
  // Half way right: the rounded mean of neighbours; past the right edge
  // the last column repeats.
  WelsEnc::PredictChroma(rec, 0, 0, 0, 4, 0, 2, 1, out, 2);
  EXPECT_EQ(out[0], (0 + 4 + 1) / 2);
  WelsEnc::PredictChroma(rec, 0, 6, 0, 8 * 5, 0, 2, 1, out, 2);
  EXPECT_EQ(out[0], 28);
  EXPECT_EQ(out[1], 28);
  // A quarter down and three eighths right, by the formula.
  WelsEnc::PredictChroma(rec, 0, 1, 1, 3, 2, 1, 1, out, 1);
  const int a = rec.u[9], b = rec.u[10], c = rec.u[17], d = rec.u[18];
  EXPECT_EQ(out[0], (5 * 6 * a + 3 * 6 * b + 5 * 2 * c + 3 * 2 * d + 32) >> 6);
}

TEST(InterPredTest, VectorPredictors) {
  const MvNeighbour none{};
  const MvNeighbour intra{true, -1, 0, 0};
  const auto inter = [](int x, int y) { return MvNeighbour{true, 0, x, y}; };
  struct Case {
    const char* name;
    MvNeighbour a, b, c, d;
    int pmx, pmy;  // median predictor
    int smx, smy;  // skip vector
  };
  const Case cases[] = {
      // First row: only the left neighbour, whose vector is the predictor;
      // a skip there is still zero.
      {"first row", inter(5, -3), none, none, none, 5, -3, 0, 0},
      // First column: no left neighbour (a zero in the median), and the
      // skip vector is zero.
      {"first column", none, inter(4, 4), inter(8, 0), none, 4, 0, 0, 0},
      {"median", inter(1, 9), inter(5, 2), inter(3, 7), none, 3, 7, 3, 7},
      {"d for missing c", inter(1, 9), inter(5, 2), none, inter(-7, 4), 1, 4, 1,
       4},
      // A zero vector on the left or top makes the skip vector zero.
      {"zero left", inter(0, 0), inter(6, 6), inter(6, 6), none, 6, 6, 0, 0},
      // One neighbour on reference 0: its vector, not the median.
      {"one inter", intra, inter(6, -2), intra, none, 6, -2, 6, -2},
      {"all intra", intra, intra, intra, intra, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int x = 99, y = 99;
    WelsEnc::PredMv(c.a, c.b, c.c, c.d, &x, &y);
    EXPECT_EQ(x, c.pmx);
    EXPECT_EQ(y, c.pmy);
    WelsEnc::PredSkipMv(c.a, c.b, c.c, c.d, &x, &y);
    EXPECT_EQ(x, c.smx);
    EXPECT_EQ(y, c.smy);
  }
}

TEST(InterPredTest, ReferenceNumbersAndPriorities) {
  // Current frame_num 1 referring to 32766 with 2^15 frame numbers.
  EXPECT_EQ(WelsEnc::AbsDiffPicNumMinus1(1, 32766, 15), 2);
  EXPECT_EQ(WelsEnc::AbsDiffPicNumMinus1(9, 8, 15), 0);
  EXPECT_EQ(WelsEnc::AbsDiffPicNumMinus1(0, 32767, 15), 0);
  WelsEnc::SDependencyLayerState st{};
  st.iFrameNum = 32767;
  WelsEnc::AdvanceFrameNumbering(&st);
  EXPECT_EQ(st.iFrameNum, 0);
  // Temporal ids 0, 2, 1, 2 of a GOP of 4 (two stages).
  const int want[] = {3, 0, 1, 0};
  const int tids[] = {0, 2, 1, 2};
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(WelsEnc::PictureNalRefIdc(i == 0, tids[i], 2), want[i]) << i;
  // Three stages: the middle layers take 1 and 3.
  EXPECT_EQ(WelsEnc::PictureNalRefIdc(false, 1, 3), 3);
  EXPECT_EQ(WelsEnc::PictureNalRefIdc(false, 2, 3), 1);
  EXPECT_EQ(WelsEnc::PictureNalRefIdc(false, 3, 3), 0);
}

TEST(InterPredTest, EdgeStrengths) {
  IntraPlanes src, rec;
  src.Resize(2, 1);
  rec.Resize(2, 1);
  const std::vector<int16_t> slices(2, 0);
  WelsEnc::IntraPictureCoder coder;
  coder.Begin(&src, &rec, &slices, 0);
  const uint8_t none[16] = {};
  uint8_t one[16] = {};
  one[4] = 1;  // the block at column 0, row 1
  uint8_t inner[16] = {};
  inner[5] = 1;  // column 1, row 1: inside the first 8x8 quadrant
  struct Case {
    const char* name;
    WelsEnc::MbKind left_kind;
    int lx, ly;
    WelsEnc::MbKind kind;
    int mx, my;
    const uint8_t* nz;
    int edge, seg, want;
    bool t8 = false;
  };
  const Case cases[] = {
      {"skip next to intra: the edge", WelsEnc::kMbIntra, 0, 0,
       WelsEnc::kMbSkip, 0, 0, none, 0, 0, 4},
      {"skip next to intra: inside", WelsEnc::kMbIntra, 0, 0, WelsEnc::kMbSkip,
       0, 0, none, 2, 0, 0},
      {"vectors 4 apart", WelsEnc::kMbSkip, 0, 0, WelsEnc::kMbInter, 4, 0, none,
       0, 0, 1},
      {"vectors 3 apart", WelsEnc::kMbSkip, 0, 0, WelsEnc::kMbInter, 0, -3,
       none, 0, 0, 0},
      // A sample apart holds in each direction of each component.
      {"vectors 4 apart, leftwards", WelsEnc::kMbSkip, 0, 0, WelsEnc::kMbInter,
       -4, 0, none, 0, 0, 1},
      {"vectors 3 apart, leftwards", WelsEnc::kMbSkip, 0, 0, WelsEnc::kMbInter,
       -3, 0, none, 0, 0, 0},
      {"vectors 4 apart, downwards", WelsEnc::kMbSkip, 0, 0, WelsEnc::kMbInter,
       0, 4, none, 0, 0, 1},
      {"vectors 4 apart, upwards", WelsEnc::kMbSkip, 0, 0, WelsEnc::kMbInter, 0,
       -4, none, 0, 0, 1},
      {"vectors 3 apart, downwards", WelsEnc::kMbSkip, 0, 0, WelsEnc::kMbInter,
       0, 3, none, 0, 0, 0},
      {"coefficients beside the edge", WelsEnc::kMbSkip, 0, 0,
       WelsEnc::kMbInter, 0, 0, one, 0, 1, 2},
      {"coefficients elsewhere", WelsEnc::kMbSkip, 0, 0, WelsEnc::kMbInter, 0,
       0, one, 0, 2, 0},
      {"inside an intra macroblock", WelsEnc::kMbInter, 0, 0, WelsEnc::kMbIntra,
       0, 0, none, 1, 3, 3},
      // With the 8x8 transform the quadrant is one block: levels anywhere
      // in it make its edges 2.
      {"8x8 quadrant", WelsEnc::kMbSkip, 0, 0, WelsEnc::kMbInter, 0, 0, inner,
       0, 0, 2, true},
      {"4x4 blocks apart", WelsEnc::kMbSkip, 0, 0, WelsEnc::kMbInter, 0, 0,
       inner, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    coder.SetMbForTesting(0, c.left_kind, c.lx, c.ly, none);
    coder.SetMbForTesting(1, c.kind, c.mx, c.my, c.nz, c.t8);
    EXPECT_EQ(coder.EdgeStrength(1, 0, c.edge, c.seg), c.want);
  }
  // Inside a split macroblock the blocks' own vectors count: the right
  // half 4 quarter samples away gives 1 on the middle edge, 3 away 0; the
  // edges within a half stay 0.
  for (int dx : {4, 3}) {
    SCOPED_TRACE("halves " + std::to_string(dx) + " apart");
    coder.SetMbForTesting(1, WelsEnc::kMbInter, 0, 0, none);
    for (int blk = 0; blk < 16; ++blk)
      if (blk % 4 >= 2)
        coder.SetBlockMvForTesting(1, blk, dx, 0);
    for (int seg = 0; seg < 4; ++seg) {
      EXPECT_EQ(coder.EdgeStrength(1, 0, 2, seg), dx == 4 ? 1 : 0);
      EXPECT_EQ(coder.EdgeStrength(1, 0, 1, seg), 0);
      EXPECT_EQ(coder.EdgeStrength(1, 0, 3, seg), 0);
      EXPECT_EQ(coder.EdgeStrength(1, 1, 2, seg), 0);
    }
  }
}

TEST(InterPredTest, SkipTakenOnItsSadOnlyWhereTheReferenceSkippedCheaply) {
  // One macroblock whose source is its reference brightened by 12: the
  // residual does not quantise to nothing at QP 22, so only the
  // co-located rule (the reference was a P picture that skipped here at a
  // higher cost) may skip it. The threshold scales by the factor; 0 shuts
  // the rule off.
  IntraPlanes pic;
  pic.Resize(1, 1);
  for (size_t i = 0; i < pic.y.size(); ++i)
    pic.y[i] = static_cast<uint8_t>(60 + (i * 7) % 50);
  std::fill(pic.u.begin(), pic.u.end(), 128);
  std::fill(pic.v.begin(), pic.v.end(), 128);
  IntraPlanes src = pic, rec;
  rec.Resize(1, 1);
  for (auto& s : src.y)
    s = static_cast<uint8_t>(s + 12);
  const int skip_cost = 256 * 12;  // chroma matches
  const struct {
    const char* name;
    bool ref_p, skipped;
    int ref_cost;
    float factor;
    bool want_skip;
  } cases[] = {
      {"co-located skip, costlier", true, true, skip_cost + 1, 1.0f, true},
      {"co-located skip, equal cost", true, true, skip_cost, 1.0f, false},
      {"scaled above by the factor", true, true, skip_cost - 100, 1.3f, true},
      {"factor 0", true, true, 1 << 20, 0.0f, false},
      {"reference not skipped there", true, false, 1 << 20, 1.0f, false},
      {"reference an IDR", false, true, 1 << 20, 1.0f, false},
  };
  const std::vector<int16_t> slices(1, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RefPicture ref;
    WelsEnc::BuildHalfSamplePlanes(pic, &ref);
    ref.bP = c.ref_p;
    ref.mb_skipped.assign(1, c.skipped ? 1 : 0);
    ref.mb_skip_cost.assign(1, c.ref_cost);
    WelsEnc::IntraPictureCoder coder;
    coder.Begin(&src, &rec, &slices, 0);
    coder.SetReference(&ref);
    coder.SetSkipThresholdFactor(c.factor);
    WelsEnc::IntraSliceHeader h;
    h.bIdr = false;
    h.bP = true;
    h.iFrameNum = 1;
    std::vector<uint8_t> raw(4000);
    WelsEnc::BitStreamWriter bs;
    WelsEnc::InitBits(&bs, raw.data(), static_cast<int32_t>(raw.size()));
    ASSERT_EQ(coder.WelsCodeOneSlice(h, 22, &bs), 0);
    EXPECT_EQ(coder.Kind(0) == WelsEnc::kMbSkip, c.want_skip);
    EXPECT_EQ(coder.SkipsWithoutResidualTest(), c.want_skip ? 1 : 0);
    // What the next picture reads: the skip cost, or 0 when coded.
    EXPECT_EQ(coder.SkipCost(0), c.want_skip ? skip_cost : 0);
    if (c.want_skip)
      EXPECT_EQ(rec.y, pic.y);  // the prediction, as a decoder copies it
  }
}

}  // namespace h264_testing::inter_pred_test
