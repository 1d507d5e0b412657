// The video half of the default push (544x960 at 20 fps) for 60 s of media,
// unpaced: test-pattern frames -> video encoder plugin (the hardware
// encoder's stand-in) -> RTMP pusher plugin -> nginx-rtmp on loopback.
// Reports the process's CPU time (all threads; nginx is another process)
// per second of media for the whole path, and for the encoder plugin alone
// on the same frames, so that the path's own cost is the difference.
#include <sys/resource.h>
#include <sys/time.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/rtc_base/event.h"
#include "benchmark/benchmark.h"
#include "core/duv_video_frame.h"
#include "core/image_format.h"
#include "core/micro_core.h"
#include "output/rtmp/rtmp_pusher_plugin.h"
#include "platform/capture/synthetic_picture.h"
#include "plugins/video_encoder_plugin.h"
#include "testing/nginx_rtmp.h"

namespace {

constexpr int kWidth = 544;
constexpr int kHeight = 960;
constexpr int kFps = 20;
constexpr int kSeconds = 60;
constexpr int kPool = 40;  // distinct pictures, cycled

double CpuSeconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// I420 pictures of the pattern, made once.
const std::vector<std::vector<uint8_t>>& Pictures() {
  static const auto* pictures = [] {
    auto* out = new std::vector<std::vector<uint8_t>>();
    std::vector<uint8_t> y(kWidth * kHeight), uv(kWidth * kHeight / 2);
    for (int i = 0; i < kPool; ++i) {
      platform::RenderSyntheticPictureNV12(i, kFps, kWidth, kHeight, y.data(),
                                           kWidth, uv.data(), kWidth);
      std::vector<uint8_t> p(kWidth * kHeight * 3 / 2);
      memcpy(p.data(), y.data(), y.size());
      uint8_t* u = p.data() + y.size();
      uint8_t* v = u + y.size() / 4;
      for (size_t k = 0; k < y.size() / 4; ++k) {
        u[k] = uv[2 * k];
        v[k] = uv[2 * k + 1];
      }
      out->push_back(std::move(p));
    }
    return out;
  }();
  return *pictures;
}

std::shared_ptr<duv::VideoFrame> Frame(int index) {
  const int32_t strides[4] = {kWidth, kWidth / 2, kWidth / 2, 0};
  auto frame = std::make_shared<duv::VideoFrame>(
      kWidth, kHeight, strides, avcore::kImageFormatI420,
      int64_t{1000000} + int64_t{index} * 1000000 / kFps, 0);
  const auto& p = Pictures()[index % kPool];
  memcpy(frame->data, p.data(), p.size());
  return frame;
}

// One run of 60 s of media; with `server` the packets go to it.
double RunPath(test::NginxRtmp* server) {
  avcore::MicroCoreHandler core;
  auto encoder = std::make_shared<avcore::VideoEncoderPlugin>(&core, 5);
  encoder->Init();
  std::shared_ptr<avcore::RtmpPusherPlugin> pusher;
  if (server) {
    pusher = std::make_shared<avcore::RtmpPusherPlugin>(&core, 12, "FMLE/3.0");
    pusher->avcore::PluginInterface::Init();
    pusher->SetTargetPluginId(5);
    core.LinkSourceDest(encoder, pusher, nullptr);
    avcore::PusherInitReq req;
    pusher->Init(req);
    pusher->Start(server->Url("bench"));
  }
  avcore::VideoEncoderInitConfig config;
  config.width = kWidth;
  config.height = kHeight;
  config.fps = kFps;
  config.gop_frames = 2 * kFps;
  config.bitrate_kbps = 1200;
  config.max_bitrate_kbps = 1500;
  encoder->InitEnc(config);
  Pictures();

  const double start = CpuSeconds();
  for (int i = 0; i < kSeconds * kFps; ++i) {
    while (encoder->GetTaskQueue()->PendingDataTasks() > 3)
      rtc::Event(false, false).Wait(1);
    core.SendData(encoder, Frame(i));
  }
  while (encoder->GetTaskQueue()->PendingDataTasks() > 0)
    rtc::Event(false, false).Wait(1);
  encoder->UnInitEnc();
  if (pusher) {
    for (int spins = 0; spins < 20000; ++spins) {
      bool idle = false;
      pusher->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] {
        idle = pusher->context()->mVideoQueue.empty();
      });
      if (idle && pusher->GetTaskQueue()->PendingDataTasks() == 0)
        break;
      rtc::Event(false, false).Wait(1);
    }
  }
  const double cpu = CpuSeconds() - start;
  if (pusher) {
    pusher->Reset();
    pusher->Uninit();
    pusher->UnInit();
  }
  encoder->UnInit();
  core.UnlinkAll();
  return cpu;
}

void BM_VideoPushPath(benchmark::State& state) {
  auto server = test::NginxRtmp::Start();
  if (!server) {
    state.SkipWithError("nginx with the rtmp module is not installed");
    return;
  }
  double cpu = 0;
  for (auto _ : state)
    cpu += RunPath(server.get());
  state.counters["cpu_ms_per_media_s"] =
      cpu * 1000 / (kSeconds * state.iterations());
}

void BM_VideoEncoderPluginOnly(benchmark::State& state) {
  double cpu = 0;
  for (auto _ : state)
    cpu += RunPath(nullptr);
  state.counters["cpu_ms_per_media_s"] =
      cpu * 1000 / (kSeconds * state.iterations());
}

BENCHMARK(BM_VideoPushPath)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK(BM_VideoEncoderPluginOnly)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
