// The sending side's congestion controller: owns the pacer, the transport
// feedback adapter, the BBR controller and the handler that applies the
// controller's updates, and keeps the network-quality verdict.
//
// Locking: `controller_lock_` serialises every call into the BBR controller,
// the handler and the adapter, whatever thread it comes from (feedback,
// configuration, receiver reports, the module thread's Process). The
// observer is called under it, so an observer must not call back into this
// object. `observer_lock_` (taken before `controller_lock_`, never after)
// guards the observers and the creation of the controllers.
#ifndef RQSE_CONGESTION_CONTROLLER_RTP_SEND_SIDE_CONGESTION_CONTROLLER_H_
#define RQSE_CONGESTION_CONTROLLER_RTP_SEND_SIDE_CONGESTION_CONTROLLER_H_

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "rqse/congestion_controller/bbr/network_controller.h"
#include "rqse/congestion_controller/bbr/sliding_best_filter.h"
#include "rqse/congestion_controller/rtp/rtp_control_handler.h"
#include "rqse/congestion_controller/rtp/transport_feedback_adapter.h"
#include "rqse/congestion_controller/send_side_congestion_controller_interface.h"
#include "rqse/pacing/paced_sender.h"
#include "rqse/rtp_rtcp/rtcp_receiver.h"
#include "rqse/rtp_rtcp/rtp_rtcp_defines.h"
#include "rqse/utility/call_stats_observer.h"
#include "rqse/utility/process_thread.h"

namespace webrtc {
// Declarations are enough here because the header holds these types only through pointers.
class Clock;
class RateLimiter;
}  // namespace webrtc

namespace webrtc_qos {

// Nothing reaches the BBR controller until RegisterNetworkObserver has created it. After that a
// packet goes through AddPacket, then OnSentPacket, and OnTransportFeedback matches the receiver's
// answer to it by sequence number.
class SendSideCongestionControllerBbr : public SendSideCongestionController,
                                        public Module,
                                        public TransportFeedbackObserver,
                                        public RtcpBandwidthObserver,
                                        public CallStatsObserver {
 public:
  // Rates the BBR controller is created with, whatever the constructor or an earlier
  // SetBweBitrates asked for. An object built with start 1000000, min 50000 and max 5000000 still
  // starts at 800000 within 30000 to 2000000.
  static constexpr int32_t kCreationMinBps = 30000;
  static constexpr int32_t kCreationMaxBps = 2000000;
  static constexpr int32_t kStartBps = 800000;
  static constexpr uint32_t kMaxPaddingBps = 1000000;

  struct NetworkRoute {
    bool connected = false;
    uint16_t local_network_id = 0;
    uint16_t remote_network_id = 0;
    // Packet ids are 16-bit sequence numbers, so -1 lies outside their range and can mean that
    // nothing was sent yet.
    int32_t last_sent_packet_id = -1;
    int32_t packet_overhead = 0;
  };

  // `factory` is for tests; null means the BBR controller's own.
  SendSideCongestionControllerBbr(
      webrtc::Clock* clock,
      void* opaque,
      PacedSender::PacketSender* packet_router,
      int32_t start_bps,
      int32_t min_bps,
      int32_t max_bps,
      rqse_context* engine_state,
      int32_t mode,
      std::unique_ptr<NetworkControllerFactoryInterface> factory = nullptr);
  // Must be defined where webrtc::RateLimiter is a complete type, since a unique_ptr member
  // deletes one.
  ~SendSideCongestionControllerBbr() override;

  // The RTT from call stats has no effect here. Receiver reports bring their own rtt_ms.
  void OnRttUpdate(int64_t avg_rtt_ms, int64_t max_rtt_ms) override {}
  void RegisterPacketFeedbackObserver(PacketFeedbackObserver* observer);
  void DeRegisterPacketFeedbackObserver(PacketFeedbackObserver* observer);
  void RegisterNetworkObserver(Observer* observer);
  void DeRegisterNetworkObserver();
  void RegisterPacketArrivedObserver(PacketArrivedObserver* observer);
  void DeRegisterPacketArrivedObserver();
  // A start of -1 makes the call a no-op. Otherwise the controller and the handler are given
  // kStartBps, not the start_bps passed in.
  void SetBweBitrates(int32_t min_bps, int32_t start_bps, int32_t max_bps);
  void OnNetworkRouteChanged(const NetworkRoute& route,
                             int32_t start_bps,
                             int32_t min_bps,
                             int32_t max_bps);
  bool AvailableBandwidth(uint32_t* bandwidth) const;
  int64_t GetPacerQueuingDelayMs() const;
  int64_t GetFirstPacketTimeMs() const;
  // The pacer stays owned by this object, so the pointer must not be used after its destruction.
  PacedSender* GetPacer() { return pacer_.get(); }
  TransportFeedbackObserver* GetTransportFeedbackObserver() { return this; }
  webrtc::RateLimiter* GetRetransmissionRateLimiter() {
    return retransmission_rate_limiter_.get();
  }
  // The padding figure feeds the maximum rate and also the network check. Before any feedback has
  // arrived the new limits reach the controller, but the observer is not called.
  void SetSendBitrateLimits(int32_t min_send_bps, int32_t max_padding_bps);
  void OnSentPacket(const SentPacketNotice& sent_packet);
  void Reset();
  // Writes zeros to the outputs while no BBR controller exists.
  void GetTwccNetInfo(uint8_t* loss_percent,
                      int64_t* rtt_ms,
                      int64_t* lost,
                      int64_t* expected);
  // Returns the last REMB until it is more than 60000 ms old, then 0. At an age of exactly 60000
  // ms it still counts.
  uint32_t GetLastRemb();
  void SetEngineMode(int32_t mode);

  // RtcpBandwidthObserver.
  void OnReceivedEstimatedBitrate(uint32_t bitrate) override;
  void OnReceivedRtcpReceiverReport(
      const std::list<RTCPReportBlock>& report_blocks,
      int64_t rtt_ms,
      int64_t now_ms) override;
  // Module.
  int64_t TimeUntilNextProcess() override;
  void Process() override;
  // TransportFeedbackObserver.
  void AddPacket(uint32_t ssrc,
                 uint16_t sequence_number,
                 uint64_t length,
                 const PacingInfo& pacing_info) override;
  // A message with the same base sequence number as the one before it is dropped before it reaches
  // the controller.
  void OnTransportFeedback(const rtcp::TransportFeedback& feedback) override;
  std::vector<PacketFeedback> GetTransportFeedbackVector() const override;
  void GetNetworkParameters(uint32_t* bitrate_bps,
                            uint8_t* congestion_loss_rate,
                            uint8_t* background_loss_rate,
                            uint8_t* more_like_congestion,
                            int64_t* rtt_ms,
                            uint8_t* downlink_loss_rate,
                            uint64_t* carried_value) override;

 private:
  using MaxFilter = SlidingBestFilter<int32_t, MaxOf>;

  RateConstraints ConvertConstraints(int32_t min_bps,
                                     int32_t max_bps,
                                     int32_t start_bps) const;
  void UpdateInitialConstraints(RateConstraints constraints);
  void MaybeCreateControllers();
  // The bandwidth side compares bandwidth_bps with 0.9 × the requested padding, capped at 1000000.
  // Padding of 600000 needs 540000, and 2000000 needs 1000000. With no padding requested the
  // verdict keeps its old value.
  void CalculateNetworkIsOK(uint32_t bandwidth_bps,
                            uint8_t loss_percent,
                            int64_t rtt_ms);
  void ResetFilters();
  void Post(const ControlUpdate& update);

  // Borrowed, so it must outlive this object. The verdict is kept in its g_is_network_ok.
  rqse_context* const engine_state_;
  const int32_t mode_;
  webrtc::Clock* const clock_;
  void* const opaque_;
  int64_t last_report_block_time_us_;
  int64_t transport_overhead_bytes_per_packet_ = 0;
  ControllerConfig initial_config_;
  bool packet_feedback_available_ = false;
  // Recursive, so a thread that already holds it can take it again on a nested path.
  std::recursive_mutex observer_lock_;
  Observer* observer_ = nullptr;
  std::unique_ptr<PacedSender> pacer_;
  std::unique_ptr<webrtc::RateLimiter> retransmission_rate_limiter_;
  TransportFeedbackAdapterRtp transport_feedback_adapter_;
  // Members are destroyed in reverse order, so the controller goes first, then the handler, then
  // the factory, and the adapter and pacer after them. Keep this order when adding members that
  // point to one another.
  std::unique_ptr<NetworkControllerFactoryInterface> controller_factory_;
  std::unique_ptr<RtpControlHandler> control_handler_;
  std::unique_ptr<NetworkControllerInterface> controller_;
  // RTCP report blocks carry running totals, so figures for one interval need the previous block
  // to subtract from.
  std::map<uint32_t, RTCPReportBlock> last_report_blocks_;
  NetworkParameters network_parameters_;
  uint32_t last_remb_bps_ = 0;
  int64_t last_remb_time_ms_ = 0;
  int32_t last_sent_packet_id_ = -1;
  int64_t last_sent_time_ms_ = -1;
  int64_t app_limited_passes_seen_ = 0;
  bool packet_sent_seen_ = false;
  // Not recursive, so taking it twice on one thread would deadlock. It is mutable so that const
  // getters can lock it too.
  mutable std::mutex controller_lock_;
  // Starts at 0, so a first feedback message with base 0 looks like a repeat and is skipped.
  uint16_t last_feedback_base_seq_ = 0;
  MaxFilter max_bwe_filter_;
  MaxFilter max_rtt_filter_;
  MaxFilter max_loss_filter_;
  uint32_t total_requested_padding_bitrate_ = 0;
  PacketArrivedObserver* packet_arrived_observer_ = nullptr;
  // A mode set before the BBR controller exists, applied at its creation.
  std::optional<int32_t> pending_engine_mode_;
};

}  // namespace webrtc_qos

#endif  // RQSE_CONGESTION_CONTROLLER_RTP_SEND_SIDE_CONGESTION_CONTROLLER_H_
