// Random small pictures through EncodeFrame with random QP, slicing and
// deblocking settings: never a crash, and every output frame reads back as
// parameter sets and IDR slices whose headers say what was configured.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codec/h264/encoder/encoder_context.h"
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  h264_testing::FuzzInput in(data, size);
  CWelsH264SVCEncoder encoder;
  int quiet = WELS_LOG_QUIET;
  encoder.SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
  SEncParamExt p;
  FillDefaultParams(&p);
  p.iPicWidth = in.Range(16, 80);
  p.iPicHeight = in.Range(16, 80);
  p.iRCMode = RC_OFF_MODE;
  p.fMaxFrameRate = 30;
  p.iTargetBitrate = 300000;
  p.uiIntraPeriod = 1;
  p.iMultipleThreadIdc = 1;
  p.iLoopFilterDisableIdc = in.Range(0, 2);
  p.iLoopFilterAlphaC0Offset = in.Range(-6, 6);
  p.iLoopFilterBetaOffset = in.Range(-6, 6);
  SSpatialLayerConfig& l = p.sSpatialLayers[0];
  l.iVideoWidth = p.iPicWidth;
  l.iVideoHeight = p.iPicHeight;
  l.fFrameRate = 30;
  l.iSpatialBitrate = 300000;
  l.iDLayerQp = in.Range(0, 51);
  l.sSliceArgument.uiSliceMode = in.Range(0, 2);
  l.sSliceArgument.uiSliceNum = in.Range(1, 8);
  for (int i = 0; i < 8; ++i)
    l.sSliceArgument.uiSliceMbNum[i] = in.Range(1, 12);
  if (encoder.InitializeExt(&p) != 0)
    return 0;
  const int idc = encoder.Context()->ppDqLayerList[0]->iLoopFilterDisableIdc;
  const int frames = in.Range(1, 2);
  for (int f = 0; f < frames; ++f) {
    const int w = p.iPicWidth, h = p.iPicHeight;
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    std::vector<uint8_t> planes[3] = {
        std::vector<uint8_t>(static_cast<size_t>(w) * h),
        std::vector<uint8_t>(static_cast<size_t>(cw) * ch),
        std::vector<uint8_t>(static_cast<size_t>(cw) * ch)};
    for (auto& plane : planes)
      for (auto& v : plane)
        v = in.U8();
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
      std::abort();  // an all-intra frame always codes
    int next_first_mb = 0;
    for (int k = 0; k < info.iLayerNum; ++k) {
      const SLayerBSInfo& layer = info.sLayerInfo[k];
      const uint8_t* at = layer.pBsBuf;
      for (int n = 0; n < layer.iNalCount; ++n) {
        const auto nals = SplitNals(at, layer.pNalLengthInByte[n]);
        at += layer.pNalLengthInByte[n];
        if (nals.size() != 1 || nals[0].empty())
          std::abort();
        const int type = nals[0][0] & 0x1f;
        if (layer.uiLayerType == 0 ? (type != 7 && type != 8) : type != 5)
          std::abort();
        if (type != 5)
          continue;
        Bits b(std::vector<uint8_t>(nals[0].begin() + 1, nals[0].end()));
        const int first_mb = static_cast<int>(b.Ue());
        if (first_mb < next_first_mb || b.Ue() != 7)
          std::abort();
        next_first_mb = first_mb + 1;
        b.Ue();            // pps id
        if (b.U(15) != 0)  // frame_num of an IDR
          std::abort();
        b.Ue();            // idr_pic_id
        if (b.U(16) != 0)  // picture order count
          std::abort();
        b.U(2);  // reference marking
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
