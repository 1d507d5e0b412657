// Skin and surface buffing: the downscale, when they draw and what they
// send, the observer they register, their work targets, and the smoothing
// contract on pixels (noise halved, edges kept in place, an all-zero step
// leaves the frame as it was).
#include "marlo/component/buffing_components.h"

#include <math.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "marlo/algorithm/alg_autofilter.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/component/blur_components.h"
#include "marlo/component/render_chain_component.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/image.h"
#include "marlo/engine/render_cache.h"
#include "marlo/testing/draw_log.h"
#include "marlo/testing/effect_models.h"
#include "marlo/testing/gl_call_recorder.h"
#include "marlo/testing/gl_fixture.h"
#include "marlo/testing/pixel_compare.h"

namespace marlo {
namespace {

constexpr int kBfSide = 128;
// Close to the centre of the skin-probability model's chroma.
const cv::Scalar kBfSkin(210, 153, 151, 255);

class MarloGlBuffingTest : public MarloGlEngineTest {
 protected:
  void SetUp() override {
    MarloGlEngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    alg_ = CreateRef<algorithm::AlgEngine>(engine());
  }
  void TearDown() override {
    alg_ = nullptr;
    MarloGlEngineTest::TearDown();
  }
  SharedRef<BasicBuffingComponent> Make(bool skin) {
    if (skin)
      return SkinBuffingComponent::Create(engine(), alg_);
    return SurfaceBuffingComponent::Create(engine(), alg_);
  }
  SharedRef<RHITexture2D> Upload(const cv::Mat& rgba) {
    return engine()->GetDevice()->NewTexture(
        RHITextureDescriptor::Create(kPixelFormatRGBA8888,
                                     {rgba.cols, rgba.rows, 1}),
        rgba.data);
  }
  // One frame of `c` over `frame` into a target of its size.
  cv::Mat Draw(SpriteComponent* c, const SharedRef<RHITexture2D>& frame) {
    const SSize size = frame->GetSize();
    SharedRef<RHIRenderTarget> out =
        engine()->GetDevice()->NewRenderTarget({size.width, size.height, 1}, 2);
    c->SetTexture(frame);
    out->Begin();
    c->Draw(Mat4::Identity());
    std::vector<uint8_t> pixels = ReadRgba(size.width, size.height);
    out->End();
    engine()->GetRenderResultCache()->ClearResults();
    engine()->GetRenderTargetCache()->OnFrame();
    return cv::Mat(size.height, size.width, CV_8UC4, pixels.data()).clone();
  }
  size_t Observers() {
    std::shared_ptr<algorithm::AlgBizBase> af =
        alg_->GetAlgorithm(algorithm::AlgAutofilter::kBizType);
    return af ? af->GetFuncs().size() : 0;
  }

