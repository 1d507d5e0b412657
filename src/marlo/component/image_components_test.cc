#include "marlo/component/image_components.h"

#include <math.h>
#include <stdlib.h>

#include <algorithm>

#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "marlo/component/gif_animation_component.h"
#include "marlo/component/node_action_components.h"
#include "marlo/engine/common.h"
#include "marlo/engine/image.h"
#include "marlo/engine/node.h"
#include "marlo/engine/testing/test_entry.h"
#include "marlo/rhi/gl_device.h"
#include "marlo/rhi/rhi.h"
#include "marlo/testing/gl_fixture.h"
#include "testing/peer_check.h"
#include "testing/py_oracle.h"

namespace marlo {
namespace {

// A texture that only exists: the frame logic never touches its pixels.
class StubTexture : public RHITexture2D {
 public:
  bool InitWithImage(const SharedRef<Image>&) override { return true; }
  bool InitWithExternalTexture(uint32_t, uint32_t, const SSize&) override {
    return true;
  }
  bool InitWithDescriptor(const SharedRef<RHITextureDescriptor>&,
                          const void*) override {
    return true;
  }
  void SetTextureId(uint32_t) override {}
  bool IsValid() const override { return true; }
  void ReplaceRegionWithBytes(const RHIRegion&, const void*) override {}
  void ReleaseTexture() override {}
  void SetSamplerState(const RHISamplerState&, bool) override {}
  bool GetBytes(void*, bool, PixelFormat, const RHIRegion&) override {
    return false;
  }
};

// Loads every path but those containing "missing", and counts the loads.
class CountingGif : public GifComponent {
 public:
  std::vector<std::string> loads;

 protected:
  SharedRef<RHITexture2D> LoadTexture(const std::string& path) override {
    loads.push_back(path);
    if (path.find("missing") != std::string::npos)
      return nullptr;
    return SharedRef<RHITexture2D>(new StubTexture());
  }
};

std::vector<std::string> Paths(int n, const char* prefix = "f") {
  std::vector<std::string> paths;
  for (int i = 0; i < n; ++i)
    paths.push_back(prefix + std::to_string(i) + ".png");
  return paths;
}

class GifComponentTest : public ::testing::Test {
 protected:
  SharedRef<CountingGif> MakeGif(uint8_t fps, int frames) {
    auto gif = CreateRef<CountingGif>(&entry_);
    gif->SetFrameRate(fps);
    gif->SetFrames(Paths(frames));
    return gif;
  }
  // Selects the frame for `t` and loads it, as a draw would.
  static void ShowAt(GifComponent* gif, float t) {
    gif->SetElapsed(t);
    gif->Update();
    gif->UpdateTexture();
  }

