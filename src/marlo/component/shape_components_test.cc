// The shape components: which meshes they keep, the passes they draw and
// the matrix each pass takes, the parameters they forward, and their pixels
// against OpenCV's remap of the same piecewise-affine map.
#include "marlo/component/shape_components.h"

#include <math.h>

#include <memory>
#include <opencv2/imgproc.hpp>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/algorithm/alg_result_data.h"
#include "marlo/algorithm/alg_shape_params.h"
#include "marlo/algorithm/testing/fake_algorithm.h"
#include "marlo/component/draw_components.h"
#include "marlo/engine/image.h"
#include "marlo/engine/render_cache.h"
#include "marlo/rhi/gl_render.h"
#include "marlo/testing/draw_log.h"
#include "marlo/testing/gl_fixture.h"
#include "marlo/testing/pixel_compare.h"

namespace marlo {
namespace {

using algorithm::AlgEngine;
using algorithm::FakeAlgorithm;
using algorithm::FakeKind;
using Mesh = ShapeComponent::Mesh;

// Sizes chosen so the tests' arithmetic stays exact: x * 4 reaches 252 and y * 5 reaches 235, both
// within a byte, and 8 pixels are exactly 0.25 of clip space.
constexpr int kShW = 64;
constexpr int kShH = 48;

// A cols × rows vertex grid over clip space; `uv_at` gives each vertex's
// texture coordinate from its grid position in 0..1.
template <class UvAt>
Mesh ShGrid(int cols, int rows, UvAt uv_at) {
  // Both `cols` and `rows` must be at least 2, since the grid position divides by one less than
  // each. Row 0 lies at clip y = -1, the bottom, which agrees with the bottom-up rows that Draw
  // returns.
  Mesh m;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      const float s = static_cast<float>(c) / (cols - 1);
      const float t = static_cast<float>(r) / (rows - 1);
      m.vertices.push_back(2 * s - 1);
      m.vertices.push_back(2 * t - 1);
      const std::pair<float, float> uv = uv_at(s, t);
      m.tex_coords.push_back(uv.first);
      m.tex_coords.push_back(uv.second);
    }
  }
  for (int r = 0; r + 1 < rows; ++r) {
    for (int c = 0; c + 1 < cols; ++c) {
      // Each cell is split along its b–d diagonal into (a, b, d) and (b, e, d), both
      // counter-clockwise. With 9 columns, r = 1 and c = 2 give a = 11, b = 12, d = 20, e = 21.
      // The bulge test rebuilds this same split, so the two must change together.
      const int16_t a = r * cols + c, b = a + 1, d = a + cols, e = d + 1;
      for (int16_t i : {a, b, d, b, e, d})
        m.indices.push_back(i);
    }
  }
  return m;
}

// Four vertices and the indices 0, 1, 2, 1, 3, 2: the smallest mesh that covers the target and
// reproduces its input, since every coordinate equals (position + 1) / 2.
Mesh ShIdentity() {
  return ShGrid(2, 2, [](float s, float t) { return std::make_pair(s, t); });
}

// A parameter-taking stand-in for the face (2) and body (16) algorithms.
class ShSinkAlgorithm : public FakeAlgorithm, public algorithm::ShapeParamSink {
 public:
  using FakeAlgorithm::FakeAlgorithm;
  // Records the calls in arrival order with the values untouched, so a test can check order,
  // scaling and repeats at once.
  void SetShapeParam(int32_t type, float value) override {
    sent.push_back({type, value});
  }
  std::vector<std::pair<int32_t, float>> sent;
};

