// Test slot that records the device events and anomalies it is signalled.
#ifndef DEVICE_AUDIO_TESTING_EVENT_RECORDER_H_
#define DEVICE_AUDIO_TESTING_EVENT_RECORDER_H_

#include <mutex>
#include <tuple>
#include <vector>

#include "device/audio/audio_device_anomaly_detector.h"

namespace webrtc {
namespace test {

// Collects signals into three lists guarded by one mutex, so a test can read them while another
// thread reports. Readers receive copies, which later signals do not change. Separate calls to the
// readers do not form one snapshot, since a signal may arrive between them.
class EventRecorder : public AudioDeviceAnomalySlot {
 public:
  using Event = std::tuple<int, int, int64_t>;
  void onRecordErrorReported(int code) override {
    std::lock_guard<std::mutex> l(lock_);
    record_.push_back(code);
  }
  void onPlayoutErrorReported(int code) override {
    std::lock_guard<std::mutex> l(lock_);
    playout_.push_back(code);
  }
  void onAudioDeviceEventReported(int period,
                                  int result,
                                  int64_t cost) override {
    std::lock_guard<std::mutex> l(lock_);
    events_.emplace_back(period, result, cost);
  }
  std::vector<Event> events() {
    // The returned copy is made before the guard is released, so the list cannot grow halfway
    // through copying.
    std::lock_guard<std::mutex> l(lock_);
    return events_;
  }
  std::vector<int> record() {
    std::lock_guard<std::mutex> l(lock_);
    return record_;
  }
  std::vector<int> playout() {
    std::lock_guard<std::mutex> l(lock_);
    return playout_;
  }
  void Clear() {
    // All three lists are emptied under one hold of the lock, so no signal can land between them.
    std::lock_guard<std::mutex> l(lock_);
    events_.clear();
    record_.clear();
    playout_.clear();
  }

 private:
  std::mutex lock_;
  std::vector<Event> events_;
  std::vector<int> record_;
  std::vector<int> playout_;
};

}  // namespace test
}  // namespace webrtc

#endif  // DEVICE_AUDIO_TESTING_EVENT_RECORDER_H_
