/*
 * Runs BuildHandRigMatrices over a table of rig types, hand counts and flip settings and compares
 * the translation of each matrix with anchors worked out by hand. A single engine with a texture
 * 100 high and an output rectangle at y 10 serves every row, so the flip flag is set anew in each
 * pass. Each row also has its own log capture, which counts the messages for an unknown rig type.
 */
#include "marlo/algorithm/hand_skeleton.h"

#include <vector>

#include "gtest/gtest.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/algorithm/alg_input_data.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/testing/test_entry.h"

namespace marlo {
namespace algorithm {
namespace {

// Hand h has key point k at (1000·h + 10·k, k).
std::vector<Vec2> Hands(int hands, int extra = 0) {
  std::vector<Vec2> points;
  for (int h = 0; h < hands; ++h) {
    for (int k = 0; k < kHandKeyPointCount; ++k)
      points.push_back(Vec2{1000.0f * h + 10.0f * k, static_cast<float>(k)});
  }
  // Surplus points make an incomplete hand, which must give no matrix: 2 * 21 + 5 = 47 points
  // still count as two hands.
  for (int i = 0; i < extra; ++i)
    points.push_back(Vec2{});
  return points;
}

TEST(HandSkeletonTest, AnchorsPerRigType) {
  struct Case {
    const char* name;
    int32_t type;
    int hands, extra;
    bool flip;
    std::vector<Vec2> expected;  // translation x, y per hand
  };
  // Texture height 100, output rectangle at y 10: y' = 100 - y - 10, or
  // y - 10 with the face-info flip.
  const Case kCases[] = {
      {"no hand", 5, 0, 20, false, {}},
      {"thumb tip", 0, 1, 0, false, {{40, 86}}},
      {"index tip, flipped", 1, 1, 0, true, {{80, -2}}},
      {"little finger tip", 4, 1, 0, false, {{200, 70}}},
      {"two hands, between thumb and index",
       5,
       2,
       5,
       false,
       {{60, 84}, {1060, 84}}},
      {"unknown type", 6, 2, 0, false, {}},
  };
  SharedRef<Engine> engine(new Engine(/*with_worker_thread=*/false));
  auto alg = CreateRef<AlgEngine>(engine.get());
  alg->SetTextureSize(AlgSize{50, 100, 0});
  alg->SetOutRect(Rect(0, 10, 50, 80), 0);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    MarloLogCapture log;
    alg->face_info_flip_y = c.flip;
    const std::vector<Mat4> m =
        BuildHandRigMatrices(c.type, Hands(c.hands, c.extra), alg.get());
    ASSERT_EQ(c.expected.size(), m.size());
    for (size_t i = 0; i < m.size(); ++i) {
      // Elements 12 and 13 hold the x and y translation.
      EXPECT_FLOAT_EQ(c.expected[i].x, m[i].m[12]);
      EXPECT_FLOAT_EQ(c.expected[i].y, m[i].m[13]);
    }
    EXPECT_EQ(c.type == 6 ? c.hands : 0,
              log.Count(6, "unknown hand rig type!!"));
  }
}

}  // namespace
}  // namespace algorithm
}  // namespace marlo
