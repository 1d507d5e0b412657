// Settings an application changes while the encoder runs, edited in the
// running parameter record between frames: the frame rate, the layer
// bitrates and the bits-vary range. Rate control picks the new values up
// at its next picture, without a re-initialisation.
#ifndef CODEC_H264_ENCODER_ENCODER_RUNTIME_H_
#define CODEC_H264_ENCODER_ENCODER_RUNTIME_H_

#include <cstdint>

#include "codec/h264/encoder/encoder_params.h"
#include "codec/h264/encoder/wels_log.h"
#include "codec/h264/encoder/wels_namespace.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

// After fMaxFrameRate changed: every layer's input rate follows it and its
// output rate keeps its ratio to the input (at least the maximum when the
// ratio would give less than 6 fps).
void ApplyMaxFrameRate(SWelsSvcCodingParam* param);

// After a bitrate was stored: layer 0..3 is checked; 4 shares
// iTargetBitrate over the layers in proportion to their present rates and
// checks each. 0, or 2 at the first layer that fails its check.
int32_t ApplyLayerBitrate(const WelsCommon::SLogContext* log,
                          SWelsSvcCodingParam* param,
                          int32_t layer);

// Caps every layer's maximum at its rate plus `percent` (0..100) and checks
// the layer: 0, or 2 at the first layer that fails.
int32_t WelsEncoderApplyBitVaryRang(const WelsCommon::SLogContext* log,
                                    SWelsSvcCodingParam* param,
                                    int32_t percent);

// Whether a new record `n` differs from the running `o` in a field the
// context is built for (then the encoder is re-initialised), logging the
// difference found. A change in the number of temporal layers counts as
// one too: rate control's per-layer records are sized by it.
bool ParamAdjustNeedsRebuild(const WelsCommon::SLogContext* log,
                             const SWelsSvcCodingParam& o,
                             const SWelsSvcCodingParam& n);

// Copies the fields read afresh by every frame from `n` into the running
// record `cur`, clipped where they have ranges.
void CopyRuntimeParams(SWelsSvcCodingParam* cur, const SWelsSvcCodingParam& n);

// Long-term references on or off in a copy of the running record (the
// count asked for is not used: camera content keeps 2, screen content 2 or
// 4), with the reference counts raised to what the temporal layers and the
// long-term pictures need.
void SetLtrOption(const WelsCommon::SLogContext* log,
                  SWelsSvcCodingParam* copy,
                  const SLTRConfig& config);

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc

#endif  // CODEC_H264_ENCODER_ENCODER_RUNTIME_H_
