/*
 * Maps a codec number to a new packetizer or depacketizer that the caller owns. Generic, H264 and
 * HEVC are covered; other numbers, VP8 and VP9 among them, give null, so a caller has to test the
 * result.
 */
#include "rqse/rtp_rtcp/rtp_format.h"

#include "base/rtc_base/checks.h"
#include "rqse/rtp_rtcp/rtp_format_h264.h"
#include "rqse/rtp_rtcp/rtp_format_hevc.h"

namespace webrtc_qos {

std::unique_ptr<RtpPacketizer> RtpPacketizer::Create(
    RtpVideoCodecTypes type,
    size_t max_payload_len,
    size_t last_packet_reduction_len,
    const RTPVideoTypeHeader* rtp_type_header,
    FrameType frame_type) {
  switch (type) {
    case kRtpVideoGeneric:
      return std::make_unique<RtpPacketizerGeneric>(frame_type, max_payload_len,
                                                    last_packet_reduction_len);
    case kRtpVideoH264:
      // Only H264 reads the type header, for its packetization mode. A null header ends the
      // process here but does no harm for the other codecs.
      RTC_CHECK(rtp_type_header);
      return std::make_unique<RtpPacketizerH264>(
          max_payload_len, last_packet_reduction_len,
          rtp_type_header->H264.packetization_mode);
    case kRtpVideoHEVC:
      return std::make_unique<RtpPacketizerHEVC>(max_payload_len,
                                                 last_packet_reduction_len);
    default:
      return nullptr;
  }
}

std::unique_ptr<RtpDepacketizer> RtpDepacketizer::Create(
    RtpVideoCodecTypes type) {
  // Keep these cases in step with the packetizer's, or a codec could be sent but not received.
  switch (type) {
    case kRtpVideoGeneric:
      return std::make_unique<RtpDepacketizerGeneric>();
    case kRtpVideoH264:
      return std::make_unique<RtpDepacketizerH264>();
    case kRtpVideoHEVC:
      return std::make_unique<RtpDepacketizerHEVC>();
    default:
      return nullptr;
  }
}

}  // namespace webrtc_qos
