/*
 * Fills in the playout side of the shared virtual stream: its log names, its buffer format and
 * what moving a block means. The base class runs the thread and calls the hooks here with its lock
 * held.
 */
#include "device/audio/virtual_audio_player.h"

#include "device/audio/audio_device_buffer.h"
#include "device/audio/audio_device_log.h"

namespace webrtc {

namespace {

// Initialized by position, so the order must follow the fields of Names.
constexpr VirtualAudioStream::Names kPlayoutNames = {
    "InitPlayout",
    "StartPlayout",
    "StopPlayout",
    "PlayThreadProcess",
    "not playing",
    "webrtc_mpu_audio_virtual_play_thread",
    "Started virtual playout! ",
    "Stopped virtual playout! ",
};

}  // namespace

VirtualAudioPlayer::VirtualAudioPlayer(int sample_rate, int channels)
    : VirtualAudioStream(sample_rate, channels, kPlayoutNames) {
  RTC_LOG(LS_INFO) << "VirtualAudioPlayer";
  ADM_LOG(LS_INFO, "VirtualAudioPlayer")
      << "sampleRate: " << sample_rate << ", channels: " << channels;
}

VirtualAudioPlayer::~VirtualAudioPlayer() {
  // Before the members the device thread uses go.
  StopStream();
}

void VirtualAudioPlayer::SetBufferFormat() {
  buffer_->SetPlayoutSampleRate(static_cast<uint32_t>(sample_rate()));
  buffer_->SetPlayoutChannels(channels());
}

void VirtualAudioPlayer::MarkBufferVirtual() {
  buffer_->SetVirtualPlayout(true);
}

// The request size is per channel, 480 at 48 kHz for mono and stereo alike.
void VirtualAudioPlayer::MoveBlock() {
  buffer_->RequestPlayoutData(samples_per_10ms_);
}

}  // namespace webrtc
