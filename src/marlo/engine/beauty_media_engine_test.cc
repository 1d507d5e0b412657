// The effects engine front on the headless context: the fixed scene, the
// output rectangle and targets, when a frame renders, teardown, and the
// pixel-buffer input and output paths end to end. Everything draws through
// the front's own engine and device.
#include "marlo/engine/beauty_media_engine.h"

#include <GLES2/gl2.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/rtc_base/event.h"
#include "gtest/gtest.h"
#include "libyuv/convert_argb.h"
#include "marlo/algorithm/alg_autofilter.h"
#include "marlo/algorithm/alg_body_shape.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/algorithm/alg_face_nexa.h"
#include "marlo/algorithm/alg_shape_params.h"
#include "marlo/algorithm/testing/fake_algorithm.h"
#include "marlo/component/auto_filter_component.h"
#include "marlo/component/beauty_compose_component.h"
#include "marlo/component/beauty_filter_component.h"
#include "marlo/component/buffing_components.h"
#include "marlo/component/face_buffing_component.h"
#include "marlo/component/face_mosaic_component.h"
#include "marlo/component/makeup_component.h"
#include "marlo/component/render_chain_component.h"
#include "marlo/component/render_to_component.h"
#include "marlo/component/shape_components.h"
#include "marlo/component/yuv_rgb_component.h"
#include "marlo/engine/biz_stat_helper.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/fileutil.h"
#include "marlo/engine/logger.h"
#include "marlo/engine/node.h"
#include "marlo/engine/render_cache.h"
#include "marlo/engine/scene.h"
#include "marlo/rhi/gl_render.h"
#include "marlo/testing/gl_fixture.h"
#include "platform/gl/eagl_context.h"
#include "platform/media/pixel_buffer.h"

namespace marlo {
namespace {

using platform::CVPixelBufferRef;

// Both sides are even, so the half-size chroma planes of the 4:2:0 tests come out whole: a 32x16
// picture has 16x8 chroma samples. The sides are also small enough that the gradient formulas
// below stay within a byte without wrapping.
constexpr int kBmW = 32;
constexpr int kBmH = 16;

// Lets unique_ptr give up the one reference that BmNewBuffer gets from the create call. A test can
// then leave early on a failed ASSERT without leaking its buffers.
struct BmBufferDeleter {
  void operator()(platform::CVPixelBuffer* b) const {
    platform::CVPixelBufferRelease(b);
  }
};
using BmBuffer = std::unique_ptr<platform::CVPixelBuffer, BmBufferDeleter>;

// Uses EXPECT rather than ASSERT because a function that returns a value cannot contain an ASSERT.
// The caller owns the result, and passes get() to the front.
BmBuffer BmNewBuffer(int w, int h, platform::OSType type) {
  CVPixelBufferRef b = nullptr;
  EXPECT_EQ(platform::kCVReturnSuccess,
            platform::CVPixelBufferCreate(w, h, type, nullptr, &b));
  return BmBuffer(b);
}

// Copies tightly packed rows into a plane. row is a byte count, not a pixel count: 32 * 4 = 128
// for BGRA, 32 for NV12 luma, and again 32 for its chroma, which has 16 two-byte pairs. The row
// count comes from the plane, so src must hold that many rows of row bytes.
void BmPutPlane(CVPixelBufferRef b, size_t plane, const uint8_t* src, int row) {
  platform::CVPixelBufferLockBaseAddress(b, 0);
  auto* base = static_cast<uint8_t*>(
      platform::CVPixelBufferGetBaseAddressOfPlane(b, plane));
  const size_t stride = platform::CVPixelBufferGetBytesPerRowOfPlane(b, plane);
  const size_t rows = platform::CVPixelBufferGetHeightOfPlane(b, plane);
  // Rows are copied one at a time because a buffer's stride may be wider than the picture. One
  // large memcpy would shift every row after the first when there is padding.
  for (size_t y = 0; y < rows; ++y)
    memcpy(base + y * stride, src + y * row, row);
  platform::CVPixelBufferUnlockBaseAddress(b, 0);
}

// The inverse of BmPutPlane: it drops the row padding, so the result can be compared byte for byte
// with a packed array. The read-only flag says the pixels are not changed, and the unlock has to
// pass the same flag as the lock.
std::vector<uint8_t> BmGetPlane(CVPixelBufferRef b, size_t plane, int row) {
  platform::CVPixelBufferLockBaseAddress(b,
                                         platform::kCVPixelBufferLock_ReadOnly);
  auto* base = static_cast<uint8_t*>(
      platform::CVPixelBufferGetBaseAddressOfPlane(b, plane));
  const size_t stride = platform::CVPixelBufferGetBytesPerRowOfPlane(b, plane);
  const size_t rows = platform::CVPixelBufferGetHeightOfPlane(b, plane);
  std::vector<uint8_t> out(rows * row);
  for (size_t y = 0; y < rows; ++y)
    memcpy(&out[y * row], base + y * stride, row);
  platform::CVPixelBufferUnlockBaseAddress(
      b, platform::kCVPixelBufferLock_ReadOnly);
  return out;
}

// The largest difference between two bytes at the same place. Differing sizes give 256, one more
// than two bytes can differ by, so a wrong-sized plane fails whatever tolerance the caller allows.
int BmWorst(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size())
    return 256;
  int worst = 0;
  // Both bytes are promoted to int before the subtraction, so a darker result does not wrap: 3 -
  // 250 is -247, and abs makes it 247.
  for (size_t i = 0; i < a.size(); ++i)
    worst = std::max(worst, abs(a[i] - b[i]));
  return worst;
}

// Gives each test a fresh front with the real resources and its basic nodes in place. Tests that
// need a second front build it with MakeFront, then call Init and InitBasicNode themselves, and
// must hand it to Destroy.
class MarloGlBeautyEngineTest : public MarloGlTest {
 protected:
  void SetUp() override {
    MarloGlTest::SetUp();
    // A skip or fatal failure in the base SetUp returns from that function alone, so it has to be
    // asked for here. Without the check a front would be built on a context that may not exist.
    if (IsSkipped() || HasFatalFailure())
      return;
    // Several tests count lines logged at level 3, such as the SetLutImage one, so the threshold
    // has to let that level through. The earlier level is kept and put back in TearDown.
    old_level_ = SetMinLogLevelForTesting(3);
    fixture_context_ = platform::EAGLContext::currentContext();
    fx_ = MakeFront(TAVO_MARLO_RESOURCES);
    // Init gives 1 on success and 0 when it cannot find its shaders. It comes before
    // InitBasicNode, and the ASSERT keeps the nodes from being built on a front that did not
    // initialise.
    ASSERT_EQ(1, fx_->Init(false));
    fx_->InitBasicNode();
  }
  void TearDown() override {
    Destroy(fx_);
    fx_ = nullptr;
    SetMinLogLevelForTesting(old_level_);
    MarloGlTest::TearDown();
  }

