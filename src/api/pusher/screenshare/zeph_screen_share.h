// The two ends of the screen-share bridge as the integrating application
// uses them: the extension side (ZephScreenShareExt, fed with every sample
// buffer of the broadcast) and the host side (ZephScreenShareProxy, which
// sends the control messages and reports the extension's state).
//
//   // host
//   auto proxy = ZephScreenShareProxy::initWithUserDefaults(group);
//   proxy->setDelegate(host);               // broadcastStarted() ...
//   server->start();
//   proxy->startWithConfig(config);
//   // extension
//   auto ext = ZephScreenShareExt::sharedInstance();
//   ext->setupWithAppGroup("group.example", delegate);
//   ext->sendSampleBuffer(sample, 1);
#ifndef API_PUSHER_SCREENSHARE_ZEPH_SCREEN_SHARE_H_
#define API_PUSHER_SCREENSHARE_ZEPH_SCREEN_SHARE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/pusher/screenshare/zeph_app_config.h"
#include "api/pusher/screenshare/zeph_ext_h264_encoder.h"
#include "api/pusher/screenshare/zeph_notification_helper.h"
#include "api/pusher/screenshare/zeph_socket.h"
#include "api/pusher/screenshare/zeph_user_defaults_client.h"
#include "api/tavo_export.h"

class ZephScreenShareExt;

class TAVO_EXPORT ZephScreenShareExtDelegate {
 public:
  virtual ~ZephScreenShareExtDelegate() = default;
  // The application ends the broadcast with `error`; on the main queue.
  virtual void finishBroadcastWithError(ZephScreenShareExt* ext,
                                        const std::optional<TavoError>& error) {
  }
};

class TAVO_EXPORT ZephScreenShareExt
    : public ZephSocketClientDelegate,
      public ZephExtH264EncoderDelegate,
      public std::enable_shared_from_this<ZephScreenShareExt> {
 public:
  static std::shared_ptr<ZephScreenShareExt> sharedInstance();
  // A separate instance (tests; sharedInstance() is the one to use).
  static std::shared_ptr<ZephScreenShareExt> Create();
  ZephScreenShareExt();
  ~ZephScreenShareExt() override;

  // The host's socket port (9898 unless both sides are told otherwise).
  void setSocketPort(uint16_t port) { port_ = port; }
  void setupWithAppGroup(const std::string& group,
                         std::shared_ptr<ZephScreenShareExtDelegate> delegate);
  // `type`: 1 video, 2 application audio, 3 microphone audio.
  void sendSampleBuffer(platform::CMSampleBufferRef sample, int64_t type);
  bool shouldDropFrame(int64_t type);
  // Once per broadcast: disconnects, then 250 ms later announces the end to
  // the host and calls the delegate.
  void finishBroadcastWithError(const std::optional<TavoError>& error);
  void addHostNotificationObserver();

  std::shared_ptr<ZephExtH264Encoder> encoder();
  std::shared_ptr<ZephSocketClient> socketClient();

  // ZephExtH264EncoderDelegate and ZephSocketClientDelegate.
  void encoderDidEncodeFrame(
      ZephExtH264Encoder* encoder,
      std::shared_ptr<ZephBroadcastPacket> packet) override;
  void socketClientDidCloseWithError(
      ZephSocketClient* client,
      const std::optional<TavoError>& error) override;

 private:
  void OnServerStarted(const std::optional<ZephMessage>& message);

  std::atomic<uint16_t> port_{kZephSocketDefaultPort};
  std::mutex mutex_;  // the members below
  std::shared_ptr<ZephAppGroup> group_;
  std::shared_ptr<ZephNotificationHelper> notification_helper_;
  std::shared_ptr<ZephExtH264Encoder> encoder_;
  std::shared_ptr<ZephSocketClient> socket_client_;
  std::shared_ptr<ZephUserDefaultsClient> user_defaults_client_;
  std::shared_ptr<ZephScreenShareExtDelegate> delegate_;
  std::atomic<bool> finishing_{false};
  // Serialises the drop decision and the hand-over to the encoder.
  std::mutex sc_lock_;
  ZephFramerateController frame_dropper_;
};

class TAVO_EXPORT ZephScreenShareProxyDelegate {
 public:
  virtual ~ZephScreenShareProxyDelegate() = default;
  // On the main queue.
  virtual void broadcastStarted() {}
  virtual void broadcastPaused() {}
  virtual void broadcastResumed() {}
  virtual void broadcastFinished() {}
};

class TAVO_EXPORT ZephScreenShareProxy
    : public std::enable_shared_from_this<ZephScreenShareProxy> {
 public:
  static std::shared_ptr<ZephScreenShareProxy> initWithUserDefaults(
      std::shared_ptr<ZephAppGroup> group);
  explicit ZephScreenShareProxy(std::shared_ptr<ZephAppGroup> group);

  void setDelegate(std::weak_ptr<ZephScreenShareProxyDelegate> delegate);
  void startWithConfig(const std::optional<ZephMessage>& config);
  void startWithAppConfig(const ZephAppConfig& config);
  // Without a dictionary: the extension applies the stored one.
  void start();
  void stop();
  void setResolution(int64_t width, int64_t height);
  void setFramerate(int64_t framerate);
  void setShareMode(int64_t share_mode);
  void setBitrate(int64_t bitrate, int64_t framerate);
  void requiresKeyframe();
  void requiresEncoding(bool encoding);
  void requiresProfileLevel(const std::string& profile_level);
  void requiresForceLandscape(bool force_landscape) {}

  void listenForMesssages();
  ZephNotificationHelper& notificationHelper() { return *helper_; }

 private:
  void Notify(void (ZephScreenShareProxyDelegate::*method)());

  std::shared_ptr<ZephNotificationHelper> helper_;
  std::mutex mutex_;
  std::weak_ptr<ZephScreenShareProxyDelegate> delegate_;
};

#endif  // API_PUSHER_SCREENSHARE_ZEPH_SCREEN_SHARE_H_
