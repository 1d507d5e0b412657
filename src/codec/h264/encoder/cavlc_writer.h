// CAVLC below the macroblock syntax: the run/level extraction of a
// residual block.
#ifndef CODEC_H264_ENCODER_CAVLC_WRITER_H_
#define CODEC_H264_ENCODER_CAVLC_WRITER_H_

#include <cstdint>

#include "codec/h264/encoder/wels_namespace.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

// From `last_index` down: levels highest frequency first, with the number
// of zeros that precede each; `count` levels. Returns total_zeros. A
// negative last index gives count 0.
int32_t CavlcRunLevel(const int16_t* coef,
                      int8_t* runs,
                      int16_t* levels,
                      int32_t* count,
                      int32_t last_index);

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc

#endif  // CODEC_H264_ENCODER_CAVLC_WRITER_H_
