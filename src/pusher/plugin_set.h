// The plugins a live pusher engine builds its pipeline from, handed to it
// when it is made: per plugin type a factory that makes the plugin and
// returns both its micro-core face (to register and link) and the narrow
// control the engine drives it through. The shipped set is
// MakeRealPluginSet() (real_plugin_set.h); tests hand fakes of the same
// interfaces. A factory left empty means the plugin is absent.
//
//   PluginSet set;
//   set.capture = [](avcore::MicroCoreHandler* core, int id) {
//     return MakePlugin<avcore::CaptureControl>(
//         std::make_shared<FakeCapture>(core, id));
//   };
//   NativeLivePusher pusher(std::move(set));
#ifndef PUSHER_PLUGIN_SET_H_
#define PUSHER_PLUGIN_SET_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>

#include "core/plugin_interface.h"
#include "output/output_control.h"
#include "plugins/audio_chain_control.h"
#include "plugins/audio_encoder_control.h"
#include "plugins/capture_control.h"
#include "plugins/custom_video_control.h"
#include "plugins/detect_control.h"
#include "plugins/live_player_control.h"
#include "plugins/video_encoder_control.h"
#include "render/canvas_control.h"
#include "render/render_control.h"

namespace avcore {
class MicroCoreHandler;
}

namespace engine {

// The records the engine and its plugins share, under the engine's names.
using avcore::AudioDeviceConfig;
using avcore::AudioEncoderParams;
using avcore::CameraControlReq;
using avcore::CameraQuery;
using avcore::CaptureVideoConfig;
using avcore::OutputInitParams;
using avcore::RenderSetup;
using avcore::RtmpSendFigures;
using avcore::UploadFigures;
using avcore::VideoEncodeFigures;
using avcore::VideoEncoderInitConfig;

// Plugin type ids; they are also the plugins' message ids.
enum PluginTypeId : int {
  kAudioDevicePlugin = 0,
  kAudioProcessPlugin = 1,
  kLivePlayerPlugin = 2,
  kAudioEncoderPlugin = 3,
  kCaptureVideoPlugin = 4,
  kVideoEncoderPlugin = 5,
  kVideoRenderPlugin = 6,
  kVideoCanvasPlugin = 7,
  kCustomVideoPlugin = 9,
  kNuboPusherPlugin = 11,
  kRtmpPusherPlugin = 12,
  kVideoDetectPlugin = 13,
  kVideoSharpPlugin = 14,
};

// Plugin events from here up are the push's own signals (set-up, connect,
// network); those up to kLastPushSetupEvent end a restart's hold.
inline constexpr uint64_t kFirstPluginEvent = 0x30000000;
inline constexpr uint64_t kLastPushSetupEvent = 0x30030900;

// The control of a plugin the engine only links (sharpener).
struct NoControl {};

template <class Control>
struct MadePlugin {
  std::shared_ptr<avcore::PluginInterface> plugin;
  // Null only when `plugin` is.
  std::shared_ptr<Control> control;
};

template <class Control>
using PluginFactory =
    std::function<MadePlugin<Control>(avcore::MicroCoreHandler* core,
                                      int type_id)>;

// A plugin class that implements its control itself.
template <class Control, class Plugin>
MadePlugin<Control> MakePlugin(std::shared_ptr<Plugin> plugin) {
  if constexpr (std::is_same_v<Control, NoControl>)
    return {plugin, std::make_shared<NoControl>()};
  else
    return {plugin, plugin};
}

struct PluginSet {
  PluginFactory<avcore::AudioDeviceControl> audio_device;
  PluginFactory<avcore::AudioProcessControl> audio_process;
  PluginFactory<avcore::LivePlayerControl> live_player;
  PluginFactory<avcore::AudioEncoderControl> audio_encoder;
  PluginFactory<avcore::CaptureControl> capture;
  PluginFactory<avcore::VideoEncoderControl> video_encoder;
  PluginFactory<avcore::RenderControl> render;
  PluginFactory<avcore::CanvasControl> canvas;
  PluginFactory<avcore::OutputControl> nubo_output;
  PluginFactory<avcore::CustomVideoControl> custom_video;
  PluginFactory<avcore::OutputControl> rtmp_output;
  PluginFactory<avcore::DetectControl> detect;
  PluginFactory<NoControl> sharp;
};

// The controls of the plugins an engine made; null where a plugin is
// absent.
struct PluginControls {
  std::shared_ptr<avcore::AudioDeviceControl> audio_device;
  std::shared_ptr<avcore::AudioProcessControl> audio_process;
  std::shared_ptr<avcore::LivePlayerControl> live_player;
  std::shared_ptr<avcore::AudioEncoderControl> audio_encoder;
  std::shared_ptr<avcore::CaptureControl> capture;
  std::shared_ptr<avcore::VideoEncoderControl> video_encoder;
  // The render's faces, all null or all set.
  std::shared_ptr<avcore::RenderPreviewControl> render;
  std::shared_ptr<avcore::RenderSnapshotControl> snapshots;
  std::shared_ptr<avcore::RenderOverlayControl> overlays;
  std::shared_ptr<avcore::RenderCanvasControl> output_canvas;
  std::shared_ptr<avcore::CanvasControl> canvas;
  std::shared_ptr<avcore::OutputControl> nubo_output;
  std::shared_ptr<avcore::CustomVideoControl> custom_video;
  std::shared_ptr<avcore::OutputControl> rtmp_output;
  std::shared_ptr<avcore::DetectControl> detect;
};

}  // namespace engine

#endif  // PUSHER_PLUGIN_SET_H_