  // The resource root has to be set before Init, because Init looks for the built-in shaders under
  // it. Init is left to the caller so that a front with an empty root can be tested too. The
  // caller owns the returned pointer.
  static BeautyMediaEngine* MakeFront(const std::string& root) {
    auto* fx = new BeautyMediaEngine(/*with_worker_thread=*/false);
    fx->GetContextEngine()->GetFileUtil()->SetDefaultRoot(root);
    return fx;
  }
  // The front draws on the fixture's context, which stays current after it.
  void Destroy(BeautyMediaEngine* fx) {
    // Deleting null does nothing, so TearDown can call this after a test has destroyed fx_ itself
    // and cleared it. The context is checked each time, since a front that left another one
    // current would break the GL calls that follow.
    delete fx;
    EXPECT_EQ(fixture_context_, platform::EAGLContext::currentContext());
  }
  // An empty material node: the frame renders, and the chain has no step
  // that changes the picture.
  void GiveWork(BeautyMediaEngine* fx) {
    // With no enabled effect, no material and no screen output, Render returns kNothingToRender
    // and draws nothing. This child is what lets the pixel tests get a 0 from Render while the
    // picture stays as it was.
    fx->GetMaterialNode()->AddChild(Node::Create(fx->GetContextEngine()));
  }
  // Counts over the whole log since the fixture began, including lines from SetUp. A test
  // expecting one line therefore has to allow for what SetUp's front already logged, and for a
  // second front writing to the same log.
  int Count(int level, const std::string& text) {
    return log_->Count(level, text);
  }
  // The cast is unchecked and relies on the fixture running the GL backend. The pointer carries no
  // count, so it must not be used after fx_ is destroyed.
  GLDevice* fx_device() {
    return static_cast<GLDevice*>(fx_->GetContextEngine()->GetDevice().get());
  }
  // Finds the output component by type, since its place among the base node's components is not
  // fixed here. Null means no output target has been set up yet. The pointer is not counted, so
  // tests that need the target for longer take a SharedRef to it.
  RenderToComponent* OutputOf(BeautyMediaEngine* fx) {
    for (const auto& c : fx->GetBaseNode()->GetComponents()) {
      if (Component::IsKindOf(c.get(), RenderToComponent::TypeId()))
        return static_cast<RenderToComponent*>(c.get());
    }
    return nullptr;
  }
  // A BGRA buffer with an asymmetric pattern, and its bytes.
  BmBuffer PatternBgra(std::vector<uint8_t>* bytes) {
    BmBuffer b = BmNewBuffer(kBmW, kBmH, platform::kCVPixelFormatType_32BGRA);
    bytes->resize(kBmW * kBmH * 4);
    for (int y = 0; y < kBmH; ++y) {
      for (int x = 0; x < kBmW; ++x) {
        uint8_t* p = &(*bytes)[(y * kBmW + x) * 4];
        // Blue grows to the right, green grows downwards and red falls both ways, so a flip or a
        // swapped channel changes the bytes. Nothing wraps: blue runs 40 to 195, green 30 to 180
        // and red 200 down to 77, as 200 - 31 * 3 - 15 * 2 is 77.
        p[0] = static_cast<uint8_t>(40 + x * 5);
        p[1] = static_cast<uint8_t>(30 + y * 10);
        p[2] = static_cast<uint8_t>(200 - x * 3 - y * 2);
        p[3] = 255;
      }
    }
    BmPutPlane(b.get(), 0, bytes->data(), kBmW * 4);
    return b;
  }

