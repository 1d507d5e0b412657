// Layered and eyeball makeup: the merge type, which image of each layer a
// frame composes, the eye pass's bindings, and the eyeball's mask pass.
#include "marlo/component/makeup_gif_component.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "marlo/algorithm/alg_result_data.h"
#include "marlo/component/testing/makeup_kit.h"
#include "marlo/engine/render_cache.h"
#include "marlo/rhi/gl_render.h"
#include "marlo/testing/draw_log.h"
#include "marlo/testing/gl_fixture.h"

namespace marlo {
namespace {

using makeup_kit::MakeupTempDir;

// Keeps the written PNGs in a folder owned by the fixture, and offers lookups that turn a texture
// or a recorded draw into GL handles, so the tests can compare what a pass bound with what a layer
// holds.
class MarloGlMakeupGifTest : public MarloGlEngineTest {
 protected:
  // `count` PNGs of distinct colours under the temporary folder.
  std::vector<std::string> Images(const std::string& name, int count) {
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) {
      paths.push_back(dir_.path() + "/" + name + std::to_string(i) + ".png");
      // The step of 40 in one channel separates the images: five of them get 0, 40, 80, 120 and
      // 160.
      makeup_kit::WriteSolidPng(paths.back(), 4, 4, 40 * i, 100, 200, 255);
    }
    return paths;
  }
  // A null reference gives 0, so an absent texture can be compared without a crash. The cast
  // relies on the engine running on the GL device.
  static uint32_t Id(const SharedRef<RHITexture2D>& t) {
    return t ? static_cast<GLTexture2D*>(t.get())->GetTextureId() : 0;
  }
  // The pointer goes into the record's own texture list, so it is good only while that record
  // lives. A unit the draw did not bind gives nullptr.
  static const GLDrawRecord::Texture* Unit(const GLDrawRecord& d, int unit) {
    for (const auto& t : d.textures) {
      if (t.unit == unit)
        return &t;
    }
    return nullptr;
  }

  MakeupTempDir dir_;
};

TEST_F(MarloGlMakeupGifTest, MergeTypeFollowsTheFirstVisibleLayer) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> layers;  // (layer, blend) with alpha 1
    int merge;
  } const kCases[] = {
      {"no visible layer", {}, 0},
      {"multiply", {{3, 3}}, 1},
      {"lab mix", {{5, 31}}, 0},
      {"overlay", {{7, 12}}, 2},
      {"first in index order wins", {{3, 3}, {1, 31}}, 0},
  };
  for (const Case& c : kCases) {
    SharedRef<MakeupGifComponent> gif = MakeupGifComponent::Create(engine());
    // Layer 3 starts with an image but alpha 0, so in the first case an invisible layer exists and
    // must not decide the type. Cases that name layer 3 replace both its images and its alpha.
    gif->SetLayerImages(3, 20, 15, Images("m", 1));
    gif->SetLayerAlpha(3, 0.f);
    // Layers are set in the order listed. The last case sets layer 3 before layer 1 and expects 0,
    // the result of blend 31; had the order of the calls counted, blend 3 would have given 1.
    for (const auto& [layer, blend] : c.layers) {
      gif->SetLayerImages(layer, 20, blend, Images("l", 1));
      gif->SetLayerAlpha(layer, 1.f);
    }
    EXPECT_EQ(c.merge, gif->GetMergeType()) << c.name;
  }
}

