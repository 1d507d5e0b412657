#include "marlo/algorithm/alg_result_data.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/algorithm/alg_face_infos.h"
#include "marlo/algorithm/testing/fake_algorithm.h"
#include "marlo/algorithm/testing/fake_face_infos.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/fileutil.h"
#include "marlo/engine/node.h"
#include "marlo/engine/testing/test_entry.h"
#include "marlo/rhi/rhi.h"
#include "marlo/testing/gl_call_recorder.h"
#include "marlo/testing/gl_fixture.h"

namespace marlo {
namespace algorithm {
namespace {

// Every point of a group carries the group's number in x and its index in
// y, so that the order of the output names itself.
void FillGroups(FakeFaceInfos::Face* face) {
  for (int i = 0; i < kFaceLandmarkCount; ++i) {
    face->landmarks[i] = {100.f, static_cast<float>(i)};
    face->scores[i] = 0.5f + i / 1000.f;
  }
  for (int i = 0; i < kFaceContourCount; ++i)
    face->contour[i] = {200.f, static_cast<float>(i)};
  for (int i = 0; i < kFaceEyeCount; ++i)
    face->eyes[i] = {i < kFaceEyeCount - 2 ? 300.f : 400.f,
                     static_cast<float>(i)};
}

class FaceLandmarksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = SharedRef<Engine>(new Engine(/*with_worker_thread=*/false));
    alg_ = CreateRef<AlgEngine>(engine_.get());
    alg_->SetOutRect({10.f, 20.f, 400.f, 800.f}, 0);
  }
  MarloLogCapture log_;
  SharedRef<Engine> engine_;
  SharedRef<AlgEngine> alg_;
};

TEST_F(FaceLandmarksTest, MapsIntoTheOutputRectangle) {
  FakeFaceInfos infos(alg_.get());
  EXPECT_TRUE(GetFaceLandmarks106(&infos, true).empty());
  EXPECT_TRUE(GetFaceLandmarks280(&infos, false).empty());
  EXPECT_TRUE(GetFaceLandmarks280WithScores(&infos).empty());
  EXPECT_TRUE(GetFaceLandmarks106(nullptr, true).empty());

  FakeFaceInfos::Face& face = infos.AddFace();
  face.landmarks[0] = {10.f, 20.f};    // the rectangle's top-left corner
  face.landmarks[1] = {410.f, 820.f};  // its far corner
  face.landmarks[2] = {110.f, 220.f};  // a quarter of each side in
  infos.AddFace().landmarks[0] = {210.f, 420.f};

  struct Case {
    bool ndc;
    float first[6];   // face 0, points 0..2
    float second[2];  // face 1, point 0
  };
  const Case kCases[] = {
      {false, {0, 0, 1, 1, 0.25f, 0.25f}, {0.5f, 0.5f}},
      {true, {-1, -1, 1, 1, -0.5f, -0.5f}, {0, 0}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.ndc);
    const std::vector<float> points = GetFaceLandmarks106(&infos, c.ndc);
    ASSERT_EQ(2u * 212, points.size());
    for (int i = 0; i < 6; ++i)
      EXPECT_FLOAT_EQ(c.first[i], points[i]) << i;
    EXPECT_FLOAT_EQ(c.second[0], points[212]);
    EXPECT_FLOAT_EQ(c.second[1], points[213]);
  }
}

TEST_F(FaceLandmarksTest, DensePointsComeInGroupOrderWithScores) {
  alg_->SetOutRect({0.f, 0.f, 1.f, 1.f}, 0);  // pixels pass through
  FakeFaceInfos infos(alg_.get());
  FillGroups(&infos.AddFace());
  FillGroups(&infos.AddFace());
  infos.AddFace();  // a third face of zeros

  const std::vector<float> points = GetFaceLandmarks280(&infos, false);
  ASSERT_EQ(3u * 560, points.size());
  // Group of each point and its index inside the group.
  auto expected = [](int p) -> std::pair<float, float> {
    if (p < 106)
      return {100.f, static_cast<float>(p)};
    if (p < 240)
      return {200.f, static_cast<float>(p - 106)};
    if (p < 278)
      return {300.f, static_cast<float>(p - 240)};
    return {400.f, static_cast<float>(p - 278 + 38)};
  };
  for (int face = 0; face < 2; ++face) {
    for (int p = 0; p < 280; ++p) {
      const auto [x, y] = expected(p);
      ASSERT_EQ(x, points[face * 560 + 2 * p]) << face << " " << p;
      ASSERT_EQ(y, points[face * 560 + 2 * p + 1]) << face << " " << p;
    }
  }

  alg_->SetOutRect({50.f, 60.f, 7.f, 9.f}, 0);
  const std::vector<Vec3> scored = GetFaceLandmarks280WithScores(&infos);
  ASSERT_EQ(3u * 280, scored.size());
  for (int p = 0; p < 280; ++p) {
    const auto [x, y] = expected(p);
    ASSERT_EQ(x - 50.f, scored[p].x) << p;  // no division, no ndc step
    ASSERT_EQ(y - 60.f, scored[p].y) << p;
    ASSERT_EQ(p < 106 ? 0.5f + p / 1000.f : 1.f, scored[p].z) << p;
  }
}

TEST_F(FaceLandmarksTest, RectanglesCopiesAndAnOutputRectWithoutArea) {
  FakeFaceInfos infos(alg_.get());
  FakeFaceInfos::Face& a = infos.AddFace();
  a.box = {1, 2, 3, 4};
  a.saved_box = {5, 6, 7, 8};
  a.landmarks[105] = {7.f, 9.f};
  infos.AddFace().box = {9, 10, 11, 12};

  const std::vector<Rect> mapped = GetFaceRects(&infos, true);
  ASSERT_EQ(2u, mapped.size());
  EXPECT_TRUE(mapped[0].Equals({1, 2, 3, 4}));
  EXPECT_TRUE(mapped[1].Equals({9, 10, 11, 12}));
  EXPECT_TRUE(GetFaceRects(&infos, false)[0].Equals({5, 6, 7, 8}));
  EXPECT_TRUE(GetFaceRects(nullptr, false).empty());

  const std::vector<Vec2> copy = CopyFaceLandmarks106(&infos, 0);
  ASSERT_EQ(106u, copy.size());
  EXPECT_TRUE(copy[105].Equals({7.f, 9.f}));
  EXPECT_TRUE(CopyFaceLandmarks106(&infos, 2).empty());
  EXPECT_TRUE(CopyFaceLandmarks106(&infos, -1).empty());

  // Before the engine has an output rectangle every point would be inf or
  // NaN; nothing is handed out instead.
  for (const Rect& r : {Rect(0, 0, 0, 720), Rect(0, 0, 1280, 0)}) {
    alg_->SetOutRect(r, 0);
    EXPECT_TRUE(GetFaceLandmarks106(&infos, true).empty());
    EXPECT_TRUE(GetFaceLandmarks280(&infos, false).empty());
  }
  EXPECT_TRUE(GetFaceLandmarks106(&infos, false).empty());
  FakeFaceInfos detached(nullptr);
  detached.AddFace();
  EXPECT_TRUE(GetFaceLandmarks106(&detached, false).empty());
}

TEST(AlgResultDataTest, RecordsAndObservers) {
  TestEntry entry;
  // A copy of a mesh shares its mask; dropping the copy keeps the mask.
  auto mask = CreateRef<Face3dMaskInfo>(&entry);
  auto mesh = CreateRef<Face3dData>(&entry);
  mesh->vertices = {1, 2, 3};
  mesh->indices = {0, 1, 2};
  mesh->poses = {{0.1f, 0.2f, 0.3f}};
  mesh->face_count = 1;
  mesh->mask_info = mask;
  {
    SharedRef<Face3dData> copy(new Face3dData(*mesh));
    EXPECT_EQ(mask.get(), copy->mask_info.get());
    EXPECT_EQ(3, mask->RefCount());
    EXPECT_EQ(mesh->vertices, copy->vertices);
    EXPECT_EQ(mesh->poses, copy->poses);
    EXPECT_EQ(1, copy->RefCount());  // a new object, not a second handle
  }
  EXPECT_EQ(2, mask->RefCount());
  EXPECT_EQ(mask.get(), mesh->mask_info.get());

  auto expressions = CreateRef<FaceExpressionData>(&entry);
  EXPECT_TRUE(expressions->expressions.empty());
  expressions->AddExpression(3);
  expressions->AddExpression(1);
  EXPECT_EQ((std::vector<int32_t>{3, 1}), expressions->expressions);

  auto progress = CreateRef<AutoFaceShapeData>(&entry);
  EXPECT_EQ(0, progress->status);
  EXPECT_EQ(0.f, progress->yaw);

  auto segment = CreateRef<SegmentData>(&entry);
  EXPECT_TRUE(segment->changed);
  EXPECT_TRUE(segment->recreate);
  EXPECT_EQ(0u, segment->InUseCount());

  // Function types of the observers the shaping algorithms use.
  EXPECT_EQ(0x2000, AlgAiBodyDetectFunc::kFuncType);
  EXPECT_EQ(0x800000, AlgAutoFaceShapeFunc::kFuncType);
  AlgFaceRigFunc rig(&entry, nullptr);
  EXPECT_EQ(4, rig.GetFuncType());
  EXPECT_EQ(7, rig.rig_kind);
}

TEST(AlgResultDataTest, BodyDetectObserverReachesTheBodyDetector) {
  MarloLogCapture log;
  SharedRef<Engine> engine(new Engine(/*with_worker_thread=*/false));
  auto alg = CreateRef<AlgEngine>(engine.get());
  alg->SetBizFactoryForTesting(13, FakeAlgorithm::Maker({13, 0x2000}));
  int owner = 0;
  auto func = CreateRef<AlgAiBodyDetectFunc>(
      engine.get(), &owner, [](const SharedRef<BodyDetectData>&) {});
  ASSERT_TRUE(alg->RegisterFunc(func));
  ASSERT_TRUE(alg->GetAlgorithm(13));
  EXPECT_EQ(1u, alg->GetAlgorithm(13)->GetFuncs().size());
  alg->UnRegisterFunc(&owner);
  EXPECT_FALSE(alg->GetAlgorithm(13));
}

// The texture holders on the engine's device. The device takes its renderer
// type from the context: 6 here, 5 in the MarloGlEs2 run of these cases.
class MarloGlTextureHolderTest : public MarloGlEngineTest {
 protected:
  std::vector<uint8_t> pixels_ = std::vector<uint8_t>(6 * 4, 7);
};

TEST_F(MarloGlTextureHolderTest, FormatFollowsTheRendererType) {
  const RHIRendererType type = engine()->GetDevice()->GetRendererType();
  ASSERT_TRUE(type == kRHIRendererGLES2 || type == kRHIRendererGLES3);
  const PixelFormat format = type == kRHIRendererGLES3 ? 10 : 13;
  auto image = CreateRef<Face3dMaskInfo>(engine());
  image->pixels = pixels_.data();
  image->size = {6, 4, 0};
  auto segment = CreateRef<SegmentData>(engine());
  segment->pixels = pixels_.data();
  segment->size = {6, 4, 0};
  for (SingleChannelTextureHolder* holder :
       {static_cast<SingleChannelTextureHolder*>(image.get()),
        static_cast<SingleChannelTextureHolder*>(segment.get())}) {
    SharedRef<RHITexture2D>& texture = holder->GetTexture();
    ASSERT_TRUE(texture);
    EXPECT_EQ(&holder->texture, &texture);
    EXPECT_EQ(format, texture->GetDescriptor()->format);
    EXPECT_EQ(6, texture->GetSize().width);
    EXPECT_EQ(4, texture->GetSize().height);
    EXPECT_FALSE(holder->recreate);
  }
  // Without a device there is no texture, and the next call tries again.
  TestEntry bare;
  auto orphan = CreateRef<SegmentData>(&bare);
  orphan->pixels = pixels_.data();
  orphan->size = {6, 4, 0};
  EXPECT_FALSE(orphan->GetTexture());
  bare.GetDevice() = engine()->GetDevice();
  EXPECT_TRUE(orphan->GetTexture());
  bare.GetDevice() = nullptr;
}

TEST_F(MarloGlTextureHolderTest, ImageUploadsEveryCallMaskOnlyWhenChanged) {
  auto image = CreateRef<Face3dMaskInfo>(engine());
  auto mask = CreateRef<SegmentData>(engine());
  for (SingleChannelTextureHolder* h :
       {static_cast<SingleChannelTextureHolder*>(image.get()),
        static_cast<SingleChannelTextureHolder*>(mask.get())}) {
    h->pixels = pixels_.data();
    h->size = {6, 4, 0};
  }
  GLCallRecorder calls;
  ASSERT_TRUE(image->GetTexture());
  ASSERT_TRUE(mask->GetTexture());
  EXPECT_EQ(0, calls.Count("glTexSubImage2D"));  // made from the pixels
  EXPECT_TRUE(mask->changed);  // creating does not consume the flag

  RHITexture2D* first_image = image->texture.get();
  image->GetTexture();
  image->GetTexture();
  EXPECT_EQ(2, calls.Count("glTexSubImage2D"));
  EXPECT_EQ(first_image, image->texture.get());

  calls.Clear();
  mask->GetTexture();  // changed from the start
  EXPECT_FALSE(mask->changed);
  mask->GetTexture();
  EXPECT_EQ(1, calls.Count("glTexSubImage2D"));
  mask->changed = true;
  mask->GetTexture();
  EXPECT_EQ(2, calls.Count("glTexSubImage2D"));

  // A new size makes a new texture of that size.
  std::vector<uint8_t> bigger(8 * 8, 9);
  mask->pixels = bigger.data();
  mask->size = {8, 8, 0};
  mask->recreate = true;
  RHITexture2D* old_mask = mask->texture.get();
  SharedRef<RHITexture2D>& remade = mask->GetTexture();
  ASSERT_TRUE(remade);
  EXPECT_NE(old_mask, remade.get());
  EXPECT_EQ(8, remade->GetSize().width);
  EXPECT_FALSE(mask->recreate);

  // Without pixels nothing is uploaded and nothing fails.
  calls.Clear();
  image->pixels = nullptr;
  image->GetTexture();
  EXPECT_EQ(0, calls.Count("glTexSubImage2D"));
  EXPECT_TRUE(image->texture);
}

// Debug nodes are made under the first node of the engine's scene, in one
// parent, and found again without being made twice.
class MarloGlAlgDebugNodeTest : public MarloGlEngineTest {};

TEST_F(MarloGlAlgDebugNodeTest, CreatePathMakesOneParentAndFindsNodesAgain) {
  auto alg = CreateRef<AlgEngine>(engine());
  EXPECT_FALSE(alg->GetDebugNode("face_points", false));
  EXPECT_FALSE(alg->HasDebugNodes());
  EXPECT_EQ(0u, base_node()->GetChildCount());

  SharedRef<Node> points = alg->GetDebugNode("face_points", true);
  ASSERT_TRUE(points);
  EXPECT_TRUE(alg->HasDebugNodes());
  EXPECT_EQ("face_points", points->GetName());
  EXPECT_EQ(points.get(), alg->GetDebugNode("face_points", false).get());
  EXPECT_EQ(points.get(), alg->GetDebugNode("face_points", true).get());
  SharedRef<Node> lines = alg->GetDebugNode("face_lines_0", true);
  ASSERT_TRUE(lines);
  EXPECT_NE(points.get(), lines.get());

  ASSERT_EQ(1u, base_node()->GetChildCount());
  SharedRef<Node> parent =
      base_node()->GetChildByName("DebugNode_Parent", false);
  ASSERT_TRUE(parent);
  EXPECT_EQ(2u, parent->GetChildCount());
  engine()->Tick();  // the scene walks the new nodes without drawing
}

}  // namespace
}  // namespace algorithm
}  // namespace marlo
