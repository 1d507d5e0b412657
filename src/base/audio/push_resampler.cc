/*
 * Converts 16-bit blocks of up to 10 ms between two rates, with one AudioResampler state per
 * channel. Configure() sets the rates and channel count, allocates the states and channel arrays,
 * and has to succeed before Resample() can convert between different rates. Resample() splits
 * stereo into the channel arrays, runs each channel through its own state and interleaves the
 * result again; mono is read straight from the source. The states are kept between calls, so the
 * blocks of a stream have to come in order.
 */
#include "base/audio/push_resampler.h"

#include <stdlib.h>
#include <string.h>

#include "base/audio/silk_resampler.h"
#include "base/rtc_base/logging.h"

namespace webrtc {

namespace {

constexpr size_t kDstSpare = 16;

void LogWrongRate(int src, int dst) {
  RTC_LOG(LS_VERBOSE) << "[audio]::wrong samplerate. src_sample_rate_hz = "
                      << src << ", dst_sample_rate_hz = " << dst;
}

// A fresh, initialised channel state, or null (the old one is freed).
bool ResetState(void** state, int src, int dst) {
  // free() ignores null, so a state not yet allocated needs no check. If Init() refuses, the
  // memory stays in *state and is freed by the next reset or the destructor.
  free(*state);
  *state = malloc(AudioResampler::kStateBytes);
  if (*state == nullptr)
    return false;
  return AudioResampler::Init(*state, src, dst) == 0;
}

}  // namespace

PushResampler<short>::PushResampler() {
  RTC_LOG(LS_INFO) << "[audio]::use modify resample.";
}

// States come from malloc() and the arrays from new[], so each kind is released by its own
// counterpart.
PushResampler<short>::~PushResampler() {
  free(state_[0]);
  free(state_[1]);
  delete[] src_left_;
  delete[] src_right_;
  delete[] dst_left_;
  delete[] dst_right_;
}

int PushResampler<short>::Configure(int src_sample_rate_hz,
                                    int dst_sample_rate_hz,
                                    size_t num_channels) {
  // Unchanged settings keep the states, so calling this before each block does not interrupt the
  // stream.
  if (src_sample_rate_hz == src_sample_rate_hz_ &&
      dst_sample_rate_hz == dst_sample_rate_hz_ &&
      num_channels == num_channels_) {
    return 0;
  }
  // Bad arguments are refused before anything is stored, so an earlier configuration stays in use.
  if (src_sample_rate_hz <= 0 || dst_sample_rate_hz <= 0 ||
      (num_channels != 1 && num_channels != 2)) {
    return -1;
  }
  src_sample_rate_hz_ = src_sample_rate_hz;
  dst_sample_rate_hz_ = dst_sample_rate_hz;
  num_channels_ = num_channels;
  // Until both channel states are ready the resampler refuses to run, so a
  // refused configuration never runs on a stale or missing state.
  configured_ = false;
  if (!ResetState(&state_[0], src_sample_rate_hz, dst_sample_rate_hz)) {
    LogWrongRate(src_sample_rate_hz, dst_sample_rate_hz);
    return -2;
  }
  // The channel arrays hold one 10 ms block. The destination ones have a
  // little room to spare: for a partial block the kernel may round its output
  // count up, and only the count promised to the caller is copied out.
  delete[] src_left_;
  delete[] src_right_;
  delete[] dst_left_;
  delete[] dst_right_;
  src_left_ = new int16_t[src_sample_rate_hz / 100]();
  src_right_ = new int16_t[src_sample_rate_hz / 100]();
  dst_left_ = new int16_t[dst_sample_rate_hz / 100 + kDstSpare]();
  dst_right_ = new int16_t[dst_sample_rate_hz / 100 + kDstSpare]();
  // Only stereo uses the second state; a mono setup leaves an older one in place, unused.
  if (num_channels == 2) {
    if (!ResetState(&state_[1], src_sample_rate_hz, dst_sample_rate_hz)) {
      LogWrongRate(src_sample_rate_hz, dst_sample_rate_hz);
      return -2;
    }
  }
  configured_ = true;
  return 0;
}

int PushResampler<short>::Resample(const int16_t* src,
                                   size_t src_length,
                                   int16_t* dst,
                                   size_t dst_capacity) {
  if (src_sample_rate_hz_ <= 0 || num_channels_ == 0)
    return -1;
  // A full block is 960 samples at 48000 in stereo. More would run past the channel arrays, which
  // hold one block per channel.
  const size_t block =
      static_cast<size_t>(src_sample_rate_hz_ / 100) * num_channels_;
  if (src_length > block)
    return -1;
  // Equal rates are a plain copy that needs no state, so this comes before the configured_ check;
  // memmove lets source and destination overlap.
  if (src_sample_rate_hz_ == dst_sample_rate_hz_) {
    if (src_length > dst_capacity)
      return -1;
    memmove(dst, src, src_length * sizeof(int16_t));
    return static_cast<int>(src_length);
  }
  if (!configured_)
    return -1;
  const uint64_t dst_rate = static_cast<uint64_t>(dst_sample_rate_hz_);
  const uint64_t src_rate = static_cast<uint64_t>(src_sample_rate_hz_);
  if (num_channels_ == 1) {
    // Rounded down: from 44100 to 48000, 441 samples give 480 and 100 give 108.
    const size_t out = static_cast<size_t>(dst_rate * src_length / src_rate);
    // Checked before Process() runs, so a refusal leaves the state where it was.
    if (out > dst_capacity)
      return -1;
    AudioResampler::Process(state_[0], dst_left_, src,
                            static_cast<int32_t>(src_length));
    memcpy(dst, dst_left_, out * sizeof(int16_t));
    return static_cast<int>(out);
  }
  // With an odd length the last sample has no partner and is left out.
  const size_t half = src_length / 2;
  const size_t out = static_cast<size_t>(dst_rate * half / src_rate);
  if (2 * out > dst_capacity)
    return -1;
  for (size_t i = 0; i < half; ++i) {
    src_left_[i] = src[2 * i];
    src_right_[i] = src[2 * i + 1];
  }
  AudioResampler::Process(state_[0], dst_left_, src_left_,
                          static_cast<int32_t>(half));
  AudioResampler::Process(state_[1], dst_right_, src_right_,
                          static_cast<int32_t>(half));
  for (size_t k = 0; k < out; ++k) {
    dst[2 * k] = dst_left_[k];
    dst[2 * k + 1] = dst_right_[k];
  }
  return static_cast<int>(2 * out);
}

}  // namespace webrtc
