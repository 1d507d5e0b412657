// Publishing a 10 Mbit/s stream to nginx-rtmp on loopback: CPU time of our
// sending thread per second of media, beside ffmpeg pushing the same
// recording with "-re -c copy -f flv" (its whole process's CPU time).
//
// The media is made once by ffmpeg (H.264 1280x720 at 10 Mbit/s, AAC) as an
// FLV file; we take its tags apart and hand the frames to the pusher as the
// encoders would (key frames begin with SPS and PPS).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "output/rtmp/rtmp_pusher.h"
#include "testing/flv_frames.h"
#include "testing/nginx_rtmp.h"
#include "testing/subprocess.h"

extern char** environ;

namespace {

// Used both as the length ffmpeg is asked to make and as the divisor of the counters, so the two
// cannot drift apart.
constexpr double kMediaSeconds = 10.0;

using Frame = test::FlvFrame;

// ok becomes true only when ffmpeg succeeded and its file was parsed. The ffmpeg benchmark reads
// the file at flv, ours sends the parsed frames.
struct Media {
  std::string folder;
  std::string flv;
  std::vector<Frame> frames;
  bool ok = false;
};

// The lambda runs on the first call only, so both benchmarks share one recording and a failure is
// remembered, not retried. The object is never deleted, which keeps the returned reference valid
// until the process ends.
const Media& GetMedia() {
  static Media* media = [] {
    auto* m = new Media();
    char pattern[] = "/tmp/tavo_rtmp_bench_XXXXXX";
    // mkdtemp writes the final name into its argument, so the pattern has to be a writable array.
    if (!mkdtemp(pattern))
      return m;
    m->folder = pattern;
    m->flv = m->folder + "/media.flv";
    int code;
    std::string err;
    // Minimum, maximum and target rate are equal to hold the video near 10 Mbit/s. At 30 frames
    // per second, 60 frames between key frames is one every 2 seconds.
    test::RunProgram({"ffmpeg",   "-v",
                      "error",    "-y",
                      "-f",       "lavfi",
                      "-i",       "testsrc2=size=1280x720:rate=30",
                      "-f",       "lavfi",
                      "-i",       "sine=frequency=440:sample_rate=44100",
                      "-t",       std::to_string(kMediaSeconds),
                      "-c:v",     "libx264",
                      "-preset",  "ultrafast",
                      "-b:v",     "10M",
                      "-minrate", "10M",
                      "-maxrate", "10M",
                      "-bufsize", "10M",
                      "-g",       "60",
                      "-c:a",     "aac",
                      "-b:a",     "128k",
                      "-f",       "flv",
                      m->flv},
                     &code, &err);
    m->ok = code == 0 && test::ReadFlvFrames(m->flv, &m->frames);
    return m;
  }();
  return *media;
}

// User plus system time of the calling thread alone, so the server's work is left out. For
// example, 1 s and 250000 us give 1250 ms.
double ThreadCpuMs() {
  rusage u;
  getrusage(RUSAGE_THREAD, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// The frames are sent without pacing; this does not distort the result, because CPU time is
// reported, not elapsed time. cpu_ms holds the last pass while bytes adds up over passes, so the
// two counters agree only with the single iteration registered below.
void BM_RtmpPush_Ours(benchmark::State& state) {
  const Media& media = GetMedia();
  if (!media.ok) {
    state.SkipWithError("ffmpeg could not make the media");
    return;
  }
  auto server = test::NginxRtmp::Start();
  if (!server) {
    state.SkipWithError("nginx with the rtmp module is missing");
    return;
  }
  double cpu_ms = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    avcore::RtmpPusher pusher;
    // Taken before Connect and read again after Disconnect, so the handshake and the closing are
    // part of the cost.
    const double start = ThreadCpuMs();
    if (pusher.Connect(server->Url("ours").c_str(), nullptr, nullptr,
                       "FMLE/3.0") != 0) {
      state.SkipWithError("connect failed");
      return;
    }
    for (const Frame& f : media.frames) {
      const int n = static_cast<int>(f.data.size());
      if (f.video)
        pusher.SendH264(f.data.data(), n, f.type, f.ts_ms, f.cts_ms, 0);
      else
        pusher.SendAAC(f.data.data(), n, f.type, f.ts_ms);
      bytes += n;
    }
    pusher.Disconnect();
    cpu_ms = ThreadCpuMs() - start;
  }
  state.counters["cpu_ms_per_media_s"] = cpu_ms / kMediaSeconds;
  // For example, 12500000 bytes over 10 seconds of media give 10 Mbit.
  state.counters["Mbit_per_media_s"] = bytes * 8 / 1e6 / kMediaSeconds;
}

// With "-re" ffmpeg reads at the media's own speed, so a pass lasts about the ten seconds of the
// recording.
void BM_RtmpPush_FfmpegCopy(benchmark::State& state) {
  const Media& media = GetMedia();
  if (!media.ok) {
    state.SkipWithError("ffmpeg could not make the media");
    return;
  }
  auto server = test::NginxRtmp::Start();
  if (!server) {
    state.SkipWithError("nginx with the rtmp module is missing");
    return;
  }
  double cpu_ms = 0;
  for (auto _ : state) {
    const std::string url = server->Url("reference");
    // The array borrows the characters of media.flv and url, so both strings must outlive the
    // spawn call.
    const char* argv[] = {"ffmpeg",          "-v",   "error", "-re", "-i",
                          media.flv.c_str(), "-c",   "copy",  "-f",  "flv",
                          url.c_str(),       nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input comes from /dev/null, so ffmpeg cannot take keys from the terminal running
    // the benchmark.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid;
    if (posix_spawnp(&pid, "ffmpeg", &actions, nullptr,
                     const_cast<char* const*>(argv), environ) != 0) {
      state.SkipWithError("ffmpeg is missing");
      return;
    }
    posix_spawn_file_actions_destroy(&actions);
    int status;
    rusage u;
    // Reaps the child and returns the usage of that one process. The totals for all children would
    // also include the ffmpeg that made the recording.
    wait4(pid, &status, 0, &u);
    cpu_ms = (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
             (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
  }
  state.counters["cpu_ms_per_media_s"] = cpu_ms / kMediaSeconds;
}

// One pass already covers the whole recording, so the iteration count is fixed rather than left to
// the library.
BENCHMARK(BM_RtmpPush_Ours)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_RtmpPush_FfmpegCopy)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
