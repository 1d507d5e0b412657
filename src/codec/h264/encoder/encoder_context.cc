/*
 * Builds and tears down the encoder's context: the validated settings record, the bitstream
 * buffers, the per-macroblock arrays, the reference lists, the coding layers and the parameter
 * sets. WelsInitEncoderExt drives it: settings are completed first, while there is still nothing
 * to release, then the context is created and RequestMemorySvc fills it in a fixed order, because
 * later steps read what earlier ones stored. The helpers do not undo their own work on failure;
 * they leave what they obtained reachable from the context, and WelsUninitEncoderExt releases a
 * half-built context the same way as a finished one. ForceCodingIDR is the one entry here meant
 * for a context already in use, and it only resets per-layer counters.
 */
#include "codec/h264/encoder/encoder_context.h"

#include "codec/h264/encoder/encoder_frame.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "codec/h264/encoder/cpu_features.h"
#include "codec/h264/encoder/encode_kernels.h"
#include "codec/h264/encoder/function_table.h"
#include "codec/h264/encoder/level_limits.h"
#include "codec/h264/encoder/param_validation.h"
#include "codec/h264/encoder/parameter_sets.h"
#include "codec/h264/encoder/paraset_strategy.h"
#include "codec/h264/encoder/preprocess.h"
#include "codec/h264/encoder/rate_control_driver.h"
#include "codec/h264/encoder/slice_buffer.h"
#include "codec/h264/encoder/slice_segment.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

using WelsCommon::CMemoryAlign;
using WelsCommon::WelsLog;

namespace {

// Upper bounds for iNumRefFrame, applied by ClipRefFrameCounts. The larger one is chosen when
// IsScreen answers true.
constexpr int32_t kMaxNumRefFrameCamera = 6;
constexpr int32_t kMaxNumRefFrameScreen = 8;

// True for usage type 1 only. SCREEN_CONTENT_NON_REAL_TIME, value 3, takes the camera branch
// wherever this is asked: reference limits, picture analysis buffers and motion range.
bool IsScreen(const SWelsSvcCodingParam* p) {
  return p->iUsageType == SCREEN_CONTENT_REAL_TIME;
}

// Takes a count of elements, not bytes, and runs no constructor, so T has to be usable as raw
// memory. The set-up code depends on the memory starting out zeroed: the release functions read
// pointer members that a failed set-up may never have assigned. Null means the allocation failed,
// and each caller has to check for it.
template <typename T>
T* AllocArray(CMemoryAlign* ma, size_t count, const char* tag) {
  return static_cast<T*>(ma->WelsMallocz(count * sizeof(T), tag));
}

// Temporal ids of coding indices 0..8, one row per GOP size 1, 2, 4, 8.
constexpr uint8_t kTemporalIdTable[4][9] = {
    {0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0, 1, 0, 0, 0, 0, 0, 0, 0},
    {0, 2, 1, 2, 0, 0, 0, 0, 0},
    {0, 3, 2, 3, 1, 3, 2, 3, 0},
};

// Counts how often v can be halved before it reaches 1, so 8 gives 3 and 6 gives 2. Both 0 and 1
// give 0.
int32_t Log2Floor(uint32_t v) {
  int32_t r = 0;
  while (v > 1) {
    v >>= 1;
    ++r;
  }
  return r;
}

// NAL units and layers one frame can produce. 0 or 1.
int32_t AcquireLayersNals(EncoderContext* ctx,
                          const SWelsSvcCodingParam* p,
                          int32_t* layer_count,
                          int32_t* nal_count) {
  // The strategy is needed at the end of this function for its parameter set count, so
  // InitFunctionTable has to run before any sizing.
  if (!ctx->pFuncList || !ctx->pParametersetStrategy) {
    WelsLog(&ctx->sLogCtx, WELS_LOG_ERROR,
            "AcquireLayersNals(), pFuncList and pParametersetStrategy needed "
            "to be initialized first!");
    return 1;
  }
  int32_t total = 0;
  for (int32_t i = 0; i < p->iSpatialLayerNum; ++i) {
    const SSliceArgument& arg = p->sSpatialLayers[i].sSliceArgument;
    int32_t nals;
    // The number of size-limited slices is known only while coding, so the maximum is reserved: 35
    // NAL units, or 70 in the base layer, where each slice may be preceded by a prefix NAL unit.
    if (arg.uiSliceMode == SM_SIZELIMITED_SLICE) {
      nals = i == 0 ? 2 * kMaxSlicesNum : kMaxSlicesNum;
    } else {
      const int32_t slices = GetInitialSliceNum(&arg);
      if (slices > kMaxSlicesNum || slices < 0) {
        WelsLog(&ctx->sLogCtx, WELS_LOG_ERROR,
                "AcquireLayersNals(), num_of_slice(%d) > MAX_SLICES_NUM(%d) "
                "per (iDid= %d, qid= %d) settings!",
                slices, kMaxSlicesNum, i, 0);
        return 1;
      }
      // Room for a prefix NAL unit before every base-layer slice.
      nals = i == 0 ? 2 * slices : slices;
    }
    // With at most 35 slices a layer needs at most 70 units, so this check matters only if one of
    // the two constants changes.
    if (nals > kMaxNalUnitsInLayer) {
      WelsLog(&ctx->sLogCtx, WELS_LOG_ERROR,
              "AcquireLayersNals(), num_of_nals(%d) > "
              "MAX_NAL_UNITS_IN_LAYER(%d) per (iDid= %d, qid= %d) settings!",
              nals, kMaxNalUnitsInLayer, i, 0);
      return 1;
    }
    total += nals;
  }
  // The slice total is topped up with four units per layer, one more for the frame, and the
  // strategy's parameter set count. Two layers of 4 slices give 8 + 4 = 12 slice units, then 12 +
  // 8 + 1 = 21 before the parameter sets are added.
  const int32_t layers = p->iSpatialLayerNum;
  if (layers > kMaxLayerNumOfFrame) {
    WelsLog(&ctx->sLogCtx, WELS_LOG_ERROR,
            "AcquireLayersNals(), iCountNumLayers(%d) > "
            "MAX_LAYER_NUM_OF_FRAME(%d)!",
            layers, kMaxLayerNumOfFrame);
    return 1;
  }
  *nal_count =
      total + 4 * layers + 1 +
      static_cast<int32_t>(ctx->pParametersetStrategy->TotalParasetCount());
  *layer_count = layers;
  return 0;
}

// Allocates the picture analysis record for n macroblocks, with optional parts decided by usage
// type, adaptive quantisation and background detection. Parts that are switched off stay null, so
// readers must test the same switch. Answers 1 on the first failure and leaves the partial record
// in ctx->pVaa, where FreeVaa finds it.
int32_t RequestVaa(EncoderContext* ctx, int32_t n) {
  CMemoryAlign* ma = ctx->pMemAlign;
  const SWelsSvcCodingParam* p = ctx->pSvcParam;
  SVaaFrameInfo* vaa = AllocArray<SVaaFrameInfo>(ma, 1, "pVaa");
  ctx->pVaa = vaa;
  if (!vaa)
    return 1;
  const size_t mbs = static_cast<size_t>(n);
  vaa->iMbCount = n;
  if (IsScreen(p)) {
    // One block serves all references, four bytes per macroblock for each. iMaxNumRefFrame must
    // already be final here, which is why RequestMemorySvc clips it before calling this function.
    const int32_t refs = std::clamp(p->iMaxNumRefFrame, 1, kMaxRefPicCount);
    auto* block = AllocArray<uint8_t>(ma, static_cast<size_t>(refs) * mbs * 4,
                                      "pVaa->pVaaBlockStaticIdc[0]");
    if (!block) {
      WelsLog(&ctx->sLogCtx, WELS_LOG_WARNING,
              "RequestMemorySvc(), RequestMemoryVaaScreen failed!");
      return 1;
    }
    // Entry 0 is the start of the block and the only pointer that may be freed; the others point
    // into it. With 3600 macroblocks, entry 1 starts 14400 bytes in.
    for (int32_t r = 0; r < refs; ++r)
      vaa->pVaaBlockStaticIdc[r] = block + static_cast<size_t>(r) * mbs * 4;
  }
  if (p->bEnableAdaptiveQuant) {
    vaa->pMotionTextureUnit = AllocArray<int32_t>(
        ma, mbs * 2, "pVaa->sAdaptiveQuantParam.pMotionTextureUnit");
    vaa->pMbtreeQp =
        AllocArray<float>(ma, mbs, "pVaa->sAdaptiveQuantParam.pMbtreeQp");
    vaa->pLambdaFactor =
        AllocArray<float>(ma, mbs, "pVaa->sAdaptiveQuantParam.pLambdaFactor");
    vaa->pDeltaQp =
        AllocArray<float>(ma, mbs, "pVaa->sAdaptiveQuantParam.pDeltaQp");
    vaa->pMotionTextureIndexToDeltaQp = AllocArray<float>(
        ma, mbs, "pVaa->sAdaptiveQuantParam.pMotionTextureIndexToDeltaQp");
    if (!vaa->pMotionTextureUnit || !vaa->pMbtreeQp || !vaa->pLambdaFactor ||
        !vaa->pDeltaQp || !vaa->pMotionTextureIndexToDeltaQp)
      return 1;
  }
  vaa->pVaaBackgroundMbFlag =
      AllocArray<uint8_t>(ma, mbs, "pVaa->pVaaBackgroundMbFlag");
  vaa->pSad8x8 = AllocArray<int32_t>(ma, mbs * 4, "pVaa->sVaaCalcInfo.sad8x8");
  vaa->pIntraSad8x8 =
      AllocArray<int32_t>(ma, mbs * 4, "pVaa->sVaaCalcInfo.pIntraSad8x8");
  vaa->pIntraSad8x8Sum =
      AllocArray<int32_t>(ma, mbs, "pVaa->sVaaCalcInfo.intrasad8x8");
  vaa->pSsd16x16 = AllocArray<int32_t>(ma, mbs, "pVaa->sVaaCalcInfo.pSsd16x16");
  vaa->pSum16x16 = AllocArray<int32_t>(ma, mbs, "pVaa->sVaaCalcInfo.pSum16x16");
  vaa->pSumOfSquare16x16 =
      AllocArray<int32_t>(ma, mbs, "pVaa->sVaaCalcInfo.pSumOfSquare16x16");
  if (!vaa->pVaaBackgroundMbFlag || !vaa->pSad8x8 || !vaa->pIntraSad8x8 ||
      !vaa->pIntraSad8x8Sum || !vaa->pSsd16x16 || !vaa->pSum16x16 ||
      !vaa->pSumOfSquare16x16)
    return 1;
  if (p->bEnableBackgroundDetection) {
    vaa->pSumOfDiff8x8 =
        AllocArray<int32_t>(ma, mbs * 4, "pVaa->sVaaCalcInfo.pSumOfDiff8x8");
    vaa->pMad8x8 =
        AllocArray<uint8_t>(ma, mbs * 4, "pVaa->sVaaCalcInfo.pMad8x8");
    if (!vaa->pSumOfDiff8x8 || !vaa->pMad8x8)
      return 1;
  }
  return 0;
}

// Members go before the record that holds their addresses, and pVaa is cleared so that a second
// call returns at once. Of the static block pointers only entry 0 is released, since the rest
// share its allocation.
void FreeVaa(EncoderContext* ctx) {
  CMemoryAlign* ma = ctx->pMemAlign;
  SVaaFrameInfo* vaa = ctx->pVaa;
  if (!vaa)
    return;
  ma->WelsFree(vaa->pVaaBlockStaticIdc[0], "pVaa->pVaaBlockStaticIdc[0]");
  ma->WelsFree(vaa->pMotionTextureUnit,
               "pVaa->sAdaptiveQuantParam.pMotionTextureUnit");
  ma->WelsFree(vaa->pMbtreeQp, "pVaa->sAdaptiveQuantParam.pMbtreeQp");
  ma->WelsFree(vaa->pLambdaFactor, "pVaa->sAdaptiveQuantParam.pLambdaFactor");
  ma->WelsFree(vaa->pDeltaQp, "pVaa->sAdaptiveQuantParam.pDeltaQp");
  ma->WelsFree(vaa->pMotionTextureIndexToDeltaQp,
               "pVaa->sAdaptiveQuantParam.pMotionTextureIndexToDeltaQp");
  ma->WelsFree(vaa->pVaaBackgroundMbFlag, "pVaa->pVaaBackgroundMbFlag");
  ma->WelsFree(vaa->pSad8x8, "pVaa->sVaaCalcInfo.sad8x8");
  ma->WelsFree(vaa->pIntraSad8x8, "pVaa->sVaaCalcInfo.pIntraSad8x8");
  ma->WelsFree(vaa->pIntraSad8x8Sum, "pVaa->sVaaCalcInfo.intrasad8x8");
  ma->WelsFree(vaa->pSsd16x16, "pVaa->sVaaCalcInfo.pSsd16x16");
  ma->WelsFree(vaa->pSum16x16, "pVaa->sVaaCalcInfo.pSum16x16");
  ma->WelsFree(vaa->pSumOfSquare16x16, "pVaa->sVaaCalcInfo.pSumOfSquare16x16");
  ma->WelsFree(vaa->pSumOfDiff8x8, "pVaa->sVaaCalcInfo.pSumOfDiff8x8");
  ma->WelsFree(vaa->pMad8x8, "pVaa->sVaaCalcInfo.pMad8x8");
  ma->WelsFree(vaa, "pVaa");
  ctx->pVaa = nullptr;
}

// The pointer comes in by value, so the caller's slot still holds the old address afterwards. A
// caller that keeps the slot must clear it, or FreeMemorySvc releases the layer a second time.
void ReleaseDqLayer(DqLayer* layer, CMemoryAlign* ma) {
  if (!layer)
    return;
  FreeLayerSlices(layer, ma);
  ReleaseSliceSegment(layer, ma);
  ma->WelsFree(layer, "pDqLayer");
}

// Walks the whole pRef array instead of trusting iPicCount, so a list whose filling stopped half
// way is released in full.
void FreeRefList(SRefList* list, CMemoryAlign* ma) {
  if (!list)
    return;
  for (PictureRecord*& pic : list->pRef)
    FreePicture(ma, &pic);
  ma->WelsFree(list, "pRefList");
}

// 0 or 1.
int32_t AllocStrideTables(EncoderContext* ctx, int32_t layers) {
  // Works in two passes. The first measures: it finds layers with equal strides and adds up
  // macroblocks. The second carves a single allocation into block offset tables followed by 16-bit
  // macroblock coordinates. The sums of the first pass must match what the second consumes, so a
  // change to one needs the same change in the other.
  CMemoryAlign* ma = ctx->pMemAlign;
  const SWelsSvcCodingParam* p = ctx->pSvcParam;
  if (layers < 1 || layers > kMaxSpatialLayerNum)
    return 1;
  SStrideTables* tab = AllocArray<SStrideTables>(ma, 1, "SStrideTables");
  ctx->pStrideTab = tab;
  if (!tab)
    return 1;
  int32_t luma[kMaxSpatialLayerNum];
  int32_t chroma[kMaxSpatialLayerNum];
  int32_t owner[kMaxSpatialLayerNum];  // first layer with the same strides
  int32_t distinct = 0;
  size_t mb_entries = 0;
  int32_t longest = 0;
  for (int32_t i = 0; i < layers; ++i) {
    const SSpatialLayerConfig& cfg = p->sSpatialLayers[i];
    const PictureGeometry g =
        GetPictureGeometry(cfg.iVideoWidth, cfg.iVideoHeight);
    luma[i] = g.iLumaStride;
    chroma[i] = g.iChromaStride;
    owner[i] = i;
    // Layers with the same luma and chroma strides share one set of block offsets, since
    // FillBlockOffsets depends on nothing else. The search stops at the first match, which is the
    // layer that owns the set.
    for (int32_t j = 0; j < i; ++j) {
      if (luma[j] == luma[i] && chroma[j] == chroma[i]) {
        owner[i] = owner[j];
        break;
      }
    }
    distinct += owner[i] == i;
    const int32_t w = (cfg.iVideoWidth + 15) >> 4;
    const int32_t h = (cfg.iVideoHeight + 15) >> 4;
    // Dimensions are rounded up to whole macroblocks: 1280x720 gives 80 by 45, or 3600. Each
    // macroblock later takes two 16-bit coordinates, 14400 bytes for such a layer.
    mb_entries += static_cast<size_t>(w) * h;
    longest = std::max({longest, w, h});
  }
  // A second set of offsets is built only with more than one temporal layer. Otherwise both table
  // entries are pointed at the same set further down, so a reader can index either one without a
  // check.
  const int32_t sets = p->iTemporalLayerNum > 1 ? 2 : 1;
  const size_t offsets_bytes =
      sizeof(SBlockOffsets) * static_cast<size_t>(distinct * sets);
  tab->pBase = AllocArray<uint8_t>(
      ma, offsets_bytes + 2 * mb_entries * sizeof(int16_t), "pBase");
  if (!tab->pBase)
    return 1;
  // A ramp 0, 1, 2 and so on, as long as the longest side of any layer. It is copied whole as a
  // row of X coordinates and read one entry at a time for Y. If this allocation fails, the tables
  // already obtained stay in the context for FreeStrideTables.
  int16_t* tmp_row =
      AllocArray<int16_t>(ma, static_cast<size_t>(longest), "pTmpRow");
  if (!tmp_row)
    return 1;
  for (int32_t k = 0; k < longest; ++k)
    tmp_row[k] = static_cast<int16_t>(k);
  auto* offsets = reinterpret_cast<SBlockOffsets*>(tab->pBase);
  int16_t* coords = reinterpret_cast<int16_t*>(tab->pBase + offsets_bytes);
  for (int32_t i = 0; i < layers; ++i) {
    if (owner[i] == i) {
      for (int32_t set = 0; set < sets; ++set) {
        FillBlockOffsets(offsets, luma[i], chroma[i]);
        tab->pStrideDecBlockOffset[i][set] = offsets++;
      }
      if (sets == 1)
        tab->pStrideDecBlockOffset[i][1] = tab->pStrideDecBlockOffset[i][0];
    } else {
      tab->pStrideDecBlockOffset[i][0] =
          tab->pStrideDecBlockOffset[owner[i]][0];
      tab->pStrideDecBlockOffset[i][1] =
          tab->pStrideDecBlockOffset[owner[i]][1];
    }
  }
  // Each layer takes its X table and then its Y table from the coordinate area, in raster order.
  // In a layer 80 macroblocks wide, index 81 reads X = 1 and Y = 1.
  for (int32_t i = 0; i < layers; ++i) {
    const SSpatialLayerConfig& cfg = p->sSpatialLayers[i];
    const int32_t w = (cfg.iVideoWidth + 15) >> 4;
    const int32_t h = (cfg.iVideoHeight + 15) >> 4;
    tab->pMbIndexX[i] = coords;
    coords += static_cast<size_t>(w) * h;
    tab->pMbIndexY[i] = coords;
    coords += static_cast<size_t>(w) * h;
    for (int32_t r = 0; r < h; ++r) {
      std::memcpy(tab->pMbIndexX[i] + static_cast<size_t>(r) * w, tmp_row,
                  static_cast<size_t>(w) * sizeof(int16_t));
    }
    for (int32_t r = 0; r < h; ++r) {
      for (int32_t c = 0; c < w; ++c)
        tab->pMbIndexY[i][static_cast<size_t>(r) * w + c] = tmp_row[r];
    }
  }
  ma->WelsFree(tmp_row, "pTmpRow");
  return 0;
}

// pBase is the only allocation behind the offsets and coordinates, so the individual table
// pointers must never be freed.
void FreeStrideTables(EncoderContext* ctx) {
  if (!ctx->pStrideTab)
    return;
  ctx->pMemAlign->WelsFree(ctx->pStrideTab->pBase, "pBase");
  ctx->pMemAlign->WelsFree(ctx->pStrideTab, "SStrideTables");
  ctx->pStrideTab = nullptr;
}

// Reference lists, coding layers and their slices.
int32_t InitDqLayers(EncoderContext* ctx) {
  // Runs after ClipRefFrameCounts, since the picture count comes from iMaxNumRefFrame, and after
  // the pointer arrays exist. Lists and layers left behind by a failure are released by
  // FreeMemorySvc.
  CMemoryAlign* ma = ctx->pMemAlign;
  SWelsSvcCodingParam* p = ctx->pSvcParam;
  const int32_t layers = p->iSpatialLayerNum;
  // One picture more than the number of references, so a limit of 6 gives 7 pictures per layer.
  const int32_t pool = p->iMaxNumRefFrame + 1;
  for (int32_t i = 0; i < layers; ++i) {
    const SSpatialLayerConfig& cfg = p->sSpatialLayers[i];
    SRefList* list = AllocArray<SRefList>(ma, 1, "pRefList");
    if (!list)
      return 1;
    // The list is attached before its pictures are allocated, so that cleanup can reach the
    // pictures obtained before a failure.
    ctx->ppRefPicListExt[i] = list;
    // The frame coder keeps its references in planes of its own: these
    // pictures are never drawn into, so their samples are not filled.
    for (int32_t k = 0; k < pool; ++k) {
      list->pRef[k] = AllocPicture(ma, cfg.iVideoWidth, cfg.iVideoHeight, true,
                                   0, p->iSubPelRefine > 1, false);
      if (!list->pRef[k])
        return 1;
      list->iPicCount = k + 1;
    }
    list->pNextBuffer = list->pRef[0];
  }
  // The counters start at zero with an IDR pending, so the first frame of each layer can be
  // decoded without any earlier one.
  for (int32_t i = 0; i < layers; ++i) {
    SDependencyLayerState& st = p->sLayerStates[i];
    st.iFrameIndex = 0;
    st.iPFramesSinceIdr = 0;
    st.iFrameNum = 0;
    st.iPoc = 0;
    st.uiIdrPicId = 0;
    st.bEncCurFrmAsIdrFlag = true;
    const SSpatialLayerConfig& cfg = p->sSpatialLayers[i];
    DqLayer* layer = AllocArray<DqLayer>(ma, 1, "pDqLayer");
    if (!layer)
      return 1;
    ctx->ppDqLayerList[i] = layer;
    layer->iMbWidth = (cfg.iVideoWidth + 15) >> 4;
    layer->iMbHeight = (cfg.iVideoHeight + 15) >> 4;
    layer->iMaxSliceNum = std::max(1, GetInitialSliceNum(&cfg.sSliceArgument));
    layer->iLayerSliceCapacity = layer->iMaxSliceNum;
    const int32_t rc = InitSliceInLayer(ctx, layer, i, ma);
    if (rc != 0) {
      WelsLog(&ctx->sLogCtx, WELS_LOG_WARNING,
              "InitDqLayers(), InitSliceInLayer failed(%d)!", rc);
      // Releases the layer here and clears its slot. Without the second step FreeMemorySvc would
      // walk into the freed layer again.
      ReleaseDqLayer(layer, ma);
      ctx->ppDqLayerList[i] = nullptr;
      return rc;
    }
    // The settings hold the filter offsets in half units, as the H.264 slice header does, while
    // the layer keeps the doubled value: 3 becomes 6.
    layer->iLoopFilterDisableIdc = p->iLoopFilterDisableIdc;
    layer->iLoopFilterAlphaC0Offset = p->iLoopFilterAlphaC0Offset * 2;
    layer->iLoopFilterBetaOffset = p->iLoopFilterBetaOffset * 2;
    layer->bDeblockingParallelFlag = p->bMultiThreadOn;
    // One slice has no slice edges to spare, and a filter across slice
    // edges cannot run slices in parallel.
    if (layer->iMaxSliceNum == 1) {
      // Mode 2 filters inside slices only, mode 0 across their edges too. With threads on, a layer
      // of 4 slices in mode 2 keeps its parallel filter; a layer with one slice in mode 2 changes
      // to mode 0 and filters serially.
      if (layer->iLoopFilterDisableIdc == 2)
        layer->iLoopFilterDisableIdc = 0;
      layer->bDeblockingParallelFlag = false;
    }
    if (layer->iLoopFilterDisableIdc == 0)
      layer->bDeblockingParallelFlag = false;
  }
  return 0;
}

// Allocates the parameter set arrays at the sizes the strategy asks for, lets it load saved sets,
// then places one SPS or subset SPS and one PPS per layer. Needs the layers made by InitDqLayers.
// Answers 1 when memory runs out, 2 when the strategy cannot place a set, or the code of
// InitSlicePEncCtx.
int32_t InitParameterSets(EncoderContext* ctx) {
  CMemoryAlign* ma = ctx->pMemAlign;
  SWelsSvcCodingParam* p = ctx->pSvcParam;
  IWelsParametersetStrategy* strategy = ctx->pParametersetStrategy;
  const uint32_t sps_cap = strategy->SpsCapacity();
  const uint32_t subset_cap = strategy->SubsetSpsCapacity();
  const uint32_t pps_cap = strategy->PpsCapacity();
  ctx->pSpsArray = AllocArray<SpsRecord>(ma, sps_cap, "pSpsArray");
  if (!ctx->pSpsArray)
    return 1;
  // With a capacity of 0 the subset array stays null, and the strategy is handed that null in the
  // calls below.
  if (subset_cap > 0) {
    ctx->pSubsetArray =
        AllocArray<SubsetSpsRecord>(ma, subset_cap, "pSubsetArray");
    if (!ctx->pSubsetArray)
      return 1;
  }
  ctx->pPPSArray = AllocArray<PpsRecord>(ma, pps_cap, "pPPSArray");
  if (!ctx->pPPSArray)
    return 1;
  // Loading comes before the placement loop, so the strategy has the saved sets in the arrays when
  // it places new ones.
  strategy->LoadSavedParameterSets(ctx->pSavedParasets, ctx->pSpsArray,
                                   ctx->pSubsetArray, ctx->pPPSArray);
  SParasetContext sets = {
      p, ctx->pSpsArray, ctx->pSubsetArray, ctx->pPPSArray, 0, 0, 0};
  const int32_t layers = p->iSpatialLayerNum;
  for (int32_t i = 0; i < layers; ++i) {
    // Layers above the base are described by a subset SPS, unless simulcast makes every layer an
    // independent stream with a plain SPS.
    const bool use_subset = i > 0 && !p->bSimulcastAVC;
    ctx->pDqIdcMap[i].uiSpatialId = static_cast<uint8_t>(i);
    SpsRecord* sps = nullptr;
    SubsetSpsRecord* subset = nullptr;
    // Subset ids are numbered on their own from 0. Three layers get ids 0, 0, 1, where the last
    // two are subset ids; with simulcast they get 0, 1, 2 as plain ids.
    const uint32_t sps_id =
        use_subset ? static_cast<uint32_t>(i - 1)
                   : (p->bSimulcastAVC ? static_cast<uint32_t>(i) : 0u);
    const int32_t sps_index =
        strategy->PlaceSps(&sets, use_subset, i, layers, sps_id, &sps, &subset,
                           i == 0 && !p->bSimulcastAVC);
    if (sps_index < 0)
      return 2;
    const int32_t pps_index = strategy->PlacePps(
        &sets, sps_index, sps, subset, static_cast<uint32_t>(i), true,
        use_subset, p->iEntropyCodingModeFlag != 0, p->bEnable8x8Transform,
        static_cast<int8_t>(p->iChromaQpOffset));
    if (pps_index < 0)
      return 2;
    DqLayer* layer = ctx->ppDqLayerList[i];
    const int32_t rc =
        InitSlicePEncCtx(layer, ma, layer->iMbWidth, layer->iMbHeight,
                         &p->sSpatialLayers[i].sSliceArgument);
    if (rc != 0) {
      WelsLog(&ctx->sLogCtx, WELS_LOG_WARNING,
              "InitDqLayers(), InitSlicePEncCtx failed(%d)!", rc);
      return rc;
    }
    ctx->pDqIdcMap[i].iSpsId = static_cast<uint8_t>(sps_index);
    ctx->pDqIdcMap[i].iPpsId = static_cast<uint16_t>(pps_index);
    // The counters move only after both placements, because the strategy is given them through
    // sets while it chooses. For three scalable layers this loop adds 1 SPS, 2 subset SPS and 3
    // PPS; for simulcast it adds 3, 0 and 3.
    if (use_subset)
      ++sets.iSubsetSpsNum;
    else if (p->bSimulcastAVC || i == 0)
      ++sets.iSpsNum;
    ++sets.iPpsNum;
  }
  // The strategy receives the counts by pointer, so the context copies them only after this call.
  strategy->PublishParasetCounts(&sets);
  ctx->iSpsNum = sets.iSpsNum;
  ctx->iSubsetSpsNum = sets.iSubsetSpsNum;
  ctx->iPpsNum = sets.iPpsNum;
  return 0;
}

// Macroblock records of all layers in one array, each pointing at its
// layer's half of the shared motion arrays.
int32_t InitMbListD(EncoderContext* ctx) {
  // Needs the stride tables for coordinates and the slice maps set up through InitParameterSets.
  // Records do not own the arrays they point into; those belong to the context and must outlive
  // the list.
  CMemoryAlign* ma = ctx->pMemAlign;
  const SWelsSvcCodingParam* p = ctx->pSvcParam;
  const int32_t layers = p->iSpatialLayerNum;
  if (layers > kMaxSpatialLayerNum)
    return 1;
  size_t total = 0;
  for (int32_t i = 0; i < layers; ++i)
    total += static_cast<size_t>(ctx->ppDqLayerList[i]->iMbWidth) *
             ctx->ppDqLayerList[i]->iMbHeight;
  ctx->ppMbListD =
      AllocArray<SMbRecord*>(ma, static_cast<size_t>(layers), "ppMbListD");
  if (!ctx->ppMbListD)
    return 1;
  // One allocation holds the records of all layers, and entry 0 keeps its address. FreeMemorySvc
  // therefore frees entry 0 and the pointer array, never the other entries.
  ctx->ppMbListD[0] = AllocArray<SMbRecord>(ma, total, "ppMbListD[0]");
  if (!ctx->ppMbListD[0])
    return 1;
  // The shared arrays are sized from the last layer, so no lower layer may have more macroblocks
  // than it does; otherwise the pointers below would run past their half.
  const DqLayer* top = ctx->ppDqLayerList[layers - 1];
  const int32_t n = top->iMbWidth * top->iMbHeight;
  size_t at = 0;
  for (int32_t i = 0; i < layers; ++i) {
    const DqLayer* layer = ctx->ppDqLayerList[i];
    SMbRecord* list = ctx->ppMbListD[0] + at;
    ctx->ppMbListD[i] = list;
    const int32_t w = layer->iMbWidth;
    const int32_t h = layer->iMbHeight;
    // Odd layers write the second half, so a layer reads its lower layer's
    // motion while writing its own.
    const size_t half = (i & 1) ? static_cast<size_t>(n) : 0;
    for (int32_t k = 0; k < w * h; ++k) {
      SMbRecord& mb = list[k];
      const int32_t col = ctx->pStrideTab->pMbIndexX[i][k];
      const int32_t row = ctx->pStrideTab->pMbIndexY[i][k];
      mb.iMbIndex = k;
      mb.iMbX = static_cast<int16_t>(col);
      mb.iMbY = static_cast<int16_t>(row);
      const uint16_t own = GetMbSliceIdc(layer, k);
      mb.iOwnerSliceIdx = static_cast<int16_t>(own);
      auto same = [&](int32_t other) {
        return GetMbSliceIdc(layer, other) == own;
      };
      // A neighbour counts only if it exists and lies in the same slice, as H.264 prediction
      // requires. The bits are 1 left, 2 above, 4 above right and 8 above left. In a one-slice
      // layer 80 wide, index 81 checks 80, 1, 2 and 0 and gets 0x0f, while index 79, at the end of
      // the first row, gets 0x01.
      uint8_t flags = 0;
      if (col > 0 && same(k - 1))
        flags |= 0x01;
      if (row > 0 && same(k - w))
        flags |= 0x02;
      if (col < w - 1 && row > 0 && same(k - w + 1))
        flags |= 0x04;
      if (col > 0 && row > 0 && same(k - w - 1))
        flags |= 0x08;
      mb.uiNeighbourFlags = flags;
      // The multipliers are the entries per macroblock and must agree with the allocations in
      // RequestMemorySvc. Only motion vectors and reference indices have two halves; the SAD
      // costs, intra modes and non-zero counts of all layers share one area, so each layer
      // overwrites what the layer below it left there.
      mb.sMv = ctx->pMvUnitBlock4x4 + (half + k) * 16;
      mb.pRefIndex = ctx->pRefIndexBlock4x4 + (half + k) * 4;
      mb.pSadCost = ctx->pSadCostMb + k;
      mb.pIntra4x4PredMode = ctx->pIntra4x4PredModeBlocks + k * 8;
      mb.pNonZeroCount = ctx->pNonZeroCountBlocks + k * 24;
    }
    at += static_cast<size_t>(w * h);
  }
  return 0;
}

// Finds the limits of a level. Zero, negative values and values above 52 are looked up as level
// 5.2, and a number in range without a row of its own, such as 14, gets the last row of the table.
// The reference stays valid because it points into the static table.
const LevelLimits& LevelRow(int32_t level) {
  if (level <= 0 || level > LEVEL_5_2)
    level = LEVEL_5_2;
  for (const LevelLimits& row : g_ksLevelLimits) {
    if (static_cast<int32_t>(row.uiLevelIdc) == level)
      return row;
  }
  return g_ksLevelLimits[kLevelCount - 1];
}

// Derives the motion search range from the lowest level of any layer, so one range suits them all,
// and sizes the cost table to match.
int32_t RequestMvdCosts(EncoderContext* ctx) {
  const SWelsSvcCodingParam* p = ctx->pSvcParam;
  int32_t level = 0;
  for (int32_t i = 0; i < p->iSpatialLayerNum; ++i) {
    const int32_t l = p->sSpatialLayers[i].uiLevelIdc;
    if (i == 0 || l < level)
      level = l;
  }
  const LevelLimits& row = LevelRow(level);
  const bool screen = IsScreen(p);
  // Dividing by 4 turns the table's quarter-sample limits into whole samples. The result is capped
  // at 64 for camera and 504 for screen content.
  ctx->iMvRange =
      std::min({std::abs(static_cast<int32_t>(row.iMinVmv)) / 4,
                static_cast<int32_t>(row.iMaxVmv) / 4, screen ? 504 : 64});
  // A difference of two vectors can span twice the range. A camera range of 64 gives 2 * 64 + 2 =
  // 130, below either camera cap, and a screen range of 504 gives exactly 1010. For 130, iMvdRange
  // is 520, and the 8 * r + 1 = 1041 entries reach from -520 to 520 with zero included.
  const int32_t r =
      std::min(2 * ctx->iMvRange + 2,
               screen ? 1010 : (p->iSpatialLayerNum == 1 ? 162 : 243));
  ctx->iMvdRange = 4 * r;
  // The costs themselves are written by the motion search's set-up.
  ctx->pMvdCostTable = AllocArray<uint16_t>(
      ctx->pMemAlign, static_cast<size_t>(8 * r + 1) * 52, "pMvdCostTable");
  return ctx->pMvdCostTable ? 0 : 1;
}

// Sizes and allocates everything that hangs off the context. The order matters: clipping the
// reference counts precedes the analysis buffers and picture pools, layers precede parameter sets,
// and macroblock records come after the stride tables and layers. A non-zero answer leaves a
// partial context, which the caller has to pass to WelsUninitEncoderExt.
int32_t RequestMemorySvc(EncoderContext* ctx) {
  CMemoryAlign* ma = ctx->pMemAlign;
  SWelsSvcCodingParam* p = ctx->pSvcParam;
  const SLogContext* log = &ctx->sLogCtx;
  const int32_t layers = p->iSpatialLayerNum;
  if (layers < 1 || layers > kMaxSpatialLayerNum) {
    WelsLog(log, WELS_LOG_WARNING,
            "RequestMemorySvc() failed due to invalid "
            "iNumDependencyLayers(%d)!",
            layers);
    return 1;
  }
  // The zero test comes first because it guards the remainder. With a GOP of 8, an intra period of
  // 64 passes and 60 is refused; period 0 is accepted with any GOP size.
  if (p->uiGopSize == 0 ||
      (p->uiIntraPeriod != 0 && p->uiIntraPeriod % p->uiGopSize != 0)) {
    WelsLog(log, WELS_LOG_WARNING,
            "RequestMemorySvc() failed due to invalid uiIntraPeriod(%d) "
            "(=multipler of uiGopSize(%d)!",
            p->uiIntraPeriod, p->uiGopSize);
    return 1;
  }
  int32_t layer_count = 0;
  int32_t nal_count = 0;
  if (AcquireLayersNals(ctx, p, &layer_count, &nal_count) != 0) {
    WelsLog(log, WELS_LOG_WARNING,
            "RequestMemorySvc(), AcquireLayersNals failed(%d)!", 1);
    return 1;
  }

  // Bitstream sizes.
  int64_t frame_bs = 0;
  int32_t largest_slice_bs = 0;
  for (int32_t i = 0; i < layers; ++i) {
    const SSpatialLayerConfig& cfg = p->sSpatialLayers[i];
    const int32_t s = FrameBsEstimate(cfg.iVideoWidth, cfg.iVideoHeight);
    const SSliceArgument& arg = cfg.sSliceArgument;
    int32_t per_slice;
    if (arg.uiSliceMode == SM_SIZELIMITED_SLICE) {
      // No slice outgrows the frame: a larger budget would only inflate
      // (and overflow) the buffers.
      const int32_t c = static_cast<int32_t>(std::clamp<uint32_t>(
          arg.uiSliceSizeConstraint, 1, static_cast<uint32_t>(s)));
      // Splits the frame estimate over the slices the size limit allows, at most 35. For 1280x720
      // the estimate is 1383200; a limit of 1500 asks for 923 slices, which is cut to 35, so each
      // is given 1383200 / 35 = 39520 bytes instead of 1500. The slice buffer below then becomes 2
      // * 39520 + 800 = 79840.
      const int32_t n = std::min(s / c + 1, kMaxSlicesNum);
      per_slice = std::max(c, s / n);
      ctx->iMaxSliceCount = std::max(ctx->iMaxSliceCount, n);
      ctx->bNeedDynamicSlicing = true;
    } else {
      // An unset slice count of 0 is treated as 1, which also keeps the division below valid.
      const int32_t n =
          std::max<int32_t>(1, static_cast<int32_t>(arg.uiSliceNum));
      per_slice = s / n;
      ctx->iMaxSliceCount = std::max(ctx->iMaxSliceCount, n);
    }
    ctx->iSliceBufferSize[i] = per_slice * 2 + 800;
    largest_slice_bs = std::max(largest_slice_bs, ctx->iSliceBufferSize[i]);
    frame_bs += s;
  }
  IWelsParametersetStrategy* strategy = ctx->pParametersetStrategy;
  // The frame buffer holds the estimates of all layers plus room for the parameter sets, 32 bytes
  // for each SPS or subset SPS and 16 for each PPS. The sum is kept in 64 bits while it grows.
  frame_bs += 32 * static_cast<int64_t>(strategy->SpsCapacity() +
                                        strategy->SubsetSpsCapacity()) +
              16 * static_cast<int64_t>(strategy->PpsCapacity()) + 128;
  const SSpatialLayerConfig& top = p->sSpatialLayers[layers - 1];
  const int32_t dyn_size = std::min(
      largest_slice_bs, FrameBsEstimate(top.iVideoWidth, top.iVideoHeight));

  // Must stay ahead of RequestVaa and InitDqLayers, which both turn iMaxNumRefFrame into array
  // indices. It changes the context's copy of the settings, not the caller's record.
  ClipRefFrameCounts(log, p);

  const int32_t n =
      ((top.iVideoWidth + 15) >> 4) * ((top.iVideoHeight + 15) >> 4);
  const size_t mbs = static_cast<size_t>(n);
  // The scratch buffer exists only for refinement levels above 1, the same condition that
  // InitDqLayers passes to AllocPicture. At lower levels the pointer stays null.
  if (p->iSubPelRefine > 1) {
    ctx->pScratchBuf = static_cast<uint8_t*>(
        ma->WelsMalloc(static_cast<size_t>(ScratchBufferSize(top.iVideoWidth)),
                       "pEncCtx->pScratchBuf"));
    if (!ctx->pScratchBuf)
      return 1;
  }
  ctx->pOut = AllocArray<SWelsEncoderOutput>(ma, 1, "SWelsEncoderOutput");
  if (!ctx->pOut)
    return 1;
  ctx->pOut->pBsBuffer =
      AllocArray<uint8_t>(ma, static_cast<size_t>(frame_bs), "pOut->pBsBuffer");
  if (!ctx->pOut->pBsBuffer)
    return 1;
  ctx->pOut->uiSize = static_cast<int32_t>(frame_bs);
  // The bit writer keeps the buffer's address and size, so replacing pBsBuffer later means
  // initialising the writer again.
  InitBits(&ctx->pOut->sBsWrite, ctx->pOut->pBsBuffer, ctx->pOut->uiSize);
  ctx->pOut->sNalList = AllocArray<NalUnitRecord>(
      ma, static_cast<size_t>(nal_count), "pOut->sNalList");
  if (!ctx->pOut->sNalList)
    return 1;
  ctx->pOut->pNalLen =
      AllocArray<int32_t>(ma, static_cast<size_t>(nal_count), "pOut->pNalLen");
  if (!ctx->pOut->pNalLen)
    return 1;
  ctx->pOut->iNalCapacity = nal_count;
  ctx->pFrameBs = static_cast<uint8_t*>(
      ma->WelsMalloc(static_cast<size_t>(frame_bs), "pFrameBs"));
  if (!ctx->pFrameBs)
    return 1;
  ctx->iFrameBsSize = static_cast<int32_t>(frame_bs);
  ctx->iPosBsBuffer = 0;
  // These buffers are needed only when size-limited slices meet CABAC coding. In other
  // configurations the entries stay null.
  if (ctx->bNeedDynamicSlicing && p->iEntropyCodingModeFlag) {
    for (uint8_t*& buffer : ctx->pDynamicBsBuffer) {
      buffer = static_cast<uint8_t*>(
          ma->WelsMalloc(static_cast<size_t>(dyn_size), "DynamicSliceBs"));
      if (!buffer)
        return 1;
    }
  }
  ctx->pIntra4x4PredModeBlocks =
      AllocArray<int8_t>(ma, mbs * 8, "pIntra4x4PredModeBlocks");
  ctx->pNonZeroCountBlocks =
      AllocArray<int8_t>(ma, mbs * 24, "pNonZeroCountBlocks");
  // Twice the macroblock count, because InitMbListD gives even and odd layers separate halves of
  // the motion vectors and reference indices.
  ctx->pMvUnitBlock4x4 =
      AllocArray<SMVUnitXY>(ma, mbs * 2 * 16, "pMvUnitBlock4x4");
  ctx->pRefIndexBlock4x4 =
      AllocArray<int8_t>(ma, mbs * 2 * 4, "pRefIndexBlock4x4");
  ctx->pSadCostMb = AllocArray<int32_t>(ma, mbs, "pSadCostMb");
  if (!ctx->pIntra4x4PredModeBlocks || !ctx->pNonZeroCountBlocks ||
      !ctx->pMvUnitBlock4x4 || !ctx->pRefIndexBlock4x4 || !ctx->pSadCostMb)
    return 1;
  if (RequestVaa(ctx, n) != 0)
    return 1;
  const size_t l = static_cast<size_t>(layers);
  ctx->ppRefPicListExt = AllocArray<SRefList*>(ma, l, "ppRefPicListExt");
  ctx->ppDqLayerList = AllocArray<DqLayer*>(ma, l, "ppDqLayerList");
  ctx->pDqIdcMap = AllocArray<SDqIdc>(ma, l, "pDqIdcMap");
  if (!ctx->ppRefPicListExt || !ctx->ppDqLayerList || !ctx->pDqIdcMap)
    return 1;
  if (AllocStrideTables(ctx, layers) != 0) {
    WelsLog(log, WELS_LOG_WARNING,
            "RequestMemorySvc(), AllocStrideTables failed!");
    return 1;
  }
  int32_t rc = InitDqLayers(ctx);
  if (rc != 0) {
    WelsLog(log, WELS_LOG_WARNING,
            "RequestMemorySvc(), InitDqLayers failed(%d)!", rc);
    return rc;
  }
  rc = InitParameterSets(ctx);
  if (rc != 0) {
    WelsLog(log, WELS_LOG_WARNING,
            "RequestMemorySvc(), InitDqLayers failed(%d)!", rc);
    return rc;
  }
  if (InitMbListD(ctx) != 0) {
    WelsLog(log, WELS_LOG_WARNING, "RequestMemorySvc(), InitMbListD failed!");
    return 1;
  }
  if (RequestMvdCosts(ctx) != 0)
    return 1;
  // Borrowed from the base layer's list, which keeps ownership. Cleanup frees the picture through
  // the list, so pDecPic must not be freed by itself.
  ctx->pDecPic = ctx->ppRefPicListExt[0]->pRef[0];
  ctx->pDecPic->bIsLongRef = false;
  return 0;
}

// Releases whatever the context holds, finished or not, then the allocator and the context, and
// clears the caller's pointer. The context itself must not be null; WelsUninitEncoderExt checks
// that.
void FreeMemorySvc(EncoderContext** pctx) {
  EncoderContext* ctx = *pctx;
  CMemoryAlign* ma = ctx->pMemAlign;
  SWelsSvcCodingParam* p = ctx->pSvcParam;
  if (ma) {
    FreeStrideTables(ctx);
    ma->WelsFree(ctx->pDqIdcMap, "pDqIdcMap");
    ma->WelsFree(ctx->pScratchBuf, "pEncCtx->pScratchBuf");
    if (ctx->pOut) {
      ma->WelsFree(ctx->pOut->pBsBuffer, "pOut->pBsBuffer");
      ma->WelsFree(ctx->pOut->sNalList, "pOut->sNalList");
      ma->WelsFree(ctx->pOut->pNalLen, "pOut->pNalLen");
      ma->WelsFree(ctx->pOut, "SWelsEncoderOutput");
    }
    ma->WelsFree(ctx->pFrameBs, "pFrameBs");
    for (uint8_t* buffer : ctx->pDynamicBsBuffer)
      ma->WelsFree(buffer, "DynamicSliceBs");
    ma->WelsFree(ctx->pSpsArray, "pSpsArray");
    ma->WelsFree(ctx->pSubsetArray, "pSubsetArray");
    ma->WelsFree(ctx->pPPSArray, "pPPSArray");
    ma->WelsFree(ctx->pIntra4x4PredModeBlocks, "pIntra4x4PredModeBlocks");
    ma->WelsFree(ctx->pNonZeroCountBlocks, "pNonZeroCountBlocks");
    ma->WelsFree(ctx->pMvUnitBlock4x4, "pMvUnitBlock4x4");
    ma->WelsFree(ctx->pRefIndexBlock4x4, "pRefIndexBlock4x4");
    ma->WelsFree(ctx->pSadCostMb, "pSadCostMb");
    if (ctx->ppMbListD) {
      ma->WelsFree(ctx->ppMbListD[0], "ppMbListD[0]");
      ma->WelsFree(ctx->ppMbListD, "ppMbListD");
    }
    // The layer count bounds both release loops, so the settings record can be freed only after
    // them. If the record was never allocated the count is 0.
    const int32_t layers = p ? p->iSpatialLayerNum : 0;
    if (ctx->ppDqLayerList) {
      for (int32_t i = 0; i < layers; ++i)
        ReleaseDqLayer(ctx->ppDqLayerList[i], ma);
      ma->WelsFree(ctx->ppDqLayerList, "ppDqLayerList");
    }
    if (ctx->ppRefPicListExt) {
      for (int32_t i = 0; i < layers; ++i)
        FreeRefList(ctx->ppRefPicListExt[i], ma);
      ma->WelsFree(ctx->ppRefPicListExt, "ppRefPicListExt");
    }
    FreeVaa(ctx);
    ma->WelsFree(ctx->pMvdCostTable, "pMvdCostTable");
    ma->WelsFree(p, "SWelsSvcCodingParam");
    ma->WelsFree(ctx->pFuncList, "SWelsFuncPtrList");
    // Logged after the last release through the allocator, so the figure shows what was not
    // returned. It has to come before the deletes, since both the log context and the allocator
    // are used here.
    WelsLog(&ctx->sLogCtx, WELS_LOG_INFO,
            "FreeMemorySvc(), verify memory usage (%d bytes) after free..",
            static_cast<int32_t>(ma->WelsGetMemoryUsage()));
  }
  // Created through its own factory and not through the allocator, so it is deleted separately,
  // even when the allocator was never made.
  delete ctx->pParametersetStrategy;
  delete ma;
  delete ctx;
  *pctx = nullptr;
}

}  // namespace

// Makes the next frame of one or all layers an IDR by restarting their frame counters. uiIdrPicId
// is left alone, unlike at set-up, because H.264 requires consecutive IDR pictures to carry
// different ids. Answers 1 without a context or settings, else 0.
int32_t ForceCodingIDR(EncoderContext* ctx, int32_t did) {
  if (!ctx || !ctx->pSvcParam)
    return 1;
  SWelsSvcCodingParam* p = ctx->pSvcParam;
  auto reset = [p](int32_t d) {
    SDependencyLayerState& st = p->sLayerStates[d];
    st.iFrameIndex = 0;
    st.iPFramesSinceIdr = 0;
    st.iFrameNum = 0;
    st.iPoc = 0;
    st.bEncCurFrmAsIdrFlag = true;
  };
  // Only simulcast layers can restart alone, since scalable layers are predicted from one another.
  // Without simulcast, or with an index outside 0 to 3 such as -1, all layers are reset.
  if (p->bSimulcastAVC && did >= 0 && did < kMaxSpatialLayerNum) {
    reset(did);
    RcOnForcedIdr(ctx);
    ++ctx->sEncoderStatistics[did].uiIDRReqNum;
    WelsLog(&ctx->sLogCtx, WELS_LOG_INFO,
            "ForceCodingIDR(iDid %d)at InputFrameCount=%d\n", did,
            ctx->sEncoderStatistics[did].uiInputFrameCount);
    return 0;
  }
  const int32_t layers =
      std::clamp(p->iSpatialLayerNum, 1, kMaxSpatialLayerNum);
  for (int32_t d = 0; d < layers; ++d)
    reset(d);
  RcOnForcedIdr(ctx);
  // A request for all layers is booked entirely on entry 0, once per layer, so three layers raise
  // its count by 3.
  ctx->sEncoderStatistics[0].uiIDRReqNum += static_cast<uint32_t>(layers);
  WelsLog(&ctx->sLogCtx, WELS_LOG_INFO,
          "ForceCodingIDR(iDid 0-%d)at InputFrameCount=%d\n", layers - 1,
          ctx->sEncoderStatistics[0].uiInputFrameCount);
  return 0;
}

