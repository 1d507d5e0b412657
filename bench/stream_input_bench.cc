// The streaming mode's input paths beside their references, each pair
// timed in turn inside one benchmark (medians per frame):
// - sendVideoData of a 1280x720 I420 frame (the size check, the copy and
//   the hand-off to the pusher queue) beside a plain memcpy of the frame;
// - reading one videoFrame.package (a binary property list holding 100 kB
//   of H.264) and handing it on, beside libplist's plist_from_bin of the
//   same bytes alone.
#include <plist/plist.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "api/pusher/screenshare/zeph_frame_file.h"
#include "api/pusher/tavo_live_pusher.h"
#include "base/rtc_base/time_utils.h"
#include "benchmark/benchmark.h"

namespace tavo_bench::stream_input {

double StreamMedian(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A streaming pusher of the shipped engine; its stream is not previewing,
// so each frame is refused on the pusher queue after the hand-off.
std::shared_ptr<TavoLivePusher> StreamingPusher() {
  auto config = TavoLivePushConfig::initWithResolution(5);
  config->externMainStream = true;
  config->externVideoFormat = 5;  // I420
  return TavoLivePusher::initWithConfig(config);
}

void BM_SendVideoData720p(benchmark::State& state) {
  constexpr int kW = 1280, kH = 720;
  std::vector<char> frame(kW * kH * 3 / 2);
  for (size_t i = 0; i < frame.size(); ++i)
    frame[i] = static_cast<char>(i * 31);
  std::vector<char> copy(frame.size());
  auto pusher = StreamingPusher();
  if (!pusher) {
    state.SkipWithError("no streaming pusher");
    return;
  }
  std::vector<double> ours, ref;
  uint64_t pts = 0;
  for (auto _ : state) {
    const int64_t t0 = rtc::TimeNanos();
    pusher->sendVideoData(frame.data(), kW, kH, static_cast<int>(frame.size()),
                          pts += 40000, 0);
    const int64_t t1 = rtc::TimeNanos();
    memcpy(copy.data(), frame.data(), frame.size());
    benchmark::ClobberMemory();
    const int64_t t2 = rtc::TimeNanos();
    ours.push_back(static_cast<double>(t1 - t0));
    ref.push_back(static_cast<double>(t2 - t1));
  }
  pusher->destory();
  const double o = StreamMedian(ours), r = StreamMedian(ref);
  state.counters["send_us"] = o / 1e3;
  state.counters["memcpy_us"] = r / 1e3;
  state.counters["ratio"] = r > 0 ? o / r : 0;
}
BENCHMARK(BM_SendVideoData720p)->Unit(benchmark::kMicrosecond);

void BM_ReadVideoFramePackage(benchmark::State& state) {
  ZephVideoFrameFile f;
  f.data.resize(100 * 1024);
  for (size_t i = 0; i < f.data.size(); ++i)
    f.data[i] = static_cast<uint8_t>((i * 2654435761u) >> 24);
  f.length = static_cast<int64_t>(f.data.size());
  f.width = 720;
  f.height = 1280;
  f.pts = f.dts = 40000;
  f.frameType = 1;
  f.screenWidth = 1170;
  f.screenHeght = 2532;
  const char* tmp = getenv("TMPDIR");
  const std::string path = std::string(tmp ? tmp : "/tmp") +
                           "/tavo_bench_videoFrame_" +
                           std::to_string(getpid()) + ".package";
  if (!ZephWriteVideoFrameFile(path, f)) {
    state.SkipWithError("cannot write the frame file");
    return;
  }
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
  auto pusher = StreamingPusher();
  std::vector<double> ours, ref;
  for (auto _ : state) {
    const int64_t t0 = rtc::TimeNanos();
    auto frame = ZephReadVideoFrameFile(path);
    if (frame && pusher) {
      pusher->sendEncodedVideoDate(
          reinterpret_cast<const char*>(frame->data.data()),
          static_cast<int>(frame->width), static_cast<int>(frame->height),
          static_cast<int>(frame->data.size()),
          static_cast<uint64_t>(frame->pts), static_cast<uint64_t>(frame->dts),
          static_cast<int>(frame->frameType));
    }
    const int64_t t1 = rtc::TimeNanos();
    plist_t plist = nullptr;
    plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &plist);
    benchmark::DoNotOptimize(plist);
    plist_free(plist);
    const int64_t t2 = rtc::TimeNanos();
    ours.push_back(static_cast<double>(t1 - t0));
    ref.push_back(static_cast<double>(t2 - t1));
  }
  if (pusher)
    pusher->destory();
  unlink(path.c_str());
  const double o = StreamMedian(ours), r = StreamMedian(ref);
  state.counters["read_and_send_us"] = o / 1e3;
  state.counters["plist_from_bin_us"] = r / 1e3;
  state.counters["ratio"] = r > 0 ? o / r : 0;
}
BENCHMARK(BM_ReadVideoFramePackage)->Unit(benchmark::kMicrosecond);

}  // namespace tavo_bench::stream_input
