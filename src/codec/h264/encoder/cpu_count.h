// The number of logical processors, for the automatic slice and thread
// counts.
#ifndef CODEC_H264_ENCODER_CPU_COUNT_H_
#define CODEC_H264_ENCODER_CPU_COUNT_H_

#include "codec/h264/encoder/wels_namespace.h"

namespace WelsCommon {
inline namespace TAVO_WELS_ABI {

// Asks the system by default; tests hand in their own answer. An answer
// of 0 or less (unknown) counts as one processor.
using CpuCountQuery = long (*)();
int LogicalCpuCount(CpuCountQuery query = nullptr);

}  // namespace TAVO_WELS_ABI
}  // namespace WelsCommon

#endif  // CODEC_H264_ENCODER_CPU_COUNT_H_
