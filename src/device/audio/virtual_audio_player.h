// Stands in for the speaker: pulls one playout block from the device buffer
// every 10 ms on a real-time thread and discards it, so that the pipeline
// feeding playout keeps moving with no speaker.
#ifndef DEVICE_AUDIO_VIRTUAL_AUDIO_PLAYER_H_
#define DEVICE_AUDIO_VIRTUAL_AUDIO_PLAYER_H_

#include "device/audio/virtual_audio_device_base.h"

namespace webrtc {

class VirtualAudioPlayer : public IAudioPlayer, public VirtualAudioStream {
 public:
  VirtualAudioPlayer(int sample_rate, int channels);
  ~VirtualAudioPlayer() override;

  int32_t Init() override { return InitDevice(); }
  int32_t Terminate() override { return TerminateDevice(); }
  int32_t InitPlayout() override { return InitStream(); }
  bool PlayoutIsInitialized() const override { return StreamIsInitialized(); }
  // -1 without an attached buffer: the thread would have nothing to pull.
  int32_t StartPlayout() override { return StartStream(); }
  int32_t StopPlayout() override { return StopStream(); }
  bool Playing() const override { return Running(); }
  void AttachAudioBuffer(AudioDeviceBuffer* buffer) override {
    AttachBuffer(buffer);
  }

 private:
  void SetBufferFormat() override;
  void MarkBufferVirtual() override;
  void MoveBlock() override;
};

}  // namespace webrtc

#endif  // DEVICE_AUDIO_VIRTUAL_AUDIO_PLAYER_H_
