// CAVLC below the macroblock syntax: the run/level extraction and the
// residual_block_cavlc writer (clause 7.3.5.3.2 with the codes of clause
// 9.2), over the encoder's bit writer, which checks the end of its buffer
// before every store.
#ifndef CODEC_H264_ENCODER_CAVLC_WRITER_H_
#define CODEC_H264_ENCODER_CAVLC_WRITER_H_

#include <cstdint>

#include "codec/h264/encoder/bit_writer.h"
#include "codec/h264/encoder/wels_namespace.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

struct SWelsFuncPtrList;

// From `last_index` down: levels highest frequency first, with the number
// of zeros that precede each; `count` levels. Returns total_zeros. A
// negative last index gives count 0.
int32_t CavlcRunLevel(const int16_t* coef,
                      int8_t* runs,
                      int16_t* levels,
                      int32_t* count,
                      int32_t last_index);

// Block category of chroma DC, which takes nC 17 and last index 3.
constexpr int32_t kCavlcChromaDcCategory = 3;
constexpr int32_t kCavlcChromaDcNc = 17;

// Writes one residual block of scanned levels `coef[0..last_index]`
// (last_index 3, 14 or 15). Without `has_coefficients` only the empty
// coeff_token. Returns 0; ENC_RESULT_VLC_OVERFLOW when a level needs more
// than the 12-bit escape, with nothing of the block's levels written;
// ENC_RESULT_BUFFER_OVERFLOW when the writer ran out of room.
int32_t WriteCavlcResidualBlock(const SWelsFuncPtrList* table,
                                const int16_t* coef,
                                int32_t last_index,
                                bool has_coefficients,
                                int32_t category,
                                int32_t nc,
                                BitStreamWriter* bs);

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc

#endif  // CODEC_H264_ENCODER_CAVLC_WRITER_H_
