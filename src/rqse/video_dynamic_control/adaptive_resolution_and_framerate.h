// Maps a bitrate to an encoder resolution (pixel count) and a resolution to
// bits per frame, for the adaptation of one camera track. It holds only
// parameters: the caller keeps the current target and the time of the last
// change and passes them in.
#ifndef RQSE_VIDEO_DYNAMIC_CONTROL_ADAPTIVE_RESOLUTION_AND_FRAMERATE_H_
#define RQSE_VIDEO_DYNAMIC_CONTROL_ADAPTIVE_RESOLUTION_AND_FRAMERATE_H_

#include <cstdint>

namespace webrtc_qos {

class AdaptiveResolutionAndFramerate {
 public:
  static constexpr int32_t kMaxPixels = 2764800;  // 1920 x 1440

  AdaptiveResolutionAndFramerate();
  virtual ~AdaptiveResolutionAndFramerate();

  void SetNormalUpFrameRate(int32_t fps);
  void SetNormalDownFrameRate(int32_t fps);
  void SetLowestResolution(int32_t pixels);
  void SetFrameRatio(float ratio);

  // Each returns the new pixel count, or -1 when the target stays.
  // Ups change the target only when it grows and more than 4000 ms have
  // passed since the last down; a down changes it whenever it shrinks and
  // sets the change time.
  int32_t QualityUp(int32_t bitrate_bps,
                    int64_t now_ms,
                    int32_t* target_pixels,
                    int64_t last_change_ms) const;
  int32_t BandwidthUp(int32_t bitrate_bps,
                      int64_t now_ms,
                      int32_t* target_pixels,
                      int64_t last_change_ms) const;
  int32_t Down(int32_t bitrate_bps,
               int64_t now_ms,
               int32_t* target_pixels,
               int64_t* last_change_ms) const;
  // The bandwidth mapping at the normal-up rate, without any gate.
  int32_t BandwidthResolution(int32_t bitrate_bps) const;

  static int32_t ResolutionToBitratePerFrame(int32_t pixels);
  static int32_t QualityUnit(int32_t pixels);

  int32_t normal_up_frame_rate() const { return normal_up_frame_rate_; }
  int32_t normal_down_frame_rate() const { return normal_down_frame_rate_; }
  int32_t lowest_resolution() const { return lowest_resolution_; }
  float frame_ratio() const { return frame_ratio_; }

 private:
  int32_t BitrateToResolution(int32_t bitrate_bps, double frame_rate) const;

  int32_t normal_up_frame_rate_ = 15;
  int32_t normal_down_frame_rate_ = 10;
  int32_t lowest_resolution_ = 16384;
  float frame_ratio_ = 1.0f;
};

}  // namespace webrtc_qos

#endif  // RQSE_VIDEO_DYNAMIC_CONTROL_ADAPTIVE_RESOLUTION_AND_FRAMERATE_H_
