// The send side of the transport of one engine handle: the packet router and
// the send-side congestion controller with its paced sender. Shared by the
// engine and its call; the call hands it to every send stream.
#ifndef RQSE_CALL_RTP_TRANSPORT_CONTROLLER_SEND_H_
#define RQSE_CALL_RTP_TRANSPORT_CONTROLLER_SEND_H_

#include <cstdint>

#include "rqse/congestion_controller/rtp/send_side_congestion_controller.h"
#include "rqse/pacing/packet_router.h"

namespace webrtc {
class Clock;
}  // namespace webrtc

namespace webrtc_qos {

class RtpTransportControllerSendInterface {
 public:
  virtual ~RtpTransportControllerSendInterface() = default;
  virtual PacketRouter* GetPacketRouter() = 0;
  // The three below answer null unless the gray switch enable_bbr is 1.
  virtual SendSideCongestionControllerBbr* GetCongestionController() = 0;
  virtual TransportFeedbackObserver* GetTransportFeedbackObserver() = 0;
  virtual RtpPacketSender* GetPacketSender() = 0;
};

class RtpTransportControllerSend : public RtpTransportControllerSendInterface {
 public:
  RtpTransportControllerSend(webrtc::Clock* clock,
                             void* event_log,
                             int32_t start_bps,
                             int32_t min_bps,
                             int32_t max_bps,
                             rqse_context* context,
                             int32_t header_mode);
  // The controller goes before the router it sends through.
  ~RtpTransportControllerSend() override;

  PacketRouter* GetPacketRouter() override { return &packet_router_; }
  SendSideCongestionControllerBbr* GetCongestionController() override;
  TransportFeedbackObserver* GetTransportFeedbackObserver() override;
  RtpPacketSender* GetPacketSender() override;

 private:
  PacketRouter packet_router_;
  SendSideCongestionControllerBbr congestion_controller_;
};

}  // namespace webrtc_qos

#endif  // RQSE_CALL_RTP_TRANSPORT_CONTROLLER_SEND_H_
