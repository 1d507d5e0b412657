// Watches the audio device module for trouble: turns anomalies and device
// events into event messages for the module's listener, and resets recording
// or playout within a bounded budget, restarting after an interruption ends.
#ifndef DEVICE_AUDIO_AUDIO_DEVICE_MONITOR_H_
#define DEVICE_AUDIO_AUDIO_DEVICE_MONITOR_H_

#include <atomic>
#include <mutex>

#include "base/rtc_base/messagehandler.h"
#include "device/audio/audio_device_anomaly_detector.h"
#include "device/audio/audio_device_defines.h"

namespace rtc {
class Thread;
}

namespace webrtc {

class AudioDeviceModule;

class AudioDeviceMonitor : public AudioDeviceAnomalySlot,
                           public rtc::MessageHandler {
 public:
  enum MessageId { kResetRecording = 1, kResetPlayout = 2 };

  // Resets and restarts run on `thread` (the module's thread).
  explicit AudioDeviceMonitor(rtc::Thread* thread);
  ~AudioDeviceMonitor() override;

  void startMonitor(AudioDeviceModule* adm);
  void closeMonitor();
  void SetListener(AudioDeviceListenerInterface* listener) {
    listener_ = listener;
  }

  void onRecordErrorReported(int code) override;
  void onPlayoutErrorReported(int code) override;
  void onAudioDeviceEventReported(int period,
                                  int result,
                                  int64_t time_cost) override;
  void OnMessage(rtc::Message* msg) override;

 private:
  void ProcessRecordError_iOS(int code);
  void ProcessPlayoutError_iOS(int code);
  void ReportMessage(int period, AudioDeviceEventMessage& message);
  void ReportErrorMessage(int period, AudioDeviceEventMessage& message);
  // Stop, init and (on success) start a direction on the monitor's thread.
  void RestartRecording(AudioDeviceModule* adm);
  void RestartPlayout(AudioDeviceModule* adm);

  rtc::Thread* const thread_;
  // Written on the module's thread; read on the timer queue and the audio
  // thread.
  std::atomic<AudioDeviceListenerInterface*> listener_{nullptr};

  std::mutex lock_;  // guards everything below
  AudioDeviceModule* adm_ = nullptr;
  const bool EnableResetAudioDevice_ = true;
  const int32_t AudioDeviceErrorMaxResetCount_ = 1;
  uint32_t record_reset_count_ = 0;
  uint32_t playout_reset_count_ = 0;
  int32_t last_record_error_ = 0;
  int32_t last_playout_error_ = 0;
  bool record_start_ok_ = true;
  bool playout_start_ok_ = true;
  bool interrupted_ = false;
};

}  // namespace webrtc

#endif  // DEVICE_AUDIO_AUDIO_DEVICE_MONITOR_H_
