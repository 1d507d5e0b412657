// Overlays of the render plugin and the add-on pictures behind them.
//   BM_RenderOverlays/0 and /1: unpaced frames per second of the render
//     plugin at 720x1280 without overlays and with three watermarks and one
//     add-on (twelve extra views); the ratio is the overlays' cost.
//   BM_AdonDecode_PngReader / BM_AdonDecode_LibpngDirect: a 60-frame
//     256x256 add-on decoded by the PNG reader and by libpng's simplified
//     API called directly (the reference).
//   BM_AdonLookAhead/-1 and /2: the peak bytes of pictures a frame
//     animation holds over two cycles of the 60 frames.
#include <benchmark/benchmark.h>
#include <png.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/duv_video_frame.h"
#include "core/micro_core.h"
#include "platform/capture/synthetic_picture.h"
#include "platform/gl/display_layer.h"
#include "platform/testing/headless_gl.h"
#include "render/frames_animation.h"
#include "render/png_reader.h"
#include "render/video_render_plugin.h"
#include "render/view.h"

namespace {

// The add-on's length is tied to this count: AdonFolder spaces the frames 1/20 s apart and writes
// a fixed du of 3.0, which is 60 / 20. Change one and the other must follow.
constexpr int kAdonFrames = 60;
constexpr int kAdonSize = 256;

// A folder left by an earlier run is reused: mkdir then fails, and the path is returned all the
// same.
std::string BenchDir() {
  const char* tmp = getenv("TMPDIR");
  std::string dir = std::string(tmp ? tmp : "/tmp") + "/tavo_overlay_bench";
  mkdir(dir.c_str(), 0700);
  return dir;
}

// Fills the picture from a multiplicative hash of the pixel index; the seed shifts the pattern so
// that the frames differ. With seed 0, pixel 1 hashes to 0x9E3779B1, giving red 177, green 121,
// blue 55 and alpha 128 + 79 = 207.
bool WritePng(const std::string& path, int w, int h, uint32_t seed) {
  std::vector<uint8_t> px(size_t(w) * h * 4);
  for (size_t i = 0; i < px.size(); i += 4) {
    const uint32_t v = static_cast<uint32_t>(i / 4) * 2654435761u + seed;
    px[i] = uint8_t(v), px[i + 1] = uint8_t(v >> 8),
    px[i + 2] = uint8_t(v >> 16);
    // The shift leaves 0 to 127, so alpha runs from 128 to 255 and no pixel is fully transparent.
    px[i + 3] = uint8_t(128 + (v >> 25));
  }
  // libpng's simplified API expects a zeroed struct with the version set before any call.
  png_image image;
  memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = PNG_FORMAT_RGBA;
  // The zero stride stands for tightly packed rows, which is how px is laid out.
  const bool ok =
      png_image_write_to_file(&image, path.c_str(), 0, px.data(), 0, nullptr);
  png_image_free(&image);
  return ok;
}

// The 60-frame add-on folder, made once.
const std::string& AdonFolder() {
  // The static's initialiser runs on the first call only, and the returned reference stays valid
  // afterwards. Callers ask for the folder before their timing loop, so writing 60 pictures is not
  // measured.
  static const std::string folder = [] {
    const std::string dir = BenchDir() + "/adon";
    mkdir(dir.c_str(), 0700);
    std::string frames;
    for (int i = 0; i < kAdonFrames; ++i) {
      WritePng(dir + "/f" + std::to_string(i) + ".png", kAdonSize, kAdonSize,
               i);
      // The comma precedes every entry but the first, which keeps the array valid JSON. Times run
      // from 0 to 59 / 20 = 2.95, inside the 3.0 of du, and pic i goes with the file f<i>.png
      // written above.
      frames += std::string(i ? "," : "") + R"({"time":)" +
                std::to_string(i / 20.0) + R"(,"pic":)" + std::to_string(i) +
                "}";
    }
    FILE* f = fopen((dir + "/config.json").c_str(), "wb");
    const std::string json =
        R"({"pid":1,"fid":1,"du":3.0,"type":0,"x":0,"y":0,"w":1,"h":1,)"
        R"("a":0,"fx":0,"fy":0,"fw":0,"fh":0,"n":"f","c":0,"pExtend":0,)"
        R"("extendSection":0,"frameArry":[)" +
        frames + R"(],"timeArry":[]})";
    fwrite(json.data(), 1, json.size(), f);
    fclose(f);
    return dir;
  }();
  return folder;
}

// Ends the render plugin's chain: it accepts whatever arrives, drops it and counts it. The count,
// not the number of loop passes, is what BM_RenderOverlays reports as frames.
class NullSink : public avcore::PluginInterface {
 public:
  explicit NullSink(avcore::MicroCoreHandler* core)
      : PluginInterface(core,
                        30,
                        "sink",
                        "sk",
                        nullptr,
                        avcore::SerialTaskQueue::kModeNoThread) {}
  int DataProcess(std::shared_ptr<avcore::PluginData>,
                  std::shared_ptr<avcore::PluginLinkInfo>) override {
    ++count;
    return 0;
  }
  int LinkAsSource(std::shared_ptr<avcore::PluginLinkInfo>) override {
    return 0;
  }
  int UnlinkAsSource(std::shared_ptr<avcore::PluginLinkInfo>) override {
    return 0;
  }
  int LinkAsDestination(std::shared_ptr<avcore::PluginLinkInfo>) override {
    return 0;
  }
  int UnlinkAsDestination(std::shared_ptr<avcore::PluginLinkInfo>) override {
    return 0;
  }
  int64_t count = 0;
};

void BM_RenderOverlays(benchmark::State& state) {
  platform::testing::UseHeadlessGl();
  avcore::MicroCoreHandler core;
  auto plugin = std::make_shared<avcore::VideoRenderPlugin>(&core, 9);
  auto sink = std::make_shared<NullSink>(&core);
  plugin->Init();
  sink->Init();
  plugin->CreateGLContext();
  if (!plugin->AttachGLContext(nullptr)) {
    state.SkipWithError("no OpenGL ES 3 context");
    plugin->UnInit();
    return;
  }
  // The screen is half the 720 x 1280 output in each direction, so both have the same aspect
  // ratio.
  auto layer = std::make_shared<platform::DisplayLayer>(360, 640);
  auto req = std::make_shared<avcore::RenderInitReq>();
  req->output_width = 720;
  req->output_height = 1280;
  req->has_screen = true;
  plugin->Initial(req);
  plugin->ScreenSizeDoChange(360, 640);
  int32_t id = 0;
  plugin->AddFrameView(false, true, &id);
  plugin->SetDisplayWindow(layer, 0);
  core.LinkSourceDest(plugin, sink, nullptr);
  if (state.range(0)) {
    const std::string mark = BenchDir() + "/mark.png";
    WritePng(mark, 96, 48, 7);
    // The three marks sit side by side at x = 0.2, 0.5 and 0.8.
    for (int i = 0; i < 3; ++i) {
      plugin->AddWatermark(
          avcore::WatermarkParams{mark, 0.2f + 0.3f * i, 0.1f, 0.2f, 0.05f});
    }
    avcore::AdonParams adon;
    adon.path = AdonFolder();
    // The start is the present wall-clock time in microseconds since the epoch, taken from
    // system_clock; a steady clock has another origin and would not fit.
    adon.start_time = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    adon.x = adon.y = 0.5f;
    adon.width = adon.height = 0.3f;
    int32_t adon_id = 0;
    plugin->AddDynamicAdons(&adon, &adon_id);
  }
  // NV12 interleaves U and V at half width, so a chroma row also takes 1280 bytes. The last two
  // planes do not exist.
  const int32_t strides[4] = {1280, 1280, 0, 0};
  auto picture = std::make_shared<duv::VideoFrame>(
      1280, 720, strides, avcore::kImageFormatNV12, 0, 0);
  // The picture is drawn once, outside the loop. Its chroma starts right after the luma, at byte
  // 1280 * 720 = 921600.
  platform::RenderSyntheticPictureNV12(1, 30, 1280, 720, picture->data, 1280,
                                       picture->data + 1280 * 720, 1280);
  int64_t ts = 1000;
  for (auto _ : state) {
    // Every pass hands over a new frame with a later timestamp, starting at 2000. The allocation
    // and the copy are timed with and without overlays alike, so they weigh on both sides of the
    // ratio.
    auto f = std::make_shared<duv::VideoFrame>(
        1280, 720, strides, avcore::kImageFormatNV12, ts += 1000, 0);
    memcpy(f->data, picture->data, static_cast<size_t>(f->size));
    // The lambda holds f and plugin by reference, so it has to finish before this pass ends.
    // Replacing the invoke with a post that does not wait would leave it a dangling f.
    plugin->GetTaskQueue()->InvokeInternal(
        RTC_FROM_HERE, [&] { plugin->DataProcess(f, nullptr); });
  }
  state.counters["frames_per_s"] = benchmark::Counter(
      static_cast<double>(sink->count), benchmark::Counter::kIsRate);
  // The plugin and its window are torn down while the context is still attached, because releasing
  // GL objects needs a current context. Only then is the context detached and the plugin shut
  // down.
  plugin->Destroy();
  plugin->DestroyDisplayWindow();
  plugin->DetachGLContext();
  plugin->UnInit();
  sink->UnInit();
  core.UnlinkAll();
}
// Wall time is used because the rendering goes through the plugin's task queue, and CPU time of
// the benchmark thread would miss work done on another thread.
BENCHMARK(BM_RenderOverlays)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_AdonDecode_PngReader(benchmark::State& state) {
  const std::string& dir = AdonFolder();
  for (auto _ : state) {
    for (int i = 0; i < kAdonFrames; ++i) {
      auto bitmap =
          avcore::PngReader::Read(dir + "/f" + std::to_string(i) + ".png");
      benchmark::DoNotOptimize(bitmap);
    }
  }
  state.SetItemsProcessed(state.iterations() * kAdonFrames);
}
BENCHMARK(BM_AdonDecode_PngReader)->Unit(benchmark::kMillisecond);

void BM_AdonDecode_LibpngDirect(benchmark::State& state) {
  const std::string& dir = AdonFolder();
  // One buffer of 256 * 256 * 4 = 262144 bytes serves all frames, so the reference has no
  // allocation of its own per picture.
  std::vector<uint8_t> pixels(kAdonSize * kAdonSize * 4);
  for (auto _ : state) {
    for (int i = 0; i < kAdonFrames; ++i) {
      png_image image;
      memset(&image, 0, sizeof(image));
      image.version = PNG_IMAGE_VERSION;
      const std::string path = dir + "/f" + std::to_string(i) + ".png";
      // The begin call reads the header and fills in the file's own format. RGBA has to be set
      // between the two calls, since the finish call converts to whatever format stands there.
      if (png_image_begin_read_from_file(&image, path.c_str())) {
        image.format = PNG_FORMAT_RGBA;
        png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr);
      }
      png_image_free(&image);
      benchmark::DoNotOptimize(pixels.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kAdonFrames);
}
BENCHMARK(BM_AdonDecode_LibpngDirect)->Unit(benchmark::kMillisecond);

void BM_AdonLookAhead(benchmark::State& state) {
  auto config = avcore::LoadDynamicAdonConfig(AdonFolder());
  if (!config) {
    state.SkipWithError("no add-on");
    return;
  }
  int64_t peak = 0;
  for (auto _ : state) {
    // A new operation, view and animation per pass mean the cache starts empty each time, while
    // peak keeps the highest value over all passes.
    avcore::FramesOperation op(avcore::RENDER_OP_ADD_FRAMES_ANIMATION);
    op.duration = op.natural_length = config->du;
    op.repeat_mode = avcore::Animation::kLoop;
    op.equation_type = 1;
    op.look_ahead = static_cast<int32_t>(state.range(0));
    op.image_paths = config->image_paths;
    op.picture_numbers = config->picture_numbers;
    op.frame_times = config->frame_times;
    auto view = std::make_shared<avcore::BasicView>(5, 1);
    avcore::FramesAnimation animation(op);
    animation.set_target(view);
    for (int cycle = 0; cycle < 2; ++cycle) {
      // 120 steps over 60 frames move half a frame at a time, so pictures are also measured
      // between changes. Progress ends at 119 / 120 and does not reach 1; OnRepeat then starts the
      // next cycle.
      for (int i = 0; i < kAdonFrames * 2; ++i) {
        animation.Update(0, i / (kAdonFrames * 2.0f));
        int64_t held = 0;
        // Empty cache slots count as 0. row_length is in pixels, hence the 4: one 256 x 256
        // picture with unpadded rows is 262144 bytes, and sixty of them are 15728640.
        for (const auto& b : animation.cache())
          held += b ? int64_t(b->row_length) * b->height * 4 : 0;
        if (const auto& shown = view->bitmap())
          held += int64_t(shown->row_length) * shown->height * 4;
        peak = std::max(peak, held);
      }
      animation.OnRepeat();
    }
  }
  state.counters["peak_bytes"] = static_cast<double>(peak);
}
BENCHMARK(BM_AdonLookAhead)->Arg(-1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
