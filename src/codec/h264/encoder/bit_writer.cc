/*
 * Packs bit fields, Exp-Golomb codes and closing trailing bits into a byte buffer. Each field ends
 * up in BsWriteBits, which gathers bits in the accumulator and hands full words to Store, the one
 * place that checks the end and touches the buffer. InitBits must come first, and
 * BsRbspTrailingBits last, since it alone stores a partly filled word.
 */
#include "codec/h264/encoder/bit_writer.h"

#include "codec/h264/encoder/encoder_params.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

void InitBits(BitStreamWriter* bs, uint8_t* buffer, int32_t size) {
  bs->pStartBuf = buffer;
  bs->pCurBuf = buffer;
  bs->pEndBuf = buffer + (size > 0 ? size : 0);
  bs->uiCurBits = 0;
  bs->iLeftBits = 32;
  bs->bOverflow = false;
}

namespace {

// Stores the top `bytes` bytes of `word`, most significant first.
int32_t Store(BitStreamWriter* bs, uint32_t word, int32_t bytes) {
  if (bs->bOverflow || bs->pEndBuf - bs->pCurBuf < bytes) {
    bs->bOverflow = true;
    return ENC_RESULT_BUFFER_OVERFLOW;
  }
  for (int32_t i = 0; i < bytes; ++i) {
    bs->pCurBuf[i] = static_cast<uint8_t>(word >> (24 - 8 * i));
  }
  bs->pCurBuf += bytes;
  return ENC_RESULT_OK;
}

}  // namespace

int32_t BsWriteBits(BitStreamWriter* bs, int32_t n, uint32_t value) {
  if (bs->bOverflow)
    return ENC_RESULT_BUFFER_OVERFLOW;
  if (n <= 0)
    return ENC_RESULT_OK;
  if (n < 32)
    value &= (1u << n) - 1;
  if (n < bs->iLeftBits) {
    bs->uiCurBits = (bs->uiCurBits << n) | value;
    bs->iLeftBits -= n;
    return ENC_RESULT_OK;
  }
  // Complete the accumulator with the top bits, store it, keep the rest.
  const int32_t rest = n - bs->iLeftBits;
  // Done in 64 bits because an empty accumulator has 32 free bits, and shifting a 32-bit value by
  // 32 is undefined. With 5 bits free and n 7, the top 5 go out and 2 stay.
  const uint32_t word = static_cast<uint32_t>(
      (static_cast<uint64_t>(bs->uiCurBits) << bs->iLeftBits) |
      (static_cast<uint64_t>(value) >> rest));
  if (Store(bs, word, 4) != ENC_RESULT_OK)
    return ENC_RESULT_BUFFER_OVERFLOW;
  bs->uiCurBits = rest ? value & ((1u << rest) - 1) : 0;
  // rest is at most 31, so at least one bit stays free.
  bs->iLeftBits = 32 - rest;
  return ENC_RESULT_OK;
}

int32_t BsWriteOneBit(BitStreamWriter* bs, bool bit) {
  return BsWriteBits(bs, 1, bit ? 1 : 0);
}

int32_t BsSizeUE(uint32_t value) {
  const uint64_t code = static_cast<uint64_t>(value) + 1;
  int32_t len = 0;
  for (uint64_t v = code; v; v >>= 1)
    ++len;
  return 2 * len - 1;
}

int32_t BsWriteUE(BitStreamWriter* bs, uint32_t value) {
  // Widened because 0xffffffff + 1 needs 33 bits.
  const uint64_t code = static_cast<uint64_t>(value) + 1;
  const int32_t len = (BsSizeUE(value) + 1) / 2;
  // Value 4 has code 101 in binary, so two zeros go ahead of it: 00101.
  int32_t r = BsWriteBits(bs, len - 1, 0);  // len - 1 <= 32
  if (len > 32) {
    r |= BsWriteBits(bs, len - 32, static_cast<uint32_t>(code >> 32));
    r |= BsWriteBits(bs, 32, static_cast<uint32_t>(code));
  } else {
    r |= BsWriteBits(bs, len, static_cast<uint32_t>(code));
  }
  return r ? ENC_RESULT_BUFFER_OVERFLOW : ENC_RESULT_OK;
}

int32_t BsWriteSE(BitStreamWriter* bs, int32_t value) {
  const int64_t v = value;
  // Positive values take odd codes and the others even ones: 1, -1, 2, -2 become 1, 2, 3, 4.
  return BsWriteUE(bs, static_cast<uint32_t>(v > 0 ? 2 * v - 1 : -2 * v));
}

int32_t BsRbspTrailingBits(BitStreamWriter* bs) {
  if (BsWriteOneBit(bs, true) != ENC_RESULT_OK)
    return ENC_RESULT_BUFFER_OVERFLOW;
  // Only the bytes the bits reach are stored; the last one is zero-padded.
  const int32_t used = 32 - bs->iLeftBits;
  if (used > 0) {
    const uint32_t word = bs->uiCurBits << bs->iLeftBits;
    if (Store(bs, word, (used + 7) / 8) != ENC_RESULT_OK) {
      return ENC_RESULT_BUFFER_OVERFLOW;
    }
  }
  bs->uiCurBits = 0;
  bs->iLeftBits = 32;
  return ENC_RESULT_OK;
}

int32_t BsGetBytePos(const BitStreamWriter* bs) {
  // With 4 bytes stored and 9 bits pending this gives 41 >> 3 = 5; a partial byte does not count.
  return static_cast<int32_t>(
      ((bs->pCurBuf - bs->pStartBuf) * 8 - bs->iLeftBits + 32) >> 3);
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc
