// What the engine asks of its audio capture chain: the device plugin that
// records and plays, and the process plugin it delivers to. The engine
// wires the two in the order both need (the processor exists before the
// device delivers to it; the device stops delivering before the processor
// goes). Implemented by AudioDevicePlugin and AudioProcessPlugin2.
#ifndef PLUGINS_AUDIO_CHAIN_CONTROL_H_
#define PLUGINS_AUDIO_CHAIN_CONTROL_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "plugins/duv_audio_transport.h"

namespace avcore {

// The engine's raw-audio hook: every recorded block, on the capture thread.
class AudioDataObserver {
 public:
  virtual ~AudioDataObserver() = default;
  virtual void OnAudioData(const void* samples,
                           size_t samples_per_channel,
                           size_t bytes_per_frame,
                           size_t channels,
                           uint32_t sample_rate) = 0;
};

struct AudioDeviceConfig {
  int32_t sample_rate = 0;
  int32_t channels = 0;
  int32_t format = 2;
  int32_t scene = 1;  // 1: the device's voice-call mode
  int32_t session_restriction = 0;
};
// What the engine's mute request carries; the device applies none of it.
struct AudioDeviceParamReq {
  bool mute = false;
};

class AudioDeviceControl {
 public:
  enum PlayoutUser : int32_t {
    kUserBackgroundMusic = 1,
    kUserCapture = 2,
  };

  virtual ~AudioDeviceControl() = default;
  // Each returns 0 on success.
  virtual int InitDevice(const AudioDeviceConfig& config) = 0;
  virtual int UnInitDevice() = 0;
  virtual int StartCapture() = 0;
  virtual int StopCapture() = 0;
  virtual int StartPlayoutFor(int user) = 0;
  virtual int StopPlayoutFor(int user) = 0;
  // Where recorded blocks go; null stops the delivery.
  virtual int RegisterAudioTransport(DUVAudioTransport* transport) = 0;
  // Returns the id it replaces.
  virtual int32_t ExchangeCaptureSourceId(int32_t id) = 0;
  virtual int RegisterAudioDataObserver(
      std::shared_ptr<AudioDataObserver> observer) = 0;
  virtual int UnRegisterAudioDataObserver() = 0;
  // The capture rate the device actually delivers, Hz.
  virtual int32_t measured_capture_rate() const = 0;
  // 0 when initialised, else the device's invalid-state code.
  virtual int ParamReq(const AudioDeviceParamReq& req) = 0;
};

class AudioProcessControl {
 public:
  virtual ~AudioProcessControl() = default;
  virtual int Create(int sample_rate, int channels) = 0;
  virtual int Destroy() = 0;
  // The id of the new source the device's blocks are filed under.
  virtual int AddAudioSource(int type, int scene) = 0;
  virtual void ChangeOutAudioFormat(int sample_rate, int channels) = 0;
  virtual bool IsDenoiseOn() = 0;
  // The capture and music volumes; false (nothing written) when the
  // processor cannot tell.
  virtual bool Volumes(int32_t* capture_volume, int32_t* music_volume) = 0;
  // What the device delivers into.
  virtual DUVAudioTransport* transport() = 0;
  // The audio settings, per source (`ssrc` from AddAudioSource) or for
  // the whole mix; each runs on the plugin's queue.
  virtual bool RemoveAudioSource(int ssrc) = 0;
  virtual void SetPaused(int ssrc, bool paused) = 0;
  virtual void SetMute(int ssrc, bool mute) = 0;
  virtual void SetMute(bool mute) = 0;
  // `volume` is an index into the sources' volume table.
  virtual void SetVolume(int ssrc, int volume) = 0;
  virtual void SetHeadSetOn(bool on) = 0;
  virtual void SetEarBackOn(bool on) = 0;
  virtual void SetDenoise(bool on) = 0;
  virtual int SetVoiceChangerPreMode(int mode) = 0;
  virtual int SetVoiceReverbPreMode(int mode) = 0;
};

}  // namespace avcore

#endif  // PLUGINS_AUDIO_CHAIN_CONTROL_H_
