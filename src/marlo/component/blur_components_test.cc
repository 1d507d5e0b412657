// The blur components: the offsets and kernels they send, the passes they
// draw, and their pixels on the headless context against OpenCV models of
// the same taps (cv::sepFilter2D with the shaders' weights and positions,
// cv::blur for the boxes).
#include "marlo/component/blur_components.h"

#include <math.h>

#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/image.h"
#include "marlo/engine/render_cache.h"
#include "marlo/testing/draw_log.h"
#include "marlo/testing/effect_models.h"
#include "marlo/testing/gl_fixture.h"
#include "marlo/testing/pixel_compare.h"

namespace marlo {
namespace {

constexpr int kBlSide = 128;
// The Gaussian shaders' weights for taps 0..4 steps from the centre.
constexpr double kBlGauss[] = {0.20416369, 0.18017382, 0.12383154, 0.06628225,
                               0.02763055};

// Nine taps at -4 to 4 steps of `spacing` texels, weighted by their distance from the centre. The
// weights add up to 1 (0.20416369 + 2 × 0.39791816), so the model keeps the mean level as a blur
// must.
cv::Mat BlGaussKernel(double spacing) {
  std::vector<std::pair<double, double>> taps;
  for (int k = -4; k <= 4; ++k)
    taps.push_back({k * spacing, kBlGauss[abs(k)]});
  return TapKernel(taps);
}

// Smooth colour ramps with a fine checker on top: every blur changes it.
cv::Mat BlPicture() {
  cv::Mat p(kBlSide, kBlSide, CV_8UC4);
  for (int y = 0; y < kBlSide; ++y) {
    for (int x = 0; x < kBlSide; ++x) {
      // The checker's cells are 3 wide and 5 high, so it has detail in both directions and a
      // missing pass shows. The ranges leave room for it: the first channel runs from 60 + 0 - 40
      // = 20 to 60 + 127 + 40 = 227, and the other two stay within 0 to 255 as well, so no value
      // is clipped.
      const int checker = ((x / 3 + y / 5) % 2) ? 40 : -40;
      p.at<cv::Vec4b>(y, x) = cv::Vec4b(
          cv::saturate_cast<uint8_t>(60 + x + checker),
          cv::saturate_cast<uint8_t>(200 - y + checker / 2),
          cv::saturate_cast<uint8_t>(128 + ((x * 7 + y * 3) % 50) - checker),
          255);
    }
  }
  return p;
}

// Holds the same picture twice, as a matrix for the OpenCV models and as a texture for the
// components, with one output target of the same size. One output pixel therefore matches one
// texel, and results can be compared byte by byte.
class MarloGlBlurTest : public MarloGlEngineTest {
 protected:
  void SetUp() override {
    MarloGlEngineTest::SetUp();
    // After a skip or a fatal failure there may be no engine to upload with. The test body does
    // not run then, so the members may stay null.
    if (IsSkipped() || HasFatalFailure())
      return;
    picture_ = BlPicture();
    input_ = Upload(picture_);
    output_ = engine()->GetDevice()->NewRenderTarget({kBlSide, kBlSide, 1}, 2);
  }
  void TearDown() override {
    // Released before the base class tears down, in reverse of SetUp, which made them after the
    // base was ready.
    input_ = nullptr;
    output_ = nullptr;
    MarloGlEngineTest::TearDown();
  }
  SharedRef<RHITexture2D> Upload(const cv::Mat& rgba) {
    return engine()->GetDevice()->NewTexture(
        RHITextureDescriptor::Create(kPixelFormatRGBA8888,
                                     {rgba.cols, rgba.rows, 1}),
        rgba.data);
  }
  // `before` draws first (the frame under a partial draw), then `c`.
  cv::Mat Draw(SpriteComponent* c, SpriteComponent* before = nullptr) {
    output_->Begin();
    if (before)
      before->Draw(Mat4::Identity());
    c->Draw(Mat4::Identity());
    // Read before End(), while the output is still the target being drawn to.
    std::vector<uint8_t> pixels = ReadRgba(kBlSide, kBlSide);
    output_->End();
    engine()->GetRenderResultCache()->ClearResults();
    // The matrix only wraps the memory of `pixels`, which dies with this call; clone() gives the
    // caller its own copy.
    return cv::Mat(kBlSide, kBlSide, CV_8UC4, pixels.data()).clone();
  }
  ::testing::AssertionResult Same(const std::string& name,
                                  const cv::Mat& actual,
                                  const cv::Mat& expected,
                                  int tolerance) {
    // Copies everything between the matrix's data limits, so both matrices must be whole and
    // without row gaps: 128 × 128 × 4 = 65536 bytes. A view of part of a picture would not fit.
    std::vector<uint8_t> a(actual.datastart, actual.dataend);
    std::vector<uint8_t> e(expected.datastart, expected.dataend);
    return ComparePixels(name, a, e, kBlSide, kBlSide, 4, tolerance);
  }

