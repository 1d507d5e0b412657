/*
 * Turns an audio location into PCM blocks on demand, with a once-a-second progress timer beside
 * it. A start opens the reader and posts the first tick; each block request then copies from the
 * current chunk, fetching more as needed, and hands the block to the delegate. Ticks and the
 * deferred end of playback are posted to a queue that cannot cancel, so they carry a generation
 * number and do nothing once it is out of date. One recursive mutex guards the state these paths
 * share.
 */
#include "plugins/audio_music_player.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/rtc_base/time_utils.h"
#include "core/duv_log.h"
#include "platform/audio/audio_session.h"
#include "platform/dispatch/dispatch_block.h"
#include "platform/dispatch/dispatch_queue.h"
#include "platform/media/asset_reader.h"

namespace avcore {

namespace {

constexpr char kAudioMusicPlayerTag[] = "AudioMusicPlayer";
constexpr int64_t kSkippedLogIntervalMs = 1000;

class PlatformMainQueue : public MusicMainQueue {
 public:
  void After(int delay_ms, std::function<void()> fn) override {
    // dispatch_after_f takes a plain function and a context pointer, so the callable moves to the
    // heap here and the unique_ptr in the callback frees it after the run.
    auto* work = new std::function<void()>(std::move(fn));
    platform::dispatch_after_f(
        platform::dispatch_time(platform::DISPATCH_TIME_NOW,
                                int64_t{delay_ms} * platform::NSEC_PER_MSEC),
        platform::dispatch_get_main_queue(), work, [](void* ctx) {
          std::unique_ptr<std::function<void()>> f(
              static_cast<std::function<void()>*>(ctx));
          (*f)();
        });
  }
};

}  // namespace

std::shared_ptr<MusicMainQueue> MusicMainQueue::Main() {
  static const auto* queue = new std::shared_ptr<MusicMainQueue>(
      std::make_shared<PlatformMainQueue>());
  return *queue;
}

void ManualMusicQueue::After(int delay_ms, std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Keyed by due time, then by order of arrival, so work due at the same moment runs in the order
  // it was scheduled. A negative delay counts as 0.
  due_.emplace(std::make_pair(now_ms_ + std::max(delay_ms, 0), seq_++),
               std::move(fn));
}

void ManualMusicQueue::AdvanceMs(int64_t ms) {
  int64_t end;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    end = now_ms_ + ms;
  }
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (due_.empty() || due_.begin()->first.first > end) {
        now_ms_ = end;
        return;
      }
      // The clock stands at the due time while the work runs, so work that reschedules itself
      // keeps its period: a tick due at 1000 that asks for 1000 more is due at 2000, even within
      // AdvanceMs(5000).
      now_ms_ = due_.begin()->first.first;
      fn = std::move(due_.begin()->second);
      due_.erase(due_.begin());
    }
    // Runs without the lock, because the work may call After(), which takes this non-recursive
    // mutex.
    fn();
  }
}

int64_t ManualMusicQueue::now_ms() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return now_ms_;
}

// Forwards the audio session's notifications while the player lives.
class AudioMusicPlayer::SessionObserver
    : public platform::AudioSessionNotificationObserver {
 public:
  explicit SessionObserver(std::weak_ptr<AudioMusicPlayer> player)
      : player_(std::move(player)) {
    platform::AudioSession::SharedInstance()->AddObserver(this);
  }
  ~SessionObserver() override {
    platform::AudioSession::SharedInstance()->RemoveObserver(this);
  }
  void OnInterruption(uint64_t type, uint64_t) override {
    if (auto p = player_.lock())
      p->OnInterruption(type);
  }
  void OnApplicationDidBecomeActive() override {
    if (auto p = player_.lock())
      p->OnApplicationDidBecomeActive();
  }

 private:
  // Weak, since the player owns this observer: a strong pointer would form a cycle and neither
  // would be destroyed. Once the player is going away, lock() yields null and the notification is
  // dropped.
  const std::weak_ptr<AudioMusicPlayer> player_;
};

std::shared_ptr<AudioMusicPlayer> AudioMusicPlayer::Create(
    std::shared_ptr<MusicMainQueue> queue) {
  std::shared_ptr<AudioMusicPlayer> player(
      new AudioMusicPlayer(queue ? std::move(queue) : MusicMainQueue::Main()));
  // The observer needs a weak pointer to the player, which exists only once a shared_ptr owns it,
  // so the constructor cannot do this.
  player->observer_ = std::make_unique<SessionObserver>(player);
  return player;
}

AudioMusicPlayer::AudioMusicPlayer(std::shared_ptr<MusicMainQueue> queue)
    : queue_(std::move(queue)),
      reader_(std::make_unique<platform::AssetReader>()) {}

AudioMusicPlayer::~AudioMusicPlayer() {
  observer_.reset();
}

void AudioMusicPlayer::setUrl(const std::string& url) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  fileUrl_ = url;
}

void AudioMusicPlayer::setLoop(bool loop) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  isLoop_ = loop;
}

void AudioMusicPlayer::uninitPlay() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  isDestoryed_ = true;
}

std::shared_ptr<AudioMusicPlayerDelegate> AudioMusicPlayer::delegate() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return delegate_;
}

void AudioMusicPlayer::setDelegate(
    std::shared_ptr<AudioMusicPlayerDelegate> delegate) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  delegate_ = std::move(delegate);
}

bool AudioMusicPlayer::is_initialised() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return isInited_;
}

bool AudioMusicPlayer::is_stopped() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return isPlayStopped_;
}

bool AudioMusicPlayer::is_paused() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return isPlayPaused_;
}

// Runs with mutex_ held. The mutex is recursive, so the delegate may call back into the player
// from the same thread.
void AudioMusicPlayer::ReportState(int64_t state) {
  if (delegate_)
    delegate_->onPlayStateChange(state);
}

void AudioMusicPlayer::ReportError(int64_t code, const std::string& message) {
  if (delegate_)
    delegate_->onPlayError(code, message);
}

// Opens the location in the current sample_rate_ and channel_, so both must be set first. A failed
// open reaches the delegate; an empty location is only logged.
bool AudioMusicPlayer::initReadAsset(int64_t start_ms) {
  if (fileUrl_.empty()) {
    DUV_LOGE(kAudioMusicPlayerTag, "file url is null");
    return false;
  }
  std::string error;
  const int r =
      reader_->Open(fileUrl_, start_ms, sample_rate_, channel_, &error);
  switch (r) {
    case 0:
      return true;
    case platform::kAssetNoAudioTrack:
      DUV_LOGE(kAudioMusicPlayerTag, "Music File audioTrack not found");
      ReportError(r, "music file open failed");
      return false;
    case platform::kAssetCompositionFailed:
      DUV_LOGE(kAudioMusicPlayerTag,
               "compositionAudioSoundTrack composition insert failed: %s",
               error.c_str());
      ReportError(r, "compositionAudioSoundTrack composition insert failed");
      return false;
    case platform::kAssetReaderCreateFailed:
      DUV_LOGE(kAudioMusicPlayerTag, "AVAssetReaderreader create failed: %s",
               error.c_str());
      ReportError(r, "AVAssetReaderreader create failed");
      return false;
    default:
      DUV_LOGE(kAudioMusicPlayerTag, "AVAssetReader can not add output");
      ReportError(platform::kAssetReaderOutputRefused,
                  "AVAssetReader can not add output");
      return false;
  }
}

void AudioMusicPlayer::initPlayer() {
  if (!initReadAsset(0)) {
    DUV_LOGE(kAudioMusicPlayerTag, "Error initPlayer at URL: %s",
             fileUrl_.c_str());
    // Nothing was opened, so there is no reader to start: the open's error
    // is the one reported.
    return;
  }
  if (reader_->StartReading() == 0) {
    isInited_ = true;
    // Zero lets the first skipped packet of this playback be logged without waiting for the
    // interval.
    skipped_logged_ = 0;
    return;
  }
  DUV_LOGE(kAudioMusicPlayerTag, "Error reading from file at URL: %s",
           fileUrl_.c_str());
  ReportError(platform::kAssetReaderStartFailed,
              "AVAssetReader can not add output");
}

void AudioMusicPlayer::startPlay(int sample_rate, int channels) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  StartPlayLocked(sample_rate, channels);
}

// Starts from the beginning. Without a location it returns before touching any state.
void AudioMusicPlayer::StartPlayLocked(int sample_rate, int channels) {
  if (fileUrl_.empty())
    return;
  // An end of playback still queued from the previous music holds the old number and will leave
  // this playback alone.
  ++play_generation_;
  totalDuration_ = platform::AssetReader::DurationSeconds(fileUrl_);
  timeCount_ = 0;
  sample_rate_ = sample_rate;
  channel_ = channels;
  isPlayStopped_ = false;
  couldLoop_ = false;
  endPending_ = false;
  have_chunk_ = false;
  readedSize_ = 0;
  isInited_ = false;
  initPlayer();
  if (!isInited_) {
    // The open's error is reported; nothing plays, so nothing says it does.
    isPlayStopped_ = true;
    return;
  }
  ReportState(kMusicPlaying);
  if (delegate_)
    delegate_->onPlayProgress(0, static_cast<int64_t>(totalDuration_ * 1000));
  startTimer();
}

void AudioMusicPlayer::pausePlay() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The reader stays open and the place in the chunk is kept, so playback resumes with the next
  // byte.
  stopTimer();
  isPlayPaused_ = true;
  ReportState(kMusicPaused);
}

void AudioMusicPlayer::resumePlay() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  isPlayPaused_ = false;
  ReportState(kMusicPlaying);
  startTimer();
}

void AudioMusicPlayer::stopPlay() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  onPlayEnd();
  ReportState(kMusicStopped);
}

// Ends playback without telling the delegate; stopPlay() adds that report itself. Location and
// loop setting stay for the next start.
void AudioMusicPlayer::onPlayEnd() {
  stopTimer();
  if (isPlayStopped_)
    return;
  isPlayStopped_ = true;
  isPlayPaused_ = false;
  isInited_ = false;
  endPending_ = false;
  reader_->Close();
  have_chunk_ = false;
  chunk_.clear();
  readedSize_ = 0;
}

void AudioMusicPlayer::startTimer() {
  // Ends any running chain of ticks first, so that two never count side by side. The generation is
  // read afterwards, as the stop changes it.
  stopTimer();
  timer_running_ = true;
  const uint64_t generation = timer_generation_;
  std::weak_ptr<AudioMusicPlayer> weak = weak_from_this();
  queue_->After(0, [weak, generation] {
    if (auto p = weak.lock())
      p->onPlayProcess(generation);
  });
}

void AudioMusicPlayer::stopTimer() {
  // Queued ticks cannot be withdrawn; they find the timer off or their generation old. If
  // generation 4 is stopped and restarted, new ticks carry 5 and a leftover 4 returns at once.
  if (!timer_running_)
    return;
  timer_running_ = false;
  ++timer_generation_;
}

void AudioMusicPlayer::onPlayProcess(uint64_t generation) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!timer_running_ || generation != timer_generation_)
    return;
  // Counts ticks, not bytes played. The first tick comes at once, so 1000 ms is reported right
  // after a start, and the value may pass the duration.
  ++timeCount_;
  if (!isPlayStopped_ && delegate_) {
    delegate_->onPlayProgress(int64_t{timeCount_} * 1000,
                              static_cast<int64_t>(totalDuration_ * 1000));
  }
  std::weak_ptr<AudioMusicPlayer> weak = weak_from_this();
  queue_->After(kProgressPeriodMs, [weak, generation] {
    if (auto p = weak.lock())
      p->onPlayProcess(generation);
  });
}

// Logs the total when it has grown, at most once a second after the first time. With 3 logged, a
// total of 5 after 400 ms stays quiet and 9 after 1200 ms is logged.
void AudioMusicPlayer::LogSkippedPackets() {
  const int64_t skipped = reader_->skipped_packets();
  if (skipped <= skipped_logged_)
    return;
  const int64_t now = rtc::TimeMillis();
  if (skipped_logged_ != 0 && now - skipped_log_ms_ < kSkippedLogIntervalMs)
    return;
  DUV_LOGW(kAudioMusicPlayerTag,
           "music packets not decodable, skipped %lld so far (%s)",
           static_cast<long long>(skipped), fileUrl_.c_str());
  skipped_logged_ = skipped;
  skipped_log_ms_ = now;
}

// Replaces chunk_ with the next one that converts, passing over those that fail, so the loop ends
// only with a chunk or the end of the music. couldLoop_ set at the end permits the rewind in
// startLoop().
bool AudioMusicPlayer::onRequestAudioData() {
  for (;;) {
    const platform::AssetReader::Next next =
        reader_->CopyNextSampleBuffer(&chunk_);
    LogSkippedPackets();
    if (next == platform::AssetReader::kChunk) {
      couldLoop_ = false;
      have_chunk_ = true;
      readedSize_ = 0;
      return true;
    }
    if (next == platform::AssetReader::kEnd) {
      couldLoop_ = true;
      have_chunk_ = false;
      chunk_.clear();
      readedSize_ = 0;
      return false;
    }
    // The chunk is lost; the ones after it may convert.
    DUV_LOGE(
        kAudioMusicPlayerTag,
        "CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer error: %d",
        platform::kAssetChunkNotConvertible);
    ReportError(
        platform::kAssetChunkNotConvertible,
        "CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer error");
  }
}

