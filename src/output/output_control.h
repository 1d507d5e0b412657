// What the engine asks of the output of a push (RTMP, or the low-latency
// Nubo output), the record it initialises it with and the figures the
// once-a-second control and the status read. Implemented by
// RtmpPusherPlugin.
#ifndef OUTPUT_OUTPUT_CONTROL_H_
#define OUTPUT_OUTPUT_CONTROL_H_

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace avcore {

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

// Application data for the stream's SEI, from malloc.
struct SeiInfo {
  struct Free {
    void operator()(uint8_t* p) const { free(p); }
  };
  std::unique_ptr<uint8_t[], Free> data;
  int32_t size = 0;
  int32_t repeat = 0;
  int32_t delay_ms = 0;
  bool key_frame_only = false;
  // Sent with the stream's delay marker (the RTMP output only).
  bool gdelay = false;
};

class OutputControl {
 public:
  virtual ~OutputControl() = default;
  // Each returns 0 on success, or the output's error.
  virtual int InitOutput(const OutputInitParams& params) = 0;
  virtual int Start(const std::string& url) = 0;
  // Interrupts a connect or a blocked send at once.
  virtual int StopWorking() = 0;
  // From any thread, without waiting for the output's queue: ends a
  // connect, a reconnection or a publish in flight at once, so that the
  // stop queued behind it comes in time. A stream that is up and sending
  // is left alone (its stop sends the last frames first).
  virtual void AbortConnect() {}
  virtual int Reset() = 0;
  virtual int Uninit() = 0;
  virtual int Reconnect(const std::string& url) = 0;
  // The plugin whose packets it sends.
  virtual void SetTargetPluginId(int id) = 0;
  // True while connected and sending.
  virtual bool Sending() = 0;
  virtual RtmpSendFigures SendFigures(int64_t window_us) = 0;
  virtual void ResetStatisticsInfo() = 0;
  virtual UploadFigures Upload(int64_t window_us) = 0;
  // Bandwidth estimate in bit/s; negative when the output makes none.
  virtual int64_t BandwidthEstimate() = 0;
  // The output's trace id; empty without one.
  virtual std::string TraceId() = 0;
  // Takes the data in every case: queued while pushing, else refused (the
  // output's error) and released.
  virtual int AddSeiInfo(SeiInfo info) = 0;
};

}  // namespace avcore

#endif  // OUTPUT_OUTPUT_CONTROL_H_
