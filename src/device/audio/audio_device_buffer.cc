/*
 * Moves 16-bit audio blocks in two independent directions. A recorded block is stored by
 * SetRecordedBuffer and then handed on by DeliverRecordedData; a playout block is pulled and
 * converted by RequestPlayoutData and then copied out by ReadPlayoutData. Formats have to be set
 * before the first block, since buffer sizes depend on channel counts and rates. The block calls
 * add to stats_ under lock_, while counter resets and reports run as tasks on one queue. The first
 * direction to start begins the chain of reports and the last one to stop ends it.
 */
#include "device/audio/audio_device_buffer.h"

#include <algorithm>
#include <cstring>

#include "base/audio/signal_processing.h"
#include "base/rtc_base/checks.h"
#include "base/rtc_base/event.h"
#include "base/rtc_base/task_queue.h"
#include "base/rtc_base/time_utils.h"
#include "base/system_wrappers/metrics.h"
#include "core/audio_global_config.h"
#include "device/audio/audio_device_log.h"

namespace webrtc {

namespace {

// Grows `v` to `n` elements; capacity grows to at least one and a half times
// the old one so that a slowly growing block size does not reallocate each
// time. Never shrinks the capacity.
void GrowTo(std::vector<int16_t>* v, size_t n) {
  // With a capacity of 160 and n = 161 this reserves max(161, 240) = 240, so growth up to 240
  // needs no further allocation.
  if (n > v->capacity())
    v->reserve(std::max(n, v->capacity() + v->capacity() / 2));
  v->resize(n);
}

}  // namespace

// Members initialise in the order the class declares them, so task_queue_ already exists when
// queue_ copies its raw pointer.
AudioDeviceBuffer::AudioDeviceBuffer()
    : task_queue_(std::make_unique<rtc::TaskQueue>("AudioDeviceBufferTimer")),
      queue_(task_queue_.get()),
      detector_(std::make_shared<AudioDeviceAnomalyDetector>()) {
  SplInit();
  ADM_LOG(LS_INFO, "AudioDeviceBuffer") << "AudioDeviceBuffer::ctor";
}

AudioDeviceBuffer::~AudioDeviceBuffer() {
  // No statistics run may overlap the teardown. A run still in progress may
  // re-arm through queue_, which stays valid until the queue is gone; the
  // queue drops what is posted after its shutdown.
  task_queue_.reset();
  ADM_LOG(LS_INFO, "~AudioDeviceBuffer") << "AudioDeviceBuffer::~dtor";
}

// The pointer is not owned, so the transport has to outlive its registration. The block calls load
// it once per block, so one block never sees two transports.
int32_t AudioDeviceBuffer::RegisterAudioCallback(AudioTransport* transport) {
  audio_transport_cb_ = transport;
  return 0;
}

// The argument is only logged: whichever transport is registered gets removed, even if nullptr is
// passed.
int32_t AudioDeviceBuffer::UnRegisterAudioCallback(AudioTransport* transport) {
  ADM_LOG(LS_INFO, "UnRegisterAudioCallback")
      << "UnRegisterAudioCallback"
      << " end ptr:" << static_cast<const void*>(transport);
  audio_transport_cb_ = nullptr;
  return 0;
}

int32_t AudioDeviceBuffer::RegistDataOberver(int type,
                                             AudioCapturedObserver* observer) {
  RTC_CHECK(observer);
  if (type == 0) {
    // The pointer is written before the atomic flag is raised, so an audio thread that reads true
    // also sees this pointer.
    captured_observer_ = observer;
    observer_enabled_ = true;
    RTC_LOG(LS_INFO) << "RegistDataOberver audio_captured_observer_: "
                     << static_cast<const void*>(observer);
  }
  return 0;
}

int32_t AudioDeviceBuffer::UnRegistDataOberver(int type) {
  if (type == 0) {
    observer_enabled_ = false;
    RTC_LOG(LS_INFO) << "UnRegistDataOberver audio_captured_observer_";
  }
  return 0;
}

void AudioDeviceBuffer::PostStats(LogState state) {
  queue_->PostTask([this, state] { LogStats(state); });
}

// A second call while playing does nothing, so the running session keeps its start time and
// counters. The posting order matters: the counters are zeroed first, and the baseline run that
// follows starts from zero.
void AudioDeviceBuffer::StartPlayout() {
  if (playing_)
    return;
  ADM_LOG(LS_INFO, "StartPlayout") << "StartPlayout";
  queue_->PostTask([this] { ResetPlayStats(); });
  play_callback_start_ = 0;
  // Both directions share one report chain. If recording is active, its chain already covers
  // playout and another LOG_START would restart the interval.
  if (!recording_)
    PostStats(LOG_START);
  play_start_time_ = rtc::TimeMillis();
  playing_ = true;
  play_first_seen_ = false;
  detector_->SetPlayoutState(true);
}

void AudioDeviceBuffer::StartRecording() {
  if (recording_)
    return;
  ADM_LOG(LS_INFO, "StartRecording") << "StartRecording";
  queue_->PostTask([this] { ResetRecStats(); });
  rec_callback_start_ = 0;
  if (!playing_)
    PostStats(LOG_START);
  rec_start_time_ = rtc::TimeMillis();
  recording_ = true;
  rec_first_seen_ = false;
  // Silence is assumed until SetRecordedBuffer meets a non-zero sample; later zeros do not set the
  // flag again, so each session needs this reset.
  only_silence_recorded_ = true;
  detector_->SetRecordingState(true);
}

void AudioDeviceBuffer::StopPlayout() {
  if (!playing_)
    return;
  ADM_LOG(LS_INFO, "StopPlayout") << "StopPlayout";
  playing_ = false;
  detector_->SetPlayoutState(false);
  if (!recording_)
    PostStats(LOG_STOP);
  ADM_LOG(LS_INFO, "StopPlayout")
      << "total playout time: " << rtc::TimeMillis() - play_start_time_;
}

void AudioDeviceBuffer::StopRecording() {
  if (!recording_)
    return;
  ADM_LOG(LS_INFO, "StopRecording") << "StopRecording";
  recording_ = false;
  detector_->SetRecordingState(false);
  if (!playing_)
    PostStats(LOG_STOP);
  const int64_t elapsed = rtc::TimeMillis() - rec_start_time_;
  // Only a session of more than ten seconds is judged: 10000 ms records nothing, 10001 ms does.
  // The boundary 2 covers the values 0 and 1.
  if (elapsed > 10000) {
    const int only_zeros = only_silence_recorded_ ? 1 : 0;
    RTC_HISTOGRAM_ENUMERATION("WebRTC.Audio.RecordedOnlyZeros", only_zeros, 2);
    ADM_LOG(LS_INFO, "StopRecording")
        << "HISTOGRAM(WebRTC.Audio.RecordedOnlyZeros): " << only_zeros;
  }
  ADM_LOG(LS_INFO, "StopRecording") << "total recording time: " << elapsed;
}

int32_t AudioDeviceBuffer::SetRecordingSampleRate(uint32_t fsHz) {
  if (virtual_recording_) {
    ADM_LOG(LS_INFO, "SetRecordingSampleRate")
        << "SetRecordingSampleRate( virtual recording )";
    return 0;
  }
  ADM_LOG(LS_INFO, "SetRecordingSampleRate")
      << "SetRecordingSampleRate(" << fsHz << ")";
  rec_sample_rate_ = fsHz;
  return 0;
}

// DeliverRecordedData divides the stored size by this count, so it must not change between the two
// calls for a block: 960 samples stored as stereo are 480 per channel, but read as mono they would
// be 960.
int32_t AudioDeviceBuffer::SetRecordingChannels(size_t channels) {
  if (virtual_recording_) {
    ADM_LOG(LS_INFO, "SetRecordingChannels")
        << "SetRecordingChannels( virtual recording )";
    return 0;
  }
  ADM_LOG(LS_INFO, "SetRecordingChannels")
      << "SetRecordingChannels(" << channels << ")";
  rec_channels_ = channels;
  return 0;
}

// The encoder rate comes from the global audio mode, not from fsHz, and is refreshed ahead of the
// virtual check. A virtual device thus still picks up a new mode, but only when this is called.
int32_t AudioDeviceBuffer::SetPlayoutSampleRate(uint32_t fsHz) {
  auto* config = avbase::AudioGlobalConfig::Instance();
  encoder_sample_rate_ =
      static_cast<uint32_t>(avbase::AudioGlobalConfig::SampleRateFor(
          static_cast<uint32_t>(config->audio_mode.load())));
  if (virtual_playout_) {
    ADM_LOG(LS_INFO, "SetPlayoutSampleRate")
        << "SetPlayoutSampleRate( virtual playout )";
    return 0;
  }
  play_sample_rate_ = fsHz;
  ADM_LOG(LS_INFO, "SetPlayoutSampleRate")
      << "SetPlayoutSampleRate(" << fsHz
      << "), encoderSampleRate: " << encoder_sample_rate_;
  return 0;
}

// Encoder and device counts end up equal unless playout is virtual. For a stereo device fed by a
// mono transport, call this with 2, turn virtual playout on, then call it with 1.
int32_t AudioDeviceBuffer::SetPlayoutChannels(size_t channels) {
  encoder_channels_ = channels;
  if (virtual_playout_) {
    ADM_LOG(LS_INFO, "SetPlayoutChannels")
        << "SetPlayoutChannels( virtual playout )";
    return 0;
  }
  ADM_LOG(LS_INFO, "SetPlayoutChannels")
      << "SetPlayoutChannels(" << channels
      << "), encoderChaneles: " << encoder_channels_;
  play_channels_ = channels;
  return 0;
}

void AudioDeviceBuffer::SetVirtualRecording(bool on) {
  virtual_recording_ = on;
  detector_->EnableRecordDetection(!on);
}

void AudioDeviceBuffer::SetVirtualPlayout(bool on) {
  virtual_playout_ = on;
  detector_->EnablePlayoutDetection(!on);
}

int32_t AudioDeviceBuffer::SetRecordingChannel(int channel) {
  ADM_LOG(LS_INFO, "SetRecordingChannel")
      << "SetRecordingChannel(" << channel << ")";
  ADM_LOG(LS_WARNING, "SetRecordingChannel") << "Not implemented";
  return -1;
}

int32_t AudioDeviceBuffer::RecordingChannel(int* channel) const {
  ADM_LOG(LS_WARNING, "RecordingChannel") << "Not implemented";
  return -1;
}

// The four file calls return 0 although nothing is started or stopped, unlike the two channel
// calls above, which return -1.
int32_t AudioDeviceBuffer::StartInputFileRecording(const char*) {
  ADM_LOG(LS_WARNING, "StartInputFileRecording") << "Not implemented";
  return 0;
}
int32_t AudioDeviceBuffer::StopInputFileRecording() {
  ADM_LOG(LS_WARNING, "StopInputFileRecording") << "Not implemented";
  return 0;
}
int32_t AudioDeviceBuffer::StartOutputFileRecording(const char*) {
  ADM_LOG(LS_WARNING, "StartOutputFileRecording") << "Not implemented";
  return 0;
}
int32_t AudioDeviceBuffer::StopOutputFileRecording() {
  ADM_LOG(LS_WARNING, "StopOutputFileRecording") << "Not implemented";
  return 0;
}

// Copies the block, so audio_buffer is needed only during the call; it must hold rec_channels_ *
// samples_per_channel samples, 960 for 480 in stereo. Without a channel count the size is 0 and
// nothing is read. The statistics count the block here, even if DeliverRecordedData refuses it
// later.
int32_t AudioDeviceBuffer::SetRecordedBuffer(
    const void* audio_buffer,
    size_t samples_per_channel,
    std::optional<int64_t> capture_time_ns) {
  rec_capture_time_ns_ = capture_time_ns;
  const size_t size = rec_channels_ * samples_per_channel;
  if (size != rec_buffer_.size()) {
    ADM_LOG(LS_INFO, "SetRecordedBuffer")
        << "Size of recording buffer: " << size;
  }
  GrowTo(&rec_buffer_, size);
  if (size > 0)
    memcpy(rec_buffer_.data(), audio_buffer, size * sizeof(int16_t));
  const int16_t max_abs =
      size > 0 ? SplMaxAbsValue16(rec_buffer_.data(), size) : 0;
  if (max_abs > 0)
    only_silence_recorded_ = false;
  UpdateRecStats(max_abs, samples_per_channel);
  return 0;
}

void AudioDeviceBuffer::SetDelayInfo(int32_t play_delay_ms,
                                     int32_t rec_delay_ms,
                                     int32_t clock_drift) {
  play_delay_ms_ = play_delay_ms;
  rec_delay_ms_ = rec_delay_ms;
  clock_drift_ = clock_drift;
}

// Returns -1 if the format is missing, the block is too long or no transport is registered; a
// failure reported by the transport itself is only logged and still gives 0.
int32_t AudioDeviceBuffer::DeliverRecordedData() {
  const int64_t start = rtc::TimeMillis();
  rec_callback_start_ = start;
  if (rec_channels_ == 0 || rec_sample_rate_ == 0) {
    ADM_LOG(LS_ERROR, "DeliverRecordedData") << "Incorrect parametres!";
    return -1;
  }
  const size_t samples_per_channel = rec_buffer_.size() / rec_channels_;
  if (samples_per_channel > kMaxSamplesPerChannel) {
    ADM_LOG(LS_ERROR, "DeliverRecordedData")
        << "audio frame size is invalid : " << samples_per_channel;
    return -1;
  }
  // Blocks refused above do not use up the first-frame event, but a block that finds no transport
  // below does.
  if (!rec_first_seen_) {
    rec_first_seen_ = true;
    const int64_t cost = start - rec_start_time_;
    // Emitted from the timer queue rather than the audio thread: a slot
    // may stop this very device and join the thread.
    queue_->PostTask(
        [this, cost] { EmitDeviceEvent(kPeriodFirstRecordFrame, 0, cost); });
    ADM_LOG(LS_INFO, "DeliverRecordedData")
        << ADM_TAG("first_frame") << ADM_TAG("adm_cost_time")
        << "First Rec Callback Since StartRecording Cost Time(ms): " << cost;
  }
  AudioTransport* transport = audio_transport_cb_;
  if (transport == nullptr) {
    // Nobody takes the block: it is dropped, and the device is told.
    return -1;
  }
  if (observer_enabled_ && captured_observer_ && !rec_buffer_.empty()) {
    captured_observer_->OnRecordedData(rec_buffer_.data(), samples_per_channel,
                                       2 * rec_channels_, rec_channels_,
                                       rec_sample_rate_);
  }
  uint32_t new_mic_level = 0;
  const int32_t res = transport->RecordedDataIsAvailableAt(
      rec_buffer_.data(), samples_per_channel, 2 * rec_channels_, rec_channels_,
      rec_sample_rate_, static_cast<uint32_t>(play_delay_ms_ + rec_delay_ms_),
      clock_drift_, current_mic_level_, typing_status_, new_mic_level,
      rec_capture_time_ns_);
  if (res == -1) {
    ADM_LOG(LS_ERROR, "DeliverRecordedData")
        << "RecordedDataIsAvailable() failed";
  }
  transport->FrameForExtraTransports();
  const int64_t duration = rtc::TimeMillis() - start;
  {
    rtc::CritScope lock(&lock_);
    stats_.rec_callback_time_total_ms += static_cast<uint64_t>(duration);
    // The maximum is kept in 16 bits, so a longer stall is stored as 32767 ms instead of wrapping.
    if (duration > stats_.max_rec_callback_ms)
      stats_.max_rec_callback_ms =
          static_cast<int16_t>(std::min<int64_t>(duration, INT16_MAX));
  }
  return 0;
}

// The pull is one 10 ms block at the encoder rate, however many samples the device asks for. A
// request for 480 samples at 48 kHz pulls 160 at 16 kHz, which the conversion turns into 480.
int32_t AudioDeviceBuffer::RequestPlayoutData(size_t samples_per_channel) {
  const int64_t start = rtc::TimeMillis();
  play_callback_start_ = start;
  const size_t p = play_channels_;
  const size_t e = encoder_channels_;
  const size_t play_size = p * samples_per_channel;
  if (play_size != play_buffer_.size()) {
    ADM_LOG(LS_INFO, "RequestPlayoutData")
        << "Size of playout buffer: " << play_size;
  }
  GrowTo(&play_buffer_, play_size);

  const size_t encoder_block = encoder_sample_rate_ / 100;
  // The pulled block must always fit, whatever block size the device asks
  // for.
  size_t profile_size =
      8 * std::max<size_t>(encoder_sample_rate_ / 10000, samples_per_channel) *
      std::max(p, e);
  // For small requests the first formula falls short: 10 samples in mono at 16 kHz give 8 * 10 * 1
  // = 80, and this raises it to the 160 samples that the pull asks for.
  profile_size = std::max(profile_size, encoder_block * std::max<size_t>(e, 1));
  if (profile_size != profile_buffer_.size()) {
    GrowTo(&profile_buffer_, profile_size);
    GrowTo(&convert_buffer_, profile_size);
    ADM_LOG(LS_INFO, "RequestPlayoutData")
        << "Size of audioprofile buffer: " << profile_size;
    std::fill(profile_buffer_.begin(), profile_buffer_.end(), 0);
    std::fill(convert_buffer_.begin(), convert_buffer_.end(), 0);
  }

  if (!play_first_seen_) {
    play_first_seen_ = true;
    const int64_t cost = start - play_start_time_;
    queue_->PostTask(
        [this, cost] { EmitDeviceEvent(kPeriodFirstPlayoutFrame, 0, cost); });
    ADM_LOG(LS_INFO, "RequestPlayoutData")
        << ADM_TAG("first_frame") << ADM_TAG("adm_cost_time")
        << "First Playout Callback Since StartPlayout Cost Time(ms): " << cost;
  }

  size_t samples_out = 0;
  bool pulled = false;
  if (AudioTransport* transport = audio_transport_cb_) {
    int64_t elapsed_ms = -1;
    int64_t ntp_ms = -1;
    const int32_t res = transport->NeedMorePlayData(
        encoder_block, 2 * e, e, encoder_sample_rate_, profile_buffer_.data(),
        samples_out, &elapsed_ms, &ntp_ms);
    if (res != 0) {
      ADM_LOG(LS_ERROR, "RequestPlayoutData") << "NeedMorePlayData() failed";
    } else if (samples_out <= encoder_block) {
      // ConvertPlayout uses samples_out as its input length, so a count above the requested block
      // is treated like a failed pull.
      pulled = true;
    }
  }
  if (!pulled) {
    // No transport, a failed pull or a count beyond the block: play one
    // block of silence rather than stale or out-of-range samples.
    std::fill(profile_buffer_.begin(),
              profile_buffer_.begin() + encoder_block * e, 0);
    // Silence takes the normal conversion path at full length, so the device still gets its
    // samples and the result is not 0.
    samples_out = encoder_block;
  }

  const size_t written = ConvertPlayout(samples_out);
  const int16_t max_abs =
      play_size > 0 ? SplMaxAbsValue16(play_buffer_.data(), play_size) : 0;
  const int64_t duration = rtc::TimeMillis() - start;
  {
    rtc::CritScope lock(&lock_);
    stats_.play_callback_time_total_ms += static_cast<uint64_t>(duration);
    if (duration > stats_.max_play_callback_ms)
      stats_.max_play_callback_ms =
          static_cast<int16_t>(std::min<int64_t>(duration, INT16_MAX));
    stats_.play_callbacks += 1;
    stats_.play_samples += written;
    stats_.max_play_level = std::max(stats_.max_play_level, max_abs);
  }
  return static_cast<int32_t>(written);
}

// Mono to stereo resamples first and then duplicates, stereo to mono mixes first and then
// resamples, so in both cases the resampler handles a single channel. Equal counts go straight
// through. The silent paths return 0, although play_buffer_ then holds a full block of zeros.
size_t AudioDeviceBuffer::ConvertPlayout(size_t samples_out) {
  const size_t p = play_channels_;
  const size_t e = encoder_channels_;
  const int enc_rate = static_cast<int>(encoder_sample_rate_);
  const int play_rate = static_cast<int>(play_sample_rate_);
  int n = -1;
  if (e == 1 && p == 2) {
    resampler_.Configure(enc_rate, play_rate, 1);
    n = resampler_.Resample(profile_buffer_.data(), samples_out,
                            convert_buffer_.data(), convert_buffer_.size());
    if (n >= 0) {
      // Each mono sample fills two slots, so a buffer of 960 takes at most 480. The cap keeps the
      // writes inside if the resampler yields more.
      n = std::min<int>(n, static_cast<int>(play_buffer_.size() / 2));
      for (int i = 0; i < n; ++i) {
        play_buffer_[2 * i] = convert_buffer_[i];
        play_buffer_[2 * i + 1] = convert_buffer_[i];
      }
    }
  } else if (e == 2 && p == 1) {
    const size_t pairs = encoder_sample_rate_ / 100;
    for (size_t i = 0; i < pairs; ++i) {
      // The operands are added as int, so 32767 + 32767 does not overflow before it is halved. The
      // shift rounds down: -3 and 0 give -2.
      convert_buffer_[i] = static_cast<int16_t>(
          (profile_buffer_[2 * i] + profile_buffer_[2 * i + 1]) >> 1);
    }
    resampler_.Configure(enc_rate, play_rate, 1);
    n = resampler_.Resample(convert_buffer_.data(), samples_out,
                            play_buffer_.data(), play_buffer_.size());
  } else if (e == p && e > 0) {
    resampler_.Configure(enc_rate, play_rate, e);
    // Counts here cover all channels together: 160 stereo samples go in as 320, and the result is
    // divided by e to be per channel.
    n = resampler_.Resample(profile_buffer_.data(), e * samples_out,
                            play_buffer_.data(), play_buffer_.size());
    if (n >= 0)
      n /= static_cast<int>(e);
  } else {
    std::fill(play_buffer_.begin(), play_buffer_.end(), 0);
    // The counter is 0 at the first mismatch and 50 at the 51st, so calls 1, 51, 101 and so on
    // warn. The reset keeps it from growing without bound.
    if (channel_mismatch_count_ % 50 == 0) {
      ADM_LOG(LS_WARNING, "RequestPlayoutData")
          << "channel not match, play empty buffer, playchannel = " << p
          << ", encoder_channel = " << e;
      channel_mismatch_count_ = 0;
    }
    ++channel_mismatch_count_;
    return 0;
  }
  if (n < 0) {
    // The resampler refused the format: play silence.
    std::fill(play_buffer_.begin(), play_buffer_.end(), 0);
    return 0;
  }
  return static_cast<size_t>(n);
}

// audio_buffer must hold the whole playout buffer, 1920 bytes for 480 samples in stereo. The count
// comes from the buffer size, so a silent block for which RequestPlayoutData returned 0 still
// gives 480 here.
int32_t AudioDeviceBuffer::ReadPlayoutData(void* audio_buffer) {
  if (play_channels_ == 0)
    return 0;
  memcpy(audio_buffer, play_buffer_.data(),
         play_buffer_.size() * sizeof(int16_t));
  return static_cast<int32_t>(play_buffer_.size() / play_channels_);
}

void AudioDeviceBuffer::UpdateRecStats(int16_t max_abs,
                                       size_t samples_per_channel) {
  rtc::CritScope lock(&lock_);
  stats_.rec_callbacks += 1;
  stats_.rec_samples += samples_per_channel;
  stats_.max_rec_level = std::max(stats_.max_rec_level, max_abs);
}

// Clears the running and the last reported values together. LogStats subtracts unsigned counters,
// so zeroing stats_ alone would make the next difference wrap to a huge number.
void AudioDeviceBuffer::ResetRecStats() {
  rtc::CritScope lock(&lock_);
  stats_.rec_callbacks = stats_.rec_samples = 0;
  stats_.max_rec_level = 0;
  stats_.rec_callback_time_total_ms = 0;
  stats_.max_rec_callback_ms = 0;
  last_stats_.rec_callbacks = last_stats_.rec_samples = 0;
  last_stats_.max_rec_level = 0;
  last_stats_.rec_callback_time_total_ms = 0;
  last_stats_.max_rec_callback_ms = 0;
}

void AudioDeviceBuffer::ResetPlayStats() {
  rtc::CritScope lock(&lock_);
  stats_.play_callbacks = stats_.play_samples = 0;
  stats_.max_play_level = 0;
  stats_.play_callback_time_total_ms = 0;
  stats_.max_play_callback_ms = 0;
  last_stats_.play_callbacks = last_stats_.play_samples = 0;
  last_stats_.max_play_level = 0;
  last_stats_.play_callback_time_total_ms = 0;
  last_stats_.max_play_callback_ms = 0;
}

// Tasks run in order, so whatever was posted before this call has finished when it returns. It
// must not be called on the queue itself, where the wait would block the task that ends it.
void AudioDeviceBuffer::RunLogStatsForTesting(LogState state) {
  rtc::Event done(false, false);
  queue_->PostTask([this, state, &done] {
    LogStats(state);
    done.Set();
  });
  done.Wait(rtc::Event::kForever);
}

// A run checks that it belongs to the current chain, takes a snapshot, reports the difference from
// the previous one and posts its successor. A run that returns early posts nothing, which is how a
// chain ends.
void AudioDeviceBuffer::LogStats(LogState state) {
  const int64_t now = rtc::TimeMillis();
  if (state == LOG_STOP) {
    log_stats_ = false;
    return;
  }
  if (state == LOG_START) {
    num_stat_reports_ = 0;
    last_timer_task_time_ = now;
    log_stats_ = true;
  } else if (!log_stats_) {
    return;
  }
  const int64_t t = rtc::TimeDiff(now, last_timer_task_time_);
  // Runs of one chain are 5000 ms apart, so one that comes 3000 ms after the last is left over
  // from before a restart. A t of 0 passes, as it is what the LOG_START run itself has.
  if (t >= 1 && t <= kTimerIntervalMs - 1) {
    // A newer start began its own chain since this run was posted.
    ADM_LOG(LS_WARNING, "LogStats") << "LogStats Duplicated " << t;
    return;
  }
  last_timer_task_time_ = now;
  BufferStats stats;
  {
    rtc::CritScope lock(&lock_);
    // Totals keep running and are compared with last_stats_, while the peaks are cleared so that
    // each interval shows its own. Working on the copy keeps the logging below from holding up the
    // audio threads.
    stats = stats_;
    stats_.max_rec_level = 0;
    stats_.max_play_level = 0;
    stats_.max_rec_callback_ms = 0;
    stats_.max_play_callback_ms = 0;
  }
  ++num_stat_reports_;
  // The first run after a start only sets the time base, and t > 0 keeps an empty interval out of
  // the division.
  if (t > 0 && num_stat_reports_ >= 2) {
    const double seconds = t / 1000.0;
    const uint64_t rec_callbacks =
        stats.rec_callbacks - last_stats_.rec_callbacks;
    const uint32_t rec_samples =
        static_cast<uint32_t>(stats.rec_samples - last_stats_.rec_samples);
    const float rec_rate = static_cast<float>(rec_samples / seconds);
    const uint64_t rec_avg = rec_callbacks
                                 ? (stats.rec_callback_time_total_ms -
                                    last_stats_.rec_callback_time_total_ms) /
                                       rec_callbacks
                                 : 0;
    const int64_t rec_start = rec_callback_start_;
    const int16_t rec_since =
        rec_start ? static_cast<int16_t>(now - rec_start) : 0;
    const uint64_t play_callbacks =
        stats.play_callbacks - last_stats_.play_callbacks;
    const uint32_t play_samples =
        static_cast<uint32_t>(stats.play_samples - last_stats_.play_samples);
    const float play_rate = static_cast<float>(play_samples / seconds);
    const uint64_t play_avg = play_callbacks
                                  ? (stats.play_callback_time_total_ms -
                                     last_stats_.play_callback_time_total_ms) /
                                        play_callbacks
                                  : 0;
    const int64_t play_start = play_callback_start_;
    const int16_t play_since =
        play_start ? static_cast<int16_t>(now - play_start) : 0;
    ADM_LOG(LS_INFO, "LogStats")
        << "[REC : " << t << "msec, " << rec_sample_rate_ / 1000 << "kHz, "
        << rec_channels_ << "Ch] callbacks: " << rec_callbacks << ", "
        << "samples: " << rec_samples << ", "
        << "rate: " << static_cast<int>(rec_rate + 0.5) << ", "
        << "level: " << stats.max_rec_level << ", "
        << "avg callback time: " << rec_avg << ", "
        << "max callback time: " << stats.max_rec_callback_ms << ", "
        << "last callback time: " << rec_since;
    ADM_LOG(LS_INFO, "LogStats")
        << "[PLAY: " << t << "msec, " << play_sample_rate_ / 1000 << "kHz, "
        << play_channels_ << "Ch] callbacks: " << play_callbacks << ", "
        << "samples: " << play_samples << ", "
        << "rate: " << static_cast<int>(play_rate + 0.5) << ", "
        << "level: " << stats.max_play_level << ", "
        << "avg callback time: " << play_avg << ", "
        << "max callback time: " << stats.max_play_callback_ms << ", "
        << "last callback time: " << play_since;
    // The detector compares both snapshots, so last_stats_ is replaced only after this call.
    detector_->OnStates(stats, last_stats_, rec_sample_rate_, play_sample_rate_,
                        rec_channels_, rec_rate, play_rate, play_channels_);
    last_stats_ = stats;
  }
  if (!stats_timer_enabled_)
    return;
  // The time this run took is deducted, so a run of 20 ms waits 4980 ms and the interval does not
  // stretch.
  int64_t delay = now + kTimerIntervalMs - rtc::TimeMillis();
  // A run longer than the interval gives a negative delay, which the cast to uint32_t would turn
  // into a very long wait.
  if (delay < 0) {
    ADM_LOG(LS_ERROR, "LogStats") << "Invalid timer interval";
    delay = 1000;
  }
  queue_->PostDelayedTask([this] { LogStats(LOG_ACTIVE); },
                          static_cast<uint32_t>(delay));
}

void AudioDeviceBuffer::ConnectAudioDeviceAnomalySlot(
    AudioDeviceAnomalySlot* slot) {
  detector_->Connect(slot);
}

void AudioDeviceBuffer::DisconnectAudioDeviceAnomalySlot(
    AudioDeviceAnomalySlot* slot) {
  detector_->Disconnect(slot);
}

void AudioDeviceBuffer::ConfigAudioDeviceAnomalyThreshold(
    const AudioDeviceAnomalyThreshold& threshold) {
  detector_->Configure(threshold);
}

void AudioDeviceBuffer::EmitDeviceEvent(int period,
                                        int result,
                                        int64_t time_cost) {
  detector_->EmitDeviceEvent(period, result, time_cost);
}

}  // namespace webrtc
