// tshark reads the RED wrapping of our ULPFEC packets (it has no ULPFEC
// dissector; its RFC 2198 dissector reads the blocks).
#include <cstdio>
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

// Makes an RTP packet with a plain 12-byte header, payload type 96 and SSRC 0x77. The payload
// counts up from 0 and wraps after 255, so misplaced bytes show.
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
  // With max_fec_frames at 1 the encoder runs at the first marker bit, here on m2; at rate 255 the
  // two media packets give two FEC packets.
  generator.SetFecParameters({255, 1, kFecMaskRandom});
  const Bytes m1 = MakeUlpPeerMedia(10, 200, false);
  const Bytes m2 = MakeUlpPeerMedia(11, 120, true);
  generator.AddRtpPacketAndGenerateFec(m1.data(), 200, 12);
  generator.AddRtpPacketAndGenerateFec(m2.data(), 120, 12);
  const auto fec = generator.GetUlpfecPacketsAsRed(100, 101, 500, 12);
  ASSERT_EQ(fec.size(), 2u);
  // Two blocks: the 200-byte media block, then a FEC block.
  Bytes two(m1.begin(), m1.begin() + 12);
  // Overwrites the whole byte, which gives the RED payload type with a clear marker bit.
  two[1] = 100;
  WriteBE16(&two[2], 600);
  // The first four bytes head the media block: follow bit with type 96, a 14-bit timestamp offset
  // of 0 and a 10-bit length of 200, which fits into the last byte. The fifth byte heads the final
  // block, which carries neither offset nor length.
  for (uint8_t b : {uint8_t{0x80 | 96}, uint8_t{0}, uint8_t{0}, uint8_t{200},
                    uint8_t{101}}) {
    two.push_back(b);
  }
  two.insert(two.end(), m1.begin() + 12, m1.end());
  // Skips the 12-byte RTP header and the one-byte RED header to reach the bare FEC data.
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
  // The capture does not say what it carries, so tshark is told to read the port as RTP and
  // payload type 100 as RED.
  const auto rows = ::test::TsharkFields(
      path, {"-d", "udp.port==50000,rtp", "-o", "rtp.rfc2198_payload_type:100"},
      {"rtp.seq", "rtp.p_type", "rtp.follow", "rtp.block-length"}, &error);
  ASSERT_EQ(error, "");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][0], "500");
  // The outer payload type comes first, then the type of each block in order.
  EXPECT_EQ(rows[0][1], "100,101");
  EXPECT_EQ(rows[0][2], "0");
  EXPECT_EQ(rows[1][0], "501");
  EXPECT_EQ(rows[2][1], "100,96,101");
  // The follow bit is set on the media block's header and clear on the last one; the length below
  // appears once because the last block's header has none.
  EXPECT_EQ(rows[2][2], "1,0");
  EXPECT_EQ(rows[2][3], "200");
}

}  // namespace
}  // namespace webrtc_qos

namespace webrtc_qos {
namespace {

// Two lowercase digits per byte, high half first; the script's output is compared with this text
// directly.
std::string UlpOracleHex(const std::vector<uint8_t>& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t v : b) {
    s += digits[v >> 4];
    s += digits[v & 15];
  }
  return s;
}

// An RFC 5109 recoverer written from the RFC rebuilds each lost packet
// from our FEC packets, byte for byte.
TEST(UlpfecPeerTest, Rfc5109RecovererRebuildsFromOurFecPackets) {
  TAVO_REQUIRE_PEERS(::test::MissingProgramsReason({"python3"}));
  const std::string script = std::string(TAVO_SOURCE_DIR) +
                             "/src/rqse/rtp_rtcp/ulpfec/"
                             "ulpfec_rfc5109_oracle.py";
  // Sequence numbers of one frame, the protection rate, and the index in seqs (not the sequence
  // number) of the packet held back. In the first case index 1 is packet 101.
  struct Case {
    std::vector<uint16_t> seqs;
    int rate;
    size_t lost;
  } cases[] = {
      {{100, 101, 103}, 60, 1},          // a hole in the sequence
      {{65534, 65535, 0, 1, 2}, 60, 3},  // across the wrap
      {{10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27},
       10,
       17},  // 18 packets: the long mask
  };
  ::test::ScopedTempDir dir;
  for (const Case& c : cases) {
    std::vector<std::vector<uint8_t>> media;
    UlpfecGenerator generator;
    generator.SetFecParameters({c.rate, 1, kFecMaskRandom});
    for (size_t n = 0; n < c.seqs.size(); ++n) {
      // Payloads grow by 7 bytes per packet (30, 37, 44, ...), so the lost packet's length has to
      // be recovered too. The marker on the last packet closes the frame and starts the encoding.
      media.push_back(
          MakeUlpPeerMedia(c.seqs[n], 30 + n * 7, n + 1 == c.seqs.size()));
      // Varies the padding bit and the top timestamp byte between packets, so that these header
      // fields can't come out right merely by copying a neighbour's.
      media.back()[0] |= static_cast<uint8_t>(n % 2 ? 0x20 : 0);  // P bit
      media.back()[4] = static_cast<uint8_t>(n);
      generator.AddRtpPacketAndGenerateFec(media.back().data(),
                                           media.back().size() - 12, 12);
    }
    const auto red = generator.GetUlpfecPacketsAsRed(100, 101, 1, 12);
    // One FEC packet has to be enough, as one packet is missing.
    ASSERT_EQ(red.size(), 1u);
    // Input for the script, one item per line: the SSRC in decimal, the FEC data in hex without
    // its RTP and RED headers, then every media packet except the lost one.
    std::string input =
        std::to_string(0x77) + "\n" +
        UlpOracleHex(std::vector<uint8_t>(red[0].begin() + 13, red[0].end())) +
        "\n";
    for (size_t n = 0; n < media.size(); ++n) {
      if (n != c.lost)
        input += UlpOracleHex(media[n]) + "\n";
    }
    const std::string in_path = dir.path() + "/in.txt";
    FILE* f = fopen(in_path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(input.c_str(), f);
    fclose(f);
    int code = -1;
    std::string out = ::test::RunProgram(
        {"/bin/sh", "-c", "python3 '" + script + "' < '" + in_path + "'"},
        &code);
    ASSERT_EQ(code, 0);
    // The script's output ends in a newline that the expected hex text lacks.
    while (!out.empty() && out.back() == '\n')
      out.pop_back();
    EXPECT_EQ(out, UlpOracleHex(media[c.lost])) << c.seqs.front();
  }
}

}  // namespace
}  // namespace webrtc_qos
