#include "codec/h264/encoder/rate_control_driver.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <vector>

#include "codec/h264/encoder/adaptive_quant.h"
#include "codec/h264/encoder/complexity_analysis.h"
#include "codec/h264/encoder/encoder_context.h"
#include "codec/h264/encoder/intra_coder.h"
#include "codec/h264/encoder/rate_control.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

// The encoder's rate-control state and the per-macroblock QP source the
// picture coder asks in the modes that vary QPs within a slice.
struct RcEncoderState final : public MbQpSource {
  // One slice's macroblock QPs as decided and bits as coded, for tests;
  // on a line of its own, as the slice's budget is.
  struct alignas(64) SliceTrace {
    std::vector<int32_t> qps, bits, coded_qps;
  };

  RcContext rc{};
  // Slices coded on the pool's threads call in at the same time. Each
  // writes only its own budget and trace; the picture-level state is read
  // only until the picture ends, so no lock is needed, and the traces are
  // joined in slice order whatever the threads' timing.
  std::vector<SRcSliceState> slices;
  std::vector<SliceTrace> traces;       // as many as `slices`, or more
  std::vector<int32_t> slice_at_mb;     // index into `slices` per macroblock
  std::vector<int32_t> gom_complexity;  // the last analysis, per group
  SRcAqState aq{};
  RcAqTrace aq_trace;
  // Rate control off or buffer-based: the macroblocks take the picture QP
  // moved by their motion-texture deltas, no budgets.
  bool fixed_mbs = false;

  int32_t MbQp(int32_t mb, int32_t slice_bits) override {
    const int32_t slice = slice_at_mb[mb];
    const int32_t qp = fixed_mbs
                           ? RcMbInitFixedQp(&rc, mb)
                           : RcMbInitGom(&rc, &slices[slice], mb, slice_bits);
    traces[slice].qps.push_back(qp);
    return qp;
  }
  void MbCoded(int32_t mb, int32_t slice_bits, int32_t qp) override {
    const int32_t slice = slice_at_mb[mb];
    SRcSliceState* s = &slices[slice];
    if (fixed_mbs) {
      s->iLastMbQp = qp;
      return;
    }
    SliceTrace& t = traces[slice];
    t.bits.push_back(slice_bits - s->iMbStartBits);
    t.coded_qps.push_back(qp);
    RcMbUpdateGom(&rc, s, slice_bits, qp);
    // mb_qp_delta is coded against the QP the macroblock ended with.
    s->iLastMbQp = qp;
  }
};

