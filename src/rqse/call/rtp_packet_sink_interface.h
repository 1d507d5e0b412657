// What consumes received RTP packets of one SSRC: audio receive streams and
// the RTP receivers of video receive streams.
#ifndef RQSE_CALL_RTP_PACKET_SINK_INTERFACE_H_
#define RQSE_CALL_RTP_PACKET_SINK_INTERFACE_H_

namespace webrtc_qos {

class RtpPacketReceived;

class RtpPacketSinkInterface {
 public:
  virtual ~RtpPacketSinkInterface() = default;
  virtual void OnRtpPacket(const RtpPacketReceived& packet) = 0;
};

}  // namespace webrtc_qos

#endif  // RQSE_CALL_RTP_PACKET_SINK_INTERFACE_H_
