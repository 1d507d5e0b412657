// The whole push through the public pusher, camera to server: the synthetic
// camera and a sine microphone pushed to nginx-rtmp on 127.0.0.1 at
// 544x960 / 20 fps (the default) and 1280x720 / 30 fps (landscape).
//
// Counters:
// - cpu_cores_total: CPU time of the whole process per second of push,
//   less the thread that reads the frames pulled back;
// - cpu_cores_encoder: the same for the video encoder's threads (the
//   compression session's output thread and the x264 threads it starts,
//   which take its name);
// - peak_rss_mb: VmHWM, reset before the pusher is made;
// - latency_ms_p50/p95/max: glass to server. The camera draws its capture
//   time into each picture; ffmpeg pulls the stream back from nginx and
//   decodes it, and the time a picture comes out of ffmpeg less the time
//   drawn into it is the latency (so it includes ffmpeg's receive and
//   decode, a few milliseconds on loopback);
// - frames_pulled, frames_stamped: pictures ffmpeg returned and those whose
//   capture time could be read (the pull joins at the first key frame after
//   ffmpeg starts, so a few seconds' worth fewer than were pushed).
//
// TAVO_PUSH_BENCH_SECONDS sets the push length (default 60; 10 for a quick
// run); TAVO_PUSH_BENCH_TRACE=file writes each pulled picture's arrival and
// latency. Run alone, e.g.
//   TAVO_PUSH_BENCH_SECONDS=10 tavo_bench --benchmark_filter=TavoPush
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
#include "api/pusher/tavo_live_pusher.h"
#include "benchmark/benchmark.h"
#include "platform/audio/audio_unit.h"
#include "platform/capture/capture_source.h"
#include "platform/capture/synthetic_picture.h"
#include "platform/dispatch/mach_time.h"
#include "testing/nginx_rtmp.h"

extern char** environ;

namespace {

constexpr char kEncoderThread[] = "VTCompression";

int PushSeconds() {
  const char* v = getenv("TAVO_PUSH_BENCH_SECONDS");
  const int s = v ? atoi(v) : 0;
  return s > 0 ? s : 60;
}

uint32_t NowMs32() {
  return static_cast<uint32_t>(platform::mach_absolute_time() / 1000000);
}

class Listener : public TavoLivePusherInfoDelegate,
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
    Fail(e);
  }
  std::string error() {
    std::lock_guard<std::mutex> lock(mutex);
    return error_text;
  }

  std::atomic<bool> pushed{false};
  std::atomic<bool> stopped{false};
  std::atomic<bool> failed{false};

 private:
  void Fail(const TavoLivePushError& e) {
    std::lock_guard<std::mutex> lock(mutex);
    if (error_text.empty())
      error_text = e.errorDescription;
    failed = true;
  }
  std::mutex mutex;
  std::string error_text;
};

// CPU ticks of each live thread of this process, by thread id.
struct ThreadTicks {
  std::string name;
  long long ticks;
};
std::map<int, ThreadTicks> ReadThreadTicks() {
  std::map<int, ThreadTicks> out;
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
    // "tid (name) state ...": the name may hold spaces and parentheses.
    const size_t open = line.find('(');
    const size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos)
      continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    // Fields 3..: state is field 3; utime and stime are fields 14 and 15.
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

double ProcessCpuSeconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double ThreadCpuSeconds() {
  rusage u;
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long VmHwmKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0)
      return atol(line.c_str() + 6);
  }
  return -1;
}

