// The display renderer on OpenGL ES (llvmpipe): draws per second of a
// 1280x720 I420 frame into a 720x1280 drawable (upload, conversion, draw and
// read-back of the presented picture), beside the render foundation's
// planar YUV-to-RGB program doing the same upload, fit and read-back into a
// render target, and libyuv's I420ToARGB + ARGBScale doing the conversion
// and fit on the CPU; and a pixel buffer's planes wrapped through the
// texture cache against the copy path.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "benchmark/benchmark.h"
#include "core/duv_video_frame.h"
#include "core/native_pixel_buffer.h"
#include "core/video_frame.h"
#include "device/video/display_views.h"
#include "device/video/mtl_renderer.h"
#include "libyuv/convert_argb.h"
#include "libyuv/scale_argb.h"
#include "platform/gl/metal.h"
#include "platform/media/pixel_buffer.h"
#include "platform/testing/headless_gl.h"
#include "render/gl_context.h"
#include "render/gl_headers.h"
#include "render/glxx_target.h"
#include "render/shader_program.h"
#include "render/yuv_texture.h"

namespace {

constexpr int kW = 1280;
constexpr int kH = 720;

std::shared_ptr<avbase::VideoFrame> MakeI420() {
  const int cw = kW / 2, ch = kH / 2, size = kW * kH + 2 * cw * ch;
  auto* data = static_cast<uint8_t*>(malloc(size));
  for (int i = 0; i < size; ++i)
    data[i] = static_cast<uint8_t>(i * 7);
  const int32_t strides[4] = {kW, cw, cw, 0};
  auto frame = avbase::VideoFrame::VideoFrameI420(data, data, data + kW * kH,
                                                  data + kW * kH + cw * ch,
                                                  size, strides, kW, kH, 0, 0);
  frame->color_space.set_matrix(1);
  frame->color_space.set_range(1);
  return frame;
}

struct Stage {
  std::shared_ptr<avbase::MTLRenderer> renderer;
  std::shared_ptr<avbase::MTLView> view;
  bool ok = false;
  Stage() {
    platform::testing::UseHeadlessGl();
    if (!avbase::MTLView::isMetalAvailable())
      return;
    renderer = std::make_shared<avbase::MTLRenderer>();
    renderer->create();
    view = std::make_shared<avbase::MTLView>(platform::CGRect{0, 0, 720, 1280});
    view->setContentScaleFactor(1);
    view->setDevice(avbase::Engine::sharedInstance()->getDevice());
    view->layoutIfNeeded();
    view->setupRenderer(renderer);
    renderer->changeDisplaySize(720, 1280);
    ok = true;
  }
};

void BM_DisplayRenderer_I420To720x1280(benchmark::State& state) {
  Stage stage;
  if (!stage.ok) {
    state.SkipWithError("no OpenGL ES context");
    return;
  }
  auto frame = MakeI420();
  for (auto _ : state) {
    stage.renderer->setupTexture(frame.get());
    stage.view->draw();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Libyuv_I420ToARGBAndScale(benchmark::State& state) {
  auto frame = MakeI420();
  std::vector<uint8_t> argb(kW * kH * 4);
  // Fit: 720 x 405 inside 720 x 1280.
  std::vector<uint8_t> out(720 * 1280 * 4, 0);
  for (auto _ : state) {
    libyuv::H420ToARGB(frame->DataY(), kW, frame->DataU(), kW / 2,
                       frame->DataV(), kW / 2, argb.data(), kW * 4, kW, kH);
    libyuv::ARGBScale(argb.data(), kW * 4, kW, kH, out.data() + 437 * 720 * 4,
                      720 * 4, 720, 405, libyuv::kFilterBilinear);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// The render foundation's way to the same picture: the frame's planes
// uploaded as textures, drawn through its planar YUV-to-RGB program into
// the fitted part of a 720x1280 render target, and read back.
void BM_RenderFoundation_I420ProgramTo720x1280(benchmark::State& state) {
  platform::testing::UseHeadlessGl();
  avcore::TavoEAGLContext context;
  if (context.Create(nullptr) != 0) {
    state.SkipWithError("no OpenGL ES 3 context");
    return;
  }
  {
    // The same planes as MakeI420's.
    auto source = MakeI420();
    const int32_t size = kW * kH * 3 / 2;
    const int32_t strides[4] = {kW, kW / 2, kW / 2, 0};
    auto* copy = static_cast<uint8_t*>(malloc(size));
    memcpy(copy, source->DataY(), size);
    duv::VideoFrame frame(copy, size, kW, kH, strides, avcore::kImageFormatI420,
                          0, 0);
    avcore::ShaderRegistry registry;
    avcore::ShaderProgram* program = registry.GetProgram("pI420");
    avcore::YUVTexture texture(0);
    avcore::RenderTarget target;
    target.Init(720, 1280);
    std::vector<uint8_t> out(720 * 1280 * 4);
    static const float kVertices[] = {-1, -1, 0, 1, -1, 0, -1, 1, 0, 1, 1, 0};
    static const float kTexCoords[] = {0, 1, 1, 1, 0, 0, 1, 0};
    static const float kIdentity[] = {1, 0, 0, 0, 0, 1, 0, 0,
                                      0, 0, 1, 0, 0, 0, 0, 1};
    for (auto _ : state) {
      texture.Update(frame, nullptr);
      target.BindSelf(true);
      glViewport(0, 437, 720, 405);
      program->Use();
      texture.Bind(program, GL_TEXTURE0);
      program->SetUniformMatrix4("uProjMat", kIdentity, false, 1);
      program->SetUniformMatrix4("uTxtMat", kIdentity, false, 1);
      program->SetAttrib("aVtx", kVertices, 3);
      program->SetAttrib("aPos", kTexCoords, 2);
      glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
      target.FetchABGR(out.data());
      target.Restore();
      benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations());
    target.Release();
    registry.DeleteAll();
  }
  context.Destroy();
}

void PixelBufferPath(benchmark::State& state, bool copy) {
  Stage stage;
  if (!stage.ok) {
    state.SkipWithError("no OpenGL ES context");
    return;
  }
  platform::CVPixelBufferRef buffer = nullptr;
  platform::CVPixelBufferCreate(
      kW, kH, platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange,
      nullptr, &buffer);
  auto frame = avbase::MakeNativeVideoFrame(buffer, 0, 0, 0);
  platform::SetMetalTextureCacheFailureForTesting(copy);
  for (auto _ : state)
    stage.renderer->setupTexture(frame.get());
  platform::SetMetalTextureCacheFailureForTesting(false);
  platform::CVPixelBufferRelease(buffer);
  state.SetItemsProcessed(state.iterations());
}

void BM_DisplayRenderer_PixelBufferWrap(benchmark::State& state) {
  PixelBufferPath(state, false);
}

void BM_DisplayRenderer_PixelBufferCopy(benchmark::State& state) {
  PixelBufferPath(state, true);
}

BENCHMARK(BM_DisplayRenderer_I420To720x1280)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Libyuv_I420ToARGBAndScale)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_DisplayRenderer_PixelBufferWrap)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_DisplayRenderer_PixelBufferCopy)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// Last: it makes a context of its own current on the benchmark thread.
BENCHMARK(BM_RenderFoundation_I420ProgramTo720x1280)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
