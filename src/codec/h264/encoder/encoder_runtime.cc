/*
 * Applies setting changes to a coding parameter record and decides which differences between two
 * records call for a rebuild. The rate functions rescale the per-layer frame rates and bitrates,
 * and the bitrate ones pass each layer they handle through CheckLayerBitrateAndLevel, stopping at
 * the first failure. ParamAdjustNeedsRebuild and CopyRuntimeParams belong together: the
 * stream-wide fields whose change makes the first return true are not copied by the second. No
 * state is held here; results go into the caller's record or the return value.
 */
#include "codec/h264/encoder/encoder_runtime.h"

#include <algorithm>
#include <cmath>

#include "codec/h264/encoder/param_validation.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

namespace {

// Keeps loops inside the fixed layer arrays whatever the record says: a count of 0 or less still
// visits layer 0, and one that is too large stops at kMaxSpatialLayerNum.
int32_t RuntimeLayerCount(const SWelsSvcCodingParam* p) {
  return std::clamp(p->iSpatialLayerNum, 1, kMaxSpatialLayerNum);
}

}  // namespace

// Moves each layer's input rate to the new maximum and keeps its output to input ratio. A layer at
// 30 in and 15 out becomes 60 in and 30 out when the maximum is 60. A layer whose input rate
// already equals the maximum is left as it is, output rate included.
void ApplyMaxFrameRate(SWelsSvcCodingParam* p) {
  const float most = p->fMaxFrameRate;
  for (int32_t i = 0; i < RuntimeLayerCount(p); ++i) {
    SDependencyLayerState& st = p->sLayerStates[i];
    if (std::fabs(st.fInputFrameRate - most) <= 1e-6f)
      continue;
    // An unknown input rate keeps no ratio: the layer takes the maximum.
    float out = st.fInputFrameRate > 1e-6f
                    ? st.fOutputFrameRate / st.fInputFrameRate * most
                    : most;
    // Written as a negated >= so that a NaN rate also falls back to the maximum. With 30 in and
    // 7.5 out, a new maximum of 20 would give 5, so the layer gets 20 instead.
    if (!(out >= 6.0f))
      out = most;
    st.fInputFrameRate = most;
    st.fOutputFrameRate = out;
    p->sSpatialLayers[i].fFrameRate = out;
  }
}

// A valid layer index just rechecks that layer's present bitrate; any other value spreads
// iTargetBitrate over all layers in proportion to their present rates. With rates of 100000 and
// 300000 and a target of 800000 the layers get 200000 and 600000. Returns 0, or 2 when a check
// fails; layers before the failing one then already hold their new rates.
int32_t ApplyLayerBitrate(const WelsCommon::SLogContext* log,
                          SWelsSvcCodingParam* p,
                          int32_t layer) {
  if (layer >= 0 && layer < kMaxSpatialLayerNum) {
    return CheckLayerBitrateAndLevel(log, &p->sSpatialLayers[layer], layer) == 0
               ? 0
               : 2;
  }
  const int32_t n = RuntimeLayerCount(p);
  // Summed in 64 bits, since several int32 rates may exceed int32, and in a pass of its own,
  // because the next loop overwrites the rates the shares are based on.
  int64_t sum = 0;
  for (int32_t i = 0; i < n; ++i)
    sum += p->sSpatialLayers[i].iSpatialBitrate;
  for (int32_t i = 0; i < n; ++i) {
    SSpatialLayerConfig& l = p->sSpatialLayers[i];
    // Layers without a rate yet share the target evenly.
    const float share = sum > 0 ? static_cast<float>(l.iSpatialBitrate) /
                                      static_cast<float>(sum)
                                : 1.0f / static_cast<float>(n);
    const float v = static_cast<float>(p->iTargetBitrate) * share;
    // As a float, 2147483647 rounds to 2 to the power 31, so the >= catches each value too large
    // for int32 before the cast. The cast drops fractions: a target of 1000 over three layers
    // without rates gives 333 each.
    l.iSpatialBitrate =
        v >= 2147483647.0f ? 2147483647 : static_cast<int32_t>(v);
    if (CheckLayerBitrateAndLevel(log, &l, i) != 0)
      return 2;
  }
  return 0;
}

