// The camera path: how many 1920 x 1080 frames it hands to its observer
// with the synthetic camera running unpaced, with the process CPU spent per
// frame; and the camera's NV12 copy of one frame against libyuv's NV12
// copy of the same frame (the figure that matters is their ratio).
#include <sys/resource.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "benchmark/benchmark.h"
#include "device/video/video_capture.h"
#include "device/video/video_capture_objc.h"
#include "libyuv/planar_functions.h"
#include "platform/capture/capture_device.h"
#include "platform/capture/capture_source.h"
#include "platform/media/pixel_buffer.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

class CountingObserver
    : public avbase::VideoCaptureInterface::VideoCaptureCallBack {
 public:
  void OnVideoFrame(const avbase::VideoFrame&) override {
    frames.fetch_add(1, std::memory_order_release);
  }
  void OnCaptureEvent(int32_t, int32_t) override {}
  std::atomic<int64_t> frames{0};
};

// The synthetic camera at 1080p, unpaced, through the camera object to an
// observer taking NV12 copies (the form the capture plugin asks for).
void BM_CapturePath1080pUnpaced(benchmark::State& state) {
  auto device = platform::AVCaptureDevice::Create(
      "Back Camera", "bench:back", platform::AVCaptureDevicePositionBack,
      platform::AVCaptureDevice::SyntheticFormats(),
      &platform::CreateSyntheticFrameSource);
  device->SetUnpacedForTesting(true);
  platform::AVCaptureDevice::SetDevicesForTesting({device});
  auto facade = std::make_unique<avbase::VideoCapture>();
  CountingObserver observer;
  facade->SetCallback(&observer);
  avbase::VideoCaptureConfig config;
  config.width = kWidth;
  config.height = kHeight;
  config.fps = 30;
  config.rotation = 90;
  config.outputType = state.range(0);
  facade->InitCapture(config);
  facade->StartCapture();
  while (observer.frames.load(std::memory_order_acquire) < 5)
    std::this_thread::yield();

  const int64_t first = observer.frames.load(std::memory_order_acquire);
  const double cpu_before = ProcessCpuSeconds();
  for (auto _ : state) {
    const int64_t seen = observer.frames.load(std::memory_order_acquire);
    while (observer.frames.load(std::memory_order_acquire) == seen)
      std::this_thread::yield();
  }
  const double cpu = ProcessCpuSeconds() - cpu_before;
  const int64_t frames = observer.frames.load() - first;
  facade->SetCallback(nullptr);
  facade->UnInitCapture();
  facade->camera()->FlushCameraQueueForTesting();
  facade.reset();
  platform::AVCaptureDevice::ResetDevicesForTesting();

  state.SetItemsProcessed(frames);
  // The waiting loop yields; the CPU figure counts every thread of the
  // process, that loop included.
  state.counters["cpu_ms_per_frame"] =
      frames > 0 ? cpu * 1000.0 / static_cast<double>(frames) : 0.0;
}
BENCHMARK(BM_CapturePath1080pUnpaced)
    ->Arg(1)
    ->Arg(2)
    ->ArgName("output_type")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

platform::CVPixelBufferRef MakeFrame() {
  platform::CVPixelBufferRef buffer = nullptr;
  platform::CVPixelBufferCreate(
      kWidth, kHeight, platform::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange,
      nullptr, &buffer);
  for (int plane = 0; plane < 2; ++plane) {
    auto* p = static_cast<uint8_t*>(
        platform::CVPixelBufferGetBaseAddressOfPlane(buffer, plane));
    const size_t n =
        platform::CVPixelBufferGetBytesPerRowOfPlane(buffer, plane) *
        platform::CVPixelBufferGetHeightOfPlane(buffer, plane);
    for (size_t i = 0; i < n; ++i)
      p[i] = static_cast<uint8_t>(i * 13 + (i >> 9));
  }
  return buffer;
}

// The camera's frame output for one buffer (output type 1: the NV12 copy
// into a block of its own, wrapped as a frame), with no observer.
void BM_CameraNv12Copy(benchmark::State& state) {
  platform::AVCaptureDevice::SetDevicesForTesting({});
  auto camera = Video_Capture_Objc::initWithDeviceName(std::string());
  CaptureParams params;
  params.width = kWidth;
  params.height = kHeight;
  params.outputType = 1;
  camera->initCapture(params);
  camera->FlushCameraQueueForTesting();
  platform::CVPixelBufferRef buffer = MakeFrame();
  for (auto _ : state)
    camera->onOutputBuffer(buffer, 0);
  platform::CVPixelBufferRelease(buffer);
  camera.reset();
  platform::AVCaptureDevice::ResetDevicesForTesting();
  state.SetBytesProcessed(state.iterations() * kWidth * kHeight * 3 / 2);
}
BENCHMARK(BM_CameraNv12Copy)->Unit(benchmark::kMicrosecond);

// libyuv's NV12 copy of the same buffer into a block of the same layout.
void BM_LibyuvNv12Copy(benchmark::State& state) {
  platform::CVPixelBufferRef buffer = MakeFrame();
  std::vector<uint8_t> block(kWidth * kHeight * 3 / 2);
  const auto* y = static_cast<const uint8_t*>(
      platform::CVPixelBufferGetBaseAddressOfPlane(buffer, 0));
  const auto* uv = static_cast<const uint8_t*>(
      platform::CVPixelBufferGetBaseAddressOfPlane(buffer, 1));
  const int sy =
      static_cast<int>(platform::CVPixelBufferGetBytesPerRowOfPlane(buffer, 0));
  const int suv =
      static_cast<int>(platform::CVPixelBufferGetBytesPerRowOfPlane(buffer, 1));
  for (auto _ : state) {
    libyuv::NV12Copy(y, sy, uv, suv, block.data(), kWidth,
                     block.data() + kWidth * kHeight, kWidth, kWidth, kHeight);
    benchmark::DoNotOptimize(block.data());
    benchmark::ClobberMemory();
  }
  platform::CVPixelBufferRelease(buffer);
  state.SetBytesProcessed(state.iterations() * kWidth * kHeight * 3 / 2);
}
BENCHMARK(BM_LibyuvNv12Copy)->Unit(benchmark::kMicrosecond);

}  // namespace
