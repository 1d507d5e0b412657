// The encoder context: everything one encoder allocates when it is
// initialised (parameters, output buffers, per-macroblock arrays, coding
// layers with their slices, reference pictures, the analysis record and the
// preprocessor), built by WelsInitEncoderExt and torn down by
// WelsUninitEncoderExt, every byte through the context's own allocator.
#ifndef CODEC_H264_ENCODER_ENCODER_CONTEXT_H_
#define CODEC_H264_ENCODER_ENCODER_CONTEXT_H_

#include <cstdint>

#include "codec/h264/encoder/bit_writer.h"
#include "codec/h264/encoder/cpu_count.h"
#include "codec/h264/encoder/dq_layer.h"
#include "codec/h264/encoder/encoder_params.h"
#include "codec/h264/encoder/encoder_picture.h"
#include "codec/h264/encoder/long_term_refs.h"
#include "codec/h264/encoder/memory_align.h"
#include "codec/h264/encoder/nal_unit.h"
#include "codec/h264/encoder/wels_log.h"
#include "codec/h264/encoder/wels_namespace.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

using WelsCommon::SLogContext;
struct SWelsFuncPtrList;
class IWelsParametersetStrategy;
class CWelsPreProcess;
struct SpsRecord;
struct SubsetSpsRecord;
struct PpsRecord;
struct SavedParameterSets;

// Pictures a reference list can hold: 16 references and the reconstruction.
constexpr int kMaxRefPicPool = kMaxRefPicCount + 1;

struct SWelsEncoderOutput {
  uint8_t* pBsBuffer;
  int32_t uiSize;
  BitStreamWriter sBsWrite;
  NalUnitRecord* sNalList;
  int32_t* pNalLen;
  int32_t iNalCapacity;
  int32_t iNalIndex;
  int32_t iLayerBsIndex;
};

struct SRefList {
  PictureRecord* pRef[kMaxRefPicPool];
  PictureRecord* pNextBuffer;
  int32_t iPicCount;  // pictures in the pool
};

// Where a layer's macroblock data lives.
struct SMbRecord {
  int32_t iMbIndex;
  int16_t iMbX;
  int16_t iMbY;
  int16_t iOwnerSliceIdx;
  uint8_t
      uiNeighbourFlags;  // 0x01 left, 0x02 top, 0x04 top right, 0x08 top left
  SMVUnitXY* sMv;        // 16
  int8_t* pRefIndex;     // 4
  int32_t* pSadCost;
  int8_t* pIntra4x4PredMode;  // 8
  int8_t* pNonZeroCount;      // 24
};

// The preprocessor's analysis record: per-macroblock statistics.
struct SVaaFrameInfo {
  uint8_t* pVaaBlockStaticIdc[kMaxRefPicCount];  // screen content only
  int32_t* pMotionTextureUnit;                   // two int16 per macroblock
  float* pMbtreeQp;
  float* pLambdaFactor;
  float* pDeltaQp;
  float* pMotionTextureIndexToDeltaQp;
  uint8_t* pVaaBackgroundMbFlag;
  int32_t* pSad8x8;
  int32_t* pIntraSad8x8;
  int32_t* pIntraSad8x8Sum;
  int32_t* pSsd16x16;
  int32_t* pSum16x16;
  int32_t* pSumOfSquare16x16;
  int32_t* pSumOfDiff8x8;
  uint8_t* pMad8x8;
  bool bSceneChangeFlag;
  bool bIdrPeriodFlag;
  int32_t eSceneChangeIdc;  // 0 none, 1 medium, 2 large
  // Adaptive quantisation: the length of each per-macroblock map, and the
  // averages of the last picture's maps.
  int32_t iMbCount;
  float fAverDeltaQp;
  float fAverMbtreeOffset;
};

// One entry per spatial layer: the PPS and SPS it uses.
struct SDqIdc {
  uint16_t iPpsId;
  uint8_t iSpsId;
  uint8_t uiSpatialId;
};

