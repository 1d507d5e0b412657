#include "marlo/component/image_components.h"

#include <math.h>

#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "marlo/component/gif_animation_component.h"
#include "marlo/component/node_action_components.h"
#include "marlo/engine/image.h"
#include "marlo/engine/node.h"
#include "marlo/engine/testing/test_entry.h"
#include "marlo/rhi/rhi.h"
#include "marlo/testing/gl_fixture.h"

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

}  // namespace
}  // namespace marlo
