// What the H.264 encoder benchmarks share: a synthetic camera-like clip,
// one encode of a clip by our encoder or by libx264, and the decode of a
// stream by libavcodec compared with its source (luma PSNR and SSIM).
#ifndef BENCH_H264_BENCH_UTIL_H_
#define BENCH_H264_BENCH_UTIL_H_

#include <stddef.h>
#include <stdint.h>
#include <x264.h>

#include <functional>
#include <string>
#include <vector>

#include "codec/h264/encoder/encoder_api.h"
#include "codec/h264/encoder/wels_encoder_ext.h"

namespace bench_h264 {

// I420 pictures of one size.
using Clip = std::vector<std::vector<uint8_t>>;

// A textured pan with sensor noise (no camera clip is installed here): a
// sine field and a checkerboard moving right and down, finer detail in the
// upper half, a slow chroma ramp. `seed` seeds the noise.
Clip MakePanClip(int w, int h, int frames, uint32_t seed);

// Our encoder's parameters for one w x h layer at `fps`: rate control off,
// an IDR then P pictures only, one thread.
WelsEnc::SEncParamExt OurParams(int w, int h, int fps);

// One encode of a whole clip.
struct Encoded {
  std::string stream;       // Annex B
  std::vector<bool> coded;  // per input: false when rate control skipped it
  double seconds = 0;       // wall time of the encode calls alone
  double cpu_seconds = 0;   // process CPU time of the same
  std::string error;        // empty, or why init or an encode call failed
};

// Our encoder, quiet, on `clip` (picture f stamped f * 1000 / fps ms);
// `preset` >= 0 is set after init. `on_picture` sees each call's output.
Encoded EncodeOurs(const WelsEnc::SEncParamExt& params,
                   const Clip& clip,
                   int preset = -1,
                   const std::function<void(const WelsEnc::SFrameBSInfo&)>&
                       on_picture = nullptr);

// libx264 veryfast with zerolatency for a w x h clip at `fps`: one thread,
// no B pictures, Annex B with the headers before every key picture, no
// periodic key pictures. Rate control and profile are the caller's.
x264_param_t X264Params(int w, int h, int fps);

// X264Params at a fixed `qp` (no scene cuts), CABAC, one reference.
x264_param_t X264CqpParams(int w, int h, int fps, int qp);

// libx264 on `clip`, its delayed pictures flushed; it drops no input.
Encoded EncodeX264(x264_param_t* params, const Clip& clip);

// Luma planes of every w x h picture in an Annex B stream.
Clip DecodeLumas(const std::string& stream, int w, int h);

struct Quality {
  int decoded = 0;  // pictures the stream decoded to
  bool ok = false;  // a picture was shown for every input
  double psnr = 0;  // luma, dB (99 when equal)
  double ssim = 0;  // luma, mean over 8x8 windows
};

// Decodes `stream` and compares every input picture of `clip` (w x h) with
// what a viewer sees for it: its own picture, or, where `coded` (when
// given) says rate control skipped it, the last one decoded.
Quality Measure(const std::string& stream,
                const Clip& clip,
                int w,
                int h,
                const std::vector<bool>* coded = nullptr);

}  // namespace bench_h264

#endif  // BENCH_H264_BENCH_UTIL_H_
