// What holds for every RTCP class: Create writes exactly BlockLength bytes
// wherever the buffer stands (NACK, which splits itself, writes them in one
// block when they fit), and each sample parses back and writes the same
// bytes again.
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "rqse/rtp_rtcp/rtcp_packet/bye.h"
#include "rqse/rtp_rtcp/rtcp_packet/common_header.h"
#include "rqse/rtp_rtcp/rtcp_packet/extended_reports.h"
#include "rqse/rtp_rtcp/rtcp_packet/fir.h"
#include "rqse/rtp_rtcp/rtcp_packet/nack.h"
#include "rqse/rtp_rtcp/rtcp_packet/pli.h"
#include "rqse/rtp_rtcp/rtcp_packet/rapid_resync_request.h"
#include "rqse/rtp_rtcp/rtcp_packet/receiver_report.h"
#include "rqse/rtp_rtcp/rtcp_packet/remb.h"
#include "rqse/rtp_rtcp/rtcp_packet/rpsi.h"
#include "rqse/rtp_rtcp/rtcp_packet/sdes.h"
#include "rqse/rtp_rtcp/rtcp_packet/sender_report.h"
#include "rqse/rtp_rtcp/rtcp_packet/snfs.h"
#include "rqse/rtp_rtcp/rtcp_packet/tmmbn.h"
#include "rqse/rtp_rtcp/rtcp_packet/tmmbr.h"
#include "rqse/rtp_rtcp/rtcp_packet/transport_feedback.h"
#include "rqse/rtp_rtcp/rtcp_packet/vbcm.h"
#include "rqse/testing/rtcp_samples.h"
#include "rqse/testing/rtcp_test_helpers.h"

namespace webrtc_qos {
namespace rtcp {
namespace {

using rtcp_test::Build;
using rtcp_test::Bytes;
using rtcp_test::Collector;

TEST(RtcpAllClassesTest, CreateWritesExactlyBlockLength) {
  for (const auto& s : rtcp_test::MakeRtcpSamples()) {
    const size_t length = s.packet->BlockLength();
    EXPECT_EQ(length % 4, 0u) << s.name;
    for (size_t start : {0, 4, 8, 100}) {
      Bytes buffer(start + length + 16, 0xEE);
      size_t index = start;
      Collector collector;
      ASSERT_TRUE(
          s.packet->Create(buffer.data(), &index, buffer.size(), &collector))
          << s.name;
      EXPECT_TRUE(collector.packets.empty()) << s.name;
      EXPECT_EQ(index - start, length) << s.name;
      // Nothing written past the block.
      EXPECT_EQ(Bytes(buffer.begin() + index, buffer.end()),
                Bytes(buffer.size() - index, 0xEE))
          << s.name;
      // The length field agrees with the bytes.
      EXPECT_EQ((buffer[start + 2] << 8 | buffer[start + 3]) * 4u + 4, length)
          << s.name;
    }
    // One byte short of an empty buffer: nothing, no callback. (NACK
    // refuses only below one item's block: it would split.)
    if (s.name != "NACK") {
      Bytes buffer(length - 1);
      size_t index = 0;
      Collector collector;
      EXPECT_FALSE(
          s.packet->Create(buffer.data(), &index, buffer.size(), &collector))
          << s.name;
      EXPECT_EQ(index, 0u);
      EXPECT_TRUE(collector.packets.empty());
    }
  }
}

template <typename Packet>
Bytes Reparse(const CommonHeader& header) {
  Packet packet;
  if (!packet.Parse(header))
    return {};
  return Build(packet);
}

// Our class for a block, by type and FMT; empty bytes when it refuses.
Bytes ParseAndWriteAgain(const Bytes& block) {
  CommonHeader header;
  if (!header.Parse(block.data(), block.size()))
    return {};
  switch (header.type()) {
    case 200:
      return Reparse<SenderReport>(header);
    case 201:
      return Reparse<ReceiverReport>(header);
    case 202:
      return Reparse<Sdes>(header);
    case 203:
      return Reparse<Bye>(header);
    case 207:
      return Reparse<ExtendedReports>(header);
    case 205:
      switch (header.fmt()) {
        case 1:
          return Reparse<Nack>(header);
        case 3:
          return Reparse<Tmmbr>(header);
        case 4:
          return Reparse<Tmmbn>(header);
        case 5:
          return Reparse<RapidResyncRequest>(header);
        case 15:
          return Reparse<TransportFeedback>(header);
      }
      break;
    case 206:
      switch (header.fmt()) {
        case 1:
          return Reparse<Pli>(header);
        case 3:
          return Reparse<Rpsi>(header);
        case 4:
          return Reparse<Fir>(header);
        case 15:
          return Reparse<Remb>(header);
      }
      break;
  }
  return {};
}

TEST(RtcpAllClassesTest, SamplesParseAndWriteTheSameBytes) {
  for (const auto& s : rtcp_test::MakeRtcpSamples()) {
    // APP is sent only; the VBCM and Snfs we send are not what we read
    // (their tests check both sides).
    if (s.name == "APP" || s.name == "VBCM" || s.name == "Snfs")
      continue;
    const Bytes bytes = Build(*s.packet);
    EXPECT_EQ(ParseAndWriteAgain(bytes), bytes) << s.name;
  }
}

}  // namespace
}  // namespace rtcp
}  // namespace webrtc_qos
