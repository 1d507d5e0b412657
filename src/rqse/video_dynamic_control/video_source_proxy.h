// What the encoder of one published track should produce next: target pixel
// count, frame rate and bitrate within the configured maxima. The control
// asks it to adapt; it takes the resolution from the adaptive object and
// derives the frame rate from the bits a frame of that size needs.
#ifndef RQSE_VIDEO_DYNAMIC_CONTROL_VIDEO_SOURCE_PROXY_H_
#define RQSE_VIDEO_DYNAMIC_CONTROL_VIDEO_SOURCE_PROXY_H_

#include <cstdint>
#include <mutex>
#include <string>

#include "rqse/video_dynamic_control/video_dynamic_control.h"

namespace webrtc_qos {

class AdaptiveResolutionAndFramerate;

struct VideoSourceInfo {
  bool valid = true;
  int32_t target_pixel_count = 0;
  int32_t max_pixel_count = 0;
  int32_t max_framerate_fps = 0;  // the frame rate to encode at
  int32_t target_bitrate_bps = 0;
};

class VideoSourceProxy {
 public:
  enum AdaptMode { kDown = 0, kQualityUp = 1, kBandwidthUp = 2 };

  explicit VideoSourceProxy(const VideoDynamicControl::EncoderConfig& config);
  ~VideoSourceProxy();
  VideoSourceProxy(const VideoSourceProxy&) = delete;
  VideoSourceProxy& operator=(const VideoSourceProxy&) = delete;

  // The mapping adapt asks; not owned, may be null (no adaptation).
  void SetAdaptive(const AdaptiveResolutionAndFramerate* adaptive) {
    adaptive_ = adaptive;
  }
  void Reset();
  void SetEncoderConfig(const VideoDynamicControl::EncoderConfig& config);
  void SetMaxFramerate(int32_t fps);
  void SetMaxResolution(int32_t pixels);
  void SetTargetBitrate(int32_t bps);
  void SetLastResolution(int32_t pixels);
  int32_t last_resolution() const { return last_resolution_; }
  int64_t last_change_ms() const { return last_change_ms_; }
  int32_t max_pixel_count();
  int32_t max_framerate() const { return max_framerate_fps_; }
  // Camera content, or content not known yet.
  bool AdaptationAllowed();
  VideoSourceInfo GetSourceInfo();
  std::string Description();
  // False for screen content, which keeps its resolution.
  bool Adapt(int mode, int32_t bitrate_bps);

 private:
  static int ModeOf(const VideoDynamicControl::EncoderConfig& config) {
    return config.is_screen == 1 ? 1 : 2;
  }

  std::mutex lock_;
  uint32_t ssrc_ = 0;
  std::string stream_label_;
  VideoDynamicControl::EncoderConfig config_;
  int32_t target_pixel_count_ = 0;
  int32_t max_pixel_count_ = 0;
  int32_t target_framerate_fps_ = 0;
  int32_t max_framerate_fps_ = 15;
  int32_t target_bitrate_bps_ = 0;
  const AdaptiveResolutionAndFramerate* adaptive_ = nullptr;
  int mode_ = 3;  // 1 screen, 2 camera, 3 not known yet
  int32_t last_resolution_ = 0;
  int64_t last_change_ms_ = 0;
  bool continue_up_ = true;
};

}  // namespace webrtc_qos

#endif  // RQSE_VIDEO_DYNAMIC_CONTROL_VIDEO_SOURCE_PROXY_H_
