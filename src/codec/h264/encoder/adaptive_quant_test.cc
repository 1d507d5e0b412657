// Method 8: flat areas get lower QPs than texture (luma or colour) around a
// zero mean, the MB-tree offset reaches its floor on a still picture and
// vanishes where nothing is kept from the previous one, and bad arguments
// are refused.
#include "codec/h264/encoder/adaptive_quant.h"

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "codec/h264/encoder/thread_pool.h"

namespace h264_testing::adaptive_quant_test {

using WelsEnc::SAdaptiveQuantAnalysis;
using WelsEnc::SPixMap;

// A luma plane of exactly w x h (no padding, so ASan sees any overrun):
// flat grey on the left half, noise of +-`amp` on the right.
struct AqPicture {
  int w, h;
  std::vector<uint8_t> y;
  SPixMap map{};
  AqPicture(int width, int height, uint32_t seed, int amp)
      : w(width), h(height), y(static_cast<size_t>(width) * height) {
    for (int r = 0; r < h; ++r) {
      for (int c = 0; c < w; ++c) {
        seed = seed * 1664525u + 1013904223u;
        const int noise =
            c < w / 2 ? 0
                      : static_cast<int>((seed >> 24) % (2 * amp + 1)) - amp;
        y[static_cast<size_t>(r) * w + c] = static_cast<uint8_t>(128 + noise);
      }
    }
    map.pPixel[0] = y.data();
    map.iStride[0] = w;
    map.iRectWidth = w;
    map.iRectHeight = h;
    map.eFormat = WelsEnc::kVpFormatI420;
  }
};

struct AqMaps {
  std::vector<float> delta, motion, tree;
  SAdaptiveQuantAnalysis a{};
  explicit AqMaps(int mbs, bool mbtree)
      : delta(mbs), motion(mbs), tree(mbs, 99.0f) {
    a.fStrength = 2.3f;
    a.iTuning = 16;
    a.bMbTree = mbtree;
    a.pDeltaQp = delta.data();
    a.pMotionTextureIndexToDeltaQp = motion.data();
    a.pMbtreeQp = tree.data();
    a.iMbCount = mbs;
  }
};

// 40 x 36: three macroblock columns and rows, the last of each partial.
TEST(AdaptiveQuantTest, FlatAreasGetLowerQpsAroundAZeroMean) {
  AqPicture pic(40, 36, 1u, 30);
  AqMaps m(9, true);
  ASSERT_EQ(WelsEnc::AdaptiveQuantI420(&pic.map, nullptr, &m.a),
            WelsEnc::kVpOk);
  double sum = 0;
  for (int mb = 0; mb < 9; ++mb) {
    SCOPED_TRACE(mb);
    const int col = mb % 3;
    // Column 0 is flat, column 2 all noise; column 1 straddles the edge.
    if (col == 0)
      EXPECT_LT(m.delta[mb], -1.0f);
    if (col == 2)
      EXPECT_GT(m.delta[mb], 1.0f);
    EXPECT_LE(std::fabs(m.delta[mb]), WelsEnc::kAqMaxDelta);
    // Without a previous picture motion adds nothing and nothing is kept.
    EXPECT_FLOAT_EQ(m.motion[mb], m.delta[mb]);
    EXPECT_EQ(m.tree[mb], 0.0f);
    sum += m.delta[mb];
  }
  EXPECT_NEAR(m.a.fAverDeltaQp, sum / 9, 1e-5);
  EXPECT_EQ(m.a.fAverMbtreeOffset, 0.0f);
}

// Two macroblocks flat in luma, one with noisy colour: the QP coarsens
// that one's chroma as well, so it counts as texture, not as a flat area.
TEST(AdaptiveQuantTest, ColourDetailCountsAsTexture) {
  AqPicture pic(32, 16, 1u, 0);
  std::vector<uint8_t> u(16 * 8, 128), v(16 * 8, 128);
  uint32_t seed = 5u;
  for (int r = 0; r < 8; ++r) {
    for (int c = 8; c < 16; ++c) {
      seed = seed * 1664525u + 1013904223u;
      u[r * 16 + c] = static_cast<uint8_t>(98 + (seed >> 24) % 61);
      v[r * 16 + c] = static_cast<uint8_t>(98 + (seed >> 16) % 61);
    }
  }
  pic.map.pPixel[1] = u.data();
  pic.map.pPixel[2] = v.data();
  pic.map.iStride[1] = pic.map.iStride[2] = 16;
  AqMaps m(2, false);
  ASSERT_EQ(WelsEnc::AdaptiveQuantI420(&pic.map, nullptr, &m.a),
            WelsEnc::kVpOk);
  EXPECT_GT(m.delta[1] - m.delta[0], 2.0f);
}

// Against itself every block is kept whole: the offset is at its floor,
// strength / 2 x log2(1 / tuning). Against fresh noise the noisy blocks
// keep nothing (offset 0) while the flat ones still are kept, and moving
// texture is coarsened more than still texture.
TEST(AdaptiveQuantTest, MbTreeFollowsWhatTheNextFrameKeeps) {
  AqPicture pic(48, 16, 1u, 30);
  AqPicture moved(48, 16, 2u, 30);
  const float floor = 2.3f / 2 * std::log2(1.0f / 16);
  AqMaps still(3, true);
  ASSERT_EQ(WelsEnc::AdaptiveQuantI420(&pic.map, &pic.map, &still.a),
            WelsEnc::kVpOk);
  for (int mb = 0; mb < 3; ++mb)
    EXPECT_NEAR(still.tree[mb], floor, 1e-5) << mb;
  EXPECT_NEAR(still.a.fAverMbtreeOffset, floor, 1e-5);
  AqMaps moving(3, true);
  ASSERT_EQ(WelsEnc::AdaptiveQuantI420(&pic.map, &moved.map, &moving.a),
            WelsEnc::kVpOk);
  EXPECT_NEAR(moving.tree[0], floor, 1e-5);
  EXPECT_NEAR(moving.tree[2], 0.0f, 1e-5);
  EXPECT_GT(moving.motion[2] - moving.motion[0],
            moving.delta[2] - moving.delta[0]);
}

// Measured in row bands on a pool, the maps and their means are the very
// floats of one thread: the sums still run in macroblock order. 200 x 136
// leaves a partial macroblock column and row.
TEST(AdaptiveQuantTest, PoolGivesTheFiguresOfOneThread) {
  AqPicture pic(200, 136, 3u, 40);
  AqPicture prev(200, 136, 4u, 25);
  constexpr int kMbs = 13 * 9;
  struct PoolRef {
    WelsCommon::CWelsThreadPool* p;
    PoolRef() {
      WelsCommon::CWelsThreadPool::SetThreadNum(3);
      p = WelsCommon::CWelsThreadPool::AddReference();
    }
    ~PoolRef() {
      if (p)
        p->RemoveInstance();
    }
  } ref;
  WelsCommon::CWelsThreadPool* const pool = ref.p;
  ASSERT_NE(pool, nullptr);
  ASSERT_GT(pool->ThreadCount(), 1);
  for (bool mbtree : {false, true}) {
    SCOPED_TRACE(mbtree ? "MB-tree" : "texture only");
    AqMaps one(kMbs, mbtree), shared(kMbs, mbtree);
    ASSERT_EQ(WelsEnc::AdaptiveQuantI420(&pic.map, &prev.map, &one.a),
              WelsEnc::kVpOk);
    ASSERT_EQ(WelsEnc::AdaptiveQuantI420(&pic.map, &prev.map, &shared.a, pool),
              WelsEnc::kVpOk);
    EXPECT_EQ(shared.delta, one.delta);
    EXPECT_EQ(shared.motion, one.motion);
    EXPECT_EQ(shared.tree, one.tree);
    EXPECT_EQ(shared.a.fAverDeltaQp, one.a.fAverDeltaQp);
    EXPECT_EQ(shared.a.fAverMbtreeOffset, one.a.fAverMbtreeOffset);
  }
}

// Measured in row bands on their own (in any order, as threads finish
// them) and finished after: the very floats of one pass, with and without
// a previous picture, the MB-tree and the motion map.
TEST(AdaptiveQuantTest, RowsMeasuredApartGiveTheFiguresOfOnePass) {
  AqPicture pic(200, 136, 3u, 40);
  AqPicture prev(200, 136, 4u, 25);
  constexpr int kMbs = 13 * 9;
  struct Case {
    const char* what;
    bool mbtree, with_prev, motion;
  };
  const Case kCases[] = {
      {"texture and motion", false, true, true},
      {"MB-tree", true, true, true},
      {"MB-tree, no motion map", true, true, false},
      {"first picture", true, false, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const SPixMap* before = c.with_prev ? &prev.map : nullptr;
    AqMaps one(kMbs, c.mbtree), apart(kMbs, c.mbtree);
    if (!c.motion)
      one.a.pMotionTextureIndexToDeltaQp =
          apart.a.pMotionTextureIndexToDeltaQp = nullptr;
    ASSERT_EQ(WelsEnc::AdaptiveQuantI420(&pic.map, before, &one.a),
              WelsEnc::kVpOk);
    std::vector<double> energies(kMbs * 3, -1.0);
    for (const auto& [r0, r1] : {std::pair{5, 9}, {5, 5}, {0, 2}, {2, 5}})
      ASSERT_EQ(WelsEnc::AdaptiveQuantMeasureRows(&pic.map, before, &apart.a,
                                                  r0, r1, energies.data()),
                WelsEnc::kVpOk);
    // Until finished the maps are left as they were (a picture rate
    // control then skips leaves the last one's).
    EXPECT_EQ(apart.delta, std::vector<float>(kMbs, 0.0f));
    EXPECT_EQ(apart.tree, std::vector<float>(kMbs, 99.0f));
    ASSERT_EQ(WelsEnc::AdaptiveQuantFinish(&pic.map, &apart.a, energies.data()),
              WelsEnc::kVpOk);
    EXPECT_EQ(apart.delta, one.delta);
    EXPECT_EQ(apart.motion, one.motion);
    EXPECT_EQ(apart.tree, one.tree);
    EXPECT_EQ(apart.a.fAverDeltaQp, one.a.fAverDeltaQp);
    EXPECT_EQ(apart.a.fAverMbtreeOffset, one.a.fAverMbtreeOffset);
  }
  // Rows outside the picture, or nowhere to put the figures.
  AqMaps m(kMbs, false);
  std::vector<double> energies(kMbs * 3);
  for (const auto& [r0, r1] : {std::pair{-1, 2}, {8, 10}, {4, 3}})
    EXPECT_EQ(WelsEnc::AdaptiveQuantMeasureRows(&pic.map, nullptr, &m.a, r0, r1,
                                                energies.data()),
              WelsEnc::kVpInvalidArg);
  EXPECT_EQ(
      WelsEnc::AdaptiveQuantMeasureRows(&pic.map, nullptr, &m.a, 0, 9, nullptr),
      WelsEnc::kVpInvalidArg);
  EXPECT_EQ(WelsEnc::AdaptiveQuantFinish(&pic.map, &m.a, nullptr),
            WelsEnc::kVpInvalidArg);
}

// Without the motion-texture map (rate control with macroblock groups reads
// only the texture deltas) the other figures are the very floats they are
// with it, MB-tree included, and the map's memory is left alone.
TEST(AdaptiveQuantTest, MotionMapLeftOutChangesNothingElse) {
  AqPicture pic(200, 136, 3u, 40);
  AqPicture prev(200, 136, 4u, 25);
  constexpr int kMbs = 13 * 9;
  for (bool mbtree : {false, true}) {
    SCOPED_TRACE(mbtree ? "MB-tree" : "texture only");
    AqMaps with(kMbs, mbtree), without(kMbs, mbtree);
    without.a.pMotionTextureIndexToDeltaQp = nullptr;
    ASSERT_EQ(WelsEnc::AdaptiveQuantI420(&pic.map, &prev.map, &with.a),
              WelsEnc::kVpOk);
    ASSERT_EQ(WelsEnc::AdaptiveQuantI420(&pic.map, &prev.map, &without.a),
              WelsEnc::kVpOk);
    EXPECT_EQ(without.delta, with.delta);
    EXPECT_EQ(without.tree, with.tree);
    EXPECT_EQ(without.a.fAverDeltaQp, with.a.fAverDeltaQp);
    EXPECT_EQ(without.a.fAverMbtreeOffset, with.a.fAverMbtreeOffset);
    EXPECT_EQ(without.motion, std::vector<float>(kMbs, 0.0f));
  }
}

TEST(AdaptiveQuantTest, RefusesWhatItCannotAnalyse) {
  AqPicture pic(32, 32, 1u, 10);
  AqPicture other(48, 32, 1u, 10);
  struct Case {
    const char* what;
    const SPixMap* cur;
    const SPixMap* prev;
    int mbs;
    bool tree_array;
  };
  const Case kCases[] = {
      {"no picture", nullptr, nullptr, 4, true},
      {"maps too short", &pic.map, nullptr, 3, true},
      {"previous of another size", &pic.map, &other.map, 4, true},
      {"MB-tree without its map", &pic.map, nullptr, 4, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    AqMaps m(4, true);
    m.a.iMbCount = c.mbs;
    if (!c.tree_array)
      m.a.pMbtreeQp = nullptr;
    EXPECT_EQ(WelsEnc::AdaptiveQuantI420(c.cur, c.prev, &m.a),
              WelsEnc::kVpInvalidArg);
  }
}

}  // namespace h264_testing::adaptive_quant_test
