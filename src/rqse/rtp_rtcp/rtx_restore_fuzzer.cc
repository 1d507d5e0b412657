// libFuzzer target for RTX restoration: arbitrary packets and lengths, the
// header either parsed from the bytes or taken from them as they come, and
// an output of a fuzzed capacity in its own exact-size allocation, so any
// write past it or read past the input shows.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "base/rtc_base/logging.h"
#include "rqse/rtp_rtcp/byte_io.h"
#include "rqse/rtp_rtcp/rtp_payload_registry.h"
#include "rqse/rtp_rtcp/rtp_utility.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    rtc::LogMessage::SetConsoleSeverity(rtc::LS_NONE);
    return true;
  }();
  (void)quiet;
  if (size < 8 || size > 4096)
    return 0;
  // 8 bytes of control: output capacity, a raw header length and padding.
  const size_t capacity = webrtc_qos::ReadBE16(data);
  const size_t raw_header_length = webrtc_qos::ReadBE16(data + 2);
  const size_t raw_padding = webrtc_qos::ReadBE32(data + 4);
  data += 8;
  size -= 8;
  std::unique_ptr<uint8_t[]> input(new uint8_t[size]);
  if (size > 0)
    memcpy(input.get(), data, size);

  webrtc_qos::RTPHeader header;
  webrtc_qos::RtpUtility::RtpHeaderParser parser(input.get(), size, 0);
  if (!parser.Parse(&header, nullptr)) {
    header.headerLength = raw_header_length;
    header.paddingLength = raw_padding;
    header.payloadType = size > 1 ? input[1] & 0x7F : 0;
    header.markerBit = size > 1 && (input[1] & 0x80);
  }

  webrtc_qos::RTPPayloadRegistry registry;
  registry.SetRtxSsrc(1);
  registry.SetRtxPayloadType(header.payloadType & 1 ? header.payloadType : 97,
                             96);
  std::unique_ptr<uint8_t[]> output(new uint8_t[capacity > 0 ? capacity : 1]);
  size_t length = size;
  if (registry.RestoreOriginalPacket(output.get(), capacity, input.get(),
                                     &length, 0x1234, header)) {
    if (length + 2 != size || length > capacity)
      abort();
  } else if (length != size && length + 2 != size) {
    abort();
  }
  return 0;
}