  // Owned by the fixture through a raw pointer. A test that destroys it early must set it to null,
  // or TearDown would delete it a second time.
  BeautyMediaEngine* fx_ = nullptr;
  // The context that was current before the front was made. Destroy compares against it.
  std::shared_ptr<platform::EAGLContext> fixture_context_;
  int old_level_ = 5;
};

TEST_F(MarloGlBeautyEngineTest, InitChecksTheBuiltInShaders) {
  const std::string line = "CheckBuiltInResource TexturePositionMVP Faild!!!";
  // The fixture's own front passed the same check in SetUp with the real resources, so the log
  // must start without the error line. That makes the single line counted later the bare front's.
  EXPECT_EQ(0, Count(6, line));
  const std::filesystem::path empty =
      std::filesystem::temp_directory_path() / "marlo_front_no_shaders";
  // Does nothing when the directory is already there, so one left behind by an interrupted run
  // does not stop the test.
  std::filesystem::create_directories(empty);
  BeautyMediaEngine* bare = MakeFront(empty.string());
  EXPECT_EQ(0, bare->Init(false));
  EXPECT_EQ(1, Count(6, line));
  Destroy(bare);
  std::filesystem::remove_all(empty);
}

TEST_F(MarloGlBeautyEngineTest, BasicNodesHoldTheChainThenTheMaterials) {
  // Logged by SetUp, which has already run InitBasicNode.
  EXPECT_EQ(1, Count(4, "InitBasicNode sucess"));
  SharedRef<Scene>& scene = fx_->GetContextEngine()->GetScene();
  ASSERT_TRUE(scene);
  // The tree is scene, then base node, then the chain node and the material node in that order.
  // The base node has to be the scene's first child.
  EXPECT_EQ(fx_->GetBaseNode().get(), scene->GetFirstChild().get());
  const auto& children = fx_->GetBaseNode()->GetChildren();
  ASSERT_EQ(2u, children.size());
  EXPECT_EQ(fx_->GetChainNode().get(), children[0].get());
  EXPECT_EQ(fx_->GetMaterialNode().get(), children[1].get());
  ASSERT_FALSE(fx_->GetChainNode()->GetComponents().empty());
  EXPECT_EQ(fx_->GetRenderChain().get(),
            fx_->GetChainNode()->GetComponents()[0].get());
  const auto& steps = fx_->GetRenderChain()->GetSteps();
  // A new chain starts with the beauty filter alone. Other tests rely on this when they expect the
  // count to stay at one after types that add nothing.
  ASSERT_EQ(1u, steps.size());
  EXPECT_TRUE(
      Component::IsKindOf(steps[0].get(), BeautyFilterComponent::TypeId()));
  EXPECT_EQ(kChainKeyBeautyFilter, steps[0]->GetStepKey());
}

TEST_F(MarloGlBeautyEngineTest, InputTextureSetsTheOutputRectangleOnce) {
  SharedRef<Scene>& scene = fx_->GetContextEngine()->GetScene();
  // Nothing is rendered in this test, so 7 need not name a real texture. Only the size matters:
  // the first input becomes both the output rectangle and the scene's viewport.
  fx_->SetInputTexture(7, 720, 1280);
  EXPECT_EQ(1, Count(4,
                     "SetOutRect:origin(0.000000,0.000000) "
                     "size(720.000000,1280.000000)"));
  EXPECT_EQ(1, Count(4, "SetOutSize:720 1280"));
  EXPECT_TRUE(fx_->GetOutRect().Equals(Rect(0, 0, 720, 1280)));
  EXPECT_EQ((RHIViewport{0, 0, 720, 1280}), scene->GetViewport());

  // The same rectangle with the other flag: nothing, not even the flag.
  const size_t lines = log_->size();
  fx_->SetOutRect(Rect(0, 0, 720, 1280), true);
  EXPECT_FALSE(fx_->IsCustomOutRect());
  EXPECT_EQ(lines, log_->size());

  // A later input leaves the viewport alone; so does the first input when
  // the owner set one.
  fx_->SetInputTexture(7, 360, 640);
  EXPECT_EQ((RHIViewport{0, 0, 720, 1280}), scene->GetViewport());
  BeautyMediaEngine* other = MakeFront(TAVO_MARLO_RESOURCES);
  ASSERT_EQ(1, other->Init(false));
  other->InitBasicNode();
  // The viewport is set before the first input arrives. SetInputTexture then has to see that there
  // is one and keep 10x20 instead of taking 720x1280.
  other->GetContextEngine()->GetScene()->SetViewport({0, 0, 10, 20});
  other->SetInputTexture(7, 720, 1280);
  EXPECT_EQ((RHIViewport{0, 0, 10, 20}),
            other->GetContextEngine()->GetScene()->GetViewport());
  Destroy(other);
}

TEST_F(MarloGlBeautyEngineTest, OutputTargetIsMadeOnceThenResizedOrRebound) {
  // No rectangle yet: the assertion line, 0, nothing made; the frame paths
  // treat 0 like a target without a texture.
  EXPECT_EQ(0, fx_->AutoGenOutTexture());
  EXPECT_EQ(1, Count(5, "Assert failed: mOutSize size must > 0"));
  EXPECT_EQ(nullptr, OutputOf(fx_));

  fx_->SetOutRect(Rect(0, 0, 32, 16), true);
  // The first call with a rectangle creates the target and returns its texture name. The repeat
  // must return the same name and log nothing more, since frame code may call this again and
  // again.
  const int32_t first = fx_->AutoGenOutTexture();
  EXPECT_GT(first, 0);
  EXPECT_EQ(first, fx_->AutoGenOutTexture());
  EXPECT_EQ(1, Count(4, "AutoGenOutTexture"));
  ASSERT_NE(nullptr, OutputOf(fx_));
  // Keeping a reference to the target shows that the later size change resizes this very object.
  // Comparing a freed address could match by chance.
  SharedRef<RHIRenderTarget> target = OutputOf(fx_)->GetTarget();
  fx_->SetOutRect(Rect(0, 0, 64, 16), true);
  EXPECT_GT(fx_->AutoGenOutTexture(), 0);
  EXPECT_EQ(1, Count(4, "AutoGenOutTexture resize:64 16"));
  EXPECT_EQ(target.get(), OutputOf(fx_)->GetTarget().get());
  EXPECT_EQ(64, target->GetTexture()->GetSize().width);

  // A caller's texture on a fresh front: a new size logs, the same size
  // only swaps the GL name.
  BeautyMediaEngine* other = MakeFront(TAVO_MARLO_RESOURCES);
  ASSERT_EQ(1, other->Init(false));
  other->InitBasicNode();
  // Stands for textures the caller owns. glGenTextures reserves the names without storage, which
  // is enough here because nothing is drawn and SetOutTexture is told the size.
  GLuint names[3];
  glGenTextures(3, names);
  other->SetOutTexture(names[0], 32, 16);
  EXPECT_EQ(1, Count(4, "SetOutTexture: add target toscreen:0"));
  EXPECT_EQ(1, Count(4, "SetOutTexture new " + std::to_string(names[0]) +
                            " size(32,16)"));
  // Same size, new name: the existing texture object just takes over the name, so there is no log
  // line. The texture id checked below proves that the swap still happened.
  other->SetOutTexture(names[1], 32, 16);
  EXPECT_EQ(0, Count(4, "SetOutTexture new " + std::to_string(names[1]) +
                            " size(32,16)"));
  auto* texture = static_cast<GLTexture2D*>(
      OutputOf(other)->GetTarget()->GetTexture().get());
  EXPECT_EQ(names[1], texture->GetTextureId());
  other->SetOutTexture(names[2], 64, 16);
  EXPECT_EQ(1, Count(4, "SetOutTexture new " + std::to_string(names[2]) +
                            " size(64,16)"));
  // The front goes first, so its target no longer refers to these names when the test deletes
  // them.
  Destroy(other);
  glDeleteTextures(3, names);
}

TEST_F(MarloGlBeautyEngineTest, RendersOnlyWithSomethingToDrawOrAScreen) {
  BizStatHelper* stats = fx_->GetContextEngine()->GetBizStatHelper().get();
  ASSERT_NE(nullptr, stats);
  // The number of frames the statistics helper has counted. It is read anew on each call, so it
  // can be compared before and after a Render.
  auto renders = [&] { return stats->RenderSampleCountForTesting(); };
  fx_->SetOutRect(Rect(0, 0, 32, 16), true);
  ASSERT_GT(fx_->AutoGenOutTexture(), 0);
  // There is a target to draw to, but no enabled effect, no material and no screen output. Render
  // has to give up early, and the skipped frame must not be counted as a sample.
  EXPECT_EQ(BeautyMediaEngine::kNothingToRender, fx_->Render(false));
  EXPECT_EQ(0u, renders());

  // The filter's types read enabled only while the filter changes the
  // picture.
  SharedRef<BeautyFilterComponent> filter = fx_->GetBeautyFilter();
  // The switch is on but the saturation is at its default, so the picture would not change and
  // type 5 still reads as off. Setting 0.5 below is what makes it count as work.
  filter->SetHsvEnabled(true);
  EXPECT_FALSE(fx_->IsBeautyTypeEnabled(5));
  filter->SetHsvSaturation(0.5f);
  EXPECT_TRUE(fx_->IsBeautyTypeEnabled(5));
  EXPECT_FALSE(fx_->IsBeautyTypeEnabled(4));
  // The first report of a minute starts it afresh: count from the second.
  EXPECT_EQ(0, fx_->Render(false));
  EXPECT_EQ(0, fx_->Render(false));
  const size_t reported = renders();
  EXPECT_GT(reported, 0u);
  filter->SetHsvEnabled(false);
  EXPECT_EQ(BeautyMediaEngine::kNothingToRender, fx_->Render(false));
  EXPECT_EQ(reported, renders());

  // Output to the screen is a reason to draw by itself, even though the filter has just been
  // switched off again.
  fx_->SetToScreen(true);
  EXPECT_EQ(0, fx_->Render(false));
  // Exactly one more sample, because the helper's fresh start for the minute is already behind it.
  EXPECT_EQ(reported + 1, renders());
}

TEST_F(MarloGlBeautyEngineTest, TeardownUnregistersAndReleasesInOrder) {
  // Holding the algorithm engine past the front's end lets the test look at what the teardown
  // removed. If the engine were freed along with the front, its registrations would go too and the
  // count below would prove nothing.
  SharedRef<algorithm::AlgEngine> alg = fx_->GetAlgEngine();
  int calls = 0;
  auto gesture = CreateRef<algorithm::AlgNexaGestureDetectFunc>(
      fx_->GetContextEngine(), fx_,
      [&calls](const SharedRef<algorithm::GestureData>&) { ++calls; });
  gesture->SetName("AlgNexaGestureDetectFunc");
  // From here the algorithm engine holds a reference of its own next to the test's. The teardown
  // has to take it out again, or a later result would call into a deleted front.
  alg->RegisterFunc(gesture);
  Destroy(fx_);
  fx_ = nullptr;
  EXPECT_EQ(1, Count(4, "delete BeautyMediaEngine sucess"));
  // The observer is gone from the algorithm engine the test still holds.
  EXPECT_EQ(1, gesture->RefCount());
  alg = nullptr;
}

TEST_F(MarloGlBeautyEngineTest, MaterialCameraAndCacheFollowTheOutputSize) {
  SharedRef<RenderTargetCache>& cache =
      fx_->GetContextEngine()->GetRenderTargetCache();
  // Borrows a target and drops it straight away, so the cache is left holding one idle 8x8 entry.
  // The reference has to go first, so that the purge on the size change is tested on an entry
  // nobody uses.
  SharedRef<RHIRenderTarget> held = cache->Acquire({8, 8, 1}, "", 2);
  held = nullptr;
  ASSERT_EQ(1u, cache->size());
  fx_->SetOutRect(Rect(0, 0, 64, 32), true);
  EXPECT_EQ(0u, cache->size());
  // The box matches the 64x32 output, so one unit in the material scene is one output pixel. The
  // wide depth range leaves room for layers.
  const Mat4 ortho = Mat4::MakeOrtho(0, 64, 0, 32, -10000, 10000);
  ASSERT_TRUE(fx_->GetMaterialCamera());
  EXPECT_TRUE(fx_->GetMaterialCamera()->GetMatrix().Equals(ortho));
  fx_->GetAlgEngine()->render_flip_y = true;
  fx_->UpdateDebugNodesLayout();
  Mat4 flipped;
  // The order of the factors matters because the projection shifts y as well as scaling it.
  // Flipping after it sends y = 0 to 1 and y = 32 to -1, while flipping before it would leave y =
  // 0 at -1 and push the rest out of view.
  Mat4::Product(Mat4::MakeScale({1, -1, 1}), ortho, &flipped);
  EXPECT_TRUE(fx_->GetMaterialCamera()->GetMatrix().Equals(flipped));
}

TEST_F(MarloGlBeautyEngineTest, LutImageLoadsAndClearsTheUserSlot) {
  const std::string path =
      std::string(TAVO_MARLO_RESOURCES) + "/marlo_res/lookups/zeph_white.png";
  SharedRef<BeautyFilterComponent> filter = fx_->GetBeautyFilter();
  fx_->SetLutImage(path, false);
  EXPECT_EQ(1, Count(3, "SetLutImage:" + path + " flip:false"));
  // The user's table is slot 1 among the filter's paths, while its texture is read back under
  // index 2.
  EXPECT_EQ(path, filter->GetLutPath(1));
  // Loading does not switch the table on; type 6 does.
  EXPECT_FALSE(filter->IsLutEnabled());
  filter->SetLutEnabled(true);
  filter->SetLutAlpha(1.f);
  EXPECT_TRUE(fx_->IsBeautyTypeEnabled(6));
  // SetLutImage records the path, and this call brings the textures in line with it. The test has
  // to call it by hand because no frame is rendered here.
  filter->UpdateLutTextures();
  EXPECT_TRUE(filter->GetTexture(2));
  fx_->SetLutImage("", false);
  filter->UpdateLutTextures();
  EXPECT_FALSE(filter->GetTexture(2));
  // The switch and the strength set above have not been touched, yet type 6 reads as off once the
  // slot has no texture.
  EXPECT_FALSE(fx_->IsBeautyTypeEnabled(6));
}

// An asynchronous algorithm still at work when the front goes: its worker
// reaches the engine context after the teardown began, which must still be
// there (ASan reports it otherwise).
TEST_F(MarloGlBeautyEngineTest, TeardownJoinsAlgorithmWorkersBeforeTheContext) {
  // Starts unset and resets itself after one wait. The worker sets it as its first act, so the
  // test knows the work has begun before it starts the teardown.
  rtc::Event entered(false, false);
  // Written on the worker's thread and read on the test's, hence atomic. It is raised as the last
  // step of the work, so a 1 shows that the whole body ran.
  std::atomic<int> finished{0};
  // Held without a count, as the algorithms' workers hold it.
  Engine* context = fx_->GetContextEngine();
  fx_->GetAlgEngine()->SetBizFactoryForTesting(
      14, algorithm::FakeAlgorithm::Maker(
              {14, 0x4000, /*async=*/true, /*resident=*/true}, nullptr,
              [&](algorithm::FakeAlgorithm* alg) {
                // The lambdas capture the test's locals by reference. That holds because Destroy
                // joins the worker before the test returns and those locals go.
                alg->work = [&](algorithm::FakeAlgorithm*) {
                  entered.Set();
                  // Long enough for the teardown to be under way.
                  rtc::Event(false, false).Wait(100);
                  // This is the access under test. It happens after the wait, when the teardown is
                  // already running on the other thread, so the context must be freed after the
                  // workers are joined.
                  context->GetBizStatHelper()->MarkAlgUsed(0);
                  finished.fetch_add(1);
                };
              }));
  auto gesture = CreateRef<algorithm::AlgNexaGestureDetectFunc>(
      fx_->GetContextEngine(), fx_,
      [](const SharedRef<algorithm::GestureData>&) {});
  gesture->SetName("AlgNexaGestureDetectFunc");
  ASSERT_TRUE(fx_->GetAlgEngine()->RegisterFunc(gesture));
  std::vector<uint8_t> pattern;
  BmBuffer frame = PatternBgra(&pattern);
  // Feeds one frame so that the registered gesture function gives the asynchronous algorithm
  // something to work on.
  fx_->ProcessPixelBuffer(frame.get(), 0, 0, 0, {}, 0.f);
  ASSERT_TRUE(entered.Wait(5000));
  Destroy(fx_);
  fx_ = nullptr;
  // Read straight after Destroy with no further wait: a value of 1 means the delete itself waited
  // for the worker to finish.
  EXPECT_EQ(1, finished.load());
}

TEST_F(MarloGlBeautyEngineTest, FilterTypesAndParametersAndReports) {
  auto type_line = [](int type, int on) {
    return "BizStatHelper::OnBeautyTypeSwitch, beautyType: " +
           std::to_string(type) + ", isEnabled: " + std::to_string(on);
  };
  SharedRef<BeautyFilterComponent> filter = fx_->GetBeautyFilter();
  // The three types served by the filter that is in the chain from the start. Each row reads the
  // filter's own switch, because IsBeautyTypeEnabled would also ask whether the picture changes.
  struct TypeCase {
    int type;
    std::function<bool()> feature;
  } const kTypes[] = {
      {4, [&] { return filter->IsWhiteningEnabled(); }},
      {5, [&] { return filter->IsHsvEnabled(); }},
      {6, [&] { return filter->IsLutEnabled(); }},
  };
  for (const TypeCase& c : kTypes) {
    SCOPED_TRACE(c.type);
    fx_->SetBeautyType(c.type, true, false, 0);
    EXPECT_TRUE(c.feature());
    EXPECT_EQ(1, Count(4, type_line(c.type, 1)));
    fx_->SetBeautyType(c.type, false, false, 0);
    EXPECT_FALSE(c.feature());
  }
  // Types without a component yet, and ids outside the table: reported,
  // never enabled.
  for (int type : {20, 22, 30}) {
    SCOPED_TRACE(type);
    fx_->SetBeautyType(type, true, false, 0);
    EXPECT_EQ(1, Count(4, type_line(type, 1)));
    EXPECT_FALSE(fx_->IsBeautyTypeEnabled(type));
  }
  // The unsupported types were reported but must not have added a step to the chain.
  EXPECT_EQ(1u, fx_->GetRenderChain()->GetSteps().size());

  struct ParamCase {
    int param;
    float value;
    float read;  // what GetBeautyParam gives back
  } const kParams[] = {
      {3, 0.6f, 0.6f},
      {6, 0.4f, 0.4f},
      {14, -0.2f, -0.2f},
      {22, 0.3f, 0.3f},
      {23, -0.1f, -0.1f},
      // Buffing does not exist yet: dropped, 0 read back, still reported.
      {1, 0.5f, 0.f},
      {17, 0.9f, 0.f},
      {40, 0.9f, 0.f},
  };
  for (const ParamCase& c : kParams) {
    SCOPED_TRACE(c.param);
    // The log must grow for dropped parameters as well as for stored ones, which is how the test
    // sees that each call was reported.
    const int before = static_cast<int>(log_->size());
    fx_->SetBeautyParam(c.param, c.value);
    EXPECT_FLOAT_EQ(c.read, fx_->GetBeautyParam(c.param));
    EXPECT_GT(static_cast<int>(log_->size()), before);
  }
  // The same values read from the component itself, which ties parameter 3 to whitening and 14 to
  // reddening. Without this, a setter and getter that shared a wrong mapping would still agree.
  EXPECT_FLOAT_EQ(0.6f, filter->GetWhiteningAlpha());
  EXPECT_FLOAT_EQ(-0.2f, filter->GetSkinRed());

  fx_->SetPowerSaving(true);
  // Power saving selects buffing mode 2 and turning it off brings back mode 1. The flag is passed
  // on to the algorithm engine too.
  EXPECT_EQ(2, fx_->GetBuffingMode());
  EXPECT_TRUE(fx_->GetAlgEngine()->power_saving);
  fx_->SetPowerSaving(false);
  EXPECT_EQ(1, fx_->GetBuffingMode());
  fx_->UpdateBodyShapeType(3, 0.5f);
  EXPECT_EQ(1, Count(3, "UpdateBodyShapeType:3 scale:0.500000"));
}

// Reddening follows the skin mask the filter binds: a skin-coloured half
// turns redder, a blue half (no skin) stays as it was.
TEST_F(MarloGlBeautyEngineTest, SkinReddeningFollowsTheSkinMask) {
  std::vector<uint8_t> bytes(kBmW * kBmH * 4);
  for (int y = 0; y < kBmH; ++y) {
    for (int x = 0; x < kBmW; ++x) {
      uint8_t* p = &bytes[(y * kBmW + x) * 4];
      // The left 16 columns get a skin tone and the right 16 a strong blue, so one frame holds
      // both the case that must change and the case that must not.
      const bool skin = x < kBmW / 2;
      p[0] = skin ? 120 : 200;  // B
      p[1] = skin ? 150 : 60;   // G
      p[2] = skin ? 210 : 40;   // R
      p[3] = 255;
    }
  }
  BmBuffer in = BmNewBuffer(kBmW, kBmH, platform::kCVPixelFormatType_32BGRA);
  BmPutPlane(in.get(), 0, bytes.data(), kBmW * 4);
  BmBuffer out = BmNewBuffer(kBmW, kBmH, platform::kCVPixelFormatType_32BGRA);
  fx_->SetBeautyType(4, true, false, 0);
  fx_->SetBeautyParam(3, 0.f);  // no whitening: reddening alone
  fx_->SetBeautyParam(14, 1.f);
  fx_->RenderToPixelBuffer(out.get());
  fx_->SetInputPixelBuffer(in.get());
  ASSERT_EQ(0, fx_->Render(true));
  const std::vector<uint8_t> got = BmGetPlane(out.get(), 0, kBmW * 4);
  // Summed with its sign, so pixels that lose red pull the average down and cannot hide behind
  // others that gain.
  double skin_red_gain = 0;
  int other_worst = 0;
  for (int y = 0; y < kBmH; ++y) {
    for (int x = 0; x < kBmW; ++x) {
      const size_t i = (y * kBmW + x) * 4;
      if (x < kBmW / 2) {
        skin_red_gain += got[i + 2] - bytes[i + 2];
      } else {
        // Blue, green and red only. Alpha is left out, as the test is about colour.
        for (int c = 0; c < 3; ++c)
          other_worst = std::max(other_worst, abs(got[i + c] - bytes[i + c]));
      }
    }
  }
  // The right-hand side is worked out first: 32 / 2 * 16 = 256 pixels in the skin half.
  skin_red_gain /= kBmW / 2 * kBmH;
  // Up to 0.08 of full scale where the mask is 1.
  EXPECT_GE(skin_red_gain, 8.0);
  EXPECT_LE(other_worst, 2);
}

// Beauty types 0 and 21 and their parameters, each call checked for its
// statistics in the recording sink.
class MarloGlBeautyTypesTest : public MarloGlBeautyEngineTest {
 protected:
  void SetUp() override {
    MarloGlBeautyEngineTest::SetUp();
    // The same check as in the base fixture, for the same reason: after a skip or failure there,
    // fx_ may be null.
    if (IsSkipped() || HasFatalFailure())
      return;
    fx_->SetStatEnabled(true);
    // The sink is shared by the whole process, so records from earlier tests and from SetUp are
    // dropped before the first count.
    RecordingBizStatSink::Shared()->ClearRecords();
  }
  // Usage events (20004) reported since the last call.
  int NewReports() {
    // Reading also empties the sink, so each call covers just the time since the previous one. A
    // test that does not care about some reports still has to call this to discard them before the
    // next count.
    int n = 0;
    for (const auto& r : RecordingBizStatSink::Shared()->Records())
      n += r.event == "20004";
    RecordingBizStatSink::Shared()->ClearRecords();
    return n;
  }
  // The first step with this key, or null when there is none. The pointer is not counted and goes
  // stale if the step is replaced, as happens when buffing changes class.
  Component* StepAt(int key) {
    for (const auto& step : fx_->GetRenderChain()->GetSteps()) {
      if (step->GetStepKey() == key)
        return step.get();
    }
    return nullptr;
  }
  template <class C>
  bool StepIs(int key) {
    // False both when the key has no step and when the step is of another class, so a false result
    // alone does not say which.
    Component* c = StepAt(key);
    return c && Component::IsKindOf(c, C::TypeId());
  }
};

TEST_F(MarloGlBeautyTypesTest, SkinBuffingTypeAndParameters) {
  // Before buffing exists a strength is dropped, and still reported.
  fx_->SetBeautyParam(1, 0.5f);
  EXPECT_EQ(0.f, fx_->GetBeautyParam(1));
  EXPECT_EQ(1, NewReports());
  EXPECT_EQ(nullptr, StepAt(kChainKeyBuffing));

  // The rows share one front and build on each other, so their order is part of the test. Each
  // row's expected values describe the state after all the rows above it.
  struct Step {
    const char* name;
    std::function<void()> act;
    bool skin_class;  // the class at key 10
    bool enabled;     // IsBeautyTypeEnabled(0)
    float smooth, sharpen;
    int mode;
    // Usage events: the helper reports a type or value only when it
    // changed.
    int reports;
  } const kSteps[] = {
      {"off with mode 0 on a fresh engine: disabled surface step",
       [&] { fx_->SetBeautyType(0, false, false, 0); }, false, false, 0, 0, 1,
       1},
      {"strengths land on it",
       [&] {
         // Both strengths differ from their last reported values, so two events are expected. The
         // type still reads as off because its switch is off.
         fx_->SetBeautyParam(1, 0.4f);
         fx_->SetBeautyParam(2, 0.2f);
       },
       false, false, 0.4f, 0.2f, 1, 2},
      {"a toggle with mode 0 keeps the component and its strengths",
       [&] {
         // The type was off, so on, off and on again are three real changes and give three events.
         // It now reads as enabled because the switch is on and the strengths set in the row above
         // survived.
         fx_->SetBeautyType(0, true, false, 0);
         fx_->SetBeautyType(0, false, false, 0);
         fx_->SetBeautyType(0, true, false, 0);
       },
       false, true, 0.4f, 0.2f, 1, 3},
      {"mode 2: skin buffing with default strengths",
       [&] { fx_->SetBeautyType(0, true, false, 2); }, true, false, 0, 0, 2, 0},
      {"NaN counts as unset",
       [&] {
         // The next-to-last row left mode 2 with both strengths at 0. This call raises smoothing
         // to 0.6, which makes the type read as enabled. The NaN after it must not replace the
         // 0.6, though it is still reported, which makes two events.
         fx_->SetBeautyParam(1, 0.6f);
         fx_->SetBeautyParam(1, NAN);
       },
       true, true, 0.6f, 0, 2, 2},
      {"power saving on: mode 1 asked, mode 2 kept",
       [&] {
         // Asking for mode 1 while power saving is on leaves mode 2 and the skin class in place,
         // strengths included. The type was already on, so nothing is reported.
         fx_->SetPowerSaving(true);
         fx_->SetBeautyType(0, true, false, 1);
       },
       true, true, 0.6f, 0, 2, 0},
  };
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.name);
    step.act();
    EXPECT_EQ(step.reports, NewReports());
    EXPECT_EQ(step.skin_class, StepIs<SkinBuffingComponent>(kChainKeyBuffing));
    EXPECT_EQ(!step.skin_class,
              StepIs<SurfaceBuffingComponent>(kChainKeyBuffing));
    EXPECT_EQ(step.enabled, fx_->IsBeautyTypeEnabled(0));
    EXPECT_FLOAT_EQ(step.smooth, fx_->GetBeautyParam(1));
    EXPECT_FLOAT_EQ(step.sharpen, fx_->GetBeautyParam(2));
    EXPECT_EQ(step.mode, fx_->GetBuffingMode());
    int at_key = 0;
    for (const auto& s : fx_->GetRenderChain()->GetSteps())
      at_key += s->GetStepKey() == kChainKeyBuffing;
    // Switching between the two buffing classes has to replace the step at this key. Two steps
    // here would smooth the picture twice.
    EXPECT_EQ(1, at_key);
  }
  EXPECT_EQ(1, Count(5, "SetBeautyParam: NaN for 1 ignored"));

  // Types without a component of this issue and ids outside the tables:
  // reported, nothing else.
  const size_t steps = fx_->GetRenderChain()->GetSteps().size();
  for (int type : {20, 22, -1, 99}) {
    SCOPED_TRACE(type);
    fx_->SetBeautyType(type, true, false, 0);
    EXPECT_EQ(1, NewReports());
    EXPECT_FALSE(fx_->IsBeautyTypeEnabled(type));
  }
  // A dropped value must read back as 0, not as the 0.25 that was passed in, even though the call
  // is reported once.
  for (int param : {0, 17, 25, -3}) {
    SCOPED_TRACE(param);
    fx_->SetBeautyParam(param, 0.25f);
    EXPECT_EQ(1, NewReports());
    EXPECT_EQ(0.f, fx_->GetBeautyParam(param));
  }
  EXPECT_EQ(steps, fx_->GetRenderChain()->GetSteps().size());
}

