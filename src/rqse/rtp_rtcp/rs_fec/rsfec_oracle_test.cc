// Our RS-FEC packets against an independent Python encoder written from the
// packet format on its own GF(2^16) model: byte-exact FEC packets both ways
// (its packets also recover lost media in our receiver).
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "rqse/rtp_rtcp/byte_io.h"
#include "rqse/rtp_rtcp/rs_fec/rsfec_receiver_impl.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace webrtc_qos {
namespace {

using Bytes = std::vector<uint8_t>;

// Emits the high nibble first, two digits per byte, which is the order OracleBytes reads back.
std::string OracleHex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t v : b) {
    s += digits[v >> 4];
    s += digits[v & 15];
  }
  return s;
}

// Takes digits in pairs and ignores an odd one at the end. Writing the bound as i + 1 keeps an
// empty string from underflowing the unsigned size.
Bytes OracleBytes(const std::string& hex) {
  Bytes b;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    b.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return b;
}

// Every byte follows from seq and the payload size, so a failing case can be reproduced exactly.
Bytes MakeOracleMedia(uint16_t seq, size_t payload) {
  Bytes d(12 + payload);
  d[0] = 0x80;
  // The marker bit is set when seq divides by 3, so the encoders must protect that bit too: seq
  // 100 gives 0x6F, seq 102 gives 0xEF.
  d[1] = static_cast<uint8_t>(111 | (seq % 3 ? 0 : 0x80));
  WriteBE16(&d[2], seq);
  WriteBE32(&d[4], 960u * seq + 7);
  WriteBE32(&d[8], 0xAB12);
  for (size_t i = 0; i < payload; ++i)
    d[12 + i] = static_cast<uint8_t>(seq * 3 + i * 11);
  return d;
}

TEST(RsFecOracleTest, FecPacketsMatchAnIndependentEncoder) {
  TAVO_REQUIRE_PEERS(::test::MissingProgramsReason({"python3"}));
  const std::string script = std::string(TAVO_SOURCE_DIR) +
                             "/src/rqse/rtp_rtcp/rs_fec/rsfec_oracle.py";
  int code = -1;
  EXPECT_EQ(::test::RunProgram({"python3", script, "selftest"}, &code),
            "BB3D\n");
  struct Case {
    uint16_t first;
    int k;
    int m;
    // The second case wraps inside the group: 65530 + 6 becomes sequence number 0.
    int step;  // 1: contiguous; 2: every other number (holes in the mask)
  } cases[] = {{100, 5, 3, 1}, {65530, 12, 4, 1}, {7, 9, 2, 2}};
  ::test::ScopedTempDir dir;
  for (const Case& c : cases) {
    std::vector<Bytes> media;
    RsForwardErrorCorrection::PacketList list;
    std::ostringstream input;
    input << c.k << " " << c.m << " 118\n";
    for (int n = 0; n < c.k; ++n) {
      // Lengths differ within a group: n = 5 adds 85 to 20 for 105 payload bytes, while n = 6
      // wraps to 12 and gives 32.
      const Bytes p = MakeOracleMedia(
          static_cast<uint16_t>(c.first + n * c.step), 20 + n * 17 % 90);
      media.push_back(p);
      input << OracleHex(p) << "\n";
      rtc::scoped_refptr<RsForwardErrorCorrection::Packet> packet(
          new RsForwardErrorCorrection::Packet());
      std::memcpy(packet->data, p.data(), p.size());
      packet->length = static_cast<uint16_t>(p.size());
      list.push_back(packet);
    }
    const std::string in_path = dir.path() + "/in.txt";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // encoder reads it.
    std::ofstream(in_path) << input.str();
    // The shell is needed for the input redirection.
    const std::string out = ::test::RunProgram(
        {"/bin/sh", "-c", "python3 '" + script + "' < '" + in_path + "'"},
        &code);
    ASSERT_EQ(code, 0);
    std::vector<Bytes> theirs;
    std::istringstream lines(out);
    std::string line;
    while (lines >> line)
      theirs.push_back(OracleBytes(line));

    RsForwardErrorCorrection codec(0);
    codec.SetPayloadTypes(116, 118);
    std::vector<RsForwardErrorCorrection::Packet*> ours;
    ASSERT_EQ(codec.GetNumberOfFecPackets(list, c.m, &ours,
                                          RSFEC_AUDIO_ENCODING_REQUEST, 0),
              0);
    // A fatal check, because the loop below indexes both lists by j.
    ASSERT_EQ(theirs.size(), ours.size());
    for (size_t j = 0; j < ours.size(); ++j) {
      EXPECT_EQ(theirs[j],
                Bytes(ours[j]->data, ours[j]->data + ours[j]->length))
          << "first " << c.first << " fec " << j;
    }

    // Their packets in wire form recover lost media in our receiver.
    RSFecReceiverImpl receiver(nullptr, nullptr, 0);
    std::vector<rtc::scoped_refptr<RsForwardErrorCorrection::Packet>> got;
    // The first m media packets are withheld. The k - m sent here plus m FEC packets make k, just
    // enough to solve the group.
    for (int n = c.m; n < c.k; ++n)
      receiver.AddReceivedAudioPacket(&got, media[n].data(), media[n].size(),
                                      118);
    for (Bytes f : theirs) {
      const uint16_t base = ReadBE16(&f[14]);
      // The receiver subtracts this field from the packet's sequence number. With sequence number
      // 0 and base 100 the field is 65436, and 0 - 65436 gives 100 again in 16 bits.
      WriteBE16(&f[14], static_cast<uint16_t>(0 - base));
      receiver.AddReceivedAudioPacket(&got, f.data(), f.size(), 118);
    }
    // The comparison goes by position, so recovered packets must also come out in sequence order.
    ASSERT_EQ(got.size(), static_cast<size_t>(c.m));
    for (int n = 0; n < c.m; ++n)
      EXPECT_EQ(Bytes(got[n]->data, got[n]->data + got[n]->length), media[n]);
  }
}

}  // namespace
}  // namespace webrtc_qos
