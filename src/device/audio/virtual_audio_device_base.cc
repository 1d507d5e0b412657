/*
 * Runs one direction of a fake audio device on its own thread, moving 10 ms blocks at the pace of
 * the clock. Callers set up and start the stream under lock_, and each thread pass takes the same
 * lock to ask the pacer how many blocks are owed and to call MoveBlock that often. Stopping clears
 * running_, takes the thread out under the lock and joins it outside, since the thread may need
 * the lock to finish its pass.
 */
#include "device/audio/virtual_audio_device_base.h"

#include <algorithm>

#include "base/rtc_base/platform_thread.h"
#include "base/rtc_base/time_utils.h"
#include "base/system_wrappers/sleep.h"
#include "device/audio/audio_device_buffer.h"
#include "device/audio/audio_device_log.h"

namespace webrtc {

void VirtualBlockPacer::BeginPass(int64_t now,
                                  const char* name,
                                  const void* owner) {
  if (first_pass_) {
    blocks_in_window_ = 0;
    window_start_ = block_clock_base_ = now;
    first_pass_ = false;
  }
  if (now - window_start_ >= 1000) {
    window_start_ += 1000;
    // Folding the window's blocks into the base before the count is zeroed leaves the lag
    // unchanged: 98 blocks move the base by 980 ms, so 20 ms stay owed in the next window.
    block_clock_base_ += 10 * blocks_in_window_;
    RTC_LOG(LS_VERBOSE) << "<A> [" << owner << "] [Func:" << name << "] "
                        << name
                        << ": 1000ms total print index=" << blocks_in_window_
                        << ",leftTime=" << now - window_start_
                        << ",currentTime=" << now << ",process_left="
                        << window_start_ - block_clock_base_;
    blocks_in_window_ = 0;
  }
}

int VirtualBlockPacer::TakeBlock(int64_t now) {
  // Measured before the due block is counted. With one block moved at 0 and a pass at 45, the lag
  // is 45 - 10 = 35, which gives 3 catch-up blocks. At 100 it would be 90, still 3, and the rest
  // stays owed to later passes.
  lag_ = now - block_clock_base_ - 10 * static_cast<int64_t>(blocks_in_window_);
  ++blocks_in_window_;
  return static_cast<int>(std::clamp<int64_t>(lag_ / 10, 0, 3));
}

VirtualAudioStream::VirtualAudioStream(int sample_rate,
                                       int channels,
                                       const Names& names)
    : names_(names),
      sample_rate_(sample_rate),
      channels_(static_cast<size_t>(channels)) {}

VirtualAudioStream::~VirtualAudioStream() = default;

int32_t VirtualAudioStream::InitDevice() {
  ADM_A_LOG(LS_INFO, "Init");
  rtc::CritScope lock(&lock_);
  initialized_ = true;
  return 0;
}

int32_t VirtualAudioStream::TerminateDevice() {
  ADM_A_LOG(LS_INFO, "Terminate");
  bool initialized;
  {
    rtc::CritScope lock(&lock_);
    initialized = initialized_;
  }
  if (initialized) {
    StopStream();
    rtc::CritScope lock(&lock_);
    initialized_ = false;
  }
  return 0;
}

// The buffer must not be null, since both hooks call through it, and it must outlive a running
// stream.
void VirtualAudioStream::AttachBuffer(AudioDeviceBuffer* buffer) {
  rtc::CritScope lock(&lock_);
  buffer_ = buffer;
  SetBufferFormat();
  MarkBufferVirtual();
}

// Refused while running. Without a buffer it still returns 0 but leaves the stream uninitialized.
int32_t VirtualAudioStream::InitStream() {
  ADM_A_LOG(LS_INFO, names_.init);
  rtc::CritScope lock(&lock_);
  if (running_)
    return -1;
  samples_per_10ms_ = static_cast<size_t>(sample_rate_ / 100);
  if (buffer_) {
    // The buffer's device side is fixed now; this sets its encoder format.
    SetBufferFormat();
    stream_initialized_ = true;
  }
  return 0;
}

bool VirtualAudioStream::StreamIsInitialized() const {
  rtc::CritScope lock(&lock_);
  return stream_initialized_;
}

int32_t VirtualAudioStream::StartStream() {
  ADM_A_LOG(LS_INFO, names_.start);
  rtc::CritScope lock(&lock_);
  if (running_)
    return 0;
  if (buffer_ == nullptr) {
    ADM_A_LOG(LS_ERROR, names_.start) << "no audio buffer attached";
    return -1;
  }
  samples_per_10ms_ = static_cast<size_t>(sample_rate_ / 100);
  // Set before the thread starts, because a pass that finds it false ends the thread.
  running_ = true;
  OnStart();
  pacer_.Reset();
  thread_ = std::make_unique<rtc::PlatformThread>(
      &VirtualAudioStream::ThreadFunc, this, names_.thread);
  thread_->Start();
  // May be refused; the stream runs at normal priority then.
  thread_->SetPriority(rtc::kRealtimePriority);
  ADM_A_LOG(LS_INFO, names_.start) << names_.started;
  return 0;
}

int32_t VirtualAudioStream::StopStream() {
  ADM_A_LOG(LS_INFO, names_.stop);
  std::unique_ptr<rtc::PlatformThread> thread;
  {
    rtc::CritScope lock(&lock_);
    stream_initialized_ = false;
    running_ = false;
    thread = std::move(thread_);
  }
  if (thread)
    thread->Stop();
  // Runs even if no thread was started, so an override must cope with repeated stops.
  OnStopped();
  ADM_A_LOG(LS_INFO, names_.stop) << names_.stopped;
  return 0;
}

bool VirtualAudioStream::ThreadFunc(void* obj) {
  return static_cast<VirtualAudioStream*>(obj)->ThreadProcess();
}

bool VirtualAudioStream::ThreadProcess() {
  if (!running_) {
    ADM_A_LOG(LS_WARNING, names_.process) << names_.idle;
    return false;
  }
  const int64_t now = rtc::TimeMillis();
  {
    rtc::CritScope lock(&lock_);
    pacer_.BeginPass(now, names_.process, this);
    if (pacer_.Due(now)) {
      const int catch_up = pacer_.TakeBlock(now);
      // Round 0 is the block TakeBlock has already counted; later rounds count themselves.
      for (int i = 0; i <= catch_up; ++i) {
        if (i > 0) {
          RTC_LOG(LS_VERBOSE)
              << "<A> [" << static_cast<const void*>(this)
              << "] [Func:" << names_.process << "] " << names_.process
              << ": add left=" << pacer_.lag() << ",times=" << catch_up - i + 1
              << ",index=" << pacer_.blocks_in_window();
          pacer_.CountCatchUpBlock();
        }
        MoveBlock();
      }
      // Stamped with the pass's start time, so time spent moving blocks does not lengthen the next
      // interval.
      pacer_.EndBlocks(now);
    }
  }
  const int64_t taken = rtc::TimeMillis() - now;
  if (taken <= 9)
    SleepMs(static_cast<int>(10 - taken));
  return true;
}

}  // namespace webrtc
