/*
 * Checks an encoder parameter record before use and repairs it in place: minor conflicts are
 * corrected with a log line, while settings that cannot be reconciled end validation with an error
 * code. ParamValidationExt is the outer entry; it settles ranges, slice layouts and profiles for
 * the active layers, then hands the same record to ParamValidation for the usage, filter, frame
 * rate, bitrate, QP and reference checks. Order matters, because later checks read fields that
 * earlier ones rewrite, such as the slice mode, the entropy coding flag and the layer frame rate.
 * ApplyEncoderPreset stands apart: it fills a group of tool settings from a preset number, and
 * validation may still adjust those.
 */
#include "codec/h264/encoder/param_validation.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "codec/h264/encoder/level_limits.h"
#include "codec/h264/encoder/slice_segment.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

using WelsCommon::WelsLog;

namespace {

// A larger maximum bitrate is treated as if none had been given, see CheckLayerBitrateAndLevel.
constexpr int64_t kMaxLevelBitrate = 288000000;  // level 5.2, bit/s

// Covers both camera usages, unlike the camera branch of ParamValidation, which tests for the
// real-time one alone. Callers treat a usage that fails here as screen content.
bool IsCamera(int32_t usage) {
  return usage == CAMERA_VIDEO_REAL_TIME || usage == CAMERA_VIDEO_NON_REAL_TIME;
}

// An exact match against the table rows; a value lying between two levels is not rounded to
// either.
bool IsKnownLevel(int32_t level) {
  for (const LevelLimits& row : g_ksLevelLimits) {
    if (static_cast<int32_t>(row.uiLevelIdc) == level)
      return true;
  }
  return false;
}

// Clears the whole macroblock count array, so no counts from an earlier layout remain beside the
// single slice. uiSliceSizeConstraint is left alone: callers reset it themselves.
void SetSingleSlice(SSliceArgument* s) {
  s->uiSliceMode = SM_SINGLE_SLICE;
  s->uiSliceNum = 1;
  std::memset(s->uiSliceMbNum, 0, sizeof s->uiSliceMbNum);
}

// Raster mode takes the macroblock count of each slice from the caller. A first count of 0 asks
// for one slice per macroblock row; otherwise FitRasterSliceCounts judges the counts against the
// picture total. Too many slices is an error here, whereas the fixed-count mode lowers the number
// to the limit.
int32_t ValidateRasterSlices(const SLogContext* log,
                             SWelsSvcCodingParam* p,
                             SSliceArgument* s,
                             int32_t w,
                             int32_t h) {
  s->uiSliceSizeConstraint = 0;
  const uint32_t mb_w = static_cast<uint32_t>((w + 15) / 16);
  const uint32_t mb_h = static_cast<uint32_t>((h + 15) / 16);
  const uint32_t total = mb_w * mb_h;
  // For 640x480 the picture is 40 by 30 macroblocks, so this path gives 30 slices of 40
  // macroblocks each, provided kMaxSlicesNum allows 30. The limit is tested before the loop
  // because mb_h is also the number of array entries written.
  if (s->uiSliceMbNum[0] == 0) {
    if (mb_h > kMaxSlicesNum) {
      WelsLog(
          log, WELS_LOG_ERROR,
          "ParamValidationExt(), invalid uiSliceNum (%d) settings more than "
          "MAX(%d)!",
          mb_h, kMaxSlicesNum);
      return ENC_RESULT_UNSUPPORTED;
    }
    s->uiSliceNum = mb_h;
    for (uint32_t i = 0; i < mb_h; ++i)
      s->uiSliceMbNum[i] = mb_w;
  } else if (!FitRasterSliceCounts(total, s)) {
    WelsLog(log, WELS_LOG_ERROR,
            "ParamValidationExt(), invalid uiSliceMbNum (%d) settings!",
            s->uiSliceMbNum[0]);
    return ENC_RESULT_UNSUPPORTED;
  }
  // The row path cannot fail here, as mb_h is at least 1 and already capped; the test matters for
  // counts supplied by the caller.
  if (s->uiSliceNum < 1 || s->uiSliceNum > kMaxSlicesNum) {
    WelsLog(log, WELS_LOG_ERROR,
            "ParamValidationExt(), invalid uiSliceNum (%d) in SM_RASTER_SLICE "
            "settings!",
            s->uiSliceNum);
    return ENC_RESULT_UNSUPPORTED;
  }
  // One slice in raster mode is the same as no slicing, for example a picture a single macroblock
  // row high. Returning here also skips the rate control message below, which concerns real raster
  // slicing.
  if (s->uiSliceNum == 1) {
    WelsLog(log, WELS_LOG_WARNING,
            "ParamValidationExt(), pSlice setting for SM_RASTER_SLICE now turn "
            "to SM_SINGLE_SLICE!");
    SetSingleSlice(s);
    return ENC_RESULT_OK;
  }
  // Logged at error level, yet validation continues and the raster layout is kept.
  if (p->iRCMode != RC_OFF_MODE) {
    WelsLog(log, WELS_LOG_ERROR,
            "ParamValidationExt(), WARNING: GOM based RC do not support "
            "SM_RASTER_SLICE!");
  }
  // The single-slice values in full, so a second validation sees the
  // record it left.
  if (total <= static_cast<uint32_t>(kMinNumMbPerSlice))
    SetSingleSlice(s);
  return ENC_RESULT_OK;
}

// Slices are cut by byte size in this mode, so no macroblock counts are set up. The limit must
// exceed the largest macroblock, or a slice might not hold even one. When uiMaxNalSize is set it
// can only lower the limit, never raise it.
int32_t ValidateSizeLimitedSlices(const SLogContext* log,
                                  SWelsSvcCodingParam* p,
                                  int32_t layer) {
  SSliceArgument* s = &p->sSpatialLayers[layer].sSliceArgument;
  uint32_t c = s->uiSliceSizeConstraint;
  if (c <= static_cast<uint32_t>(kMaxMacroblockSizeInByte)) {
    WelsLog(log, WELS_LOG_ERROR,
            "ParamValidationExt(), invalid iSliceSize (%d) settings!should be "
            "larger than  MAX_MACROBLOCK_SIZE_IN_BYTE(%d)",
            c, kMaxMacroblockSizeInByte);
    return ENC_RESULT_UNSUPPORTED;
  }
  if (p->uiMaxNalSize > 0) {
    // Checking against this sum first keeps the unsigned subtraction below from wrapping: from
    // here on uiMaxNalSize is at least the header allowance plus one largest macroblock.
    const uint32_t least = kNalHeaderAdd0x30Bytes + kMaxMacroblockSizeInByte;
    if (p->uiMaxNalSize < least) {
      WelsLog(
          log, WELS_LOG_ERROR,
          "ParamValidationExt(), invalid uiMaxNalSize (%d) settings! should "
          "be larger than (NAL_HEADER_ADD_0X30BYTES + "
          "MAX_MACROBLOCK_SIZE_IN_BYTE)(%d)",
          p->uiMaxNalSize, least);
      return ENC_RESULT_UNSUPPORTED;
    }
    // The tighter of the two limits wins. If the header allowance were 50, a uiMaxNalSize of 1500
    // and a constraint of 2000 would give c = 1450, and the budget stored below would be 1400.
    if (p->uiMaxNalSize - kNalHeaderAdd0x30Bytes < c) {
      WelsLog(log, WELS_LOG_WARNING,
              "ParamValidationExt(), slice mode = SM_SIZELIMITED_SLICE, "
              "uiSliceSizeConstraint = %d ,uiMaxNalsize = %d, will take "
              "uiMaxNalsize!",
              c, p->uiMaxNalSize);
      c = p->uiMaxNalSize - kNalHeaderAdd0x30Bytes;
    }
  }
  // The constraint keeps the size asked for; the room left after the NAL
  // header goes into the layer state, derived afresh on every validation.
  s->uiSliceSizeConstraint = c;
  p->sLayerStates[layer].uiSliceSizeBudget = c - kNalHeaderAdd0x30Bytes;
  return ENC_RESULT_OK;
}

// Validates one layer and normalises its slice settings, profile and level. The size comes first,
// since the slice helpers divide the picture into macroblocks and rely on it being positive and
// bounded. On an error the changes already made to the layer stay in the record.
int32_t ValidateLayer(const SLogContext* log,
                      SWelsSvcCodingParam* p,
                      int32_t i) {
  SSpatialLayerConfig* l = &p->sSpatialLayers[i];
  // The general picture size is borrowed only for a single layer with both dimensions at zero.
  // With several layers, or with just one dimension missing, the size test below rejects the layer
  // instead.
  if (p->iSpatialLayerNum == 1 && l->iVideoWidth == 0 && l->iVideoHeight == 0 &&
      p->iPicWidth > 0 && p->iPicHeight > 0) {
    WelsLog(log, WELS_LOG_DEBUG,
            "ParamValidationExt(), layer resolution is not set, set to general "
            "resolution %d x %d",
            p->iPicWidth, p->iPicHeight);
    l->iVideoWidth = p->iPicWidth;
    l->iVideoHeight = p->iPicHeight;
  }
  const int32_t w = l->iVideoWidth;
  const int32_t h = l->iVideoHeight;
  // The product is formed in 64 bits, so two large dimensions cannot overflow and slip under the
  // limit.
  if (w < 1 || h < 1 ||
      static_cast<int64_t>(w) * h >
          static_cast<int64_t>(kMaxPictureLumaSamples)) {
    WelsLog(log, WELS_LOG_ERROR,
            "ParamValidationExt(), width > 0, height > 0, width * height <= "
            "%d, invalid %d x %d in dependency layer settings!",
            kMaxPictureLumaSamples, w, h);
    return ENC_RESULT_UNSUPPORTED;
  }
  // From here both dimensions are whole macroblocks, so the rounding up in the slice helpers
  // changes nothing for sizes that come through this function.
  if ((w & 15) != 0 || (h & 15) != 0) {
    WelsLog(log, WELS_LOG_ERROR,
            "ParamValidationExt(), in layer #%d iWidth x iHeight(%d x %d) both "
            "should be multiple of 16, can not support with arbitrary size "
            "currently!",
            i, w, h);
    return ENC_RESULT_UNSUPPORTED;
  }
  // The picture size before alignment (0 until known) sets the cropping;
  // a negative one is no size, and the cropping sums would overflow on it.
  const SDependencyLayerState& st = p->sLayerStates[i];
  if (st.iActualWidth < 0 || st.iActualHeight < 0) {
    WelsLog(log, WELS_LOG_ERROR,
            "ParamValidationExt(), invalid picture size %d x %d in layer #%d!",
            st.iActualWidth, st.iActualHeight, i);
    return ENC_RESULT_UNSUPPORTED;
  }
  SSliceArgument* s = &l->sSliceArgument;
  // Also narrows the switch below: its default case then stands for the size-limited mode.
  if (s->uiSliceMode > SM_SIZELIMITED_SLICE) {
    WelsLog(log, WELS_LOG_ERROR,
            "ParamValidationExt(), invalid uiSliceMode (%d) settings!",
            s->uiSliceMode);
    return ENC_RESULT_UNSUPPORTED;
  }
  // The NAL size limit is applied only by the size-limited mode; in the others it draws a warning
  // and the slices stay as configured.
  if (s->uiSliceMode != SM_SIZELIMITED_SLICE && p->uiMaxNalSize != 0) {
    WelsLog(log, WELS_LOG_WARNING,
            "ParamValidationExt(), current layer %d uiSliceMode (%d) settings "
            "may not fulfill MaxNalSize = %d",
            i, s->uiSliceMode, p->uiMaxNalSize);
  }
  // May leave the profile as PRO_UNKNOWN, which ParamValidationExt resolves once the layers have
  // all passed.
  CheckLayerProfile(log, p, i, l->uiProfileIdc);
  // An unlisted level is not an error; it is marked unknown rather than moved to a neighbouring
  // level.
  if (!IsKnownLevel(l->uiLevelIdc))
    l->uiLevelIdc = LEVEL_UNKNOWN;

  // Reset for every mode, so a layer switched away from size-limited slices does not keep the
  // budget of an earlier validation. ValidateSizeLimitedSlices sets it again when that mode is in
  // use.
  p->sLayerStates[i].uiSliceSizeBudget = 0;
  // A picture of one macroblock cannot be divided, so whichever valid mode was asked for becomes a
  // single slice, and the mode's own checks are skipped.
  if (w <= 16 && h <= 16) {
    SetSingleSlice(s);
    s->uiSliceSizeConstraint = 0;
    return ENC_RESULT_OK;
  }
  switch (s->uiSliceMode) {
    case SM_SINGLE_SLICE:
      SetSingleSlice(s);
      s->uiSliceSizeConstraint = 0;
      return ENC_RESULT_OK;
    case SM_FIXEDSLCNUM_SLICE:
      return SliceArgumentValidationFixedSliceMode(log, s, p->iRCMode, w, h) !=
                     0
                 ? ENC_RESULT_UNSUPPORTED
                 : ENC_RESULT_OK;
    case SM_RASTER_SLICE:
      return ValidateRasterSlices(log, p, s, w, h);
    default:
      return ValidateSizeLimitedSlices(log, p, i);
  }
}

}  // namespace

// Turns a requested slice count into macroblock counts per slice. Without rate control the picture
// is split evenly; with it the shares are built from groups of macroblock rows, which may lower
// the count. Pictures too small to split, or requests for one slice, become a single slice and
// succeed, but a rate control layout that cannot hold two slices is an error.
int32_t SliceArgumentValidationFixedSliceMode(
    const SLogContext* log,
    SSliceArgument* s,
    int32_t rc_mode,
    int32_t width,
    int32_t height,
    WelsCommon::CpuCountQuery cpu_query) {
  const int32_t mb_w = (width + 15) >> 4;
  const int32_t mb_h = (height + 15) >> 4;
  const int32_t total = mb_w * mb_h;
  s->uiSliceSizeConstraint = 0;
  // Zero asks for one slice per logical CPU. A count of 1 then falls into the single-slice case
  // below, and a large one is capped further down.
  if (s->uiSliceNum == 0) {
    s->uiSliceNum =
        static_cast<uint32_t>(WelsCommon::LogicalCpuCount(cpu_query));
  }
  if (s->uiSliceNum <= 1) {
    WelsLog(log, WELS_LOG_INFO,
            "SliceArgumentValidationFixedSliceMode(), uiSliceNum(%d) you set "
            "for SM_FIXEDSLCNUM_SLICE, now turn to SM_SINGLE_SLICE type!",
            s->uiSliceNum);
    SetSingleSlice(s);
    return ENC_RESULT_OK;
  }
  if (total <= kMinNumMbPerSlice) {
    WelsLog(log, WELS_LOG_INFO,
            "SliceArgumentValidationFixedSliceMode(), uiSliceNum(%d) you set "
            "for SM_FIXEDSLCNUM_SLICE, now turn to SM_SINGLE_SLICE type as "
            "CountMbNum less than MIN_NUM_MB_PER_SLICE!",
            s->uiSliceNum);
    SetSingleSlice(s);
    return ENC_RESULT_OK;
  }
  // Capped before any share is written, since the count is also the number of uiSliceMbNum entries
  // filled below.
  if (s->uiSliceNum > kMaxSlicesNum) {
    WelsLog(log, WELS_LOG_WARNING,
            "SliceArgumentValidationFixedSliceMode(), uiSliceNum exceed "
            "MAX_SLICES_NUM! So setting slice num eqaul to MAX_SLICES_NUM(%d)!",
            kMaxSlicesNum);
    s->uiSliceNum = kMaxSlicesNum;
  }
  int32_t n = static_cast<int32_t>(s->uiSliceNum);

  if (rc_mode != RC_OFF_MODE) {
    // Rate control works on groups of macroblock rows: a slice holds whole
    // groups.
    const int32_t gom = mb_w > 30 ? 4 * mb_w : 2 * mb_w;
    // Remembered so the warning below appears only if the count really changed.
    const int32_t asked = n;
    // Lowers the count until every slice can have at least one group, stepping through even
    // numbers. At 640x480 there are 1200 macroblocks and a group is 4 rows, 160 macroblocks: 8
    // slices would need 1280, so (8 - 1) & ~1 gives 6, which needs 960 and fits. An odd count
    // survives only if it fits as asked. When even 2 do not fit, n becomes 1 and the request is
    // refused below.
    while (n * gom > total) {
      if (n <= 2) {
        n = 1;
        break;
      }
      n = (n - 1) & ~1;
    }
    if (n != asked) {
      WelsLog(log, WELS_LOG_WARNING,
              "SliceArgumentValidationFixedSliceMode(), unsupported setting "
              "with Resolution and uiSliceNum combination under RC on! So "
              "uiSliceNum is changed to %d!",
              n);
    }
    bool ok = n > 1;
    if (ok) {
      // The even share, rounded to the nearest whole number of groups. With 1200 macroblocks, 5
      // slices and groups of 160, 240 / 160 + 0.5 = 2, so each slice aims for 320.
      const int32_t each = static_cast<int32_t>(
          std::floor(static_cast<double>(total / n) / gom + 0.5));
      // Shares are dealt from the top of the picture; left is what remains for the slices still to
      // come, and the last slice takes all of it.
      int32_t left = total;
      for (int32_t i = 0; i + 1 < n && ok; ++i) {
        int32_t share = each > 0 ? each * gom : gom;
        // Holds back one group for each slice after this one, because rounding up could otherwise
        // use up the picture early. In the 5-slice example the first two take 320 each, leaving
        // 560; the third may use 560 - 2 * 160 = 240, which is cut to one group, 160. The fourth
        // takes 160 as well and the last gets 240.
        const int32_t most = left - (n - 1 - i) * gom;
        if (share > most)
          share = most / gom * gom;
        ok = share > 0 && share < left;
        s->uiSliceMbNum[i] = static_cast<uint32_t>(share);
        left -= share;
      }
      // The last share is whatever remains, so it need not be a whole number of groups, but it
      // must be at least one.
      ok = ok && left >= gom;
      if (ok)
        s->uiSliceMbNum[n - 1] = static_cast<uint32_t>(left);
    }
    // Also reached when n fell to 1: the caller gets an error, not a silent change to a single
    // slice.
    if (!ok) {
      WelsLog(log, WELS_LOG_ERROR,
              "SliceArgumentValidationFixedSliceMode(), unsupported setting "
              "with Resolution and uiSliceNum (%d) combination  under RC on! "
              "Consider setting single slice with this resolution!",
              n);
      return ENC_RESULT_UNSUPPORTED;
    }
    s->uiSliceNum = static_cast<uint32_t>(n);
    return ENC_RESULT_OK;
  }

  // Integer division leaves a remainder, which the last slice absorbs: 1200 macroblocks in 7
  // slices gives six of 171 and a last one of 174.
  const int32_t each = total / n;
  const int32_t last = total - each * (n - 1);
  // each is 0 when there are more slices than macroblocks; the layout then falls back to a single
  // slice.
  if (each <= 0 || last <= 0) {
    WelsLog(
        log, WELS_LOG_WARNING,
        "SliceArgumentValidationFixedSliceMode(), invalid uiSliceMbNum (%d) "
        "settings!,now turn to SM_SINGLE_SLICE type",
        s->uiSliceMbNum[0]);
    SetSingleSlice(s);
    return ENC_RESULT_OK;
  }
  for (int32_t i = 0; i + 1 < n; ++i)
    s->uiSliceMbNum[i] = static_cast<uint32_t>(each);
  s->uiSliceMbNum[n - 1] = static_cast<uint32_t>(last);
  return ENC_RESULT_OK;
}

// Brings a layer's target bitrate, maximum bitrate and level into agreement. A missing maximum is
// taken from the level, while a maximum above the level's limit leads to a search for another
// level. The target must not exceed the resulting maximum.
int32_t CheckLayerBitrateAndLevel(const SLogContext* log,
                                  SSpatialLayerConfig* l,
                                  int32_t index) {
  // The comparison is written negated so that a NaN frame rate fails too. A frame rate above the
  // bitrate would leave less than one bit per frame.
  if (l->iSpatialBitrate < 1 ||
      !(l->fFrameRate <= static_cast<float>(l->iSpatialBitrate))) {
    WelsLog(log, WELS_LOG_ERROR,
            "Invalid bitrate settings in layer %d, bitrate= %d at "
            "FrameRate(%f)",
            index, l->iSpatialBitrate, static_cast<double>(l->fFrameRate));
    return ENC_RESULT_UNSUPPORTED;
  }
  const LevelLimits* row = FindLevelLimits(l->uiLevelIdc);
  const int64_t level_max = static_cast<int64_t>(row->uiMaxBR) * 1200;
  // This branch keeps the level and fills in the maximum, whereas the next one keeps the maximum
  // and looks for a level. It runs first, so an absurdly large maximum does not drive the level
  // choice.
  if (l->iMaxSpatialBitrate == kUnspecifiedBitRate ||
      l->iMaxSpatialBitrate > kMaxLevelBitrate) {
    l->iMaxSpatialBitrate = static_cast<int32_t>(level_max);
    WelsLog(log, WELS_LOG_INFO,
            "Current MaxSpatialBitrate is invalid (UNSPECIFIED_BIT_RATE or "
            "larger than LEVEL5_2) but level setting is valid, set "
            "iMaxSpatialBitrate to %d from level (%d)",
            l->iMaxSpatialBitrate, l->uiLevelIdc);
  } else if (l->iMaxSpatialBitrate > level_max) {
    // Kept for the log line, as the call below may rewrite uiLevelIdc. A nonzero result only skips
    // the message; the comparisons with the target bitrate still follow.
    const int32_t old = l->uiLevelIdc;
    if (SelectLevelForMaxBitrate(l) == 0) {
      WelsLog(log, WELS_LOG_INFO,
              "LevelIdc is changed from (%d) to (%d) according to the "
              "iMaxSpatialBitrate(%d)",
              old, l->uiLevelIdc, l->iMaxSpatialBitrate);
    }
  }
  // Equal values are accepted with a notice, since a peak equal to the target leaves no room to
  // make up for quieter stretches.
  if (l->iMaxSpatialBitrate == l->iSpatialBitrate) {
    WelsLog(log, WELS_LOG_INFO,
            "Setting MaxSpatialBitrate (%d) the same at SpatialBitrate (%d) "
            "will make the actual bit rate lower than SpatialBitrate",
            l->iMaxSpatialBitrate, l->iSpatialBitrate);
    return ENC_RESULT_OK;
  }
  // Can also fail when the caller set no maximum: the level's limit was filled in above, and a
  // target beyond it is refused rather than answered with a higher level.
  if (l->iMaxSpatialBitrate < l->iSpatialBitrate) {
    WelsLog(log, WELS_LOG_ERROR,
            "MaxSpatialBitrate (%d) should be larger than SpatialBitrate (%d), "
            "considering it as error setting",
            l->iMaxSpatialBitrate, l->iSpatialBitrate);
    return ENC_RESULT_UNSUPPORTED;
  }
  return ENC_RESULT_OK;
}

