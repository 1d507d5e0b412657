/*
 * Fills a PluginSet with factories; no plugin is constructed here, since each factory makes its
 * plugin when it is called with a core and an id. Factory serves the plugins that need only those
 * two arguments, while audio process and the two outputs have lambdas of their own because they go
 * through Make or take an extra string. The audio device factory is installed before the set is
 * returned, so it is in place before a plugin from the set can exist.
 */
#include "pusher/real_plugin_set.h"

#include <memory>
#include <mutex>

#include "device/audio/audio_device_impl.h"
#include "device/audio/ios/audio_device_ios_adapter.h"
#include "output/nubo/nubo_pusher_plugin.h"
#include "output/rtmp/rtmp_pusher_plugin.h"
#include "plugins/audio_device_plugin.h"
#include "plugins/audio_encoder_plugin.h"
#include "plugins/audio_process_plugin2.h"
#include "plugins/capture_video_plugin.h"
#include "plugins/custom_video_plugin.h"
#include "plugins/live_player_plugin.h"
#include "plugins/video_detect_plugin.h"
#include "plugins/video_encoder_plugin.h"
#include "plugins/video_sharp_process_plugin.h"
#include "pusher/native_live_pusher.h"
#include "render/video_canvas_plugin.h"
#include "render/video_render_plugin.h"

namespace engine {

namespace {

// A factory of a plugin class that implements its control itself.
template <class Control, class Plugin>
PluginFactory<Control> Factory() {
  // Captures nothing, so the factory can be copied and called after MakeRealPluginSet has
  // returned.
  return [](avcore::MicroCoreHandler* core, int id) {
    return MakePlugin<Control>(std::make_shared<Plugin>(core, id));
  };
}

}  // namespace

// Calling this again builds a fresh set; just the device factory below is set once per process.
PluginSet MakeRealPluginSet() {
  static std::once_flag once;
  std::call_once(once, [] {
    webrtc::AudioDeviceModuleImpl::SetPlatformDeviceFactory(
        [] { return std::make_unique<webrtc::AudioDeviceIOSAdapter>(); });
  });
  PluginSet set;
  set.audio_device =
      Factory<avcore::AudioDeviceControl, avcore::AudioDevicePlugin>();
  set.audio_process = [](avcore::MicroCoreHandler* core, int id) {
    return MakePlugin<avcore::AudioProcessControl>(
        avcore::AudioProcessPlugin2::Make(core, id));
  };
  set.live_player =
      Factory<avcore::LivePlayerControl, avcore::LivePlayerPlugin>();
  set.audio_encoder =
      Factory<avcore::AudioEncoderControl, avcore::AudioEncoderPlugin>();
  set.capture = Factory<avcore::CaptureControl, avcore::CaptureVideoPlugin>();
  set.video_encoder =
      Factory<avcore::VideoEncoderControl, avcore::VideoEncoderPlugin>();
  set.render = Factory<avcore::RenderControl, avcore::VideoRenderPlugin>();
  set.canvas = Factory<avcore::CanvasControl, avcore::VideoCanvasPlugin>();
  set.detect = Factory<avcore::DetectControl, avcore::VideoDetectPlugin>();
  // NoControl fills the control parameter here, so callers get no control interface for this
  // plugin.
  set.sharp = Factory<NoControl, avcore::VideoSharpProcessPlugin>();
  // The version string is put together when the factory runs, not when the set is made.
  set.nubo_output = [](avcore::MicroCoreHandler* core, int id) {
    return MakePlugin<avcore::OutputControl>(
        std::make_shared<avcore::NuboPusherPlugin>(
            core, id, "iOS.PusherSDK.v" + NativeLivePusher::GetSdkVersion()));
  };
  set.custom_video =
      Factory<avcore::CustomVideoControl, avcore::CustomVideoPlugin>();
  set.rtmp_output = [](avcore::MicroCoreHandler* core, int id) {
    return MakePlugin<avcore::OutputControl>(
        std::make_shared<avcore::RtmpPusherPlugin>(
            core, id,
            "FMLE/3.0 (compatible; " + NativeLivePusher::GetSdkVersion() +
                ")"));
  };
  return set;
}

}  // namespace engine