namespace {

RcEncoderState* RcdState(EncoderContext* ctx) {
  return ctx ? static_cast<RcEncoderState*>(ctx->pRateControl) : nullptr;
}

// Bytes kept free behind a filler unit: the other units of the frame and
// their start codes must still fit.
constexpr int32_t kRcdPaddingMargin = 64;

// Method 8 on the picture into the analysis record; rate control reads it
// through st->aq (null when adaptive quantisation is off or cannot run).
SRcAqState* RcdAnalyzeAq(EncoderContext* ctx,
                         RcEncoderState* st,
                         const RcPictureSetup& setup,
                         int32_t mbs) {
  SVaaFrameInfo* vaa = ctx->pVaa;
  st->aq_trace = RcAqTrace{};
  SAdaptiveQuantAnalysis a{};
  if (!setup.aq_cur || !RcAqSettings(ctx, mbs, &a))
    return nullptr;
  // Measured while the source was read, with these very settings: only
  // the means are left.
  const SAdaptiveQuantAnalysis* m = setup.aq_measured;
  const bool measured =
      setup.aq_energies && m && m->fStrength == a.fStrength &&
      m->iTuning == a.iTuning && m->bMbTree == a.bMbTree &&
      m->pDeltaQp == a.pDeltaQp &&
      m->pMotionTextureIndexToDeltaQp == a.pMotionTextureIndexToDeltaQp &&
      m->pMbtreeQp == a.pMbtreeQp && m->iMbCount == a.iMbCount;
  if (measured
          ? AdaptiveQuantFinish(setup.aq_cur, &a, setup.aq_energies) != kVpOk
          : AdaptiveQuantI420(setup.aq_cur, setup.aq_prev, &a, setup.pool) !=
                kVpOk)
    return nullptr;
  st->aq.pDeltaQp = vaa->pDeltaQp;
  st->aq.pMbtreeQp = a.pMbtreeQp;
  st->aq.pMotionTextureIndexToDeltaQp = a.pMotionTextureIndexToDeltaQp;
  st->aq.iMbCount = mbs;
  st->aq.fAverDeltaQp = a.fAverDeltaQp;
  st->aq.fAverMbtreeOffset = a.fAverMbtreeOffset;
  vaa->fAverDeltaQp = a.fAverDeltaQp;
  vaa->fAverMbtreeOffset = a.fAverMbtreeOffset;
  try {
    RcAqTrace& t = st->aq_trace;
    t.aver_delta = a.fAverDeltaQp;
    t.aver_mbtree = a.fAverMbtreeOffset;
    t.delta.assign(a.pDeltaQp, a.pDeltaQp + mbs);
    if (a.pMotionTextureIndexToDeltaQp)
      t.motion_texture.assign(a.pMotionTextureIndexToDeltaQp,
                              a.pMotionTextureIndexToDeltaQp + mbs);
    if (a.pMbtreeQp)
      t.mbtree.assign(a.pMbtreeQp, a.pMbtreeQp + mbs);
  } catch (const std::bad_alloc&) {
    st->aq_trace = RcAqTrace{};
  }
  return &st->aq;
}

}  // namespace

bool RcAqSettings(EncoderContext* ctx, int32_t mbs, SAdaptiveQuantAnalysis* a) {
  const SWelsSvcCodingParam* p = ctx ? ctx->pSvcParam : nullptr;
  SVaaFrameInfo* vaa = ctx ? ctx->pVaa : nullptr;
  RcEncoderState* st = RcdState(ctx);
  if (!p || !st || !p->bEnableAdaptiveQuant || !vaa || !vaa->pDeltaQp ||
      !vaa->pMotionTextureIndexToDeltaQp || mbs > vaa->iMbCount)
    return false;
  *a = SAdaptiveQuantAnalysis{};
  a->fStrength = p->iUsageType == SCREEN_CONTENT_REAL_TIME ? kAqScreenStrength
                                                           : p->fAqStrength;
  a->iTuning = p->iAqTuning;
  a->bMbTree = p->iMbTree != 0 && vaa->pMbtreeQp;
  a->pDeltaQp = vaa->pDeltaQp;
  // Only macroblocks at the picture QP (no groups' budgets) read the
  // motion-texture deltas; with groups they are not measured.
  const bool motion = !st->rc.sFuncs.bGomMacroblocks;
  a->pMotionTextureIndexToDeltaQp =
      motion ? vaa->pMotionTextureIndexToDeltaQp : nullptr;
  a->pMbtreeQp = a->bMbTree ? vaa->pMbtreeQp : nullptr;
  a->iMbCount = mbs;
  return true;
}

int32_t RcInitForEncoder(EncoderContext* ctx) {
  RcUninitForEncoder(ctx);
  auto* st = new (std::nothrow) RcEncoderState;
  if (!st)
    return 1;
  st->rc.pSvcParam = ctx->pSvcParam;
  st->rc.pMemAlign = ctx->pMemAlign;
  st->rc.pLog = &ctx->sLogCtx;
  st->rc.bSimulcastAVC = ctx->pSvcParam->bSimulcastAVC;
  st->rc.iGlobalQp = ctx->iGlobalQp;
  st->rc.bDeliveryFlag = true;
  if (RcInitModule(&st->rc, ctx->pSvcParam->iRCMode) != 0) {
    delete st;
    return 1;
  }
  ctx->pRateControl = st;
  return 0;
}

void RcUninitForEncoder(EncoderContext* ctx) {
  RcEncoderState* st = RcdState(ctx);
  if (!st)
    return;
  RcFreeModule(&st->rc);
  delete st;
  ctx->pRateControl = nullptr;
}

bool RcFrameSkipped(EncoderContext* ctx,
                    int64_t timestamp_ms,
                    bool idr,
                    int32_t did) {
  RcEncoderState* st = RcdState(ctx);
  if (!st)
    return false;
  RcContext* rc = &st->rc;
  rc->iDid = did;
  rc->iFrameLayers[0] = did;
  if (rc->sFuncs.pfRcMaxBitrateWindowUpdate)
    rc->sFuncs.pfRcMaxBitrateWindowUpdate(rc, 1, timestamp_ms);
  if (idr || !RcJudgeFrameSkip(rc, timestamp_ms, 1, did))
    return false;
  if (rc->sFuncs.pfRcSkippedFrameUpdate)
    rc->sFuncs.pfRcSkippedFrameUpdate(rc, did);
  WelsLog(&ctx->sLogCtx, WELS_LOG_DEBUG,
          "[Rc] Frame timestamp = %lld, iDid = %d,skip one frame due to "
          "target_br, continual skipped %d frames",
          static_cast<long long>(timestamp_ms), did,
          rc->pWelsSvcRc[did].iContinualSkipFrames);
  return true;
}

MbQpSource* RcPictureBegin(EncoderContext* ctx,
                           const RcPictureSetup& setup,
                           int64_t timestamp_ms,
                           int32_t* qp) {
  RcEncoderState* st = RcdState(ctx);
  if (!st || !setup.slice_of_mb || setup.slice_of_mb->empty())
    return nullptr;
  RcContext* rc = &st->rc;
  const std::vector<int16_t>& map = *setup.slice_of_mb;
  const int32_t mbs = static_cast<int32_t>(map.size());
  try {
    st->slice_at_mb.resize(map.size());
    st->slices.clear();
    for (int32_t mb = 0; mb < mbs; ++mb) {
      if (mb == 0 || map[mb] != map[mb - 1]) {
        SRcSliceState s{};
        s.iFirstMb = mb;
        st->slices.push_back(s);
      }
      ++st->slices.back().iMbCount;
      st->slice_at_mb[mb] = static_cast<int32_t>(st->slices.size()) - 1;
    }
    // Kept, not shrunk: the vectors keep their room from picture to picture.
    if (st->traces.size() < st->slices.size())
      st->traces.resize(st->slices.size());
    for (size_t i = 0; i < st->traces.size(); ++i) {
      RcEncoderState::SliceTrace& t = st->traces[i];
      t.qps.clear();
      t.bits.clear();
      t.coded_qps.clear();
      if (i < st->slices.size()) {
        const size_t n = static_cast<size_t>(st->slices[i].iMbCount);
        t.qps.reserve(n);
        t.bits.reserve(n);
        t.coded_qps.reserve(n);
      }
    }
  } catch (const std::bad_alloc&) {
    return nullptr;  // the picture goes out at the configured QP
  }
  rc->iDid = setup.did;
  rc->iSliceType = setup.idr ? kRcSliceTypeI : kRcSliceTypeP;
  rc->iTid = setup.tid;
  if (setup.has_complexity)
    rc->iFrameComplexity = setup.complexity;
  rc->eSceneChangeIdc = setup.scene_change_idc;
  rc->pSlices = st->slices.data();
  rc->iSliceCount = static_cast<int32_t>(st->slices.size());
  rc->pAq = RcdAnalyzeAq(ctx, st, setup, mbs);
  if (rc->sFuncs.pfRcPictureInit)
    rc->sFuncs.pfRcPictureInit(rc, timestamp_ms);
  *qp = std::clamp(rc->iGlobalQp, 0, 51);
  st->fixed_mbs = !rc->sFuncs.bGomMacroblocks && !setup.idr && RcAqOn(rc);
  if (st->fixed_mbs) {
    for (SRcSliceState& s : st->slices)
      s.iLastMbQp = rc->iGlobalQp;
    return st;
  }
  if (!rc->sFuncs.bGomMacroblocks)
    return nullptr;
  for (SRcSliceState& s : st->slices) {
    RcInitSliceBudget(&s, rc->pWelsSvcRc[rc->iDid].iMbBitsX100);
    s.iLastMbQp = rc->iGlobalQp;
  }
  return st;
}

