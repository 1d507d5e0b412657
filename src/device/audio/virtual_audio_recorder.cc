#include "device/audio/virtual_audio_recorder.h"

#include "base/rtc_base/platform_thread.h"
#include "base/rtc_base/time_utils.h"
#include "base/system_wrappers/sleep.h"
#include "device/audio/audio_device_buffer.h"
#include "device/audio/audio_device_log.h"

namespace webrtc {

VirtualAudioRecorder::VirtualAudioRecorder(int sample_rate, int channels)
    : sample_rate_(sample_rate), channels_(static_cast<size_t>(channels)) {
  ADM_LOG(LS_INFO, "VirtualAudioRecorder")
      << "sampleRate: " << sample_rate << ", channels: " << channels;
}

VirtualAudioRecorder::~VirtualAudioRecorder() {
  StopRecording();
}

int32_t VirtualAudioRecorder::Init() {
  ADM_A_LOG(LS_INFO, "Init");
  rtc::CritScope lock(&lock_);
  initialized_ = true;
  return 0;
}

int32_t VirtualAudioRecorder::Terminate() {
  ADM_A_LOG(LS_INFO, "Terminate");
  bool initialized;
  {
    rtc::CritScope lock(&lock_);
    initialized = initialized_;
  }
  if (initialized) {
    StopRecording();
    rtc::CritScope lock(&lock_);
    initialized_ = false;
  }
  return 0;
}

void VirtualAudioRecorder::AttachAudioBuffer(AudioDeviceBuffer* buffer) {
  rtc::CritScope lock(&lock_);
  buffer_ = buffer;
  buffer_->SetRecordingSampleRate(static_cast<uint32_t>(sample_rate_));
  buffer_->SetRecordingChannels(channels_);
  buffer_->SetVirtualRecording(true);
}

int32_t VirtualAudioRecorder::InitRecording() {
  ADM_A_LOG(LS_INFO, "InitRecording");
  rtc::CritScope lock(&lock_);
  if (recording_)
    return -1;
  samples_per_10ms_ = static_cast<size_t>(sample_rate_ / 100);
  if (buffer_) {
    buffer_->SetRecordingSampleRate(static_cast<uint32_t>(sample_rate_));
    buffer_->SetRecordingChannels(channels_);
    rec_initialized_ = true;
  }
  return 0;
}

bool VirtualAudioRecorder::RecordingIsInitialized() const {
  rtc::CritScope lock(&lock_);
  return rec_initialized_;
}

int32_t VirtualAudioRecorder::StartRecording() {
  ADM_A_LOG(LS_INFO, "StartRecording");
  rtc::CritScope lock(&lock_);
  if (recording_)
    return 0;
  if (buffer_ == nullptr) {
    ADM_A_LOG(LS_ERROR, "StartRecording") << "no audio buffer attached";
    return -1;
  }
  samples_per_10ms_ = static_cast<size_t>(sample_rate_ / 100);
  recording_ = true;
  if (silence_.empty())
    silence_.assign(samples_per_10ms_ * channels_, 0);
  pacer_.Reset();
  thread_ = std::make_unique<rtc::PlatformThread>(
      &VirtualAudioRecorder::RecThreadFunc, this,
      "webrtc_audio_virtual_capture_thread");
  thread_->Start();
  // May be refused; recording runs at normal priority then.
  thread_->SetPriority(rtc::kRealtimePriority);
  ADM_A_LOG(LS_INFO, "StartRecording") << "Started virtual recording!";
  return 0;
}

int32_t VirtualAudioRecorder::StopRecording() {
  ADM_A_LOG(LS_INFO, "StopRecording");
  std::unique_ptr<rtc::PlatformThread> thread;
  {
    rtc::CritScope lock(&lock_);
    rec_initialized_ = false;
    recording_ = false;
    thread = std::move(thread_);
  }
  if (thread)
    thread->Stop();
  {
    rtc::CritScope lock(&lock_);
    silence_.clear();
    silence_.shrink_to_fit();
  }
  ADM_A_LOG(LS_INFO, "StopRecording") << "Stopped virtual recording!";
  return 0;
}

bool VirtualAudioRecorder::RecThreadFunc(void* obj) {
  return static_cast<VirtualAudioRecorder*>(obj)->RecThreadProcess();
}

bool VirtualAudioRecorder::RecThreadProcess() {
  if (!recording_) {
    ADM_A_LOG(LS_WARNING, "RecThreadProcess") << "not recording";
    return false;
  }
  const int64_t now = rtc::TimeMillis();
  {
    rtc::CritScope lock(&lock_);
    pacer_.BeginPass(now, "RecThreadProcess", this);
    if (pacer_.Due(now)) {
      const int catch_up = pacer_.TakeBlock(now);
      for (int i = 0; i <= catch_up; ++i) {
        if (i > 0) {
          RTC_LOG(LS_VERBOSE) << "<A> [" << static_cast<const void*>(this)
                              << "] [Func:RecThreadProcess] "
                              << "RecThreadProcess: add left=" << pacer_.lag()
                              << ",times=" << catch_up - i + 1
                              << ",index=" << pacer_.blocks_in_window();
          pacer_.CountCatchUpBlock();
        }
        buffer_->SetRecordedBuffer(silence_.data(), samples_per_10ms_);
        // The transport may take its time; a stop must not wait behind it.
        lock_.Leave();
        buffer_->DeliverRecordedData();
        lock_.Enter();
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
