/*
 * Checks the polygon routines on plain point lists, and the debug overlay of a point detector on a
 * GL engine. The overlay test draws scripted points and polylines, then finds the nodes again by
 * name through the same AlgEngine and reads the vertices of their components. Its steps build on
 * each other: handles taken after the first draw are read again after later draws and after the
 * detector is gone.
 */
#include "marlo/algorithm/alg_point_detect_base.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "marlo/algorithm/alg_polygon.h"
#include "marlo/component/draw_components.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/node.h"
#include "marlo/testing/gl_fixture.h"

namespace marlo {
namespace algorithm {
namespace {

TEST(AlgPolygonTest, AreaCentroidScaleAndBox) {
  struct Case {
    const char* name;
    std::vector<Vec2> polygon;
    float area;
    Vec2 centroid;
  };
  // The clockwise triangle has one non-zero cross term, 0 * 0 - 3 * 3 = -9, so its area is -4.5.
  // Its centroid is still positive, -27 / (6 * -4.5) = 1, because the sign cancels.
  const Case kCases[] = {
      {"empty", {}, 0.f, {-1, -1}},
      {"ccw square", {{0, 0}, {2, 0}, {2, 2}, {0, 2}}, 4.f, {1, 1}},
      {"cw triangle", {{0, 0}, {0, 3}, {3, 0}}, -4.5f, {1, 1}},
      {"collinear", {{0, 0}, {1, 1}, {2, 2}}, 0.f, {-1, -1}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FLOAT_EQ(c.area, PolygonSignedArea(c.polygon));
    const Vec2 centre = PolygonCentroid(c.polygon);
    EXPECT_FLOAT_EQ(c.centroid.x, centre.x);
    EXPECT_FLOAT_EQ(c.centroid.y, centre.y);
    // Scaling appends after what is there, about the centroid.
    std::vector<Vec2> out = {{9, 9}};
    // For the square, corner (0, 0) moves to ((0 - 1) * 2 + 1, (0 - 1) * 3 + 1) = (-1, -2). The
    // unequal factors would expose swapped axes.
    ScalePolygonAboutCentroid(c.polygon, &out, Vec2{2.f, 3.f});
    ASSERT_EQ(c.polygon.size() + 1, out.size());
    for (size_t i = 0; i < c.polygon.size(); ++i) {
      EXPECT_FLOAT_EQ((c.polygon[i].x - c.centroid.x) * 2 + c.centroid.x,
                      out[i + 1].x);
      EXPECT_FLOAT_EQ((c.polygon[i].y - c.centroid.y) * 3 + c.centroid.y,
                      out[i + 1].y);
    }
  }

  std::vector<Vec2> box;
  const Vec2 two[] = {{1, 1}, {5, 5}};
  AppendBoundingBoxIfPolygon(two, 2, &box);
  EXPECT_TRUE(box.empty());
  // The corners mix coordinates of different points, and all are negative, so a maximum that
  // started from zero would show.
  const Vec2 three[] = {{-5, -3}, {-1, -7}, {-2, -2}};
  AppendBoundingBoxIfPolygon(three, 3, &box);
  ASSERT_EQ(2u, box.size());
  EXPECT_EQ(-5.f, box[0].x);
  EXPECT_EQ(-7.f, box[0].y);
  EXPECT_EQ(-1.f, box[1].x);
  EXPECT_EQ(-2.f, box[1].y);
}

// A detector with scripted points and polylines, for the overlay.
class ScriptedPointDetector : public AlgPointDetectBase {
 public:
  using AlgPointDetectBase::AlgPointDetectBase;
  int GetRequiredFormat() override { return 4; }
  bool NeedsCpuImage() override { return true; }
  bool IsSupported(int32_t type) override { return type == GestureDetect; }
  int GetBizType() override { return 14; }
  std::vector<float> GetDebugPoints(bool) override { return points; }
  std::vector<std::vector<float>> GetDebugLines(bool) override { return lines; }
  // With no objects there is nothing to rotate or map, so the scripted points reach the overlay as
  // written.
  int GetObjectCount() override { return 0; }
  std::vector<int> GetPointGroupSizes() override { return {}; }
  void RotatePoint(int, int, int, const Vec2&, const Vec2&, float) override {}
  void MapPoint(int, int, int, bool, const AlgRenderInfo&, const AlgSize&)
      override {}

  std::vector<float> points;
  std::vector<std::vector<float>> lines;
};

class MarloGlPointOverlayTest : public MarloGlEngineTest {};

TEST_F(MarloGlPointOverlayTest, NodesAreFilledEmptiedAndKept) {
  auto alg = CreateRef<AlgEngine>(engine());
  // Clearing a detector that has drawn nothing must not create nodes as a side effect.
  ScriptedPointDetector never_drew(alg.get());
  never_drew.ClearResult();
  EXPECT_FALSE(alg->HasDebugNodes());

  auto det = std::make_unique<ScriptedPointDetector>(alg.get());
  // Two interleaved points, hence two vertices below; the polylines have three points and two
  // points.
  det->points = {0.1f, 0.2f, 0.3f, 0.4f};
  det->lines = {{0, 0, 1, 1, 2, 0}, {0, 1, 1, 0}};
  det->ShowDebugPoints("points", 6, 0xffff0000);
  det->ShowDebugLines("lines", 0, 0xff0000ff);
  SharedRef<Node> points_node = alg->GetDebugNode("points", false);
  ASSERT_TRUE(points_node);
  auto points = AlgPointDetectBase::FindDrawPointsComponent(points_node.get());
  ASSERT_TRUE(points);
  ASSERT_EQ(2u, points->GetVertices().size());
  EXPECT_EQ(6.f, points->GetVertices()[0].size);
  EXPECT_EQ(0xffff0000u, points->GetVertices()[0].color);
  EXPECT_EQ((std::vector<std::string>{"lines_0", "lines_1"}),
            det->GetLineNodeNames());

  // One polyline less: node 1 stays, with an empty lines component.
  det->lines.pop_back();
  det->ShowDebugLines("lines", 0, 0xff0000ff);
  SharedRef<Node> second = alg->GetDebugNode("lines_1", false);
  ASSERT_TRUE(second);
  auto second_lines = AlgPointDetectBase::FindDrawLinesComponent(second.get());
  ASSERT_TRUE(second_lines);
  EXPECT_TRUE(second_lines->GetVertices().empty());
  // The name list does not shrink with the polylines, so lines_1 stays listed while it shows
  // nothing.
  EXPECT_EQ(2u, det->GetLineNodeNames().size());
  auto first_lines = AlgPointDetectBase::FindDrawLinesComponent(
      alg->GetDebugNode("lines_0", false).get());
  ASSERT_TRUE(first_lines);
  // Each segment has its own two vertices: three points give two segments, so 4; a closed outline
  // would give 6.
  EXPECT_EQ(4u, first_lines->GetVertices().size());  // 3 points, open

  // An empty point list adds nothing and leaves the component empty.
  det->points.clear();
  det->ShowDebugPoints("points", 6, 0xffff0000);
  EXPECT_TRUE(points->GetVertices().empty());
  // Still one component after the second draw, so drawing reuses it.
  EXPECT_EQ(1u, points_node->GetComponents().size());

  // The detector going empties its nodes; they stay in the scene.
  det->points = {0.5f, 0.5f};
  // Filled again first, so that the emptiness after the reset can only come from the destructor.
  det->ShowDebugPoints("points", 6, 0xffff0000);
  EXPECT_EQ(1u, points->GetVertices().size());
  det.reset();
  EXPECT_TRUE(points->GetVertices().empty());
  EXPECT_TRUE(alg->HasDebugNodes());
  // The scene must still tick with the emptied nodes in it.
  engine()->Tick();
}

}  // namespace
}  // namespace algorithm
}  // namespace marlo
