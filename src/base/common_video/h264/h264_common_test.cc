/*
 * Checks the start code search and emulation prevention against tables of literal bytes, then
 * against random data. The random part ties the functions together: escaped bytes must contain no
 * unit that LocateNalus would find, and must unescape to the bytes they began as.
 */
#include "base/common_video/h264/h264_common.h"

#include <random>
#include <vector>

#include "gtest/gtest.h"

namespace webrtc {
namespace H264 {
namespace {

// Each expected span gives start_offset, payload_offset and payload_size in that order: {5, 9, 2}
// is a start code at byte 5, a header at byte 9 and a unit of two bytes.
struct LocateCase {
  const char* name;
  std::vector<uint8_t> bytes;
  std::vector<NaluSpan> spans;
};

TEST(H264CommonTest, LocateNalus) {
  const LocateCase kCases[] = {
      {"four-byte start code at 0", {0, 0, 0, 1, 0x67}, {{0, 4, 1}}},
      {"three-byte start code after data",
       {0xAA, 0, 0, 1, 0x67, 0x42},
       {{1, 4, 2}}},
      {"two units, the second with a four-byte code",
       {0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE},
       {{0, 3, 2}, {5, 9, 2}}},
      {"back to back: an empty unit",
       {0, 0, 1, 0, 0, 1, 0x65, 0x88},
       {{0, 3, 0}, {3, 6, 2}}},
      {"three bytes or fewer", {0, 0, 1}, {}},
      {"01 as the last byte is not a start code", {0x12, 0, 0, 1}, {}},
      {"no start code", {1, 2, 3, 4, 5, 6, 7}, {}},
  };
  for (const LocateCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<NaluSpan> spans =
        LocateNalus(c.bytes.data(), c.bytes.size());
    // A count mismatch has to end the test here, since the loop below indexes both lists with the
    // same i.
    ASSERT_EQ(c.spans.size(), spans.size());
    for (size_t i = 0; i < spans.size(); ++i) {
      EXPECT_EQ(c.spans[i].start_offset, spans[i].start_offset) << i;
      EXPECT_EQ(c.spans[i].payload_offset, spans[i].payload_offset) << i;
      EXPECT_EQ(c.spans[i].payload_size, spans[i].payload_size) << i;
    }
  }
}

struct EscapeCase {
  std::vector<uint8_t> raw;
  std::vector<uint8_t> escaped;
};

TEST(H264CommonTest, EmulationPreventionBothWays) {
  const EscapeCase kCases[] = {
      {{0, 0, 0}, {0, 0, 3, 0}},
      {{0, 0, 1}, {0, 0, 3, 1}},
      {{0, 0, 2}, {0, 0, 3, 2}},
      {{0, 0, 3}, {0, 0, 3, 3}},
      {{0, 0, 4}, {0, 0, 4}},
      {{0, 0, 0, 0, 0}, {0, 0, 3, 0, 0, 3, 0}},
      {{0, 0}, {0, 0}},
      {{0x42, 0, 0, 1, 0, 0, 0x80}, {0x42, 0, 0, 3, 1, 0, 0, 0x80}},
  };
  for (const EscapeCase& c : kCases) {
    rtc::Buffer out;
    out.AppendData(0x67);  // appends behind what is there
    AddEmulationPrevention(c.raw.data(), c.raw.size(), &out);
    std::vector<uint8_t> expected = {0x67};
    expected.insert(expected.end(), c.escaped.begin(), c.escaped.end());
    EXPECT_EQ(expected, std::vector<uint8_t>(out.begin(), out.end()));
    EXPECT_EQ(c.raw,
              RemoveEmulationPrevention(c.escaped.data(), c.escaped.size()));
  }

  // Zero-heavy random data survives the round trip, and escaped data never
  // holds a start code.
  std::mt19937 rng(7);
  for (int n = 0; n < 200; ++n) {
    // Lengths run from 0 to 63, so empty input is covered too.
    std::vector<uint8_t> raw(rng() % 64);
    // About two bytes in three are forced to zero and the rest lie in 0..3, the values that need
    // an escape after two zeros. Evenly spread bytes would seldom reach that branch.
    for (uint8_t& b : raw)
      b = rng() % 3 == 0 ? static_cast<uint8_t>(rng() % 4) : 0;
    rtc::Buffer escaped;
    AddEmulationPrevention(raw.data(), raw.size(), &escaped);
    EXPECT_TRUE(LocateNalus(escaped.data(), escaped.size()).empty());
    EXPECT_EQ(raw, RemoveEmulationPrevention(escaped.data(), escaped.size()));
  }
}

}  // namespace
}  // namespace H264
}  // namespace webrtc