// Types 1 (face buffing, key 20) and 24 (mosaic, key 70) and the
// parameters that reach them.
TEST_F(MarloGlBeautyTypesTest, FaceBuffingAndMosaicTypesAndParameters) {
  // The fake has to be installed before type 1 is switched on, because that call makes the
  // component and registers it.
  fx_->GetAlgEngine()->SetBizFactoryForTesting(
      0, algorithm::FakeAlgorithm::Maker({0, 0x1 | 0x2 | 0x4 | 0x8000}));
  const int kFaceParams[] = {4, 5, 7, 8, 9, 10, 11, 12, 13, 15, 16, 20, 21};
  // Before the component exists a strength is dropped.
  fx_->SetBeautyParam(4, 0.5f);
  EXPECT_EQ(0.f, fx_->GetBeautyParam(4));
  fx_->SetBeautyType(1, true, false, 0);
  ASSERT_TRUE(StepIs<FaceBuffingComponent>(kChainKeyFaceBuffing));
  EXPECT_TRUE(fx_->IsBeautyTypeEnabled(1));
  // Kept across the switch-off below. Finding the same pointer at the key afterwards shows that
  // the component was disabled in place, not removed or rebuilt.
  auto* buffing =
      static_cast<FaceBuffingComponent*>(StepAt(kChainKeyFaceBuffing));
  for (int param : kFaceParams) {
    SCOPED_TRACE(param);
    // Each parameter gets its own value, such as 0.04 for 4 and 0.21 for 21. If two ids were
    // crossed, a single shared value would not show it.
    const float value = param / 100.f;
    fx_->SetBeautyParam(param, value);
    EXPECT_FLOAT_EQ(value, fx_->GetBeautyParam(param));
  }
  EXPECT_FLOAT_EQ(0.04f, buffing->GetPouch());
  EXPECT_FLOAT_EQ(0.16f, buffing->GetBrightenFace());
  EXPECT_FLOAT_EQ(0.21f, buffing->GetForehead());
  EXPECT_TRUE(buffing->IsRegistered());
  fx_->SetBeautyType(1, false, false, 0);
  EXPECT_FALSE(fx_->IsBeautyTypeEnabled(1));
  // Switching off ends the registration with the algorithm engine, while the step stays in the
  // chain.
  EXPECT_FALSE(buffing->IsRegistered());
  EXPECT_EQ(buffing, StepAt(kChainKeyFaceBuffing));  // stays in the chain

  struct Step {
    const char* name;
    std::function<void()> act;
    bool enabled;
    float read;
  } const kSteps[] = {
      {"switched on", [&] { fx_->SetBeautyType(24, true, false, 0); }, true,
       0.f},
      {"intensity", [&] { fx_->SetBeautyParam(24, 0.5f); }, true, 0.5f},
      {"below 0.01 switches it off", [&] { fx_->SetBeautyParam(24, 0.005f); },
       false, 0.005f},
      {"a later enable switches it on",
       [&] { fx_->SetBeautyType(24, true, false, 0); }, true, 0.005f},
      {"whole frame", [&] { fx_->SetBeautyParam(24, -1.f); }, true, -1.f},
  };
  // The rows run in order on one mosaic step. The 0.01 threshold is applied when the parameter is
  // set: 0.005 is stored and turns the mosaic off, and a later enable turns it on again with 0.005
  // still there. -1 is below the threshold too, but it is the whole-frame setting and leaves the
  // mosaic on.
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.name);
    step.act();
    ASSERT_TRUE(StepIs<FaceEffectsMosaicingComponent>(kChainKeyMosaic));
    EXPECT_EQ(step.enabled, fx_->IsBeautyTypeEnabled(24));
    EXPECT_FLOAT_EQ(step.read, fx_->GetBeautyParam(24));
  }
}

// Type 1 also brings the highlight compose at key 35: it follows the
// type's switch, and parameter 16 is its strength as well as face
// buffing's brighten-face value.
TEST_F(MarloGlBeautyTypesTest, FaceBuffingTypeBringsTheHighlightCompose) {
  fx_->GetAlgEngine()->SetBizFactoryForTesting(
      0, algorithm::FakeAlgorithm::Maker({0, 0x1 | 0x2 | 0x4 | 0x8000}));
  // The compose's own algorithm is faked as well, next to the one for face buffing, since type 1
  // now switches on both components.
  fx_->GetAlgEngine()->SetBizFactoryForTesting(
      3, algorithm::FakeAlgorithm::Maker({3, 0x10}));
  // Nothing to hand it to yet: dropped.
  fx_->SetBeautyParam(16, 0.6f);
  EXPECT_EQ(nullptr, fx_->GetBeautyCompose());

  // The highlight needs both the switch and a strength above 0. With type 1 off, 0.6 and then 0.3
  // are kept but show nothing, and switching on again brings the highlight back at 0.3 without the
  // parameter being sent again.
  struct Step {
    const char* name;
    std::function<void()> act;
    bool on;  // the compose's switch
    float intensity;
    bool highlight;
  } const kSteps[] = {
      {"type 1 on: made and switched on, no strength yet",
       [&] { fx_->SetBeautyType(1, true, false, 0); }, true, 0.f, false},
      {"parameter 16", [&] { fx_->SetBeautyParam(16, 0.6f); }, true, 0.6f,
       true},
      {"type 1 off", [&] { fx_->SetBeautyType(1, false, false, 0); }, false,
       0.6f, false},
      {"a strength while off is kept", [&] { fx_->SetBeautyParam(16, 0.3f); },
       false, 0.3f, false},
      {"type 1 on again", [&] { fx_->SetBeautyType(1, true, false, 0); }, true,
       0.3f, true},
  };
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.name);
    step.act();
    ASSERT_TRUE(StepIs<BeautyComposeComponent>(kChainKeyBeautyCompose));
    auto* compose =
        static_cast<BeautyComposeComponent*>(StepAt(kChainKeyBeautyCompose));
    EXPECT_EQ(compose, fx_->GetBeautyCompose().get());
    EXPECT_EQ(step.on, compose->IsComposeEnabled());
    EXPECT_FLOAT_EQ(step.intensity, compose->GetComposeIntensity());
    EXPECT_EQ(step.highlight, compose->GetEnabledFlag());
    // The makeup sprite must exist exactly while the highlight is active, so it is created and
    // dropped along with the flag.
    EXPECT_EQ(step.highlight,
              compose->GetMakeup()->GetMakeupSprite(1) != nullptr);
    // Face buffing keeps its own copy of the value.
    EXPECT_FLOAT_EQ(step.intensity, fx_->GetBeautyParam(16));
    int at_key = 0;
    for (const auto& s : fx_->GetRenderChain()->GetSteps())
      at_key += s->GetStepKey() == kChainKeyBeautyCompose;
    // Switching type 1 on a second time has to reuse the step instead of adding another.
    EXPECT_EQ(1, at_key);
  }
}

