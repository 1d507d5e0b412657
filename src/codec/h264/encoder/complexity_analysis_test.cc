/*
 * Checks the picture complexity analysis in three ways: which mode rate control gets, whether the
 * sums are right, and which inputs are refused. The main test measures each random picture on one
 * thread, then on a pool, then from ready-made 8x8 SADs, and requires equal results. It also
 * writes each picture to a temporary file, which a Python script reads to compute the sums on its
 * own. The script's output is compared line by line, so both sides must keep the same case order
 * and number layout.
 */
#include "codec/h264/encoder/complexity_analysis.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/h264/encoder/encoder_api.h"
#include "codec/h264/encoder/thread_pool.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"

namespace h264_testing::complexity_test {

using namespace WelsEnc;

TEST(ComplexityAnalysisTest, ModeFollowsRateControlAndSliceType) {
  struct Case {
    int rc_mode;
    bool intra;
    int mode;
  };
  // The last two rows stand for the modes that ask for no analysis, with one picture type each.
  const Case kCases[] = {
      {RC_QUALITY_MODE, false, kComplexityFrameSad},
      {RC_QUALITY_MODE, true, kComplexityNone},
      {RC_BITRATE_MODE, false, kComplexityGomSad},
      {RC_BITRATE_MODE, true, kComplexityGomVariance},
      {RC_TIMESTAMP_MODE, false, kComplexityGomSad},
      {RC_TIMESTAMP_MODE, true, kComplexityGomVariance},
      {RC_BUFFERBASED_MODE, false, kComplexityNone},
      {RC_OFF_MODE, true, kComplexityNone},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(RcComplexityMode(c.rc_mode, c.intra), c.mode)
        << c.rc_mode << " " << c.intra;
}

// The map borrows the vector's storage, so the vector must outlive it and must not be resized
// meanwhile. The stride equals the width, and the chroma planes stay null.
SPixMap LumaMap(std::vector<uint8_t>* plane, int w, int h) {
  SPixMap m{};
  m.pPixel[0] = plane->data();
  m.iStride[0] = w;
  m.iRectWidth = w;
  m.iRectHeight = h;
  m.eFormat = kVpFormatI420;
  return m;
}

// Random pictures, odd sizes with partial macroblocks, every mode: the
// totals and group sums equal a plain Python computation.
TEST(ComplexityAnalysisTest, SumsEqualAnIndependentComputation) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"python3"}));
  struct Case {
    int w, h, mode, per_gom;
  };
  // 176x144 is 11 by 9 macroblocks, so groups of 22 leave a last group of 11. 33x17 rounds up to 3
  // by 2 macroblocks whose last column and last row hold a single sample line.
  const Case kCases[] = {
      {176, 144, kComplexityFrameSad, 11},    {176, 144, kComplexityGomSad, 22},
      {176, 144, kComplexityGomVariance, 22}, {40, 24, kComplexityGomSad, 3},
      {33, 17, kComplexityGomVariance, 2},    {33, 17, kComplexityGomSad, 5},
  };
  // The pool's row bands must give the same sums as one thread.
  struct PoolRef {
    WelsCommon::CWelsThreadPool* p;
    PoolRef() {
      WelsCommon::CWelsThreadPool::SetThreadNum(3);
      p = WelsCommon::CWelsThreadPool::AddReference();
    }
    // The reference is dropped in a destructor because a failed ASSERT returns from the test at
    // once.
    ~PoolRef() {
      if (p)
        p->RemoveInstance();
    }
  } ref;
  WelsCommon::CWelsThreadPool* const pool = ref.p;
  ASSERT_NE(pool, nullptr);
  const std::string path =
      testing::TempDir() + "/complexity_" + std::to_string(getpid());
  std::ofstream out(path, std::ios::binary);
  std::vector<std::string> ours;
  // A fixed seed gives the same pictures on each run, so a failing case can be repeated.
  uint32_t seed = 2026;
  for (const Case& c : kCases) {
    std::vector<uint8_t> cur(static_cast<size_t>(c.w) * c.h), ref(cur.size());
    for (size_t i = 0; i < cur.size(); ++i) {
      seed = seed * 1664525u + 1013904223u;
      // The sample is the generator's top byte, and lower bits choose the reference's offset of -4
      // to 4. The cast wraps modulo 256: a sample of 2 with offset -4 becomes 254, a difference of
      // 252.
      cur[i] = static_cast<uint8_t>(seed >> 24);
      // The reference near the picture, as after motion, sometimes far.
      ref[i] = static_cast<uint8_t>(cur[i] + ((seed >> 8) % 9) - 4 +
                                    ((seed >> 16) % 50 == 0 ? 120 : 0));
    }
    SPixMap cm = LumaMap(&cur, c.w, c.h), rm = LumaMap(&ref, c.w, c.h);
    const int mbs = ((c.w + 15) / 16) * ((c.h + 15) / 16);
    // Both counts round up: 33x17 gives 3 * 2 = 6 macroblocks, and groups of 5 then give (6 + 4) /
    // 5 = 2 groups.
    const int groups = (mbs + c.per_gom - 1) / c.per_gom;
    // No sum of absolute differences is negative, so a group still at -1 was never written.
    std::vector<int32_t> gom(static_cast<size_t>(groups), -1);
    // The omitted last member becomes null, so this run measures the samples itself.
    SComplexityAnalysis a{c.mode, c.per_gom, gom.data(), groups, -1};
    ASSERT_EQ(ComplexityAnalysisI420(&cm, &rm, &a), kVpOk);
    std::vector<int32_t> shared_gom(gom.size(), -1);
    SComplexityAnalysis shared{c.mode, c.per_gom, shared_gom.data(), groups,
                               -1};
    ASSERT_EQ(ComplexityAnalysisI420(&cm, &rm, &shared, pool), kVpOk);
    EXPECT_EQ(shared.iFrameComplexity, a.iFrameComplexity);
    EXPECT_EQ(shared_gom, gom);
    // Added up from the statistics pass's 8x8 SADs: the same sums.
    if (c.mode != kComplexityGomVariance) {
      // The variance mode is left out here because it measures against each macroblock's own mean,
      // which SADs against a reference cannot supply.
      std::vector<int32_t> sad8(static_cast<size_t>(mbs) * 4, -1);
      SVaaStatistics vs{sad8.data(), nullptr, nullptr, nullptr};
      // The statistics take I420 maps; only their luma is read.
      SPixMap c420 = cm, r420 = rm;
      for (SPixMap* m : {&c420, &r420}) {
        m->pPixel[1] = m->pPixel[2] = m->pPixel[0];
        m->iStride[1] = m->iStride[2] = m->iStride[0];
      }
      ASSERT_EQ(VaaStatisticsI420(&c420, &r420, &vs), kVpOk);
      std::vector<int32_t> from_gom(gom.size(), -1);
      SComplexityAnalysis from{c.mode, c.per_gom, from_gom.data(),
                               groups, -1,        sad8.data()};
      ASSERT_EQ(ComplexityAnalysisI420(&cm, &rm, &from), kVpOk);
      EXPECT_EQ(from.iFrameComplexity, a.iFrameComplexity);
      EXPECT_EQ(from_gom, gom);
    }
    std::ostringstream line;
    line << a.iFrameComplexity;
    if (c.mode != kComplexityFrameSad)
      for (int32_t g : gom)
        line << ' ' << g;
    ours.push_back(line.str());
    // A text line with the sizes precedes the raw samples. The reference follows only in the SAD
    // modes, so a reader must use the mode to know how many bytes to take.
    out << c.w << ' ' << c.h << ' ' << c.mode << ' ' << c.per_gom << ' '
        << groups << '\n';
    out.write(reinterpret_cast<const char*>(cur.data()),
              static_cast<std::streamsize>(cur.size()));
    if (c.mode != kComplexityGomVariance)
      out.write(reinterpret_cast<const char*>(ref.data()),
                static_cast<std::streamsize>(ref.size()));
  }
  // Closing flushes the file before the other process reads it.
  out.close();
  int code = -1;
  std::string err;
  const std::string text = test::RunProgram(
      {"python3", TAVO_CODEC_TESTING_DIR "/complexity_oracle.py", path}, &code,
      &err);
  // Removed before the exit code is checked, so a failing script does not leave the file behind.
  std::remove(path.c_str());
  ASSERT_EQ(code, 0) << err;
  std::istringstream lines(text);
  // If the script prints too few lines, the text read is empty and differs from ours, which holds
  // at least the total.
  for (size_t i = 0; i < ours.size(); ++i) {
    std::string theirs;
    std::getline(lines, theirs);
    EXPECT_EQ(ours[i], theirs) << "case " << i;
  }
}

