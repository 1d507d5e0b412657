/*
 * Holds a queue of probe clusters and times the sends of the front one. CreateCluster appends, a
 * large enough queued packet switches probing on, and the pacer then asks MsUntilNextProbe when to
 * send and reports back through OnProbeSent, which retires a finished cluster. While the state is
 * kActive there is at least one cluster, which CurrentPacingInfo and MinProbeBytes rely on.
 */
#include "rqse/pacing/bitrate_prober.h"

#include <algorithm>
#include <vector>

#include "base/rtc_base/checks.h"
#include "base/rtc_base/logging.h"

namespace webrtc_qos {

BitrateProber::BitrateProber() = default;

void BitrateProber::CreateCluster(int32_t bitrate_bps, int64_t now_ms) {
  if (bitrate_bps <= 0) {
    RTC_LOG(LS_WARNING) << "<RQSE> Probe cluster refused, bitrate:"
                        << bitrate_bps;
    return;
  }
  while (!clusters_.empty() &&
         now_ms - clusters_.front().created_ms > kMaxClusterAgeMs) {
    clusters_.pop_front();
  }
  ProbeCluster cluster;
  cluster.pace_info.send_bitrate_bps = bitrate_bps;
  cluster.pace_info.cluster_id = next_cluster_id_++;
  cluster.pace_info.min_probes = kMinProbes;
  // The bytes of 15 ms; 64-bit so that rates past 143 Mbit/s do not wrap.
  cluster.pace_info.min_bytes =
      static_cast<int32_t>(int64_t{bitrate_bps} * 15 / 8000);
  cluster.created_ms = now_ms;
  clusters_.push_back(cluster);
  RTC_LOG(LS_INFO) << "Probe cluster (bitrate:min bytes:min packets): ("
                   << bitrate_bps << ":" << cluster.pace_info.min_bytes << ":"
                   << cluster.pace_info.min_probes << ")";
  // A running probe carries on with the front cluster; a suspended prober becomes ready again and
  // waits for a packet.
  if (state_ != ProbingState::kActive)
    state_ = ProbingState::kInactive;
}

void BitrateProber::OnPacketQueued(uint64_t packet_bytes) {
  if (state_ != ProbingState::kInactive || clusters_.empty())
    return;
  // Bits per second over 4000 gives the bytes of 2 ms: 400 kbit/s asks for 100 bytes, and from 800
  // kbit/s the limit stays at 200.
  const int32_t two_ms = clusters_.front().pace_info.send_bitrate_bps / 4000;
  const uint64_t threshold = static_cast<uint64_t>(std::min(two_ms, 200));
  if (packet_bytes >= threshold) {
    next_probe_ms_ = -1;
    state_ = ProbingState::kActive;
  }
}

int32_t BitrateProber::MsUntilNextProbe(int64_t now_ms) {
  if (state_ != ProbingState::kActive || clusters_.empty())
    return -1;
  if (next_probe_ms_ < 0)
    return 0;
  const int32_t d = static_cast<int32_t>(next_probe_ms_ - now_ms);
  // Up to 3 ms late still counts as due now; at 4 ms the schedule is given up.
  if (d >= -kMaxLateMs)
    return std::max(d, 0);
  RetryClusters(now_ms);
  return -1;
}

PacingInfo BitrateProber::CurrentPacingInfo() const {
  RTC_DCHECK(!clusters_.empty());
  return clusters_.front().pace_info;
}

int32_t BitrateProber::MinProbeBytes() const {
  RTC_DCHECK(!clusters_.empty());
  return clusters_.front().pace_info.send_bitrate_bps / 4000;
}

void BitrateProber::OnProbeSent(int64_t now_ms, uint64_t bytes) {
  if (clusters_.empty())
    return;
  ProbeCluster& cluster = clusters_.front();
  if (cluster.probes_sent == 0)
    cluster.time_started_ms = now_ms;
  cluster.bytes_sent = static_cast<int32_t>(
      std::min<uint64_t>(uint64_t(cluster.bytes_sent) + bytes, INT32_MAX));
  cluster.probes_sent += 1;
  // Computed before the pop, which would leave the reference dangling; the next cluster's first
  // probe waits for this time too.
  next_probe_ms_ = NextProbeTimeMs(cluster);
  if (cluster.bytes_sent >= cluster.pace_info.min_bytes &&
      cluster.probes_sent >= cluster.pace_info.min_probes) {
    clusters_.pop_front();
  }
  if (clusters_.empty())
    state_ = ProbingState::kSuspended;
}

int64_t BitrateProber::NextProbeTimeMs(const ProbeCluster& cluster) const {
  RTC_CHECK(cluster.pace_info.send_bitrate_bps > 0)
      << "cluster.pace_info.send_bitrate_bps > 0";
  RTC_CHECK(cluster.time_started_ms >= 0) << "cluster.time_started_ms >= 0";
  const int64_t bitrate = cluster.pace_info.send_bitrate_bps;
  // Rounded to the nearest millisecond: 2000 bytes at 1 Mbit/s put the next probe 16 ms after the
  // first.
  return cluster.time_started_ms +
         (int64_t{cluster.bytes_sent} * 8000 + bitrate / 2) / bitrate;
}

void BitrateProber::RetryClusters(int64_t now_ms) {
  // CreateCluster appends to clusters_, so the old ones are moved out before the loop. Each
  // successor gets a new id and zeroed progress, and the fourth stall drops a cluster.
  std::deque<ProbeCluster> stalled;
  stalled.swap(clusters_);
  for (const ProbeCluster& old : stalled) {
    if (old.retry_count >= kMaxRetries)
      continue;
    CreateCluster(old.pace_info.send_bitrate_bps, now_ms);
    clusters_.back().retry_count = old.retry_count + 1;
  }
  state_ = ProbingState::kInactive;
}

}  // namespace webrtc_qos
