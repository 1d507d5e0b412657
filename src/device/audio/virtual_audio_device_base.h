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

// What the player and the recorder share: format, buffer, thread and pacing,
// and the state of one direction. Each direction names its log lines and
// thread and says what one block is.
class VirtualAudioStream {
 public:
  struct Names {
    const char* init;     // "InitPlayout"
    const char* start;    // "StartPlayout"
    const char* stop;     // "StopPlayout"
    const char* process;  // "PlayThreadProcess"
    const char* idle;     // warning when the thread runs while stopped
    const char* thread;   // the device thread's name
    const char* started;  // start and stop log texts
    const char* stopped;
  };

  VirtualAudioStream(int sample_rate, int channels, const Names& names);
  virtual ~VirtualAudioStream();

  int sample_rate() const { return sample_rate_; }
  size_t channels() const { return channels_; }

 protected:
  int32_t InitDevice();
  int32_t TerminateDevice();
  void AttachBuffer(AudioDeviceBuffer* buffer);
  int32_t InitStream();
  bool StreamIsInitialized() const;
  // -1 without an attached buffer: the thread would have nothing to move.
  int32_t StartStream();
  int32_t StopStream();
  bool Running() const { return running_; }

  // Sets the buffer's rate and channels for this direction (lock held).
  virtual void SetBufferFormat() = 0;
  // Marks the buffer's side of this direction as virtual (lock held).
  virtual void MarkBufferVirtual() = 0;
  // Moves one 10 ms block; called on the device thread with the lock held.
  virtual void MoveBlock() = 0;
  // Start (lock held) and stop (after the thread ended) of a run.
  virtual void OnStart() {}
  virtual void OnStopped() {}

  rtc::CriticalSection lock_;
  AudioDeviceBuffer* buffer_ = nullptr;
  size_t samples_per_10ms_ = 0;

 private:
  static bool ThreadFunc(void* obj);
  bool ThreadProcess();

  const Names names_;
  const int sample_rate_;
  const size_t channels_;
  std::unique_ptr<rtc::PlatformThread> thread_;
  bool initialized_ = false;
  bool stream_initialized_ = false;
  // Read by the device thread at the start of each pass without the lock.
  std::atomic<bool> running_{false};
  VirtualBlockPacer pacer_;
};

}  // namespace webrtc

#endif  // DEVICE_AUDIO_VIRTUAL_AUDIO_DEVICE_BASE_H_
