/*
 * Reads and writes bit fields over a byte array, tracking the position as a byte offset plus a bit
 * offset of 0 to 7. PeekBits extracts bits and ConsumeBits advances; the other reads are built on
 * these two. The writer shares that position, so a read moves the place of the next write and the
 * reverse. The position never passes the end of the array, which keeps the subtraction in
 * RemainingBitCount from wrapping.
 */
#include "base/rtc_base/bit_buffer.h"

#include "base/rtc_base/checks.h"

namespace rtc {
namespace {

// The lowest `bit_count` bits of `byte`.
uint8_t LowestBits(uint8_t byte, size_t bit_count) {
  return byte & ((1u << bit_count) - 1);
}

// The highest `bit_count` bits of `byte`, shifted down.
uint8_t HighestBits(uint8_t byte, size_t bit_count) {
  const size_t shift = 8 - bit_count;
  const uint8_t mask = static_cast<uint8_t>(0xFF << shift);
  return static_cast<uint8_t>((byte & mask) >> shift);
}

// Writes the top `source_bit_count` bits of `source` into `target` starting
// `target_bit_offset` bits from its top, keeping the other bits of `target`.
void WritePartialByte(uint8_t source,
                      size_t source_bit_count,
                      uint8_t* target,
                      size_t target_bit_offset) {
  // For 2 bits at offset 6 the mask is 0xC0 >> 6 = 0x03. The source is not masked, so its bits
  // beyond the count must be zero or fall off the bottom in the shift; WriteBits ensures this.
  const uint8_t mask = static_cast<uint8_t>(
      static_cast<uint8_t>(0xFF << (8 - source_bit_count)) >>
      target_bit_offset);
  *target =
      static_cast<uint8_t>((*target & ~mask) | (source >> target_bit_offset));
}

size_t BitLength(uint32_t val) {
  size_t n = 0;
  while (val != 0) {
    ++n;
    val >>= 1;
  }
  return n;
}

}  // namespace

BitBuffer::BitBuffer(const uint8_t* bytes, size_t byte_count)
    : bytes_(bytes), byte_count_(byte_count) {}

uint64_t BitBuffer::RemainingBitCount() const {
  return (static_cast<uint64_t>(byte_count_) - byte_offset_) * 8 - bit_offset_;
}

bool BitBuffer::ReadUInt8(uint8_t* val) {
  uint32_t bits;
  if (!ReadBits(&bits, 8))
    return false;
  *val = static_cast<uint8_t>(bits);
  return true;
}

bool BitBuffer::PeekBits(uint32_t* val, size_t bit_count) {
  if (!val || bit_count > RemainingBitCount() || bit_count > 32)
    return false;
  // At the end of the array there is no byte to load below, yet a zero-bit read must still
  // succeed.
  if (bit_count == 0) {
    *val = 0;
    return true;
  }
  const uint8_t* bytes = bytes_ + byte_offset_;
  size_t remaining_bits_in_current_byte = 8 - bit_offset_;
  uint32_t bits = LowestBits(*bytes++, remaining_bits_in_current_byte);
  // With byte 0xAD at offset 3 and 2 bits wanted, masking leaves 0x0D, whose top 5 bits give 1.
  if (bit_count < remaining_bits_in_current_byte) {
    // The bits above the wanted ones are already masked off.
    *val = HighestBits(static_cast<uint8_t>(bits), bit_offset_ + bit_count);
    return true;
  }
  bit_count -= remaining_bits_in_current_byte;
  while (bit_count >= 8) {
    bits = (bits << 8) | *bytes++;
    bit_count -= 8;
  }
  if (bit_count > 0) {
    bits <<= bit_count;
    bits |= HighestBits(*bytes, bit_count);
  }
  *val = bits;
  return true;
}

bool BitBuffer::ReadBits(uint32_t* val, size_t bit_count) {
  return PeekBits(val, bit_count) && ConsumeBits(bit_count);
}

bool BitBuffer::ConsumeBits(size_t bit_count) {
  const uint64_t remaining = RemainingBitCount();
  if (bit_count > remaining)
    return false;
  // Offset 5 plus 12 bits is 17: two bytes on, bit offset 1. This line must come first because it
  // needs the old bit offset.
  byte_offset_ += (bit_offset_ + bit_count) / 8;
  bit_offset_ = (bit_offset_ + bit_count) % 8;
  return true;
}

bool BitBuffer::ConsumeBytes(size_t byte_count) {
  // Compared in bytes so that a huge count cannot overflow when scaled.
  if (byte_count > RemainingBitCount() / 8)
    return false;
  return ConsumeBits(byte_count * 8);
}

bool BitBuffer::ReadExponentialGolomb(uint32_t* val) {
  uint32_t bits_num;
  return ReadExponentialGolombAndGetBitsNum(val, &bits_num);
}

bool BitBuffer::ReadExponentialGolombAndGetBitsNum(uint32_t* val,
                                                   uint32_t* bits_num) {
  if (!val || !bits_num)
    return false;
  const size_t original_byte_offset = byte_offset_;
  const size_t original_bit_offset = bit_offset_;

  // Count the leading zeros, stopping once the value could no longer fit.
  size_t zero_bit_count = 0;
  uint32_t peeked_bit;
  while (PeekBits(&peeked_bit, 1) && peeked_bit == 0 && zero_bit_count < 32) {
    ++zero_bit_count;
    ConsumeBits(1);
  }

  // The first 1 bit was peeked but not consumed, so it becomes the top bit of the value. Code
  // 00100 has two zeros, reads 100 = 4 and yields 3, with 5 bits used.
  const size_t value_bit_count = zero_bit_count + 1;
  uint32_t value;
  // If the data ran out among the zeros, ReadBits fails here and the Seek gives back the zeros
  // already consumed.
  if (value_bit_count > 32 || !ReadBits(&value, value_bit_count)) {
    Seek(original_byte_offset, original_bit_offset);
    return false;
  }
  *val = value - 1;
  *bits_num = static_cast<uint32_t>(2 * zero_bit_count + 1);
  return true;
}

bool BitBuffer::ReadSignedExponentialGolomb(int32_t* val) {
  uint32_t unsigned_val;
  if (!ReadExponentialGolomb(&unsigned_val))
    return false;
  // Code 4 is even and gives -2; code 3 gives 2. The + 1 cannot wrap, because the unsigned reader
  // returns at most 2^32 - 2.
  if ((unsigned_val & 1) == 0) {
    *val = -static_cast<int32_t>(unsigned_val / 2);
  } else {
    *val = static_cast<int32_t>((unsigned_val + 1) / 2);
  }
  return true;
}

void BitBuffer::GetCurrentOffset(size_t* out_byte_offset,
                                 size_t* out_bit_offset) {
  RTC_CHECK(out_byte_offset != nullptr);
  RTC_CHECK(out_bit_offset != nullptr);
  *out_byte_offset = byte_offset_;
  *out_bit_offset = bit_offset_;
}

bool BitBuffer::Seek(size_t byte_offset, size_t bit_offset) {
  // The end of the array is a valid position, but only with bit offset 0.
  if (byte_offset > byte_count_ || bit_offset > 7 ||
      (byte_offset == byte_count_ && bit_offset > 0)) {
    return false;
  }
  byte_offset_ = byte_offset;
  bit_offset_ = bit_offset;
  return true;
}

BitBufferWriter::BitBufferWriter(uint8_t* bytes, size_t byte_count)
    : BitBuffer(bytes, byte_count), writable_bytes_(bytes) {}

bool BitBufferWriter::WriteBits(uint64_t val, size_t bit_count) {
  if (bit_count > 64 || bit_count > RemainingBitCount())
    return false;
  // Without this return the shift below would be by 64, which is undefined for a 64-bit word.
  if (bit_count == 0)
    return true;
  const size_t total_bits = bit_count;

  // Move the bits to the top of the 64-bit word.
  val <<= (64 - bit_count);

  uint8_t* bytes = writable_bytes_ + byte_offset_;

  // The first byte is shared with what is already there.
  const size_t remaining_bits_in_current_byte = 8 - bit_offset_;
  const size_t bits_in_first_byte = bit_count < remaining_bits_in_current_byte
                                        ? bit_count
                                        : remaining_bits_in_current_byte;
  WritePartialByte(static_cast<uint8_t>(val >> 56), bits_in_first_byte, bytes,
                   bit_offset_);
  if (bit_count <= remaining_bits_in_current_byte)
    return ConsumeBits(total_bits);

  val <<= bits_in_first_byte;
  ++bytes;
  bit_count -= bits_in_first_byte;
  while (bit_count >= 8) {
    *bytes++ = static_cast<uint8_t>(val >> 56);
    val <<= 8;
    bit_count -= 8;
  }
  if (bit_count > 0)
    WritePartialByte(static_cast<uint8_t>(val >> 56), bit_count, bytes, 0);
  return ConsumeBits(total_bits);
}

bool BitBufferWriter::WriteExponentialGolomb(uint32_t val) {
  // For this value the 32-bit val + 1 below would wrap to 0 and leave no usable bit count.
  if (val == UINT32_MAX)
    return false;
  // For 3 the coded number is 4, three bits long, so 2 * 3 - 1 = 5 bits are written: 00100. The
  // largest input takes 63 bits, within the limit of WriteBits.
  const uint64_t val_to_encode = static_cast<uint64_t>(val) + 1;
  // As many leading zeros as value bits after the first.
  return WriteBits(val_to_encode, BitLength(val + 1) * 2 - 1);
}

}  // namespace rtc
