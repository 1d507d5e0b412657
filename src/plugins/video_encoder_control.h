// What the engine asks of its video encoder plugin, the record it
// initialises it with and the figures the once-a-second bitrate control
// reads. Implemented by VideoEncoderPlugin.
#ifndef PLUGINS_VIDEO_ENCODER_CONTROL_H_
#define PLUGINS_VIDEO_ENCODER_CONTROL_H_

#include <cstdint>

#include "core/image_format.h"

namespace avcore {

// The encoder input: I420 in memory, or the platform's BGRA pixel buffers.
inline constexpr int32_t kEncoderInputMemory = kImageFormatI420;
inline constexpr int32_t kEncoderInputPixelBuffer = kImageFormatBGRA;

// What the engine gives InitEnc.
struct VideoEncoderInitConfig {
  int32_t width = 0;
  int32_t height = 0;
  int32_t bitrate_kbps = 1000;
  int32_t max_bitrate_kbps = 1000;
  int32_t fps = 25;
  int32_t gop_frames = 25;
  int32_t threads = 5;  // low byte only
  int32_t unused = 0;
  int32_t pixel_format = 5;      // kEncoderInput*
  int32_t codec = 0;             // 0 H.264, 1 H.265
  int32_t b_frames = 0;          // low byte only
  uint8_t software_encoder = 0;  // non-zero asks for software
};
// The video encoder's statistics (or those of application-encoded input).
// Rates are over the last second.
struct VideoEncodeFigures {
  int64_t real_bps = 0;     // bitrate actually produced, bit/s
  int32_t target_kbps = 0;  // bitrate asked of the encoder, kbit/s
  int32_t fps = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t qp = 0;
  int64_t total_frames = 0;
  int64_t encode_time_us = 0;  // time spent encoding, µs
  int32_t encode_param = 0;
  int32_t encoder_mode = 0;  // 0 hardware, 1 software
  int32_t extra = 0;         // the statistics value the report carries
};

class VideoEncoderControl {
 public:
  virtual ~VideoEncoderControl() = default;
  // 0 on success.
  virtual int InitEnc(const VideoEncoderInitConfig& config) = 0;
  virtual int UnInitEnc(int unused = 0) = 0;
  // The plugin whose frames it encodes (the render), -1 none.
  virtual void SetTargetPluginId(int id) = 0;
  // 1 hardware, 0 software.
  virtual int SwitchEncoderType(int type) = 0;
  // Drops the frames waiting to be encoded.
  virtual void FlushQueue() = 0;
  // Target and maximum bitrate in kbit/s; the encoder's result.
  virtual int UpdateConfigReq(int32_t bitrate_kbps,
                              int32_t max_bitrate_kbps) = 0;
  virtual VideoEncodeFigures Figures() = 0;
};

}  // namespace avcore

#endif  // PLUGINS_VIDEO_ENCODER_CONTROL_H_
