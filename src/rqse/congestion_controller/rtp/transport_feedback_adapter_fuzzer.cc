// libFuzzer target for TransportFeedbackAdapterRtp: transport-wide feedback
// of arbitrary content against a send history the input seeds.
//
// Input: base transport number (2 bytes), packet count / 4 (1 byte), flags
// (1 byte: bit 0 leaves every fifth packet registered but never sent), then
// feedback blocks, each a 2-byte length and that many bytes of an RTCP
// block (its header forced to transport-wide feedback). Between blocks the
// clock moves on 10 ms and one more packet is sent.
//
// The bytes in flight never exceed the bytes sent, nor go below 0, and a
// report never counts more in flight than before the feedback.
#include <stdint.h>
#include <stdlib.h>

#include <optional>

#include "base/system_wrappers/clock.h"
#include "rqse/congestion_controller/rtp/transport_feedback_adapter.h"
#include "rqse/rtp_rtcp/rtcp_packet/rtcp_fuzzer_common.h"
#include "rqse/rtp_rtcp/rtcp_packet/transport_feedback.h"

namespace {

using webrtc_qos::PacingInfo;
using webrtc_qos::SentPacketNotice;
using webrtc_qos::TransportFeedbackAdapterRtp;

struct History {
  explicit History(TransportFeedbackAdapterRtp* a, webrtc::Clock* c)
      : adapter(a), clock(c) {}
  void Send(uint16_t seq, bool sent) {
    const uint64_t length = 100 + (seq % 7) * 100;
    adapter->AddPacket(7, seq, length, PacingInfo());
    if (!sent)
      return;
    SentPacketNotice notice;
    notice.packet_id = seq;
    notice.ssrc = 7;
    notice.rtp_sequence_number = seq;
    notice.send_time_ms = clock->TimeInMilliseconds();
    if (adapter->ProcessSentPacket(notice))
      bytes_sent += length;
  }
  TransportFeedbackAdapterRtp* adapter;
  webrtc::Clock* clock;
  uint64_t bytes_sent = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  webrtc_qos::rtcp_fuzz::Quiet();
  if (size < 4 || size > (1 << 16))
    return 0;
  webrtc::SimulatedClock clock(1'000'000'000);
  TransportFeedbackAdapterRtp adapter(&clock);
  History history(&adapter, &clock);

  uint16_t seq = static_cast<uint16_t>(data[0] << 8 | data[1]);
  const int count = data[2] * 4;
  const bool leave_unsent = data[3] & 1;
  for (int i = 0; i < count; ++i, ++seq) {
    history.Send(seq, !(leave_unsent && i % 5 == 4));
    clock.AdvanceTimeMilliseconds(1);
  }

  size_t pos = 4;
  while (size - pos >= 2) {
    const size_t length = size_t{data[pos]} << 8 | data[pos + 1];
    pos += 2;
    const size_t take = length < size - pos ? length : size - pos;
    webrtc_qos::rtcp_fuzz::Bytes block(data + pos, data + pos + take);
    pos += take;
    if (block.size() >= 2) {
      block[0] = static_cast<uint8_t>(0x80 | (block[0] & 0x20) | 15);
      block[1] = 205;
    }
    webrtc_qos::rtcp::TransportFeedback feedback;
    if (webrtc_qos::rtcp_fuzz::ParseExact(block.data(), block.size(),
                                          &feedback)) {
      const uint64_t before = adapter.GetOutstandingData();
      const auto report = adapter.ProcessTransportFeedback(feedback);
      if (report &&
          (report->data_in_flight.value < 0 ||
           report->data_in_flight.value > report->prior_in_flight.value ||
           report->prior_in_flight.value != static_cast<int64_t>(before))) {
        abort();
      }
    }
    if (adapter.GetOutstandingData() > history.bytes_sent)
      abort();
    clock.AdvanceTimeMilliseconds(10);
    history.Send(seq++, true);
  }
  return 0;
}
