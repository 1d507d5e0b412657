// How the engine reaches its plugins without being built against them: the
// plugins' area (or a test) registers, per plugin type id, a creator, and
// once the readers of the plugin messages the engine acts on and the few
// direct plugin calls it makes. Whatever is not registered is simply absent:
// the slot stays empty, the message is treated as unknown.
#ifndef PUSHER_ENGINE_PLUGINS_H_
#define PUSHER_ENGINE_PLUGINS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/plugin_interface.h"
#include "pusher/plugin_figures.h"

namespace avcore {
class MicroCoreHandler;
}

namespace engine {

class AudioObserverBridge;
class CustomDetectorBridge;
class CustomFilterBridge;
class SnapshotCallback;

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

using PluginCreator = std::function<std::shared_ptr<avcore::PluginInterface>(
    avcore::MicroCoreHandler* core,
    int type_id)>;

// Fields of a type-11 or type-12 event message.
struct EventNotifyFields {
  uint64_t event_id = 0;
  int32_t value = 0;
};
// Fields of a type-14 video encoder state message.
struct VideoEncoderStateFields {
  int32_t state = 0;
  int32_t target_fps = 0;
  int32_t error_result = 0;
};

// What the capture plugin is initialised with.
struct CaptureParams {
  int32_t camera_position = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t fps = 0;
  int32_t orientation = 0;
  int32_t reserved = 0;
  int32_t buffer_count = 8;
  bool auto_focus = true;
  bool flash = false;
};

// The render plugin's set-up for a preview: it creates and attaches its GL
// context, takes the application's hooks, draws into `view` and adds a
// frame view for the capture.
struct RenderSetup {
  void* view = nullptr;
  int32_t width = 0;  // capture size
  int32_t height = 0;
  int32_t view_width = 0;  // preview size; 0 leaves it as it is
  int32_t view_height = 0;
  int32_t fps = 0;
  int32_t pixel_format = 3;  // 5 I420 memory, 3 native pixel buffer
  bool preview = true;
  bool push_mirror = true;
  bool preview_mirror = true;
  int32_t display_mode = 1;
  // Out: the attached GL context (0 when none could be attached) and the
  // frame view id for the capture (-1 when none).
  int64_t gl_context = 0;
  int32_t frame_view_id = -1;
};

// The audio capture chain's settings.
struct AudioCaptureParams {
  int32_t sample_rate = 0;
  int32_t channels = 0;
  int32_t format = 0;
  int32_t scene = 1;
  int32_t session_restriction = 0;
  bool headset_on = false;
};

struct PluginBindings {
  std::function<std::optional<EventNotifyFields>(const avcore::PluginMsg&)>
      read_event_notify;
  std::function<std::optional<EventNotifyFields>(const avcore::PluginMsg&)>
      read_capture_event_notify;
  std::function<std::optional<VideoEncoderStateFields>(
      const avcore::PluginMsg&)>
      read_video_encoder_state;
  std::function<int32_t(avcore::PluginInterface& capture)> get_capture_fps;
  std::function<void(avcore::PluginInterface& capture, int32_t fps)>
      set_capture_fps;
  std::function<void(avcore::PluginInterface& encoder)> flush_video_encoder;

  // Preview. Each returns 0 on success; an unbound call counts as done.
  std::function<int(avcore::PluginInterface& capture, const CaptureParams&)>
      capture_init;
  std::function<int(avcore::PluginInterface& capture, int32_t frame_view_id)>
      capture_start;
  std::function<int(avcore::PluginInterface& capture)> capture_stop;
  std::function<int(avcore::PluginInterface& capture)> capture_destroy;
  std::function<int(avcore::PluginInterface& render, RenderSetup*)>
      render_setup;
  // The audio capture chain; either plugin may be absent (null). Each
  // returns 0 on success.
  std::function<int(avcore::PluginInterface* device,
                    avcore::PluginInterface* process,
                    const AudioCaptureParams&)>
      audio_init;
  std::function<int(avcore::PluginInterface* device,
                    avcore::PluginInterface* process)>
      audio_uninit;
  std::function<int(avcore::PluginInterface* device,
                    avcore::PluginInterface* process,
                    const AudioCaptureParams&,
                    bool start_device,
                    bool start_playout)>
      audio_start;
  std::function<int(avcore::PluginInterface* device,
                    avcore::PluginInterface* process)>
      audio_stop;

