// RFC 3550 reception figures of one audio stream (extended highest
// sequence number, cumulative and fractional loss, interarrival jitter),
// from the packets that reach the jitter buffer.
#ifndef RQSE_NETEQ_JITTER_BUFFER_RTCP_STATS_H_
#define RQSE_NETEQ_JITTER_BUFFER_RTCP_STATS_H_

#include <stdint.h>

namespace webrtc_qos {

// Named apart from the receive statistics' record of the same figures: two
// different definitions under one name would break the one-definition rule.
struct NetEqRtcpStatistics {
  uint8_t fraction_lost = 0;  // 1/256 units
  uint32_t cumulative_lost = 0;
  uint32_t extended_max_sequence_number = 0;
  uint32_t jitter = 0;  // RTP clock units
};

class JitterBufferRtcpStats {
 public:
  JitterBufferRtcpStats() { Init(0); }

  void Init(uint16_t start_seq);
  // `receive_timestamp` is the arrival time in the stream's RTP clock.
  void Update(uint16_t sequence_number,
              uint32_t rtp_timestamp,
              uint32_t receive_timestamp);
  // Unless `no_reset`, a new report interval starts.
  void GetStatistics(bool no_reset, NetEqRtcpStatistics* stats);

 private:
  uint16_t cycles_ = 0;
  uint16_t max_seq_ = 0;
  uint16_t base_seq_ = 0;
  uint32_t received_packets_ = 0;
  uint32_t received_prior_ = 0;
  uint32_t expected_prior_ = 0;
  int64_t jitter_q4_ = 0;
  uint32_t transit_ = 0;
};

}  // namespace webrtc_qos

#endif  // RQSE_NETEQ_JITTER_BUFFER_RTCP_STATS_H_
