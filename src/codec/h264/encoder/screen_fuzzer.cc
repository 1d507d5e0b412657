// Screen content through EncodeFrame: text pages scrolled by random
// amounts, slides replaced, rectangles repainted over still regions, under
// random screen-option, block-copy, long-term, lossless-link, entropy,
// slicing and QP settings. Never a crash or a failed frame, the screen
// analysis stays in its bounds, and a second encoder given the same
// pictures writes the same bytes (no decision may read stale or unset
// state).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "codec/h264/encoder/encoder_context.h"
#include "codec/h264/encoder/encoder_frame.h"
#include "codec/h264/encoder/screen_mode.h"
#include "codec/h264/encoder/testing/fuzz_input.h"
#include "codec/h264/encoder/wels_encoder_ext.h"

using namespace WelsEnc;

namespace {

// A page scrolled up puts rows above its top: y may be negative, and its
// row within the text line must still be 0..9 (a negative one made a
// negative shift).
uint8_t ScreenFuzzGlyph(int x, int y, uint32_t seed) {
  const int row = (y % 10 + 10) % 10;
  const int line = (y - row) / 10, col = x / 6;
  if (row >= 7 || x % 6 >= 5)
    return 230;
  uint32_t h = (static_cast<uint32_t>(line) * 7919u + col) * 2654435761u ^ seed;
  h ^= h >> 13;
  return (h >> (row * 5 + x % 6) % 29) & 1 ? 30 : 230;
}

struct ScreenFuzzEncoder {
  CWelsH264SVCEncoder encoder;
  std::string bytes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  h264_testing::FuzzInput in(data, size);
  SEncParamExt p;
  FillDefaultParams(&p);
  p.iUsageType = SCREEN_CONTENT_REAL_TIME;
  p.iPicWidth = in.Range(16, 96);
  p.iPicHeight = in.Range(16, 96);
  p.iRCMode = RC_OFF_MODE;
  p.fMaxFrameRate = 30;
  p.iTargetBitrate = 300000;
  p.uiIntraPeriod = in.Bool() ? 0 : static_cast<uint32_t>(in.Range(2, 8));
  p.bSccOpt = in.Bool();
  p.bEnableIBC = in.Bool();
  p.bEnableLongTermReference = in.Bool();
  p.iLtrMarkPeriod = in.Range(1, 8);
  p.iNumRefFrame = in.Range(1, 4);
  p.iTemporalLayerNum = in.Range(1, 3);
  p.bEnableBackgroundDetection = in.Bool();
  p.bEnableSceneChangeDetect = in.Bool();
  p.iEntropyCodingModeFlag = in.Bool();
  p.iMultipleThreadIdc = in.Range(1, 2);
  // Over a lossless link the reference is chosen among all held.
  p.bIsLosslessLink = in.Bool();
  SSpatialLayerConfig& l = p.sSpatialLayers[0];
  l.iVideoWidth = p.iPicWidth;
  l.iVideoHeight = p.iPicHeight;
  l.fFrameRate = 30;
  l.iSpatialBitrate = 300000;
  l.iDLayerQp = in.Range(0, 51);
  l.sSliceArgument.uiSliceMode = in.Bool() ? SM_FIXEDSLCNUM_SLICE : 0;
  l.sSliceArgument.uiSliceNum = in.Range(1, 4);
  ScreenFuzzEncoder enc[2];
  for (auto& e : enc) {
    int quiet = WELS_LOG_QUIET;
    e.encoder.SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
    SEncParamExt q = p;
    if (e.encoder.InitializeExt(&q) != 0)
      return 0;
  }
  const int w = p.iPicWidth, h = p.iPicHeight;
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  const int frames = in.Range(2, 8);
  uint32_t seed = in.U32();
  int offset = 0;
  std::vector<uint8_t> planes[3];
  planes[0].assign(static_cast<size_t>(w) * h, 0);
  planes[1].assign(static_cast<size_t>(cw) * ch, 128);
  planes[2].assign(planes[1].size(), 128);
  const auto paint = [&] {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        planes[0][static_cast<size_t>(y) * w + x] =
            ScreenFuzzGlyph(x, y + offset, seed);
  };
  paint();
  for (int f = 0; f < frames; ++f) {
    switch (in.Range(0, 3)) {
      case 1:  // a scroll
        offset += in.Range(-24, 24);
        paint();
        break;
      case 2:  // a new slide
        seed = in.U32();
        paint();
        break;
      case 3: {  // a rectangle repainted, luma and chroma
        const int x0 = in.Range(0, w - 1), y0 = in.Range(0, h - 1);
        const int rw = in.Range(1, 24), rh = in.Range(1, 24);
        const uint8_t v = in.U8(), c = in.U8();
        for (int y = y0; y < std::min(h, y0 + rh); ++y)
          for (int x = x0; x < std::min(w, x0 + rw); ++x) {
            planes[0][static_cast<size_t>(y) * w + x] = v;
            planes[1][static_cast<size_t>(y / 2) * cw + x / 2] = c;
          }
        break;
      }
      default:  // still
        break;
    }
    SSourcePicture src = {};
    src.iColorFormat = videoFormatI420;
    src.iPicWidth = w;
    src.iPicHeight = h;
    src.iStride[0] = w;
    src.iStride[1] = src.iStride[2] = cw;
    for (int k = 0; k < 3; ++k)
      src.pData[k] = planes[k].data();
    src.uiTimeStamp = f * 33;
    for (auto& e : enc) {
      SFrameBSInfo info = {};
      if (e.encoder.EncodeFrame(&src, &info) != 0)
        std::abort();  // every frame codes
      for (int k = 0; k < info.iLayerNum; ++k) {
        const SLayerBSInfo& layer = info.sLayerInfo[k];
        int n = 0;
        for (int i = 0; i < layer.iNalCount; ++i)
          n += layer.pNalLengthInByte[i];
        e.bytes.append(reinterpret_cast<const char*>(layer.pBsBuf),
                       static_cast<size_t>(n));
      }
      const ScreenMode* sm = ScreenModeForTesting(e.encoder.Context(), 0);
      if (!sm)
        std::abort();  // screen usage always has its advisor
      const ScreenScroll& s = sm->Scroll();
      if (s.bDetected && (s.iMvX != 0 || s.iMvY == 0 || s.iMvY > 64 ||
                          s.iMvY < -64 || std::abs(s.iMvY) >= h))
        std::abort();
      const ScreenModeCounts c = sm->Counts();
      const int mbs = ((w + 15) / 16) * ((h + 15) / 16);
      if (c.iBackgroundSkips + c.iStaticSkips + c.iStaticVectors +
              c.iMergedParts >
          mbs)
        std::abort();  // one decision a macroblock at most
    }
  }
  if (enc[0].bytes != enc[1].bytes)
    std::abort();
  return 0;
}
