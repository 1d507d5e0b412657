// The application's delegates of a TavoLivePusher. Every method is
// optional: the defaults do what an application that does not implement it
// gets (nothing, or the neutral value). The pusher holds each delegate
// weakly and passes itself first.
//
// Threads: the information, network, music and error delegates are called on
// the pusher queue, never on the main thread; onReconnectSuccess and
// onSnapshot on a worker; the custom filter on the render stage's queue with
// its GL context current, the detector on the detect stage's queue and audio
// samples on the audio capture thread.
#ifndef API_PUSHER_TAVO_LIVE_PUSHER_DELEGATE_H_
#define API_PUSHER_TAVO_LIVE_PUSHER_DELEGATE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/pusher/tavo_geometry.h"
#include "api/pusher/tavo_live_data_types.h"
#include "api/pusher/tavo_live_push_error.h"
#include "api/tavo_export.h"

class TavoLivePusher;
struct TavoLivePushStatsInfo;

class TAVO_EXPORT TavoLivePusherErrorDelegate {
 public:
  virtual ~TavoLivePusherErrorDelegate() = default;
  virtual void onSystemError(TavoLivePusher& pusher,
                             const TavoLivePushError& error) {}
  virtual void onSDKError(TavoLivePusher& pusher,
                          const TavoLivePushError& error) {}
};

class TAVO_EXPORT TavoLivePusherInfoDelegate {
 public:
  virtual ~TavoLivePusherInfoDelegate() = default;
  virtual void onFirstFramePreviewed(TavoLivePusher& pusher) {}
  virtual void onPreviewStarted(TavoLivePusher& pusher) {}
  virtual void onPreviewStoped(TavoLivePusher& pusher) {}
  virtual void onPushStarted(TavoLivePusher& pusher) {}
  virtual void onPushStoped(TavoLivePusher& pusher) {}
  virtual void onPushPaused(TavoLivePusher& pusher) {}
  virtual void onPushResumed(TavoLivePusher& pusher) {}
  virtual void onPushRestart(TavoLivePusher& pusher) {}
  // Interactive mode: the outcome of a mixed-stream layout, and the
  // statistics of the running push.
  virtual void onSetLiveMixTranscodingConfig(
      TavoLivePusher& pusher,
      bool status,
      const std::optional<std::string>& message) {}
  virtual void onPushStatistics(TavoLivePusher& pusher,
                                const TavoLivePushStatsInfo& statsInfo) {}
};

class TAVO_EXPORT TavoLivePusherNetworkDelegate {
 public:
  virtual ~TavoLivePusherNetworkDelegate() = default;
  virtual void onConnectFail(TavoLivePusher& pusher,
                             const TavoLivePushError& error) {}
  virtual void onNetworkPoor(TavoLivePusher& pusher) {}
  virtual void onReconnectError(TavoLivePusher& pusher,
                                const TavoLivePushError& error) {}
  virtual void onSendDataTimeout(TavoLivePusher& pusher) {}
  virtual void onConnectRecovery(TavoLivePusher& pusher) {}
  virtual void onReconnectStart(TavoLivePusher& pusher) {}
  virtual void onReconnectSuccess(TavoLivePusher& pusher) {}
  virtual void onPacketsLost(TavoLivePusher& pusher) {}
  virtual void onSendSeiMessage(TavoLivePusher& pusher) {}
  virtual void onConnectionLost(TavoLivePusher& pusher) {}
  // A fresh push URL when the current one is about to expire; nullopt keeps
  // the current one.
  virtual std::optional<std::string> onPushURLAuthenticationOverdue(
      TavoLivePusher& pusher) {
    return std::nullopt;
  }
};

class TAVO_EXPORT TavoLivePusherBGMDelegate {
 public:
  virtual ~TavoLivePusherBGMDelegate() = default;
  virtual void onStarted(TavoLivePusher& pusher) {}
  virtual void onStoped(TavoLivePusher& pusher) {}
  virtual void onPaused(TavoLivePusher& pusher) {}
  virtual void onResumed(TavoLivePusher& pusher) {}
  virtual void onCompleted(TavoLivePusher& pusher) {}
  virtual void onOpenFailed(TavoLivePusher& pusher) {}
  virtual void onDownloadTimeout(TavoLivePusher& pusher) {}
  virtual void onProgress(TavoLivePusher& pusher,
                          int64_t progress,
                          int64_t duration) {}
  // Whether the delegate implements the optional method of that name where
  // implementing it changes what the pusher does ("onProgress": the
  // interactive pusher reads the music position only for such a delegate).
  virtual bool Implements(std::string_view selector) const { return false; }
};

class TAVO_EXPORT TavoLivePusherCustomFilterDelegate {
 public:
  virtual ~TavoLivePusherCustomFilterDelegate() = default;
  // `context` is the render stage's GL context record.
  virtual void onCreate(TavoLivePusher& pusher, void* context) {}
  // The texture to draw instead of `texture`.
  virtual int onProcess(TavoLivePusher& pusher,
                        int texture,
                        int textureWidth,
                        int textureHeight,
                        int64_t extra) {
    return texture;
  }
  virtual void onDestory(TavoLivePusher& pusher) {}
  // A captured camera sample (interactive mode); true when the delegate
  // handled it. Not implementing it answers false.
  virtual bool onProcessVideoSampleBuffer(
      TavoLivePusher& pusher,
      const TavoLiveVideoDataSample& sampleBuffer) {
    return false;
  }
};

class TAVO_EXPORT TavoLivePusherCustomDetectorDelegate {
 public:
  virtual ~TavoLivePusherCustomDetectorDelegate() = default;
  virtual void onCreateDetector(TavoLivePusher& pusher) {}
  virtual int64_t onDetectorProcess(TavoLivePusher& pusher,
                                    int64_t data,
                                    int w,
                                    int h,
                                    int rotation,
                                    int format,
                                    int64_t extra) {
    return 0;
  }
  virtual void onDestoryDetector(TavoLivePusher& pusher) {}
};

class TAVO_EXPORT TavoLivePusherSnapshotDelegate {
 public:
  virtual ~TavoLivePusherSnapshotDelegate() = default;
  virtual void onSnapshot(TavoLivePusher& pusher,
                          const std::shared_ptr<TavoImage>& image) {}
};

class TAVO_EXPORT TavoLivePusherAudioSampleDelegate {
 public:
  virtual ~TavoLivePusherAudioSampleDelegate() = default;
  virtual void onAudioSampleCallback(
      TavoLivePusher& pusher,
      const TavoLivePusherAudioDataSample& audioSample) {}
};

#endif  // API_PUSHER_TAVO_LIVE_PUSHER_DELEGATE_H_
