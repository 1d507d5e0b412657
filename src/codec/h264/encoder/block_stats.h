// Whole-macroblock luma statistics for the picture analyses (adaptive
// quantisation, the VAA statistics, the rate control's complexity). All
// results are integers, so the SSE2 forms equal the portable ones exactly
// and no stream depends on which ran.
#ifndef CODEC_H264_ENCODER_BLOCK_STATS_H_
#define CODEC_H264_ENCODER_BLOCK_STATS_H_

#include <cstddef>
#include <cstdint>

#include "codec/h264/encoder/wels_namespace.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

// One 16x16 block against another of the same place.
struct Mb16Stats {
  int32_t sad8x8[4];  // raster order of the 8x8 quarters
  int32_t sum;        // of the current samples
  int32_t sum_sq;     // of their squares
  int32_t ssd;        // squared differences against the other block
};

// The table of one implementation; BlockStatsKernels() gives the best the
// build has (SSE2 on x86-64), BlockStatsPortable() the plain C++ one.
struct BlockStatsKernels {
  void (*against)(const uint8_t* c,
                  int32_t cs,
                  const uint8_t* r,
                  int32_t rs,
                  Mb16Stats* out);
  // Sum and sum of squares of one 16x16 block.
  void (*moments)(const uint8_t* c, int32_t cs, int32_t* sum, int32_t* sq);
  // Sum of |c - r| over 16x16.
  int32_t (*sad)(const uint8_t* c, int32_t cs, const uint8_t* r, int32_t rs);
  // Sum of |c - v| over 16x16 for one value v.
  int32_t (*sad_to_value)(const uint8_t* c, int32_t cs, uint8_t v);
  // Sum of |256 c - sum| over 16x16: 256 times the absolute deviation
  // around the mean sum / 256, exactly (sum at most 65280).
  int32_t (*deviation256)(const uint8_t* c, int32_t cs, int32_t sum);
  // Sum of |c - r| over 8x8, and the largest |c - r| into `peak`.
  int32_t (*sad_peak8x8)(const uint8_t* c,
                         int32_t cs,
                         const uint8_t* r,
                         int32_t rs,
                         int32_t* peak);
  // The SAD of each 8x8 quarter of one 16x16 block against another, in
  // raster order.
  void (*sad_quarters)(const uint8_t* c,
                       int32_t cs,
                       const uint8_t* r,
                       int32_t rs,
                       int32_t out[4]);
  // The first of `n` candidate 8x8 blocks, candidate k at r + at[k] (row
  // stride rs), whose SAD against c is at most `limit`; n when none is.
  int32_t (*first_match8x8)(const uint8_t* c,
                            int32_t cs,
                            const uint8_t* r,
                            int32_t rs,
                            const std::ptrdiff_t* at,
                            int32_t n,
                            int32_t limit);
};

const BlockStatsKernels& BlockStatsKernelsBest();
const BlockStatsKernels& BlockStatsPortable();

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc

#endif  // CODEC_H264_ENCODER_BLOCK_STATS_H_