  MarloLogCapture log_;
  TestEntry entry_;
};

TEST_F(GifComponentTest, SelectsFramesFromTimeAndLength) {
  const struct {
    const char* name;
    uint8_t fps;
    int frames;
    int loops;  // 0: endless
    float t;
    int frame;
  } kCases[] = {
      {"t 1.0 at 15 fps", 15, 10, 0, 1.0f, 5},
      {"t 0.7 wraps to 0", 15, 10, 0, 0.7f, 0},
      {"start", 15, 10, 0, 0.0f, 0},
      {"last frame of two loops", 15, 10, 2, 1.3f, 9},
      {"after two loops the last stays", 15, 10, 2, 5.0f, 9},
      {"negative time keeps the first", 15, 10, 0, -1.0f, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto gif = MakeGif(c.fps, c.frames);
    if (c.loops)
      gif->SetLoopCount(c.loops);
    ShowAt(gif.get(), c.t > 1.3f ? 1.3f : 0.0f);
    ShowAt(gif.get(), c.t);
    EXPECT_EQ(c.frame, gif->GetCurrentFrame());
  }
  auto gif = MakeGif(15, 10);
  gif->SetLoopCount(2);
  EXPECT_NEAR(1.3333f, gif->GetDuration(), 1e-4);
  EXPECT_TRUE(gif->IsLoopMode());
  gif->SetLoopCount(0);  // ignored
  gif->SetDuration(0);   // ignored
  EXPECT_NEAR(1.3333f, gif->GetDuration(), 1e-4);
  gif->SetDuration(2.5f);
  EXPECT_FALSE(gif->IsLoopMode());
}

TEST_F(GifComponentTest, FrameListsAndMissingImages) {
  auto gif = MakeGif(15, 3);
  ShowAt(gif.get(), 0);
  ASSERT_EQ(1u, gif->loads.size());
  // The same list again changes nothing and keeps the textures.
  EXPECT_FALSE(gif->SetFrames(Paths(3)));
  EXPECT_EQ(1, gif->ResidentTextureCount());
  // Another list drops them and starts at frame 0.
  EXPECT_TRUE(gif->SetFrames({"a.png", "missing.png", "c.png"}));
  EXPECT_EQ(0, gif->ResidentTextureCount());
  EXPECT_EQ(0, gif->GetCurrentFrame());
  ShowAt(gif.get(), 0);
  ShowAt(gif.get(), 1.0f / 15);
  // The missing frame is skipped with one line; the sprite keeps frame 0.
  EXPECT_EQ(1, gif->ResidentTextureCount());
  EXPECT_EQ(1, log_.Count(5,
                          "GifComponent: frame 1 (missing.png) can not be "
                          "loaded, skipped"));
  // An empty list clears everything; Update and UpdateTexture do nothing.
  EXPECT_TRUE(gif->SetFrames({}));
  EXPECT_EQ(-1, gif->GetCurrentFrame());
  ShowAt(gif.get(), 0.5f);
  EXPECT_EQ(-1, gif->GetCurrentFrame());
  // A rate of 0 from a material plays at the default instead of never
  // moving on.
  gif->SetFrameRate(0);
  EXPECT_EQ(15, gif->GetFrameRate());
  EXPECT_EQ(1, log_.Count(5, "GifComponent: fps 0, using 15"));
}

TEST_F(GifComponentTest, CacheStaysWithinTheWindowWhenFramesAreSkipped) {
  const int kFrames = 100;
  for (int step : {1, 2, 3, 7}) {
    SCOPED_TRACE(step);
    auto gif = MakeGif(15, kFrames);
    for (int i = 0; i < 3 * kFrames; i += step) {
      gif->SetFrame(i % kFrames);
      gif->UpdateTexture();
      const int f = gif->GetCurrentFrame();
      ASSERT_LE(gif->ResidentTextureCount(), GifComponent::kCacheWindow);
      // Whatever is resident is at most 24 frames behind the current one.
      for (int k = 0; k < kFrames; ++k) {
        if (gif->IsFrameResident(k))
          ASSERT_LT((f - k + kFrames) % kFrames, GifComponent::kCacheWindow)
              << "frame " << k << " at " << f;
      }
    }
  }
}

TEST(ImageComponentTest, InitChoosesTheNormalPipeline) {
  TestEntry entry;
  SharedRef<ImageComponent> image(new ImageComponent());
  EXPECT_EQ(ImageComponent::kBlendUnset, image->GetBlendMode());
  ASSERT_TRUE(image->InitWithContext(&entry));
  EXPECT_EQ(0, image->GetBlendMode());
  EXPECT_EQ(1u, image->GetBlendFunc().src);
  EXPECT_EQ(0x303u, image->GetBlendFunc().dst);
  EXPECT_FALSE(image->IsPipelineDirty());
  image->SetBlendMode(0, false);
  EXPECT_FALSE(image->IsPipelineDirty());
  image->SetBlendMode(0, true);
  EXPECT_TRUE(image->IsPipelineDirty());
}

// A node with a 20 fps sequence of 10 frames played for 1 s, a 0.5 s fade-in
// and move as its entrance and a 0.5 s fade-out as its exit.
class GifAnimationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = Node::Create(&entry_);
    gif_ = CreateRef<CountingGif>(&entry_);
    gif_->SetFrameRate(20);
    gif_->SetFrames(Paths(10));
    gif_->SetDuration(1.0f);
    anim_ = CreateRef<GifAnimationComponent>(&entry_);
    auto fade_in = CreateRef<FadeFromToComponent>(&entry_, 0.5f, 0, 255);
    auto move = CreateRef<MoveFromToComponent>(&entry_, 0.5f, 0, 0, 100, 0);
    anim_->SetEntranceAction(CreateRef<SpawnComponent>(&entry_, fade_in, move));
    anim_->SetExitAction(CreateRef<FadeOutComponent>(&entry_, 0.5f));
    node_->AddComponent(gif_);
    node_->AddComponent(anim_);
  }
  void Frame(float dt) {
    node_->Tick(true, dt);
    node_->Update();
  }

