// Block copy within the picture being coded: a block predicted from an
// already reconstructed block of the same picture at a whole-sample
// vector. Only vectors whose difference from their predictor is a whole
// number of samples are chosen: the difference is coded in whole samples,
// and any remainder would be lost to the decoder.
//
//   BlockCopyArea area{rec_y, stride, mb_w, mb_h, &slice_of_mb};
//   BlockCopyResult r = SearchBlockCopy(area, block, costs);
#ifndef CODEC_H264_ENCODER_BLOCK_COPY_H_
#define CODEC_H264_ENCODER_BLOCK_COPY_H_

#include <cstdint>
#include <vector>

#include "codec/h264/encoder/motion_search.h"
#include "codec/h264/encoder/wels_namespace.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

// The reconstruction of the picture being coded, of which the macroblocks
// before `iCurMb` in raster order and of the same slice are final.
struct BlockCopyArea {
  const uint8_t* pRec = nullptr;  // luma, top-left sample
  int32_t iStride = 0;
  int32_t iMbWidth = 0;
  int32_t iMbHeight = 0;
  const std::vector<int16_t>* pSliceOfMb = nullptr;  // null: one slice
  int32_t iCurMb = 0;
};

struct BlockCopyBlock {
  const uint8_t* pSrc = nullptr;  // the block's source samples
  int32_t iSrcStride = 0;
  int32_t iX = 0, iY = 0;          // the block's place in the picture (samples)
  int32_t iSize = 16;              // 16 or 8
  int32_t iPredX = 0, iPredY = 0;  // the vector predictor, quarter samples
  int32_t iRange = 64;             // whole samples either way
  // Only even displacements, whose chroma is a plain copy too.
  bool bEvenOnly = false;
};

struct BlockCopyResult {
  bool bFound = false;
  int32_t iMvX = 0, iMvY = 0;    // quarter samples, multiples of 4
  uint32_t uiCost = UINT32_MAX;  // SAD + vector cost
};

// Whether the size x size block at (x, y) of the picture lies entirely in
// final macroblocks.
bool BlockCopySourceReady(const BlockCopyArea& area,
                          int32_t x,
                          int32_t y,
                          int32_t size);

// The cheapest block-copy vector by SAD + vector cost, over every ready
// position within the range. Nothing is found when the predictor is not
// whole-sample (no whole-sample vector would survive its coding).
BlockCopyResult SearchBlockCopy(const BlockCopyArea& area,
                                const BlockCopyBlock& block,
                                const MvdCostTable& costs);

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc

#endif  // CODEC_H264_ENCODER_BLOCK_COPY_H_