// ffmpeg pulling the stream back from nginx and writing grey pictures of
// `width` x `height` to a pipe; a thread reads them and the capture times
// drawn into them.
class Puller {
 public:
  bool Start(const std::string& url, int width, int height) {
    width_ = width;
    height_ = height;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
      return false;
    // Frame numbers (in seconds) as time stamps: the pictures are only
    // read, and a repeated stream time stamp would make ffmpeg's muxer give
    // up on the output.
    const std::string scale = "scale=" + std::to_string(width) + ":" +
                              std::to_string(height) + ",setpts=N/TB";
    std::vector<std::string> args = {
        "ffmpeg", "-nostdin", "-v", "error", "-fflags", "nobuffer", "-flags",
        "low_delay", "-probesize", "32768", "-analyzeduration", "0",
        // Deblocking skipped: the bar codes read the same without it and
        // the decoder keeps up on a busy machine.
        "-skip_loop_filter", "all", "-flags2", "fast", "-threads", "1", "-i",
        url, "-an", "-vf", scale, "-vsync", "passthrough", "-flush_packets",
        "1", "-f", "rawvideo", "-pix_fmt", "gray", "pipe:1"};
    std::vector<char*> argv;
    for (std::string& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    const int r =
        posix_spawnp(&pid_, "ffmpeg", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (r != 0) {
      close(fds[0]);
      pid_ = -1;
      return false;
    }
    fd_ = fds[0];
    reader_ = std::thread([this] { Read(); });
    return true;
  }

  // Ends ffmpeg (started by Start) and the reader.
  void Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (reader_.joinable())
      reader_.join();
    if (fd_ >= 0)
      close(fd_);
    fd_ = -1;
  }

  ~Puller() { Stop(); }

  // Only after Stop.
  const std::vector<double>& latencies() const { return latencies_; }
  int frames() const { return frames_; }
  double reader_cpu_s() const { return reader_cpu_s_; }

 private:
  void Read() {
    pthread_setname_np(pthread_self(), "bench_pull");
    // TAVO_PUSH_BENCH_TRACE=file: one line a picture, "arrival_ms latency".
    if (const char* path = getenv("TAVO_PUSH_BENCH_TRACE"))
      trace_ = fopen(path, "w");
    std::vector<uint8_t> picture(static_cast<size_t>(width_) * height_);
    // The way the picture is turned is found once and tried first after.
    int turns = 0;
    bool mirrored = false;
    for (;;) {
      size_t got = 0;
      while (got < picture.size()) {
        const ssize_t n = read(fd_, picture.data() + got, picture.size() - got);
        if (n <= 0)
          break;
        got += static_cast<size_t>(n);
      }
      if (got < picture.size())
        break;
      const uint32_t now = NowMs32();
      ++frames_;
      int64_t stamp = platform::ReadSyntheticPictureStamp(
          picture.data(), width_, width_, height_, turns, mirrored);
      for (int t = 0; stamp < 0 && t < 8; ++t) {
        stamp = platform::ReadSyntheticPictureStamp(
            picture.data(), width_, width_, height_, t / 2, t % 2 == 1);
        if (stamp >= 0) {
          turns = t / 2;
          mirrored = t % 2 == 1;
        }
      }
      if (stamp < 0)
        continue;
      const int32_t ms =
          static_cast<int32_t>(now - static_cast<uint32_t>(stamp));
      if (ms >= 0 && ms < 60000) {
        latencies_.push_back(ms);
        if (trace_)
          fprintf(trace_, "%u %d\n", now, ms);
      }
    }
    reader_cpu_s_ = ThreadCpuSeconds();
    if (trace_)
      fclose(trace_);
  }

  int width_ = 0;
  int height_ = 0;
  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread reader_;
  std::vector<double> latencies_;
  int frames_ = 0;
  double reader_cpu_s_ = 0;
  FILE* trace_ = nullptr;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty())
    return -1;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * v.size()));
  return v[i];
}

// Arguments: resolution (540 or 720), frames a second.
void BM_TavoPush(benchmark::State& state) {
  const bool hd = state.range(0) == 720;
  const int fps = static_cast<int>(state.range(1));
  const int seconds = PushSeconds();
  auto server = test::NginxRtmp::Start();
  if (!server) {
    state.SkipWithError(("nginx: " + test::NginxRtmp::MissingReason()).c_str());
    return;
  }
  setenv("TAVO_CAMERA", "synthetic", 1);
  if (!getenv("DISPLAY") && !getenv("WAYLAND_DISPLAY"))
    setenv("EGL_PLATFORM", "surfaceless", 0);
  platform::AudioHardware::SetInputSource(
      platform::MakeSineSource(440.0, 6000, 48000.0));
  platform::SetSyntheticCaptureStamps(true);

  for (auto _ : state) {
    // The peak from here on: earlier benchmarks' memory does not count.
    { std::ofstream("/proc/self/clear_refs") << "5"; }

    auto config = TavoLivePushConfig::initWithResolution(
        hd ? TavoLivePushResolution720P : TavoLivePushResolution540P);
    if (hd)
      config->orientation = 1;  // 1280 x 720
    if (fps != config->fps) {
      config->qualityMode = TavoLivePushQualityModeCustom;
      config->fps = fps;
      config->minFps = std::min(config->minFps, fps);
    }
    auto pusher = TavoLivePusher::initWithConfig(config);
    if (!pusher) {
      state.SkipWithError("the pusher could not be created");
      break;
    }
    auto listener = std::make_shared<Listener>();
    pusher->setInfoDelegate(listener);
    pusher->setNetworkDelegate(listener);
    pusher->setErrorDelegate(listener);
    const TavoSize size = config->getPushResolution();
    const int width = static_cast<int>(size.width);
    const int height = static_cast<int>(size.height);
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

    Puller puller;
    const bool pulling = puller.Start(server->Url("push"), width, height);
    const auto ticks0 = ReadThreadTicks();
    const double cpu0 = ProcessCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    const auto end = t0 + std::chrono::seconds(seconds);
    while (!listener->failed && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto ticks1 = ReadThreadTicks();
    const double cpu1 = ProcessCpuSeconds();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
            .count();
    auto status = pusher->getLivePushStatusInfo();
    const long hwm_kb = VmHwmKb();
    puller.Stop();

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
    if (!pulling || puller.latencies().empty()) {
      state.SkipWithError(pulling ? "no stamped picture came back from nginx"
                                  : "ffmpeg could not be started");
      break;
    }

    // Per-thread CPU by name (threads that ended during the push are in
    // the process total only).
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
    fprintf(stderr, "tavo_push_bench %dx%d@%d, cores by thread name:", width,
            height, fps);
    for (size_t i = 0; i < busiest.size() && i < 8; ++i)
      fprintf(stderr, " %s=%.3f", busiest[i].second.c_str(), busiest[i].first);
    fprintf(stderr, "\n");

    const std::vector<double>& lat = puller.latencies();
    state.counters["cpu_cores_total"] =
        (cpu1 - cpu0 - puller.reader_cpu_s()) / wall;
    state.counters["cpu_cores_encoder"] = by_name[kEncoderThread] / wall;
    state.counters["peak_rss_mb"] = hwm_kb / 1024.0;
    state.counters["latency_ms_p50"] = Percentile(lat, 0.5);
    state.counters["latency_ms_p95"] = Percentile(lat, 0.95);
    state.counters["latency_ms_max"] = Percentile(lat, 1.0);
    state.counters["frames_pulled"] = puller.frames();
    state.counters["frames_stamped"] = static_cast<double>(lat.size());
    state.counters["push_s"] = wall;
    if (status) {
      state.counters["encoded_fps"] = status->videoEncodedFps;
      state.counters["dropped_frames"] = status->totalTimesOfDropingVideoFrames;
    }
  }
  platform::SetSyntheticCaptureStamps(false);
  platform::AudioHardware::SetInputSource(nullptr);
  server->Stop();
}

BENCHMARK(BM_TavoPush)
    ->ArgNames({"height", "fps"})
    ->Args({540, 20})
    ->Args({720, 30})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
