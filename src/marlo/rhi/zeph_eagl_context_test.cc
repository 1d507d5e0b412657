// The platform context, host-view surfaces, pixel-buffer textures and
// drawn pixels against independent references (OpenCV, libyuv, formulas).
#include <GLES3/gl3.h>
// After gl3.h: the extension tokens.
#include <GLES2/gl2ext.h>
#include <libyuv/convert_argb.h>
#include <string.h>
#include <opencv2/imgproc.hpp>

#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "marlo/rhi/gl_pixel_buffer_texture.h"
#include "marlo/rhi/gl_render.h"
#include "marlo/rhi/zeph_eagl_context.h"
#include "marlo/testing/gl_call_recorder.h"
#include "marlo/testing/gl_fixture.h"
#include "marlo/testing/pixel_compare.h"
#include "platform/gl/display_layer.h"
#include "platform/gl/eagl_context.h"
#include "platform/media/core_foundation.h"
#include "platform/media/pixel_buffer.h"

namespace marlo {
namespace {

using platform::CVPixelBufferRef;

// The quad in Draw pairs clip (-1, -1) with uv (0, 0), and this shader passes both through
// unchanged. Texture row 0 therefore lands on the target's bottom row, which is the first row read
// back, so pictures compare row for row without a flip.
constexpr char kCtxVert[] =
    "attribute vec4 a_position;\n"
    "attribute vec2 a_texcoord0;\n"
    "varying vec2 v_uv;\n"
    "void main() { v_uv = a_texcoord0; gl_Position = a_position; }\n";
constexpr char kCtxCopyFrag[] =
    "precision mediump float;\n"
    "varying vec2 v_uv;\n"
    "uniform sampler2D u_tex;\n"
    "void main() { gl_FragColor = texture2D(u_tex, v_uv); }\n";
// Video-range BT.601, the matrix of libyuv's NV12ToARGB.
constexpr char kCtxYuvFrag[] =
    "precision highp float;\n"
    "varying vec2 v_uv;\n"
    "uniform sampler2D u_y;\n"
    "uniform sampler2D u_uv;\n"
    "void main() {\n"
    "  float y = 1.164 * (texture2D(u_y, v_uv).r - 16.0 / 255.0);\n"
    "  vec2 c = texture2D(u_uv, v_uv).rg - 128.0 / 255.0;\n"
    "  gl_FragColor = vec4(y + 1.596 * c.y, y - 0.391 * c.x - 0.813 * c.y,\n"
    "                      y + 2.018 * c.x, 1.0);\n"
    "}\n";

// The current context is per thread, so the answer depends on the calling thread.
std::shared_ptr<platform::EAGLContext> CtxCurrent() {
  return platform::EAGLContext::currentContext();
}

// Tests here destroy contexts or hand them to the device, and either can leave the thread with no
// current context. The fixture therefore remembers the context it started with and puts it back
// before the base class cleans up.
class MarloGlContextTest : public MarloGlTest {
 protected:
  void TearDown() override {
    // The device lets go of its context first, because destroying an adopted one leaves none
    // current. Restoring the fixture's context before that step would undo itself, and the base
    // TearDown would run without a context.
    device()->SetContext(nullptr);
    platform::EAGLContext::setCurrentContext(fixture_context_);
    MarloGlTest::TearDown();
  }
  void SetUp() override {
    MarloGlTest::SetUp();
    // Read after the base SetUp, which has to have a context current by then; TearDown and the
    // adopting tests rely on this value.
    fixture_context_ = CtxCurrent();
  }
  // A context adopting the test's, handed to the device.
  ZephEAGLContext* AdoptIntoDevice() {
    SharedRef<ZephEAGLContext> context = CreateRef<ZephEAGLContext>(&entry());
    // EXPECT is used because ASSERT macros need a function returning void. Passing the shared_ptr
    // itself picks the typed Create overload; CreatesAdoptsAndShares passes its address and so
    // covers the void* one.
    EXPECT_EQ(0, context->Create(fixture_context_, false));
    device()->SetContext(context);
    // The local reference ends here, so the raw pointer is good for as long as the device holds
    // the context. A caller must not use it after SetContext(nullptr).
    return context.get();
  }
  // Draws `bindings` through `fragment` into a new RGBA target of
  // width × height and reads it back (rows bottom-up).
  std::vector<uint8_t> Draw(const char* fragment,
                            const std::vector<RHITextureBinding>& bindings,
                            int width,
                            int height,
                            RHIBlendFunc blend = {},
                            const Color4* clear = nullptr) {
    // Each vertex is x, y, u, v: four floats, or 16 bytes, which is the stride given to
    // SetVertexBuffer. The uv pair starts after two floats, hence its offset of 8.
    static const float kQuad[] = {-1, -1, 0, 0, 1, -1, 1, 0,
                                  -1, 1,  0, 1, 1, 1,  1, 1};
    auto state = device()->NewRenderPipelineState(
        device()->NewRenderPipelineDescWithSources(kCtxVert, fragment));
    EXPECT_TRUE(state);
    auto data = device()->NewVertexData();
    data->SetVertexBuffer(
        0, device()->NewVertexBuffer({kRHIBufferStatic, sizeof(kQuad)}, kQuad),
        16, 0);
    RHIVertexElement position{"a_position"};
    position.components = 2;
    RHIVertexElement uv{"a_texcoord0"};
    uv.components = 2;
    uv.offset = 8;
    data->SetVertexFormat(
        SharedRef<RHIVertexFormat>(new RHIVertexFormat({position, uv})));
    auto target = device()->NewRenderTarget(SSize{width, height, 1}, 2);
    // With no clear colour given, the target keeps its own default.
    if (clear)
      target->SetClearColor(*clear);
    auto buffer = device()->NewCommandQueue()->NewCommandBuffer();
    auto encoder = buffer->NewRenderCommandEncoder(nullptr);
    encoder->SetRenderPipelineState(state);
    encoder->SetVertexData(data);
    encoder->SetDrawCommand(
        SharedRef<RHIDrawCommand>(new RHIDrawCommandArrays(4, 0, 4)));
    encoder->SetTextures(bindings);
    encoder->SetBlendFunc(blend);
    // The encoder calls above record the work and Commit runs it, so the target has to begin
    // before Commit. The pixels are read before End, while the target is still the one being
    // rendered to.
    target->Begin();
    buffer->Commit();
    std::vector<uint8_t> out = ReadRgba(width, height);
    target->End();
    // Puts the default blend function back so that a blend passed to this call does not carry over
    // into later drawing.
    device()->GetStateManager().SetBlendFunc({});
    return out;
  }

  std::shared_ptr<platform::EAGLContext> fixture_context_;
};

// The caller owns the returned buffer and balances it with CVPixelBufferRelease. The pointer
// starts out null, so a failed creation is reported by the EXPECT and not by an uninitialised
// value.
CVPixelBufferRef CtxNewBuffer(int width, int height, platform::OSType type) {
  CVPixelBufferRef buffer = nullptr;
  EXPECT_EQ(
      platform::kCVReturnSuccess,
      platform::CVPixelBufferCreate(width, height, type, nullptr, &buffer));
  return buffer;
}

// Fills every byte of a plane with f(x, y) (x in bytes).
template <typename F>
void CtxFillPlane(CVPixelBufferRef buffer, size_t plane, F f) {
  // Flags are 0 because the plane is written; the checks that just read a buffer lock it with
  // kCVPixelBufferLock_ReadOnly. The base address is fetched inside the lock.
  platform::CVPixelBufferLockBaseAddress(buffer, 0);
  // The per-plane getters apply to planar buffers. For a single-image format such as 32BGRA the
  // plain getters are used and `plane` is ignored.
  auto* base = static_cast<uint8_t*>(
      platform::CVPixelBufferIsPlanar(buffer)
          ? platform::CVPixelBufferGetBaseAddressOfPlane(buffer, plane)
          : platform::CVPixelBufferGetBaseAddress(buffer));
  const size_t stride =
      platform::CVPixelBufferIsPlanar(buffer)
          ? platform::CVPixelBufferGetBytesPerRowOfPlane(buffer, plane)
          : platform::CVPixelBufferGetBytesPerRow(buffer);
  const size_t height =
      platform::CVPixelBufferIsPlanar(buffer)
          ? platform::CVPixelBufferGetHeightOfPlane(buffer, plane)
          : platform::CVPixelBufferGetHeight(buffer);
  // Runs over the full stride, so any row padding is filled too. Since x counts bytes, an
  // interleaved chroma plane has U at even x and V at odd x.
  for (size_t y = 0; y < height; ++y)
    for (size_t x = 0; x < stride; ++x)
      base[y * stride + x] = f(x, y);
  platform::CVPixelBufferUnlockBaseAddress(buffer, 0);
}

TEST_F(MarloGlContextTest, CreatesAdoptsAndShares) {
  EXPECT_EQ(es3_ ? kRHIRendererGLES3 : kRHIRendererGLES2,
            GetCurrentRendererType());
  // A texture of the test's context with a known picture.
  constexpr int kSize = 16;
  std::vector<uint8_t> picture(kSize * kSize * 4);
  // The cast wraps modulo 256: byte 82 is 253 and byte 83 is 256, stored as 0. Neighbouring bytes
  // differ, so swapped channels or shifted pixels would show.
  for (size_t i = 0; i < picture.size(); ++i)
    picture[i] = static_cast<uint8_t>(i * 3 + 7);
  auto texture = device()->NewTexture(
      RHITextureDescriptor::Create(2, SSize{kSize, kSize, 1}), picture.data());
  ASSERT_TRUE(texture);
  texture->SetSamplerState(RHISamplerState{0, 0, 1, 1}, true);
  // The upload must be complete in this context before another context of the group samples the
  // texture; without the wait the worker could read unfinished contents.
  glFinish();
  // Texture names are valid throughout a share group, so the worker can bind this plain GL name
  // without going through the device.
  const GLuint name = static_cast<GLTexture2D*>(texture.get())->handle();

  SharedRef<ZephEAGLContext> adopted = CreateRef<ZephEAGLContext>(&entry());
  ASSERT_EQ(0, adopted->Create(&fixture_context_, false));
  EXPECT_EQ(fixture_context_, adopted->platform_context());

  // Shared: sampled on another thread, in the new context of the group.
  std::vector<uint8_t> sampled;
  std::shared_ptr<platform::EAGLContext> made;
  // A separate thread lets the new context become current without displacing the test's own. The
  // worker reports through captured variables, and a failed Create returns early with `made` still
  // null, which the ASSERT after the join catches.
  std::thread worker([&] {
    SharedRef<ZephEAGLContext> shared = CreateRef<ZephEAGLContext>(&entry());
    if (shared->Create(fixture_context_, true) != 0)
      return;
    // Keeps the platform context alive after `shared` is destroyed at the end of the worker, so
    // that the share groups can still be compared.
    made = shared->platform_context();
    static const float kQuad[] = {-1, -1, 1, -1, -1, 1, 1, 1};
    GLuint vs = glCreateShader(GL_VERTEX_SHADER);
    const char* vsrc =
        "attribute vec2 p; varying vec2 uv;\n"
        "void main() { uv = p * 0.5 + 0.5; gl_Position = vec4(p, 0.0, 1.0); }";
    glShaderSource(vs, 1, &vsrc, nullptr);
    glCompileShader(vs);
    GLuint fs = glCreateShader(GL_FRAGMENT_SHADER);
    const char* fsrc =
        "precision mediump float; varying vec2 uv; uniform sampler2D t;\n"
        "void main() { gl_FragColor = texture2D(t, uv); }";
    glShaderSource(fs, 1, &fsrc, nullptr);
    glCompileShader(fs);
    GLuint program = glCreateProgram();
    glAttachShader(program, vs);
    glAttachShader(program, fs);
    // An attribute location takes effect at link time, so it is bound before glLinkProgram; the
    // pointer setup below relies on index 0.
    glBindAttribLocation(program, 0, "p");
    glLinkProgram(program);
    GLuint target = 0, fb = 0;
    glGenTextures(1, &target);
    glBindTexture(GL_TEXTURE_2D, target);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, kSize, kSize, 0, GL_RGBA,
                 GL_UNSIGNED_BYTE, nullptr);
    glGenFramebuffers(1, &fb);
    glBindFramebuffer(GL_FRAMEBUFFER, fb);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                           target, 0);
    glViewport(0, 0, kSize, kSize);
    glUseProgram(program);
    // Replaces the target texture on unit 0, which the sampler `t` reads because its uniform is
    // left at the default 0. Leaving the target bound would sample the texture being drawn into.
    glBindTexture(GL_TEXTURE_2D, name);
    // With no array buffer bound, the last argument of glVertexAttribPointer is taken as a client
    // memory address, here kQuad, and not as a buffer offset.
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, kQuad);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    sampled.resize(picture.size());
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, kSize, kSize, GL_RGBA, GL_UNSIGNED_BYTE, sampled.data());
    // Textures, programs and shaders belong to the share group and would outlive the worker's
    // context, so they are deleted explicitly. `name` is left alone because the device's texture
    // owns it.
    glDeleteFramebuffers(1, &fb);
    glDeleteTextures(1, &target);
    glDeleteProgram(program);
    glDeleteShader(vs);
    glDeleteShader(fs);
    // The destructor leaves no context current on this thread.
  });
  // The join comes before any use of `sampled` and `made`, which the worker writes without a lock.
  worker.join();
  ASSERT_TRUE(made);
  EXPECT_NE(fixture_context_, made);
  EXPECT_EQ(fixture_context_->sharegroup(), made->sharegroup());
  // Source and target are both 16 × 16, so each pixel centre falls on a texel centre, (k + 0.5) /
  // 16, and the copy can be held to an exact match.
  EXPECT_TRUE(ComparePixels("shared", sampled, picture, kSize, kSize, 4, 0));
}

TEST_F(MarloGlContextTest, SurfacesPresentUprightIntoTheHostView) {
  ZephEAGLContext* context = AdoptIntoDevice();
  auto layer = std::make_shared<platform::DisplayLayer>(360, 640);
  EXPECT_EQ(0, context->Present(RHISurface{layer.get(), 0}))
      << "no surface yet: nothing";
  EXPECT_EQ(0, layer->PresentCount());
  RHISurface surface = context->CreateSurface(layer);
  EXPECT_EQ(layer.get(), surface.window);
  EXPECT_EQ(360, context->GetWidth());
  EXPECT_EQ(640, context->GetHeight());
  ASSERT_TRUE(context->MakeCurrentWithSurface(surface));
  // Quadrants, GL's y upwards: top-left red, top-right green, bottom-left
  // blue, bottom-right white.
  glEnable(GL_SCISSOR_TEST);
  struct Quad {
    int x, y;
    float r, g, b;
  };
  // The 360 × 640 surface splits into 180 × 320 quadrants named by their lower-left corner, so y =
  // 320 is the upper half.
  for (const Quad& q : {Quad{0, 320, 1, 0, 0}, Quad{180, 320, 0, 1, 0},
                        Quad{0, 0, 0, 0, 1}, Quad{180, 0, 1, 1, 1}}) {
    // glClear respects the scissor box but not the viewport, which is why the scissor confines
    // each colour to its quadrant.
    glScissor(q.x, q.y, 180, 320);
    glClearColor(q.r, q.g, q.b, 1);
    glClear(GL_COLOR_BUFFER_BIT);
  }
  glDisable(GL_SCISSOR_TEST);
  EXPECT_EQ(0, context->Present(surface));
  // Present returns 0 even when there is no surface, so the layer's count is what proves that a
  // picture arrived.
  ASSERT_EQ(1, layer->PresentCount());
  const platform::DisplayLayer::Image picture = layer->LastPresented();
  ASSERT_EQ(360, picture.width);
  ASSERT_EQ(640, picture.height);
  // Reads the presented image with row 0 at the top and 360 tightly packed pixels per row: (0,
  // 639) starts at byte 639 * 360 * 4 = 920160. Red was cleared at GL y 320 to 639 and is expected
  // at (0, 0), so a missing flip would fail.
  auto at = [&](int x, int y) {
    const uint8_t* p = &picture.rgba[(static_cast<size_t>(y) * 360 + x) * 4];
    return std::vector<int>{p[0], p[1], p[2]};
  };
  EXPECT_EQ((std::vector<int>{255, 0, 0}), at(0, 0));
  EXPECT_EQ((std::vector<int>{0, 255, 0}), at(359, 0));
  EXPECT_EQ((std::vector<int>{0, 0, 255}), at(0, 639));
  EXPECT_EQ((std::vector<int>{255, 255, 255}), at(359, 639));

  EXPECT_FALSE(context->MakeCurrentWithSurface(RHISurface{}));
  EXPECT_EQ(
      1, log_->Count(
             5, "EAGLContext makeCurrent failed by surface->window is null"));
  EXPECT_TRUE(context->DestroySurface(surface));
  // The first call removed the layer's entry, so a repeated destroy finds nothing and reports
  // false.
  EXPECT_FALSE(context->DestroySurface(surface));

  // Destroy deletes every surface's framebuffer and renderbuffer.
  auto other = std::make_shared<platform::DisplayLayer>(8, 8);
  context->CreateSurface(layer);
  context->CreateSurface(other);
  {
    // The recorder starts after both surfaces exist and covers Destroy alone, so the counts are
    // one framebuffer and one renderbuffer deletion per surface.
    GLCallRecorder calls;
    context->Destroy();
    EXPECT_EQ(2, calls.Count("glDeleteFramebuffers"));
    EXPECT_EQ(2, calls.Count("glDeleteRenderbuffers"));
  }
  EXPECT_EQ(0u, context->surface_count());
  // Destroy left no context current. One is restored before the state manager is reset, since the
  // raw scissor and clear calls above went around that manager.
  platform::EAGLContext::setCurrentContext(fixture_context_);
  device()->GetStateManager().Reset();
}

// Checks the teardown order inside the device: its GL objects must be deleted while its context is
// still current, or the framebuffer name would survive in the adopted platform context.
TEST_F(MarloGlContextTest, DeviceDeletesItsGlObjectsBeforeItsContext) {
  SharedRef<RHIInstance> instance = CreateRef<RHIInstance>(&entry());
  RHIDeviceDesc desc;
  desc.renderer_type = GetCurrentRendererType();
  SharedRef<RHIDevice> made = instance->NewDevice(desc);
  auto* other = static_cast<GLDevice*>(made.get());
  ASSERT_TRUE(other);
  other->InitDeviceInfo();
  SharedRef<ZephEAGLContext> context = CreateRef<ZephEAGLContext>(&entry());
  ASSERT_EQ(0, context->Create(fixture_context_, false));
  other->SetContext(context);
  // Drops the test's own reference so that releasing the device also releases the context.
  // Otherwise the context would outlive the device and the order would go unchecked.
  context = nullptr;
  const GLuint framebuffer = other->GetSharedFramebuffer()->handle();
  // A generated framebuffer name becomes an object when it is first bound; without this bind
  // glIsFramebuffer could return false before the device is gone, and the later check would prove
  // nothing.
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  ASSERT_TRUE(glIsFramebuffer(framebuffer));
  made = nullptr;  // the adopted context goes last, leaving none current
  // Framebuffers are not shared between contexts, so the name has to be looked up in the same
  // platform context that the device adopted.
  ASSERT_TRUE(platform::EAGLContext::setCurrentContext(fixture_context_));
  EXPECT_FALSE(glIsFramebuffer(framebuffer));
}