TEST(ComplexityAnalysisTest, RefusesWhatItCannotCompute) {
  std::vector<uint8_t> plane(32 * 32, 7);
  SPixMap m = LumaMap(&plane, 32, 32);
  int32_t gom[4];
  // The group buffer is valid here, so the missing reference is the reason for the refusal.
  SComplexityAnalysis need_ref{kComplexityGomSad, 2, gom, 4, 0};
  EXPECT_EQ(ComplexityAnalysisI420(&m, nullptr, &need_ref), kVpInvalidArg);
  SComplexityAnalysis frame{kComplexityFrameSad, 0, nullptr, 0, 0};
  EXPECT_EQ(ComplexityAnalysisI420(&m, nullptr, &frame), kVpInvalidArg);
  SComplexityAnalysis no_buffer{kComplexityGomVariance, 2, nullptr, 4, 0};
  EXPECT_EQ(ComplexityAnalysisI420(&m, nullptr, &no_buffer), kVpInvalidArg);
  // Picture, reference and buffer are all present, so the mode alone causes the refusal.
  SComplexityAnalysis none{kComplexityNone, 2, gom, 4, 0};
  EXPECT_EQ(ComplexityAnalysisI420(&m, &m, &none), kVpInvalidArg);
  // A flat picture has nothing to code.
  SComplexityAnalysis flat{kComplexityGomVariance, 2, gom, 2, -1};
  // Each macroblock's mean is 7 and so is each sample, so the differences are 0. The total starts
  // at -1 to show that it was written, and the null reference is accepted in this mode.
  EXPECT_EQ(ComplexityAnalysisI420(&m, nullptr, &flat), kVpOk);
  EXPECT_EQ(flat.iFrameComplexity, 0);
}

}  // namespace h264_testing::complexity_test
