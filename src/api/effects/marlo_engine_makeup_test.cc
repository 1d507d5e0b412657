// MarloEngine's makeup actions (4, 5, 9 and 10) on the headless context:
// what each queued setting does to the effects engine's makeup component
// at the next frame.
#include <memory>
#include <string>
#include <vector>

#include "api/effects/marlo_engine.h"
#include "api/effects/marlo_engine_impl.h"
#include "gtest/gtest.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/algorithm/testing/fake_algorithm.h"
#include "marlo/component/makeup_component.h"
#include "marlo/component/makeup_gif_component.h"
#include "marlo/engine/beauty_media_engine.h"
#include "marlo/testing/gl_fixture.h"

namespace marlo {
namespace {

class MarloGlEngineMakeupTest : public MarloGlTest {
 protected:
  void TearDown() override {
    fx_ = nullptr;
    MarloGlTest::TearDown();
  }
  void Frame() {
    MEPixelBufferData frame;
    frame.bufferIn = TavoPixelBuffer::create(32, 16, TavoPixelBuffer::kBGRA);
    frame.bufferOut = TavoPixelBuffer::create(32, 16, TavoPixelBuffer::kBGRA);
    // The settings apply whether or not the frame has work to draw.
    const int code = fx_->processPixelBuffer(&frame);
    ASSERT_TRUE(code == kMarloResultOk || code == kMarloResultNothingRendered)
        << code;
  }
  MakeupGifComponent* Sprite(int slot) {
    return dynamic_cast<MakeupGifComponent*>(
        fx_->getMakeupComponent()->GetMakeupSprite(slot).get());
  }

  std::shared_ptr<MarloEngine> fx_;
};

TEST_F(MarloGlEngineMakeupTest, MakeupActionsReachTheComponent) {
  auto config = std::make_shared<MarloEngineConfigInfo>();
  config->resRootPath = TAVO_MARLO_RESOURCES;
  config->withContext = false;
  config->runOnCustomThread = true;
  fx_ = MarloEngine::initWithConfigInfo(config);
  ASSERT_TRUE(fx_);
  Frame();
  fx_->beautyMediaEngine()->GetAlgEngine()->SetBizFactoryForTesting(
      3, algorithm::FakeAlgorithm::Maker({3, 0x10}));

  // Asked for, the component is made and left switched off.
  MakeupComponent* makeup = fx_->getMakeupComponent();
  ASSERT_TRUE(makeup);
  EXPECT_FALSE(makeup->GetEnabledFlag());
  EXPECT_FALSE(fx_->getMarloBeautyEnabledState(kMarloBeautyTypeMakeup));
  EXPECT_EQ(makeup, fx_->getMakeupComponent());

  fx_->showMakeupLine(true);
  fx_->setMakeupWithType(3, std::vector<std::string>{"/res/mouth.png"}, 2);
  fx_->setMakeupWithType(1, std::vector<std::string>{"/res/hl.png"}, 0, 30);
  fx_->setMakeupWithType(10, std::vector<std::string>{"/res/whl.png"}, 0);
  fx_->setMakeupAlphaWithType(3, true, 0.6f);
  fx_->setMakeupAlphaWithType(3, false, 0.1f);
  fx_->setMakeupBlendWithType(1, 11);
  Frame();
  ASSERT_NE(nullptr, Sprite(3));
  EXPECT_EQ(20, Sprite(3)->GetFrameRate());
  EXPECT_EQ(30, Sprite(1)->GetFrameRate());
  EXPECT_EQ(2, makeup->GetSlot(3)->blend_mode);
  EXPECT_FLOAT_EQ(0.6f, makeup->GetSlot(3)->female_alpha);
  EXPECT_FLOAT_EQ(0.1f, makeup->GetSlot(3)->male_alpha);
  EXPECT_EQ(11, makeup->GetSlot(1)->blend_mode);
  EXPECT_TRUE(makeup->show_lines);

  // An empty first path means no images; the line switch follows action 9.
  fx_->showMakeupLine(false);
  fx_->setMakeupWithType(3, std::vector<std::string>{"", "/res/b.png"}, 2);
  Frame();
  EXPECT_EQ(nullptr, makeup->GetMakeupSprite(3));
  EXPECT_FALSE(makeup->show_lines);

  // The reset clears 0..9 and keeps the whole-face highlight.
  fx_->resetAllMakeupType();
  Frame();
  EXPECT_EQ(nullptr, makeup->GetMakeupSprite(1));
  EXPECT_NE(nullptr, Sprite(10));
}

}  // namespace
}  // namespace marlo
