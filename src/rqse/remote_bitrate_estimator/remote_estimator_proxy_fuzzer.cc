// libFuzzer target for RemoteEstimatorProxy::IncomingPacket: arbitrary
// transport-wide numbers (wraps, big gaps, repeats, late arrivals),
// arrival times (negative and past the microsecond range included), clock
// steps, send-bitrate changes, resets and stats reads.
//
// Input: records of an op byte and its operands. Every feedback the proxy
// sends must write bytes that parse back to the same base, count and
// received set, with the received numbers inside the reported range.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "base/system_wrappers/clock.h"
#include "rqse/common_types.h"
#include "rqse/pacing/packet_router.h"
#include "rqse/remote_bitrate_estimator/remote_estimator_proxy.h"
#include "rqse/rqse_context.h"
#include "rqse/rtp_rtcp/rtcp_packet/rtcp_fuzzer_common.h"
#include "rqse/rtp_rtcp/rtcp_packet/transport_feedback.h"

namespace {

using webrtc_qos::rtcp::TransportFeedback;

class CheckingRouter : public webrtc_qos::PacketRouter {
 public:
  explicit CheckingRouter(webrtc_qos::rqse_context* ctx) : PacketRouter(ctx) {}
  bool SendTransportFeedback(TransportFeedback* packet) override {
    const auto& received = packet->GetReceivedPackets();
    const uint16_t base = packet->GetBaseSequence();
    const size_t count = packet->GetPacketStatusCount();
    if (received.empty() || count == 0)
      abort();
    for (const auto& p : received) {
      if (static_cast<uint16_t>(p.sequence_number() - base) >= count)
        abort();
    }
    const webrtc_qos::rtcp_fuzz::Bytes bytes =
        webrtc_qos::rtcp_fuzz::Build(*packet);
    if (bytes.empty())
      abort();
    TransportFeedback again;
    if (!webrtc_qos::rtcp_fuzz::ParseExact(bytes.data(), bytes.size(),
                                           &again) ||
        again.GetBaseSequence() != base ||
        again.GetPacketStatusCount() != count ||
        again.GetReceivedPackets().size() != received.size()) {
      abort();
    }
    for (size_t i = 0; i < received.size(); ++i) {
      if (again.GetReceivedPackets()[i].sequence_number() !=
          received[i].sequence_number()) {
        abort();
      }
    }
    return accept;
  }
  bool accept = true;
};

int64_t Read64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, sizeof v);
  return static_cast<int64_t>(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  webrtc_qos::rtcp_fuzz::Quiet();
  if (size > 1 << 16)
    return 0;
  webrtc::SimulatedClock clock(10'000'000);
  webrtc_qos::rqse_context context;
  CheckingRouter router(&context);
  webrtc_qos::RemoteEstimatorProxy proxy(&clock, &router);

  size_t pos = 0;
  while (pos < size) {
    const uint8_t op = data[pos++];
    const size_t left = size - pos;
    switch ((op & 0x0f) % 6) {
      case 0:
      case 1: {  // a packet at the clock's time plus a small signed offset
        if (left < 3)
          return 0;
        webrtc_qos::RTPHeader header;
        header.ssrc = 77;
        header.extension.hasTransportSequenceNumber = (op & 0x80) == 0;
        header.extension.transportSequenceNumber =
            static_cast<uint16_t>(data[pos] << 8 | data[pos + 1]);
        const int64_t offset = static_cast<int8_t>(data[pos + 2]);
        pos += 3;
        proxy.IncomingPacket(clock.TimeInMilliseconds() + offset, 1000, header);
        break;
      }
      case 2: {  // a packet with an arbitrary arrival time
        if (left < 10)
          return 0;
        webrtc_qos::RTPHeader header;
        header.extension.hasTransportSequenceNumber = true;
        header.extension.transportSequenceNumber =
            static_cast<uint16_t>(data[pos] << 8 | data[pos + 1]);
        proxy.IncomingPacket(Read64(data + pos + 2), 1000, header);
        pos += 10;
        break;
      }
      case 3:  // the clock moves on
        if (left < 1)
          return 0;
        clock.AdvanceTimeMilliseconds(data[pos++] * 4);
        break;
      case 4: {
        if (left < 5)
          return 0;
        uint32_t bitrate;
        memcpy(&bitrate, data + pos, sizeof bitrate);
        proxy.OnSendBitrateChanged(bitrate, data[pos + 4] % 6);
        pos += 5;
        // 250 ms at low rates down to 50 ms at high ones.
        const int64_t interval = proxy.send_interval_ms();
        if (interval < 50 || interval > 250)
          abort();
        if (proxy.TimeUntilNextProcess() < 0)
          abort();
        break;
      }
      case 5: {
        if (op & 0x40) {
          proxy.Reset();
        } else {
          webrtc_qos::TransportStats stats;
          proxy.GetTransportStats(&stats);
        }
        router.accept = (op & 0x20) == 0;
        break;
      }
    }
  }
  return 0;
}
