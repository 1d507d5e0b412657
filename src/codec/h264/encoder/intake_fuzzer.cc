// Random source descriptors (sizes, strides, offsets, formats) through the
// encoder's intake: planes are exactly as large as the descriptor says, so
// any read past them is caught; the answer is a layer count or -1.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codec/h264/encoder/encoder_context.h"
#include "codec/h264/encoder/preprocess.h"
#include "codec/h264/encoder/testing/fuzz_input.h"
#include "codec/h264/encoder/wels_encoder_ext.h"

using namespace WelsEnc;

namespace {

// Planes beyond this are not allocated (the input is skipped).
constexpr int64_t kMaxPlaneBytes = 8 << 20;

}  // namespace

// Each input sets up a fresh encoder with one or two spatial layers, then hands it one to three
// pictures whose size, strides and format are drawn independently of that setup. The pictures go
// straight to BuildSpatialPicList, without a call to EncodeFrame. All values come from one
// FuzzInput in program order, so moving a draw changes what a stored input means.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  h264_testing::FuzzInput in(data, size);
  CWelsH264SVCEncoder encoder;
  int quiet = WELS_LOG_QUIET;
  encoder.SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
  SEncParamExt p;
  FillDefaultParams(&p);
  p.iPicWidth = in.Range(16, 400);
  p.iPicHeight = in.Range(16, 300);
  p.iRCMode = RC_OFF_MODE;
  p.fMaxFrameRate = 30;
  p.iTargetBitrate = 300000;
  p.iSpatialLayerNum = in.Range(1, 2);
  for (int i = 0; i < p.iSpatialLayerNum; ++i) {
    SSpatialLayerConfig& l = p.sSpatialLayers[i];
    // The last layer keeps the full size and the one below it is halved: 400 wide gives 200, then
    // 400.
    const int shift = p.iSpatialLayerNum - 1 - i;
    l.iVideoWidth = p.iPicWidth >> shift;
    l.iVideoHeight = p.iPicHeight >> shift;
    l.fFrameRate = 30;
    l.iSpatialBitrate = 100000;
  }
  if (encoder.InitializeExt(&p) != 0)
    return 0;
  EncoderContext* ctx = encoder.Context();
  const int frames = in.Range(1, 3);
  for (int f = 0; f < frames; ++f) {
    SSourcePicture src = {};
    src.iColorFormat = in.Bool() ? videoFormatI420 : in.Small(0, 30);
    src.iPicWidth = in.Small(-4, 800);
    src.iPicHeight = in.Small(-4, 600);
    for (int k = 0; k < 3; ++k)
      src.iStride[k] = in.Small(-8, 900);
    // Taken for 32 of 256 byte values. The offsets live in the context, and this loop does not
    // reset them for later frames.
    if (in.U8() < 32) {
      ctx->pSvcParam->sInputRect.iLeft = in.Small(-4, 40);
      ctx->pSvcParam->sInputRect.iTop = in.Small(-4, 40);
    }
    const int64_t rows = src.iPicHeight > 0 ? src.iPicHeight : 0;
    std::vector<uint8_t> planes[3];
    bool skip = false;
    for (int k = 0; k < 3; ++k) {
      const int64_t stride = src.iStride[k] > 0 ? src.iStride[k] : 0;
      // Negative strides and heights count as zero here, though the descriptor keeps them. Chroma
      // rows round down: height 5 gives 2.
      const int64_t bytes = stride * (k == 0 ? rows : rows / 2);
      if (bytes > kMaxPlaneBytes) {
        skip = true;
        break;
      }
      planes[k].assign(static_cast<size_t>(bytes), static_cast<uint8_t>(f));
      src.pData[k] = bytes > 0 ? planes[k].data() : nullptr;
    }
    // The break above leaves only the plane loop, so the frame is dropped here.
    if (skip)
      continue;
    const int32_t n = ctx->pVpp->BuildSpatialPicList(ctx, &src);
    if (n < -1 || n > p.iSpatialLayerNum)
      std::abort();
  }
  return 0;
}
