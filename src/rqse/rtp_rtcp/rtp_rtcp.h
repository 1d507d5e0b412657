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

namespace webrtc_qos {

namespace rtcp {
class TransportFeedback;
}  // namespace rtcp

// RtxSendStatus bits.
enum RtxMode : int32_t {
  kRtxOff = 0x0,
  kRtxRetransmitted = 0x1,
  kRtxRedundantPayloads = 0x2,
};

class RtpRtcp {
 public:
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
