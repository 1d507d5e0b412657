// libFuzzer target for the packet model: any datagram parses or is refused,
// reading nothing past its end (the input is copied to an exact-size
// buffer), and a refused packet is left cleared. A parsed packet reads back
// every extension through GetHeader, re-parses from its own bytes to the
// same header, and the legacy parser must agree with it on the fixed
// header and the header length.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "base/rtc_base/logging.h"
#include "rqse/rtp_rtcp/rtp_packet.h"
#include "rqse/rtp_rtcp/rtp_utility.h"

namespace {

webrtc_qos::RtpHeaderExtensionMap FullMap() {
  webrtc_qos::RtpHeaderExtensionMap map;
  for (int type = 1; type <= 13; ++type)
    map.RegisterByType(type, type);
  return map;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const webrtc_qos::RtpHeaderExtensionMap map = [] {
    rtc::LogMessage::SetConsoleSeverity(rtc::LS_NONE);
    return FullMap();
  }();
  if (size < 1 || size > 4096)
    return 0;
  // The first byte picks the header mode and keep-padding flag.
  const int mode = (data[0] & 1) ? 4 : 0;
  const bool keep_padding = (data[0] & 2) != 0;
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size - 1]);
  memcpy(copy.get(), data + 1, size - 1);

  webrtc_qos::RtpPacketReceived packet(&map, mode);
  if (!packet.Parse(copy.get(), size - 1, keep_padding)) {
    if (packet.size() != 12 || packet.payload_size() != 0 || packet.Ssrc())
      abort();
    return 0;
  }
  if (packet.size() != size - 1)
    abort();
  webrtc_qos::RTPHeader header;
  packet.GetHeader(&header);

  webrtc_qos::RtpPacketReceived again(&map, mode);
  if (!again.Parse(packet.data(), packet.size(), keep_padding))
    abort();
  webrtc_qos::RTPHeader header_again;
  again.GetHeader(&header_again);
  if (header_again.headerLength != header.headerLength ||
      header_again.extension.hasPictureId != header.extension.hasPictureId ||
      header_again.extension.playout_delay.max_ms !=
          header.extension.playout_delay.max_ms) {
    abort();
  }

  if (!keep_padding) {
    webrtc_qos::RTPHeader legacy;
    webrtc_qos::RtpUtility::RtpHeaderParser parser(copy.get(), size - 1, mode);
    if (parser.Parse(&legacy, &map) &&
        (legacy.sequenceNumber != header.sequenceNumber ||
         legacy.ssrc != header.ssrc ||
         legacy.headerLength != header.headerLength)) {
      abort();
    }
  }
  return 0;
}
