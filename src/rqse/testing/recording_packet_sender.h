// A packet sender for pacer tests: records every packet and padding request
// the pacer hands it, with the simulated time of the call, and answers as
// told (accept all, refuse all, or a hook that may call back into the pacer).
#ifndef RQSE_TESTING_RECORDING_PACKET_SENDER_H_
#define RQSE_TESTING_RECORDING_PACKET_SENDER_H_

#include <stdint.h>

#include <functional>
#include <mutex>
#include <vector>

#include "base/rtc_base/time_utils.h"
#include "rqse/pacing/paced_sender.h"

namespace webrtc_qos::testing {

class RecordingPacketSender : public PacedSender::PacketSender {
 public:
  struct Sent {
    uint32_t ssrc;
    uint16_t sequence_number;
    bool retransmission;
    PacingInfo pacing_info;
    int64_t time_ms;
  };
  struct Padding {
    uint64_t asked;
    uint64_t sent;
    PacingInfo pacing_info;
    int64_t time_ms;
  };

  bool TimeToSendPacket(uint32_t ssrc,
                        uint16_t sequence_number,
                        int64_t capture_time_ms,
                        bool retransmission,
                        const PacingInfo& pacing_info) override {
    if (on_packet)
      on_packet(ssrc, sequence_number);
    std::lock_guard<std::mutex> lock(mutex_);
    ++attempts_;
    if (!accept)
      return false;
    sent_.push_back({ssrc, sequence_number, retransmission, pacing_info,
                     rtc::TimeMillis()});
    return true;
  }
  uint64_t TimeToSendPadding(uint64_t bytes,
                             const PacingInfo& pacing_info) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t sent = padding_answer < 0 ? bytes : padding_answer;
    padding_.push_back({bytes, sent, pacing_info, rtc::TimeMillis()});
    return sent;
  }

  std::vector<Sent> sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  std::vector<Padding> padding() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return padding_;
  }
  int64_t attempts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return attempts_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.clear();
    padding_.clear();
    attempts_ = 0;
  }

  // Set before the pacer runs.
  bool accept = true;
  // -1: padding requests are met in full.
  int64_t padding_answer = -1;
  // Called before the answer, without the recorder's lock.
  std::function<void(uint32_t ssrc, uint16_t seq)> on_packet;

 private:
  mutable std::mutex mutex_;
  std::vector<Sent> sent_;
  std::vector<Padding> padding_;
  int64_t attempts_ = 0;
};

}  // namespace webrtc_qos::testing

#endif  // RQSE_TESTING_RECORDING_PACKET_SENDER_H_
