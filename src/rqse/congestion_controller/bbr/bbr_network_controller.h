// The send-side BBR congestion controller: turns per-packet send reports and
// transport-wide feedback into a bandwidth estimate, a target rate for the
// encoders, a pacing rate, a padding budget and a congestion window. Created
// by BbrNetworkControllerFactory; no thread or lock of its own (the owner
// calls it from one thread at a time). Every time it reads goes through the
// base clock, so a replayed feedback trace gives identical updates.
//
// The work is spread over three files: the core model and the order of the
// per-feedback steps (bbr_network_controller.cc), the gain cycle, pacing
// rate, window, maximum rate and padding (bbr_gain_cycle.cc), and the
// link-quality trackers with the status line (bbr_link_trackers.cc).
#ifndef RQSE_CONGESTION_CONTROLLER_BBR_BBR_NETWORK_CONTROLLER_H_
#define RQSE_CONGESTION_CONTROLLER_BBR_BBR_NETWORK_CONTROLLER_H_

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rqse/congestion_controller/bbr/bandwidth_sampler.h"
#include "rqse/congestion_controller/bbr/network_controller.h"
#include "rqse/congestion_controller/bbr/network_types.h"
#include "rqse/congestion_controller/bbr/rtt_stats.h"
#include "rqse/congestion_controller/bbr/sliding_best_filter.h"
#include "rqse/utility/percentile_filter.h"

namespace webrtc_qos {
namespace bbr {

class BbrNetworkController : public NetworkControllerInterface {
 public:
  enum Mode : int32_t {
    kStartup = 0,
    kDrain = 1,
    kProbeBandwidth = 2,
    kProbeRtt = 3,  // never entered; only its target gain exists
  };

  // The startup gain 2.885 in single precision.
  static constexpr double kStartupGain = static_cast<double>(2.885f);

  explicit BbrNetworkController(ControllerConfig config);
  ~BbrNetworkController() override;

  ControlUpdate OnNetworkReset(ResetReport msg) override;
  ControlUpdate OnNetworkRouteChange(RouteChangeReport msg) override;
  ControlUpdate OnProcessInterval(ProcessTick msg) override;
  ControlUpdate OnReservedReport1() override { return ControlUpdate(); }
  ControlUpdate OnRttReport(RttReport) override { return ControlUpdate(); }
  ControlUpdate OnPacketSent(SentPacketInfo msg) override;
  void OnAppLimited() override;
  ControlUpdate OnReservedReport2() override { return ControlUpdate(); }
  ControlUpdate OnReservedReport3() override { return ControlUpdate(); }
  ControlUpdate OnRateConstraints(RateConstraints msg) override;
  ControlUpdate OnLossReport(LossReport) override { return ControlUpdate(); }
  ControlUpdate OnFeedbackReport(FeedbackReport msg) override;
  ControlUpdate OnReservedReport4() override { return ControlUpdate(); }

  Duration GetMinRtt() const override;
  Duration GetOriRtt() const override { return ori_rtt_; }
  int8_t GetLossRatePercent() const override;
  int8_t GetFeedbackLossPercent() const override;
  int64_t GetLastLostCount() const override;
  int64_t GetLastExpectedCount() const override;
  BitRate GetPredictFeedbackBw() const override;
  void SetStartBitrate(int32_t bps) override;
  void SetAudioMaxBitrate(BitRate rate) override { audio_max_bps_ = rate; }
  BitRate GetLimitedMaxRate() const override { return max_rate_limited_; }

  // Read-only views for tests, the fuzzer's invariants and the status line.
  int32_t mode() const { return mode_; }
  double pacing_gain() const { return pacing_gain_; }
  int32_t cycle_offset() const { return cycle_current_offset_; }
  bool is_at_full_bandwidth() const { return is_at_full_bandwidth_; }
  int64_t round_trip_count() const { return round_trip_count_; }
  BitRate last_estimate() const { return last_estimate_; }
  BitRate pacing_rate() const { return pacing_rate_; }
  ByteCount congestion_window() const { return congestion_window_; }
  Duration min_rtt() const { return min_rtt_; }
  bool mrtt_20s_f() const { return mrtt_20s_f_; }
  Duration instant_rtt() const { return instant_rtt_; }
  Duration min_rtt_fast() const { return min_Rtt_Fast_; }
  Duration downstream_congestion_delay() const {
    return downstream_congestion_delay_;
  }
  double bw_compensate_coeff() const { return bw_compensate_coeff_; }
  double bw_comp() const { return bw_comp_; }
  bool is_audio_mode() const { return is_audio_mode_; }
  float drain_loss_rate() const { return drain_sucess_loss_rate_; }
  int32_t max_continual_loss_x100() const { return max_continual_loss_x100_; }
  int64_t drain_jitter_ms() const { return drain_jitter_; }
  int64_t recv_feedback_count() const { return recv_feedback_count_; }
  const BandwidthSampler& sampler() const { return *sampler_; }
  // The feedback intervals the next status line will print (ms).
  std::vector<int32_t> feedback_intervals() const;
  // The status line as it would be written now; reads stored values only.
  std::string StatusLine() const;

 private:
  friend class BbrControllerTestPeer;

  using MaxBitRateFilter = SlidingBestFilter<BitRate, MaxOf>;
  using MinBitRateFilter = SlidingBestFilter<BitRate, MinOf>;
  using MinDurationFilter = SlidingBestFilter<Duration, MinOf>;
  using MinIntFilter = SlidingBestFilter<int32_t, MinOf>;

  struct LossRun {
    bool linked_prev = false;
    bool linked_next = false;
    int32_t head_run = 0;
    int32_t tail_run = 0;
    int32_t max_run = 0;
    int64_t time_ms = 0;
  };

  // --- core (bbr_network_controller.cc) ---
  void Restart();
  void StartProbing(TimePoint now);
  double GainOfPosition(int32_t position) const;
  bool AdvanceRound(int64_t last_acked);
  void UpdateBandwidthAndMinRtt(TimePoint feedback_time,
                                const std::vector<PacketOutcome>& acked,
                                ByteCount prior_in_flight);
  void UpdateRecoveryPhase(int64_t last_acked,
                           bool has_losses,
                           bool is_round_start);
  void CheckIfFullBandwidthReached();
  void LeaveStartupOrDrain(const FeedbackReport& f);
  BitRate BandwidthEstimate();
  BitRate BandwidthEstimateNoHistory();
  ByteCount GetCongestionWindow() const { return congestion_window_; }
  ControlUpdate CreateRateUpdate(TimePoint now);
  bool HasMaxRate() const {
    return constraints_ && constraints_->max_rate.has_value();
  }
  // `min_rtt_`, or the RTT statistics' initial RTT while there is none.
  Duration MinRttOrInitial() const;

  // --- gain cycle, pacing, window, padding (bbr_gain_cycle.cc) ---
  void UpdateLossCompensation();
  ByteCount TargetCongestionWindow(double gain);
  BitRate CurrentPacingRate();
  void AdvanceGainCycle(TimePoint now,
                        ByteCount prior_in_flight,
                        ByteCount data_in_flight,
                        bool has_losses,
                        bool is_round_start);
  double DrainTargetGain() const;
  BitRate WithoutRandomLoss(BitRate sample, int64_t now_ms);
  void ComputePacingRate(ByteCount data_in_flight);
  void CalculateCongestionWindow();
  BitRate MaxRateWithPadding();
  BitRate BigVideoLimit(BitRate max_rate);
  double AudioFactor() const;
  ByteCount PaddingBudget(TimePoint now, BitRate pacing, Duration interval);
  // The most padding may fill the upload to: what probing needs.
  BitRate ProbingPaddingRate();
  void PaddingDanger(TimePoint now);

  // --- link-quality trackers (bbr_link_trackers.cc) ---
  void UpdateDownstreamRtt();
  int64_t JitterValueMs() const;
  void StartDrainCycle(bool count_loss, bool sample_rtt);
  void DrainCycleAccounting(int64_t seq,
                            const BandwidthSample& s,
                            size_t acked_count);
  void ExpirePercentileSamples();
  void FeedbackLostFastDrain(ByteCount predicted_in_flight);
  void TrackContinualLoss(const FeedbackReport& f);
  void RaiseContinualLoss(int32_t run, int64_t now_ms);
  void RecordFeedbackInterval(int32_t interval_ms);
  void MaybeWriteStatusLine(bool due_for_padding);

  // Core state.
  const BbrConfig config_;
  RttStats rtt_stats_;
  FeedbackLossFilter loss_filter_;
  std::optional<RateConstraints> constraints_;
  int32_t mode_ = kStartup;
  std::unique_ptr<BandwidthSampler> sampler_;
  int64_t round_trip_count_ = 0;
  int64_t last_sent_packet_ = 0;
  int64_t current_round_trip_end_ = 0;
  int64_t round_start_time_ms_;
  MaxBitRateFilter bw_max_origin_;
  MaxBitRateFilter bw_max_congest_;
  int64_t fb_cnt_ = 0;
  MaxBitRateFilter bw_short_max_;
  MinBitRateFilter bw_short_min_;
  int64_t estimate_tick_ = 0;
  int64_t estimate_tick_time_ms_;
  BitRate last_estimate_;
  BitRate default_rate_{800000};
  Duration min_rtt_;
  MinDurationFilter min_rtt_10s_;
  MinDurationFilter min_rtt_20s_;
  int64_t long_gap_time_ms_ = 0;
  bool mrtt_20s_f_ = false;
  ByteCount congestion_window_;
  BitRate pacing_rate_;
  double pacing_gain_ = 1.0;
  double window_gain_ = 1.0;
  const double probe_window_gain_ = 2.0;
  int32_t cycle_current_offset_ = 0;
  TimePoint cycle_start_time_ = TimePoint::PlusInfinity();
  bool is_at_full_bandwidth_ = false;
  int64_t rounds_without_bandwidth_gain_ = 0;
  BitRate bandwidth_at_last_round_;
  int32_t recovery_phase_ = 0;
  std::optional<int64_t> recovery_end_packet_;
  float feedback_loss_percent_ = -1;
  Duration instant_rtt_;
  Duration ori_rtt_;
  ByteCount prior_in_flight_;
  BitRate instant_bw_;
  BitRate last_sample_send_rate_{-1};
  BitRate congested_bw_;
  bool congested_bw_pushed_ = true;
  BitRate predict_feedback_bw_;
  BitRate current_feadback_bps_avg_;
  BitRate bw_avg_;
  TimePoint last_feedback_receive_time_ = TimePoint::PlusInfinity();
  TimePoint last_pkt_send_time_ = TimePoint::PlusInfinity();
  int64_t recv_feedback_count_ = 0;
  int32_t fb_seq_ = 0;
  BitRate max_rate_limited_;
  BitRate audio_max_bps_;
  bool is_audio_mode_ = false;
  rqse_context* engine_record_ = nullptr;
  bool sent_packet_seen_ = false;

  // Gain cycle, pacing, window, padding.
  float smoothed_loss_percent_ = -1;
  MinIntFilter loss_min_;
  double bw_compensate_coeff_ = 0;
  double bw_comp_ = 0;
  BitRate drain_pacing_floor_;
  bool frozen_padding_ = false;
  bool is_padding_danger_ = false;
  bool padding_allowed_ = false;
  int64_t bw_low_time_ms_;
  int64_t padding_log_time_ms_;

  // Link-quality trackers.
  Duration downstream_relative_delay_ = Duration::PlusInfinity();
  MinDurationFilter downstream_delay_min_;
  Duration downstream_congestion_delay_;
  Duration last_downstream_min_ = Duration::PlusInfinity();
  Duration min_Rtt_Fast_;
  Duration rtt_fast_ext_;
  std::pair<TimePoint, TimePoint> previous_pair_{TimePoint(-1), TimePoint(-1)};
  std::pair<TimePoint, TimePoint> current_pair_{TimePoint(-1), TimePoint(-1)};
  Duration max_pkt_rtt_;
  Duration min_pkt_rtt_{1000000000};
  Duration last_sample_rtt_;
  Duration min_pkt_rtt_all_;
  Duration jitter_avg_;
  PercentileFilter rtt_p90_{0.9f};
  PercentileFilter rtt_p5_{0.05f};
  std::deque<std::pair<int64_t, int64_t>> rtt_p90_samples_;
  std::deque<std::pair<int64_t, int64_t>> rtt_p5_samples_;
  int64_t drain_jitter_ = 0;
  int64_t last_send_seq_ = -1;
  int64_t last_acked_seq_ = -1;
  int64_t drain_start_send_seq_ = -1;
  int64_t drain_start_acked_seq_ = -1;
  bool drain_loss_counting_ = false;
  bool drain_rtt_pending_ = true;
  int64_t loss_pkt_in_drain_cyc_ = 0;
  int64_t last_drain_ack_seq_ = -1;
  float drain_sucess_loss_rate_ = 0;
  MinIntFilter drain_loss_min_;
  int64_t drain_cycle_count_ = 0;
  int64_t fast_drain_time_ms_ = 0;
  int64_t lc_fb_count_ = 0;
  int32_t fast_drain_count_ = 0;
  std::map<uint8_t, LossRun> loss_runs_;
  int64_t loss_runs_expire_ms_ = 0;
  int32_t max_continual_loss_x100_ = 0;
  int64_t max_continual_loss_time_ms_ = 0;
  int32_t fb_interval_history_[16] = {};
  int32_t fb_interval_count_ = 0;
  int64_t last_status_time_ms_;
  int64_t last_window_full_time_ms_;
  // Random-loss compensation of the samples (WithoutRandomLoss): a queue
  // this far above the minimum RTT, seen within the hold, turns it off.
  static constexpr int64_t kRandomLossMaxQueueMs = 40;
  static constexpr int64_t kRandomLossQueueHoldMs = 3000;
  static constexpr double kRandomLossMaxRate = 0.1;
  std::optional<int64_t> queue_seen_ms_;
};

}  // namespace bbr
}  // namespace webrtc_qos

#endif  // RQSE_CONGESTION_CONTROLLER_BBR_BBR_NETWORK_CONTROLLER_H_
