// The cost of the GL frame path on the software rasteriser: a 1280x720 NV12
// pixel buffer uploaded through the texture cache, drawn through the
// bi-planar YUV-to-RGB program into the pixel-buffer render target and read
// back as I420 - against the same conversion done by libyuv on the CPU.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "benchmark/benchmark.h"
#include "libyuv/convert.h"
#include "libyuv/convert_argb.h"
#include "platform/gl/eagl_context.h"
#include "platform/gl/texture_cache.h"
#include "platform/media/pixel_buffer.h"
#include "render/gl_context.h"
#include "render/gl_headers.h"
#include "render/glxx_target.h"
#include "render/glxx_target_ios.h"
#include "render/shader_program.h"

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

// A camera-like NV12 picture: gradients in luma and chroma.
void FillNv12(uint8_t* y,
              int y_stride,
              uint8_t* uv,
              int uv_stride,
              int width,
              int height) {
  // Luma wraps at 256: x = 200 in row 100 gives 300, stored as 44. The stride, not the width,
  // steps between rows, so padded buffers work too.
  for (int row = 0; row < height; ++row) {
    for (int x = 0; x < width; ++x)
      y[row * y_stride + x] = static_cast<uint8_t>((x + row) & 0xFF);
  }
  // Chroma has half the rows and half the columns, with U and V interleaved. In row 2, x = 3
  // writes U = 3 at byte 6 and V = 2 at byte 7 of that row.
  for (int row = 0; row < height / 2; ++row) {
    for (int x = 0; x < width / 2; ++x) {
      uv[row * uv_stride + 2 * x] = static_cast<uint8_t>(x & 0xFF);
      uv[row * uv_stride + 2 * x + 1] = static_cast<uint8_t>(row & 0xFF);
    }
  }
}

struct I420 {
  // Members are initialised in declaration order, so u already has its size when v copies it.
  // Moving v above u would break this.
  I420()
      : y(kWidth * kHeight),
        u(avcore::ChromaSize(kWidth) * avcore::ChromaSize(kHeight)),
        v(u.size()) {}
  std::vector<uint8_t> y;
  std::vector<uint8_t> u;
  std::vector<uint8_t> v;
};

void BM_Nv12ToI420_GlPath(benchmark::State& state) {
  // Without a display server, EGL is pointed at its surfaceless platform. The last argument 0
  // keeps a value the caller has already set, and the call has to come before the context is
  // created.
  if (!getenv("DISPLAY") && !getenv("WAYLAND_DISPLAY"))
    setenv("EGL_PLATFORM", "surfaceless", 0);
  avcore::TavoEAGLContext context;
  if (context.Create(nullptr) != 0) {
    state.SkipWithError("no OpenGL ES 3 context");
    return;
  }
  {
    // Everything that depends on the context lives in this inner scope, so the registry and the
    // target are destroyed before context.Destroy() runs.
    platform::CVPixelBufferRef source = nullptr;
    platform::CVPixelBufferCreate(
        kWidth, kHeight,
        platform::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, nullptr,
        &source);
    // Strides come from the buffer because its rows may be longer than the visible width.
    FillNv12(static_cast<uint8_t*>(
                 platform::CVPixelBufferGetBaseAddressOfPlane(source, 0)),
             static_cast<int>(
                 platform::CVPixelBufferGetBytesPerRowOfPlane(source, 0)),
             static_cast<uint8_t*>(
                 platform::CVPixelBufferGetBaseAddressOfPlane(source, 1)),
             static_cast<int>(
                 platform::CVPixelBufferGetBytesPerRowOfPlane(source, 1)),
             kWidth, kHeight);
    platform::CVOpenGLESTextureCacheRef cache = nullptr;
    platform::CVOpenGLESTextureCacheCreate(nullptr, context.GetNativeContext(),
                                           nullptr, &cache);
    avcore::ShaderRegistry registry;
    avcore::ShaderProgram* program = registry.GetProgram("pNV21Full");
    avcore::RenderTargetiOS target;
    target.Init(kWidth, kHeight);
    I420 out;
    // Four corners in strip order, three floats each, paired with two texture coordinates each.
    // The corner (-1, -1) takes (0, 0) and (1, 1) takes (1, 1), so the quad fills the whole target
    // with the whole picture.
    static const float kVertices[] = {-1, -1, 0, 1, -1, 0, -1, 1, 0, 1, 1, 0};
    static const float kTexCoords[] = {0, 0, 1, 0, 0, 1, 1, 1};
    static const float kIdentity[] = {1, 0, 0, 0, 0, 1, 0, 0,
                                      0, 0, 1, 0, 0, 0, 0, 1};

    for (auto _ : state) {
      // Both texture references are obtained anew in each iteration and released at its end, so
      // the cost of going through the cache is part of the measured time.
      platform::CVOpenGLESTextureRef luma = nullptr;
      platform::CVOpenGLESTextureRef chroma = nullptr;
      platform::CVOpenGLESTextureCacheCreateTextureFromImage(
          cache, source, nullptr, GL_TEXTURE_2D, GL_LUMINANCE, kWidth, kHeight,
          GL_LUMINANCE, GL_UNSIGNED_BYTE, 0, &luma);
      // Plane 1 is read as 640x360 texels of two bytes, which puts U in the luminance channel and
      // V in alpha.
      platform::CVOpenGLESTextureCacheCreateTextureFromImage(
          cache, source, nullptr, GL_TEXTURE_2D, GL_LUMINANCE_ALPHA, kWidth / 2,
          kHeight / 2, GL_LUMINANCE_ALPHA, GL_UNSIGNED_BYTE, 1, &chroma);
      target.BindSelf(false);
      program->Use();
      // Luma goes on unit 0 and chroma on unit 1. Unit 0 is made active again afterwards, so later
      // texture calls do not land on the chroma unit.
      glActiveTexture(GL_TEXTURE0);
      glBindTexture(GL_TEXTURE_2D, platform::CVOpenGLESTextureGetName(luma));
      glActiveTexture(GL_TEXTURE1);
      glBindTexture(GL_TEXTURE_2D, platform::CVOpenGLESTextureGetName(chroma));
      glActiveTexture(GL_TEXTURE0);
      // Samplers take unit numbers, not texture names, so these two values must match the units
      // bound above.
      program->SetUniformInt("uTxtY", 0);
      program->SetUniformInt("uTxtUV", 1);
      program->SetUniformMatrix4("uProjMat", kIdentity, false, 1);
      program->SetUniformMatrix4("uTxtMat", kIdentity, false, 1);
      program->SetAttrib("aVtx", kVertices, 3);
      program->SetAttrib("aPos", kTexCoords, 2);
      glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
      // The readback comes before Restore(), while the target is still the one bound for drawing.
      target.FetchYUV420P(out.y.data(), out.u.data(), out.v.data());
      target.Restore();
      // The references are dropped before the flush, since a texture still held cannot be
      // reclaimed from the cache.
      platform::CFRelease(luma);
      platform::CFRelease(chroma);
      platform::CVOpenGLESTextureCacheFlush(cache, 0);
      benchmark::DoNotOptimize(out.y.data());
    }
    // The rate divides by wall time here because the benchmark is registered with UseRealTime; the
    // two libyuv benchmarks divide by CPU time.
    state.counters["fps"] =
        benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
    // GL resources go first, then the cache, then the pixel buffer its textures were made from,
    // all ahead of the context.
    target.Release();
    registry.DeleteAll();
    platform::CFRelease(cache);
    platform::CVPixelBufferRelease(source);
  }
  context.Destroy();
}

// The same conversion on the CPU: NV12 to RGB (full range, as the program
// draws it), then RGB to I420.
void BM_Nv12ToI420_LibyuvViaRgb(benchmark::State& state) {
  std::vector<uint8_t> y(kWidth * kHeight);
  // A chroma row holds 640 pairs, or 1280 bytes, so its stride equals the luma stride and the
  // plane takes 460800 bytes.
  std::vector<uint8_t> uv(kWidth * kHeight / 2);
  FillNv12(y.data(), kWidth, uv.data(), kWidth, kWidth, kHeight);
  std::vector<uint8_t> argb(kWidth * kHeight * 4);
  I420 out;
  for (auto _ : state) {
    // The JPEG constants read luma 0 to 255 as full range, matching the full-range pixel format
    // that the GL benchmark uses.
    libyuv::NV12ToARGBMatrix(y.data(), kWidth, uv.data(), kWidth, argb.data(),
                             kWidth * 4, &libyuv::kYuvJPEGConstants, kWidth,
                             kHeight);
    libyuv::ARGBToI420(argb.data(), kWidth * 4, out.y.data(), kWidth,
                       out.u.data(), kWidth / 2, out.v.data(), kWidth / 2,
                       kWidth, kHeight);
    benchmark::DoNotOptimize(out.y.data());
  }
  state.counters["fps"] =
      benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}

// The lower bound: a plain repack without going through RGB.
void BM_Nv12ToI420_LibyuvDirect(benchmark::State& state) {
  std::vector<uint8_t> y(kWidth * kHeight);
  std::vector<uint8_t> uv(kWidth * kHeight / 2);
  FillNv12(y.data(), kWidth, uv.data(), kWidth, kWidth, kHeight);
  I420 out;
  for (auto _ : state) {
    // Luma is copied as it is and chroma only split into two planes, so no colour arithmetic takes
    // place.
    libyuv::NV12ToI420(y.data(), kWidth, uv.data(), kWidth, out.y.data(),
                       kWidth, out.u.data(), kWidth / 2, out.v.data(),
                       kWidth / 2, kWidth, kHeight);
    benchmark::DoNotOptimize(out.y.data());
  }
  state.counters["fps"] =
      benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}

// The software rasteriser may draw on worker threads, whose work the calling thread's CPU time
// would leave out.
BENCHMARK(BM_Nv12ToI420_GlPath)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Nv12ToI420_LibyuvViaRgb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Nv12ToI420_LibyuvDirect)->Unit(benchmark::kMillisecond);

}  // namespace
