// The bit writer every syntax writer of the encoder goes through: bits most
// significant first into a 32-bit accumulator stored big-endian, ue(v) and
// se(v) Exp-Golomb codes, RBSP trailing bits.
//
// Every store checks the end of the buffer: a write that does not fit
// answers ENC_RESULT_BUFFER_OVERFLOW, stores nothing, and the writer stays
// failed, so a caller may check once after a run of writes.
#ifndef CODEC_H264_ENCODER_BIT_WRITER_H_
#define CODEC_H264_ENCODER_BIT_WRITER_H_

#include <cstdint>

#include "codec/h264/encoder/wels_namespace.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

struct BitStreamWriter {
  uint8_t* pStartBuf;
  uint8_t* pEndBuf;
  uint8_t* pCurBuf;
  uint32_t uiCurBits;  // the accumulator
  int32_t iLeftBits;   // free bits in it, 32 when empty
  bool bOverflow;
};

void InitBits(BitStreamWriter* bs, uint8_t* buffer, int32_t size);

// 0 or ENC_RESULT_BUFFER_OVERFLOW. n is 0..32.
int32_t BsWriteBits(BitStreamWriter* bs, int32_t n, uint32_t value);
int32_t BsWriteOneBit(BitStreamWriter* bs, bool bit);
int32_t BsWriteUE(BitStreamWriter* bs, uint32_t value);
int32_t BsWriteSE(BitStreamWriter* bs, int32_t value);
// A 1 bit, then zero bits to the byte boundary; the accumulator is empty
// afterwards.
int32_t BsRbspTrailingBits(BitStreamWriter* bs);

// Whole bytes written, those still in the accumulator included.
int32_t BsGetBytePos(const BitStreamWriter* bs);
// Bits of ue(v) for `value`.
int32_t BsSizeUE(uint32_t value);

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc

#endif  // CODEC_H264_ENCODER_BIT_WRITER_H_
