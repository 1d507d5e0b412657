#include "plugins/audio_process_plugin2.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "apm/audio_processing/common/ring_buffer.h"
#include "base/audio/cubic_resampler.h"
#include "base/rtc_base/location.h"
#include "base/rtc_base/time_utils.h"
#include "core/audio_frame.h"
#include "core/consume_report.h"
#include "core/duv_frame.h"
#include "core/duv_log.h"
#include "core/event_msg.h"
#include "core/micro_core.h"
#include "core/task_base_dispatcher.h"
#include "plugins/audio_capture_source.h"
#include "plugins/audio_process_mixer.h"

namespace avcore {

namespace {

constexpr char kAudioProcessPlugin2Tag[] = "AudioProcess2";
constexpr int kRingFactor = 8;
constexpr int kResampleBufferSamples = 7680;

int Peak(const int16_t* s, size_t n) {
  int peak = 0;
  for (size_t i = 0; i < n; ++i)
    peak = std::max(peak, std::abs(static_cast<int>(s[i])));
  return std::min(peak, 32767);
}

}  // namespace

std::shared_ptr<AudioProcessPlugin2> AudioProcessPlugin2::Make(
    MicroCoreHandler* core,
    int id) {
  return std::make_shared<AudioProcessPlugin2>(core, id);
}

AudioProcessPlugin2::AudioProcessPlugin2(MicroCoreHandler* core,
                                         int id,
                                         bool run_looper)
    : PluginInterface(core,
                      id,
                      "AudioProcess2",
                      "ap2",
                      nullptr,
                      SerialTaskQueue::kModeOwnThread),
      run_looper_(run_looper) {}

AudioProcessPlugin2::~AudioProcessPlugin2() {
  if (looper_ && GetTaskQueue())
    GetTaskQueue()->RemoveLooperTask(looper_);
  GetTaskQueue()->Stop();
  for (auto& [ssrc, source] : sources_) {
    if (mixer_)
      mixer_->RemoveSource(source.get());
  }
  sources_.clear();
  mixer_.reset();
  std::lock_guard<std::mutex> lock(playout_mutex_);
  if (local_ring_)
    RingBuf_Free(local_ring_);
}

int AudioProcessPlugin2::DataProcess(std::shared_ptr<PluginData> data,
                                     std::shared_ptr<PluginLinkInfo>) {
  ConsumeReport report(GetTaskQueue()->monitor(),
                       data ? data->type() : kPluginDataRawAudio);
  if (!created_ || !data) {
    DUV_LOGE(kAudioProcessPlugin2Tag, "audio process null");
    return -1;
  }
  auto* frame = data->type() == kPluginDataRawAudio
                    ? dynamic_cast<duv::DUVAudioFrame*>(data.get())
                    : nullptr;
  if (!frame || !frame->frame)
    return -1;
  const int ret = RouteToSource(*frame->frame);
  if (ret == 0)
    report.set_state(kConsumeHandedOn);
  return ret;
}

int AudioProcessPlugin2::MsgProcess(std::shared_ptr<PluginMsg>) {
  return 0;
}

int AudioProcessPlugin2::LinkAsSource(std::shared_ptr<PluginLinkInfo> link) {
  DUV_LOGI(kAudioProcessPlugin2Tag, "plugin a link process");
  std::lock_guard<std::mutex> lock(link_mutex_);
  link_ = std::move(link);
  links_changed_.store(true);
  return 0;
}

int AudioProcessPlugin2::UnlinkAsSource(std::shared_ptr<PluginLinkInfo>) {
  DUV_LOGI(kAudioProcessPlugin2Tag, "plugin a unlink process");
  std::lock_guard<std::mutex> lock(link_mutex_);
  link_.reset();
  links_changed_.store(true);
  return 0;
}

int AudioProcessPlugin2::LinkAsDestination(std::shared_ptr<PluginLinkInfo>) {
  return 0;
}

int AudioProcessPlugin2::UnlinkAsDestination(std::shared_ptr<PluginLinkInfo>) {
  return 0;
}

void AudioProcessPlugin2::StartLooper() {
  if (!run_looper_)
    return;
  // A second Create must not leave the earlier looper running beside the
  // new one: that would double the mix steps.
  if (looper_) {
    GetTaskQueue()->RemoveLooperTask(looper_);
    looper_.reset();
  }
  std::weak_ptr<PluginInterface> weak = weak_from_this();
  looper_ = GetTaskQueue()->StartLooperTask(kLoopMs, [weak] {
    if (auto self = weak.lock())
      static_cast<AudioProcessPlugin2*>(self.get())->LooperRun();
  });
}

int AudioProcessPlugin2::Create(int sample_rate, int channels) {
  GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] {
    if (created_)
      return;
    StartLooper();
    mixer_ =
        std::make_shared<audio_process::AudioMixerImpl>(sample_rate, channels);
    primary_ = nullptr;
    mix_rate_ = sample_rate;
    mix_channels_ = channels;
    mix_samples_per_channel_ = sample_rate / 100;
    mix_block_bytes_ = channels * (sample_rate / 100) * 2;
    local_ring_unit_ = channels * 2048;
    out_rate_ = sample_rate;
    out_channels_ = channels;
    bytes_per_second_ = sample_rate * channels * 2;
    sent_bytes_ = 0;
    start_time_us_ = 0;
    last_stamp_us_ = 0;
    last_block_time_us_.reset();
    clock_base_ms_ = rtc::TimeMicros() / 1000;
    clock_ticks_ = 0;
    lost_unreported_ = 0;
    lost_unreported_us_ = 0;
    lost_at_last_run_ = 0;
    lost_blocks_total_.store(0);
    created_ = true;
  });
  return 0;
}

int AudioProcessPlugin2::Destroy() {
  GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] {
    ReportLost();
    created_ = false;
    for (auto& [ssrc, source] : sources_) {
      if (mixer_)
        mixer_->RemoveSource(source.get());
    }
    sources_.clear();
    primary_ = nullptr;
    mixer_.reset();
    std::lock_guard<std::mutex> lock(playout_mutex_);
    if (local_ring_) {
      RingBuf_Free(local_ring_);
      local_ring_ = nullptr;
    }
  });
  return 0;
}

void AudioProcessPlugin2::EnsureLocalRingLocked() {
  if (!local_ring_ && local_ring_unit_ > 0)
    local_ring_ = RingBuf_Create(static_cast<size_t>(local_ring_unit_) * 10, 1);
}

int AudioProcessPlugin2::AddAudioSource(int type, int scene) {
  int result = kNotCreated;
  GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] {
    if (!created_)
      return;
    const int ssrc = ++last_ssrc_;
    // The microphone and the application push blocks on threads of their
    // own: this queue held up for longer than the ring holds (a loaded
    // machine, a slow first block of the front end) loses the blocks
    // pushed meanwhile, and a loss under the pacing limit moves all later
    // sound against the picture. Both hold a second at the mix rate.
    const int one_second = std::max(kRingFactor, mix_rate_ / 1024 + 1);
    std::unique_ptr<audio_process::DefaultAudioSource> source;
    if (type == audio_process::kSourceCapture) {
      source = std::make_unique<audio_process::AudioCaptureSource>(
          ssrc, mix_rate_, mix_channels_, scene, one_second);
    } else {
      source = std::make_unique<audio_process::DefaultAudioSource>(
          type, ssrc, mix_rate_, mix_channels_,
          type == audio_process::kSourceExternal ? one_second : kRingFactor);
    }
    if (!primary_ || type == audio_process::kSourceCapture)
      primary_ = source.get();
    mixer_->AddSource(source.get());
    if (type == audio_process::kSourceBackgroundMusic) {
      {
        std::lock_guard<std::mutex> lock(playout_mutex_);
        EnsureLocalRingLocked();
      }
      source->SetCallback(this);
    }
    sources_[ssrc] = std::move(source);
    DUV_LOGI(kAudioProcessPlugin2Tag,
             "add source ssrc:%d, samplerate:%d, channel:%d type:%d scene:%d",
             ssrc, mix_rate_, mix_channels_, type, scene);
    result = ssrc;
  });
  return result;
}

bool AudioProcessPlugin2::RemoveAudioSource(int ssrc) {
  bool result = false;
  GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] {
    if (!created_)
      return;
    auto it = sources_.find(ssrc);
    if (it == sources_.end())
      return;
    auto* source = it->second.get();
    if (source->type() == audio_process::kSourceBackgroundMusic)
      source->SetCallback(nullptr);
    mixer_->RemoveSource(source);
    auto next = std::next(it);
    if (primary_ == source)
      primary_ = next != sources_.end() ? next->second.get() : nullptr;
    sources_.erase(it);
    DUV_LOGI(kAudioProcessPlugin2Tag, "remove source ssrc:%d", ssrc);
    result = true;
  });
  return result;
}

void AudioProcessPlugin2::SetPaused(int ssrc, bool paused) {
  GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] {
    auto it = sources_.find(ssrc);
    if (created_ && it != sources_.end())
      it->second->SetPaused(paused);
  });
}

void AudioProcessPlugin2::SetMute(int ssrc, bool mute) {
  GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] {
    auto it = sources_.find(ssrc);
    if (created_ && it != sources_.end())
      it->second->SetMute(mute);
  });
}

void AudioProcessPlugin2::SetMute(bool mute) {
  GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] {
    for (auto& [ssrc, source] : sources_)
      source->SetMute(mute);
  });
}

void AudioProcessPlugin2::SetVolume(int ssrc, int volume) {
  if (volume < 0)
    return;
  GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] {
    auto it = sources_.find(ssrc);
    if (created_ && it != sources_.end())
      it->second->SetVolume(volume);
  });
}

void AudioProcessPlugin2::SetHeadSetOn(bool on) {
  GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] {
    headset_on_ = on;
    DUV_LOGI(kAudioProcessPlugin2Tag, "SetHeadSetOn %d", on ? 1 : 0);
    if (created_ && !on)
      ear_back_ = false;
  });
}

void AudioProcessPlugin2::SetEarBackOn(bool on) {
  GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] {
    if (!created_)
      return;
    ear_back_ = on && headset_on_;
    if (ear_back_) {
      std::lock_guard<std::mutex> lock(playout_mutex_);
      EnsureLocalRingLocked();
    }
    DUV_LOGI(kAudioProcessPlugin2Tag, "SetEarBackOn %d, real %d, HeadSetOn %d",
             on ? 1 : 0, ear_back_ ? 1 : 0, headset_on_ ? 1 : 0);
  });
}

void AudioProcessPlugin2::SetDenoise(bool on) {
  GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] {
    if (!created_)
      return;
    for (auto& [ssrc, source] : sources_)
      source->SetDenoise(on);
  });
}

int AudioProcessPlugin2::SetVoiceChangerPreMode(int mode) {
  int result = -1;
  GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] {
    if (!created_)
      return;
    result = 0;
    for (auto& [ssrc, source] : sources_) {
      if (source->type() == audio_process::kSourceCapture) {
        result = source->SetVoiceChangerPreMode(mode);
        break;
      }
    }
  });
  return result;
}

int AudioProcessPlugin2::SetVoiceReverbPreMode(int mode) {
  int result = -1;
  GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] {
    if (!created_)
      return;
    result = 0;
    for (auto& [ssrc, source] : sources_) {
      if (source->type() == audio_process::kSourceCapture) {
        result = source->SetVoiceReverbPreMode(mode);
        break;
      }
    }
  });
  return result;
}

void AudioProcessPlugin2::ChangeOutAudioFormat(int sample_rate, int channels) {
  GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] {
    if (!created_)
      return;
    out_rate_ = sample_rate;
    out_channels_ = channels;
    out_samples_per_channel_ = sample_rate / 100;
    out_block_bytes_ = channels * (sample_rate / 100) * 2;
  });
}

bool AudioProcessPlugin2::IsDenoiseOn() {
  bool on = false;
  GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] {
    for (auto& [ssrc, source] : sources_)
      on = on || source->IsDenoiseOn();
  });
  return on;
}

