/*
 * Wraps a SoundTouch object so that callers exchange interleaved 16-bit samples with it. Setters
 * pass straight through, while putSamples and receiveSamples convert by way of one shared scratch
 * buffer. The channel count must be set first, because both transfers do nothing while it is 0.
 */
#include "apm/audio_effect/st_adapter.h"

#include <math.h>

#include <algorithm>
#include <vector>

#include <soundtouch/SoundTouch.h>

namespace webrtc {

struct StTouch::Impl {
  soundtouch::SoundTouch st;
  std::vector<soundtouch::SAMPLETYPE> buf;
};

StTouch::StTouch() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
StTouch::~StTouch() = default;

void StTouch::setSampleRate(int rate) {
  impl_->st.setSampleRate(rate);
}

void StTouch::setChannels(int channels) {
  impl_->st.setChannels(channels);
  channels_ = channels;
}

void StTouch::setTempoChange(float percent) {
  impl_->st.setTempoChange(percent);
}
void StTouch::setRateChange(float percent) {
  impl_->st.setRateChange(percent);
}
void StTouch::setPitch(float ratio) {
  impl_->st.setPitch(ratio);
}
void StTouch::setPitchSemiTones(float semitones) {
  impl_->st.setPitchSemiTones(semitones);
}

void StTouch::setSetting(StSetting id, int value) {
  // Indexed by StSetting, so the order must match that enum's values.
  static const int kIds[] = {SETTING_USE_AA_FILTER, SETTING_AA_FILTER_LENGTH,
                             SETTING_USE_QUICKSEEK, SETTING_SEQUENCE_MS,
                             SETTING_SEEKWINDOW_MS, SETTING_OVERLAP_MS};
  impl_->st.setSetting(kIds[id], value);
}

void StTouch::putSamples(const int16_t* samples, int frames) {
  if (samples == nullptr || frames <= 0 || channels_ <= 0)
    return;
  const size_t n = static_cast<size_t>(frames) * channels_;
  // The buffer only grows, so steady block sizes stop allocating after the first calls.
  impl_->buf.resize(std::max(impl_->buf.size(), n));
  for (size_t i = 0; i < n; ++i)
    impl_->buf[i] = static_cast<soundtouch::SAMPLETYPE>(samples[i]);
  impl_->st.putSamples(impl_->buf.data(), frames);
}

int StTouch::receiveSamples(int16_t* out, int max_frames) {
  if (out == nullptr || max_frames <= 0 || channels_ <= 0)
    return 0;
  const size_t n = static_cast<size_t>(max_frames) * channels_;
  impl_->buf.resize(std::max(impl_->buf.size(), n));
  const int got =
      static_cast<int>(impl_->st.receiveSamples(impl_->buf.data(), max_frames));
  for (size_t i = 0; i < static_cast<size_t>(got) * channels_; ++i) {
    const float v = roundf(impl_->buf[i]);
    // NaN is the only value unequal to itself. It becomes 0 here because clamp would pass it on to
    // an undefined integer conversion.
    out[i] = static_cast<int16_t>(v != v ? 0.0f
                                         : std::clamp(v, -32768.0f, 32767.0f));
  }
  return got;
}

void StTouch::clear() {
  impl_->st.clear();
}

double StTouch::getInputOutputSampleRatio() const {
  return impl_->st.getInputOutputSampleRatio();
}

}  // namespace webrtc
