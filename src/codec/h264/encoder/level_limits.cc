/*
 * Picks an H.264 level for a layer and fits the reference-frame counts to that level. Level
 * searches walk one table from the front, so the first row that passes is the answer and the row
 * order matters. Reference counts start from what the GOP size and long-term references demand; a
 * layer's level then limits them through its DPB size. The adjusters write straight into the
 * caller's parameters, where -1 stands for a count not yet chosen.
 */
#include "codec/h264/encoder/level_limits.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

using WelsCommon::WelsLog;

// ITU-T H.264 Table A-1.
const LevelLimits g_ksLevelLimits[kLevelCount] = {
    {10, 1485, 99, 396, 64, 175, -256, 255, 2, 32767},
    {9, 1485, 99, 396, 128, 350, -256, 255, 2, 32767},
    {11, 3000, 396, 900, 192, 500, -512, 511, 2, 32767},
    {12, 6000, 396, 2376, 384, 1000, -512, 511, 2, 32767},
    {13, 11880, 396, 2376, 768, 2000, -512, 511, 2, 32767},
    {20, 11880, 396, 2376, 2000, 2000, -512, 511, 2, 32767},
    {21, 19800, 792, 4752, 4000, 4000, -1024, 1023, 2, 32767},
    {22, 20250, 1620, 8100, 4000, 4000, -1024, 1023, 2, 32767},
    {30, 40500, 1620, 8100, 10000, 10000, -1024, 1023, 2, 32},
    {31, 108000, 3600, 18000, 14000, 14000, -2048, 2047, 4, 16},
    {32, 216000, 5120, 20480, 20000, 20000, -2048, 2047, 4, 16},
    {40, 245760, 8192, 32768, 20000, 25000, -2048, 2047, 4, 16},
    {41, 245760, 8192, 32768, 50000, 62500, -2048, 2047, 2, 16},
    {42, 522240, 8704, 34816, 50000, 62500, -2048, 2047, 2, 16},
    {50, 589824, 22080, 110400, 135000, 135000, -2048, 2047, 2, 16},
    {51, 983040, 36864, 184320, 240000, 240000, -2048, 2047, 2, 16},
    {52, 2073600, 36864, 184320, 240000, 240000, -2048, 2047, 2, 16},
};

namespace {

const LevelLimits* LastLevel() {
  return &g_ksLevelLimits[kLevelCount - 1];
}

// VCL bit rate of a row in bit/s, compared signed with the layer's rates.
int64_t MaxBitrate(const LevelLimits& row) {
  // Row 10 holds 64, which gives 76,800 bit/s.
  return static_cast<int64_t>(row.uiMaxBR) * 1200;
}

}  // namespace

const LevelLimits* FindLevelLimits(int32_t level_idc) {
  // Matches on equality, not order, because 1b is stored as 9 yet follows 10. An unknown value
  // gets the loosest limits instead of null; AdjustNumRefToLevel skips a layer with level 0 before
  // it asks.
  for (const LevelLimits& row : g_ksLevelLimits) {
    if (static_cast<int32_t>(row.uiLevelIdc) == level_idc)
      return &row;
  }
  return LastLevel();
}

int32_t SelectLevelForMaxBitrate(SSpatialLayerConfig* layer) {
  // One of the two returns ends the loop, with 5.1 as the last row compared. Row 5.2 has the same
  // bit rate, so trying it could not turn a failure into a success.
  for (const LevelLimits* row = g_ksLevelLimits;; ++row) {
    // A maximum of 500,000 bit/s passes over 10, 9, 11 and 12 (460,800) and stops at 13 (921,600).
    if (MaxBitrate(*row) >= layer->iMaxSpatialBitrate) {
      layer->uiLevelIdc = static_cast<int32_t>(row->uiLevelIdc);
      return 0;
    }
    // Level 5.2 is never chosen here.
    if (row + 1 == LastLevel())
      return 1;
  }
}

