// Method 2 of the video processing: removes sensor noise from a camera
// picture in place before it is coded, so bits go to the picture rather
// than to noise. Designed as a 3x3 sigma filter: each sample becomes the
// mean of itself and those of its eight neighbours within a threshold of
// it (16 in luma, 12 in chroma), so noise of a few levels is averaged away
// while edges steeper than the threshold keep both their sides.
#ifndef CODEC_H264_ENCODER_DENOISE_H_
#define CODEC_H264_ENCODER_DENOISE_H_

#include <cstdint>

#include "codec/h264/encoder/video_processing.h"
#include "codec/h264/encoder/wels_namespace.h"

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

// kVpOk, kVpInvalidArg for an unusable map, or kVpUnsupported when the
// working rows cannot be allocated (the picture is then left as it was).
int32_t DenoiseI420(SPixMap* pic);

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc

#endif  // CODEC_H264_ENCODER_DENOISE_H_
