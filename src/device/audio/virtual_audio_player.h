// Stands in for the speaker: pulls one playout block from the device buffer
// every 10 ms on a real-time thread and discards it, so that the pipeline
// feeding playout keeps moving with no speaker.
#ifndef DEVICE_AUDIO_VIRTUAL_AUDIO_PLAYER_H_
#define DEVICE_AUDIO_VIRTUAL_AUDIO_PLAYER_H_

#include "device/audio/virtual_audio_device_base.h"

namespace webrtc {

class VirtualAudioPlayer : public IAudioPlayer {
 public:
  VirtualAudioPlayer(int sample_rate, int channels);
  ~VirtualAudioPlayer() override;

  int32_t Init() override;
  int32_t Terminate() override;
  int32_t InitPlayout() override;
  bool PlayoutIsInitialized() const override;
  // -1 without an attached buffer: the thread would have nothing to pull.
  int32_t StartPlayout() override;
  int32_t StopPlayout() override;
  bool Playing() const override { return playing_; }
  void AttachAudioBuffer(AudioDeviceBuffer* buffer) override;

  int sample_rate() const { return sample_rate_; }
  size_t channels() const { return channels_; }

 private:
  static bool PlayThreadFunc(void* obj);
  bool PlayThreadProcess();

  rtc::CriticalSection lock_;
  AudioDeviceBuffer* buffer_ = nullptr;
  const int sample_rate_;
  const size_t channels_;
  size_t samples_per_10ms_ = 0;
  std::unique_ptr<rtc::PlatformThread> thread_;
  bool initialized_ = false;
  bool play_initialized_ = false;
  // Read by the device thread at the start of each pass without the lock.
  std::atomic<bool> playing_{false};
  VirtualBlockPacer pacer_;
};

}  // namespace webrtc

#endif  // DEVICE_AUDIO_VIRTUAL_AUDIO_PLAYER_H_
