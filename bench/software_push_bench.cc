// The whole push with our software H.264 encoder (videoEncoderMode 1)
// beside the hardware stand-in (libx264 behind the compression session),
// both from the file-fed camera reading one Y4M clip, through the public
// pusher to nginx-rtmp on 127.0.0.1 at the size's default bitrate, at
// 544x960 / 20 fps and 1280x720 / 30 fps.
//
// The clip (made once per size with ffmpeg: a zooming fractal with sensor
// noise, TAVO_SW_PUSH_CLIP_FRAMES pictures, default 200, played in a loop)
// carries its picture number as a bar code in its top 32 rows, so every
// picture of the recording is compared with the source picture it came
// from, whatever was dropped on the way.
//
// Counters:
// - cpu_cores_total: CPU time of the whole process per second of push;
// - cpu_cores_encoder: that of the encoder's threads (the software encoder
//   runs on the video encoder plugin's queue; the stand-in on the
//   compression session's output thread and the x264 threads it starts);
// - encoder_cpu_ms_per_frame, total_cpu_ms_per_frame: the same per
//   recorded picture;
// - psnr_y / ssim_y: luma PSNR (from the summed squared error) and mean
//   8x8 SSIM of the recorded pictures against their source pictures, the
//   bar-code rows left out;
// - video_kbps: the recording's video bitrate (FLV packet sizes over the
//   recorded duration); recorded_fps, matched (pictures whose bar code was
//   read), turn (how the camera path turned the clip).
//
// TAVO_SW_PUSH_SECONDS sets the push length (default 60);
// TAVO_SW_PUSH_KEEP=folder keeps the recordings there. Run alone, e.g.
//   tavo_bench --benchmark_filter=SoftwarePush
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/pusher/tavo_live_gl_display_view.h"
#include "api/pusher/tavo_live_push_config.h"
#include "api/pusher/tavo_live_push_error.h"
#include "api/pusher/tavo_live_pusher.h"
#include "bench/sw_clip.h"
#include "benchmark/benchmark.h"
#include "platform/audio/audio_unit.h"
#include "platform/capture/capture_device.h"
#include "platform/capture/capture_file_source.h"
#include "testing/nginx_rtmp.h"

namespace {

constexpr int kSwPushBarRows = 32;
constexpr int kSwPushBarCells = 16;  // white marker, 14 bits, black marker
constexpr int kSwPushBarBits = 14;

int SwPushEnvInt(const char* name, int fallback) {
  const char* v = getenv(name);
  const int n = v ? atoi(v) : 0;
  return n > 0 ? n : fallback;
}

struct SwPushClip {
  int w = 0, h = 0, fps = 0;
  std::vector<std::vector<uint8_t>> pictures;  // I420
  std::string path;                            // the Y4M the camera reads
  ~SwPushClip() {
    if (!path.empty())
      unlink(path.c_str());
  }
};

void SwPushDrawBarCode(uint8_t* y, int w, int index) {
  const int cell = w / kSwPushBarCells;
  for (int c = 0; c < kSwPushBarCells; ++c) {
    bool white;
    if (c == 0)
      white = true;
    else if (c == kSwPushBarCells - 1)
      white = false;
    else
      white = (index >> (c - 1)) & 1;
    for (int r = 0; r < kSwPushBarRows; ++r)
      memset(y + r * w + c * cell, white ? 235 : 16, cell);
  }
}

// The picture number a bar code carries, or -1 when it cannot be read.
int SwPushReadBarCode(const uint8_t* y, int w) {
  const int cell = w / kSwPushBarCells;
  int index = 0;
  for (int c = 0; c < kSwPushBarCells; ++c) {
    // The middle of the cell: its edges blur in coding.
    int sum = 0, n = 0;
    for (int r = kSwPushBarRows / 4; r < kSwPushBarRows * 3 / 4; ++r) {
      for (int x = c * cell + cell / 4; x < c * cell + cell * 3 / 4; ++x) {
        sum += y[r * w + x];
        ++n;
      }
    }
    const int mean = sum / n;
    if (mean > 90 && mean < 160)
      return -1;
    const bool white = mean >= 160;
    if ((c == 0 && !white) || (c == kSwPushBarCells - 1 && white))
      return -1;
    if (c > 0 && c < kSwPushBarCells - 1 && white)
      index |= 1 << (c - 1);
  }
  return index;
}

std::unique_ptr<SwPushClip> SwPushMakeClip(int w,
                                           int h,
                                           int fps,
                                           int frames,
                                           std::string* error) {
  auto clip = std::make_unique<SwPushClip>();
  clip->w = w;
  clip->h = h;
  clip->fps = fps;
  clip->pictures = bench_sw_clip::MakeClip(w, h, fps, frames);
  if (clip->pictures.empty()) {
    *error = "ffmpeg could not make the clip";
    return nullptr;
  }
  for (size_t i = 0; i < clip->pictures.size(); ++i)
    SwPushDrawBarCode(clip->pictures[i].data(), w, static_cast<int>(i));
  char name[] = "/tmp/sw_push_clip_XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) {
    *error = "cannot create the clip file";
    return nullptr;
  }
  close(fd);
  clip->path = name;
  FILE* f = fopen(name, "wb");
  if (!f) {
    *error = "cannot write the clip file";
    return nullptr;
  }
  fprintf(f, "YUV4MPEG2 W%d H%d F%d:1 Ip A1:1 C420jpeg\n", w, h, fps);
  for (const auto& picture : clip->pictures) {
    fputs("FRAME\n", f);
    fwrite(picture.data(), 1, picture.size(), f);
  }
  fclose(f);
  return clip;
}

class SwPushListener : public TavoLivePusherInfoDelegate,
                       public TavoLivePusherNetworkDelegate,
                       public TavoLivePusherErrorDelegate {
 public:
  void onPushStarted(TavoLivePusher&) override { pushed = true; }
  void onPushStoped(TavoLivePusher&) override { stopped = true; }
  void onConnectFail(TavoLivePusher&, const TavoLivePushError& e) override {
    Fail(e);
  }
  void onReconnectError(TavoLivePusher&, const TavoLivePushError& e) override {
    Fail(e);
  }
  void onSystemError(TavoLivePusher&, const TavoLivePushError& e) override {
    Fail(e);
  }
  void onSDKError(TavoLivePusher&, const TavoLivePushError& e) override {
    // A slow machine's warning leaves the push running; the recorded frame
    // rate shows what it cost.
    if (TavoLivePushIsNonFatalWarning(static_cast<uint32_t>(e.errorCode))) {
      ++warnings;
      return;
    }
    Fail(e);
  }
  std::string error() {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
  }
  std::atomic<bool> pushed{false};
  std::atomic<bool> stopped{false};
  std::atomic<bool> failed{false};
  std::atomic<int> warnings{0};

 private:
  void Fail(const TavoLivePushError& e) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (error_.empty())
      error_ = e.errorDescription;
    failed = true;
  }
  std::mutex mutex_;
  std::string error_;
};

// CPU ticks of each live thread of this process, by thread id.
struct SwPushThread {
  std::string name;
  long long ticks;
};
std::map<int, SwPushThread> SwPushThreadTicks() {
  std::map<int, SwPushThread> out;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir("/proc/self/task"),
                                          &closedir);
  if (!dir)
    return out;
  while (dirent* e = readdir(dir.get())) {
    const int tid = atoi(e->d_name);
    if (tid <= 0)
      continue;
    std::ifstream in("/proc/self/task/" + std::string(e->d_name) + "/stat");
    std::string line;
    std::getline(in, line);
    const size_t open = line.find('(');
    const size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos)
      continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int f = 3; f <= 15 && rest >> field; ++f) {
      if (f == 14)
        utime = atoll(field.c_str());
      if (f == 15)
        stime = atoll(field.c_str());
    }
    out[tid] = {line.substr(open + 1, close - open - 1), utime + stime};
  }
  return out;
}

double SwPushProcessCpu() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct SwPushQuality {
  double psnr = -1, ssim = -1, kbps = -1, fps = -1;
  int pictures = 0, matched = 0;
  int rw = 0, rh = 0;  // the recording's size
  int turn = -1;       // how the camera path turned the clip (SwPushUnturn)
  std::string error;
};

// The camera path turns the file's pictures as it would a sensor's
// (rotation, mirroring): the luma of a recorded picture (rw x rh) brought
// back into the clip's w x h geometry by turn t (bit 2: transposed, bit 0:
// mirrored left to right, bit 1: upside down, all as seen in the
// recording). False when the sizes do not fit the turn.
bool SwPushUnturn(const uint8_t* rec,
                  int rw,
                  int rh,
                  int t,
                  int w,
                  int h,
                  std::vector<uint8_t>* back) {
  const bool transposed = t & 4;
  if (transposed ? (rw != h || rh != w) : (rw != w || rh != h))
    return false;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      int rx = transposed ? y : x;
      int ry = transposed ? x : y;
      if (t & 1)
        rx = rw - 1 - rx;
      if (t & 2)
        ry = rh - 1 - ry;
      (*back)[y * w + x] = rec[ry * rw + rx];
    }
  }
  return true;
}

// Decodes the recording with ffmpeg at the clip's size and compares every
// picture whose bar code reads with its source picture.
SwPushQuality SwPushMeasure(const std::string& recording,
                            const SwPushClip& clip) {
  SwPushQuality q;
  {
    const int w = clip.w, h = clip.h;
    const std::string probe =
        "ffprobe -v error -select_streams v:0 -show_entries "
        "stream=width,height:packet=size,pts_time -of csv=p=0 '" +
        recording + "'";
    FILE* p = popen(probe.c_str(), "r");
    if (!p) {
      q.error = "cannot start ffprobe";
      return q;
    }
    char line[256];
    int rw = 0, rh = 0;
    double first = -1, last = -1;
    int64_t bytes = 0;
    int packets = 0;
    while (fgets(line, sizeof line, p)) {
      double t = 0;
      long long size = 0;
      int a = 0, b = 0;
      if (sscanf(line, "%lf,%lld", &t, &size) == 2 && strchr(line, '.')) {
        if (first < 0)
          first = t;
        last = t;
        bytes += size;
        ++packets;
      } else if (sscanf(line, "%d,%d", &a, &b) == 2) {
        rw = a;
        rh = b;
      }
    }
    pclose(p);
    if (!((rw == w && rh == h) || (rw == h && rh == w))) {
      q.error = "the recording is " + std::to_string(rw) + "x" +
                std::to_string(rh) + ", the clip " + std::to_string(w) + "x" +
                std::to_string(h);
      return q;
    }
    q.rw = rw;
    q.rh = rh;
    if (packets > 1 && last > first) {
      const double seconds = (last - first) * packets / (packets - 1);
      q.kbps = bytes * 8 / seconds / 1000;
      q.fps = packets / seconds;
    }
  }
  const int w = clip.w, h = clip.h;
  const std::string decode =
      "ffmpeg -nostdin -v error -i '" + recording +
      "' -an -vf setpts=N/TB -vsync passthrough -f rawvideo -pix_fmt "
      "yuv420p pipe:1";
  FILE* p = popen(decode.c_str(), "r");
  if (!p) {
    q.error = "cannot start ffmpeg";
    return q;
  }
  std::vector<uint8_t> picture(static_cast<size_t>(q.rw) * q.rh * 3 / 2);
  std::vector<uint8_t> back(static_cast<size_t>(w) * h);
  double sse = 0, ssim = 0;
  int64_t windows = 0;
  const size_t compared = static_cast<size_t>(w) * (h - kSwPushBarRows);
  const int n = static_cast<int>(clip.pictures.size());
  int turn = -1;  // found on the first picture whose bar code reads
  while (bench_sw_clip::ReadPicture(p, &picture)) {
    ++q.pictures;
    int index = -1;
    for (int t = turn < 0 ? 0 : turn; t < (turn < 0 ? 8 : turn + 1); ++t) {
      if (!SwPushUnturn(picture.data(), q.rw, q.rh, t, w, h, &back))
        continue;
      index = SwPushReadBarCode(back.data(), w);
      if (index >= 0 && index < n) {
        turn = t;
        break;
      }
      index = -1;
    }
    if (index < 0)
      continue;
    q.turn = turn;
    ++q.matched;
    const uint8_t* a = clip.pictures[index].data() + kSwPushBarRows * w;
    const uint8_t* b = back.data() + kSwPushBarRows * w;
    sse += bench_sw_clip::SquaredError(a, b, compared);
    ssim += bench_sw_clip::Ssim8x8(clip.pictures[index].data(), back.data(), w,
                                   h, kSwPushBarRows, &windows);
  }
  pclose(p);
  if (q.matched == 0) {
    q.error = "no bar code read in " + std::to_string(q.pictures) +
              " recorded pictures (turned or scaled on the way?)";
    return q;
  }
  const double mse = sse / (static_cast<double>(compared) * q.matched);
  q.psnr = mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99;
  q.ssim = ssim / windows;
  return q;
}

// Arguments: height of the push (960: 544x960 portrait, 720: 1280x720
// landscape), frames a second, encoder mode (0 the stand-in, 1 ours).
void BM_SoftwarePush(benchmark::State& state) {
  const bool hd = state.range(0) == 720;
  const int fps = static_cast<int>(state.range(1));
  const int mode = static_cast<int>(state.range(2));
  const int w = hd ? 1280 : 544, h = hd ? 720 : 960;
  // The file is the camera's sensor picture, landscape: the camera path
  // turns it upright for a portrait push.
  const int clip_w = std::max(w, h), clip_h = std::min(w, h);
  const int seconds = SwPushEnvInt("TAVO_SW_PUSH_SECONDS", 60);
  std::string error;
  const auto clip =
      SwPushMakeClip(clip_w, clip_h, fps,
                     SwPushEnvInt("TAVO_SW_PUSH_CLIP_FRAMES", 200), &error);
  if (!clip) {
    state.SkipWithError(("clip: " + error).c_str());
    return;
  }
  auto server = test::NginxRtmp::Start();
  if (!server) {
    state.SkipWithError(("nginx: " + test::NginxRtmp::MissingReason()).c_str());
    return;
  }
  // Both positions read the clip: the pusher opens the front camera.
  platform::AVCaptureDevice::SetDevicesForTesting(
      {platform::CreateFileCaptureDevice(clip->path, "Clip Front", "file:front",
                                         platform::AVCaptureDevicePositionFront,
                                         nullptr),
       platform::CreateFileCaptureDevice(clip->path, "Clip Back", "file:back",
                                         platform::AVCaptureDevicePositionBack,
                                         nullptr)});
  if (!getenv("DISPLAY") && !getenv("WAYLAND_DISPLAY"))
    setenv("EGL_PLATFORM", "surfaceless", 0);
  platform::AudioHardware::SetInputSource(
      platform::MakeSineSource(440.0, 6000, 48000.0));

  for (auto _ : state) {
    auto config = TavoLivePushConfig::initWithResolution(
        hd ? TavoLivePushResolution720P : TavoLivePushResolution540P);
    if (hd)
      config->orientation = 1;  // 1280 x 720
    if (fps != config->fps) {
      config->qualityMode = TavoLivePushQualityModeCustom;
      config->fps = fps;
      config->minFps = std::min(config->minFps, fps);
    }
    config->videoEncoderMode = mode;
    auto pusher = TavoLivePusher::initWithConfig(config);
    if (!pusher) {
      state.SkipWithError("the pusher could not be created");
      break;
    }
    auto listener = std::make_shared<SwPushListener>();
    pusher->setInfoDelegate(listener);
    pusher->setNetworkDelegate(listener);
    pusher->setErrorDelegate(listener);
    const TavoSize size = config->getPushResolution();
    auto view = TavoView::initWithFrame({{0, 0}, size});
    if (pusher->startPreview(view) != 0 ||
        pusher->startPushWithURL(server->Url("push")) != 0) {
      state.SkipWithError("preview or push refused");
      pusher->destory();
      break;
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!listener->pushed && !listener->failed &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!listener->pushed) {
      state.SkipWithError(
          ("the push did not start: " + listener->error()).c_str());
      pusher->stopPreview();
      pusher->destory();
      break;
    }
    const auto ticks0 = SwPushThreadTicks();
    const double cpu0 = SwPushProcessCpu();
    const auto t0 = std::chrono::steady_clock::now();
    const auto end = t0 + std::chrono::seconds(seconds);
    while (!listener->failed && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto ticks1 = SwPushThreadTicks();
    const double cpu1 = SwPushProcessCpu();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
            .count();

    pusher->stopPush();
    const auto stop_deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!listener->stopped &&
           std::chrono::steady_clock::now() < stop_deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pusher->stopPreview();
    pusher->destory();
    pusher.reset();
    if (listener->failed) {
      state.SkipWithError(("push failed: " + listener->error()).c_str());
      break;
    }
    server->Stop();  // completes the recording

    const double tick_s = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    std::map<std::string, double> by_name;
    for (const auto& [tid, t] : ticks1) {
      auto before = ticks0.find(tid);
      const long long base =
          before != ticks0.end() && before->second.name == t.name
              ? before->second.ticks
              : 0;
      by_name[t.name] += (t.ticks - base) * tick_s;
    }
    std::vector<std::pair<double, std::string>> busiest;
    for (const auto& [name, s] : by_name)
      busiest.push_back({s / wall, name});
    std::sort(busiest.rbegin(), busiest.rend());
    fprintf(stderr, "software_push_bench %dx%d@%d mode %d, cores by thread:", w,
            h, fps, mode);
    for (size_t i = 0; i < busiest.size() && i < 10; ++i)
      fprintf(stderr, " %s=%.3f", busiest[i].second.c_str(), busiest[i].first);
    fprintf(stderr, "\n");

    if (const char* keep = getenv("TAVO_SW_PUSH_KEEP")) {
      const std::string to = std::string(keep) + "/push_" + std::to_string(w) +
                             "x" + std::to_string(h) + "_mode" +
                             std::to_string(mode) + ".flv";
      std::error_code ignored;
      std::filesystem::copy_file(
          server->Recording("push"), to,
          std::filesystem::copy_options::overwrite_existing, ignored);
    }
    const SwPushQuality q = SwPushMeasure(server->Recording("push"), *clip);
    if (!q.error.empty()) {
      state.SkipWithError(("recording: " + q.error).c_str());
      break;
    }
    // The software encoder codes on the encoder plugin's queue (and its
    // own pool when it slices in threads); the stand-in on the compression
    // session's threads.
    double encoder_cpu = 0;
    for (const auto& [name, s] : by_name) {
      if (mode == 1 ? name.rfind("video_encoder", 0) == 0 ||
                          name.rfind("WelsPool", 0) == 0
                    : name == "VTCompression")
        encoder_cpu += s;
    }
    state.counters["cpu_cores_total"] = (cpu1 - cpu0) / wall;
    state.counters["cpu_cores_encoder"] = encoder_cpu / wall;
    // Per picture the server recorded (the pusher's own encode counters
    // are not kept for the software encoder).
    state.counters["encoder_cpu_ms_per_frame"] =
        q.fps > 0 ? encoder_cpu / wall * 1000 / q.fps : -1;
    state.counters["total_cpu_ms_per_frame"] =
        q.fps > 0 ? (cpu1 - cpu0) / wall * 1000 / q.fps : -1;
    state.counters["psnr_y"] = q.psnr;
    state.counters["ssim_y"] = q.ssim;
    state.counters["video_kbps"] = q.kbps;
    state.counters["recorded_fps"] = q.fps;
    state.counters["recorded"] = q.pictures;
    state.counters["matched"] = q.matched;
    state.counters["turn"] = q.turn;
    state.counters["warnings"] = listener->warnings.load();
    state.counters["target_kbps"] = config->targetVideoBitrate();
  }
  platform::AudioHardware::SetInputSource(nullptr);
  platform::AVCaptureDevice::ResetDevicesForTesting();
  server->Stop();
}

BENCHMARK(BM_SoftwarePush)
    ->ArgNames({"height", "fps", "software"})
    ->Args({960, 20, 1})
    ->Args({960, 20, 0})
    ->Args({720, 30, 1})
    ->Args({720, 30, 0})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