TEST_F(MarloGlContextTest, PixelBufferTexturesFormatsRegistryAndRefusals) {
  AdoptIntoDevice();
  CVPixelBufferRef nv12 = CtxNewBuffer(
      32, 16, platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange);
  CVPixelBufferRef bgra =
      CtxNewBuffer(8, 8, platform::kCVPixelFormatType_32BGRA);
  CVPixelBufferRef i420 =
      CtxNewBuffer(8, 8, platform::kCVPixelFormatType_420YpCbCr8Planar);
  CtxFillPlane(nv12, 0, [](size_t, size_t) { return 1; });
  CtxFillPlane(nv12, 1, [](size_t, size_t) { return 2; });
  {
    // The inner scope holds the only lasting references to these textures. When it closes they are
    // released while the pixel buffers still exist, which shows that the registry entry follows
    // the texture and not the buffer.
    auto y = device()->NewTextureWithPixelBuffer(nv12, 0);
    auto uv = device()->NewTextureWithPixelBuffer(nv12, 1);
    ASSERT_TRUE(y && uv);
    EXPECT_EQ(es3_ ? 10 : 13, y->GetDescriptor()->format);
    EXPECT_EQ(es3_ ? 12 : 14, uv->GetDescriptor()->format);
    EXPECT_EQ(32, y->GetSize().width);
    // The chroma plane of a 32 × 16 buffer is 16 × 8 texels of two bytes each, so its width is
    // halved although a row still carries 32 bytes of samples.
    EXPECT_EQ(16, uv->GetSize().width);
    EXPECT_EQ(8, uv->GetSize().height);
    EXPECT_EQ(y.get(), device()->NewTextureWithPixelBuffer(nv12, 0).get())
        << "the same (buffer, plane) reuses its texture";
    EXPECT_EQ(2u, device()->pixel_buffer_texture_count());
    auto b = device()->NewTextureWithPixelBuffer(bgra, 0);
    ASSERT_TRUE(b);
    EXPECT_EQ(1, b->GetDescriptor()->format);
  }
  EXPECT_EQ(0u, device()->pixel_buffer_texture_count()) << "released: removed";

  // Refused silently: a plane BGRA lacks, a third NV12 plane, I420.
  const size_t lines = log_->Messages().size();
  EXPECT_FALSE(device()->NewTextureWithPixelBuffer(bgra, 1));
  EXPECT_FALSE(device()->NewTextureWithPixelBuffer(nv12, 2));
  // I420: three one-byte planes, the chroma ones at half size; no fourth.
  for (int32_t plane = 0; plane < 3; ++plane) {
    SCOPED_TRACE(plane);
    auto t = device()->NewTextureWithPixelBuffer(i420, plane);
    ASSERT_TRUE(t);
    EXPECT_EQ(es3_ ? 10 : 13, t->GetDescriptor()->format);
    EXPECT_EQ(plane ? 4 : 8, t->GetSize().width);
  }
  EXPECT_FALSE(device()->NewTextureWithPixelBuffer(i420, 3));
  EXPECT_EQ(lines, log_->Messages().size());
  EXPECT_EQ(0u, device()->pixel_buffer_texture_count());
  // The texture cache refusing the buffer: a line and nothing.
  platform::InjectPlatformFailure(
      "CVOpenGLESTextureCacheCreateTextureFromImage", -6661);
  EXPECT_FALSE(device()->NewTextureWithPixelBuffer(bgra, 0));
  EXPECT_EQ(
      1, log_->Count(
             5, "Error at CVOpenGLESTextureCacheCreateTextureFromImage -6661"));
  EXPECT_EQ(0u, device()->pixel_buffer_texture_count());
  // Without a context: a line and nothing.
  SharedRef<RHIContext> held = device()->GetContext();
  device()->SetContext(nullptr);
  EXPECT_FALSE(device()->NewTextureWithPixelBuffer(bgra, 0));
  EXPECT_EQ(
      1, log_->Count(5, "Assert failed: Use PixelBuffer must set glContext!"));
  device()->SetContext(held);
  platform::CVPixelBufferRelease(nv12);
  platform::CVPixelBufferRelease(bgra);
  platform::CVPixelBufferRelease(i420);
}

TEST_F(MarloGlContextTest, CpuWritesShowAfterTheFlushAndTargetsWriteBack) {
  ZephEAGLContext* context = AdoptIntoDevice();
  CVPixelBufferRef nv12 = CtxNewBuffer(
      16, 8, platform::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
  CtxFillPlane(nv12, 0, [](size_t, size_t) { return 50; });
  CtxFillPlane(nv12, 1, [](size_t, size_t) { return 128; });
  auto y = device()->NewTextureWithPixelBuffer(nv12, 0);
  ASSERT_TRUE(y);
  const std::vector<RHITextureBinding> binding{{y, "u_tex", -1}};
  // The copy shader applies no colour conversion, so the red byte of the first pixel is the luma
  // byte itself: 50 is sampled as 50 / 255 and stored as 50 again.
  EXPECT_EQ(50, Draw(kCtxCopyFrag, binding, 16, 8)[0]);
  CtxFillPlane(nv12, 0, [](size_t, size_t) { return 90; });
  // The same texture `y` stays bound across the CPU write; the flush is what uploads the new bytes
  // into it before the next draw.
  context->FlushTextureCache();
  EXPECT_EQ(90, Draw(kCtxCopyFrag, binding, 16, 8)[0]) << "no stale frame";

  // R8 and RG8 planes and a BGRA buffer as targets: written back after the
  // render.
  auto uv = device()->NewTextureWithPixelBuffer(nv12, 1);
  CVPixelBufferRef bgra =
      CtxNewBuffer(8, 4, platform::kCVPixelFormatType_32BGRA);
  auto b = device()->NewTextureWithPixelBuffer(bgra, 0);
  ASSERT_TRUE(uv && b);
  struct Fill {
    SharedRef<RHITexture2D> texture;
    Color4 color;
  };
  for (const Fill& f : {Fill{y, {77, 0, 0, 255}}, Fill{uv, {11, 22, 0, 255}},
                        Fill{b, {10, 20, 30, 255}}}) {
    // The 1 × 1 target has its texture replaced by the pixel-buffer one. No draw is issued, so the
    // values written back come from the clear colour alone.
    auto target = device()->NewRenderTarget(SSize{1, 1, 1}, 2);
    target->SetTexture(f.texture);
    target->SetClearColor(f.color);
    target->Begin();
    target->End();
  }
  EXPECT_EQ(3, device()->WriteBackPixelBufferTargets(true));
  EXPECT_EQ(0, device()->WriteBackPixelBufferTargets(false)) << "once each";
  platform::CVPixelBufferLockBaseAddress(nv12,
                                         platform::kCVPixelBufferLock_ReadOnly);
  platform::CVPixelBufferLockBaseAddress(bgra,
                                         platform::kCVPixelBufferLock_ReadOnly);
  auto* luma = static_cast<uint8_t*>(
      platform::CVPixelBufferGetBaseAddressOfPlane(nv12, 0));
  auto* chroma = static_cast<uint8_t*>(
      platform::CVPixelBufferGetBaseAddressOfPlane(nv12, 1));
  const size_t luma_stride =
      platform::CVPixelBufferGetBytesPerRowOfPlane(nv12, 0);
  const size_t chroma_stride =
      platform::CVPixelBufferGetBytesPerRowOfPlane(nv12, 1);
  // First and last samples are checked to cover the whole plane: luma is 16 × 8, so its last byte
  // is row 7, column 15. Chroma is 8 × 4 pairs, so its last pair is bytes 14 and 15 of row 3.
  EXPECT_EQ(77, luma[0]);
  EXPECT_EQ(77, luma[7 * luma_stride + 15]);
  EXPECT_EQ(11, chroma[3 * chroma_stride + 14]);
  EXPECT_EQ(22, chroma[3 * chroma_stride + 15]);
  auto* pixels =
      static_cast<uint8_t*>(platform::CVPixelBufferGetBaseAddress(bgra));
  const size_t bgra_stride = platform::CVPixelBufferGetBytesPerRow(bgra);
  // The clear colour (10, 20, 30, 255) is stored as B, G, R, A. The last pixel of the 8 × 4 buffer
  // is x = 7 in row 3, so its bytes run from 28 to 31.
  EXPECT_EQ((std::vector<uint8_t>{30, 20, 10, 255}),
            std::vector<uint8_t>(pixels + 3 * bgra_stride + 28,
                                 pixels + 3 * bgra_stride + 32));
  platform::CVPixelBufferUnlockBaseAddress(
      nv12, platform::kCVPixelBufferLock_ReadOnly);
  platform::CVPixelBufferUnlockBaseAddress(
      bgra, platform::kCVPixelBufferLock_ReadOnly);
  y = uv = b = nullptr;
  platform::CVPixelBufferRelease(nv12);
  platform::CVPixelBufferRelease(bgra);
}

TEST_F(MarloGlContextTest, PixelsMatchIndependentReferences) {
  AdoptIntoDevice();
  // Flat clears are exact.
  for (const Color4& c : {Color4{0, 0, 0, 0}, Color4{255, 128, 1, 254}}) {
    // The blend (GL_ZERO, GL_ONE) multiplies the source by 0 and keeps the target, so the quad
    // drawn without a texture leaves the clear colour untouched.
    const std::vector<uint8_t> px =
        Draw(kCtxCopyFrag, {}, 64, 64, {GL_ZERO, GL_ONE}, &c);
    std::vector<uint8_t> want(64 * 64 * 4);
    for (size_t i = 0; i < want.size(); i += 4) {
      want[i] = c.r, want[i + 1] = c.g, want[i + 2] = c.b, want[i + 3] = c.a;
    }
    EXPECT_TRUE(ComparePixels("clear", px, want, 64, 64, 4, 0));
  }

  // A bilinear downscale by 2 against OpenCV's INTER_LINEAR.
  constexpr int kBig = 256;
  cv::Mat picture(kBig, kBig, CV_8UC4);
  for (int yy = 0; yy < kBig; ++yy)
    for (int xx = 0; xx < kBig; ++xx)
      picture.at<cv::Vec4b>(yy, xx) =
          cv::Vec4b(static_cast<uint8_t>(xx ^ yy), static_cast<uint8_t>(xx * 3),
                    static_cast<uint8_t>((xx * yy) >> 5), 255);
  auto texture = device()->NewTexture(
      RHITextureDescriptor::Create(2, SSize{kBig, kBig, 1}), picture.data);
  ASSERT_TRUE(texture);
  cv::Mat half;
  // At exactly half size each output pixel averages a 2 × 2 block. Pixel k samples at 2k + 1
  // texels, midway between texels 2k and 2k + 1, so GL's linear filter gives the same equal
  // weights and a difference of 1 covers rounding.
  cv::resize(picture, half, cv::Size(kBig / 2, kBig / 2), 0, 0,
             cv::INTER_LINEAR);
  EXPECT_TRUE(ComparePixels(
      "downscale", Draw(kCtxCopyFrag, {{texture, "u_tex", -1}}, 128, 128),
      std::vector<uint8_t>(half.data, half.data + half.total() * 4), 128, 128,
      4, 1));

  // (GL_ONE, GL_ONE_MINUS_SRC_ALPHA) of a premultiplied layer over another.
  constexpr int kS = 64;
  std::vector<uint8_t> top(kS * kS * 4);
  // Colours are scaled by alpha, so no channel exceeds it and the blended sum stays within 255.
  // For i = 10, a is 70, red is 70 * 40 / 255 = 10, green is 35 and blue is 0.
  for (int i = 0; i < kS * kS; ++i) {
    const int a = (i * 7) % 256;
    top[i * 4 + 0] = static_cast<uint8_t>(a * ((i % kS) * 4 % 256) / 255);
    top[i * 4 + 1] = static_cast<uint8_t>(a / 2);
    top[i * 4 + 2] = static_cast<uint8_t>(a * (i / kS * 4 % 256) / 255);
    top[i * 4 + 3] = static_cast<uint8_t>(a);
  }
  auto layer = device()->NewTexture(
      RHITextureDescriptor::Create(2, SSize{kS, kS, 1}), top.data());
  layer->SetSamplerState(RHISamplerState{0, 0, 1, 1}, true);
  const Color4 under{40, 160, 220, 200};
  std::vector<uint8_t> want(top.size());
  const uint8_t u[4] = {under.r, under.g, under.b, under.a};
  for (size_t i = 0; i < top.size(); ++i) {
    // Steps from byte i to the alpha byte of its pixel: i = 5 gives 5 - 1 + 3 = 7. For pixel 10,
    // red becomes 10 + 40 * (1 - 70 / 255) = 39.02, rounded to 39.
    const double alpha = top[i - i % 4 + 3] / 255.0;
    want[i] =
        static_cast<uint8_t>(std::lround(top[i] + u[i % 4] * (1 - alpha)));
  }
  EXPECT_TRUE(ComparePixels("blend",
                            Draw(kCtxCopyFrag, {{layer, "u_tex", -1}}, kS, kS,
                                 {GL_ONE, GL_ONE_MINUS_SRC_ALPHA}, &under),
                            want, kS, kS, 4, 1));
}

TEST_F(MarloGlContextTest, Nv12ThroughAYuvShaderMatchesLibyuv) {
  AdoptIntoDevice();
  constexpr int kW = 128, kH = 64;
  CVPixelBufferRef nv12 = CtxNewBuffer(
      kW, kH, platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange);
  CtxFillPlane(nv12, 0, [](size_t x, size_t y) {
    // The remainder is at most 219, so luma stays within video range, 16 to 235; at x = 100, y =
    // 40 it is 16 + 620 % 220 = 196.
    return static_cast<uint8_t>(16 + (x * 5 + y * 3) % 220);
  });
  CtxFillPlane(nv12, 1, [](size_t x, size_t y) {
    // Odd bytes are V and change by row, even bytes are U and change by column, so swapping the
    // two channels or the two axes would alter the picture.
    return static_cast<uint8_t>(x % 2 ? 40 + (y * 9) % 180
                                      : 30 + (x * 7) % 200);
  });
  auto y = device()->NewTextureWithPixelBuffer(nv12, 0);
  auto uv = device()->NewTextureWithPixelBuffer(nv12, 1);
  ASSERT_TRUE(y && uv);
  // Chroma as libyuv takes it: each sample covers 2 × 2 pixels.
  uv->SetSamplerState(RHISamplerState{0, 0, 1, 1}, true);
  const std::vector<uint8_t> drawn =
      Draw(kCtxYuvFrag, {{y, "u_y", -1}, {uv, "u_uv", -1}}, kW, kH);

  platform::CVPixelBufferLockBaseAddress(nv12,
                                         platform::kCVPixelBufferLock_ReadOnly);
  std::vector<uint8_t> argb(kW * kH * 4);
  // Converts the same planes on the CPU. Strides come from the buffer because its rows may be
  // padded beyond the 128 bytes of samples.
  libyuv::NV12ToARGB(
      static_cast<uint8_t*>(
          platform::CVPixelBufferGetBaseAddressOfPlane(nv12, 0)),
      static_cast<int>(platform::CVPixelBufferGetBytesPerRowOfPlane(nv12, 0)),
      static_cast<uint8_t*>(
          platform::CVPixelBufferGetBaseAddressOfPlane(nv12, 1)),
      static_cast<int>(platform::CVPixelBufferGetBytesPerRowOfPlane(nv12, 1)),
      argb.data(), kW * 4, kW, kH);
  platform::CVPixelBufferUnlockBaseAddress(
      nv12, platform::kCVPixelBufferLock_ReadOnly);
  std::vector<uint8_t> want(argb.size());
  for (size_t i = 0; i < argb.size(); i += 4) {  // B, G, R, A in memory
    want[i] = argb[i + 2], want[i + 1] = argb[i + 1], want[i + 2] = argb[i];
    want[i + 3] = argb[i + 3];
  }
  // The shader uses coefficients of three decimals and libyuv works in fixed-point integers, so
  // the two may round differently; a difference of 2 is accepted.
  EXPECT_TRUE(ComparePixels("nv12", drawn, want, kW, kH, 4, 2));
  // Both textures are let go before the buffer they were made from is released.
  y = uv = nullptr;
  platform::CVPixelBufferRelease(nv12);
}

}  // namespace
}  // namespace marlo
