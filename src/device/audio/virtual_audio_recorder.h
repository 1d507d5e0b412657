// Stands in for the microphone: delivers one 10 ms block of silence every
// 10 ms on a real-time thread, so that the capture pipeline keeps receiving
// frames with no microphone.
#ifndef DEVICE_AUDIO_VIRTUAL_AUDIO_RECORDER_H_
#define DEVICE_AUDIO_VIRTUAL_AUDIO_RECORDER_H_

#include <vector>

#include "device/audio/virtual_audio_device_base.h"

namespace webrtc {

class VirtualAudioRecorder : public IAudioRecorder, public VirtualAudioStream {
 public:
  VirtualAudioRecorder(int sample_rate, int channels);
  ~VirtualAudioRecorder() override;

  int32_t Init() override { return InitDevice(); }
  int32_t Terminate() override { return TerminateDevice(); }
  int32_t InitRecording() override { return InitStream(); }
  bool RecordingIsInitialized() const override { return StreamIsInitialized(); }
  // -1 without an attached buffer.
  int32_t StartRecording() override { return StartStream(); }
  int32_t StopRecording() override { return StopStream(); }
  bool Recording() const override { return Running(); }
  void AttachAudioBuffer(AudioDeviceBuffer* buffer) override {
    AttachBuffer(buffer);
  }

 private:
  void SetBufferFormat() override;
  void MarkBufferVirtual() override;
  void MoveBlock() override;
  void OnStart() override;
  void OnStopped() override;

  std::vector<int16_t> silence_;
};

}  // namespace webrtc

#endif  // DEVICE_AUDIO_VIRTUAL_AUDIO_RECORDER_H_
