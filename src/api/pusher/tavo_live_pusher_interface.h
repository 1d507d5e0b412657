// The calls a basic pusher in the interactive mode forwards unchanged to the
// interactive pusher. Both implement this one interface, so the forwarded
// signatures cannot drift apart. The asynchronous forms are not here: they
// are forwarded as their synchronous counterparts.
#ifndef API_PUSHER_TAVO_LIVE_PUSHER_INTERFACE_H_
#define API_PUSHER_TAVO_LIVE_PUSHER_INTERFACE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "api/tavo_export.h"

// Forward declarations are enough here because the types appear only behind references, in
// shared_ptr, or by value in a declaration. Code that calls or implements a method taking
// TavoPoint by value, or that dereferences one of the delegates, must include the full definition
// itself.
struct TavoPoint;
struct TavoLiveTranscodingConfig;
struct TavoLivePushStatsInfo;
class TavoView;
class TavoLivePusherErrorDelegate;
class TavoLivePusherInfoDelegate;
class TavoLivePusherNetworkDelegate;
class TavoLivePusherBGMDelegate;
class TavoLivePusherCustomFilterDelegate;
class TavoLivePusherCustomDetectorDelegate;
class TavoLivePusherSnapshotDelegate;
class TavoLivePusherAudioSampleDelegate;
class TavoSampleBuffer;

// Pure virtual methods make up everything here but the destructor, so a method added or changed
// stops each implementing class from being instantiated until it follows. That compile error is
// what keeps the two pushers in step; a default body would let one of them silently miss a call.
class TAVO_EXPORT TavoLivePusherInterface {
 public:
  // Virtual, so that deleting a pusher through a pointer to this interface runs the implementing
  // class's destructor.
  virtual ~TavoLivePusherInterface() = default;

  // The spelling is part of the exported interface, so an override has to repeat it exactly.
  virtual void destory() = 0;

  // The delegate setters return nothing, so a caller gets no status back from them. The shared_ptr
  // type admits null, and an implementation has to be ready for it.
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
  // An absent URL (nullopt) is distinct from an empty string. An implementation must test for a
  // value before reading it, and a forwarding pusher should pass the optional on as it is so that
  // the difference survives.
  virtual int startPushWithURL(const std::optional<std::string>& url) = 0;
  virtual int stopPush() = 0;
  // The two overloads are separate virtual functions, and a concrete class needs both. Declaring
  // just one in a derived class hides the other from calls made through that class's own type.
  virtual int reconnectPushAsync() = 0;
  virtual int reconnectPushAsync(const std::optional<std::string>& url) = 0;
  virtual int restartPush() = 0;
  virtual int restartPushAsync() = 0;
  virtual int pause() = 0;
  virtual int resume() = 0;
  virtual int resumeAsync() = 0;

  virtual int switchCamera() = 0;
  virtual int setAutoFocus(bool autoFocus) = 0;
  // The point travels by value, so the implementation works on its own copy and the caller's may
  // go away after the call.
  virtual int focusCameraAtAdjustedPoint(TavoPoint point, bool autoFocus) = 0;
  virtual int setExposure(float exposure) = 0;
  // The exposure and zoom getters are not const, so they cannot be called through a const
  // reference to the interface; getLiveStatus can.
  virtual float getCurrentExposure() = 0;
  virtual float getSupportedMinExposure() = 0;
  virtual float getSupportedMaxExposure() = 0;
  virtual int setZoom(float zoom) = 0;
  virtual float getMaxZoom() = 0;
  virtual float getCurrentZoom() = 0;
  // The mirror and mute setters return void while neighbours such as setFlash return an int, so a
  // failure here cannot reach the caller through the return value.
  virtual void setPushMirror(bool mirror) = 0;
  virtual void setPreviewMirror(bool mirror) = 0;
  virtual void setMute(bool mute) = 0;
  virtual int setFlash(bool flash) = 0;
  virtual int setQualityMode(int mode) = 0;
  virtual int setTargetVideoBitrate(int bitrate) = 0;
  virtual int setMinVideoBitrate(int bitrate) = 0;
  virtual void setpreviewDisplayMode(int mode) = 0;
  virtual void setResolution(int resolution) = 0;

  // As with the push URL, nullopt and an empty path are different inputs.
  virtual int startBGMWithMusicPathAsync(
      const std::optional<std::string>& path) = 0;
  virtual int stopBGMAsync() = 0;
  virtual int pauseBGM() = 0;
  virtual int resumeBGM() = 0;
  virtual int setBGMLoop(bool loop) = 0;
  virtual int setBGMEarsBack(bool on) = 0;
  virtual int setAudioDenoise(bool on) = 0;
  virtual int setAudioEffectVoiceChangeMode(int mode) = 0;
  virtual int setAudioEffectReverbMode(int mode) = 0;
  virtual int setBGMVolume(int volume) = 0;
  virtual int setCaptureVolume(int volume) = 0;
  // The message is optional too, so absent text can be told from empty text. Both int arguments
  // sit side by side, and swapping repeatCount and delayTime would still compile.
  virtual int sendMessage(const std::optional<std::string>& msg,
                          int repeatCount,
                          int delayTime,
                          bool keyFrameOnly) = 0;
  virtual int setLiveMixTranscodingConfig(
      const TavoLiveTranscodingConfig& config) = 0;

  // The three doubles have the same type, so the compiler cannot catch a wrong order of x, y and
  // width.
  virtual int addWatermarkWithPath(const std::optional<std::string>& path,
                                   double x,
                                   double y,
                                   double width) = 0;
  virtual void setWatermarkVisible(bool visible) = 0;
  virtual void snapshot(int count, int interval) = 0;

  virtual bool isPushing() = 0;
  virtual int getLiveStatus() const = 0;
  virtual std::string getPushURL() = 0;
  // May be null: the pusher's report code tests the result before reading it, and holds the
  // pusher's stats lock while it reads, because the object is shared rather than copied.
  virtual std::shared_ptr<TavoLivePushStatsInfo> getLivePushStatusInfo() = 0;
  // Unlike the URL and music path, this path is a plain string, so a caller has no way to pass an
  // absent one.
  virtual int setLogPath(const std::string& path, int maxPartFileSizeInKB) = 0;
  virtual int setLogLevel(int level) = 0;
};

// The application's own media and the mixed streams, which a basic pusher
// in the interactive mode also forwards unchanged (all but encoded video,
// which only the basic pusher takes). An interactive pusher that does not
// implement this interface refuses them.
class TAVO_EXPORT TavoLivePusherMediaInput {
 public:
  virtual ~TavoLivePusherMediaInput() = default;

  // The raw pointer carries no length or ownership, so size has to describe the buffer behind
  // data. The timestamp is unsigned here but signed in inputMixVideoData, so a negative value
  // would wrap to a huge one.
  virtual void sendVideoData(const char* data,
                             int width,
                             int height,
                             int size,
                             uint64_t pts,
                             int rotation) = 0;
  virtual void sendPCMData(const char* data,
                           int size,
                           int sampleRate,
                           int channel,
                           uint64_t pts) = 0;
  // The returned int is the interface's one source for the id that the other mix video calls take,
  // so a caller has to keep it until removeMixVideo.
  virtual int addMixVideo(int format,
                          int width,
                          int height,
                          int rotation,
                          float displayX,
                          float displayY,
                          float displayW,
                          float displayH,
                          bool adjustHeight) = 0;
  virtual void changeMixVideoPosition(int id,
                                      float displayX,
                                      float displayY,
                                      float displayW,
                                      float displayH) = 0;
  virtual void setMixVideoMirror(int id, bool isMirror) = 0;
  // Here data is a 64-bit integer, not the const char* of sendVideoData, so a pointer does not
  // convert without an explicit cast.
  virtual void inputMixVideoData(int id,
                                 int64_t data,
                                 int width,
                                 int height,
                                 int stride,
                                 int size,
                                 int64_t pts,
                                 int rotation) = 0;
  virtual void removeMixVideo(int id) = 0;
  virtual int addMixAudio(int channels, int format, int audioSample) = 0;
  // Returns a bool where inputMixVideoData returns nothing, so just the audio side can tell the
  // caller how the input went.
  virtual bool inputMixAudioData(int id,
                                 int64_t data,
                                 int size,
                                 int64_t pts) = 0;
  virtual void removeMixAudio(int id) = 0;
  virtual void sendVideoSampleBuffer(
      const std::shared_ptr<TavoSampleBuffer>& sample) = 0;
  virtual void sendAudioSampleBuffer(
      const std::shared_ptr<TavoSampleBuffer>& sample,
      int64_t type) = 0;
};

#endif  // API_PUSHER_TAVO_LIVE_PUSHER_INTERFACE_H_
