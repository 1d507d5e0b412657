// Timer-driven stand-ins for the speaker and the microphone: a thread that
// moves one 10 ms block per 10 ms of real time through the device buffer,
// catching up at most three blocks per pass after a stall.
#ifndef DEVICE_AUDIO_VIRTUAL_AUDIO_DEVICE_BASE_H_
#define DEVICE_AUDIO_VIRTUAL_AUDIO_DEVICE_BASE_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <vector>

#include "base/rtc_base/critical_section.h"

namespace rtc {
class PlatformThread;
}

namespace webrtc {

class AudioDeviceBuffer;

class IAudioPlayer {
 public:
  virtual int32_t Init() = 0;
  virtual int32_t Terminate() = 0;
  virtual int32_t InitPlayout() = 0;
  virtual bool PlayoutIsInitialized() const = 0;
  virtual int32_t StartPlayout() = 0;
  virtual int32_t StopPlayout() = 0;
  virtual bool Playing() const = 0;
  virtual void AttachAudioBuffer(AudioDeviceBuffer* buffer) = 0;
  virtual ~IAudioPlayer() = default;
};

class IAudioRecorder {
 public:
  virtual int32_t Init() = 0;
  virtual int32_t Terminate() = 0;
  virtual int32_t InitRecording() = 0;
  virtual bool RecordingIsInitialized() const = 0;
  virtual int32_t StartRecording() = 0;
  virtual int32_t StopRecording() = 0;
  virtual bool Recording() const = 0;
  virtual void AttachAudioBuffer(AudioDeviceBuffer* buffer) = 0;
  virtual ~IAudioRecorder() = default;
};

// The pacing shared by the player and the recorder.
class VirtualBlockPacer {
 public:
  // Called with the device lock held at the start of each run.
  void Reset() {
    first_pass_ = true;
    last_block_time_ = 0;
    blocks_in_window_ = 0;
    window_start_ = 0;
    block_clock_base_ = 0;
  }
  // Advances the one-second window; `name` is the pass's log name.
  void BeginPass(int64_t now, const char* name, const void* owner);
  // Whether a block is due now.
  bool Due(int64_t now) const {
    return last_block_time_ == 0 || now - last_block_time_ >= 10;
  }
  // Counts the due block and returns how many catch-up blocks follow it.
  int TakeBlock(int64_t now);
  void CountCatchUpBlock() { ++blocks_in_window_; }
  int64_t lag() const { return lag_; }
  int32_t blocks_in_window() const { return blocks_in_window_; }
  void EndBlocks(int64_t now) { last_block_time_ = now; }

 private:
  bool first_pass_ = false;
  int64_t last_block_time_ = 0;
  int32_t blocks_in_window_ = 0;
  int64_t window_start_ = 0;
  int64_t block_clock_base_ = 0;
  int64_t lag_ = 0;
};

}  // namespace webrtc

#endif  // DEVICE_AUDIO_VIRTUAL_AUDIO_DEVICE_BASE_H_