int32_t RcPictureEnd(EncoderContext* ctx,
                     const IntraPictureCoder* coder,
                     int32_t coded_bytes,
                     int64_t timestamp_ms) {
  RcEncoderState* st = RcdState(ctx);
  if (!st)
    return 0;
  RcContext* rc = &st->rc;
  if (coder) {
    // Motion classes of the coded macroblocks, as the statistics read them.
    for (SRcSliceState& s : st->slices) {
      for (int32_t mb = s.iFirstMb; mb < s.iFirstMb + s.iMbCount; ++mb) {
        const MbKind k = coder->Kind(mb);
        RcCountMbClass(&s, k != kMbIntra,
                       k == kMbSkip || coder->Partition(mb) == 0,
                       coder->MvX(mb), coder->MvY(mb));
      }
    }
  }
  if (!rc->sFuncs.pfRcPictureUpdate)
    return 0;
  rc->sFuncs.pfRcPictureUpdate(rc, coded_bytes);
  RcTraceLayerFrame(rc, timestamp_ms, coded_bytes);
  SRcLayerState* layer = &rc->pWelsSvcRc[rc->iDid];
  const int32_t padding =
      ctx->pSvcParam->iPaddingFlag ? layer->iPaddingSize : 0;
  layer->iPaddingSize = 0;
  return std::max(padding, 0);
}

int32_t RcPaddingWritable(EncoderContext* ctx, int32_t request, int32_t room) {
  const int32_t n =
      std::clamp(std::min(request, room - kRcdPaddingMargin), 0, request);
  RcEncoderState* st = RcdState(ctx);
  if (st && n < request) {
    SRcLayerState* layer = &st->rc.pWelsSvcRc[st->rc.iDid];
    const int64_t owed = static_cast<int64_t>(layer->iPaddingFullness) -
                         static_cast<int64_t>(request - n) * 8;
    layer->iPaddingFullness =
        static_cast<int32_t>(std::max<int64_t>(owed, INT32_MIN));
  }
  return n;
}

void RcOnModeChange(EncoderContext* ctx) {
  if (RcEncoderState* st = RcdState(ctx))
    RcInstallModeFunctions(&st->rc, ctx->pSvcParam->iRCMode);
}

void RcOnTemporalTablesChange(EncoderContext* ctx) {
  RcEncoderState* st = RcdState(ctx);
  if (!st)
    return;
  const SWelsSvcCodingParam* p = ctx->pSvcParam;
  const int32_t keep = st->rc.iDid;
  for (int32_t d = 0; d < std::clamp(p->iSpatialLayerNum, 0, 4); ++d) {
    SRcLayerState& l = st->rc.pWelsSvcRc[d];
    if (!l.pTemporalOverRc)
      continue;
    l.iMinQp = p->iMinQp;
    l.iMaxQp = p->iMaxQp;
    st->rc.iDid = d;
    RcSetTemporalWeights(&st->rc);
  }
  st->rc.iDid = keep;
}

void RcOnForcedIdr(EncoderContext* ctx) {
  if (RcEncoderState* st = RcdState(ctx))
    st->rc.bMaxBrWindowOn = false;
}

// As many temporal records as rate control allocates for the layer.
static int32_t RcdTemporalCount(const SWelsSvcCodingParam* p, int32_t did) {
  return std::clamp<int32_t>(p->sLayerStates[did].iHighestTemporalId, 0, 3) + 1;
}

void RcSaveLearntState(const EncoderContext* ctx, RcLearntState* out) {
  *out = RcLearntState{};
  const RcEncoderState* st =
      ctx ? static_cast<const RcEncoderState*>(ctx->pRateControl) : nullptr;
  if (!st)
    return;
  const int32_t layers = std::clamp(ctx->pSvcParam->iSpatialLayerNum, 0, 4);
  for (int32_t d = 0; d < layers; ++d) {
    const SRcLayerState& l = st->rc.pWelsSvcRc[d];
    RcLearntState::Layer& o = out->layers[d];
    o.idr_count = l.iIdrCount;
    o.intra_cmplx = l.iIntraCmplx;
    o.intra_mbs = l.iIntraMbCount;
    o.intra_cmplx_mean = l.iIntraCmplxMean;
    o.last_qp = l.iLastFrameQp;
    o.avg_qp = l.iAvgFrameQp;
    o.mbs = l.iMbsPerFrame;
    if (l.pTemporalOverRc) {
      const int32_t n = RcdTemporalCount(ctx->pSvcParam, d);
      o.temporal.assign(l.pTemporalOverRc, l.pTemporalOverRc + n);
    }
  }
}

void RcRestoreLearntState(EncoderContext* ctx, const RcLearntState& in) {
  RcEncoderState* st = RcdState(ctx);
  if (!st)
    return;
  const int32_t layers = std::clamp(ctx->pSvcParam->iSpatialLayerNum, 0, 4);
  for (int32_t d = 0; d < layers; ++d) {
    SRcLayerState& l = st->rc.pWelsSvcRc[d];
    const RcLearntState::Layer& o = in.layers[d];
    if (!l.pTemporalOverRc || o.temporal.empty())
      continue;
    l.iIdrCount = o.idr_count;
    // The IDR's QP step scales the intra model by the macroblock counts
    // itself; the complexity means are scaled here.
    const int64_t now = l.iMbsPerFrame, was = o.mbs > 0 ? o.mbs : now;
    const auto scaled = [&](int64_t v) { return now > 0 ? v * now / was : v; };
    l.iIntraCmplx = o.intra_cmplx;
    l.iIntraMbCount = o.intra_mbs;
    l.iIntraCmplxMean = scaled(o.intra_cmplx_mean);
    l.iLastFrameQp = o.last_qp;
    l.iAvgFrameQp = o.avg_qp;
    const int32_t n =
        std::min<int32_t>(RcdTemporalCount(ctx->pSvcParam, d),
                          static_cast<int32_t>(o.temporal.size()));
    std::copy_n(o.temporal.begin(), n, l.pTemporalOverRc);
    for (int32_t t = 0; t < n; ++t) {
      l.pTemporalOverRc[t].iLinearCmplx =
          scaled(l.pTemporalOverRc[t].iLinearCmplx);
      l.pTemporalOverRc[t].iFrameCmplxMean =
          scaled(l.pTemporalOverRc[t].iFrameCmplxMean);
    }
  }
}

int32_t RcLastAverageQp(const EncoderContext* ctx, int32_t did) {
  const RcEncoderState* st =
      ctx ? static_cast<const RcEncoderState*>(ctx->pRateControl) : nullptr;
  if (!st || did < 0 || did >= kMaxSpatialLayerNum)
    return 0;
  return st->rc.pWelsSvcRc[did].iAvgFrameQp;
}

void RcLayerMotionPercents(const EncoderContext* ctx,
                           int32_t did,
                           int32_t out[4]) {
  const RcEncoderState* st =
      ctx ? static_cast<const RcEncoderState*>(ctx->pRateControl) : nullptr;
  if (!st || did < 0 || did >= kMaxSpatialLayerNum) {
    out[0] = out[1] = out[2] = out[3] = 0;
    return;
  }
  const SRcLayerState& rc = st->rc.pWelsSvcRc[did];
  out[0] = rc.iZeroMvPct;
  out[1] = rc.iLargeMvPct;
  out[2] = rc.iTwoAxisMvPct;
  out[3] = rc.iOtherMbPct;
}

int32_t RcMbsPerGom(const EncoderContext* ctx, int32_t did) {
  const RcEncoderState* st =
      ctx ? static_cast<const RcEncoderState*>(ctx->pRateControl) : nullptr;
  if (!st || did < 0 || did >= kMaxSpatialLayerNum)
    return 0;
  return st->rc.pWelsSvcRc[did].iMbsPerGom;
}

int32_t RcLayerTargetBits(const EncoderContext* ctx, int32_t did) {
  const RcEncoderState* st =
      ctx ? static_cast<const RcEncoderState*>(ctx->pRateControl) : nullptr;
  if (!st || did < 0 || did >= kMaxSpatialLayerNum)
    return 0;
  return st->rc.pWelsSvcRc[did].iTargetBits;
}

void RcRestartLayerVGop(EncoderContext* ctx, int32_t did) {
  RcEncoderState* st = RcdState(ctx);
  if (!st || did < 0 || did >= kMaxSpatialLayerNum)
    return;
  st->rc.iDid = did;
  RcRestartVGopTarget(&st->rc);
}

bool RcAnalyzeComplexity(EncoderContext* ctx,
                         bool idr,
                         const SPixMap* cur,
                         const SPixMap* ref,
                         int64_t* complexity,
                         WelsCommon::CWelsThreadPool* pool,
                         const int32_t* sad8x8) {
  RcEncoderState* st = RcdState(ctx);
  if (!st)
    return false;
  const int32_t mode = RcComplexityMode(ctx->pSvcParam->iRCMode, idr);
  if (mode == kComplexityNone)
    return false;
  const SRcLayerState& layer = st->rc.pWelsSvcRc[0];
  const int32_t groups = std::max(layer.iGomCount, 1);
  try {
    st->gom_complexity.resize(static_cast<size_t>(groups));
  } catch (const std::bad_alloc&) {
    return false;
  }
  SComplexityAnalysis a{};
  a.iMode = mode;
  a.iMbsPerGom = std::max(layer.iMbsPerGom, 1);
  a.pGomComplexity = st->gom_complexity.data();
  a.iGomCount = groups;
  a.pSad8x8 = sad8x8;
  if (ComplexityAnalysisI420(cur, ref, &a, pool) != kVpOk)
    return false;
  *complexity = a.iFrameComplexity;
  return true;
}

void RcMbTraceForTesting(EncoderContext* ctx,
                         std::vector<int32_t>* qps,
                         std::vector<int32_t>* bits,
                         std::vector<int32_t>* coded_qps) {
  RcEncoderState* st = RcdState(ctx);
  qps->clear();
  bits->clear();
  if (coded_qps)
    coded_qps->clear();
  if (!st)
    return;
  for (const RcEncoderState::SliceTrace& t : st->traces) {
    qps->insert(qps->end(), t.qps.begin(), t.qps.end());
    bits->insert(bits->end(), t.bits.begin(), t.bits.end());
    if (coded_qps)
      coded_qps->insert(coded_qps->end(), t.coded_qps.begin(),
                        t.coded_qps.end());
  }
}

void RcAqTraceForTesting(EncoderContext* ctx, RcAqTrace* out) {
  RcEncoderState* st = RcdState(ctx);
  *out = st ? st->aq_trace : RcAqTrace{};
}

RcContext* RateControlForTesting(EncoderContext* ctx) {
  RcEncoderState* st = RcdState(ctx);
  return st ? &st->rc : nullptr;
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc
