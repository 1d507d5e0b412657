// The effects render back end's frame paths beside the raw work, in one run,
// on a headless context: read-back (GetBytes sync and async) beside raw
// glReadPixels in RGBA and BGRA at 720 × 1280; one quad through encoder,
// command buffer and queue beside raw glDrawArrays of the same quad into the
// same framebuffer; an NV12 720 × 1280 pixel-buffer upload plus a BGRA
// write-back per frame beside libyuv's NV12ToARGB on the CPU.
#include <GLES3/gl3.h>
// After gl3.h: the extension tokens.
#include <GLES2/gl2ext.h>
#include <libyuv/convert_argb.h>

#include <memory>
#include <vector>

#include "benchmark/benchmark.h"
#include "marlo/engine/testing/test_entry.h"
#include "marlo/rhi/gl_device.h"
#include "marlo/rhi/gl_pixel_buffer_texture.h"
#include "marlo/rhi/gl_render.h"
#include "marlo/rhi/zeph_eagl_context.h"
#include "platform/gl/eagl_context.h"
#include "platform/media/pixel_buffer.h"
#include "platform/testing/headless_gl.h"

namespace {

using marlo::SharedRef;

// Each benchmark takes the shared context and device from MarloDrawBench::Get(), builds its
// targets and buffers, and then times just the repeated frame work. Render passes on a target are
// bracketed by Begin() and End(), and the read-back and quad loops that need a bound framebuffer
// run inside one open pair. Both quad loops end every frame with glFinish, so they count finished
// drawing rather than queued commands. The raw quad changes GL state behind the device's back and
// so resets the device's state record when done.
constexpr int kW = 720;
constexpr int kH = 1280;

constexpr char kDrawVert[] =
    "attribute vec4 a_position;\n"
    "void main() { gl_Position = a_position; }\n";
constexpr char kDrawFrag[] =
    "precision mediump float;\n"
    "void main() { gl_FragColor = vec4(0.2, 0.4, 0.6, 1.0); }\n";

struct MarloDrawBench {
  std::unique_ptr<marlo::TestEntry> entry;
  // Set only after the context was created; a null here makes Get() report failure.
  SharedRef<marlo::GLDevice> device;
  SharedRef<marlo::ZephEAGLContext> context;

  // Set up once and never deleted, so the GL objects are not torn down at exit. The order matters:
  // the context comes first, then the device, then the steps that need both.
  static MarloDrawBench* Get() {
    static MarloDrawBench* bench = [] {
      auto* b = new MarloDrawBench();
      platform::testing::UseHeadlessGl();
      // Set before the context is created, so Mesa does not take shader binaries from its disk
      // cache. An existing value in the environment wins because of the final 0.
      setenv("MESA_SHADER_CACHE_DISABLE", "true", 0);
      b->entry = std::make_unique<marlo::TestEntry>();
      b->context = marlo::CreateRef<marlo::ZephEAGLContext>(b->entry.get());
      // Zero means success. Leaving here keeps device null, and the benchmarks then skip.
      if (b->context->Create(nullptr, false) != 0)
        return b;
      auto instance = marlo::CreateRef<marlo::RHIInstance>(b->entry.get());
      marlo::RHIDeviceDesc desc;
      // Asked for only once the context exists, so the device is made for what is actually
      // running.
      desc.renderer_type = marlo::GetCurrentRendererType();
      auto device = instance->NewDevice(desc);
      b->device = static_cast<marlo::GLDevice*>(device.get());
      b->entry->GetDevice() = device;
      b->device->InitDeviceInfo();
      b->device->SetContext(b->context);
      b->device->GetStateManager().CaptureDefaultFramebuffer();
      return b;
    }();
    return bench->device ? bench : nullptr;
  }
};

// A 720 × 1280 target cleared to a colour, for the read-backs.
SharedRef<marlo::RHIRenderTarget> FilledTarget(MarloDrawBench* b) {
  auto target = b->device->NewRenderTarget(marlo::SSize{kW, kH, 1}, 2);
  target->SetClearColor(marlo::Color4{10, 20, 30, 255});
  // An empty pass is enough: nothing is drawn between Begin and End, and the clear supplies the
  // pixels.
  target->Begin();
  target->End();
  return target;
}

void BM_MarloGetBytes(benchmark::State& state) {
  MarloDrawBench* b = MarloDrawBench::Get();
  if (!b) {
    state.SkipWithError("no OpenGL ES context");
    return;
  }
  // Argument 1 is the synchronous read and 0 the asynchronous one; the synchronous row is
  // registered first.
  const bool synchronous = state.range(0) != 0;
  auto target = FilledTarget(b);
  // 720 * 1280 * 4 = 3,686,400 bytes, allocated once so the loop does not time the allocation.
  std::vector<uint8_t> out(kW * kH * 4);
  const marlo::RHIRegion all{0, 0, 0, kW, kH, 1};
  for (auto _ : state) {
    target->GetTexture()->GetBytes(out.data(), synchronous, 2, all);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetLabel(synchronous ? "sync" : "async");
  // Counted as in the raw benchmark, so the bytes per second can be set side by side.
  state.SetBytesProcessed(state.iterations() * out.size());
}

void BM_MarloRawReadPixels(benchmark::State& state) {
  MarloDrawBench* b = MarloDrawBench::Get();
  if (!b) {
    state.SkipWithError("no OpenGL ES context");
    return;
  }
  const GLenum format = state.range(0) ? GL_BGRA_EXT : GL_RGBA;
  auto target = FilledTarget(b);
  std::vector<uint8_t> out(kW * kH * 4);
  // Held open for the whole loop: glReadPixels reads from the bound framebuffer, and binding it
  // stays out of the timing.
  target->Begin();
  for (auto _ : state) {
    // A row is 720 * 4 = 2880 bytes, a multiple of GL's default pack alignment of 4, so no padding
    // is added and the image fits the vector exactly.
    glReadPixels(0, 0, kW, kH, format, GL_UNSIGNED_BYTE, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  target->End();
  state.SetLabel(state.range(0) ? "BGRA" : "RGBA");
  state.SetBytesProcessed(state.iterations() * out.size());
}

// A 64 × 64 target: the draw's own cost stays small beside its overhead.
constexpr int kDrawSize = 64;
// Four x, y pairs in strip order: bottom left, bottom right, top left, top right. They span all of
// clip space, so the quad covers the whole target.
const float kDrawQuad[] = {-1, -1, 1, -1, -1, 1, 1, 1};

void BM_MarloDrawQuad_Encoder(benchmark::State& state) {
  MarloDrawBench* b = MarloDrawBench::Get();
  if (!b) {
    state.SkipWithError("no OpenGL ES context");
    return;
  }
  marlo::GLDevice* device = b->device.get();
  // Pipeline, vertex data and draw command are built once and reused; the loop pays for recording
  // and submitting them.
  auto pipeline = device->NewRenderPipelineState(
      device->NewRenderPipelineDescWithSources(kDrawVert, kDrawFrag));
  auto data = device->NewVertexData();
  data->SetVertexBuffer(
      0,
      device->NewVertexBuffer({marlo::kRHIBufferStatic, sizeof(kDrawQuad)},
                              kDrawQuad),
      8, 0);
  marlo::RHIVertexElement position{"a_position"};
  // The shader reads a vec4, and GL fills the absent z and w with 0 and 1.
  position.components = 2;
  data->SetVertexFormat(SharedRef<marlo::RHIVertexFormat>(
      new marlo::RHIVertexFormat({position})));
  SharedRef<marlo::RHIDrawCommand> draw(
      new marlo::RHIDrawCommandArrays(4, 0, 4));
  auto queue = device->NewCommandQueue();
  auto target =
      device->NewRenderTarget(marlo::SSize{kDrawSize, kDrawSize, 1}, 2);
  target->Begin();
  for (auto _ : state) {
    // A new command buffer and encoder per frame are part of the cost being measured. Encoding has
    // to end before the buffer is committed.
    auto buffer = queue->NewCommandBuffer();
    auto encoder = buffer->NewRenderCommandEncoder(nullptr);
    encoder->SetRenderPipelineState(pipeline);
    encoder->SetVertexData(data);
    encoder->SetDrawCommand(draw);
    encoder->EndEncoding();
    buffer->Commit();
    // Waits for the draw to complete, as the raw loop does; otherwise the time would cover little
    // more than queueing.
    glFinish();
  }
  target->End();
}

void BM_MarloDrawQuad_Raw(benchmark::State& state) {
  MarloDrawBench* b = MarloDrawBench::Get();
  if (!b) {
    state.SkipWithError("no OpenGL ES context");
    return;
  }
  auto shader = [](GLenum type, const char* source) {
    GLuint s = glCreateShader(type);
    glShaderSource(s, 1, &source, nullptr);
    glCompileShader(s);
    return s;
  };
  GLuint vs = shader(GL_VERTEX_SHADER, kDrawVert);
  GLuint fs = shader(GL_FRAGMENT_SHADER, kDrawFrag);
  GLuint program = glCreateProgram();
  glAttachShader(program, vs);
  glAttachShader(program, fs);
  // A location binding takes effect at the next link, so it must come first. It fixes the
  // attribute at slot 0, which the calls below use by number.
  glBindAttribLocation(program, 0, "a_position");
  glLinkProgram(program);
  GLuint vbo = 0;
  glGenBuffers(1, &vbo);
  glBindBuffer(GL_ARRAY_BUFFER, vbo);
  glBufferData(GL_ARRAY_BUFFER, sizeof(kDrawQuad), kDrawQuad, GL_STATIC_DRAW);
  auto target =
      b->device->NewRenderTarget(marlo::SSize{kDrawSize, kDrawSize, 1}, 2);
  target->Begin();
  glUseProgram(program);
  glEnableVertexAttribArray(0);
  // With a buffer bound, the null pointer is a byte offset of 0. The stride of 8 is one pair of
  // floats.
  glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 8, nullptr);
  for (auto _ : state) {
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    glFinish();
  }
  // Undone so that later draws in this context do not inherit the enabled slot or the bound
  // buffer.
  glDisableVertexAttribArray(0);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  target->End();
  glDeleteBuffers(1, &vbo);
  // The program may still be current here; GL then just marks it and frees it once it is no longer
  // in use.
  glDeleteProgram(program);
  glDeleteShader(vs);
  glDeleteShader(fs);
  // The engine's program cache must not think its program is still in use.
  b->device->GetStateManager().Reset();
}

void BM_MarloPixelBufferFrame(benchmark::State& state) {
  MarloDrawBench* b = MarloDrawBench::Get();
  if (!b) {
    state.SkipWithError("no OpenGL ES context");
    return;
  }
  // Both references are owned by this function and are released at its end.
  platform::CVPixelBufferRef nv12 = nullptr, bgra = nullptr;
  platform::CVPixelBufferCreate(
      kW, kH, platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange,
      nullptr, &nv12);
  platform::CVPixelBufferCreate(kW, kH, platform::kCVPixelFormatType_32BGRA,
                                nullptr, &bgra);
  {
    // Plane 0 holds luma and plane 1 the interleaved chroma. The inner block ends the life of
    // these textures and of the target before the pixel buffers behind them are released.
    auto y = b->device->NewTextureWithPixelBuffer(nv12, 0);
    auto uv = b->device->NewTextureWithPixelBuffer(nv12, 1);
    auto out = b->device->NewTextureWithPixelBuffer(bgra, 0);
    auto target = b->device->NewRenderTarget(marlo::SSize{1, 1, 1}, 2);
    // Replaces the 1 × 1 texture the target was made with by the one over the BGRA buffer.
    target->SetTexture(out);
    for (auto _ : state) {
      // A new camera frame: the CPU wrote the buffer.
      platform::CVPixelBufferLockBaseAddress(nv12, 0);
      platform::CVPixelBufferUnlockBaseAddress(nv12, 0);
      b->context->FlushTextureCache();
      target->Begin();
      target->End();
      // Runs after End(), when the pass that fills the texture is closed.
      b->device->WriteBackPixelBufferTargets(true);
    }
  }
  // Flushed once the textures are gone and while the pixel buffers still exist.
  b->context->FlushTextureCache();
  platform::CVPixelBufferRelease(nv12);
  platform::CVPixelBufferRelease(bgra);
}

void BM_MarloPixelBufferFrame_LibyuvNv12ToArgb(benchmark::State& state) {
  // NV12 has one chroma pair per 2 × 2 block, so that plane is half the luma size: 460,800 bytes
  // against 921,600. Chroma 128 is neutral, which makes the picture grey.
  std::vector<uint8_t> y(kW * kH, 100), uv(kW * kH / 2, 128), argb(kW * kH * 4);
  for (auto _ : state) {
    // The chroma stride equals the width because 360 pairs of two bytes make 720. What libyuv
    // calls ARGB lies in memory as B, G, R, A, the same layout as the 32BGRA buffer.
    libyuv::NV12ToARGB(y.data(), kW, uv.data(), kW, argb.data(), kW * 4, kW,
                       kH);
    benchmark::DoNotOptimize(argb.data());
  }
}

BENCHMARK(BM_MarloGetBytes)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MarloRawReadPixels)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MarloDrawQuad_Encoder)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MarloDrawQuad_Raw)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MarloPixelBufferFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MarloPixelBufferFrame_LibyuvNv12ToArgb)
    ->Unit(benchmark::kMillisecond);

}  // namespace
