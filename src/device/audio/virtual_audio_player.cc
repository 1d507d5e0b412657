#include "device/audio/virtual_audio_player.h"

#include "base/rtc_base/platform_thread.h"
#include "base/rtc_base/time_utils.h"
#include "base/system_wrappers/sleep.h"
#include "device/audio/audio_device_buffer.h"
#include "device/audio/audio_device_log.h"

namespace webrtc {

VirtualAudioPlayer::VirtualAudioPlayer(int sample_rate, int channels)
    : sample_rate_(sample_rate), channels_(static_cast<size_t>(channels)) {
  RTC_LOG(LS_INFO) << "VirtualAudioPlayer";
  ADM_LOG(LS_INFO, "VirtualAudioPlayer")
      << "sampleRate: " << sample_rate << ", channels: " << channels;
}

VirtualAudioPlayer::~VirtualAudioPlayer() {
  StopPlayout();
}

int32_t VirtualAudioPlayer::Init() {
  ADM_A_LOG(LS_INFO, "Init");
  rtc::CritScope lock(&lock_);
  initialized_ = true;
  return 0;
}

int32_t VirtualAudioPlayer::Terminate() {
  ADM_A_LOG(LS_INFO, "Terminate");
  bool initialized;
  {
    rtc::CritScope lock(&lock_);
    initialized = initialized_;
  }
  if (initialized) {
    StopPlayout();
    rtc::CritScope lock(&lock_);
    initialized_ = false;
  }
  return 0;
}

void VirtualAudioPlayer::AttachAudioBuffer(AudioDeviceBuffer* buffer) {
  rtc::CritScope lock(&lock_);
  buffer_ = buffer;
  buffer_->SetPlayoutSampleRate(static_cast<uint32_t>(sample_rate_));
  buffer_->SetPlayoutChannels(channels_);
  buffer_->SetVirtualPlayout(true);
}

int32_t VirtualAudioPlayer::InitPlayout() {
  ADM_A_LOG(LS_INFO, "InitPlayout");
  rtc::CritScope lock(&lock_);
  if (playing_)
    return -1;
  if (buffer_) {
    // The buffer's device side is fixed now; this sets its encoder format.
    buffer_->SetPlayoutSampleRate(static_cast<uint32_t>(sample_rate_));
    buffer_->SetPlayoutChannels(channels_);
    play_initialized_ = true;
  }
  return 0;
}

bool VirtualAudioPlayer::PlayoutIsInitialized() const {
  rtc::CritScope lock(&lock_);
  return play_initialized_;
}

int32_t VirtualAudioPlayer::StartPlayout() {
  ADM_A_LOG(LS_INFO, "StartPlayout");
  rtc::CritScope lock(&lock_);
  if (playing_)
    return 0;
  if (buffer_ == nullptr) {
    ADM_A_LOG(LS_ERROR, "StartPlayout") << "no audio buffer attached";
    return -1;
  }
  samples_per_10ms_ = static_cast<size_t>(sample_rate_ / 100);
  playing_ = true;
  pacer_.Reset();
  thread_ = std::make_unique<rtc::PlatformThread>(
      &VirtualAudioPlayer::PlayThreadFunc, this,
      "webrtc_mpu_audio_virtual_play_thread");
  thread_->Start();
  // May be refused; playout runs at normal priority then.
  thread_->SetPriority(rtc::kRealtimePriority);
  ADM_A_LOG(LS_INFO, "StartPlayout") << "Started virtual playout! ";
  return 0;
}

int32_t VirtualAudioPlayer::StopPlayout() {
  ADM_A_LOG(LS_INFO, "StopPlayout");
  std::unique_ptr<rtc::PlatformThread> thread;
  {
    rtc::CritScope lock(&lock_);
    play_initialized_ = false;
    playing_ = false;
    thread = std::move(thread_);
  }
  if (thread)
    thread->Stop();
  ADM_A_LOG(LS_INFO, "StopPlayout") << "Stopped virtual playout! ";
  return 0;
}

bool VirtualAudioPlayer::PlayThreadFunc(void* obj) {
  return static_cast<VirtualAudioPlayer*>(obj)->PlayThreadProcess();
}

bool VirtualAudioPlayer::PlayThreadProcess() {
  if (!playing_) {
    ADM_A_LOG(LS_WARNING, "PlayThreadProcess") << "not playing";
    return false;
  }
  const int64_t now = rtc::TimeMillis();
  {
    rtc::CritScope lock(&lock_);
    pacer_.BeginPass(now, "PlayThreadProcess", this);
    if (pacer_.Due(now)) {
      buffer_->RequestPlayoutData(samples_per_10ms_);
      const int catch_up = pacer_.TakeBlock(now);
      for (int i = 0; i < catch_up; ++i) {
        RTC_LOG(LS_VERBOSE) << "<A> [" << static_cast<const void*>(this)
                            << "] [Func:PlayThreadProcess] "
                            << "PlayThreadProcess: add left=" << pacer_.lag()
                            << ",times=" << catch_up - i
                            << ",index=" << pacer_.blocks_in_window();
        buffer_->RequestPlayoutData(samples_per_10ms_);
        pacer_.CountCatchUpBlock();
      }
      pacer_.EndBlocks(now);
    }
  }
  const int64_t taken = rtc::TimeMillis() - now;
  if (taken <= 9)
    SleepMs(static_cast<int>(10 - taken));
  return true;
}

}  // namespace webrtc
