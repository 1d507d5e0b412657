// libFuzzer target for Vbcm::Parse (rtcp_fuzzer_common.h says how). What we
// read is the receive side's fields; when its length is one we send (1 to
// 4), the value built from them writes a block that reads the same.
#include "rqse/rtp_rtcp/rtcp_packet/rtcp_fuzzer_common.h"
#include "rqse/rtp_rtcp/rtcp_packet/vbcm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using webrtc_qos::rtcp::Vbcm;
  webrtc_qos::rtcp_fuzz::Quiet();
  if (size < 2 || size > 1 << 16)
    return 0;
  webrtc_qos::rtcp_fuzz::Bytes input(data, data + size);
  input[0] = static_cast<uint8_t>(0x80 | (input[0] & 0x20) | 7);
  input[1] = 206;
  Vbcm parsed;
  if (!webrtc_qos::rtcp_fuzz::ParseExact(input.data(), input.size(), &parsed))
    return 0;
  if (parsed.length() < 1 || parsed.length() > 4)
    return 0;
  Vbcm sent;
  sent.SetSenderSsrc(parsed.sender_ssrc());
  sent.SetMediaSsrc(parsed.media_ssrc());
  sent.SetVbcmString(
      (uint64_t{parsed.payload_type()} << 48) |
      (uint64_t{parsed.length()} << 32) |
      (uint64_t{parsed.octet_string()} << (8 * (4 - parsed.length()))));
  const auto written = webrtc_qos::rtcp_fuzz::Build(sent);
  Vbcm again;
  if (written.size() != 24 ||
      !webrtc_qos::rtcp_fuzz::ParseExact(written.data(), written.size(),
                                         &again) ||
      again.payload_type() != parsed.payload_type() ||
      again.length() != parsed.length() ||
      again.octet_string() != parsed.octet_string() ||
      again.sender_ssrc() != parsed.sender_ssrc()) {
    abort();
  }
  return 0;
}
