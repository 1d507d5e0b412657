// Trellis quantisation of inter luma blocks as the picture coder holds
// them (32-bit coefficients of its own transforms, raster order).
//
// The trellis kernels take 16-bit coefficients and a fixed cost model: a
// level's reconstruction rounded to a multiple of 16 and one distortion
// weight per block size. The picture coder's transforms are not
// orthonormal (the basis norms differ by position), so each block is first
// carried into a domain where every position has unit norm and a
// quantiser step near 256: there the model's rounding is a small part of a
// step, the 16-bit quantiser multipliers stay precise, and squared error
// is the pixels' squared error times a known factor that lambda2 absorbs.
// Blocks too large for 16 bits in that domain take a coarser one.
#ifndef CODEC_H264_ENCODER_INTER_TRELLIS_H_
#define CODEC_H264_ENCODER_INTER_TRELLIS_H_

#include <cstdint>

#include "codec/h264/encoder/wels_namespace.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

struct SWelsFuncPtrList;

class InterTrellis {
 public:
  // The quantisers, scans and trellis kernels come from `table`.
  // (null: off).
  explicit InterTrellis(const SWelsFuncPtrList* table = nullptr)
      : table_(table) {}
  bool On() const { return table_ != nullptr; }
  // `coef`: 16 (4x4) or 64 (8x8) transformed residual coefficients in
  // raster order; `levels` receives the chosen levels, raster order.
  // `cabac_states`: the slice's 481 context states as they are now.
  // Returns non-zero when a level remains.
  int32_t Quantise(const uint8_t* cabac_states,
                   int32_t qp,
                   int32_t n,
                   const int32_t* coef,
                   int32_t* levels);

  // The rate-distortion weight of bits against squared pixel error.
  static double Lambda(int32_t qp);

 private:
  struct Rows {
    int32_t iQp = -1;
    double dScale[64];  // coefficient -> kernel domain, before the shift
    int16_t iMf[64];
    int16_t iFf[64];
    int32_t iDequant[64];
    int32_t iLambda2 = 0;
  };
  // Rows of block size n (16 or 64) at `qp`, domain halved `shift` times.
  const Rows& RowsFor(int32_t n, int32_t qp, int32_t shift);

  const SWelsFuncPtrList* table_;
  static constexpr int32_t kShifts = 8;
  Rows rows_[2][kShifts];
};

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc

#endif  // CODEC_H264_ENCODER_INTER_TRELLIS_H_
