#include "codec/h264/encoder/encoder_runtime.h"

#include <algorithm>
#include <cmath>

#include "codec/h264/encoder/param_validation.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

namespace {

int32_t RuntimeLayerCount(const SWelsSvcCodingParam* p) {
  return std::clamp(p->iSpatialLayerNum, 1, kMaxSpatialLayerNum);
}

}  // namespace

void ApplyMaxFrameRate(SWelsSvcCodingParam* p) {
  const float most = p->fMaxFrameRate;
  for (int32_t i = 0; i < RuntimeLayerCount(p); ++i) {
    SDependencyLayerState& st = p->sLayerStates[i];
    if (std::fabs(st.fInputFrameRate - most) <= 1e-6f)
      continue;
    // An unknown input rate keeps no ratio: the layer takes the maximum.
    float out = st.fInputFrameRate > 1e-6f
                    ? st.fOutputFrameRate / st.fInputFrameRate * most
                    : most;
    if (!(out >= 6.0f))
      out = most;
    st.fInputFrameRate = most;
    st.fOutputFrameRate = out;
    p->sSpatialLayers[i].fFrameRate = out;
  }
}

int32_t ApplyLayerBitrate(const WelsCommon::SLogContext* log,
                          SWelsSvcCodingParam* p,
                          int32_t layer) {
  if (layer >= 0 && layer < kMaxSpatialLayerNum) {
    return CheckLayerBitrateAndLevel(log, &p->sSpatialLayers[layer], layer) == 0
               ? 0
               : 2;
  }
  const int32_t n = RuntimeLayerCount(p);
  int64_t sum = 0;
  for (int32_t i = 0; i < n; ++i)
    sum += p->sSpatialLayers[i].iSpatialBitrate;
  for (int32_t i = 0; i < n; ++i) {
    SSpatialLayerConfig& l = p->sSpatialLayers[i];
    // Layers without a rate yet share the target evenly.
    const float share = sum > 0 ? static_cast<float>(l.iSpatialBitrate) /
                                      static_cast<float>(sum)
                                : 1.0f / static_cast<float>(n);
    const float v = static_cast<float>(p->iTargetBitrate) * share;
    l.iSpatialBitrate =
        v >= 2147483647.0f ? 2147483647 : static_cast<int32_t>(v);
    if (CheckLayerBitrateAndLevel(log, &l, i) != 0)
      return 2;
  }
  return 0;
}

int32_t WelsEncoderApplyBitVaryRang(const WelsCommon::SLogContext* log,
                                    SWelsSvcCodingParam* p,
                                    int32_t percent) {
  const double factor = std::clamp(percent, 0, 100) / 100.0 + 1.0;
  for (int32_t i = 0; i < RuntimeLayerCount(p); ++i) {
    SSpatialLayerConfig& l = p->sSpatialLayers[i];
    const double cap = std::min(l.iSpatialBitrate * factor, 2147483647.0);
    l.iMaxSpatialBitrate =
        std::min(l.iMaxSpatialBitrate, static_cast<int32_t>(cap));
    if (CheckLayerBitrateAndLevel(log, &l, i) != 0)
      return 2;
    WelsCommon::WelsLog(log, WELS_LOG_INFO,
                        "WelsEncoderApplyBitVaryRang:UpdateMaxBitrate "
                        "layerId= %d,iMaxSpatialBitrate = %d",
                        i, l.iMaxSpatialBitrate);
  }
  return 0;
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc
