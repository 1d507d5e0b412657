// libFuzzer target for the receive statistics: scripts of RTP packets for a
// few SSRCs, with sequence numbers that step on, wrap, jump either way,
// repeat or stray, FEC packets, reports and clock steps. A peer picks every
// number: the loss a report gives must never exceed the numbers the stream
// really skipped. Each script also sends a real stream, shifted at one
// point by a peer's jump and sprinkled with strays, and its report must
// count exactly the packets it left out.
#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <set>

#include "base/rtc_base/checks.h"
#include "base/system_wrappers/clock.h"
#include "rqse/gray_config.h"
#include "rqse/rtp_rtcp/receive_statistics_impl.h"
#include "rqse/testing/fuzz_input.h"

namespace {

using webrtc_qos::ReceiveStatistics;
using webrtc_qos::RtcpStatistics;
using webrtc_qos::RTPHeader;
using webrtc_qos::fuzz::FuzzInput;

RTPHeader Header(uint32_t ssrc, uint16_t seq) {
  RTPHeader header;
  header.ssrc = ssrc;
  header.sequenceNumber = seq;
  header.timestamp = seq * 3000u;
  header.headerLength = 12;
  header.payload_type_frequency = 90000;
  return header;
}

// The real stream: 400 packets from `first`, shifted by `shift` from packet
// `from` on, the packets in `lost` left out, a stray number after each
// packet whose index is in `strays` (at the given distance). Its report
// counts exactly the lost ones.
void RealStream(FuzzInput* in, webrtc::SimulatedClock* clock) {
  auto stats = ReceiveStatistics::Create(clock);
  const uint32_t ssrc = 0x5EED;
  const uint16_t first = in->U16();
  const int from = 10 + in->U8();
  // A jump of at least the largest gap a stream may lose (3000), either way.
  const int shift = (in->U8() & 1 ? 1 : -1) * (3000 + in->U16() % 29000);
  std::set<int> lost;
  std::set<int> strays;
  for (int i = 0, n = in->U8() % 8; i < n; ++i)
    lost.insert(1 + (in->U8() + in->U8() % 2 * 200) % 398);
  for (int i = 0, n = in->U8() % 8; i < n; ++i)
    strays.insert(1 + (in->U8() + in->U8() % 2 * 200) % 398);
  for (int i = 0; i < 400; ++i) {
    // The packet before and after the jump, and the last, always arrive:
    // a loss there is no loss the receiver can see.
    if (lost.count(i) && i != from - 1 && i != from && i != from + 1 &&
        i != 399) {
      continue;
    }
    lost.erase(i);
    const uint16_t seq =
        static_cast<uint16_t>(first + i + (i >= from ? shift : 0));
    clock->AdvanceTimeMilliseconds(5);
    stats->IncomingPacket(Header(ssrc, seq), 1000, false);
    // Not between the packets that show the jump: the stream's going on
    // from the jump is told by two packets in a row.
    if (strays.count(i) && i + 1 != from && i != from) {
      const int away = (in->U8() & 1 ? 1 : -1) * (1000 + in->U16() % 29000);
      stats->IncomingPacket(Header(ssrc, static_cast<uint16_t>(seq + away)),
                            1000, false);
    }
  }
  RtcpStatistics report;
  RTC_CHECK(stats->GetStatistician(ssrc)->GetStatistics(&report, true));
  RTC_CHECK_EQ(report.packets_lost, lost.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  webrtc_qos::fuzz::QuietLogsOnce();
  // The standard report; the private one reports other numbers.
  webrtc_qos::gray_switches.enable_rr_real_sn_private_protocal = false;
  if (size > 16384)
    return 0;
  FuzzInput in(data, size);
  webrtc::SimulatedClock clock(1000000);
  RealStream(&in, &clock);

  auto stats = ReceiveStatistics::Create(&clock);
  stats->SetMaxReorderingThreshold(1 + in.U8());
  uint16_t next[4] = {in.U16(), in.U16(), in.U16(), in.U16()};
  // Packets sent per SSRC: the loss can never be more than the numbers
  // they could have skipped (every one of them a jump of at most 2^16).
  uint64_t sent[4] = {};
  while (!in.empty()) {
    const uint8_t op = in.U8();
    const int s = op & 3;
    const uint32_t ssrc = 100 + s;
    switch ((op >> 2) % 6) {
      case 0:
      case 1: {
        next[s] = static_cast<uint16_t>(next[s] + 1 + in.U8() % 4);
        stats->IncomingPacket(Header(ssrc, next[s]), 200 + in.U8(),
                              (op & 0x80) != 0);
        ++sent[s];
        break;
      }
      case 2:
        stats->IncomingPacket(Header(ssrc, in.U16()), 200, false);
        ++sent[s];
        break;
      case 3:
        stats->FecPacketReceived(Header(ssrc, next[s]), 100);
        break;
      case 4: {
        if (auto* statistician = stats->GetStatistician(ssrc)) {
          RtcpStatistics report;
          if (statistician->GetStatistics(&report, (op & 0x80) != 0))
            RTC_CHECK_LE(report.packets_lost, sent[s] * 65536);
          (void)statistician->IsPacketInOrder(in.U16());
          (void)statistician->IsRetransmitOfOldPacket(Header(ssrc, in.U16()),
                                                      in.U8());
        }
        break;
      }
      case 5:
        clock.AdvanceTimeMilliseconds(in.U8() * 10);
        break;
    }
  }
  return 0;
}
