// Stands in for the microphone: delivers one 10 ms block of silence every
// 10 ms on a real-time thread, so that the capture pipeline keeps receiving
// frames with no microphone.
#ifndef DEVICE_AUDIO_VIRTUAL_AUDIO_RECORDER_H_
#define DEVICE_AUDIO_VIRTUAL_AUDIO_RECORDER_H_

#include "device/audio/virtual_audio_device_base.h"

namespace webrtc {

class VirtualAudioRecorder : public IAudioRecorder {
 public:
  VirtualAudioRecorder(int sample_rate, int channels);
  ~VirtualAudioRecorder() override;

  int32_t Init() override;
  int32_t Terminate() override;
  int32_t InitRecording() override;
  bool RecordingIsInitialized() const override;
  // -1 without an attached buffer.
  int32_t StartRecording() override;
  int32_t StopRecording() override;
  bool Recording() const override { return recording_; }
  void AttachAudioBuffer(AudioDeviceBuffer* buffer) override;

  int sample_rate() const { return sample_rate_; }
  size_t channels() const { return channels_; }

 private:
  static bool RecThreadFunc(void* obj);
  bool RecThreadProcess();

  rtc::CriticalSection lock_;
  AudioDeviceBuffer* buffer_ = nullptr;
  const int sample_rate_;
  const size_t channels_;
  size_t samples_per_10ms_ = 0;
  std::vector<int16_t> silence_;
  std::unique_ptr<rtc::PlatformThread> thread_;
  bool initialized_ = false;
  bool rec_initialized_ = false;
  std::atomic<bool> recording_{false};
  VirtualBlockPacer pacer_;
};

}  // namespace webrtc

#endif  // DEVICE_AUDIO_VIRTUAL_AUDIO_RECORDER_H_
