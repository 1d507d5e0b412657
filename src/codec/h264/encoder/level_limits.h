// The H.264 level limits and the reference-count rules that keep a stream
// within them.
#ifndef CODEC_H264_ENCODER_LEVEL_LIMITS_H_
#define CODEC_H264_ENCODER_LEVEL_LIMITS_H_

#include <cstdint>

#include "codec/h264/encoder/encoder_params.h"
#include "codec/h264/encoder/wels_log.h"
#include "codec/h264/encoder/wels_namespace.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

using WelsCommon::SLogContext;

struct LevelLimits {
  uint32_t uiLevelIdc;
  uint32_t uiMaxMBPS;
  uint32_t uiMaxFS;
  uint32_t uiMaxDpbMbs;
  uint32_t uiMaxBR;  // 1000 bit/s units (1200 bit/s with the VCL factor)
  uint32_t uiMaxCPB;
  int16_t iMinVmv;  // quarter samples
  int16_t iMaxVmv;
  uint16_t uiMinCR;
  uint16_t iMaxMvsPer2Mb;  // 32767: no limit
};

constexpr int kLevelCount = 17;
// In level order with 1b after 1; the last row (5.2) ends every search.
extern const LevelLimits g_ksLevelLimits[kLevelCount];

// The row of `level_idc`, or the last row when no row has it.
const LevelLimits* FindLevelLimits(int32_t level_idc);

// 0 and the layer's uiLevelIdc set from its iMaxSpatialBitrate, or 1 (the
// rate is beyond level 5.1) with the layer unchanged.
int32_t SelectLevelForMaxBitrate(SSpatialLayerConfig* layer);

// The level an SPS of this layer needs: size, frame rate, reference count
// and (when set) bit rate; 51 when no level fits. `constraint_set3` is set
// when level 1b is written as 11 (profiles 66, 77 and 88).
uint8_t ChooseSpsLevel(const SSpatialLayerConfig& layer,
                       const SDependencyLayerState& state,
                       int32_t ref_count,
                       int32_t profile_idc,
                       bool* constraint_set3);

int32_t AdjustNumRefToGopAndLtr(const SLogContext* log,
                                SWelsSvcCodingParam* param,
                                bool strict);
int32_t CheckNumRefStrict(const SLogContext* log, SWelsSvcCodingParam* param);
int32_t AdjustNumRefToLevel(const SLogContext* log, SWelsSvcCodingParam* param);

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc

#endif  // CODEC_H264_ENCODER_LEVEL_LIMITS_H_
