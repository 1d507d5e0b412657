// Rate control of the encoder: per spatial layer, the budgets (bits per
// frame, an 8-frame virtual GOP shared out by temporal-layer weights, the
// target of the next frame), the picture and macroblock QP decisions, and
// the update after each coded frame (complexity models, skip buffer,
// padding).
//
// The state works on a small context of its own, so it can be driven and
// checked frame by frame without a whole encoder: the frame driver fills in
// the picture fields (layer, slice type, temporal id, complexity) before
// each call.
//
// Every product of budgets is taken in 64 bits: at ordinary bitrates the
// remaining bits times the bits per frame already exceed 32 bits.
#ifndef CODEC_H264_ENCODER_RATE_CONTROL_H_
#define CODEC_H264_ENCODER_RATE_CONTROL_H_

#include <cstdint>

#include "codec/h264/encoder/encoder_params.h"
#include "codec/h264/encoder/wels_namespace.h"

namespace WelsCommon {
inline namespace TAVO_WELS_ABI {
class CMemoryAlign;
struct SLogContext;
}  // namespace TAVO_WELS_ABI
}  // namespace WelsCommon

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

constexpr int32_t kRcVGopSize = 8;
constexpr int32_t kRcWeightUnitsPerGop = 2000;
constexpr int32_t kRcSliceTypeP = 0;
constexpr int32_t kRcSliceTypeI = 2;
constexpr int32_t kRcBitsExceeded = 2;

struct SRcTemporalState {
  int32_t iMinBits;
  int32_t iMaxBits;
  int32_t iWeight;
  int32_t iWeightAlt;
  int64_t iLinearCmplx;
  int32_t iCmplxFrames;
  int64_t iFrameCmplxMean;
  int32_t iTlMaxQp;
  int32_t iTlMinQp;
};

struct SRcLayerState {
  int32_t iRcVaryPercentage;
  int32_t iVaryRatio;
  int32_t iIdrQp;
  int64_t iLayerBitrate;
  int32_t iPrevBitrate;
  int32_t iRcGopSize;
  double dLayerFps;
  int32_t iFrameBits;
  int32_t iMaxFrameBits;
  double dPrevFps;
  int32_t iBitsLeft;
  int32_t iMbBitsX100;
  int32_t iTargetBits;
  int32_t iBitsLevel;
  int32_t iIdrCount;
  int64_t iIntraCmplx;
  int32_t iIntraMbCount;
  int64_t iIntraCmplxMean;
  int8_t iTlOfFrame[kRcVGopSize];
  int32_t iWeightsLeft;
  int32_t iFrameDqBits;
  bool bSliceRcOn;
  int32_t bGomQpOn;
  int32_t iAvgFrameQp;
  int32_t iZeroMvPct;
  int32_t iLargeMvPct;
  int32_t iTwoAxisMvPct;
  int32_t iOtherMbPct;
  int32_t iMinFrameQp;
  int32_t iMaxFrameQp;
  int32_t iMbsPerFrame;
  int32_t iMbsPerGom;
  int32_t iGomCount;
  int32_t iSkipFrameNum;
  int32_t iFrameIdxInVGop;
  int32_t iGopsPerVGop;
  int32_t iGopIdxInVGop;
  int32_t iSkipQp;
  int32_t iMinQp;
  int32_t iMaxQp;
  int32_t iSkipBufferRatio;
  int32_t iQStep;
  int32_t iDeltaQpUp;
  int32_t iDeltaQpDown;
  int32_t iLastFrameQp;
  int32_t iBufferSizeSkip;
  int64_t iBufferFullnessSkip;
  int64_t iMaxBrWindow[2];
  int32_t iPredFrameBits;
  bool bWindowOverrun[2];
  int32_t iPaddingBufferSize;
  int32_t iPaddingFullness;
  int32_t iPaddingSize;
  bool bSkipFlag;
  int32_t iContinualSkipFrames;
  SRcTemporalState* pTemporalOverRc;
  int64_t iLastTimestamp;
};

// The running budget of one slice in the GOM-based modes. Slices coded on
// different threads write only their own record; each has its own cache
// line so that neighbours do not contend for one.
struct alignas(64) SRcSliceState {
  int32_t iGomIdx;
  int32_t iSliceQp;
  int32_t iStartMb;
  int32_t iEndMb;
  int32_t iTotalQp;
  int32_t iQpMbCount;
  // With MB-tree: the sum of the counted macroblocks' QPs before their
  // MB-tree offsets, the QP the picture and its rows were decided at.
  float fTotalPicQp;
  int32_t iSliceTargetBits;
  int32_t iMbStartBits;
  int32_t iSliceBits;
  int32_t iGomBits;
  int32_t iGomTargetBits;
  int32_t iZeroMvMbs;
  int32_t iLargeMvMbs;
  int32_t iTwoAxisMvMbs;
  int32_t iOtherMbs;
  // Owned by the slice: its macroblocks and the QP mb_qp_delta is coded
  // against.
  int32_t iFirstMb;
  int32_t iMbCount;
  int32_t iLastMbQp;
  int32_t iCurMb;  // the macroblock whose QP is being decided
};

// Adaptive quantisation's per-macroblock figures (method 8) as rate control
// reads them; it clears a map where a decision drops it.
struct SRcAqState {
  float* pDeltaQp;
  float* pMbtreeQp;  // null without the MB-tree switch
  float* pMotionTextureIndexToDeltaQp;
  int32_t iMbCount;  // the length of each map
  float fAverDeltaQp;
  float fAverMbtreeOffset;
};

struct RcContext;

// The operations that differ by mode; an empty slot is not called.
struct SRcFunctions {
  void (*pfRcPictureInit)(RcContext* ctx, int64_t timestamp_ms);
  void (*pfRcFrameDelayJudge)(RcContext* ctx,
                              int64_t timestamp_ms,
                              int32_t did);
  void (*pfRcPictureUpdate)(RcContext* ctx, int32_t layer_bytes);
  void (*pfRcCheckSkipMaxBitrate)(RcContext* ctx,
                                  int64_t timestamp_ms,
                                  int32_t did);
  void (*pfRcSkippedFrameUpdate)(RcContext* ctx, int32_t did);
  void (*pfRcMaxBitrateWindowUpdate)(RcContext* ctx,
                                     int32_t layers,
                                     int64_t timestamp_ms);
  bool (*pfRcPostEncodeSkip)(RcContext* ctx, int32_t did, int64_t ts);
  bool bGomMacroblocks;  // macroblock QPs by groups, else the picture QP
};

struct RcContext {
  SRcFunctions sFuncs;
  // The two maximum-bitrate windows, shared by the layers of a frame.
  bool bMaxBrWindowOn;
  int64_t iMaxBrWindowStart;
  int64_t iMaxBrLastTs;
  int32_t iMaxBrInterval0;
  int32_t iMaxBrInterval1;
  bool bMaxBrShiftOn;
  bool bSimulcastAVC;
  // Spatial layers of the frame being coded, in coding order.
  int32_t iFrameLayers[kMaxSpatialLayerNum];

  SWelsSvcCodingParam* pSvcParam;
  WelsCommon::CMemoryAlign* pMemAlign;
  const WelsCommon::SLogContext* pLog;  // may be null
  SRcLayerState pWelsSvcRc[kMaxSpatialLayerNum];
  // The picture being coded.
  int32_t iDid;
  int32_t iSliceType;  // kRcSliceTypeP or kRcSliceTypeI
  int32_t iTid;
  int64_t iFrameComplexity;
  int32_t iGlobalQp;
  bool bDeliveryFlag;       // buffer mode: the last frame went out
  int32_t eSceneChangeIdc;  // 0 none, 1 medium, 2 large
  SRcSliceState* pSlices;   // the slices of the current layer
  int32_t iSliceCount;
  // The picture's adaptive-quantisation figures; null when none were made
  // (then the decisions are those without adaptive quantisation).
  SRcAqState* pAq;
};

// QStep(qp) = round(100 * 2^((qp - 4) / 6)), qp clipped to 0..51.
int32_t RcQpToQStep(int32_t qp);
// The reverse; steps too small for QP 0 give 0.
int32_t RcQStepToQp(int64_t qstep);

// Fills the mode's operations; also run alone when the mode changes.
void RcInstallModeFunctions(RcContext* ctx, int32_t rc_mode);
// The functions, then the layers: 0, or 1 when out of memory.
int32_t RcInitModule(RcContext* ctx, int32_t rc_mode);

// Installs the per-layer records and their temporal blocks: 0, or 1 when a
// block cannot be allocated (then none is left allocated).
int32_t RcInitLayers(RcContext* ctx);
void RcFreeModule(RcContext* ctx);

// Budgets of the current layer (ctx->iDid).
void RcSetTemporalWeights(RcContext* ctx);
void RcApplyBitrateAndFps(RcContext* ctx);
void RcResetLayer(RcContext* ctx);
void RcStartVGop(RcContext* ctx);
void RcDecideFrameTargetBits(RcContext* ctx);
void RcDecideTimestampTargetBits(RcContext* ctx);
void RcRestartVGopTarget(RcContext* ctx);

// Picture and macroblock QPs.
void RcPictureInitGom(RcContext* ctx, int64_t timestamp_ms);
void RcDecideIdrQp(RcContext* ctx);
void RcDecidePFrameQp(RcContext* ctx);
void RcPictureInitFixedQp(RcContext* ctx);
void RcPictureInitBufferQp(RcContext* ctx);
void RcInitSliceBudget(SRcSliceState* slice, int32_t mb_bits_x100);
void RcDecideGomTargetBits(RcContext* ctx, SRcSliceState* slice);
void RcAdjustGomQp(RcContext* ctx, SRcSliceState* slice);
// The luma QP of macroblock `mb_index`; `stream_bits` is the slice's bit
// count before it.
int32_t RcMbInitGom(RcContext* ctx,
                    SRcSliceState* slice,
                    int32_t mb_index,
                    int32_t stream_bits);
int32_t RcDecideMbQp(RcContext* ctx, SRcSliceState* slice);
// Rate control off: the QP of macroblock `mb_index` (the picture QP, moved
// by its motion-texture delta in P pictures under adaptive quantisation).
int32_t RcMbInitFixedQp(RcContext* ctx, int32_t mb_index);
// Whether the picture's QP decisions use adaptive quantisation's figures.
bool RcAqOn(const RcContext* ctx);
// After the macroblock: the slice's bit count and the QP it was coded at.
void RcMbUpdateGom(RcContext* ctx,
                   SRcSliceState* slice,
                   int32_t stream_bits,
                   int32_t luma_qp);

// Counts a coded macroblock into the slice's motion classes: `inter`
// with a reference other than the picture itself, `whole` for 16x16 and
// skip macroblocks, (mv_x, mv_y) its first vector.
void RcCountMbClass(SRcSliceState* slice,
                    bool inter,
                    bool whole,
                    int32_t mv_x,
                    int32_t mv_y);

// After a coded layer.
void RcPictureUpdateGom(RcContext* ctx, int32_t layer_bytes);
void RcCollectPictureStats(RcContext* ctx, int32_t bits);
void RcUpdateSkipBuffer(RcContext* ctx);
// After each coded layer: the smoothed bits per frame the window check
// predicts with, and the layer's trace line.
void RcTraceLayerFrame(RcContext* ctx, int64_t timestamp_ms, int32_t bytes);
// Timestamp mode: the skip buffer fills with what is coded and drains
// with the time between frames.
void RcPictureUpdateTimestamp(RcContext* ctx, int32_t layer_bytes);
void RcFrameDelayJudgeTimeStamp(RcContext* ctx,
                                int64_t timestamp_ms,
                                int32_t did);
// Before a frame: whether it (or, for independent layers, layer `did`) is
// skipped; a skip is recorded on the layers it applies to.
bool RcJudgeFrameSkip(RcContext* ctx,
                      int64_t timestamp_ms,
                      int32_t layers,
                      int32_t did);
void RcCheckSkipByMaxBitrate(RcContext* ctx, int64_t timestamp_ms, int32_t did);
void RcUpdateMaxBitrateWindows(RcContext* ctx,
                               int32_t layers,
                               int64_t timestamp_ms);
// Bookkeeping of a skipped frame of layer `did`.
void RcAccountSkippedFrame(RcContext* ctx, int32_t did);
// The output timestamp of a frame: its own, unless that does not move past
// the last one, then one frame period (at `fps`, 1 when not above 0) on.
int64_t RcRegulateTimestamp(int64_t input_ms,
                            int64_t last_output_ms,
                            float fps);

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc

#endif  // CODEC_H264_ENCODER_RATE_CONTROL_H_
