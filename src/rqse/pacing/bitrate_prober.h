// Schedules probe clusters: short bursts sent at a given bitrate so that the
// send-side controller can measure the path. The paced sender owns it and
// calls it under its lock.
#ifndef RQSE_PACING_BITRATE_PROBER_H_
#define RQSE_PACING_BITRATE_PROBER_H_

#include <stdint.h>

#include <deque>

#include "rqse/rtp_rtcp/rtp_rtcp_defines.h"

namespace webrtc_qos {

class BitrateProber {
 public:
  enum class ProbingState { kInactive, kActive, kSuspended };

  struct ProbeCluster {
    PacingInfo pace_info;
    int32_t probes_sent = 0;
    int32_t bytes_sent = 0;
    int64_t created_ms = 0;
    int64_t time_started_ms = -1;
    int32_t retry_count = 0;
  };

  // Clusters older than this go when the next one is created.
  static constexpr int64_t kMaxClusterAgeMs = 5000;
  static constexpr int32_t kMinProbes = 5;
  // A probe later than this re-creates the pending clusters.
  static constexpr int32_t kMaxLateMs = 3;
  static constexpr int32_t kMaxRetries = 3;

  BitrateProber();

  // Bitrates of 0 or less are refused with a warning: the probe schedule
  // divides by the bitrate.
  void CreateCluster(int32_t bitrate_bps, int64_t now_ms);
  // Every packet the pacer queues; a large enough one starts probing.
  void OnPacketQueued(uint64_t packet_bytes);
  bool IsActive() const { return state_ == ProbingState::kActive; }
  // -1: not probing (or the clusters were just re-created after a stall).
  int32_t MsUntilNextProbe(int64_t now_ms);
  // Only while active.
  PacingInfo CurrentPacingInfo() const;
  // The bytes of 2 ms at the front cluster's bitrate; only while active.
  int32_t MinProbeBytes() const;
  // After a pass that sent `bytes` while probing.
  void OnProbeSent(int64_t now_ms, uint64_t bytes);

  ProbingState state() const { return state_; }
  const std::deque<ProbeCluster>& clusters() const { return clusters_; }

 private:
  int64_t NextProbeTimeMs(const ProbeCluster& cluster) const;
  void RetryClusters(int64_t now_ms);

  ProbingState state_ = ProbingState::kInactive;
  std::deque<ProbeCluster> clusters_;
  int64_t next_probe_ms_ = -1;
  int32_t next_cluster_id_ = 0;
};

}  // namespace webrtc_qos

#endif  // RQSE_PACING_BITRATE_PROBER_H_
