// Random marking feedback and recovery requests (ids, frame numbers,
// types, PPS ids, layers), forced intra frames and option changes
// interleaved with the frames of a small moving sequence coded with
// long-term references: never a crash, every frame codes, and a decoder's
// reference memory, run from the slice headers alone, always holds the
// picture each P slice names, holds every long-term picture the encoder
// keeps under the same index, and never more pictures than the SPS allows.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <vector>

#include "codec/h264/encoder/encoder_context.h"
#include "codec/h264/encoder/encoder_frame.h"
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

// What a decoder keeps: short-term frame numbers, oldest first, and the
// long-term ones by index.
struct DecoderRefs {
  std::vector<uint32_t> shorts;
  std::map<uint32_t, uint32_t> longs;
  int64_t max_long_idx = -1;  // -1: none allowed
  size_t Count() const { return shorts.size() + longs.size(); }
  void RemoveShort(uint32_t frame_num) {
    for (size_t i = 0; i < shorts.size(); ++i) {
      if (shorts[i] == frame_num) {
        shorts.erase(shorts.begin() + static_cast<std::ptrdiff_t>(i));
        return;
      }
    }
  }
  bool HasShort(uint32_t frame_num) const {
    for (uint32_t s : shorts)
      if (s == frame_num)
        return true;
    return false;
  }
};

// Reads one picture's first slice header and runs its reference syntax on
// `dpb`; aborts on anything a decoder would refuse.
void RunSliceHeader(const std::vector<uint8_t>& nal,
                    size_t max_refs,
                    DecoderRefs* dpb) {
  const int type = nal[0] & 0x1f;
  const int nri = nal[0] >> 5;
  Bits b(std::vector<uint8_t>(nal.begin() + 1, nal.end()));
  if (b.Ue() != 0)
    return;  // not the picture's first slice
  b.Ue();    // slice type
  b.Ue();    // pps id
  const uint32_t frame_num = b.U(15);
  constexpr uint32_t kM = 1u << 15;
  if (type == 5) {
    b.Ue();   // idr_pic_id
    b.U(16);  // picture order count
    b.U(1);   // no_output_of_prior_pics_flag
    const bool long_term = b.U(1);
    *dpb = DecoderRefs{};
    if (long_term) {
      dpb->longs[0] = 0;
      dpb->max_long_idx = 0;
    } else {
      dpb->shorts.push_back(0);
    }
    return;
  }
  b.U(16);  // picture order count
  // A list of one, or a longer one (several references asked) that never
  // names more pictures than the decoder holds; its first always named.
  if (b.U(1) != 0) {
    const uint32_t n = b.Ue() + 1;
    if (n < 2 || n > max_refs || n > dpb->Count())
      std::abort();
  }
  if (b.U(1) != 1)
    std::abort();
  const uint32_t idc = b.Ue();
  if (idc == 0) {
    const uint32_t diff = b.Ue() + 1;
    if (diff >= kM || !dpb->HasShort((frame_num + kM - diff) % kM))
      std::abort();  // the decoder no longer has it
  } else if (idc == 2) {
    if (!dpb->longs.count(b.Ue()))
      std::abort();
  } else {
    std::abort();
  }
  if (b.Ue() != 3)
    std::abort();
  if (nri == 0)
    return;
  bool current_long = false;
  if (b.U(1)) {
    for (int ops = 0;; ++ops) {
      if (ops > 8)
        std::abort();
      const uint32_t op = b.Ue();
      if (op == 0)
        break;
      if (op == 1) {
        dpb->RemoveShort((frame_num + kM - (b.Ue() + 1)) % kM);
      } else if (op == 4) {
        dpb->max_long_idx = static_cast<int64_t>(b.Ue()) - 1;
        for (auto it = dpb->longs.begin(); it != dpb->longs.end();) {
          if (static_cast<int64_t>(it->first) > dpb->max_long_idx)
            it = dpb->longs.erase(it);
          else
            ++it;
        }
      } else if (op == 6) {
        const uint32_t idx = b.Ue();
        if (static_cast<int64_t>(idx) > dpb->max_long_idx)
          std::abort();  // an index the decoder does not allow
        dpb->longs[idx] = frame_num;
        current_long = true;
      } else {
        std::abort();  // operations this encoder never writes
      }
    }
    if (!current_long)
      dpb->shorts.push_back(frame_num);
  } else {
    if (dpb->Count() >= max_refs && !dpb->shorts.empty())
      dpb->shorts.erase(dpb->shorts.begin());
    dpb->shorts.push_back(frame_num);
  }
  if (dpb->Count() > max_refs)
    std::abort();  // more references than the SPS allows
}

void MovingPicture(int w, int h, int t, std::vector<uint8_t> planes[3]) {
  const int cw = w / 2, ch = h / 2;
  planes[0].resize(static_cast<size_t>(w) * h);
  planes[1].assign(static_cast<size_t>(cw) * ch, 128);
  planes[2].assign(static_cast<size_t>(cw) * ch, 128);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      planes[0][static_cast<size_t>(y) * w + x] =
          static_cast<uint8_t>(((x + 2 * t) * 9) ^ (y * 7 + t));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  h264_testing::FuzzInput in(data, size);
  CWelsH264SVCEncoder encoder;
  int quiet = WELS_LOG_QUIET;
  encoder.SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
  SEncParamExt p;
  FillDefaultParams(&p);
  p.iPicWidth = p.iPicHeight = 32;
  p.iRCMode = RC_OFF_MODE;
  p.fMaxFrameRate = 30;
  p.iTargetBitrate = 300000;
  p.uiIntraPeriod = 0;
  p.iMultipleThreadIdc = 1;
  p.iTemporalLayerNum = in.Range(1, 4);  // GOP 1 to 8
  p.bEnableLongTermReference = in.U8() < 224;
  p.bEncInitiativeLTR = in.Bool();
  p.bEnableRCC = in.Bool();
  p.iLtrMarkPeriod = static_cast<uint32_t>(in.Range(0, 6));
  p.iNumRefFrame = in.Bool() ? -1 : in.Range(1, 6);
  p.bEnableSceneChangeDetect = false;
  SSpatialLayerConfig& l = p.sSpatialLayers[0];
  l.iVideoWidth = l.iVideoHeight = 32;
  l.fFrameRate = 30;
  l.iSpatialBitrate = 300000;
  l.iDLayerQp = 36;
  if (encoder.InitializeExt(&p) != 0)
    return 0;
  DecoderRefs dpb;
  int t = 0;
  int32_t last_frame_num = 0;
  uint32_t last_idr_id = 0;
  for (int step = 0; step < 48 && in.remaining() > 0; ++step) {
    const int op = in.Range(0, 9);
    if (op == 6) {
      SLTRMarkingFeedback fb;
      fb.uiFeedbackType = in.Bool() ? in.Range(4, 5) : in.U32();
      fb.uiIDRPicId = in.Bool() ? last_idr_id : in.U32();
      fb.iLTRFrameNum =
          in.Bool() ? last_frame_num - in.Range(0, 4) : in.Small(-2, 40000);
      fb.iLayerId = in.Bool() ? 0 : in.Small(-1, 4);
      encoder.SetOption(ENCODER_LTR_MARKING_FEEDBACK, &fb);
    } else if (op == 7) {
      SLTRRecoverRequest r;
      r.uiFeedbackType = in.Bool() ? LTR_RECOVERY_REQUEST : in.U32();
      r.uiIDRPicId = in.Bool() ? last_idr_id : in.U32();
      r.uiPPSId = in.Bool() ? in.Range(0, 57) : in.U32();
      const bool usual = in.Bool();
      r.iLastCorrectFrameNum = usual ? 1 : in.Small(-2, 40000);
      r.iCurrentFrameNum = usual ? 0 : in.Small(-2, 40000);
      r.iLayerId = in.Bool() ? 0 : in.Small(-1, 4);
      r.bIDRFrameAllowed = in.Bool();
      encoder.SetOption(ENCODER_LTR_RECOVERY_REQUEST, &r);
    } else if (op == 8) {
      const int what = in.Range(0, 2);
      if (what == 0) {
        encoder.ForceIntraFrame(true);
      } else if (what == 1) {
        uint32_t period = static_cast<uint32_t>(in.Small(0, 8));
        encoder.SetOption(ENCODER_LTR_MARKING_PERIOD, &period);
      } else {
        // A re-initialisation starts a new stream for the decoder too.
        SLTRConfig c{in.Bool(), in.Small(0, 4)};
        encoder.SetOption(ENCODER_OPTION_LTR, &c);
        if (!encoder.Context())
          std::abort();
      }
    } else {
      std::vector<uint8_t> planes[3];
      MovingPicture(32, 32, t++, planes);
      SSourcePicture src = {};
      src.iColorFormat = videoFormatI420;
      src.iPicWidth = src.iPicHeight = 32;
      src.iStride[0] = 32;
      src.iStride[1] = src.iStride[2] = 16;
      for (int k = 0; k < 3; ++k)
        src.pData[k] = planes[k].data();
      SFrameBSInfo info = {};
      if (encoder.EncodeFrame(&src, &info) != 0)
        std::abort();
      EncoderContext* ctx = encoder.Context();
      const size_t max_refs = static_cast<size_t>(
          std::max<int>(1, ctx->pSpsArray[0].iNumRefFrames));
      if (LongTermRefCount(ctx, 0) > std::max(1, ctx->pSvcParam->iLTRRefNum))
        std::abort();
      for (int k = 0; k < info.iLayerNum; ++k) {
        const SLayerBSInfo& layer = info.sLayerInfo[k];
        const uint8_t* at = layer.pBsBuf;
        for (int n = 0; n < layer.iNalCount; ++n) {
          const auto nals = SplitNals(at, layer.pNalLengthInByte[n]);
          at += layer.pNalLengthInByte[n];
          if (nals.size() != 1 || nals[0].empty())
            std::abort();
          const int type = nals[0][0] & 0x1f;
          if (type == 5 || type == 1)
            RunSliceHeader(nals[0], max_refs, &dpb);
        }
      }
      // Every long-term picture the encoder may name is the decoder's
      // picture of that index.
      for (const LongTermRefInfo& r : LongTermRefsForTesting(ctx, 0)) {
        const auto it =
            dpb.longs.find(static_cast<uint32_t>(r.iLongTermPicNum));
        if (it == dpb.longs.end() ||
            it->second != static_cast<uint32_t>(r.iFrameNum))
          std::abort();
      }
      if (info.eFrameType == videoFrameTypeIDR)
        last_idr_id = static_cast<uint32_t>(info.iIdrPicId);
      if (info.eFrameType != videoFrameTypeSkip)
        last_frame_num = info.iFrameNumber;
    }
  }
  return 0;
}
