// Option sequences on an initialised encoder: any id (some outside 0..41),
// its argument built from the input's bytes in a buffer as large as the
// option's record (or larger), interleaved with frames. Never a crash or a
// sanitizer report; a failed re-initialisation ends the run.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/h264/encoder/encoder_context.h"
#include "codec/h264/encoder/testing/fuzz_input.h"
#include "codec/h264/encoder/wels_encoder_ext.h"

using namespace WelsEnc;

namespace {

// The record each option reads, so that the argument buffer holds at least
// that much (the interface's contract).
size_t OptFuzzRecordSize(int id) {
  switch (id) {
    case ENCODER_OPTION_SVC_ENCODE_PARAM_BASE:
      return sizeof(SEncParamBase);
    case ENCODER_OPTION_SVC_ENCODE_PARAM_EXT:
      return sizeof(SEncParamExt);
    case ENCODER_OPTION_BITRATE:
    case ENCODER_OPTION_MAX_BITRATE:
      return sizeof(SBitrateInfo);
    case ENCODER_OPTION_MINMAX_QP:
      return sizeof(SQpRange);
    case ENCODER_OPTION_PROFILE:
      return sizeof(SProfileInfo);
    case ENCODER_OPTION_LEVEL:
      return sizeof(SLevelInfo);
    case ENCODER_OPTION_DELIVERY_STATUS:
      return sizeof(SDeliveryStatus);
    case ENCODER_LTR_RECOVERY_REQUEST:
      return sizeof(SLTRRecoverRequest);
    case ENCODER_LTR_MARKING_FEEDBACK:
      return sizeof(SLTRMarkingFeedback);
    case ENCODER_OPTION_LTR:
      return sizeof(SLTRConfig);
    case ENCODER_OPTION_RC_FAST_CONVERGE:
      return sizeof(SRcFastConverge);
    case ENCODER_OPTION_GET_STATISTICS:
      return sizeof(SEncoderStatistics);
    case ENCODER_OPTION_RESOLUTION_CHANGE:
      return sizeof(SResolution);
    case ENCODER_OPTION_DUMP_FILE:
      return sizeof(SDumpLayer);
    default:
      return 8;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  h264_testing::FuzzInput in(data, size);
  CWelsH264SVCEncoder encoder;
  int quiet = getenv("OPT_FUZZ_LOG") ? WELS_LOG_DEBUG : WELS_LOG_QUIET;
  encoder.SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
  SEncParamExt p;
  FillDefaultParams(&p);
  p.iPicWidth = 16 * in.Range(1, 4);
  p.iPicHeight = 16 * in.Range(1, 3);
  p.iRCMode = in.Range(-1, 1);
  p.fMaxFrameRate = 15;
  p.iTargetBitrate = 200000;
  p.iMultipleThreadIdc = 1;
  p.bEnableRCC = in.Bool();
  p.bEnableLongTermReference = in.Bool();
  SSpatialLayerConfig& l = p.sSpatialLayers[0];
  l.iVideoWidth = p.iPicWidth;
  l.iVideoHeight = p.iPicHeight;
  l.fFrameRate = 15;
  l.iSpatialBitrate = 200000;
  if (encoder.InitializeExt(&p) != 0)
    return 0;
  std::vector<uint8_t> yuv(static_cast<size_t>(p.iPicWidth) * p.iPicHeight * 3 /
                           2);
  std::vector<uint8_t> arg;
  int64_t ts = 0;
  for (int step = 0; step < 24 && in.remaining() > 0; ++step) {
    if (!encoder.Context())
      return 0;
    if (in.Range(0, 3) != 0) {
      const int id = in.Range(0, 44);
      // Texts get a terminator inside the buffer; pointers in records are
      // replaced by one to a short text.
      const size_t n = OptFuzzRecordSize(id) + in.Range(0, 8);
      arg.assign(n, 0);
      for (size_t i = 0; i < n && in.remaining() > 0; ++i)
        arg[i] = in.U8();
      static char kName[] = "/tmp/opt-fuzz.yuv";
      if (id == ENCODER_OPTION_CURRENT_PATH) {
        arg.back() = 0;
      } else if (id == ENCODER_OPTION_DUMP_FILE) {
        SDumpLayer d;
        std::memcpy(&d, arg.data(), sizeof d);
        d.pFileName = kName;
        std::memcpy(arg.data(), &d, sizeof d);
      } else if (id == ENCODER_OPTION_TRACE_CALLBACK ||
                 id == ENCODER_OPTION_TRACE_CALLBACK_CONTEXT ||
                 id == ENCODER_OPTION_TRACE_LEVEL) {
        continue;  // the sink and its context are the caller's pointers
      } else if (id == ENCODER_OPTION_SVC_ENCODE_PARAM_EXT ||
                 id == ENCODER_OPTION_SVC_ENCODE_PARAM_BASE) {
        // A random whole record would mostly be refused: start from the
        // running one and change a few fields.
        SEncParamExt ext =
            static_cast<SEncParamExt&>(*encoder.Context()->pSvcParam);
        ext.iPicWidth = 16 * in.Range(1, 4) - in.Range(0, 1);
        ext.iPicHeight = 16 * in.Range(1, 3) - in.Range(0, 1);
        ext.sSpatialLayers[0].iVideoWidth = ext.iPicWidth;
        ext.sSpatialLayers[0].iVideoHeight = ext.iPicHeight;
        ext.iSpatialLayerNum = in.Range(0, 5);
        ext.iTemporalLayerNum = in.Range(1, 4);
        ext.eSpsPpsIdStrategy = in.Range(0, 7);
        std::memcpy(arg.data(), &ext, std::min(arg.size(), sizeof ext));
      } else if (id == ENCODER_OPTION_RESOLUTION_CHANGE && in.Range(0, 3)) {
        // Mostly sizes a run can go on coding at (the in-place resize
        // rebuilds the context); the rest raw, for the checks.
        const SResolution r{in.Range(-2, 80), in.Range(-2, 60)};
        std::memcpy(arg.data(), &r, sizeof r);
      }
      if (in.Bool())
        encoder.SetOption(id, arg.data());
      else
        encoder.GetOption(id, arg.data());
      continue;
    }
    // A frame at the size the encoder was built for, or another.
    const SEncParamExt& cur = *encoder.Context()->pSvcParam;
    const int w = in.Bool() ? p.iPicWidth : cur.iPicWidth;
    const int h = in.Bool() ? p.iPicHeight : cur.iPicHeight;
    const size_t need = static_cast<size_t>(w) * h * 3 / 2;
    if (yuv.size() < need)
      yuv.resize(need);
    for (size_t i = 0; i < yuv.size(); i += 7)
      yuv[i] = static_cast<uint8_t>(in.U8() + i);
    SSourcePicture pic{};
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = w;
    pic.iPicHeight = h;
    pic.iStride[0] = w;
    pic.iStride[1] = pic.iStride[2] = w / 2;
    pic.pData[0] = yuv.data();
    pic.pData[1] = yuv.data() + w * h;
    pic.pData[2] = pic.pData[1] + (w / 2) * (h / 2);
    ts += in.Range(1, 200);
    pic.uiTimeStamp = ts;
    SFrameBSInfo info{};
    encoder.EncodeFrame(&pic, &info);
  }
  return 0;
}
