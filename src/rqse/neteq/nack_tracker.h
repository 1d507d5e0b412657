// The audio packets the jitter buffer still waits for, when each would be
// played and which to request again; plus the ARQ lag: how late the
// retransmissions of packets already given up arrive (90th percentile over
// the last 20 s of packets), which the delay manager adds to its target.
//
// Not locked: the jitter buffer core calls it under its own lock.
#ifndef RQSE_NETEQ_NACK_TRACKER_H_
#define RQSE_NETEQ_NACK_TRACKER_H_

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <set>
#include <vector>

#include "rqse/neteq/packet.h"

namespace webrtc_qos {

class NackTracker {
 public:
  static constexpr size_t kNackListSizeLimitLocal = 500;

  static std::unique_ptr<NackTracker> Create(int nack_threshold_packets);
  ~NackTracker();

  void SetSampleRate(int sample_rate_hz);
  // Fatal for 0 or more than kNackListSizeLimitLocal; callers never pass
  // them.
  void SetMaxListSize(size_t max_nack_list_size);
  void UpdateLastReceivedPacket(uint16_t sequence_number, uint32_t timestamp);
  // Every 10 ms block decoded from a packet; the same sequence number again
  // means another 10 ms have passed.
  void OnPacketDecoded(uint16_t sequence_number, uint32_t timestamp);
  std::vector<uint16_t> TakeRequestList(int64_t rtt_ms);
  void Reset();

  int tar_lag() const { return tar_lag_; }
  int samples_per_packet() const { return samples_per_packet_; }
  // Entries still tracked, in order (tests and diagnostics).
  std::vector<uint16_t> TrackedSequenceNumbers() const;
  bool IsMissing(uint16_t sequence_number) const;

 private:
  explicit NackTracker(int nack_threshold_packets);

  struct SeqLess {
    bool operator()(uint16_t a, uint16_t b) const { return IsNewerSeq(b, a); }
  };
  struct NackElement {
    int64_t play_in_ms;
    uint32_t estimated_ts;
    bool missing;
    int64_t missing_since_ms;
    int64_t added_ms;
    int64_t last_request_ms;
    int request_count;
  };
  using NackList = std::map<uint16_t, NackElement, SeqLess>;

  void UpdateArqLag(uint16_t seq, int lag_ms, int64_t now);
  void GiveUp(uint16_t seq, int64_t now);
  void RecomputePlayTimes();

  const int nack_threshold_packets_;
  uint16_t last_received_seq_ = 0;
  uint32_t last_received_ts_ = 0;
  bool any_received_ = false;
  uint16_t last_decoded_seq_ = 0;
  uint32_t last_decoded_ts_ = 0;
  bool any_decoded_ = false;
  int sample_rate_khz_ = 48;
  int samples_per_packet_ = 960;
  NackList nack_list_;
  std::map<uint16_t, int64_t, SeqLess> given_up_;
  std::map<uint16_t, int, SeqLess> lags_;
  std::multiset<int> lag_values_;
  int tar_lag_ = 0;
  int64_t maxdelay_ = 0;
  int64_t last_lag_update_ms_ = 0;
  int64_t last_discard_push_ms_ = 0;
  int64_t last_report_ms_ = 0;
  int64_t second_max_lag_ms_ = 0;
  std::vector<int64_t> discard_values_;
  size_t max_nack_list_size_ = kNackListSizeLimitLocal;
};

}  // namespace webrtc_qos

#endif  // RQSE_NETEQ_NACK_TRACKER_H_