// Bounds iNumRefFrame first, then pulls iMaxNumRefFrame into the range from there to
// kMaxRefPicCount. For camera content, 10 and 4 become 6 and 6. std::clamp needs ordered bounds,
// so kMaxRefPicCount may not drop below 8. The warning appears only when the second value changes.
void ClipRefFrameCounts(const SLogContext* log, SWelsSvcCodingParam* p) {
  const int32_t limit =
      IsScreen(p) ? kMaxNumRefFrameScreen : kMaxNumRefFrameCamera;
  p->iNumRefFrame = std::clamp(p->iNumRefFrame, 1, limit);
  if (p->iMaxNumRefFrame < p->iNumRefFrame ||
      p->iMaxNumRefFrame > kMaxRefPicCount) {
    const int32_t bounded =
        std::clamp(p->iMaxNumRefFrame, p->iNumRefFrame, kMaxRefPicCount);
    WelsLog(log, WELS_LOG_WARNING,
            "RequestMemorySvc(), iMaxNumRefFrame(%d) adjusted to %d",
            p->iMaxNumRefFrame, bounded);
    p->iMaxNumRefFrame = bounded;
  }
}

// The raw I420 size plus 800, rounded up to a multiple of 4; the added 803 contains the 3 for
// rounding. For 352x288 that is 152064 + 803 = 152867, cut to 152864. The product is formed in 64
// bits so that it cannot overflow before the final cast.
int32_t FrameBsEstimate(int32_t w, int32_t h) {
  const int64_t s = static_cast<int64_t>(w) * h * 3 / 2 + 803;
  return static_cast<int32_t>(s & ~int64_t{3});
}

// Rounds 4 * width + 253 up to a multiple of 64. A width of 1280 gives 5120 + 316 = 5436, cut to
// 5376.
int32_t ScratchBufferSize(int32_t width) {
  return (4 * width + 316) & ~63;
}

// Works out for each layer which positions of the GOP it codes and with which temporal id, from
// the ratios of maximum, input and output frame rate. Each ratio must be a power of two.
// uiGopStages is written only on success, but the states of layers handled before a refusal are
// already changed.
int32_t DetermineTemporalSettings(SWelsSvcCodingParam* p) {
  const uint32_t gop = std::max<uint32_t>(1, p->uiGopSize);
  const int32_t s = Log2Floor(gop);
  // The id table has rows up to a GOP of 8, so 16 and above are refused.
  if (s > 3)
    return ENC_RESULT_INVALID_INPUT;
  const int32_t layers =
      std::clamp(p->iSpatialLayerNum, 1, kMaxSpatialLayerNum);
  for (int32_t i = 0; i < layers; ++i) {
    SDependencyLayerState& st = p->sLayerStates[i];
    // Written as a negated comparison so that NaN is refused together with zero and negative
    // rates.
    if (!(st.fInputFrameRate > 0) || !(st.fOutputFrameRate > 0) ||
        !(p->fMaxFrameRate > 0))
      return ENC_RESULT_INVALID_INPUT;
    const double a = std::log2(static_cast<double>(st.fInputFrameRate) /
                               st.fOutputFrameRate);
    const double b =
        std::log2(static_cast<double>(p->fMaxFrameRate) / st.fInputFrameRate);
    const double ra = std::floor(a + 0.5);
    const double rb = std::floor(b + 0.5);
    // The tolerance absorbs float rounding in the rates. Ratios below 1 are refused, and the bound
    // of 31 keeps the shift below defined.
    if (std::fabs(a - ra) >= 0.0001 || std::fabs(b - rb) >= 0.0001 ||
        ra == -1 || rb == -1 || ra < 0 || rb < 0 || ra + rb > 31)
      return ENC_RESULT_INVALID_INPUT;
    const int32_t ia = static_cast<int32_t>(ra);
    const int32_t ib = static_cast<int32_t>(rb);
    // 255 marks positions this layer does not code. With a GOP of 8, a maximum and input rate of
    // 30 and an output rate of 15, the mask is 1: positions 0, 2, 4, 6 and 8 get ids 0, 2, 1, 2
    // and 0, the odd ones keep 255, the highest id is 2 and two stages remain.
    std::memset(st.uiTemporalIdTable, 255, sizeof st.uiTemporalIdTable);
    const uint32_t mask = (1u << (ia + ib)) - 1;
    int8_t highest = 0;
    for (uint32_t j = 0; j <= gop && j < 9; ++j) {
      if ((j & mask) == 0) {
        st.uiTemporalIdTable[j] = kTemporalIdTable[s][j];
        highest = std::max<int8_t>(highest,
                                   static_cast<int8_t>(kTemporalIdTable[s][j]));
      }
    }
    st.iHighestTemporalId = highest;
    st.iFrameStepLog2 = ia + ib;
    st.iDecompositionStages = s - ia - ib;
    // Refuses a layer that drops more halvings than the GOP has. A GOP of 2 has one stage, so an
    // input rate four times the output rate gives -1.
    if (st.iDecompositionStages < 0)
      return ENC_RESULT_INVALID_INPUT;
  }
  p->uiGopStages = static_cast<int8_t>(s);
  return ENC_RESULT_OK;
}

// Finds the largest slice count of any layer and limits the threads to it, since more threads than
// slices would have no work. Writes the final thread count into the settings and the slice count
// into slice_num.
int32_t InitSliceSettings(const SLogContext* log,
                          SWelsSvcCodingParam* p,
                          int32_t threads,
                          int16_t* slice_num,
                          WelsCommon::CpuCountQuery cpu_query) {
  int32_t largest = 0;
  for (int32_t i = 0; i < p->iSpatialLayerNum && i < kMaxSpatialLayerNum; ++i) {
    SSpatialLayerConfig& cfg = p->sSpatialLayers[i];
    SSliceArgument& arg = cfg.sSliceArgument;
    switch (arg.uiSliceMode) {
      case SM_SINGLE_SLICE:
      case SM_RASTER_SLICE:
        largest = std::max(largest, static_cast<int32_t>(arg.uiSliceNum));
        break;
      // The validation receives the argument by pointer and may change the slice count, so the
      // count is read only afterwards.
      case SM_FIXEDSLCNUM_SLICE:
        if (SliceArgumentValidationFixedSliceMode(
                log, &arg, p->iRCMode, cfg.iVideoWidth, cfg.iVideoHeight,
                cpu_query) != 0)
          return ENC_RESULT_UNSUPPORTED;
        largest = std::max(largest, static_cast<int32_t>(arg.uiSliceNum));
        break;
      case SM_SIZELIMITED_SLICE:
        largest = std::max(largest, kMaxSlicesNum);
        break;
      default:
        break;
    }
  }
  // A layer always has a slice; an unset count must not leave no thread.
  largest = std::max(largest, 1);
  // Four threads with at most 2 slices per layer become 2 threads.
  p->iMultipleThreadIdc =
      static_cast<uint16_t>(std::clamp(std::min(threads, largest), 1, 4));
  // Filtering across slice edges would make slices depend on each other, so with several threads
  // mode 0 becomes mode 2. InitDqLayers restores mode 0 for layers that have a single slice.
  if (p->iMultipleThreadIdc != 1 && p->iLoopFilterDisableIdc == 0)
    p->iLoopFilterDisableIdc = 2;
  *slice_num = static_cast<int16_t>(largest);
  return ENC_RESULT_OK;
}

// Detects the processor's features, settles cache line size and thread count, and passes the
// latter to InitSliceSettings. cache_line must hold a value on entry, because it is kept when no
// cache line bit is reported.
int32_t GetMultipleThreadIdc(const SLogContext* log,
                             SWelsSvcCodingParam* p,
                             int16_t* slice_num,
                             int32_t* cache_line,
                             uint32_t* cpu_flags,
                             WelsCommon::CpuCountQuery cpu_query) {
  const uint32_t f = WelsCommon::WelsCPUFeatureDetect();
  const int32_t cores = WelsCommon::LogicalCpuCount(cpu_query);
  using namespace WelsCommon;
  if (f & WELS_CPU_CACHELINE_128)
    *cache_line = 128;
  else if (f & WELS_CPU_CACHELINE_64)
    *cache_line = 64;
  else if (f & WELS_CPU_CACHELINE_32)
    *cache_line = 32;
  else if (f & WELS_CPU_CACHELINE_16)
    *cache_line = 16;
  auto yn = [f](uint32_t bit) { return (f & bit) ? 'Y' : 'N'; };
  WelsLog(log, WELS_LOG_INFO,
          "WELS CPU features/capacities (0x%x) detected: \tHTT:      %c, "
          "MMX:      %c, MMXEX:    %c, SSE:      %c, SSE2:     %c, SSE3:     "
          "%c, SSSE3:    %c, SSE4.1:   %c, SSE4.2:   %c, AVX:      %c, FMA:  "
          "    %c, X87-FPU:  %c, 3DNOW:    %c, 3DNOWEX:  %c, ALTIVEC:  %c, "
          "CMOV:     %c, MOVBE:    %c, AES:      %c, NUMBER OF LOGIC "
          "PROCESSORS ON CHIP: %d, CPU CACHE LINE SIZE (BYTES):        %d",
          f, yn(WELS_CPU_HTT), yn(WELS_CPU_MMX), yn(WELS_CPU_MMXEXT),
          yn(WELS_CPU_SSE), yn(WELS_CPU_SSE2), yn(WELS_CPU_SSE3),
          yn(WELS_CPU_SSSE3), yn(WELS_CPU_SSE41), yn(WELS_CPU_SSE42),
          yn(WELS_CPU_AVX), yn(WELS_CPU_FMA), yn(WELS_CPU_FPU),
          yn(WELS_CPU_3DNOW), yn(WELS_CPU_3DNOWEXT), yn(WELS_CPU_ALTIVEC),
          yn(WELS_CPU_CMOV), yn(WELS_CPU_MOVBE), yn(WELS_CPU_AES), cores,
          *cache_line);
  // Raises the size to at least 32, since the caller uses it as the alignment of the memory
  // allocator. The log line above still shows the detected value.
  if (*cache_line < 33)
    *cache_line = 32;
  *cpu_flags = f;
  // A thread count of 0 asks for one thread per logical processor. Either way the range is 1 to 4,
  // so 16 processors give 4.
  int32_t threads = p->iMultipleThreadIdc;
  if (threads == 0)
    threads = std::max(cores, 1);
  threads = std::clamp(threads, 1, 4);
  p->iMultipleThreadIdc = static_cast<uint16_t>(threads);
  if (InitSliceSettings(log, p, threads, slice_num, cpu_query) != 0) {
    WelsLog(log, WELS_LOG_ERROR,
            "GetMultipleThreadIdc(), InitSliceSettings failed.");
    return 1;
  }
  return 0;
}

// Fills the kernel table and creates the parameter set strategy. The table must already be
// allocated; the strategy belongs to the context from here on, and FreeMemorySvc deletes it.
int32_t InitFunctionTable(EncoderContext* ctx,
                          const SWelsSvcCodingParam* param,
                          uint32_t cpu_flags) {
  InitKernelFunctions(ctx->pFuncList, cpu_flags,
                      param->iEntropyCodingModeFlag != 0);
  ctx->pParametersetStrategy = IWelsParametersetStrategy::Create(
      param->eSpsPpsIdStrategy, param->bSimulcastAVC, param->iSpatialLayerNum);
  return ctx->pParametersetStrategy ? 0 : 1;
}

// Creates a ready encoder context. On success the caller owns *pctx and ends it with
// WelsUninitEncoderExt; on failure *pctx stays null and the result is non-zero. The caller's
// record is changed along the way by the preset, the temporal and slice settings. The saved
// parameter sets are only borrowed during the call.
int32_t WelsInitEncoderExt(EncoderContext** pctx,
                           SWelsSvcCodingParam* param,
                           const SLogContext* log,
                           WelsCommon::CpuCountQuery cpu_query,
                           uint32_t fail_alloc_at,
                           const SavedParameterSets* saved) {
  if (!pctx || !param) {
    WelsLog(log, WELS_LOG_ERROR,
            "WelsInitEncoderExt(), NULL == ppCtx(0x%p) or NULL == "
            "pCodingParam(0x%p).",
            static_cast<void*>(pctx), static_cast<void*>(param));
    return 1;
  }
  *pctx = nullptr;
  // A speed preset named in the record is applied before validation, so
  // that what it switches on is checked like any other setting. The
  // record's own value only says what was last applied.
  const int32_t preset = param->iPreset;
  if (preset >= 0 && preset <= 2) {
    param->iPreset = -1;
    ApplyEncoderPreset(param, preset);
  }
  int32_t rc = ParamValidationExt(log, param);
  if (rc != 0) {
    WelsLog(log, WELS_LOG_ERROR,
            "WelsInitEncoderExt(), ParamValidationExt failed return %d.", rc);
    return rc;
  }
  rc = DetermineTemporalSettings(param);
  if (rc != 0) {
    WelsLog(log, WELS_LOG_ERROR,
            "WelsInitEncoderExt(), DetermineTemporalSettings failed return %d "
            "(check in/out frame rate and temporal layer setting! -- in/out = "
            "2^x, x <= temppral_layer_num)",
            rc);
    return rc;
  }
  int16_t slice_num = 1;
  int32_t cache_line = 16;
  uint32_t cpu_flags = 0;
  rc = GetMultipleThreadIdc(log, param, &slice_num, &cache_line, &cpu_flags,
                            cpu_query);
  if (rc != 0) {
    WelsLog(log, WELS_LOG_ERROR,
            "WelsInitEncoderExt(), GetMultipleThreadIdc failed return %d.", rc);
    return rc;
  }
  // The empty braces zero the context. Cleanup of a partly built context relies on this to tell
  // what was never obtained.
  auto* ctx = new (std::nothrow) EncoderContext{};
  if (!ctx)
    return 1;
  if (log)
    ctx->sLogCtx = *log;
  for (SLTRState& l : ctx->sLtr)
    ResetLtrState(&l);
  ctx->pMemAlign =
      new (std::nothrow) CMemoryAlign(static_cast<uint32_t>(cache_line));
  if (!ctx->pMemAlign) {
    WelsUninitEncoderExt(&ctx);
    return 1;
  }
  CMemoryAlign* ma = ctx->pMemAlign;
  // Set before the first request to the allocator, so that the settings record below is already
  // covered.
  if (fail_alloc_at != 0)
    ma->FailAllocationAt(fail_alloc_at);
  ctx->pSvcParam =
      AllocArray<SWelsSvcCodingParam>(ma, 1, "SWelsSvcCodingParam");
  if (!ctx->pSvcParam) {
    WelsUninitEncoderExt(&ctx);
    return 1;
  }
  // Copied only after the preset, validation, temporal and thread steps have finished with the
  // record. Later adjustments in RequestMemorySvc touch this copy alone.
  std::memcpy(ctx->pSvcParam, param, sizeof *param);
  ctx->pFuncList = AllocArray<SWelsFuncPtrList>(ma, 1, "SWelsFuncPtrList");
  if (!ctx->pFuncList) {
    WelsUninitEncoderExt(&ctx);
    return 1;
  }
  // Has to precede RequestMemorySvc, which asks the strategy for capacities and refuses to run
  // without it.
  if (InitFunctionTable(ctx, param, cpu_flags) != 0) {
    WelsUninitEncoderExt(&ctx);
    return 1;
  }
  ctx->uiCpuFlags = cpu_flags;
  ctx->iMultipleThreadIdc = param->iMultipleThreadIdc;
  // A starting value that RequestMemorySvc only ever raises, so it must be set before that call.
  ctx->iMaxSliceCount = slice_num;
  ctx->iGlobalQp = 26;
  ctx->pSavedParasets = saved;
  rc = RequestMemorySvc(ctx);
  // The saved sets belong to the caller, so the pointer is dropped as soon as the parameter sets
  // are built, whether or not that worked.
  ctx->pSavedParasets = nullptr;
  if (rc != 0) {
    WelsLog(log, WELS_LOG_ERROR,
            "WelsInitEncoderExt(), RequestMemorySvc failed return %d.", rc);
    WelsUninitEncoderExt(&ctx);
    return rc;
  }
  ctx->pVpp = CWelsPreProcess::CreatePreProcess(ctx);
  if (!ctx->pVpp) {
    WelsLog(log, WELS_LOG_ERROR,
            "WelsInitEncoderExt(), pOut of memory in case new "
            "CWelsPreProcess().");
    WelsUninitEncoderExt(&ctx);
    return 1;
  }
  rc = ctx->pVpp->AllocSpatialPictures(ctx, ctx->pSvcParam);
  if (rc != 0) {
    WelsLog(log, WELS_LOG_ERROR,
            "WelsInitEncoderExt(), pVPP alloc spatial pictures failed");
    WelsUninitEncoderExt(&ctx);
    return rc;
  }
  if (RcInitForEncoder(ctx) != 0) {
    WelsLog(log, WELS_LOG_ERROR,
            "WelsInitEncoderExt(), rate control not initialised");
    WelsUninitEncoderExt(&ctx);
    return 1;
  }
  WelsLog(log, WELS_LOG_INFO,
          "WelsInitEncoderExt() exit, overall memory usage: %llu bytes",
          static_cast<unsigned long long>(ma->WelsGetMemoryUsage() +
                                          sizeof(EncoderContext)));
  // The last fields are set before *pctx is assigned, so a caller never sees a context that is not
  // complete.
  ctx->iStatisticsLogInterval = 5000;
  ctx->iLastStatisticsLogTs = -1;
  ctx->bDeliveryFlag = true;
  *pctx = ctx;
  WelsLog(log, WELS_LOG_INFO, "WelsInitEncoderExt(), pCtx= 0x%p.",
          static_cast<void*>(ctx));
  return 0;
}

// Ends a context in any state of completion; a null pointer or null context is ignored. The frame
// coder, rate control and preprocessor go first, because FreeMemorySvc destroys the allocator and
// the context they work with. Failures in WelsInitEncoderExt arrive here even before the allocator
// exists, so whatever is called from here has to cope with null members.
void WelsUninitEncoderExt(EncoderContext** pctx) {
  if (!pctx || !*pctx)
    return;
  EncoderContext* ctx = *pctx;
  WelsLog(&ctx->sLogCtx, WELS_LOG_INFO,
          "WelsUninitEncoderExt(), pCtx= %p, iMultipleThreadIdc= %d.",
          static_cast<void*>(ctx), ctx->iMultipleThreadIdc);
  FreeFrameCoderState(ctx);
  RcUninitForEncoder(ctx);
  if (ctx->pVpp) {
    ctx->pVpp->FreeSpatialPictures(ctx);
    delete ctx->pVpp;
    ctx->pVpp = nullptr;
  }
  FreeMemorySvc(pctx);
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc
