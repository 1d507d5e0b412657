// Applies the BBR controller's updates to the pacer and turns its target
// into the bitrate reports the call receives, scaled down while the pacer's
// queues take long to drain.
#ifndef RQSE_CONGESTION_CONTROLLER_RTP_RTP_CONTROL_HANDLER_H_
#define RQSE_CONGESTION_CONTROLLER_RTP_RTP_CONTROL_HANDLER_H_

#include <cstdint>
#include <optional>

#include "rqse/congestion_controller/bbr/network_types.h"
#include "rqse/congestion_controller/send_side_congestion_controller_interface.h"

namespace webrtc_qos {

struct rqse_context;
class PacedSender;

class RtpControlHandler {
 public:
  // Also the delay the congestion controller returns while no handler exists yet.
  static constexpr int64_t kProcessIntervalMs = 50;
  // Paces two things with different edges: a repeat report is due at 100 ms, a queue sample only
  // after more than 100 ms.
  static constexpr int64_t kReportIntervalMs = 100;

  RtpControlHandler(SendSideCongestionController::Observer* observer,
                    PacedSender* pacer,
                    rqse_context* engine_state);

  void PostUpdates(const ControlUpdate& update);
  void SetInFlightDrainRate(uint32_t bitrate_bps);
  void OnOutstandingData(uint64_t in_flight_bytes);
  std::optional<TargetRateReport> GetLastTargetRate() const;
  void GetLastReported(uint32_t* target_bps,
                       uint8_t* fraction_loss,
                       uint32_t* rtt_ms,
                       bool* reported);
  int64_t TimeUntilNextProcess();
  void Process(bool packets_sent);

  double encoding_rate_ratio() const { return encoding_rate_ratio_; }
  uint64_t pacer_len_ms_av() const { return pacer_len_ms_av_; }

 private:
  void OnNetworkInvalidation(bool use_cached);
  void SampleQueues(int64_t now_ms, int64_t target_bps);
  bool HasNetworkParametersToReportChanged(int64_t target_bps,
                                           uint8_t fraction_loss,
                                           int64_t rtt_ms);

  // Neither pointer is owned. A null observer is skipped, but the evaluation still counts as
  // reported.
  SendSideCongestionController::Observer* const observer_;
  PacedSender* const pacer_;
  std::optional<TargetRateReport> last_target_rate_;
  int64_t last_reported_target_bitrate_bps_ = 0;
  uint8_t last_reported_fraction_loss_ = 0;
  int64_t last_reported_rtt_ms_ = 0;
  // Read from the switch once, at construction; later changes of the switch do not reach an
  // existing handler.
  const bool bbr_mode_;
  // Applies to BBR mode only and holds its value between queue samples.
  double encoding_rate_ratio_ = 1.0;
  uint64_t pacer_len_ms_av_ = 0;
  int64_t last_report_force_time_ms_ = 0;
  uint64_t screen_pacer_len_ms_av_ = 0;
  int64_t last_sample_time_ms_ = 0;
  int64_t last_process_time_ms_;
  // Target as received, before the ratio and the low-bandwidth adjustment. The cached fields are
  // written together, and cached_valid_ says they have been.
  uint32_t last_target_bitrate_bps_ = 0;
  int64_t last_rtt_ms_ = 0;
  int32_t last_loss_ratio_255_ = 0;
  int32_t max_band_ = 0;
  int64_t last_probing_interval_ms_ = 0;
  bool cached_valid_ = false;
  // Starts true, so the first GetLastReported says reported even if nothing was evaluated, with
  // zeros as values.
  bool reported_ = true;
  rqse_context* const engine_state_;
};

}  // namespace webrtc_qos

#endif  // RQSE_CONGESTION_CONTROLLER_RTP_RTP_CONTROL_HANDLER_H_
