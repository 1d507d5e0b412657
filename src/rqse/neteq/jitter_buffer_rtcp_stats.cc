/*
 * Tallies the packets of one stream and turns the tallies into loss, sequence and jitter figures.
 * Init sets the first expected sequence number, Update takes one arriving packet at a time, and
 * GetStatistics derives the figures and, unless told not to, moves the marks from which the next
 * interval's loss is measured.
 */
#include "rqse/neteq/jitter_buffer_rtcp_stats.h"

#include <algorithm>

namespace webrtc_qos {

void JitterBufferRtcpStats::Init(uint16_t start_seq) {
  max_seq_ = base_seq_ = start_seq;
  cycles_ = 0;
  received_packets_ = received_prior_ = expected_prior_ = 0;
  jitter_q4_ = 0;
  transit_ = 0;
}

void JitterBufferRtcpStats::Update(uint16_t seq,
                                   uint32_t rtp_timestamp,
                                   uint32_t receive_timestamp) {
  ++received_packets_;
  // The signed 16-bit difference handles the wrap: 1 after 65535 counts as 2 ahead, while a late
  // packet comes out negative and leaves the maximum alone.
  if (static_cast<int16_t>(seq - max_seq_) >= 0) {
    if (seq < max_seq_)
      ++cycles_;
    max_seq_ = seq;
  }
  if (received_packets_ > 1) {
    const int32_t d =
        static_cast<int32_t>(receive_timestamp - (rtp_timestamp - transit_));
    // Widened before negation, since -2^31 has no positive 32-bit counterpart.
    const int64_t abs_d = d < 0 ? -static_cast<int64_t>(d) : d;
    // Kept times 16 and moved a sixteenth of the gap, rounded: from 0, a change of 80 adds (1280 +
    // 8) >> 4 = 80, or 5 units.
    jitter_q4_ += ((abs_d << 4) - jitter_q4_ + 8) >> 4;
  }
  transit_ = rtp_timestamp - receive_timestamp;
}

void JitterBufferRtcpStats::GetStatistics(bool no_reset,
                                          NetEqRtcpStatistics* stats) {
  const uint32_t extended = (static_cast<uint32_t>(cycles_) << 16) + max_seq_;
  stats->extended_max_sequence_number = extended;
  const uint32_t expected = extended - base_seq_ + 1;
  // Duplicates can make more arrive than were expected: no negative loss.
  if (received_packets_ == 0 || expected <= received_packets_)
    stats->cumulative_lost = 0;
  else
    stats->cumulative_lost =
        std::min<uint32_t>(expected - received_packets_, 0xFFFFFF);

  const uint32_t expected_since = expected - expected_prior_;
  const uint32_t received_since = received_packets_ - received_prior_;
  if (!no_reset) {
    expected_prior_ = expected;
    received_prior_ = received_packets_;
  }
  const int64_t lost_since =
      static_cast<int64_t>(expected_since) - received_since;
  if (expected_since == 0 || lost_since <= 0 || received_packets_ == 0) {
    stats->fraction_lost = 0;
  } else {
    // If nothing arrived in the interval the quotient is 256, one more than a byte holds.
    stats->fraction_lost = static_cast<uint8_t>(
        std::min<int64_t>((lost_since << 8) / expected_since, 255));
  }
  stats->jitter = static_cast<uint32_t>(jitter_q4_ >> 4);
}

}  // namespace webrtc_qos
