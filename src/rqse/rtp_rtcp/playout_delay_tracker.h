#ifndef RQSE_RTP_RTCP_PLAYOUT_DELAY_TRACKER_H_
#define RQSE_RTP_RTCP_PLAYOUT_DELAY_TRACKER_H_

#include <cstdint>
#include <vector>

#include "base/rtc_base/critical_section.h"

namespace webrtc_qos {

// What the tracker needs of an RTCP report block.
struct ReportBlockSummary {
  uint32_t source_ssrc = 0;
  uint32_t extended_highest_sequence_number = 0;
};

// Decides when the sender puts the playout-delay extension on its packets:
// from a change of the requested delay until a receiver report shows that a
// packet sent after the change arrived.
class PlayoutDelayTracker {
 public:
  PlayoutDelayTracker();

  // Per frame, with the frame's requested delay and the next sequence
  // number; a negative limit leaves that limit as it is.
  void UpdateRequest(uint32_t ssrc,
                     int32_t min_ms,
                     int32_t max_ms,
                     uint16_t sequence_number);
  void OnReportBlocks(const std::vector<ReportBlockSummary>& blocks);

  // While true, every packet carries min_ms() and max_ms().
  bool send_playout_delay() const;
  int32_t min_ms() const;
  int32_t max_ms() const;

 private:
  int64_t Unwrap(uint16_t sequence_number);

  rtc::CriticalSection lock_;
  int32_t min_ms_ = -1;
  int32_t max_ms_ = -1;
  bool pending_ = false;
  uint32_t ssrc_ = 0;
  bool has_last_ = false;
  int64_t last_unwrapped_ = 0;
  int64_t unwrapped_at_change_ = 0;
};

}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_PLAYOUT_DELAY_TRACKER_H_