TEST_F(MarloGlMakeupGifTest, FramesPastALayersEndUseItsFirstImage) {
  SharedRef<MakeupGifComponent> gif = MakeupGifComponent::Create(engine());
  // With three images against five, the frame count must follow the longer layer, and frames 3 and
  // 4 lie past the end of the shorter one.
  gif->SetLayerImages(3, 20, 3, Images("mouth", 3));
  gif->SetLayerImages(5, 20, 3, Images("brow", 5));
  gif->SetLayerAlpha(3, 0.8f);
  gif->SetLayerAlpha(5, 0.6f);
  EXPECT_TRUE(gif->HasImages());
  EXPECT_EQ(5, gif->GetFrameCount());
  // Layers outside 0..10 are not there.
  gif->SetLayerImages(11, 20, 3, Images("x", 9));
  // Nine images would raise the frame count from 5 to 9 if either index were accepted.
  gif->SetLayerImages(-1, 20, 3, Images("x", 9));
  gif->SetLayerAlpha(11, 1.f);
  gif->ClearLayer(11);
  EXPECT_EQ(nullptr, gif->GetLayer(11));
  EXPECT_EQ(5, gif->GetFrameCount());

  std::vector<uint32_t> mouth_unit0;
  for (int f = 0; f < 5; ++f) {
    gif->SetFrame(f);
    // A fresh log per frame makes draws[0] the pass of this frame.
    DrawLog draws;
    gif->UpdateTexture();
    ASSERT_EQ(1u, draws.size()) << f;  // no eye layer: the full pass only
    EXPECT_NE(nullptr, draws.Uniform(0, "mouth_alpha"));
    mouth_unit0.push_back(Unit(draws[0], 0)->handle);
    // The brow layer has all five.
    EXPECT_EQ(Id(gif->GetLayer(5)->textures[f]), Unit(draws[0], 1)->handle);
  }
  const std::vector<SharedRef<RHITexture2D>>& mouth =
      gif->GetLayer(3)->textures;
  // Frame 4 tells the rule apart from looping: 4 % 3 would pick image 1, while the expected handle
  // is that of image 0.
  EXPECT_EQ((std::vector<uint32_t>{Id(mouth[0]), Id(mouth[1]), Id(mouth[2]),
                                   Id(mouth[0]), Id(mouth[0])}),
            mouth_unit0);
  // One composition for each of the five frames set above.
  EXPECT_EQ(5, gif->ComposeCountForTesting());
  // The same frame again composes nothing; an alpha step above 0.01 does.
  gif->UpdateTexture();
  // From 0.8 to 0.805 is a step of 0.005, below the threshold, so the count must stay at 5.
  gif->SetLayerAlpha(3, 0.805f);
  gif->UpdateTexture();
  EXPECT_EQ(5, gif->ComposeCountForTesting());
  // Now the step is about 0.1, which has to cause one more composition even though the frame is
  // unchanged.
  gif->SetLayerAlpha(3, 0.9f);
  gif->UpdateTexture();
  EXPECT_EQ(6, gif->ComposeCountForTesting());
}

TEST_F(MarloGlMakeupGifTest, EyelinerWithoutShadowLeadsTheEyePass) {
  SharedRef<MakeupGifComponent> gif = MakeupGifComponent::Create(engine());
  gif->SetLayerImages(8, 20, 5, Images("liner", 1));
  gif->SetLayerAlpha(8, 0.7f);
  DrawLog draws;
  gif->UpdateTexture();
  ASSERT_EQ(2u, draws.size());  // eye pass, then the full pass
  const SharedRef<RHITexture2D>& liner = gif->GetLayer(8)->textures[0];
  // With no shadow layer the liner fills unit 0 as well as its own unit 1. The shadow alpha of 0
  // and the liner alpha of 0.7 below show which role carries the weight.
  EXPECT_EQ(Id(liner), Unit(draws[0], 0)->handle);
  EXPECT_EQ(Id(liner), Unit(draws[0], 1)->handle);
  EXPECT_TRUE(draws.Uniform(0, "shadow_alpha")
                  ->Equals(UniformValue::FromFloat("shadow_alpha", 0.f)));
  EXPECT_TRUE(draws.Uniform(0, "liner_alpha")
                  ->Equals(UniformValue::FromFloat("liner_alpha", 0.7f)));
  EXPECT_TRUE(draws.Uniform(0, "lash_alpha")
                  ->Equals(UniformValue::FromFloat("lash_alpha", 0.f)));
  // The full pass starts from the eye result, at eye_alpha 1.
  EXPECT_EQ(draws[0].target_texture, Unit(draws[1], 0)->handle);
  EXPECT_TRUE(draws.Uniform(1, "eye_alpha")
                  ->Equals(UniformValue::FromFloat("eye_alpha", 1.f)));
  EXPECT_EQ(gif->GetTexture(0).get() != nullptr, true);
  // The texture handed out is the target of the second draw, not the eye pass's intermediate
  // result.
  EXPECT_EQ(draws[1].target_texture, Id(gif->GetTexture(0)));
}

