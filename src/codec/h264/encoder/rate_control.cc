/*
 * Decides how many bits a picture, a slice and a group of macroblocks may take, turns that into a
 * QP and learns from what was spent. RcInitModule installs the callbacks of the chosen mode and
 * allocates the per-layer records, so it comes first. RcJudgeFrameSkip can drop a frame; otherwise
 * picture init sets target and QP, RcMbInitGom and RcMbUpdateGom bracket each macroblock, and
 * picture update feeds the result back. What lasts between pictures is in pWelsSvcRc, per layer
 * and temporal id: the bits left in the virtual GOP, the buffer fullness and the complexity
 * models.
 */
#include "codec/h264/encoder/rate_control.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "codec/h264/encoder/memory_align.h"
#include "codec/h264/encoder/wels_log.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

namespace {

// Passed both when the block is allocated and when it is freed, so the two calls name it alike.
constexpr char kTemporalTag[] = "pWelsSvcRc->pTemporalOverRc";

// Weights of the frames of one GOP by [weight index][stages][temporal id];
// each row adds up to 2000 over one GOP.
constexpr int32_t kWeights[2][4][4] = {
    {{2000, 0, 0, 0},
     {1200, 800, 0, 0},
     {800, 600, 300, 0},
     {500, 300, 250, 175}},
    {{2000, 0, 0, 0},
     {1600, 400, 0, 0},
     {1200, 400, 200, 0},
     {500, 300, 250, 175}},
};
// Laid out like kWeights and chosen by bSecondWeightTable for usage types 0 and 1. The rows keep
// the same sum: 1120 + 400 + 2 * 240 = 2000 for two stages.
constexpr int32_t kWeightsAlt[2][4][4] = {
    {{2000, 0, 0, 0},
     {1600, 400, 0, 0},
     {1120, 400, 240, 0},
     {550, 300, 245, 165}},
    {{2000, 0, 0, 0},
     {1200, 800, 0, 0},
     {1200, 400, 200, 0},
     {500, 300, 250, 175}},
};

// First I frames by picture-area class and bits-per-pixel level.
constexpr float kBppThresholds[4][3] = {
    {0.5f, 0.75f, 1.0f},
    {0.2f, 0.3f, 0.4f},
    {0.05f, 0.09f, 0.13f},
    {0.03f, 0.06f, 0.1f},
};
// Rows go by area class, columns by bits-per-pixel level. More bits per pixel give a lower QP, and
// a larger picture starts higher at the same level.
constexpr int32_t kFirstIdrQp[4][4] = {{28, 26, 24, 22},
                                       {30, 28, 26, 24},
                                       {32, 30, 28, 26},
                                       {34, 32, 30, 28}};
constexpr int32_t kIdrQpUpper[4] = {37, 36, 35, 34};
constexpr int32_t kIdrQpLower[4] = {25, 24, 23, 22};

int64_t Clip(int64_t x, int64_t lo, int64_t hi) {
  // The low bound first: with crossed bounds the low one wins.
  if (x < lo)
    return lo;
  if (x > hi)
    return hi;
  return x;
}

// Rounds halves up when a is not negative: 7 / 2 gives 4. Division truncates towards zero, so a
// negative a can come out one too high, as -8 / 4 gives -1. b must not be 0; callers test for that
// first.
int64_t RoundDiv(int64_t a, int64_t b) {
  return (a + b / 2) / b;
}

// Budgets are computed in 64 bits and stored in 32-bit fields. An extreme bitrate then sticks at
// the limit instead of changing sign.
int32_t Sat32(int64_t v) {
  return static_cast<int32_t>(Clip(v, std::numeric_limits<int32_t>::min(),
                                   std::numeric_limits<int32_t>::max()));
}

// Float to int the way a cast truncates, but never out of range (a cast
// of an out-of-range value is undefined).
int64_t TruncSat(double v) {
  // Only NaN differs from itself. The limits below sit just inside the 64-bit range, which ends
  // near 9.223e18, so whatever reaches the cast fits.
  if (!(v == v))
    return 0;
  if (v >= 9.2e18)
    return std::numeric_limits<int64_t>::max();
  if (v <= -9.2e18)
    return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// The record of the layer being coded, so iDid has to be set beforehand. Functions that take a did
// index the array themselves, as they may run for a layer other than the current one.
SRcLayerState* Layer(RcContext* ctx) {
  return &ctx->pWelsSvcRc[ctx->iDid];
}

// Indexes weight tables with four rows and serves as a shift, so a value outside 0 to 3 must not
// get through. A GOP is then 1, 2, 4 or 8 frames.
int32_t Stages(const SWelsSvcCodingParam* p, int32_t did) {
  return static_cast<int32_t>(
      Clip(p->sLayerStates[did].iDecompositionStages, 0, 3));
}

// RcInitLayers allocates one temporal record more than this value, and the loops over the records
// run up to it. If a layer's highest id rises, the layers have to be initialised again first.
int32_t HighestTid(const SWelsSvcCodingParam* p, int32_t did) {
  return static_cast<int32_t>(
      Clip(p->sLayerStates[did].iHighestTemporalId, 0, 3));
}

// An output rate that is not above 0 is unknown: the frame is then taken
// as a second long, so a budget never divides by zero.
double KnownFps(float f) {
  return f > 0.0f ? static_cast<double>(f) : 1.0;
}

// The layer's configured rate for timestamp mode, falling back to its
// output rate, the encoder's maximum rate and then 1 fps.
double TimestampFps(const SWelsSvcCodingParam* p, int32_t did) {
  if (p->sSpatialLayers[did].fFrameRate > 0.0f)
    return p->sSpatialLayers[did].fFrameRate;
  if (p->sLayerStates[did].fOutputFrameRate > 0.0f)
    return p->sLayerStates[did].fOutputFrameRate;
  if (p->fMaxFrameRate > 0.0f)
    return p->fMaxFrameRate;
  return 1.0;
}

// The picture's temporal id, kept within the layer's records.
int32_t Tid(const RcContext* ctx) {
  return static_cast<int32_t>(
      Clip(ctx->iTid, 0, HighestTid(ctx->pSvcParam, ctx->iDid)));
}

// Single-precision clip testing the low bound first, as the decisions
// with adaptive quantisation are taken in float.
float AqClipF(float x, float lo, float hi) {
  if (x < lo)
    return lo;
  if (x > hi)
    return hi;
  return x;
}

// The integer part of (qp x 100 - off x 100 + 50) / 100 in single
// precision: the picture QP moved by an average offset, rounded.
int32_t AqShiftQp(int32_t qp, float off) {
  // QP 30 with an average offset of 1.4 gives (3000 - 140 + 50) / 100 = 29.1, so 29. A negative
  // average raises the QP: -2.6 gives 33.
  const float v =
      (static_cast<float>(qp) * 100.0f - off * 100.0f + 50.0f) / 100.0f;
  return static_cast<int32_t>(v);
}

void AqClearMap(float* map, int32_t count, int32_t cap) {
  if (map && count > 0)
    std::fill(map, map + std::min(count, cap), 0.0f);
}

// Needs iFrameBits and iGopsPerVGop to be up to date, so it follows RcSetTemporalWeights and
// RcApplyBitrateAndFps. The GOP index is left at 0; the caller counts the GOP that is starting.
void RestartVGop(SRcLayerState* rc) {
  rc->iBitsLeft = Sat32(static_cast<int64_t>(rc->iFrameBits) * kRcVGopSize);
  rc->iWeightsLeft = rc->iGopsPerVGop * kRcWeightUnitsPerGop;
  rc->iFrameIdxInVGop = 0;
  rc->iGopIdxInVGop = 0;
}

// Complexity ratio of a frame against a smoothed mean, in percent.
int64_t ComplexityRatio(int64_t complexity, int64_t mean) {
  // A frame half as complex again as the mean gives 150 and is held to 120, so one odd frame moves
  // the QP only a little. With no mean yet, the complexity itself times 100 is clipped, which
  // gives 120 for anything above 1.
  const int64_t r =
      mean == 0 ? complexity * 100 : RoundDiv(complexity * 100, mean);
  return Clip(r, 80, 120);
}

// The model is step times bits, so dividing by the bits wanted gives the step. A model of 2000000
// at ratio 110 with 8000 bits wanted gives 220000000 / 800000 = 275. A target of 0 skips the
// division and yields a huge step, which becomes a high QP.
int32_t StepFromModel(int64_t model_x_ratio, int32_t target_bits) {
  if (target_bits == 0)
    return Sat32(model_x_ratio);
  return Sat32(
      RoundDiv(model_x_ratio, static_cast<int64_t>(target_bits) * 100));
}

// The QP at which a first intra picture of `deviation` (the sum over its
// macroblocks of each sample's distance from their mean) codes in about
// `bits`: around a tenth of a bit per unit of deviation at QP 24, halved by
// every 12 QP up. 51 when either is unknown.
int32_t FirstIntraQpForBits(int64_t deviation, int64_t bits) {
  if (deviation <= 0 || bits <= 0)
    return 51;
  // A deviation of 1000000 against 50000 bits is twice the tenth of a bit allowed at QP 24, so one
  // doubling adds 12 and the result is 36.
  const double qp =
      24.0 + 12.0 * std::log2(0.1 * static_cast<double>(deviation) /
                              static_cast<double>(bits));
  return static_cast<int32_t>(Clip(std::lround(qp), 0, 51));
}

}  // namespace

// Steps are scaled by 100 and double every 6 QP: QP 4 gives 100, QP 10 gives 200, QP 28 gives
// 1600. The table is filled on the first call and is static, so the pointer kept to it stays
// valid. A QP outside 0 to 51 uses the nearest end.
int32_t RcQpToQStep(int32_t qp) {
  static const auto* table = [] {
    static int32_t t[52];
    for (int q = 0; q < 52; ++q)
      t[q] =
          static_cast<int32_t>(std::lround(100.0 * std::exp2((q - 4) / 6.0)));
    return t;
  }();
  return table[Clip(qp, 0, 51)];
}

// The inverse of RcQpToQStep, rounded: 200 gives 6 + 4 + 0.5, cut to 10. Steps below 64 end early,
// which also keeps 0 and negative values away from the logarithm. The result has no upper limit
// here, so callers clip it.
int32_t RcQStepToQp(int64_t qstep) {
  if (qstep < 64)
    return 0;
  const float ratio = static_cast<float>(qstep) / 100.0f;
  return Sat32(TruncSat(
      6.0 * std::log(static_cast<double>(ratio)) / std::log(2.0) + 4.0 + 0.5));
}

// Clearing the pointers makes a second call harmless. RcInitLayers relies on that when it starts
// over and when it backs out of a failed allocation.
void RcFreeModule(RcContext* ctx) {
  for (auto& rc : ctx->pWelsSvcRc) {
    if (rc.pTemporalOverRc != nullptr)
      ctx->pMemAlign->WelsFree(rc.pTemporalOverRc, kTemporalTag);
    rc.pTemporalOverRc = nullptr;
  }
}

int32_t RcInitLayers(RcContext* ctx) {
  SWelsSvcCodingParam* p = ctx->pSvcParam;
  RcFreeModule(ctx);
  const int32_t v = static_cast<int32_t>(Clip(p->iBitsVaryPercentage, 0, 100));
  for (int32_t i = 0; i < p->iSpatialLayerNum && i < kMaxSpatialLayerNum; ++i) {
    SRcLayerState* rc = &ctx->pWelsSvcRc[i];
    const SSpatialLayerConfig& cfg = p->sSpatialLayers[i];
    const int32_t w = cfg.iVideoWidth;
    // The shifts drop a partial macroblock at the right or bottom edge, so 642 x 482 counts as 40
    // * 30.
    rc->iMbsPerFrame = (w >> 4) * (cfg.iVideoHeight >> 4);
    rc->iRcVaryPercentage = rc->iVaryRatio = v;
    rc->iBufferFullnessSkip = 0;
    rc->iLastTimestamp = 0;
    rc->iContinualSkipFrames = 0;
    rc->iSkipBufferRatio = 50;

    // Rows per group of macroblocks: more rows on wide pictures, and with
    // the wide-rows preset a middle band of widths that gets the most.
    const bool wide_rows =
        p->bWideGomRows && cfg.sSliceArgument.uiSliceNum == 1;
    int32_t rows_v0;
    int32_t rows_v100;
    if (!wide_rows) {
      rc->iSkipQp = w < 496 ? 24 : 31;
      rows_v0 = w < 496 ? 1 : 2;
      rows_v100 = w < 496 ? 2 : 4;
    } else if (w < 496) {
      rc->iSkipQp = 24;
      rows_v0 = 3;
      rows_v100 = 2;
    } else if (w < 976) {
      rc->iSkipQp = 31;
      rows_v0 = 4;
      rows_v100 = 4;
    } else {
      rc->iSkipQp = 31;
      rows_v0 = 2;
      rows_v100 = 4;
    }
    // Moves in a straight line from the 0 percent to the 100 percent value, in whole rows. Width
    // 1280 without the preset at 50 percent gives 2 + 2 * 50 / 100 = 3 rows, so 240 macroblocks
    // per group and 15 groups at a height of 720.
    const int32_t rows = rows_v0 + (rows_v100 - rows_v0) * v / 100;
    rc->iMbsPerGom = (w >> 4) * rows;
    // The group size is a divisor in RcMbInitGom and RcDecideGomTargetBits, so it may not be 0,
    // even for a layer narrower than 16.
    if (rc->iMbsPerGom <= 0)
      rc->iMbsPerGom = 1;
    rc->iMinQp = p->iMinQp;
    rc->iMaxQp = p->iMaxQp;
    // Integer division makes these move in steps: up is 5 below 50 percent, 4 below 100 and 3 at
    // 100, while down stays 3 until 100 percent makes it 2.
    rc->iDeltaQpUp = 5 - v / 50;
    rc->iDeltaQpDown = 3 - v / 100;
    rc->iGomCount = (rc->iMbsPerFrame + rc->iMbsPerGom - 1) / rc->iMbsPerGom;

    // Zeroed, so nothing reads an unset model before the first reset; a
    // layer without its block cannot be rate controlled, so that fails
    // initialisation.
    const size_t count = static_cast<size_t>(HighestTid(p, i)) + 1;
    rc->pTemporalOverRc =
        static_cast<SRcTemporalState*>(ctx->pMemAlign->WelsMallocz(
            count * sizeof(SRcTemporalState), kTemporalTag));
    if (rc->pTemporalOverRc == nullptr) {
      RcFreeModule(ctx);
      return ENC_RESULT_MEMORY;
    }
    // With these slice modes the whole picture is one group. For macroblock indexes below
    // iMbsPerFrame only 0 starts a group, so the QP is not adjusted on the way through the
    // picture.
    if (cfg.sSliceArgument.uiSliceMode == SM_RASTER_SLICE ||
        cfg.sSliceArgument.uiSliceMode == SM_SIZELIMITED_SLICE)
      rc->iMbsPerGom = rc->iMbsPerFrame > 0 ? rc->iMbsPerFrame : 1;
  }
  return ENC_RESULT_OK;
}

void RcSetTemporalWeights(RcContext* ctx) {
  const SWelsSvcCodingParam* p = ctx->pSvcParam;
  SRcLayerState* rc = Layer(ctx);
  const int32_t s = Stages(p, ctx->iDid);
  const int32_t h = HighestTid(p, ctx->iDid);
  const int32_t idx = static_cast<int32_t>(Clip(p->iTLWIdx, 0, 1));
  for (int32_t n = 0; n <= h; ++n) {
    SRcTemporalState* t = &rc->pTemporalOverRc[n];
    t->iWeightAlt = kWeightsAlt[idx][s][n];
    t->iWeight = kWeights[idx][s][n];
    // Each temporal id shifts the range by 2, as higher layers are referenced less and can be
    // coarser: 20 to 40 becomes 24 to 44 at id 2. The upper end is never put below the lower one.
    t->iTlMinQp = static_cast<int32_t>(Clip(rc->iMinQp + 2 * n, 0, 51));
    t->iTlMaxQp =
        static_cast<int32_t>(Clip(rc->iMaxQp + 2 * n, t->iTlMinQp, 51));
  }
  const int32_t gop = 1 << s;
  for (int32_t k = 0; k < kRcVGopSize; k += gop) {
    rc->iTlOfFrame[k] = 0;
    // Stage i fills the middles of the gaps the stages before it left. With two stages, position 2
    // gets id 1 and positions 1 and 3 get id 2, so the pattern is 0 2 1 2, repeated over the
    // virtual GOP.
    for (int32_t i = 1; i <= s; ++i) {
      const int32_t step = 1 << (s - i);
      for (int32_t j = k + step; j < k + gop; j += 2 * step)
        rc->iTlOfFrame[j] = static_cast<int8_t>(i);
    }
  }
  rc->iRcGopSize = gop;
  rc->iGopsPerVGop = kRcVGopSize >> s;
}

void RcApplyBitrateAndFps(RcContext* ctx) {
  const SWelsSvcCodingParam* p = ctx->pSvcParam;
  SRcLayerState* rc = Layer(ctx);
  const SSpatialLayerConfig& cfg = p->sSpatialLayers[ctx->iDid];
  const float f = p->sLayerStates[ctx->iDid].fOutputFrameRate;
  const double fps = KnownFps(f);
  const int64_t bitrate = cfg.iSpatialBitrate;
  const int64_t max_bitrate = cfg.iMaxSpatialBitrate;
  const int32_t s = Stages(p, ctx->iDid);
  const int32_t h = HighestTid(p, ctx->iDid);

  // The bitrate divided by the frame rate, rounded: 600000 at 30 fps gives 20000 bits a frame.
  // With an unknown rate one frame gets a whole second's bits.
  const int32_t b =
      f > 0.0f ? Sat32(TruncSat((bitrate + 0.5 * fps) / fps)) : Sat32(bitrate);
  rc->iLayerBitrate = bitrate;
  rc->dLayerFps = f;

  const int64_t gop_bits = static_cast<int64_t>(b) << s;
  for (int32_t n = 0; n <= h; ++n) {
    SRcTemporalState* t = &rc->pTemporalOverRc[n];
    const int64_t x = t->iWeight * gop_bits;
    // The divisor is 2000 weight units times 100 percent. At 20000 bits a frame, two stages and
    // weight 800 the share is 32000 bits; a vary ratio of 0 allows 50 to 150 percent of it, 16000
    // to 48000. At ratio 100 the lower bound becomes the full share.
    t->iMinBits =
        Sat32((x * (100 - (100 - rc->iVaryRatio) / 2) + 100000) / 200000);
    t->iMaxBits = Sat32((x * 150 + 100000) / 200000);
  }
  rc->iBufferSizeSkip = Sat32(RoundDiv(bitrate * rc->iSkipBufferRatio, 100));
  rc->iPaddingBufferSize = Sat32(RoundDiv(bitrate * 50, 100));

  const int32_t old = rc->iFrameBits;
  // What is left of the running budget is converted to the new rate: 80000 bits left at 20000 a
  // frame become 40000 at 10000. After a reset the old value is 0 and this step is skipped, as
  // RestartVGop then sets the budget.
  if (old >= 2) {
    rc->iBitsLeft =
        Sat32((static_cast<int64_t>(rc->iBitsLeft) * b + old / 2) / old);
  }
  rc->iFrameBits = b;
  rc->iMaxFrameBits = f > 0.0f
                          ? Sat32(TruncSat((max_bitrate + 0.5 * fps) / fps))
                          : Sat32(max_bitrate);
}

// Forgets what was learnt about the layer and starts a fresh virtual GOP. iIdrCount is left alone;
// RcPictureInitGom calls this only while it is 0.
void RcResetLayer(RcContext* ctx) {
  const SWelsSvcCodingParam* p = ctx->pSvcParam;
  SRcLayerState* rc = Layer(ctx);
  rc->iIntraCmplx = 0;
  rc->iIntraMbCount = 0;
  rc->iIntraCmplxMean = 0;
  for (int32_t n = 0; n <= HighestTid(p, ctx->iDid); ++n) {
    SRcTemporalState* t = &rc->pTemporalOverRc[n];
    t->iLinearCmplx = 0;
    t->iCmplxFrames = 0;
    t->iFrameCmplxMean = 0;
  }
  rc->iPaddingFullness = 0;
  rc->iBitsLeft = 0;
  rc->iFrameBits = 0;
  rc->iBufferFullnessSkip = 0;
  rc->iMaxBrWindow[0] = rc->iMaxBrWindow[1] = 0;
  rc->iPredFrameBits = 0;
  // Remembering the current rate here keeps RcPictureInitGom from seeing a rate change right after
  // the reset.
  rc->iPrevBitrate = p->sSpatialLayers[ctx->iDid].iSpatialBitrate;
  rc->dPrevFps = p->sLayerStates[ctx->iDid].fOutputFrameRate;
  // The order is fixed: the bit limits use the weights, and the restart uses the GOP count from
  // the first call and the frame budget from the second.
  RcSetTemporalWeights(ctx);
  RcApplyBitrateAndFps(ctx);
  RestartVGop(rc);
}

void RcStartVGop(RcContext* ctx) {
  const SWelsSvcCodingParam* p = ctx->pSvcParam;
  SRcLayerState* rc = Layer(ctx);
  if (rc->iRcGopSize != (1 << Stages(p, ctx->iDid))) {
    RcSetTemporalWeights(ctx);
    RcApplyBitrateAndFps(ctx);
    RestartVGop(rc);
  } else if (rc->iGopIdxInVGop == rc->iGopsPerVGop ||
             (ctx->iSliceType == kRcSliceTypeI && !p->bRCFastConverge)) {
    const int64_t left = rc->iBitsLeft;
    RestartVGop(rc);
    // Without skipping nothing else pays back what a VGOP spent over or
    // under its budget: a fresh budget each time lets a content change
    // (a zoom, a still scene) drift the rate by a third or more. The next
    // VGOP takes the balance, up to a quarter of a budget either way (more
    // swings the QP against the slow complexity model); an I frame starts
    // afresh.
    if (!p->bEnableFrameSkip && ctx->iSliceType != kRcSliceTypeI) {
      // With a new budget of 160000 the carry is held to 40000. A virtual GOP that overspent by
      // 60000 leaves the next one 120000, and the other 20000 are forgiven.
      const int64_t cap = static_cast<int64_t>(rc->iBitsLeft) / 4;
      rc->iBitsLeft = Sat32(rc->iBitsLeft + Clip(left, -cap, cap));
    }
  }
  ++rc->iGopIdxInVGop;
}

void RcDecideFrameTargetBits(RcContext* ctx) {
  const SWelsSvcCodingParam* p = ctx->pSvcParam;
  SRcLayerState* rc = Layer(ctx);
  const SRcTemporalState& t = rc->pTemporalOverRc[Tid(ctx)];
  rc->iBitsLevel = 0;
  int32_t w = t.iWeight;
  if (p->bSecondWeightTable && (p->iUsageType == 0 || p->iUsageType == 1))
    w = t.iWeightAlt;
  // With three temporal ids the positions run 0 2 1 2. The nudges move weight between frames of
  // one virtual GOP and cancel out, -150 at 1 and 5 against +150 at 3 and 7, so the total is still
  // met.
  if (p->iUsageType == 0 && HighestTid(p, ctx->iDid) == 2) {
    const int32_t pos = rc->iFrameIdxInVGop;
    if (p->bWeightNudge1) {
      if (pos == 1 || pos == 5)
        w -= 150;
      else if (pos == 3 || pos == 7)
        w += 150;
    }
    if (p->bWeightNudge2) {
      if (pos == 4)
        w -= 100;
      else if (pos == 0)
        w += 100;
    }
  }
  if (ctx->iSliceType == kRcSliceTypeI) {
    // Not clipped: an I frame may take four frames' worth.
    rc->iTargetBits = Sat32(static_cast<int64_t>(rc->iFrameBits) * 4);
    if (rc->iBitsLeft < 0 && p->bRCFastConverge)
      rc->iBitsLevel = kRcBitsExceeded;
  } else {
    int64_t target;
    // The last frame takes all that is left; the same test keeps the divisor above 0. Otherwise
    // the share goes by weight: 160000 bits with 4000 units left and weight 800 gives 32000.
    if (rc->iWeightsLeft <= w || rc->iWeightsLeft <= 0)
      target = rc->iBitsLeft;
    else
      target =
          RoundDiv(static_cast<int64_t>(rc->iBitsLeft) * w, rc->iWeightsLeft);
    // Tells RcDecidePFrameQp to step the QP up from the last picture. The target itself is raised
    // to the temporal layer's minimum below, so the model would not see how far the budget is
    // overdrawn.
    if (target <= 0 && p->iRCMode == RC_BITRATE_MODE && !p->bEnableFrameSkip)
      rc->iBitsLevel = kRcBitsExceeded;
    rc->iTargetBits = Sat32(Clip(target, t.iMinBits, t.iMaxBits));
  }
  rc->iWeightsLeft -= w;
}

// Here the target follows the room left in the buffer, not a GOP budget. Without room the frame
// gets its minimum and is marked as over budget.
void RcDecideTimestampTargetBits(RcContext* ctx) {
  const SWelsSvcCodingParam* p = ctx->pSvcParam;
  SRcLayerState* rc = Layer(ctx);
  const SRcTemporalState& t = rc->pTemporalOverRc[Tid(ctx)];
  const int64_t room = rc->iBufferSizeSkip - rc->iBufferFullnessSkip;
  rc->iBitsLevel = 0;
  if (room <= 0) {
    rc->iBitsLevel = kRcBitsExceeded;
    rc->iTargetBits = t.iMinBits;
    return;
  }
  const double r = TimestampFps(p, ctx->iDid);
  const int64_t bitrate = p->sSpatialLayers[ctx->iDid].iSpatialBitrate;
  const int64_t lower = r < 8 ? TruncSat(room * 0.25) : TruncSat(2 * room / r);
  int64_t upper;
  int64_t target;
  if (ctx->iSliceType == kRcSliceTypeI) {
    upper = 3 * room / 4;
    target = Sat32(TruncSat(bitrate / r));
    if (r >= 5)
      target *= 4;
  } else {
    upper = room / 2;
    const int64_t per_frame = Sat32(TruncSat(bitrate / r));
    target = ((per_frame << Stages(p, ctx->iDid)) * t.iWeight + 1000) / 2000;
  }
  rc->iTargetBits = Sat32(Clip(target, lower, upper));
}

void RcRestartVGopTarget(RcContext* ctx) {
  SRcLayerState* rc = Layer(ctx);
  RestartVGop(rc);
  // The GOP in progress counts as the first of the new virtual GOP, as RcStartVGop would have
  // counted it. The target of the current frame is then worked out from the new budget.
  rc->iGopIdxInVGop = 1;
  RcDecideFrameTargetBits(ctx);
}

void RcDecideIdrQp(RcContext* ctx) {
  const SWelsSvcCodingParam* p = ctx->pSvcParam;
  SRcLayerState* rc = Layer(ctx);
  const SSpatialLayerConfig& cfg = p->sSpatialLayers[ctx->iDid];
  const float f = p->sLayerStates[ctx->iDid].fOutputFrameRate;
  const int32_t w = cfg.iVideoWidth;
  const int32_t h = cfg.iVideoHeight;
  float bpp = 0.1f;
  if (f > 0.000001f && w != 0 && h != 0) {
    // 1500000 bits a second at 1280 x 720 and 30 fps is about 0.054 bits per pixel. In the largest
    // class that is above 0.03 but not above 0.06, so level 1 and a first QP of 32. The preset 0.1
    // stands when rate or size is unknown.
    bpp = static_cast<float>(cfg.iSpatialBitrate) /
          (static_cast<float>(h) * (f * static_cast<float>(w)));
  }
  const int64_t area = static_cast<int64_t>(w) * h;
  const int32_t a = area <= 28800    ? 0
                    : area <= 115200 ? 1
                    : area <= 460800 ? 2
                                     : 3;
  int32_t level = 3;
  for (int32_t i = 0; i < 3; ++i) {
    if (kBppThresholds[a][i] >= bpp) {
      level = i;
      break;
    }
  }
  int64_t lower = Clip(kIdrQpLower[level], rc->iMinQp, rc->iMaxQp);
  int64_t upper = Clip(kIdrQpUpper[level], rc->iMinQp, rc->iMaxQp);
  int32_t qp;
  if (rc->iIdrCount == 0) {
    qp = kFirstIdrQp[a][level];
    // The table knows the rate, not the picture. One that would code far
    // below its budget there goes down to where it takes about half of it:
    // with long intervals between intra pictures, what stays still keeps
    // the detail of this first coding.
    const int32_t cheap =
        FirstIntraQpForBits(ctx->iFrameComplexity, rc->iTargetBits / 2);
    if (cheap < qp) {
      // The table's lower bound has to give way too, or the clip further down would undo the lower
      // QP.
      qp = cheap;
      lower = rc->iMinQp;
    }
  } else {
    // The model was measured on a picture with a different macroblock count, so it is scaled in
    // proportion before use: from 1200 to 3600 macroblocks it triples.
    if (rc->iMbsPerFrame != rc->iIntraMbCount && rc->iIntraMbCount > 0)
      rc->iIntraCmplx = rc->iIntraCmplx * rc->iMbsPerFrame / rc->iIntraMbCount;
    const int64_t ratio =
        ComplexityRatio(ctx->iFrameComplexity, rc->iIntraCmplxMean);
    rc->iQStep = StepFromModel(ratio * rc->iIntraCmplx, rc->iTargetBits);
    qp = RcQStepToQp(rc->iQStep);
  }
  rc->iIdrQp = qp;
  if (p->bRCFastConverge) {
    const SRcTemporalState& t = rc->pTemporalOverRc[Tid(ctx)];
    lower = t.iTlMinQp;
    upper = t.iTlMaxQp;
    if (rc->iBitsLeft < 0 && qp < rc->iAvgFrameQp)
      qp = rc->iAvgFrameQp;
    rc->iIdrQp = qp;
  } else if (RcAqOn(ctx)) {
    qp = AqShiftQp(qp, ctx->pAq->fAverDeltaQp);
  }
  qp = static_cast<int32_t>(Clip(qp, lower, upper));
  rc->iIdrQp = ctx->iGlobalQp = rc->iLastFrameQp = qp;
  rc->iQStep = RcQpToQStep(qp);
  // The window around the picture QP within which RcAdjustGomQp and RcDecideMbQp may move.
  const int32_t d = p->bRCFastConverge ? p->iQpFrameDiff : 3;
  rc->iMinFrameQp = static_cast<int32_t>(Clip(qp - d, lower, upper));
  rc->iMaxFrameQp = static_cast<int32_t>(Clip(qp + d, lower, upper));
}

namespace {

// The P-frame QP moved by the MB-tree average and the average delta QP;
// the frame bounds move with it. `asked_below`: the model asked for a QP
// under the layer's lowest.
int32_t AqAdjustPFrameQp(RcContext* ctx, int32_t qp, bool asked_below) {
  const SWelsSvcCodingParam* p = ctx->pSvcParam;
  SRcLayerState* rc = Layer(ctx);
  SRcAqState* aq = ctx->pAq;
  const SRcTemporalState& t = rc->pTemporalOverRc[Tid(ctx)];
  const float lo = static_cast<float>(t.iTlMinQp);
  const float hi = static_cast<float>(t.iTlMaxQp);
  if (p->iMbTree != 0) {
    // Nothing references the top layer of several: there is nothing to
    // propagate. With one layer every picture is a reference, and clearing
    // there would leave the offsets unused in the default layout.
    if (p->iTemporalLayerNum > 1 && ctx->iTid == p->iTemporalLayerNum - 1) {
      AqClearMap(aq->pMbtreeQp, rc->iIntraMbCount, aq->iMbCount);
      aq->fAverMbtreeOffset = 0.0f;
    }
    // The offsets lower the macroblocks that stay below the picture's QP;
    // the picture's QP and window stay where the rate asks. Lifting them by
    // the offsets' average would charge it to the moving macroblocks alone
    // (those that stay are mostly skipped) and halve the rate of a still
    // background.
    if (p->bRCFastConverge)
      return qp;
  }
  if (p->bRCFastConverge)
    return qp;
  const float a = aq->fAverDeltaQp;
  if (static_cast<float>(qp) - a > hi) {
    // Lowering the picture by the average would leave the layer's range:
    // the macroblocks go without their deltas.
    AqClearMap(aq->pDeltaQp, rc->iIntraMbCount, aq->iMbCount);
    return qp;
  }
  if (asked_below && qp <= lo) {
    // The rate asks for less than the layer's lowest QP gives and the
    // picture sits on it: the clip at the floor would drop the negative
    // deltas and keep the positive ones, lifting the average QP above the
    // floor and spending less than the rate allows. The macroblocks go
    // without their deltas.
    AqClearMap(aq->pDeltaQp, rc->iIntraMbCount, aq->iMbCount);
    return qp;
  }
  // A negative average raises the picture and opens the window on both sides, leaving room for the
  // deltas to bring macroblocks back down. QP 30 in 27 to 35 with an average of -2 becomes 32 in
  // 25 to 37, if the layer's range allows. For real-time screen content the lower end stays.
  if (p->iUsageType != SCREEN_CONTENT_REAL_TIME) {
    rc->iMinFrameQp = static_cast<int32_t>(
        AqClipF(static_cast<float>(rc->iMinFrameQp) + a, lo, hi));
  }
  rc->iMaxFrameQp = static_cast<int32_t>(
      AqClipF(static_cast<float>(rc->iMaxFrameQp) - a, lo, hi));
  return static_cast<int32_t>(AqClipF(static_cast<float>(AqShiftQp(qp, a)),
                                      static_cast<float>(rc->iMinFrameQp),
                                      static_cast<float>(rc->iMaxFrameQp)));
}

}  // namespace

// Picks a base QP, keeps it within a window around the last picture's QP and lets adaptive
// quantisation shift the result. The target bits and the over-budget mark must already be set for
// this picture.
void RcDecidePFrameQp(RcContext* ctx) {
  const SWelsSvcCodingParam* p = ctx->pSvcParam;
  SRcLayerState* rc = Layer(ctx);
  const SRcTemporalState& t = rc->pTemporalOverRc[Tid(ctx)];
  // The temporal step from the frame before in the VGOP; the index wraps
  // so that a position past the end never reads outside the table.
  const int32_t prev_tid = rc->iTlOfFrame[(rc->iFrameIdxInVGop + 7) & 7];
  // Makes up for the QP gap between temporal layers, with one extra step on leaving or returning
  // to id 0. For the pattern 0 2 1 2 the steps are -3, +3, -1 and +1, which cancel over a GOP, so
  // the window does not drift.
  int32_t step = ctx->iTid - prev_tid;
  if (ctx->iTid != 0 && prev_tid == 0)
    ++step;
  if (ctx->iTid == 0 && prev_tid > 0)
    --step;
  int32_t base;
  bool model = false;
  if (t.iCmplxFrames == 0) {
    base = rc->iIdrQp;
    step = 0;
  } else if (rc->iBitsLevel == kRcBitsExceeded) {
    base = rc->iLastFrameQp + 3;
  } else if (p->bRCFastConverge &&
             p->sSpatialLayers[0].sSliceArgument.uiSliceMode ==
                 SM_SINGLE_SLICE) {
    // Stays at the last QP and leaves the correction to the groups of macroblocks inside the
    // picture.
    base = rc->iLastFrameQp;
  } else {
    const int64_t ratio =
        ComplexityRatio(ctx->iFrameComplexity, t.iFrameCmplxMean);
    rc->iQStep = StepFromModel(t.iLinearCmplx * ratio, rc->iTargetBits);
    base = RcQStepToQp(rc->iQStep);
    model = true;
  }
  const int32_t down = p->bRCFastConverge ? p->iQpFrameDiff : rc->iDeltaQpDown;
  const int32_t up = p->bRCFastConverge ? p->iQpFrameDiff : rc->iDeltaQpUp;
  // With last QP 30, down 3, up 5 and step 1 the window is 28 to 36. A model asking for 40 gets
  // 36, so large changes are spread over several pictures.
  rc->iMinFrameQp = static_cast<int32_t>(
      Clip(rc->iLastFrameQp - down + step, t.iTlMinQp, t.iTlMaxQp));
  rc->iMaxFrameQp = static_cast<int32_t>(
      Clip(rc->iLastFrameQp + step + up, t.iTlMinQp, t.iTlMaxQp));
  int32_t qp =
      static_cast<int32_t>(Clip(base, rc->iMinFrameQp, rc->iMaxFrameQp));
  if (RcAqOn(ctx))
    qp = AqAdjustPFrameQp(ctx, qp, model && base < t.iTlMinQp);
  rc->iQStep = RcQpToQStep(qp);
  rc->iLastFrameQp = qp;
  ctx->iGlobalQp = qp;
}

// The order matters: a reset or rate change updates the budgets, a new GOP may refill them, the
// target is drawn from them, and the QP is chosen from the target.
void RcPictureInitGom(RcContext* ctx, int64_t timestamp_ms) {
  const SWelsSvcCodingParam* p = ctx->pSvcParam;
  SRcLayerState* rc = Layer(ctx);
  const SSpatialLayerConfig& cfg = p->sSpatialLayers[ctx->iDid];
  const float f = p->sLayerStates[ctx->iDid].fOutputFrameRate;
  const bool intra = ctx->iSliceType == kRcSliceTypeI;
  rc->iContinualSkipFrames = 0;
  if (intra && rc->iIdrCount == 0)
    RcResetLayer(ctx);
  // The frame rate is compared with a small tolerance, as float and double copies of one rate need
  // not be equal.
  if (cfg.iSpatialBitrate != rc->iPrevBitrate || rc->dPrevFps - f > 0.000001 ||
      rc->dPrevFps - f < -0.000001) {
    rc->iPrevBitrate = cfg.iSpatialBitrate;
    rc->dPrevFps = f;
    RcApplyBitrateAndFps(ctx);
  }
  if (ctx->iTid == 0)
    RcStartVGop(ctx);
  if (p->iRCMode == RC_TIMESTAMP_MODE) {
    RcDecideTimestampTargetBits(ctx);
    // The point from which RcFrameDelayJudgeTimeStamp measures how much time has drained the
    // buffer.
    rc->iLastTimestamp = timestamp_ms;
  } else {
    RcDecideFrameTargetBits(ctx);
  }
  rc->bGomQpOn =
      (intra && p->iRCMode == RC_BITRATE_MODE) ? p->bRCFastConverge : 1;
  if (intra)
    RcDecideIdrQp(ctx);
  else
    RcDecidePFrameQp(ctx);
  const int64_t target_x100 = static_cast<int64_t>(rc->iTargetBits) * 100;
  // Kept in hundredths so that small budgets survive the division: 40000 bits over 3600
  // macroblocks is stored as 1111, or 11.11 bits each.
  rc->iMbBitsX100 =
      Sat32(rc->iMbsPerFrame > 0 ? RoundDiv(target_x100, rc->iMbsPerFrame)
                                 : target_x100);
  rc->bSliceRcOn =
      p->iRCMode != RC_OFF_MODE && p->iRCMode != RC_BUFFERBASED_MODE;
  for (int32_t i = 0; i < ctx->iSliceCount; ++i) {
    SRcSliceState* s = &ctx->pSlices[i];
    s->iStartMb = s->iEndMb = 0;
    s->iTotalQp = s->iQpMbCount = 0;
    s->fTotalPicQp = 0.0f;
    s->iSliceTargetBits = s->iSliceBits = s->iGomBits = 0;
    s->iZeroMvMbs = s->iLargeMvMbs = s->iTwoAxisMvMbs = s->iOtherMbs = 0;
  }
  // Cleared only now, because RcDecideIdrQp above still reads the average of the picture before.
  rc->iAvgFrameQp = 0;
  for (int32_t i = 0; i < ctx->iSliceCount; ++i) {
    ctx->pSlices[i].iGomIdx = 0;
    ctx->pSlices[i].iSliceQp = ctx->iGlobalQp;
  }
}

void RcPictureInitFixedQp(RcContext* ctx) {
  const SWelsSvcCodingParam* p = ctx->pSvcParam;
  SRcLayerState* rc = Layer(ctx);
  int32_t qp = p->sSpatialLayers[ctx->iDid].iDLayerQp;
  const int32_t k = static_cast<int8_t>(p->uiGopStages);
  if (k != 0) {
    // Temporal id 0 is coded finest, as the others build on it. With QP 30 and three stages, ids 0
    // to 3 get 25, 28, 29 and 30.
    qp = ctx->iTid == 0 ? qp - k - 2 : qp - k + ctx->iTid;
    if (qp > 51)
      qp = 51;
    if (qp <= 0)
      qp = 1;
  }
  ctx->iGlobalQp = qp;
  // The picture is lowered by the average delta because RcMbInitFixedQp adds each macroblock's own
  // delta back on top.
  if (ctx->iSliceType == kRcSliceTypeP && RcAqOn(ctx)) {
    qp = static_cast<int32_t>(AqClipF(
        static_cast<float>(qp) - ctx->pAq->fAverDeltaQp,
        static_cast<float>(rc->iMinQp), static_cast<float>(rc->iMaxQp)));
  } else {
    qp = static_cast<int32_t>(Clip(qp, 0, 51));
  }
  ctx->iGlobalQp = rc->iAvgFrameQp = qp;
}

int32_t RcMbInitFixedQp(RcContext* ctx, int32_t mb_index) {
  const SRcLayerState* rc = Layer(ctx);
  const int32_t qp = ctx->iGlobalQp;
  // A macroblock outside the map, or a missing map, falls through to the picture's QP. Within it
  // the sum is cut to a whole number: 30 + 1.7 codes at 31.
  if (ctx->iSliceType == kRcSliceTypeP && RcAqOn(ctx) && mb_index >= 0 &&
      mb_index < ctx->pAq->iMbCount && ctx->pAq->pMotionTextureIndexToDeltaQp) {
    const float v =
        AqClipF(static_cast<float>(qp) +
                    ctx->pAq->pMotionTextureIndexToDeltaQp[mb_index],
                static_cast<float>(rc->iMinQp), static_cast<float>(rc->iMaxQp));
    return static_cast<int8_t>(static_cast<int32_t>(v));
  }
  return static_cast<int8_t>(Clip(qp, 0, 51));
}

// After a true result pAq and pDeltaQp may be used without another test. pMbtreeQp is not covered
// and needs its own.
bool RcAqOn(const RcContext* ctx) {
  return ctx->pSvcParam->bEnableAdaptiveQuant && ctx->pAq && ctx->pAq->pDeltaQp;
}

void RcPictureInitBufferQp(RcContext* ctx) {
  const SWelsSvcCodingParam* p = ctx->pSvcParam;
  SRcLayerState* rc = Layer(ctx);
  int32_t floor = p->iMinQp;
  if (ctx->eSceneChangeIdc == 1)
    floor += 1;
  else if (ctx->eSceneChangeIdc == 2)
    floor += 2;
  // Works from the QP left by the picture before, so iGlobalQp has to survive between pictures. It
  // comes down by 1 or goes up by 2, and the window closes on the result. The floor is tested
  // first, so it wins if it lies above iMaxQp.
  const int32_t qp =
      ctx->bDeliveryFlag ? ctx->iGlobalQp - 1 : ctx->iGlobalQp + 2;
  ctx->iGlobalQp = rc->iMinFrameQp = rc->iMaxFrameQp = rc->iAvgFrameQp =
      static_cast<int32_t>(Clip(qp, floor, rc->iMaxQp));
}

// Runs after picture init, which zeroes these fields and computes the bits per macroblock. iEndMb
// is inclusive; 900 macroblocks at 1111 hundredths give 9999 bits.
void RcInitSliceBudget(SRcSliceState* slice, int32_t mb_bits_x100) {
  slice->iStartMb = slice->iFirstMb;
  slice->iEndMb = slice->iFirstMb + slice->iMbCount - 1;
  slice->iSliceTargetBits = Sat32(
      RoundDiv(static_cast<int64_t>(slice->iMbCount) * mb_bits_x100, 100));
}

void RcDecideGomTargetBits(RcContext* ctx, SRcSliceState* slice) {
  const SRcLayerState* rc = Layer(ctx);
  const int64_t left =
      static_cast<int64_t>(slice->iSliceTargetBits) - slice->iSliceBits;
  if (left <= 0) {
    slice->iGomTargetBits = 0;
    return;
  }
  const int32_t g = slice->iEndMb / rc->iMbsPerGom;
  // Spreads what the slice has left over the groups up to its last one. From that group on
  // everything left is offered, which also avoids dividing by 0.
  slice->iGomTargetBits =
      Sat32(g <= slice->iGomIdx ? left : RoundDiv(left, g - slice->iGomIdx));
}

void RcAdjustGomQp(RcContext* ctx, SRcSliceState* slice) {
  const SWelsSvcCodingParam* p = ctx->pSvcParam;
  const SRcLayerState* rc = Layer(ctx);
  const int64_t left =
      static_cast<int64_t>(slice->iSliceTargetBits) - slice->iSliceBits;
  if (left <= 0) {
    slice->iSliceQp += p->bRCFastConverge ? 8 : 2;
  } else {
    // What would be left had the group met its target. If the group was to take 2000 bits but took
    // 4000 and 18000 remain, d is 20000.
    const int64_t d = left + slice->iGomBits - slice->iGomTargetBits;
    if (d <= 0) {
      slice->iSliceQp -= 2;
    } else {
      // Actual against planned remainder in ten-thousandths: 18000 of 20000 gives 8999, so the QP
      // rises by 1. Between 9439 and 10600 it stays, which keeps small misses from making it
      // swing.
      const int64_t r = left * 10000 / (d + 1);
      if (r <= 8408)
        slice->iSliceQp += 2;
      else if (r <= 9438)
        slice->iSliceQp += 1;
      else if (r >= 10601 &&
               !(p->bRCFastConverge && rc->iBitsLevel == kRcBitsExceeded))
        slice->iSliceQp -= 1;
    }
  }
  slice->iSliceQp = static_cast<int32_t>(
      Clip(slice->iSliceQp, rc->iMinFrameQp, rc->iMaxFrameQp));
  slice->iGomBits = 0;
}

int32_t RcDecideMbQp(RcContext* ctx, SRcSliceState* slice) {
  const int32_t s = slice->iSliceQp;
  if (ctx->pSvcParam->bRCFastConverge) {
    // mb_qp_delta spans -26..25.
    const int32_t last = slice->iLastMbQp;
    // The slice QP is reached as far as one coded delta allows: from 10 to 40 this macroblock gets
    // 35 and a later one can go further.
    return static_cast<int8_t>(last + Clip(s - last, -26, 25));
  }
  const int32_t mb = slice->iCurMb;
  if (!RcAqOn(ctx) || mb < 0 || mb >= ctx->pAq->iMbCount)
    return static_cast<int8_t>(s);
  const SRcLayerState* rc = Layer(ctx);
  const SRcTemporalState& t = rc->pTemporalOverRc[Tid(ctx)];
  const float lo_t = static_cast<float>(t.iTlMinQp);
  const float hi_t = static_cast<float>(t.iTlMaxQp);
  const float d = ctx->pAq->pDeltaQp[mb];
  float qp;
  if (ctx->pSvcParam->iMbTree != 0 && ctx->pAq->pMbtreeQp) {
    const float m = ctx->pAq->pMbtreeQp[mb];
    // The window moves with the MB-tree offset, or its lower end would swallow the offset. With
    // slice QP 30, delta 1.5, offset -4 and window 27 to 35, the bounds become 23 and 31, the sum
    // is 27.5 and the macroblock codes at 27.
    const int32_t lo = static_cast<int32_t>(
        AqClipF(static_cast<float>(rc->iMinFrameQp) + m, lo_t, hi_t));
    const float hi =
        AqClipF(static_cast<float>(rc->iMaxFrameQp) + m, lo_t, hi_t);
    const float q = static_cast<float>(s) + d + m;
    qp = static_cast<float>(lo) > q
             ? static_cast<float>(lo)
             : std::min(static_cast<float>(static_cast<int32_t>(hi)), q);
  } else {
    qp = AqClipF(static_cast<float>(s) + d, static_cast<float>(rc->iMinFrameQp),
                 static_cast<float>(rc->iMaxFrameQp));
  }
  return static_cast<int8_t>(static_cast<int32_t>(qp));
}

int32_t RcMbInitGom(RcContext* ctx,
                    SRcSliceState* slice,
                    int32_t mb_index,
                    int32_t stream_bits) {
  const SRcLayerState* rc = Layer(ctx);
  // RcMbUpdateGom subtracts this to find the macroblock's bits, and RcDecideMbQp looks up the
  // deltas by iCurMb, so both are set before anything else.
  slice->iMbStartBits = stream_bits;
  slice->iCurMb = mb_index;
  if (!rc->bGomQpOn)
    return static_cast<uint8_t>(ctx->iGlobalQp);
  if (mb_index % rc->iMbsPerGom == 0) {
    // The first macroblock of a slice has no finished group behind it, so it gets a target but no
    // adjustment. iStartMb must come from RcInitSliceBudget by then.
    if (mb_index != slice->iStartMb) {
      ++slice->iGomIdx;
      RcAdjustGomQp(ctx, slice);
    }
    RcDecideGomTargetBits(ctx, slice);
  }
  return RcDecideMbQp(ctx, slice);
}

void RcMbUpdateGom(RcContext* ctx,
                   SRcSliceState* slice,
                   int32_t stream_bits,
                   int32_t luma_qp) {
  const int32_t bits = stream_bits - slice->iMbStartBits;
  slice->iSliceBits += bits;
  slice->iGomBits += bits;
  // With deltas every macroblock's QP was chosen, so each joins the mean.
  if (bits > 0 ||
      (bits >= 0 && RcAqOn(ctx) && !ctx->pSvcParam->bRCFastConverge)) {
    // A macroblock that took no bits is normally left out, since its QP had no effect on the
    // stream.
    slice->iTotalQp += luma_qp;
    ++slice->iQpMbCount;
    // Where RcDecideMbQp added an MB-tree offset.
    const SRcLayerState* rc = Layer(ctx);
    const int32_t mb = slice->iCurMb;
    if (rc->bGomQpOn && !ctx->pSvcParam->bRCFastConverge &&
        ctx->pSvcParam->iMbTree != 0 && RcAqOn(ctx) && ctx->pAq->pMbtreeQp &&
        mb >= 0 && mb < ctx->pAq->iMbCount) {
      // The QP as it would have been without the MB-tree offset, summed for RcCollectPictureStats.
      slice->fTotalPicQp +=
          AqClipF(static_cast<float>(slice->iSliceQp) + ctx->pAq->pDeltaQp[mb],
                  static_cast<float>(rc->iMinFrameQp),
                  static_cast<float>(rc->iMaxFrameQp));
    }
  }
}

void RcCountMbClass(SRcSliceState* slice,
                    bool inter,
                    bool whole,
                    int32_t mv_x,
                    int32_t mv_y) {
  if (!inter) {
    ++slice->iOtherMbs;
  } else if (mv_x != 0 && mv_y != 0) {
    // A vector with both parts set counts here whatever the partition. For whole macroblocks (204,
    // 0) is large, (0, 0) is zero and (200, 0) is in no class.
    ++slice->iTwoAxisMvMbs;
  } else if (whole) {
    // Small single-axis vectors count in no class.
    if (mv_x > 200 || mv_x < -200 || mv_y > 200 || mv_y < -200)
      ++slice->iLargeMvMbs;
    else if (mv_x == 0 && mv_y == 0)
      ++slice->iZeroMvMbs;
  }
}

void RcCollectPictureStats(RcContext* ctx, int32_t bits) {
  const SWelsSvcCodingParam* p = ctx->pSvcParam;
  SRcLayerState* rc = Layer(ctx);
  if (ctx->iSliceType == kRcSliceTypeP || p->bRCFastConverge) {
    int64_t qp_sum = 0, count = 0, mbs = 0;
    double pic_sum = 0.0;
    int64_t zero = 0, large = 0, two_axis = 0, other = 0;
    for (int32_t i = 0; i < ctx->iSliceCount; ++i) {
      const SRcSliceState& s = ctx->pSlices[i];
      qp_sum += s.iTotalQp;
      count += s.iQpMbCount;
      pic_sum += s.fTotalPicQp;
      mbs += s.iMbCount;
      zero += s.iZeroMvMbs;
      large += s.iLargeMvMbs;
      two_axis += s.iTwoAxisMvMbs;
      other += s.iOtherMbs;
    }
    // The mean rounded to nearest: QPs 30, 31 and 31 give (9200 + 150) / 300, so 31. If no
    // macroblock counted, the picture's QP stands in.
    rc->iAvgFrameQp = count > 0
                          ? Sat32((qp_sum * 100 + count * 50) / (count * 100))
                          : ctx->iGlobalQp;
    rc->iLastFrameQp = rc->iAvgFrameQp;
    if (count > 0 && pic_sum != 0.0) {
      // The next picture's QP window and the complexity model work on the
      // QP the picture was decided at; the MB-tree offsets go below it.
      // Seen through the lowered average, a picture over budget would move
      // the window down and the QP would never catch up with the rate.
      rc->iLastFrameQp = static_cast<int32_t>(std::lround(pic_sum / count));
    }
    if (mbs != 0) {
      rc->iZeroMvPct = Sat32(RoundDiv(zero * 100, mbs));
      rc->iLargeMvPct = Sat32(RoundDiv(large * 100, mbs));
      rc->iTwoAxisMvPct = Sat32(RoundDiv(two_axis * 100, mbs));
      rc->iOtherMbPct = Sat32(RoundDiv(other * 100, mbs));
    }
  } else {
    rc->iAvgFrameQp = rc->iLastFrameQp = ctx->iGlobalQp;
  }
  rc->iFrameDqBits = bits;
}

namespace {

void UpdateIntraComplexity(RcContext* ctx) {
  SRcLayerState* rc = Layer(ctx);
  // Step times bits stays roughly the same for the same content, whatever the QP, so it can
  // predict the step for another target.
  const int64_t x =
      static_cast<int64_t>(RcQpToQStep(rc->iLastFrameQp)) * rc->iFrameDqBits;
  if (rc->iIdrCount > 0) {
    // A new picture counts for a fifth: 1000 followed by 2000 gives 1200. The first measurement is
    // taken as it is.
    rc->iIntraCmplx = (rc->iIntraCmplx * 80 + x * 20 + 50) / 100;
    rc->iIntraCmplxMean =
        (rc->iIntraCmplxMean * 80 + ctx->iFrameComplexity * 20 + 50) / 100;
  } else {
    rc->iIntraCmplx = x;
    rc->iIntraCmplxMean = ctx->iFrameComplexity;
  }
  rc->iIntraMbCount = rc->iMbsPerFrame;
  // Leaving 0 ends the start-up phase: RcPictureInitGom stops resetting the layer and
  // RcDecideIdrQp turns from its table to the model. The cap keeps the count within 255.
  if (rc->iIdrCount < 255)
    ++rc->iIdrCount;
}

// Like the intra model, but with one record per temporal id, since frames of different layers cost
// very different amounts.
void UpdateFrameComplexity(RcContext* ctx) {
  SRcLayerState* rc = Layer(ctx);
  SRcTemporalState* t = &rc->pTemporalOverRc[Tid(ctx)];
  const int64_t x =
      static_cast<int64_t>(RcQpToQStep(rc->iLastFrameQp)) * rc->iFrameDqBits;
  if (t->iCmplxFrames > 0) {
    t->iLinearCmplx = (t->iLinearCmplx * 80 + x * 20 + 50) / 100;
    t->iFrameCmplxMean =
        (t->iFrameCmplxMean * 80 + ctx->iFrameComplexity * 20 + 50) / 100;
  } else {
    t->iLinearCmplx = x;
    t->iFrameCmplxMean = static_cast<int32_t>(ctx->iFrameComplexity);
  }
  if (t->iCmplxFrames < 255)
    ++t->iCmplxFrames;
}

// Padding asked of the driver when the layer falls well below its budget.
void UpdatePadding(SRcLayerState* rc) {
  const int64_t v = static_cast<int64_t>(rc->iFrameDqBits) - rc->iFrameBits +
                    rc->iPaddingFullness;
  // About five percent of the padding buffer below zero: a buffer of 500000 bits gives -24999. A
  // balance of -32000 then asks for 4000 bytes and starts again from 0, while a smaller shortfall
  // is carried to the next picture.
  const int64_t threshold =
      (50 - 5 * static_cast<int64_t>(rc->iPaddingBufferSize)) / 100;
  if (v < threshold) {
    rc->iPaddingFullness = 0;
    rc->iPaddingSize = Sat32((-v) >> 3);
  } else {
    rc->iPaddingFullness = Sat32(v);
    rc->iPaddingSize = 0;
  }
}

}  // namespace

void RcUpdateSkipBuffer(RcContext* ctx) {
  SRcLayerState* rc = Layer(ctx);
  const int64_t full =
      rc->iBufferFullnessSkip + rc->iFrameDqBits - rc->iFrameBits;
  // Unused budget does not build up as credit here: an underspent frame can empty the buffer but
  // not take it below 0.
  rc->iBufferFullnessSkip = full > 0 ? full : 0;
  rc->iMaxBrWindow[0] += rc->iFrameDqBits - rc->iMaxFrameBits;
  rc->iMaxBrWindow[1] += rc->iFrameDqBits - rc->iMaxFrameBits;
  WelsCommon::WelsLog(ctx->pLog, WELS_LOG_DEBUG,
                      "[Rc] bits in buffer = %lld, bits in Max bitrate buffer "
                      "= %lld",
                      static_cast<long long>(rc->iBufferFullnessSkip),
                      static_cast<long long>(rc->iMaxBrWindow[0]));
  int64_t need = 0;
  // The least the rest of the virtual GOP will cost. Counting starts one past the current index,
  // as the caller advances it only after this.
  for (int32_t k = rc->iFrameIdxInVGop + 1; k < kRcVGopSize; ++k)
    need += rc->pTemporalOverRc[rc->iTlOfFrame[k]].iMinBits;
  const int64_t vgop_bits = static_cast<int64_t>(rc->iFrameBits) * 8;
  // The shortfall in percent of a whole virtual GOP, less 5 of slack. Needing 60000 with 20000
  // left of 160000 gives 25 - 5 = 20, which asks for a skip when the vary percentage is below
  // that.
  const double inc =
      vgop_bits != 0
          ? static_cast<double>(need - rc->iBitsLeft) * 100 / vgop_bits - 5
          : 0.0;
  if ((rc->iBufferFullnessSkip > rc->iBufferSizeSkip &&
       rc->iAvgFrameQp > rc->iSkipQp) ||
      inc > rc->iRcVaryPercentage)
    rc->bSkipFlag = true;
  WelsCommon::WelsLog(ctx->pLog, WELS_LOG_DEBUG,
                      "[Rc] VBV_Skip,dIncPercent = %f,iRcVaryPercentage = %d,"
                      "pWelsSvcRc->bSkipFlag = %d",
                      inc, rc->iRcVaryPercentage, rc->bSkipFlag ? 1 : 0);
}

void RcPictureUpdateGom(RcContext* ctx, int32_t layer_bytes) {
  const SWelsSvcCodingParam* p = ctx->pSvcParam;
  SRcLayerState* rc = Layer(ctx);
  RcCollectPictureStats(ctx, Sat32(static_cast<int64_t>(layer_bytes) * 8));
  if (ctx->iSliceType == kRcSliceTypeP)
    UpdateFrameComplexity(ctx);
  else
    UpdateIntraComplexity(ctx);
  // Done before RcUpdateSkipBuffer, whose forecast compares the remaining budget with what the
  // later frames need.
  rc->iBitsLeft = Sat32(static_cast<int64_t>(rc->iBitsLeft) - rc->iFrameDqBits);
  if (p->bEnableFrameSkip)
    RcUpdateSkipBuffer(ctx);
  if (p->iPaddingFlag)
    UpdatePadding(rc);
  ++rc->iFrameIdxInVGop;
}

void RcPictureUpdateTimestamp(RcContext* ctx, int32_t layer_bytes) {
  const SWelsSvcCodingParam* p = ctx->pSvcParam;
  SRcLayerState* rc = Layer(ctx);
  RcCollectPictureStats(ctx, Sat32(static_cast<int64_t>(layer_bytes) * 8));
  if (ctx->iSliceType == kRcSliceTypeP)
    UpdateFrameComplexity(ctx);
  else
    UpdateIntraComplexity(ctx);
  rc->iBitsLeft = Sat32(static_cast<int64_t>(rc->iBitsLeft) - rc->iFrameDqBits);
  // Drained by time in the delay judgement, so no floor here.
  rc->iBufferFullnessSkip += rc->iFrameDqBits;
  if (p->iPaddingFlag)
    UpdatePadding(rc);
  ++rc->iFrameIdxInVGop;
}

void RcFrameDelayJudgeTimeStamp(RcContext* ctx,
                                int64_t timestamp_ms,
                                int32_t did) {
  const SWelsSvcCodingParam* p = ctx->pSvcParam;
  SRcLayerState* rc = &ctx->pWelsSvcRc[did];
  const int64_t bitrate = p->sSpatialLayers[did].iSpatialBitrate;
  const double r = TimestampFps(p, did);
  int32_t dt = rc->iLastTimestamp == 0
                   ? 0
                   : static_cast<int32_t>(timestamp_ms - rc->iLastTimestamp);
  // A long gap, or a stamp going back, counts as one frame period.
  if (static_cast<uint32_t>(dt) > 1000) {
    dt = Sat32(TruncSat(1000 / r));
    rc->iLastTimestamp = timestamp_ms - dt;
  }
  rc->iBufferSizeSkip = Sat32(RoundDiv(bitrate * rc->iSkipBufferRatio, 100));
  rc->iPaddingBufferSize = Sat32(RoundDiv(bitrate * 50, 100));
  // The time passed in bits: 40 ms at 500000 bits a second drains 20000.
  int64_t sent = TruncSat(dt * static_cast<double>(bitrate) * 0.001 + 0.5);
  if (sent < 0)
    sent = 0;
  // An idle stretch can save up at most a quarter of a second's bits for later frames.
  const int64_t floor = -(bitrate / 4);
  rc->iBufferFullnessSkip = rc->iBufferFullnessSkip - sent < floor
                                ? floor
                                : rc->iBufferFullnessSkip - sent;
  if (p->bEnableFrameSkip) {
    rc->bSkipFlag = rc->iBufferFullnessSkip >= rc->iBufferSizeSkip;
    if (rc->bSkipFlag) {
      ++rc->iSkipFrameNum;
      // The time up to this frame has been drained already; without moving the mark the next call
      // would drain it a second time.
      rc->iLastTimestamp = timestamp_ms;
    }
  }
  WelsCommon::WelsLog(
      ctx->pLog, WELS_LOG_DEBUG,
      "WelsRcFrameDelayJudgeTimeStamp iDidIdx = %d,iSkipFrameNum = "
      "%d,buffer = %lld,threadhold = %d,bitrate = %d,iSentBits = "
      "%d,lasttimestamp = %lld,timestamp=%lld",
      did, rc->iSkipFrameNum, static_cast<long long>(rc->iBufferFullnessSkip),
      rc->iBufferSizeSkip, static_cast<int32_t>(bitrate), Sat32(sent),
      static_cast<long long>(rc->iLastTimestamp),
      static_cast<long long>(timestamp_ms));
}

int64_t RcRegulateTimestamp(int64_t input_ms,
                            int64_t last_output_ms,
                            float fps) {
  // Keeps output stamps rising: after 1000, an input of 990 at 25 fps becomes 1040. An input of 0
  // counts as missing unless the last output is -1, in which case it passes through.
  if (last_output_ms >= input_ms || (input_ms == 0 && last_output_ms != -1))
    return last_output_ms + TruncSat(1000 / KnownFps(fps));
  return input_ms;
}

namespace {

bool PostEncodeSkipNever(RcContext*, int32_t, int64_t) {
  return false;
}

bool LayerSkipped(RcContext* ctx, int64_t timestamp_ms, int32_t did) {
  SRcLayerState* rc = &ctx->pWelsSvcRc[did];
  if (ctx->sFuncs.pfRcFrameDelayJudge)
    ctx->sFuncs.pfRcFrameDelayJudge(ctx, timestamp_ms, did);
  // A flag already set, by the delay check or after the last picture, decides at once.
  // RcCheckSkipByMaxBitrate assigns the flag anew, so running it here could wipe out that earlier
  // decision.
  if (rc->bSkipFlag)
    return true;
  if (ctx->sFuncs.pfRcCheckSkipMaxBitrate &&
      ctx->pSvcParam->sSpatialLayers[did].iMaxSpatialBitrate != 0) {
    ctx->sFuncs.pfRcCheckSkipMaxBitrate(ctx, timestamp_ms, did);
  }
  return rc->bSkipFlag;
}

// Uses up the decision, so the next frame is judged afresh. The run of skips counted here ends
// when RcPictureInitGom sets it to 0.
void MarkSkipped(SRcLayerState* rc, int64_t timestamp_ms) {
  rc->iLastTimestamp = timestamp_ms;
  rc->bSkipFlag = false;
  ++rc->iContinualSkipFrames;
}

}  // namespace

void RcInstallModeFunctions(RcContext* ctx, int32_t rc_mode) {
  // Starts empty, so a callback the mode does not set stays unset, and LayerSkipped tests for
  // that. Assigning the whole set at the end also drops whatever an earlier mode had installed.
  SRcFunctions f{};
  switch (rc_mode) {
    case RC_BUFFERBASED_MODE:
      f.pfRcPictureInit = [](RcContext* c, int64_t) {
        RcPictureInitBufferQp(c);
      };
      break;
    case RC_TIMESTAMP_MODE:
      f.pfRcPictureInit = &RcPictureInitGom;
      f.pfRcFrameDelayJudge = &RcFrameDelayJudgeTimeStamp;
      f.pfRcPictureUpdate = &RcPictureUpdateTimestamp;
      f.bGomMacroblocks = true;
      break;
    case RC_OFF_MODE:
      f.pfRcPictureInit = [](RcContext* c, int64_t) {
        RcPictureInitFixedQp(c);
      };
      break;
    default:  // quality, bitrate and any other value
      f.pfRcPictureInit = &RcPictureInitGom;
      f.pfRcPictureUpdate = &RcPictureUpdateGom;
      f.pfRcCheckSkipMaxBitrate = &RcCheckSkipByMaxBitrate;
      f.pfRcSkippedFrameUpdate = &RcAccountSkippedFrame;
      f.pfRcMaxBitrateWindowUpdate = &RcUpdateMaxBitrateWindows;
      if (rc_mode == RC_BITRATE_MODE || rc_mode == 4)
        f.pfRcPostEncodeSkip = &PostEncodeSkipNever;
      f.bGomMacroblocks = true;
      break;
  }
  ctx->sFuncs = f;
}

// The callbacks are in place even when allocating the layers fails, so the result has to be
// checked before any of them is used.
int32_t RcInitModule(RcContext* ctx, int32_t rc_mode) {
  RcInstallModeFunctions(ctx, rc_mode);
  return RcInitLayers(ctx);
}

bool RcJudgeFrameSkip(RcContext* ctx,
                      int64_t timestamp_ms,
                      int32_t layers,
                      int32_t did) {
  if (ctx->bSimulcastAVC) {
    if (!LayerSkipped(ctx, timestamp_ms, did))
      return false;
    MarkSkipped(&ctx->pWelsSvcRc[did], timestamp_ms);
    return true;
  }
  bool skipped = false;
  // Outside simulcast the layers of a frame stand or fall together: the first one that wants a
  // skip ends the search, and every layer is then marked, including those not asked.
  for (int32_t i = 0; i < layers && !skipped; ++i)
    skipped = LayerSkipped(ctx, timestamp_ms, ctx->iFrameLayers[i]);
  if (!skipped)
    return false;
  for (int32_t i = 0; i < layers; ++i)
    MarkSkipped(&ctx->pWelsSvcRc[ctx->iFrameLayers[i]], timestamp_ms);
  return true;
}

void RcCheckSkipByMaxBitrate(RcContext* ctx, int64_t, int32_t did) {
  const SWelsSvcCodingParam* p = ctx->pSvcParam;
  if (!p->bEnableFrameSkip)
    return;
  SRcLayerState* rc = &ctx->pWelsSvcRc[did];
  const int64_t max_bitrate = p->sSpatialLayers[did].iMaxSpatialBitrate;
  const int64_t q = rc->iFrameBits == 0
                        ? rc->iBufferFullnessSkip
                        : RoundDiv(rc->iBufferFullnessSkip, rc->iFrameBits);
  // Limits how long a run of skips may go on. 300000 bits in the buffer at 20000 a frame is 15
  // frames, so half of that, 8, is the most consecutive skips at which this reason still holds.
  const int64_t pred_t = (q + 1) >> 1;
  const int64_t r = rc->iMaxFrameBits == 0
                        ? rc->iMaxBrWindow[0]
                        : RoundDiv(rc->iMaxBrWindow[0], rc->iMaxFrameBits);
  const int64_t pred_m = r > 0 ? (r + 1) >> 1 : 0;
  // What the maximum bitrate still allows in the rest of the 5 second window: 3000 ms in, at
  // 1000000 bits a second, that is 2000000 bits.
  const int64_t avail0 =
      ((5000 - ctx->iMaxBrInterval0) * max_bitrate + 500) / 1000;
  const int64_t avail1 =
      ((5000 - ctx->iMaxBrInterval1) * max_bitrate + 500) / 1000;
  // After a window that overran, the last two tests act one maximum frame budget earlier and
  // ignore the length of the run. The window tests apply only in the second half of a window.
  rc->bSkipFlag =
      (rc->iContinualSkipFrames <= pred_t &&
       rc->iBufferFullnessSkip > rc->iBufferSizeSkip) ||
      (rc->iContinualSkipFrames <= pred_m && ctx->iMaxBrInterval0 > 2500 &&
       rc->iPredFrameBits + rc->iMaxBrWindow[0] > avail0) ||
      (ctx->iMaxBrInterval0 > 2500 && rc->bWindowOverrun[0] &&
       rc->iMaxFrameBits - avail0 + rc->iMaxBrWindow[0] + rc->iPredFrameBits >
           0) ||
      (ctx->iMaxBrInterval1 > 2500 && rc->bWindowOverrun[1] &&
       rc->iMaxFrameBits - avail1 + rc->iMaxBrWindow[1] + rc->iPredFrameBits >
           0);
}

// Tracks two windows of 5000 ms that overlap by half, so a burst across the end of one still falls
// inside the other. The first call starts both.
void RcUpdateMaxBitrateWindows(RcContext* ctx,
                               int32_t layers,
                               int64_t timestamp_ms) {
  if (!ctx->bMaxBrWindowOn) {
    ctx->iMaxBrWindowStart = ctx->iMaxBrLastTs = timestamp_ms;
    ctx->bMaxBrWindowOn = true;
    for (int32_t i = 0; i < layers; ++i) {
      SRcLayerState* rc = &ctx->pWelsSvcRc[ctx->iFrameLayers[i]];
      rc->bWindowOverrun[0] = rc->bWindowOverrun[1] = false;
      rc->iBufferFullnessSkip = 0;
      rc->iMaxBrWindow[0] = rc->iMaxBrWindow[1] = 0;
    }
  } else {
    ctx->iMaxBrLastTs = timestamp_ms;
  }
  ctx->iMaxBrInterval0 = Sat32(ctx->iMaxBrLastTs - ctx->iMaxBrWindowStart);
  // Halfway through window 0, window 1 ends and begins again, once per round. Both start together
  // and receive the same amounts, so equal sums mean window 1 has not yet run a full length of its
  // own, and no overrun is recorded.
  if (ctx->iMaxBrInterval0 >= 2500 && !ctx->bMaxBrShiftOn) {
    ctx->bMaxBrShiftOn = true;
    for (int32_t i = 0; i < layers; ++i) {
      SRcLayerState* rc = &ctx->pWelsSvcRc[ctx->iFrameLayers[i]];
      rc->bWindowOverrun[0] =
          rc->iMaxBrWindow[1] > 0 && rc->iMaxBrWindow[1] != rc->iMaxBrWindow[0];
      rc->iMaxBrWindow[1] = 0;
    }
  }
  // The position in window 1, half a window away: 3000 ms in window 0 is 500 here, and 1000 is
  // 3500.
  ctx->iMaxBrInterval1 = ctx->iMaxBrInterval0 > 2499
                             ? ctx->iMaxBrInterval0 - 2500
                             : ctx->iMaxBrInterval0 + 2500;
  // Window 0 ends here. An interval of 0, as on the first call, takes this path too and simply
  // restarts the window.
  if (ctx->iMaxBrInterval0 > 4999 || ctx->iMaxBrInterval0 == 0) {
    ctx->iMaxBrWindowStart = ctx->iMaxBrLastTs;
    ctx->iMaxBrInterval0 = 0;
    ctx->bMaxBrShiftOn = false;
    for (int32_t i = 0; i < layers; ++i) {
      SRcLayerState* rc = &ctx->pWelsSvcRc[ctx->iFrameLayers[i]];
      rc->bWindowOverrun[1] = rc->iMaxBrWindow[0] > 0;
      rc->iMaxBrWindow[0] = 0;
    }
  }
}

void RcTraceLayerFrame(RcContext* ctx, int64_t timestamp_ms, int32_t bytes) {
  SRcLayerState* rc = Layer(ctx);
  // More than a trace: this running average, half old and half new, is the frame size
  // RcCheckSkipByMaxBitrate expects next, so it has to be updated for coded frames. 0 means no
  // frame has been seen.
  rc->iPredFrameBits = rc->iPredFrameBits == 0
                           ? rc->iFrameDqBits
                           : static_cast<int32_t>(0.5 * rc->iFrameDqBits +
                                                  0.5 * rc->iPredFrameBits);
  WelsCommon::WelsLog(
      ctx->pLog, WELS_LOG_DEBUG,
      "[Rc]Layer %d: Frame timestamp = %lld, Frame type = %d, encoding_qp = "
      "%d, average qp = %d, max qp = %d, min qp = %d, index = %d, iTid = %d, "
      "used = %d, bitsperframe = %d, target = %d, remainingbits = %d, "
      "skipbuffersize = %d",
      ctx->iDid, static_cast<long long>(timestamp_ms), ctx->iSliceType,
      ctx->iGlobalQp, rc->iAvgFrameQp, rc->iMaxFrameQp, rc->iMinFrameQp,
      ctx->pSvcParam->sLayerStates[ctx->iDid].iPFramesSinceIdr, ctx->iTid,
      rc->iFrameDqBits > 0 ? rc->iFrameDqBits
                           : Sat32(static_cast<int64_t>(bytes) * 8),
      rc->iFrameBits, rc->iTargetBits, rc->iBitsLeft, rc->iBufferSizeSkip);
}

// A skipped frame spends nothing, so its share drains the buffer and both windows and goes back to
// the virtual GOP's budget. Only the buffer is held at 0; the windows may go negative and keep the
// saving.
void RcAccountSkippedFrame(RcContext* ctx, int32_t did) {
  SRcLayerState* rc = &ctx->pWelsSvcRc[did];
  rc->iBufferFullnessSkip -= rc->iFrameBits;
  rc->iMaxBrWindow[0] -= rc->iMaxFrameBits;
  rc->iMaxBrWindow[1] -= rc->iMaxFrameBits;
  WelsCommon::WelsLog(ctx->pLog, WELS_LOG_DEBUG,
                      "[Rc] iDid = %d,bits in buffer = %lld, bits in Max "
                      "bitrate buffer = %lld",
                      did, static_cast<long long>(rc->iBufferFullnessSkip),
                      static_cast<long long>(rc->iMaxBrWindow[0]));
  if (rc->iBufferFullnessSkip < 0)
    rc->iBufferFullnessSkip = 0;
  rc->iBitsLeft = Sat32(static_cast<int64_t>(rc->iBitsLeft) + rc->iFrameBits);
  ++rc->iSkipFrameNum;
  // Warns at multiples of three, so a long run of skips does not log a warning for each frame.
  if (rc->iContinualSkipFrames % 3 == 0) {
    WelsCommon::WelsLog(ctx->pLog, WELS_LOG_WARNING,
                        "[Rc] iDid = %d,iContinualSkipFrames(%d) is large", did,
                        rc->iContinualSkipFrames);
  }
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc
