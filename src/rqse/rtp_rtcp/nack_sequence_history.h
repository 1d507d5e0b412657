// The sequence numbers a receiver has NACKed, classified into isolated
// losses and bursts. Numbers after a wrap of the sequence space are kept
// apart until the numbers before it have been pruned.
#ifndef RQSE_RTP_RTCP_NACK_SEQUENCE_HISTORY_H_
#define RQSE_RTP_RTCP_NACK_SEQUENCE_HISTORY_H_

#include <cstdint>
#include <set>

#include "base/rtc_base/critical_section.h"

namespace webrtc_qos {

class NackSequenceHistory {
 public:
  NackSequenceHistory() = default;
  NackSequenceHistory(const NackSequenceHistory&) = delete;
  NackSequenceHistory& operator=(const NackSequenceHistory&) = delete;

  void Insert(uint16_t sequence_number);

  int32_t SingleLossCount() const;
  int32_t BurstCount() const;
  int32_t BurstPacketCount() const;
  // The pruned counters plus the runs still held; the sets are not changed.
  void CountRuns(int32_t* single_losses,
                 int32_t* bursts,
                 int32_t* burst_packets) const;

  size_t size() const;

 private:
  static constexpr size_t kMaxHeld = 100;
  static constexpr uint16_t kWrapMargin = 0x4000;

  void Prune();
  void TakeRun();
  void CountRunsLocked(int32_t* single_losses,
                       int32_t* bursts,
                       int32_t* burst_packets) const;

  rtc::CriticalSection lock_;
  std::set<uint16_t> current_;
  std::set<uint16_t> next_;
  int32_t single_losses_ = 0;
  int32_t bursts_ = 0;
  int32_t burst_packets_ = 0;
};

}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_NACK_SEQUENCE_HISTORY_H_