struct SBlockOffsets;

// Block offsets and macroblock coordinates per layer, all in one
// allocation. Layers whose pictures have equal strides share their offset
// tables; the second set is a copy of its own only with temporal layers.
struct SStrideTables {
  uint8_t* pBase;
  SBlockOffsets* pStrideDecBlockOffset[kMaxSpatialLayerNum][2];
  int16_t* pMbIndexX[kMaxSpatialLayerNum];  // column of every macroblock
  int16_t* pMbIndexY[kMaxSpatialLayerNum];  // row of every macroblock
};

struct SSpatialPicIndex {
  PictureRecord* pSrc;
  int32_t iDid;
};

struct EncoderContext {
  SLogContext sLogCtx;  // first, so that logging works from the start
  SWelsSvcCodingParam* pSvcParam;
  SWelsFuncPtrList* pFuncList;
  IWelsParametersetStrategy* pParametersetStrategy;
  WelsCommon::CMemoryAlign* pMemAlign;
  CWelsPreProcess* pVpp;
  uint16_t iMultipleThreadIdc;
  int32_t iMaxSliceCount;
  uint32_t uiCpuFlags;

  SWelsEncoderOutput* pOut;
  uint8_t* pFrameBs;
  int32_t iFrameBsSize;
  int32_t iPosBsBuffer;
  uint8_t* pDynamicBsBuffer[kMaxThreadsNum];
  int32_t iSliceBufferSize[kMaxSpatialLayerNum];
  bool bNeedDynamicSlicing;

  int8_t* pIntra4x4PredModeBlocks;
  int8_t* pNonZeroCountBlocks;
  SMVUnitXY* pMvUnitBlock4x4;
  int8_t* pRefIndexBlock4x4;
  int32_t* pSadCostMb;
  SMbRecord** ppMbListD;
  SStrideTables* pStrideTab;

  DqLayer** ppDqLayerList;
  SRefList** ppRefPicListExt;
  SDqIdc* pDqIdcMap;
  SVaaFrameInfo* pVaa;
  SSpatialPicIndex sSpatialIndexMap[kMaxSpatialLayerNum];

  SpsRecord* pSpsArray;
  SubsetSpsRecord* pSubsetArray;
  PpsRecord* pPPSArray;
  int32_t iSpsNum;
  int32_t iSubsetSpsNum;
  int32_t iPpsNum;

  uint8_t* pScratchBuf;
  int32_t iMvRange;
  int32_t iMvdRange;
  uint16_t* pMvdCostTable;  // 52 costs per row

  PictureRecord* pDecPic;  // the current reconstruction
  int32_t iGlobalQp;
  int32_t iStatisticsLogInterval;
  int64_t iLastStatisticsLogTs;
  bool bDeliveryFlag;
  int32_t iCodingIndex;
  SEncoderStatistics sEncoderStatistics[kMaxSpatialLayerNum];

  int64_t iLastTimestamp;
  int64_t iFirstTimestamp;

  // Long-term reference state per spatial layer.
  SLTRState sLtr[kMaxSpatialLayerNum];
  // 2: a recovery request asked for the PPS to be sent again before the
  // next picture; the driver sends it and clears this.
  int32_t iResolutionChangeState;
  // Per spatial layer, the budget and the size of its last picture below
  // its top temporal layer: an upper-layer picture that costs far more than
  // that is moved to temporal layer 0 after coding.
  int32_t iRefTargetBits[kMaxSpatialLayerNum];
  int32_t iRefActualBytes[kMaxSpatialLayerNum];
  // Per spatial layer: the frame just coded marked a long-term picture.
  bool bLtrMarkedThisFrame[kMaxSpatialLayerNum];
  int32_t iCurPpsId;  // as the last slice header carried it

  void* pFrameCoder;   // the frame driver's buffers, made on the first frame
  void* pRateControl;  // rate_control_driver's state, made with the context
  // While the context is built only: the sets a re-initialisation hands on
  // to the id strategy (null otherwise).
  const SavedParameterSets* pSavedParasets;
  bool bFailFrameAllocForTesting;    // the next frame's buffers fail
  bool bFailParasetWriteForTesting;  // the next parameter sets overflow
  int32_t iFrameResultForTesting;    // non-zero: the next frame returns it
  // The picture analyses the frame driver calls; null: the own video
  // processing's. Tests put recording fakes here.
  const struct SPictureAnalyses* pAnalysesForTesting;
  // The passes over the whole picture after its slices stay on the
  // calling thread even when the slices ran on the pool.
  bool bPicturePassesOnCallerForTesting;
  // The analyses before the slices use the pool whatever the picture's
  // size.
  bool bAnalysesOnPoolForTesting;
  // The 8x8 parts search their sub-sample steps afresh instead of taking
  // the SADs the 16x16 search kept.
  bool bNoStepSadReuseForTesting;
  // Every intra 16x16 mode of a P macroblock is costed in full instead of
  // only those whose SAD bound could still beat the inter cost.
  bool bNoIntraBoundForTesting;
  // Planes sized without a fill (the source and reconstruction copies)
  // get junk instead, so that a sample read before it is written shows.
  bool bJunkUnfilledPlanesForTesting;
};

// 0 on success with *ctx the new context; otherwise the failing step's code
// with *ctx null and nothing left allocated. `cpu_query` (tests) stands in
// for the system's processor count; `fail_alloc_at` (tests) fails the k-th
// allocation of the context's allocator. `saved` (or null): the parameter
// sets of the encoder this one replaces, loaded by a listing id strategy so
// that the ids already sent keep their meaning.
int32_t WelsInitEncoderExt(EncoderContext** ctx,
                           SWelsSvcCodingParam* param,
                           const SLogContext* log,
                           WelsCommon::CpuCountQuery cpu_query = nullptr,
                           uint32_t fail_alloc_at = 0,
                           const SavedParameterSets* saved = nullptr);
// Null-safe; *ctx becomes null.
void WelsUninitEncoderExt(EncoderContext** ctx);

// 0 or 1. `slice_num` and `cache_line` are in/out.
int32_t GetMultipleThreadIdc(const SLogContext* log,
                             SWelsSvcCodingParam* param,
                             int16_t* slice_num,
                             int32_t* cache_line,
                             uint32_t* cpu_flags,
                             WelsCommon::CpuCountQuery cpu_query = nullptr);
// 0, or 2 on a refused fixed-slice argument; the largest slice count of any
// layer goes to *slice_num.
int32_t InitSliceSettings(const SLogContext* log,
                          SWelsSvcCodingParam* param,
                          int32_t threads,
                          int16_t* slice_num,
                          WelsCommon::CpuCountQuery cpu_query = nullptr);

// Fills every layer's coding-index-to-temporal-id table from the frame
// rates and the GOP size; 0, or 16 when a rate ratio is no power of two.
int32_t DetermineTemporalSettings(SWelsSvcCodingParam* param);

// The next frame of layer `did` (all layers unless simulcast) is IDR. 0, or
// 1 for a null context.
int32_t ForceCodingIDR(EncoderContext* ctx, int32_t did);

// The reference count the buffers are sized for, whatever validation left:
// 1 to 6 for camera, 1 to 8 for screen content; and a maximum count between
// it and 16, so that the reference pool never outgrows its 17 slots.
void ClipRefFrameCounts(const SLogContext* log, SWelsSvcCodingParam* param);

// A layer's frame estimate: w x h x 3 / 2 + 803, down to a multiple of 4.
int32_t FrameBsEstimate(int32_t width, int32_t height);
// The sub-pel refinement scratch size for a top layer `width` wide.
int32_t ScratchBufferSize(int32_t width);

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc

#endif  // CODEC_H264_ENCODER_ENCODER_CONTEXT_H_
