/*
 * Connects the send path, the RTCP input and the BBR controller: packets and feedback go through
 * the transport feedback adapter to the controller, and the ControlUpdates it returns go through
 * Post to the RtpControlHandler, which sets the pacer and reports to the observer. Controller and
 * handler are created when a network observer registers; until then settings are stored or dropped
 * and feedback reaches only the adapter. The controller lock guards this state, and where both
 * locks are needed the observer lock is taken first. Feedback also feeds the filters behind the
 * network-OK flag, which the handler reads back through the engine state.
 */
#include "rqse/congestion_controller/rtp/send_side_congestion_controller.h"

#include <algorithm>
#include <limits>

#include "base/rtc_base/logging.h"
#include "base/rtc_base/rate_limiter.h"
#include "base/system_wrappers/clock.h"
#include "rqse/gray_config.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/rtcp_packet/transport_feedback.h"

namespace webrtc_qos {

namespace {
constexpr int64_t kRetransmitWindowMs = 500;
constexpr int64_t kBweFilterWindowMs = 3000;
constexpr int64_t kRttLossFilterWindowMs = 10000;
// Downlink figures older than this are replaced by 0 in the network parameters.
constexpr int64_t kDownlinkInfoMaxAgeMs = 4000;
constexpr int64_t kRembMaxAgeMs = 60000;

// The three filters get their times from here in the constructor, in CalculateNetworkIsOK and in
// ResetFilters. Mixing in times from clock_ would spoil their windows if the two clocks differ.
int64_t RealTimeMs() {
  return webrtc::Clock::GetRealTimeClock()->TimeInMilliseconds();
}
}  // namespace

// The filters start at their zero value, so the first sample replaces the start state entirely.
// The given bitrates go to the pacer now; the constraints built from them are replaced when the
// controller is created.
SendSideCongestionControllerBbr::SendSideCongestionControllerBbr(
    webrtc::Clock* clock,
    void* opaque,
    PacedSender::PacketSender* packet_router,
    int32_t start_bps,
    int32_t min_bps,
    int32_t max_bps,
    rqse_context* engine_state,
    int32_t mode,
    std::unique_ptr<NetworkControllerFactoryInterface> factory)
    : engine_state_(engine_state),
      mode_(mode),
      clock_(clock),
      opaque_(opaque),
      last_report_block_time_us_(clock->TimeInMicroseconds()),
      pacer_(std::make_unique<PacedSender>(clock,
                                           packet_router,
                                           opaque,
                                           engine_state)),
      retransmission_rate_limiter_(
          std::make_unique<webrtc::RateLimiter>(clock, kRetransmitWindowMs)),
      transport_feedback_adapter_(clock),
      controller_factory_(
          factory ? std::move(factory)
                  : std::make_unique<BbrNetworkControllerFactory>()),
      max_bwe_filter_(kBweFilterWindowMs, 0, 0, RealTimeMs()),
      max_rtt_filter_(kRttLossFilterWindowMs, 0, 0, RealTimeMs()),
      max_loss_filter_(kRttLossFilterWindowMs, 0, 0, RealTimeMs()) {
  initial_config_.constraints = ConvertConstraints(min_bps, max_bps, start_bps);
  initial_config_.engine_record = engine_state;
  initial_config_.owner_word3 = reinterpret_cast<int64_t>(opaque);
  RTC_LOG(LS_INFO) << "InitBWE max_padding_bitrate_bps  " << max_bps
                   << " min_bps " << min_bps << " start_bps " << start_bps;
  pacer_->SetEstimatedBitrate(static_cast<uint32_t>(start_bps));
  pacer_->SetMinPacingBitrate(static_cast<uint32_t>(min_bps));
}

SendSideCongestionControllerBbr::~SendSideCongestionControllerBbr() {
  // The handler keeps a raw pointer to the pacer and outlives it here, so its destructor must
  // never use the pacer.
  pacer_.reset();
  controller_factory_.reset();
  controller_.reset();
  control_handler_.reset();
}

// A negative minimum becomes 0, a maximum of 0 or less means unlimited, and a start of 0 or less
// is left out. Milliseconds are turned into the microseconds TimePoint holds.
RateConstraints SendSideCongestionControllerBbr::ConvertConstraints(
    int32_t min_bps,
    int32_t max_bps,
    int32_t start_bps) const {
  RateConstraints c;
  c.issued_at = TimePoint(clock_->TimeInMilliseconds() * 1000);
  c.min_rate = BitRate(std::max(min_bps, 0));
  c.max_rate = max_bps > 0 ? BitRate(max_bps) : BitRate::PlusInfinity();
  if (start_bps > 0)
    c.starting_rate = BitRate(start_bps);
  return c;
}

void SendSideCongestionControllerBbr::UpdateInitialConstraints(
    RateConstraints constraints) {
  // A missing start rate keeps the earlier one instead of erasing it.
  if (!constraints.starting_rate)
    constraints.starting_rate = initial_config_.constraints.starting_rate;
  initial_config_.constraints = constraints;
}

// Call with controller_lock_ held. Updates that come before the handler exists are dropped, not
// queued.
void SendSideCongestionControllerBbr::Post(const ControlUpdate& update) {
  if (control_handler_)
    control_handler_->PostUpdates(update);
}

void SendSideCongestionControllerBbr::RegisterPacketFeedbackObserver(
    PacketFeedbackObserver* observer) {
  std::lock_guard<std::mutex> lock(controller_lock_);
  transport_feedback_adapter_.RegisterPacketFeedbackObserver(observer);
}

void SendSideCongestionControllerBbr::DeRegisterPacketFeedbackObserver(
    PacketFeedbackObserver* observer) {
  std::lock_guard<std::mutex> lock(controller_lock_);
  transport_feedback_adapter_.DeRegisterPacketFeedbackObserver(observer);
}

// The first observer stays until it is deregistered; a second registration meanwhile is ignored.
// MaybeCreateControllers takes observer_lock_ again on the same thread, which works because that
// mutex is recursive.
void SendSideCongestionControllerBbr::RegisterNetworkObserver(
    Observer* observer) {
  std::lock_guard<std::recursive_mutex> lock(observer_lock_);
  if (observer_)
    return;
  observer_ = observer;
  MaybeCreateControllers();
}

// Creates the handler and the controller at most once each. A later registration rewrites the
// initial constraints but keeps both objects. The handler comes first, because Post drops updates
// without it.
void SendSideCongestionControllerBbr::MaybeCreateControllers() {
  std::lock_guard<std::recursive_mutex> lock(observer_lock_);
  if (!observer_)
    return;
  std::lock_guard<std::mutex> controller_lock(controller_lock_);
  if (!control_handler_) {
    control_handler_ = std::make_unique<RtpControlHandler>(
        observer_, pacer_.get(), engine_state_);
  }
  // Fixed creation constraints: they replace whatever was configured.
  RateConstraints& c = initial_config_.constraints;
  c.issued_at = TimePoint(clock_->TimeInMilliseconds() * 1000);
  c.min_rate = BitRate(kCreationMinBps);
  c.max_rate = BitRate(kCreationMaxBps);
  c.starting_rate = BitRate(kStartBps);
  initial_config_.engine_record = engine_state_;
  if (controller_)
    return;
  controller_ = controller_factory_->Create(initial_config_);
  // Applies the mode SetEngineMode stored while there was no controller. The mapping from mode to
  // bitrate is written out in both places and must be kept the same.
  if (pending_engine_mode_) {
    const int32_t mode = *pending_engine_mode_;
    pending_engine_mode_.reset();
    const int32_t even = mode & ~1;
    const int64_t bps = even == 16 ? 212400 : even == 18 ? 300000 : 165400;
    controller_->SetAudioMaxBitrate(BitRate(bps));
  }
  // Feedback is accepted before an observer registers, so it may already have arrived; the
  // controller then gets a tick at once and its update is posted.
  if (packet_feedback_available_) {
    ProcessTick tick;
    tick.issued_at = TimePoint(clock_->TimeInMilliseconds() * 1000);
    Post(controller_->OnProcessInterval(tick));
  }
}

void SendSideCongestionControllerBbr::DeRegisterNetworkObserver() {
  std::lock_guard<std::recursive_mutex> lock(observer_lock_);
  observer_ = nullptr;
}

void SendSideCongestionControllerBbr::RegisterPacketArrivedObserver(
    PacketArrivedObserver* observer) {
  std::lock_guard<std::recursive_mutex> lock(observer_lock_);
  packet_arrived_observer_ = observer;
}

void SendSideCongestionControllerBbr::DeRegisterPacketArrivedObserver() {
  std::lock_guard<std::recursive_mutex> lock(observer_lock_);
  packet_arrived_observer_ = nullptr;
}

// A start or maximum of -1 makes the whole call a no-op. Otherwise the maximum has no further
// effect and the start appears only in the log; the minimum is what reaches the controller.
void SendSideCongestionControllerBbr::SetBweBitrates(int32_t min_bps,
                                                     int32_t start_bps,
                                                     int32_t max_bps) {
  if (start_bps == -1 || max_bps == -1)
    return;
  // The BBR controller reads a maximum of 1 bps as audio-only mode; the
  // start is always the fixed one.
  const RateConstraints constraints = ConvertConstraints(min_bps, 1, kStartBps);
  std::lock_guard<std::mutex> lock(controller_lock_);
  if (controller_) {
    ControlUpdate update = controller_->OnRateConstraints(constraints);
    // Overwrites the controller's own target, so the handler evaluates the fixed start rate. This
    // has to happen before Post, which evaluates the target at once.
    if (update.target) {
      update.target->estimate.bandwidth = BitRate(kStartBps);
      update.target->target_rate = BitRate(kStartBps);
    }
    RTC_LOG(LS_INFO) << "SetBweBitrates max_padding_bitrate_bps  " << 1
                     << " min_bps " << min_bps << " start_bps " << start_bps;
    Post(update);
    controller_->SetStartBitrate(kStartBps);
  } else {
    UpdateInitialConstraints(constraints);
  }
}

// The minimum goes to the pacer alone; the controller always gets kCreationMinBps. The padding
// limit sets the controller's maximum and is kept as the requested rate CalculateNetworkIsOK
// measures against.
void SendSideCongestionControllerBbr::SetSendBitrateLimits(
    int32_t min_send_bps,
    int32_t max_padding_bps) {
  // A limit of 0 becomes 1, and 1 * 1.2 is cut back to 1, the maximum that stands for audio-only
  // mode. A limit of 1000000 gives a maximum of 1200000.
  const int32_t padding = max_padding_bps == 0 ? 1 : max_padding_bps;
  const float max_video_bwe = static_cast<float>(padding) * 1.2f;
  const RateConstraints constraints = ConvertConstraints(
      kCreationMinBps, static_cast<int32_t>(max_video_bwe), kStartBps);
  std::lock_guard<std::mutex> lock(controller_lock_);
  if (controller_) {
    ControlUpdate update = controller_->OnRateConstraints(constraints);
    // The controller takes the new limits in any case, but its answer reaches the pacer only once
    // feedback has arrived.
    if (packet_feedback_available_)
      Post(update);
  }
  pacer_->SetMinPacingBitrate(static_cast<uint32_t>(min_send_bps));
  RTC_LOG(LS_INFO) << "Update max_padding_bitrate_bps  " << padding
                   << " max_video_bwe_bps_ " << max_video_bwe
                   << " min_send_bitrate_bps " << min_send_bps;
  total_requested_padding_bitrate_ = static_cast<uint32_t>(padding);
}

void SendSideCongestionControllerBbr::OnNetworkRouteChanged(
    const NetworkRoute& route,
    int32_t start_bps,
    int32_t min_bps,
    int32_t max_bps) {
  std::lock_guard<std::mutex> lock(controller_lock_);
  transport_overhead_bytes_per_packet_ = route.packet_overhead;
  RouteChangeReport report;
  report.issued_at = TimePoint(clock_->TimeInMilliseconds() * 1000);
  report.constraints = ConvertConstraints(min_bps, max_bps, start_bps);
  // Before the first feedback the constraints are only stored, and a start rate of 0 or less then
  // keeps the stored one.
  if (controller_ && packet_feedback_available_)
    Post(controller_->OnNetworkRouteChange(report));
  else
    UpdateInitialConstraints(report.constraints);
  // Bytes in flight on the old route no longer count in the pacer; the next feedback sets the
  // figure again.
  pacer_->SetOutstandingBytes(0);
}

// Gives the bandwidth estimate of the last target, not the target rate and not the value scaled
// for the queues. On false the output is left untouched.
bool SendSideCongestionControllerBbr::AvailableBandwidth(
    uint32_t* bandwidth) const {
  std::lock_guard<std::mutex> lock(controller_lock_);
  if (!control_handler_)
    return false;
  std::optional<TargetRateReport> last = control_handler_->GetLastTargetRate();
  if (!last)
    return false;
  *bandwidth = static_cast<uint32_t>(last->estimate.bandwidth.value);
  return true;
}

// Takes no controller lock and asks the pacer directly.
int64_t SendSideCongestionControllerBbr::GetPacerQueuingDelayMs() const {
  return pacer_->OldestQueueWaitMs();
}

int64_t SendSideCongestionControllerBbr::GetFirstPacketTimeMs() const {
  return pacer_->FirstSendTimeMs();
}

void SendSideCongestionControllerBbr::AddPacket(uint32_t ssrc,
                                                uint16_t sequence_number,
                                                uint64_t length,
                                                const PacingInfo& pacing_info) {
  std::lock_guard<std::mutex> lock(controller_lock_);
  // Lets Process evaluate the cached target from now on; before the first packet it only keeps its
  // timer.
  packet_sent_seen_ = true;
  RTC_LOG(LS_VERBOSE) << " BBRBW length " << length
                      << " transport_overhead_bytes_per_packet_ "
                      << transport_overhead_bytes_per_packet_;
  transport_feedback_adapter_.AddPacket(ssrc, sequence_number, length,
                                        pacing_info);
}

void SendSideCongestionControllerBbr::OnSentPacket(
    const SentPacketNotice& sent_packet) {
  std::lock_guard<std::mutex> lock(controller_lock_);
  if (sent_packet.packet_id == SentPacketNotice::kNoPacketId)
    return;
  // Drops a repeated notice, which would count the packet twice. Only the directly preceding
  // notice is compared, and the same id with another send time goes through.
  if (sent_packet.packet_id == last_sent_packet_id_ &&
      sent_packet.send_time_ms == last_sent_time_ms_) {
    return;
  }
  packet_sent_seen_ = true;
  last_sent_packet_id_ = sent_packet.packet_id;
  last_sent_time_ms_ = sent_packet.send_time_ms;
  // The adapter learns of the send even without a controller. No result means there is nothing to
  // tell the controller.
  std::optional<SentPacketInfo> info =
      transport_feedback_adapter_.ProcessSentPacket(sent_packet);
  if (!info || !controller_)
    return;
  // The pacer ran dry, or its thread was held, since the last packet: this
  // one starts after an idle spell or a stall, and the samples it yields
  // say what the sender did, not the path.
  const int64_t idle_passes = pacer_->AppLimitedPasses();
  // Several dry passes since the last packet lead to one call. The counter is read after the early
  // returns, so a pass is not lost with a skipped packet but charged to the next one that gets
  // here. OnAppLimited comes before OnPacketSent so that it covers this packet.
  if (idle_passes != app_limited_passes_seen_) {
    app_limited_passes_seen_ = idle_passes;
    controller_->OnAppLimited();
  }
  controller_->OnPacketSent(*info);
}

// Feeds the report to the controller, posts the result, then reads back what the handler made of
// it and fills network_parameters_. That order makes the figures belong to this feedback. Both
// locks are held throughout, so the arrival observer is called under them too.
void SendSideCongestionControllerBbr::OnTransportFeedback(
    const rtcp::TransportFeedback& feedback) {
  std::lock_guard<std::recursive_mutex> observers(observer_lock_);
  std::lock_guard<std::mutex> lock(controller_lock_);
  // Transport-wide numbers start at 1, so a first base of 0 is taken as a
  // repeat too.
  if (feedback.GetBaseSequence() == last_feedback_base_seq_)
    return;
  last_feedback_base_seq_ = feedback.GetBaseSequence();

  uint8_t downlink_loss = 0;
  uint16_t downlink_value = 0;
  if (engine_state_ && clock_->TimeInMilliseconds() -
                               engine_state_->downlink_report_time_ms.load() <=
                           kDownlinkInfoMaxAgeMs) {
    // An age of exactly 4000 ms still counts; beyond that, or without an engine state, both values
    // stay 0.
    downlink_loss = engine_state_->downlink_loss_rate.load();
    downlink_value = engine_state_->downlink_value.load();
  }

  std::optional<FeedbackReport> report =
      transport_feedback_adapter_.ProcessTransportFeedback(feedback);
  if (report) {
    // From here on loss, RTT, route and limit changes are allowed to post updates. Nothing in this
    // class sets it back.
    packet_feedback_available_ = true;
    if (packet_arrived_observer_)
      packet_arrived_observer_->OnPacketsArrived(report->ReceivedByMediaKey());
    ControlUpdate update;
    if (controller_) {
      update = controller_->OnFeedbackReport(*report);
      Post(update);
      const BitRate rate = controller_->GetPredictFeedbackBw();
      if (control_handler_) {
        control_handler_->SetInFlightDrainRate(
            static_cast<uint32_t>(rate.value));
      }
    }
    uint32_t target = 0;
    uint8_t fraction = 0;
    uint32_t rtt = 0;
    bool reported = false;
    // Fills target, loss and RTT even when no report was due; the flag decides only whether the
    // network check runs. Reports caused by Process since the last feedback count as well.
    if (control_handler_)
      control_handler_->GetLastReported(&target, &fraction, &rtt, &reported);
    if (reported) {
      // Turns the 0 to 255 loss scale into percent: 128 / 2.5 gives 51, and 255 gives 102, so the
      // result can pass 100.
      CalculateNetworkIsOK(target, static_cast<uint8_t>(fraction / 2.5), rtt);
    }
    network_parameters_.congestion_loss_rate = 0;
    network_parameters_.more_like_congestion = 0;
    if (gray_switches.disable_short_peroid_lossrate_for_fec.load()) {
      network_parameters_.background_loss_rate = fraction;
    } else {
      const int8_t loss =
          controller_ ? controller_->GetFeedbackLossPercent() : 0;
      // The way back from percent to the 255 scale, so 10 becomes 25.
      network_parameters_.background_loss_rate =
          static_cast<uint8_t>(static_cast<int>(loss * 2.5));
    }
    network_parameters_.downlink_loss_rate = downlink_loss;
    network_parameters_.carried_value = downlink_value;
    network_parameters_.rtt_ms = rtt;
    // Holds the controller's unscaled target, or 0 when this update brought none; it does not keep
    // the previous value.
    network_parameters_.bitrate_bps =
        update.target ? static_cast<uint32_t>(update.target->target_rate.value)
                      : 0;
    RTC_LOG(LS_VERBOSE) << "OnTransportFeedback: bw: " << target
                        << ", loss:" << static_cast<int>(fraction)
                        << ", rtt:" << rtt
                        << ", origin bw:" << network_parameters_.bitrate_bps;
  }
  // Also runs when the adapter made no report of this feedback. The call evaluates the target a
  // second time, now with the new in-flight count.
  const uint64_t in_flight = transport_feedback_adapter_.GetOutstandingData();
  RTC_LOG(LS_VERBOSE) << " bbr in_flight_data " << in_flight;
  if (control_handler_ && packet_feedback_available_)
    control_handler_->OnOutstandingData(in_flight);
}

// Runs under controller_lock_. RTT and loss are published and filtered on each call, but the flag
// is recomputed only when a padding rate has been requested; otherwise it keeps its value. The
// handler picks the flag up at its next queue sample.
void SendSideCongestionControllerBbr::CalculateNetworkIsOK(
    uint32_t bandwidth_bps,
    uint8_t loss_percent,
    int64_t rtt_ms) {
  const int64_t now_ms = RealTimeMs();
  if (engine_state_) {
    engine_state_->twcc_rtt = static_cast<int32_t>(rtt_ms);
    engine_state_->twcc_loss_rate = loss_percent;
  }
  max_bwe_filter_.Update(static_cast<int32_t>(bandwidth_bps), now_ms);
  max_rtt_filter_.Update(static_cast<int32_t>(rtt_ms), now_ms);
  max_loss_filter_.Update(loss_percent, now_ms);
  const int32_t max_bwe = max_bwe_filter_.GetBest();
  const int32_t max_rtt = max_rtt_filter_.GetBest();
  // A new peak fills all three slots, but the third gives way after a quarter of the window. A
  // loss of 60 followed by steady 5 thus counts for about 2.5 s, where the best slot would hold it
  // for 10 s.
  const int32_t max_loss = max_loss_filter_.GetThirdBest();
  bool ok = engine_state_ ? engine_state_->g_is_network_ok.load() : true;
  if (total_requested_padding_bitrate_ != 0) {
    int64_t limit = total_requested_padding_bitrate_;
    if (controller_ && gray_switches.big_video_opt_param.load() > 0) {
      // Undoes the factor 1.2 of SetSendBitrateLimits, so a maximum of 1200000 compares as about
      // 1000000 with the requested rate. The lower of the two is used, and 0 is ignored.
      const int64_t m = static_cast<int64_t>(
          static_cast<float>(controller_->GetLimitedMaxRate().value) / 1.2f);
      if (m > 0 && m < limit)
        limit = m;
    }
    // Nine tenths of the limit must have been reached within the window: 1000000 asks for 900000,
    // unless kMaxPaddingBps is lower. A limit of 1 gives a threshold of 0, which leaves the
    // decision to loss and RTT.
    const uint32_t threshold = std::min<uint32_t>(
        static_cast<uint32_t>(static_cast<int64_t>(limit * 0.9)),
        kMaxPaddingBps);
    ok = max_loss < 50 && max_rtt < 600 &&
         static_cast<uint32_t>(max_bwe) >= threshold;
    if (engine_state_)
      engine_state_->g_is_network_ok = ok;
  }
  RTC_LOG(LS_VERBOSE) << "CalculateNetworkIsOK: g_is_network_ok " << ok
                      << " max_bwe_rate " << max_bwe << " max_twcc_rtt "
                      << max_rtt << " max_twcc_loss " << max_loss
                      << " bandwidth " << bandwidth_bps << " loss "
                      << static_cast<int>(loss_percent) << " rtt " << rtt_ms
                      << " total_requested_padding_bitrate_ "
                      << total_requested_padding_bitrate_ << " kMaxPaddingBps "
                      << kMaxPaddingBps;
}

// Turns cumulative counters into changes since the last block of the same source and sums them
// over all blocks. The RTT is passed on even when the list is empty.
void SendSideCongestionControllerBbr::OnReceivedRtcpReceiverReport(
    const std::list<RTCPReportBlock>& report_blocks,
    int64_t rtt_ms,
    int64_t now_ms) {
  std::lock_guard<std::recursive_mutex> observers(observer_lock_);
  std::lock_guard<std::mutex> lock(controller_lock_);
  if (!report_blocks.empty()) {
    uint32_t lost_delta = 0;
    uint32_t expected_delta = 0;
    for (const RTCPReportBlock& block : report_blocks) {
      auto it = last_report_blocks_.find(block.source_ssrc);
      // The first block of a source has nothing to compare with and is only stored. Unsigned
      // subtraction carries over a wrap: from 0xFFFFFFF0 to 0x10 is 32 packets.
      if (it != last_report_blocks_.end()) {
        lost_delta += static_cast<uint32_t>(block.packets_lost) -
                      static_cast<uint32_t>(it->second.packets_lost);
        expected_delta += block.extended_highest_sequence_number -
                          it->second.extended_highest_sequence_number;
      }
      last_report_blocks_[block.source_ssrc] = block;
    }
    // The lost count can go down, so its change is read as signed: 100 expected and a change of -2
    // give 102 received.
    const int64_t received =
        static_cast<int64_t>(expected_delta) - static_cast<int32_t>(lost_delta);
    // Intervals without progress, or with nothing received, give no loss report. Their blocks are
    // stored all the same, so these packets are not added to the next interval.
    if (expected_delta != 0 && received > 0) {
      if (controller_ && packet_feedback_available_) {
        LossReport loss;
        loss.lost = static_cast<int32_t>(lost_delta);
        loss.received = received;
        Post(controller_->OnLossReport(loss));
      }
      last_report_block_time_us_ = now_ms * 1000;
    }
  }
  if (controller_ && packet_feedback_available_) {
    RttReport report;
    report.receive_time = TimePoint(now_ms * 1000);
    report.round_trip_time = Duration(rtt_ms * 1000);
    Post(controller_->OnRttReport(report));
  }
}

// Only stores the value for GetLastRemb; it does not limit the controller.
void SendSideCongestionControllerBbr::OnReceivedEstimatedBitrate(
    uint32_t bitrate) {
  std::lock_guard<std::mutex> lock(controller_lock_);
  last_remb_bps_ = bitrate;
  last_remb_time_ms_ = clock_->TimeInMilliseconds();
  RTC_LOG(LS_VERBOSE) << "bbr bwe receive remb " << bitrate;
}

uint32_t SendSideCongestionControllerBbr::GetLastRemb() {
  std::lock_guard<std::mutex> lock(controller_lock_);
  // A time of 0 means nothing has been received. After more than 60 s the value is cleared for
  // good, until the next message.
  if (last_remb_time_ms_ > 0 &&
      clock_->TimeInMilliseconds() - last_remb_time_ms_ > kRembMaxAgeMs) {
    last_remb_bps_ = 0;
  }
  return last_remb_bps_;
}

void SendSideCongestionControllerBbr::SetEngineMode(int32_t mode) {
  std::lock_guard<std::mutex> lock(controller_lock_);
  if (!controller_) {
    // Only the latest mode is kept until MaybeCreateControllers applies it.
    pending_engine_mode_ = mode;
    return;
  }
  // Clearing the lowest bit treats modes in pairs: 16 and 17 give 212400, 18 and 19 give 300000,
  // all others 165400.
  const int32_t even = mode & ~1;
  const int64_t bps = even == 16 ? 212400 : even == 18 ? 300000 : 165400;
  controller_->SetAudioMaxBitrate(BitRate(bps));
  RTC_LOG(LS_INFO) << " SetEngineMode audio_max_bps " << bps;
}

// Asks the controller itself, so the loss is in percent and the RTT does not pass through the
// handler. Without a controller all four outputs are 0.
void SendSideCongestionControllerBbr::GetTwccNetInfo(uint8_t* loss_percent,
                                                     int64_t* rtt_ms,
                                                     int64_t* lost,
                                                     int64_t* expected) {
  std::lock_guard<std::mutex> lock(controller_lock_);
  if (!controller_) {
    *loss_percent = 0;
    *rtt_ms = 0;
    *lost = 0;
    *expected = 0;
    return;
  }
  *rtt_ms = ToMs(controller_->GetOriRtt());
  *loss_percent = static_cast<uint8_t>(controller_->GetLossRatePercent());
  *lost = controller_->GetLastLostCount();
  *expected = controller_->GetLastExpectedCount();
  RTC_LOG(LS_VERBOSE) << " GetTwccNetInfo bbr " << *rtt_ms << " twcc_loss_rate "
                      << static_cast<int>(*loss_percent) << " last_lost_pkts "
                      << *lost << " last_expected_pkts " << *expected;
}

// Takes no lock; Reset calls it with controller_lock_ held. Going back to the zero value makes the
// next sample replace all estimates.
void SendSideCongestionControllerBbr::ResetFilters() {
  const int64_t now_ms = RealTimeMs();
  max_bwe_filter_.Reset(0, now_ms);
  max_rtt_filter_.Reset(0, now_ms);
  max_loss_filter_.Reset(0, now_ms);
}

// Clears the adapter, the pacer's send state and the filters, and assumes a good network until the
// next check. The controller and the handler are kept as they are.
void SendSideCongestionControllerBbr::Reset() {
  std::lock_guard<std::mutex> lock(controller_lock_);
  transport_feedback_adapter_.Reset();
  pacer_->ResetSendState();
  ResetFilters();
  if (engine_state_)
    engine_state_->g_is_network_ok = true;
}

int64_t SendSideCongestionControllerBbr::TimeUntilNextProcess() {
  std::lock_guard<std::mutex> lock(controller_lock_);
  return control_handler_ ? control_handler_->TimeUntilNextProcess()
                          : RtpControlHandler::kProcessIntervalMs;
}

// Keeps the 100 ms reports going while no feedback comes in, using the handler's cached target.
void SendSideCongestionControllerBbr::Process() {
  std::lock_guard<std::mutex> lock(controller_lock_);
  if (control_handler_)
    control_handler_->Process(packet_sent_seen_);
}

std::vector<PacketFeedback>
SendSideCongestionControllerBbr::GetTransportFeedbackVector() const {
  std::lock_guard<std::mutex> lock(controller_lock_);
  return transport_feedback_adapter_.GetTransportFeedbackVector();
}

// Copies what the last processed feedback left behind and computes nothing new. Each output may be
// null if the caller has no use for it.
void SendSideCongestionControllerBbr::GetNetworkParameters(
    uint32_t* bitrate_bps,
    uint8_t* congestion_loss_rate,
    uint8_t* background_loss_rate,
    uint8_t* more_like_congestion,
    int64_t* rtt_ms,
    uint8_t* downlink_loss_rate,
    uint64_t* carried_value) {
  std::lock_guard<std::mutex> lock(controller_lock_);
  const NetworkParameters& p = network_parameters_;
  if (bitrate_bps)
    *bitrate_bps = p.bitrate_bps;
  if (congestion_loss_rate)
    *congestion_loss_rate = p.congestion_loss_rate;
  if (background_loss_rate)
    *background_loss_rate = p.background_loss_rate;
  if (more_like_congestion)
    *more_like_congestion = p.more_like_congestion;
  if (rtt_ms)
    *rtt_ms = p.rtt_ms;
  if (downlink_loss_rate)
    *downlink_loss_rate = p.downlink_loss_rate;
  if (carried_value)
    *carried_value = p.carried_value;
}

}  // namespace webrtc_qos
