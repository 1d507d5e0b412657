// libFuzzer target for TransportFeedback::Parse (rtcp_fuzzer_common.h says
// how): what parses writes back to the same base, count and packets, and a
// refused packet leaves nothing received.
#include "rqse/rtp_rtcp/rtcp_packet/rtcp_fuzzer_common.h"
#include "rqse/rtp_rtcp/rtcp_packet/transport_feedback.h"

namespace {

using webrtc_qos::rtcp::TransportFeedback;

bool SamePackets(const TransportFeedback& a, const TransportFeedback& b) {
  // The sizes are compared here so that the loop below can index both lists with one counter.
  if (a.GetBaseSequence() != b.GetBaseSequence() ||
      a.GetPacketStatusCount() != b.GetPacketStatusCount() ||
      a.GetBaseTimeUs() != b.GetBaseTimeUs() ||
      a.GetReceivedPackets().size() != b.GetReceivedPackets().size()) {
    return false;
  }
  for (size_t i = 0; i < a.GetReceivedPackets().size(); ++i) {
    const auto& x = a.GetReceivedPackets()[i];
    const auto& y = b.GetReceivedPackets()[i];
    if (x.sequence_number() != y.sequence_number() ||
        x.delta_ticks() != y.delta_ticks()) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  webrtc_qos::rtcp_fuzz::Quiet();
  // Refused: nothing half-filled stays visible.
  if (size >= 2) {
    webrtc_qos::rtcp_fuzz::Bytes input(data, data + size);
    // Only the padding bit of the fuzzed byte survives; version 2 and format 15 are forced so that
    // inputs get past the header. For example, 0xFF becomes 0xAF and 0x00 becomes 0x8F.
    input[0] = static_cast<uint8_t>(0x80 | (input[0] & 0x20) | 15);
    input[1] = 205;
    TransportFeedback feedback;
    // The getters are consulted only when the parse fails; a successful parse is left to the round
    // trip below.
    if (!webrtc_qos::rtcp_fuzz::ParseExact(input.data(), input.size(),
                                           &feedback) &&
        (!feedback.GetReceivedPackets().empty() ||
         feedback.GetPacketStatusCount() != 0)) {
      abort();
    }
  }
  // The original bytes go in again, this time with SamePackets as the test of equality between the
  // two parsed packets.
  return webrtc_qos::rtcp_fuzz::FuzzBlock<TransportFeedback>(data, size, 205,
                                                             15, &SamePackets);
}