  MarloLogCapture log_;
  TestEntry entry_;
  SharedRef<Node> node_;
  SharedRef<CountingGif> gif_;
  SharedRef<GifAnimationComponent> anim_;
};

TEST_F(GifAnimationTest, EntranceSequenceExitTailThenHidden) {
  Frame(0.05f);
  EXPECT_FALSE(node_->IsVisible());  // never played: hidden and idle
  EXPECT_TRUE(anim_->IsIdle());
  anim_->Play();
  EXPECT_TRUE(node_->IsVisible());
  struct Step {
    float local;  // time since Play after this frame
    int opacity;  // -1: not checked
    float x;      // node position x, NAN: not checked
    int frame;    // -1: not checked
    bool visible;
  };
  const Step kSteps[] = {
      // The entrance's first update applies progress 0, whatever the time.
      {0.25f, 0, 0, 0, true},      {0.5f, 255, 100, 0, true},  // entrance done
      {1.02f, 255, 100, 0, true},   // sequence at 0.52 s: 10 frames wrap
      {1.27f, 255, 100, 5, true},   // sequence at 0.77 s
      {1.75f, 255, NAN, -1, true},  // exit's first update: progress 0
      {2.0f, 0, NAN, -1, true},     // exit done
      {2.1f, 0, NAN, -1, true},     // the tail: 3 frames at 20 fps
      {2.2f, -1, NAN, -1, false},   // over: hidden, idle
  };
  float local = 0;
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.local);
    Frame(s.local - local);
    local = s.local;
    if (s.opacity >= 0)
      EXPECT_NEAR(s.opacity, node_->GetOpacity(), 1);
    if (!isnan(s.x))
      EXPECT_FLOAT_EQ(s.x, node_->GetPosition().x);
    if (s.frame >= 0)
      EXPECT_EQ(s.frame, gif_->GetCurrentFrame());
    EXPECT_EQ(s.visible, node_->IsVisible());
  }
  EXPECT_TRUE(anim_->IsIdle());
  // Play again: the entrance replays from its start values, now without a
  // first update.
  anim_->Play();
  Frame(0.25f);
  EXPECT_TRUE(node_->IsVisible());
  EXPECT_NEAR(127, node_->GetOpacity(), 1);
  EXPECT_FLOAT_EQ(50, node_->GetPosition().x);
}

TEST_F(GifAnimationTest, NodeWithoutASequenceLogs) {
  SharedRef<Node> bare = Node::Create(&entry_);
  auto anim = CreateRef<GifAnimationComponent>(&entry_);
  bare->AddComponent(anim);
  bare->Update();
  EXPECT_EQ(1, log_.Count(5, "mRenderComponent is null!"));
}

class MarloGlImageStickerTest : public MarloGlEngineTest {};

TEST_F(MarloGlImageStickerTest, DrawsWithTheNodeOpacityOverTheFrame) {
  constexpr int kSide = 16;
  // Premultiplied white at alpha 200 over a cleared (transparent) target.
  std::vector<uint8_t> white(kSide * kSide * 4, 200);
  auto image = CreateRef<ImageComponent>(engine());
  image->SetTexture(engine()->GetDevice()->NewTexture(
      RHITextureDescriptor::Create(kPixelFormatRGBA8888, {kSide, kSide, 1}),
      white.data()));
  image->SetAlpha(0.5f);
  auto node = Node::Create(engine());
  node->AddComponent(image);
  node->SetOpacity(255);
  SharedRef<RHIRenderTarget> out =
      engine()->GetDevice()->NewRenderTarget({kSide, kSide, 1}, 2);
  out->Begin();
  image->Draw(Mat4::Identity());
  std::vector<uint8_t> pixels = ReadRgba(kSide, kSide);
  out->End();
  // 200 × alpha 0.5 × opacity 1, blended with (1, 1 - source alpha) over 0.
  EXPECT_NEAR(100, pixels[(8 * kSide + 8) * 4], 1);
  EXPECT_NEAR(100, pixels[(8 * kSide + 8) * 4 + 3], 1);
}

// The blend modes' formulas as the shader header states them, in float64.
// A pixel passes when the output lies within 2 of the model's range over
// inputs moved by up to half a level: at a step (HardMix, the light modes
// at b = 0.5) or near a pole (Divide, the dodges and burns, Reflect, Glow)
// float32 may land anywhere in that range. Pixels where the range is within
// one level are "steady"; only there must the two paths agree within 1.
constexpr char kBlendModels[] = R"(
import numpy as np
def lum(c): return c @ np.array([0.3, 0.59, 0.11])
def clip_color(c):
    l = lum(c)[:, None]; n = c.min(1)[:, None]; x = c.max(1)[:, None]
    with np.errstate(all='ignore'):
        c = np.where(n < 0, l + (c - l) * l / (l - n), c)
        c = np.where(x > 1, l + (c - l) * (1 - l) / (x - l), c)
    return c
def set_lum(c, l): return clip_color(c + (l - lum(c))[:, None])
def sat(c): return c.max(1) - c.min(1)
def set_sat(c, s):
    n = c.min(1)[:, None]; x = c.max(1)[:, None]
    with np.errstate(all='ignore'):
        return np.where(x > n, (c - n) * s[:, None] / (x - n), 0.0)
def safe(f):
    with np.errstate(all='ignore'): return f()
def burn(a, b): return np.where(b <= 0, 0.0, 1 - np.minimum(safe(lambda: (1 - a) / b), 1))
def dodge(a, b): return np.where(b >= 1, 1.0, np.minimum(safe(lambda: a / (1 - b)), 1))
def overlay(a, b): return np.where(a < .5, 2 * a * b, 1 - 2 * (1 - a) * (1 - b))
def vivid(a, b): return np.where(b < .5, burn(a, 2 * b), dodge(a, 2 * b - 1))
def reflect(a, b): return np.where(b >= 1, 1.0, np.minimum(safe(lambda: a * a / (1 - b)), 1))
def labmix(a, b):
    l = a.sum(1) / 3
    p = .5 * ((a[:, 0] - a[:, 1]) + (b[:, 0] - b[:, 1]))
    q = .5 * ((a[:, 0] + a[:, 1]) / 2 - a[:, 2] + (b[:, 0] + b[:, 1]) / 2 - b[:, 2])
    rg = l + q / 3
    return np.stack([rg + p / 2, rg - p / 2, l - 2 * q / 3], 1)
M = [lambda a, b: b, np.maximum, np.minimum, lambda a, b: a * b,
     lambda a, b: np.where(b <= 0, 1.0, np.minimum(safe(lambda: a / b), 1)),
     lambda a, b: (a + b) / 2, lambda a, b: np.minimum(a + b, 1),
     lambda a, b: np.maximum(a - b, 0), lambda a, b: np.abs(a - b),
     lambda a, b: 1 - np.abs(1 - a - b), lambda a, b: a + b - 2 * a * b,
     lambda a, b: 1 - (1 - a) * (1 - b), overlay,
     lambda a, b: (1 - 2 * b) * a * a + 2 * b * a,
     lambda a, b: overlay(b, a), dodge, burn,
     lambda a, b: np.minimum(a + b, 1), lambda a, b: np.maximum(a + b - 1, 0),
     lambda a, b: np.where(b < .5, np.maximum(a + 2 * b - 1, 0), np.minimum(a + 2 * b - 1, 1)),
     vivid,
     lambda a, b: np.where(b < .5, np.minimum(a, 2 * b), np.maximum(a, 2 * b - 1)),
     lambda a, b: (vivid(a, b) >= .5).astype(float), reflect,
     lambda a, b: reflect(b, a),
     lambda a, b: np.minimum(a, b) - np.maximum(a, b) + 1,
     lambda a, b: set_lum(set_sat(b, sat(a)), lum(a)),
     lambda a, b: set_lum(set_sat(a, sat(b)), lum(a)),
     lambda a, b: set_lum(a, lum(b)), lambda a, b: set_lum(b, lum(a)),
     lambda a, b: np.maximum(a, 1e-6) ** np.exp2(1 - 2 * b), labmix]
frame = np.load('frame.npy').reshape(-1, 4).astype(float) / 255
sticker = np.load('sticker.npy').reshape(-1, 4).astype(float) / 255
out = np.load('out.npy').astype(float)
a = frame[:, :3]
s = sticker[:, 3:4]
with np.errstate(all='ignore'):
    b = np.clip(np.where(s > 0, sticker[:, :3] / s, 0), 0, 1)
