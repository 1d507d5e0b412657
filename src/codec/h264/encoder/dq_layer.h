// A coding layer: one spatial layer's macroblock-to-slice map, its slice
// records and their buffers, and its deblocking settings.
#ifndef CODEC_H264_ENCODER_DQ_LAYER_H_
#define CODEC_H264_ENCODER_DQ_LAYER_H_

#include <cstdint>

#include "codec/h264/encoder/bit_writer.h"
#include "codec/h264/encoder/encoder_api.h"
#include "codec/h264/encoder/wels_namespace.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

constexpr int kMaxThreadsNum = 4;           // slice threads of an encoder
constexpr uint32_t kSliceModeReserved = 4;  // a segmentation with no slices

struct SSliceSegment {
  uint32_t uiSliceMode;
  int16_t iWidthInMbs;
  int16_t iHeightInMbs;
  int32_t iSliceCount;
  int32_t iCountNumMb;
  int16_t* pOverallMbMap;  // slice index per macroblock, raster order
  uint32_t uiSliceSizeConstraint;
  int32_t iSizeLimitedSliceCap;
};

struct SSliceBitstream {
  uint8_t* pBs;        // the slice's own buffer, or null
  uint8_t* pBsRawNal;  // the slice's raw NAL bytes, or null
  int32_t uiSize;
  int32_t uiBsPos;
  uint8_t* pBsBuffer;  // the thread's buffer
  int32_t iNalIndex;
};

struct SliceRecord {
  int32_t iSliceIdx;  // -1: idle in this frame
  int32_t iThreadIdx;
  int32_t iFirstMbInSlice;
  int32_t iMbCountInSlice;
  SSliceBitstream sSliceBs;
  BitStreamWriter sBsWrite;    // used when the slice owns its bitstream
  BitStreamWriter* pSliceBsa;  // the writer in use
  const void* pSps;            // parameter-set references
  const void* pPps;
  uint32_t uiSpsId;
  uint32_t uiPpsId;
  bool bSliceHeaderExtFlag;
  uint8_t uiRefCount;
  int32_t iSliceQp;  // rate control starts a slice at the global QP
};

struct SSliceBufferInfo {
  SliceRecord* pSliceBuffer;
  int32_t iMaxSliceNum;
  int32_t iCodedSliceNum;
};

struct DqLayer {
  int32_t iMbWidth;
  int32_t iMbHeight;
  int32_t iMaxSliceNum;
  SSliceSegment sSliceSeg;
  SSliceBufferInfo sSliceBufferInfo[kMaxThreadsNum];
  bool bSliceBufferPerThread;
  bool bSliceOwnsBitstream;
  int32_t iLayerSliceCapacity;
  SliceRecord** ppSliceInLayer;
  int32_t* pFirstMbIdxOfSlice;
  int32_t* pCountMbNumInSlice;
  int32_t iLoopFilterDisableIdc;
  int32_t iLoopFilterAlphaC0Offset;  // doubled, as the slice header codes it
  int32_t iLoopFilterBetaOffset;
  bool bDeblockingParallelFlag;
};

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc

#endif  // CODEC_H264_ENCODER_DQ_LAYER_H_
