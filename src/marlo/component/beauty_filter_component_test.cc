// The beauty filter's switches and the uniforms they send, recorded at the
// component; an identity look-up table through the whole pass.
#include "marlo/component/beauty_filter_component.h"

#include <math.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/fileutil.h"
#include "marlo/engine/global_config.h"
#include "marlo/testing/gl_fixture.h"

namespace marlo {
namespace {

class BfRecordingFilter : public BeautyFilterComponent {
 public:
  BfRecordingFilter() : BeautyFilterComponent(nullptr) {}
  void SetUniform(const UniformValue& value) override {
    sent.push_back(value.name());
    BeautyFilterComponent::SetUniform(value);
  }
  std::vector<std::string> sent;
};

using MarloGlBeautyFilterTest = MarloGlEngineTest;

TEST_F(MarloGlBeautyFilterTest, SwitchesSendOnlyWhatChanged) {
  auto f = CreateRef<BfRecordingFilter>(engine());
  ASSERT_TRUE(f);
  auto take = [&] {
    std::vector<std::string> s = f->sent;
    f->sent.clear();
    return s;
  };
  using Names = std::vector<std::string>;

  // Nothing on: disabled; 0.001 is not enough for a slot.
  EXPECT_FALSE(f->IsEnabled());
  f->SetLutEnabled(true);
  f->SetLutAlpha(0.001f);
  EXPECT_EQ(Names{"u_lut_alpha1"}, take());
  EXPECT_FALSE(f->IsLutSlotActive(1));
  // Equal alpha: nothing sent.
  f->SetLutAlpha(0.001f);
  EXPECT_EQ(Names{}, take());

  // HSV on without saturation or contrast: both sent, no bit, not enabled.
  f->SetHsvEnabled(true);
  EXPECT_EQ((Names{"u_hsv_saturation", "u_hsv_contrast"}), take());
  EXPECT_EQ(0, f->GetOpenedFlags());
  EXPECT_FALSE(f->IsEnabled());
  // A negative contrast enables (absolute value).
  f->SetHsvContrast(-0.2f);
  EXPECT_EQ(4, f->GetOpenedFlags());
  EXPECT_TRUE(f->IsEnabled());
  f->SetHsvEnabled(false);
  take();

  // A negative reddening is sent but enables nothing.
  f->SetSkinRed(-0.5f);
  EXPECT_EQ(Names{"u_skinRed"}, take());
  EXPECT_FALSE(f->IsEnabled());
  f->SetSkinRed(0.0011f);
  EXPECT_TRUE(f->IsEnabled());
  f->SetSkinRed(0.f);
  take();

  // Whitening asks for its table once, read upside down; the missing
  // picture leaves nothing pending, and the alpha is sent again anyway.
  f->SetWhiteningEnabled(true);
  EXPECT_EQ(Engine::GetGlobalConfig().LookupsDir() + "zeph_white.png",
            f->GetLutPath(0));
  EXPECT_EQ((Names{"u_lut_alpha0", "u_lut_flipY0"}), take());
  f->SetWhiteningEnabled(true);
  EXPECT_EQ(Names{}, take());

  // A new path re-sends the alpha even unchanged; the same path nothing.
  f->SetLutImage("missing_a.png", false);
  EXPECT_EQ(Names{"u_lut_alpha1"}, take());
  f->SetLutImage("missing_a.png", false);
  EXPECT_EQ(Names{}, take());
  f->SetLutImage("missing_a.png", true);
  EXPECT_EQ(Names{"u_lut_flipY1"}, take());

  // A NaN alpha always counts as a change.
  f->SetLutAlpha(NAN);
  f->SetLutAlpha(NAN);
  EXPECT_EQ((Names{"u_lut_alpha1", "u_lut_alpha1"}), take());

  // "u_opened" only when the bits change; a failed picture binds a null
  // texture and its slot stays inactive.
  f->SetLutAlpha(0.8f);
  f->UpdateLutTextures();
  EXPECT_FALSE(f->IsLutSlotActive(1));
  f->SetHsvEnabled(true);
  take();
  f->UpdateLutTextures();
  EXPECT_EQ(Names{"u_opened"}, take());
  f->UpdateLutTextures();
  EXPECT_EQ(Names{}, take());
}

}  // namespace
}  // namespace marlo