uint8_t ChooseSpsLevel(const SSpatialLayerConfig& layer,
                       const SDependencyLayerState& state,
                       int32_t ref_count,
                       int32_t profile_idc,
                       bool* constraint_set3) {
  // Rounds up to whole macroblocks: 1920x1080 gives 120 by 68, so 8160 per frame.
  const uint32_t w = static_cast<uint32_t>((layer.iVideoWidth + 15) >> 4);
  const uint32_t h = static_cast<uint32_t>((layer.iVideoHeight + 15) >> 4);
  const uint32_t frame_mbs = w * h;
  // Truncated like the float product; rates out of range saturate.
  const float product = state.fOutputFrameRate * static_cast<float>(frame_mbs);
  // The negated test also sends NaN to 0. The upper bound is the largest float below 2^32;
  // converting a value past the range of uint32_t would be undefined.
  const uint32_t mb_rate = !(product > 0.0f) ? 0u
                           : product >= 4294967040.0f
                               ? 0xffffffffu
                               : static_cast<uint32_t>(product);
  const uint64_t dpb =
      static_cast<uint64_t>(ref_count < 0 ? 0 : ref_count) * frame_mbs;
  uint32_t level = 51;
  for (const LevelLimits& row : g_ksLevelLimits) {
    // 1080p at 30 frames/s needs 244,800 macroblocks per second and lands on level 40. With four
    // references the DPB need is 32,640, which still fits there; with five it is 40,800 and the
    // search runs on to level 50.
    if (row.uiMaxMBPS < mb_rate || row.uiMaxFS < frame_mbs)
      continue;
    // Bounds each side on its own, so a long thin picture can fail although its area fits. For
    // level 10 the bound is 99 * 8 = 792, which allows 28 macroblocks (784) but not 29 (841).
    if (static_cast<uint64_t>(row.uiMaxFS) * 8 < static_cast<uint64_t>(w) * w ||
        static_cast<uint64_t>(row.uiMaxFS) * 8 < static_cast<uint64_t>(h) * h) {
      continue;
    }
    if (row.uiMaxDpbMbs < dpb)
      continue;
    if (layer.iSpatialBitrate != 0 && MaxBitrate(row) < layer.iSpatialBitrate) {
      continue;
    }
    level = row.uiLevelIdc;
    break;
  }
  *constraint_set3 = false;
  // QCIF at 15 frames/s and 100,000 bit/s is over the rate of row 10 and fits 1b. These profiles
  // signal that as 11 plus the flag; any other profile gets the 9 back with the flag false.
  if (level == LEVEL_1_B &&
      (profile_idc == PRO_BASELINE || profile_idc == PRO_MAIN ||
       profile_idc == PRO_EXTENDED)) {
    level = LEVEL_1_1;
    *constraint_set3 = true;
  }
  return static_cast<uint8_t>(level);
}

namespace {

// Also bounds the maximum by what a reference list and an SPS can hold.
void BoundMaxNumRef(const SLogContext* log, SWelsSvcCodingParam* p) {
  int32_t bounded = p->iMaxNumRefFrame;
  if (bounded > kMaxRefPicCount)
    bounded = kMaxRefPicCount;
  // Applied after the upper cap, so the maximum cannot end up below the count in use.
  if (bounded < p->iNumRefFrame)
    bounded = p->iNumRefFrame;
  if (bounded != p->iMaxNumRefFrame) {
    WelsLog(log, WELS_LOG_WARNING,
            "iMaxNumRefFrame(%d) adjusted to %d, within [iNumRefFrame(%d), %d]",
            p->iMaxNumRefFrame, bounded, p->iNumRefFrame, kMaxRefPicCount);
    p->iMaxNumRefFrame = bounded;
  }
}

}  // namespace

