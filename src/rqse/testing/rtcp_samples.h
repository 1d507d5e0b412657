// One filled object of every RTCP class we build, with known values, for
// the tests that check all of them (exact block sizes, tshark, GStreamer)
// and for the fuzzers' seeds.
#ifndef RQSE_TESTING_RTCP_SAMPLES_H_
#define RQSE_TESTING_RTCP_SAMPLES_H_

#include <memory>
#include <string>
#include <vector>

#include "rqse/rtp_rtcp/rtcp_packet.h"

namespace webrtc_qos {
namespace rtcp_test {

// Values the samples carry.
inline constexpr uint32_t kSenderSsrc = 0x11223344;
inline constexpr uint32_t kMediaSsrc = 0x55667788;

struct RtcpSample {
  std::string name;  // the class, and what is special about this one
  std::unique_ptr<rtcp::RtcpPacket> packet;
};

// Every class: SR (2 blocks), RR, SDES, BYE (reason), APP, XR with RRTR +
// DLRR + VoIP metrics, XR with target bitrate (block 42), NACK, TMMBR,
// TMMBN, rapid resync, PLI, FIR, REMB, RPSI, VBCM, transport-wide
// feedback and Snfs.
std::vector<RtcpSample> MakeRtcpSamples();

}  // namespace rtcp_test
}  // namespace webrtc_qos

#endif  // RQSE_TESTING_RTCP_SAMPLES_H_
