// The hair recolour step: its observer, colour and orientation uniforms, the
// softened-mask target, teardown, and the contract on pixels (no hair: the
// frame as it was; hair: the hue moves toward the colour).
#include "marlo/component/hair_recolor_component.h"

#include <stdlib.h>

#include <algorithm>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/algorithm/alg_hair_recolor.h"
#include "marlo/algorithm/alg_result_data.h"
#include "marlo/algorithm/testing/fake_algorithm.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/image.h"
#include "marlo/engine/render_cache.h"
#include "marlo/testing/effect_models.h"
#include "marlo/testing/gl_fixture.h"
#include "marlo/testing/pixel_compare.h"

namespace marlo {
namespace {

using algorithm::AlgEngine;
using algorithm::AlgHairRecolor;
using algorithm::SegmentData;

class MarloGlHairRecolorTest : public MarloGlEngineTest {
 protected:
  void SetUp() override {
    MarloGlEngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    alg_ = CreateRef<AlgEngine>(engine());
    // The component is under test, not the (absent) hair model.
    alg_->IgnoreMissingModelsForTesting();
    alg_->SetBizFactoryForTesting(0,
                                  algorithm::FakeAlgorithm::Maker({0, 0x8007}));
  }
  void TearDown() override {
    alg_ = nullptr;
    MarloGlEngineTest::TearDown();
  }
  size_t Observers() {
    auto hair = alg_->GetAlgorithm(AlgHairRecolor::kBizType);
    return hair ? hair->GetFuncs().size() : 0;
  }
  SharedRef<SegmentData> Mask(int w, int h, uint8_t value) {
    pixels_.assign(static_cast<size_t>(w) * h, value);
    auto r = CreateRef<SegmentData>(engine());
    r->pixels = pixels_.data();
    r->size = r->mask_size = algorithm::AlgSize{w, h, 0};
    return r;
  }
  SharedRef<RHITexture2D> Frame(int side, cv::Vec3b rgb) {
    std::vector<uint8_t> rgba(side * side * 4);
    for (size_t i = 0; i < rgba.size(); i += 4) {
      rgba[i] = rgb[0];
      rgba[i + 1] = rgb[1];
      rgba[i + 2] = rgb[2];
      rgba[i + 3] = 255;
    }
    return engine()->GetDevice()->NewTexture(
        RHITextureDescriptor::Create(kPixelFormatRGBA8888, {side, side, 1}),
        rgba.data());
  }
  // One draw into a target of the component's size; its centre pixel.
  cv::Vec3b DrawCentre(HairRecolorComponent* hair, int side) {
    SharedRef<RHIRenderTarget> out =
        engine()->GetRenderTargetCache()->Acquire({side, side, 1}, "out", 2);
    out->Begin();
    hair->Draw(Mat4::Identity());
    out->End();
    out->Begin();
    const std::vector<uint8_t> px = ReadRgba(side, side);
    out->End();
    engine()->GetRenderResultCache()->ClearResults();
    const uint8_t* c = &px[((side / 2) * side + side / 2) * 4];
    return cv::Vec3b(c[0], c[1], c[2]);
  }

  SharedRef<AlgEngine> alg_;
  std::vector<uint8_t> pixels_;
};

TEST_F(MarloGlHairRecolorTest, ObserverColourUniformsAndTarget) {
  const int level = SetMinLogLevelForTesting(4);
  // A colour set before Init is the one Init sends.
  SharedRef<HairRecolorComponent> hair(new HairRecolorComponent(alg_));
  hair->SetHairColor(0.5f, 0.25f, 1.f);
  ASSERT_TRUE(hair->InitWithContext(engine()));
  EXPECT_EQ(0.25f, HeldFloat(hair.get(), "new_color", 1));
  EXPECT_EQ(1.f / 240.f,
            HeldFloat(hair->GetMaskBlurSprite().get(), "texelWidthOffset"));
  hair->SetHairColor(0.1f, 0.2f, 0.3f);
  EXPECT_EQ(0.3f, HeldFloat(hair.get(), "new_color", 2));

  hair->SetEnabled(true);
  hair->SetEnabled(true);
  EXPECT_EQ(1u, Observers());
  hair->SetEnabled(false);
  EXPECT_EQ(0u, Observers());
  hair->SetEnabled(true);
  EXPECT_EQ(1u, Observers());

  SharedRef<SegmentData> mask = Mask(8, 16, 255);
  mask->output_angle = 90;
  hair->OnSegmentData(mask);
  hair->OnSegmentData(mask);
  EXPECT_EQ(1, mask->InUseCount());
  hair->SetTexture(Frame(24, {120, 80, 60}));
  hair->SetSize({24, 20, 1});
  DrawCentre(hair.get(), 24);
  for (const char* name :
       {"isRotate", "isRotate90", "isFlipAxisX", "isFlipAxisY"}) {
    EXPECT_EQ(1.f, HeldFloat(hair.get(), name)) << name;
  }
  EXPECT_EQ(0.f, HeldFloat(hair.get(), "isRotate270"));
  // The softened mask has the component's size, not the mask's.
  ASSERT_TRUE(hair->GetTexture(1));
  EXPECT_EQ(24, hair->GetTexture(1)->GetSize().width);
  EXPECT_EQ(20, hair->GetTexture(1)->GetSize().height);
  EXPECT_TRUE(hair->GetTexture(2));

  hair = nullptr;
  EXPECT_EQ(0u, Observers());
  EXPECT_EQ(0, mask->InUseCount());
  EXPECT_EQ(1, log_->Count(4, "~HairRecolorComponent destroy"));
  SetMinLogLevelForTesting(level);
}

TEST_F(MarloGlHairRecolorTest, NoHairKeepsTheFrameHairTakesTheHue) {
  constexpr int kSide = 32;
  const cv::Vec3b kGrey(110, 100, 90);
  auto hair = CreateRef<HairRecolorComponent>(engine(), alg_);
  hair->SetHairColor(0.9f, 0.1f, 0.1f);
  hair->SetEnabled(true);
  hair->SetTexture(Frame(kSide, kGrey));
  hair->SetSize({kSide, kSide, 1});

  hair->OnSegmentData(Mask(kSide, kSide, 0));
  const cv::Vec3b none = DrawCentre(hair.get(), kSide);
  for (int c = 0; c < 3; ++c)
    EXPECT_NEAR(kGrey[c], none[c], 1) << c;

  hair->OnSegmentData(Mask(kSide, kSide, 255));
  const cv::Vec3b tinted = DrawCentre(hair.get(), kSide);
  cv::Mat hsv;
  cv::cvtColor(
      cv::Mat(1, 1, CV_8UC3, cv::Scalar(tinted[0], tinted[1], tinted[2])), hsv,
      cv::COLOR_RGB2HSV);
  const cv::Vec3b h = hsv.at<cv::Vec3b>(0, 0);
  // Red's hue is 0 (180 on OpenCV's half-degree scale); the grey was 15.
  EXPECT_TRUE(h[0] < 8 || h[0] > 172) << int(h[0]);
  EXPECT_GT(h[1], 100) << "saturation";
}

}  // namespace
}  // namespace marlo

namespace marlo {
namespace {

// A shaped hair mask on a portrait-like frame (a grey-brown head under a
// darker crown): only the pixels the mask marks as hair change, and they
// take the colour's hue; the rest of the frame is left as it was. The mask
// is asymmetric (a band over the top of the head and a lock down the left
// side), so a turned or mirrored mask shows as tinted pixels outside it.
TEST_F(MarloGlHairRecolorTest, ShapedMaskTintsOnlyTheHair) {
  constexpr int kSide = 64;
  // Rows count up from the bottom of the picture, as GL stores them.
  auto hair_at = [](int x, int y) { return y >= 44 || (x < 12 && y >= 20); };
  const cv::Vec3b kCrown(70, 55, 45), kSkin(200, 160, 130);
  std::vector<uint8_t> rgba(kSide * kSide * 4);
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      const cv::Vec3b c = y >= 40 ? kCrown : kSkin;
      uint8_t* p = &rgba[(y * kSide + x) * 4];
      p[0] = c[0];
      p[1] = c[1];
      p[2] = c[2];
      p[3] = 255;
    }
  }
  auto hair = CreateRef<HairRecolorComponent>(engine(), alg_);
  hair->SetHairColor(0.2f, 0.3f, 0.95f);
  hair->SetEnabled(true);
  hair->SetTexture(engine()->GetDevice()->NewTexture(
      RHITextureDescriptor::Create(kPixelFormatRGBA8888, {kSide, kSide, 1}),
      rgba.data()));
  hair->SetSize({kSide, kSide, 1});
  pixels_.resize(kSide * kSide);
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x)
      pixels_[y * kSide + x] = hair_at(x, y) ? 255 : 0;
  }
  auto mask = CreateRef<SegmentData>(engine());
  mask->pixels = pixels_.data();
  mask->size = mask->mask_size = algorithm::AlgSize{kSide, kSide, 0};
  hair->OnSegmentData(mask);

  SharedRef<RHIRenderTarget> out =
      engine()->GetRenderTargetCache()->Acquire({kSide, kSide, 1}, "out", 2);
  out->Begin();
  hair->Draw(Mat4::Identity());
  out->End();
  out->Begin();
  const std::vector<uint8_t> px = ReadRgba(kSide, kSide);
  out->End();
  WriteEffectSnapshot("hair_recolor_shaped_mask", px, kSide, kSide);

  // Away from the mask's edges (the mask is softened before use), in the
  // texture's own row order.
  struct Probe {
    int x, y;
  } const kProbes[] = {{30, 57}, {58, 53}, {4, 29},  {40, 33},
                       {58, 7},  {4, 5},   {30, 13}, {22, 27}};
  for (const Probe& p : kProbes) {
    SCOPED_TRACE(std::to_string(p.x) + "," + std::to_string(p.y));
    const uint8_t* c = &px[(p.y * kSide + p.x) * 4];
    const uint8_t* in = &rgba[(p.y * kSide + p.x) * 4];
    if (!hair_at(p.x, p.y)) {
      for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(in[k], c[k], 1) << k;
      continue;
    }
    auto hue = [](const uint8_t* rgb) {
      cv::Mat hsv;
      cv::cvtColor(cv::Mat(1, 1, CV_8UC3, cv::Scalar(rgb[0], rgb[1], rgb[2])),
                   hsv, cv::COLOR_RGB2HSV);
      return static_cast<int>(hsv.at<cv::Vec3b>(0, 0)[0]);
    };
    // On OpenCV's half-degree circle the colour's hue is about 116; the
    // crown and the skin sit near 10. The tinted hue is at most a third of
    // the input's distance from it.
    auto distance = [](int a, int b) {
      const int d = std::abs(a - b) % 180;
      return std::min(d, 180 - d);
    };
    constexpr int kColourHue = 116;
    EXPECT_LE(distance(hue(c), kColourHue) * 3, distance(hue(in), kColourHue))
        << hue(c) << " from " << hue(in);
  }
}

}  // namespace
}  // namespace marlo