  cv::Mat picture_;
  SharedRef<RHITexture2D> input_;
  SharedRef<RHIRenderTarget> output_;
};

TEST_F(MarloGlBlurTest, OffsetsFollowModeAndSize) {
  // The component's own pass steps in one direction only and keeps 0 in the other; mode 2 adds the
  // vertical step in the inner sprite. For the mean blur at 720 × 1280 one step is 720 / 240 = 3
  // pixels, which is 3 / 720 = 1/240 of the width and 3 / 1280 = 0.00234375 of the height.
  struct Case {
    const char* name;
    bool mean;
    int mode;
    SSize size;
    float own_width, own_height;  // NaN: the initial 0 is kept
    float inner_height;           // NaN: no inner pass
  } const kCases[] = {
      {"gauss mode 1", false, 1, {720, 1280, 0}, 0.f, 1.f / 1280, NAN},
      {"gauss mode 2", false, 2, {1280, 720, 0}, 1.f / 1280, 0.f, 1.f / 720},
      {"gauss mode 0", false, 0, {720, 1280, 0}, 1.f / 720, 0.f, NAN},
      {"mean mode 1", true, 1, {720, 1280, 0}, 0.f, 0.00234375f, NAN},
      {"mean mode 2", true, 2, {1280, 720, 0}, 0.00234375f, 0.f, 1.f / 240},
      {"mean mode 2 tall",
       true,
       2,
       {720, 1280, 0},
       1.f / 240,
       0.f,
       0.00234375f},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SharedRef<DirectionalBlurComponent> blur;
    if (c.mean)
      blur = CreateRef<MeanBlurComponent>(engine(), c.mode);
    else
      blur = CreateRef<GaussianBlurComponent>(engine(), c.mode);
    ASSERT_TRUE(blur);
    // No texture is bound here, so the offsets can only follow this size.
    blur->SetSize(c.size);
    EXPECT_FLOAT_EQ(c.own_width, *HeldFloat(blur.get(), "texelWidthOffset"));
    EXPECT_FLOAT_EQ(c.own_height, *HeldFloat(blur.get(), "texelHeightOffset"));
    if (isnan(c.inner_height)) {
      EXPECT_FALSE(blur->GetInnerSprite());
    } else {
      ASSERT_TRUE(blur->GetInnerSprite());
      EXPECT_FLOAT_EQ(c.inner_height, *HeldFloat(blur->GetInnerSprite().get(),
                                                 "texelHeightOffset"));
      EXPECT_FLOAT_EQ(
          0.f, *HeldFloat(blur->GetInnerSprite().get(), "texelWidthOffset"));
    }
  }
}

TEST_F(MarloGlBlurTest, FastBoxKernelTableAndPasses) {
  // The spacing is the kernel size divided by the taps the passes combine: 4 / 3 for radius 1, 30
  // / 9 for radius 4, and 31 / (5 × 5) = 1.24 for two levels of radius 2.
  struct Case {
    int size;
    float first, second, c;
    bool single;
    size_t passes;
  } const kCases[] = {
      {4, 1, 0, 4.f / 3, true, 2},
      {9, 4, 0, 1.f, true, 2},
      {30, 4, 0, 30.f / 9, true, 2},
      {31, 2, 2, 31.f / 25, false, 4},
      // Below 3: the radii of the previous size stay, nothing is drawn.
      {2, 2, 2, 2.f / 25, false, 0},
  };
  // One component serves all cases, so their order matters: size 2 must come right after 31 to
  // find the radii 2 and 2 still in place.
  auto box = CreateRef<FastBoxFilterComponent>(engine());
  ASSERT_TRUE(box);
  box->SetTexture(input_);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.size);
    box->SetKernelSize(c.size);
    EXPECT_EQ(c.first, box->GetFirstRadius());
    EXPECT_EQ(c.second, box->GetSecondRadius());
    EXPECT_EQ(c.single, box->IsSingleLevel());
    EXPECT_FLOAT_EQ(c.c, box->GetSpacing());
    // Made anew for each case, so that only this case's passes are counted.
    DrawLog draws;
    Draw(box.get());
    EXPECT_EQ(c.passes, draws.size());
    if (c.passes == 4) {
      const float texel = 1.f / kBlSide;
      // The second level steps (2r + 1) times as far.
      const UniformValue* w = draws.Uniform(1, "texelWidthOffset");
      ASSERT_TRUE(w);
      float v;
      memcpy(&v, w->data(), 4);
      // With a kernel size of 31 this is 5 × 1.24 / 128 = 0.0484375, or 6.2 texels.
      EXPECT_FLOAT_EQ(5 * texel * c.c, v);
    }
  }
}