// Stores the requested profile and then corrects it to one the layer can carry; it reports nothing
// back but the log. Layer 0 and simulcast layers are plain AVC, and an unsupported profile there
// becomes PRO_UNKNOWN for ParamValidationExt to choose later. Upper scalable layers must have a
// scalable profile and fall back to scalable baseline at once.
void CheckLayerProfile(const SLogContext* log,
                       SWelsSvcCodingParam* p,
                       int32_t index,
                       int32_t profile) {
  SSpatialLayerConfig* l = &p->sSpatialLayers[index];
  l->uiProfileIdc = profile;
  const bool avc_layer = p->bSimulcastAVC || index == 0;
  if (avc_layer) {
    if (profile != PRO_BASELINE && profile != PRO_MAIN && profile != PRO_HIGH) {
      WelsLog(log, WELS_LOG_WARNING,
              "layerId(%d) doesn't support profile(%d), change to UNSPECIFIC "
              "profile",
              index, profile);
      l->uiProfileIdc = PRO_UNKNOWN;
    }
    // The 8x8 transform needs High; simulcast layers are plain AVC layers
    // too, so the rule holds for them as well.
    if (p->bEnable8x8Transform &&
        (profile == PRO_BASELINE || profile == PRO_MAIN ||
         profile == PRO_EXTENDED)) {
      // The test reads the requested profile, not the stored one, so PRO_EXTENDED, just set to
      // unknown above, still ends as High.
      WelsLog(log, WELS_LOG_WARNING,
              "layerId(%d) using transform 8x8, change to high profile", index);
      l->uiProfileIdc = PRO_HIGH;
    }
  } else if (profile != PRO_SCALABLE_BASELINE && profile != PRO_SCALABLE_HIGH) {
    WelsLog(log, WELS_LOG_WARNING,
            "layerId(%d) doesn't support profile(%d), change to scalable "
            "baseline profile",
            index, profile);
    l->uiProfileIdc = PRO_SCALABLE_BASELINE;
  }
}

