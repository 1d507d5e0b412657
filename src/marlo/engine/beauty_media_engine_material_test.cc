// Material packages on the effects engine front: a sticker drawn through the
// material camera where its anchor puts it, removal, the material table's
// rules, the colour filter, what a refused or hostile package leaves, and a
// sticker's whole timeline as the picture shows it.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "marlo/component/beauty_filter_component.h"
#include "marlo/component/makeup_component.h"
#include "marlo/engine/beauty_media_engine.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/fileutil.h"
#include "marlo/engine/logger.h"
#include "marlo/engine/media_ai_sticker.h"
#include "marlo/engine/node.h"
#include "marlo/testing/gl_fixture.h"
#include "marlo/testing/pixel_compare.h"
#include "platform/gl/eagl_context.h"
#include "platform/media/pixel_buffer.h"
#include "testing/peer_check.h"
#include "testing/simulated_clock.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace marlo {
namespace {

constexpr int kMatW = 64;
constexpr int kMatH = 32;

struct MatBufferDeleter {
  void operator()(platform::CVPixelBuffer* b) const {
    platform::CVPixelBufferRelease(b);
  }
};
using MatBuffer = std::unique_ptr<platform::CVPixelBuffer, MatBufferDeleter>;

MatBuffer MatNewBgra(uint8_t fill) {
  platform::CVPixelBufferRef b = nullptr;
  EXPECT_EQ(
      platform::kCVReturnSuccess,
      platform::CVPixelBufferCreate(
          kMatW, kMatH, platform::kCVPixelFormatType_32BGRA, nullptr, &b));
  platform::CVPixelBufferLockBaseAddress(b, 0);
  auto* base = static_cast<uint8_t*>(platform::CVPixelBufferGetBaseAddress(b));
  const size_t stride = platform::CVPixelBufferGetBytesPerRow(b);
  for (int y = 0; y < kMatH; ++y) {
    memset(base + y * stride, fill, kMatW * 4);
    for (int x = 0; x < kMatW; ++x)
      base[y * stride + x * 4 + 3] = 255;
  }
  platform::CVPixelBufferUnlockBaseAddress(b, 0);
  return MatBuffer(b);
}

// BGRA rows as stored.
std::vector<uint8_t> MatRead(platform::CVPixelBuffer* b) {
  platform::CVPixelBufferLockBaseAddress(b,
                                         platform::kCVPixelBufferLock_ReadOnly);
  auto* base = static_cast<uint8_t*>(platform::CVPixelBufferGetBaseAddress(b));
  const size_t stride = platform::CVPixelBufferGetBytesPerRow(b);
  std::vector<uint8_t> out(kMatW * kMatH * 4);
  for (int y = 0; y < kMatH; ++y)
    memcpy(&out[y * kMatW * 4], base + y * stride, kMatW * 4);
  platform::CVPixelBufferUnlockBaseAddress(
      b, platform::kCVPixelBufferLock_ReadOnly);
  return out;
}

class MarloGlMaterialTest : public MarloGlTest {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::ScopedTempDir();
    int code = -1;
    test::RunProgram(
        {"/usr/bin/python3",
         TAVO_MARLO_SOURCE_DIR "/engine/testing/write_material_packages.py",
         dir_->path()},
        &code);
    written_ = code == 0;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    MarloGlTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"python3"}));
    ASSERT_TRUE(written_);
    old_level_ = SetMinLogLevelForTesting(3);
    fixture_context_ = platform::EAGLContext::currentContext();
    fx_ = new BeautyMediaEngine(/*with_worker_thread=*/false);
    fx_->GetContextEngine()->GetFileUtil()->SetDefaultRoot(
        TAVO_MARLO_RESOURCES);
    ASSERT_EQ(1, fx_->Init(false));
    fx_->InitBasicNode();
    in_ = MatNewBgra(0);
    out_ = MatNewBgra(0);
  }
  void TearDown() override {
    delete fx_;
    fx_ = nullptr;
    in_.reset();
    out_.reset();
    SetMinLogLevelForTesting(old_level_);
    MarloGlTest::TearDown();
  }

  static std::string Pack(const char* name) {
    return dir_->path() + "/packs/" + name;
  }
  // One frame of the black input; the output's BGRA bytes.
  std::vector<uint8_t> Frame() {
    fx_->RenderToPixelBuffer(out_.get());
    fx_->SetInputPixelBuffer(in_.get());
    last_render_ = fx_->Render(true);
    return MatRead(out_.get());
  }
  static int CountPixels(const std::vector<uint8_t>& bgra,
                         uint8_t b,
                         uint8_t g,
                         uint8_t r) {
    int n = 0;
    for (size_t i = 0; i < bgra.size(); i += 4) {
      n += abs(bgra[i] - b) <= 8 && abs(bgra[i + 1] - g) <= 8 &&
           abs(bgra[i + 2] - r) <= 8;
    }
    return n;
  }
  int Count(int level, const std::string& text) {
    return log_->Count(level, text);
  }

  static test::ScopedTempDir* dir_;
  static bool written_;
  BeautyMediaEngine* fx_ = nullptr;
  std::shared_ptr<platform::EAGLContext> fixture_context_;
  MatBuffer in_, out_;
  int32_t last_render_ = 0;
  int old_level_ = 5;
};

test::ScopedTempDir* MarloGlMaterialTest::dir_ = nullptr;
bool MarloGlMaterialTest::written_ = false;

TEST_F(MarloGlMaterialTest, StickerIsDrawnAtItsAnchorUntilRemoved) {
  const std::string path = Pack("shown");
  ASSERT_TRUE(fx_->AddMaterial(path, 0));
  ASSERT_EQ(1u, fx_->GetMaterialNode()->GetChildCount());
  EXPECT_EQ(path, fx_->GetMaterialNode()->GetFirstChild()->GetName());
  std::vector<uint8_t> frame = Frame();
  EXPECT_EQ(0, last_render_);
  // The 8 × 8 red picture centred on the output (anchor 0, scale 1).
  EXPECT_EQ(64, CountPixels(frame, 0, 0, 255));
  for (int y = 12; y < 20; ++y) {
    for (int x = 28; x < 36; ++x)
      EXPECT_EQ(255, frame[(y * kMatW + x) * 4 + 2]) << x << "," << y;
  }

  // The same path again changes nothing and loads nothing.
  EXPECT_TRUE(fx_->AddMaterial(path, 3));
  EXPECT_EQ(1u, fx_->GetMaterialNode()->GetChildCount());
  EXPECT_EQ(0, fx_->GetMaterialNode()->GetFirstChild()->GetZOrder());
  EXPECT_EQ(1, Count(3, "Add media ai sticker sucess:" + path + " lut:"));

  fx_->RemoveMaterial(path);
  EXPECT_EQ(0u, fx_->GetMaterialNode()->GetChildCount());
  EXPECT_FALSE(fx_->GetMaterial(path));
  EXPECT_EQ(1, Count(3, "RemoveMaterial:" + path));
  // Nothing is left to draw; a fresh output stays as it was.
  out_ = MatNewBgra(0);
  EXPECT_EQ(0, CountPixels(Frame(), 0, 0, 255));
  EXPECT_EQ(BeautyMediaEngine::kNothingToRender, last_render_);
}

// A sticker of three frames enters (fading in, moving right to the middle),
// plays its frames twice and leaves (fading out), frame by frame on a
// simulated clock at 10 frames a second. With TAVO_EFFECT_SNAPSHOTS set,
// every frame is written as "sticker_parade_NN.png" for a person to look at.
TEST_F(MarloGlMaterialTest, StickerEntersLoopsAndLeaves) {
  rtc::ScopedSimulatedClock clock;
  ASSERT_TRUE(fx_->AddMaterial(Pack("parade"), 0));
  struct Seen {
    int count = 0;    // sticker pixels: any colour above the black frame
    float x = 0;      // their mean column
    int level = 0;    // the brightest channel at the sticker's middle
    char colour = 0;  // 'r', 'g' or 'b' of that pixel; 0 when too dark
  };
  std::vector<Seen> seen;
  for (int i = 0; i < 32; ++i) {
    const std::vector<uint8_t> bgra = Frame();
    clock.AdvanceMs(100);
    Seen s;
    long xs = 0;
    for (int y = 0; y < kMatH; ++y) {
      for (int x = 0; x < kMatW; ++x) {
        const uint8_t* p = &bgra[(y * kMatW + x) * 4];
        if (std::max({p[0], p[1], p[2]}) > 8) {
          ++s.count;
          xs += x;
        }
      }
    }
    s.x = s.count ? static_cast<float>(xs) / s.count : -1.f;
    if (s.count) {
      // The brightest pixel of the middle row.
      const uint8_t* best = nullptr;
      for (int x = 0; x < kMatW; ++x) {
        const uint8_t* p = &bgra[(16 * kMatW + x) * 4];
        if (!best || std::max({p[0], p[1], p[2]}) >
                         std::max({best[0], best[1], best[2]}))
          best = p;
      }
      s.level = std::max({best[0], best[1], best[2]});
      if (s.level > 60)
        s.colour = best[2] == s.level ? 'r' : best[1] == s.level ? 'g' : 'b';
    }
    seen.push_back(s);
    std::vector<uint8_t> rgba(bgra.size());
    for (int y = 0; y < kMatH; ++y) {
      for (int x = 0; x < kMatW; ++x) {
        const uint8_t* p = &bgra[(y * kMatW + x) * 4];
        uint8_t* q = &rgba[((kMatH - 1 - y) * kMatW + x) * 4];
        q[0] = p[2];
        q[1] = p[1];
        q[2] = p[0];
        q[3] = 255;
      }
    }
    char name[40];
    snprintf(name, sizeof(name), "sticker_parade_%02d", i);
    WriteEffectSnapshot(name, rgba, kMatW, kMatH);
  }
  std::string trace;
  for (const Seen& s : seen) {
    trace += std::to_string(s.count) + "/" + std::to_string(int(s.x)) + "/" +
             std::to_string(s.level) +
             (s.colour ? std::string(1, s.colour) : std::string("-")) + " ";
  }
  SCOPED_TRACE(trace);
  // Entering: brighter and further right frame by frame, ending whole and
  // centred (the 8 x 8 picture at columns 28..35).
  for (int i = 1; i < 5; ++i) {
    EXPECT_GE(seen[i + 1].level, seen[i].level) << i;
    EXPECT_GT(seen[i + 1].x, seen[i].x) << i;
  }
  EXPECT_LT(seen[1].level, 128);
  EXPECT_LT(seen[1].x, 28.f);
  // Looping: whole, in the middle, red, green and blue runs in order, two
  // rounds.
  std::string colours;
  for (int i = 6; i <= 16; ++i) {
    EXPECT_EQ(64, seen[i].count) << i;
    EXPECT_NEAR(31.5f, seen[i].x, 0.01f) << i;
    EXPECT_GT(seen[i].level, 240) << i;
    if (colours.empty() || colours.back() != seen[i].colour)
      colours += seen[i].colour;
  }
  EXPECT_EQ("rgbrgb", colours.substr(0, 6));
  // Leaving: fading where it stands, then gone for good.
  int gone_from = -1;
  for (int i = 17; i < 32; ++i) {
    if (seen[i].count == 0 && gone_from < 0)
      gone_from = i;
    if (gone_from >= 0) {
      EXPECT_EQ(0, seen[i].count) << i;
    }
  }
  ASSERT_GT(gone_from, 18);
  EXPECT_LT(gone_from, 30);
  int faded = 0;
  for (int i = 17; i < gone_from; ++i)
    faded += seen[i].count == 64 && seen[i].level < 200;
  EXPECT_GE(faded, 2);
}

TEST_F(MarloGlMaterialTest, TableRulesAndTheColourFilter) {
  // An unknown path only logs.
  fx_->RemoveMaterial("/no/such/pack");
  EXPECT_EQ(1, Count(4,
                     "removeChildByName(name = /no/such/pack): child not "
                     "found!"));
  EXPECT_EQ(1, Count(3, "RemoveMaterial:/no/such/pack"));
  EXPECT_FALSE(fx_->AddMaterial("", 0));
  EXPECT_FALSE(fx_->AddMaterial(Pack("missing"), 0));
  EXPECT_EQ(1, Count(4, "Add media faild!:" + Pack("missing")));
  EXPECT_EQ(0u, fx_->GetMaterialNode()->GetChildCount());

  // A lookup picture without an intensity applies fully.
  SharedRef<BeautyFilterComponent> filter = fx_->GetBeautyFilter();
  ASSERT_TRUE(fx_->AddMaterial(Pack("lut"), 0));
  EXPECT_TRUE(filter->IsLutEnabled());
  EXPECT_EQ(Pack("lut") + "/lut.png", filter->GetLutPath(1));
  EXPECT_EQ(1.0f, filter->GetLutAlpha());
  fx_->RemoveMaterial(Pack("lut"));
  EXPECT_FALSE(filter->IsLutEnabled());

  // Makeup entries switch makeup on and go into the slots of their types
  // with their blend modes and opacities; the removal empties the slots.
  ASSERT_TRUE(fx_->AddMaterial(Pack("makeup"), 0));
  EXPECT_EQ(0, Count(6, "makeup is nullptr!"));
  SharedRef<MakeupComponent> makeup = fx_->GetMakeupComponent();
  ASSERT_TRUE(makeup);
  const MakeupSlot* three = makeup->GetSlot(3);
  const MakeupSlot* five = makeup->GetSlot(5);
  ASSERT_TRUE(three && five);
  EXPECT_TRUE(three->sprite);
  EXPECT_FLOAT_EQ(0.8f, three->female_alpha);
  EXPECT_TRUE(five->sprite);
  EXPECT_EQ(12, five->blend_mode);
  EXPECT_FLOAT_EQ(0.25f, five->male_alpha);
  EXPECT_FALSE(makeup->GetSlot(4)->sprite);  // no images, no sprite
  fx_->RemoveMaterial(Pack("makeup"));
  EXPECT_FALSE(makeup->GetSlot(3)->sprite);
  EXPECT_FALSE(makeup->GetSlot(5)->sprite);
  EXPECT_FALSE(fx_->GetMaterial(Pack("makeup")));
}

TEST_F(MarloGlMaterialTest, NothingOutsideThePackageReachesTheScreen) {
  // "../x.png" names a magenta picture beside the package.
  ASSERT_TRUE(fx_->AddMaterial(Pack("hostile"), 0));
  const std::vector<uint8_t> frame = Frame();
  EXPECT_EQ(0, CountPixels(frame, 255, 0, 255));
  EXPECT_GT(CountPixels(frame, 0, 255, 0), 0);  // the package's own picture
  EXPECT_FALSE(fx_->GetBeautyFilter()->IsLutEnabled());
}

}  // namespace
}  // namespace marlo
