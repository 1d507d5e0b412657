/*
 * Runs rqse_check_rtp_packet over a table of hand-built packets and checks the verdict, the length
 * it writes back and the warning text. Packets delivered for media are then parsed by rtp::Packet,
 * so the check and the packet model have to agree on the header size and on the padding being
 * gone.
 */
#include "rqse/rqse_media.h"

#include <string>
#include <vector>

#include "base/testing/log_capture.h"
#include "gtest/gtest.h"
#include "rqse/rtp_rtcp/rtp_packet.h"

namespace webrtc_qos::test_rqse_media {

using Bytes = std::vector<uint8_t>;

// A packet of `size` bytes: header, payload 0xAB, optional padding.
Bytes RtpBytes(size_t size, uint8_t first = 0x80, uint8_t pad = 0) {
  // Bytes not set below, such as the timestamp, stay 0xAB. `size` must be at least 12, as the SSRC
  // is written up to b[11].
  Bytes b(size, 0xAB);
  b[0] = first;
  b[1] = 96;
  b[2] = 0x01;
  b[3] = 0x02;  // seq 258
  b[8] = 0;
  b[9] = 0;
  b[10] = 0x04;
  b[11] = 0xD2;  // ssrc 1234
  // RTP keeps the padding count in the last byte and counts that byte too, so size 100 with pad 20
  // leaves 80.
  if (first & 0x20)
    b[size - 1] = pad;
  return b;
}

TEST(RqseMediaTest, RtpChecks) {
  struct Case {
    const char* name;
    Bytes bytes;
    uint8_t for_bwe;
    bool delivered;
    size_t length;    // delivered length
    const char* log;  // expected warning, "" for none
  };
  // 12 fixed bytes, 4 of extension head and 8 of elements make 24; 40 less 4 of padding delivers
  // 36.
  Bytes ext = RtpBytes(40, 0xB0, 4);  // X and P
  ext[12] = 0xBE;
  ext[13] = 0xDE;
  ext[14] = 0;
  ext[15] = 2;  // 8 bytes of elements: header 24
  // 12 + 4 + 28 is 44, more than the 40 bytes there are.
  Bytes bad_ext = ext;
  bad_ext[15] = 7;  // 28 bytes of elements: past the end
  const Case kCases[] = {
      {"12 bytes", RtpBytes(12), 0, false, 0,
       "error rtp pkt len:12, for_bwe:0"},
      {"13 bytes", RtpBytes(13), 0, true, 13, ""},
      {"1501 delivered", RtpBytes(1501), 0, true, 1501,
       "error rtp pkt len:1501, for_bwe:0, ssrc:1234, seq:258"},
      {"10000 delivered", RtpBytes(10000), 1, true, 10000,
       "error rtp pkt len:10000, for_bwe:1"},
      {"10001 dropped", RtpBytes(10001), 0, false, 0,
       "error rtp pkt len:10001"},
      {"padding stripped", RtpBytes(100, 0xA0, 20), 0, true, 80, ""},
      {"padding kept for bwe", RtpBytes(100, 0xA0, 20), 1, true, 100, ""},
      {"exact padding: empty payload", RtpBytes(100, 0xA0, 88), 0, true, 12,
       ""},
      {"padding past the header", RtpBytes(100, 0xA0, 89), 0, false, 0,
       "error padding pkt pad_len:89, header_len:12, pkt_len:100, seq:258, "
       "ssrc:1234, pt:96"},
      {"CSRCs count in the header", RtpBytes(30, 0xA2, 10), 0, true, 20, ""},
      {"extension and padding", ext, 0, true, 36, ""},
      {"extension past the end", bad_ext, 0, false, 0,
       "error pkt extension, len:40, ext_len:28"},
      {"no room for the extension head", RtpBytes(15, 0xB0, 1), 0, false, 0,
       "error pkt ext profile, len:15"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh copy, because the check clears the padding bit in the buffer itself.
    Bytes b = c.bytes;
    size_t length = b.size();
    tavo_test::ScopedLogCapture log;
    EXPECT_EQ(rqse_check_rtp_packet(b.data(), &length, c.for_bwe), c.delivered);
    // Independent of the verdict: the 1501-byte packet is delivered and still warns.
    if (*c.log)
      EXPECT_TRUE(log.Contains(std::string("<RQSE> ") + c.log)) << log.All();
    else
      EXPECT_TRUE(log.lines.empty()) << log.All();
    if (!c.delivered)
      continue;
    EXPECT_EQ(length, c.length);
    if (c.for_bwe == 0 && length < 10000) {
      // What goes on parses with the packet model, padding gone.
      EXPECT_EQ(b[0] & 0x20, 0);
      rtp::Packet packet;
      ASSERT_TRUE(packet.Parse(b.data(), length));
      EXPECT_EQ(packet.padding_size(), 0u);
      EXPECT_EQ(packet.size(), length);
    }
  }
}

}  // namespace webrtc_qos::test_rqse_media