  // Hands the application's hooks to the plugins that call them.
  std::function<void(avcore::PluginInterface& render,
                     std::shared_ptr<CustomFilterBridge>)>
      set_render_filter;
  std::function<void(avcore::PluginInterface& detect,
                     std::shared_ptr<CustomDetectorBridge>,
                     int32_t width,
                     int32_t height)>
      set_detector;
  std::function<void(avcore::PluginInterface& detect)> release_detector;
  std::function<void(avcore::PluginInterface& audio_device,
                     std::shared_ptr<AudioObserverBridge>)>
      register_audio_observer;
  std::function<void(avcore::PluginInterface& render,
                     std::shared_ptr<SnapshotCallback>)>
      set_snapshot_callback;
  std::function<
      void(avcore::PluginInterface& render, int32_t count, int32_t interval_ms)>
      render_snapshot;
  // The video canvas: attach a GL context (0 when none), then initialise
  // with the output pixel format and size.
  std::function<int64_t(avcore::PluginInterface& canvas)> canvas_attach;
  std::function<int(avcore::PluginInterface& canvas,
                    int32_t pixel_format,
                    int32_t width,
                    int32_t height)>
      canvas_init;
  // Undoes both: releases the canvas's output and detaches its GL context;
  // returns the detach result.
  std::function<int(avcore::PluginInterface& canvas)> canvas_uninit;
  // Releases what render_setup made; returns the GL context detach result.
  std::function<int(avcore::PluginInterface& render)> render_teardown;

  // Bitrate monitor, camera, video and status settings. Unbound calls
  // read as zero figures and do nothing.
  std::function<VideoEncodeFigures(avcore::PluginInterface& encoder)>
      video_encoder_figures;
  // Target and maximum bitrate in kbit/s; returns the encoder's result.
  std::function<int(avcore::PluginInterface& encoder,
                    int32_t bitrate_kbps,
                    int32_t max_bitrate_kbps)>
      video_encoder_update_bitrate;
  std::function<RtmpSendFigures(avcore::PluginInterface& rtmp,
                                int64_t window_us)>
      rtmp_send_figures;
  std::function<void(avcore::PluginInterface& rtmp)> rtmp_reset_statistics;
  // Bandwidth estimate in bit/s; negative when unknown.
  std::function<int64_t(avcore::PluginInterface& nubo)> nubo_bandwidth;
  std::function<int(avcore::PluginInterface& capture,
                    const CameraControlReq& req)>
      camera_control;
  std::function<float(avcore::PluginInterface& capture, CameraQuery query)>
      camera_query;
  std::function<int(avcore::PluginInterface& render)> render_switch_push_mirror;
  std::function<int(avcore::PluginInterface& render)>
      render_switch_preview_mirror;
  // Bring the render's mirroring to the wanted state (no switch when it is
  // there already). Preferred over the switches when bound.
  std::function<int(avcore::PluginInterface& render, bool mirrored)>
      render_set_push_mirror;
  std::function<int(avcore::PluginInterface& render, bool mirrored)>
      render_set_preview_mirror;
  std::function<void(avcore::PluginInterface& render, int32_t mode)>
      render_set_display_mode;
  std::function<int(avcore::PluginInterface& render,
                    int32_t width,
                    int32_t height)>
      render_set_output_resolution;
  std::function<void(avcore::PluginInterface& detect,
                     int32_t width,
                     int32_t height)>
      detect_set_frame_size;
  std::function<void(avcore::PluginInterface& canvas,
                     int32_t width,
                     int32_t height)>
      canvas_set_output_size;
  std::function<void(avcore::PluginInterface& custom_video,
                     int32_t video_id,
                     int32_t width,
                     int32_t height)>
      custom_video_update_resolution;
  // Status reads; each fills only what its plugin knows.
  std::function<int32_t(avcore::PluginInterface& audio_device)>
      audio_device_sample_rate;
  // Info 0: the configured bitrate × 1000; info 1: packets per second.
  // Negative: unknown.
  std::function<int64_t(avcore::PluginInterface& audio_encoder, int32_t info)>
      audio_encoder_info;
  std::function<int32_t(avcore::PluginInterface& render)> render_fps;
  // Time of the last captured frame, µs.
  std::function<int64_t(avcore::PluginInterface& capture)>
      capture_last_time_us;
  // Capture and music volume.
  std::function<void(avcore::PluginInterface& audio_process,
                     int32_t* capture_volume,
                     int32_t* music_volume)>
      audio_process_volumes;
  std::function<UploadFigures(avcore::PluginInterface& rtmp,
                              int64_t window_us)>
      rtmp_upload_figures;
  std::function<UploadFigures(avcore::PluginInterface& nubo)>
      nubo_upload_figures;
  std::function<std::string(avcore::PluginInterface& nubo)> nubo_trace_id;
};

// Process-wide; safe from any thread. A later registration replaces an
// earlier one; an empty creator removes it.
void RegisterPluginCreator(int type_id, PluginCreator creator);
std::shared_ptr<avcore::PluginInterface> CreatePlugin(
    int type_id,
    avcore::MicroCoreHandler* core);
void SetPluginBindings(const PluginBindings& bindings);
PluginBindings GetPluginBindings();

}  // namespace engine

#endif  // PUSHER_ENGINE_PLUGINS_H_
