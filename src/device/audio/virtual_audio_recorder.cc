/*
 * Feeds blocks of zeros into the device buffer as if a microphone had recorded them. The base
 * class runs the pacing thread; the silent block is allocated when a run starts and freed once its
 * thread has ended.
 */
#include "device/audio/virtual_audio_recorder.h"

#include "device/audio/audio_device_buffer.h"
#include "device/audio/audio_device_log.h"

namespace webrtc {

namespace {

constexpr VirtualAudioStream::Names kRecordingNames = {
    "InitRecording",
    "StartRecording",
    "StopRecording",
    "RecThreadProcess",
    "not recording",
    "webrtc_audio_virtual_capture_thread",
    "Started virtual recording!",
    "Stopped virtual recording!",
};

}  // namespace

VirtualAudioRecorder::VirtualAudioRecorder(int sample_rate, int channels)
    : VirtualAudioStream(sample_rate, channels, kRecordingNames) {
  ADM_LOG(LS_INFO, "VirtualAudioRecorder")
      << "sampleRate: " << sample_rate << ", channels: " << channels;
}

VirtualAudioRecorder::~VirtualAudioRecorder() {
  // Before the members the device thread uses go.
  StopStream();
}

void VirtualAudioRecorder::SetBufferFormat() {
  buffer_->SetRecordingSampleRate(static_cast<uint32_t>(sample_rate()));
  buffer_->SetRecordingChannels(channels());
}

void VirtualAudioRecorder::MarkBufferVirtual() {
  buffer_->SetVirtualRecording(true);
}

void VirtualAudioRecorder::OnStart() {
  // Holds one interleaved block: 16 kHz stereo needs 160 * 2 = 320 samples.
  if (silence_.empty())
    silence_.assign(samples_per_10ms_ * channels(), 0);
}

void VirtualAudioRecorder::OnStopped() {
  rtc::CritScope lock(&lock_);
  silence_.clear();
  silence_.shrink_to_fit();
}

void VirtualAudioRecorder::MoveBlock() {
  // The pointer stays valid while the lock is dropped below, because OnStopped frees the block
  // after the join.
  buffer_->SetRecordedBuffer(silence_.data(), samples_per_10ms_);
  // The transport may take its time; a stop must not wait behind it.
  lock_.Leave();
  buffer_->DeliverRecordedData();
  // Retaken because the calling pass releases it on return.
  lock_.Enter();
}

}  // namespace webrtc
