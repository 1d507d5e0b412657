// libFuzzer target for Nack::Parse (rtcp_fuzzer_common.h says how): what
// parses writes back to the same packet ids.
#include "rqse/rtp_rtcp/rtcp_packet/nack.h"
#include "rqse/rtp_rtcp/rtcp_packet/rtcp_fuzzer_common.h"

namespace {

bool SameIds(const webrtc_qos::rtcp::Nack& a, const webrtc_qos::rtcp::Nack& b) {
  return a.packet_ids() == b.packet_ids();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return webrtc_qos::rtcp_fuzz::FuzzBlock<webrtc_qos::rtcp::Nack>(
      data, size, 205, 1, &SameIds);
}
