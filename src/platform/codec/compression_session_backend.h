// The codec engines behind the compression-session stand-in: one interface,
// an x264 implementation for H.264 and an x265 one for HEVC. Only the
// session (and benchmarks and tests that drive the bare libraries as it
// does) use this header; the libraries' own headers stay in the .cc files.
#ifndef PLATFORM_CODEC_COMPRESSION_SESSION_BACKEND_H_
#define PLATFORM_CODEC_COMPRESSION_SESSION_BACKEND_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct x264_param_t;
struct x264_t;

namespace platform {

// Everything the session's properties decide about the encoder.
struct VTEncoderConfig {
  int width = 0;
  int height = 0;
  bool hevc = false;
  // A kVTProfileLevel_* value, or empty for the codec's default (H.264 High,
  // HEVC Main).
  std::string profile_level;
  // The platform allows reordering unless told otherwise.
  bool allow_frame_reordering = true;
  bool real_time = false;
  // 0: no target; the engine then encodes at a constant quality.
  int64_t average_bit_rate = 0;
  // 0: not told; rate control then assumes 30.
  double expected_frame_rate = 0;
  // In frames; 0: unlimited.
  int64_t max_key_frame_interval = 0;
  // DataRateLimits as one window: at most `bytes` in `seconds`; 0: none.
  int64_t data_rate_limit_bytes = 0;
  double data_rate_limit_seconds = 0;
  // H.273 code points, 2 (unspecified) unless a colour key was set.
  int color_primaries = 2;
  int transfer = 2;
  int matrix = 2;
  bool full_range = false;
};

// One input picture: NV12 (two planes) or I420 (three planes).
struct VTEncoderPicture {
  bool nv12 = true;
  const uint8_t* planes[3] = {};
  int strides[3] = {};
};

// One compressed frame: every NAL unit behind a 4-byte big-endian length,
// parameter sets, delimiters and SEI already removed.
struct VTEncoderOutput {
  std::vector<uint8_t> data;
  bool key_frame = false;
  int64_t pts_us = 0;
  int64_t dts_us = 0;
  // The id the picture was submitted with.
  int64_t id = 0;
};

class VTEncoderBackend {
 public:
  virtual ~VTEncoderBackend() = default;

  // False when the library refuses the configuration.
  virtual bool Open(const VTEncoderConfig& config) = 0;
  // Applies new rates (bitrate, frame rate, data-rate limits) without a key
  // frame. False when the library refuses them.
  virtual bool Reconfigure(const VTEncoderConfig& config) = 0;
  // Encodes one picture; appends what came out (zero or more frames when
  // frames are reordered, else exactly one). False on a library failure.
  virtual bool Encode(const VTEncoderPicture& picture,
                      int64_t pts_us,
                      int64_t id,
                      bool force_key_frame,
                      std::vector<VTEncoderOutput>* outputs) = 0;
  // Frames held back for reordering.
  virtual int DelayedFrames() const = 0;
  // Drains the held-back frames. Neither library can take more pictures
  // after that; the session opens a new engine for the next one.
  virtual bool Flush(std::vector<VTEncoderOutput>* outputs) = 0;
  // [SPS, PPS] or [VPS, SPS, PPS], without start codes or lengths.
  virtual const std::vector<std::vector<uint8_t>>& ParameterSets() const = 0;
};

std::unique_ptr<VTEncoderBackend> CreateX264Backend();
std::unique_ptr<VTEncoderBackend> CreateX265Backend();

// Whether the linked x265 can encode (8-bit for Main, 10-bit for Main10).
bool X265Available(bool main10);

// The x264 parameters the session opens its H.264 engine with (benchmarks
// compare against libx264 called directly with exactly these). False when
// x264 refuses the profile.
bool FillX264Params(const VTEncoderConfig& config, x264_param_t* param);

// New rates for a running x264 encoder. x264 keeps the bits its buffer holds
// across a reconfiguration and spends them at the new rate: after a step
// from 2 Mbit/s to 300 kbit/s it sent 1.9 times the new rate in the next
// second (1.3 times after 2 Mbit/s to 1.5), a queue on a link that has just
// shrunk. On a step down the buffer is cut to a quarter second of the new
// rate for one picture, which cuts what it holds with it; the full buffer
// returns after that picture.
class X264RateChanges {
 public:
  // The encoder was (re)opened with `param`.
  void Opened(const x264_param_t& param);
  // Reconfigures `encoder` to `param` (x264 applies it from its next
  // picture). Returns x264_encoder_reconfig's result.
  int Apply(x264_t* encoder, x264_param_t* param);
  // After each call that brought a picture out of `encoder`.
  void PictureOut(x264_t* encoder);

 private:
  int max_kbps_ = 0;
  // The buffer to give back after the next picture; 0: none.
  int restore_buffer_kbps_ = 0;
};

}  // namespace platform

#endif  // PLATFORM_CODEC_COMPRESSION_SESSION_BACKEND_H_
