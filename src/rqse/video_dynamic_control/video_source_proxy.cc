/*
 * Holds one track's limits and turns a bitrate into a pixel count and frame rate. The setters
 * store the limits, Adapt computes new targets from them, and GetSourceInfo hands the result out.
 * Both maxima start at 0 and cap what Adapt computes, so SetMaxFramerate and SetMaxResolution have
 * to come first. The last resolution, the time of the last change and the continue-up flag carry
 * over from one Adapt call to the next, until Reset.
 */
#include "rqse/video_dynamic_control/video_source_proxy.h"

#include <algorithm>
#include <sstream>

#include "base/rtc_base/logging.h"
#include "base/rtc_base/time_utils.h"
#include "rqse/gray_config.h"
#include "rqse/video_dynamic_control/adaptive_resolution_and_framerate.h"

namespace webrtc_qos {

namespace video_source_proxy_internal {
constexpr char kVspTag[] = "[CC][VDC]";
constexpr int32_t kSmallCameraKind = 1;

// Below this pixel count a camera keeps 5 fps, above it 7 (quality mode 0).
int32_t LowResolutionBound() {
  // The first switch wins when both are on, giving 76800. The comparison in Adapt is strict, so a
  // picture of exactly this size still gets 5 fps.
  if (gray_switches.enable_video_320_240_low_resolution)
    return 76800;
  if (gray_switches.enable_video_min_resolution)
    return 172800;
  return 19200;
}
}  // namespace video_source_proxy_internal

namespace vspi = video_source_proxy_internal;
using vspi::kVspTag;

// Reset in the body replaces the member defaults, so the maximum frame rate starts at 0 and not at
// the 15 of its declaration.
VideoSourceProxy::VideoSourceProxy(
    const VideoDynamicControl::EncoderConfig& config)
    : ssrc_(config.ssrc),
      stream_label_(config.stream_label),
      config_(config),
      mode_(ModeOf(config)) {
  Reset();
  RTC_LOG(LS_INFO) << vspi::kVspTag << "VideoSourceProxy::object=" << this;
}

VideoSourceProxy::~VideoSourceProxy() {
  RTC_LOG(LS_INFO) << "~VideoSourceProxy::object=" << this;
}

// Clears limits, targets and adaptation history but keeps the configuration, the mode and the
// adaptive object. Both maxima have to be set again before Adapt can give a usable target.
void VideoSourceProxy::Reset() {
  std::lock_guard<std::mutex> hold(lock_);
  target_pixel_count_ = 0;
  max_pixel_count_ = 0;
  target_framerate_fps_ = 0;
  max_framerate_fps_ = 0;
  target_bitrate_bps_ = 0;
  continue_up_ = true;
  last_resolution_ = 0;
  last_change_ms_ = 0;
}

// Replaces configuration and mode together under the lock; targets and history stay as they were
// until the next Adapt or Reset.
void VideoSourceProxy::SetEncoderConfig(
    const VideoDynamicControl::EncoderConfig& config) {
  std::lock_guard<std::mutex> hold(lock_);
  ssrc_ = config.ssrc;
  stream_label_ = config.stream_label;
  config_ = config;
  mode_ = ModeOf(config);
}

void VideoSourceProxy::SetMaxFramerate(int32_t fps) {
  RTC_LOG(LS_VERBOSE) << vspi::kVspTag << " maxframerate=" << fps
                      << ", ssrc=" << ssrc_;
  std::lock_guard<std::mutex> hold(lock_);
  max_framerate_fps_ = fps;
  // A camera takes the maximum as its target just while it has none; later changes reach it
  // through the next Adapt. Screen content follows every change here, since Adapt refuses it.
  if (target_framerate_fps_ == 0 || config_.is_screen == 1)
    target_framerate_fps_ = fps;
}

void VideoSourceProxy::SetMaxResolution(int32_t pixels) {
  std::lock_guard<std::mutex> hold(lock_);
  RTC_LOG(LS_INFO) << vspi::kVspTag << " max_Resolution=" << pixels
                   << ", ssrc=" << ssrc_;
  max_pixel_count_ = pixels;
}

void VideoSourceProxy::SetTargetBitrate(int32_t bps) {
  std::lock_guard<std::mutex> hold(lock_);
  target_bitrate_bps_ = bps;
}

// Seeds the resolution that Adapt falls back on when it gets none from the adaptive object.
void VideoSourceProxy::SetLastResolution(int32_t pixels) {
  RTC_LOG(LS_INFO) << vspi::kVspTag << " SetLastResolution :" << pixels
                   << ", ssrc=" << ssrc_;
  last_resolution_ = pixels;
}

int32_t VideoSourceProxy::max_pixel_count() {
  std::lock_guard<std::mutex> hold(lock_);
  return max_pixel_count_;
}

bool VideoSourceProxy::AdaptationAllowed() {
  std::lock_guard<std::mutex> hold(lock_);
  return mode_ == 2 || mode_ == 3;
}

VideoSourceInfo VideoSourceProxy::GetSourceInfo() {
  std::lock_guard<std::mutex> hold(lock_);
  VideoSourceInfo info;
  info.valid = true;
  info.target_pixel_count = target_pixel_count_;
  info.max_pixel_count = max_pixel_count_;
  info.max_framerate_fps = target_framerate_fps_;
  // Camera content reports at least 5 fps, or the configured maximum if that is lower. A target of
  // 2 is reported as 5 with a maximum of 15, and as 3 with a maximum of 3.
  if (mode_ == 2) {
    info.max_framerate_fps =
        std::max(target_framerate_fps_, std::min(config_.max_framerate, 5));
  }
  info.target_bitrate_bps = target_bitrate_bps_;
  return info;
}

std::string VideoSourceProxy::Description() {
  // GetSourceInfo takes the same non-recursive mutex, so it has to return before the lock below is
  // taken; the other order would deadlock. The two halves of the text can differ if a setter runs
  // in between.
  const VideoSourceInfo info = GetSourceInfo();
  std::lock_guard<std::mutex> hold(lock_);
  std::ostringstream out;
  out << " source info:: target_pixel_count=" << info.target_pixel_count
      << " ,max_pixel_count=" << info.max_pixel_count
      << " ,max_framerate_fps=" << info.max_framerate_fps
      << " ,target_bitrate_bps=" << info.target_bitrate_bps << " bps"
      << " ,stream_label " << stream_label_
      << " ,target_pixel_count_=" << target_pixel_count_
      << " ,max_pixel_count_=" << max_pixel_count_
      << " ,target_framerate_fps_=" << target_framerate_fps_
      << " ,max_framerate_fps_=" << max_framerate_fps_
      << " ,target_bitrate_bps_=" << target_bitrate_bps_ << " bps";
  return out.str();
}

// Picks a resolution, caps it, then divides the bitrate by the bits of one frame to get the frame
// rate. The bitrate passed in is not stored; the reported one comes from SetTargetBitrate.
bool VideoSourceProxy::Adapt(int mode, int32_t bitrate_bps) {
  std::lock_guard<std::mutex> hold(lock_);
  if (config_.is_screen == 1) {
    RTC_LOG(LS_ERROR) << vspi::kVspTag
                      << " only for realtime video. "
                         "encoder_config_.content_type="
                      << config_.is_screen;
    return false;
  }
  const int64_t now_ms = rtc::TimeMillis();
  // Stays -1 without an adaptive object, which selects the last resolution further down.
  int32_t resolution = -1;
  if (adaptive_) {
    switch (mode) {
      case kBandwidthUp:
        // Until the first kDown the resolution comes straight from the bitrate. After it, upward
        // steps go through BandwidthUp, which also gets the history and the current time.
        resolution = continue_up_ ? adaptive_->BandwidthResolution(bitrate_bps)
                                  : adaptive_->BandwidthUp(bitrate_bps, now_ms,
                                                           &last_resolution_,
                                                           last_change_ms_);
        break;
      case kQualityUp:
        resolution = adaptive_->QualityUp(bitrate_bps, now_ms,
                                          &last_resolution_, last_change_ms_);
        break;
      case kDown:
        // Down alone gets a pointer to the change time; the upward calls receive it by value and
        // so cannot move it.
        resolution = adaptive_->Down(bitrate_bps, now_ms, &last_resolution_,
                                     &last_change_ms_);
        continue_up_ = false;
        break;
      default:
        resolution = 0;
        break;
    }
  }
  RTC_LOG(LS_VERBOSE) << vspi::kVspTag << " adapt mode=" << mode
                      << "\t bitrate_bps \t" << bitrate_bps
                      << " \t Resolution \t " << resolution
                      << "\t bitrate_bps \t " << bitrate_bps;
  // In quality mode 2 the adaptive result is not used for the size: the picture stays at the
  // maximum and the frame rate alone follows the bitrate.
  const bool quality_mode_2 = gray_switches.video_quality_mode == 2;
  int32_t candidate;
  if (resolution == -1) {
    candidate = quality_mode_2 ? max_pixel_count_ : last_resolution_;
    RTC_LOG(LS_VERBOSE) << " adapt rease 4 set  last_resolution_\t"
                        << last_resolution_;
  } else {
    candidate = quality_mode_2 ? max_pixel_count_ : resolution;
    RTC_LOG(LS_VERBOSE) << "adapt rease 9 set  Resolution\t" << resolution;
  }
  int32_t pixels = config_.track_kind == vspi::kSmallCameraKind
                       ? max_pixel_count_
                       : candidate;
  pixels = std::min(pixels, max_pixel_count_);
  RTC_LOG(LS_VERBOSE) << vspi::kVspTag
                      << "  RequestLowerAdaptResolutionAndFramerate---"
                         "Resolution="
                      << pixels;
  const int32_t frame_bits =
      mode == kQualityUp
          ? AdaptiveResolutionAndFramerate::QualityUnit(pixels)
          : AdaptiveResolutionAndFramerate::ResolutionToBitratePerFrame(pixels);
  // A zero frame size would divide by zero, so it yields 0 fps, which the floors below may raise.
  int32_t fps = frame_bits != 0 ? bitrate_bps / frame_bits : 0;
  switch (gray_switches.video_quality_mode) {
    case 0:
      // With 300000 bps and 50000 bits a frame the division gives 6. A picture above the bound is
      // raised to 7, which may need more than the given bitrate.
      fps = std::max(fps, pixels > vspi::LowResolutionBound() ? 7 : 5);
      break;
    case 1:
    case 2:
      // A picture of 307200 pixels still has the floor of 2; one pixel more makes it 5.
      fps = std::max(fps, pixels < 307201 ? 2 : 5);
      break;
    default:
      break;
  }
  // The cap comes after the floor, so a maximum of 4 fps beats a floor of 5 or 7.
  target_framerate_fps_ = std::min(fps, max_framerate_fps_);
  target_pixel_count_ = pixels;
  RTC_LOG(LS_INFO) << vspi::kVspTag
                   << " AdaptResolutionAndFramerate:: mode=" << mode
                   << ", br=" << bitrate_bps << ", frame_br=" << frame_bits
                   << ", tar_fps=" << target_framerate_fps_
                   << ", tar_pixl=" << target_pixel_count_
                   << ", max_fps=" << max_framerate_fps_
                   << ", max_pixl=" << max_pixel_count_
                   << ", cont_up=" << continue_up_ << ", ssrc=" << ssrc_;
  return true;
}

}  // namespace webrtc_qos
