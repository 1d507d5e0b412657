// Dynamic slicing: when a picture's fixed slices run one a thread, what
// each slice cost to code in the last picture moves the slice boundaries
// before the next one, so that the threads finish together.
//
//   after a picture:   ComputeSliceComplexity(loads, n);
//   before the next:   if (SliceTimeSpread(loads, n) >
//                          SliceBalanceThreshold(n) &&
//                          DynamicSliceRuns(loads, n, ..., runs))
//                        ...give the slices `runs` macroblocks...
#ifndef CODEC_H264_ENCODER_SLICE_BALANCE_H_
#define CODEC_H264_ENCODER_SLICE_BALANCE_H_

#include <cstdint>

#include "codec/h264/encoder/wels_namespace.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

// One slice of the last picture.
struct SSliceLoad {
  int32_t iMbCount;            // macroblocks it coded
  uint32_t uiConsumeTimeUs;    // how long that took
  int32_t iComplexityPercent;  // its share of the work, set by the next call
};

// Each slice's share of the picture's work, in percent: its coding speed
// (macroblocks per time) against the others'. A slice too quick to measure
// counts as having taken one microsecond.
void ComputeSliceComplexity(SSliceLoad* slices, int32_t n);

// How unevenly the threads were busy: the RMS deviation of each slice's
// share of the total time from 1/n, over all slices but the last (its
// share follows from the others'). Negative when there is no figure (no
// slices, or no time measured at all).
float SliceTimeSpread(const SSliceLoad* slices, int32_t n);
// The spread above which the boundaries move; fewer slices tolerate less.
float SliceBalanceThreshold(int32_t n);

// New macroblock counts for the slices from their complexity shares,
// `mb_count` macroblocks in all. `min_mbs`: the least a slice may get.
// `group` > 0 (rate control's macroblock group): counts but the last are
// whole groups and `min_mbs` is ignored (a group is the least). False,
// with `runs` unspecified, when the slices stay as they are: fewer than
// two or an odd count, too few macroblocks for the groups, or a share that
// would leave later slices empty.
bool DynamicSliceRuns(const SSliceLoad* slices,
                      int32_t n,
                      int32_t mb_count,
                      int32_t min_mbs,
                      int32_t group,
                      int32_t* runs);

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc

#endif  // CODEC_H264_ENCODER_SLICE_BALANCE_H_
