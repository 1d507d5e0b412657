// The public pusher's tools beside their references, each pair timed in
// turn inside one benchmark so the ratio compares like with like:
// - a 720x1280 PNG into an engine block (load + dataFromImage) beside the
//   render's PngReader on the same file;
// - convertToI420 beside libyuv's NV12ToI420 called directly;
// - a CPU reading of the whole process with 30 and 50 threads (median and
//   99th percentile) beside one read of /proc/self/stat.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/pusher/tavo_geometry.h"
#include "api/pusher/tavo_live_assist_tools.h"
#include "api/pusher/tavo_process_figures.h"
#include "base/rtc_base/time_utils.h"
#include "benchmark/benchmark.h"
#include "libyuv/convert.h"
#include "render/png_reader.h"

namespace tavo_bench::pusher_tools {

std::string PngFixture() {
  // Never destroyed: the exit handler below still reads it.
  static const std::string* path = [] {
    TavoImage image;
    image.width = 720;
    image.height = 1280;
    image.rgba.resize(720 * 1280 * 4);
    for (size_t i = 0; i < image.rgba.size(); ++i)
      image.rgba[i] = static_cast<uint8_t>((i * 2654435761u) >> 24);
    const char* tmp = getenv("TMPDIR");
    auto* p =
        new std::string(std::string(tmp ? tmp : "/tmp") + "/tavo_bench_720p_" +
                        std::to_string(getpid()) + ".png");
    image.writePNG(*p);
    // Removed when the benchmark process ends.
    atexit([] { unlink(PngFixture().c_str()); });
    return p;
  }();
  return *path;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double Percentile99(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

void BM_PngToEngineBlock(benchmark::State& state) {
  const std::string path = PngFixture();
  double ours_ns = 0, ref_ns = 0;
  for (auto _ : state) {
    int64_t t0 = rtc::TimeNanos();
    auto image = TavoImage::imageWithContentsOfFile(path);
    uint8_t* block = TavoLiveAssistTools::dataFromImage(image.get());
    benchmark::DoNotOptimize(block);
    free(block);
    int64_t t1 = rtc::TimeNanos();
    auto bitmap = avcore::PngReader::Read(path);
    benchmark::DoNotOptimize(bitmap);
    int64_t t2 = rtc::TimeNanos();
    ours_ns += t1 - t0;
    ref_ns += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours_ns / n / 1e6;
  state.counters["png_reader_ms"] = ref_ns / n / 1e6;
  state.counters["ratio"] = ref_ns > 0 ? ours_ns / ref_ns : 0;
}
BENCHMARK(BM_PngToEngineBlock)->Unit(benchmark::kMillisecond);

void BM_ConvertToI420(benchmark::State& state) {
  constexpr int kW = 720, kH = 1280;
  std::vector<uint8_t> nv12(kW * kH * 3 / 2);
  for (size_t i = 0; i < nv12.size(); ++i)
    nv12[i] = static_cast<uint8_t>(i * 31);
  std::vector<uint8_t> out(nv12.size());
  double ours_ns = 0, ref_ns = 0;
  for (auto _ : state) {
    int64_t t0 = rtc::TimeNanos();
    TavoLiveAssistTools::convertToI420(nv12.data(), out.data(), kW, kH, kW, kW);
    int64_t t1 = rtc::TimeNanos();
    libyuv::NV12ToI420(nv12.data(), kW, nv12.data() + kW * kH, kW, out.data(),
                       kW, out.data() + kW * kH, kW / 2,
                       out.data() + kW * kH * 5 / 4, kW / 2, kW, kH);
    int64_t t2 = rtc::TimeNanos();
    benchmark::ClobberMemory();
    ours_ns += t1 - t0;
    ref_ns += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_us"] = ours_ns / n / 1e3;
  state.counters["libyuv_us"] = ref_ns / n / 1e3;
  state.counters["ratio"] = ref_ns > 0 ? ours_ns / ref_ns : 0;
}
BENCHMARK(BM_ConvertToI420)->Unit(benchmark::kMicrosecond);

// Idle threads that exist only to be listed and read.
class IdleThreads {
 public:
  explicit IdleThreads(int count) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this] {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait(lock, [this] { return quit_; });
      });
    }
  }
  ~IdleThreads() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_)
      t.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool quit_ = false;
  std::vector<std::thread> threads_;
};

void BM_ProcessCpuReading(benchmark::State& state) {
  // The benchmark's own threads come on top of those started here.
  IdleThreads idle(static_cast<int>(state.range(0)));
  TavoProcessFigures figures;
  std::vector<double> ours, ref;
  int64_t fake_now_us = 0;
  for (auto _ : state) {
    // A simulated second between readings: every call reads /proc afresh.
    fake_now_us += 1000000;
    int64_t t0 = rtc::TimeNanos();
    benchmark::DoNotOptimize(figures.CpuPercent(fake_now_us));
    int64_t t1 = rtc::TimeNanos();
    std::ifstream stat("/proc/self/stat");
    std::string line;
    std::getline(stat, line);
    benchmark::DoNotOptimize(line);
    int64_t t2 = rtc::TimeNanos();
    ours.push_back((t1 - t0) / 1e3);
    ref.push_back((t2 - t1) / 1e3);
  }
  state.counters["median_us"] = Median(ours);
  state.counters["p99_us"] = Percentile99(ours);
  state.counters["stat_read_median_us"] = Median(ref);
  const double ref_median = Median(ref);
  state.counters["ratio"] = ref_median > 0 ? Median(ours) / ref_median : 0;
}
BENCHMARK(BM_ProcessCpuReading)
    ->Arg(30)
    ->Arg(50)
    ->Unit(benchmark::kMicrosecond);

}  // namespace tavo_bench::pusher_tools
