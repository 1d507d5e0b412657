/*
 * Buffers 16-bit audio for a mixer and gives it out in blocks of 10 ms. PutData converts incoming
 * chunks to the source's rate and channel count and appends them to a ring; GetAudioFrame takes
 * one block out, applies the volume and shows the result to the callback. The time of the ring's
 * end is kept beside the samples, so NextBlockTime can work back to the capture time of the oldest
 * one. Until the first accepted PutData call, GetAudioFrame returns an error.
 */
#include "plugins/default_audio_source.h"

#include <algorithm>
#include <cstring>

#include "apm/audio_processing/common/ring_buffer.h"
#include "base/audio/cubic_resampler.h"
#include "core/duv_log.h"

namespace audio_process {

namespace {
constexpr char kDefaultAudioSourceTag[] = "audio_mixer";
constexpr int kResampleBufferSamples = 7680;
}  // namespace

// A block is a hundredth of a second: 48000 Hz in stereo gives 480 samples per channel and 960 per
// block.
DefaultAudioSource::DefaultAudioSource(int type,
                                       int ssrc,
                                       int sample_rate,
                                       int channels,
                                       int ring_factor)
    : AudioSource(type, ssrc, sample_rate, channels),
      samples_per_channel_(sample_rate / 100),
      samples_per_block_(channels * (sample_rate / 100)) {
  // Counted in samples, not bytes: two channels with a factor of 4 give 8192. The lower bounds of
  // 1 keep the capacity above zero.
  const size_t capacity = static_cast<size_t>(std::max(1, channels)) *
                          std::max(1, ring_factor) * 1024;
  ring_ = RingBuf_Create(capacity, sizeof(int16_t));
}

DefaultAudioSource::~DefaultAudioSource() {
  if (ring_)
    RingBuf_Free(ring_);
}

size_t DefaultAudioSource::buffered_samples() const {
  return ring_ ? RingBuf_AvailableRead(ring_) : 0;
}

// Takes a chunk whole or not at all: a full ring returns kNoRoom and keeps what it holds, other
// refusals return -1.
int DefaultAudioSource::PutData(const int16_t* samples,
                                int bytes,
                                int rate,
                                int channels,
                                int64_t capture_time_us) {
  if (paused_ || !ring_ || !samples || bytes <= 0)
    return -1;
  has_data_ = true;
  // Samples over all channels, two bytes each.
  int count = bytes >> 1;
  const int16_t* data = samples;
  if (rate != sample_rate_ || channels != channels_) {
    // The resampler is kept between chunks and rebuilt only when the input format changes.
    if (rate != resampler_in_rate_ || channels != resampler_in_channels_) {
      resample_buffer_.assign(kResampleBufferSamples, 0);
      resampler_ =
          std::make_unique<CubicResampler>(rate, sample_rate_, channels);
      resampler_in_rate_ = rate;
      resampler_in_channels_ = channels;
      DUV_LOGI(kDefaultAudioSourceTag,
               "audio frame resample: record input frame sample form %d to "
               "%d, channel from %d to %d",
               rate, sample_rate_, channels, channels_);
    }
    int out = 0;
    const int ret = resampler_->Resample(
        samples, count, resample_buffer_.data(),
        static_cast<int>(resample_buffer_.size()), channels_, &out);
    if (ret != 0) {
      // Unconvertible or oversized: refuse rather than buffer audio in the
      // wrong format.
      DUV_LOGW(kDefaultAudioSourceTag,
               "audio frame resample failed ssrc %d, count %d", ssrc_, count);
      return -1;
    }
    if (out > 0) {
      data = resample_buffer_.data();
      count = out;
    }
  }
  if (RingBuf_AvailableWrite(ring_) < static_cast<size_t>(count)) {
    DUV_LOGW(kDefaultAudioSourceTag, "audio buffer is full ssrc %d", ssrc_);
    return kNoRoom;
  }
  RingBuf_Write(ring_, data, count);
  if (capture_time_us > 0 && rate > 0 && channels > 0) {
    // Uses the chunk as it came in, at its own rate: 960 bytes of mono at 48000 Hz are 480 frames,
    // so the ring ends 10000 us after the capture time.
    const int64_t frames = (bytes >> 1) / channels;
    ring_end_time_us_ = capture_time_us + frames * 1000000 / rate;
  } else {
    // Without a usable time the old end no longer matches the ring, so NextBlockTime has to return
    // nothing.
    ring_end_time_us_.reset();
  }
  return 0;
}

std::optional<int64_t> DefaultAudioSource::NextBlockTime() const {
  const size_t held = buffered_samples();
  if (!ring_end_time_us_ || held < static_cast<size_t>(samples_per_block_) ||
      channels_ <= 0 || sample_rate_ <= 0)
    return std::nullopt;
  // Steps back from the end by what is held: with the end at 1020000 us and 960 mono samples at
  // 48000 Hz, the next block starts at 1000000 us.
  const int64_t frames = static_cast<int64_t>(held) / channels_;
  return *ring_end_time_us_ - frames * 1000000 / sample_rate_;
}

void DefaultAudioSource::SetPaused(bool paused) {
  paused_ = paused;
  DUV_LOGI(kDefaultAudioSourceTag, "audio source puase %d ssrc %d",
           paused ? 1 : 0, ssrc_);
}

void DefaultAudioSource::SetVolume(int index) {
  // The clamp keeps the table index within 0 to 10. Only the target changes here; the ramp moves
  // the applied gain towards it.
  index = std::clamp(index, 0, 10);
  target_gain_ = kVolumeTable[index];
  volume_index_ = index;
}

bool DefaultAudioSource::HasMoreThanOneBlock() const {
  return buffered_samples() > static_cast<size_t>(samples_per_block_);
}

webrtc::AudioMixer::FrameState DefaultAudioSource::GetAudioFrame(
    int,
    webrtc::PcmFrame* frame) {
  if (paused_ || !has_data_) {
    // Emptying the ring while paused keeps old audio from being played after resuming.
    if (ring_ && RingBuf_AvailableRead(ring_) > 0)
      RingBuf_Init(ring_);
    return FrameState::kError;
  }
  // A partial block stays in the ring until more samples arrive.
  if (buffered_samples() < static_cast<size_t>(samples_per_block_) ||
      samples_per_block_ <= 0 ||
      samples_per_block_ >
          static_cast<int>(webrtc::AudioFrame::kMaxDataSizeSamples)) {
    DUV_LOGW(kDefaultAudioSourceTag, "audio buffer is empty ssrc %d", ssrc_);
    return FrameState::kError;
  }
  // The block is read even when muted, so the ring keeps draining; a muted frame skips the gain
  // and the callback.
  ReadBlock(frame);
  if (muted_) {
    frame->Mute();
    return FrameState::kMuted;
  }
  ProcessBlock(frame);
  if (callback_)
    callback_->OnSourceFrame(ssrc_, *frame);
  return FrameState::kNormal;
}

void DefaultAudioSource::PrepareFrame(webrtc::PcmFrame* frame) {
  frame->samples_per_channel_ = samples_per_channel_;
  frame->num_channels_ = channels_;
  frame->sample_rate_hz_ = sample_rate_;
  frame->mutable_data();
}

void DefaultAudioSource::ReadRing(int16_t* dst) {
  void* ptr = nullptr;
  const size_t got = RingBuf_Read(ring_, &ptr, dst, samples_per_block_);
  // The ring may return a pointer into its own memory instead of filling dst, and only then is a
  // copy needed.
  if (ptr && ptr != dst)
    std::memcpy(dst, ptr, got * sizeof(int16_t));
}

void DefaultAudioSource::ReadBlock(webrtc::PcmFrame* frame) {
  PrepareFrame(frame);
  ReadRing(frame->data_);
}

void DefaultAudioSource::ProcessBlock(webrtc::PcmFrame* frame) {
  ApplyGainRamp(frame);
}

void DefaultAudioSource::ApplyGainRamp(webrtc::PcmFrame* frame) {
  if (volume_index_ < 0 || frame->muted_)
    return;
  const size_t n = std::min(frame->samples_per_channel_ * frame->num_channels_,
                            webrtc::AudioFrame::kMaxDataSizeSamples);
  // The gain moves one step per sample, channels counted separately, to avoid an audible jump. 512
  // is unity: at 256 a sample of 1000 becomes 256000 >> 9 = 500. Higher gains can leave the 16-bit
  // range, hence the clamp.
  int32_t g = current_gain_;
  for (size_t i = 0; i < n; ++i) {
    if (g < target_gain_)
      ++g;
    else if (g > target_gain_)
      --g;
    const int32_t v = (static_cast<int32_t>(frame->data_[i]) * g) >> 9;
    frame->data_[i] = static_cast<int16_t>(std::clamp(v, -32768, 32767));
  }
  current_gain_ = static_cast<int16_t>(std::min<int32_t>(g, kMaxCurrentGain));
}

void DefaultAudioSource::ApplyGainRamp(float* samples, size_t n) {
  if (volume_index_ < 0)
    return;
  // The same ramp for float samples, where 256 scales by 0.5 and nothing is clamped. It shares
  // current_gain_ with the 16-bit version, so running both on one block would advance the ramp
  // twice.
  int32_t g = current_gain_;
  for (size_t i = 0; i < n; ++i) {
    if (g < target_gain_)
      ++g;
    else if (g > target_gain_)
      --g;
    samples[i] *= static_cast<float>(g) / 512.f;
  }
  current_gain_ = static_cast<int16_t>(std::min<int32_t>(g, kMaxCurrentGain));
}

}  // namespace audio_process