// G-6: after a power-saving switch the getters read the other class (the
// Part's edge case), but the enabled step at key 10 still counts as work.
TEST_F(MarloGlBeautyTypesTest, PowerSavingKeepsAnEnabledSmoothingDrawn) {
  // An output target is set up first, so that kNothingToRender below can be put down to the
  // effects and not to a missing target.
  fx_->SetOutRect(Rect(0, 0, 32, 16), true);
  ASSERT_GT(fx_->AutoGenOutTexture(), 0);
  EXPECT_EQ(BeautyMediaEngine::kNothingToRender, fx_->Render(false));
  fx_->SetBeautyType(0, true, false, 0);
  fx_->SetBeautyParam(1, 0.5f);
  ASSERT_TRUE(fx_->IsBeautyTypeEnabled(0));
  // The mode is now 2, so the getters look for the skin class while the surface step is still at
  // the key. They therefore read off and 0, although 0.5 of smoothing is still being drawn.
  fx_->SetPowerSaving(true);
  EXPECT_FALSE(fx_->IsBeautyTypeEnabled(0));
  EXPECT_EQ(0.f, fx_->GetBeautyParam(1));
  fx_->SetBeautyParam(2, 0.3f);  // dropped: no skin buffing yet
  EXPECT_TRUE(StepIs<SurfaceBuffingComponent>(kChainKeyBuffing));
  // Render has to look at the step itself and not at the type's getter. Otherwise the smoothing
  // would vanish from the picture the moment power saving is switched on.
  EXPECT_EQ(0, fx_->Render(false));
  // The next type-0 call puts the mode's class in.
  fx_->SetBeautyType(0, true, false, 0);
  EXPECT_TRUE(StepIs<SkinBuffingComponent>(kChainKeyBuffing));
  EXPECT_FALSE(fx_->IsBeautyTypeEnabled(0));  // default strengths
  fx_->SetBeautyType(0, false, false, 0);
  // With the step's switch off there is no work left, which shows that the mere presence of a
  // buffing step does not count.
  EXPECT_EQ(BeautyMediaEngine::kNothingToRender, fx_->Render(false));
}

// Stands in for the face-shape algorithm where the values it is handed
// matter.
class BeShapeSink : public algorithm::FakeAlgorithm,
                    public algorithm::ShapeParamSink {
 public:
  using FakeAlgorithm::FakeAlgorithm;
  // Keeps every call in order, repeats included, so a test can tell a value that was sent twice
  // from one sent once.
  void SetShapeParam(int32_t type, float value) override {
    sent.push_back({type, value});
  }
  std::vector<std::pair<int32_t, float>> sent;
};

TEST_F(MarloGlBeautyTypesTest, ShapeTypesMakeTheirComponents) {
  // Type 3 with mode 13 triples every later face-shape value.
  BeShapeSink* sink = nullptr;
  // The factory hands ownership to the algorithm engine and leaves a plain pointer in sink. It
  // stays null until type 3 makes the algorithm, and is valid while the front keeps it.
  fx_->GetAlgEngine()->SetBizFactoryForTesting(2, [&](algorithm::AlgEngine* e) {
    algorithm::FakeKind kind{2, 0x800008};
    kind.resident = true;
    auto made = std::make_shared<BeShapeSink>(e, kind);
    sink = made.get();
    return std::shared_ptr<algorithm::AlgBizBase>(made);
  });
  // The body kinds are made without their (absent) pose models.
  fx_->GetAlgEngine()->IgnoreMissingModelsForTesting();
  fx_->SetFaceShape(8, 0.5f);  // no component yet: dropped
  fx_->SetBeautyType(3, true, false, 13);
  EXPECT_TRUE(StepIs<FaceShapeComponent>(kChainKeyFaceShape));
  EXPECT_TRUE(fx_->IsBeautyTypeEnabled(3));
  ASSERT_NE(nullptr, sink);
  fx_->SetFaceShape(8, 0.5f);
  using Sent = std::vector<std::pair<int32_t, float>>;
  // One entry, not two: the 0.5 sent before type 3 existed was dropped and not replayed. The value
  // arrives as 0.5 * 3 = 1.5.
  EXPECT_EQ((Sent{{8, 1.5f}}), sink->sent);
  fx_->SetBeautyType(3, false, false, 0);
  EXPECT_FALSE(fx_->IsBeautyTypeEnabled(3));

  // Type 8: the component registers with the body-shape algorithm, which
  // then takes the user's values.
  fx_->UpdateBodyShapeType(2, 0.7f);  // no component yet: dropped
  fx_->SetBeautyType(8, true, true, 0);
  EXPECT_TRUE(StepIs<BodyShapeComponent>(kChainKeyBodyShape));
  EXPECT_TRUE(fx_->IsBeautyTypeEnabled(8));
  fx_->UpdateBodyShapeType(5, 0.3f);
  auto* body = static_cast<BodyShapeComponent*>(StepAt(kChainKeyBodyShape));
  // The component keeps the value under its type number. at() throws if the entry is missing, so a
  // dropped value fails the test instead of reading as 0.
  EXPECT_FLOAT_EQ(0.3f, body->GetParams().at(5));
  EXPECT_EQ(1, body->GetDebugDraw());
  auto* alg = dynamic_cast<algorithm::AlgBodyShape*>(
      fx_->GetAlgEngine()
          ->GetAlgorithm(algorithm::AlgBodyShape::kBizType)
          .get());
  ASSERT_NE(nullptr, alg);
  // The whole map is compared, so it also shows that the 0.7 for type 2, sent before the component
  // existed, did not reach the algorithm.
  EXPECT_EQ((std::map<int32_t, float>{{5, 0.3f}}), alg->shape_params());
  fx_->SetBeautyType(8, false, false, 0);
  EXPECT_FALSE(fx_->IsBeautyTypeEnabled(8));
}

TEST_F(MarloGlBeautyTypesTest, AutomaticFaceShapeNeedsTheFaceAlgorithm) {
  fx_->SetBeautyType(23, true, false, 0);  // no face algorithm: nothing
  EXPECT_FALSE(fx_->IsBeautyTypeEnabled(23));
  // Type 3 brings the face-shape algorithm that type 23 depends on. The refused request above is
  // not remembered, so type 23 has to be asked for again.
  fx_->SetBeautyType(3, true, false, 0);
  ASSERT_NE(nullptr, fx_->GetFaceShapeAlgorithm());
  fx_->SetBeautyType(23, true, false, 0);
  EXPECT_TRUE(fx_->IsBeautyTypeEnabled(23));
  fx_->SetBeautyType(23, false, false, 0);
  EXPECT_FALSE(fx_->IsBeautyTypeEnabled(23));
}

TEST_F(MarloGlBeautyTypesTest, AutoFilterTakesOverAndGivesBackTheSettings) {
  // Switching off still creates the buffing step. Without it the strengths for 1 and 2 would be
  // dropped below, and there would be nothing for the automatic filter to take over.
  fx_->SetBeautyType(0, false, false, 0);  // buffing exists, off
  fx_->SetBeautyType(4, true, false, 0);
  fx_->SetBeautyParam(3, 0.6f);
  fx_->SetBeautyParam(14, 0.2f);
  fx_->SetBeautyParam(1, 0.7f);
  fx_->SetBeautyParam(2, 0.3f);
  ASSERT_TRUE(fx_->IsBeautyTypeEnabled(4));
  ASSERT_FALSE(fx_->IsBeautyTypeEnabled(0));
  // Discards the events of the set-up above, so that the count of four belongs to type 21 alone.
  NewReports();

  fx_->SetBeautyType(21, true, false, 0);
  // Its own report, the buffing switch and the two zeroed parameters.
  EXPECT_EQ(4, NewReports());
  EXPECT_TRUE(fx_->IsBeautyTypeEnabled(21));
  EXPECT_TRUE(StepIs<AutoFilterComponent>(kChainKeyAutoFilter));
  // The automatic filter switched buffing on with the user's own 0.7 still in place, while
  // whitening and reddening were set to 0.
  EXPECT_TRUE(fx_->IsBeautyTypeEnabled(0));
  EXPECT_EQ(0.f, fx_->GetBeautyParam(3));
  EXPECT_EQ(0.f, fx_->GetBeautyParam(14));
  EXPECT_FLOAT_EQ(0.7f, fx_->GetBeautyParam(1));

  // The rates read back as 17 to 19.
  SharedRef<AutoFilterComponent> filter = fx_->GetAutoFilterComponent();
  algorithm::AutoImageFeatures f;
  f.refL = 70.f;
  f.meanL = 80.f;
  f.castScore = 2.f;
  f.meanA = 30.f;
  f.meanB = 5.f;
  // Stands in for the algorithm's result, so the rates can be tested without running it on a
  // frame.
  filter->OnAutoImageFeatures(f);
  EXPECT_FLOAT_EQ(filter->GetLRate(), fx_->GetBeautyParam(17));
  EXPECT_FLOAT_EQ(filter->GetARate(), fx_->GetBeautyParam(18));
  EXPECT_FLOAT_EQ(filter->GetBRate(), fx_->GetBeautyParam(19));
  // The comparisons above would also hold if every rate were 0, so at least one has to be shown to
  // have moved.
  EXPECT_NE(0.f, fx_->GetBeautyParam(17));

  fx_->SetBeautyType(21, false, false, 0);
  EXPECT_GT(NewReports(), 0);
  EXPECT_FALSE(fx_->IsBeautyTypeEnabled(21));
  EXPECT_FALSE(filter->GetEnabledFlag());
  EXPECT_TRUE(fx_->IsBeautyTypeEnabled(4));
  EXPECT_FALSE(fx_->IsBeautyTypeEnabled(0));
  // Parameter numbers are stored as floats to fit one array. Such small whole numbers are exact,
  // so the cast back to int loses nothing.
  const float kRestored[][2] = {{3, 0.6f}, {14, 0.2f}, {1, 0.7f}, {2, 0.3f}};
  for (const auto& [param, value] : kRestored)
    EXPECT_FLOAT_EQ(value, fx_->GetBeautyParam(static_cast<int>(param)))
        << param;

  // A second switch-off finds nothing saved.
  fx_->SetBeautyParam(3, 0.1f);
  // These settings differ from what was saved before. If the first switch-off had left its saved
  // copy behind, the second would bring back 0.6 and turn buffing off.
  fx_->SetBeautyType(0, true, false, 0);
  fx_->SetBeautyType(21, false, false, 0);
  EXPECT_FLOAT_EQ(0.1f, fx_->GetBeautyParam(3));
  EXPECT_TRUE(fx_->IsBeautyTypeEnabled(0));
}

// Pixel-buffer input and output.

TEST_F(MarloGlBeautyEngineTest, PixelBufferInputAddsOneConverter) {
  BmBuffer nv12 = BmNewBuffer(
      kBmW, kBmH, platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange);
  fx_->SetInputPixelBuffer(nv12.get());
  // Counts steps that match in both class and key, so a converter in another place in the chain
  // would not hide a missing one.
  auto converters = [&] {
    int n = 0;
    for (const auto& s : fx_->GetRenderChain()->GetSteps())
      n += Component::IsKindOf(s.get(), YUV2RGBComponent::TypeId()) &&
           s->GetStepKey() == kChainKeyYuvToRgb;
    return n;
  };
  EXPECT_EQ(1, converters());
  // The buffer's own size becomes the output rectangle, as it does for a texture input, as long as
  // no custom one is set.
  EXPECT_TRUE(fx_->GetOutRect().Equals(Rect(0, 0, kBmW, kBmH)));
  fx_->SetInputPixelBuffer(nv12.get());
  EXPECT_EQ(1, converters());

  // A custom rectangle stays.
  fx_->SetOutRect(Rect(2, 2, 8, 8), true);
  fx_->SetInputPixelBuffer(nv12.get());
  EXPECT_TRUE(fx_->GetOutRect().Equals(Rect(2, 2, 8, 8)));

  // A format the engine cannot take: a line, the input stays.
  BmBuffer grey =
      BmNewBuffer(kBmW, kBmH, platform::kCVPixelFormatType_422YpCbCr8);
  fx_->SetInputPixelBuffer(grey.get());
  EXPECT_EQ(1, converters());
  // The format is printed as its four character codes in hex: 32 76 75 79 spells 2vuy, the code of
  // this 4:2:2 format.
  EXPECT_EQ(1, Count(6,
                     "SetInputPixelBuffer: unsupported pixel format "
                     "32767579"));
}

