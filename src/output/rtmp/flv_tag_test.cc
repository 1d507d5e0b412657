/*
 * Compares the FLV sequence headers and the SEI NAL unit byte by byte with expected values. The
 * SEI tests read the unit back with a local Unescape, so the library's escaping is checked by
 * separate code. For HEVC, MakeHevcSps writes a small SPS bit by bit, which the header builder
 * must then parse.
 */
#include "output/rtmp/flv_tag.h"

#include <string>
#include <vector>

#include "base/rtc_base/bit_buffer.h"
#include "gtest/gtest.h"

namespace avcore {
namespace {

// Contains no zero bytes, so the UUID itself never causes an escape byte.
const uint8_t kUuid[kSeiUuidSize] = {1, 2,  3,  4,  5,  6,  7,  8,
                                     9, 10, 11, 12, 13, 14, 15, 16};

// Starts at `from`, so that the caller can skip the length prefix and the NAL header.
std::vector<uint8_t> Unescape(const std::vector<uint8_t>& in, size_t from) {
  std::vector<uint8_t> out;
  int zeros = 0;
  for (size_t i = from; i < in.size(); ++i) {
    if (zeros >= 2 && in[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = in[i] == 0 ? zeros + 1 : 0;
    out.push_back(in[i]);
  }
  return out;
}

TEST(FlvTagTest, SeiPayloadSizeCoding) {
  // The coded size includes the 16 UUID bytes: 238 gives 254, the last value that fits in one
  // byte, and 239 gives 255, which needs FF 00.
  const struct {
    size_t data;
    std::vector<uint8_t> size_bytes;
  } kCases[] = {
      {238, {254}},
      {239, {0xFF, 0x00}},
      {240, {0xFF, 0x01}},
      {4000,
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFF, 0xFF, 0xBF}},  // 4016 = 15 * 255 + 191
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.data);
    std::vector<uint8_t> data(c.data, 'd');
    std::vector<uint8_t> nal;
    BuildSeiNal(data.data(), data.size(), kUuid, &nal);
    const uint32_t len =
        (nal[0] << 24) | (nal[1] << 16) | (nal[2] << 8) | nal[3];
    EXPECT_EQ(nal.size() - 4, len);
    EXPECT_EQ(0x06, nal[4]);
    EXPECT_EQ(0x05, nal[5]);
    // The size starts at offset 6, after four length bytes, the NAL type and the payload type. The
    // filler has no zeros, so no escape byte shifts these positions.
    std::vector<uint8_t> size_bytes(nal.begin() + 6,
                                    nal.begin() + 6 + c.size_bytes.size());
    EXPECT_EQ(c.size_bytes, size_bytes);
    EXPECT_EQ(0x80, nal.back());
  }
}

TEST(FlvTagTest, SeiUserDataIsEscapedAndRoundTrips) {
  // Bytes that would end or corrupt the NAL unit without emulation
  // prevention.
  const std::vector<uint8_t> data = {0, 0, 1, 0, 0, 0, 0, 0, 3, 0, 0, 2, 7};
  std::vector<uint8_t> nal;
  BuildSeiNal(data.data(), data.size(), kUuid, &nal);
  // Starts after the length prefix, whose leading zeros are legitimate. A third byte of 3 is
  // allowed, as that is the escape byte itself.
  for (size_t i = 4; i + 2 < nal.size(); ++i) {
    EXPECT_FALSE(nal[i] == 0 && nal[i + 1] == 0 && nal[i + 2] <= 2)
        << "start-code pattern at " << i;
  }
  std::vector<uint8_t> rbsp = Unescape(nal, 5);
  // Payload type and one size byte (13 + 16 = 29), then UUID, data and the trailing 80. The UUID
  // therefore starts at 2 and the data at 18.
  ASSERT_EQ(2 + kSeiUuidSize + data.size() + 1, rbsp.size());
  EXPECT_EQ(std::vector<uint8_t>(kUuid, kUuid + kSeiUuidSize),
            std::vector<uint8_t>(rbsp.begin() + 2, rbsp.begin() + 18));
  EXPECT_EQ(data, std::vector<uint8_t>(rbsp.begin() + 18, rbsp.end() - 1));
}

TEST(FlvTagTest, AvcSequenceHeader) {
  const uint8_t sps[] = {0x67, 0x64, 0x00, 0x1F, 0xAC};
  const uint8_t pps[] = {0x68, 0xEE, 0x3C};
  std::vector<char> out;
  AppendAvcSequenceHeader(sps, sizeof(sps), pps, sizeof(pps), &out);
  // 24 bytes: the 5-byte tag header, six record bytes, a 16-bit length and the 5-byte SPS, then
  // the PPS count, its length and 3 bytes.
  const std::vector<uint8_t> expected = {
      0x17, 0x00, 0,    0,    0,    0x01, 0x64, 0x00, 0x1F, 0xFF, 0xE1, 0,
      5,    0x67, 0x64, 0x00, 0x1F, 0xAC, 0x01, 0,    3,    0x68, 0xEE, 0x3C};
  EXPECT_EQ(expected, std::vector<uint8_t>(out.begin(), out.end()));
}

// An HEVC SPS with the given profile and bit depth, as an encoder writes it.
std::vector<uint8_t> MakeHevcSps(int profile_idc, int level, int depth) {
  uint8_t rbsp[64] = {0};
  rtc::BitBufferWriter w(rbsp, sizeof(rbsp));
  w.WriteBits(0, 4);  // vps id
  w.WriteBits(0, 3);  // one sub-layer
  w.WriteBits(1, 1);  // temporal id nesting
  w.WriteBits(0, 2);  // profile space
  w.WriteBits(0, 1);  // tier
  w.WriteBits(profile_idc, 5);
  // Flag j is the j-th bit from the top, so profile 2 gives 20000000, the bytes expected in the
  // Main 10 record.
  w.WriteBits(1u << (31 - profile_idc), 32);  // compatibility
  w.WriteBits(0x900000000000ull, 48);         // constraint flags
  w.WriteBits(level, 8);
  w.WriteExponentialGolomb(0);  // sps id
  w.WriteExponentialGolomb(1);  // 4:2:0
  w.WriteExponentialGolomb(320);
  w.WriteExponentialGolomb(240);
  w.WriteBits(0, 1);  // no conformance window
  w.WriteExponentialGolomb(depth - 8);
  w.WriteExponentialGolomb(depth - 8);
  w.WriteBits(1, 1);
  std::vector<uint8_t> sps = {0x42, 0x01};
  // The fields fill at most 19 bytes at the depths used here, so 24 covers them and the rest is
  // zero. The zeros in the constraint flags make the escaping insert bytes, so the parser must
  // remove them to find the later fields.
  AppendEscaped(rbsp, 24, &sps);
  return sps;
}

TEST(FlvTagTest, HevcSequenceHeaderIsFixedForMainAndDerivedForMain10) {
  const std::vector<uint8_t> vps = {0x40, 0x01, 0x0C, 0x01};
  const std::vector<uint8_t> pps = {0x44, 0x01, 0xC1};
  const std::vector<uint8_t> kFixed = {
      0x01, 0x01, 0x60, 0x00, 0x00, 0x00, 0x90, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x5A, 0xF0, 0x00, 0xFC, 0xFD, 0xF8, 0xF8, 0x00, 0x00, 0x0F, 0x03};
  // The second case expects its own level 120, and FA twice for a depth of 10 bits.
  const struct {
    int profile, level, depth;
    std::vector<uint8_t> record_start;
  } kCases[] = {
      // Main at level 2.1 keeps the fixed bytes (level 3.0 included).
      {1, 63, 8, kFixed},
      {2, 120, 10, {0x01, 0x02, 0x20, 0x00, 0x00, 0x00, 0x90, 0x00,
                    0x00, 0x00, 0x00, 0x00, 120,  0xF0, 0x00, 0xFC,
                    0xFD, 0xFA, 0xFA, 0x00, 0x00, 0x0F, 0x03}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.profile);
    const std::vector<uint8_t> sps = MakeHevcSps(c.profile, c.level, c.depth);
    std::vector<char> out;
    AppendHevcSequenceHeader(vps.data(), vps.size(), sps.data(), sps.size(),
                             pps.data(), pps.size(), &out);
    // 43 is the 5-byte tag header, 23 record bytes and three array headers of 5 bytes each. The
    // offsets below step over one such header and one parameter set at a time.
    ASSERT_EQ(43 + vps.size() + sps.size() + pps.size(), out.size());
    EXPECT_EQ(std::vector<uint8_t>({0x1C, 0, 0, 0, 0}),
              std::vector<uint8_t>(out.begin(), out.begin() + 5));
    EXPECT_EQ(c.record_start,
              std::vector<uint8_t>(out.begin() + 5, out.begin() + 28));
    // The three arrays: VPS, SPS, PPS, one unit each.
    EXPECT_EQ(0x20, static_cast<uint8_t>(out[28]));
    EXPECT_EQ(0x21, static_cast<uint8_t>(out[28 + 5 + vps.size()]));
    EXPECT_EQ(0x22,
              static_cast<uint8_t>(out[28 + 10 + vps.size() + sps.size()]));
  }
}

}  // namespace
}  // namespace avcore
