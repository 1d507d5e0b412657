// Test helpers for the RTCP packet classes: serialise a packet into bytes
// and parse bytes back through CommonHeader into a class.
//
//   const Bytes bytes = rtcp_test::Build(sr);
//   rtcp::SenderReport parsed;
//   ASSERT_TRUE(rtcp_test::ParseInto(bytes, &parsed));
#ifndef RQSE_TESTING_RTCP_TEST_HELPERS_H_
#define RQSE_TESTING_RTCP_TEST_HELPERS_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rqse/rtp_rtcp/rtcp_packet.h"
#include "rqse/rtp_rtcp/rtcp_packet/common_header.h"

namespace webrtc_qos {
namespace rtcp_test {

using Bytes = std::vector<uint8_t>;

// Every buffer handed out, in order.
class Collector : public rtcp::RtcpPacket::PacketReadyCallback {
 public:
  void OnPacketReady(uint8_t* data, size_t length) override {
    packets.emplace_back(data, data + length);
  }
  std::vector<Bytes> packets;
};

// The packet's bytes (all buffers joined); empty when it built nothing.
inline Bytes Build(const rtcp::RtcpPacket& packet, size_t max_length = 1500) {
  std::vector<uint8_t> buffer(max_length);
  Collector collector;
  Bytes out;
  if (!packet.BuildExternalBuffer(buffer.data(), buffer.size(), &collector))
    return out;
  for (const Bytes& p : collector.packets)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Parses the first block of `bytes` (an exact-size copy, so that ASan sees
// any over-read) into `packet`; false when the header or the class refuses.
template <typename Packet>
bool ParseInto(const Bytes& bytes, Packet* packet) {
  const Bytes copy = bytes;
  rtcp::CommonHeader header;
  if (!header.Parse(copy.data(), copy.size()))
    return false;
  return packet->Parse(header);
}

}  // namespace rtcp_test
}  // namespace webrtc_qos

#endif  // RQSE_TESTING_RTCP_TEST_HELPERS_H_