TEST_F(MarloGlBeautyEngineTest, OutputBuffersBindOrTakeACacheTarget) {
  BmBuffer a = BmNewBuffer(kBmW, kBmH, platform::kCVPixelFormatType_32BGRA);
  BmBuffer b = BmNewBuffer(kBmW, kBmH, platform::kCVPixelFormatType_32BGRA);
  fx_->RenderToPixelBuffer(a.get());
  ASSERT_NE(nullptr, OutputOf(fx_));
  SharedRef<RHIRenderTarget> target = OutputOf(fx_)->GetTarget();
  ASSERT_TRUE(target);
  SharedRef<RHITexture2D> first = target->GetTexture();
  // The device gives back the same texture object when asked again for the same buffer, so equal
  // pointers show that the target draws straight into a's pixels.
  EXPECT_EQ(first.get(),
            fx_device()->NewTextureWithPixelBuffer(a.get(), 0).get());
  fx_->RenderToPixelBuffer(b.get());
  // The target object stays and gets another texture, so whoever holds the target follows the
  // change to the new buffer.
  EXPECT_EQ(target.get(), OutputOf(fx_)->GetTarget().get());
  EXPECT_NE(first.get(), target->GetTexture().get());

  BeautyMediaEngine* other = MakeFront(TAVO_MARLO_RESOURCES);
  ASSERT_EQ(1, other->Init(false));
  other->InitBasicNode();
  BmBuffer nv12 = BmNewBuffer(
      kBmW, kBmH, platform::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
  other->RenderToPixelBuffer(nv12.get());
  // An NV12 buffer is not bound as the colour target here. The frame goes to a target from the
  // render cache first, which is why the cache size is checked below.
  SharedRef<RHIRenderTarget> cached = OutputOf(other)->GetTarget();
  ASSERT_TRUE(cached);
  EXPECT_EQ(kBmW, cached->GetTexture()->GetSize().width);
  EXPECT_EQ(1u, other->GetContextEngine()->GetRenderTargetCache()->size());
  BmBuffer wide = BmNewBuffer(
      2 * kBmW, kBmH, platform::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
  other->RenderToPixelBuffer(wide.get());
  // The wider buffer resizes the target already held, from 32 to 64 pixels across, instead of
  // taking a second one from the cache.
  EXPECT_EQ(cached.get(), OutputOf(other)->GetTarget().get());
  EXPECT_EQ(2 * kBmW, cached->GetTexture()->GetSize().width);
  // The reference is dropped before the front, because the target was made by the front's engine
  // and should be released while that still exists.
  cached = nullptr;
  Destroy(other);
}

TEST_F(MarloGlBeautyEngineTest, BgraThroughAnEmptyChainIsUnchanged) {
  std::vector<uint8_t> pattern;
  BmBuffer in = PatternBgra(&pattern);
  BmBuffer out = BmNewBuffer(kBmW, kBmH, platform::kCVPixelFormatType_32BGRA);
  GiveWork(fx_);
  fx_->RenderToPixelBuffer(out.get());
  fx_->SetInputPixelBuffer(in.get());
  ASSERT_EQ(0, fx_->Render(true));
  // A tolerance of one level covers rounding on the way through the shaders, while the uneven
  // pattern would still show a flip or a channel swap.
  EXPECT_LE(BmWorst(pattern, BmGetPlane(out.get(), 0, kBmW * 4)), 1);

  // A CPU write between frames is seen by the next one.
  for (size_t i = 0; i < pattern.size(); i += 4)
    pattern[i] = 255 - pattern[i];
  // Just the blue bytes were inverted, for example 40 to 215. The buffer is not passed to
  // SetInputPixelBuffer again, so the next frame has to pick up the new contents by itself.
  BmPutPlane(in.get(), 0, pattern.data(), kBmW * 4);
  ASSERT_EQ(0, fx_->Render(true));
  EXPECT_LE(BmWorst(pattern, BmGetPlane(out.get(), 0, kBmW * 4)), 1);
}

TEST_F(MarloGlBeautyEngineTest, Nv12InMatchesLibyuvAndComesBackAsNv12) {
  // Content inside the RGB gamut: luma 40..200, chroma near neutral.
  std::vector<uint8_t> y(kBmW * kBmH), uv(kBmW * kBmH / 2);
  // Luma runs from 40 up to 40 + 31 * 4 + 15 * 2 = 194, well inside the video range, so no
  // clamping hides an error in the conversion.
  for (int r = 0; r < kBmH; ++r)
    for (int c = 0; c < kBmW; ++c)
      y[r * kBmW + c] = static_cast<uint8_t>(40 + c * 4 + r * 2);
  for (int r = 0; r < kBmH / 2; ++r) {
    for (int c = 0; c < kBmW / 2; ++c) {
      // Each chroma row holds 16 interleaved pairs in 32 bytes: pair c has Cb at byte 2c and Cr at
      // 2c + 1. Cb rises to the right from 112 to 142 and Cr falls downwards from 140 to 119, so
      // swapped or flipped chroma shows up.
      uv[r * kBmW + 2 * c] = static_cast<uint8_t>(112 + c * 2);
      uv[r * kBmW + 2 * c + 1] = static_cast<uint8_t>(140 - r * 3);
    }
  }
  BmBuffer in = BmNewBuffer(
      kBmW, kBmH, platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange);
  BmPutPlane(in.get(), 0, y.data(), kBmW);
  BmPutPlane(in.get(), 1, uv.data(), kBmW);
  BmBuffer out = BmNewBuffer(kBmW, kBmH, platform::kCVPixelFormatType_32BGRA);
  GiveWork(fx_);
  fx_->RenderToPixelBuffer(out.get());
  fx_->SetInputPixelBuffer(in.get());
  ASSERT_EQ(0, fx_->Render(true));
  std::vector<uint8_t> expected(kBmW * kBmH * 4);
  // What libyuv calls ARGB is stored as B, G, R, A in memory, which is the layout of the 32BGRA
  // output, so the two can be compared without reordering.
  libyuv::NV12ToARGB(y.data(), kBmW, uv.data(), kBmW, expected.data(), kBmW * 4,
                     kBmW, kBmH);
  EXPECT_LE(BmWorst(expected, BmGetPlane(out.get(), 0, kBmW * 4)), 2);

  // The same picture as I420 ('y420') gives the same frame.
  std::vector<uint8_t> u(kBmW * kBmH / 4), v(kBmW * kBmH / 4);
  // Splits the 256 interleaved bytes into 128 Cb and 128 Cr samples, matching the separate
  // half-width planes of the I420 buffer.
  for (size_t i = 0; i < u.size(); ++i) {
    u[i] = uv[2 * i];
    v[i] = uv[2 * i + 1];
  }
  BmBuffer i420 =
      BmNewBuffer(kBmW, kBmH, platform::kCVPixelFormatType_420YpCbCr8Planar);
  BmPutPlane(i420.get(), 0, y.data(), kBmW);
  BmPutPlane(i420.get(), 1, u.data(), kBmW / 2);
  BmPutPlane(i420.get(), 2, v.data(), kBmW / 2);
  // The input changes format on the same front, so the converter already in the chain has to
  // switch from two planes to three.
  fx_->SetInputPixelBuffer(i420.get());
  ASSERT_EQ(0, fx_->Render(true));
  EXPECT_LE(BmWorst(expected, BmGetPlane(out.get(), 0, kBmW * 4)), 2);

  BeautyMediaEngine* other = MakeFront(TAVO_MARLO_RESOURCES);
  ASSERT_EQ(1, other->Init(false));
  other->InitBasicNode();
  GiveWork(other);
  BmBuffer back = BmNewBuffer(
      kBmW, kBmH, platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange);
  other->RenderToPixelBuffer(back.get());
  other->SetInputPixelBuffer(in.get());
  ASSERT_EQ(0, other->Render(true));
  // The picture goes to RGB and back with 8-bit rounding along the way, so a little more is
  // allowed than for the one-way conversion. Luma and chroma are checked apart, as each plane is
  // written separately.
  EXPECT_LE(BmWorst(y, BmGetPlane(back.get(), 0, kBmW)), 3);
  EXPECT_LE(BmWorst(uv, BmGetPlane(back.get(), 1, kBmW)), 3);
  Destroy(other);
}

}  // namespace
}  // namespace marlo
