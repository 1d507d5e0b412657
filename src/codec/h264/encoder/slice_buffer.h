// The slice records of a coding layer: the buffers that hold them (one per
// slice thread in size-limited slicing), the layer's list of all records in
// slice order with each slice's first macroblock and count, and their growth
// when size-limited slicing opens more slices than foreseen.
#ifndef CODEC_H264_ENCODER_SLICE_BUFFER_H_
#define CODEC_H264_ENCODER_SLICE_BUFFER_H_

#include <cstdint>

#include "codec/h264/encoder/encoder_context.h"
#include "codec/h264/encoder/wels_namespace.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

// The layer's iLayerSliceCapacity holds the initial slice count on entry.
// 0, 1 (allocation, logged) or FillSliceMbRanges' code.
int32_t InitSliceInLayer(EncoderContext* ctx,
                         DqLayer* layer,
                         int32_t did,
                         WelsCommon::CMemoryAlign* ma);
int32_t InitSliceThreadInfo(EncoderContext* ctx,
                            DqLayer* layer,
                            int32_t did,
                            WelsCommon::CMemoryAlign* ma);
int32_t InitSliceBufferRecords(SSliceBufferInfo* info,
                               BitStreamWriter* frame_writer,
                               int32_t count,
                               int32_t bs_size,
                               bool own_bitstream,
                               WelsCommon::CMemoryAlign* ma);
// 4 when a slice would start beyond the picture.
int32_t FillSliceMbRanges(DqLayer* layer,
                          const SSliceArgument* arg,
                          int32_t count);
void FreeSliceBufferList(SliceRecord** list,
                         int32_t count,
                         WelsCommon::CMemoryAlign* ma,
                         const char* tag);
// Frees a layer's slice buffers and lists.
void FreeLayerSlices(DqLayer* layer, WelsCommon::CMemoryAlign* ma);

// The record count a full buffer of `count` grows to. With one thread it
// doubles; with several it grows by what the partition (first, end, last
// coded macroblock) still has to code, at least by half. 0 for a count of 0.
int32_t GrownSliceCount(int32_t count,
                        int32_t threads,
                        int32_t first_mb,
                        int32_t end_mb,
                        int32_t last_coded_mb);
// 0, 1 (allocation) or 16 (missing argument or buffer, negative global QP).
// On failure the old buffer stays as it was.
int32_t ReallocateSliceList(EncoderContext* ctx,
                            const SSliceArgument* arg,
                            SliceRecord** list,
                            int32_t old_count,
                            int32_t new_count);
// 0 or 1; the new lists keep the old entries.
int32_t ExtendLayerBuffer(EncoderContext* ctx,
                          DqLayer* layer,
                          int32_t old_capacity,
                          int32_t new_capacity);
// One slice thread: grows buffer 0 and the layer lists. 0, 1 or 16.
int32_t DynSliceRealloc(EncoderContext* ctx, DqLayer* layer);

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc

#endif  // CODEC_H264_ENCODER_SLICE_BUFFER_H_
