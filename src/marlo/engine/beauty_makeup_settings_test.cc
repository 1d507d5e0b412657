// The engine's makeup setters: which slot or layer a picture lands in, the
// numbers read from its name, folder "config" files, opacities, the guard
// on makeup types, and beauty type 2.
#include <filesystem>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/algorithm/testing/fake_algorithm.h"
#include "marlo/component/makeup_component.h"
#include "marlo/component/makeup_gif_component.h"
#include "marlo/component/render_chain_component.h"
#include "marlo/component/shape_components.h"
#include "marlo/component/testing/makeup_kit.h"
#include "marlo/engine/beauty_media_engine.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/fileutil.h"
#include "marlo/testing/gl_fixture.h"

namespace marlo {
namespace {

using algorithm::FakeAlgorithm;

class MarloGlMakeupSettingsTest : public MarloGlTest {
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
    // Stand-ins for the fitting (3) and eyebrow (19) algorithms.
    fx_->GetAlgEngine()->SetBizFactoryForTesting(
        3, FakeAlgorithm::Maker({3, 0x10}));
    fx_->GetAlgEngine()->SetBizFactoryForTesting(
        19, FakeAlgorithm::Maker({19, 0x80000}));
  }
  void TearDown() override {
    delete fx_;
    fx_ = nullptr;
    MarloGlTest::TearDown();
  }
  MakeupComponent* Makeup() { return fx_->GetMakeupComponent().get(); }
  MakeupGifComponent* Sprite(int slot) {
    return dynamic_cast<MakeupGifComponent*>(
        Makeup()->GetMakeupSprite(slot).get());
  }
  std::vector<std::string> LayerPaths(int slot, int layer) {
    MakeupGifComponent* g = Sprite(slot);
    return g ? g->GetLayer(layer)->paths : std::vector<std::string>();
  }
  int StepsAt(int key) {
    int n = 0;
    for (const auto& step : fx_->GetRenderChain()->GetSteps())
      n += step->GetStepKey() == key;
    return n;
  }

  makeup_kit::MakeupTempDir dir_;
  BeautyMediaEngine* fx_ = nullptr;
};

TEST(MakeupNameNumbersTest, FieldsNeedADotOnBothSides) {
  struct Case {
    const char* path;
    int blend, layout;  // defaults 77 and 1
  } const kCases[] = {
      {"/res/eye.2.7.png", 7, 2},
      {"/res/liner.3.0.mk", 0, 3},
      {"/res/liner.3.0", 3, 1},
      {"/res/mouth.png", 77, 1},
      {"/res/mouth.2.15.png", 15, 2},
      {"C:\\m\\brow.2.4.png", 4, 2},
      {"C:\\m/x.5.6.png", 6, 5},  // the name after the backslash: "m/x..."
      {"no_separator.2.3.png", 77, 1},
      {"/res/a.2.999.png", 77, 2},  // 999 and up are no blend mode
      {"/res/a.2.-3.png", 77, 2},   // nor are negative numbers
      {"/res/a.x.b.png", 0, 0},     // not a number: 0
      {"/res/.4.png", 4, 1},        // the leading dot closes the field
      {"/res/folder/", 77, 1},
  };
  for (const Case& c : kCases) {
    int32_t blend = 77, layout = 1;
    BeautyMediaEngine::ReadMakeupNameNumbers(c.path, &blend, &layout);
    EXPECT_EQ(c.blend, blend) << c.path;
    EXPECT_EQ(c.layout, layout) << c.path;
  }
}

TEST_F(MarloGlMakeupSettingsTest, ImagesGoToTheirSlotOrLayer) {
  // Nothing happens before type 2 made the component.
  fx_->SetMakeupImage(3, {"/res/mouth.png"}, 2, 20);
  EXPECT_EQ(nullptr, Makeup());

  fx_->SetBeautyType(2, true, true, 22);
  ASSERT_NE(nullptr, Makeup());
  EXPECT_EQ(1, StepsAt(30));
  EXPECT_TRUE(fx_->IsBeautyTypeEnabled(2));
  EXPECT_TRUE(Makeup()->show_lines);
  EXPECT_EQ(22, Makeup()->eyebrow_type);

  // Its own sprite, blend 2, 20 fps.
  fx_->SetMakeupImage(3, {"/res/mouth.png"}, 2, 20);
  ASSERT_NE(nullptr, Sprite(3));
  EXPECT_EQ(20, Sprite(3)->GetFrameRate());
  EXPECT_EQ(2, Makeup()->GetSlot(3)->blend_mode);
  EXPECT_EQ(1, Sprite(3)->GetFrameCount());

  // Layout 2: layer 3 of the whole-face sprite at blend 15, the own sprite
  // gone, and the highlight sprite has no mouth layer.
  fx_->SetMakeupImage(3, {"/res/mouth.2.15.png"}, 2, 20);
  EXPECT_EQ(nullptr, Makeup()->GetMakeupSprite(3));
  EXPECT_EQ((std::vector<std::string>{"/res/mouth.2.15.png"}),
            LayerPaths(0, 3));
  EXPECT_EQ(15, Sprite(0)->GetLayer(3)->blend_type);
  EXPECT_EQ(15, Makeup()->GetSlot(0)->blend_mode);
  EXPECT_EQ(1.f, Makeup()->GetSlot(0)->female_alpha);
  EXPECT_EQ(nullptr, Sprite(10));

  // Eye shadow without a layout number: nothing changes.
  fx_->SetMakeupImage(7, {"/res/shadow.png"}, 2, 20);
  EXPECT_EQ(nullptr, Makeup()->GetMakeupSprite(7));
  EXPECT_TRUE(LayerPaths(0, 7).empty());
  fx_->SetMakeupImage(8, {"/res/liner.3.0"}, 2, 20);
  EXPECT_TRUE(LayerPaths(0, 8).empty());

  // Type 10 with no paths keeps its sprite; type 0 with no paths drops only
  // the whole-face images while layers remain.
  fx_->SetMakeupImage(10, {"/res/glow.png"}, 0, 20);
  ASSERT_NE(nullptr, Sprite(10));
  fx_->SetMakeupImage(10, {}, 0, 20);
  EXPECT_NE(nullptr, Sprite(10));
  fx_->SetMakeupImage(0, {"/res/whole.png"}, 0, 20);
  fx_->SetMakeupImage(0, {}, 0, 20);
  ASSERT_NE(nullptr, Sprite(0));
  EXPECT_EQ(1, Sprite(0)->GetFrameCount());  // the one mouth layer image

  // The last layer cleared: the whole-face sprite goes; the highlight
  // sprite, which never held a mouth layer, keeps its own images.
  fx_->SetMakeupImage(3, {}, 0, 20);
  EXPECT_EQ(nullptr, Makeup()->GetMakeupSprite(0));
  EXPECT_NE(nullptr, Sprite(10));

  // Types without a slot: nothing, with a line.
  for (int t : {-1, 11}) {
    fx_->SetMakeupImage(t, {"/res/x.2.3.png"}, 0, 20);
    EXPECT_EQ(1, log_->Count(5, "SetMakeupImage: makeup type " +
                                    std::to_string(t) + " has no slot"));
  }
}

TEST_F(MarloGlMakeupSettingsTest, FolderConfigIsReadOnceWithEitherSeparator) {
  fx_->SetBeautyType(2, true, false, 0);
  struct Case {
    const char* name;
    std::string folder;
    std::string sep;
    const char* text;
  } const kCases[] = {
      {"slash", dir_.path() + "/liner.3.0.mk", "/", "a.1.5.png\nb.1.9.png\n"},
      // A backslash anywhere makes it the separator; CR LF lines lose the CR.
      {"backslash", dir_.path() + "/C:\\m\\liner.3.0.mk", "\\",
       "a.1.5.png\r\n\r\nb.1.9.png\r\nc.png\r\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string config = c.folder + c.sep + "config";
    makeup_kit::WriteText(config, c.text);
    fx_->SetMakeupImage(8, {c.folder}, 2, 20);
    EXPECT_EQ((std::vector<std::string>{c.folder + c.sep + "a.1.5.png"}),
              LayerPaths(0, 8));
    EXPECT_EQ(5, Sprite(0)->GetLayer(8)->blend_type);
    EXPECT_EQ((std::vector<std::string>{c.folder + c.sep + "b.1.9.png"}),
              LayerPaths(10, 8));
    EXPECT_EQ(9, Sprite(10)->GetLayer(8)->blend_type);
    // The same folder again uses the lines already read.
    makeup_kit::WriteText(config, "z.1.3.png\n");
    fx_->SetMakeupImage(8, {}, 0, 20);
    fx_->SetMakeupImage(8, {c.folder}, 2, 20);
    EXPECT_EQ((std::vector<std::string>{c.folder + c.sep + "a.1.5.png"}),
              LayerPaths(0, 8));
  }
  // A folder without a config file: both layers cleared.
  fx_->SetMakeupImage(8, {dir_.path() + "/none.3.0.mk"}, 2, 20);
  EXPECT_EQ(nullptr, Makeup()->GetMakeupSprite(0));
  EXPECT_EQ(nullptr, Makeup()->GetMakeupSprite(10));
}

TEST_F(MarloGlMakeupSettingsTest, AlphasReachSlotsAndLayers) {
  fx_->SetBeautyType(2, true, false, 0);
  fx_->SetMakeupImage(5, {"/res/brow.2.4.png"}, 0, 20);
  // Brow images also drive the eyebrow shape, made at key 42.
  EXPECT_EQ(1, StepsAt(42));
  auto brow = fx_->GetRenderChain()->FindStep<EyeBrowShapeComponent>();
  ASSERT_TRUE(brow);
  EXPECT_TRUE(brow->IsActive());
  const std::string folder = dir_.path() + "/brow.3.0.mk";
  makeup_kit::WriteText(folder + "/config", "a.1.4.png\nb.1.6.png\n");
  fx_->SetMakeupImage(5, {folder}, 0, 20);
  ASSERT_NE(nullptr, Sprite(0));
  ASSERT_NE(nullptr, Sprite(10));

  fx_->SetMakeupAlpha(5, 0.4f);
  EXPECT_FLOAT_EQ(0.4f, Sprite(0)->GetLayer(5)->alpha);
  EXPECT_FLOAT_EQ(0.4f, Sprite(10)->GetLayer(5)->alpha);
  EXPECT_FLOAT_EQ(0.4f, Makeup()->GetSlot(5)->female_alpha);
  fx_->SetMakeupAlphaMale(5, 0.3f);
  EXPECT_FLOAT_EQ(0.3f, Makeup()->GetSlot(5)->male_alpha);
  EXPECT_FLOAT_EQ(0.4f, Sprite(0)->GetLayer(5)->alpha);

  // Type 10 is a slot, not a layer; negative and larger types are nothing.
  fx_->SetMakeupAlpha(10, 0.7f);
  EXPECT_FLOAT_EQ(0.7f, Makeup()->GetSlot(10)->female_alpha);
  EXPECT_FLOAT_EQ(0.f, Sprite(0)->GetLayer(10)->alpha);
  for (int t : {-1, 11}) {
    fx_->SetMakeupAlpha(t, 0.9f);
    fx_->SetMakeupAlphaMale(t, 0.9f);
  }
  EXPECT_EQ(4,
            log_->Count(5, "MakeupComponent: makeup type -1 has no slot") +
                log_->Count(5, "MakeupComponent: makeup type 11 has no slot"));

  // Type 2 off switches the eyebrow shape off with it; clearing the brow
  // layer switches its observer off.
  fx_->SetBeautyType(2, false, false, 0);
  EXPECT_FALSE(brow->GetEnabledFlag());
  EXPECT_FALSE(fx_->IsBeautyTypeEnabled(2));
  fx_->SetMakeupImage(5, {}, 0, 20);
  EXPECT_FALSE(brow->IsActive());
}

}  // namespace
}  // namespace marlo
