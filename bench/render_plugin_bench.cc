// The render plugin's frame path on the machine's GL (llvmpipe in CI):
// 1280x720 NV12 camera frames in, 720x1280 I420 frames out on a link.
//   BM_RenderPluginThroughput: frames composed and read back per second,
//     unpaced, frames handed straight to the plugin on its queue.
//   BM_RenderPluginLatency: one frame at a time posted over the micro core
//     as a data task; the time from the post to the frame leaving on the
//     link (median and 99th percentile in the counters).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "core/duv_video_frame.h"
#include "core/micro_core.h"
#include "platform/capture/synthetic_picture.h"
#include "platform/gl/display_layer.h"
#include "platform/testing/headless_gl.h"
#include "render/video_render_plugin.h"

namespace {

using avcore::PluginData;
using avcore::PluginInterface;
using avcore::PluginLinkInfo;

// Stands at the end of the link and drops each frame after counting it. It has no thread of its
// own, and its lock, condition and counter are public so that the latency benchmark can wait on
// them directly.
class CountingSink : public PluginInterface {
 public:
  explicit CountingSink(avcore::MicroCoreHandler* core)
      : PluginInterface(core,
                        30,
                        "sink",
                        "sk",
                        nullptr,
                        avcore::SerialTaskQueue::kModeNoThread) {}
  int DataProcess(std::shared_ptr<PluginData>,
                  std::shared_ptr<PluginLinkInfo>) override {
    // The count changes under the lock that the latency benchmark's wait also holds, so a frame
    // cannot slip in between its check and its sleep.
    std::lock_guard<std::mutex> lock(mutex);
    ++count;
    cond.notify_all();
    return 0;
  }
  int LinkAsSource(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int UnlinkAsSource(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int LinkAsDestination(std::shared_ptr<PluginLinkInfo>) override { return 0; }
  int UnlinkAsDestination(std::shared_ptr<PluginLinkInfo>) override {
    return 0;
  }
  std::mutex mutex;
  std::condition_variable cond;
  int64_t count = 0;
};

// Builds the whole path from plugin to sink once per benchmark run, so none of the setup falls
// inside the timed loops.
struct Rig {
  Rig() {
    // Headless GL has to be chosen before the plugin creates its context.
    platform::testing::UseHeadlessGl();
    plugin = std::make_shared<avcore::VideoRenderPlugin>(&core, 9);
    sink = std::make_shared<CountingSink>(&core);
    plugin->Init();
    sink->Init();
    plugin->CreateGLContext();
    // Setup carries on even when this fails, so a benchmark must check ok before it sends frames.
    ok = plugin->AttachGLContext(nullptr) != nullptr;
    auto req = std::make_shared<avcore::RenderInitReq>();
    req->output_width = 720;
    req->output_height = 1280;
    req->has_screen = true;
    plugin->Initial(req);
    // 360x640 is half the output size in each direction and matches the layer's own size, so the
    // aspect ratio stays 9:16.
    plugin->ScreenSizeDoChange(360, 640);
    int32_t id = 0;
    plugin->AddFrameView(false, true, &id);
    plugin->SetDisplayWindow(layer, 0);
    core.LinkSourceDest(plugin, sink, nullptr);
    // An empty task run through the plugin's serial queue: once it returns, setup work queued
    // ahead of it is done.
    plugin->GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [] {});
    const int32_t strides[4] = {1280, 1280, 0, 0};
    picture = std::make_shared<duv::VideoFrame>(1280, 720, strides,
                                                avcore::kImageFormatNV12, 0, 0);
    // The picture is drawn only once, with its chroma plane starting right after the 921600 luma
    // bytes. Frame() then copies it.
    platform::RenderSyntheticPictureNV12(1, 30, 1280, 720, picture->data, 1280,
                                         picture->data + 1280 * 720, 1280);
  }
  // The display window is dropped while the GL context is still attached, and the links are undone
  // last.
  ~Rig() {
    plugin->Destroy();
    plugin->DestroyDisplayWindow();
    plugin->DetachGLContext();
    plugin->UnInit();
    sink->UnInit();
    core.UnlinkAll();
  }
  // Each frame owns its pixels, so the plugin can keep one while the next is built. The copy fits
  // because both frames are made with the same size, strides and format.
  std::shared_ptr<duv::VideoFrame> Frame(int64_t ts) {
    const int32_t strides[4] = {1280, 1280, 0, 0};
    auto f = std::make_shared<duv::VideoFrame>(1280, 720, strides,
                                               avcore::kImageFormatNV12, ts, 0);
    memcpy(f->data, picture->data, static_cast<size_t>(f->size));
    return f;
  }

  // Declared first and so destroyed last: the plugin and the sink are both constructed with its
  // address.
  avcore::MicroCoreHandler core;
  std::shared_ptr<avcore::VideoRenderPlugin> plugin;
  std::shared_ptr<CountingSink> sink;
  std::shared_ptr<platform::DisplayLayer> layer =
      std::make_shared<platform::DisplayLayer>(360, 640);
  std::shared_ptr<duv::VideoFrame> picture;
  bool ok = false;
};

void BM_RenderPluginThroughput(benchmark::State& state) {
  Rig rig;
  if (!rig.ok) {
    state.SkipWithError("no OpenGL ES 3 context");
    return;
  }
  int64_t ts = 1000;
  for (auto _ : state) {
    // Timestamps rise by 1000 per frame, starting at 2000, so no two frames share one. The pixel
    // copy inside Frame() counts towards the throughput.
    auto frame = rig.Frame(ts += 1000);
    // The lambda holds the local frame by reference, so this relies on the call returning only
    // after the task has run.
    rig.plugin->GetTaskQueue()->InvokeInternal(
        RTC_FROM_HERE, [&] { rig.plugin->DataProcess(frame, nullptr); });
  }
  // Counts what reached the sink rather than iterations, so a frame that was not delivered does
  // not raise the rate.
  state.counters["frames_per_s"] = benchmark::Counter(
      static_cast<double>(rig.sink->count), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RenderPluginThroughput)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_RenderPluginLatency(benchmark::State& state) {
  Rig rig;
  if (!rig.ok) {
    state.SkipWithError("no OpenGL ES 3 context");
    return;
  }
  std::vector<double> latencies_ms;
  int64_t ts = 1000;
  for (auto _ : state) {
    auto frame = rig.Frame(ts += 1000);
    int64_t before;
    {
      // The count is taken before the post. If it was 7 and the frame arrives before the wait
      // begins, the count is already 8 and the wait returns at once.
      std::lock_guard<std::mutex> lock(rig.sink->mutex);
      before = rig.sink->count;
    }
    // The clock starts after the frame has been built, which keeps the pixel copy out of the
    // latency samples.
    const auto start = std::chrono::steady_clock::now();
    rig.core.SendData(rig.plugin, frame);
    std::unique_lock<std::mutex> lock(rig.sink->mutex);
    rig.sink->cond.wait(lock, [&] { return rig.sink->count > before; });
    latencies_ms.push_back(std::chrono::duration<double, std::milli>(
                               std::chrono::steady_clock::now() - start)
                               .count());
  }
  std::sort(latencies_ms.begin(), latencies_ms.end());
  if (!latencies_ms.empty()) {
    // With 200 sorted samples the median is at index 100 and the 99th percentile at index 198; a
    // single sample serves as both.
    state.counters["median_ms"] = latencies_ms[latencies_ms.size() / 2];
    state.counters["p99_ms"] = latencies_ms[std::min(
        latencies_ms.size() - 1, latencies_ms.size() * 99 / 100)];
  }
}
// The posting thread mostly sleeps in the wait, so only wall time reflects how long an iteration
// takes.
BENCHMARK(BM_RenderPluginLatency)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
