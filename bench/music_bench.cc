// Background music. Decoding: a 10 s MP3 (44.1 kHz stereo) pulled as 10 ms
// blocks at 48 kHz stereo through the music player, beside ffmpeg decoding
// and converting the same file to the same PCM (`ffmpeg -i music.mp3 -ar
// 48000 -ac 2 -f s16le -`, a process of its own: both on the wall clock).
// Latency: one playout request, from its task on a pusher-like queue to the
// block handed to the audio process plugin's link (median and 99th
// percentile), to set beside one 10 ms record+playout cycle of the device
// buffer (audio_device_bench).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/rtc_base/location.h"
#include "benchmark/benchmark.h"
#include "core/duv_frame.h"
#include "core/micro_core.h"
#include "core/serial_task_queue.h"
#include "plugins/audio_music_player.h"
#include "plugins/live_player_plugin.h"
#include "testing/music_fixtures.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace {

using BenchClock = std::chrono::steady_clock;

// The file is made on the first call and reused after that. The directory object is never deleted,
// so its destructor cannot run while a benchmark still needs the file. Callers test for an empty
// path, which means the file was not made, and they do so ahead of the timed loop, which keeps the
// encoding out of the figures.
const std::string& MusicFile() {
  static test::ScopedTempDir* dir = new test::ScopedTempDir;
  static const std::string path = test::MakeMusicFile(
      dir->path(), "music.mp3",
      {"-f", "lavfi", "-i", "anoisesrc=d=10:c=pink:seed=5:a=0.3", "-ar",
       "44100", "-ac", "2", "-b:a", "192k"});
  return path;
}

class NullDelegate : public avcore::AudioMusicPlayerDelegate {
 public:
  void onPcmFrame(const uint8_t*, int) override {}
  void onPcmFrame(const uint8_t* data, int size, int, int) override {
    // Reads the last byte so the block counts as used; size must therefore be at least 1.
    benchmark::DoNotOptimize(data[size - 1]);
    ++blocks;
  }
  void onPlayStateChange(int64_t state) override {
    if (state == avcore::kMusicCompleted)
      ended = true;
  }
  void onPlayProgress(int64_t, int64_t) override {}
  void onPlayError(int64_t, const std::string&) override {}
  int64_t blocks = 0;
  bool ended = false;
};

void BM_MusicPlayerBlocks(benchmark::State& state) {
  if (MusicFile().empty()) {
    state.SkipWithError("ffmpeg could not make the music");
    return;
  }
  auto queue = std::make_shared<avcore::ManualMusicQueue>();
  int64_t blocks = 0;
  for (auto _ : state) {
    auto player = avcore::AudioMusicPlayer::Create(queue);
    auto delegate = std::make_shared<NullDelegate>();
    player->setDelegate(delegate);
    player->setUrl(MusicFile());
    player->startPlay(48000, 2);
    // Pulls until the delegate hears of completion, the only way out of this loop. One request is
    // 10 ms: 480 frames × 2 channels × 2 bytes = 1920.
    while (!delegate->ended)
      player->NeedMorePlayData(2, 48000, 1920);
    blocks += delegate->blocks;
    player->stopPlay();
  }
  // Per second of music.
  state.counters["music_s"] = benchmark::Counter(
      static_cast<double>(blocks) / 100,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MusicPlayerBlocks)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FfmpegDecodeReference(benchmark::State& state) {
  if (MusicFile().empty()) {
    state.SkipWithError("ffmpeg could not make the music");
    return;
  }
  double seconds = 0;
  for (auto _ : state) {
    int code = -1;
    const std::string pcm = test::RunProgram(
        {"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", MusicFile(),
         "-ar", "48000", "-ac", "2", "-f", "s16le", "-"},
        &code);
    // 48000 frames of 4 bytes are one second, so 1,920,000 bytes count as 10 s, the same unit as
    // the player's counter.
    seconds += pcm.size() / (48000.0 * 4);
  }
  state.counters["music_s"] = benchmark::Counter(
      seconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FfmpegDecodeReference)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Where the audio process plugin would take the block: stamps its arrival.
class ArrivalSink : public avcore::PluginInterface {
 public:
  explicit ArrivalSink(avcore::MicroCoreHandler* core)
      : PluginInterface(core,
                        1,
                        "sink",
                        "sk",
                        nullptr,
                        avcore::SerialTaskQueue::kModeNoThread) {}
  int DataProcess(std::shared_ptr<avcore::PluginData>,
                  std::shared_ptr<avcore::PluginLinkInfo>) override {
    arrived = BenchClock::now();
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
  // A plain field, read once done is true, so the measurement relies on the block reaching the
  // sink before NeedMorePlayData returns.
  BenchClock::time_point arrived;
};

void BM_PlayoutRequestLatency(benchmark::State& state) {
  if (MusicFile().empty()) {
    state.SkipWithError("ffmpeg could not make the music");
    return;
  }
  avcore::MicroCoreHandler core;
  auto plugin = std::make_shared<avcore::LivePlayerPlugin>(&core, 2);
  plugin->Init();
  plugin->SetMusicQueueForTesting(std::make_shared<avcore::ManualMusicQueue>());
  auto sink = std::make_shared<ArrivalSink>(&core);
  sink->Init();
  core.LinkSourceDest(plugin, sink, nullptr);
  // Looping is needed because 3000 requests of 10 ms ask for 30 s of sound from a 10 s file.
  plugin->LoopReq(true);
  plugin->Start(MusicFile(), false, 48000, 2);
  // The queue has its own thread, so the latency includes the hop from the posting thread.
  auto pusher = std::make_shared<avcore::SerialTaskQueue>(
      avcore::SerialTaskQueue::kModeOwnThread, "live_pusher_tid", nullptr,
      nullptr);
  std::vector<int64_t> ns;
  for (auto _ : state) {
    std::atomic<bool> done{false};
    // Stamped before the task is created, so building and queueing it count too.
    const auto posted = BenchClock::now();
    pusher->PostTask(avcore::CoreTask::create(
        RTC_FROM_HERE, "AudioPlayBGMReq", avcore::kTaskInvoke, [&] {
          plugin->NeedMorePlayData(2, 48000, 1920);
          done = true;
        }));
    // The task refers to done on this stack frame, so the iteration must not end before it is set.
    // Waiting also keeps one request in flight at a time, with no backlog in the figures. The
    // interval ends at the sink's stamp, so the time this loop takes to notice done is not
    // counted.
    while (!done)
      ;
    ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(
                     sink->arrived - posted)
                     .count());
  }
  // The pusher stops before the plugin is torn down, as its tasks call into the plugin.
  pusher->Stop();
  plugin->UnInitPlay();
  plugin->UnInit();
  sink->UnInit();
  std::sort(ns.begin(), ns.end());
  if (!ns.empty()) {
    // With 3000 sorted samples the median is index 1500 and the 99th percentile index 2970.
    // Integer division keeps both below the size, even for a single sample.
    state.counters["median_us"] = ns[ns.size() / 2] / 1000.0;
    state.counters["p99_us"] = ns[ns.size() * 99 / 100] / 1000.0;
  }
}
// The fixed count leaves 30 samples from the 99th percentile upwards, so that figure does not hang
// on one outlier.
BENCHMARK(BM_PlayoutRequestLatency)->Iterations(3000);

}  // namespace
