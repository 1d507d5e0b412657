// Rate control under random run-time changes: an encoder in a random mode
// takes a random sequence of bitrate, maximum bitrate, frame rate,
// bits-vary, forced IDR, preset and whole-record changes, interleaved
// with frames whose time stamps repeat, jump, go back or are 0. Never a
// crash or sanitizer report, every frame either codes or is skipped, and
// the output is a well-formed Annex B stream of parameter sets, slices and
// filler.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codec/h264/encoder/encoder_context.h"
#include "codec/h264/encoder/testing/fuzz_input.h"
#include "codec/h264/encoder/wels_encoder_ext.h"

using namespace WelsEnc;

namespace {

// Every unit starts with a four-byte start code, carries no start code
// inside, and is one of the types the encoder writes.
void CheckAnnexB(const uint8_t* s, size_t n) {
  if (n < 5 || s[0] != 0 || s[1] != 0 || s[2] != 0 || s[3] != 1)
    std::abort();
  const int type = s[4] & 0x1f;
  if (type != 1 && type != 5 && type != 7 && type != 8 && type != 12)
    std::abort();
  if ((s[4] & 0x80) != 0)
    std::abort();  // forbidden_zero_bit
  int zeros = 0;
  for (size_t i = 5; i < n; ++i) {
    if (zeros >= 2 && s[i] <= 2)
      std::abort();  // a start code or an unescaped pattern inside
    zeros = s[i] == 0 ? zeros + 1 : 0;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  h264_testing::FuzzInput in(data, size);
  CWelsH264SVCEncoder encoder;
  int quiet = getenv("RC_FUZZ_LOG") ? WELS_LOG_DEBUG : WELS_LOG_QUIET;
  encoder.SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
  SEncParamExt p;
  FillDefaultParams(&p);
  p.iPicWidth = 16 * in.Range(1, 5);
  p.iPicHeight = 16 * in.Range(1, 4);
  p.iRCMode = in.Range(-1, 3);
  p.fMaxFrameRate = static_cast<float>(in.Range(1, 60));
  p.iTargetBitrate = in.Range(1000, 2000000);
  p.iMaxBitrate = in.Bool() ? 0 : p.iTargetBitrate * in.Range(1, 4);
  p.uiIntraPeriod = 0;
  p.iMultipleThreadIdc = 1;
  p.iTemporalLayerNum = in.Range(1, 3);
  p.bEnableFrameSkip = in.Bool();
  p.iPaddingFlag = in.Bool();
  p.bRCFastConverge = in.Bool();
  p.iMinQp = in.Range(0, 30);
  p.iMaxQp = in.Range(p.iMinQp, 51);
  SSpatialLayerConfig& l = p.sSpatialLayers[0];
  l.iVideoWidth = p.iPicWidth;
  l.iVideoHeight = p.iPicHeight;
  l.fFrameRate = p.fMaxFrameRate;
  l.iSpatialBitrate = p.iTargetBitrate;
  l.iMaxSpatialBitrate = p.iMaxBitrate;
  l.iDLayerQp = in.Range(0, 51);
  if (encoder.InitializeExt(&p) != 0)
    return 0;
  const int w = p.iPicWidth, h = p.iPicHeight;
  std::vector<uint8_t> yuv(static_cast<size_t>(w) * h * 3 / 2);
  int64_t ts = 0;
  for (int step = 0; step < 24 && in.remaining() > 0; ++step) {
    switch (in.Range(0, 10)) {
      case 0: {
        SBitrateInfo b{in.Bool() ? 4 : in.Range(0, 4), in.Small(1, 3000000)};
        encoder.SetOption(ENCODER_OPTION_BITRATE, &b);
        break;
      }
      case 1: {
        SBitrateInfo b{in.Bool() ? 4 : in.Range(0, 4), in.Small(1, 6000000)};
        encoder.SetOption(ENCODER_OPTION_MAX_BITRATE, &b);
        break;
      }
      case 2: {
        float f = in.Bool() ? in.Float() : static_cast<float>(in.Range(0, 90));
        encoder.SetOption(ENCODER_OPTION_FRAME_RATE, &f);
        break;
      }
      case 3: {
        int v = in.Small(0, 100);
        encoder.SetOption(ENCODER_OPTION_BITS_VARY_PERCENTAGE, &v);
        break;
      }
      case 4:
        encoder.ForceIntraFrame(true, in.Range(-1, 4));
        break;
      case 5: {
        int preset = in.Range(-1, 2);
        encoder.SetOption(ENCODER_OPTION_PRESET, &preset);
        break;
      }
      case 6: {
        // A whole record: the running one with a few fields changed.
        if (!encoder.Context())
          return 0;
        SEncParamExt ext =
            static_cast<SEncParamExt&>(*encoder.Context()->pSvcParam);
        ext.iTargetBitrate = in.Small(1, 3000000);
        ext.sSpatialLayers[0].iSpatialBitrate = in.Small(1, 3000000);
        ext.sSpatialLayers[0].iMaxSpatialBitrate = in.Small(0, 6000000);
        ext.fMaxFrameRate = static_cast<float>(in.Range(-5, 90));
        ext.iRCMode = in.Range(-1, 3);
        if (in.Bool())
          ext.iTemporalLayerNum = in.Range(1, 4);
        if (in.Bool())
          ext.sSpatialLayers[0].uiLevelIdc = in.Range(0, 52);
        ext.iMinQp = in.Small(0, 51);
        ext.iMaxQp = in.Small(0, 51);
        encoder.SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &ext);
        break;
      }
      default: {
        if (!encoder.Context())
          return 0;  // a failed re-initialisation leaves no encoder
        // Time stamps: on, repeated, a jump, back, or 0.
        switch (in.Range(0, 5)) {
          case 0:
            break;
          case 1:
            ts += in.Range(1001, 100000);
            break;
          case 2:
            ts -= in.Range(0, 2000);
            break;
          case 3:
            ts = 0;
            break;
          default:
            ts += in.Range(1, 120);
        }
        const uint8_t seed = in.U8();
        for (size_t i = 0; i < yuv.size(); ++i)
          yuv[i] = static_cast<uint8_t>((i * seed + step * 7 + (i >> 5)) & 255);
        SSourcePicture src = {};
        src.iColorFormat = videoFormatI420;
        src.iPicWidth = w;
        src.iPicHeight = h;
        src.iStride[0] = w;
        src.iStride[1] = src.iStride[2] = w / 2;
        src.pData[0] = yuv.data();
        src.pData[1] = yuv.data() + w * h;
        src.pData[2] = src.pData[1] + w * h / 4;
        src.uiTimeStamp = ts;
        SFrameBSInfo info = {};
        if (encoder.EncodeFrame(&src, &info) != 0)
          std::abort();  // every frame codes or is skipped
        if (info.eFrameType == videoFrameTypeSkip && info.iLayerNum != 0)
          std::abort();
        for (int k = 0; k < info.iLayerNum; ++k) {
          const SLayerBSInfo& layer = info.sLayerInfo[k];
          const uint8_t* at = layer.pBsBuf;
          for (int n = 0; n < layer.iNalCount; ++n) {
            CheckAnnexB(at, static_cast<size_t>(layer.pNalLengthInByte[n]));
            at += layer.pNalLengthInByte[n];
          }
        }
      }
    }
  }
  return 0;
}
