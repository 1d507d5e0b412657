// The compositor's frame on the software rasteriser: a 1280x720 NV12
// camera pixel buffer drawn on the main layer of a 720x1280 output (cropped
// to fill), three bitmap overlays (or none) on the output layer, and the output
// read back as I420 - the whole per-frame work of the canvas.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "benchmark/benchmark.h"
#include "core/duv_video_frame.h"
#include "platform/media/pixel_buffer.h"
#include "render/canvas.h"
#include "render/gl_context.h"

namespace {

constexpr int kCameraWidth = 1280;
constexpr int kCameraHeight = 720;
constexpr int kOutputWidth = 720;
constexpr int kOutputHeight = 1280;
constexpr int kOverlaySize = 200;

avcore::RenderOperationPtr AddView(uint32_t type, int32_t id, int32_t layer) {
  auto op = std::make_unique<avcore::RenderOperation>(type);
  op->id = id;
  op->layer = layer;
  return op;
}

avcore::RenderOperationPtr Overlay(int32_t id, float x, float y) {
  auto op = std::make_unique<avcore::ImageParamOperation>(
      avcore::RENDER_OP_SET_BITMAP, id);
  op->width = op->height = kOverlaySize;
  op->pixels = static_cast<uint8_t*>(malloc(kOverlaySize * kOverlaySize * 4));
  for (int i = 0; i < kOverlaySize * kOverlaySize; ++i) {
    uint8_t* p = op->pixels + i * 4;
    // Half-transparent, premultiplied.
    p[0] = static_cast<uint8_t>(i & 0x7F);
    p[1] = 64;
    p[2] = 32;
    p[3] = 128;
  }
  op->x = x;
  op->y = y;
  op->width_factor = 0.25f;
  op->height_factor = 0.14f;
  return op;
}

void BM_CanvasComposeToI420(benchmark::State& state) {
  if (!getenv("DISPLAY") && !getenv("WAYLAND_DISPLAY"))
    setenv("EGL_PLATFORM", "surfaceless", 0);
  avcore::TavoEAGLContext context;
  if (context.Create(nullptr) != 0) {
    state.SkipWithError("no OpenGL ES 3 context");
    return;
  }
  {
    platform::CVPixelBufferRef buffer = nullptr;
    platform::CVPixelBufferCreate(
        kCameraWidth, kCameraHeight,
        platform::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, nullptr,
        &buffer);
    for (size_t plane = 0; plane < 2; ++plane) {
      memset(platform::CVPixelBufferGetBaseAddressOfPlane(buffer, plane),
             plane ? 128 : 90,
             platform::CVPixelBufferGetBytesPerRowOfPlane(buffer, plane) *
                 platform::CVPixelBufferGetHeightOfPlane(buffer, plane));
    }
    const int32_t strides[4] = {kCameraWidth, kCameraWidth, 0, 0};
    duv::VideoFrame camera(buffer, kCameraWidth, kCameraHeight,
                           avcore::kImageFormatNV12, strides, 0, 0);

    avcore::Canvas canvas(3, false);
    canvas.initGL();
    canvas.setOutputSize(kOutputWidth, kOutputHeight);
    int64_t delivered = 0;
    canvas.setFrameCallback([&delivered](std::unique_ptr<duv::VideoFrame> f) {
      benchmark::DoNotOptimize(f->data);
      ++delivered;
    });
    canvas.postOperation(AddView(avcore::RENDER_OP_ADD_VIDEO_VIEW, 10, 0));
    for (int i = 0; i < state.range(0); ++i) {
      canvas.postOperation(
          AddView(avcore::RENDER_OP_ADD_IMAGE_VIEW, 20 + i, 1));
      canvas.postOperation(Overlay(20 + i, 0.2f + 0.3f * i, 0.15f + 0.3f * i));
    }
    int64_t timestamp = 0;
    auto render = [&] {
      canvas.prepareRender(timestamp);
      auto op = std::make_unique<avcore::FrameOperation>(
          avcore::RENDER_OP_SET_FRAME, 10);
      op->frame = &camera;
      avcore::RenderOperationPtr record = std::move(op);
      canvas.applyOperation(record);
      uint32_t texture = 0;
      canvas.bindFrameBuffer(&texture, true);
      canvas.drawMainLayer(timestamp, 0, 0, 1, 1);
      canvas.unbindFrameBuffer();
      canvas.renderOutput(texture, timestamp, 0);
      timestamp += 33333;
    };
    // The first frame compiles the programs and uploads the overlays: a
    // one-off cost, not the frame rate.
    render();
    delivered = 0;
    for (auto _ : state)
      render();
    state.counters["fps"] = benchmark::Counter(static_cast<double>(delivered),
                                               benchmark::Counter::kIsRate);
  }
  context.Destroy();
}
// Three overlays as a push with watermarks has them; none for the cost of
// the main picture alone. The CPU column counts every thread of the process:
// the software renderer's own threads do most of the work, and their CPU per
// frame varies less with the machine's load than the frame rate does.
BENCHMARK(BM_CanvasComposeToI420)
    ->Arg(3)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace
