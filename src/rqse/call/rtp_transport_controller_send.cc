/*
 * Owns the packet router and the congestion controller and hands out raw pointers into them, valid
 * only while this object lives. The controller is built whatever the switch says; the switch only
 * decides whether the getters reveal it, its feedback observer and its pacer.
 */
#include "rqse/call/rtp_transport_controller_send.h"

#include "rqse/gray_config.h"

namespace webrtc_qos {

namespace {
bool BbrEnabled() {
  // Read anew on every call, so a getter's answer follows later changes of the switch. Values
  // other than 1 count as off.
  return gray_switches.enable_bbr == 1;
}
}  // namespace

RtpTransportControllerSend::RtpTransportControllerSend(webrtc::Clock* clock,
                                                       void* event_log,
                                                       int32_t start_bps,
                                                       int32_t min_bps,
                                                       int32_t max_bps,
                                                       rqse_context* context,
                                                       int32_t header_mode)
    : packet_router_(context),
      congestion_controller_(clock,
                             event_log,
                             &packet_router_,
                             start_bps,
                             min_bps,
                             max_bps,
                             context,
                             header_mode) {}

RtpTransportControllerSend::~RtpTransportControllerSend() = default;

SendSideCongestionControllerBbr*
RtpTransportControllerSend::GetCongestionController() {
  return BbrEnabled() ? &congestion_controller_ : nullptr;
}

TransportFeedbackObserver*
RtpTransportControllerSend::GetTransportFeedbackObserver() {
  return BbrEnabled() ? congestion_controller_.GetTransportFeedbackObserver()
                      : nullptr;
}

RtpPacketSender* RtpTransportControllerSend::GetPacketSender() {
  if (!BbrEnabled())
    return nullptr;
  return congestion_controller_.GetPacer();
}

}  // namespace webrtc_qos
