// The interactive pusher's screen input: one 1170x2532 NV12 screen frame
// per iteration through the whole path (the group's shared defaults read
// back from their file, the frame dictionary decoded and checked, NV12 →
// I420, scaled to 720x1568) beside the two libyuv calls alone on the same
// frame, and the path from a decoded dictionary (without the defaults'
// file). Frames per second as items_per_second; run them together:
//   tavo_bench --benchmark_filter=ScreenInput
#include <libyuv.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "api/pusher/screenshare/zeph_notification_helper.h"
#include "api/pusher/screenshare/zeph_user_defaults_client.h"
#include "api/pusher/tavo_live_push_config.h"
#include "api/rtc/tavo_rtc_external_input.h"
#include "benchmark/benchmark.h"
#include "platform/foundation/user_defaults.h"

namespace {

constexpr int kScreenW = 1170;
constexpr int kScreenH = 2532;

ZephFrame ScreenBenchFrame() {
  std::vector<uint8_t> data(static_cast<size_t>(kScreenW) * kScreenH * 3 / 2);
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<uint8_t>(i * 31 + (i >> 11));
  return ZephFrame{{"width", int64_t{kScreenW}},
                   {"height", int64_t{kScreenH}},
                   {"yStride", int64_t{kScreenW}},
                   {"uvStride", int64_t{kScreenW}},
                   {"data", std::move(data)}};
}

void BM_ScreenInputWholePath(benchmark::State& state) {
  char root[] = "/tmp/tavo_screen_bench_XXXXXX";
  if (!mkdtemp(root)) {
    state.SkipWithError("no temporary folder");
    return;
  }
  ZephAppGroup::setRoot(root);
  auto group = ZephAppGroup::Open("group.bench");
  group->defaults().SetObject("VideoFrame",
                              ZephEncodeFrame(ScreenBenchFrame()));
  group->defaults().Synchronize();
  auto config = TavoLivePushConfig::init();
  config->setResolution(5);
  auto input = TavoRTCExternalInput::init(config);
  input->setDeviceModelForTesting(std::string("iPhone12,1"));
  input->setPushControl([] { return true; }, [] {});
  for (auto _ : state) {
    group->defaults().Reload();
    const auto stored = group->defaults().ObjectForKey("VideoFrame");
    const auto* text = stored ? std::get_if<std::string>(&*stored) : nullptr;
    if (!text) {
      state.SkipWithError("frame not stored");
      break;
    }
    input->observeValueForKeyPath("VideoFrame", ZephDecodeFrame(*text));
  }
  state.SetItemsProcessed(state.iterations());
  if (input->droppedFrames() != 0 || config->sampleBufferSize.height != 1568) {
    state.SkipWithError("frames were not converted to 720x1568");
  }
  input.reset();
  group.reset();
  ZephAppGroup::setRoot("");
  std::string cleanup = std::string("rm -rf ") + root;
  (void)!std::system(cleanup.c_str());
}
BENCHMARK(BM_ScreenInputWholePath)->Unit(benchmark::kMillisecond);

// The same path from an already decoded dictionary: what the shared
// defaults' file costs shows as the difference.
void BM_ScreenInputFromDecodedFrame(benchmark::State& state) {
  const ZephFrame frame = ScreenBenchFrame();
  auto config = TavoLivePushConfig::init();
  config->setResolution(5);
  auto input = TavoRTCExternalInput::init(config);
  input->setDeviceModelForTesting(std::string("iPhone12,1"));
  input->setPushControl([] { return true; }, [] {});
  for (auto _ : state)
    input->observeValueForKeyPath("VideoFrame", frame);
  state.SetItemsProcessed(state.iterations());
  if (input->droppedFrames() != 0 || config->sampleBufferSize.height != 1568)
    state.SkipWithError("frames were not converted to 720x1568");
}
BENCHMARK(BM_ScreenInputFromDecodedFrame)->Unit(benchmark::kMillisecond);

void BM_ScreenInputLibyuvAlone(benchmark::State& state) {
  const ZephFrame frame = ScreenBenchFrame();
  const auto& nv12 = std::get<std::vector<uint8_t>>(frame.at("data"));
  const size_t sy = static_cast<size_t>(kScreenW) * kScreenH;
  const int dw = 720, dh = 1568;
  const size_t dy = static_cast<size_t>(dw) * dh;
  for (auto _ : state) {
    // Fresh buffers each frame, as the input path allocates them.
    std::vector<uint8_t> i420(sy * 3 / 2);
    std::vector<uint8_t> scaled(dy * 3 / 2);
    uint8_t* u = i420.data() + sy;
    libyuv::NV12ToI420(nv12.data(), kScreenW, nv12.data() + sy, kScreenW,
                       i420.data(), kScreenW, u, kScreenW / 2, u + sy / 4,
                       kScreenW / 2, kScreenW, kScreenH);
    uint8_t* du = scaled.data() + dy;
    libyuv::I420Scale(i420.data(), kScreenW, u, kScreenW / 2, u + sy / 4,
                      kScreenW / 2, kScreenW, kScreenH, scaled.data(), dw, du,
                      dw / 2, du + dy / 4, dw / 2, dw, dh, libyuv::kFilterNone);
    benchmark::DoNotOptimize(scaled.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ScreenInputLibyuvAlone)->Unit(benchmark::kMillisecond);

}  // namespace