j = 0.5 / 255
bad = np.zeros((out.shape[0], out.shape[1]), np.int32)
steady = np.zeros((out.shape[1], a.shape[0]), np.uint8)
for m in range(32):
    lo = np.full(a.shape, np.inf); hi = np.full(a.shape, -np.inf)
    for da in (-j, 0, j):
        for db in (-j, 0, j):
            bl = np.clip(M[m](np.clip(a + da, 0, 1), np.clip(b + db, 0, 1)), 0, 1)
            want = (s * bl + (1 - s) * a) * 255
            lo = np.minimum(lo, want); hi = np.maximum(hi, want)
    steady[m] = (hi - lo <= 1).all(1)
    for p in range(out.shape[0]):
        got = out[p, m].reshape(-1, 4)
        ok = ((got[:, :3] >= lo - 2) & (got[:, :3] <= hi + 2)).all(1)
        ok &= np.abs(got[:, 3] - 255) <= 2
        bad[p, m] = (~ok).sum()
np.save('steady.npy', steady)
np.save('bad.npy', bad)
)";

// All 32 modes at 64 x 64 over an opaque frame, once with framebuffer
// fetch and once through the two-pass compose, against each other and the
// models. The sticker has straight alphas 255, 200, 128 and 0.
TEST_F(MarloGlImageStickerTest, BlendModesAgreeAcrossPathsAndWithTheModels) {
  constexpr int kSide = 64;
  constexpr int kModes = 32;
  constexpr size_t kBytes = kSide * kSide * 4;
  std::vector<uint8_t> frame(kBytes), sticker(kBytes);
  uint32_t seed = 140;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<uint8_t>(seed >> 24);
  };
  static const uint8_t kAlphas[] = {255, 255, 200, 128, 0};
  for (size_t p = 0; p < kBytes / 4; ++p) {
    for (int c = 0; c < 3; ++c)
      frame[4 * p + c] = next();
    frame[4 * p + 3] = 255;
    const uint8_t alpha = kAlphas[p % 5];
    for (int c = 0; c < 3; ++c)
      sticker[4 * p + c] = static_cast<uint8_t>(next() * alpha / 255);
    sticker[4 * p + 3] = alpha;
  }
  RHIDevice* d = engine()->GetDevice().get();
  auto texture_of = [&](const std::vector<uint8_t>& pixels) {
    return d->NewTexture(
        RHITextureDescriptor::Create(kPixelFormatRGBA8888, {kSide, kSide, 1}),
        pixels.data());
  };
  auto background = CreateRef<SpriteComponent>(engine());
  background->SetTexture(texture_of(frame));
  SharedRef<RHITexture2D> sticker_texture = texture_of(sticker);
  SharedRef<RHIRenderTarget> out = d->NewRenderTarget({kSide, kSide, 1}, 2);
  auto gl = static_cast<GLDevice*>(d);

  // Reads the frame as it lands and the sticker drawn alone, so that the
  // models see the pixels the draws saw whatever the orientation.
  std::vector<uint8_t> landed_frame, landed_sticker;
  // [path][mode] pixels.
  std::vector<uint8_t> results;
  for (int path = 0; path < 2; ++path) {
    GLDevice::ForceNoFramebufferFetchForTesting(path == 1);
    gl->InitDeviceInfo();
    if (path == 0)
      ASSERT_TRUE(gl->HasFramebufferFetch());  // Mesa offers it
    for (int mode = 0; mode < kModes; ++mode) {
      SCOPED_TRACE(testing::Message() << "path " << path << " mode " << mode);
      auto image = CreateRef<ImageComponent>(engine());
      image->SetTexture(sticker_texture);
      image->SetBlendMode(mode, false);
      out->SetClearColor(Color4{0, 0, 0, 0});
      out->Begin();
      if (path == 0 && mode == 0) {
        image->Draw(Mat4::Identity());
        landed_sticker = ReadRgba(kSide, kSide);
        out->End();
        out->Begin();
      }
      background->Draw(Mat4::Identity());
      if (landed_frame.empty())
        landed_frame = ReadRgba(kSide, kSide);
      image->Draw(Mat4::Identity());
      EXPECT_EQ(mode != 0 && path == 1, image->IsComposePass());
      std::vector<uint8_t> pixels = ReadRgba(kSide, kSide);
      out->End();
      results.insert(results.end(), pixels.begin(), pixels.end());
    }
  }
  GLDevice::ForceNoFramebufferFetchForTesting(false);
  gl->InitDeviceInfo();

  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy"}));
  test::PyOracle py;
  ASSERT_TRUE(py.PutBytes("frame", landed_frame, {kSide * kSide, 4}));
  ASSERT_TRUE(py.PutBytes("sticker", landed_sticker, {kSide * kSide, 4}));
  ASSERT_TRUE(py.PutBytes("out", results, {2, kModes, kSide * kSide * 4}));
  std::string err;
  ASSERT_TRUE(py.Run(kBlendModels, &err)) << err;
  std::vector<double> bad = py.GetAsDoubles("bad");
  ASSERT_EQ(2u * kModes, bad.size());
  for (int path = 0; path < 2; ++path)
    for (int mode = 0; mode < kModes; ++mode)
      EXPECT_EQ(0, bad[path * kModes + mode])
          << (path ? "two-pass " : "fetch ") << BlendModeName(mode);
  std::vector<double> steady = py.GetAsDoubles("steady");
  ASSERT_EQ(static_cast<size_t>(kModes) * kSide * kSide, steady.size());
  for (int mode = 0; mode < kModes; ++mode) {
    int worst = 0;
    for (size_t i = 0; i < kBytes; ++i) {
      if (steady[mode * kSide * kSide + i / 4] != 0)
        worst = std::max(worst, abs(results[mode * kBytes + i] -
                                    results[(kModes + mode) * kBytes + i]));
    }
    EXPECT_LE(worst, 1) << BlendModeName(mode);
  }
}

