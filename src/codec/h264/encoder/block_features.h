// Block features of screen content: every block position of a reference
// picture gets the sum of its 8x8 or 16x16 luma samples, positions are
// bucketed by that sum, and a partition whose cost is still high after the
// pattern and cross searches tests exactly the positions whose feature
// equals its own. Here: the kernels, the per-layer preparation buffer, the
// per-reference storage with its SAD thresholds, the preprocessing of a
// reference, the feature full search and the end-of-frame switch update.
//
//   SScreenBlockFeatureStorage st{};
//   RequestScreenBlockFeatureStorage(&mem, w, h, 0x4, &st);   // 8x8 sums
//   PerformFMEPreprocess(ref, prep.pFeatureOfBlock, prep_len, &st);
//   FeatureFullSearch(st, window, enc_stride, ref_stride, &block);
//   ReleaseScreenBlockFeatureStorage(&mem, &st);
#ifndef CODEC_H264_ENCODER_BLOCK_FEATURES_H_
#define CODEC_H264_ENCODER_BLOCK_FEATURES_H_

#include <cstddef>
#include <cstdint>
#include <functional>

#include "codec/h264/encoder/encoder_picture.h"
#include "codec/h264/encoder/memory_align.h"
#include "codec/h264/encoder/motion_search.h"
#include "codec/h264/encoder/sample_costs.h"
#include "codec/h264/encoder/wels_namespace.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

// Number of feature values of each kind: 255 x samples + 1.
inline constexpr int32_t kFeatureListSize8x8 = 255 * 64 + 1;     // 16321
inline constexpr int32_t kFeatureListSize16x16 = 255 * 256 + 1;  // 65281
// Locations are stored as 16-bit quarter-sample coordinates.
inline constexpr int32_t kMaxFeaturePictureSide = 16383;
// Feature request flags: the feature-search value in the 8x8 byte, the
// 16x16 byte, and the strategy index above them.
inline constexpr int32_t kFeatureSearchMode = 4;
// What the encoder asks for: 8x8 features, strategy 0.
inline constexpr int32_t kScreenFeatureFlags = 0x307;

int32_t SumOf8x8SingleBlock(const uint8_t* p, int32_t stride);
int32_t SumOf16x16SingleBlock(const uint8_t* p, int32_t stride);
// `width` x `height` block positions (the picture size less the block
// size): feature[y * width + x] = the block sum at (x, y), and the
// histogram entry of each sum grows by one.
void SumOf8x8BlockOfFrame(const uint8_t* ref,
                          int32_t width,
                          int32_t height,
                          int32_t stride,
                          uint16_t* feature,
                          uint32_t* times);
void SumOf16x16BlockOfFrame(const uint8_t* ref,
                            int32_t width,
                            int32_t height,
                            int32_t stride,
                            uint16_t* feature,
                            uint32_t* times);
// Lays the location lists out back to back from `buf`: list v starts (and
// its write cursor points) 2 x (times[0] + ... + times[v-1]) entries in.
void InitializeHashforFeature(const uint32_t* times,
                              uint16_t* buf,
                              int32_t list_size,
                              uint16_t** location,
                              uint16_t** cursor);
// Appends (4x, 4y) of every position, in raster order, to the list of its
// feature value.
void FillQpelLocationByFeatureValue(const uint16_t* feature,
                                    int32_t width,
                                    int32_t height,
                                    uint16_t** cursor);

// One per screen top layer.
struct SFeatureSearchPreparation {
  uint16_t* pFeatureOfBlock = nullptr;
  size_t uiFeatureOfBlockEntries = 0;
  uint8_t uiFeatureStrategyIndex = 0;
  bool bFMESwitchFlag = false;
  uint32_t uiFMEGoodFrameCount = 0;  // 0..5
  int32_t iHighFreMbCount = 0;
};
// 0; 1 when the buffer cannot be had; 2 for a picture no 16-bit location
// can describe or no larger than one block.
int32_t RequestFeatureSearchPreparation(CMemoryAlign* mem,
                                        int32_t width,
                                        int32_t height,
                                        int32_t flags,
                                        SFeatureSearchPreparation* prep);
// 0, or 4 with nothing done when either is null.
int32_t ReleaseFeatureSearchPreparation(CMemoryAlign* mem,
                                        uint16_t*& feature_of_block);

// One per reference picture that may serve the feature search.
struct SScreenBlockFeatureStorage {
  uint16_t* pFeatureOfBlockPointer;  // borrowed from the preparation
  int32_t iIs16x16;
  uint8_t uiFeatureStrategyIndex;
  uint32_t* pTimesOfFeatureValue;
  uint16_t** pLocationOfFeature;
  uint16_t* pLocationPointer;
  int32_t iActualListSize;
  uint32_t uiSadCostThreshold[BLOCK_SIZE_ALL];
  bool bRefBlockFeatureCalculated;
  uint16_t** pFeatureValuePointerList;  // always kFeatureListSize16x16
  // The picture size the location pool was sized for.
  int32_t iPicWidth;
  int32_t iPicHeight;
};

