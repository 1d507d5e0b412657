// The calls a basic pusher in the interactive mode forwards unchanged to the
// interactive pusher. Both implement this one interface, so the forwarded
// signatures cannot drift apart. The asynchronous forms are not here: they
// are forwarded as their synchronous counterparts.
#ifndef API_PUSHER_TAVO_LIVE_PUSHER_INTERFACE_H_
#define API_PUSHER_TAVO_LIVE_PUSHER_INTERFACE_H_

#include <memory>
#include <optional>
#include <string>

#include "api/tavo_export.h"

class TavoView;
class TavoLivePusherErrorDelegate;
class TavoLivePusherInfoDelegate;
class TavoLivePusherNetworkDelegate;
class TavoLivePusherBGMDelegate;
class TavoLivePusherCustomFilterDelegate;
class TavoLivePusherCustomDetectorDelegate;
class TavoLivePusherSnapshotDelegate;
class TavoLivePusherAudioSampleDelegate;

class TAVO_EXPORT TavoLivePusherInterface {
 public:
  virtual ~TavoLivePusherInterface() = default;

  virtual void destory() = 0;

  virtual void setErrorDelegate(
      const std::shared_ptr<TavoLivePusherErrorDelegate>& delegate) = 0;
  virtual void setInfoDelegate(
      const std::shared_ptr<TavoLivePusherInfoDelegate>& delegate) = 0;
  virtual void setNetworkDelegate(
      const std::shared_ptr<TavoLivePusherNetworkDelegate>& delegate) = 0;
  virtual void setBGMDelegate(
      const std::shared_ptr<TavoLivePusherBGMDelegate>& delegate) = 0;
  virtual void setSnapshotDelegate(
      const std::shared_ptr<TavoLivePusherSnapshotDelegate>& delegate) = 0;
  virtual void setCustomFilterDelegate(
      const std::shared_ptr<TavoLivePusherCustomFilterDelegate>& delegate) = 0;
  virtual void setCustomDetectorDelegate(
      const std::shared_ptr<TavoLivePusherCustomDetectorDelegate>&
          delegate) = 0;
  virtual void setAudioSampleDelegate(
      const std::shared_ptr<TavoLivePusherAudioSampleDelegate>& delegate) = 0;

  virtual int startPreview(const std::shared_ptr<TavoView>& view) = 0;
  virtual int stopPreview() = 0;
  virtual int startPushWithURL(const std::optional<std::string>& url) = 0;
  virtual int stopPush() = 0;
  virtual int reconnectPushAsync() = 0;
  virtual int reconnectPushAsync(const std::optional<std::string>& url) = 0;
  virtual int restartPush() = 0;
  virtual int restartPushAsync() = 0;
  virtual int pause() = 0;
  virtual int resume() = 0;
  virtual int resumeAsync() = 0;
};

#endif  // API_PUSHER_TAVO_LIVE_PUSHER_INTERFACE_H_
