// The built-in background-music player: it decodes a file or network
// location through the platform's asset reader and hands out one block of
// PCM each time it is asked, so that the music is paced by whoever asks
// (the playout clock). A progress timer reports elapsed playing seconds;
// state changes, progress and errors go to its delegate.
//
//   auto player = AudioMusicPlayer::Create();
//   player->setDelegate(callback);
//   player->setUrl(path);
//   player->startPlay(48000, 2);
//   player->NeedMorePlayData(2, 48000, 1920);  // one 10 ms block
//
// Every operation takes the player's lock; delegate calls are made under it
// on the calling thread (blocks: the asker's thread; progress: the main
// queue).
#ifndef PLUGINS_AUDIO_MUSIC_PLAYER_H_
#define PLUGINS_AUDIO_MUSIC_PLAYER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {
class AssetReader;
}

namespace avcore {

// Player states passed to onPlayStateChange.
enum MusicPlayState : int64_t {
  kMusicPlaying = 3,
  kMusicPaused = 4,
  kMusicStopped = 5,
  kMusicCompleted = 6,
};

class AudioMusicPlayerDelegate {
 public:
  virtual ~AudioMusicPlayerDelegate() = default;
  // 16-bit stereo at 44100 Hz (the external player's forced format).
  virtual void onPcmFrame(const uint8_t* data, int size) = 0;
  virtual void onPcmFrame(const uint8_t* data,
                          int size,
                          int sample_rate,
                          int channels) = 0;
  virtual void onPlayStateChange(int64_t state) = 0;
  virtual void onPlayProgress(int64_t progress_ms, int64_t duration_ms) = 0;
  virtual void onPlayError(int64_t code, const std::string& message) = 0;
};

// Where the player's timed work runs: the application's main queue, or a
// queue a test advances by hand.
class MusicMainQueue {
 public:
  virtual ~MusicMainQueue() = default;
  // Runs `fn` after `delay_ms` (0: as soon as the queue gets to it).
  virtual void After(int delay_ms, std::function<void()> fn) = 0;
  // The platform's main queue, on its monotonic clock.
  static std::shared_ptr<MusicMainQueue> Main();
};

// Runs nothing until told to: AdvanceMs runs, on the caller's thread and
// in due order, everything that comes due (work scheduled while running
// included).
class ManualMusicQueue : public MusicMainQueue {
 public:
  void After(int delay_ms, std::function<void()> fn) override;
  void AdvanceMs(int64_t ms);
  int64_t now_ms() const;

 private:
  mutable std::mutex mutex_;
  int64_t now_ms_ = 0;
  int64_t seq_ = 0;
  std::multimap<std::pair<int64_t, int64_t>, std::function<void()>> due_;
};

class AudioMusicPlayer : public std::enable_shared_from_this<AudioMusicPlayer> {
 public:
  static constexpr int kProgressPeriodMs = 1000;
  static constexpr int kInterruptionEndDelayMs = 1000;

  // `queue` null: the platform's main queue. Observes the audio session's
  // interruptions and the application becoming active.
  static std::shared_ptr<AudioMusicPlayer> Create(
      std::shared_ptr<MusicMainQueue> queue = nullptr);
  ~AudioMusicPlayer();
  AudioMusicPlayer(const AudioMusicPlayer&) = delete;
  AudioMusicPlayer& operator=(const AudioMusicPlayer&) = delete;

  void setUrl(const std::string& url);
  void startPlay(int sample_rate, int channels);
  void pausePlay();
  void resumePlay();
  void stopPlay();
  void setLoop(bool loop);
  void uninitPlay();
  // `bytes` is a byte count of 16-bit interleaved PCM.
  void NeedMorePlayData(int channels, int sample_rate, int bytes);
  std::shared_ptr<AudioMusicPlayerDelegate> delegate() const;
  void setDelegate(std::shared_ptr<AudioMusicPlayerDelegate> delegate);

  // The notifications the player observes.
  void OnInterruption(uint64_t type);
  void OnApplicationDidBecomeActive();

  bool is_initialised() const;
  bool is_stopped() const;
  bool is_paused() const;

 private:
  class SessionObserver;
  explicit AudioMusicPlayer(std::shared_ptr<MusicMainQueue> queue);

  // Each with mutex_ held.
  bool initReadAsset(int64_t start_ms);
  void initPlayer();
  void StartPlayLocked(int sample_rate, int channels);
  // The next converted chunk into chunk_, or false at the end.
  bool onRequestAudioData();
  void startTimer();
  void stopTimer();
  void onPlayProcess(uint64_t generation);
  void startLoop();
  void onPlayEnd();
  void ReportState(int64_t state);
  void ReportError(int64_t code, const std::string& message);
  void LogSkippedPackets();
  void OnInterruptionEnded();

  const std::shared_ptr<MusicMainQueue> queue_;
  mutable std::recursive_mutex mutex_;
  std::unique_ptr<platform::AssetReader> reader_;
  std::vector<uint8_t> chunk_;
  std::vector<uint8_t> block_;
  bool have_chunk_ = false;
  std::string fileUrl_;
  double totalDuration_ = 0;
  int timeCount_ = 0;
  int sample_rate_ = 0;
  int channel_ = 0;
  bool isPlayStopped_ = true;
  bool isPlayPaused_ = false;
  bool isLoop_ = false;
  bool isDestoryed_ = false;
  bool isInited_ = false;
  bool couldLoop_ = false;
  bool bInterrupted_ = false;
  // Set when the end of a non-looping music was reported, until its
  // (asynchronous) end of playback.
  bool endPending_ = false;
  uint64_t play_generation_ = 0;
  size_t readedSize_ = 0;
  // Bumped by every stop of the progress timer: older ticks do nothing.
  uint64_t timer_generation_ = 0;
  bool timer_running_ = false;
  int64_t skipped_logged_ = 0;
  int64_t skipped_log_ms_ = 0;
  std::shared_ptr<AudioMusicPlayerDelegate> delegate_;
  std::unique_ptr<SessionObserver> observer_;
};

}  // namespace avcore

#endif  // PLUGINS_AUDIO_MUSIC_PLAYER_H_
