/*
 * Checks the transform that the follow component computes from a frame rectangle, an offset and a
 * scale type, and that the list of transforms is empty without a living frame. Update is called by
 * hand after each change, since the setters alone do not recompute anything.
 */
#include "marlo/component/anchor_follow_component.h"

#include "gtest/gtest.h"
#include "marlo/engine/node.h"
#include "marlo/engine/testing/test_entry.h"

namespace marlo {
namespace {

TEST(AnchorFollowTest, PlacesAndScalesWithTheFrame) {
  const struct {
    const char* name;
    float ox, oy;
    int32_t type;
    Rect frame;
    // Expected move and scale. With type 9, 1280 by 1440 at (10, 20) gives x = 0.5 * 1280 + 10 =
    // 650 and scale max(1, 2) = 2.
    float tx, ty, s;
  } kCases[] = {
      {"top right, type 1", 1, 0, 1, {0, 0, 1440, 2560}, 1440, 0, 2},
      {"type 5 at 720x1280", 0, 0, 5, {0, 0, 720, 1280}, 0, 0, 1},
      {"default type at 1440x2560",
       0.5f,
       0.5f,
       5,
       {0, 0, 1440, 2560},
       720,
       1280,
       2},
      {"type 0", 0, 0, 0, {0, 0, 100, 100}, 0, 0, 1},
      {"type 10", 0, 0, 10, {0, 0, 100, 100}, 0, 0, 1},
      {"type 3 at 1080x1080", 0, 1, 3, {0, 0, 1080, 1080}, 0, 1080, 0.84375f},
      {"type 9 with an origin", 0.5f, 0, 9, {10, 20, 1280, 1440}, 650, 20, 2},
  };
  TestEntry entry;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SharedRef<AnchorFrame> frame(new AnchorFrame());
    frame->rect = c.frame;
    auto follow = CreateRef<AnchorFollowComponent>(&entry);
    follow->SetAnchorOffset(c.ox, c.oy);
    follow->SetScaleType(c.type);
    follow->SetAnchorFrame(frame);
    follow->Update();
    ASSERT_EQ(1u, follow->GetFollowTransforms().size());
    const Mat4& m = follow->GetFollowTransforms()[0];
    // Elements 12 to 14 hold the translation, and 0, 5 and 10 the diagonal; z must stay unscaled.
    EXPECT_FLOAT_EQ(c.tx, m.m[12]);
    EXPECT_FLOAT_EQ(c.ty, m.m[13]);
    EXPECT_FLOAT_EQ(0, m.m[14]);
    EXPECT_FLOAT_EQ(c.s, m.m[0]);
    EXPECT_FLOAT_EQ(c.s, m.m[5]);
    EXPECT_FLOAT_EQ(1, m.m[10]);
  }
}

TEST(AnchorFollowTest, NoFrameOrAGoneFrameDrawsNothing) {
  TestEntry entry;
  auto follow = CreateRef<AnchorFollowComponent>(&entry);
  follow->Update();
  EXPECT_TRUE(follow->GetFollowTransforms().empty());
  SharedRef<AnchorFrame> frame(new AnchorFrame());
  frame->rect = Rect(0, 0, 720, 1280);
  follow->SetAnchorFrame(frame);
  follow->Update();
  EXPECT_EQ(1u, follow->GetFollowTransforms().size());
  // The frame grows: the transform follows in the same update.
  frame->rect = Rect(0, 0, 1440, 2560);
  follow->Update();
  EXPECT_FLOAT_EQ(2, follow->GetFollowTransforms()[0].m[0]);
  // This was the only strong reference, as the component keeps a weak one, so the frame dies here.
  frame.reset();
  follow->Update();
  EXPECT_TRUE(follow->GetFollowTransforms().empty());
}

}  // namespace
}  // namespace marlo
