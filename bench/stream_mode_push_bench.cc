// The engine's stream mode with the application's own raw pictures: 1280x720
// I420 at 25 fps for 10 s of media at its own rate, through InitStream's chain
// (custom video plugin -> sharpener when on -> video encoder plugin, the
// hardware encoder's stand-in -> RTMP output -> nginx-rtmp on loopback).
// Reports the process's CPU time (all threads; nginx is another process)
// per second of media, sharpening on and off, to set beside
// video_push_path_bench.cc's camera path (BM_VideoPushPath).
//
// No preview: a plugin set without a render plugin, so the pictures go
// straight on at their own size (a software GL render would dominate).
#include <sys/resource.h>
#include <sys/time.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/rtc_base/event.h"
#include "base/rtc_base/time_utils.h"
#include "benchmark/benchmark.h"
#include "core/image_format.h"
#include "core/plugin_interface.h"
#include "plugins/video_encoder_plugin.h"
#include "pusher/live_push_status_info.h"
#include "pusher/native_live_pusher.h"
#include "pusher/real_plugin_set.h"
#include "testing/nginx_rtmp.h"

namespace stream_mode_bench {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kFps = 25;
constexpr int kSeconds = 10;
constexpr int kPool = 25;  // distinct pictures, cycled

double StreamCpuSeconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Moving gradients with a bright square: something for the sharpener and
// the encoder to work on.
const std::vector<std::vector<uint8_t>>& StreamPictures() {
  static const auto* pictures = [] {
    auto* out = new std::vector<std::vector<uint8_t>>();
    const size_t plane = size_t{kWidth} * kHeight;
    for (int i = 0; i < kPool; ++i) {
      std::vector<uint8_t> p(plane * 3 / 2, 128);
      for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
          const bool square =
              (x - i * 16) % kWidth < 200 && y > 200 && y < 400 && x >= i * 16;
          p[y * kWidth + x] =
              square ? 235 : static_cast<uint8_t>((x + y + i * 8) % 220 + 16);
        }
      }
      for (size_t k = plane; k < p.size(); ++k)
        p[k] = static_cast<uint8_t>(96 + (k + i) % 64);
      out->push_back(std::move(p));
    }
    return out;
  }();
  return *pictures;
}

// The hardware encoder's stand-in takes I420 memory: with the sharpener off
// the engine would ask it for pixel buffers.
class StreamBenchEncoder : public avcore::VideoEncoderPlugin {
 public:
  StreamBenchEncoder(avcore::MicroCoreHandler* core, int id)
      : VideoEncoderPlugin(core, id) {}
  int InitEnc(const avcore::VideoEncoderInitConfig& config) override {
    avcore::VideoEncoderInitConfig i420 = config;
    i420.pixel_format = avcore::kEncoderInputMemory;
    return VideoEncoderPlugin::InitEnc(i420);
  }
};

engine::PluginSet StreamBenchPlugins() {
  engine::PluginSet set = engine::MakeRealPluginSet();
  set.render = nullptr;
  set.video_encoder = [](avcore::MicroCoreHandler* core, int id) {
    return engine::MakePlugin<avcore::VideoEncoderControl>(
        std::make_shared<StreamBenchEncoder>(core, id));
  };
  return set;
}

bool Busy(const std::vector<std::shared_ptr<avcore::PluginInterface>>& chain,
          size_t limit) {
  for (const auto& p : chain)
    if (p && p->GetTaskQueue() && p->GetTaskQueue()->PendingDataTasks() > limit)
      return true;
  return false;
}

// One run; CPU seconds, or a negative figure when the push did not start.
double RunStream(test::NginxRtmp* server, bool sharpen, int64_t* sent) {
  engine::NativeLivePusher pusher(StreamBenchPlugins());
  avcore::LivePusherConfig config;
  config.width = config.videoEncodingWidth = kWidth;
  config.height = config.videoEncodingHeight = kHeight;
  config.fps = kFps;
  config.videoFormat = avcore::kImageFormatI420;
  config.videoOnly = true;
  config.initialBitrate = config.maxBitrate = 4000;
  config.enableBitrateControl = false;
  config.useSharpForScreenPush = sharpen;
  if (pusher.InitStream(
          config, [](int, avcore::LivePusherCallbackData&, void*) {},
          nullptr) != 0 ||
      pusher.StartPreviewStream(nullptr, 0, 0, false) != 0 ||
      pusher.StartPushStream(server->Url("stream").c_str()) != 0) {
    return -1;
  }
  // The chain's stages by plugin id: custom video, sharpener, encoder.
  std::vector<std::shared_ptr<avcore::PluginInterface>> chain;
  for (const auto& p : pusher.GetPluginList())
    if (p && (p->id() == 9 || p->id() == 14 || p->id() == 5))
      chain.push_back(p);
  StreamPictures();
  const size_t bytes = size_t{kWidth} * kHeight * 3 / 2;

  const double start = StreamCpuSeconds();
  const int64_t t0 = rtc::TimeMicros();
  for (int i = 0; i < kSeconds * kFps; ++i) {
    // At the media's own rate: the encoder drops pictures that come faster.
    const int64_t due = t0 + int64_t{i} * 1000000 / kFps;
    while (rtc::TimeMicros() < due || Busy(chain, 3))
      rtc::Event(false, false).Wait(1);
    void* block = malloc(bytes);
    memcpy(block, StreamPictures()[i % kPool].data(), bytes);
    pusher.stream().InputStreamVideoData(
        block, static_cast<int>(bytes),
        int64_t{1000000} + int64_t{i} * 1000000 / kFps, kWidth, kHeight, kWidth,
        0);
  }
  while (Busy(chain, 0))
    rtc::Event(false, false).Wait(1);
  // What the output took, once it has caught up (bounded).
  avcore::LivePushStatusInfo info;
  for (int spins = 0; spins < 5000; ++spins) {
    pusher.GetLiveInfo(&info);
    if (info.totalFramesOfUploadedVideo >= kSeconds * kFps)
      break;
    rtc::Event(false, false).Wait(2);
  }
  *sent += info.totalFramesOfUploadedVideo;
  pusher.StopPushStream();
  const double cpu = StreamCpuSeconds() - start;
  pusher.StopPreviewStream();
  pusher.DestroyStream();
  return cpu;
}

void BM_StreamModeRawI420Push(benchmark::State& state) {
  auto server = test::NginxRtmp::Start();
  if (!server) {
    state.SkipWithError("nginx with the rtmp module is not installed");
    return;
  }
  double cpu = 0;
  int64_t sent = 0;
  for (auto _ : state) {
    const double run = RunStream(server.get(), state.range(0) != 0, &sent);
    if (run < 0) {
      state.SkipWithError("the stream push did not start");
      return;
    }
    cpu += run;
  }
  state.counters["cpu_ms_per_media_s"] =
      cpu * 1000 / (kSeconds * state.iterations());
  state.counters["frames_sent"] =
      static_cast<double>(sent) / state.iterations();
}

BENCHMARK(BM_StreamModeRawI420Push)
    ->ArgName("sharpen")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace stream_mode_bench
