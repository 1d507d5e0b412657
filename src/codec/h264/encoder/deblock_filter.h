// The loop filter on one macroblock edge: sixteen luma lines or eight lines
// of one chroma plane, four segments of four (or two) lines, each segment
// with its own clipping bound. The portable routines are the reference;
// the SSE2 and AVX2 kernels bound in their place return exactly what they
// return and leave exactly the same samples.
#ifndef CODEC_H264_ENCODER_DEBLOCK_FILTER_H_
#define CODEC_H264_ENCODER_DEBLOCK_FILTER_H_

#include <cstdint>

#include "codec/h264/encoder/wels_namespace.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

struct SDeblockEdge {
  int32_t iAlpha = 0;
  int32_t iBeta = 0;
  // Clipping bound of each segment; negative: the segment is not filtered
  // (boundary strength 0). Unused by the strong filter.
  int8_t iTc0[4] = {-1, -1, -1, -1};
  bool bStrong = false;  // boundary strength 4
};

// `q0` is the first sample past the edge on the first line. A vertical
// edge runs down the picture (lines are rows), a horizontal one across it
// (lines are columns). Each returns how many segments had a line filtered.
using PDeblockEdgeFunc = int32_t (*)(uint8_t* q0,
                                     int32_t stride,
                                     const SDeblockEdge* edge);

int32_t DeblockLumaVerEdge(uint8_t* q0, int32_t stride, const SDeblockEdge* e);
int32_t DeblockLumaHorEdge(uint8_t* q0, int32_t stride, const SDeblockEdge* e);
int32_t DeblockChromaVerEdge(uint8_t* q0,
                             int32_t stride,
                             const SDeblockEdge* e);
int32_t DeblockChromaHorEdge(uint8_t* q0,
                             int32_t stride,
                             const SDeblockEdge* e);

int32_t DeblockLumaVerEdgeSse2(uint8_t* q0,
                               int32_t stride,
                               const SDeblockEdge* e);
int32_t DeblockLumaHorEdgeSse2(uint8_t* q0,
                               int32_t stride,
                               const SDeblockEdge* e);
int32_t DeblockChromaVerEdgeSse2(uint8_t* q0,
                                 int32_t stride,
                                 const SDeblockEdge* e);
int32_t DeblockChromaHorEdgeSse2(uint8_t* q0,
                                 int32_t stride,
                                 const SDeblockEdge* e);
int32_t DeblockLumaVerEdgeAvx2(uint8_t* q0,
                               int32_t stride,
                               const SDeblockEdge* e);
int32_t DeblockLumaHorEdgeAvx2(uint8_t* q0,
                               int32_t stride,
                               const SDeblockEdge* e);

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc

#endif  // CODEC_H264_ENCODER_DEBLOCK_FILTER_H_
