// The statistics query and the debug overlay's refresh beside their
// references, each pair timed in turn inside one benchmark so the ratio
// compares like with like:
// - getLivePushStatusInfo on a pusher that pushes the synthetic camera and
//   a sine tone to nginx-rtmp on 127.0.0.1 (the whole pipeline's threads
//   running), beside the engine's GetLiveInfo alone: median and 99th
//   percentile of each, and their ratio (the public layer's cost);
// - one overlay refresh (data list, log page text, the chart page's five
//   charts) with 5000 log lines kept, beside formatting the same 5000 lines
//   with snprintf alone: medians and ratio. The panel's CPU and memory
//   readings are fixed, so the refresh is measured without /proc.
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/pusher/debug/tavo_push_floating_window.h"
#include "api/pusher/tavo_live_pusher.h"
#include "api/pusher/tavo_live_pusher_test_peer.h"
#include "base/rtc_base/time_utils.h"
#include "benchmark/benchmark.h"
#include "platform/audio/audio_unit.h"
#include "pusher/live_push_status_info.h"
#include "pusher/native_live_pusher.h"
#include "testing/nginx_rtmp.h"

namespace tavo_bench::pusher_stats {

double Percentile(std::vector<double> v, double q) {
  if (v.empty())
    return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))];
}

double MicrosOf(const std::function<void()>& f) {
  const int64_t start = rtc::TimeNanos();
  f();
  return (rtc::TimeNanos() - start) / 1000.0;
}

void BM_StatusInfoOnRunningPush(benchmark::State& state) {
  auto server = test::NginxRtmp::Start();
  if (!server) {
    state.SkipWithError("nginx with the rtmp module is missing");
    return;
  }
  if (!getenv("DISPLAY"))
    setenv("EGL_PLATFORM", "surfaceless", 0);
  platform::AudioHardware::SetInputSource(
      platform::MakeSineSource(440.0, 6000, 48000.0));
  auto pusher = TavoLivePusher::initWithConfig(nullptr);
  if (!pusher ||
      pusher->startPreview(TavoView::initWithFrame({{0, 0}, {544, 960}})) !=
          0 ||
      pusher->startPushWithURL(server->Url("stats")) != 0) {
    state.SkipWithError("the push could not start");
    return;
  }
  // Let every plugin's threads run before measuring.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  engine::NativeLivePusher* engine = TavoLivePusherTestPeer::Engine(*pusher);
  std::vector<double> ours, engine_only;
  for (auto _ : state) {
    ours.push_back(MicrosOf(
        [&] { benchmark::DoNotOptimize(pusher->getLivePushStatusInfo()); }));
    engine_only.push_back(MicrosOf([&] {
      avcore::LivePushStatusInfo record;
      benchmark::DoNotOptimize(engine->GetLiveInfo(&record));
    }));
  }
  state.counters["public_p50_us"] = Percentile(ours, 0.5);
  state.counters["public_p99_us"] = Percentile(ours, 0.99);
  state.counters["engine_p50_us"] = Percentile(engine_only, 0.5);
  state.counters["engine_p99_us"] = Percentile(engine_only, 0.99);
  state.counters["ratio_p50"] =
      Percentile(ours, 0.5) / std::max(1e-9, Percentile(engine_only, 0.5));
  pusher->stopPush();
  pusher->stopPreview();
  pusher->destory();
}
BENCHMARK(BM_StatusInfoOnRunningPush)->Iterations(2000)->UseRealTime();

void BM_OverlayRefreshWith5000Lines(benchmark::State& state) {
  auto* window = TavoPushFloatingWindow::sharedInstance();
  TavoPushFloatingWindow::setScheduler([](int64_t, std::function<void()>) {});
  TavoPushFloatingWindow::setHardwareReader([] {
    return std::pair<float, float>{12.5f, 80.0f};
  });
  window->resetForTesting();
  window->show();
  std::vector<std::string> lines;
  for (int i = 0; i < 5000; ++i)
    lines.push_back("CallBack - Push Statistics " + std::to_string(i));
  for (const auto& line : lines)
    window->addDebugLog(line);
  auto info = std::make_shared<TavoPushDebugInfo>();
  info->url = "rtmp://127.0.0.1/live/stats";
  info->videoCaptureFPS = 20;
  info->videoUploadBitrate = 800;
  info->audioUploadBitrate = 64;
  window->startUpdateDebugData([info] { return info; });

  std::vector<double> ours, reference;
  size_t bytes = 0;
  for (auto _ : state) {
    ours.push_back(MicrosOf([&] {
      window->updateTimerAction();
      const std::string list = window->dataListText();
      const std::string log = window->logText();
      bytes += list.size() + log.size();
    }));
    reference.push_back(MicrosOf([&] {
      std::string text = "Start Debug...\n";
      char buf[256];
      for (const auto& line : lines) {
        snprintf(buf, sizeof(buf), "\n[%s]<thread:%d> %s\n", "08:00:00", 1,
                 line.c_str());
        text += buf;
      }
      bytes += text.size();
    }));
  }
  benchmark::DoNotOptimize(bytes);
  state.counters["refresh_p50_us"] = Percentile(ours, 0.5);
  state.counters["snprintf_p50_us"] = Percentile(reference, 0.5);
  state.counters["ratio_p50"] =
      Percentile(ours, 0.5) / std::max(1e-9, Percentile(reference, 0.5));
  window->resetForTesting();
  TavoPushFloatingWindow::setScheduler(nullptr);
  TavoPushFloatingWindow::setHardwareReader(nullptr);
}
// Past 300 refreshes the charts clear and start again, as they would.
BENCHMARK(BM_OverlayRefreshWith5000Lines)->Iterations(600)->UseRealTime();

}  // namespace tavo_bench::pusher_stats