TEST_F(MarloGlMakeupGifTest, EyeballMasksOnlyWithMaskInformation) {
  SharedRef<MakeupEyeballComponent> eye =
      MakeupEyeballComponent::Create(engine());
  eye->SetFrames(Images("lens", 1));
  SharedRef<RHIRenderTarget> out =
      engine()->GetDevice()->NewRenderTarget({32, 32, 1}, 2);
  SharedRef<algorithm::Face3dData> data =
      makeup_kit::MakeFaceMesh(engine(), {{0, 0, 32, 32}}, 32, 32);
  // The round without a mask comes first, so the pass count of 0 is read before any mask pass has
  // run on this component.
  for (bool with_mask : {false, true}) {
    SCOPED_TRACE(with_mask);
    // The mask information stores a bare pointer to these bytes, so the buffer must outlive the
    // draw below. 16 * 8 is one byte per mask pixel.
    std::vector<uint8_t> pixels(16 * 8, 255);
    SharedRef<algorithm::Face3dMaskInfo> mask;
    if (with_mask) {
      mask = CreateRef<algorithm::Face3dMaskInfo>(engine());
      mask->pixels = pixels.data();
      mask->size = algorithm::AlgSize{16, 8, 0};
      mask->iris_low = 51;
      mask->iris_high = 102;
    }
    // The same face data serves both rounds; a null mask here is what makes the component skip the
    // mask pass.
    data->mask_info = mask;
    DrawLog draws;
    out->Begin();
    eye->DrawWithFaceData(data.get(), 0.6f);
    out->End();
    EXPECT_FLOAT_EQ(0.6f, eye->GetAlpha());
    EXPECT_EQ(with_mask ? 1 : 0, eye->MaskPassCountForTesting());
    // Artwork pass, (mask pass,) compose.
    ASSERT_EQ(with_mask ? 3u : 2u, draws.size());
    // Composing is the last draw in both rounds, so it is found from the end: index 1 without a
    // mask, index 2 with one.
    const GLDrawRecord& compose = draws[draws.size() - 1];
    EXPECT_NE(std::string::npos,
              compose.fragment_shader.find("Makeup_eyeball"));
    EXPECT_TRUE(draws.Uniform(draws.size() - 1, "u_alpha")
                    ->Equals(UniformValue::FromFloat("u_alpha", 0.6f)));
    if (with_mask) {
      const GLDrawRecord& blur = draws[1];
      EXPECT_NE(std::string::npos,
                blur.fragment_shader.find("Makeup_maskBlur"));
      // The offset is 1 / 720. It does not follow the mask's width, which would give 1 / 16 =
      // 0.0625.
      EXPECT_TRUE(draws.Uniform(1, "texelWidthOffset")
                      ->Equals(UniformValue::FromFloat("texelWidthOffset",
                                                       0.0013888889f)));
      EXPECT_EQ(1,
                engine()->GetRenderTargetCache()->CountWithTag("eyeball-mask"));
      // The blurred mask reaches the compose pass as the texture of unit 2.
      EXPECT_EQ(blur.target_texture, Unit(compose, 2)->handle);
      // iris_low arrives scaled from bytes to the unit range: 51 / 255 = 0.2.
      EXPECT_TRUE(
          draws.Uniform(2, "mask_color_begin")
              ->Equals(UniformValue::FromFloat("mask_color_begin", 0.2f)));
    }
  }
}

}  // namespace
}  // namespace marlo
