// Per-packet delivery-rate and RTT samples for the BBR controller. One
// record per sent packet; an acknowledgement from transport feedback turns
// its record into a BandwidthSample. Beside the plain delivery rate it
// measures the receive rate between the ends of consecutive feedbacks, counts
// data that left without its own acknowledgement, removes the downstream
// congestion delay from RTTs, builds an RTT extension from one-way delay
// spikes and keeps a smoothed send-rate reference. Driven only by the
// controller, on its thread.
#ifndef RQSE_CONGESTION_CONTROLLER_BBR_BANDWIDTH_SAMPLER_H_
#define RQSE_CONGESTION_CONTROLLER_BBR_BANDWIDTH_SAMPLER_H_

#include <cstdint>
#include <deque>
#include <optional>

#include "rqse/congestion_controller/bbr/network_types.h"

namespace webrtc_qos {
namespace bbr {

struct BandwidthSample {
  BitRate bandwidth;
  Duration rtt;      // downstream delay removed, at most 2 s
  Duration raw_rtt;  // feedback time minus send time
  Duration current_pkt_rtt;
  BitRate pacing_gain_last_pkt_datarate;
  BitRate send_rate_reference{-1};
  // The packet left while the sender had nothing more to send, or within
  // a round of such a moment: the sample shows what was offered, not what
  // the path can carry.
  bool is_app_limited = false;
};

class BandwidthSampler {
 public:
  // More than this many packets present without feedback clears the map.
  static constexpr int64_t kMaxPresentPackets = 2000;
  // A sequence-number jump larger than this is warned about.
  static constexpr int64_t kMaxTrackedGap = 10000;
  // The map never spans more sequence numbers than this: many smaller gaps
  // would otherwise fill it with empty slots without bound.
  static constexpr int64_t kMaxTrackedSpan = 2 * kMaxTrackedGap;

  BandwidthSampler() = default;

  void SetStartBitrate(int32_t bps);
  void RecordSent(TimePoint sent_time,
                  int64_t seq,
                  ByteCount size,
                  ByteCount data_in_flight);
  BandwidthSample OnPacketAcknowledged(TimePoint ack_time,
                                       int64_t seq,
                                       TimePoint recv_time,
                                       TimePoint last_recv_time,
                                       bool is_last);
  // The sender ran out of data. Packets sent from now on carry the mark
  // until one sent after the newest packet so far is acknowledged.
  void OnAppLimited();
  bool is_app_limited() const { return is_app_limited_; }
  void RecordLost(int64_t seq);
  void DropObsolete(int64_t least_unacked);
  void DropOldMarked();
  void ResetFastRttExt();

  ByteCount total_data_acked() const { return total_data_acked_; }
  Duration fast_rtt_ext() const { return fast_rtt_ext_; }
  BitRate feedback_datarate() const { return feedback_datarate_; }

  void SetLossRate(float fraction) {
    current_feedback_pkt_lossrate_ = fraction;
  }
  void SetDownstreamCongestionDelay(Duration d) {
    downstream_congestion_delay_ = d;
  }
  Duration downstream_congestion_delay() const {
    return downstream_congestion_delay_;
  }
  void SetProfileDataRate(BitRate rate);
  void SetNeedFrozenBwe(bool frozen);
  bool is_need_frozen_bwe() const { return is_need_frozen_bwe_; }

  // For tests and the fuzzer's invariants.
  int64_t present_count() const { return present_count_; }
  bool IsTracked(int64_t seq) const;
  bool IsMarked(int64_t seq) const;

 private:
  struct ConnectionState {
    TimePoint sent_time;
    ByteCount size;
    ByteCount total_data_sent;
    ByteCount total_data_sent_at_last_acked;
    std::optional<TimePoint> last_acked_sent_time;
    std::optional<TimePoint> last_acked_ack_time;
    ByteCount total_data_acked_at_last_acked;
    ByteCount total_data_untracked;
    bool marked = false;
    bool counted = false;
    bool is_app_limited = false;
    bool present = false;
  };

  BandwidthSample OnPacketAcknowledgedInner(TimePoint ack_time,
                                            int64_t seq,
                                            const ConnectionState& e,
                                            TimePoint recv_time,
                                            TimePoint last_recv_time,
                                            bool is_last);
  ConnectionState* Find(int64_t seq);
  const ConnectionState* Find(int64_t seq) const;
  void Remove(int64_t seq);
  void ClearQueue();
  int64_t newest_tracked() const {
    return first_packet_ + static_cast<int64_t>(queue_.size()) - 1;
  }

  ByteCount total_data_sent_;
  ByteCount total_data_acked_;
  ByteCount total_data_untracked_;
  ByteCount total_data_sent_at_last_acked_;
  std::optional<TimePoint> last_acked_sent_time_;
  std::optional<TimePoint> last_acked_ack_time_;
  int64_t last_sent_packet_ = 0;
  bool is_app_limited_ = false;
  int64_t end_of_app_limited_phase_ = 0;

  std::deque<ConnectionState> queue_;
  int64_t first_packet_ = 0;
  int64_t present_count_ = 0;

  TimePoint feedback_interval_start_;
  ByteCount feedback_bytes_;
  BitRate feedback_datarate_;
  BitRate pacing_gain_last_pkt_datarate_;
  BitRate last_send_rate_;
  BitRate reference_send_rate_;
  bool first_feedback_ = true;
  ByteCount last_reference_total_;
  BitRate reference_rate_;
  BitRate profile_data_rate_ = BitRate::PlusInfinity();
  bool is_need_frozen_bwe_ = false;
  TimePoint last_recv_ref_ = TimePoint::PlusInfinity();
  TimePoint last_sent_ref_ = TimePoint::PlusInfinity();
  Duration fast_rtt_ext_;
  Duration fast_rtt_ext_base_;
  Duration fast_rtt_ext_take_off_;
  bool first_spike_ = true;
  float current_feedback_pkt_lossrate_ = 0;
  Duration downstream_congestion_delay_;
};

}  // namespace bbr
}  // namespace webrtc_qos

#endif  // RQSE_CONGESTION_CONTROLLER_BBR_BANDWIDTH_SAMPLER_H_