// Caps each layer's maximum bitrate at its bitrate plus `percent`, which is held to 0 to 100. At
// 50 percent a layer of 400000 gets a cap of 600000: a maximum of 900000 drops to that, while one
// of 500000 stays. A return of 2 leaves the layers before the failing one changed.
int32_t WelsEncoderApplyBitVaryRang(const WelsCommon::SLogContext* log,
                                    SWelsSvcCodingParam* p,
                                    int32_t percent) {
  const double factor = std::clamp(percent, 0, 100) / 100.0 + 1.0;
  for (int32_t i = 0; i < RuntimeLayerCount(p); ++i) {
    SSpatialLayerConfig& l = p->sSpatialLayers[i];
    // Bounded while still a double, as a high bitrate times up to 2 would not fit the int32 cast
    // below.
    const double cap = std::min(l.iSpatialBitrate * factor, 2147483647.0);
    l.iMaxSpatialBitrate =
        std::min(l.iMaxSpatialBitrate, static_cast<int32_t>(cap));
    if (CheckLayerBitrateAndLevel(log, &l, i) != 0)
      return 2;
    WelsCommon::WelsLog(log, WELS_LOG_INFO,
                        "WelsEncoderApplyBitVaryRang:UpdateMaxBitrate "
                        "layerId= %d,iMaxSpatialBitrate = %d",
                        i, l.iMaxSpatialBitrate);
  }
  return 0;
}

namespace {

// A ratio whose divisor is (near) 0 counts as unchanged.
bool RuntimeRatioChanged(float a, float b, float c, float d) {
  if (std::fabs(b) <= 1e-6f || std::fabs(d) <= 1e-6f)
    return false;
  return std::fabs(a / b - c / d) > 1e-6f;
}

}  // namespace

// Returns true at the first difference that rules out changing the parameters in place, and logs
// the group it belongs to. Stream-wide fields come first and layers after, so once the loop starts
// both records are known to have the same iSpatialLayerNum and one index serves both.
bool ParamAdjustNeedsRebuild(const WelsCommon::SLogContext* log,
                             const SWelsSvcCodingParam& o,
                             const SWelsSvcCodingParam& n) {
  using WelsCommon::WelsLog;
  const bool whole =
      o.bSimulcastAVC != n.bSimulcastAVC ||
      o.iSpatialLayerNum != n.iSpatialLayerNum ||
      // An odd size is coded one short: 101 and 100 are one picture.
      (o.iPicWidth & ~1) != (n.iPicWidth & ~1) ||
      (o.iPicHeight & ~1) != (n.iPicHeight & ~1) ||
      o.sInputRect.iWidth != n.sInputRect.iWidth ||
      o.sInputRect.iHeight != n.sInputRect.iHeight ||
      o.bEnableLongTermReference != n.bEnableLongTermReference ||
      o.iLTRRefNum != n.iLTRRefNum ||
      o.iMultipleThreadIdc != n.iMultipleThreadIdc ||
      o.bEnableBackgroundDetection != n.bEnableBackgroundDetection ||
      o.bEnableAdaptiveQuant != n.bEnableAdaptiveQuant ||
      o.bEnableIBC != n.bEnableIBC || o.bEnableRCC != n.bEnableRCC ||
      o.bEnable8x8Transform != n.bEnable8x8Transform ||
      o.eSpsPpsIdStrategy != n.eSpsPpsIdStrategy ||
      o.iSubPelRefine != n.iSubPelRefine ||
      o.iTemporalLayerNum != n.iTemporalLayerNum;
  if (whole) {
    // Some fields that can set `whole`, such as iSubPelRefine or bEnable8x8Transform, are not
    // printed, so these two log lines may show nothing but equal pairs.
    WelsLog(log, WELS_LOG_INFO,
            "WelsEncoderParamAdjust(),bSimulcastAVC(%d,%d),iSpatialLayerNum(%d,"
            "%d),iPicWidth(%d,%d),iPicHeight(%d,%d),Rect.iWidth(%d,%d),Rect."
            "iHeight(%d,%d)",
            o.bSimulcastAVC, n.bSimulcastAVC, o.iSpatialLayerNum,
            n.iSpatialLayerNum, o.iPicWidth, n.iPicWidth, o.iPicHeight,
            n.iPicHeight, o.sInputRect.iWidth, n.sInputRect.iWidth,
            o.sInputRect.iHeight, n.sInputRect.iHeight);
    WelsLog(log, WELS_LOG_INFO,
            "WelsEncoderParamAdjust(),bEnableLongTermReference(%d,%d),"
            "iLTRRefNum(%d,%d),iMultipleThreadIdc(%d,%d),"
            "bEnableBackgroundDetection(%d,%d),bEnableAdaptiveQuant(%d,%d),"
            "eSpsPpsIdStrategy(%d,%d),iMaxNumRefFrame(%d,%d),"
            "iTemporalLayerNum(%d,%d)",
            o.bEnableLongTermReference, n.bEnableLongTermReference,
            o.iLTRRefNum, n.iLTRRefNum, o.iMultipleThreadIdc,
            n.iMultipleThreadIdc, o.bEnableBackgroundDetection,
            n.bEnableBackgroundDetection, o.bEnableAdaptiveQuant,
            n.bEnableAdaptiveQuant, o.eSpsPpsIdStrategy, n.eSpsPpsIdStrategy,
            o.iMaxNumRefFrame, n.iMaxNumRefFrame, o.iTemporalLayerNum,
            n.iTemporalLayerNum);
    return true;
  }
  for (int32_t i = 0; i < RuntimeLayerCount(&n); ++i) {
    const SSpatialLayerConfig& a = o.sSpatialLayers[i];
    const SSpatialLayerConfig& b = n.sSpatialLayers[i];
    const SDependencyLayerState& sa = o.sLayerStates[i];
    const SDependencyLayerState& sb = n.sLayerStates[i];
    if (a.iVideoWidth != b.iVideoWidth || a.iVideoHeight != b.iVideoHeight ||
        sa.iActualWidth != sb.iActualWidth ||
        sa.iActualHeight != sb.iActualHeight) {
      WelsLog(log, WELS_LOG_INFO,
              "WelsEncoderParamAdjust(),iIndexD = %d,sSpatialLayers.wxh_old(%"
              "d,%d),sSpatialLayers.wxh_new(%d,%d),iActualwxh_old(%d,%d),"
              "iActualwxh_new(%d,%d)",
              i, a.iVideoWidth, a.iVideoHeight, b.iVideoWidth, b.iVideoHeight,
              sa.iActualWidth, sa.iActualHeight, sb.iActualWidth,
              sb.iActualHeight);
      return true;
    }
    if (a.sSliceArgument.uiSliceMode != b.sSliceArgument.uiSliceMode ||
        a.sSliceArgument.uiSliceNum != b.sSliceArgument.uiSliceNum) {
      WelsLog(log, WELS_LOG_INFO,
              "WelsEncoderParamAdjust(),iIndexD = %d,uiSliceMode (%d,%d),"
              "uiSliceNum(%d,%d)",
              i, a.sSliceArgument.uiSliceMode, b.sSliceArgument.uiSliceMode,
              a.sSliceArgument.uiSliceNum, b.sSliceArgument.uiSliceNum);
      return true;
    }
    // Two ratios matter, not the rates themselves: output to input, and maximum to output. Going
    // from a maximum of 60 with a layer at 60 in and 30 out to 30 with 30 in and 15 out keeps them
    // at 0.5 and 2, so no rebuild follows.
    if (RuntimeRatioChanged(sa.fOutputFrameRate, sa.fInputFrameRate,
                            sb.fOutputFrameRate, sb.fInputFrameRate) ||
        RuntimeRatioChanged(o.fMaxFrameRate, sa.fOutputFrameRate,
                            n.fMaxFrameRate, sb.fOutputFrameRate)) {
      WelsLog(log, WELS_LOG_INFO,
              "WelsEncoderParamAdjust() iIndexD = %d,fInputFrameRate(%f,%f),"
              "fOutputFrameRate(%f,%f),fMaxFrameRate(%f,%f)",
              i, static_cast<double>(sa.fInputFrameRate),
              static_cast<double>(sb.fInputFrameRate),
              static_cast<double>(sa.fOutputFrameRate),
              static_cast<double>(sb.fOutputFrameRate),
              static_cast<double>(o.fMaxFrameRate),
              static_cast<double>(n.fMaxFrameRate));
      return true;
    }
    if (a.uiProfileIdc != b.uiProfileIdc) {
      WelsLog(log, WELS_LOG_INFO,
              "WelsEncoderParamAdjust(),iIndexD = %d,uiProfileIdc(%d,%d)", i,
              a.uiProfileIdc, b.uiProfileIdc);
      return true;
    }
    // Just a higher level forces a rebuild. A lower one passes, and since CopyRuntimeParams does
    // not copy uiLevelIdc, the current record keeps the higher level.
    if (b.uiLevelIdc > a.uiLevelIdc) {
      WelsLog(log, WELS_LOG_INFO,
              "WelsEncoderParamAdjust(),iIndexD = %d,uiLevelIdc(%d,%d)", i,
              a.uiLevelIdc, b.uiLevelIdc);
      return true;
    }
  }
  return false;
}

