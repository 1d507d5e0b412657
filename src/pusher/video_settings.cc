#include "pusher/video_settings.h"

#include <mutex>

#include "core/core_log.h"
#include "pusher/extern_video_packet_info.h"
#include "pusher/native_live_pusher.h"

namespace engine {

int VideoSettings::SetPushMirror(bool mirror) {
  AVCORE_LOG(LS_INFO) << "SetPushMirror mirror=" << mirror;
  return engine_.InvokeSync(RTC_FROM_HERE, [&] {
    if (!engine_.initialized_ ||
        engine_.state_ != NativeLivePusher::kPreviewing) {
      AVCORE_LOG(LS_WARNING) << "SetPushMirror return invalid param";
      return kReturnInvalidState;
    }
    auto render = engine_.control(&PluginControls::output_canvas);
    if (!render)
      return NativeLivePusher::NoPlugin("SetPushMirror");
    int result = 0;
    {
      std::lock_guard<std::mutex> lock(engine_.config_mutex_);
      if (engine_.config_.audioOnly)
        return kReturnInvalidState;
      if (mirror == engine_.config_.pushMirror) {
        AVCORE_LOG(LS_VERBOSE) << "SetPushMirror result " << result;
        return result;
      }
      engine_.config_.pushMirror = mirror;
    }
    result = render->SetOutputMirror(mirror);
    AVCORE_LOG(LS_VERBOSE) << "SetPushMirror result " << result;
    return result;
  });
}

int VideoSettings::SetPreviewMirror(bool mirror) {
  AVCORE_LOG(LS_INFO) << "SetPreviewMirror mirror=" << mirror;
  return engine_.InvokeSync(RTC_FROM_HERE, [&] {
    if (!engine_.initialized_ ||
        engine_.state_ != NativeLivePusher::kPreviewing) {
      AVCORE_LOG(LS_WARNING) << "SetPreviewMirror return invalid param";
      return kReturnInvalidState;
    }
    auto render = engine_.control(&PluginControls::render);
    if (!render)
      return NativeLivePusher::NoPlugin("SetPreviewMirror");
    int result = 0;
    {
      std::lock_guard<std::mutex> lock(engine_.config_mutex_);
      if (engine_.config_.audioOnly)
        return kReturnInvalidState;
      if (mirror == engine_.config_.previewMirror) {
        AVCORE_LOG(LS_VERBOSE) << "SetPreviewMirror result " << result;
        return result;
      }
      engine_.config_.previewMirror = mirror;
    }
    result = render->SetPreviewMirror(mirror);
    AVCORE_LOG(LS_VERBOSE) << "SetPreviewMirror result " << result;
    return result;
  });
}

int VideoSettings::SetDisplayMode(int mode) {
  AVCORE_LOG(LS_INFO) << "SetDisplayMode mode=" << mode;
  return engine_.InvokeSync(RTC_FROM_HERE, [&] {
    if (!engine_.initialized_ ||
        engine_.state_ != NativeLivePusher::kPreviewing) {
      AVCORE_LOG(LS_ERROR) << "SetDisplayMode return invalid state";
      return kReturnInvalidState;
    }
    auto render = engine_.control(&PluginControls::render);
    {
      std::lock_guard<std::mutex> lock(engine_.config_mutex_);
      if (engine_.config_.audioOnly)
        return kReturnInvalidState;
      if (!render)
        return NativeLivePusher::NoPlugin("SetDisplayMode");
      engine_.config_.displayMode = mode;
    }
    render->SetDisplayMode(mode);
    AVCORE_LOG(LS_VERBOSE) << "SetDisplayMode success";
    return 0;
  });
}

// Encoder settings.

int VideoSettings::UpdateVideoBitrate(bool max, int kbps) {
  const char* name = max ? "SetMaxVideoBitrate" : "SetMinVideoBitrate";
  if (!engine_.initialized_ ||
      engine_.state_ != NativeLivePusher::kPreviewing ||
      !engine_.is_pushing()) {
    AVCORE_LOG(LS_WARNING) << name << " return invalid param";
    return kReturnInvalidState;
  }
  auto encoder = engine_.control(&PluginControls::video_encoder);
  avcore::LivePusherConfig cfg;
  {
    std::lock_guard<std::mutex> lock(engine_.config_mutex_);
    if (engine_.config_.audioOnly)
      return kReturnInvalidState;
    // The limit would be stored with no encoder to apply it.
    if (!encoder)
      return NativeLivePusher::NoPlugin(name);
    if (max)
      engine_.config_.maxBitrate = kbps;
    else
      engine_.config_.minBitrate = kbps;
    cfg = engine_.config_;
  }
  // Halfway between the new limit and the other one, in 64 bits so that
  // two large limits cannot overflow.
  const int64_t mid = (static_cast<int64_t>(cfg.maxBitrate) +
                       static_cast<int64_t>(cfg.minBitrate)) /
                      2;
  const int result =
      encoder->UpdateConfigReq(static_cast<int32_t>(mid), cfg.maxBitrate);
  // The monitor's limits follow the configuration.
  engine_.looper_.bitrate_monitor()->SetConfig(cfg);
  AVCORE_LOG(LS_VERBOSE) << name << " result " << result;
  return result;
}

int VideoSettings::SetMaxVideoBitrate(int max_bitrate_kbps) {
  AVCORE_LOG(LS_INFO) << "SetMaxVideoBitrate maxBitrate=" << max_bitrate_kbps;
  return engine_.InvokeSync(RTC_FROM_HERE, [&] {
    return UpdateVideoBitrate(true, max_bitrate_kbps);
  });
}

int VideoSettings::SetMinVideoBitrate(int min_bitrate_kbps) {
  AVCORE_LOG(LS_INFO) << "SetMinVideoBitrate() minBitrate=" << min_bitrate_kbps;
  return engine_.InvokeSync(RTC_FROM_HERE, [&] {
    return UpdateVideoBitrate(false, min_bitrate_kbps);
  });
}

// Resolution.

int VideoSettings::ChangeResolution(int width, int height) {
  AVCORE_LOG(LS_INFO) << "ChangeResolution width=" << width
                      << ", height=" << height;
  return engine_.InvokeSync(RTC_FROM_HERE, [&] {
    if (!engine_.initialized_ ||
        (engine_.state_ != NativeLivePusher::kInitialized &&
         engine_.state_ != NativeLivePusher::kPreviewing)) {
      AVCORE_LOG(LS_ERROR) << "ChangeResolution invalid state";
      return kReturnInvalidState;
    }
    // A zero size would reach the render and the encoder as an empty
    // picture.
    if (width <= 0 || height <= 0) {
      AVCORE_LOG(LS_ERROR) << "ChangeResolution invalied param";
      return kReturnBadArgument;
    }
    // The render scales every picture to the new size.
    auto render = engine_.plugin(NativeLivePusher::kSlotVideoRender);
    if (!render)
      return NativeLivePusher::NoPlugin("ChangeResolution");
    avcore::LivePusherConfig cfg;
    {
      std::lock_guard<std::mutex> lock(engine_.config_mutex_);
      engine_.config_.width = width;
      engine_.config_.height = height;
      engine_.config_.videoEncodingWidth = width;
      engine_.config_.videoEncodingHeight = height;
      cfg = engine_.config_;
    }
    // Frames of the old size must not reach the new output.
    NativeLivePusher::Drain(render);
    if (auto c = engine_.control(&PluginControls::output_canvas))
      c->SetOutputResolution(width, height);
    if (auto detect = engine_.control(&PluginControls::detect))
      detect->SetResolution(width, height);
    if (auto canvas = engine_.control(&PluginControls::canvas))
      canvas->SetOutputSize(width, height);
    // The resolution class of the automatic steps follows the new size.
    engine_.looper_.bitrate_monitor()->SetConfig(cfg);
    AVCORE_LOG(LS_VERBOSE) << "ChangeResolution return";
    return 0;
  });
}

int VideoSettings::ChangeCustomVideoResolution(int width, int height) {
  AVCORE_LOG(LS_INFO) << "ChangeCustomVideoResolution width=" << width
                      << ", height=" << height;
  return engine_.InvokeSync(RTC_FROM_HERE, [&] {
    if (!engine_.initialized_ ||
        (engine_.state_ != NativeLivePusher::kInitialized &&
         engine_.state_ != NativeLivePusher::kPreviewing)) {
      AVCORE_LOG(LS_ERROR) << "ChangeCustomVideoResolution invalid state";
      return kReturnInvalidState;
    }
    if (width <= 0 || height <= 0) {
      AVCORE_LOG(LS_ERROR) << "ChangeCustomVideoResolution invalid param";
      return kReturnBadArgument;
    }
    auto custom = engine_.control(&PluginControls::custom_video);
    if (!custom)
      return NativeLivePusher::NoPlugin("ChangeCustomVideoResolution");
    custom->UpdateResolution(0, width, height);
    return 0;
  });
}

void VideoSettings::SetIosScreenPusherFlag() {
  engine_.InvokeSync(RTC_FROM_HERE, [&] {
    if (!engine_.initialized_) {
      AVCORE_LOG(LS_ERROR) << "SetIosScreenPusherFlag invalid state";
      return kReturnInvalidState;
    }
    avcore::LivePusherConfig cfg;
    {
      std::lock_guard<std::mutex> lock(engine_.config_mutex_);
      engine_.config_.isIosScreenPusher = true;
      cfg = engine_.config_;
    }
    std::lock_guard<std::mutex> lock(extern_video_info_mutex_);
    if (!extern_video_info_) {
      extern_video_info_ = std::make_shared<avcore::ExternVideoPacketInfo>(
          cfg.fps, cfg.maxBitrate);
      engine_.looper_.bitrate_monitor()->SetExternPacketInfo(
          extern_video_info_);
    }
    return 0;
  });
}

std::shared_ptr<avcore::ExternVideoPacketInfo>
VideoSettings::extern_video_info() const {
  std::lock_guard<std::mutex> lock(extern_video_info_mutex_);
  return extern_video_info_;
}

}  // namespace engine
