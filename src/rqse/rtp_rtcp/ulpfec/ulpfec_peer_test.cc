// tshark reads the RED wrapping of our ULPFEC packets (it has no ULPFEC
// dissector; its RFC 2198 dissector reads the blocks).
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "rqse/rtp_rtcp/byte_io.h"
#include "rqse/rtp_rtcp/ulpfec/ulpfec_generator.h"
#include "testing/pcap_writer.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"
#include "testing/tshark.h"

namespace webrtc_qos {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes MakeUlpPeerMedia(uint16_t seq, size_t payload, bool marker) {
  Bytes d(12 + payload);
  d[0] = 0x80;
  d[1] = static_cast<uint8_t>(96 | (marker ? 0x80 : 0));
  WriteBE16(&d[2], seq);
  WriteBE32(&d[4], 90000);
  WriteBE32(&d[8], 0x77);
  for (size_t i = 0; i < payload; ++i)
    d[12 + i] = static_cast<uint8_t>(i);
  return d;
}

TEST(UlpfecPeerTest, TsharkReadsTheRedBlocks) {
  TAVO_REQUIRE_PEERS(::test::MissingProgramsReason({"tshark"}));
  UlpfecGenerator generator;
  generator.SetFecParameters({255, 1, kFecMaskRandom});
  const Bytes m1 = MakeUlpPeerMedia(10, 200, false);
  const Bytes m2 = MakeUlpPeerMedia(11, 120, true);
  generator.AddRtpPacketAndGenerateFec(m1.data(), 200, 12);
  generator.AddRtpPacketAndGenerateFec(m2.data(), 120, 12);
  const auto fec = generator.GetUlpfecPacketsAsRed(100, 101, 500, 12);
  ASSERT_EQ(fec.size(), 2u);
  // Two blocks: the 200-byte media block, then a FEC block.
  Bytes two(m1.begin(), m1.begin() + 12);
  two[1] = 100;
  WriteBE16(&two[2], 600);
  for (uint8_t b : {uint8_t{0x80 | 96}, uint8_t{0}, uint8_t{0}, uint8_t{200},
                    uint8_t{101}}) {
    two.push_back(b);
  }
  two.insert(two.end(), m1.begin() + 12, m1.end());
  two.insert(two.end(), fec[0].begin() + 13, fec[0].end());

  ::test::ScopedTempDir dir;
  const std::string path = dir.path() + "/red.pcap";
  {
    ::test::PcapWriter pcap(path);
    ASSERT_TRUE(pcap.ok());
    int64_t t = 1000000;
    for (const Bytes& p : {fec[0], fec[1], two}) {
      ASSERT_TRUE(pcap.WriteUdp(p.data(), p.size(), t, 40000, 50000));
      t += 20000;
    }
  }
  std::string error;
  const auto rows = ::test::TsharkFields(
      path, {"-d", "udp.port==50000,rtp", "-o", "rtp.rfc2198_payload_type:100"},
      {"rtp.seq", "rtp.p_type", "rtp.follow", "rtp.block-length"}, &error);
  ASSERT_EQ(error, "");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][0], "500");
  EXPECT_EQ(rows[0][1], "100,101");
  EXPECT_EQ(rows[0][2], "0");
  EXPECT_EQ(rows[1][0], "501");
  EXPECT_EQ(rows[2][1], "100,96,101");
  EXPECT_EQ(rows[2][2], "1,0");
  EXPECT_EQ(rows[2][3], "200");
}

}  // namespace
}  // namespace webrtc_qos
