// Bit-level reading and writing over byte arrays, most significant bit
// first, with the Exp-Golomb codes of H.264. Reads and writes that would run
// past the end return false and leave the position unchanged; nothing here
// touches memory outside the array.
#ifndef BASE_RTC_BASE_BIT_BUFFER_H_
#define BASE_RTC_BASE_BIT_BUFFER_H_

#include <cstddef>
#include <cstdint>

namespace rtc {

// Reads bits from bytes it does not own.
class BitBuffer {
 public:
  BitBuffer(const uint8_t* bytes, size_t byte_count);
  BitBuffer(const BitBuffer&) = delete;
  BitBuffer& operator=(const BitBuffer&) = delete;

  // Both outputs are required.
  void GetCurrentOffset(size_t* out_byte_offset, size_t* out_bit_offset);
  uint64_t RemainingBitCount() const;

  bool ReadUInt8(uint8_t* val);
  // `bit_count` ≤ 32; the bits end up right-aligned.
  bool ReadBits(uint32_t* val, size_t bit_count);
  bool PeekBits(uint32_t* val, size_t bit_count);
  bool ConsumeBits(size_t bit_count);
  // Moves by whole bytes; the bit offset is kept.
  bool ConsumeBytes(size_t byte_count);

  // ue(v). Codes whose value needs more than 32 bits are refused.
  bool ReadExponentialGolomb(uint32_t* val);
  // ue(v), also reporting the bits the code took (2 × leading zeros + 1).
  bool ReadExponentialGolombAndGetBitsNum(uint32_t* val, uint32_t* bits_num);
  // se(v): 0, 1, -1, 2, -2, ...
  bool ReadSignedExponentialGolomb(int32_t* val);

  // Fails (position unchanged) past the end or for a bit offset above 7.
  bool Seek(size_t byte_offset, size_t bit_offset);

 protected:
  const uint8_t* const bytes_;
  const size_t byte_count_;
  size_t byte_offset_ = 0;
  // Bits of bytes_[byte_offset_] already consumed, from the top.
  size_t bit_offset_ = 0;
};

// Writes bits into a caller-owned array; reads work on it too.
class BitBufferWriter : public BitBuffer {
 public:
  BitBufferWriter(uint8_t* bytes, size_t byte_count);

  // Writes the low `bit_count` (≤ 64) bits of `val`, most significant first;
  // the other bits of the touched bytes are kept.
  bool WriteBits(uint64_t val, size_t bit_count);
  // Fails for 0xFFFFFFFF, whose code does not fit 32 value bits.
  bool WriteExponentialGolomb(uint32_t val);
  bool WriteUInt8(uint8_t val) { return WriteBits(val, 8); }

 private:
  uint8_t* const writable_bytes_;
};

}  // namespace rtc

#endif  // BASE_RTC_BASE_BIT_BUFFER_H_
