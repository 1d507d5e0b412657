// The engine core's segmentation settings: beauty type 7 and its step, the
// background picture behind the person (and its removal), the settings that
// reach the algorithm and the component, and the I420 background target
// following the picture's size.
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "marlo/algorithm/alg_ai_segment.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/component/background_process_component.h"
#include "marlo/component/hair_recolor_component.h"
#include "marlo/component/render_chain_component.h"
#include "marlo/component/render_to_component.h"
#include "marlo/engine/beauty_media_engine.h"
#include "marlo/engine/biz_stat_helper.h"
#include "marlo/engine/common.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/fileutil.h"
#include "marlo/engine/node.h"
#include "marlo/testing/gl_fixture.h"

namespace marlo {
namespace {

class MarloGlSegmentSettingsTest : public MarloGlTest {
 protected:
  void SetUp() override {
    MarloGlTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    fx_ = new BeautyMediaEngine(/*with_worker_thread=*/false);
    fx_->GetContextEngine()->GetFileUtil()->SetDefaultRoot(
        TAVO_MARLO_RESOURCES);
    ASSERT_EQ(1, fx_->Init(false));
    fx_->InitBasicNode();
    // The settings are under test, not the (absent) segmentation model.
    fx_->GetAlgEngine()->IgnoreMissingModelsForTesting();
    fx_->SetStatEnabled(true);
    RecordingBizStatSink::Shared()->ClearRecords();
  }
  void TearDown() override {
    delete fx_;
    fx_ = nullptr;
    MarloGlTest::TearDown();
  }
  int StepsAt(int key) {
    int n = 0;
    for (const auto& step : fx_->GetRenderChain()->GetSteps())
      n += step->GetStepKey() == key;
    return n;
  }
  algorithm::AlgAISegment* Segmentation() {
    return static_cast<algorithm::AlgAISegment*>(
        fx_->GetAlgEngine()
            ->GetAlgorithm(algorithm::AlgAISegment::kBizType)
            .get());
  }
  static std::string Picture() {
    return std::string(TAVO_MARLO_RESOURCES) +
           "/marlo_res/lookups/brighten.png";
  }

  BeautyMediaEngine* fx_ = nullptr;
};

TEST_F(MarloGlSegmentSettingsTest, TypeSevenAndTheBackgroundPicture) {
  // Settings before the step and the algorithm exist change nothing.
  fx_->SetSegmentBackgroundProcessType(1);
  fx_->SetSegmentForegroundPadding(2);
  fx_->SetSegmentPerformanceMode(3);
  EXPECT_EQ(3, fx_->GetAlgEngine()->segment_performance_mode);

  fx_->SetBeautyType(7, true, false, 0);
  fx_->SetBeautyType(7, true, false, 0);
  EXPECT_EQ(1, StepsAt(kChainKeyBackground));
  SharedRef<BackgroundProcessComponent> bg =
      fx_->GetBackgroundProcessComponent();
  ASSERT_TRUE(bg);
  EXPECT_EQ(0, bg->GetBackgroundProcessType());
  EXPECT_TRUE(fx_->IsBeautyTypeEnabled(7));
  ASSERT_TRUE(Segmentation());
  fx_->SetSegmentForegroundPadding(4);
  EXPECT_EQ(4, Segmentation()->foreground_padding.load());
  fx_->SetSegmentBackgroundProcessType(2);
  EXPECT_EQ(2, bg->GetBackgroundProcessType());

  // A decodable picture: the masked node under the material node, and
  // type 7 switched off (and reported).
  RecordingBizStatSink::Shared()->ClearRecords();
  fx_->SetSegmentBackground(Picture(), false, true);
  SharedRef<Node> node = fx_->GetSegmentBackgroundNode();
  ASSERT_TRUE(node);
  EXPECT_EQ(fx_->GetMaterialNode().get(), node->GetParent().get());
  SpriteComponent* sprite = FindSpriteComponent(node.get());
  ASSERT_TRUE(sprite);
  EXPECT_TRUE(sprite->GetTexture(0));
  EXPECT_TRUE(sprite->IsFlipY());
  EXPECT_FALSE(fx_->IsBeautyTypeEnabled(7));
  EXPECT_FALSE(RecordingBizStatSink::Shared()->Records().empty());

  // A missing file removes it; so does switching type 7 on.
  fx_->SetSegmentBackground("/no/such/picture.png", false, false);
  EXPECT_FALSE(fx_->GetSegmentBackgroundNode());
  fx_->SetSegmentBackground(Picture(), false, false);
  ASSERT_TRUE(fx_->GetSegmentBackgroundNode());
  fx_->SetBeautyType(7, true, false, 0);
  EXPECT_FALSE(fx_->GetSegmentBackgroundNode());
  EXPECT_EQ(1, StepsAt(kChainKeyBackground));

  // Input mode 1 is refused; others are kept.
  fx_->SetAlgInputMode(2);
  fx_->SetAlgInputMode(1);
  EXPECT_EQ(2, fx_->GetAlgEngine()->GetAlgInputMode());
}

// An I420 picture is converted offscreen; a picture of another size gets
// a target of its own size.
TEST_F(MarloGlSegmentSettingsTest, YuvBackgroundTargetFollowsThePictureSize) {
  auto install = [&](int w, int h) {
    std::vector<uint8_t> planes(w * h * 3 / 2, 128);
    PlanarImage picture;
    picture.planes[0] = planes.data();
    picture.width = static_cast<uint16_t>(w);
    picture.height = static_cast<uint16_t>(h);
    picture.format = kPlanarI420;
    fx_->InstallSegmentBackground(&picture, false, false);
    SharedRef<Node> yuv = fx_->GetSegmentBackgroundYuvNode();
    EXPECT_TRUE(yuv);
    for (const auto& c :
         yuv ? yuv->GetComponents() : std::vector<SharedRef<Component>>()) {
      if (Component::IsKindOf(c.get(), RenderToComponent::TypeId())) {
        auto* r = static_cast<RenderToComponent*>(c.get());
        return r->GetTarget() ? r->GetTarget()->GetTexture()->GetSize()
                              : SSize();
      }
    }
    return SSize();
  };
  SSize first = install(32, 16);
  EXPECT_EQ(32, first.width);
  EXPECT_EQ(16, first.height);
  SSize second = install(48, 64);
  EXPECT_EQ(48, second.width);
  EXPECT_EQ(64, second.height);
  SpriteComponent* sprite =
      FindSpriteComponent(fx_->GetSegmentBackgroundNode().get());
  ASSERT_TRUE(sprite);
  EXPECT_EQ(48, sprite->GetTexture(0)->GetSize().width);
}

}  // namespace
}  // namespace marlo

namespace marlo {
namespace {

TEST_F(MarloGlSegmentSettingsTest, TypeNineAndTheHairColour) {
  fx_->SetHairColor(0.5f, 0.5f, 0.5f);  // no step yet: dropped
  fx_->SetBeautyType(9, true, false, 0);
  fx_->SetBeautyType(9, true, false, 0);
  EXPECT_EQ(1, StepsAt(kChainKeyHairRecolor));
  SharedRef<HairRecolorComponent> hair = fx_->GetHairRecolorComponent();
  ASSERT_TRUE(hair);
  EXPECT_EQ(0.f, hair->GetHairColor().x);
  fx_->SetHairColor(1.5f, -0.2f, 0.3f);
  EXPECT_EQ(1.f, hair->GetHairColor().x);
  EXPECT_EQ(0.f, hair->GetHairColor().y);
  EXPECT_EQ(0.3f, hair->GetHairColor().z);
  fx_->SetBeautyType(9, false, false, 0);
  EXPECT_FALSE(fx_->IsBeautyTypeEnabled(9));
  EXPECT_EQ(1, StepsAt(kChainKeyHairRecolor));
}

}  // namespace
}  // namespace marlo