// Copies field by field into the current record `c`; what is not listed, such as sizes, layer
// counts and iMaxNumRefFrame, keeps its current value. A new parameter that may change while
// encoding needs its own line here.
void CopyRuntimeParams(SWelsSvcCodingParam* c, const SWelsSvcCodingParam& n) {
  const int32_t most_refs = n.iUsageType == 1 ? 8 : 6;  // screen content: 8
  // An automatic count of -1 becomes 1 here.
  c->iNumRefFrame = std::clamp(n.iNumRefFrame, 1, most_refs);
  c->iRefSearchNum = n.iRefSearchNum;
  c->iLoopFilterDisableIdc = std::clamp(n.iLoopFilterDisableIdc, 0, 6);
  c->iLoopFilterAlphaC0Offset = std::clamp(n.iLoopFilterAlphaC0Offset, -6, 6);
  c->iLoopFilterBetaOffset = std::clamp(n.iLoopFilterBetaOffset, -6, 6);
  // std::clamp hands a NaN straight through, so without this test it would reach the record; with
  // it the former rate stays.
  if (!std::isnan(n.fMaxFrameRate))
    c->fMaxFrameRate = std::clamp(n.fMaxFrameRate, 1.0f, 60.0f);
  c->iComplexityMode = n.iComplexityMode;
  c->uiIntraPeriod = n.uiIntraPeriod;
  c->bPrefixNalAddingCtrl = n.bPrefixNalAddingCtrl;
  c->bInsertParaSet = n.bInsertParaSet;
  c->bEnableDenoise = n.bEnableDenoise;
  c->iLtrMarkPeriod = n.iLtrMarkPeriod;
  c->bIsLosslessLink = n.bIsLosslessLink;
  c->bEncInitiativeLTR = n.bEncInitiativeLTR;
  c->bEnableSSEI = n.bEnableSSEI;
  c->bEnableFrameCroppingFlag = n.bEnableFrameCroppingFlag;
  c->iRCMode = n.iRCMode;
  c->bRCFastConverge = n.bRCFastConverge;
  c->iQpFrameDiff = n.iQpFrameDiff;
  c->bSceneChangeT0 = n.bSceneChangeT0;
  c->iTargetBitrate = n.iTargetBitrate;
  c->iPaddingFlag = n.iPaddingFlag;
  c->bSccOpt = n.bSccOpt;
  c->iTLWIdx = n.iTLWIdx;
  c->iEncSpeedupIdx = n.iEncSpeedupIdx;
  c->bCalcPSNR = n.bCalcPSNR;
  c->iMeMethod = n.iMeMethod;
  c->iIntraModeOrder = n.iIntraModeOrder;
  c->iChromaQpOffset = n.iChromaQpOffset;
  c->bMdFastPath = n.bMdFastPath;
  c->bSubMbPartitions = n.bSubMbPartitions;
  c->bSecondWeightTable = n.bSecondWeightTable;
  c->bWeightNudge1 = n.bWeightNudge1;
  c->bWeightNudge2 = n.bWeightNudge2;
  c->bNoCoefPruning = n.bNoCoefPruning;
  c->iPreset = n.iPreset;
  for (int32_t i = 0; i < RuntimeLayerCount(&n); ++i) {
    c->sLayerStates[i].fInputFrameRate = n.sLayerStates[i].fInputFrameRate;
    c->sLayerStates[i].fOutputFrameRate = n.sLayerStates[i].fOutputFrameRate;
    SSpatialLayerConfig& l = c->sSpatialLayers[i];
    const SSpatialLayerConfig& m = n.sSpatialLayers[i];
    l.fFrameRate = m.fFrameRate;
    l.iSpatialBitrate = m.iSpatialBitrate;
    l.iMaxSpatialBitrate = m.iMaxSpatialBitrate;
    l.uiProfileIdc = m.uiProfileIdc;
    l.iDLayerQp = m.iDLayerQp;
  }
}

