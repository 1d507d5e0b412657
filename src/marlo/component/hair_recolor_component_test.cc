// The hair recolour step: its observer, colour and orientation uniforms, the
// softened-mask target, teardown, and the contract on pixels (no hair: the
// frame as it was; hair: the hue moves toward the colour).
#include "marlo/component/hair_recolor_component.h"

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
