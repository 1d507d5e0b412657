#include "pose/pose_decode.h"

#include <cmath>
#include <vector>

#include "gtest/gtest.h"
#include "pose/testing/pose_maps.h"

namespace {

constexpr int kW = 20;
constexpr int kH = 32;
constexpr int kMaxPeaks = 8;

// Peaks of one plane, as (x, y, value) triples.
std::vector<float> PlanePeaks(const std::vector<float>& plane,
                              float threshold) {
  std::vector<float> peaks((kMaxPeaks + 1) * 3, -1.0f);
  findHeatmapPeaks(plane.data(), peaks.data(), kW, kH, 1, threshold, kMaxPeaks);
  return std::vector<float>(peaks.begin() + 3,
                            peaks.begin() + 3 + 3 * static_cast<int>(peaks[0]));
}

TEST(PoseDecodeTest, HeatmapPeaks) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, float>> pixels;  // index, value
    float threshold;
    std::vector<float> expected;
  };
  auto at = [](int x, int y) { return y * kW + x; };
  std::vector<std::pair<int, float>> plateau;
  for (int x = 2; x <= 8; ++x)
    plateau.push_back({at(x, 3), 0.8f});
  const Case cases[] = {
      // The last plateau pixel is the peak; its 5x5 window holds columns
      // 6..10 of the plateau's row, so the centroid is column 7.
      {"plateau", plateau, 0.2f, {7.0f, 3.0f, 0.8f}},
      {"border",
       {{at(0, 5), 1.f}, {at(kW - 1, 9), 1.f}, {at(4, 0), 1.f}},
       0.2f,
       {}},
      {"at threshold", {{at(5, 5), 0.2f}}, 0.2f, {}},
      // Nothing in the window exceeds 0.1: the peak keeps its own pixel.
      {"window floor", {{at(5, 6), 0.05f}}, 0.01f, {5.0f, 6.0f, 0.05f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> plane(kW * kH, 0.0f);
    for (auto [i, v] : c.pixels)
      plane[i] = v;
    const std::vector<float> got = PlanePeaks(plane, c.threshold);
    ASSERT_EQ(c.expected.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_FLOAT_EQ(c.expected[i], got[i]) << i;
  }
}

// Hand-made peak buffers over constant fields: which limb-0 connections
// (part 1 -> part 2, fields 30 and 31) are made.
struct PeakBuffer {
  std::vector<float> data = std::vector<float>(18 * (kMaxPeaks + 1) * 3, 0.f);
  void add(int part, float x, float y, float v) {
    float* block = &data[part * (kMaxPeaks + 1) * 3];
    const int n = static_cast<int>(block[0]) + 1;
    block[n * 3] = x;
    block[n * 3 + 1] = y;
    block[n * 3 + 2] = v;
    block[0] = static_cast<float>(n);
  }
};

TEST(PoseDecodeTest, LimbConnections) {
  auto at = [](int c, int x, int y) { return c * kW * kH + y * kW + x; };
  {
    SCOPED_TRACE("samples above the field threshold");
    // A (2, 5) to B (12, 5): samples on columns 2, 4, 6, 8, 10 of row 5.
    for (int above : {2, 3}) {
      std::vector<float> maps(56 * kW * kH, 0.0f);
      for (int s = 0; s < above; ++s)
        maps[at(30, 2 + 2 * s, 5)] = 0.9f;
      PeakBuffer peaks;
      peaks.add(1, 2, 5, 1);
      peaks.add(2, 12, 5, 1);
      std::vector<float> kp;
      connectBodyParts(kp, maps.data(), peaks.data.data(), kW, kH, 2, 0.4f, 2,
                       0.0f, kMaxPeaks);
      EXPECT_EQ(above == 3 ? 54u : 0u, kp.size()) << above;
    }
  }
  std::vector<float> field(56 * kW * kH, 0.0f);
  std::fill(field.begin() + 30 * kW * kH, field.begin() + 31 * kW * kH, 1.0f);
  {
    SCOPED_TRACE("coincident peaks");
    PeakBuffer peaks;
    peaks.add(1, 5, 5, 1);
    peaks.add(2, 5, 5, 1);
    std::vector<float> kp;
    connectBodyParts(kp, field.data(), peaks.data.data(), kW, kH, 2, 0.4f, 2,
                     0.0f, kMaxPeaks);
    EXPECT_TRUE(kp.empty());
  }
  {
    SCOPED_TRACE("equal scores: the larger A number first");
    PeakBuffer peaks;
    peaks.add(1, 2, 5, 1);
    peaks.add(1, 2, 15, 1);
    peaks.add(2, 12, 10, 1);
    std::vector<float> kp;
    connectBodyParts(kp, field.data(), peaks.data.data(), kW, kH, 2, 0.4f, 2,
                     0.0f, kMaxPeaks);
    ASSERT_EQ(54u, kp.size());
    EXPECT_EQ(15.0f, kp[1 * 3 + 1]);
    EXPECT_EQ(12.0f, kp[2 * 3]);
  }
}

// A chain of parts 1-2-3-4 along row 5 with fields of 0.5 (connection
// score 0.5 each): kept only with 4 parts and an average above 0.4.
TEST(PoseDecodeTest, PersonSelection) {
  std::vector<float> maps(56 * kW * kH, 0.0f);
  for (int c : {30, 32, 34})
    std::fill(maps.begin() + c * kW * kH, maps.begin() + (c + 1) * kW * kH,
              0.5f);
  struct Case {
    int parts;
    float peakScore;
    bool kept;
  } cases[] = {{3, 1.0f, false}, {4, 0.025f, false}, {4, 0.03f, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.parts << " parts " << c.peakScore);
    PeakBuffer peaks;
    for (int p = 1; p <= c.parts; ++p)
      peaks.add(p, 2.0f + 5 * (p - 1), 5, c.peakScore);
    std::vector<float> kp;
    connectBodyParts(kp, maps.data(), peaks.data.data(), kW, kH, 2, 0.4f, 4,
                     0.4f, kMaxPeaks);
    EXPECT_EQ(c.kept ? 54u : 0u, kp.size());
  }
}

// Generated maps of 1 and 2 people (one without a left forearm, one
// beside distractor blobs) decode to the joints they were drawn from.
TEST(PoseDecodeTest, DecodesGeneratedPeople) {
  using pose_testing::Body;
  Body a = pose_testing::Standing(6, 3);
  Body b = pose_testing::Standing(13, 5);
  b.visible[7] = false;  // left wrist
  const std::vector<std::vector<Body>> scenes = {{a}, {a, b}, {a, b}};
  for (size_t s = 0; s < scenes.size(); ++s) {
    SCOPED_TRACE(s);
    std::vector<float> maps = pose_testing::MakeMaps(scenes[s], kW, kH);
    if (s == 2) {
      // Lone blobs of a knee and an ankle with no field: single-part
      // candidates that selection drops.
      maps[9 * kW * kH + 30 * kW + 17] = 0.9f;
      maps[13 * kW * kH + 29 * kW + 2] = 0.9f;
    }
    const std::vector<float> kp =
        decodePafHeat(maps.data(), kW, kH, kMaxPeaks, 18, 0.2f);
    ASSERT_EQ(scenes[s].size() * 54, kp.size());
    for (size_t p = 0; p < scenes[s].size(); ++p) {
      const Body* match = nullptr;
      for (const Body& candidate : scenes[s]) {
        if (std::fabs((candidate.x[1] + 0.5f) / kW - kp[p * 54 + 3]) < 1e-4f)
          match = &candidate;
      }
      ASSERT_NE(nullptr, match);
      for (int j = 0; j < 18; ++j) {
        const float* t = &kp[p * 54 + j * 3];
        if (!match->visible[j]) {
          EXPECT_FLOAT_EQ(0.5f / kW, t[0]);
          EXPECT_FLOAT_EQ(0.5f / kH, t[1]);
          EXPECT_EQ(0.0f, t[2]);
          continue;
        }
        EXPECT_NEAR((match->x[j] + 0.5f) / kW, t[0], 1e-4f) << j;
        EXPECT_NEAR((match->y[j] + 0.5f) / kH, t[1], 1e-4f) << j;
        EXPECT_GT(t[2], 0.9f) << j;
      }
    }
  }
}

// One person without a left wrist: the arg-max fills it when its plane
// holds something above the threshold, else (0, 0, 0).
TEST(PoseDecodeTest, MergeFillsMissingPartsOfOnePerson) {
  pose_testing::Body a = pose_testing::Standing(8, 4);
  a.visible[7] = false;
  for (float wristPeak : {0.0f, 0.15f, 0.5f}) {
    SCOPED_TRACE(wristPeak);
    std::vector<float> maps = pose_testing::MakeMaps({a}, kW, kH);
    // On the border, where the peak search never looks.
    maps[7 * kW * kH + 31 * kW + 19] = wristPeak;
    std::vector<float> kp;
    mergeDecode(maps.data(), kp, kW, kH, kMaxPeaks, 18, 0.2f);
    ASSERT_EQ(54u, kp.size());
    if (wristPeak > 0.2f) {
      EXPECT_FLOAT_EQ(19.0f / kW, kp[21]);
      EXPECT_FLOAT_EQ(31.0f / kH, kp[22]);
      EXPECT_FLOAT_EQ(wristPeak, kp[23]);
    } else {
      EXPECT_EQ((std::vector<float>{0, 0, 0}),
                std::vector<float>(kp.begin() + 21, kp.begin() + 24));
    }
  }
}

TEST(PoseDecodeTest, CropWindow) {
  {
    SCOPED_TRACE("empty frames");
    std::vector<float> none;
    myRect crop = {1, 2, 3, 4};
    int count = 0, limit = 3;
    std::vector<myRect> got;
    for (int i = 0; i < 3; ++i) {
      uopdateMaxArea(none, 400, 800, 18, crop, count, limit);
      got.push_back(crop);
    }
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(0, got[i].x);
      EXPECT_EQ(10000, got[i].w);
    }
    EXPECT_EQ(100, got[2].x);
    EXPECT_EQ(200, got[2].y);
    EXPECT_EQ(200, got[2].w);
    EXPECT_EQ(400, got[2].h);
    EXPECT_EQ(0, count);
  }
  {
    SCOPED_TRACE("portrait, 14 visible joints");
    const myRect r = getCropRect_V({100, 300, 50, 100}, 400, 800, 14);
    EXPECT_EQ(300 - 30, r.y);
    EXPECT_EQ(300 + 130, r.y + r.h);
    EXPECT_EQ(50, r.x);  // margin = box width 50 (under half the height)
    EXPECT_EQ(200, r.x + r.w);
  }
  {
    SCOPED_TRACE("mapping into the crop, clamped to the frame");
    std::vector<float> kp(54, 0.0f);
    kp[0] = 0.5f;
    kp[1] = 0.25f;
    kp[2] = 0.9f;
    kp[3] = 1.5f;
    kp[4] = 0.5f;
    kp[5] = 0.9f;
    myRect crop = {10, 20, 100, 200};
    mappingPoints(kp, 100, 300, 18, crop);
    EXPECT_EQ(60.0f, kp[0]);
    EXPECT_EQ(70.0f, kp[1]);
    EXPECT_EQ(99.0f, kp[3]);
    EXPECT_EQ(0.0f, kp[6]);  // invisible parts stay
  }
}

}  // namespace