// Switches long-term references and raises the reference counts to what the temporal layers then
// need. The number of long-term references is chosen here from the usage type and link mode;
// config.iLTRRefNum appears in the log messages alone.
void SetLtrOption(const SLogContext* log,
                  SWelsSvcCodingParam* p,
                  const SLTRConfig& config) {
  const bool on = config.bEnableLongTermReference;
  p->bEnableLongTermReference = on;
  // 1, 2, 4 or 8 for one to four temporal layers; the clamp keeps the shift count valid for any
  // layer number.
  const int32_t t = 1 << std::clamp(p->iTemporalLayerNum - 1, 0, 30);
  int32_t need = 1;
  if (p->iUsageType == SCREEN_CONTENT_REAL_TIME) {
    if (!on) {
      p->iLTRRefNum = 0;
      need = std::max(1, t / 2);
    } else if (!p->bIsLosslessLink) {
      p->iLTRRefNum = 2;
      need = std::max(1, std::min(6, t > 3 ? t / 2 + 2 : 3));
    } else {
      p->iLTRRefNum = 4;
      int32_t bits = 0;
      // Counts the bits of t / 2. With three temporal layers t is 4, so v runs 2, 1 and gives 2
      // bits, for a need of 6. With one layer there are no bits and the minimum of 1 gives 5.
      for (int32_t v = t / 2; v > 0; v >>= 1)
        ++bits;
      need = std::max(bits, 1) + 4;
    }
  } else {
    p->iLTRRefNum = on ? 2 : 0;
    // `on` counts as 0 or 1. With t at 4 the need is 4 with long-term references and 2 without;
    // with t at 1 or 2 it is 3 or 1.
    need = t > 3 ? t / 2 + 2 * on : 2 * on + 1;
    need = std::clamp(need, 1, 6);
  }
  // Both counts are raised but not lowered, so switching long-term references off again keeps the
  // larger values. An automatic -1 is below any need and is replaced by a fixed count.
  if (p->iMaxNumRefFrame < need) {
    WelsLog(log, WELS_LOG_WARNING,
            " CWelsH264SVCEncoder::SetOption LTR flag = %d and number = %d: "
            "Required number of reference increased to %d and iMaxNumRefFrame "
            "is adjusted (from %d)",
            on, config.iLTRRefNum, need, p->iMaxNumRefFrame);
    p->iMaxNumRefFrame = need;
  }
  if (p->iNumRefFrame < need) {
    WelsLog(log, WELS_LOG_WARNING,
            " CWelsH264SVCEncoder::SetOption LTR flag = %d and number = %d, "
            "Required number of reference increased from Old = %d to New = %d "
            "because of LTR setting",
            on, config.iLTRRefNum, p->iNumRefFrame, need);
    p->iNumRefFrame = need;
  }
  WelsLog(log, WELS_LOG_INFO,
          "CWelsH264SVCEncoder::SetOption enable LTR = %d,ltrnum = %d", on,
          p->iLTRRefNum);
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc
