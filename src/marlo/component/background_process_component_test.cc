// The person-mask consumers: observer registration, the held record's
// in-use count, the mask's orientation uniforms, the blur size, the segment
// mask's shader swap and opacity, and the composited pixels.
#include "marlo/component/background_process_component.h"

#include <math.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "marlo/algorithm/alg_ai_segment.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/algorithm/alg_result_data.h"
#include "marlo/algorithm/testing/air_segment_double.h"
#include "marlo/component/blur_components.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/image.h"
#include "marlo/engine/node.h"
#include "marlo/engine/render_cache.h"
#include "marlo/testing/draw_log.h"
#include "marlo/testing/effect_models.h"
#include "marlo/testing/gl_fixture.h"
#include "marlo/testing/pixel_compare.h"

namespace marlo {
namespace {

using algorithm::AlgAISegment;
using algorithm::AlgEngine;
using algorithm::SegmentData;

// Stands for the image sticker: only its type name matters here. In a
// namespace of its own, so that a unity batch that also includes the real
// one finds no two of that name.
namespace stand_in {
class ImageComponent : public SpriteComponent {
  MARLO_COMPONENT_TYPE(ImageComponent, SpriteComponent)
};
}  // namespace stand_in

class MarloGlSegmentTest : public MarloGlEngineTest {
 protected:
  void SetUp() override {
    MarloGlEngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    algorithm::AirSegmentDouble::Reset();
    alg_ = CreateRef<AlgEngine>(engine());
    alg_->SetBizFactoryForTesting(
        AlgAISegment::kBizType,
        [](AlgEngine* e) -> std::shared_ptr<algorithm::AlgBizBase> {
          return std::make_shared<AlgAISegment>(
              e, algorithm::AirSegmentDouble::Api());
        });
  }
  void TearDown() override {
    alg_ = nullptr;
    MarloGlEngineTest::TearDown();
  }
  size_t Observers() {
    auto seg = alg_->GetAlgorithm(AlgAISegment::kBizType);
    return seg ? seg->GetFuncs().size() : 0;
  }
  // A w × h mask record: 255 where `person` holds.
  SharedRef<SegmentData> Mask(int w,
                              int h,
                              bool (*person)(int, int, int, int)) {
    pixels_.resize(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x)
        pixels_[y * w + x] = person(x, y, w, h) ? 255 : 0;
    }
    auto r = CreateRef<SegmentData>(engine());
    r->pixels = pixels_.data();
    r->size = r->mask_size = algorithm::AlgSize{w, h, 0};
    return r;
  }
  SharedRef<RHITexture2D> Solid(int side, uint8_t r, uint8_t g, uint8_t b) {
    std::vector<uint8_t> rgba(side * side * 4);
    for (size_t i = 0; i < rgba.size(); i += 4) {
      rgba[i] = r;
      rgba[i + 1] = g;
      rgba[i + 2] = b;
      rgba[i + 3] = 255;
    }
    return engine()->GetDevice()->NewTexture(
        RHITextureDescriptor::Create(kPixelFormatRGBA8888, {side, side, 1}),
        rgba.data());
  }

  SharedRef<AlgEngine> alg_;
  std::vector<uint8_t> pixels_;
};

TEST_F(MarloGlSegmentTest, OrientationUniformsFollowAngleFlipAndUpsideDown) {
  struct Case {
    int angle, flip;
    bool upside_down;
    float rotate, r90, r270, up, fx, fy;
  } const kCases[] = {
      {0, 0, false, 0, 0, 0, 0, 0, 0},   {0, 1, false, 0, 0, 0, 0, 1, 0},
      {0, 2, true, 0, 0, 0, 1, 0, 1},    {0, 3, false, 0, 0, 0, 0, 1, 1},
      {90, 0, false, 1, 1, 0, 0, 1, 1},  {270, 2, false, 1, 0, 1, 0, 1, 1},
      {180, 0, true, 0, 0, 0, 1, 0, 1},  {180, 1, false, 0, 0, 0, 0, 1, 0},
      {180, 2, false, 0, 0, 0, 0, 0, 0}, {180, 3, false, 0, 0, 0, 0, 1, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.angle) + " flip " + std::to_string(c.flip));
    auto sprite = CreateRef<SpriteComponent>(engine());
    auto r = CreateRef<SegmentData>(engine());
    r->output_angle = c.angle;
    r->flip_axis = c.flip;
    r->upside_down = c.upside_down;
    SetMaskOrientationUniforms(sprite.get(), *r);
    EXPECT_EQ(c.rotate, HeldFloat(sprite.get(), "isRotate"));
    EXPECT_EQ(c.r90, HeldFloat(sprite.get(), "isRotate90"));
    EXPECT_EQ(c.r270, HeldFloat(sprite.get(), "isRotate270"));
    EXPECT_EQ(c.up, HeldFloat(sprite.get(), "isUpsideDown"));
    EXPECT_EQ(c.fx, HeldFloat(sprite.get(), "isFlipAxisX"));
    EXPECT_EQ(c.fy, HeldFloat(sprite.get(), "isFlipAxisY"));
  }
}

TEST(BackgroundBlurSizeTest, TwelfthOfTheSpriteAtLeastOne) {
  struct Case {
    int w, h, bw, bh;
  } const kCases[] = {
      {100, 50, 8, 4}, {720, 1280, 60, 106}, {11, 30, 1, 2}, {0, 5, 1, 1}};
  for (const Case& c : kCases) {
    const SSize s = BackgroundProcessComponent::BlurSize({c.w, c.h, 1});
    EXPECT_EQ(c.bw, s.width) << c.w;
    EXPECT_EQ(c.bh, s.height) << c.h;
  }
}

TEST_F(MarloGlSegmentTest, BackgroundObserverRecordAndPasses) {
  const int level = SetMinLogLevelForTesting(4);
  auto bg = CreateRef<BackgroundProcessComponent>(engine(), alg_);
  ASSERT_TRUE(bg);
  EXPECT_FALSE(bg->GetEnabledFlag());
  bg->SetEnabled(true);
  bg->SetEnabled(true);
  EXPECT_EQ(1u, Observers());
  ASSERT_TRUE(bg->GetBlurComponent());
  bg->SetSize({100, 50, 1});
  bg->OnSizeChanged(bg->GetSize());
  EXPECT_EQ(8, bg->GetBlurComponent()->GetSize().width);
  EXPECT_EQ(4, bg->GetBlurComponent()->GetSize().height);

  // Enabled only with a record; the same record twice counts once.
  EXPECT_FALSE(bg->IsEnabled());
  SharedRef<SegmentData> mask = Mask(16, 16, algorithm::AirSegmentDouble::InL);
  bg->OnSegmentData(mask);
  bg->OnSegmentData(mask);
  EXPECT_EQ(1, mask->InUseCount());
  EXPECT_TRUE(bg->IsEnabled());

  bg->SetTexture(Solid(24, 200, 0, 0));
  bg->SetSize({24, 24, 1});
  bg->OnSizeChanged(bg->GetSize());
  struct Case {
    int type;
    size_t draws;  // blur passes (two draws each) and the composite
  } const kCases[] = {{0, 9}, {1, 1}, {2, 1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.type);
    bg->SetBackgroundProcessType(c.type);
    EXPECT_EQ(c.type, HeldInt(bg.get(), "backgroundProcessType"));
    DrawLog draws;
    SharedRef<RHIRenderTarget> out =
        engine()->GetRenderTargetCache()->Acquire({24, 24, 1}, "out", 2);
    out->Begin();
    bg->Draw(Mat4::Identity());
    out->End();
    EXPECT_EQ(c.draws, draws.size());
  }

  bg->SetEnabled(false);
  EXPECT_EQ(0u, Observers());
  EXPECT_EQ(0, mask->InUseCount());
  bg->SetEnabled(true);
  bg = nullptr;
  EXPECT_EQ(0u, Observers());
  EXPECT_EQ(1, log_->Count(4, "~BackgroundProcessComponent destroy"));
  SetMinLogLevelForTesting(level);
}

TEST_F(MarloGlSegmentTest, SegmentMaskSwapsShaderAndSetsAlpha) {
  struct Case {
    const char* name;
    bool with_image;
    bool result_first;
  } const kCases[] = {{"plain sprite", false, true},
                      {"image sticker", true, true},
                      {"off before any result", false, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto parent = Node::Create(engine());
    auto node = Node::Create(engine());
    parent->AddChild(node);
    parent->SetOpacity(128);
    node->SetOpacity(255);
    SharedRef<SpriteComponent> sprite =
        c.with_image ? SharedRef<SpriteComponent>(
                           CreateRef<stand_in::ImageComponent>(engine()))
                     : CreateRef<SpriteComponent>(engine());
    node->AddComponent(sprite);
    SharedRef<RHIRenderPipelineDesc> before = sprite->GetPipelineDesc();
    auto mask = CreateRef<SegmentMaskComponent>(engine(), alg_);
    ASSERT_TRUE(mask);
    node->AddComponent(mask);
    EXPECT_TRUE(mask->GetEnabledFlag());
    EXPECT_EQ(1u, Observers());

    mask->Update();
    EXPECT_FALSE(node->IsVisible());  // hidden until the first mask
    EXPECT_EQ(before.get(), sprite->GetPipelineDesc().get());
    SharedRef<SegmentData> m = Mask(8, 8, algorithm::AirSegmentDouble::InL);
    if (c.result_first) {
      mask->OnSegmentData(m);
      mask->Update();
      EXPECT_TRUE(node->IsVisible());
      EXPECT_TRUE(mask->IsShaderApplied());
      EXPECT_NE(before.get(), sprite->GetPipelineDesc().get());
      EXPECT_TRUE(sprite->GetTexture(1));
      if (c.with_image) {
        EXPECT_FALSE(HeldFloat(sprite.get(), "u_alpha"));
      } else {
        EXPECT_NEAR(128.f / 255.f, *HeldFloat(sprite.get(), "u_alpha"), 1e-4);
      }
    }
    mask->SetEnabled(false);
    EXPECT_EQ(0u, Observers());
    EXPECT_EQ(before.get(), sprite->GetPipelineDesc().get());
    EXPECT_FALSE(sprite->GetTexture(1));
    EXPECT_EQ(0, m->InUseCount());
  }
}

// The composite with a background picture at unit 1: the frame where the
// mask holds the person, the picture elsewhere.
TEST_F(MarloGlSegmentTest, BackgroundPictureShowsOutsideThePerson) {
  constexpr int kSide = 64;
  auto bg = CreateRef<BackgroundProcessComponent>(engine(), alg_);
  bg->SetEnabled(true);
  bg->SetBackgroundProcessType(1);
  bg->SetTexture(Solid(kSide, 220, 30, 30));
  bg->SetTextureAt(Solid(kSide, 20, 40, 210), 1);
  bg->SetSize({kSide, kSide, 1});
  bg->OnSegmentData(Mask(kSide, kSide, algorithm::AirSegmentDouble::InL));
  SharedRef<RHIRenderTarget> out =
      engine()->GetRenderTargetCache()->Acquire({kSide, kSide, 1}, "out", 2);
  out->Begin();
  bg->Draw(Mat4::Identity());
  out->End();
  out->Begin();
  const std::vector<uint8_t> px = ReadRgba(kSide, kSide);
  out->End();
  WriteEffectSnapshot("segment_background_picture", px, kSide, kSide);
  // Sample away from the mask's edges, in the texture's own row order.
  struct Probe {
    int x, y;
  } const kProbes[] = {{4, 4}, {4, 60}, {40, 60}, {40, 20}, {60, 4}};
  for (const Probe& p : kProbes) {
    SCOPED_TRACE(std::to_string(p.x) + "," + std::to_string(p.y));
    const uint8_t* c = &px[(p.y * kSide + p.x) * 4];
    const bool person =
        algorithm::AirSegmentDouble::InL(p.x, p.y, kSide, kSide);
    EXPECT_NEAR(person ? 220 : 20, c[0], 2);
    EXPECT_NEAR(person ? 30 : 210, c[2], 2);
  }
}

// The person mask under every output angle and flip: the composite at each
// corner shows the frame exactly where the L mask, turned and mirrored as
// the orientation uniforms say, holds the person. A sideways output reads
// the mask transposed; a flip about X or Y mirrors that axis, and the
// upside-down mark mirrors Y once more.
TEST_F(MarloGlSegmentTest, MaskFollowsEveryAngleAndFlip) {
  constexpr int kSide = 64;
  auto bg = CreateRef<BackgroundProcessComponent>(engine(), alg_);
  bg->SetEnabled(true);
  bg->SetBackgroundProcessType(1);
  bg->SetTexture(Solid(kSide, 220, 30, 30));
  bg->SetTextureAt(Solid(kSide, 20, 40, 210), 1);
  bg->SetSize({kSide, kSide, 1});
  SharedRef<RHIRenderTarget> out =
      engine()->GetRenderTargetCache()->Acquire({kSide, kSide, 1}, "out", 2);
  struct Probe {
    int x, y;
  } const kProbes[] = {{6, 6}, {57, 6}, {6, 57}, {57, 57}, {30, 40}};
  for (int angle : {0, 90, 180, 270}) {
    for (int flip = 0; flip < 4; ++flip) {
      SCOPED_TRACE(std::to_string(angle) + " flip " + std::to_string(flip));
      SharedRef<SegmentData> mask =
          Mask(kSide, kSide, algorithm::AirSegmentDouble::InL);
      mask->output_angle = angle;
      mask->flip_axis = flip;
      bg->OnSegmentData(mask);
      out->Begin();
      bg->Draw(Mat4::Identity());
      out->End();
      out->Begin();
      const std::vector<uint8_t> px = ReadRgba(kSide, kSide);
      out->End();
      const bool sideways = angle == 90 || angle == 270;
      const bool mirror_x = sideways || (flip & 1);
      const bool mirror_y = sideways || (angle == 180 && flip == 0) ||
                            (angle != 180 && (flip & 2));
      for (const Probe& p : kProbes) {
        int mx = sideways ? p.y : p.x, my = sideways ? p.x : p.y;
        mx = mirror_x ? kSide - 1 - mx : mx;
        my = mirror_y ? kSide - 1 - my : my;
        const bool person =
            algorithm::AirSegmentDouble::InL(mx, my, kSide, kSide);
        const uint8_t* c = &px[(p.y * kSide + p.x) * 4];
        EXPECT_NEAR(person ? 220 : 20, c[0], 2) << p.x << "," << p.y;
        EXPECT_NEAR(person ? 30 : 210, c[2], 2) << p.x << "," << p.y;
      }
    }
  }
}

// Type 0 puts the frame, blurred at a twelfth of its size, behind the
// person. The model: bilinear scaling down (cv::resize samples the same
// points as the GL pass), four passes of the separable nine-tap Gaussian,
// each rounded to 8 bits as its target stores it, and bilinear scaling back
// up. Compared away from the mask's edge.
TEST_F(MarloGlSegmentTest, BlurredBackgroundMatchesAnOpenCvModel) {
  constexpr int kSide = 240;
  // Two soft bumps, flat towards the borders: where the blur's taps run off
  // the frame, the clamped full-size frame and the scaled-down model agree.
  auto bump = [](int x, int y, int cx, int cy, double sigma) {
    const double dx = x - cx, dy = y - cy;
    return exp(-(dx * dx + dy * dy) / (2 * sigma * sigma));
  };
  cv::Mat picture(kSide, kSide, CV_8UC4);
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      picture.at<cv::Vec4b>(y, x) = cv::Vec4b(
          cv::saturate_cast<uint8_t>(60 + 150 * bump(x, y, 150, 90, 22)),
          cv::saturate_cast<uint8_t>(200 - 120 * bump(x, y, 110, 150, 18)), 120,
          255);
    }
  }
  auto bg = CreateRef<BackgroundProcessComponent>(engine(), alg_);
  bg->SetEnabled(true);
  bg->SetBackgroundProcessType(0);
  bg->SetSize({kSide, kSide, 1});
  bg->OnSizeChanged(bg->GetSize());
  bg->SetTexture(engine()->GetDevice()->NewTexture(
      RHITextureDescriptor::Create(kPixelFormatRGBA8888, {kSide, kSide, 1}),
      picture.data));
  bg->OnSegmentData(Mask(kSide, kSide, algorithm::AirSegmentDouble::InL));
  SharedRef<RHIRenderTarget> out =
      engine()->GetRenderTargetCache()->Acquire({kSide, kSide, 1}, "out", 2);
  out->Begin();
  bg->Draw(Mat4::Identity());
  out->End();
  out->Begin();
  const std::vector<uint8_t> px = ReadRgba(kSide, kSide);
  out->End();
  WriteEffectSnapshot("segment_background_blurred", px, kSide, kSide);

  const SSize small = BackgroundProcessComponent::BlurSize({kSide, kSide, 1});
  cv::Mat blurred;
  cv::resize(picture, blurred, cv::Size(small.width, small.height), 0, 0,
             cv::INTER_LINEAR);
  std::vector<std::pair<double, double>> taps;
  const double kGauss[] = {0.20416369, 0.18017382, 0.12383154, 0.06628225,
                           0.02763055};
  for (int k = -4; k <= 4; ++k)
    taps.push_back({k, kGauss[abs(k)]});
  std::vector<EffectPass> passes;
  for (int i = 0; i < 4; ++i) {
    passes.push_back({TapKernel(taps), true});
    passes.push_back({TapKernel(taps), false});
  }
  blurred = ApplyPasses(blurred, passes);
  cv::Mat back;
  cv::resize(blurred, back, cv::Size(kSide, kSide), 0, 0, cv::INTER_LINEAR);

  int worst = 0, compared = 0;
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      // Skip pixels within 2 of the mask's edge: the mask is sampled there.
      bool near_edge = false;
      const bool person = algorithm::AirSegmentDouble::InL(x, y, kSide, kSide);
      for (int dy = -2; dy <= 2 && !near_edge; ++dy) {
        for (int dx = -2; dx <= 2 && !near_edge; ++dx) {
          const int qx = std::clamp(x + dx, 0, kSide - 1);
          const int qy = std::clamp(y + dy, 0, kSide - 1);
          near_edge =
              algorithm::AirSegmentDouble::InL(qx, qy, kSide, kSide) != person;
        }
      }
      if (near_edge)
        continue;
      const cv::Vec4b want =
          person ? picture.at<cv::Vec4b>(y, x) : back.at<cv::Vec4b>(y, x);
      for (int c = 0; c < 3; ++c) {
        worst =
            std::max(worst, std::abs(px[(y * kSide + x) * 4 + c] - want[c]));
      }
      ++compared;
    }
  }
  EXPECT_GT(compared, kSide * kSide / 2);
  EXPECT_LE(worst, 3);
  // The bump's top is behind the person's background: blurred away.
  EXPECT_GT(
      std::abs(picture.at<cv::Vec4b>(90, 150)[0] - px[(90 * kSide + 150) * 4]),
      40);
}

}  // namespace
}  // namespace marlo
