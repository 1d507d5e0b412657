// Slice arguments and the macroblock-to-slice map of a coding layer: how a
// requested slice count becomes per-slice macroblock counts, and which slice
// every macroblock belongs to.
#ifndef CODEC_H264_ENCODER_SLICE_SEGMENT_H_
#define CODEC_H264_ENCODER_SLICE_SEGMENT_H_

#include <cstdint>

#include "codec/h264/encoder/dq_layer.h"
#include "codec/h264/encoder/encoder_api.h"
#include "codec/h264/encoder/memory_align.h"
#include "codec/h264/encoder/wels_namespace.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

// Macroblocks rate control groups together: two rows, four when wide.
inline int32_t RowGroupMbs(int32_t mb_width) {
  return mb_width > 30 ? 4 * mb_width : 2 * mb_width;
}

// Writes the map; 0 after the one-slice-per-row fill, 1 otherwise.
int32_t BuildSliceMap(SSliceSegment* seg, const SSliceArgument* arg);
// Rate control off: equal counts, the rest to the last slice.
bool SplitSlicesEvenly(uint32_t mb_count, SSliceArgument* arg);
bool SetAllSliceMbCounts(uint32_t count, SSliceArgument* arg);
// Explicit raster counts fitted to `mb_count`.
bool FitRasterSliceCounts(uint32_t mb_count, SSliceArgument* arg);
// Rate control on: each slice must hold a row group. True when the count
// was kept.
bool LimitSliceNumByRows(int32_t mb_width,
                         int32_t mb_height,
                         uint32_t* slice_num);
bool SplitSlicesByRowGroups(int32_t mb_width,
                            int32_t mb_height,
                            SSliceArgument* arg);
// -1 for a missing argument or an unknown mode; 35 for size-limited.
int32_t GetInitialSliceNum(const SSliceArgument* arg);

// 0, or 1 when the layer or argument is missing, the map cannot be
// allocated or the argument is refused.
int32_t InitSlicePEncCtx(DqLayer* layer,
                         WelsCommon::CMemoryAlign* ma,
                         int32_t mb_width,
                         int32_t mb_height,
                         const SSliceArgument* arg);
int32_t SetupSliceSegment(DqLayer* layer,
                          WelsCommon::CMemoryAlign* ma,
                          const SSliceArgument* arg,
                          int32_t mb_width,
                          int32_t mb_height);
void ReleaseSliceSegment(DqLayer* layer, WelsCommon::CMemoryAlign* ma);
// 0xffff for a missing layer or an index outside the picture.
uint16_t GetMbSliceIdc(const DqLayer* layer, int32_t mb_index);
// -1 at the end of the slice.
int32_t NextMbInSlice(const DqLayer* layer, int32_t mb_index);
int32_t GetCurrentSliceNum(const DqLayer* layer);
// 1 when nothing changed, 0 when the map was rebuilt.
int32_t ReassignSliceMbMap(DqLayer* layer, const int32_t* counts);

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc

#endif  // CODEC_H264_ENCODER_SLICE_SEGMENT_H_
