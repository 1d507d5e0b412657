// The pipeline's output stage for "nubo" URLs. It publishes through the
// network proxy and sends every encoded packet as it arrives: time stamps
// rebased to the first packet after each connection, video held back until
// a key frame, an SEI message attached on request. A lost connection is
// repaired by republishing within a bounded number of attempts and time;
// the transport's bitrate estimate and key-frame requests go back into the
// pipeline. Engine calls, packets, the reconnect task and the proxy's
// results all run on the plugin's own queue; the engine's getters read
// atomics from any thread.
#ifndef OUTPUT_NUBO_NUBO_PUSHER_PLUGIN_H_
#define OUTPUT_NUBO_NUBO_PUSHER_PLUGIN_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/plugin_interface.h"
#include "output/nubo/network_proxy.h"
#include "output/output_control.h"

namespace rtc {
class Event;
}  // namespace rtc

namespace avcore {

class DispatcherLooperId;
class Packet;
class VideoPacket;

inline constexpr uint32_t kNuboEventPushStarted = 0xf0030901;
inline constexpr uint32_t kNuboEventPushStopped = 0xf0030902;
inline constexpr uint32_t kNuboEventReconnectStart = 0xf0030905;
inline constexpr uint32_t kNuboEventReconnectSuccess = 0xf0030906;
inline constexpr uint32_t kNuboEventSeiSent = 0xf0030909;
inline constexpr uint32_t kNuboEventLinkLost = 0xf003090a;
inline constexpr uint32_t kNuboErrInvalidState = 0x30020901;
inline constexpr uint32_t kNuboErrReconnectFail = 0x30020906;
inline constexpr uint32_t kNuboErrPublish = 0x30020909;
inline constexpr uint32_t kNuboErrRefused = 0x3002090a;
inline constexpr int kNuboNullData = static_cast<int>(0x80000102);

// "No value" for the plugin's time stamps.
inline constexpr int64_t kNuboNoPts = -11111;

// What InitPusher takes (filled by the engine from its configuration).
struct NuboPushParams {
  int32_t audio_sample_rate = 0;
  int32_t audio_channels = 0;
  int32_t max_reconnect = 10;
  int32_t reconnect_interval_ms = 3000;  // kept when below 1
  bool audio_only = false;
  int32_t fps = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t video_bitrate = 0;  // bit/s
  int32_t hevc = 0;
  std::string url;
};

// The plugin's state. Fields the engine's threads or the network SDK's
// threads read are atomic; the rest is touched on the plugin's queue only.
struct NuboPusherPluginContext {
  template <class T>
  using A = std::atomic<T>;

  A<int32_t> video_encoder_id{-1};
  std::string url;
  A<int32_t> state{0};     // 0 uninitialised, 1 initialised, 3, 7
  A<int32_t> status{100};  // 100 idle, 200 reconnecting, 300, 400
  A<uint8_t> published{0};
  A<int64_t> loss_start_ms{0};  // 0: no loss in progress
  A<int32_t> max_attempts{10};
  A<int32_t> attempts{0};
  A<int32_t> reconnect_interval_ms{3000};
  A<uint8_t> audio_only{0};
  A<uint8_t> wait_key_frame{0};
  A<int32_t> hevc{0};
  int64_t first_send_us = kNuboNoPts;
  int64_t first_video_pts = kNuboNoPts;
  int64_t first_audio_pts = kNuboNoPts;
  int64_t base_pts = kNuboNoPts;
  int64_t key_frame_pts = kNuboNoPts;
  int64_t last_sent_audio_pts = kNuboNoPts;
  int64_t last_sent_video_pts = kNuboNoPts;
  A<int64_t> last_raw_audio_pts{0};
  A<int64_t> last_raw_video_pts{0};
  A<int64_t> last_audio_pts{0};  // rebased, ms
  A<int64_t> last_video_pts{0};
  A<int64_t> bytes_offered{0};
  A<int64_t> bytes_sent{0};
  A<int64_t> audio_sent{0};
  A<int64_t> video_sent{0};
  A<int64_t> audio_dropped{0};
  A<int64_t> video_dropped{0};
  A<int64_t> audio_failed{0};
  A<int64_t> video_failed{0};
  // What the dropped frames lasted, µs: each counts as long as the last
  // interval between two frames of its kind that arrived.
  A<int64_t> audio_dropped_us{0};
  A<int64_t> video_dropped_us{0};
  int64_t audio_in_pts = kNuboNoPts;  // raw, of the last that arrived
  int64_t video_in_pts = kNuboNoPts;
  int64_t audio_frame_us = 0;
  int64_t video_frame_us = 0;
  A<int32_t> max_audio_size{0};
  A<int32_t> max_video_size{0};
  A<int64_t> av_gap{0};
  A<int64_t> send_duration_us{0};
  A<int64_t> audio_delay_us{0};
  A<int64_t> video_delay_us{0};
  // From the network statistics.
  std::mutex delays_mutex;
  int32_t capture_delay_ms = 0;
  int32_t encoder_delay_ms = 0;
  int32_t sender_delay_ms = 0;
  int32_t total_delay_ms = 0;
  A<int32_t> rtt_ms{0};
  A<int32_t> send_kbps{0};
  A<int32_t> video_percent{0};
  A<int32_t> video_resend_kbps{0};
  A<int32_t> video_naks{0};
  A<int32_t> audio_percent{0};
  A<int32_t> audio_resend_kbps{0};
  A<int32_t> audio_naks{0};
  A<int32_t> quarter_fps{0};
  A<int64_t> qos_bitrate{-1};
  std::mutex history_mutex;
  std::deque<int32_t> fps_history;
  int64_t last_fps_sample_ms = 0;
  std::mutex trace_mutex;
  std::string trace_id;
  // The SEI message, length-prefixed; plugin queue only.
  std::vector<uint8_t> sei;
  int64_t sei_set_ms = 0;
  int32_t sei_repeat = 0;
  int32_t sei_delay_ms = 0;
  bool sei_key_only = false;
  int32_t sei_sent = 0;
};

class NuboPusherPlugin : public PluginInterface,
                         public OutputControl,
                         public NetworkProxy::Callback {
 public:
  // Waits up to `ms` or until woken by a stop; tests replace it.
  using Sleeper = std::function<void(int ms)>;

  static constexpr size_t kMaxHistoryEntries = 10;
  static constexpr int kMinReconnectSleepMs = 1000;
  static constexpr int64_t kMaxLossMs = 10000;
  // How often a loss in repair is checked against kMaxLossMs.
  static constexpr int kLossCheckMs = 100;
  static constexpr int kMaxSeiUserData = 4000;

  // Named "NuboPusher" (short name "nubo") with a queue thread of its own.
  // `client_id` identifies this client to the server.
  NuboPusherPlugin(MicroCoreHandler* core, int id, std::string client_id);
  ~NuboPusherPlugin() override;

  int DataProcess(std::shared_ptr<PluginData> data,
                  std::shared_ptr<PluginLinkInfo> link) override;
  int MsgProcess(std::shared_ptr<PluginMsg> msg) override;
  int LinkAsSource(std::shared_ptr<PluginLinkInfo> link) override;
  int UnlinkAsSource(std::shared_ptr<PluginLinkInfo> link) override;
  int LinkAsDestination(std::shared_ptr<PluginLinkInfo> link) override;
  int UnlinkAsDestination(std::shared_ptr<PluginLinkInfo> link) override;
  using PluginInterface::Init;

  // The engine's calls; each runs on the plugin's queue and waits.
  void SetVideoEncoderPluginId(int id) { ctx_->video_encoder_id = id; }
  int InitPusher(const NuboPushParams& params);
  int StartPush(const std::string& url);
  int StopPush();
  int UnInitPusher();
  int ReconnectPush(const std::string& url);
  // Takes over `data` (malloc'd) in every case. 0, or kNuboErrInvalidState
  // unless publishing.
  int OnServicePusherAddSeiInfoReq(uint8_t* data,
                                   int size,
                                   int repeat,
                                   int delay_ms,
                                   bool key_frame_only);

  // Any thread.
  int64_t GetAudioDelay();
  int64_t GetVideoDelay();
  void GetDelays(int32_t out[4]);
  std::string GetFpsHistory();
  int64_t GetEncodeBitrate() { return ctx_->qos_bitrate.load(); }
  std::string GetTraceId();
  void SetTraceId(const std::string& id);

  // OutputControl (the engine's view).
  int InitOutput(const OutputInitParams& params) override;
  int Start(const std::string& url) override { return StartPush(url); }
  int StopWorking() override;
  int Reset() override { return StopPush(); }
  int Uninit() override { return UnInitPusher(); }
  int Reconnect(const std::string& url) override { return ReconnectPush(url); }
  void SetTargetPluginId(int id) override { SetVideoEncoderPluginId(id); }
  bool Sending() override;
  RtmpSendFigures SendFigures(int64_t window_us) override;
  void ResetStatisticsInfo() override;
  UploadFigures Upload(int64_t window_us) override;
  int64_t BandwidthEstimate() override { return GetEncodeBitrate(); }
  std::string TraceId() override { return GetTraceId(); }
  int AddSeiInfo(SeiInfo info) override;

  // NetworkProxy::Callback (the network SDK's threads): each is carried
  // over to the plugin's queue.
  void OnPublishSuccess(const std::string& trace_id) override;
  void OnPublishFailure(int code, const std::string& cause) override;
  void OnServerUnreachable(const std::string& cause) override;
  void LostConnection(int event) override;
  void OnDnsFailed() override;
  void OnRecoveredConnection() override;
  void OnRequestKeyFrame() override;
  void OnUpdateBitrate(int bps) override;
  void OnGetNetworkStats(const zephnet::NetStats& stats,
                         int capture_delay_ms) override;

  const std::shared_ptr<NuboPusherPluginContext>& context() const {
    return ctx_;
  }
  const std::shared_ptr<NetworkProxy>& proxy() const { return proxy_; }
  void SetSleeperForTesting(Sleeper sleeper) { sleeper_ = std::move(sleeper); }
  // Waits until every task queued so far on the plugin's queue has run.
  void FlushForTesting();

  // The length-prefixed SEI NAL unit for `size` bytes of user data (1 to
  // 4000), with emulation prevention; empty when refused.
  static std::vector<uint8_t> BuildSei(const uint8_t* data, int size);
  // The URL a publish uses: audio only asks the server for no video.
  static std::string PublishUrl(const std::string& url, bool audio_only);

 private:
  void Post(const char* name, std::function<void()> body);
  int Invoke(const char* name, const std::function<int()>& body);

  int DoInit(const NuboPushParams& params);
  int DoStart(const std::string& url);
  int DoStop();
  int DoUninit();
  int DoReconnectPush(const std::string& url);
  int DoReconnect();
  int StartPublish();
  void DoPublishSuccess(const std::string& trace_id);
  void DoPublishFailure(int code, const std::string& cause);
  void DoServerUnreachable(const std::string& cause);
  void DoLostConnection(int event);
  void GiveUp(int32_t value, int32_t value2);
  // Gives up a loss older than kMaxLossMs with (1, its last event); a
  // publish still in flight is withdrawn. True when it gave up.
  bool GiveUpIfTooLong();
  void StartLossTimer();
  void StopLossTimer();
  void DoDnsFailed();
  void DoRecovered();
  void ResetTimeBase();

  int AddAudioPacket(const std::shared_ptr<Packet>& packet);
  int AddVideoPacket(const std::shared_ptr<Packet>& packet);
  // pts (µs) → ms since the base; negative results become 0.
  int64_t Rebase(int64_t pts_us);
  void TakeFpsSample();
  // Whether this frame is to carry the SEI; a copy counts only once a frame
  // carrying it was sent (SeiSent).
  bool SeiDue(bool key_frame) const;
  void SeiSent();
  void RequestKeyFrame();
  void Notify(uint32_t code,
              int32_t value = 0,
              int32_t value2 = 0,
              const std::string& text = std::string());
  void CountSentAudio(int32_t size);
  // Media lost while the push sends nothing, with its duration.
  static void NoteArrival(int64_t pts, int64_t* last_pts, int64_t* frame_us);
  void DropAudio();
  void DropVideo();
  // Started and not stopped: a publish in flight, or a stream published.
  bool PushUnderway() const;

  const std::string client_id_;
  std::shared_ptr<NuboPusherPluginContext> ctx_;
  std::shared_ptr<NetworkProxy> proxy_;
  std::unique_ptr<rtc::Event> wake_;
  // Set from the caller's thread by a stop: ends the wait between attempts.
  std::atomic<bool> stopping_{false};
  Sleeper sleeper_;
  // Runs while a loss is in repair (plugin queue only).
  std::shared_ptr<DispatcherLooperId> loss_timer_;
  // The event that reported the loss in repair, for its give-up.
  int32_t loss_event_ = 0;
  // Why the server was last found unreachable, for a give-up's text;
  // cleared by a publish that succeeds (plugin queue only).
  std::string unreachable_cause_;
  // Bytes of audio sent over the trailing second, for the upload figures.
  // kbit/s the transport sent over about the last second, from its byte
  // count at each call.
  int32_t SentKbps();
  std::mutex sent_rate_mutex_;
  std::deque<std::pair<int64_t, int64_t>> sent_samples_;
  int32_t sent_kbps_ = 0;
  std::mutex audio_rate_mutex_;
  std::deque<std::pair<int64_t, int32_t>> audio_sent_window_;
};

}  // namespace avcore

#endif  // OUTPUT_NUBO_NUBO_PUSHER_PLUGIN_H_