  SharedRef<algorithm::AlgEngine> alg_;
};

TEST(SkinBuffingDownscaleTest, HalvesWhileBothHalvesStayEven) {
  struct Case {
    int w, h, factor;
  } const kCases[] = {{720, 1280, 8}, {1080, 1920, 4}, {100, 100, 1},
                      {320, 320, 4},  {162, 322, 1},   {160, 160, 2}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    EXPECT_EQ(c.factor, SkinBuffingComponent::DownscaleFactor(c.w, c.h));
  }
}

TEST_F(MarloGlBuffingTest, StrengthsSwitchingAndTheAutomaticRule) {
  for (bool skin : {true, false}) {
    SCOPED_TRACE(skin ? "skin" : "surface");
    SharedRef<BasicBuffingComponent> b = Make(skin);
    ASSERT_TRUE(b);
    EXPECT_FALSE(b->GetEnabledFlag());  // made disabled
    b->SetEnabled(true);
    EXPECT_EQ(1u, Observers());
    b->SetEnabled(true);
    EXPECT_EQ(1u, Observers());
    if (skin) {
      EXPECT_FALSE(b->IsSkinDetectEnabled());  // cleared by the switch
    }

    b->SetSmoothIntensity(0.001f);
    EXPECT_FALSE(b->IsEnabled());
    b->SetSmoothIntensity(0.0011f);
    EXPECT_TRUE(b->IsEnabled());
    const cv::Mat grey(16, 16, CV_8UC4, cv::Scalar(128, 128, 128, 255));
    Draw(b.get(), Upload(grey));
    EXPECT_EQ(1, *HeldInt(b.get(), "enableBlur"));
    EXPECT_EQ(0, *HeldInt(b.get(), "enableSharpen"));

    // NaN counts as unset; finite values pass as they are.
    b->SetSmoothIntensity(NAN);
    EXPECT_FLOAT_EQ(0.0011f, b->GetSmoothIntensity());
    b->SetSharpenIntensity(-3.f);
    EXPECT_FLOAT_EQ(-3.f, b->GetSharpenIntensity());

    struct Rule {
      float gradient, smooth, sharpen;
    } const kRules[] = {{0.f, 0.f, 0.f}, {0.25f, 0.632121f, 0.189636f}};
    for (const Rule& r : kRules) {
      algorithm::AutoImageFeatures f;
      f.gradient = r.gradient;
      b->OnAutoImageFeatures(f);
      EXPECT_NEAR(r.smooth, b->GetSmoothIntensity(), 1e-5);
      EXPECT_NEAR(r.sharpen, b->GetSharpenIntensity(), 1e-5);
    }
    algorithm::AutoImageFeatures bad;
    bad.gradient = NAN;
    b->OnAutoImageFeatures(bad);
    EXPECT_NEAR(0.632121f, b->GetSmoothIntensity(), 1e-5);

    b->SetEnabled(false);
    EXPECT_EQ(0u, Observers());
    b->SetEnabled(true);
    b = nullptr;  // the destructor takes its observer away
    EXPECT_EQ(0u, Observers());
  }
}

// The large frames and the pixel contract run once, on the ES 3 context:
// the ES 2 rerun of the MarloGl cases already compiles every program.
class MarloEffectBuffingTest : public MarloGlBuffingTest {};

TEST_F(MarloEffectBuffingTest, SkinBuffingChildrenAndWorkTargets) {
  auto b = SkinBuffingComponent::Create(engine(), alg_);
  ASSERT_TRUE(b);
  SharedRef<RHITexture2D> a = Upload(cv::Mat(32, 32, CV_8UC4, kBfSkin));
  SharedRef<RHITexture2D> other = Upload(cv::Mat(32, 32, CV_8UC4, kBfSkin));
  b->SetTexture(a);
  EXPECT_EQ(a.get(), b->GetFirstBlur()->GetTexture(0).get());
  EXPECT_EQ(a.get(), b->GetMeanFilter()->GetTexture(0).get());
  // The same texture again does not rebind the children.
  b->GetFirstBlur()->SetTexture(other);
  b->SetTexture(a);
  EXPECT_EQ(other.get(), b->GetFirstBlur()->GetTexture(0).get());

  b->SetSize({720, 1280, 0});
  EXPECT_EQ(8, b->GetDownscaleFactor());
  EXPECT_EQ(90, b->GetFirstBlur()->GetSize().width);
  EXPECT_EQ(160, b->GetSecondBlur()->GetSize().height);
  EXPECT_FLOAT_EQ(2.f / 720, *HeldFloat(b.get(), "sharpenWidthOffset"));
  EXPECT_FLOAT_EQ(2.f / 1280, *HeldFloat(b.get(), "sharpenHeightOffset"));
  EXPECT_FLOAT_EQ(90.f / 240 / 160, *HeldFloat(b.get(), "meanHeightOffset"));

  // Sizes switch 720x1280 -> 1080x1920 -> 720x1280: a few frames later the
  // bounded cache holds only the current work size, and no work pass
  // clears its target.
  b->SetEnabled(true);
  b->SetSmoothIntensity(0.5f);
  RenderTargetCache* cache = engine()->GetRenderTargetCache().get();
  cache->SetIdleFrames(2);
  auto frame_of = [&](int w, int h) {
    SharedRef<RHIRenderTarget> t =
        engine()->GetDevice()->NewRenderTarget({w, h, 1}, 2);
    return t->GetTexture();
  };
  SharedRef<RHITexture2D> small = frame_of(720, 1280);
  SharedRef<RHITexture2D> large = frame_of(1080, 1920);
  Draw(b.get(), small);
  Draw(b.get(), large);
  EXPECT_EQ(4, b->GetDownscaleFactor());
  GLCallRecorder calls;
  for (int i = 0; i < 4; ++i)
    Draw(b.get(), small);
  for (const char* tag : {"step1", "step2", "step3"}) {
    SCOPED_TRACE(tag);
    EXPECT_EQ(1, cache->CountWithTag(tag));
    SharedRef<RHIRenderTarget> t = cache->Acquire({90, 160, 0}, tag, 2);
    EXPECT_EQ(1, cache->CountWithTag(tag));  // the held one came back
  }
  // The readback target of Draw clears once; the work targets never.
  EXPECT_EQ(4, calls.Count("glClear"));
}

TEST_F(MarloGlBuffingTest, SurfaceBuffingPassesAndOffsets) {
  auto b = SurfaceBuffingComponent::Create(engine(), alg_);
  ASSERT_TRUE(b);
  {
    DrawLog draws;
    b->Draw(Mat4::Identity());  // no input: nothing
    b->GetGaussianBlur()->Draw(Mat4::Identity());
    EXPECT_EQ(0u, draws.size());
  }
  b->SetSize({1280, 720, 0});
  SpriteComponent* surface = b->GetSurfaceBlurPass().get();
  EXPECT_FLOAT_EQ(1.f / 240, *HeldFloat(surface, "heightOffset"));
  EXPECT_FLOAT_EQ(360.f / 240 / 640, *HeldFloat(surface, "widthOffset"));
  EXPECT_FLOAT_EQ(2.f / 1280, *HeldFloat(b.get(), "widthOffset"));
  auto g = CreateRef<GBlurComponent>(engine());
  g->SetSize({360, 640, 0});
  EXPECT_FLOAT_EQ(0.00234375f, *HeldFloat(g.get(), "texelHeightOffset"));
  EXPECT_FLOAT_EQ(0.f, *HeldFloat(g.get(), "texelWidthOffset"));
  EXPECT_FLOAT_EQ(1.f / 240,
                  *HeldFloat(g->GetSecondPass().get(), "texelWidthOffset"));
  EXPECT_FLOAT_EQ(0.f,
                  *HeldFloat(g->GetSecondPass().get(), "texelHeightOffset"));

  // Sharpening alone: enabled, no brightening, blur or surface pass, the
  // skin mask still at index 4, indices 1 to 3 unbound.
  SharedRef<RHITexture2D> frame = Upload(cv::Mat(32, 32, CV_8UC4, kBfSkin));
  b->SetEnabled(true);
  b->SetSharpenIntensity(0.5f);
  EXPECT_TRUE(b->IsEnabled());
  {
    DrawLog draws;
    Draw(b.get(), frame);
    ASSERT_EQ(2u, draws.size());  // the shared skin mask, then the blend
    EXPECT_FALSE(b->GetBrighteningLookup());
    EXPECT_TRUE(b->GetTexture(4));
    for (uint8_t i : {1, 2, 3})
      EXPECT_FALSE(b->GetTexture(i));
  }
  // Smoothing on: brighten, the blur's two passes at half size, surface,
  // mask, blend.
  b->SetSmoothIntensity(0.5f);
  DrawLog draws;
  Draw(b.get(), frame);
  EXPECT_EQ(6u, draws.size());
  EXPECT_TRUE(b->GetBrighteningLookup());
  EXPECT_EQ(16, b->GetGaussianBlur()->GetSize().width);

  // A target begun inside another's pass restores the outer one: the
  // blur's horizontal pass lands in the caller's target.
  SharedRef<RHIRenderTarget> outer =
      engine()->GetDevice()->NewRenderTarget({16, 16, 1}, 2);
  g->SetTexture(frame);
  g->SetSize({16, 16, 0});
  DrawLog nested;
  outer->Begin();
  g->Draw(Mat4::Identity());
  outer->End();
  ASSERT_EQ(2u, nested.size());
  auto* outer_texture = static_cast<GLTexture2D*>(outer->GetTexture().get());
  EXPECT_NE(outer_texture->GetTextureId(), nested[0].target_texture);
  EXPECT_EQ(outer_texture->GetTextureId(), nested[1].target_texture);
}

// Smoothing contract. The fixture: a skin-coloured patch with Gaussian noise
// (sigma 10) on the left, a non-skin step edge (dark blue to light blue) on
// the right.
cv::Mat BfNoisyPatch(cv::Rect* skin, cv::Rect* edge) {
  cv::Mat p(kBfSide, kBfSide, CV_8UC4, cv::Scalar(40, 60, 140, 255));
  *skin = cv::Rect(0, 0, 72, kBfSide);
  *edge = cv::Rect(72, 0, kBfSide - 72, kBfSide);
  p(cv::Rect(100, 0, 28, kBfSide)).setTo(cv::Scalar(110, 160, 240, 255));
  cv::Mat noise(kBfSide, 72, CV_32FC4);
  cv::RNG rng(134);
  rng.fill(noise, cv::RNG::NORMAL, cv::Scalar(0, 0, 0, 0),
           cv::Scalar(10, 10, 10, 0));
  cv::Mat base(kBfSide, 72, CV_32FC4, kBfSkin);
  cv::Mat noisy = base + noise;
  noisy.convertTo(p(*skin), CV_8UC4);
  return p;
}

double BfNoise(const cv::Mat& rgba, const cv::Rect& area) {
  cv::Mat grey;
  cv::cvtColor(rgba(area), grey, cv::COLOR_RGBA2GRAY);
  cv::Scalar mean, stddev;
  cv::meanStdDev(grey, mean, stddev);
  return stddev[0];
}

// Per row, the column of the strongest green step (OpenCV's Sobel), averaged.
double BfEdgeColumn(const cv::Mat& rgba, const cv::Rect& area) {
  cv::Mat green, gx;
  cv::extractChannel(rgba(area), green, 1);
  cv::Sobel(green, gx, CV_32F, 1, 0, 3);
  gx = cv::abs(gx);
  double sum = 0;
  for (int y = 0; y < gx.rows; ++y) {
    cv::Point at;
    cv::minMaxLoc(gx.row(y), nullptr, nullptr, nullptr, &at);
    sum += at.x;
  }
  return sum / gx.rows + area.x;
}

TEST_F(MarloEffectBuffingTest,
       SmoothingHalvesNoiseKeepsEdgesAndZeroIsIdentity) {
  cv::Rect skin_area, edge_area;
  const cv::Mat picture = BfNoisyPatch(&skin_area, &edge_area);
  SharedRef<RHITexture2D> frame = Upload(picture);
  const cv::Rect inner(8, 8, 56, kBfSide - 16);  // away from the borders
  const double noise_in = BfNoise(picture, inner);
  const double edge_in = BfEdgeColumn(picture, edge_area);
  for (bool skin : {true, false}) {
    const std::string name = skin ? "skin_buffing" : "surface_buffing";
    SCOPED_TRACE(name);
    SharedRef<BasicBuffingComponent> b = Make(skin);
    b->SetEnabled(true);
    // All strengths 0: the chain skips the step and the frame passes bit
    // for bit.
    auto chain = CreateRef<RenderChainComponent>(engine());
    chain->AddStepWithKey(b, 10);
    const cv::Mat passed = Draw(chain.get(), frame);
    EXPECT_EQ(0, cv::norm(passed, picture, cv::NORM_INF));

    std::vector<cv::Mat> row;
    for (float strength : {0.3f, 0.6f, 1.0f}) {
      SCOPED_TRACE(strength);
      b->SetSmoothIntensity(strength);
      b->SetSharpenIntensity(strength * 0.3f);
      const cv::Mat out = Draw(b.get(), frame);
      const double noise_out = BfNoise(out, inner);
      RecordProperty(name + "_noise_" + std::to_string(strength).substr(0, 3),
                     std::to_string(noise_out));
      if (strength == 1.0f) {
        EXPECT_LE(noise_out, noise_in / 2) << noise_in;
      }
      EXPECT_LE(fabs(BfEdgeColumn(out, edge_area) - edge_in), 1.0);
      // No black pixel anywhere (NaN reads back as black or garbage).
      cv::Mat grey;
      cv::cvtColor(out, grey, cv::COLOR_RGBA2GRAY);
      EXPECT_EQ(0, cv::countNonZero(grey == 0));
      row.push_back(out);
    }
    cv::Mat strip;
    row.insert(row.begin(), picture);
    cv::hconcat(row, strip);
    WriteEffectSnapshot(name,
                        std::vector<uint8_t>(strip.datastart, strip.dataend),
                        strip.cols, strip.rows);
  }
}

}  // namespace
}  // namespace marlo
