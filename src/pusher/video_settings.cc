/*
 * Changes the settings of a pipeline that may already be running. Each setter hops onto the host's
 * queue with InvokeSync and checks the state there before touching anything, so a refused call
 * leaves configuration and plugins as they were. Most setters then store the value with EditConfig
 * and pass it to the plugin found through Controls(). Bitrate limits, output size and the
 * screen-push flag also reach the bitrate monitor, which has to agree with the configuration.
 */
#include "pusher/video_settings.h"

#include <cstdint>
#include <mutex>
#include <utility>

#include "base/rtc_base/location.h"
#include "core/core_log.h"
#include "pusher/bitrate_monitor.h"
#include "pusher/extern_video_packet_info.h"

namespace engine {

namespace {

// What a configuration edit answers when the wanted value is there already.
constexpr int kUnchanged = 1;

}  // namespace

VideoSettings::VideoSettings(PartHost& host,
                             std::shared_ptr<BitrateMonitor> bitrate_monitor)
    : host_(host), bitrate_monitor_(std::move(bitrate_monitor)) {}

bool VideoSettings::Previewing() const {
  return host_.initialized() && host_.state() == kStatePreviewing;
}

// The wider gate, for the two resolution calls: a size may be chosen before the preview starts,
// while mirrors, display mode and bitrate limits need Previewing().
bool VideoSettings::InitializedOrPreviewing() const {
  return host_.initialized() && (host_.state() == kStateInitialized ||
                                 host_.state() == kStatePreviewing);
}

// The edit has three outcomes: audio-only is refused, an equal value gives kUnchanged, a stored
// change gives 0 and runs `apply` after EditConfig has returned. With previewMirror false,
// SetPreviewMirror(true) stores true and calls the render; a second SetPreviewMirror(true) returns
// 0 without calling it.
int VideoSettings::SetMirror(const char* name,
                             bool output,
                             bool mirror,
                             const std::function<int()>& apply) {
  if (!Previewing()) {
    AVCORE_LOG(LS_WARNING) << name << " return invalid param";
    return kReturnInvalidState;
  }
  const int edit = host_.EditConfig([&](avcore::LivePusherConfig& c) {
    if (c.audioOnly)
      return kReturnInvalidState;
    bool& field = output ? c.pushMirror : c.previewMirror;
    if (field == mirror)
      return kUnchanged;
    field = mirror;
    return 0;
  });
  if (edit == kReturnInvalidState)
    return edit;
  // kUnchanged is a marker private to this file and must not reach the caller, so it becomes 0
  // here.
  const int result = edit == kUnchanged ? 0 : apply();
  AVCORE_LOG(LS_VERBOSE) << name << " result " << result;
  return result;
}

int VideoSettings::SetPushMirror(bool mirror) {
  AVCORE_LOG(LS_INFO) << "SetPushMirror mirror=" << mirror;
  return host_.InvokeSync(RTC_FROM_HERE, [&] {
    auto render = host_.Controls().output_canvas;
    // A missing plugin is reported only while previewing; in other states SetMirror answers with
    // the state error. That is also why the lambda may use `render` unchecked: outside the preview
    // SetMirror returns before `apply` can run.
    if (Previewing() && !render)
      return NoPlugin("SetPushMirror");
    return SetMirror("SetPushMirror", true, mirror,
                     [&] { return render->SetOutputMirror(mirror); });
  });
}

int VideoSettings::SetPreviewMirror(bool mirror) {
  AVCORE_LOG(LS_INFO) << "SetPreviewMirror mirror=" << mirror;
  return host_.InvokeSync(RTC_FROM_HERE, [&] {
    auto render = host_.Controls().render;
    if (Previewing() && !render)
      return NoPlugin("SetPreviewMirror");
    return SetMirror("SetPreviewMirror", false, mirror,
                     [&] { return render->SetPreviewMirror(mirror); });
  });
}

int VideoSettings::SetDisplayMode(int mode) {
  AVCORE_LOG(LS_INFO) << "SetDisplayMode mode=" << mode;
  return host_.InvokeSync(RTC_FROM_HERE, [&] {
    if (!Previewing()) {
      AVCORE_LOG(LS_ERROR) << "SetDisplayMode return invalid state";
      return kReturnInvalidState;
    }
    auto render = host_.Controls().render;
    // Both refusals come before the assignment, so displayMode changes only when there is a render
    // to show it. Audio-only is tested first and therefore wins over a missing render.
    const int edit = host_.EditConfig([&](avcore::LivePusherConfig& c) {
      if (c.audioOnly)
        return kReturnInvalidState;
      if (!render)
        return NoPlugin("SetDisplayMode");
      c.displayMode = mode;
      return 0;
    });
    if (edit != 0)
      return edit;
    render->SetDisplayMode(mode);
    AVCORE_LOG(LS_VERBOSE) << "SetDisplayMode success";
    return 0;
  });
}

// Encoder settings.

int VideoSettings::UpdateVideoBitrate(bool max, int kbps) {
  const char* name = max ? "SetMaxVideoBitrate" : "SetMinVideoBitrate";
  // Two separate conditions: the state is still kStatePreviewing during a push, so is_pushing()
  // has to be asked as well.
  if (!Previewing() || !host_.is_pushing()) {
    AVCORE_LOG(LS_WARNING) << name << " return invalid param";
    return kReturnInvalidState;
  }
  auto encoder = host_.Controls().video_encoder;
  avcore::LivePusherConfig cfg;
  const int edit = host_.EditConfig([&](avcore::LivePusherConfig& c) {
    if (c.audioOnly)
      return kReturnInvalidState;
    // The limit would be stored with no encoder to apply it.
    if (!encoder)
      return NoPlugin(name);
    if (max)
      c.maxBitrate = kbps;
    else
      c.minBitrate = kbps;
    // The copy carries the new limit together with the stored other one, so encoder and monitor
    // work from the same pair.
    cfg = c;
    return 0;
  });
  if (edit != 0)
    return edit;
  // Halfway between the new limit and the other one, in 64 bits so that
  // two large limits cannot overflow.
  const int64_t mid = (static_cast<int64_t>(cfg.maxBitrate) +
                       static_cast<int64_t>(cfg.minBitrate)) /
                      2;
  // With minBitrate 1000, setting the maximum to 3000 passes 2000 and 3000; raising the minimum to
  // 2000 afterwards passes 2500 and 3000. The caller gets the encoder's answer, and the monitor
  // takes the new limits whatever that answer is.
  const int result =
      encoder->UpdateConfigReq(static_cast<int32_t>(mid), cfg.maxBitrate);
  // The monitor's limits follow the configuration.
  bitrate_monitor_->SetConfig(cfg);
  AVCORE_LOG(LS_VERBOSE) << name << " result " << result;
  return result;
}

int VideoSettings::SetMaxVideoBitrate(int max_bitrate_kbps) {
  AVCORE_LOG(LS_INFO) << "SetMaxVideoBitrate maxBitrate=" << max_bitrate_kbps;
  return host_.InvokeSync(RTC_FROM_HERE, [&] {
    return UpdateVideoBitrate(true, max_bitrate_kbps);
  });
}

int VideoSettings::SetMinVideoBitrate(int min_bitrate_kbps) {
  AVCORE_LOG(LS_INFO) << "SetMinVideoBitrate() minBitrate=" << min_bitrate_kbps;
  return host_.InvokeSync(RTC_FROM_HERE, [&] {
    return UpdateVideoBitrate(false, min_bitrate_kbps);
  });
}

// Resolution.

int VideoSettings::ChangeResolution(int width, int height) {
  AVCORE_LOG(LS_INFO) << "ChangeResolution width=" << width
                      << ", height=" << height;
  return host_.InvokeSync(RTC_FROM_HERE, [&] {
    if (!InitializedOrPreviewing()) {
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
    auto render = host_.Plugin(kVideoRenderPlugin);
    // Checked before the edit, so without a render the configuration keeps its old size.
    if (!render)
      return NoPlugin("ChangeResolution");
    avcore::LivePusherConfig cfg;
    // Picture size and encoding size move together. VideoCanvas::Init reads the encoding size from
    // the configuration, so a canvas set up later starts with the new one. The edit cannot refuse,
    // hence its result is not looked at.
    host_.EditConfig([&](avcore::LivePusherConfig& c) {
      c.width = width;
      c.height = height;
      c.videoEncodingWidth = width;
      c.videoEncodingHeight = height;
      cfg = c;
      return 0;
    });
    // Frames of the old size must not reach the new output.
    DrainPlugin(render);
    // Each of these controls is optional: an absent one is skipped and the call still returns 0.
    const PluginControls controls = host_.Controls();
    if (controls.output_canvas)
      controls.output_canvas->SetOutputResolution(width, height);
    if (controls.detect)
      controls.detect->SetResolution(width, height);
    if (controls.canvas)
      controls.canvas->SetOutputSize(width, height);
    // The resolution class of the automatic steps follows the new size.
    bitrate_monitor_->SetConfig(cfg);
    AVCORE_LOG(LS_VERBOSE) << "ChangeResolution return";
    return 0;
  });
}

int VideoSettings::ChangeCustomVideoResolution(int width, int height) {
  AVCORE_LOG(LS_INFO) << "ChangeCustomVideoResolution width=" << width
                      << ", height=" << height;
  return host_.InvokeSync(RTC_FROM_HERE, [&] {
    if (!InitializedOrPreviewing()) {
      AVCORE_LOG(LS_ERROR) << "ChangeCustomVideoResolution invalid state";
      return kReturnInvalidState;
    }
    if (width <= 0 || height <= 0) {
      AVCORE_LOG(LS_ERROR) << "ChangeCustomVideoResolution invalid param";
      return kReturnBadArgument;
    }
    // Unlike ChangeResolution, this size goes to the custom video control alone; neither the
    // configuration nor the bitrate monitor is changed here.
    auto custom = host_.Controls().custom_video;
    if (!custom)
      return NoPlugin("ChangeCustomVideoResolution");
    custom->UpdateResolution(0, width, height);
    return 0;
  });
}

// Nothing is returned to the caller: the codes inside the lambda only satisfy InvokeSync, and a
// call before initialization leaves just a log line.
void VideoSettings::SetIosScreenPusherFlag() {
  host_.InvokeSync(RTC_FROM_HERE, [&] {
    if (!host_.initialized()) {
      AVCORE_LOG(LS_ERROR) << "SetIosScreenPusherFlag invalid state";
      return kReturnInvalidState;
    }
    avcore::LivePusherConfig cfg;
    host_.EditConfig([&](avcore::LivePusherConfig& c) {
      c.isIosScreenPusher = true;
      cfg = c;
      return 0;
    });
    // Being on the queue is not enough here, because extern_video_info() reads the pointer without
    // going through the queue. The lock is taken after EditConfig has returned, so the edit never
    // runs under it.
    std::lock_guard<std::mutex> lock(extern_video_info_mutex_);
    // A repeated call sets the flag again but keeps the first object, so its statistics carry on
    // and the monitor and earlier readers stay on the same instance. Its fps and maxBitrate are
    // those of the first call.
    if (!extern_video_info_) {
      extern_video_info_ = std::make_shared<avcore::ExternVideoPacketInfo>(
          cfg.fps, cfg.maxBitrate);
      bitrate_monitor_->SetExternPacketInfo(extern_video_info_);
    }
    return 0;
  });
}

// Takes only the mutex, so it does not wait for the pusher queue. The returned shared_ptr keeps
// the object alive for the caller; the mutex covers the pointer, not the object's contents.
std::shared_ptr<avcore::ExternVideoPacketInfo>
VideoSettings::extern_video_info() const {
  std::lock_guard<std::mutex> lock(extern_video_info_mutex_);
  return extern_video_info_;
}

}  // namespace engine
