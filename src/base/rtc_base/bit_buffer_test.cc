/*
 * Checks the bit reader and writer against hand-worked byte patterns. Besides decoded values, the
 * tests look at the remaining bit count after a refused read, since callers may rely on a failure
 * not moving the position. The writer is checked by reading its output back.
 */
#include "base/rtc_base/bit_buffer.h"

#include <vector>

#include "gtest/gtest.h"

namespace rtc {
namespace {

TEST(BitBufferTest, ReadsUpTo32BitsAndRefusesMoreWithoutMoving) {
  const uint8_t bytes[4] = {0xDE, 0xAD, 0xBE, 0xEF};
  BitBuffer reader(bytes, 4);
  uint32_t val;
  EXPECT_FALSE(reader.ReadBits(&val, 33));
  EXPECT_EQ(32u, reader.RemainingBitCount());
  EXPECT_TRUE(reader.ReadBits(&val, 32));
  EXPECT_EQ(0xDEADBEEFu, val);
  EXPECT_FALSE(reader.ReadBits(&val, 1));

  // Unaligned reads across byte boundaries.
  BitBuffer unaligned(bytes, 4);
  ASSERT_TRUE(unaligned.ReadBits(&val, 3));
  EXPECT_EQ(0x6u, val);  // 110
  // These 17 bits span three bytes: 0xDEADB with its top three bits dropped is 0x1EADB.
  ASSERT_TRUE(unaligned.ReadBits(&val, 17));
  EXPECT_EQ(0x1EADBu, val);
  ASSERT_TRUE(unaligned.PeekBits(&val, 12));
  EXPECT_EQ(0xEEFu, val);
  EXPECT_EQ(12u, unaligned.RemainingBitCount());
  EXPECT_FALSE(unaligned.PeekBits(nullptr, 1));
}

TEST(BitBufferTest, ExpGolombCodes) {
  // 1 010 011 00100 00101: the codes 0..4 in 17 bits.
  const uint8_t bytes[3] = {0xA6, 0x42, 0x80};
  const uint32_t kUnsigned[] = {0, 1, 2, 3, 4};
  const int32_t kSigned[] = {0, 1, -1, 2, -2};
  const uint32_t kBits[] = {1, 3, 3, 5, 5};
  // Three readers over the same bytes, because each decode moves its own reader's position.
  BitBuffer u(bytes, 3), s(bytes, 3), n(bytes, 3);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    uint32_t uv, bits;
    int32_t sv;
    ASSERT_TRUE(u.ReadExponentialGolomb(&uv));
    EXPECT_EQ(kUnsigned[i], uv);
    ASSERT_TRUE(s.ReadSignedExponentialGolomb(&sv));
    EXPECT_EQ(kSigned[i], sv);
    ASSERT_TRUE(n.ReadExponentialGolombAndGetBitsNum(&uv, &bits));
    EXPECT_EQ(kBits[i], bits);
  }
}

TEST(BitBufferTest, ExpGolombThatDoesNotFitOrRunsOutLeavesPositionAlone) {
  // 32 zeros then a 1: 33 value bits.
  const uint8_t too_long[5] = {0, 0, 0, 0, 0x80};
  BitBuffer reader(too_long, 5);
  uint32_t val;
  // The scan gives up after 32 zeros; the 40 bits still remaining show that those zeros were given
  // back.
  EXPECT_FALSE(reader.ReadExponentialGolomb(&val));
  EXPECT_EQ(40u, reader.RemainingBitCount());

  // 31 zeros then 1 and 31 more bits: the largest code, 2^32 - 2.
  const uint8_t largest[8] = {0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFE};
  BitBuffer big(largest, 8);
  ASSERT_TRUE(big.ReadExponentialGolomb(&val));
  EXPECT_EQ(0xFFFFFFFEu, val);

  // Leading zeros whose value bits are cut off.
  const uint8_t cut[1] = {0x01};
  BitBuffer short_reader(cut, 1);
  // Seven zeros call for 8 value bits, but one bit remains.
  EXPECT_FALSE(short_reader.ReadExponentialGolomb(&val));
  EXPECT_EQ(8u, short_reader.RemainingBitCount());
}

TEST(BitBufferTest, SeekAndConsumeStayInside) {
  const uint8_t bytes[3] = {};
  BitBuffer reader(bytes, 3);
  EXPECT_TRUE(reader.Seek(3, 0));
  EXPECT_EQ(0u, reader.RemainingBitCount());
  EXPECT_FALSE(reader.Seek(3, 1));
  EXPECT_FALSE(reader.Seek(4, 0));
  EXPECT_FALSE(reader.Seek(1, 8));
  EXPECT_TRUE(reader.Seek(1, 5));
  size_t byte, bit;
  reader.GetCurrentOffset(&byte, &bit);
  EXPECT_EQ(1u, byte);
  EXPECT_EQ(5u, bit);
  // From byte 1, bit 5, 11 bits remain, so one whole byte fits and two do not; after that step 3
  // bits are left.
  EXPECT_FALSE(reader.ConsumeBytes(2));
  EXPECT_TRUE(reader.ConsumeBytes(1));
  EXPECT_FALSE(reader.ConsumeBytes(SIZE_MAX));  // no overflow when scaled
  EXPECT_FALSE(reader.ConsumeBits(4));
  EXPECT_TRUE(reader.ConsumeBits(3));
}

TEST(BitBufferWriterTest, WritesKeepNeighbouringBitsAndRoundTrip) {
  uint8_t bytes[8];
  std::fill(bytes, bytes + 8, 0xFF);
  BitBufferWriter writer(bytes, 8);
  ASSERT_TRUE(writer.WriteBits(0, 3));
  EXPECT_EQ(0x1F, bytes[0]) << "only the first three bits cleared";
  // The write covers bits 3 to 42, so the low five bits of byte 5 keep their ones.
  ASSERT_TRUE(writer.WriteBits(0x2AAAAAAAAAull, 40));
  EXPECT_EQ(0x1F, bytes[5] & 0x1F) << "bits after the write kept";
  BitBuffer back(bytes, 8);
  uint32_t head, high, low;
  ASSERT_TRUE(back.ReadBits(&head, 3));
  // The 40-bit value is read back as 8 + 32 bits, because ReadBits takes at most 32 at a time.
  ASSERT_TRUE(back.ReadBits(&high, 8));
  ASSERT_TRUE(back.ReadBits(&low, 32));
  EXPECT_EQ(0u, head);
  EXPECT_EQ(0x2Au, high);
  EXPECT_EQ(0xAAAAAAAAu, low);

  uint8_t buf[32] = {};
  BitBufferWriter w(buf, sizeof(buf));
  // 254 and 255 straddle a length change: 254 is coded as 255, 8 bits long, in 15 bits, and 255 as
  // 256, 9 bits long, in 17. The eight codes together take 140 of the 256 bits.
  const uint32_t values[] = {0, 1, 2, 3, 254, 255, 65535, 0xFFFFFFFE};
  for (uint32_t v : values)
    ASSERT_TRUE(w.WriteExponentialGolomb(v)) << v;
  EXPECT_FALSE(w.WriteExponentialGolomb(0xFFFFFFFF));
  BitBuffer r(buf, sizeof(buf));
  for (uint32_t v : values) {
    uint32_t got;
    ASSERT_TRUE(r.ReadExponentialGolomb(&got));
    EXPECT_EQ(v, got);
  }

  uint8_t one[1] = {};
  BitBufferWriter single(one, 1);
  // Value 0 is coded as a single 1 bit, which lands at the top of the byte.
  ASSERT_TRUE(single.WriteExponentialGolomb(0));
  EXPECT_EQ(0x80, one[0]);
  EXPECT_FALSE(single.WriteBits(0, 8)) << "7 bits left";
  EXPECT_FALSE(single.WriteBits(0, 65));
}

}  // namespace
}  // namespace rtc
