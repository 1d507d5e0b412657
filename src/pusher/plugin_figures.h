// Plain records of what the engine reads from, or asks of, its plugins
// through the bindings of engine_plugins.h. The engine cannot see the plugin
// classes, so every figure it needs travels in one of these.
#ifndef PUSHER_PLUGIN_FIGURES_H_
#define PUSHER_PLUGIN_FIGURES_H_

#include <cstdint>
#include <string>

namespace engine {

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

// What the RTMP output tells the bitrate monitor.
struct RtmpSendFigures {
  int32_t cached_frames = 0;  // video frames waiting to be sent
  int64_t bandwidth_bps = 0;  // video sent over the requested window
  int64_t socket_pending_bytes = 0;
  int64_t socket_buffer_bytes = 0;
  int64_t socket_send_delay_ms = 0;  // of the last send
};

// The upload side of a status read: written from the output of the push.
struct UploadFigures {
  int32_t audio_upload_kbps = 0;
  int32_t video_upload_kbps = 0;
  int64_t audio_packets_in_buffer = 0;
  int64_t video_packets_in_buffer = 0;
  int32_t audio_upload_fps = 0;
  int32_t video_upload_fps = 0;
  int64_t uploaded_audio_pts = 0;
  int64_t uploaded_video_pts = 0;
  int64_t audio_pts_before_adjust_ms = 0;
  int64_t video_pts_before_adjust_ms = 0;
  int64_t audio_pts_after_adjust_ms = 0;  // RTMP only
  int64_t video_pts_after_adjust_ms = 0;  // RTMP only
  int64_t previous_key_frame_pts = 0;     // RTMP only
  int64_t last_video_pts_in_buffer = 0;   // RTMP only
  int64_t last_audio_pts_in_buffer = 0;   // RTMP only
  int64_t uploaded_bytes = 0;
  int64_t upload_time = 0;
  int64_t uploaded_video_frames = 0;
  int64_t uploaded_audio_frames = 0;
  int64_t dropped_video_duration = 0;
  int64_t dropped_audio_duration = 0;
  int64_t video_frame_counter = 0;
  int64_t audio_frame_counter = 0;
  int32_t dropped_video_frames = 0;
  int32_t disconnects = 0;  // RTMP only
  int32_t reconnects = 0;   // RTMP only
  int64_t audio_capture_to_upload_ms = 0;
  int64_t video_capture_to_upload_ms = 0;
  int32_t current_packet_size = 0;  // RTMP only
  int64_t av_pts_diff = 0;
  int32_t queue_value = 0;                  // RTMP only
  int32_t max_audio_packets_in_buffer = 0;  // RTMP only
  int32_t max_video_packets_in_buffer = 0;  // RTMP only
  int32_t time_difference = 0;              // RTMP only
  int32_t rtt = 0;                          // Nubo only
  int32_t video_loss_rate = 0;              // Nubo only
  int32_t audio_loss_rate = 0;              // Nubo only
  int32_t video_resend_kbps = 0;            // Nubo only
  int32_t audio_resend_kbps = 0;            // Nubo only
  int32_t latest_video_kbps = 0;
  int32_t latest_audio_kbps = 0;
  int32_t last_send_size = 0;           // RTMP only
  int32_t last_send_time = 0;           // RTMP only
  int32_t delays_ms[4] = {0, 0, 0, 0};  // capture, encode, send, total
  std::string video_frame_sizes;
  std::string video_frame_queue;  // RTMP only
  std::string audio_frame_queue;  // RTMP only
};

// The camera request of the capture plugin.
struct CameraControlReq {
  enum Kind : int32_t {
    kSwitch = 0,
    kAutoFocus = 1,
    kFocusOnPoint = 2,
    kZoom = 3,
    kTorch = 4,
    kExposure = 5,
  };
  int32_t kind = 0;
  float value = 0;    // zoom, exposure, or x of the point
  float value2 = 0;   // y of the point
  bool flag = false;  // auto focus or torch on
};

// The camera read-backs.
enum class CameraQuery { kMaxZoom, kExposure, kMinExposure, kMaxExposure };

}  // namespace engine

#endif  // PUSHER_PLUGIN_FIGURES_H_
