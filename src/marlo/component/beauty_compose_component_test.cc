// The beauty compose: when its switch and intensity put the highlight on,
// what the inner makeup's highlight slot holds, that only changes run the
// update, and its pixels in a render chain on both device kinds against a
// CPU overlay of the same picture.
#include "marlo/component/beauty_compose_component.h"

#include <math.h>
#include <png.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/algorithm/alg_result_data.h"
#include "marlo/algorithm/testing/fake_algorithm.h"
#include "marlo/component/makeup_component.h"
#include "marlo/component/makeup_gif_component.h"
#include "marlo/component/render_chain_component.h"
#include "marlo/component/testing/makeup_kit.h"
#include "marlo/engine/global_config.h"
#include "marlo/engine/logger.h"
#include "marlo/testing/gl_fixture.h"
#include "marlo/testing/pixel_compare.h"

namespace marlo {
namespace {

using algorithm::AlgEngine;
using algorithm::AlgMakeupFunc;
using algorithm::Face3dData;
using algorithm::FakeAlgorithm;
using makeup_kit::FaceQuad;
using makeup_kit::MakeFaceMesh;

constexpr int kSide = 64;
constexpr int kHighlight = BeautyComposeComponent::kHighlightSlot;

// Fixture with a fake algorithm registered under id 3, a 64x64 render target and a patterned input
// texture. A test plays the part of the face fitting by calling Deliver, and reads the result back
// through Render. FuncCount shows how many observers are registered at that moment.
class MarloGlComposeTest : public MarloGlEngineTest {
 protected:
  void SetUp() override {
    MarloGlEngineTest::SetUp();
    // The base SetUp may skip or fail, and returning from it does not end this method, so its
    // outcome is checked before the engine is used.
    if (IsSkipped() || HasFatalFailure())
      return;
    alg_ = CreateRef<AlgEngine>(engine());
    alg_->SetBizFactoryForTesting(3, FakeAlgorithm::Maker({3, 0x10}));
    out_ = engine()->GetDevice()->NewRenderTarget({kSide, kSide, 1}, 2);
    // Both halves of the overlay: dark and light channels.
    std::vector<uint8_t> frame(kSide * kSide * 4);
    for (int y = 0; y < kSide; ++y) {
      for (int x = 0; x < kSide; ++x) {
        uint8_t* p = &frame[(y * kSide + x) * 4];
        // Red rises from 20 to 209 across the frame, green falls from 230 to 41 down it, and blue
        // alternates between 50 and 200 in 8-pixel squares. Each channel therefore has values on
        // both sides of the middle, where the overlay changes formula.
        p[0] = static_cast<uint8_t>(20 + 3 * x);
        p[1] = static_cast<uint8_t>(230 - 3 * y);
        p[2] = static_cast<uint8_t>(((x / 8 + y / 8) % 2) * 150 + 50);
        p[3] = 255;
      }
    }
    input_ = engine()->GetDevice()->NewTexture(
        RHITextureDescriptor::Create(kPixelFormatRGBA8888, {kSide, kSide, 1}),
        frame.data());
  }
  void TearDown() override {
    // The override is static, so it would outlast this test. It is cleared and the device reads
    // its info again before the textures, meshes and algorithm engine are released, which happens
    // while the base fixture still stands.
    GLDevice::ForceNoFramebufferFetchForTesting(false);
    if (device())
      device()->InitDeviceInfo();
    meshes_.clear();
    input_ = nullptr;
    out_ = nullptr;
    alg_ = nullptr;
    MarloGlEngineTest::TearDown();
  }
  void UseFetch(bool on) {
    // The override is set before InitDeviceInfo runs, so that the device takes the new value into
    // account.
    GLDevice::ForceNoFramebufferFetchForTesting(!on);
    static_cast<GLDevice*>(engine()->GetDevice().get())->InitDeviceInfo();
  }
  SharedRef<BeautyComposeComponent> Make() {
    return BeautyComposeComponent::Create(engine(), alg_);
  }
  size_t FuncCount() {
    std::shared_ptr<algorithm::AlgBizBase> a = alg_->GetAlgorithm(3);
    // A missing algorithm counts as zero, the same as one without observers.
    return a ? a->GetFuncs().size() : 0;
  }
  // Hands every makeup observer a fresh copy of `mesh`, as the fitting
  // refills its records each frame.
  void Deliver(const SharedRef<Face3dData>& mesh) {
    std::shared_ptr<algorithm::AlgBizBase> a = alg_->GetAlgorithm(3);
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_TRUE(a);
    for (const auto& func : a->GetFuncs()) {
      SharedRef<Face3dData> copy = CreateRef<Face3dData>(engine());
      copy->vertices = mesh->vertices;
      copy->tex_coords = mesh->tex_coords;
      copy->indices = mesh->indices;
      copy->size_record = mesh->size_record;
      copy->poses = mesh->poses;
      copy->face_count = mesh->face_count;
      // Call receives a raw pointer, so the fixture holds a reference to the copy until TearDown.
      meshes_.push_back(copy);
      static_cast<AlgMakeupFunc*>(func.get())->Call(copy.get());
    }
  }
  std::vector<uint8_t> Render(RenderComponent* c) {
    out_->SetClearColor(Color4{0, 0, 0, 0});
    out_->Begin();
    c->Draw(Mat4::Identity());
    // The pixels are read before End, while the target is still the one being rendered to.
    std::vector<uint8_t> pixels = ReadRgba(kSide, kSide);
    out_->End();
    return pixels;
  }
  static std::string HighlightPath() {
    return Engine::GetGlobalConfig().FaceBuffingDir() +
           BeautyComposeComponent::kHighlightImage;
  }

  SharedRef<AlgEngine> alg_;
  SharedRef<RHIRenderTarget> out_;
  SharedRef<RHITexture2D> input_;
  std::vector<SharedRef<Face3dData>> meshes_;
};

TEST_F(MarloGlComposeTest, SwitchAndIntensityDecideTheHighlight) {
  SharedRef<BeautyComposeComponent> c = Make();
  MakeupComponent* m = c->GetMakeup();
  ASSERT_NE(nullptr, m);
  // Made: the component's default (enabled), the inner makeup empty.
  EXPECT_TRUE(c->GetEnabledFlag());
  EXPECT_FALSE(c->IsHighlightOn());
  EXPECT_EQ(nullptr, m->GetMakeupSprite(kHighlight));

  struct Step {
    const char* name;
    bool on;
    float intensity;
    bool highlight;
    float female, male;
  } const kSteps[] = {
      {"intensity alone", false, 0.5f, false, 0, 0},
      {"switch on", true, 0.5f, true, 0.5f / 3, 0.5f / 3},
      {"0.001 is not above the threshold", true, 0.001f, false, 0, 0},
      {"0.0011 is", true, 0.0011f, true, 0.0011f / 3, 0.9989f / 3},
      {"full: male faces get nothing", true, 1.f, true, 1.f / 3, 0.f},
      {"NaN", true, NAN, false, 0, 0},
      {"a value again", true, 0.3f, true, 0.1f, 0.7f / 3},
      {"switch off", false, 0.3f, false, 0, 0},
  };
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.name);
    c->SetComposeIntensity(s.intensity);
    c->SetComposeEnabled(s.on);
    EXPECT_EQ(s.highlight, c->IsHighlightOn());
    // The chain skips a component whose highlight is off.
    EXPECT_EQ(s.highlight, c->GetEnabledFlag());
    EXPECT_EQ(s.highlight, m->GetEnabledFlag());
    // The observer comes and goes with the highlight: one while it is on, none while it is off.
    EXPECT_EQ(s.highlight ? 1u : 0u, FuncCount());
    auto* sprite =
        dynamic_cast<MakeupGifComponent*>(m->GetMakeupSprite(kHighlight).get());
    // This has to be an ASSERT, since the sprite is dereferenced below whenever the highlight is
    // expected.
    ASSERT_EQ(s.highlight, sprite != nullptr);
    if (!s.highlight)
      continue;
    EXPECT_EQ(std::vector<std::string>{HighlightPath()},
              sprite->GetFramePaths());
    const MakeupSlot* slot = m->GetSlot(kHighlight);
    EXPECT_EQ(12, slot->blend_mode);
    EXPECT_FLOAT_EQ(s.female, slot->female_alpha);
    EXPECT_FLOAT_EQ(s.male, slot->male_alpha);
  }

  // Going, it leaves no observer behind.
  c->SetComposeEnabled(true);
  // The intensity is still 0.3 from the last step, so the switch alone brings the highlight back.
  ASSERT_EQ(1u, FuncCount());
  c = nullptr;
  EXPECT_EQ(0u, FuncCount());
}

TEST_F(MarloGlComposeTest, OnlyChangesRunTheUpdate) {
  SharedRef<BeautyComposeComponent> c = Make();
  MakeupComponent* m = c->GetMakeup();
  c->SetComposeEnabled(true);
  c->SetComposeIntensity(0.6f);
  ASSERT_TRUE(c->IsHighlightOn());
  // Holding this reference keeps the first sprite alive after the slot is emptied. Its address
  // cannot be reused by the second sprite, so the inequality check further down is meaningful.
  const SharedRef<RenderComponent> first = m->GetMakeupSprite(kHighlight);
  // A mark the update would overwrite.
  m->SetMakeupMaleAlpha(kHighlight, 0.9f);
  // Any mode other than 12 would do: it shows later that an update with a sprite already in place
  // does not set the blend mode again.
  m->SetMakeupBlendMode(kHighlight, 3);
  // Both calls repeat the current value and must return early, leaving the marked 0.9 in the slot.
  c->SetComposeIntensity(0.6f);
  c->SetComposeEnabled(true);
  EXPECT_FLOAT_EQ(0.9f, m->GetSlot(kHighlight)->male_alpha);
  // A new value updates the opacities; the sprite and its blend stay.
  c->SetComposeIntensity(0.45f);
  EXPECT_FLOAT_EQ(0.55f / 3, m->GetSlot(kHighlight)->male_alpha);
  EXPECT_EQ(3, m->GetSlot(kHighlight)->blend_mode);
  EXPECT_EQ(first, m->GetMakeupSprite(kHighlight));

  // Off and on again: a new picture, overlay again.
  c->SetComposeEnabled(false);
  EXPECT_EQ(nullptr, m->GetMakeupSprite(kHighlight));
  c->SetComposeEnabled(true);
  ASSERT_NE(nullptr, m->GetMakeupSprite(kHighlight));
  EXPECT_NE(first, m->GetMakeupSprite(kHighlight));
  // The mode is set together with a newly made sprite, so the marked 3 is replaced only now.
  EXPECT_EQ(12, m->GetSlot(kHighlight)->blend_mode);
}

// The highlight picture as RGBA rows, top row first.
std::vector<uint8_t> ReadHighlight(int* width, int* height) {
  // On failure the result is empty and the width and height are left untouched, so callers must
  // check the vector first.
  const std::string path = std::string(TAVO_MARLO_RESOURCES) +
                           "/marlo_res/facebuffing/highlight.png";
  // libpng's simplified API expects the structure zeroed and its version filled in before the read
  // begins.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str()))
    return {};
  // The format is chosen after the header is read, which sets it to the file's own, and before
  // PNG_IMAGE_SIZE, which depends on it. RGBA gives four bytes per pixel.
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> rgba(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means tightly packed rows, which the indexing in the sampler below relies
  // on.
  if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr))
    return {};
  *width = static_cast<int>(image.width);
  *height = static_cast<int>(image.height);
  return rgba;
}

TEST_F(MarloGlComposeTest, DrawsPlainUntilAFaceThenOverlaysTheHighlight) {
  int art_w = 0, art_h = 0;
  const std::vector<uint8_t> art = ReadHighlight(&art_w, &art_h);
  ASSERT_FALSE(art.empty()) << "highlight.png was not generated";
  // One face over most of the frame, the whole picture on it; its rows go
  // up the read-back as the picture's rows go down.
  const FaceQuad quad{8, 4, 48, 56};
  const float intensity = 0.9f;
  // The expected strength is the female opacity, 0.9 / 3 = 0.3; the male one would be about 0.033.
  const float s = intensity / 3;
  // Bilinear lookup with clamped edges, returning 0 to 1. Texel centres lie at half positions,
  // hence the 0.5: in a picture 64 wide, u = 0.5 gives 31.5, an even mix of columns 31 and 32.
  auto sample = [&](float u, float v, int ch) {
    const float x = std::clamp(u * art_w - 0.5f, 0.f, art_w - 1.f);
    const float y = std::clamp(v * art_h - 0.5f, 0.f, art_h - 1.f);
    const int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
    const int x1 = std::min(x0 + 1, art_w - 1),
              y1 = std::min(y0 + 1, art_h - 1);
    const float fx = x - x0, fy = y - y0;
    auto at = [&](int xx, int yy) { return art[(yy * art_w + xx) * 4 + ch]; };
    return ((1 - fx) * ((1 - fy) * at(x0, y0) + fy * at(x0, y1)) +
            fx * ((1 - fy) * at(x1, y0) + fy * at(x1, y1))) /
           255.f;
  };

  for (bool fetch : {true, false}) {
    SCOPED_TRACE(fetch ? "framebuffer fetch" : "layers");
    // The mode is switched before the components are made, so everything in this pass is created
    // and drawn under it.
    UseFetch(fetch);
    SharedRef<SpriteComponent> plain = CreateRef<SpriteComponent>(engine());
    plain->SetTexture(input_);
    // This plain render serves twice: as the exact result expected without a highlight, and as the
    // lower layer of the CPU overlay.
    const std::vector<uint8_t> base = Render(plain.get());
    SharedRef<BeautyComposeComponent> c = Make();
    // Drawn while off: a plain sprite.
    c->SetTexture(input_);
    EXPECT_EQ(base, Render(c.get()));

    // The chain hands the compose its input, which reaches the makeup.
    SharedRef<RenderChainComponent> chain =
        CreateRef<RenderChainComponent>(engine());
    chain->AddStepWithKey(c, 35);
    chain->SetTexture(input_);
    c->SetComposeEnabled(true);
    c->SetComposeIntensity(intensity);
    chain->Update();
    EXPECT_EQ(input_, c->GetMakeup()->GetTexture(0));
    // On, but no face yet: still plain.
    EXPECT_EQ(base, Render(chain.get()));

    // Delivery has to follow the switch-on, because the makeup observer is registered only while
    // the highlight is on.
    Deliver(MakeFaceMesh(engine(), {quad}, kSide, kSide));
    chain->Update();
    const std::vector<uint8_t> got = Render(chain.get());
    int worst = 0, brightened = 0;
    for (int y = 0; y < kSide; ++y) {
      for (int x = 0; x < kSide; ++x) {
        const bool inside = x >= quad.x && x < quad.x + quad.width &&
                            y >= quad.y && y < quad.y + quad.height;
        // Pixels outside the face must match the base exactly. The one-pixel ring just inside its
        // border is left out, and the rest is compared with a tolerance.
        const bool edge = x == quad.x || x + 1 == quad.x + quad.width ||
                          y == quad.y || y + 1 == quad.y + quad.height;
        for (int ch = 0; ch < 3; ++ch) {
          const size_t i = (y * kSide + x) * 4 + ch;
          if (!inside) {
            ASSERT_EQ(base[i], got[i]) << x << "," << y;
            continue;
          }
          if (edge)
            continue;
          const float a = base[i] / 255.f;
          const float b = sample((x + 0.5f - quad.x) / quad.width,
                                 (y + 0.5f - quad.y) / quad.height, ch);
          // With a = 0.25 and b = 0.8 the overlay is 2 * 0.25 * 0.8 = 0.4. Mixed at s = 0.3 this
          // gives 0.3 * 0.4 + 0.7 * 0.25 = 0.295, so 75 is wanted.
          const float over = a < 0.5f ? 2 * a * b : 1 - 2 * (1 - a) * (1 - b);
          const int want =
              static_cast<int>(lroundf(255.f * (s * over + (1 - s) * a)));
          worst = std::max(worst, abs(want - got[i]));
          // This counts channels, not pixels, so one pixel can add up to three. The margin of 4 is
          // wider than the allowed error of 3, which keeps rounding differences out of the count.
          brightened += got[i] > base[i] + 4;
        }
      }
    }
    EXPECT_LE(worst, 3);
    // The bright parts of the picture show.
    EXPECT_GT(brightened, 100);
    WriteEffectSnapshot(fetch ? "compose_fetch" : "compose_layers", got, kSide,
                        kSide);
  }
}

}  // namespace
}  // namespace marlo
