// The slices of a picture coded in parallel by the encoder's slice tasks:
// one task per slice, each through its own copy of the picture coder, into
// its own part of the frame's raw buffer with its own NAL record. The copies'
// decisions are taken back in slice order, so the filter, the statistics
// and the next picture see the picture as one coder would have left it.
#ifndef CODEC_H264_ENCODER_SLICE_THREADS_H_
#define CODEC_H264_ENCODER_SLICE_THREADS_H_

#include <cstdint>
#include <vector>

#include "codec/h264/encoder/intra_coder.h"
#include "codec/h264/encoder/nal_unit.h"
#include "codec/h264/encoder/relabel_t0.h"
#include "codec/h264/encoder/slice_tasks.h"
#include "codec/h264/encoder/wels_namespace.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

// Codes every slice of `map` (runs of equal entries) with `header` (its
// first macroblock set per slice) at `qp`. `raw`/`room`: where the payloads
// go, shared out by macroblock count; `nals` receives one record per slice
// in slice order and `*nal_count` their number. `slice_us`, when given,
// receives each slice's coding time in microseconds (dynamic slicing
// balances the next picture's slices by it); `marks`, where each slice's
// header put the reference marking and where it ended; given, the slices
// are timed for load balancing. `layer` picks the manager's tasks.
// `filtered`, when given: the tasks also run the loop filter over the
// picture, slice after slice as they are decided, and it tells whether
// the whole picture was filtered so. Returns 0 or the OR of the failing
// slices' codes (every slice is waited for).
int32_t CodeSlicesOnPool(CWelsTaskManage* tasks,
                         int32_t layer,
                         IntraPictureCoder* coder,
                         const IntraSliceHeader& header,
                         int32_t qp,
                         const std::vector<int16_t>& map,
                         uint8_t* raw,
                         int32_t room,
                         NalUnitRecord* nals,
                         int32_t nal_type,
                         int32_t nal_ref_idc,
                         int32_t* nal_count,
                         std::vector<uint32_t>* slice_us = nullptr,
                         std::vector<SSliceBitMarks>* marks = nullptr,
                         bool* filtered = nullptr);

// Size-limited slicing on `partitions` threads: the picture splits into
// that many runs of macroblocks, partition p starting with slice p, and a
// cut inside partition p opens slice index + `partitions`, so partition p
// codes slices p, p + n, p + 2n, ... up to its own end, which never moves.
// `map` is rewritten with the slices made. The NAL records come out in
// picture order. An empty partition codes nothing.
int32_t CodeSizeLimitedOnPool(CWelsTaskManage* tasks,
                              int32_t layer,
                              IntraPictureCoder* coder,
                              const IntraSliceHeader& header,
                              int32_t qp,
                              std::vector<int16_t>* map,
                              int32_t partitions,
                              uint32_t constraint,
                              uint8_t* raw,
                              int32_t room,
                              NalUnitRecord* nals,
                              int32_t nal_type,
                              int32_t nal_ref_idc,
                              int32_t* nal_count);

// Joins the slices the tasks coded into the layer, in slice order: each
// slice's macroblock decisions go back to `coder` (unless the tasks took
// them back already) with its counters and, given `marks`, where its
// header put the reference marking and where it ended. The payloads
// already sit in the layer's buffer with their NAL records in `job.nals`.
// Returns the payload bytes of the slices.
int32_t GatherSliceOutputs(const SSliceJob& job,
                           int32_t slices,
                           IntraPictureCoder* coder,
                           std::vector<SSliceBitMarks>* marks);

// Sets each entry of `map` (one per macroblock) to the index of its
// partition when the picture is split into `partitions` runs of nearly
// equal length for size-limited slicing.
void FillSizeLimitedPartitions(std::vector<int16_t>* map, int32_t partitions);

// Splits the picture of `map` (one entry per macroblock) into `partitions`
// runs of macroblocks for size-limited slicing: their first macroblocks in
// `job->firsts` (with the end after the last), each entry of `map` the
// index of its partition.
void InitSizeLimitedPartitions(SSliceJob* job,
                               std::vector<int16_t>* map,
                               int32_t partitions);

// The slices the partitions of a size-limited job coded (partition p:
// slices p, p + n, p + 2n, ...) renumbered into picture order: their NAL
// records into `nals`, the count returned. Empty partitions add nothing.
int32_t ReOrderSliceInLayer(const SSliceJob& job,
                            int32_t partitions,
                            NalUnitRecord* nals);

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc

#endif  // CODEC_H264_ENCODER_SLICE_THREADS_H_
