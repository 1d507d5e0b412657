// Our adapter over the packaged time-stretch and pitch-shift library: 16-bit
// samples in and out (carried as unscaled floats inside, rounded and
// saturated on the way out), plus two accessors the voice changer checks.
// The library's headers stay in the .cc.
#ifndef APM_AUDIO_EFFECT_ST_ADAPTER_H_
#define APM_AUDIO_EFFECT_ST_ADAPTER_H_

#include <stdint.h>

#include <memory>

namespace webrtc {

enum StSetting {
  kStUseAaFilter = 0,
  kStAaFilterLength = 1,
  kStUseQuickSeek = 2,
  kStSequenceMs = 3,
  kStSeekWindowMs = 4,
  kStOverlapMs = 5,
};

class StTouch {
 public:
  StTouch();
  ~StTouch();
  StTouch(const StTouch&) = delete;
  StTouch& operator=(const StTouch&) = delete;

  void setSampleRate(int rate);
  // Records the count for getTransposerBaseChannel; 1 or 2.
  void setChannels(int channels);
  void setTempoChange(float percent);
  void setRateChange(float percent);
  void setPitch(float ratio);
  void setPitchSemiTones(float semitones);
  void setSetting(StSetting id, int value);
  void putSamples(const int16_t* samples, int frames);
  // Up to max_frames frames into out; returns the frames written.
  int receiveSamples(int16_t* out, int max_frames);
  void clear();
  double getInputOutputSampleRatio() const;
  // The channel count last set (0 before setChannels).
  int getTransposerBaseChannel() const { return channels_; }
  // Error field of the transposer: nothing sets it.
  int getTransposerBaseSderror() const { return 0; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int channels_ = 0;
};

}  // namespace webrtc

#endif  // APM_AUDIO_EFFECT_ST_ADAPTER_H_
