// The process-wide object through which the interactive pusher and the RTC
// players reach the engine: it sets the one engine up, turns interactive
// URLs into join credentials, joins and publishes under a 10 s watchdog,
// sends mix layouts, plays remote users and fans the engine's notices out.
//
// Threading: calls arrive on application threads, engine notices on the
// engine's threads and the watchdog on the main queue. One mutex guards
// every field and list; it is never held while the engine, a delegate, a
// player or the reporter is called: work is planned under the mutex and
// carried out after it is released, so a player may call back into the
// proxy from a notice. Callbacks and posted work hold the proxy weakly.
#ifndef API_RTC_TAVO_RTC_ENGINE_PROXY_H_
#define API_RTC_TAVO_RTC_ENGINE_PROXY_H_

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/pusher/tavo_live_data_types.h"
#include "api/rtc/tavo_rtc_play_info.h"
#include "api/rtc/tavo_rtc_url.h"
#include "api/rtc/zeph_rtc_engine.h"

class TavoLivePushConfig;
struct TavoImage;

// The proxy's notices to the interactive pusher; all optional.
class TavoRTCPusherDelegate {
 public:
  virtual ~TavoRTCPusherDelegate() = default;
  virtual void onPreviewStarted() {}
  virtual void onFirstFramePreviewed() {}
  virtual void onPushStarted() {}
  virtual void onPushPaused() {}
  virtual void onPushResumed() {}
  virtual void onPushRestart() {}
  virtual void onPushStoped() {}
  virtual void onPushFailed(int code, const std::string& message) {}
  virtual void onUpdateLiveMixTranscodingConfig(
      bool success,
      const std::optional<std::string>& message) {}
  // The local statistics are the last the engine reported; none before.
  virtual void onPushStatistics(
      const ZephRtcStats& stats,
      const std::optional<ZephRtcLocalAudioStats>& localAudioStats,
      const std::optional<ZephRtcLocalVideoStats>& localVideoStats) {}
  virtual void onError(int code, const std::string& message) {}
  virtual void onNetworkPoor() {}
  virtual void onConnectRecovery() {}
  virtual void onReconnectStart() {}
  virtual void onReconnectSuccess() {}
  virtual void onConnectionLost() {}
  virtual void onReconnectError() {}
  virtual void onSendDataTimeout() {}
  virtual void onPushURLAuthenticationOverdue() {}
  virtual void onBGMStarted() {}
  virtual void onBGMStoped() {}
  virtual void onBGMPaused() {}
  virtual void onBGMResumed() {}
  virtual void onBGMCompleted() {}
  virtual void onBGMOpenFailed() {}
  virtual void onBGMDownloadTimeout() {}
  // NO when not implemented.
  virtual bool onCapturedAudioFrame(ZephRtcAudioFrame& frame) { return false; }
  virtual bool onCaptureVideoSample(ZephRtcVideoDataSample& sample) {
    return false;
  }
  virtual void onSnapshotComplete(const std::shared_ptr<TavoImage>& image) {}
};

class TavoRTCEngineProxy
    : public ZephRtcEngineDelegate,
      public ZephRtcAudioFrameDelegate,
      public ZephRtcVideoSampleDelegate,
      public std::enable_shared_from_this<TavoRTCEngineProxy> {
 public:
  // Seconds from a publish to its join check.
  static constexpr int64_t kJoinWatchdogMs = 10000;

  // The proxy, created on first use under the process lock.
  static std::shared_ptr<TavoRTCEngineProxy> sharedInstance();
  // Drops the proxy (the next sharedInstance makes a new one) and releases
  // its engine.
  static void freeInstance();

  TavoRTCEngineProxy();
  ~TavoRTCEngineProxy() override;
  TavoRTCEngineProxy(const TavoRTCEngineProxy&) = delete;
  TavoRTCEngineProxy& operator=(const TavoRTCEngineProxy&) = delete;

  void setPusherDelegate(std::weak_ptr<TavoRTCPusherDelegate> delegate);
  std::shared_ptr<TavoRTCPusherDelegate> pusherDelegate() const;
  // The engine; null (with the error line "RTC Engine is null") before
  // set-up, without an engine, and after release.
  std::shared_ptr<ZephRtcEngine> rtcEngine() const;

  // Set-up, join, publish, leave.
  void setupEngineWithConfig(std::shared_ptr<TavoLivePushConfig> config);
  void setPusherMirror(bool mirror);
  void changeVideotResolution(const TavoSize& size);
  void setTargetVideoBitrate(int kbps);
  void setMinVideoBitrate(int kbps);
  void destoryRtcEngine();
  std::optional<std::string> serializeJosnString() const;
  std::optional<std::string> qosJsonString() const;
  // Parses the text after an interactive URL's prefix; null unless it holds
  // exactly one "?". Values are kept as written (no percent-decoding).
  static std::optional<TavoRTCURLDictionary> dictionaryFromURL(
      std::string_view text);
  // 0: join requested; -1: application, user or channel id missing or
  // empty, in which case nothing at all changes.
  int publishToRTCRoom(const TavoRTCURLDictionary& dictionary);
  void leaveRTCRoom();
  bool isPushing() const;
  int snapshotVideo();

  // Mixing.
  int setLiveMixTranscodingConfig(const TavoLiveTranscodingConfig* config);
  std::string getMPUTaskId() const;

  // Remote playback. A null record stands for a record without user or
  // channel.
  void startPlayWithPlayInfo(std::shared_ptr<TavoRTCRemoteUserPlayInfo> info);
  void stopPlayWithPlayInfo(std::shared_ptr<TavoRTCRemoteUserPlayInfo> info);
  void pauseAudioPlaying(std::shared_ptr<TavoRTCRemoteUserPlayInfo> info);
  void resumeAudioPlaying(std::shared_ptr<TavoRTCRemoteUserPlayInfo> info);
  void pauseVideoPlaying(std::shared_ptr<TavoRTCRemoteUserPlayInfo> info);
  void resumeVideoPlaying(std::shared_ptr<TavoRTCRemoteUserPlayInfo> info);
  int setPlayoutVolume(int64_t volume);

  // What tests inspect.
  struct Snapshot {
    bool isJoinedChannel = false;
    bool callBackJoinChannel = false;
    bool isWeakNetwork = false;
    bool isReconnect = false;
    uint64_t liveTransCodingState = 0;
    std::optional<std::string> currentUserId, currentChannelId, currentAppId;
    std::optional<ZephRtcAuthInfo> rtcAuthInfo;
    std::vector<TavoRTCUserInfo> availableToSubscribe;
    std::vector<std::shared_ptr<TavoRTCRemoteUserPlayInfo>> remoteUserPlayInfos;
    std::map<std::string, std::string> remoteForDestChannelSub;
    std::map<std::string, std::string> waitForJoinForSub;
    std::optional<ZephRtcVideoEncoderConfiguration> videoEncoderConfiguration;
  };
  Snapshot snapshotForTesting() const;

  // ZephRtcEngineDelegate.
  void onJoinChannelResult(int result,
                           const std::string& channel,
                           const std::string& userId,
                           int elapsed) override;
  void onLeaveChannelResult(int result, const ZephRtcStats& stats) override;
  void onRemoteUserOnLineNotify(const std::string& uid, int elapsed) override;
  void onRemoteUserOffLineNotify(const std::string& uid,
                                 int64_t offlineReason) override;
  void onRemoteTrackAvailableNotify(const std::string& uid,
                                    int64_t audioTrack,
                                    int64_t videoTrack) override;
  void onAudioSubscribeStateChanged(const std::string& uid,
                                    int64_t oldState,
                                    int64_t newState,
                                    int64_t elapseSinceLastState,
                                    const std::string& channel) override;
  void onVideoSubscribeStateChanged(const std::string& uid,
                                    int64_t oldState,
                                    int64_t newState,
                                    int64_t elapseSinceLastState,
                                    const std::string& channel) override;
  void onNetworkQualityChanged(const std::string& uid,
                               int64_t upNetworkQuality,
                               int64_t downNetworkQuality) override;
  void onConnectionLost() override;
  void onTryToReconnect() override;
  void onConnectionRecovery() override;
  void onConnectionStatusChange(int64_t status, int64_t reason) override;
  void onOccurError(int error,
                    const std::optional<std::string>& message) override;
  void onPerformanceLow() override;
  void onPerformanceRecovery() override;
  void onFirstRemoteVideoFrameDrawn(const std::string& uid,
                                    int64_t videoTrack,
                                    int width,
                                    int height,
                                    int elapsed) override;
  void onFirstLocalVideoFrameDrawn(int width, int height, int elapsed) override;
  void onAudioAccompanyStateChanged(int64_t state, int64_t errorCode) override;
  void onAuthInfoWillExpire() override;
  void onRtcStats(const ZephRtcStats& stats) override;
  void onRtcLocalVideoStats(const ZephRtcLocalVideoStats& stats) override;
  void onRtcLocalAudioStats(const ZephRtcLocalAudioStats& stats) override;
  void onPublishLiveStreamStateChangedWithTaskId(const std::string& taskId,
                                                 int64_t state,
                                                 int64_t errCode) override;
  void onPublishTaskStateChangedWithTaskId(const std::string& taskId,
                                           int64_t state) override;
  void onSnapshotComplete(const std::optional<std::string>& userId,
                          int64_t videoTrack,
                          const std::shared_ptr<TavoImage>& image,
                          bool success) override;
  // ZephRtcAudioFrameDelegate.
  bool onCapturedAudioFrame(ZephRtcAudioFrame& frame) override;
  // ZephRtcVideoSampleDelegate.
  int onGetVideoObservedFramePosition() override;
  bool onCaptureVideoSample(const std::string& uid,
                            ZephRtcVideoDataSample& sample) override;

 private:
  // Work decided under the mutex and carried out after its release, in
  // order.
  using Actions = std::vector<std::function<void()>>;
  static void RunActions(Actions& actions);

  void JoinResult(int code);
  void CheckJoinChannelOrMPUState(uint64_t generation);
  template <typename F>
  void ForwardLocked(Actions& out, F call);
  // A notice for the pusher delegate alone, sent after the mutex is freed.
  template <typename F>
  void Forward(F call);
  void UpdateEncoder(
      const std::function<void(ZephRtcVideoEncoderConfiguration&)>& change);
  std::string MPUTaskIdLocked() const;

  // Playback planning; each requires mutex_.
  void PlanInternalStartLocked(const std::string& channel,
                               const std::string& user,
                               Actions& out);
  void PlanDestChannelLocked(const std::string& channel,
                             const std::string& user,
                             Actions& out);
  void PlanSubscribeUserLocked(
      const std::string& user,
      const std::shared_ptr<TavoRTCRemoteUserPlayInfo>& info,
      Actions& out);
  void PlanCheckPlayStatusLocked(
      const std::shared_ptr<TavoRTCRemoteUserPlayInfo>& info,
      Actions& out);
  TavoRTCUserInfo* FindAvailableLocked(const std::string& user);
  std::shared_ptr<TavoRTCRemoteUserPlayInfo> FindPlayInfoLocked(
      const std::string& user,
      const std::string& channel);
  std::shared_ptr<TavoRTCRemoteUserPlayInfo> ReportingPlayInfoLocked(
      const std::string& user);
  void SubscribeStateChanged(bool audio,
                             const std::string& uid,
                             int64_t oldState,
                             int64_t newState,
                             const std::string& channel);

  mutable std::mutex mutex_;
  std::shared_ptr<TavoLivePushConfig> config_;
  std::optional<ZephRtcAuthInfo> rtc_auth_info_;
  std::optional<std::string> current_user_id_;
  std::optional<std::string> current_channel_id_;
  std::optional<std::string> current_app_id_;
  bool is_joined_channel_ = false;
  bool call_back_join_channel_ = false;
  bool is_weak_network_ = false;
  bool is_reconnect_ = false;
  uint64_t live_trans_coding_state_ = 0;
  // Each accepted publish and each leave starts a new generation; a
  // watchdog acts only for the generation that armed it.
  uint64_t generation_ = 0;
  std::vector<TavoRTCUserInfo> available_to_subscribe_;
  std::vector<std::shared_ptr<TavoRTCRemoteUserPlayInfo>> play_infos_;
  std::map<std::string, std::string> remote_for_dest_channel_sub_;
  std::map<std::string, std::string> wait_for_join_for_sub_;
  std::optional<ZephRtcVideoEncoderConfiguration> video_encoder_configuration_;
  std::optional<ZephRtcLocalVideoStats> current_local_video_stats_;
  std::optional<ZephRtcLocalAudioStats> current_local_audio_stats_;
  std::weak_ptr<TavoRTCPusherDelegate> pusher_delegate_;
  std::shared_ptr<ZephRtcEngine> rtc_engine_;
};

#endif  // API_RTC_TAVO_RTC_ENGINE_PROXY_H_