TEST_F(MarloGlBlurTest, BoxSkinMeanBlurUniformsAndQuads) {
  // Radius 3 means a box of 7 × 7 taps, hence the total of 49.
  auto box = CreateRef<BoxSkinMeanBlurComponent>(engine(), 1, 3);
  ASSERT_TRUE(box);
  EXPECT_FLOAT_EQ(49.f, *HeldFloat(box.get(), "totalCnt"));
  EXPECT_FLOAT_EQ(3.f, *HeldFloat(box.get(), "radius"));
  box->SetSize({1280, 720, 0});
  // The shorter side is 720, so a step is 7.2 pixels: 7.2 / 1280 = 0.005625 across and 7.2 / 720 =
  // 0.01 down.
  box->SetStep(0.01f);
  EXPECT_FLOAT_EQ(0.005625f, *HeldFloat(box.get(), "singleStepOffset", 0));
  EXPECT_FLOAT_EQ(0.01f, *HeldFloat(box.get(), "singleStepOffset", 1));

  const BoxSkinMeanBlurComponent::BoxRect frame{10, 20, 200, 100};
  // The first rectangle is the frame itself and must fill the target. The second checks that the
  // frame's origin is subtracted: (60 - 10) / 200 = 0.25 and (45 - 20) / 100 = 0.25.
  box->SetRects({frame, {60, 45, 100, 50}}, frame);
  std::vector<float> v;
  std::vector<uint16_t> idx;
  box->BuildQuads(&v, &idx);
  // Positions are 2u - 1 and 2v - 1, without a vertical flip, so v = 1 goes with y = 1. The
  // vertices run left bottom, left top, right bottom, right top in texture terms.
  const std::vector<float> kFull = {-1, 1, 0, 1, -1, -1, 0, 0,
                                    1,  1, 1, 1, 1,  -1, 1, 0};
  ASSERT_EQ(32u, v.size());
  EXPECT_EQ(kFull, std::vector<float>(v.begin(), v.begin() + 16));
  // The second: left 0.25, top 0.25, right 0.75, bottom 0.75.
  const std::vector<float> kInner = {-0.5f, 0.5f,  0.25f, 0.75f, -0.5f, -0.5f,
                                     0.25f, 0.25f, 0.5f,  0.5f,  0.75f, 0.75f,
                                     0.5f,  -0.5f, 0.75f, 0.25f};
  EXPECT_EQ(kInner, std::vector<float>(v.begin() + 16, v.end()));
  // Each quad is two triangles sharing an edge, and the second quad's indices start at 4, after
  // the first one's vertices.
  EXPECT_EQ((std::vector<uint16_t>{0, 1, 2, 1, 2, 3, 4, 5, 6, 5, 6, 7}), idx);

  // A frame without area gives no quad (no NaN positions), and no rectangle
  // draws nothing.
  box->SetRects({frame}, {0, 0, 0, 0});
  // Both vectors still hold the two quads from above, so the empty result also shows that old
  // contents are dropped.
  box->BuildQuads(&v, &idx);
  EXPECT_TRUE(v.empty());
  box->SetTexture(input_);
  box->SetRects({}, frame);
  DrawLog draws;
  Draw(box.get());
  EXPECT_EQ(0u, draws.size());
}