// Gives each test an algorithm engine and a small output target on top of the GL engine fixture.
// Tests either switch a component on by hand through Make, or install a sink with UseSink and let
// the component register itself.
class MarloGlShapeTest : public MarloGlEngineTest {
 protected:
  void SetUp() override {
    MarloGlEngineTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked before the engine is used here.
    if (IsSkipped() || HasFatalFailure())
      return;
    alg_ = CreateRef<AlgEngine>(engine());
    output_ = engine()->GetDevice()->NewRenderTarget({kShW, kShH, 1}, 2);
  }
  void TearDown() override {
    // The target and the algorithm engine are let go while the base fixture's engine is still
    // there.
    output_ = nullptr;
    alg_ = nullptr;
    MarloGlEngineTest::TearDown();
  }
  // Only installs the factory: `sink_` stays null until a component makes the engine create the
  // algorithm. The lambda copies `biz`, `mask` and `resident` because it runs after this function
  // has returned.
  void UseSink(int biz, int32_t mask, bool resident = false) {
    alg_->SetBizFactoryForTesting(biz, [=, this](AlgEngine* e) {
      FakeKind kind{biz, mask};
      kind.resident = resident;
      auto made = std::make_shared<ShSinkAlgorithm>(e, kind);
      // A borrowed pointer; the shared pointer handed to the engine owns the algorithm, so `sink_`
      // is valid only as long as that lives.
      sink_ = made.get();
      return std::shared_ptr<algorithm::AlgBizBase>(made);
    });
  }
  SharedRef<RHITexture2D> Upload(const cv::Mat& rgba) {
    // No row stride is passed, so `rgba` must be continuous; a cropped Mat would need a clone
    // first.
    return engine()->GetDevice()->NewTexture(
        RHITextureDescriptor::Create(kPixelFormatRGBA8888,
                                     {rgba.cols, rgba.rows, 1}),
        rgba.data);
  }
  template <class T>
  SharedRef<T> Make() {
    SharedRef<T> c = CreateRef<T>(engine(), alg_);
    // Stands in for a successful registration, so mesh and drawing tests need no algorithm at all.
    c->SetShapeActive(true);
    return c;
  }
  // Draws into the output target; returns its pixels, rows bottom-up.
  cv::Mat Draw(ShapeComponent* c, const Mat4& mvp = Mat4::Identity()) {
    output_->Begin();
    c->Draw(mvp);
    // Read between Begin and End, while the output target is still the bound one.
    std::vector<uint8_t> pixels = ReadRgba(kShW, kShH);
    output_->End();
    // The Mat header only points into `pixels`, which dies on return; the clone gives the caller
    // its own memory.
    return cv::Mat(kShH, kShW, CV_8UC4, pixels.data()).clone();
  }
  uint32_t OutputId() {
    // The cast holds because these tests run on the GL device; the id is compared with the target
    // and texture handles in the draw log.
    return static_cast<GLTexture2D*>(output_->GetTexture().get())
        ->GetTextureId();
  }

  SharedRef<AlgEngine> alg_;
  SharedRef<RHIRenderTarget> output_;
  ShSinkAlgorithm* sink_ = nullptr;
};

// Smooth ramps with a fine pattern: any misplaced sample shows.
cv::Mat ShPicture() {
  cv::Mat p(kShH, kShW, CV_8UC4);
  for (int y = 0; y < kShH; ++y) {
    for (int x = 0; x < kShW; ++x) {
      // The third channel is a checkerboard of 4-pixel squares alternating between 20 and 220, so
      // a shift by a single pixel shows at the square edges even where the ramps change by only 4
      // or 5.
      p.at<cv::Vec4b>(y, x) =
          cv::Vec4b(x * 4, y * 5, ((x / 4 + y / 4) % 2) * 200 + 20, 255);
    }
  }
  return p;
}

std::vector<uint8_t> ShBytes(const cv::Mat& m) {
  // A cropped Mat keeps the row stride of its parent, so its raw byte range would include pixels
  // outside the crop. The clone packs the rows together.
  const cv::Mat whole = m.clone();
  return std::vector<uint8_t>(whole.datastart, whole.dataend);
}

// Starts from one valid mesh and breaks a single condition in each copy, then checks how many
// meshes survive. The second half checks the coordinates of a kept mesh against values worked out
// by hand.
TEST_F(MarloGlShapeTest, KeepsOnlySafeMeshesFlippedAndRemapped) {
  Mesh good = ShIdentity();
  Mesh no_index = good;
  no_index.indices.clear();
  Mesh past = good;
  // The mesh has vertices 0 to 3, so 4 is the first index out of range.
  past.indices[4] = 4;
  Mesh nan = good;
  // Element 3 is the y of vertex 1; one bad number is enough to reject the whole mesh.
  nan.vertices[3] = NAN;
  Mesh odd = good;
  // Seven numbers remain where four vertices need eight.
  odd.tex_coords.pop_back();

  // `kept` follows from the range and the contents: three meshes with first 1 and count 5 leave
  // meshes 1 and 2, so two are kept.
  struct Case {
    const char* name;
    std::vector<Mesh> meshes;
    int count, first;
    size_t kept;
  } const kCases[] = {
      {"first beyond the meshes", {good, good}, 2, 2, 0},
      {"count 0", {good, good}, 0, 0, 0},
      {"negative first", {good}, 1, -1, 0},
      {"count past the end is cut", {good, good, good}, 5, 1, 2},
      {"empty index array", {good, no_index, good}, 3, 0, 2},
      {"index past the vertices", {past, good}, 2, 0, 1},
      {"NaN position", {nan}, 1, 0, 0},
      {"coordinates short of the vertices", {odd, good}, 2, 0, 1},
  };
  SharedRef<FaceShapeComponent> c = Make<FaceShapeComponent>();
  for (const Case& k : kCases) {
    // Seeding with a good mesh makes the zero cases meaningful: they pass only if the earlier mesh
    // is removed, not merely if nothing is added.
    c->SetShapeData({good}, 1);
    c->UpdateShapeData(k.meshes, k.count, k.first);
    EXPECT_EQ(k.kept, c->MeshCount()) << k.name;
    // The component is active throughout, so being enabled depends on the kept meshes alone.
    EXPECT_EQ(k.kept > 0, c->IsEnabled()) << k.name;
  }
  // An exact count of one also shows that the cases with other defects do not log this message.
  EXPECT_EQ(1, log_->Count(5,
                           "FaceShapeComponent drops mesh 0: an index is "
                           "past the vertices"));
  EXPECT_EQ(1, log_->Count(5,
                           "FaceShapeComponent drops mesh 0: a position or "
                           "coordinate is not finite"));

  // Coordinates: flip first, then the rectangle of a larger texture.
  Mesh probe = good;
  // Only the first two vertices are compared later: (0.25, 0.1) and (1, 1).
  probe.tex_coords = {0.25f, 0.1f, 1.f, 1.f, 0.f, 0.f, 0.5f, 0.5f};
  // Expected values of the last row: the rectangle starts at u = 540 / 1080 = 0.5 and spans half
  // of each side, so (0.25, 0.1) becomes (0.5 + 0.125, 0.05) and (1, 1) becomes (1, 0.5).
  struct Coords {
    const char* name;
    bool flip;
    Rect rect;
    float u0, v0, u1, v1;
  } const kCoords[] = {
      {"flip Y", true, {0, 0, 1080, 1920}, 0.25f, 0.9f, 1.f, 0.f},
      {"whole texture", false, {0, 0, 1080, 1920}, 0.25f, 0.1f, 1.f, 1.f},
      {"right half, top half",
       false,
       {540, 0, 540, 960},
       0.625f,
       0.05f,
       1.f,
       0.5f},
  };
  cv::Mat big(1920, 1080, CV_8UC4, cv::Scalar(0, 0, 0, 255));
  SharedRef<RHITexture2D> texture = Upload(big);
  for (const Coords& k : kCoords) {
    SharedRef<FaceShapeComponent> s = Make<FaceShapeComponent>();
    s->SetTextureWithCustomRect(texture, k.rect);
    // Differs from both the rectangle and the texture on purpose: the expected coordinates depend
    // on the texture's size, not on the sprite's.
    s->SetSize({720, 1280, 0});
    s->SetFlipY(k.flip);
    // Must come after the rectangle and the flip, because the coordinates are converted when the
    // meshes are handed over; GetMeshes then returns the converted copies.
    s->SetShapeData({probe}, 1);
    const std::vector<Mesh> kept = s->GetMeshes();
    ASSERT_EQ(1u, kept.size()) << k.name;
    const std::vector<float>& uv = kept[0].tex_coords;
    EXPECT_FLOAT_EQ(k.u0, uv[0]) << k.name;
    EXPECT_FLOAT_EQ(k.v0, uv[1]) << k.name;
    EXPECT_FLOAT_EQ(k.u1, uv[2]) << k.name;
    EXPECT_FLOAT_EQ(k.v1, uv[3]) << k.name;
  }
}

// Draws with a half-size matrix, which cannot be mistaken for identity, and reads from the draw
// log which matrix, target and input each pass used.
TEST_F(MarloGlShapeTest, PassesTargetsAndMatrices) {
  SharedRef<RHITexture2D> input = Upload(ShPicture());
  const Mat4 m = Mat4::MakeScale({0.5f, 0.5f, 1.f});
  const UniformValue want_m = UniformValue::FromMat4("u_mvp", m);
  const UniformValue want_identity =
      UniformValue::FromMat4("u_mvp", Mat4::Identity());
  RenderTargetCache* cache = engine()->GetRenderTargetCache().get();

  SharedRef<FaceShapeComponent> c = Make<FaceShapeComponent>();
  c->SetTexture(input);
  {
    // No mesh, or inactive: nothing drawn.
    DrawLog draws;
    // This draw has no mesh and the next has one but is inactive; the single count of 0 below
    // covers both.
    Draw(c.get(), m);
    c->SetShapeData({ShIdentity()}, 1);
    c->SetShapeActive(false);
    Draw(c.get(), m);
    EXPECT_EQ(0u, draws.size());
    c->SetShapeActive(true);
  }
  {
    // Compared after the draw to show that one mesh goes straight to the bound target without
    // creating a cache target.
    const size_t made = cache->created_count();
    DrawLog draws;
    Draw(c.get(), m);
    ASSERT_EQ(1u, draws.size());
    EXPECT_TRUE(draws.Uniform(0, "u_mvp")->Equals(want_m));
    EXPECT_EQ(OutputId(), draws[0].target_texture);
    // Two triangles of three indices each.
    EXPECT_EQ(6, draws[0].count);
    EXPECT_EQ(made, cache->created_count());
  }
  {
    c->SetShapeData({ShIdentity(), ShIdentity(), ShIdentity()}, 3);
    DrawLog draws;
    Draw(c.get(), m);
    ASSERT_EQ(3u, draws.size());
    // Off-screen passes cover their target exactly; the first frame with
    // several meshes must not take the matrix of a frame never drawn.
    EXPECT_TRUE(draws.Uniform(0, "u_mvp")->Equals(want_identity));
    EXPECT_TRUE(draws.Uniform(1, "u_mvp")->Equals(want_identity));
    // Only the last pass may apply the caller's matrix. Applied in all three, the half-size scale
    // would compound to 0.5 × 0.5 × 0.5 = 0.125.
    EXPECT_TRUE(draws.Uniform(2, "u_mvp")->Equals(want_m));
    // Neighbouring passes need separate targets, since GL cannot reliably sample the texture it is
    // rendering into.
    EXPECT_NE(draws[0].target_texture, draws[1].target_texture);
    EXPECT_NE(OutputId(), draws[0].target_texture);
    EXPECT_NE(OutputId(), draws[1].target_texture);
    EXPECT_EQ(OutputId(), draws[2].target_texture);
    // Each pass samples the one before.
    ASSERT_FALSE(draws[1].textures.empty());
    EXPECT_EQ(draws[0].target_texture, draws[1].textures[0].handle);
    EXPECT_EQ(draws[1].target_texture, draws[2].textures[0].handle);
    // The chain's input stays bound, not a cache target.
    EXPECT_EQ(input.get(), c->GetTexture(0).get());
  }
}

// Compares rendered pixels in three steps of growing difficulty: an identity mesh, a moved mesh,
// and a bulge checked against cv::remap.
TEST_F(MarloGlShapeTest, PixelsFollowTheMesh) {
  const cv::Mat picture = ShPicture();
  SharedRef<RHITexture2D> input = Upload(picture);
  SharedRef<FaceShapeComponent> c = Make<FaceShapeComponent>();
  c->SetTexture(input);

  // Position = 2·uv − 1 reproduces the input exactly, also through three
  // chained passes.
  for (int passes : {1, 3}) {
    // Tolerance 0 is possible because input and target are the same size, so each pixel centre
    // falls on a texel centre and nothing is blended, however many passes follow.
    c->SetShapeData(std::vector<Mesh>(passes, ShIdentity()), passes);
    const cv::Mat out = Draw(c.get());
    EXPECT_TRUE(
        ComparePixels("shape identity " + std::to_string(passes),
                      std::vector<uint8_t>(out.datastart, out.dataend),
                      std::vector<uint8_t>(picture.datastart, picture.dataend),
                      kShW, kShH, 4, 0));
  }

  // Moving the positions 8 pixels right moves the picture with them.
  Mesh moved = ShIdentity();
  // The step of 2 visits the x values only. Clip space is 2 wide, so 8 of 64 pixels are 2 × 8 / 64
  // = 0.25.
  for (size_t i = 0; i < moved.vertices.size(); i += 2)
    moved.vertices[i] += 2.f * 8 / kShW;
  c->SetShapeData({moved}, 1);
  const cv::Mat shifted = Draw(c.get());
  // Output columns 8 to 63 should equal input columns 0 to 55. The first 8 output columns are left
  // out because the moved mesh no longer covers them.
  EXPECT_TRUE(ComparePixels(
      "shape translated", ShBytes(shifted(cv::Rect(8, 0, kShW - 8, kShH))),
      ShBytes(picture(cv::Rect(0, 0, kShW - 8, kShH))), kShW - 8, kShH, 4, 0));

  // A bulge: the grid's coordinates pulled towards the centre. The map is
  // rebuilt here triangle by triangle and resampled by cv::remap. The
  // picture is smooth, so the two samplers' sub-texel precisions do not
  // show.
  cv::Mat smooth(kShH, kShW, CV_8UC4);
  for (int y = 0; y < kShH; ++y) {
    for (int x = 0; x < kShW; ++x) {
      smooth.at<cv::Vec4b>(y, x) = cv::Vec4b(
          x * 4, y * 5,
          cv::saturate_cast<uint8_t>(128 + 90 * sinf(x / 5.f) * cosf(y / 4.f)),
          255);
    }
  }
  c->SetTexture(Upload(smooth));
  // Scales the distance from the centre by f, about 0.65 near the middle and almost 1 at the
  // corners. At (0.75, 0.5), f is about 0.835 and the sample comes from u = 0.709: reading nearer
  // the centre magnifies it.
  auto bulge = [](float s, float t) {
    const float dx = s - 0.5f, dy = t - 0.5f;
    const float f = 1.f - 0.35f * expf(-(dx * dx + dy * dy) * 12.f);
    return std::make_pair(0.5f + dx * f, 0.5f + dy * f);
  };
  // Eight cells a side make each cell 8 × 6 pixels, with 9 × 9 vertices.
  constexpr int kCells = 8;
  const Mesh grid = ShGrid(kCells + 1, kCells + 1, bulge);
  c->SetShapeData({grid}, 1);
  // Mesh lines would be drawn over the pixels being compared.
  c->SetDebugDraw(0);
  const cv::Mat warped = Draw(c.get());
  cv::Mat map_x(kShH, kShW, CV_32F), map_y(kShH, kShW, CV_32F);
  for (int y = 0; y < kShH; ++y) {
    for (int x = 0; x < kShW; ++x) {
      // Pixel centre in cell units: x = 20 gives 20.5 / 64 × 8 = 2.5625, so column 2 and fs =
      // 0.5625; y = 10 gives 1.75, so row 1 and ft = 0.75. Their sum is above 1, which selects the
      // triangle (b, e, d).
      const float gs = (x + 0.5f) / kShW * kCells;
      const float gt = (y + 0.5f) / kShH * kCells;
      const int cc = std::min(static_cast<int>(gs), kCells - 1);
      const int cr = std::min(static_cast<int>(gt), kCells - 1);
      const float fs = gs - cc, ft = gt - cr;
      // Evaluates the bulge at cell corners only. Between vertices the GPU interpolates linearly,
      // so calling bulge at the pixel itself would describe a smoother map than the mesh has.
      auto uv = [&](int dc, int dr) {
        return bulge(static_cast<float>(cc + dc) / kCells,
                     static_cast<float>(cr + dr) / kCells);
      };
      // Triangles (a, b, d) below the diagonal b–d, (b, e, d) above.
      std::pair<float, float> a = uv(0, 0), b = uv(1, 0), d = uv(0, 1),
                              e = uv(1, 1), r;
      // Inside (a, b, d) the coordinate is a plus fs along a–b and ft along a–d. On the diagonal,
      // where fs + ft = 1, both branches give the same result.
      if (fs + ft <= 1.f) {
        r = {
            a.first + fs * (b.first - a.first) + ft * (d.first - a.first),
            a.second + fs * (b.second - a.second) + ft * (d.second - a.second)};
      } else {
        // Measured back from e: at corner d, fs = 0 and ft = 1 give ws = 1 and wt = 0, which
        // yields d exactly.
        const float ws = 1.f - fs, wt = 1.f - ft;  // weights of d, b from e
        r = {
            e.first + ws * (d.first - e.first) + wt * (b.first - e.first),
            e.second + ws * (d.second - e.second) + wt * (b.second - e.second)};
      }
      // cv::remap counts pixel centres as whole numbers while texture coordinates count from the
      // texel's edge, hence the half: u = 0.5 / 64 must map to column 0.
      map_x.at<float>(y, x) = r.first * kShW - 0.5f;
      map_y.at<float>(y, x) = r.second * kShH - 0.5f;
    }
  }
  cv::Mat expected;
  cv::remap(smooth, expected, map_x, map_y, cv::INTER_LINEAR,
            cv::BORDER_REPLICATE);
  EXPECT_TRUE(ComparePixels(
      "shape bulge", std::vector<uint8_t>(warped.datastart, warped.dataend),
      std::vector<uint8_t>(expected.datastart, expected.dataend), kShW, kShH, 4,
      2));
  // and it really moved the picture.
  EXPECT_GT(cv::norm(warped, smooth, cv::NORM_INF), 20.0);

  // The showcase: the warped picture with its mesh lines over it.
  c->SetDebugDraw(1);
  output_->Begin();
  c->Draw(Mat4::Identity());
  std::vector<uint8_t> lines = ReadRgba(kShW, kShH);
  output_->End();
  WriteEffectSnapshot("shape_bulge_mesh", lines, kShW, kShH);
  // Every triangle adds three edges of two vertices each, so v[6] is the first vertex of triangle
  // 1.
  const std::vector<LineVertex>& v = c->GetDebugLines()->GetVertices();
  ASSERT_FALSE(v.empty());
  // Triangle 0 red, triangle 1 a step towards blue.
  EXPECT_EQ(0xffff0000u, v.front().color);
  EXPECT_EQ(0xfffe0001u, v[6].color);
}

// Uses CreateRef instead of Make, so the component starts inactive and becomes active only through
// its own registration.
TEST_F(MarloGlShapeTest, FaceShapeParametersWaitForTheAlgorithm) {
  SharedRef<FaceShapeComponent> c =
      CreateRef<FaceShapeComponent>(engine(), alg_);
  // Before the algorithm exists: stored scaled, sent later in type order.
  c->SetShapeScale(2.f);
  // Type 9 is set before type 3 so that sending in type order can be told apart from sending in
  // call order. With scale 2 the stored values are 1 and 0.5.
  c->SetFaceShapeParam(9, 0.5f);
  c->SetFaceShapeParam(3, 0.25f);
  EXPECT_TRUE(c->ParamsPending());
  EXPECT_FALSE(c->IsActive());

  // The factory must be in place before enabling, which is what creates the algorithm. The last
  // check reads algorithm 2 after its observer is gone, so the algorithm has to outlive the
  // removal.
  UseSink(2, 0x800008, /*resident=*/true);
  c->SetFaceShapeEnabled(true);
  ASSERT_TRUE(c->IsActive());
  ASSERT_NE(nullptr, sink_);
  using Sent = std::vector<std::pair<int32_t, float>>;
  EXPECT_EQ((Sent{{3, 0.5f}, {9, 1.f}}), sink_->sent);
  EXPECT_FALSE(c->ParamsPending());

  // Sent at once; a later scale leaves sent values alone.
  c->SetFaceShapeParam(8, 0.5f);
  // Applying the new scale to the stored value would turn 0.5 × 2 = 1 into 1.5, or add another
  // entry to the sink; neither may happen.
  c->SetShapeScale(3.f);
  EXPECT_EQ((Sent{{3, 0.5f}, {9, 1.f}, {8, 1.f}}), sink_->sent);
  EXPECT_FLOAT_EQ(1.f, c->GetParams().at(8));

  // Off removes the observer; the meshes stay but nothing is drawn.
  c->SetShapeData({ShIdentity()}, 1);
  c->SetFaceShapeEnabled(false);
  EXPECT_EQ(1u, c->MeshCount());
  EXPECT_FALSE(c->IsEnabled());
  // Checked on the algorithm itself, since the component's flag alone would not show that the
  // observer was removed.
  EXPECT_TRUE(alg_->GetAlgorithm(2)->HasNoFunc());
}

// Factories returning null make registration fail; body shape then gets a working factory to show
// that the parameter kept meanwhile is sent.
TEST_F(MarloGlShapeTest, EyebrowAndBodyRefusedWithoutTheirAlgorithm) {
  // Neither algorithm can be made: the components read disabled and keep
  // their parameters.
  for (int biz : {16, 19})
    alg_->SetBizFactoryForTesting(biz, [](AlgEngine*) {
      return std::shared_ptr<algorithm::AlgBizBase>();
    });
  SharedRef<EyeBrowShapeComponent> brow =
      CreateRef<EyeBrowShapeComponent>(engine(), alg_);
  brow->SetActive(true);
  brow->SetEyebrowParamPath("/nowhere");
  EXPECT_FALSE(brow->IsActive());
  // With a mesh in place, a disabled result can come only from the failed registration.
  brow->SetShapeData({ShIdentity()}, 1);
  EXPECT_FALSE(brow->IsEnabled());

  SharedRef<BodyShapeComponent> body =
      CreateRef<BodyShapeComponent>(engine(), alg_);
  body->SetBodyShapeParam(1, 0.4f);
  body->SetBodyShapeEnabled(true);
  EXPECT_FALSE(body->IsActive());
  EXPECT_TRUE(body->ParamsPending());
  EXPECT_FALSE(body->IsEnabled());

  // Once it exists the parameters follow the registration.
  UseSink(16, 0x10000);
  // The first attempt was refused, so the component is switched off and on again to register anew,
  // this time with a factory that delivers.
  body->SetBodyShapeEnabled(false);
  body->SetBodyShapeEnabled(true);
  EXPECT_TRUE(body->IsActive());
  ASSERT_NE(nullptr, sink_);
  EXPECT_EQ(1u, sink_->sent.size());
  // Four observers, pass indices 0..3, each bound to its own component.
  std::vector<SharedRef<algorithm::AlgBizFunc>> funcs =
      alg_->GetAlgorithm(16)->GetFuncs();
  ASSERT_EQ(4u, funcs.size());
  // Observer 0 belongs to the body component itself, and observers 1 to 3 to GetPass(0) to
  // GetPass(2).
  for (int p = 0; p < 4; ++p) {
    auto* f = static_cast<algorithm::AlgMarloAIBodyShapeFunc*>(funcs[p].get());
    EXPECT_EQ(p, f->index);
    EXPECT_EQ(p == 0 ? static_cast<void*>(body.get())
                     : static_cast<void*>(body->GetPass(p - 1)),
              f->GetOwner());
  }
}

// Plays the algorithm's part by calling the four observers directly, then checks the draws that
// result when only one pass has a mesh.
TEST_F(MarloGlShapeTest, BodyShapePasses) {
  UseSink(16, 0x10000);
  SharedRef<RHITexture2D> input = Upload(ShPicture());
  const Mat4 m = Mat4::MakeScale({0.5f, 0.5f, 1.f});
  const UniformValue want_m = UniformValue::FromMat4("u_mvp", m);
  const UniformValue want_identity =
      UniformValue::FromMat4("u_mvp", Mat4::Identity());
  struct Case {
    const char* name;
    int pass;  // which of the four passes holds a mesh
    size_t draws;
  } const kCases[] = {
      {"own pass only", 0, 1},
      {"third pass only", 2, 3},  // copy, warp, plain sprite
  };
  for (const Case& k : kCases) {
    SharedRef<BodyShapeComponent> body =
        CreateRef<BodyShapeComponent>(engine(), alg_);
    body->SetTexture(input);
    body->SetBodyShapeEnabled(true);
    ASSERT_TRUE(body->IsActive()) << k.name;
    // One body: pass p's observers get (meshes, 1, p).
    std::vector<Mesh> meshes(4);
    // With one body, pass p reads meshes[p]. The other three are default meshes with empty arrays,
    // which are left out, so exactly one pass holds something to draw.
    meshes[k.pass] = ShIdentity();
    std::vector<SharedRef<algorithm::AlgBizFunc>> funcs =
        alg_->GetAlgorithm(16)->GetFuncs();
    for (const auto& func : funcs) {
      auto* f = static_cast<algorithm::AlgMarloAIBodyShapeFunc*>(func.get());
      f->Call(meshes, 1, f->index);
    }
    EXPECT_TRUE(body->IsEnabled()) << k.name;
    DrawLog draws;
    Draw(body.get(), m);
    ASSERT_EQ(k.draws, draws.size()) << k.name;
    // Written as i + 1 < size to leave out the last draw, which goes to the output; with a single
    // draw the loop does not run.
    for (size_t i = 0; i + 1 < draws.size(); ++i) {
      EXPECT_TRUE(draws.Uniform(i, "u_mvp")->Equals(want_identity)) << k.name;
      EXPECT_NE(OutputId(), draws[i].target_texture) << k.name;
    }
    EXPECT_TRUE(draws.Uniform(k.draws - 1, "u_mvp")->Equals(want_m)) << k.name;
    EXPECT_EQ(OutputId(), draws[k.draws - 1].target_texture) << k.name;
    // The counts tell the draws apart: a sprite is a strip of 4 vertices, the identity mesh 6
    // indices. The closing sprite is needed because the component's own pass, drawn last, has no
    // mesh to bring the warped result to the output.
    if (k.draws == 3) {
      EXPECT_EQ(4, draws[0].count) << "copy: the sprite's strip";
      EXPECT_EQ(6, draws[1].count) << "warp: the mesh";
      EXPECT_EQ(4, draws[2].count) << "result: plain sprite";
    }
    EXPECT_EQ(input.get(), body->GetTexture(0).get()) << k.name;
    // No body: every pass emptied.
    for (const auto& func : funcs) {
      auto* f = static_cast<algorithm::AlgMarloAIBodyShapeFunc*>(func.get());
      // The component stays registered, so the disabled state checked next comes from the emptied
      // meshes alone.
      f->Call(meshes, 0, 0);
    }
    EXPECT_FALSE(body->IsEnabled()) << k.name;
  }
}

}  // namespace
}  // namespace marlo
