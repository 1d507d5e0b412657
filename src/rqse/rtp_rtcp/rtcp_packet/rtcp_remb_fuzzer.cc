// libFuzzer target for Remb::Parse (rtcp_fuzzer_common.h says how).
#include "rqse/rtp_rtcp/rtcp_packet/remb.h"
#include "rqse/rtp_rtcp/rtcp_packet/rtcp_fuzzer_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Payload-specific feedback is packet type 206, and format 15 is its application-layer message,
  // the form REMB travels in.
  return webrtc_qos::rtcp_fuzz::FuzzBlock<webrtc_qos::rtcp::Remb>(data, size,
                                                                  206, 15);
}