TEST_F(MarloGlBlurTest, PixelsMatchOpenCvModels) {
  const double mean_step = kBlSide / 240.0;  // texels per mean-blur step
  // `model` lists the passes in drawing order, true for a horizontal one and false for a vertical
  // one. `make` is a function so that each component is built only when its case runs.
  struct Case {
    const char* name;
    std::function<SharedRef<SpriteComponent>()> make;
    std::vector<EffectPass> model;
  };
  const Case kCases[] = {
      {"gauss_mode2",
       [&] { return CreateRef<GaussianBlurComponent>(engine(), 2); },
       {{BlGaussKernel(1), true}, {BlGaussKernel(1), false}}},
      {"gauss_mode1",
       [&] { return CreateRef<GaussianBlurComponent>(engine(), 1); },
       {{BlGaussKernel(1), false}}},
      {"mean_mode2",
       [&] { return CreateRef<MeanBlurComponent>(engine(), 2); },
       {{EqualTaps(9, mean_step), true}, {EqualTaps(9, mean_step), false}}},
      {"mean_mode0",
       [&] { return CreateRef<MeanBlurComponent>(engine(), 0); },
       {{EqualTaps(9, mean_step), true}}},
      {"fast_box_31",
       [&] {
         // The size must be set, as a new component draws nothing. 31 gives taps 31 / 25 = 1.24
         // texels apart, then 5 × 1.24 = 6.2; both levels run horizontally before either runs
         // vertically.
         auto b = CreateRef<FastBoxFilterComponent>(engine());
         b->SetKernelSize(31);
         return b;
       },
       {{EqualTaps(5, 1.24), true},
        {EqualTaps(5, 6.2), true},
        {EqualTaps(5, 1.24), false},
        {EqualTaps(5, 6.2), false}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SharedRef<SpriteComponent> blur = c.make();
    ASSERT_TRUE(blur);
    blur->SetTexture(input_);
    const cv::Mat out = Draw(blur.get());
    EXPECT_TRUE(Same(c.name, out, ApplyPasses(picture_, c.model), 2));
  }

  // Boxes one texel apart are cv::blur's.
  auto box = CreateRef<FastBoxFilterComponent>(engine());
  box->SetKernelSize(9);
  box->SetTexture(input_);
  cv::Mat expected;
  // The border is repeated to match the other models' edges; cv::blur mirrors the picture there by
  // default.
  cv::blur(picture_, expected, cv::Size(9, 9), cv::Point(-1, -1),
           cv::BORDER_REPLICATE);
  EXPECT_TRUE(Same("fast_box_9", Draw(box.get()), expected, 2));
}

TEST_F(MarloGlBlurTest, BoxMeanBlursOnlyInsideItsRectangles) {
  auto frame = CreateRef<SpriteComponent>(engine());
  frame->SetTexture(input_);
  // Skin mode 1 keeps the skin mask out of the result, and radius 2 gives the 5 × 5 box used in
  // the model below.
  auto box = CreateRef<BoxSkinMeanBlurComponent>(engine(), 1, 2);
  ASSERT_TRUE(box);
  box->SetTexture(input_);
  box->SetStep(1.f / kBlSide);  // one texel
  const BoxSkinMeanBlurComponent::BoxRect whole{0, 0, kBlSide, kBlSide};
  const cv::Rect inside(32, 16, 64, 80);
  box->SetRects({{32, 16, 64, 80}}, whole);
  const cv::Mat out = Draw(box.get(), frame.get());
  cv::Mat expected = picture_.clone();
  cv::Mat blurred;
  // The whole picture is blurred and the rectangle cut out afterwards, because taps near the
  // rectangle's edge read frame pixels beyond it.
  cv::blur(picture_, blurred, cv::Size(5, 5), cv::Point(-1, -1),
           cv::BORDER_REPLICATE);
  blurred(inside).copyTo(expected(inside));
  EXPECT_TRUE(Same("box_rects", out, expected, 2));
  // Outside the rectangle not one byte moved.
  int moved = 0;
  for (int y = 0; y < kBlSide; ++y) {
    for (int x = 0; x < kBlSide; ++x) {
      if (!inside.contains({x, y}) &&
          out.at<cv::Vec4b>(y, x) != picture_.at<cv::Vec4b>(y, x)) {
        ++moved;
      }
    }
  }
  EXPECT_EQ(0, moved);
}

TEST_F(MarloGlBlurTest, FlatPictureStaysFlat) {
  // On a flat picture only the sum of the weights shows: a sum 1% too high would turn 173 into
  // about 175, outside the tolerance of 1.
  const cv::Mat flat(kBlSide, kBlSide, CV_8UC4, cv::Scalar(173, 91, 40, 255));
  SharedRef<RHITexture2D> texture = Upload(flat);
  std::vector<SharedRef<SpriteComponent>> blurs = {
      CreateRef<GaussianBlurComponent>(engine(), 2),
      CreateRef<MeanBlurComponent>(engine(), 2),
  };
  // Made apart from the others because it needs a kernel size, which the list's sprite type cannot
  // set.
  auto box = CreateRef<FastBoxFilterComponent>(engine());
  box->SetKernelSize(31);
  blurs.push_back(box);
  for (const auto& blur : blurs) {
    SCOPED_TRACE(blur->GetTypeName());
    blur->SetTexture(texture);
    EXPECT_TRUE(Same("flat", Draw(blur.get()), flat, 1));
  }
}

}  // namespace
}  // namespace marlo
