// The option table of the encoder object: each id's checks, the running
// record's edits and their log lines. Options that rebuild the encoder go
// through AdjustParams (wels_encoder_ext.cc); ids 3, 18 and 19 stay with
// the code there.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "codec/h264/encoder/encoder_context.h"
#include "codec/h264/encoder/encoder_runtime.h"
#include "codec/h264/encoder/param_validation.h"
#include "codec/h264/encoder/rate_control_driver.h"
#include "codec/h264/encoder/wels_encoder_ext.h"

namespace WelsEnc {
// Serves option writes and reads on a running encoder by switching on the id and casting the
// untyped pointer to the type that id implies. Both entry points use the trace object and the
// context's parameter record without testing them, so a context must exist first. Depending on the
// id, a write edits running state in place, is passed to SetRuntimeOption, or hands a whole record
// to AdjustParams or a new size to ResizeInPlace. Reads copy from the same record and context into
// the caller's storage.
inline namespace TAVO_WELS_ABI {

using WelsCommon::SLogContext;
using WelsCommon::WelsLog;

namespace encoder_options {

// Shared by the profile and level cases; its one %d takes the refused layer.
constexpr char kOptProfileLayerError[] =
    "CWelsH264SVCEncoder::SetOption():ENCODER_OPTION_PROFILE,iLayer = "
    "%d(rang0-3)";

// The largest picture the in-place size change accepts (4096 x 2304).
constexpr int64_t kOptMaxResizeSamples = 9437184;

// Looks for an exact match in the list, not a range: 13 and 20 are found, 14 is not. The level
// case stores 0 for a number that is not found.
bool OptKnownLevel(int32_t level) {
  static constexpr int32_t kLevels[] = {9,  10, 11, 12, 13, 20, 21, 22, 30,
                                        31, 32, 40, 41, 42, 50, 51, 52};
  return std::find(std::begin(kLevels), std::end(kLevels), level) !=
         std::end(kLevels);
}

// Compares with each named constant in turn, so the test does not depend on the constants being
// consecutive.
bool OptKnownStrategy(int32_t v) {
  return v == CONSTANT_ID || v == INCREASING_ID || v == SPS_LISTING ||
         v == SPS_LISTING_AND_PPS_INCREASING || v == SPS_PPS_LISTING;
}

// A flag as the byte it is: a caller in C may hand any non-zero value,
// which read as a C++ bool would be undefined.
bool OptFlagAt(const void* record, size_t offset = 0) {
  uint8_t b = 0;
  // The offset reaches a flag inside a larger record without reading that member as a bool. A byte
  // of 2 comes back as true, the same as a byte of 1.
  std::memcpy(&b, static_cast<const uint8_t*>(record) + offset, 1);
  return b != 0;
}

// The result is at least 1 and at most kMaxSpatialLayerNum, so the result minus one is a valid
// layer index. A count of 0 gives 1, and so index 0.
int32_t OptLayers(const SWelsSvcCodingParam* p) {
  return std::clamp(p->iSpatialLayerNum, 1, kMaxSpatialLayerNum);
}

}  // namespace encoder_options

// Needs a live context, and did must be a valid index, as neither is tested here. The byte total
// and time stamp are cast to the exact types that %lu and %lld read, since a variadic call does
// not convert them to fit the format.
void CWelsH264SVCEncoder::LogLayerStatistics(int32_t did, int64_t ts) {
  const SEncoderStatistics& s = m_pEncContext->sEncoderStatistics[did];
  WelsLog(m_pTrace->LogContext(), WELS_LOG_INFO,
          "EncoderStatistics: SpatialId = %d,%dx%d, SpeedInMs: %f, "
          "fAverageFrameRate=%f, LastFrameRate=%f, LatestBitRate=%d, "
          "LastFrameQP=%d, uiInputFrameCount=%d, uiSkippedFrameCount=%d, "
          "uiResolutionChangeTimes=%d, uIDRReqNum=%d, uIDRSentNum=%d, "
          "uLTRSentNum=NA, iTotalEncodedBytes=%lu at Ts = %lld",
          did, s.uiWidth, s.uiHeight, s.fAverageFrameSpeedInMs,
          s.fAverageFrameRate, s.fLatestFrameRate, s.uiBitRate,
          s.uiAverageFrameQP, s.uiInputFrameCount, s.uiSkippedFrameCount,
          s.uiResolutionChangeTimes, s.uiIDRReqNum, s.uiIDRSentNum,
          static_cast<unsigned long>(s.iTotalEncodedBytes),
          static_cast<long long>(ts));
}

// Returns success, an error code, or kOptionNotRuntime for a request that this table leaves to its
// caller. The option pointer is dereferenced untested, so it must point to the type that belongs
// to the id. Cases that edit the record directly take effect at once, while those that call
// AdjustParams work on a separate record first.
int CWelsH264SVCEncoder::SetOptionById(int id, void* option) {
  using namespace encoder_options;
  const SLogContext* log = m_pTrace->LogContext();
  // Fetched once for the whole switch. AdjustParams can rebuild the encoder, so a case must not
  // use this pointer after calling it; log comes from the trace object instead and stays usable.
  SWelsSvcCodingParam* cur = m_pEncContext->pSvcParam;
  switch (id) {
    case ENCODER_OPTION_DATAFORMAT: {
      const int32_t v = *static_cast<int32_t*>(option);
      // Zero is refused before the member is touched, so the earlier format stays.
      if (v == 0)
        return cmInitParaError;
      m_iCspInternal = v;
      WelsLog(log, WELS_LOG_INFO,
              "CWelsH264SVCEncoder::SetOption():ENCODER_OPTION_DATAFORMAT, "
              "m_iCspInternal = 0x%x",
              m_iCspInternal);
      return cmResultSuccess;
    }
    case ENCODER_OPTION_IDR_INTERVAL: {
      int32_t v = *static_cast<int32_t*>(option);
      WelsLog(log, WELS_LOG_INFO,
              "CWelsH264SVCEncoder::SetOption():ENCODER_OPTION_IDR_INTERVAL "
              "iValue = %d",
              v);
      // Must come before the unsigned cast: -1 would otherwise turn into 4294967295, a huge
      // period. Clamped, -1 becomes 0. The log line above has already shown the value as the
      // caller gave it.
      v = std::max(v, 0);
      if (static_cast<uint32_t>(v) != cur->uiIntraPeriod) {
        cur->uiIntraPeriod = static_cast<uint32_t>(v);
        WelsLog(log, WELS_LOG_INFO,
                "CWelsH264SVCEncoder::SetOption():ENCODER_OPTION_IDR_INTERVAL "
                "uiIntraPeriod updated to %d",
                cur->uiIntraPeriod);
      }
      return cmResultSuccess;
    }
    case ENCODER_OPTION_SVC_ENCODE_PARAM_BASE: {
      const auto& in = *static_cast<const SEncParamBase*>(option);
      // Starts from defaults and adds the caller's base fields. Nothing is taken from the running
      // record here, so settings that SEncParamBase does not carry are not copied over from it.
      SWelsSvcCodingParam np;
      FillDefaultCodingParam(&np);
      if (ParamTranscode(in, &np) != 0) {
        WelsLog(log, WELS_LOG_ERROR,
                "CWelsH264SVCEncoder::SetOption():ENCODER_OPTION_SVC_ENCODE_"
                "PARAM_BASE, ParamTranscode failed!");
        return cmInitParaError;
      }
      // Works on the transcoded record, so it has to follow ParamTranscode. When either step
      // fails, the case returns with the running record still untouched.
      if (DetermineTemporalSettings(&np) != 0) {
        WelsLog(log, WELS_LOG_ERROR,
                "CWelsH264SVCEncoder::SetOption():ENCODER_OPTION_SVC_ENCODE_"
                "PARAM_BASE, DetermineTemporalSettings failed!");
        return cmInitParaError;
      }
      WelsLog(log, WELS_LOG_INFO,
              "CWelsH264SVCEncoder::SetOption():ENCODER_OPTION_SVC_ENCODE_"
              "PARAM_BASE iUsageType = %d,iPicWidth= %d;iPicHeight= "
              "%d;iTargetBitrate= %d;fMaxFrameRate=  %.6ff;iRCMode= %d",
              in.iUsageType, in.iPicWidth, in.iPicHeight, in.iTargetBitrate,
              static_cast<double>(in.fMaxFrameRate), in.iRCMode);
      // A refused record leaves the size the encoder was built for.
      if (AdjustParams(&np, true) != cmResultSuccess)
        return cmInitParaError;
      m_iMaxPicWidth = in.iPicWidth;
      m_iMaxPicHeight = in.iPicHeight;
      WelsLog(log, WELS_LOG_INFO,
              "CWelsH264SVCEncoder::SetOption():ENCODER_OPTION_SVC_ENCODE_"
              "PARAM_BASE, LogStatisticsBeforeNewEncoding");
      // Goes through m_pEncContext again inside the method, so it reads the context that is in
      // place after AdjustParams, and reports layer 0.
      LogLayerStatistics(0, m_pEncContext->iLastStatisticsLogTs);
      return cmResultSuccess;
    }
    case ENCODER_OPTION_SVC_ENCODE_PARAM_EXT: {
      const auto& in = *static_cast<const SEncParamExt*>(option);
      // The count is checked before the record goes any further, because it bounds the walk over
      // the layer array. With four layer records, 0 and 5 are refused while 1 and 4 pass.
      if (in.iSpatialLayerNum < 1 ||
          in.iSpatialLayerNum > kMaxSpatialLayerNum) {
        WelsLog(log, WELS_LOG_ERROR,
                "CWelsH264SVCEncoder::SetOption():ENCODER_OPTION_SVC_ENCODE_"
                "PARAM_EXT, iSpatialLayerNum(%d) failed!",
                in.iSpatialLayerNum);
        return cmInitParaError;
      }
      // A plausible count is all that this table checks; the return value hands the record back
      // for the caller to process.
      return kOptionNotRuntime;
    }
    case ENCODER_OPTION_FRAME_RATE: {
      const float f = *static_cast<float*>(option);
      // Written as a negated comparison because every ordered comparison with NaN is false. The
      // form f <= 0 would let NaN through to the clamp.
      if (!(f > 0.0f))  // NaN too
        return cmInitParaError;
      // Out-of-range rates are adjusted, not refused: 0.5 becomes 1 and 90 becomes 60.
      // ApplyMaxFrameRate is given the record alone, so the new rate must be stored before that
      // call.
      cur->fMaxFrameRate = std::clamp(f, 1.0f, 60.0f);
      ApplyMaxFrameRate(cur);
      WelsLog(log, WELS_LOG_INFO,
              "CWelsH264SVCEncoder::SetOption():ENCODER_OPTION_FRAME_RATE,m_"
              "pEncContext->pSvcParam->fMaxFrameRate= %f",
              static_cast<double>(cur->fMaxFrameRate));
      return cmResultSuccess;
    }
    case ENCODER_OPTION_BITRATE:
    case ENCODER_OPTION_MAX_BITRATE: {
      // Both bitrate ids share the checks and the call below; this flag picks the log text and
      // which layer field is shown.
      const bool max = id == ENCODER_OPTION_MAX_BITRATE;
      const auto& b = *static_cast<SBitrateInfo*>(option);
      if (b.iBitrate <= 0) {
        WelsLog(log, WELS_LOG_ERROR,
                max ? "CWelsH264SVCEncoder::SetOption():ENCODER_OPTION_MAX_"
                      "BITRATE,iBitrate = %d"
                    : "CWelsH264SVCEncoder::SetOption():ENCODER_OPTION_"
                      "BITRATE,iBitrate = %d",
                b.iBitrate);
        return cmInitParaError;
      }
      // A negative layer would index before the layer records.
      if (b.iLayer < 0 || b.iLayer > kMaxSpatialLayerNum) {
        WelsLog(log, WELS_LOG_ERROR,
                max ? "CWelsH264SVCEncoder::SetOption():ENCODER_OPTION_MAX_"
                      "BITRATE,iLayer = %d"
                    : "CWelsH264SVCEncoder::SetOption():ENCODER_OPTION_"
                      "BITRATE,iLayer = %d",
                b.iLayer);
        return cmInitParaError;
      }
      // The change itself is made by SetRuntimeOption, after the value and layer have been
      // checked. The log below reads the layer back through cur, so it shows the value held after
      // the call, which may differ from the one asked for. This relies on the call leaving the
      // parameter record in place.
      const int rc = SetRuntimeOption(id, option);
      // A layer equal to kMaxSpatialLayerNum stands for the whole encoder and has no record of its
      // own. Indexing with it would read one past the array, so the requested rate is shown
      // instead.
      const int32_t shown =
          b.iLayer == kMaxSpatialLayerNum
              ? b.iBitrate
              : (max ? cur->sSpatialLayers[b.iLayer].iMaxSpatialBitrate
                     : cur->sSpatialLayers[b.iLayer].iSpatialBitrate);
      // A failed call logs the same text at error level, and its code is returned unchanged.
      WelsLog(log, rc == cmResultSuccess ? WELS_LOG_INFO : WELS_LOG_ERROR,
              max ? "CWelsH264SVCEncoder::SetOption():ENCODER_OPTION_BITRATE "
                    "layerId= %d,iMaxSpatialBitrate = %d"
                  : "CWelsH264SVCEncoder::SetOption():ENCODER_OPTION_BITRATE "
                    "layerId= %d,iSpatialBitrate = %d",
              b.iLayer, shown);
      return rc;
    }
    case ENCODER_OPTION_INTER_SPATIAL_PRED:
      WelsLog(log, WELS_LOG_INFO,
              "ENCODER_OPTION_INTER_SPATIAL_PRED, this feature not supported "
              "at present.");
      return cmResultSuccess;
    case ENCODER_OPTION_RC_MODE: {
      cur->iRCMode = *static_cast<int32_t*>(option);
      WelsLog(log, WELS_LOG_INFO,
              "CWelsH264SVCEncoder::SetOption():ENCODER_OPTION_RC_MODE "
              "iRCMode= %d (Note: not suggest changing RC-mode in middle of "
              "encoding)",
              cur->iRCMode);
      // The hook receives the context and not the mode, so the new mode has to be in the record
      // before this call.
      RcOnModeChange(m_pEncContext);
      return cmResultSuccess;
    }
    case ENCODER_OPTION_RC_FRAME_SKIP: {
      const bool v = OptFlagAt(option);
      // With rate control off the flag is logged but not stored, and the answer is still success.
      // A caller who wants both must set the mode first and the skip flag second, or the old flag
      // stays in force.
      if (cur->iRCMode == RC_OFF_MODE) {
        WelsLog(log, WELS_LOG_INFO,
                "CWelsH264SVCEncoder::SetOption():ENCODER_OPTION_RC_FRAME_"
                "SKIP, rc off, frame-skip setting(%d) un-useful",
                v);
      } else {
        cur->bEnableFrameSkip = v;
        WelsLog(log, WELS_LOG_INFO,
                "CWelsH264SVCEncoder::SetOption():ENCODER_OPTION_RC_FRAME_"
                "SKIP, frame-skip setting(%d)",
                v);
      }
      return cmResultSuccess;
    }
    case ENCODER_PADDING_PADDING:
      cur->iPaddingFlag = *static_cast<int32_t*>(option);
      WelsLog(log, WELS_LOG_INFO,
              "CWelsH264SVCEncoder::SetOption():ENCODER_PADDING_PADDING "
              "iPaddingFlag= %d ",
              cur->iPaddingFlag);
      return cmResultSuccess;
    case ENCODER_OPTION_TL_WEIGHTS: {
      const int32_t v = *static_cast<int32_t*>(option);
      // The value is an index that the rate control tables are chosen by, and just 0 and 1 are
      // accepted. A refusal keeps the index in use.
      if (v != 0 && v != 1) {
        WelsLog(log, WELS_LOG_ERROR,
                "CWelsH264SVCEncoder::SetOption():ENCODER_OPTION_TL_WEIGHTS, "
                "weights index = %d",
                v);
        return cmInitParaError;
      }
      cur->iTLWIdx = v;
      // Called after the index is stored, since the context is the sole argument through which the
      // new value can be seen.
      RcOnTemporalTablesChange(m_pEncContext);
      return cmResultSuccess;
    }
    case ENCODER_OPTION_MINMAX_QP: {
      const auto& q = *static_cast<SQpRange*>(option);
      // Three tests are enough for both ends: a minimum no larger than the maximum, and a maximum
      // of at most 51, also keep the minimum within 51. Equal values such as 30 and 30 pass and
      // pin the quantiser; 40 and 30 are refused.
      if (q.iMinQp < 0 || q.iMaxQp > 51 || q.iMaxQp < q.iMinQp) {
        WelsLog(log, WELS_LOG_ERROR,
                "CWelsH264SVCEncoder::SetOption():ENCODER_OPTION_MINMAX_QP, "
                "error!");
        return cmInitParaError;
      }
      // Both limits are written after the whole pair has passed, so the record does not end up
      // with one new and one old limit. The rate control tables are refreshed once both are in
      // place.
      cur->iMinQp = q.iMinQp;
      cur->iMaxQp = q.iMaxQp;
      RcOnTemporalTablesChange(m_pEncContext);
      return cmResultSuccess;
    }
    case ENCODER_OPTION_SPEEDUP:
      cur->iEncSpeedupIdx = *static_cast<int32_t*>(option);
      WelsLog(log, WELS_LOG_INFO,
              "CWelsH264SVCEncoder::SetOption():ENCODER_OPTION_SPEEDUP,m_"
              "pEncContext->pSvcParam->iEncSpeedupIdx= %d",
              cur->iEncSpeedupIdx);
      return cmResultSuccess;
    case ENCODER_OPTION_PROFILE: {
      const auto& pi = *static_cast<SProfileInfo*>(option);
      // Here kMaxSpatialLayerNum itself is refused, unlike in the bitrate cases, because a profile
      // belongs to one layer and there is no form for all layers.
      if (pi.iLayer < 0 || pi.iLayer >= kMaxSpatialLayerNum) {
        WelsLog(log, WELS_LOG_ERROR, kOptProfileLayerError, pi.iLayer);
        return cmInitParaError;
      }
      // The helper works on the running record and may settle on another profile than the one
      // asked for. That is why the log reads the layer's field back and prints both numbers.
      CheckLayerProfile(log, cur, pi.iLayer, pi.uiProfileIdc);
      WelsLog(log, WELS_LOG_INFO,
              "CWelsH264SVCEncoder::SetOption():ENCODER_OPTION_PROFILE,"
              "layerId = %d,expected profile = %d,actual profile = %d",
              pi.iLayer, pi.uiProfileIdc,
              cur->sSpatialLayers[pi.iLayer].uiProfileIdc);
      return cmResultSuccess;
    }
    case ENCODER_OPTION_LEVEL: {
      const auto& li = *static_cast<SLevelInfo*>(option);
      if (li.iLayer < 0 || li.iLayer >= kMaxSpatialLayerNum) {
        WelsLog(log, WELS_LOG_ERROR, kOptProfileLayerError, li.iLayer);
        return cmInitParaError;
      }
      SSpatialLayerConfig& l = cur->sSpatialLayers[li.iLayer];
      // An unknown level is replaced by 0 and still answered with success: 31 is stored as 31,
      // while 14 is stored as 0. The expected and actual values in the log are the caller's sign
      // that this happened.
      l.uiLevelIdc = OptKnownLevel(li.uiLevelIdc) ? li.uiLevelIdc : 0;
      WelsLog(log, WELS_LOG_INFO,
              "CWelsH264SVCEncoder::SetOption():ENCODER_OPTION_LEVEL,layerId "
              "= %d,expected level = %d,actual level = %d",
              li.iLayer, li.uiLevelIdc, l.uiLevelIdc);
      return cmResultSuccess;
    }
    case ENCODER_OPTION_NUMBER_REF: {
      // Read at the next re-initialisation only: the buffers of the running
      // context stay as they were sized.
      const int32_t v = *static_cast<int32_t*>(option);
      // The upper limit depends on the usage type. A request for 7 is kept for screen content,
      // where the limit is 8, but is replaced by -1 for other types, where it is 6.
      const int32_t most = cur->iUsageType == SCREEN_CONTENT_REAL_TIME ? 8 : 6;
      if (v <= 0 || v > most) {
        WelsLog(log, WELS_LOG_WARNING,
                "CWelsH264SVCEncoder::SetOption():ENCODER_OPTION_NUMBER_REF, "
                "iNumRefFrame %d out of range 1..%d, automatic",
                v, most);
        // -1 marks the count as automatic, so an out-of-range request is not an error and the case
        // ends in success.
        cur->iNumRefFrame = -1;
      } else {
        cur->iNumRefFrame = v;
      }
      WelsLog(log, WELS_LOG_INFO,
              "CWelsH264SVCEncoder::SetOption():ENCODER_OPTION_NUMBER_REF,"
              "expected refNum = %d,actual refnum = %d",
              v, cur->iNumRefFrame);
      return cmResultSuccess;
    }
    case ENCODER_OPTION_DELIVERY_STATUS:
      // Held in the context and not in the parameter record, so a copy of the record, as made for
      // AdjustParams, does not carry it.
      m_pEncContext->bDeliveryFlag = OptFlagAt(option);
      WelsLog(log, WELS_LOG_DEBUG,
              "CWelsH264SVCEncoder::SetOption():ENCODER_OPTION_DELIVERY_"
              "STATUS,bDeliveryFlag = %d",
              m_pEncContext->bDeliveryFlag);
      return cmResultSuccess;
    case ENCODER_LTR_RECOVERY_REQUEST: {
      SLTRRecoverRequest r;
      // Copies the raw bytes first and then rewrites the flag as a proper 0 or 1, because the
      // copied byte could be a value no bool may hold. SetRuntimeOption can then read the record
      // normally.
      std::memcpy(&r, option, sizeof r);
      r.bIDRFrameAllowed =
          OptFlagAt(option, offsetof(SLTRRecoverRequest, bIDRFrameAllowed));
      // Passes the local copy, not the caller's record; it exists just until this case returns.
      return SetRuntimeOption(id, &r);
    }
    case ENCODER_LTR_MARKING_PERIOD:
      cur->iLtrMarkPeriod = *static_cast<const uint32_t*>(option);
      WelsLog(log, WELS_LOG_INFO,
              "CWelsH264SVCEncoder::SetOption():ENCODER_LTR_MARKING_PERIOD "
              "iLtrMarkPeriod= %d ",
              cur->iLtrMarkPeriod);
      return cmResultSuccess;
    case ENCODER_OPTION_LTR: {
      SLTRConfig c;
      // The two members are fetched separately, so the caller's flag byte is not read as a bool at
      // any point.
      c.bEnableLongTermReference =
          OptFlagAt(option, offsetof(SLTRConfig, bEnableLongTermReference));
      std::memcpy(&c.iLTRRefNum,
                  static_cast<const uint8_t*>(option) +
                      offsetof(SLTRConfig, iLTRRefNum),
                  sizeof c.iLTRRefNum);
      // The edit is made on a copy because LTR settings need a re-initialisation. The running
      // record keeps its values until AdjustParams acts on the new ones.
      SWelsSvcCodingParam copy = *cur;
      SetLtrOption(log, &copy, c);
      // A failed re-initialisation must not read as done: the encoder may
      // be left without a context.
      if (AdjustParams(&copy, true) != cmResultSuccess)
        return cmInitParaError;
      // Fetched again from the context: after a rebuild, cur may point to a record that has been
      // released. The values logged as actual are therefore those of the encoder now running.
      const SWelsSvcCodingParam* now = m_pEncContext->pSvcParam;
      WelsLog(log, WELS_LOG_INFO,
              "CWelsH264SVCEncoder::SetOption():ENCODER_OPTION_LTR,expected "
              "bEnableLongTermReference = %d,expeced iLTRRefNum = %d,actual "
              "bEnableLongTermReference = %d,actual iLTRRefNum = %d",
              c.bEnableLongTermReference, c.iLTRRefNum,
              now->bEnableLongTermReference, now->iLTRRefNum);
      return cmResultSuccess;
    }
    case ENCODER_OPTION_COMPLEXITY: {
      int32_t mode = *static_cast<int32_t*>(option);
      // While bEnableIBC is set, a non-zero mode is lowered to 0, so a request for 2 stores 0 and
      // logs a warning. A request for 0 goes through without one.
      if (mode != 0 && cur->bEnableIBC) {
        WelsLog(log, WELS_LOG_WARNING,
                "CWelsH264SVCEncoder::SetOption():ENCODER_OPTION_COMPLEXITY,"
                "iComplexityMode = %d is changed to LOW_COMPLEXITY "
                "automatically for SCC nonNorm change",
                mode);
        mode = 0;
      }
      cur->iComplexityMode = mode;
      WelsLog(log, WELS_LOG_INFO,
              "CWelsH264SVCEncoder::SetOption():ENCODER_OPTION_COMPLEXITY,"
              "iComplexityMode = %d",
              mode);
      return cmResultSuccess;
    }
    case ENCODER_INITIATIVE_LTR:
      cur->bEncInitiativeLTR = OptFlagAt(option);
      WelsLog(log, WELS_LOG_INFO,
              "CWelsH264SVCEncoder::SetOption():ENCODER_INITIATIVE_LTR "
              "bEncInitiativeLTR= %d ",
              cur->bEncInitiativeLTR);
      return cmResultSuccess;
    case ENCODER_OPTION_RC_FAST_CONVERGE: {
      SRcFastConverge f;
      // Read as a byte and turned into a real bool, with the difference copied separately below,
      // as in the LTR case.
      f.bRCFastConverge =
          OptFlagAt(option, offsetof(SRcFastConverge, bRCFastConverge));
      std::memcpy(&f.iQpFrameDiff,
                  static_cast<const uint8_t*>(option) +
                      offsetof(SRcFastConverge, iQpFrameDiff),
                  sizeof f.iQpFrameDiff);
      // Tested before either member is stored, so a refused request changes neither the flag nor
      // the difference. Zero is accepted.
      if (f.iQpFrameDiff < 0) {
        WelsLog(log, WELS_LOG_ERROR,
                "CWelsH264SVCEncoder::SetOption():ENCODER_OPTION_RC_FAST_"
                "CONVERGE pRcFastConverge->iQpFrameDiff < 0 !");
        return cmInitParaError;
      }
      cur->bRCFastConverge = f.bRCFastConverge;
      cur->iQpFrameDiff = f.iQpFrameDiff;
      WelsLog(log, WELS_LOG_INFO,
              "CWelsH264SVCEncoder::SetOption():ENCODER_OPTION_RC_FAST_"
              "CONVERGE bRCFastConverge= %d, max qp diff=%d ",
              f.bRCFastConverge, f.iQpFrameDiff);
      return cmResultSuccess;
    }
    case ENCODER_OPTION_SCENE_CHANGE_T0:
      cur->bSceneChangeT0 = OptFlagAt(option);
      WelsLog(log, WELS_LOG_INFO,
              "CWelsH264SVCEncoder::SetOption():ENCODER_OPTION_SCENE_CHANGE_"
              "T0, bSceneChangeT0=%d",
              cur->bSceneChangeT0);
      return cmResultSuccess;
    case ENCODER_OPTION_ENABLE_SSEI:
      cur->bEnableSSEI = OptFlagAt(option);
      WelsLog(log, WELS_LOG_INFO,
              " CWelsH264SVCEncoder::SetOption enable SSEI = %d -- this is "
              "not supported yet",
              cur->bEnableSSEI);
      return cmResultSuccess;
    case ENCODER_OPTION_ENABLE_PREFIX_NAL_ADDING:
      cur->bPrefixNalAddingCtrl = OptFlagAt(option);
      WelsLog(log, WELS_LOG_INFO,
              " CWelsH264SVCEncoder::SetOption bPrefixNalAddingCtrl = %d ",
              cur->bPrefixNalAddingCtrl);
      return cmResultSuccess;
    case ENCODER_OPTION_SPS_PPS_ID_STRATEGY: {
      const int32_t v = *static_cast<int32_t*>(option);
      // Taken by value before anything changes, since the refusals below print the existing
      // setting next to the new one.
      const int32_t now = cur->eSpsPpsIdStrategy;
      // An unknown strategy is a refused request, not a success.
      if (!OptKnownStrategy(v)) {
        WelsLog(log, WELS_LOG_ERROR,
                " CWelsH264SVCEncoder::SetOption eSpsPpsIdStrategy(%d) not in "
                "valid range, unchanged! existing=%d",
                v, now);
        return cmInitParaError;
      }
      // Refuses a move to a strategy above INCREASING_ID and a move away from a listing strategy.
      // Naming the strategy already in use passes this test even for a listing one, and then still
      // goes through AdjustParams.
      if ((v > INCREASING_ID || IsListingStrategy(now)) && v != now) {
        WelsLog(log, WELS_LOG_ERROR,
                " CWelsH264SVCEncoder::SetOption eSpsPpsIdStrategy changing in "
                "the middle of call is NOT allowed for "
                "eSpsPpsIdStrategy>INCREASING_ID: existing setting is %d and "
                "the new one is %d",
                now, v);
        return cmInitParaError;
      }
      // The new strategy is set in a copy, so that AdjustParams can compare it with the record
      // still in use.
      SWelsSvcCodingParam copy = *cur;
      copy.eSpsPpsIdStrategy = v;
      WelsLog(log, WELS_LOG_INFO,
              " CWelsH264SVCEncoder::SetOption eSpsPpsIdStrategy = %d ", v);
      // Whatever AdjustParams answers other than success reaches the caller as cmInitParaError.
      return AdjustParams(&copy, true) == cmResultSuccess ? cmResultSuccess
                                                          : cmInitParaError;
    }
    case ENCODER_OPTION_INSERT_PARA_SET:
      cur->bInsertParaSet = OptFlagAt(option);
      WelsLog(log, WELS_LOG_INFO,
              " CWelsH264SVCEncoder::SetOption bInsertParaSet = %d ",
              cur->bInsertParaSet);
      return cmResultSuccess;
    case ENCODER_OPTION_CURRENT_PATH: {
      // Copied: the caller's text need not outlive the call.
      const char* text = static_cast<const char*>(option);
      // The search stops at the size of the destination, so a long text is not scanned to its end.
      // A result equal to that size means no terminator was found within it, and the path would
      // not fit.
      const size_t n = strnlen(text, sizeof(cur->szCurrentPath));
      if (n == sizeof(cur->szCurrentPath)) {
        WelsLog(log, WELS_LOG_ERROR,
                "CWelsH264SVCEncoder::SetOption():ENCODER_OPTION_CURRENT_"
                "PATH, path longer than %d",
                static_cast<int>(sizeof(cur->szCurrentPath) - 1));
        return cmInitParaError;
      }
      // n is at most the size minus one here, so n + 1 bytes fit and include the terminator. With
      // an 8-byte buffer, 7 characters would be taken and 8 refused.
      std::memcpy(cur->szCurrentPath, text, n + 1);
      return cmResultSuccess;
    }
    case ENCODER_OPTION_DUMP_FILE: {
      const auto& d = *static_cast<SDumpLayer*>(option);
      // Only four layers have a name to hold.
      if (d.iLayer < 0 || d.iLayer >= kMaxSpatialLayerNum || !d.pFileName) {
        WelsLog(log, WELS_LOG_ERROR,
                "CWelsH264SVCEncoder::SetOption():ENCODER_OPTION_DUMP_FILE, "
                "iLayer = %d(rang0-3)",
                d.iLayer);
        return cmInitParaError;
      }
      char* name = cur->sLayerStates[d.iLayer].szReconFileName;
      // A long file name is cut at 255 characters and accepted, whereas a long path is refused.
      // The terminator then lands at index 255 at the latest, so the destination must hold at
      // least 256 bytes.
      const size_t n = strnlen(d.pFileName, 255);
      std::memcpy(name, d.pFileName, n);
      name[n] = '\0';
      return cmResultSuccess;
    }
    case ENCODER_OPTION_CALC_PSNR:
      cur->bCalcPSNR = OptFlagAt(option);
      WelsLog(log, WELS_LOG_DEBUG,
              "CWelsH264SVCEncoder::SetOption():ENCODER_OPTION_CALC_PSNR,"
              "bCalcPSNR = %d",
              cur->bCalcPSNR);
      return cmResultSuccess;
    // A write to this id changes nothing. It is answered with success, so the warning is the one
    // trace of the mistake.
    case ENCODER_OPTION_GET_STATISTICS:
      WelsLog(log, WELS_LOG_WARNING,
              "CWelsH264SVCEncoder::SetOption():ENCODER_OPTION_GET_"
              "STATISTICS: this option is get-only!");
      return cmResultSuccess;
    case ENCODER_OPTION_STATISTICS_LOG_INTERVAL:
      // Lives in the context, where GetOptionById reads it back, and not in the parameter record.
      m_pEncContext->iStatisticsLogInterval = *static_cast<int32_t*>(option);
      WelsLog(log, WELS_LOG_INFO,
              "CWelsH264SVCEncoder::SetOption():ENCODER_OPTION_STATISTICS_"
              "LOG_INTERVAL,iStatisticsLogInterval = %d",
              m_pEncContext->iStatisticsLogInterval);
      return cmResultSuccess;
    case ENCODER_OPTION_IS_LOSSLESS_LINK:
      cur->bIsLosslessLink = OptFlagAt(option);
      WelsLog(log, WELS_LOG_INFO,
              "CWelsH264SVCEncoder::SetOption():ENCODER_OPTION_IS_LOSSLESS_"
              "LINK,bIsLosslessLink = %d",
              cur->bIsLosslessLink);
      return cmResultSuccess;
    case ENCODER_OPTION_BITS_VARY_PERCENTAGE: {
      // Copied before the call, so the log shows the value requested rather than the value kept.
      // The line is written whatever the call returns, and rc alone tells the caller how it went.
      const int32_t asked = *static_cast<int32_t*>(option);
      const int rc = SetRuntimeOption(id, option);
      WelsLog(log, WELS_LOG_INFO,
              "CWelsH264SVCEncoder::SetOption():ENCODER_OPTION_BITS_VARY_"
              "PERCENTAGE,iBitsVaryPercentage = %d",
              asked);
      return rc;
    }
    case ENCODER_OPTION_PRESET: {
      const int32_t preset = *static_cast<int32_t*>(option);
      // Naming the current preset ends here, which avoids running AdjustParams when nothing would
      // change.
      if (preset == cur->iPreset)
        return cmResultSuccess;
      SWelsSvcCodingParam copy = *cur;
      // A preset can touch several fields, so it is applied to a copy and reaches the encoder
      // through AdjustParams as one change.
      ApplyEncoderPreset(&copy, preset);
      return AdjustParams(&copy) == cmResultSuccess ? cmResultSuccess
                                                    : cmInitParaError;
    }
    case ENCODER_OPTION_RESOLUTION_CHANGE: {
      const auto& r = *static_cast<SResolution*>(option);
      // Even sizes, as the preprocessor's pictures have: an odd one would
      // put the cropping offsets half a sample off.
      const int32_t w = r.iWidth & ~1;
      const int32_t h = r.iHeight & ~1;
      // Compares the rounded size, so a request for 641x481 on a 640x480 input counts as no change
      // and succeeds with a warning. This comes before the range test below.
      if (w == cur->sInputRect.iWidth && h == cur->sInputRect.iHeight) {
        WelsLog(log, WELS_LOG_WARNING,
                "CWelsH264SVCEncoder::SetOption():ENCODER_OPTION_RESOLUTION_"
                "CHANGE, resolution has no change, invalid setting!");
        return cmResultSuccess;
      }
      // The minimum is tested on the sizes as given, which also stops negative ones. The product
      // is formed in 64 bits because two large 32-bit sizes would overflow. 4096x2304 gives
      // exactly 9437184 and passes; 4096x2306 gives 9445376 and is refused.
      if (r.iWidth < 16 || r.iHeight < 16 ||
          int64_t{w} * int64_t{h} > kOptMaxResizeSamples) {
        WelsLog(log, WELS_LOG_ERROR,
                "CWelsH264SVCEncoder::SetOption():ENCODER_OPTION_RESOLUTION_"
                "CHANGE, invalid size %dx%d",
                r.iWidth, r.iHeight);
        return cmInitParaError;
      }
      // Before the first frame there is nothing to keep: the record is
      // the way to set a size.
      bool framed = false;
      // One layer with a counted input frame is enough; the layers need not all have been fed.
      for (const SEncoderStatistics& st : m_pEncContext->sEncoderStatistics)
        framed = framed || st.uiInputFrameCount > 0;
      // An in-place change needs the feature switched on, a preprocessor to resize and at least
      // one frame already taken in. When one is missing, the caller is pointed to the full
      // parameter record instead.
      if (!cur->bEnableRCC || !m_pEncContext->pVpp || !framed) {
        WelsLog(log, WELS_LOG_WARNING,
                "CWelsH264SVCEncoder::SetOption():ENCODER_OPTION_RESOLUTION_"
                "CHANGE, encoder not initialized or !bEnableRCC, need to use "
                "ENCODER_OPTION_SVC_ENCODE_PARAM_EXT setOption!");
        return cmInitParaError;
      }
      // Checked before anything is resized, so that a refusal leaves the
      // preprocessor and the encoder at one size.
      if (cur->eSpsPpsIdStrategy == CONSTANT_ID ||
          IsListingStrategy(cur->eSpsPpsIdStrategy) || cur->bSimulcastAVC) {
        WelsLog(log, WELS_LOG_WARNING,
                "CWelsH264SVCEncoder::SetOption():ENCODER_OPTION_RESOLUTION_"
                "CHANGE, eSpsPpsIdStrategy=SPS_LISTING or CONSTANT_ID, or "
                "bSimulcastAVC, need to use ENCODER_OPTION_SVC_ENCODE_PARAM_"
                "EXT setOption!");
        return cmInitParaError;
      }
      // Reached after all the refusals above, with the rounded sizes, and its result goes back to
      // the caller as it is.
      return ResizeInPlace(w, h);
    }
    // Tells the caller that the id has no case here, which is a different answer from a refused
    // value.
    default:
      return kOptionNotRuntime;
  }
}

// Reads from the record and context and writes into the caller's storage, leaving the encoder's
// settings as they are. The id alone decides the type written, so the storage must be of that type
// and large enough. An id without a case is an error here, whereas SetOptionById answers
// kOptionNotRuntime.
int CWelsH264SVCEncoder::GetOptionById(int id, void* option) {
  using namespace encoder_options;
  const SLogContext* log = m_pTrace->LogContext();
  const SWelsSvcCodingParam* cur = m_pEncContext->pSvcParam;
  switch (id) {
    case ENCODER_OPTION_DATAFORMAT:
      *static_cast<int32_t*>(option) = m_iCspInternal;
      WelsLog(log, WELS_LOG_INFO,
              "CWelsH264SVCEncoder::GetOption():ENCODER_OPTION_DATAFORMAT, "
              "m_iCspInternal= 0x%x",
              m_iCspInternal);
      return cmResultSuccess;
    case ENCODER_OPTION_IDR_INTERVAL:
      *static_cast<int32_t*>(option) = static_cast<int32_t>(cur->uiIntraPeriod);
      WelsLog(log, WELS_LOG_INFO,
              "CWelsH264SVCEncoder::GetOption():ENCODER_OPTION_IDR_INTERVAL, "
              "uiIntraPeriod= %d",
              cur->uiIntraPeriod);
      return cmResultSuccess;
    case ENCODER_OPTION_SVC_ENCODE_PARAM_BASE: {
      auto& b = *static_cast<SEncParamBase*>(option);
      b.iUsageType = cur->iUsageType;
      // Odd sizes are coded one pixel short: report what is coded.
      b.iPicWidth = cur->iPicWidth & ~1;
      b.iPicHeight = cur->iPicHeight & ~1;
      b.iTargetBitrate = cur->iTargetBitrate;
      b.iRCMode = cur->iRCMode;
      b.fMaxFrameRate = cur->fMaxFrameRate;
      WelsLog(log, WELS_LOG_INFO,
              "CWelsH264SVCEncoder::GetOption():ENCODER_OPTION_SVC_ENCODE_"
              "PARAM_BASE");
      return cmResultSuccess;
    }
    case ENCODER_OPTION_SVC_ENCODE_PARAM_EXT: {
      // The sizes coded, not those asked for nor the padded ones.
      auto& e = *static_cast<SEncParamExt*>(option);
      // Copies just the public part of the wider internal record. It must come first, because the
      // lines below replace the sizes it brings in; in the other order they would be lost.
      e = *cur;
      e.iPicWidth = cur->iPicWidth & ~1;
      e.iPicHeight = cur->iPicHeight & ~1;
      // The clamp keeps the walk inside the layer arrays whatever the count says. Layers past the
      // count keep the sizes that came with the copy above.
      for (int32_t i = 0;
           i < std::clamp(cur->iSpatialLayerNum, 0,
                          static_cast<int32_t>(kMaxSpatialLayerNum));
           ++i) {
        // Uses the actual size held in the layer state, with the lowest bit cleared: 719 is
        // reported as 718, and 720 stays 720.
        e.sSpatialLayers[i].iVideoWidth =
            cur->sLayerStates[i].iActualWidth & ~1;
        e.sSpatialLayers[i].iVideoHeight =
            cur->sLayerStates[i].iActualHeight & ~1;
      }
      WelsLog(log, WELS_LOG_INFO,
              "CWelsH264SVCEncoder::GetOption():ENCODER_OPTION_SVC_ENCODE_"
              "PARAM_EXT");
      return cmResultSuccess;
    }
    case ENCODER_OPTION_FRAME_RATE:
      *static_cast<float*>(option) = cur->fMaxFrameRate;
      WelsLog(log, WELS_LOG_INFO,
              "CWelsH264SVCEncoder::GetOption():ENCODER_OPTION_FRAME_RATE, "
              "fMaxFrameRate = %.6ff",
              static_cast<double>(cur->fMaxFrameRate));
      return cmResultSuccess;
    case ENCODER_OPTION_BITRATE:
    case ENCODER_OPTION_MAX_BITRATE: {
      // The record works both ways: the caller fills in iLayer, and iBitrate is the answer. A
      // refused layer leaves the record untouched.
      auto& b = *static_cast<SBitrateInfo*>(option);
      if (b.iLayer < 0 || b.iLayer > kMaxSpatialLayerNum)
        return cmInitParaError;
      // The value one past the last layer asks for the encoder's total, which comes from its own
      // field. It must not be used as an index, so both reads below test this first.
      const bool all = b.iLayer == kMaxSpatialLayerNum;
      if (id == ENCODER_OPTION_BITRATE) {
        b.iBitrate = all ? cur->iTargetBitrate
                         : cur->sSpatialLayers[b.iLayer].iSpatialBitrate;
        WelsLog(log, WELS_LOG_INFO,
                "CWelsH264SVCEncoder::GetOption():ENCODER_OPTION_BITRATE, "
                "layerId =%d,iBitrate = %d",
                b.iLayer, b.iBitrate);
      } else {
        b.iBitrate = all ? cur->iMaxBitrate
                         : cur->sSpatialLayers[b.iLayer].iMaxSpatialBitrate;
        WelsLog(log, WELS_LOG_INFO,
                "CWelsH264SVCEncoder::GetOption():ENCODER_OPTION_MAX_BITRATE,"
                ", layerId =%d,iBitrate = %d",
                b.iLayer, b.iBitrate);
      }
      return cmResultSuccess;
    }
    case ENCODER_OPTION_INTER_SPATIAL_PRED:
      WelsLog(log, WELS_LOG_INFO,
              "ENCODER_OPTION_INTER_SPATIAL_PRED, this feature not supported "
              "at present.");
      return cmResultSuccess;
    case ENCODER_OPTION_COMPLEXITY:
      *static_cast<int32_t*>(option) = cur->iComplexityMode;
      return cmResultSuccess;
    case ENCODER_OPTION_GET_STATISTICS: {
      // Reports the highest layer in use: three layers give index 2. The clamp in OptLayers keeps
      // the index at 0 when the count is 0.
      const SEncoderStatistics& s =
          m_pEncContext->sEncoderStatistics[OptLayers(cur) - 1];
      auto& o = *static_cast<SEncoderStatistics*>(option);
      // The bookkeeping fields (time stamp, byte and frame counts of the
      // statistics window) stay the caller's.
      o.uiWidth = s.uiWidth;
      o.uiHeight = s.uiHeight;
      o.fAverageFrameSpeedInMs = s.fAverageFrameSpeedInMs;
      o.fAverageFrameRate = s.fAverageFrameRate;
      o.fLatestFrameRate = s.fLatestFrameRate;
      o.uiBitRate = s.uiBitRate;
      o.uiAverageFrameQP = s.uiAverageFrameQP;
      o.uiInputFrameCount = s.uiInputFrameCount;
      o.uiSkippedFrameCount = s.uiSkippedFrameCount;
      o.uiResolutionChangeTimes = s.uiResolutionChangeTimes;
      o.uiIDRReqNum = s.uiIDRReqNum;
      o.uiIDRSentNum = s.uiIDRSentNum;
      o.uiLTRSentNum = s.uiLTRSentNum;
      // An array member cannot be assigned as a whole, so its two elements are copied one at a
      // time.
      o.iRcStatistics[0] = s.iRcStatistics[0];
      o.iRcStatistics[1] = s.iRcStatistics[1];
      return cmResultSuccess;
    }
    case ENCODER_OPTION_STATISTICS_LOG_INTERVAL:
      *static_cast<int32_t*>(option) = m_pEncContext->iStatisticsLogInterval;
      return cmResultSuccess;
    // No log line is written and the caller's storage stays as it was.
    default:
      return cmInitParaError;
  }
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc
