/*
 * Turns a caller's settings into the internal coding record, builds an encoder context from that
 * record, and passes pictures, options and statistics through the context. Both initialise calls
 * lay down defaults, run ParamTranscode and meet in InitializeInternal, which checks limits,
 * derives reference counts and creates the context. EncodeFrame times the encode call and, when it
 * succeeds, updates the statistics held in the context. A later settings change is either written
 * into the live record or made by releasing the context and building a new one with state carried
 * over. Initialisation has to succeed before frames or options are accepted, apart from the trace
 * options.
 */
#include "codec/h264/encoder/wels_encoder_ext.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <new>

#include "codec/h264/encoder/encoder_context.h"
#include "codec/h264/encoder/encoder_frame.h"
#include "codec/h264/encoder/encoder_runtime.h"
#include "codec/h264/encoder/param_validation.h"
#include "codec/h264/encoder/paraset_handover.h"
#include "codec/h264/encoder/rate_control_driver.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

namespace {

// Only the encode time of a frame is measured: a monotonic clock of the
// library's own, since the encoder sits on nothing but the C++ library.
int64_t FrameClockMicros() {
  // The epoch of a steady clock is arbitrary, so a single reading means nothing;
  // EncodeFrameInternal uses the difference of two.
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

using WelsCommon::SLogContext;
using WelsCommon::WelsLog;

namespace {

// Brings a rate into 1 to `most`. The test is written as a negated >= because comparisons with NaN
// are false, so NaN, zero and negative rates take the first return. With most = 60, 0.5 gives 1
// and 75 gives 60. `most` has to be at least 1 itself, which holds for the constant 60 and for a
// stream rate that has already been through here.
float ClampFrameRate(float rate, float most) {
  if (!(rate >= 1.0f))  // NaN too
    return 1.0f;
  return std::min(rate, most);
}

// Counts how often v can be halved before 1 is left: 8 gives 3, 5 gives 2, and both 1 and 0 give
// 0.
int32_t Log2Floor(uint32_t v) {
  int32_t r = 0;
  while (v > 1) {
    v >>= 1;
    ++r;
  }
  return r;
}

// Layer sizes from the top down: the given size is the layer's actual one,
// the coded size is rounded up to whole macroblocks.
void AlignLayerSizes(SWelsSvcCodingParam* out, int32_t layers) {
  for (int32_t i = layers - 1; i >= 0; --i) {
    SSpatialLayerConfig& l = out->sSpatialLayers[i];
    // The actual size has to be stored before the rounding below overwrites it. ResizeInPlace and
    // UpdateStatistics read it back from the layer state.
    out->sLayerStates[i].iActualWidth = l.iVideoWidth;
    out->sLayerStates[i].iActualHeight = l.iVideoHeight;
    // Adding 15 and clearing the low four bits rounds up to a multiple of 16: 1080 becomes 1095
    // and then 1088, while 640 stays 640.
    l.iVideoWidth = (l.iVideoWidth + 15) & ~15;
    l.iVideoHeight = (l.iVideoHeight + 15) & ~15;
  }
}

// Bounds a layer count for loops over the fixed-size layer arrays. ParamTranscode runs before
// CheckCodingParamLimits has refused a bad count, so the count it loops over may still be negative
// or too large.
int32_t LayerLoopCount(int32_t layers) {
  return std::clamp(layers, 0, kMaxSpatialLayerNum);
}

}  // namespace

// Returns 0 for a usable record and 1 at the first broken rule, which is logged. It also edits the
// record: a temporal layer count below 1 is raised to 1 instead of being refused. The order of the
// GOP tests matters, because the later ones rely on a size that is not zero.
int32_t CheckCodingParamLimits(const SLogContext* log, SWelsSvcCodingParam* p) {
  if (p->iSpatialLayerNum < 1 || p->iSpatialLayerNum > kMaxSpatialLayerNum) {
    WelsLog(log, WELS_LOG_ERROR,
            "CWelsH264SVCEncoder::Initialize(), invalid iSpatialLayerNum= %d, "
            "valid at range of [1, %d].",
            p->iSpatialLayerNum, kMaxSpatialLayerNum);
    return 1;
  }
  if (p->iTemporalLayerNum < 1)
    p->iTemporalLayerNum = 1;
  if (p->iTemporalLayerNum > kMaxTemporalLayerNum) {
    WelsLog(log, WELS_LOG_ERROR,
            "CWelsH264SVCEncoder::Initialize(), invalid iTemporalLayerNum= "
            "%d, valid at range of [1, %d].",
            p->iTemporalLayerNum, kMaxTemporalLayerNum);
    return 1;
  }
  // Refusing zero here keeps the modulo by uiGopSize further down from dividing by zero.
  if (p->uiGopSize < 1 || p->uiGopSize > static_cast<uint32_t>(kMaxGopSize)) {
    WelsLog(log, WELS_LOG_ERROR,
            "CWelsH264SVCEncoder::Initialize(), invalid uiGopSize= %d, valid "
            "at range of [1, %d].",
            p->uiGopSize, kMaxGopSize);
    return 1;
  }
  // A power of two has a single bit set, so clearing its lowest bit leaves nothing: 8 & 7 is 0,
  // but 6 & 5 is 4 and is refused.
  if ((p->uiGopSize & (p->uiGopSize - 1)) != 0) {
    WelsLog(log, WELS_LOG_ERROR,
            "CWelsH264SVCEncoder::Initialize(), invalid uiGopSize= %d, valid "
            "at range of [1, %d] and yield to power of 2.",
            p->uiGopSize, kMaxGopSize);
    return 1;
  }
  // With a GOP of 4, an intra period of 2 fails here, 6 passes here but fails the multiple test
  // that follows, and 8 passes both. Zero skips both tests and means no periodic intra picture.
  if (p->uiIntraPeriod != 0 && p->uiIntraPeriod < p->uiGopSize) {
    WelsLog(log, WELS_LOG_ERROR,
            "CWelsH264SVCEncoder::Initialize(), invalid uiIntraPeriod= %d, "
            "valid in case it equals to 0 for unlimited intra period or "
            "exceeds specified uiGopSize= %d.",
            p->uiIntraPeriod, p->uiGopSize);
    return 1;
  }
  if (p->uiIntraPeriod != 0 && p->uiIntraPeriod % p->uiGopSize != 0) {
    WelsLog(log, WELS_LOG_ERROR,
            "CWelsH264SVCEncoder::Initialize(), invalid uiIntraPeriod= %d, "
            "valid in case it equals to 0 for unlimited intra period or "
            "exceeds specified uiGopSize= %d also multiple of it.",
            p->uiIntraPeriod, p->uiGopSize);
    return 1;
  }
  return 0;
}

namespace {

// Fills in the long-term and total reference counts from the GOP size, the usage type and the
// long-term settings. A total of -1 marks the automatic choice, which ParamTranscode also sets for
// counts in the normal range; other totals are left alone. It relies on the GOP size having passed
// CheckCodingParamLimits.
void DeriveReferenceCounts(SWelsSvcCodingParam* p) {
  const int32_t gop = static_cast<int32_t>(p->uiGopSize);
  // For a GOP of 8, l is 3 and h is 4; for a GOP of 1 both are 0, which is why the formulas below
  // carry their own minimum.
  const int32_t l = Log2Floor(p->uiGopSize);
  const int32_t h = gop / 2;
  const bool automatic = p->iNumRefFrame == -1;
  if (p->iUsageType == SCREEN_CONTENT_REAL_TIME) {
    if (p->bEnableLongTermReference && p->bIsLosslessLink) {
      p->iLTRRefNum = 4;
      // One short-term reference at least, plus the four long-term ones: a GOP of 8 gives 3 + 4 =
      // 7, a GOP of 1 gives 1 + 4 = 5.
      if (automatic)
        p->iNumRefFrame = std::max(1, l) + 4;
    } else if (p->bEnableLongTermReference) {
      p->iLTRRefNum = 2;
      // The 2 in h + 2 is the long-term count: a GOP of 8 gives 4 + 2 = 6 and a GOP of 4 gives 2 +
      // 2 = 4, while a GOP of 1 or 2 takes the fixed 3.
      if (automatic)
        p->iNumRefFrame = std::clamp(gop > 3 ? h + 2 : 3, 1, 6);
    } else {
      p->iLTRRefNum = 0;
      if (automatic)
        p->iNumRefFrame = h == 0 ? 1 : h;
    }
  } else {
    p->iLTRRefNum = p->bEnableLongTermReference ? 2 : 0;
    // Half the GOP plus the long-term references, held to 1 to 6. Without long-term references a
    // GOP of 1 gives 0 + 1 = 1 and a GOP of 8 gives 4; with them the same sizes give 3 and 6.
    if (automatic) {
      p->iNumRefFrame =
          std::clamp(gop > 3 ? h + p->iLTRRefNum : p->iLTRRefNum + 1, 1, 6);
    }
  }
  if (p->iLtrMarkPeriod == 0)
    p->iLtrMarkPeriod = 30;
  // Recomputed from the GOP size so that the two cannot disagree: a GOP of 4 gives 2 + 1 = 3
  // temporal layers.
  p->iTemporalLayerNum = l + 1;
  p->iLoopFilterAlphaC0Offset = std::clamp(p->iLoopFilterAlphaC0Offset, -6, 6);
  p->iLoopFilterBetaOffset = std::clamp(p->iLoopFilterBetaOffset, -6, 6);
}

}  // namespace

// Takes over the short parameter record. It writes the settings of spatial layer 0 alone and
// leaves the remaining fields as they are, so `out` must already hold defaults.
int32_t ParamTranscode(const SEncParamBase& in, SWelsSvcCodingParam* out) {
  out->fMaxFrameRate = ClampFrameRate(in.fMaxFrameRate, 60.0f);
  out->iUsageType = in.iUsageType;
  out->iPicWidth = in.iPicWidth;
  out->iPicHeight = in.iPicHeight;
  out->iTargetBitrate = in.iTargetBitrate;
  out->iRCMode = in.iRCMode;
  // I420 chroma planes have half the luma size in both directions, so the input rectangle is cut
  // to even numbers: 641 becomes 640.
  out->sInputRect = {0, 0, in.iPicWidth & ~1, in.iPicHeight & ~1};
  SSpatialLayerConfig& l = out->sSpatialLayers[0];
  l.fFrameRate = out->fMaxFrameRate;
  out->sLayerStates[0].fInputFrameRate = out->fMaxFrameRate;
  out->sLayerStates[0].fOutputFrameRate = out->fMaxFrameRate;
  l.iVideoWidth = in.iPicWidth;
  l.iVideoHeight = in.iPicHeight;
  l.iSpatialBitrate = in.iTargetBitrate;
  l.iMaxSpatialBitrate = kUnspecifiedBitRate;
  l.iDLayerQp = 26;
  // The 8x8 transform needs High profile and CABAC needs at least Main, so the profile follows the
  // tools already switched on in `out`. The transform is tested first because High covers both.
  l.uiProfileIdc = out->bEnable8x8Transform      ? PRO_HIGH
                   : out->iEntropyCodingModeFlag ? PRO_MAIN
                                                 : PRO_UNKNOWN;
  l.uiLevelIdc = LEVEL_UNKNOWN;
  AlignLayerSizes(out, LayerLoopCount(out->iSpatialLayerNum));
  return 0;
}

int32_t ParamTranscode(const SEncParamExt& in, SWelsSvcCodingParam* out) {
  // Read before the assignment below puts the caller's record over the current one: the strategy
  // is the fallback for an unknown value, and the reference maximum is put back and then raised
  // where needed.
  const int32_t keep_strategy = out->eSpsPpsIdStrategy;
  const int32_t keep_max_ref = out->iMaxNumRefFrame;
  // Assigns the SEncParamExt part as a whole; members that SWelsSvcCodingParam adds to it keep
  // their values. The lines that follow then correct single fields of the copy.
  static_cast<SEncParamExt&>(*out) = in;
  out->fMaxFrameRate = ClampFrameRate(in.fMaxFrameRate, 60.0f);
  out->sInputRect = {0, 0, in.iPicWidth & ~1, in.iPicHeight & ~1};
  // A maximum of zero stays zero, and any other is raised to the target if it lies below it: a
  // maximum of 500 with a target of 800 becomes 800.
  out->iMaxBitrate =
      in.iMaxBitrate == 0 ? 0 : std::max(in.iMaxBitrate, in.iTargetBitrate);
  // A layer count outside 1..4 stays as given, so that initialisation
  // refuses it instead of coding other layers than asked for.
  out->iTemporalLayerNum = std::max(in.iTemporalLayerNum, 1);
  // Three temporal layers give a GOP of 1 << 2 = 4 and 2 stages. The guard keeps the shift within
  // the width of the type; a larger count leaves the old GOP and is refused by
  // CheckCodingParamLimits during initialisation.
  if (out->iTemporalLayerNum <= kMaxTemporalLayerNum) {
    out->uiGopSize = 1u << (out->iTemporalLayerNum - 1);
    out->uiGopStages = static_cast<int8_t>(out->iTemporalLayerNum - 1);
  }
  // 0xffffffff is -1 stored unsigned and is taken like 0, as no periodic intra picture.
  uint32_t period = in.uiIntraPeriod == 0xffffffffu ? 0 : in.uiIntraPeriod;
  const uint32_t gop = std::max<uint32_t>(out->uiGopSize, 1);
  // Rounds the period up to a whole number of GOPs: 30 with a GOP of 4 becomes (7 + 1) * 4 = 32.
  // The second condition keeps the rounding from wrapping past 32 bits, so a period that close to
  // the top stays unrounded.
  if (period % gop != 0 && period <= 0xffffffffu - gop)
    period = (period / gop + 1) * gop;
  out->uiIntraPeriod = period;
  out->iMaxNumRefFrame = keep_max_ref;
  // Validation turns a count into what the temporal layers and long-term
  // references need; the asked count is kept apart for the motion search,
  // and the decoder is told to hold that many.
  out->iRefSearchNum = std::clamp(in.iNumRefFrame, 1, kMaxCameraSearchRefs);
  // Raises the maximum when more than one reference will be searched. Taking the larger value
  // means that a maximum that was already higher is kept.
  if (out->iRefSearchNum > 1 && SearchesSeveralRefs(in))
    out->iMaxNumRefFrame = std::max(out->iMaxNumRefFrame, out->iRefSearchNum);
  // A count in the normal range becomes -1, the mark for an automatic choice. A count outside it
  // is kept as given and may raise the maximum too.
  if (in.iNumRefFrame == -1 ||
      (in.iNumRefFrame >= 1 && in.iNumRefFrame <= kMaxRefPicCount)) {
    out->iNumRefFrame = -1;
  } else {
    out->iNumRefFrame = in.iNumRefFrame;
    out->iMaxNumRefFrame = std::max(out->iMaxNumRefFrame, in.iNumRefFrame);
  }
  out->iLTRRefNum = in.bEnableLongTermReference ? in.iLTRRefNum : 0;
  // The known strategies keep the value copied from the caller; an unknown one falls back to the
  // strategy in force before the call.
  switch (in.eSpsPpsIdStrategy) {
    case CONSTANT_ID:
    case INCREASING_ID:
    case SPS_LISTING:
    case SPS_LISTING_AND_PPS_INCREASING:
    case SPS_PPS_LISTING:
      break;
    default:
      out->eSpsPpsIdStrategy = keep_strategy;
  }
  const int32_t layers = LayerLoopCount(in.iSpatialLayerNum);
  for (int32_t i = 0; i < layers; ++i) {
    const SSpatialLayerConfig& src = in.sSpatialLayers[i];
    SSpatialLayerConfig& l = out->sSpatialLayers[i];
    // Layer 0 and simulcast layers are plain AVC streams and get an AVC profile, chosen by the
    // entropy coder; a higher layer of a scalable stream gets the scalable one. A profile the
    // caller named has already arrived with the copy of the whole record.
    if (src.uiProfileIdc == PRO_UNKNOWN) {
      if (i == 0 || in.bSimulcastAVC)
        l.uiProfileIdc = in.iEntropyCodingModeFlag ? PRO_HIGH : PRO_BASELINE;
      else
        l.uiProfileIdc = PRO_SCALABLE_BASELINE;
    }
    // The stream's rate was limited above, so it can serve as the ceiling here: a layer asking for
    // 60 in a 30 frame stream gets 30.
    l.fFrameRate = ClampFrameRate(src.fFrameRate, out->fMaxFrameRate);
    out->sLayerStates[i].fInputFrameRate = out->fMaxFrameRate;
    out->sLayerStates[i].fOutputFrameRate = l.fFrameRate;
    // Negative widths become 0 and widths beyond the picture are cut to it. Zero is kept at this
    // point because the single-layer case below treats it as not given.
    l.iVideoWidth =
        src.iVideoWidth < 0 ? 0 : std::min(src.iVideoWidth, in.iPicWidth);
    l.iVideoHeight =
        src.iVideoHeight < 0 ? 0 : std::min(src.iVideoHeight, in.iPicHeight);
    // With one layer the stream's own size and bitrates stand in for zeros. With several layers
    // zeros stay, since nothing here says how the stream should be divided.
    if (layers == 1) {
      if (l.iVideoWidth == 0)
        l.iVideoWidth = in.iPicWidth;
      if (l.iVideoHeight == 0)
        l.iVideoHeight = in.iPicHeight;
      if (l.iSpatialBitrate == 0)
        l.iSpatialBitrate = in.iTargetBitrate;
      if (l.iMaxSpatialBitrate == 0)
        l.iMaxSpatialBitrate = out->iMaxBitrate;
    }
  }
  // Has to follow the loop: it records the final sizes as the actual ones and then rounds them to
  // macroblocks.
  AlignLayerSizes(out, layers);
  return 0;
}

// The allocation does not throw, so the trace may be null afterwards. Both initialise calls answer
// that with cmMallocMemError, and the destructor tests for it.
CWelsH264SVCEncoder::CWelsH264SVCEncoder() {
  m_pTrace = new (std::nothrow) WelsCommon::CWelsTrace(this);
}

CWelsH264SVCEncoder::~CWelsH264SVCEncoder() {
  if (m_pTrace) {
    WelsLog(m_pTrace->LogContext(), WELS_LOG_INFO,
            "CWelsH264SVCEncoder::~CWelsH264SVCEncoder()");
  }
  // Uninitialize logs through the trace, so the trace is deleted after it.
  Uninitialize();
  delete m_pTrace;
}

int CWelsH264SVCEncoder::GetDefaultParams(SEncParamExt* param) {
  if (!param)
    return cmInitParaError;
  FillDefaultParams(param);
  return cmResultSuccess;
}

int CWelsH264SVCEncoder::Initialize(const SEncParamBase* param) {
  if (!m_pTrace)
    return cmMallocMemError;
  const SLogContext* log = m_pTrace->LogContext();
  WelsLog(log, WELS_LOG_INFO,
          "CWelsH264SVCEncoder::InitEncoder(), openh264 codec version = %s",
          kCodecVersion);
  if (!param) {
    WelsLog(log, WELS_LOG_ERROR,
            "CWelsH264SVCEncoder::Initialize(), invalid argv= 0x%p",
            static_cast<const void*>(param));
    return cmInitParaError;
  }
  // The record is built on the stack from defaults first, because the short parameter set covers
  // few fields and ParamTranscode leaves the others untouched.
  SWelsSvcCodingParam coding;
  FillDefaultCodingParam(&coding);
  ParamTranscode(*param, &coding);
  return InitializeInternal(&coding, false);
}

int CWelsH264SVCEncoder::InitializeExt(const SEncParamExt* param) {
  if (!m_pTrace)
    return cmMallocMemError;
  const SLogContext* log = m_pTrace->LogContext();
  WelsLog(log, WELS_LOG_INFO,
          "CWelsH264SVCEncoder::InitEncoder(), openh264 codec version = %s",
          kCodecVersion);
  if (!param) {
    WelsLog(log, WELS_LOG_ERROR,
            "CWelsH264SVCEncoder::InitializeExt(), invalid argv= 0x%p",
            static_cast<const void*>(param));
    return cmInitParaError;
  }
  // Defaults still come first here: the caller's record replaces the public part, while the
  // encoder's own fields need a starting value.
  SWelsSvcCodingParam coding;
  FillDefaultCodingParam(&coding);
  ParamTranscode(*param, &coding);
  return InitializeInternal(&coding, true);
}

// Common end of both initialise calls. It leaves m_bInitialFlag false on every failure, so frames
// and non-trace options are refused until another attempt succeeds.
int CWelsH264SVCEncoder::InitializeInternal(SWelsSvcCodingParam* p, bool) {
  const SLogContext* log = m_pTrace->LogContext();
  // A second initialisation releases the running context first, because the pointer to it is
  // handed over below to receive the new one.
  if (m_bInitialFlag) {
    WelsLog(log, WELS_LOG_WARNING,
            "CWelsH264SVCEncoder::Initialize(), reinitialize, m_bInitialFlag= "
            "%d.",
            m_bInitialFlag);
    Uninitialize();
  }
  if (CheckCodingParamLimits(log, p) != 0) {
    Uninitialize();
    return cmInitParaError;
  }
  // EncodeFrame refuses every picture below 16 pixels a side: an encoder
  // set up for one would accept nothing.
  if (p->iPicWidth < 16 || p->iPicHeight < 16) {
    WelsLog(log, WELS_LOG_ERROR,
            "CWelsH264SVCEncoder::Initialize(), picture %d x %d is less than "
            "16 a side.",
            p->iPicWidth, p->iPicHeight);
    Uninitialize();
    return cmInitParaError;
  }
  // Comes after the limit check, which vouches for the GOP size, and before logging and context
  // creation, so that both see the final reference counts.
  DeriveReferenceCounts(p);
  m_iMaxPicWidth = p->iPicWidth;
  m_iMaxPicHeight = p->iPicHeight;
  LogParams(p);
  if (WelsInitEncoderExt(&m_pEncContext, p, log, cpu_query_, fail_alloc_at_) !=
      0) {
    WelsLog(log, WELS_LOG_ERROR,
            "CWelsH264SVCEncoder::Initialize(), WelsInitEncoderExt failed.");
    WelsLog(log, WELS_LOG_DEBUG,
            "Problematic Input Base Param: iUsageType=%d, Resolution=%dx%d, "
            "FR=%f, TLayerNum=%d, DLayerNum=%d",
            p->iUsageType, p->iPicWidth, p->iPicHeight,
            static_cast<double>(p->fMaxFrameRate), p->iTemporalLayerNum,
            p->iSpatialLayerNum);
    Uninitialize();
    return cmInitParaError;
  }
  // Set last, once a context exists; EncodeFrame, SetOption and Uninitialize take this flag as the
  // sign that there is one to work on.
  m_bInitialFlag = true;
  return cmResultSuccess;
}

// Logs the stream settings and then one line per spatial layer. InitializeInternal calls it after
// alignment and reference derivation, so the layer sizes shown are the rounded ones (1088 for
// 1080) and the reference counts are the derived ones.
void CWelsH264SVCEncoder::LogParams(const SWelsSvcCodingParam* p) {
  const SLogContext* log = m_pTrace->LogContext();
  WelsLog(
      log, WELS_LOG_INFO,
      "iUsageType = %d,iPicWidth= %d;iPicHeight= %d;iTargetBitrate= "
      "%d;iMaxBitrate= %d;iRCMode= %d;iPaddingFlag= %d;iTemporalLayerNum= "
      "%d;iSpatialLayerNum= %d;fFrameRate= %.6ff;uiIntraPeriod= "
      "%d;eSpsPpsIdStrategy = %d;bPrefixNalAddingCtrl = "
      "%d;bSimulcastAVC=%d;bEnableDenoise= %d;bEnableBackgroundDetection= "
      "%d;bEnableSceneChangeDetect = %d;bEnableAdaptiveQuant= "
      "%d;bEnableFrameSkip= %d;bEnableLongTermReference= %d;iLtrMarkPeriod= "
      "%d, bEncInitiativeLTR=%d, bIsLosslessLink=%d;iComplexityMode = "
      "%d;iNumRefFrame = %d;iEntropyCodingModeFlag = %d;uiMaxNalSize = "
      "%d;iLTRRefNum = %d;iMultipleThreadIdc = %d;iLoopFilterDisableIdc = "
      "%d (offset(alpha/beta): %d,%d;iComplexityMode = %d,iMaxQp = "
      "%d;iMinQp = %d)",
      p->iUsageType, p->iPicWidth, p->iPicHeight, p->iTargetBitrate,
      p->iMaxBitrate, p->iRCMode, p->iPaddingFlag, p->iTemporalLayerNum,
      p->iSpatialLayerNum, static_cast<double>(p->fMaxFrameRate),
      p->uiIntraPeriod, p->eSpsPpsIdStrategy, p->bPrefixNalAddingCtrl,
      p->bSimulcastAVC, p->bEnableDenoise, p->bEnableBackgroundDetection,
      p->bEnableSceneChangeDetect, p->bEnableAdaptiveQuant, p->bEnableFrameSkip,
      p->bEnableLongTermReference, p->iLtrMarkPeriod, p->bEncInitiativeLTR,
      p->bIsLosslessLink, p->iComplexityMode, p->iNumRefFrame,
      p->iEntropyCodingModeFlag, p->uiMaxNalSize, p->iLTRRefNum,
      p->iMultipleThreadIdc, p->iLoopFilterDisableIdc,
      p->iLoopFilterAlphaC0Offset, p->iLoopFilterBetaOffset, p->iComplexityMode,
      p->iMaxQp, p->iMinQp);
  for (int32_t i = 0; i < LayerLoopCount(p->iSpatialLayerNum); ++i) {
    const SSpatialLayerConfig& l = p->sSpatialLayers[i];
    WelsLog(log, WELS_LOG_INFO,
            "sSpatialLayers[%d]: .iVideoWidth= %d; .iVideoHeight= %d; "
            ".fFrameRate= %.6ff; .iSpatialBitrate= %d; .iMaxSpatialBitrate= "
            "%d; .sSliceArgument.uiSliceMode= %d; .sSliceArgument.iSliceNum= "
            "%d; .sSliceArgument.uiSliceSizeConstraint= %d;uiProfileIdc = "
            "%d;uiLevelIdc = %d;iDLayerQp = %d",
            i, l.iVideoWidth, l.iVideoHeight, static_cast<double>(l.fFrameRate),
            l.iSpatialBitrate, l.iMaxSpatialBitrate,
            l.sSliceArgument.uiSliceMode, l.sSliceArgument.uiSliceNum,
            l.sSliceArgument.uiSliceSizeConstraint, l.uiProfileIdc,
            l.uiLevelIdc, l.iDLayerQp);
  }
}

// Succeeds without doing anything when no encoder is set up, which lets the destructor and the
// failure paths of initialisation call it without checking first.
int CWelsH264SVCEncoder::Uninitialize() {
  if (!m_bInitialFlag)
    return cmResultSuccess;
  WelsLog(m_pTrace->LogContext(), WELS_LOG_INFO,
          "CWelsH264SVCEncoder::Uninitialize(), openh264 codec version = %s.",
          kCodecVersion);
  WelsUninitEncoderExt(&m_pEncContext);
  m_bInitialFlag = false;
  return cmResultSuccess;
}

// Screens the pointers, the initialised state and the colour format before handing over to
// EncodeFrameInternal, which checks the picture size and maps the encoder's result codes to public
// ones.
int CWelsH264SVCEncoder::EncodeFrame(const SSourcePicture* picture,
                                     SFrameBSInfo* info) {
  const SLogContext* log = m_pTrace ? m_pTrace->LogContext() : nullptr;
  if (!picture || !info || !m_bInitialFlag) {
    WelsLog(log, WELS_LOG_ERROR,
            "CWelsH264SVCEncoder::EncodeFrame(), cmInitParaError.");
    return cmInitParaError;
  }
  if (picture->iColorFormat != videoFormatI420) {
    WelsLog(log, WELS_LOG_ERROR,
            "CWelsH264SVCEncoder::EncodeFrame(), wrong iColorFormat %d",
            picture->iColorFormat);
    return cmInitParaError;
  }
  const int rc = EncodeFrameInternal(picture, info);
  if (rc != cmResultSuccess) {
    WelsLog(log, WELS_LOG_ERROR,
            "CWelsH264SVCEncoder::EncodeFrame(), kiEncoderReturn %d", rc);
  }
  return rc;
}

int CWelsH264SVCEncoder::EncodeFrameInternal(const SSourcePicture* picture,
                                             SFrameBSInfo* info) {
  const SLogContext* log = m_pTrace->LogContext();
  if (picture->iPicWidth < 16 || picture->iPicHeight < 16) {
    WelsLog(log, WELS_LOG_ERROR,
            "Don't support width(%d) or height(%d) which is less than 16!",
            picture->iPicWidth, picture->iPicHeight);
    return cmUnsupportedData;
  }
  // The two clock readings enclose the encode call alone, leaving out argument checks and
  // statistics. The division drops the fraction: 2999 microseconds count as 2 ms.
  const int64_t start = FrameClockMicros();
  const int32_t rc = WelsEncoderEncodeExt(m_pEncContext, info, picture);
  const int64_t frame_ms = (FrameClockMicros() - start) / 1000;
  switch (rc) {
    case ENC_RESULT_OK:
      // Statistics are updated on this path alone, so a failed frame changes neither the counts
      // nor the averages.
      UpdateStatistics(info, frame_ms);
      return cmResultSuccess;
    case ENC_RESULT_MEMORY:
    case ENC_RESULT_BUFFER_OVERFLOW:
    case ENC_RESULT_VLC_OVERFLOW:
      // The context may be half-way through a frame: only a new
      // initialisation brings it back.
      WelsLog(log, WELS_LOG_DEBUG,
              "CWelsH264SVCEncoder::EncodeFrame() not succeed, err=%d", rc);
      WelsUninitEncoderExt(&m_pEncContext);
      return cmMallocMemError;
    case ENC_RESULT_CORRECTED:
      WelsLog(log, WELS_LOG_ERROR,
              "unexpected return(%d) from EncodeFrameInternal()!", rc);
      return cmUnknownReason;
    default:
      // Any other failure leaves a frame that must not count as delivered.
      return cmUnknownReason;
  }
}

// Folds one delivered frame into the running statistics of each spatial layer and, when enough
// frames and time have gone by, closes a measuring window with a log report. Timestamps are in
// milliseconds, as the divisions by 1000 show.
void CWelsH264SVCEncoder::UpdateStatistics(const SFrameBSInfo* info,
                                           int64_t frame_ms) {
  EncoderContext* ctx = m_pEncContext;
  SWelsSvcCodingParam* p = ctx->pSvcParam;
  const int64_t ts = info->uiTimeStamp;
  ctx->iLastTimestamp = ts;
  if (p->iSpatialLayerNum < 1)
    return;
  // Measured once before the loop, because a report moves iLastStatisticsLogTs to the current
  // time. Later layers still need the length of the window that was open when the frame arrived.
  const int64_t d = ts - ctx->iLastStatisticsLogTs;
  const float window = static_cast<float>(d) / 1000.0f;
  for (int32_t did = 0; did < p->iSpatialLayerNum; ++did) {
    SEncoderStatistics& st = ctx->sEncoderStatistics[did];
    // A layer for which the output holds no matching entry keeps this type and so counts as
    // skipped, with a size of zero.
    int32_t type = videoFrameTypeSkip;
    int64_t size = 0;
    for (int32_t l = 0; l < info->iLayerNum; ++l) {
      const SLayerBSInfo& li = info->sLayerInfo[l];
      if (li.uiLayerType != 1 || li.uiSpatialId != did)
        continue;
      // The NAL sizes of all matching entries add up, while the frame type is the one of the last
      // match.
      type = li.eFrameType;
      for (int32_t n = 0; n < li.iNalCount; ++n)
        size += li.pNalLengthInByte[n];
    }
    const SDependencyLayerState& ls = p->sLayerStates[did];
    const uint32_t w = static_cast<uint32_t>(ls.iActualWidth);
    const uint32_t h = static_cast<uint32_t>(ls.iActualHeight);
    // Width and height are zero before the first frame, so the first real size is not counted as a
    // change.
    if (st.uiWidth && st.uiHeight && (st.uiWidth != w || st.uiHeight != h))
      ++st.uiResolutionChangeTimes;
    st.uiWidth = w;
    st.uiHeight = h;
    ++st.uiInputFrameCount;
    // Running mean over the frames that were not skipped: the average moves by the difference
    // divided by their number. With an average of 10 ms, a third coded frame of 16 ms gives 10 + 6
    // / 3 = 12. The comparison of the two counters keeps the divisor above zero.
    if (type == videoFrameTypeSkip)
      ++st.uiSkippedFrameCount;
    else if (st.uiInputFrameCount > st.uiSkippedFrameCount)
      st.fAverageFrameSpeedInMs +=
          (static_cast<float>(frame_ms) - st.fAverageFrameSpeedInMs) /
          static_cast<float>(st.uiInputFrameCount - st.uiSkippedFrameCount);
    // Zero stands for a first timestamp not yet taken. The average rate waits until more than 800
    // ms have passed, since a shorter span would make it jump: 45 frames over 1500 ms give 30.
    if (ctx->iFirstTimestamp == 0)
      ctx->iFirstTimestamp = ts;
    else if (ts - ctx->iFirstTimestamp > 800)
      st.fAverageFrameRate = static_cast<float>(st.uiInputFrameCount) *
                             1000.0f /
                             static_cast<float>(ts - ctx->iFirstTimestamp);
    // Without rate control there is no measured QP, so the layer's configured one is reported.
    st.uiAverageFrameQP = static_cast<uint32_t>(
        ctx->pRateControl ? RcLastAverageQp(ctx, did)
                          : p->sSpatialLayers[did].iDLayerQp);
    // The layer's motion classes, four 32-bit percentages in the two
    // 64-bit slots, in the order rate control keeps them.
    int32_t pct[4];
    RcLayerMotionPercents(ctx, did, pct);
    // The bytes are copied because the two arrays have different element types; the assertion
    // stops the build if their sizes ever differ.
    static_assert(sizeof(pct) == sizeof(st.iRcStatistics));
    std::memcpy(st.iRcStatistics, pct, sizeof(pct));
    if (type == videoFrameTypeIDR || type == videoFrameTypeI)
      ++st.uiIDRSentNum;
    if (ctx->bLtrMarkedThisFrame[did])
      ++st.uiLTRSentNum;
    st.iTotalEncodedBytes += static_cast<uint64_t>(size);

    // A window closes after more than two seconds' worth of frames at the configured rate and once
    // the log interval has passed. At 30 frames per second that takes at least 61 frames, so a
    // sparse stream reports later than the interval alone suggests.
    const uint64_t frames = st.uiInputFrameCount - st.iLastStatisticsFrameCount;
    if (static_cast<float>(frames) > 2 * p->fMaxFrameRate &&
        d >= ctx->iStatisticsLogInterval) {
      st.fLatestFrameRate = static_cast<float>(frames) / window;
      // iTotalEncodedBytes is set back to zero at the end of a report, so it holds the bytes of
      // this window: 250000 bytes over 2 seconds give 1000000 bits per second.
      st.uiBitRate = static_cast<uint32_t>(
          static_cast<float>(st.iTotalEncodedBytes) * 8 / window);
      // The cast drops the fraction, so a difference of 30.9 stays quiet and 31.0 warns. The next
      // warning works alike from 6 upwards, and for rate control modes 0 and 1 alone.
      if (static_cast<int32_t>(
              std::fabs(st.fLatestFrameRate - p->fMaxFrameRate)) >= 31) {
        WelsLog(m_pTrace->LogContext(), WELS_LOG_WARNING,
                "Actual input fLatestFrameRate = %f is quite different from "
                "framerate in setting %f, please check setting or timestamp "
                "unit (ms), cur_Ts = %lld start_Ts = %lld",
                st.fLatestFrameRate, p->fMaxFrameRate,
                static_cast<long long>(ts),
                static_cast<long long>(ctx->iLastStatisticsLogTs));
      }
      if ((p->iRCMode == 0 || p->iRCMode == 1) && st.fLatestFrameRate > 0 &&
          static_cast<int32_t>(
              std::fabs(p->fMaxFrameRate - st.fLatestFrameRate)) >= 6) {
        WelsLog(m_pTrace->LogContext(), WELS_LOG_WARNING,
                "Actual input framerate %f is different from framerate in "
                "setting %f, suggest to use other rate control modes",
                st.fLatestFrameRate, p->fMaxFrameRate);
      }
      // These marks open the next window. The frame counter runs on and is compared with its saved
      // value, unlike the byte counter.
      st.iLastStatisticsBytes = st.iTotalEncodedBytes;
      st.iLastStatisticsFrameCount = st.uiInputFrameCount;
      ctx->iLastStatisticsLogTs = ts;
      for (int32_t i = 0; i < p->iSpatialLayerNum; ++i) {
        const SEncoderStatistics& s = ctx->sEncoderStatistics[i];
        WelsLog(m_pTrace->LogContext(), WELS_LOG_INFO,
                "EncoderStatistics: SpatialId = %d,%dx%d, SpeedInMs: %f, "
                "fAverageFrameRate=%f, LastFrameRate=%f, LatestBitRate=%d, "
                "LastFrameQP=%d, uiInputFrameCount=%d, "
                "uiSkippedFrameCount=%d, uiResolutionChangeTimes=%d, "
                "uIDRReqNum=%d, uIDRSentNum=%d, uLTRSentNum=NA, "
                "iTotalEncodedBytes=%lu at Ts = %lld",
                i, s.uiWidth, s.uiHeight, s.fAverageFrameSpeedInMs,
                s.fAverageFrameRate, s.fLatestFrameRate, s.uiBitRate,
                s.uiAverageFrameQP, s.uiInputFrameCount, s.uiSkippedFrameCount,
                s.uiResolutionChangeTimes, s.uiIDRReqNum, s.uiIDRSentNum,
                static_cast<unsigned long>(s.iTotalEncodedBytes),
                static_cast<long long>(ts));
      }
      // Cleared after the log lines above, which print this layer's byte count for the window.
      st.iTotalEncodedBytes = 0;
    }
  }
}

// Produces the parameter sets alone, without a picture. Failures of the context call are folded
// into cmUnknownReason.
int CWelsH264SVCEncoder::EncodeParameterSets(SFrameBSInfo* info) {
  if (!m_pEncContext || !info)
    return 4;
  const int32_t rc = WelsEncoderEncodeParameterSets(m_pEncContext, info);
  return rc == 0 ? cmResultSuccess : cmUnknownReason;
}

int CWelsH264SVCEncoder::ForceIntraFrame(bool idr, int layer_index) {
  // A request with idr false succeeds without effect, even before initialisation, because this
  // test comes ahead of the state check.
  if (!idr) {
    WelsLog(m_pTrace ? m_pTrace->LogContext() : nullptr, WELS_LOG_INFO,
            "CWelsH264SVCEncoder::ForceIntraFrame(),nothing to do as bIDR set "
            "to false");
    return cmResultSuccess;
  }
  // A context released by a failed frame cannot take the request either.
  if (!m_bInitialFlag || !m_pEncContext)
    return cmInitParaError;
  return ForceCodingIDR(m_pEncContext, layer_index) == 0 ? cmResultSuccess
                                                         : cmInitParaError;
}

// Tries its handlers in turn. Trace options come before the state check, so a caller can install a
// log sink first and see the messages of initialisation. After that SetOptionById, the
// whole-record options and SetRuntimeOption are asked; kOptionNotRuntime is the answer by which a
// handler passes the option on.
int CWelsH264SVCEncoder::SetOption(int id, void* option) {
  if (!option)
    return cmInitParaError;
  switch (id) {
    case ENCODER_OPTION_TRACE_LEVEL:
      if (m_pTrace) {
        const int level = *static_cast<int*>(option);
        // A negative level is ignored, yet the call still reports success.
        if (level >= 0)
          m_pTrace->SetTraceLevel(level);
      }
      return cmResultSuccess;
    case ENCODER_OPTION_TRACE_CALLBACK:
      if (m_pTrace) {
        const auto sink = *static_cast<WelsTraceCallback*>(option);
        m_pTrace->SetTraceCallback(sink);
        WelsLog(
            m_pTrace->LogContext(), WELS_LOG_INFO,
            "CWelsH264SVCEncoder::SetOption():ENCODER_OPTION_TRACE_CALLBACK "
            "callback = %p.",
            reinterpret_cast<void*>(sink));
      }
      return cmResultSuccess;
    case ENCODER_OPTION_TRACE_CALLBACK_CONTEXT:
      if (m_pTrace)
        m_pTrace->SetTraceCallbackContext(*static_cast<void**>(option));
      return cmResultSuccess;
    default:
      break;
  }
  if (!m_bInitialFlag || !m_pEncContext)
    return cmInitExpected;
  if (id < 0 || id > kEncoderOptionLast)
    return cmInitParaError;
  const int by_id = SetOptionById(id, option);
  if (by_id != kOptionNotRuntime)
    return by_id;
  if (id == ENCODER_OPTION_SVC_ENCODE_PARAM_EXT) {
    // Works on a copy so that refused settings leave the running encoder's record untouched.
    // Starting from the live record also keeps the internal fields that the caller's structure
    // does not carry.
    SWelsSvcCodingParam copy = *m_pEncContext->pSvcParam;
    const int32_t usage = copy.iUsageType;
    ParamTranscode(*static_cast<const SEncParamExt*>(option), &copy);
    // The usage type was saved before ParamTranscode replaced it. A change is refused here, before
    // validation and before anything live is altered.
    if (copy.iUsageType != usage) {
      WelsLog(m_pTrace->LogContext(), WELS_LOG_ERROR,
              "WelsEncoderParamAdjust(), does not expect in-middle change of "
              "iUsgaeType from %d to %d",
              usage, copy.iUsageType);
      return cmInitParaError;
    }
    return AdjustParams(&copy, true);
  }
  if (id == ENCODER_OPTION_LTR) {
    SWelsSvcCodingParam copy = *m_pEncContext->pSvcParam;
    SetLtrOption(m_pTrace->LogContext(), &copy,
                 *static_cast<const SLTRConfig*>(option));
    AdjustParams(&copy, true);  // a refused record leaves the encoder as is
    return cmResultSuccess;
  }
  if (id == ENCODER_OPTION_PRESET) {
    const int32_t preset = *static_cast<int32_t*>(option);
    SWelsSvcCodingParam copy = *m_pEncContext->pSvcParam;
    // The preset edits the copy, and AdjustParams validates the result before it reaches the live
    // record.
    ApplyEncoderPreset(&copy, preset);
    return AdjustParams(&copy);
  }
  const int runtime = SetRuntimeOption(id, option);
  if (runtime != kOptionNotRuntime)
    return runtime;
  WelsLog(m_pTrace->LogContext(), WELS_LOG_WARNING,
          "CWelsH264SVCEncoder::SetOption(), option %d not available", id);
  return cmInitParaError;
}

// Handles options that act on the live record directly, with no copy and no rebuild. It uses the
// context and the trace without testing them, so SetOption's state check has to come first.
int CWelsH264SVCEncoder::SetRuntimeOption(int id, void* option) {
  SWelsSvcCodingParam* cur = m_pEncContext->pSvcParam;
  const SLogContext* log = m_pTrace->LogContext();
  const int32_t layers = LayerLoopCount(cur->iSpatialLayerNum);
  switch (id) {
    case ENCODER_OPTION_FRAME_RATE: {
      const float f = *static_cast<float*>(option);
      // std::clamp would hand NaN back unchanged, since both of its comparisons are false, so NaN
      // has to be turned away beforehand.
      if (std::isnan(f))
        return cmInitParaError;
      cur->fMaxFrameRate = std::clamp(f, 1.0f, 60.0f);
      ApplyMaxFrameRate(cur);
      return cmResultSuccess;
    }
    case ENCODER_OPTION_BITRATE:
    case ENCODER_OPTION_MAX_BITRATE: {
      const auto& b = *static_cast<SBitrateInfo*>(option);
      // A layer index equal to kMaxSpatialLayerNum addresses the whole stream. A smaller one must
      // name a layer that is in use: with two layers, index 2 is refused unless it is that special
      // value.
      if (b.iBitrate <= 0 || b.iLayer < 0 || b.iLayer > kMaxSpatialLayerNum ||
          (b.iLayer < kMaxSpatialLayerNum && b.iLayer >= layers))
        return cmInitParaError;
      const bool all = b.iLayer == kMaxSpatialLayerNum;
      if (id == ENCODER_OPTION_BITRATE) {
        if (all)
          cur->iTargetBitrate = b.iBitrate;
        else
          cur->sSpatialLayers[b.iLayer].iSpatialBitrate = b.iBitrate;
        return ApplyLayerBitrate(log, cur, b.iLayer) == 0 ? cmResultSuccess
                                                          : cmInitParaError;
      }
      // The maximum of one layer, or of the stream; a single layer is the
      // stream.
      if (all)
        cur->iMaxBitrate = b.iBitrate;
      const int32_t first = all ? 0 : b.iLayer;
      // For the whole stream with one layer the loop runs over layer 0. With several layers the
      // range is 0 to -1, so the loop does not run and the stream's maximum is all that changes.
      // For a named layer both ends are its index.
      const int32_t last = all ? (layers == 1 ? 0 : -1) : b.iLayer;
      for (int32_t i = first; i <= last; ++i) {
        cur->sSpatialLayers[i].iMaxSpatialBitrate = b.iBitrate;
        if (CheckLayerBitrateAndLevel(log, &cur->sSpatialLayers[i], i) != 0)
          return cmInitParaError;
      }
      return cmResultSuccess;
    }
    case ENCODER_OPTION_BITS_VARY_PERCENTAGE: {
      cur->iBitsVaryPercentage =
          std::clamp(*static_cast<int32_t*>(option), 0, 100);
      return WelsEncoderApplyBitVaryRang(log, cur, cur->iBitsVaryPercentage) ==
                     0
                 ? cmResultSuccess
                 : cmInitParaError;
    }
    case ENCODER_LTR_RECOVERY_REQUEST:
      FilterLTRRecoveryRequest(m_pEncContext,
                               static_cast<const SLTRRecoverRequest*>(option));
      return cmResultSuccess;
    case ENCODER_LTR_MARKING_FEEDBACK:
      ReceiveLtrMarkingFeedback(
          m_pEncContext, static_cast<const SLTRMarkingFeedback*>(option));
      return cmResultSuccess;
    case ENCODER_LTR_MARKING_PERIOD:
      cur->iLtrMarkPeriod = *static_cast<const uint32_t*>(option);
      return cmResultSuccess;
    default:
      // Tells SetOption that no handler knew the option, which it then logs and answers with
      // cmInitParaError.
      return kOptionNotRuntime;
  }
}

// Replaces the context by one built from `np` while the stream's history goes on. What must
// survive is copied out before the old context is released, because `cur` points into that context
// and must not be used afterwards. ResizeInPlace asks to keep rate control's learnt state;
// AdjustParams lets it start afresh.
int CWelsH264SVCEncoder::RebuildContext(SWelsSvcCodingParam* np,
                                        bool keep_rate_control) {
  const SLogContext* log = m_pTrace->LogContext();
  SWelsSvcCodingParam* cur = m_pEncContext->pSvcParam;
  RcLearntState learnt;
  if (keep_rate_control)
    RcSaveLearntState(m_pEncContext, &learnt);
  // The next IDR must carry a new id, as after any re-initialisation.
  uint16_t idr_id = 0;
  // The highest id of the layers is taken for all of them: with 3 and 5 in use, both go on from 5.
  for (int32_t i = 0; i < LayerLoopCount(cur->iSpatialLayerNum); ++i)
    idr_id = std::max(idr_id, cur->sLayerStates[i].uiIdrPicId);
  // The statistics describe the stream, not one context: they go on.
  SEncoderStatistics stats[kMaxSpatialLayerNum];
  std::memcpy(stats, m_pEncContext->sEncoderStatistics, sizeof(stats));
  const int32_t log_interval = m_pEncContext->iStatisticsLogInterval;
  const int64_t last_log_ts = m_pEncContext->iLastStatisticsLogTs;
  const int64_t first_ts = m_pEncContext->iFirstTimestamp;
  const int64_t last_ts = m_pEncContext->iLastTimestamp;
  // Taken while the old context still exists. Its sets go into the new initialisation, and the
  // rest is restored once that has succeeded.
  const ParasetHandover handover = ParasetHandover::Save(m_pEncContext, *np);
  WelsUninitEncoderExt(&m_pEncContext);
  if (WelsInitEncoderExt(&m_pEncContext, np, log, cpu_query_, fail_alloc_at_,
                         handover.Sets()) != 0) {
    WelsLog(log, WELS_LOG_ERROR,
            "CWelsH264SVCEncoder::SetOption(), re-initialisation failed.");
    // The old context is already gone, so the encoder counts as uninitialised and the caller has
    // to initialise it again.
    m_bInitialFlag = false;
    return cmInitParaError;
  }
  // Loops over the layers of the new record, whose number may differ from the old one.
  for (int32_t i = 0;
       i < LayerLoopCount(m_pEncContext->pSvcParam->iSpatialLayerNum); ++i)
    m_pEncContext->pSvcParam->sLayerStates[i].uiIdrPicId = idr_id;
  handover.Restore(m_pEncContext);
  std::memcpy(m_pEncContext->sEncoderStatistics, stats, sizeof(stats));
  m_pEncContext->iStatisticsLogInterval = log_interval;
  m_pEncContext->iLastStatisticsLogTs = last_log_ts;
  m_pEncContext->iFirstTimestamp = first_ts;
  m_pEncContext->iLastTimestamp = last_ts;
  if (keep_rate_control)
    RcRestoreLearntState(m_pEncContext, learnt);
  return cmResultSuccess;
}

// The stream switches size at an IDR carrying the new parameter sets: a
// P picture predicted from references scaled to the new size, announced by
// a PPS of our own making, is a stream only a decoder of ours could read,
// and every receiver of this system decodes standard H.264. What makes the
// change in place is what goes on: the encoder object and its options, the
// statistics, the id strategy's ids and rate control's models.
int CWelsH264SVCEncoder::ResizeInPlace(int32_t width, int32_t height) {
  const SLogContext* log = m_pTrace->LogContext();
  const SWelsSvcCodingParam* cur = m_pEncContext->pSvcParam;
  // The record as the caller set it: the layers' sizes before alignment.
  SEncParamExt rec = *cur;
  // The live record holds sizes rounded to macroblocks. Without this step ParamTranscode would
  // take a rounded 1088 for the actual height of a 1080 picture.
  for (int32_t i = 0; i < LayerLoopCount(cur->iSpatialLayerNum); ++i) {
    rec.sSpatialLayers[i].iVideoWidth = cur->sLayerStates[i].iActualWidth;
    rec.sSpatialLayers[i].iVideoHeight = cur->sLayerStates[i].iActualHeight;
  }
  rec.iPicWidth = width;
  rec.iPicHeight = height;
  // Layer 0 takes the new size; higher layers keep their own, which ParamTranscode cuts to the new
  // picture where they exceed it.
  rec.sSpatialLayers[0].iVideoWidth = width;
  rec.sSpatialLayers[0].iVideoHeight = height;
  // Background detection compares with the picture before, of the old size.
  rec.bEnableBackgroundDetection = false;
  SWelsSvcCodingParam copy = *cur;
  ParamTranscode(rec, &copy);
  // Checked on the copy, before anything is released, so a refused size leaves the encoder running
  // at the old one.
  if (ParamValidationExt(log, &copy) != 0) {
    WelsLog(log, WELS_LOG_WARNING,
            "CWelsH264SVCEncoder::SetOption():ENCODER_OPTION_RESOLUTION_"
            "CHANGE, %dx%d refused by the layer settings, need to use "
            "ENCODER_OPTION_SVC_ENCODE_PARAM_EXT setOption!",
            width, height);
    return cmInitParaError;
  }
  return RebuildContext(&copy, true);
}

// Validates a changed record and brings it into force in the cheapest way that works: a rebuild
// when a setting the context is built around differs, otherwise a copy of single fields between
// frames. `whole_record` widens both the comparison and the copying beyond what a preset touches.
int CWelsH264SVCEncoder::AdjustParams(SWelsSvcCodingParam* np,
                                      bool whole_record) {
  const SLogContext* log = m_pTrace->LogContext();
  const int32_t rc = ParamValidationExt(log, np);
  if (rc != 0)
    return rc;
  SWelsSvcCodingParam* cur = m_pEncContext->pSvcParam;
  // What a preset changes among the settings the context is built for:
  // picture analyses, the transform the PPS allows, the refinement.
  const bool rebuild =
      np->bEnableAdaptiveQuant != cur->bEnableAdaptiveQuant ||
      np->bEnable8x8Transform != cur->bEnable8x8Transform ||
      np->iSubPelRefine != cur->iSubPelRefine ||
      (whole_record && ParamAdjustNeedsRebuild(log, *cur, *np));
  // Passing false lets rate control begin anew, unlike a change of size.
  if (rebuild)
    return RebuildContext(np, false);
  // Read by every frame: copied in place. Other fields of the record
  // (the rate-control tuning among them) wait for a re-initialisation.
  cur->iMeMethod = np->iMeMethod;
  cur->iIntraModeOrder = np->iIntraModeOrder;
  cur->iChromaQpOffset = np->iChromaQpOffset;
  // Limited again here because DeriveReferenceCounts, which limits it at initialisation, does not
  // run for a changed record.
  cur->iLoopFilterBetaOffset = std::clamp(np->iLoopFilterBetaOffset, -6, 6);
  cur->iComplexityMode = np->iComplexityMode;
  cur->bMdFastPath = np->bMdFastPath;
  cur->bSubMbPartitions = np->bSubMbPartitions;
  cur->bSecondWeightTable = np->bSecondWeightTable;
  cur->bWeightNudge1 = np->bWeightNudge1;
  cur->bWeightNudge2 = np->bWeightNudge2;
  cur->bNoCoefPruning = np->bNoCoefPruning;
  cur->iPreset = np->iPreset;
  if (whole_record) {
    // The old mode is saved before CopyRuntimeParams can overwrite it, so that rate control is
    // told of a change only when there was one.
    const int32_t mode = cur->iRCMode;
    CopyRuntimeParams(cur, *np);
    if (cur->iRCMode != mode)
      RcOnModeChange(m_pEncContext);
  }
  return cmResultSuccess;
}

// No option can be read before initialisation, unlike SetOption, whose trace options work earlier.
int CWelsH264SVCEncoder::GetOption(int id, void* option) {
  if (!option)
    return cmInitParaError;
  if (!m_bInitialFlag || !m_pEncContext)
    return cmInitExpected;
  return GetOptionById(id, option);
}

// Returns 0 with a new encoder, or 1 when `encoder` is null or memory runs out; in the second case
// *encoder is set to null. The object still has to be initialised before use.
int WelsCreateSVCEncoder(ISVCEncoder** encoder) {
  if (!encoder)
    return 1;
  *encoder = new (std::nothrow) CWelsH264SVCEncoder();
  return *encoder ? 0 : 1;
}

// Takes a pointer that came from WelsCreateSVCEncoder, since it is released with delete; null has
// no effect.
void WelsDestroySVCEncoder(ISVCEncoder* encoder) {
  delete encoder;
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc
