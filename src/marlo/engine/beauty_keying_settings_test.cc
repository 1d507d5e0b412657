// The engine core's keying settings: the green-screen step and its
// switch-off, thresholds, the plain-colour step's hue and strength, the
// same or a new picture, only one keying step at key 5, and keying as work
// for the render.
#include <math.h>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "marlo/algorithm/alg_color_range_cutout.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/algorithm/alg_green_screen.h"
#include "marlo/component/keying_components.h"
#include "marlo/component/render_chain_component.h"
#include "marlo/engine/beauty_media_engine.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/fileutil.h"
#include "marlo/testing/gl_fixture.h"

namespace marlo {
namespace {

// Gives each test its own engine, built without a worker thread on top of the GL fixture. The
// fixture owns fx_, which stays null when SetUp returns early; deleting null in TearDown is
// harmless.
class MarloGlKeyingSettingsTest : public MarloGlTest {
 protected:
  void SetUp() override {
    MarloGlTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before an engine is built.
    if (IsSkipped() || HasFatalFailure())
      return;
    fx_ = new BeautyMediaEngine(/*with_worker_thread=*/false);
    fx_->GetContextEngine()->GetFileUtil()->SetDefaultRoot(
        TAVO_MARLO_RESOURCES);
    ASSERT_EQ(1, fx_->Init(false));
    fx_->InitBasicNode();
  }
  void TearDown() override {
    // The engine goes before the base fixture is torn down, the reverse of the order in SetUp.
    delete fx_;
    fx_ = nullptr;
    MarloGlTest::TearDown();
  }
  // Filters by step key and not by component type, so green-screen and plain-colour steps are
  // counted together. The pointers are borrowed from the chain; collect them again after a setter
  // call that may remove a step.
  std::vector<RenderComponent*> KeyingSteps() {
    std::vector<RenderComponent*> steps;
    for (const auto& step : fx_->GetRenderChain()->GetSteps()) {
      if (step->GetStepKey() == kChainKeyKeying)
        steps.push_back(step.get());
    }
    return steps;
  }
  static std::string Picture(const char* name = "brighten.png") {
    return std::string(TAVO_MARLO_RESOURCES) + "/marlo_res/lookups/" + name;
  }
  void GreenScreen(const std::string& path, int type, float threshold = 1.f) {
    fx_->SetGreenScreen(path, false, false, true, false, threshold, type);
  }

  BeautyMediaEngine* fx_ = nullptr;
};

TEST_F(MarloGlKeyingSettingsTest, GreenScreenStepComesAndGoes) {
  fx_->SetOutRect(Rect(0, 0, 32, 16), true);
  ASSERT_GT(fx_->AutoGenOutTexture(), 0);
  // Nothing to key: no step, nothing to draw.
  GreenScreen("", 2);
  EXPECT_TRUE(KeyingSteps().empty());
  EXPECT_EQ(BeautyMediaEngine::kNothingToRender, fx_->Render(false));

  // Process type 1 keeps (or makes) the step with an empty background.
  GreenScreen("", 1);
  // Holding a reference keeps this step alive, so the pointer comparison in the loop below can't
  // be fooled by a new step at a reused address.
  SharedRef<GreenScreenV2Component> g = fx_->GetGreenScreenComponent();
  ASSERT_TRUE(g);
  EXPECT_EQ(1u, KeyingSteps().size());
  EXPECT_EQ("", g->GetBackgroundImagePath());
  EXPECT_TRUE(g->GetEnabledFlag());
  EXPECT_TRUE(
      fx_->GetAlgEngine()->GetAlgorithm(algorithm::AlgGreenScreen::kBizType));
  EXPECT_EQ(0, fx_->Render(false));

  // The threshold is kept within 1 to 10: 25 comes out as 10, 0.5 as 1, and 4 passes unchanged.
  struct Threshold {
    float in, used;
  } const kThresholds[] = {{25.f, 10.f}, {0.5f, 1.f}, {4.f, 4.f}};
  for (const Threshold& t : kThresholds) {
    SCOPED_TRACE(t.in);
    GreenScreen(Picture(), 2, t.in);
    // Going from an empty background to a picture updates the existing step instead of making
    // another.
    EXPECT_EQ(g.get(), fx_->GetGreenScreenComponent().get());
    EXPECT_EQ(t.used, g->GetThreshold());
  }
  EXPECT_EQ(Picture(), g->GetBackgroundImagePath());
  // Compared with the GreenScreen helper, the first flag is now on and the third off; the checks
  // expect blue keying on and the automatic threshold off, in the component and in the algorithm.
  fx_->SetGreenScreen(Picture(), true, false, false, false, 1.f, 2);
  EXPECT_TRUE(g->IsEnableBlue());
  EXPECT_FALSE(g->IsAutoThreshold());
  // The cast is unchecked and relies on the algorithm under this kBizType being an AlgGreenScreen;
  // the assertion below catches only null.
  auto* alg = static_cast<algorithm::AlgGreenScreen*>(
      fx_->GetAlgEngine()
          ->GetAlgorithm(algorithm::AlgGreenScreen::kBizType)
          .get());
  ASSERT_TRUE(alg);
  EXPECT_TRUE(alg->blue_screen.load());
  EXPECT_FALSE(alg->automatic.load());

  // With process type 2 an empty path removes even an existing step, whereas type 1 kept it above.
  GreenScreen("", 2);
  EXPECT_TRUE(KeyingSteps().empty());
  EXPECT_EQ(BeautyMediaEngine::kNothingToRender, fx_->Render(false));
}

TEST_F(MarloGlKeyingSettingsTest, PureColourHueStrengthAndPicture) {
  // Hues are degrees divided by 360, so type 2 at 0.5 is 180 degrees. Types outside 0 to 5, here 6
  // and -1, get the same hue as type 0.
  struct Hue {
    int type;
    float hue;
  } const kHues[] = {{0, 120.f / 360}, {1, 240.f / 360}, {2, 0.5f},
                     {3, 300.f / 360}, {4, 60.f / 360},  {5, 0.f},
                     {6, 120.f / 360}, {-1, 120.f / 360}};
  for (const Hue& h : kHues) {
    SCOPED_TRACE(h.type);
    EXPECT_EQ(h.hue, BeautyMediaEngine::PureColorHue(h.type));
  }
  // The threshold is first limited to -1 to 1, so 9 gives the same scale as 1. From 0 up the scale
  // is 1 + 2t (0.5 gives 2); below 0 it is 1 + 2t/3 (-0.5 gives 2/3). NaN counts as 0 and gives 1.
  struct Scale {
    float threshold, scale;
  } const kScales[] = {{1.f, 3.f},      {-1.f, 1.f / 3},  {0.f, 1.f},
                       {0.5f, 2.f},     {-0.5f, 2.f / 3}, {9.f, 3.f},
                       {-9.f, 1.f / 3}, {NAN, 1.f}};
  for (const Scale& s : kScales) {
    SCOPED_TRACE(s.threshold);
    EXPECT_FLOAT_EQ(s.scale, BeautyMediaEngine::PureColorScale(s.threshold));
  }

  fx_->SetPureColorToBackground(Picture(), false, 2, 1.f);
  SharedRef<ColorRangeCutoutComponent> c = fx_->GetColorRangeCutoutComponent();
  ASSERT_TRUE(c);
  EXPECT_EQ(0.5f, c->GetHue());
  EXPECT_EQ(1.f, c->GetThreshold());  // scale 3, kept within 0 to 1
  auto* alg = static_cast<algorithm::AlgColorRangeCutout*>(
      fx_->GetAlgEngine()
          ->GetAlgorithm(algorithm::AlgColorRangeCutout::kBizType)
          .get());
  ASSERT_TRUE(alg);
  // The algorithm has to carry the same hue and limited strength as the component.
  EXPECT_EQ(0.5f, alg->color.load());
  EXPECT_EQ(1.f, alg->tolerance.load());

  // The same picture: the step stays, hue and strength change.
  fx_->SetPureColorToBackground(Picture(), true, 0, -1.f);
  EXPECT_EQ(c.get(), fx_->GetColorRangeCutoutComponent().get());
  EXPECT_EQ(120.f / 360, c->GetHue());
  // A threshold of -1 gives scale 1/3, which already lies within 0 to 1 and so arrives unchanged.
  EXPECT_FLOAT_EQ(1.f / 3, c->GetThreshold());
  // A new picture replaces the step.
  fx_->SetPureColorToBackground(Picture("zeph_white.png"), false, 0, 0.f);
  // The reference in c still holds the old step, so a different address proves that a new one was
  // made.
  EXPECT_NE(c.get(), fx_->GetColorRangeCutoutComponent().get());
  EXPECT_EQ(1u, KeyingSteps().size());
  fx_->SetPureColorToBackground("", false, 0, 0.f);
  EXPECT_TRUE(KeyingSteps().empty());
}

// Never keyed twice: each kind takes the other's place at key 5, and
// switching one off leaves the other's step alone.
TEST_F(MarloGlKeyingSettingsTest, OneKeyingStepAtATime) {
  GreenScreen(Picture(), 2);
  fx_->SetPureColorToBackground(Picture(), false, 1, 0.f);
  ASSERT_EQ(1u, KeyingSteps().size());
  EXPECT_TRUE(fx_->GetColorRangeCutoutComponent());
  // The getter for the kind that was replaced comes back empty, so callers can tell from it which
  // keying is active.
  EXPECT_FALSE(fx_->GetGreenScreenComponent());

  GreenScreen(Picture(), 2);
  ASSERT_EQ(1u, KeyingSteps().size());
  EXPECT_TRUE(fx_->GetGreenScreenComponent());
  EXPECT_FALSE(fx_->GetColorRangeCutoutComponent());
  // Replacing the step also takes its algorithm out of the algorithm engine, not just the
  // component out of the chain.
  EXPECT_FALSE(fx_->GetAlgEngine()->GetAlgorithm(
      algorithm::AlgColorRangeCutout::kBizType));

  // Switching the plain colour off keeps the green screen.
  fx_->SetPureColorToBackground("", false, 0, 0.f);
  EXPECT_TRUE(fx_->GetGreenScreenComponent());
  fx_->SetPureColorToBackground(Picture(), false, 1, 0.f);
  // The mirror case: the plain-colour step has just replaced the green screen, so switching the
  // green screen off must leave it in place.
  GreenScreen("", 2);
  EXPECT_TRUE(fx_->GetColorRangeCutoutComponent());
  fx_->SetPureColorToBackground("", false, 0, 0.f);
  EXPECT_TRUE(KeyingSteps().empty());
}

}  // namespace
}  // namespace marlo