// The per-vertex alpha programs link on both paths and take the alpha from
// the vertices: the quad carries none, so GL's default of 0 leaves the
// frame as it was.
TEST_F(MarloGlImageStickerTest, VaryingAlphaComesFromTheVertices) {
  constexpr int kSide = 8;
  std::vector<uint8_t> frame(kSide * kSide * 4, 255), sticker(frame.size());
  for (size_t i = 0; i < frame.size(); i += 4) {
    frame[i] = 40;
    sticker[i + 1] = sticker[i + 3] = 255;  // opaque green
  }
  RHIDevice* d = engine()->GetDevice().get();
  auto texture_of = [&](const std::vector<uint8_t>& pixels) {
    return d->NewTexture(
        RHITextureDescriptor::Create(kPixelFormatRGBA8888, {kSide, kSide, 1}),
        pixels.data());
  };
  auto background = CreateRef<SpriteComponent>(engine());
  background->SetTexture(texture_of(frame));
  SharedRef<RHITexture2D> sticker_texture = texture_of(sticker);
  SharedRef<RHIRenderTarget> out = d->NewRenderTarget({kSide, kSide, 1}, 2);
  auto gl = static_cast<GLDevice*>(d);
  for (int path = 0; path < 2; ++path) {
    GLDevice::ForceNoFramebufferFetchForTesting(path == 1);
    gl->InitDeviceInfo();
    // 32 and 999 have no function: drawn as normal, with a line.
    for (int mode : {0, 3, 11, 32, 999}) {
      for (bool varying : {false, true}) {
        SCOPED_TRACE(testing::Message() << "path " << path << " mode " << mode
                                        << " varying " << varying);
        auto image = CreateRef<ImageComponent>(engine());
        image->SetTexture(sticker_texture);
        image->SetBlendMode(mode, varying);
        const std::string unknown_line = "ImageComponent: unknown blend mode " +
                                         std::to_string(mode) +
                                         ", drawn as normal";
        const int unknown = log_->Count(5, unknown_line);
        out->Begin();
        background->Draw(Mat4::Identity());
        image->Draw(Mat4::Identity());
        std::vector<uint8_t> pixels = ReadRgba(kSide, kSide);
        out->End();
        EXPECT_TRUE(image->GetPipelineState());
        EXPECT_EQ(varying, image->IsVaryingAlpha());
        // Opaque green over (40, 255, 255): normal, multiply and screen all
        // give green 255; red stays 40 only when the sticker is absent.
        const int red = pixels[(4 * kSide + 4) * 4];
        EXPECT_EQ(varying ? 40 : (mode == 11 ? 40 : 0), red);
        EXPECT_EQ(mode >= 32, log_->Count(5, unknown_line) > unknown);
      }
    }
  }
  GLDevice::ForceNoFramebufferFetchForTesting(false);
  gl->InitDeviceInfo();
}

}  // namespace
}  // namespace marlo