int AudioProcessPlugin2::RouteToSource(const avbase::AudioFrame& frame) {
  auto it = sources_.find(frame.source_id);
  if (it == sources_.end() || !frame.data())
    return -1;
  const int put =
      it->second->PutData(reinterpret_cast<const int16_t*>(frame.data()),
                          static_cast<int>(frame.data_size), frame.sample_rate,
                          frame.channels, frame.time1);
  if (put == audio_process::DefaultAudioSource::kNoRoom)
    CountLost(frame.data_size / 2, frame.sample_rate, frame.channels);
  return 0;
}

int AudioProcessPlugin2::RecordedDataIsAvailable(
    std::shared_ptr<duv::DUVAudioFrame> frame) {
  int result = -1;
  GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] {
    if (!created_ || !frame || !frame->frame || !frame->frame->data()) {
      DUV_LOGE(kAudioProcessPlugin2Tag, "audio process null");
      return;
    }
    const auto& f = *frame->frame;
    capture_peak_.store(
        Peak(reinterpret_cast<const int16_t*>(f.data()), f.data_size / 2));
    result = RouteToSource(f);
  });
  return result;
}

int AudioProcessPlugin2::NeedMorePlayData(int channels,
                                          int sample_rate,
                                          void* buffer,
                                          int bytes) {
  if (!buffer || bytes <= 0)
    return 0;
  // Served here, on the device's thread, under the playout lock: a trip
  // through the queue woke the mixing thread and held the device's thread
  // for every 10 ms block, and left it waiting behind a long mix.
  std::lock_guard<std::mutex> lock(playout_mutex_);
  if (playout_channels_ != channels || playout_rate_ != sample_rate) {
    prev_playout_channels_ = playout_channels_;
    prev_playout_rate_ = playout_rate_;
    playout_channels_ = channels;
    playout_rate_ = sample_rate;
  }
  if (local_ring_ &&
      RingBuf_AvailableRead(local_ring_) >= static_cast<size_t>(bytes)) {
    void* ptr = nullptr;
    const size_t got = RingBuf_Read(local_ring_, &ptr, buffer, bytes);
    if (ptr && ptr != buffer)
      std::memcpy(buffer, ptr, got);
  } else {
    std::memset(buffer, 0, bytes);
  }
  return bytes;
}

void AudioProcessPlugin2::SetCaptureInterrupted(bool interrupted) {
  interrupted_a_.store(interrupted);
  DUV_LOGW(kAudioProcessPlugin2Tag, "audio capture interrupt %d",
           interrupted ? 1 : 0);
}

void AudioProcessPlugin2::SetAuxInterrupted(bool interrupted) {
  interrupted_b_.store(interrupted);
  DUV_LOGW(kAudioProcessPlugin2Tag, "audio capture interrupt %d",
           interrupted ? 1 : 0);
}

void AudioProcessPlugin2::OnSourceFrame(int, const webrtc::PcmFrame& frame) {
  if (!created_ || ear_back_)
    return;
  static const int16_t kZeros[webrtc::AudioFrame::kMaxDataSizeSamples] = {};
  WritePlayout(frame.muted_ ? kZeros : frame.data_,
               static_cast<int>(frame.samples_per_channel_),
               frame.sample_rate_hz_, static_cast<int>(frame.num_channels_));
}

void AudioProcessPlugin2::WritePlayout(const int16_t* samples,
                                       int samples_per_channel,
                                       int rate,
                                       int channels) {
  std::lock_guard<std::mutex> lock(playout_mutex_);
  // Nothing goes to the playout side before the device has asked once.
  if (playout_rate_ == 0)
    return;
  EnsureLocalRingLocked();
  if (!local_ring_)
    return;
  const int16_t* data = samples;
  int count = samples_per_channel * channels;
  if (rate != playout_rate_ || channels != playout_channels_) {
    const bool reuse = playout_resampler_ &&
                       playout_resampler_channels_ == channels &&
                       playout_resampler_rate_ == rate &&
                       prev_playout_rate_ == playout_rate_ &&
                       prev_playout_channels_ == playout_channels_;
    if (!reuse) {
      resample_buffer_.assign(kResampleBufferSamples, 0);
      playout_resampler_ = std::make_unique<audio_process::CubicResampler>(
          rate, playout_rate_, channels);
      playout_resampler_channels_ = channels;
      playout_resampler_rate_ = rate;
      prev_playout_rate_ = playout_rate_;
      prev_playout_channels_ = playout_channels_;
      DUV_LOGI(kAudioProcessPlugin2Tag,
               "audio  frame resample: playout output frame to sample form %d "
               "to %d, channel from %d to %d",
               rate, playout_rate_, channels, playout_channels_);
    }
    int out = 0;
    if (playout_resampler_->Resample(samples, count, resample_buffer_.data(),
                                     static_cast<int>(resample_buffer_.size()),
                                     playout_channels_, &out) == 0) {
      data = resample_buffer_.data();
      count = out;
    }
  }
  // What does not fit is dropped, in whole samples.
  const size_t room = RingBuf_AvailableWrite(local_ring_) & ~size_t{1};
  const size_t bytes = std::min(room, static_cast<size_t>(count) * 2);
  RingBuf_Write(local_ring_, data, bytes);
}

void AudioProcessPlugin2::RunLooperForTesting() {
  GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] { LooperRun(); });
}

int64_t AudioProcessPlugin2::SentBytesForTesting() {
  int64_t v = 0;
  GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] { v = sent_bytes_; });
  return v;
}

bool AudioProcessPlugin2::EarBackForTesting() {
  bool v = false;
  GetTaskQueue()->InvokeInternal(RTC_FROM_HERE, [&] { v = ear_back_; });
  return v;
}

int AudioProcessPlugin2::PrimarySourceForTesting() {
  int v = -1;
  GetTaskQueue()->InvokeInternal(
      RTC_FROM_HERE, [&] { v = primary_ ? primary_->SourceId() : -1; });
  return v;
}

void AudioProcessPlugin2::CountLost(int64_t samples, int rate, int channels) {
  lost_blocks_total_.fetch_add(1);
  ++lost_unreported_;
  if (rate > 0 && channels > 0)
    lost_unreported_us_ += samples / channels * 1000000 / rate;
}

// Once per run of losses, not per block: a stall loses many at once.
void AudioProcessPlugin2::ReportLost() {
  const int64_t blocks = lost_unreported_;
  const int64_t lost_ms = lost_unreported_us_ / 1000;
  lost_unreported_ = 0;
  lost_unreported_us_ = 0;
  lost_at_last_run_ = 0;
  if (blocks == 0)
    return;
  DUV_LOGW(kAudioProcessPlugin2Tag, "lost %lld audio blocks, %lld ms",
           static_cast<long long>(blocks), static_cast<long long>(lost_ms));
  if (core()) {
    core()->NotifyMsg(std::make_shared<ExEventMsg>(
        kEventMediaDropped, 0, 0,
        static_cast<int32_t>(std::min<int64_t>(blocks, INT32_MAX)), 0, 0,
        lost_ms, std::string(), std::string()));
  }
}

void AudioProcessPlugin2::LooperRun() {
  looper_runs_.fetch_add(1);
  MixRun();
  // A run of losses has ended when nothing more was lost since the last
  // looper run.
  if (lost_unreported_ > 0 && (lost_unreported_ == lost_at_last_run_ ||
                               lost_unreported_us_ >= kLostReportUs)) {
    ReportLost();
  }
  lost_at_last_run_ = lost_unreported_;
}