// 0; 1 on the first failed allocation (what was had stays for the
// release); 2, with nothing allocated, for both sizes at once, a strategy
// other than sums (its lists would be too short for sums), or a picture
// side above kMaxFeaturePictureSide or no larger than the block.
int32_t RequestScreenBlockFeatureStorage(CMemoryAlign* mem,
                                         int32_t width,
                                         int32_t height,
                                         int32_t flags,
                                         SScreenBlockFeatureStorage* st);
// 0, or 4 with nothing done when either is null.
int32_t ReleaseScreenBlockFeatureStorage(CMemoryAlign* mem,
                                         SScreenBlockFeatureStorage* st);

// Thresholds from the frame QP (clamped to 0..51): T = 30 x 16 x step + 4800,
// 16x16 T >> 3, 16x8 / 8x16 T >> 4, 8x8 T >> 5, 8x4 / 4x8 T >> 6, 4x4 T >> 7.
void SetScreenBlockSadThresholds(int32_t frame_qp,
                                 SScreenBlockFeatureStorage* st);
// All thresholds to the maximum: no search goes past its first stage.
void ResetScreenBlockSadThresholds(SScreenBlockFeatureStorage* st);

struct FmePicture {
  const uint8_t* pY = nullptr;
  int32_t iStride = 0;
  int32_t iWidth = 0;
  int32_t iHeight = 0;
  int32_t iFrameQp = 0;
};
// Fills the storage's lists for `pic`. Any missing buffer, a picture of
// another size than the storage's or a feature buffer too small leaves the
// storage marked as not calculated.
void PerformFMEPreprocess(const FmePicture& pic,
                          uint16_t* feature_of_block,
                          size_t feature_entries,
                          SScreenBlockFeatureStorage* st);

// One partition under search.
struct FeatureSearchBlock {
  int32_t iBlockSize = BLOCK_16x16;
  uint32_t uiSadCost = 0;  // best so far: SAD + vector cost
  uint32_t uiSadCostThreshold = 0;
  const uint8_t* pEncMb = nullptr;      // source samples
  const uint8_t* pColoRefMb = nullptr;  // reference at the block's place
  const uint8_t* pRefMb = nullptr;      // best reference position
  SMVUnitXY sMv{0, 0};                  // whole samples
  SMVUnitXY sMvp{0, 0};                 // quarter samples
  const MvdCostTable* pMvdCost = nullptr;
  int32_t iCurMeBlockPixX = 0;
  int32_t iCurMeBlockPixY = 0;
};
// Integer window in whole samples, both bounds inclusive.
struct FeatureWindow {
  int32_t iMinX = 0, iMaxX = 0, iMinY = 0, iMaxY = 0;
};
// Tests every reference position whose feature equals the block's (same
// row or column excepted: the cross search has covered them) and keeps
// the cheapest strictly better one; stops at the first below the block's
// threshold. 16x16 blocks search 16x16 features, smaller ones 8x8
// features; 16x8 and 8x16 blocks read up to 8 samples past a feature
// block, so the reference needs that much padding.
void FeatureFullSearch(const SScreenBlockFeatureStorage& st,
                       const FeatureWindow& win,
                       int32_t enc_stride,
                       int32_t ref_stride,
                       FeatureSearchBlock* me);

// Per-slice gains of the searches after the first one; unsigned, as each
// gain is added before and taken off after its search.
struct FeatureSliceCounters {
  uint32_t uiSliceFMECostDown = 0;
  // [reference is the picture being coded][block size]
  uint32_t uiCostDownOfCross[2][BLOCK_SIZE_ALL] = {};
};
// What follows the pattern search of a partition: the cross search while
// the cost is at or above the block size's threshold, then (feature
// variants, never with block copy) the feature full search. `cross_search`
// is the caller's cross search on the same block.
struct CompositeSearchArgs {
  bool bFeatureVariant = false;
  bool bBlockCopy = false;     // the slice codes with block copy
  bool bRefIsCurrent = false;  // the reference is the picture being coded
  FeatureWindow sWindow;
  int32_t iEncStride = 0;
  int32_t iRefStride = 0;
};
void SearchAfterPattern(const SScreenBlockFeatureStorage& st,
                        const CompositeSearchArgs& args,
                        const std::function<void(FeatureSearchBlock*)>& cross,
                        FeatureSliceCounters* counters,
                        FeatureSearchBlock* me);

// End of frame: the mean saving per macroblock of the layer's slices
// against the bar (3, or 101 with block copy) moves the good-frame count
// by one within 0..5.
void UpdateFMESwitch(const uint32_t* slice_cost_down,
                     int32_t slice_count,
                     int32_t width_mbs,
                     int32_t height_mbs,
                     bool block_copy,
                     SFeatureSearchPreparation* prep);

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc

#endif  // CODEC_H264_ENCODER_BLOCK_FEATURES_H_