// The full validation. It returns at the first error, and corrections made up to that point stay
// in the record, so a rejected record may be partly rewritten. The layer count is checked before
// any layer is touched, because the loops below index the layer arrays with it.
int32_t ParamValidationExt(const SLogContext* log, SWelsSvcCodingParam* p) {
  if (!p)
    return ENC_RESULT_INVALID_INPUT;
  // The unsigned cast makes negative values large, so one comparison covers both ends. The range
  // is narrower than the one in ParamValidation, which admits usages up to
  // SCREEN_CONTENT_NON_REAL_TIME.
  if (static_cast<uint32_t>(p->iUsageType) > SCREEN_CONTENT_REAL_TIME) {
    WelsLog(log, WELS_LOG_ERROR, "ParamValidationExt(),Invalid usage type = %d",
            p->iUsageType);
    return ENC_RESULT_UNSUPPORTED;
  }
  if (p->iUsageType == SCREEN_CONTENT_REAL_TIME &&
      p->bEnableLongTermReference && !p->bIsLosslessLink &&
      !p->bEncInitiativeLTR) {
    WelsLog(log, WELS_LOG_WARNING,
            "ParamValidationExt(), setting lossy link for LTR under screen, "
            "which is used for error resilience (to replace IDR request) !");
  }
  if (p->bEncInitiativeLTR && !p->bEnableLongTermReference) {
    WelsLog(log, WELS_LOG_WARNING,
            "ParamValidationExt(), setting bEncInitiativeLTR=true while "
            "bEnableLongTermReference=false, auto disable bEncInitiativeLTR!");
    p->bEncInitiativeLTR = false;
  }
  if (p->iSpatialLayerNum < 1 || p->iSpatialLayerNum > kMaxSpatialLayerNum) {
    WelsLog(log, WELS_LOG_ERROR,
            "ParamValidationExt(), monitor invalid "
            "pCodingParam->iSpatialLayerNum: %d!",
            p->iSpatialLayerNum);
    return ENC_RESULT_UNSUPPORTED;
  }
  if (p->iTemporalLayerNum < 1 || p->iTemporalLayerNum > kMaxTemporalLayerNum) {
    WelsLog(log, WELS_LOG_ERROR,
            "ParamValidationExt(), monitor invalid "
            "pCodingParam->iTemporalLayerNum: %d!",
            p->iTemporalLayerNum);
    return ENC_RESULT_UNSUPPORTED;
  }
  if (p->uiGopSize < 1 || p->uiGopSize > kMaxGopSize) {
    WelsLog(
        log, WELS_LOG_ERROR,
        "ParamValidationExt(), monitor invalid pCodingParam->uiGopSize: %d!",
        p->uiGopSize);
    return ENC_RESULT_UNSUPPORTED;
  }
  // Zero skips this test and passes the next one as well. Any other period must cover at least one
  // GOP.
  if (p->uiIntraPeriod != 0 && p->uiIntraPeriod < p->uiGopSize) {
    WelsLog(log, WELS_LOG_ERROR,
            "ParamValidationExt(), uiIntraPeriod(%d) should be not less than "
            "that of uiGopSize(%d) or -1 specified!",
            p->uiIntraPeriod, p->uiGopSize);
    return ENC_RESULT_UNSUPPORTED;
  }
  // The mask acts as a remainder when the GOP size is a power of two: with 8, a period of 20
  // leaves 20 & 7 = 4 and is refused, while 24 leaves 0 and passes.
  if ((p->uiIntraPeriod & (p->uiGopSize - 1)) != 0) {
    WelsLog(log, WELS_LOG_ERROR,
            "ParamValidationExt(), uiIntraPeriod(%d) should be multiple of "
            "uiGopSize(%d) or -1 specified!",
            p->uiIntraPeriod, p->uiGopSize);
    return ENC_RESULT_UNSUPPORTED;
  }
  // Derived afresh on each validation. Every thread setting other than 1 turns threading on, zero
  // included.
  p->bMultiThreadOn = p->iMultipleThreadIdc != 1;

  // Scalable streams with several layers and real-time screen content lose a listing strategy
  // here. Simulcast streams of other usages pass through both branches and are dealt with just
  // below.
  if (IsListingStrategy(p->eSpsPpsIdStrategy)) {
    if (p->iSpatialLayerNum > 1 && !p->bSimulcastAVC) {
      WelsLog(log, WELS_LOG_WARNING,
              "ParamValidationExt(), eSpsPpsIdStrategy setting (%d) with "
              "multiple svc SpatialLayers (%d) not supported! "
              "eSpsPpsIdStrategy adjusted to CONSTANT_ID",
              p->eSpsPpsIdStrategy, p->iSpatialLayerNum);
      p->eSpsPpsIdStrategy = CONSTANT_ID;
    } else if (p->iUsageType == SCREEN_CONTENT_REAL_TIME) {
      WelsLog(log, WELS_LOG_WARNING,
              "ParamValidationExt(), eSpsPpsIdStrategy setting (%d) with "
              "iUsageType (%d) not supported! eSpsPpsIdStrategy adjusted to "
              "CONSTANT_ID",
              p->eSpsPpsIdStrategy, p->iUsageType);
      p->eSpsPpsIdStrategy = CONSTANT_ID;
    }
  }
  if (p->bSimulcastAVC) {
    if (IsListingStrategy(p->eSpsPpsIdStrategy)) {
      WelsLog(log, WELS_LOG_INFO,
              "ParamValidationExt(), eSpsPpsIdStrategy(%d) under "
              "bSimulcastAVC(%d) not supported yet, adjusted to INCREASING_ID",
              p->eSpsPpsIdStrategy, p->bSimulcastAVC);
      p->eSpsPpsIdStrategy = INCREASING_ID;
    }
    // Prefix NAL units carry scalability data for a base layer, which independent simulcast
    // streams have no use for.
    if (p->bPrefixNalAddingCtrl) {
      WelsLog(log, WELS_LOG_INFO,
              "ParamValidationExt(), bSimulcastAVC(%d) is not compatible with "
              "bPrefixNalAddingCtrl(%d) true, adjusted bPrefixNalAddingCtrl to "
              "false",
              p->bSimulcastAVC, p->bPrefixNalAddingCtrl);
      p->bPrefixNalAddingCtrl = false;
    }
  }

  // The layers are all validated before any unknown profile is resolved, so the next loop works on
  // profiles that CheckLayerProfile has already filtered.
  for (int32_t i = 0; i < p->iSpatialLayerNum; ++i) {
    const int32_t r = ValidateLayer(log, p, i);
    if (r != ENC_RESULT_OK)
      return r;
  }

  for (int32_t i = 0; i < p->iSpatialLayerNum; ++i) {
    SSpatialLayerConfig* l = &p->sSpatialLayers[i];
    if (l->uiProfileIdc == PRO_UNKNOWN) {
      if (i == 0 || p->bSimulcastAVC) {
        // Baseline has no 8x8 transform: with it on, High as with CABAC.
        l->uiProfileIdc = (p->iEntropyCodingModeFlag || p->bEnable8x8Transform)
                              ? PRO_HIGH
                              : PRO_BASELINE;
      } else {
        l->uiProfileIdc = PRO_SCALABLE_BASELINE;
      }
    }
    // The entropy flag is shared by all layers, so one baseline layer turns CABAC off for the
    // whole stream. A lower layer already given High because of CABAC keeps that profile, which
    // also permits CAVLC.
    if ((l->uiProfileIdc == PRO_BASELINE ||
         l->uiProfileIdc == PRO_SCALABLE_BASELINE) &&
        p->iEntropyCodingModeFlag) {
      WelsLog(log, WELS_LOG_WARNING,
              "layerId(%d) Profile is baseline, Change CABAC to CAVLC", i);
      p->iEntropyCodingModeFlag = 0;
    }
  }
  return ParamValidation(log, p);
}

