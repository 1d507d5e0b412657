// The plugin calls of a push: output, encoders, pause and resume. Like the
// bindings of engine_plugins.h (which hold the figures the once-a-second
// control reads) they are registered by whoever knows the plugin classes
// (bindings/real_plugins.cc, or a test); an unbound call counts as done.
#ifndef PUSHER_PUSH_BINDINGS_H_
#define PUSHER_PUSH_BINDINGS_H_

#include <cstdint>
#include <functional>
#include <string>

#include "core/plugin_interface.h"

namespace engine {

// What an output plugin is initialised with.
struct OutputInitParams {
  int32_t send_timeout_ms = 3000;
  int32_t connect_retry_count = 5;
  int32_t connect_retry_interval_ms = 1000;
  bool audio_only = false;
  int64_t pts_max_diff = 200000;
  // [0] send time-outs tolerated, [1] queued video frames allowed,
  // [2] the frame rate, [3] left to the output.
  int32_t tuning[4] = {10, 200, 40, 60};
  int32_t flag = 20;
  // The low-latency output only.
  int32_t audio_sample = 32000;
  int32_t audio_channel = 2;
  int32_t audio_bitrate = 64000;
  int32_t fps = 20;
  int32_t width = 0;
  int32_t height = 0;
  int32_t max_bitrate = 1048576;  // bit/s, as kbit/s × 1024
  // Both.
  int32_t hevc = 0;  // H.265 from the hardware encoder
  std::string url;   // low-latency output only
};

// What the video encoder plugin is initialised with.
struct VideoEncoderParams {
  int32_t width = 0;
  int32_t height = 0;
  int32_t bitrate_kbps = 0;
  int32_t max_bitrate_kbps = 0;
  int32_t fps = 0;
  int32_t gop_frames = 0;
  int32_t pixel_format = 3;  // 5 I420 memory, 3 native pixel buffer
  int32_t codec = 0;         // 0 H.264, 1 H.265
  int32_t b_frames = 0;
  bool software = false;
};

// What the audio encoder plugin is initialised with (AAC).
struct AudioEncoderParams {
  int32_t codec = 1006;
  int32_t sample_rate = 0;
  int32_t channels = 0;
  int32_t bitrate = 0;  // bit/s
  int32_t object_type = 2;
  bool sbr_flag = false;
  int32_t bitstream_type = 0;  // 0 raw, 1 ADTS
};

struct PushBindings {
  // The output plugin of the push (either scheme). 0 on success.
  std::function<int(avcore::PluginInterface& output, const OutputInitParams&)>
      output_init;
  std::function<int(avcore::PluginInterface& output, const std::string& url)>
      output_start;
  // Interrupts a connect or a blocked send at once.
  std::function<int(avcore::PluginInterface& output)> output_stop_working;
  std::function<int(avcore::PluginInterface& output)> output_stop;
  std::function<int(avcore::PluginInterface& output)> output_uninit;
  std::function<int(avcore::PluginInterface& output, const std::string& url)>
      output_reconnect;
  std::function<void(avcore::PluginInterface& output, int source_id)>
      output_set_source;
  // True while the output is connected and sending.
  std::function<bool(avcore::PluginInterface& output)> output_sending;

  std::function<int(avcore::PluginInterface& encoder,
                    const VideoEncoderParams&)>
      video_encoder_init;
  std::function<int(avcore::PluginInterface& encoder)> video_encoder_uninit;
  std::function<void(avcore::PluginInterface& encoder, int source_id)>
      video_encoder_set_source;
  std::function<int(avcore::PluginInterface& encoder, bool hardware)>
      video_encoder_switch;

  std::function<int(avcore::PluginInterface& encoder,
                    const AudioEncoderParams&)>
      audio_encoder_init;
  std::function<int(avcore::PluginInterface& encoder)> audio_encoder_uninit;
  std::function<void(avcore::PluginInterface& process,
                     int32_t sample_rate,
                     int32_t channels)>
      audio_process_change_format;
  std::function<bool(avcore::PluginInterface& process)> audio_denoise_on;

  std::function<int(avcore::PluginInterface& capture)> capture_pause;
  std::function<int(avcore::PluginInterface& capture)> capture_resume;
  std::function<bool(avcore::PluginInterface& capture)> capture_paused;
  std::function<int(avcore::PluginInterface& render, bool paused)>
      render_set_paused;
  // `pause` shows the pause picture, `network` the network-poor picture;
  // neither brings the camera back.
  std::function<int(avcore::PluginInterface& render, bool pause, bool network)>
      render_display_push_image;
  // The render's average time per frame, ms.
  std::function<int32_t(avcore::PluginInterface& render)> render_ms_per_frame;
};

// Process-wide; safe from any thread. A later call replaces the bindings.
void SetPushBindings(const PushBindings& bindings);
PushBindings GetPushBindings();

}  // namespace engine

#endif  // PUSHER_PUSH_BINDINGS_H_
