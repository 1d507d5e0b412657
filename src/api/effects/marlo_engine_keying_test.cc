// MarloEngine's keying actions on the headless GL context: action 12 makes,
// updates and (empty path, process type 2) removes the green-screen step;
// action 17 keys a colour type's hue and takes the green screen's place.
#include <string>

#include "api/effects/marlo_engine.h"
#include "api/effects/marlo_engine_impl.h"
#include "gtest/gtest.h"
#include "marlo/component/keying_components.h"
#include "marlo/engine/beauty_media_engine.h"
#include "marlo/testing/gl_fixture.h"

namespace marlo {
namespace {

class MarloGlKeyingActionsTest : public MarloGlTest {
 protected:
  std::shared_ptr<MarloEngine> Make() {
    auto config = std::make_shared<MarloEngineConfigInfo>();
    config->resRootPath = TAVO_MARLO_RESOURCES;
    config->withContext = false;
    config->runOnCustomThread = true;
    return MarloEngine::initWithConfigInfo(config);
  }
};

TEST_F(MarloGlKeyingActionsTest, GreenScreenAndPureColourActions) {
  auto fx = Make();
  ASSERT_TRUE(fx);
  MEPixelBufferData frame;
  frame.bufferIn = TavoPixelBuffer::create(32, 24, TavoPixelBuffer::kBGRA);
  frame.bufferOut = TavoPixelBuffer::create(32, 24, TavoPixelBuffer::kBGRA);
  const std::string picture =
      std::string(TAVO_MARLO_RESOURCES) + "/marlo_res/lookups/brighten.png";
  BeautyMediaEngine* be = fx->beautyMediaEngine();

  fx->setGreenScreen(picture, true, 25.f, false, 2);
  EXPECT_FALSE(be->GetGreenScreenComponent());  // waits for the frame
  EXPECT_EQ(kMarloResultOk, fx->processPixelBuffer(&frame));
  SharedRef<GreenScreenV2Component> g = be->GetGreenScreenComponent();
  ASSERT_TRUE(g);
  EXPECT_EQ(picture, g->GetBackgroundImagePath());
  EXPECT_TRUE(g->IsEnableBlue());
  EXPECT_FALSE(g->IsAutoThreshold());
  EXPECT_EQ(10.f, g->GetThreshold());
  EXPECT_EQ(2, g->GetBackgroundProcessType());

  // Switched off by an empty path with process type 2; kept with type 1.
  fx->setGreenScreen(std::nullopt, false, 1.f, true, 2);
  fx->processPixelBuffer(&frame);
  EXPECT_FALSE(be->GetGreenScreenComponent());
  fx->setGreenScreen(std::nullopt, false, 1.f, true, 1);
  fx->processPixelBuffer(&frame);
  ASSERT_TRUE(be->GetGreenScreenComponent());
  EXPECT_EQ("", be->GetGreenScreenComponent()->GetBackgroundImagePath());

  fx->setPureColorToBackground(picture, 2, 1.f);
  fx->processPixelBuffer(&frame);
  SharedRef<ColorRangeCutoutComponent> c = be->GetColorRangeCutoutComponent();
  ASSERT_TRUE(c);
  EXPECT_EQ(0.5f, c->GetHue());
  EXPECT_FALSE(be->GetGreenScreenComponent());
  fx->setPureColorToBackground(std::nullopt, 0, 0.f);
  fx->processPixelBuffer(&frame);
  EXPECT_FALSE(be->GetColorRangeCutoutComponent());
}

}  // namespace
}  // namespace marlo