int32_t AdjustNumRefToGopAndLtr(const SLogContext* log,
                                SWelsSvcCodingParam* p,
                                bool strict) {
  const int32_t supported_ltr =
      (p->iUsageType != CAMERA_VIDEO_REAL_TIME && p->bIsLosslessLink) ? 4 : 2;
  int32_t ltr = 0;
  if (p->bEnableLongTermReference) {
    if (p->iLTRRefNum != supported_ltr) {
      WelsLog(log, WELS_LOG_WARNING,
              "iLTRRefNum(%d) does not equal to currently supported %d, will "
              "be reset",
              p->iLTRRefNum, supported_ltr);
      p->iLTRRefNum = supported_ltr;
    }
    ltr = p->iLTRRefNum;
  } else {
    p->iLTRRefNum = 0;
  }

  int32_t short_term;
  const int32_t half_gop = static_cast<int32_t>(p->uiGopSize >> 1);
  if (p->iUsageType == SCREEN_CONTENT_REAL_TIME &&
      p->bEnableLongTermReference && p->bIsLosslessLink &&
      !p->bEncInitiativeLTR) {
    short_term = 0;
    // Counts the bits of half the GOP: a GOP of 8 gives 4, 2, 1 and so three short-term pictures,
    // where the other branch takes four.
    for (uint32_t v = static_cast<uint32_t>(half_gop); v; v >>= 1)
      ++short_term;
  } else {
    short_term = half_gop;
  }
  if (short_term < 1)
    short_term = 1;

  int32_t needed;
  if (p->uiIntraPeriod == 1 || ltr + short_term <= 0) {
    needed = 1;
  } else {
    needed = ltr + short_term;
    // A camera stream with a GOP of 16 and long-term references asks for 2 + 8 = 10 and is cut to
    // 6.
    const int32_t cap = p->iUsageType == CAMERA_VIDEO_REAL_TIME
                            ? 6
                            : 6 + 2 * static_cast<int32_t>(p->bIsLosslessLink);
    if (needed > cap)
      needed = cap;
  }

  if (p->iNumRefFrame == -1) {
    p->iNumRefFrame = needed;
  } else if (p->iNumRefFrame < needed) {
    WelsLog(log, WELS_LOG_WARNING,
            "iNumRefFrame(%d) setting does not support the temporal and LTR "
            "setting, will be reset to %d",
            p->iNumRefFrame, needed);
    // Strict mode leaves iNumRefFrame as the caller set it, but iLTRRefNum may already have been
    // rewritten above.
    if (strict)
      return ENC_RESULT_UNSUPPORTED;
    p->iNumRefFrame = needed;
  }
  // Must come before the count is cut to the need: a request for 5 where 2 are needed keeps room
  // for 5 in the maximum while the count drops to 2.
  if (p->iMaxNumRefFrame < p->iNumRefFrame)
    p->iMaxNumRefFrame = p->iNumRefFrame;
  p->iNumRefFrame = needed;
  BoundMaxNumRef(log, p);
  return ENC_RESULT_OK;
}

int32_t CheckNumRefStrict(const SLogContext* log, SWelsSvcCodingParam* p) {
  return AdjustNumRefToGopAndLtr(log, p, true) != 0 ? ENC_RESULT_UNSUPPORTED
                                                    : ENC_RESULT_OK;
}

int32_t AdjustNumRefToLevel(const SLogContext* log, SWelsSvcCodingParam* p) {
  if (p->iNumRefFrame == -1 || p->iMaxNumRefFrame == -1)
    return ENC_RESULT_OK;
  // The result can be dropped, since the non-strict form has no failing return.
  AdjustNumRefToGopAndLtr(log, p, false);
  for (int i = 0; i < p->iSpatialLayerNum && i < kMaxSpatialLayerNum; ++i) {
    const SSpatialLayerConfig& l = p->sSpatialLayers[i];
    if (l.uiLevelIdc == 0)
      continue;
    const int32_t mbs =
        ((l.iVideoWidth + 15) >> 4) * ((l.iVideoHeight + 15) >> 4);
    if (mbs <= 0)
      continue;
    // Level 30 at 1280x720 gives 8100 / 3600 = 2 whole frames.
    const int32_t max_ref =
        static_cast<int32_t>(FindLevelLimits(l.uiLevelIdc)->uiMaxDpbMbs) / mbs;
    if (max_ref < p->iMaxNumRefFrame) {
      WelsLog(log, WELS_LOG_WARNING,
              "iMaxNumRefFrame(%d) adjusted to %d because of limitation from "
              "uiLevelIdc=%d",
              p->iMaxNumRefFrame, max_ref, l.uiLevelIdc);
      p->iMaxNumRefFrame = max_ref;
      if (max_ref < p->iNumRefFrame) {
        WelsLog(log, WELS_LOG_WARNING,
                "iNumRefFrame(%d) adjusted to %d because of limitation from "
                "uiLevelIdc=%d",
                p->iNumRefFrame, max_ref, l.uiLevelIdc);
        p->iNumRefFrame = max_ref;
      }
    } else {
      WelsLog(log, WELS_LOG_INFO,
              "iMaxNumRefFrame(%d) adjusted to %d because of uiLevelIdc=%d -- "
              "under level-idc first strategy ",
              p->iMaxNumRefFrame, max_ref, l.uiLevelIdc);
      p->iMaxNumRefFrame = max_ref;
    }
  }
  // Needed after the loop because a small picture at a high level gets a huge maximum: 99
  // macroblocks at level 52 give 1861.
  BoundMaxNumRef(log, p);
  return ENC_RESULT_OK;
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc
