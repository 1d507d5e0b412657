// The render-result cache and the render-to component on the headless
// context: what is drawn once per frame and shared, and when a node's
// sprite is given its target's texture.
#include <string>

#include "gtest/gtest.h"
#include "marlo/component/render_to_component.h"
#include "marlo/component/sprite_component.h"
#include "marlo/engine/image.h"
#include "marlo/engine/render_cache.h"
#include "marlo/testing/gl_fixture.h"

namespace marlo {
namespace {

// A shared-result producer that counts its draws; one counter for every
// instance, since the cache makes its own.
class CountingMaskComponent : public SpriteComponent {
  MARLO_COMPONENT_TYPE(CountingMaskComponent, SpriteComponent)

 public:
  static int draws;
  void Draw(const Mat4& mvp) override {
    ++draws;
    SpriteComponent::Draw(mvp);
  }
};
int CountingMaskComponent::draws = 0;

// Counts the textures bound to it.
class BindCountingSprite : public SpriteComponent {
 public:
  void SetTextureWithRect(const SharedRef<RHITexture2D>& texture,
                          uint8_t index,
                          bool update_rect,
                          const Rect& rect,
                          const char* name) override {
    ++binds;
    SpriteComponent::SetTextureWithRect(texture, index, update_rect, rect,
                                        name);
  }
  int binds = 0;
};

class MarloGlRenderResultTest : public MarloGlEngineTest {
 protected:
  void SetUp() override {
    MarloGlEngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure())
      return;
    CountingMaskComponent::draws = 0;
    input_ = engine()->GetDevice()->NewTexture(
        RHITextureDescriptor::Create(kPixelFormatRGBA8888, {16, 16, 1}),
        nullptr);
  }
  void TearDown() override {
    input_ = nullptr;
    MarloGlEngineTest::TearDown();
  }
  SharedRef<RHIRenderTarget> Request(int width, int height) {
    return engine()
        ->GetRenderResultCache()
        ->requestRenderResult<CountingMaskComponent>(input_, {width, height, 0},
                                                     true, 2);
  }

  SharedRef<RHITexture2D> input_;
};

TEST_F(MarloGlRenderResultTest, SharesOneDrawPerFrameAmongFittingRequests) {
  struct Step {
    const char* name;
    int width, height;
    int draws_after;
    int same_as;  // index of the step whose target it returns, or -1
  };
  const Step kSteps[] = {
      {"first request draws", 128, 256, 1, -1},
      {"same size is shared", 128, 256, 1, 0},
      {"smaller, same proportions, reuses it", 64, 128, 1, 0},
      {"other proportions draw anew", 128, 128, 2, -1},
      {"larger draws anew", 256, 512, 3, -1},
  };
  std::vector<SharedRef<RHIRenderTarget>> targets;
  for (const auto& s : kSteps) {
    SCOPED_TRACE(s.name);
    targets.push_back(Request(s.width, s.height));
    ASSERT_TRUE(targets.back());
    EXPECT_EQ(s.draws_after, CountingMaskComponent::draws);
    if (s.same_as >= 0)
      EXPECT_EQ(targets[s.same_as], targets.back());
  }
  EXPECT_EQ(1, engine()->GetRenderTargetCache()->CountWithTag(
                   "RenderResultCache - CountingMaskComponent - 128x256"));
  EXPECT_EQ(1, engine()->GetRenderTargetCache()->CountWithTag(
                   "RenderResultCache - CountingMaskComponent - 128x128"));

  // The next frame draws again, with the same shared component.
  SharedRef<Component> shared =
      engine()->GetRenderResultCache()->FindComponent("CountingMaskComponent");
  ASSERT_TRUE(shared);
  targets.clear();
  engine()->Tick();
  ASSERT_TRUE(Request(128, 256));
  EXPECT_EQ(4, CountingMaskComponent::draws);
  EXPECT_EQ(shared, engine()->GetRenderResultCache()->FindComponent(
                        "CountingMaskComponent"));
  // A frame's results hold their targets: nothing new was made for it.
  EXPECT_EQ(3u, engine()->GetRenderTargetCache()->created_count());
}

// A chain's two targets a frame while the output sweeps through eight
// sizes, then settles on one.
TEST_F(MarloGlRenderResultTest, TargetCacheStaysUnderItsBound) {
  RenderTargetCache* cache = engine()->GetRenderTargetCache().get();
  constexpr size_t kCap = 200 * 1024;
  constexpr int kIdleFrames = 5;
  cache->SetByteCap(kCap);
  cache->SetIdleFrames(kIdleFrames);
  auto frame = [&](int side) {
    SharedRef<RHIRenderTarget> a = cache->Acquire({side, side, 0}, "", 2);
    SharedRef<RHIRenderTarget> b = cache->Acquire({side, side, 0}, "", 2);
    ASSERT_TRUE(a && b);
    EXPECT_LE(cache->held_bytes(), kCap) << side;
    a = nullptr;
    b = nullptr;
    engine()->Tick();
  };
  for (int side : {32, 48, 64, 80, 96, 112, 128, 144})
    frame(side);
  for (int i = 0; i < kIdleFrames; ++i)
    frame(64);
  EXPECT_EQ(2u, cache->size());
  EXPECT_EQ(2u * 64 * 64 * 4, cache->held_bytes());
  const size_t created = cache->created_count();
  for (int i = 0; i < 3 * kIdleFrames; ++i)
    frame(64);
  EXPECT_EQ(created, cache->created_count());
  EXPECT_EQ(2u, cache->size());
}

TEST_F(MarloGlRenderResultTest, RenderToBindsItsTargetOncePerNewTexture) {
  SharedRef<Node> node = Node::Create(engine());
  auto to = CreateRef<RenderToComponent>(engine());
  SharedRef<RHIRenderTarget> target =
      engine()->GetDevice()->NewRenderTarget({16, 16, 1}, 2);
  to->SetTarget(target);
  node->AddComponent(to);

  // No sprite yet: nothing is bound, and every update tries again.
  node->Update();
  node->Update();
  auto sprite = CreateRef<BindCountingSprite>(engine());
  node->AddComponent(sprite);
  node->Update();
  EXPECT_EQ(1, sprite->binds);
  EXPECT_EQ(target->GetTexture(), sprite->GetTexture(0));
  node->Update();
  EXPECT_EQ(1, sprite->binds);

  // The same target set again binds once more.
  to->SetTarget(target);
  node->Update();
  node->Update();
  EXPECT_EQ(2, sprite->binds);

  // A new texture in the target binds it at the next update.
  target->Resize(32, 32);
  node->Update();
  EXPECT_EQ(3, sprite->binds);
  EXPECT_EQ(target->GetTexture(), sprite->GetTexture(0));
}

}  // namespace
}  // namespace marlo
