// The video encoder plugin: the pipeline stage between the render plugin
// and the output plugin. Raw frames arrive as duv::VideoFrame items on the
// plugin's own queue and go to a switching encoder through the frame
// adapter; every encoded frame leaves on the outgoing link as a VideoPacket.
// Queue congestion and misuse are reported to the engine as
// VideoEncoderStateRsp messages; the encoder implementation in use is told
// to the render plugin, which then draws in the pixel format it wants.
//
// Plugin state lives on the plugin's queue. The encoder's output callback
// runs on the encoder's output thread: it touches only the link, the
// statistics and the pts delay list, each under its own lock.
#ifndef PLUGINS_VIDEO_ENCODER_PLUGIN_H_
#define PLUGINS_VIDEO_ENCODER_PLUGIN_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "core/plugin_interface.h"
#include "encoders/video_encoder.h"
#include "plugins/video_encoder_control.h"

namespace avbase {
class GenericEncoder;
class GenericVideoEncoderCallback;
class VideoEncoderFactory;
}  // namespace avbase

namespace avcore {

class ImageFilter;

inline constexpr uint32_t kVideoEncoderQueueDrained = 0x10003001;
inline constexpr uint32_t kVideoEncoderQueueFull = 0x10003002;
inline constexpr uint32_t kVideoEncoderInitFailed = 0x10003003;
inline constexpr uint32_t kVideoEncoderNotInitialised = 0x10003101;
inline constexpr uint32_t kVideoEncoderNullData = 0x10003102;

// Message type 14 to the engine.
class VideoEncoderStateRsp : public PluginMsg {
 public:
  VideoEncoderStateRsp(uint32_t code, int32_t value, int32_t value2);
  ~VideoEncoderStateRsp() override;

  uint32_t code;
  int32_t value;
  int32_t value2;
};

struct VideoEncoderStatistics {
  int32_t frame_rate = 0;
  int32_t target_bitrate_kbps = 0;
  int32_t encoded_width = 0;
  int32_t encoded_height = 0;
  int32_t encoded_fps = 0;
  int64_t encoded_bps = 0;
  int64_t total_frames = 0;
  int64_t total_bits = 0;
  int64_t window_frames = 0;
  int64_t window_bits = 0;
  int64_t first_pts = 0;         // µs
  int64_t last_pts = 0;          // µs
  int64_t encoded_duration = 0;  // µs
  int32_t last_qp = 0;
  bool software = false;
};

class VideoEncoderPlugin : public PluginInterface, public VideoEncoderControl {
 public:
  static constexpr int kStateInitialised = 0;
  static constexpr int kStateReset = 1;
  // Waiting frames that raise the queue-full warning, and that clear it.
  static constexpr int kQueueFullMark = 13;
  static constexpr int kQueueDrainedMark = 1;
  // Bound of the pts delay list: entries of frames the encoder never
  // returns (skipped, failed, held at a stop) must not pile up.
  static constexpr size_t kMaxDelayEntries = 256;
  // ExEventMsg ids this plugin takes and sends.
  static constexpr uint64_t kEventForceIdr = 1;
  static constexpr uint64_t kEventUpdateBitrate = 2;
  static constexpr uint64_t kEventEncoderKind = 4;

  // Named "video_encoder" (short name "ve"), with a queue thread of its own.
  // `factory` makes the encoders; null uses the switching encoder's factory
  // over the hardware encoder.
  VideoEncoderPlugin(
      MicroCoreHandler* core,
      int id,
      std::unique_ptr<avbase::VideoEncoderFactory> factory = nullptr);
  ~VideoEncoderPlugin() override;

  int DataProcess(std::shared_ptr<PluginData> data,
                  std::shared_ptr<PluginLinkInfo> link) override;
  int MsgProcess(std::shared_ptr<PluginMsg> msg) override;
  int LinkAsSource(std::shared_ptr<PluginLinkInfo> link) override;
  int UnlinkAsSource(std::shared_ptr<PluginLinkInfo> link) override;
  int LinkAsDestination(std::shared_ptr<PluginLinkInfo> link) override;
  int UnlinkAsDestination(std::shared_ptr<PluginLinkInfo> link) override;

  // The engine's calls; each runs on the plugin's queue and waits.
  int InitEnc(const VideoEncoderInitConfig& config) override;
  int UnInitEnc(int unused = 0) override;
  int ForceIdr(int unused = 0);
  int UpdateConfigReq(int32_t bitrate_kbps, int32_t max_bitrate_kbps) override;
  // 1 asks for the hardware implementation, anything else for software.
  int SwitchEncoderType(int type) override;

  // Any thread.
  VideoEncoderStatistics GetStatistics();
  VideoEncodeFigures Figures() override;
  void SetTargetPluginId(int id) override { render_plugin_id_.store(id); }
  // Drops the frames waiting in the queue (the engine's answer to a
  // queue-full warning).
  void FlushQueue() override;

  // For tests: entries waiting in the pts delay list.
  size_t delay_list_size();

 private:
  class Callback;
  struct DelayEntry {
    int64_t input_time_ms;
    int64_t pts_us;
  };

  int DoInitEnc(const VideoEncoderInitConfig& config);
  int DoUnInitEnc();
  int DoForceIdr();
  int DoUpdateConfigReq(int32_t bitrate_kbps);
  int DoSwitchEncoderType(int type);
  void CheckQueue();
  void SendState(uint32_t code, int32_t value);
  void NotifyRealCodecEncoderUpdate(bool is_hard);
  // -1 when the encoder does not answer.
  int64_t QueryOption(int32_t id, bool* answered);
  void ReleaseEncoder();

  // Encoder output thread.
  int OnEncodedImage(const std::shared_ptr<avbase::EncodedVideoFrame>& frame);
  int OnEncoderEvent(const std::shared_ptr<avbase::VideoEncoderEventBase>& e);

  std::unique_ptr<avbase::VideoEncoderFactory> factory_;
  std::shared_ptr<avbase::VideoEncoder> encoder_;
  std::unique_ptr<Callback> callback_;
  std::unique_ptr<avbase::GenericVideoEncoderCallback> generic_callback_;
  std::unique_ptr<avbase::GenericEncoder> generic_encoder_;
  std::unique_ptr<ImageFilter> image_filter_;
  std::weak_ptr<SerialTaskQueue> weak_queue_;

  int state_ = kStateReset;
  int32_t codec_type_ = avbase::kVideoCodecH264;
  bool i420_input_ = false;
  bool force_key_frame_ = false;
  // FlushQueue may clear it from the engine's thread.
  std::atomic<bool> queue_full_{false};
  int pending_ = 0;
  std::atomic<int> render_plugin_id_{-1};
  std::atomic<bool> sps_pps_update_{false};
  std::atomic<int64_t> send_failures_{0};

  std::mutex link_mutex_;
  std::shared_ptr<PluginLinkInfo> link_;

  // Never held together with delay_mutex_.
  std::mutex stats_mutex_;
  bool has_stats_ = false;
  VideoEncoderStatistics stats_;
  int64_t rate_window_start_ms_ = 0;

  std::mutex delay_mutex_;
  std::deque<DelayEntry> delay_list_;
};

}  // namespace avcore

#endif  // PLUGINS_VIDEO_ENCODER_PLUGIN_H_
