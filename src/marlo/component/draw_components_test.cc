// Debug lines and points: vertex lists, buffer reuse, the colour byte order
// and what reaches the pixels.
#include "marlo/component/draw_components.h"

#include <string.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "marlo/testing/gl_call_recorder.h"
#include "marlo/testing/gl_fixture.h"

namespace marlo {
namespace {

// Gives each test a 64 x 64 offscreen target that clears to transparent black, so a nonzero alpha
// after Render shows that something was drawn there.
class MarloGlDrawComponentsTest : public MarloGlTest {
 protected:
  void SetUp() override {
    MarloGlTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before the device is used.
    if (IsSkipped() || HasFatalFailure())
      return;
    target_ = device()->NewRenderTarget({kSide, kSide, 1}, 2);
    ASSERT_TRUE(target_);
    target_->SetClearColor({0, 0, 0, 0});
  }
  void TearDown() override {
    // Releases the target while the base fixture is still up.
    target_ = nullptr;
    MarloGlTest::TearDown();
  }
  // Draws into the cleared target and reads it back (rows bottom-up).
  std::vector<uint8_t> Render(RenderComponent* component) {
    target_->Begin();
    component->Draw(Mat4::Identity());
    std::vector<uint8_t> pixels = ReadRgba(kSide, kSide);
    target_->End();
    return pixels;
  }
  // Four bytes per pixel: (32, 16) starts at byte (16 * 64 + 32) * 4 = 4224. The pointer leads
  // into `pixels`, which must outlive it.
  static const uint8_t* At(const std::vector<uint8_t>& pixels, int x, int y) {
    return &pixels[(y * kSide + x) * 4];
  }
  // Pixel column/row of a clip-space coordinate.
  static int ToPixel(float c) { return static_cast<int>((c + 1) / 2 * kSide); }

  static constexpr int kSide = 64;
  SharedRef<RHIRenderTarget> target_;
};

// Walks the open, closed, single-point and empty cases, then checks the vertex order and the
// struct sizes.
TEST_F(MarloGlDrawComponentsTest, LineVertexCounts) {
  const float kThree[] = {0, 0, 1, 0, 1, 1};
  struct LinesCase {
    int count;
    bool closed;
    size_t vertices;
  };
  const LinesCase kCases[] = {
      {3, false, 4}, {3, true, 6}, {1, false, 0}, {1, true, 2}, {0, true, 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.count) + (c.closed ? " closed" : " open"));
    auto lines = DrawLinesComponent::Create(&entry());
    lines->AddLines(kThree, c.count, c.closed, 0xffff0000);
    EXPECT_EQ(c.vertices, lines->GetVertices().size());
  }
  auto lines = DrawLinesComponent::Create(&entry());
  lines->AddLines(kThree, 3, true, 0xff00ff00);
  // Three closed points give six vertices; index 4 is the last point (1, 1) and index 5 the return
  // to the first (0, 0).
  EXPECT_EQ(0.f, lines->GetVertices()[5].x);
  EXPECT_EQ(1.f, lines->GetVertices()[4].y);
  EXPECT_EQ(0xff00ff00u, lines->GetVertices()[5].color);
  EXPECT_TRUE(Component::IsKindOf(lines.get(), RenderComponent::TypeId()));
  EXPECT_STREQ("DrawLinesComponent", lines->GetTypeName());

  auto points = DrawPointsComponent::Create(&entry());
  points->AddPoints(kThree, 3, 0xff00ff00, 8);
  ASSERT_EQ(3u, points->GetVertices().size());
  EXPECT_EQ(8.f, points->GetVertices()[1].size);
  EXPECT_EQ(0.f, points->GetVertices()[1].zero);
  // Draw passes these sizes as strides, and its attribute offsets assume that the structs have no
  // padding.
  EXPECT_EQ(20u, sizeof(PointVertex));
  EXPECT_EQ(12u, sizeof(LineVertex));
}

TEST_F(MarloGlDrawComponentsTest, ClearedLinesDrawNothingAndKeepTheBuffer) {
  auto lines = DrawLinesComponent::Create(&entry());
  const float kSegment[] = {-0.5f, 0, 0.5f, 0};
  lines->AddLines(kSegment, 2, false, 0xffff0000);
  Render(lines.get());
  SharedRef<RHIVertexData> data = lines->GetVertexData();
  ASSERT_TRUE(data);
  lines->ClearLines();
  // Started after the first frame, so it counts only what the cleared and the refilled frames
  // issue: no draw, then one.
  GLCallRecorder calls;
  std::vector<uint8_t> pixels = Render(lines.get());
  EXPECT_EQ(0, calls.Count("glDrawArrays"));
  EXPECT_EQ(0, At(pixels, kSide / 2, kSide / 2)[3]);
  lines->AddLines(kSegment, 2, false, 0xffff0000);
  Render(lines.get());
  // Clearing leaves the vertex data attached, so the refill goes through the update path and the
  // same object comes back.
  EXPECT_EQ(data.get(), lines->GetVertexData().get());
  EXPECT_EQ(1, calls.Count("glDrawArrays"));
  // Nothing changed since: the next frame uploads nothing.
  GLCallRecorder steady;
  Render(lines.get());
  EXPECT_EQ(0, steady.Count("glBufferData"));
}

TEST_F(MarloGlDrawComponentsTest, WideLinesAndSizedPointsRasterise) {
  // 0xAARRGGBB: red, green and blue reach the screen as such.
  auto lines = DrawLinesComponent::Create(&entry());
  const float kHorizontal[] = {-0.75f, -0.5f, 0.75f, -0.5f};
  lines->AddLines(kHorizontal, 2, false, 0xffff0000);
  lines->SetLineWidth(4);
  std::vector<uint8_t> pixels = Render(lines.get());
  const int row = ToPixel(-0.5f);
  int covered = 0;
  // ToPixel(-0.5f) is 16, so rows 12 to 20 are scanned. That is wider than the line, so one drawn
  // too thick would be caught as well.
  for (int y = row - 4; y <= row + 4; ++y)
    covered += At(pixels, kSide / 2, y)[0] == 255;
  EXPECT_EQ(4, covered) << "a 4-pixel-wide line";
  EXPECT_EQ(0, At(pixels, kSide / 2, row)[1]);
  EXPECT_EQ(0, At(pixels, kSide / 2, row)[2]);
  EXPECT_EQ(0, At(pixels, kSide / 2, row + 8)[3]);

  // The point's centre maps to pixel 40, the edge between columns 39 and 40. Even sizes therefore
  // cover whole columns: size 2 fills exactly those two.
  for (int size = 2; size <= 16; size *= 2) {
    SCOPED_TRACE(size);
    auto points = DrawPointsComponent::Create(&entry());
    const float kPoint[] = {0.25f, 0.25f};
    points->AddPoints(kPoint, 1, 0xff0000ff, static_cast<float>(size));
    pixels = Render(points.get());
    const int centre = ToPixel(0.25f);
    int width = 0;
    for (int x = 0; x < kSide; ++x)
      width += At(pixels, x, centre)[2] == 255;
    EXPECT_EQ(size, width);
    EXPECT_EQ(0, At(pixels, centre, centre)[0]);
    EXPECT_EQ(255, At(pixels, centre, centre)[3]);
  }
}

}  // namespace
}  // namespace marlo
