// The receiving side of transport-wide congestion control: records the
// arrival time of every packet with a transport-wide number and sends them
// back as transport-wide feedback at an interval that follows the send
// bitrate in the extended-header mode.
#ifndef RQSE_REMOTE_BITRATE_ESTIMATOR_REMOTE_ESTIMATOR_PROXY_H_
#define RQSE_REMOTE_BITRATE_ESTIMATOR_REMOTE_ESTIMATOR_PROXY_H_

#include <cstdint>
#include <map>

#include "base/rtc_base/critical_section.h"
#include "rqse/congestion_controller/rtp/transport_feedback_adapter.h"
#include "rqse/utility/call_stats_observer.h"
#include "rqse/utility/process_thread.h"

namespace webrtc {
class Clock;
}

namespace webrtc_qos {

struct RTPHeader;
class PacketRouter;
namespace rtcp {
class TransportFeedback;
}

// Loss figures over the packets since the previous read.
struct TransportStats {
  int64_t loss_percent = 0;
  int64_t lost = 0;
  int64_t expected = 0;
  int64_t reported = 0;
};

class RemoteEstimatorProxy : public Module, public CallStatsObserver {
 public:
  static constexpr int64_t kDefaultSendIntervalMs = 50;

  RemoteEstimatorProxy(webrtc::Clock* clock, PacketRouter* feedback_sender);
  ~RemoteEstimatorProxy() override;

  void OnRttUpdate(int64_t avg_rtt_ms, int64_t max_rtt_ms) override {}
  void IncomingPacket(int64_t arrival_time_ms,
                      uint64_t payload_size,
                      const RTPHeader& header);
  bool LatestEstimate() const { return false; }
  void OnSendBitrateChanged(uint32_t bitrate_bps, int32_t mode);
  // Takes the lock: the call resets from its own thread while packets are
  // being delivered.
  void Reset();
  int64_t TimeUntilNextProcess() override;
  void Process() override {}
  bool GetTransportStats(TransportStats* stats);

  int64_t send_interval_ms() const;

 private:
  void OnPacketArrival(uint16_t sequence_number, int64_t arrival_time_ms);
  bool BuildFeedbackPacket(rtcp::TransportFeedback* feedback);

  webrtc::Clock* const clock_;
  PacketRouter* const feedback_sender_;
  int64_t last_process_time_ms_ = -1;
  rtc::CriticalSection lock_;
  uint32_t media_ssrc_ = 0;
  uint8_t feedback_sequence_ = 0;
  SequenceNumberUnwrapper unwrapper_;
  int64_t window_start_seq_ = -1;
  std::map<int64_t, int64_t> packet_arrival_times_;
  int64_t send_interval_ms_ = kDefaultSendIntervalMs;
  int64_t packets_received_ = 0;
  int64_t max_seq_ = 0;
  int64_t feedback_reported_ = 0;
  int64_t stats_received_snapshot_ = 0;
  int64_t stats_max_seq_snapshot_ = 0;
  int64_t stats_reported_snapshot_ = 0;
  int64_t last_repeat_log_time_ms_ = 0;
  int32_t repeat_count_ = 0;
};

}  // namespace webrtc_qos

#endif  // RQSE_REMOTE_BITRATE_ESTIMATOR_REMOTE_ESTIMATOR_PROXY_H_
