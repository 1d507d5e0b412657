// libFuzzer target for ExtendedReports::Parse (rtcp_fuzzer_common.h says how).
#include "rqse/rtp_rtcp/rtcp_packet/extended_reports.h"
#include "rqse/rtp_rtcp/rtcp_packet/rtcp_fuzzer_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return webrtc_qos::rtcp_fuzz::FuzzBlock<webrtc_qos::rtcp::ExtendedReports>(
      data, size, 207, -1);
}
