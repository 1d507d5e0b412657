// The network SDK's QoS object: turns the streams signaling negotiated into
// the engine's stream records, keeps the table of tracks it gave the engine
// (by SSRC and by stream id and label), and owns one engine handle. All the
// stream operations run on the QoS plugin's thread; the engine's threads
// read the track tables under `lock_`.
#ifndef NETSDK_QOS_ZEPHRTC_QOS_ZEPHRTC_QOS_H_
#define NETSDK_QOS_ZEPHRTC_QOS_ZEPHRTC_QOS_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/rtc_base/scoped_refptr.h"
#include "netsdk/common/netsdk_types.h"
#include "netsdk/common/rtp.h"
#include "netsdk/qos/zephrtc_qos/rtp_cache.h"
#include "netsdk/qos/zephrtc_qos/zephrtc_qos_profile.h"
#include "rqse/rqse.h"

namespace zephnet {

class StreamMsgBase;
struct VideoDecodedResult;

// The engine entries the object calls, in one seam: the real engine by
// default, a recording fake in tests.
struct RqseApi {
  decltype(&rqse_create) create = &rqse_create;
  decltype(&rqse_destroy) destroy = &rqse_destroy;
  decltype(&rqse_update_gray_config) update_gray_config =
      &rqse_update_gray_config;
  decltype(&rqse_update_pub_streams) update_pub_streams =
      &rqse_update_pub_streams;
  decltype(&rqse_update_sub_streams) update_sub_streams =
      &rqse_update_sub_streams;
  decltype(&rqse_add_rtp) add_rtp = &rqse_add_rtp;
  decltype(&rqse_add_rtcp) add_rtcp = &rqse_add_rtcp;
  decltype(&rqse_send_video) send_video = &rqse_send_video;
  decltype(&rqse_send_audio) send_audio = &rqse_send_audio;
  decltype(&rqse_set_send_rtp_callback) set_send_rtp_callback =
      &rqse_set_send_rtp_callback;
  decltype(&rqse_set_send_rtcp_callback) set_send_rtcp_callback =
      &rqse_set_send_rtcp_callback;
  decltype(&rqse_set_qos_event_callback) set_qos_event_callback =
      &rqse_set_qos_event_callback;
  decltype(&rqse_set_net_change_callback) set_net_change_callback =
      &rqse_set_net_change_callback;
  decltype(&rqse_set_config) set_config = &rqse_set_config;
  decltype(&rqse_set_perf_config) set_perf_config = &rqse_set_perf_config;
  decltype(&rqse_api_event) api_event = &rqse_api_event;
  decltype(&rqse_on_notify) on_notify = &rqse_on_notify;
  decltype(&rqse_add_video_decoded_result) add_video_decoded_result =
      &rqse_add_video_decoded_result;
  decltype(&rqse_set_audio_decode_callback) set_audio_decode_callback =
      &rqse_set_audio_decode_callback;
  decltype(&rqse_get_video_frame) get_video_frame = &rqse_get_video_frame;
  decltype(&rqse_release_video_frame) release_video_frame =
      &rqse_release_video_frame;
  decltype(&rqse_get_audio_frame) get_audio_frame = &rqse_get_audio_frame;
  decltype(&rqse_release_audio_frame) release_audio_frame =
      &rqse_release_audio_frame;
  decltype(&rqse_status) status = &rqse_status;
  decltype(&rqse_set_notify_callback) set_notify_callback =
      &rqse_set_notify_callback;
  decltype(&rqse_set_audio_strategy_callback) set_audio_strategy_callback =
      &rqse_set_audio_strategy_callback;
  decltype(&rqse_set_video_status_strategy_callback)
      set_video_status_strategy_callback =
          &rqse_set_video_status_strategy_callback;
  decltype(&rqse_set_video_event_strategy_callback)
      set_video_event_strategy_callback =
          &rqse_set_video_event_strategy_callback;
};

class AVFirstEvent;
class AudioEncodingStrategy;
class NetEventBase;
class NetStats;
class VideoEncodingEventStrategy;
class VideoEncodingStatusStrategy;
class QosMsgParamBase;

// The QoS plugin's side of the object, with the operations called so far.
// Events passed by pointer become the plugin's; buffers are released by the
// object after the call. Called on the engine's threads.
class QosCallback {
 public:
  virtual ~QosCallback() = default;
  virtual void OnSendRtcp(rtc::scoped_refptr<avbase::Buffer> buffer) = 0;
  virtual void OnSendRtp(rtc::scoped_refptr<avbase::Buffer> buffer) = 0;
  virtual void OnQosEvent(AVFirstEvent* event) = 0;
  // Transport mode 0 to 4.
  virtual void OnNetChange(uint32_t mode) = 0;
  // Frames pulled from the engine by Process (the plugin's thread), with the
  // pulled frame's SSRC and its track's stream id and msid.
  virtual void OnSendAudioPacket(rtc::scoped_refptr<AudioPacket> packet,
                                 uint32_t ssrc,
                                 int32_t stream_id,
                                 const std::string& msid) {}
  virtual void OnSendVideoPacket(rtc::scoped_refptr<VideoPacket> packet,
                                 uint32_t ssrc,
                                 int32_t stream_id,
                                 const std::string& msid) {}
  // The periodic statistics event; the callee owns it.
  virtual void OnNetStats(std::unique_ptr<NetStats> stats) {}
  // Encoder strategies of a send track (the engine's worker queue).
  virtual void OnAudioEncodingStrategy(
      std::unique_ptr<AudioEncodingStrategy> event) {}
  virtual void OnVideoEncodingStatusStrategy(
      std::unique_ptr<VideoEncodingStatusStrategy> event) {}
  virtual void OnVideoEncodingEventStrategy(
      std::unique_ptr<VideoEncodingEventStrategy> event) {}
  // A notification for the server (upstream or modify codec).
  virtual void OnNotifySend(rtc::scoped_refptr<QosMsgParamBase> record) {}
};

// Makes the decoder of a received audio track: (codec, sample rate,
// channels, the extra audio field); null when it cannot.
class QosAudioDecoderFactory {
 public:
  virtual ~QosAudioDecoderFactory() = default;
  virtual QosAudioDecoder* Create(int32_t codec,
                                  uint32_t sample_rate,
                                  uint32_t channels,
                                  int32_t extra) = 0;
};

// The stream operations of the QoS object; the media, notification and
// configuration operations join as they are built.
class QosInterface {
 public:
  virtual ~QosInterface() = default;
  virtual void SetAudioDecoderFactory(QosAudioDecoderFactory* factory) = 0;
  virtual void AddReceiveStream(const StreamMsgBase& msg,
                                const std::string& stream_name) = 0;
  virtual void AddSendStream(const StreamMsgBase& msg,
                             const std::string& stream_name) = 0;
  virtual void UpdateReceiveStream(const StreamMsgBase& msg,
                                   const std::string& stream_name) = 0;
  virtual void UpdateSendStream(const StreamMsgBase& msg,
                                const std::string& stream_name) = 0;
  virtual void RemoveReceiveStream(const std::string& url,
                                   const std::string& stream_name) = 0;
  virtual void RemoveSendStream(const std::string& url,
                                const std::string& stream_name) = 0;
  virtual void Reset() = 0;
};

class ZephrtcQos : public QosInterface {
 public:
  ZephrtcQos(const std::map<std::string, std::string>& config_map,
             int32_t owner_value,
             const RqseApi& api = RqseApi());
  ~ZephrtcQos() override;
  ZephrtcQos(const ZephrtcQos&) = delete;
  ZephrtcQos& operator=(const ZephrtcQos&) = delete;

  void SetAudioDecoderFactory(QosAudioDecoderFactory* factory) override;
  void AddReceiveStream(const StreamMsgBase& msg,
                        const std::string& stream_name) override;
  void AddSendStream(const StreamMsgBase& msg,
                     const std::string& stream_name) override;
  void UpdateReceiveStream(const StreamMsgBase& msg,
                           const std::string& stream_name) override;
  void UpdateSendStream(const StreamMsgBase& msg,
                        const std::string& stream_name) override;
  void RemoveReceiveStream(const std::string& url,
                           const std::string& stream_name) override;
  void RemoveSendStream(const std::string& url,
                        const std::string& stream_name) override;
  void Reset() override;

  void SetMediaReadMode(bool audio_read, bool video_read);
  // Set by the plugin right after construction; not owned.
  void set_callback(QosCallback* callback) { callback_ = callback; }
  // The four QoS values: a cache size or time below 1 gives all four
  // defaults. A net-change value other than 1 turns the engine's requests
  // away.
  void SetQosConfig(const QosConfig& config);
  QosConfig qos_config() const { return qos_config_; }
  // Pass-throughs to the engine: the user configuration's six words on its
  // configuration record, performance switches, API events.
  void SetUserConfig(const UserConfig& config);
  void SetPerfConfig(uint64_t word);
  void OnUserEvent(uint32_t type, void* value);
  // The configuration keys again, parsed into fresh default records and
  // handed to the engine.
  // The application's decode of a pulled frame back to the engine; the
  // record is the object's and goes after the call.
  void AddVideoDecodedResult(uint32_t ssrc,
                             std::unique_ptr<VideoDecodedResult> result);
  void UpdateRqse(const std::map<std::string, std::string>& config_map);

  // The plugin's timer: with any track, pulls the received frames of every
  // medium not in read mode (all ready video frames and one 10 ms audio
  // block per receive track) and hands them to the callback, reports the
  // statistics once per interval and ages the RTP cache.
  void Process();
  // Read mode: one frame of the track, or null (counted as okFrm or
  // nullFrm).
  rtc::scoped_refptr<AudioPacket> GetAudioFrame(uint32_t ssrc);
  rtc::scoped_refptr<VideoPacket> GetVideoFrame(uint32_t ssrc);
  // The engine's status as a statistics event (code 27) with the tracks'
  // counters appended; handed to the callback.
  void ReportNetStats();

  // A QoS notification of the server into the engine, by its kind (1
  // upstream, 2 downstream, 3 modify codec, 4 video subscriptions).
  void OnReceivedNotify(rtc::scoped_refptr<QosMsgParamBase> param);

  // "netsdk_stats:" and one "{...}," per track in SSRC order with the
  // counters' increase since the last report; logged, and returned.
  // With `stats`, each track's increases are appended to it as well.
  std::string GetTrackRunningStats(NetStats* stats = nullptr);

  // The engine's callbacks (user data: the object).
  static void SendRtpCallback(void* user_data,
                              const uint8_t* data,
                              size_t length,
                              const rqse_packet_info* info,
                              int32_t packet_id);
  static void SendRtcpCallback(void* user_data,
                               const uint8_t* data,
                               size_t length);
  static void QosEventCallback(void* user_data,
                               uint32_t ssrc,
                               const network_event_t* event);
  static int64_t NetChangeCallback(void* user_data, uint32_t mode);
  static void NotifySendCallback(void* user_data,
                                 notify_event_type kind,
                                 uint32_t ssrc,
                                 uint8_t need_ack,
                                 notify_event_info info);
  static void AudioStrategyCallback(void* user_data,
                                    uint32_t ssrc,
                                    const rqse_audio_strategy* result);
  static void VideoStatusStrategyCallback(
      void* user_data,
      uint32_t ssrc,
      const rqse_video_status_strategy* result);
  static void VideoEventStrategyCallback(
      void* user_data,
      uint32_t ssrc,
      const rqse_video_event_strategy* result);
  static int64_t AudioDecodeCallback(void* user_data,
                                     uint32_t ssrc,
                                     const rqse_audio_encoded_frame* encoded,
                                     rqse_audio_decoded_frame* decoded);

  // The media path (the plugin's thread).
  void AddVideoPacket(rtc::scoped_refptr<VideoPacket> packet, uint32_t ssrc);
  void AddAudioPacket(rtc::scoped_refptr<AudioPacket> packet, uint32_t ssrc);
  void AddVideoPacket(rtc::scoped_refptr<VideoPacket> packet,
                      int32_t stream_id,
                      const std::string& track_label);
  void AddAudioPacket(rtc::scoped_refptr<AudioPacket> packet,
                      int32_t stream_id,
                      const std::string& track_label);
  // Received RTP: into the engine at once; an SSRC not yet announced also
  // waits in the cache for its stream.
  void AddRtp(rtc::scoped_refptr<RtpPacket> packet);
  void AddRtcp(rtc::scoped_refptr<avbase::Buffer> buffer);
  // After a receive stream was added or updated: the young cached packets
  // of its SSRCs go to the engine, marked as replayed.
  void ProcessCachedRtpPackets(const std::string& stream_name);
  void RemoveAgeingRtpPackets();
  // Sets the cache's bounds (the QoS configuration's size and time).
  void SetRtpCacheLimits(int32_t size, int32_t time_ms);

  rqse_handle_s* handle() const { return handle_; }
  int32_t owner_value() const { return owner_value_; }
  // Copies of the tables (tests, statistics).
  std::map<uint32_t, QosTrack> TracksBySsrc();
  std::map<std::pair<int32_t, std::string>, QosTrack> TracksById();
  RtpCache& rtp_cache() { return rtp_cache_; }

 private:
  using TrackId = std::pair<int32_t, std::string>;

  // The decoders of a receive stream's new audio tracks.
  void MakeDecoders(SubProfile* profile);
  void RemoveTrack(uint32_t ssrc, const TrackId& id);
  // Copies of the tracks by SSRC, in SSRC order.
  std::vector<QosTrack> Snapshot();
  void TellEngineRemoved(const QosTrack& track);
  void SendVideo(QosTrack* track, const VideoPacket& packet);
  void SendAudio(QosTrack* track, const AudioPacket& packet, bool by_id);
  // Pulled engine records as the SDK's packets (the records stay the
  // caller's to release).
  static rtc::scoped_refptr<VideoPacket> PulledVideoPacket(
      const rqse_video_frame& frame);
  static rtc::scoped_refptr<AudioPacket> PulledAudioPacket(
      const rqse_pulled_audio& frame,
      int32_t codec);
  // Stamps a strategy event with its track (stream id, msid, url); false
  // for an SSRC that is no track.
  bool FillFromTrack(uint32_t ssrc, NetEventBase* event);
  // Adds `n` to a receive track's counter (okFrm 7, nullFrm 8).
  void CountPull(uint32_t ssrc, int counter, uint64_t n);

  const RqseApi api_;
  QosCallback* callback_ = nullptr;
  QosConfig qos_config_;
  // Read by the engine's threads.
  std::atomic<int32_t> net_change_enabled_{1};
  QosAudioDecoderFactory* decoder_factory_ = nullptr;
  bool audio_read_ = false;
  bool video_read_ = false;
  rqse_handle_s* handle_ = nullptr;
  int64_t last_stats_time_ms_ = 0;
  const int32_t owner_value_;
  RtpCache rtp_cache_;  // the plugin thread's only
  // When each receive audio track's next 10 ms block is due (plugin thread).
  std::map<uint32_t, int64_t> audio_due_ms_;
  int32_t rtp_cache_time_ms_ = 1000;

  std::mutex lock_;
  std::map<uint32_t, QosTrack> tracks_by_ssrc_;  // guarded by lock_
  std::map<TrackId, QosTrack> tracks_by_id_;     // guarded by lock_
};

}  // namespace zephnet

#endif  // NETSDK_QOS_ZEPHRTC_QOS_ZEPHRTC_QOS_H_
