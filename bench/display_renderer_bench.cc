// The display renderer on OpenGL ES (llvmpipe): draws per second of a
// 1280x720 I420 frame into a 720x1280 drawable (upload, conversion, draw and
// read-back of the presented picture), beside libyuv's I420ToARGB +
// ARGBScale doing the same conversion and fit on the CPU; and a pixel
// buffer's planes wrapped through the texture cache against the copy path.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "benchmark/benchmark.h"
#include "core/native_pixel_buffer.h"
#include "core/video_frame.h"
#include "device/video/display_views.h"
#include "device/video/mtl_renderer.h"
#include "libyuv/convert_argb.h"
#include "libyuv/scale_argb.h"
#include "platform/gl/metal.h"
#include "platform/media/pixel_buffer.h"
#include "platform/testing/headless_gl.h"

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

BENCHMARK(BM_DisplayRenderer_I420To720x1280)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Libyuv_I420ToARGBAndScale)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DisplayRenderer_PixelBufferWrap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DisplayRenderer_PixelBufferCopy)->Unit(benchmark::kMillisecond);

}  // namespace
