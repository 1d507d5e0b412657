// The adapter between the Nubo pusher plugin and the network SDK's handle
// (zephnet::ZephNet): it configures one SDK engine, publishes one stream of
// one video and one audio track, turns the pipeline's encoded packets into
// the SDK's counted packets (start codes, 90 kHz and sample-clock stamps),
// and passes the SDK's results and media events on to the plugin and, as
// event reports, to the engine.
//
//   NetworkProxy proxy(&plugin, core);
//   proxy.Init(params);
//   int stream = proxy.Publish("nubo://host/live/s@sfu_ip=...");
//   proxy.SendVideoPacket(packet, sei.data(), sei.size(), nullptr, 0);
#ifndef OUTPUT_NUBO_NETWORK_PROXY_H_
#define OUTPUT_NUBO_NETWORK_PROXY_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "netsdk/engine/vantel_net_api.h"
#include "netsdk/engine/zephnet_callback.h"

namespace avcore {

class AudioPacket;
class MicroCoreHandler;
class VideoPacket;

struct NetworkProxyInitParams {
  std::string client_id;
  int32_t audio_sample_rate = 0;
  int32_t audio_channels = 0;
  int32_t audio_codec = 1006;  // AAC
  int32_t video_codec = 3;     // 3 H.264, 4 HEVC
  int32_t video_bitrate = 0;   // bit/s
  int32_t video_fps = 0;
  int32_t video_width = 0;
  int32_t video_height = 0;
};

class NetworkProxy : public zephnet::ZephNetCallBack {
 public:
  // What the proxy tells its plugin; called on the network SDK's threads.
  class Callback {
   public:
    virtual ~Callback() = default;
    virtual void OnPublishSuccess(const std::string& trace_id) = 0;
    // `cause` says why in words: "no answer from 10.0.0.1:1106 in 30 s".
    virtual void OnPublishFailure(int code, const std::string& cause) = 0;
    // The server's address answered that nothing is there (ICMP port,
    // host or network unreachable); `cause` says so in words.
    virtual void OnServerUnreachable(const std::string& cause) = 0;
    virtual void LostConnection(int event) = 0;
    virtual void OnDnsFailed() = 0;
    virtual void OnRecoveredConnection() = 0;
    virtual void OnRequestKeyFrame() = 0;
    virtual void OnUpdateBitrate(int bps) = 0;
    virtual void OnGetNetworkStats(const zephnet::NetStats& stats,
                                   int capture_delay_ms) = 0;
  };

  // Track labels of the published stream.
  static constexpr char kVideoLabel[] = "duv video";
  static constexpr char kAudioLabel[] = "duv audio";

  // `report_core` receives the event reports (null: dropped). Neither is
  // owned; both must outlive the proxy.
  NetworkProxy(Callback* callback, MicroCoreHandler* report_core);
  ~NetworkProxy() override;
  NetworkProxy(const NetworkProxy&) = delete;
  NetworkProxy& operator=(const NetworkProxy&) = delete;

  // Each returns the SDK's result, or -1 without an SDK handle.
  int Init(const NetworkProxyInitParams& params);
  int Destroy();
  // Forgets the stream and resets the SDK handle.
  void Reset();
  // Bytes the network SDK has sent on its transport.
  uint64_t SentBytes();
  // The new stream id (0 or more) or a negative code.
  int Publish(const std::string& url);
  int UnPublish();
  // 0 on success. `capture_time_us` is the frame's capture time on the
  // pipeline's wall clock (0 or less: unknown, taken as now); `packet->pts`
  // is the push's ms timeline the RTP sample clock follows.
  int SendAudioPacket(const std::shared_ptr<AudioPacket>& packet,
                      int64_t capture_time_us = 0);
  // The packet goes out behind `prefix2` and `prefix` (in that order), all
  // length-prefixed NAL units rewritten to start codes.
  int SendVideoPacket(const std::shared_ptr<VideoPacket>& packet,
                      const uint8_t* prefix,
                      int32_t prefix_size,
                      const uint8_t* prefix2,
                      int32_t prefix2_size);

  // zephnet::ZephNetCallBack.
  void OnPublishResult(const zephnet::StreamResult& result, int code) override;
  void OnUnPublishResult(const zephnet::StreamIdResult& result,
                         int code) override;
  void OnMediaEvents(zephnet::NetEventBase* event) override;

  int32_t stream_id() const { return stream_id_.load(); }
  // Publish, unpublish and reset requests handed to the SDK so far.
  int publish_calls() const { return publish_calls_.load(); }
  int unpublish_calls() const { return unpublish_calls_.load(); }
  int reset_calls() const { return reset_calls_.load(); }
  const std::shared_ptr<zephnet::ZephNet>& net() const { return net_; }
  // The SDK configuration record Init builds (for tests).
  zephnet::CreateParam* last_create_param_for_testing() {
    return last_create_.get();
  }

  // Rewrites the 4-byte big-endian length prefixes of `data` into start
  // codes in place. A unit is rewritten only when it lies wholly inside the
  // buffer; a malformed length (top bit set, zero, or past the end) stops
  // the walk. Returns the units rewritten when they fill the buffer
  // exactly, else -1 - the units rewritten before the walk stopped.
  static int RewriteLengthPrefixes(uint8_t* data, int32_t size);
  // Video frames refused for a malformed length prefix (never sent).
  int64_t refused_frames() const { return refused_frames_.load(); }
  // sample_rate × pts_ms ÷ 1000 on the sample clock, kept in 32 bits.
  static uint32_t SampleStamp(int32_t sample_rate, int64_t pts_ms);
  // A wall-clock time (ms, the pipeline's capture stamps) on the clock of
  // the RTP/RTCP module (rtc::TimeMillis), which sender reports extrapolate
  // on. Taken at the moment of the call, so a step of the wall clock moves
  // only the frames in flight across it.
  static int64_t ModuleClockMs(int64_t wall_ms);
  // Samples in one AAC-LC access unit: the audio RTP clock advances by
  // exactly this much per frame.
  static constexpr uint32_t kAacFrameSamples = 1024;
  // The SDK log level for the pipeline's minimum severity, and the
  // pipeline severity for an SDK level (-1: dropped).
  static int SdkLevelForSeverity(int severity);
  static int SeverityForSdkLevel(int level);
  // Why a publish failed, in words, for the failure's code.
  static std::string PublishFailureCause(const zephnet::StreamResult& result,
                                         int code);
  // What an ICMP answer (as the socket's errno) says of `ip`:`port`.
  static std::string UnreachableCause(const std::string& ip,
                                      int32_t port,
                                      int32_t err);

 private:
  void Report(const std::string& tag, const std::string& text);

  Callback* const callback_;
  MicroCoreHandler* const report_core_;
  std::shared_ptr<zephnet::ZephNet> net_;
  NetworkProxyInitParams params_;
  // Written by the SDK's threads too.
  std::atomic<int32_t> stream_id_{-1};
  std::string url_;
  // Encoder input minus capture time (ms) of the frames since the last
  // statistics event. 64-bit sum and count: a fast encoder fills an
  // interval with many more than 255 frames.
  std::atomic<int64_t> capture_delay_sum_{0};
  std::atomic<int64_t> capture_delay_count_{0};
  std::unique_ptr<zephnet::CreateParam> last_create_;
  std::atomic<int> publish_calls_{0};
  std::atomic<int64_t> refused_frames_{0};
  std::atomic<int> unpublish_calls_{0};
  std::atomic<int> reset_calls_{0};
  // The audio sample clock: the last RTP timestamp and its rate (0: none
  // yet). Written on the plugin's queue only.
  uint32_t last_audio_stamp_ = 0;
  int32_t audio_stamp_rate_ = 0;
};

}  // namespace avcore

#endif  // OUTPUT_NUBO_NETWORK_PROXY_H_