void AudioMusicPlayer::NeedMorePlayData(int channels,
                                        int sample_rate,
                                        int bytes) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Covers a failed start, a stop, a pause and an end already reported: no block is delivered.
  if (!isInited_ || isPlayStopped_ || isPlayPaused_ || endPending_)
    return;
  if (channels != channel_ || sample_rate != sample_rate_) {
    DUV_LOGD(kAudioMusicPlayerTag,
             "origin channel %d, samplerate %d, current channel %d current "
             "samplerate %d , restart play",
             channel_, sample_rate_, channels, sample_rate);
    // The restart begins at the music's start and delivers nothing for this request.
    // StartPlayLocked() takes the rate first, the reverse of this method's parameters.
    onPlayEnd();
    StartPlayLocked(sample_rate, channels);
    return;
  }
  if (bytes <= 0)
    return;
  block_.resize(static_cast<size_t>(bytes));
  size_t filled = 0;
  bool ended = false;
  // As many chunks as the block needs; never a byte past a chunk.
  while (filled < block_.size()) {
    // An empty chunk also meets this test, so it is replaced and the copy never takes 0 bytes.
    if (!have_chunk_ || readedSize_ >= chunk_.size()) {
      if (!onRequestAudioData()) {
        ended = true;
        break;
      }
      continue;
    }
    // With 1920-byte blocks and 4096-byte chunks, the third block takes the 256 bytes left (4096 -
    // 3840) and then 1664 from the next chunk.
    const size_t take =
        std::min(block_.size() - filled, chunk_.size() - readedSize_);
    std::memcpy(block_.data() + filled, chunk_.data() + readedSize_, take);
    filled += take;
    readedSize_ += take;
  }
  // Zero when the music ended exactly with the previous block: no block of pure silence goes out,
  // only the completion.
  if (filled > 0) {
    // Only the music's last block is short: its rest is silence.
    std::fill(block_.begin() + filled, block_.end(), 0);
    if (delegate_)
      delegate_->onPcmFrame(block_.data(), bytes, sample_rate_, channel_);
  }
  if (!ended)
    return;
  DUV_LOGD(kAudioMusicPlayerTag, "Music Play Complete");
  ReportState(kMusicCompleted);
  if (isLoop_) {
    startLoop();
    return;
  }
  // Keeps requests out until the queued end runs; each would otherwise meet the end again and
  // report another completion.
  endPending_ = true;
  std::weak_ptr<AudioMusicPlayer> weak = weak_from_this();
  const uint64_t generation = play_generation_;
  queue_->After(0, [weak, generation] {
    if (auto p = weak.lock()) {
      // Declared after p, so the lock is released before p, possibly the last reference, destroys
      // the player and its mutex.
      std::lock_guard<std::recursive_mutex> lock(p->mutex_);
      // A start since then owns the playback.
      if (generation == p->play_generation_)
        p->onPlayEnd();
    }
  });
}

void AudioMusicPlayer::startLoop() {
  startTimer();
  // Ticks take mutex_, held here, so the one just posted sees the cleared count and reports 1000
  // again.
  timeCount_ = 0;
  if (!couldLoop_)
    return;
  if (reader_->ResetForReading() != 0) {
    DUV_LOGE(kAudioMusicPlayerTag, "Music File audioTrack not found");
    ReportError(platform::kAssetNoAudioTrack, "music file open failed");
    onPlayEnd();
    return;
  }
  couldLoop_ = false;
  ReportState(kMusicPlaying);
}

void AudioMusicPlayer::OnInterruption(uint64_t type) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // 1 marks the beginning; any other value is taken as the end. Only the timer stops: block
  // requests do not look at bInterrupted_.
  if (type == 1) {
    if (!isPlayStopped_) {
      stopTimer();
      bInterrupted_ = true;
    }
    return;
  }
  OnInterruptionEnded();
}

void AudioMusicPlayer::OnInterruptionEnded() {
  if (!isPlayStopped_ && !isPlayPaused_ && bInterrupted_) {
    bInterrupted_ = false;
    startTimer();
  }
}

void AudioMusicPlayer::OnApplicationDidBecomeActive() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!bInterrupted_)
    return;
  std::weak_ptr<AudioMusicPlayer> weak = weak_from_this();
  queue_->After(kInterruptionEndDelayMs, [weak] {
    if (auto p = weak.lock()) {
      std::lock_guard<std::recursive_mutex> lock(p->mutex_);
      p->OnInterruptionEnded();
    }
  });
}

}  // namespace avcore