// The checks shared by all usages, run last by ParamValidationExt. It loops over iSpatialLayerNum
// entries without testing that count, so a direct caller must have it in range already. Like the
// outer function it corrects fields as it goes and stops at the first error.
int32_t ParamValidation(const SLogContext* log, SWelsSvcCodingParam* p) {
  if (!p)
    return ENC_RESULT_INVALID_INPUT;
  if (static_cast<uint32_t>(p->iUsageType) > SCREEN_CONTENT_NON_REAL_TIME) {
    WelsLog(log, WELS_LOG_ERROR, "ParamValidation(),Invalid usage type = %d",
            p->iUsageType);
    return ENC_RESULT_UNSUPPORTED;
  }
  if (p->iUsageType == SCREEN_CONTENT_REAL_TIME) {
    // Real-time screen content is limited to one spatial layer, and this is an error rather than a
    // reduction to one.
    if (p->iSpatialLayerNum > 1) {
      WelsLog(log, WELS_LOG_ERROR,
              "ParamValidation(),Invalid the number of Spatial layer(%d)for "
              "screen content",
              p->iSpatialLayerNum);
      return ENC_RESULT_UNSUPPORTED;
    }
    if (p->bEnableAdaptiveQuant) {
      // Screen content runs adaptive quantisation with its own strength.
      WelsLog(log, WELS_LOG_WARNING,
              "ParamValidation(), AdaptiveQuant(%d) is not supported yet for "
              "screen content, auto turned off",
              1);
    }
    if (p->bEnableBackgroundDetection) {
      WelsLog(log, WELS_LOG_WARNING,
              "ParamValidation(), BackgroundDetection(%d) is not supported yet "
              "for screen content, auto turned off",
              1);
      p->bEnableBackgroundDetection = false;
    }
    if (p->bSccOpt) {
      WelsLog(log, WELS_LOG_WARNING,
              "ParamValidation(), SCCOpt is turned on for screen content");
    } else {
      WelsLog(log, WELS_LOG_WARNING,
              "ParamValidation(), SCCOpt is not turned on for screen content");
      // bSccOpt has to be settled at this point, because the intra period notice and the QP range
      // defaults further down read it.
      if (p->bEnableIBC) {
        WelsLog(log, WELS_LOG_WARNING,
                "ParamValidation(), bEnableIBC is enabled but sccOpt is off, "
                "auto turn on sccOpt!");
        p->bSccOpt = true;
      }
    }
    if (p->bSccOpt && p->uiIntraPeriod != 0) {
      WelsLog(log, WELS_LOG_WARNING,
              "uiIntraPeriod, is not 0 for sccopt, is it better to change "
              "uiIntraPeriod to 0 ?");
    }
    if (!p->bEnableSceneChangeDetect) {
      p->bEnableSceneChangeDetect = true;
      WelsLog(log, WELS_LOG_WARNING,
              "ParamValidation(), screen change detection should be turned on, "
              "change bEnableSceneChangeDetect as true, but not take effect "
              "since JC_SCC_SCD_OFF !");
    }
    if (!p->bEnableIBC) {
      WelsLog(log, WELS_LOG_WARNING,
              "ParamValidation(), bEnableIBC is not turned on for screen "
              "content");
    } else {
      // The conflicts that come with bEnableIBC are handled differently: a missing CABAC flag is
      // switched on, but a higher complexity mode or the 8x8 transform ends validation.
      if (!p->iEntropyCodingModeFlag) {
        WelsLog(log, WELS_LOG_WARNING,
                "ParamValidation(), iEntropyCodingModeFlag should be turned on "
                "for screen content nonNorm change, auto turned on!");
        p->iEntropyCodingModeFlag = 1;
      }
      if (p->iComplexityMode != LOW_COMPLEXITY) {
        WelsLog(log, WELS_LOG_ERROR,
                "ParamValidation(), iComplexityMode should be equal to 0 for "
                "screen content nonNorm change");
        return ENC_RESULT_UNSUPPORTED;
      }
      if (p->bEnable8x8Transform) {
        WelsLog(log, WELS_LOG_ERROR,
                "ParamValidation(), transform 8x8 should be equal to 0 for "
                "screen content nonNorm change");
        return ENC_RESULT_UNSUPPORTED;
      }
    }
    // Real-time screen content gives up the camera fast path whatever the other settings are.
    p->bCameraFastPath = false;
  } else if (p->iUsageType == CAMERA_VIDEO_REAL_TIME) {
    if (p->bEnableIBC) {
      WelsLog(log, WELS_LOG_WARNING,
              "ParamValidation(), bEnableIBC are not supported yet for camera "
              "mode, auto turned off");
      p->bEnableIBC = false;
    }
    bool sliced = false;
    for (const SSpatialLayerConfig& l : p->sSpatialLayers) {
      sliced = sliced || l.sSliceArgument.uiSliceMode != SM_SINGLE_SLICE;
    }
    // The fast path is only ever cleared here, never granted. It survives with background
    // detection and adaptive quantisation off, quality rate control, single slices and low
    // complexity. When called through ParamValidationExt, a layer whose slicing was reduced to one
    // slice already counts as single.
    if (p->bEnableBackgroundDetection || p->bEnableAdaptiveQuant ||
        p->iRCMode != RC_QUALITY_MODE || sliced ||
        p->iComplexityMode > LOW_COMPLEXITY) {
      p->bCameraFastPath = false;
    }
  }
  // The cast sends negative values to 0 along with those above 1.
  if (static_cast<uint32_t>(p->iTLWIdx) > 1) {
    WelsLog(log, WELS_LOG_ERROR,
            "ParamValidation(), iTLWIdx!=0 && !=1, auto set to 0!");
    p->iTLWIdx = 0;
  }
  if (p->iSubPelRefine < 1 || p->iSubPelRefine > 7) {
    WelsLog(log, WELS_LOG_WARNING,
            "ParamValidation(), iSubPelRefine range from [1, 7], change "
            "iSubPelRefine to 1");
    p->iSubPelRefine = 1;
  }
  // Comes after the range check, so either way low complexity ends with a value of exactly 1.
  if (p->iComplexityMode == LOW_COMPLEXITY && p->iSubPelRefine > 1) {
    WelsLog(log, WELS_LOG_WARNING,
            "ParamValidation(), In LOW_COMPLEXITY Mode, iSubPelRefine set "
            "equal to 1");
    p->iSubPelRefine = 1;
  }
  // Has to follow the screen content branch, which can switch the entropy flag on, just as
  // ParamValidationExt may have switched it off for a baseline profile.
  if (p->bTrellis && !p->iEntropyCodingModeFlag) {
    WelsLog(log, WELS_LOG_WARNING,
            "ParamValidation(), RDOQ only support cabac encoding mode, set "
            "bTrellis to false !!");
    p->bTrellis = false;
  }
  if (p->bTrellis && p->bEnableIBC) {
    WelsLog(log, WELS_LOG_WARNING,
            "ParamValidation(), In Screen Content Coding mode, close "
            "bTrellis!!");
    p->bTrellis = false;
  }
  // An offset out of range falls back to 0, not to the nearest bound: 13 becomes 0, not 12.
  if (p->iChromaQpOffset < -12 || p->iChromaQpOffset > 12) {
    WelsLog(log, WELS_LOG_WARNING,
            "ParamValidation(), chroma qp offset must be in range [-12, 12], "
            "change iChromaQpOffset to 0");
    p->iChromaQpOffset = 0;
  }
  // Walks down from the top layer comparing neighbours, which is enough to order the whole stack.
  // Equal sizes pass; a lower layer that is larger in either dimension fails.
  for (int32_t i = p->iSpatialLayerNum - 1; i > 0; --i) {
    const SSpatialLayerConfig& up = p->sSpatialLayers[i];
    const SSpatialLayerConfig& low = p->sSpatialLayers[i - 1];
    if (low.iVideoWidth > up.iVideoWidth ||
        low.iVideoHeight > up.iVideoHeight) {
      WelsLog(
          log, WELS_LOG_ERROR,
          "ParamValidation,Invalid resolution layer(%d) resolution(%d x %d) "
          "should be less than the upper spatial layer resolution(%d x %d) ",
          i - 1, low.iVideoWidth, low.iVideoHeight, up.iVideoWidth,
          up.iVideoHeight);
      return ENC_RESULT_UNSUPPORTED;
    }
  }
  const int16_t lf_idc = static_cast<int16_t>(p->iLoopFilterDisableIdc);
  const int16_t lf_alpha = static_cast<int16_t>(p->iLoopFilterAlphaC0Offset);
  const int16_t lf_beta = static_cast<int16_t>(p->iLoopFilterBetaOffset);
  // Unlike the QP and refinement settings, filter values out of range are refused, not replaced.
  if (lf_idc < 0 || lf_idc > 2 || lf_alpha < -6 || lf_alpha > 6 ||
      lf_beta < -6 || lf_beta > 6) {
    WelsLog(log, WELS_LOG_ERROR,
            "ParamValidation, Invalid iLoopFilterDisableIdc(%d) or "
            "iLoopFilterAlphaC0Offset(%d) or iLoopFilterBetaOffset(%d)!",
            p->iLoopFilterDisableIdc, p->iLoopFilterAlphaC0Offset,
            p->iLoopFilterBetaOffset);
    return ENC_RESULT_UNSUPPORTED;
  }
  for (int32_t i = 0; i < p->iSpatialLayerNum; ++i) {
    SDependencyLayerState* st = &p->sLayerStates[i];
    const float in = st->fInputFrameRate;
    const float out = st->fOutputFrameRate;
    // Rates that are not numbers are as invalid as zero ones.
    if (!std::isfinite(in) || !std::isfinite(out) || in < out ||
        std::fabs(in) <= 1e-6f || std::fabs(out) <= 1e-6f) {
      WelsLog(log, WELS_LOG_ERROR,
              "Invalid settings in input frame rate(%.6f) or output frame "
              "rate(%.6f) of layer #%d config file..",
              static_cast<double>(in), static_cast<double>(out), i);
      return ENC_RESULT_INVALID_INPUT;
    }
    // The base-2 logarithm of the rate ratio must be a whole number, within a small tolerance for
    // rounding. 30 to 7.5 gives 2 and passes; 30 to 20 gives about 0.585, whose nearest whole
    // number is 1, so the output rate is set to 30.
    const double r =
        std::log10(static_cast<double>(in) / out) / std::log10(2.0);
    const double k = std::floor(r + 0.5);
    if (k == -1 || std::fabs(r - k) >= 1e-4) {
      WelsLog(log, WELS_LOG_WARNING,
              "AUTO CORRECT: Invalid settings in input frame rate(%.6f) and "
              "output frame rate(%.6f) of layer #%d config file: iResult of "
              "output frame rate divided by input frame rate should be power "
              "of 2(i.e,in/pOut=2^n). \n Auto correcting Output Framerate to "
              "Input Framerate %f!\n",
              static_cast<double>(in), static_cast<double>(out), i,
              static_cast<double>(in));
      // Both copies of the rate change together. The configured one is read again by
      // CheckLayerBitrateAndLevel below, so this correction has to come first.
      st->fOutputFrameRate = in;
      p->sSpatialLayers[i].fFrameRate = in;
    }
  }
  if (p->iRCMode >= RC_QUALITY_MODE && p->iRCMode <= RC_TIMESTAMP_MODE) {
    if (p->iTargetBitrate < 1) {
      WelsLog(log, WELS_LOG_ERROR,
              "Invalid bitrate settings in total configure, bitrate= %d",
              p->iTargetBitrate);
      return ENC_RESULT_INVALID_INPUT;
    }
    // Summed in 64 bits, so several large layer bitrates cannot wrap and appear to fit the total.
    int64_t sum = 0;
    for (int32_t i = 0; i < p->iSpatialLayerNum; ++i) {
      // May rewrite the layer's maximum bitrate and level. Whatever error it returns, the caller
      // sees ENC_RESULT_INVALID_INPUT.
      if (CheckLayerBitrateAndLevel(log, &p->sSpatialLayers[i], i) != 0) {
        return ENC_RESULT_INVALID_INPUT;
      }
      sum += p->sSpatialLayers[i].iSpatialBitrate;
    }
    if (sum > p->iTargetBitrate) {
      WelsLog(log, WELS_LOG_ERROR,
              "Invalid settings in bitrate. the sum of each layer bitrate(%d) "
              "is larger than total bitrate setting(%d)",
              static_cast<int32_t>(sum), p->iTargetBitrate);
      return ENC_RESULT_INVALID_INPUT;
    }
    if (p->iRCMode != RC_BUFFERBASED_MODE && !p->bEnableFrameSkip) {
      WelsLog(log, WELS_LOG_WARNING,
              "bEnableFrameSkip = %d,bitrate can't be controlled for "
              "RC_QUALITY_MODE,RC_BITRATE_MODE and RC_TIMESTAMP_MODE without "
              "enabling skip frame.",
              0);
    }
    const bool screen = !IsCamera(p->iUsageType);
    // If either bound is missing both are replaced, so a valid one given alone is lost: a camera
    // stream with frame skipping on and a range of (0, 40) gets (12, 42).
    if (p->iMaxQp <= 0 || p->iMinQp <= 0) {
      const int32_t lo = screen ? (p->bSccOpt ? 8 : 26) : 12;
      // Without frame skipping the QP alone holds the asked rate; a default
      // top short of 51 left hard content far over it (a detailed 360p pan
      // asked 300 kbit/s came out at 3.1 Mbit/s at 42, screen content at
      // 1.7 Mbit/s for 800 at 35).
      const bool qp_holds_rate =
          p->iRCMode != RC_BUFFERBASED_MODE && !p->bEnableFrameSkip;
      const int32_t hi = qp_holds_rate ? 51 : screen ? 35 : 42;
      WelsLog(log, WELS_LOG_WARNING, "Change QP Range from(%d,%d) to (%d,%d)",
              p->iMinQp, p->iMaxQp, lo, hi);
      p->iMinQp = lo;
      p->iMaxQp = hi;
    }
    const int32_t floor_qp = p->bSccOpt ? 8 : 12;
    // The lower bound is settled first and then serves as the floor for the upper one, which keeps
    // the range from inverting. Without bSccOpt, (5, 60) becomes (12, 51), and (30, 20) becomes
    // (30, 30).
    const int32_t min_qp = std::clamp(p->iMinQp, floor_qp, 51);
    const int32_t max_qp = std::clamp(p->iMaxQp, min_qp, 51);
    if (min_qp != p->iMinQp || max_qp != p->iMaxQp) {
      WelsLog(log, WELS_LOG_WARNING, "Change QP Range from(%d,%d) to (%d,%d)",
              p->iMinQp, p->iMaxQp, min_qp, max_qp);
      p->iMinQp = min_qp;
      p->iMaxQp = max_qp;
    }
  } else if (p->iRCMode != RC_OFF_MODE) {
    // Reached for values outside the known modes. RC_OFF_MODE passes without any of the bitrate
    // and QP checks above.
    WelsLog(log, WELS_LOG_ERROR, "ParamValidation(),Invalid iRCMode = %d",
            p->iRCMode);
    return ENC_RESULT_UNSUPPORTED;
  }
  // Placed after the bitrate checks, which can still change a layer's level. Records arriving
  // through ParamValidationExt take the strict check, since the usages beyond
  // SCREEN_CONTENT_REAL_TIME were refused there.
  const int32_t refs = p->iUsageType > SCREEN_CONTENT_REAL_TIME
                           ? AdjustNumRefToLevel(log, p)
                           : CheckNumRefStrict(log, p);
  if (refs != 0) {
    WelsLog(log, WELS_LOG_ERROR, "WelsCheckRefFrameLimitation failed");
    return ENC_RESULT_INVALID_INPUT;
  }
  return ENC_RESULT_OK;
}

// Overwrites the tool settings as a group, so individual overrides must be made after the call.
// iUsageType and bSccOpt are read here and need their final values beforehand. A preset outside 0
// to 2 is stored as given and selects the plainest value of each setting.
void ApplyEncoderPreset(SWelsSvcCodingParam* p, int32_t preset) {
  // Repeating the current preset changes nothing, which preserves overrides made since. It also
  // means that a later change of usage or bSccOpt is not picked up by calling again with the same
  // number.
  if (preset == p->iPreset)
    return;
  p->iPreset = preset;
  const bool screen = !IsCamera(p->iUsageType);
  const bool camera = !screen;
  const bool scc = screen && p->bSccOpt;
  const bool known = preset >= 0 && preset <= 2;
  // Off with bSccOpt because ParamValidation refuses the 8x8 transform together with bEnableIBC,
  // which itself requires bSccOpt.
  p->bEnable8x8Transform = preset == 2 && !scc;
  p->iMeMethod = preset == 2 ? 8 : 1;
  p->iIntraModeOrder = preset == 2 ? 1 : 0;
  // Not final: with preset 2 and bSccOpt on screen content, the complexity below is low, and
  // ParamValidation then brings this 4 back to 1.
  p->iSubPelRefine = preset == 2 ? 4 : 1;
  p->iChromaQpOffset = preset == 2 ? (camera ? -4 : -3) : 0;
  p->iLoopFilterBetaOffset = known && screen ? -4 : 0;
  // Held low with bSccOpt for the same reason as the 8x8 transform: bEnableIBC is accepted only at
  // low complexity.
  p->iComplexityMode =
      (preset == 1 || preset == 2) && !scc ? HIGH_COMPLEXITY : LOW_COMPLEXITY;
  // On for presets 0 to 2, which also makes ParamValidation clear bCameraFastPath for real-time
  // camera usage.
  p->bEnableAdaptiveQuant = known;
  p->iMbTree = preset == 2 ? 1 : 0;
  p->bMdFastPath = preset == 1 || preset == 2;
  p->bSubMbPartitions = false;
  p->bSecondWeightTable = false;
  p->bWeightNudge1 = known && camera;
  p->bWeightNudge2 = (preset == 1 || preset == 2) && camera;
  p->bNoCoefPruning = (preset == 1 || preset == 2) && camera;
  p->bWideGomRows = known;
  // A request rather than a guarantee: ParamValidation withdraws it when CABAC is off or
  // bEnableIBC is on.
  p->bTrellis = preset == 2;
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc
