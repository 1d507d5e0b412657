// libFuzzer target for the H.264, HEVC and generic depacketizers: any
// payload parses or is refused, reading nothing past its end (exact-size
// copy), and a parsed payload's bytes are all readable (the output is
// copied out). The first byte picks the RCC flag and the depacketizer
// (bits 1-2: H.264, HEVC, generic).
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "base/rtc_base/logging.h"
#include "rqse/rtp_rtcp/rtp_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    rtc::LogMessage::SetConsoleSeverity(rtc::LS_NONE);
    return true;
  }();
  (void)quiet;
  if (size < 1 || size > 8192)
    return 0;
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size - 1]);
  memcpy(copy.get(), data + 1, size - 1);
  static constexpr webrtc_qos::RtpVideoCodecTypes kCodecs[] = {
      webrtc_qos::kRtpVideoH264, webrtc_qos::kRtpVideoHEVC,
      webrtc_qos::kRtpVideoGeneric, webrtc_qos::kRtpVideoH264};
  auto depacketizer =
      webrtc_qos::RtpDepacketizer::Create(kCodecs[(data[0] >> 1) & 3]);
  depacketizer->SetNonStandardRcc(data[0] & 1);
  webrtc_qos::RtpDepacketizer::ParsedPayload parsed;
  if (!depacketizer->Parse(&parsed, copy.get(), size - 1))
    return 0;
  if (parsed.type.codecHeader.H264.nalus_length >
      webrtc_qos::kMaxNalusPerPacket) {
    abort();
  }
  std::vector<uint8_t> out(parsed.payload,
                           parsed.payload + parsed.payload_length);
  return 0;
}
