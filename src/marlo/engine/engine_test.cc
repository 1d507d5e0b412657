// The engine context, the process-wide configuration and the render-target
// cache; the GL cases run on the test executable's headless context.
#include "marlo/engine/engine.h"

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "marlo/engine/biz_stat_helper.h"
#include "marlo/engine/fileutil_apple.h"
#include "marlo/engine/global_config.h"
#include "marlo/engine/queue_task.h"
#include "marlo/engine/render_cache.h"
#include "marlo/engine/scene.h"
#include "marlo/engine/testing/test_entry.h"
#include "marlo/rhi/gl_device.h"
#include "marlo/testing/gl_fixture.h"
#include "testing/simulated_clock.h"

namespace marlo {
namespace {

// Records what the engine asks of its scene each frame.
class EngineRecordingScene : public Scene {
 public:
  // The flag is folded into the recorded name, so comparing one list checks the order of the calls
  // and their arguments together.
  void Tick(bool recursive, float seconds) override {
    calls.push_back(recursive ? "tick" : "tick-flat");
    seconds_seen.push_back(seconds);
  }
  void Update() override { calls.push_back("update"); }
  void Visit(const Mat4& parent) override {
    // Compares bytes, so only an exact identity matrix counts as "visit"; even a negative zero
    // would show as moved.
    const bool identity = memcmp(&parent, &Mat4::Identity(), sizeof(Mat4)) == 0;
    calls.push_back(identity ? "visit" : "visit-moved");
  }
  std::vector<std::string> calls;
  std::vector<float> seconds_seen;
};

// Notes, when it goes, whether the device it belongs to is already gone.
class EngineRecordingContext : public RHIContext {
 public:
  explicit EngineRecordingContext(std::vector<std::string>* events)
      : events_(events) {}
  // Runs when the last reference to the context goes. An expired weak handle at that point means
  // the device was destroyed earlier.
  ~EngineRecordingContext() override {
    events_->push_back(device.expired() ? "context after device"
                                        : "context before device");
  }
  // Fixed answers from here on: no platform context stands behind this class, and only the moment
  // of its destruction is tested.
  int Create(void*, bool) override { return 0; }
  void Destroy() override {}
  bool MakeCurrentWithSurface(const RHISurface&) override { return true; }
  bool MakeCurrent() override { return true; }
  int Present(const RHISurface&) override { return 0; }
  bool DestroySurface(const RHISurface&) override { return false; }
  int32_t GetWidth() const override { return 0; }
  int32_t GetHeight() const override { return 0; }

  // Weak, so that watching the device does not keep it alive and upset the order under test.
  WeakRef<RHIDevice> device;

 private:
  // Not owned; the list must outlive the context, which writes to it while being destroyed.
  std::vector<std::string>* events_;
};

TEST(MarloEngineTest, FramesHandTheSceneItsIntervalAndResetResults) {
  // The start is not zero because the engine takes a last tick time of 0 to mean that no frame has
  // run yet.
  rtc::ScopedSimulatedClock clock(5000);
  MarloLogCapture log;
  SharedRef<Engine> engine(new Engine(false));
  SharedRef<EngineRecordingScene> scene(new EngineRecordingScene());
  engine->SetScene(scene);

  engine->Tick();
  clock.AdvanceUs(33000);
  engine->Tick();
  ASSERT_EQ(2u, scene->seconds_seen.size());
  EXPECT_EQ(0.f, scene->seconds_seen[0]);
  EXPECT_FLOAT_EQ(0.033f, scene->seconds_seen[1]);
  EXPECT_EQ((std::vector<std::string>{"tick", "update", "visit", "tick",
                                      "update", "visit"}),
            scene->calls);

  // Without a scene a frame only empties the frame's results.
  engine->SetScene(nullptr);
  // Only the test's own handle is left, so neither SetScene nor the held copy in Tick has kept a
  // reference.
  EXPECT_EQ(1, scene->RefCount());
  auto& cache = engine->GetRenderResultCache();
  // One entry of each kind under the same name: the frame's end must drop the result and leave the
  // component, which lasts across frames.
  cache->AddResult("blur", nullptr);
  cache->StoreComponent("blur", nullptr);
  engine->Tick();
  EXPECT_TRUE(cache->results().empty());
  EXPECT_EQ(1u, cache->components().size());
  // Still two frames of three calls: the scene that was taken out got no part of the third.
  EXPECT_EQ(6u, scene->calls.size());

  // A scene set again through its own handle stays alive.
  engine->SetScene(scene);
  // GetScene returns the engine's own member by reference, so the argument and the handle being
  // replaced are the same object.
  engine->SetScene(engine->GetScene());
  EXPECT_EQ(scene.get(), engine->GetScene().get());
}

TEST(MarloEngineTest, RegistersWithTheConfigurationAndLogsItsStart) {
  // Opened before the engine is made, since the message counted below is logged in its
  // constructor.
  MarloLogCapture log;
  GlobalConfig& config = Engine::GetGlobalConfig();
  // Other engines may be alive in the process, so the counts are compared with this one and not
  // with fixed numbers.
  const size_t before = config.Engines().size();
  {
    SharedRef<Engine> engine(new Engine(true));
    EXPECT_EQ(1, log.Count(5, "MARLO engine init"));
    ASSERT_EQ(before + 1, config.Engines().size());
    EXPECT_EQ(engine.get(), config.Engines().back());
    EXPECT_TRUE(engine->GetFileUtil());
    EXPECT_EQ(engine.get(), engine->GetFileUtil()->GetContext());
    ASSERT_TRUE(engine->GetBizStatHelper());
    EXPECT_EQ(engine.get(), engine->GetBizStatHelper()->GetContext());
    ASSERT_TRUE(engine->GetWorkerThread());
    EXPECT_EQ(engine.get(), engine->GetWorkerThread()->GetContext());
    // Release twice, and the caches still answer afterwards.
    engine->Release();
    // The second call finds the scene, the device and the worker thread already empty and has to
    // pass over them.
    engine->Release();
    EXPECT_FALSE(engine->GetWorkerThread());
    EXPECT_TRUE(engine->GetRenderTargetCache());
  }
  EXPECT_EQ(before, config.Engines().size());
}

TEST(MarloEngineTest, ConfigurationListAndFolders) {
  GlobalConfig& config = GlobalConfig::Instance();
  const std::vector<Engine*> start = config.Engines();
  // Three distinct addresses stand in for engines. They must never be dereferenced: the test
  // relies on the list just storing and comparing pointers.
  int a_object = 0, b_object = 0, c_object = 0;
  auto* a = reinterpret_cast<Engine*>(&a_object);
  auto* b = reinterpret_cast<Engine*>(&b_object);
  auto* c = reinterpret_cast<Engine*>(&c_object);
  config.AddEngine(a);
  config.AddEngine(b);
  config.AddEngine(a);
  auto added = [&](std::vector<Engine*> tail) {
    std::vector<Engine*> all = start;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  // Removing an engine that was never added leaves the list as it is, and adding one twice has
  // listed it twice.
  config.RemoveEngine(c);
  EXPECT_EQ(added({a, b, a}), config.Engines());
  // One call takes out one entry, the earliest: {a, b, a} becomes {b, a}, so a needs a second
  // call.
  config.RemoveEngine(a);
  EXPECT_EQ(added({b, a}), config.Engines());
  config.RemoveEngine(a);
  config.RemoveEngine(b);
  EXPECT_EQ(start, config.Engines());

  // Engines set the root; this test puts it back as it found it.
  const std::string saved_root = config.resource_root();
  config.SetResourceRoot("");
  EXPECT_EQ("", config.MakeupDir());
  EXPECT_EQ("marlo_res/lookups/", config.LookupsDir());
  EXPECT_EQ("marlo_res/facebuffing/", config.FaceBuffingDir());
  config.SetResourceRoot("/opt/res");
  // The root gains its closing slash when it is set, so the folders can be appended directly.
  // MakeupDir has no slash at its end, unlike the other two.
  EXPECT_EQ("/opt/res/", config.resource_root());
  EXPECT_EQ("/opt/res/marlo_res/lookups/", config.LookupsDir());
  EXPECT_EQ("/opt/res/marlo_res/makeup", config.MakeupDir());
  config.SetResourceRoot(saved_root);

  // Expects the cache folder here, so a test that sets another model folder has to undo it, as the
  // end of this one does.
  const std::string model = config.ModelDir();
  EXPECT_EQ(GetRootCacheDirectory(), model);
  EXPECT_FALSE(model.empty());
  config.SetModelDir("/opt/models");
  EXPECT_EQ("/opt/models", config.ModelDir());
  config.SetModelDir("");
  EXPECT_EQ(GetRootCacheDirectory(), config.ModelDir());
}

class MarloGlEngineReleaseTest : public MarloGlTest {};

TEST_F(MarloGlEngineReleaseTest, ReleaseDropsTheContextAfterTheDevice) {
  std::vector<std::string> events;
  SharedRef<Engine> engine(new Engine(false));
  EXPECT_TRUE(engine->InitGL(false));
  ASSERT_TRUE(engine->GetDevice());
  ASSERT_TRUE(engine->GetCommandQueue());
  EXPECT_EQ("MARLO_Tex", engine->GetDevice()->GetSamplerPrefix());
  // The caller's context stays current; the device makes none of its own.
  EXPECT_FALSE(engine->GetDevice()->GetContext());
  auto* context = new EngineRecordingContext(&events);
  // Linked before the hand-over below, where the device takes the context into a counted handle;
  // from then on the test holds only a raw pointer.
  context->device = engine->GetDevice();
  static_cast<GLDevice*>(engine->GetDevice().get())
      ->SetContext(SharedRef<RHIContext>(context));

  // This handle lets the cache's size be read after Release. The target acquired next is held by
  // the cache alone, as the returned handle ends with the statement.
  SharedRef<RenderTargetCache> cache = engine->GetRenderTargetCache();
  ASSERT_TRUE(cache->Acquire({8, 8, 1}, "", 2));
  engine->Release();
  // Release holds the context in a local handle while it lets the device go, which gives this
  // order.
  EXPECT_EQ((std::vector<std::string>{"context after device"}), events);
  EXPECT_FALSE(engine->GetDevice());
  EXPECT_FALSE(engine->GetCommandQueue());
  EXPECT_EQ(0u, cache->size());
  engine->Release();
  EXPECT_EQ(1u, events.size());
}

class MarloGlRenderTargetCacheTest : public MarloGlTest {
 protected:
  void SetUp() override {
    MarloGlTest::SetUp();
    // Returning from the base SetUp does not stop this one, so a skip or fatal failure there must
    // be asked for before the cache is made.
    if (IsSkipped() || HasFatalFailure())
      return;
    cache_ = SharedRef<RenderTargetCache>(new RenderTargetCache());
    cache_->InitWithContext(&entry());
  }
  void TearDown() override {
    // The cache goes first, while the fixture's entry, which it uses as its context, still stands.
    cache_ = nullptr;
    MarloGlTest::TearDown();
  }
  SharedRef<RenderTargetCache> cache_;
};

TEST_F(MarloGlRenderTargetCacheTest, ReusesOnlyFreeTargetsOfTheSameKey) {
  SharedRef<RHIRenderTarget> first = cache_->Acquire({16, 8, 1}, "", 2);
  // The first target is still held, so the same key must give a second one.
  SharedRef<RHIRenderTarget> second = cache_->Acquire({16, 8, 1}, "", 2);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_NE(first.get(), second.get());

  // A used target comes back cleared once, not on every pass.
  first->Begin();
  first->End();
  first->SetClearColor({1, 2, 3, 4});
  EXPECT_FALSE(first->clear_once());
  // Only the address is kept, for the comparison. Dropping the handle is what makes the target
  // free; there is no call to give it back.
  RHIRenderTarget* const first_raw = first.get();
  first = nullptr;
  SharedRef<RHIRenderTarget> third = cache_->Acquire({16, 8, 1}, "", 2);
  EXPECT_EQ(first_raw, third.get());
  EXPECT_TRUE(third->clear_once());
  EXPECT_FALSE(third->clear_every_pass());
  EXPECT_EQ(2u, cache_->created_count());
  // Both targets are free from here on, which the table's sharing case depends on.
  second = nullptr;
  third = nullptr;

  struct KeyCase {
    const char* name;
    SSize size;
    const char* tag;
    PixelFormat format;
    bool shares;  // with the free {16, 8, 1} "" format-2 targets
  };
  // The order matters: the "blur" target lies free in the cache when "b" asks, so matching by
  // prefix would show. {8, 16} has the same area as {16, 8} and must still differ.
  const KeyCase kCases[] = {
      {"depth only", {16, 8, 7}, "", 2, true},
      {"tag", {16, 8, 1}, "blur", 2, false},
      {"tag prefix", {16, 8, 1}, "b", 2, false},
      {"format", {16, 8, 1}, "", 3, false},
      {"width", {8, 16, 1}, "", 2, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const size_t made = cache_->created_count();
    SharedRef<RHIRenderTarget> target =
        cache_->Acquire(c.size, c.tag, c.format);
    ASSERT_TRUE(target);
    // The count starts at 2, stays there for the first case and then rises by one per case to 6.
    EXPECT_EQ(c.shares ? made : made + 1, cache_->created_count());
  }

  // A refused size is neither returned nor kept.
  const size_t kept = cache_->size();
  EXPECT_FALSE(cache_->Acquire({0, 8, 1}, "", 2));
  EXPECT_FALSE(cache_->Acquire({16, -1, 1}, "", 2));
  EXPECT_EQ(kept, cache_->size());
  // One message for the zero width and one for the negative height.
  EXPECT_EQ(2, log_->Count(5, "Assert failed: Target size must > 0"));

  cache_->Clear();
  EXPECT_EQ(0u, cache_->size());
}

TEST_F(MarloGlRenderTargetCacheTest, SteadyLoopMakesNothingAfterWarmUp) {
  for (int frame = 0; frame < 50; ++frame) {
    SharedRef<RHIRenderTarget> a = cache_->Acquire({32, 32, 1}, "", 2);
    SharedRef<RHIRenderTarget> b = cache_->Acquire({32, 32, 1}, "", 2);
    SharedRef<RHIRenderTarget> c = cache_->Acquire({16, 16, 1}, "mask", 2);
    ASSERT_TRUE(a && b && c);
    // All three targets are held at once, so the two of equal key cannot share. They become free
    // at the end of each round, and the 49 later rounds must find them again.
    if (frame == 0) {
      EXPECT_EQ(3u, cache_->created_count());
    }
  }
  EXPECT_EQ(3u, cache_->created_count());
  EXPECT_EQ(3u, cache_->size());
}

}  // namespace
}  // namespace marlo
