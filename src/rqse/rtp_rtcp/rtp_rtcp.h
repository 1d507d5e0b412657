// The RTP/RTCP module as the packet router sees it: one per stream, holding
// the stream's RTP sender and RTCP sender. Declared ahead of the module so
// the router can be built and tested alone; the module implements more.
#ifndef RQSE_RTP_RTCP_RTP_RTCP_H_
#define RQSE_RTP_RTCP_RTP_RTCP_H_

#include <stdint.h>

#include <optional>
#include <vector>

#include "rqse/rtp_rtcp/rtp_rtcp_defines.h"
#include "rqse/rtp_rtcp/rtp_sender.h"

namespace webrtc {
class Clock;
class RateLimiter;
}  // namespace webrtc
namespace rtc {
class Thread;
}  // namespace rtc

namespace webrtc_qos {

namespace rtcp {
class TransportFeedback;
}  // namespace rtcp

class BitrateAllocationObserver;
class ReceiveStatistics;
class RtcpBandwidthObserver;
class RtcpIntraFrameObserver;
class RtcpPacketTypeCounterObserver;

// Told the round-trip time the module settles on, once a second.
class RtcpRttStats {
 public:
  virtual ~RtcpRttStats() = default;
  virtual void OnRttUpdate(int64_t rtt_ms) = 0;
  // Negative while there is none.
  virtual int64_t LastProcessedRtt() const = 0;
};

// The receive-side estimate a TMMBR asks the remote sender for.
class RemoteBitrateEstimator {
 public:
  virtual ~RemoteBitrateEstimator() = default;
  // False while there is no estimate.
  virtual bool LatestEstimate(std::vector<uint32_t>* ssrcs,
                              uint32_t* bitrate_bps) const = 0;
};

// RtxSendStatus bits.
enum RtxMode : int32_t {
  kRtxOff = 0x0,
  kRtxRetransmitted = 0x1,
  kRtxRedundantPayloads = 0x2,
};

class RtpRtcp {
 public:
  // What a stream fills to create its module; see CreateRtpRtcp.
  struct Configuration {
    bool audio = false;
    bool receiver_only = false;
    bool screen_share = false;
    // The real-time clock when null.
    webrtc::Clock* clock = nullptr;
    // None: the process-wide NullReceiveStatistics (nothing received).
    ReceiveStatistics* receive_statistics = nullptr;
    Transport* outgoing_transport = nullptr;
    void* notify_context = nullptr;
    RtcpIntraFrameObserver* intra_frame_callback = nullptr;
    RtcpBandwidthObserver* bandwidth_callback = nullptr;
    TransportFeedbackObserver* transport_feedback_callback = nullptr;
    BitrateAllocationObserver* bitrate_allocation_observer = nullptr;
    RtcpRttStats* rtt_stats = nullptr;
    RtcpPacketTypeCounterObserver* rtcp_packet_type_counter_observer = nullptr;
    RemoteBitrateEstimator* remote_bitrate_estimator = nullptr;
    RtpPacketSender* paced_sender = nullptr;
    TransportSequenceNumberAllocator* transport_sequence_number_allocator =
        nullptr;
    BitrateStatisticsObserver* send_bitrate_observer = nullptr;
    FrameCountObserver* send_frame_count_observer = nullptr;
    SendSideDelayObserver* send_side_delay_observer = nullptr;
    void* event_log = nullptr;  // kept for the creators, never used
    SendPacketObserver* send_packet_observer = nullptr;
    webrtc::RateLimiter* retransmission_rate_limiter = nullptr;
    OverheadObserver* overhead_observer = nullptr;
    rtc::Thread* fec_worker = nullptr;
    uint32_t mode = 4;
    rqse_context* link_status = nullptr;
    char stream_label[128] = {};
  };

  virtual ~RtpRtcp() = default;

  virtual bool SendingMedia() const = 0;
  virtual uint32_t SSRC() const = 0;
  // Never set in this system.
  virtual std::optional<uint32_t> FlexfecSsrc() const { return std::nullopt; }
  virtual int32_t RtxSendStatus() const = 0;
  virtual RtpState GetRtpState() const = 0;
  // A transport-wide number, absolute send time or time offset extension is
  // registered.
  virtual bool HasBweExtensions() const = 0;
  virtual void SetREMBStatus(bool enable) = 0;
  virtual void SetREMBData(uint32_t bitrate_bps,
                           const std::vector<uint32_t>& ssrcs) = 0;
  // True when sent.
  virtual bool SendFeedbackPacket(const rtcp::TransportFeedback& packet) = 0;
  virtual bool TimeToSendPacket(uint32_t ssrc,
                                uint16_t sequence_number,
                                int64_t capture_time_ms,
                                bool retransmission,
                                const PacingInfo& pacing_info) = 0;
  virtual uint64_t TimeToSendPadding(uint64_t bytes,
                                     const PacingInfo& pacing_info) = 0;
};

}  // namespace webrtc_qos

#endif  // RQSE_RTP_RTCP_RTP_RTCP_H_
