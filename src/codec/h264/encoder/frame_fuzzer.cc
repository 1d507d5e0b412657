// Random small pictures through EncodeFrame with random QP, slicing and
// deblocking settings, and random moving sequences coded as IDR then P
// with random GOP, reference count, complexity and analyses, on one
// spatial layer, two or three (scalable or simulcast): never a crash, and every
// output frame reads back as parameter sets and slices whose headers say
// what was configured (the lowest layer's read in full).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codec/h264/encoder/encoder_context.h"
#include "codec/h264/encoder/parameter_sets.h"
#include "codec/h264/encoder/testing/fuzz_input.h"
#include "codec/h264/encoder/wels_encoder_ext.h"

using namespace WelsEnc;

namespace {

// Exp-Golomb reader over one RBSP.
class Bits {
 public:
  explicit Bits(std::vector<uint8_t> rbsp) : b_(std::move(rbsp)) {}
  uint32_t U(int n) {
    uint32_t v = 0;
    while (n-- > 0) {
      if (pos_ >= b_.size() * 8)
        std::abort();  // header runs past the NAL unit
      v = (v << 1) | ((b_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1);
      ++pos_;
    }
    return v;
  }
  uint32_t Ue() {
    int zeros = 0;
    while (U(1) == 0)
      if (++zeros > 31)
        std::abort();
    return (1u << zeros) - 1 + U(zeros);
  }
  int32_t Se() {
    const uint32_t k = Ue();
    return k & 1 ? static_cast<int32_t>((k + 1) / 2)
                 : -static_cast<int32_t>(k / 2);
  }

 private:
  std::vector<uint8_t> b_;
  size_t pos_ = 0;
};

// NAL payloads of an Annex B stream, emulation prevention removed. A start
// code inside a payload would split it, so every three-byte pattern of
// 00 00 0x with x <= 3 that is not a start code aborts.
std::vector<std::vector<uint8_t>> SplitNals(const uint8_t* s, size_t n) {
  std::vector<std::vector<uint8_t>> nals;
  size_t i = 0;
  while (i + 4 <= n) {
    if (!(s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1))
      std::abort();  // every unit starts with a four-byte start code
    i += 4;
    std::vector<uint8_t> rbsp;
    int zeros = 0;
    while (i < n && !(i + 4 <= n && s[i] == 0 && s[i + 1] == 0 &&
                      s[i + 2] == 0 && s[i + 3] == 1)) {
      if (zeros >= 2 && s[i] <= 3) {
        if (s[i] != 3)
          std::abort();
        zeros = 0;
        ++i;
        continue;
      }
      zeros = s[i] == 0 ? zeros + 1 : 0;
      rbsp.push_back(s[i++]);
    }
    nals.push_back(std::move(rbsp));
  }
  if (i != n)
    std::abort();
  return nals;
}

}  // namespace

namespace {

// A picture sequence: a random texture moved by a global vector per frame
// (quarter steps come from the encoder's search, whole ones from here)
// with a block of its own motion pasted on top.
struct Sequence {
  int w, h, tex_w, tex_h;
  std::vector<uint8_t> tex;
  int gx, gy, bx, by;  // per-frame global and block motion
  void Frame(int t, std::vector<uint8_t> planes[3]) const {
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    planes[0].resize(static_cast<size_t>(w) * h);
    planes[1].resize(static_cast<size_t>(cw) * ch);
    planes[2].resize(planes[1].size());
    const auto at = [&](int x, int y) {
      x = ((x % tex_w) + tex_w) % tex_w;
      y = ((y % tex_h) + tex_h) % tex_h;
      return tex[static_cast<size_t>(y) * tex_w + x];
    };
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const bool in_block =
            x >= w / 4 && x < w / 4 + 12 && y >= h / 4 && y < h / 4 + 12;
        planes[0][static_cast<size_t>(y) * w + x] =
            in_block ? at(x + bx * t + 7, y + by * t + 5)
                     : at(x + gx * t, y + gy * t);
      }
    }
    for (int y = 0; y < ch; ++y) {
      for (int x = 0; x < cw; ++x) {
        planes[1][static_cast<size_t>(y) * cw + x] =
            at(2 * x + gx * t + 3, 2 * y + gy * t);
        planes[2][static_cast<size_t>(y) * cw + x] =
            at(2 * x + gx * t, 2 * y + gy * t + 3);
      }
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  h264_testing::FuzzInput in(data, size);
  CWelsH264SVCEncoder encoder;
  int quiet = WELS_LOG_QUIET;
  encoder.SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
  SEncParamExt p;
  FillDefaultParams(&p);
  const bool inter = in.Bool();
  p.iPicWidth = in.Range(16, inter ? 96 : 80);
  p.iPicHeight = in.Range(16, inter ? 96 : 80);
  p.iRCMode = RC_OFF_MODE;
  p.fMaxFrameRate = 30;
  p.iTargetBitrate = 300000;
  p.uiIntraPeriod = 1;
  p.iMultipleThreadIdc = 1;
  p.iLoopFilterDisableIdc = in.Range(0, 2);
  p.iLoopFilterAlphaC0Offset = in.Range(-6, 6);
  p.iLoopFilterBetaOffset = in.Range(-6, 6);
  if (inter) {
    p.iTemporalLayerNum = in.Range(1, 4);  // GOP 1, 2, 4 or 8
    const int gop = 1 << (p.iTemporalLayerNum - 1);
    p.uiIntraPeriod =
        static_cast<uint32_t>(in.Bool() ? 0 : gop * in.Range(1, 4));
    p.iNumRefFrame = in.Range(1, 4);
    p.iComplexityMode = in.Range(0, 2);
    p.bEnableBackgroundDetection = in.Bool();
    p.bEnableSceneChangeDetect = in.Bool();
    // Search patterns, the fast path, splits below 8x8 and the presets.
    p.iMeMethod = in.Bool() ? 8 : 1;
    p.bMdFastPath = in.Bool();
    p.bSubMbPartitions = in.Bool();
    p.bEnable8x8Transform = in.Bool();
    p.iPreset = in.Range(-1, 2);
  }
  SSpatialLayerConfig& l = p.sSpatialLayers[0];
  l.iVideoWidth = p.iPicWidth;
  l.iVideoHeight = p.iPicHeight;
  l.fFrameRate = 30;
  l.iSpatialBitrate = 300000;
  l.iDLayerQp = in.Range(0, 51);
  l.sSliceArgument.uiSliceMode = in.Range(0, 3);
  l.sSliceArgument.uiSliceNum = in.Range(1, 8);
  for (int i = 0; i < 8; ++i)
    l.sSliceArgument.uiSliceMbNum[i] = in.Range(1, 12);
  l.sSliceArgument.uiSliceSizeConstraint = in.Range(300, 3000);
  // CABAC (when the profile allows it) and slices on up to four threads.
  p.iEntropyCodingModeFlag = in.Bool();
  p.iMultipleThreadIdc = in.Range(1, 4);
  // Spatial layers below the picture, each half the one above: 1 and 3
  // scalable, 2 and 4 simulcast; 1 and 2 add one layer, 3 and 4 two.
  const int layer_mode = inter ? in.Range(0, 4) : 0;
  if (layer_mode != 0) {
    const int layers = layer_mode <= 2 ? 2 : 3;
    p.iSpatialLayerNum = layers;
    p.bSimulcastAVC = layer_mode % 2 == 0;
    for (int i = layers - 1; i >= 0; --i) {
      SSpatialLayerConfig& d = p.sSpatialLayers[i];
      d = l;  // the top layer's settings, at its own size
      const int shift = layers - 1 - i;
      d.iVideoWidth = std::max(16, p.iPicWidth >> shift);
      d.iVideoHeight = std::max(16, p.iPicHeight >> shift);
      if (i > 0 && !p.bSimulcastAVC)
        d.uiProfileIdc = p.iEntropyCodingModeFlag ? PRO_SCALABLE_HIGH
                                                  : PRO_SCALABLE_BASELINE;
    }
  }
  if (encoder.InitializeExt(&p) != 0)
    return 0;
  const bool cabac = encoder.Context()->pPPSArray[0].bEntropyCodingMode != 0;
  const int idc = encoder.Context()->ppDqLayerList[0]->iLoopFilterDisableIdc;
  const int frames = inter ? in.Range(2, 10) : in.Range(1, 2);
  const int w = p.iPicWidth, h = p.iPicHeight;
  Sequence seq{w, h, w + 16, h + 16, {}, 0, 0, 0, 0};
  if (inter) {
    seq.gx = in.Range(-8, 8);
    seq.gy = in.Range(-8, 8);
    seq.bx = in.Range(-8, 8);
    seq.by = in.Range(-8, 8);
    // A smooth texture from a few random samples, so motion can be found.
    seq.tex.resize(static_cast<size_t>(seq.tex_w) * seq.tex_h);
    uint8_t seed[16];
    for (auto& v : seed)
      v = in.U8();
    for (int y = 0; y < seq.tex_h; ++y)
      for (int x = 0; x < seq.tex_w; ++x)
        seq.tex[static_cast<size_t>(y) * seq.tex_w + x] = static_cast<uint8_t>(
            (seed[(x / 8 + y / 8 * 3) & 15] + seed[(x + y) & 15] / 4 + x * 2) &
            255);
  }
  uint32_t last_frame_num = 0;
  for (int f = 0; f < frames; ++f) {
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    std::vector<uint8_t> planes[3];
    if (inter) {
      seq.Frame(f, planes);
    } else {
      planes[0].resize(static_cast<size_t>(w) * h);
      planes[1].resize(static_cast<size_t>(cw) * ch);
      planes[2].resize(static_cast<size_t>(cw) * ch);
      for (auto& plane : planes)
        for (auto& v : plane)
          v = in.U8();
    }
    SSourcePicture src = {};
    src.iColorFormat = videoFormatI420;
    src.iPicWidth = w;
    src.iPicHeight = h;
    src.iStride[0] = w;
    src.iStride[1] = src.iStride[2] = cw;
    for (int k = 0; k < 3; ++k)
      src.pData[k] = planes[k].data();
    SFrameBSInfo info = {};
    if (encoder.EncodeFrame(&src, &info) != 0)
      std::abort();  // every frame codes: IDR or P
    int next_first_mb = 0;
    const bool scalable = layer_mode % 2 == 1;
    for (int k = 0; k < info.iLayerNum; ++k) {
      const SLayerBSInfo& layer = info.sLayerInfo[k];
      if (layer.uiSpatialId >= p.iSpatialLayerNum)
        std::abort();
      const uint8_t* at = layer.pBsBuf;
      for (int n = 0; n < layer.iNalCount; ++n) {
        const auto nals = SplitNals(at, layer.pNalLengthInByte[n]);
        at += layer.pNalLengthInByte[n];
        if (nals.size() != 1 || nals[0].empty())
          std::abort();
        const int type = nals[0][0] & 0x1f;
        const int nri = nals[0][0] >> 5;
        // A scalable stream's upper layer is type 20 throughout, its base
        // slices each behind a prefix.
        const bool upper = scalable && layer.uiSpatialId > 0;
        const bool slice = upper ? type == 20 : type == 5 || type == 1;
        const bool prefix = scalable && layer.uiSpatialId == 0 && type == 14;
        if (layer.uiLayerType == 0
                ? (type != 7 && type != 8 && !(scalable && type == 15))
                : !slice && !prefix)
          std::abort();
        // Only the lowest layer's headers are read: the others number
        // their pictures on their own.
        if (!slice || layer.uiSpatialId != 0)
          continue;
        if ((type == 5) != (layer.eFrameType == videoFrameTypeIDR))
          std::abort();
        Bits b(std::vector<uint8_t>(nals[0].begin() + 1, nals[0].end()));
        const int first_mb = static_cast<int>(b.Ue());
        if (first_mb < next_first_mb || b.Ue() != (type == 5 ? 7u : 5u))
          std::abort();
        next_first_mb = first_mb + 1;
        b.Ue();  // pps id
        const uint32_t frame_num = b.U(15);
        if (type == 5) {
          if (frame_num != 0)
            std::abort();
          b.Ue();            // idr_pic_id
          if (b.U(16) != 0)  // picture order count
            std::abort();
          b.U(2);  // reference marking
        } else {
          b.U(16);  // picture order count
          // A list of one, or of up to the count asked (named by the
          // override); its first entry moved to the front by one command
          // that points at an earlier frame number.
          if (b.U(1) != 0) {
            const uint32_t refs = b.Ue() + 1;
            if (refs < 2 || refs > static_cast<uint32_t>(p.iNumRefFrame))
              std::abort();
          }
          if (b.U(1) != 1 || b.Ue() != 0)
            std::abort();
          const uint32_t diff = b.Ue() + 1;
          if (b.Ue() != 3 || diff > 32767 ||
              ((frame_num - diff) & 0x7fff) == frame_num)
            std::abort();
          if (nri != 0 && b.U(1) != 0)
            std::abort();  // the sliding window, no marking commands
          if (frame_num != ((last_frame_num + 1) & 0x7fff) &&
              frame_num != last_frame_num)
            std::abort();
        }
        if (first_mb == 0)
          last_frame_num = frame_num;
        if (cabac && type == 1)
          b.Ue();  // cabac_init_idc
        const int qp = 26 + b.Se();
        if (qp < 0 || qp > 51)
          std::abort();
        if (static_cast<int>(b.Ue()) != idc)
          std::abort();
      }
    }
  }
  return 0;
}
