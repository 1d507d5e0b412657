#include "codec/h264/encoder/relabel_t0.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace tavo::codec::test_relabel {

TEST(RelabelT0Test, MarkingBitIsInsertedAndAbsorbed) {
  const struct {
    const char* name;
    std::vector<uint8_t> in;
    int m, e;
    bool cabac;
    std::vector<uint8_t> out;
  } cases[] = {
      // A header ending on a byte boundary: one more byte, of alignment
      // ones with CABAC, of trailing zeros with CAVLC.
      {"cabac aligned", {0xAB, 0xCD}, 3, 16, true, {0xA5, 0xE6, 0xFF}},
      {"cavlc aligned", {0xAB, 0xCD}, 3, 16, false, {0xA5, 0xE6, 0x80}},
      // Alignment ones or trailing zeros absorb the bit.
      {"cabac ones", {0xAB, 0xCF}, 3, 13, true, {0xA5, 0xE7}},
      {"cavlc zeros", {0xAB, 0xC8}, 3, 13, false, {0xA5, 0xE4}},
      // The CABAC data after the header stays as it was.
      {"data kept", {0xAB, 0xCD, 0x12}, 9, 16, true, {0xAB, 0xA6, 0xFF, 0x12}},
      {"first bit", {0xFF, 0xFF}, 0, 12, true, {0x7F, 0xFF}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> buf = c.in;
    buf.resize(c.in.size() + 4, 0xEE);
    int32_t len = static_cast<int32_t>(c.in.size());
    ASSERT_TRUE(WelsEnc::InsertRefMarkingBit(
        buf.data(), &len, static_cast<int32_t>(buf.size()), c.m, c.e, c.cabac));
    ASSERT_EQ(len, static_cast<int32_t>(c.out.size()));
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + len), c.out);
    EXPECT_EQ(buf[len], 0xEE);
  }
}

TEST(RelabelT0Test, PositionsOutsideThePayloadOrNoRoomChangeNothing) {
  const struct {
    int32_t len, cap, m, e;
  } cases[] = {
      {2, 8, 3, 17},  // end past the payload
      {2, 8, 5, 5},   // nothing between the positions
      {2, 8, -1, 9},  // before the payload
      {2, 2, 3, 16},  // a byte needed, no room for it
      {-1, 8, 0, 4},  // no payload
  };
  for (const auto& c : cases) {
    uint8_t buf[8] = {0xAB, 0xCD, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    int32_t len = c.len;
    EXPECT_FALSE(WelsEnc::InsertRefMarkingBit(buf, &len, c.cap, c.m, c.e, true))
        << c.m << " " << c.e;
    EXPECT_EQ(len, c.len);
    EXPECT_EQ(buf[0], 0xAB);
    EXPECT_EQ(buf[1], 0xCD);
    EXPECT_EQ(buf[2], 0xEE);
  }
  EXPECT_FALSE(WelsEnc::InsertRefMarkingBit(nullptr, nullptr, 0, 0, 1, true));
}

}  // namespace tavo::codec::test_relabel