void AudioProcessPlugin2::MixRun() {
  if (!created_ || !primary_)
    return;
  if (links_changed_.exchange(false)) {
    std::lock_guard<std::mutex> lock(link_mutex_);
    active_link_ = link_;
  }
  const int64_t now_ms = rtc::TimeMicros() / 1000;
  if (interrupted_a_.load() || interrupted_b_.load()) {
    const int64_t expected = (now_ms - clock_base_ms_) / kLoopMs;
    const int64_t missing = expected - clock_ticks_;
    if (missing > 0) {
      for (int64_t i = 0; i < missing && created_ && primary_; ++i) {
        MixStep();
        ++clock_ticks_;
      }
      if (missing > 10)
        DUV_LOGW(kAudioProcessPlugin2Tag, "compensat_frame is bigger, %d",
                 static_cast<int>(missing));
    }
    clock_tick_ms_ = now_ms;
    resumed_from_clock_ = true;
    return;
  }
  if (resumed_from_clock_) {
    const int64_t elapsed = now_ms - clock_tick_ms_;
    if (elapsed >= kLoopMs) {
      for (int64_t i = 0; i < elapsed / kLoopMs; ++i)
        MixStep();
    }
    resumed_from_clock_ = false;
  }
  clock_base_ms_ = now_ms;
  clock_ticks_ = 0;
  for (int i = 0;
       i < kMaxSourceStepsPerRun && primary_ && primary_->HasMoreThanOneBlock();
       ++i) {
    MixStep();
  }
}

void AudioProcessPlugin2::MixStep() {
  const int64_t now = rtc::TimeMicros();
  // Stamped on the wall clock like the capture devices' frames; pacing
  // below stays on the monotonic clock. The stamp is the capture time of
  // the primary source's block that goes into this mix, as a camera frame
  // carries its capture time (a block waits a buffer or more in the device
  // and here before it is mixed); the time of the mix when that is not
  // known. Never earlier than the frame before: a source whose capture
  // times start after mixing by the clock would turn time back by the
  // buffered amount. A step back of a second or more is the wall clock
  // being set and is followed.
  const std::optional<int64_t> captured =
      primary_ ? primary_->NextBlockTime() : std::nullopt;
  int64_t stamp = captured ? *captured : rtc::TimeUTCMicros();
  if (stamp < last_stamp_us_ && last_stamp_us_ - stamp < kClockStepUs)
    stamp = last_stamp_us_;
  last_stamp_us_ = stamp;
  // Blocks with capture times tell a gap in the audio by a jump in those
  // times; audio that only comes late (its pushing thread or this one held
  // up, a burst after) has none, however far mixing fell behind the clock.
  // Silence for it would move it, and all after it, behind its time.
  std::optional<int64_t> timed_gap_us;
  if (captured && last_block_time_us_) {
    timed_gap_us = *captured - *last_block_time_us_ -
                   int64_t{mix_samples_per_channel_} * 1000000 / mix_rate_;
  }
  last_block_time_us_ = captured;
  auto frame = avbase::AudioFrame::Create(mix_block_bytes_, 1, mix_channels_,
                                          mix_rate_, mix_samples_per_channel_,
                                          -1, stamp, stamp, stamp);
  mixer_->MixInto(frame->data());
  if (start_time_us_ == 0) {
    start_time_us_ = now;
    // Sound captured before the first mix and waiting for it is a backlog
    // to catch up on, not a lead over the clock: dropping it would lose
    // the start of the sound. Counted from the oldest waiting block's
    // capture time when the source has one (the ring holds a second; an
    // older time is a clock that was set, not a backlog).
    start_backlog_ms_ = 0;
    if (captured) {
      const int64_t age_us = rtc::TimeUTCMicros() - *captured;
      if (age_us > 0 && age_us < 2 * kClockStepUs)
        start_backlog_ms_ = age_us / 1000;
    }
  }
  const int64_t sent_ms = sent_bytes_ * 1000 / bytes_per_second_;
  const int64_t elapsed_ms = (now - start_time_us_) / 1000;
  if (sent_ms - elapsed_ms - start_backlog_ms_ >= kPacingLimitMs) {
    DUV_LOGW(kAudioProcessPlugin2Tag, "over send audio %d",
             static_cast<int>(sent_ms - elapsed_ms));
    CountLost(mix_block_bytes_ / 2, mix_rate_, mix_channels_);
    return;
  }
  // Whole sample frames only: a partial one would shift every later
  // sample (and swap stereo channels) downstream.
  const int64_t frame_bytes = 2 * mix_channels_;
  if (timed_gap_us && *timed_gap_us >= kPacingLimitMs * 1000) {
    // The gap goes before the block, no longer than the clock has run
    // past what was sent (a jump in the times alone is no gap).
    int64_t missing =
        std::min(*timed_gap_us * bytes_per_second_ / 1000000,
                 elapsed_ms * bytes_per_second_ / 1000 - sent_bytes_);
    missing -= missing % frame_bytes;
    SendSilence(missing, stamp - *timed_gap_us);
  }
  if (ear_back_) {
    WritePlayout(reinterpret_cast<const int16_t*>(frame->data()),
                 mix_samples_per_channel_, mix_rate_, mix_channels_);
  }
  if (active_link_)
    SendOutput(frame);
  sent_bytes_ += mix_block_bytes_;
  if (timed_gap_us)
    return;
  // Without times the clock tells the gap. Audio waiting in the primary
  // source came in time and is only mixed late: it fills its own part.
  const int64_t waiting =
      primary_ ? static_cast<int64_t>(primary_->buffered_samples()) * 2 : 0;
  if (elapsed_ms - (sent_bytes_ + waiting) * 1000 / bytes_per_second_ >=
      kPacingLimitMs) {
    int64_t missing =
        elapsed_ms * bytes_per_second_ / 1000 - sent_bytes_ - waiting;
    missing -= missing % frame_bytes;
    SendSilence(missing, stamp);
  }
}

void AudioProcessPlugin2::SendSilence(int64_t missing, int64_t now_us) {
  while (missing > 0) {
    const int64_t bytes = std::min<int64_t>(mix_block_bytes_, missing);
    auto frame = avbase::AudioFrame::Create(
        static_cast<uint32_t>(bytes), 1, mix_channels_, mix_rate_,
        static_cast<int>(bytes / (2 * mix_channels_)), -1, now_us, now_us,
        now_us);
    std::memset(frame->data(), 0, bytes);
    if (active_link_)
      SendOutput(frame);
    sent_bytes_ += bytes;
    missing -= bytes;
  }
}

void AudioProcessPlugin2::SendOutput(
    const std::shared_ptr<avbase::AudioFrame>& frame) {
  output_peak_.store(Peak(reinterpret_cast<const int16_t*>(frame->data()),
                          frame->data_size / 2));
  std::shared_ptr<avbase::AudioFrame> out = frame;
  if (frame->sample_rate != out_rate_ || frame->channels != out_channels_) {
    if (frame->sample_rate != out_resampler_rate_ ||
        frame->channels != out_resampler_channels_ || !out_resampler_) {
      out_resampler_ = std::make_unique<audio_process::CubicResampler>(
          frame->sample_rate, out_rate_, frame->channels);
      out_resampler_rate_ = frame->sample_rate;
      out_resampler_channels_ = frame->channels;
      DUV_LOGI(kAudioProcessPlugin2Tag,
               "audio frame resample: record output frame to sample form %d "
               "to %d, channel from %d to %d",
               frame->sample_rate, out_rate_, frame->channels, out_channels_);
    }
    const int block_bytes = out_block_bytes_ > 0
                                ? out_block_bytes_
                                : out_channels_ * (out_rate_ / 100) * 2;
    out = avbase::AudioFrame::Create(block_bytes, 1, out_channels_, out_rate_,
                                     out_rate_ / 100, -1, frame->time1,
                                     frame->time1, frame->time1);
    std::memset(out->data(), 0, block_bytes);
    int count = 0;
    out_resampler_->Resample(reinterpret_cast<const int16_t*>(frame->data()),
                             static_cast<int>(frame->data_size / 2),
                             reinterpret_cast<int16_t*>(out->data()),
                             block_bytes / 2, out_channels_, &count);
    if (count > 0 && count * 2 < block_bytes) {
      // A short silence chunk converts to fewer samples: send what it made.
      out->data_size = static_cast<uint32_t>(count * 2);
      out->samples = count / out_channels_;
    }
  }
  auto item = std::make_shared<duv::DUVAudioFrame>(out);
  item->source_id = id();
  // The encoder's queue refuses data when it is full: that sound is lost.
  if (active_link_->SendData(item) != 0)
    CountLost(out->data_size / 2, out->sample_rate, out->channels);
}

}  // namespace avcore
