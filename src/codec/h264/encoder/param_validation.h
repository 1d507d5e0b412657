// Validation of the coding parameters: what can be corrected is corrected
// (and logged), the rest is refused with ENC_RESULT_UNSUPPORTED (a setting
// the encoder cannot serve) or ENC_RESULT_INVALID_INPUT. The record may
// carry corrections made before a refusal; callers drop it then.
// Validating a validated record changes nothing, so parameter changes at run
// time can validate again freely.
#ifndef CODEC_H264_ENCODER_PARAM_VALIDATION_H_
#define CODEC_H264_ENCODER_PARAM_VALIDATION_H_

#include <cstdint>

#include "codec/h264/encoder/cpu_count.h"
#include "codec/h264/encoder/encoder_params.h"
#include "codec/h264/encoder/wels_log.h"
#include "codec/h264/encoder/wels_namespace.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

using WelsCommon::SLogContext;

// Both stages; 0, 2 or 16 (also for a null record).
int32_t ParamValidationExt(const SLogContext* log, SWelsSvcCodingParam* param);
// The second stage alone (run at the end of the first).
int32_t ParamValidation(const SLogContext* log, SWelsSvcCodingParam* param);

// Fixed slice count for a w x h layer; a slice count of 0 takes the
// processor count from `cpu_query` (the system's by default). 0 or 2.
int32_t SliceArgumentValidationFixedSliceMode(
    const SLogContext* log,
    SSliceArgument* slice,
    int32_t rc_mode,
    int32_t width,
    int32_t height,
    WelsCommon::CpuCountQuery cpu_query = nullptr);

// 0 or 2.
int32_t CheckLayerBitrateAndLevel(const SLogContext* log,
                                  SSpatialLayerConfig* layer,
                                  int32_t index);

// Stores `profile` into the layer and corrects it.
void CheckLayerProfile(const SLogContext* log,
                       SWelsSvcCodingParam* param,
                       int32_t index,
                       int32_t profile);

void ApplyEncoderPreset(SWelsSvcCodingParam* param, int32_t preset);

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc

#endif  // CODEC_H264_ENCODER_PARAM_VALIDATION_H_
