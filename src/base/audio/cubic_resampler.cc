/*
 * Converts one block at a time by moving a four-tap cubic filter over input kept in a per-channel
 * buffer. Resample() checks the limits first, so a refused block changes neither the output
 * samples nor the history; it then runs ResampleChannel() once per input channel and arranges the
 * result for the output channel count. Filter positions depend on the fixed rate ratio and the
 * output index alone, so they stay cached in a table until the block length changes. Blocks must
 * arrive in stream order, as the first outputs use samples of the previous block.
 */
#include "base/audio/cubic_resampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace audio_process {

namespace {

int16_t Q13(float w) {
  return static_cast<int16_t>(std::roundf(w * 8192.f));
}

int16_t Saturate(int32_t v) {
  return static_cast<int16_t>(std::clamp<int32_t>(v, -32768, 32767));
}

}  // namespace

CubicResampler::CubicResampler(int in_rate, int out_rate, int in_channels)
    : in_channels_(in_channels),
      ratio_(out_rate > 0
                 ? static_cast<float>(in_rate) / static_cast<float>(out_rate)
                 : 1.f) {
  for (int c = 0; c < 2 && c < in_channels; ++c) {
    channels_[c].buffer.assign(kChannelBuffer, 0);
    channels_[c].table.resize(kMaxOutputPerChannel);
    scratch_[c].resize(kMaxOutputPerChannel);
  }
}

int CubicResampler::OutputLength(int n) const {
  if (n <= 0 || ratio_ <= 0.f)
    return 0;
  // The fraction is dropped: 479 samples from 48000 to 44100 come to 440.08 and give 440.
  return static_cast<int>(static_cast<float>(n) / ratio_);
}

void CubicResampler::ResampleChannel(Channel* ch,
                                     const int16_t* in,
                                     int stride,
                                     int n,
                                     int16_t* out,
                                     int m) {
  // The buffer holds 8 older samples followed by the block. The first call has no previous block
  // and uses the zeros put there at construction.
  int16_t* x = ch->buffer.data();
  // Keep the last samples of the previous block in front of this one.
  if (ch->last_length > 0)
    std::memmove(x, x + ch->last_length, kRetained * sizeof(int16_t));
  for (int i = 0; i < n; ++i)
    x[kRetained + i] = in[i * stride];
  if (n != ch->last_length || !ch->table_valid) {
    for (int i = 0; i < m; ++i) {
      // Positions are mapped by sample centres: from 16000 to 48000, i = 0 gives p = -0.333, so k
      // = -1 and t = 0.667.
      const float p = (static_cast<float>(i) + 0.5f) * ratio_ - 0.5f;
      const float k = std::floor(p);
      const float t = p - k;
      const float t1 = t + 1.f;
      const float u = 1.f - t;
      const float w0 = ((t1 * -0.75f + 3.75f) * t1 - 6.f) * t1 + 3.f;
      const float w1 = (1.25f * t - 2.25f) * t * t + 1.f;
      const float w2 = (1.25f * u - 2.25f) * u * u + 1.f;
      // Taking the last weight as the remainder makes the four add up to 1, which keeps the level
      // of a constant input. At t = 0.5 they are -0.09375, 0.59375, 0.59375, -0.09375, or -768,
      // 4864, 4864, -768 in Q13.
      const float w3 = 1.f - w0 - w1 - w2;
      Tap& tap = ch->table[i];
      tap.k = static_cast<int16_t>(k);
      tap.w[0] = Q13(w0);
      tap.w[1] = Q13(w1);
      tap.w[2] = Q13(w2);
      tap.w[3] = Q13(w3);
    }
    ch->table_valid = true;
  }
  ch->last_length = n;
  for (int i = 0; i < m; ++i) {
    const Tap& tap = ch->table[i];
    // With k from -1 to n - 1 the four taps stay between buffer entries 2 and n + 5, inside the n
    // + 8 filled ones.
    const int16_t* s = x + tap.k + 3;
    // 4096 is half of 8192 and makes the shift round to nearest.
    const int32_t sum = s[0] * tap.w[0] + s[1] * tap.w[1] + s[2] * tap.w[2] +
                        s[3] * tap.w[3] + 4096;
    out[i] = Saturate(sum >> 13);
  }
}

int CubicResampler::Resample(const int16_t* in,
                             int count,
                             int16_t* dst,
                             int capacity,
                             int out_channels,
                             int* out_count) {
  *out_count = 0;
  if ((in_channels_ != 1 && in_channels_ != 2) ||
      (out_channels != 1 && out_channels != 2) || !in || !dst || count <= 0)
    return -1;
  const int n = count / in_channels_;
  if (n > kMaxInputPerChannel)
    return -1;
  const int m = OutputLength(n);
  if (m > kMaxOutputPerChannel || m * out_channels > capacity)
    return -1;
  if (in_channels_ == 2) {
    ResampleChannel(&channels_[0], in, 2, n, scratch_[0].data(), m);
    ResampleChannel(&channels_[1], in + 1, 2, n, scratch_[1].data(), m);
    const int16_t* l = scratch_[0].data();
    const int16_t* r = scratch_[1].data();
    if (out_channels == 1) {
      for (int i = 0; i < m; ++i)
        dst[i] = static_cast<int16_t>((l[i] + r[i]) >> 1);
    } else {
      for (int i = 0; i < m; ++i) {
        dst[2 * i] = l[i];
        dst[2 * i + 1] = r[i];
      }
    }
  } else {
    ResampleChannel(&channels_[0], in, 1, n, dst, m);
    if (out_channels == 2) {
      // Spreading from the end back reads each sample before it is overwritten; going forward,
      // dst[1] would be lost in the first step.
      for (int i = m - 1; i >= 0; --i) {
        dst[2 * i + 1] = dst[i];
        dst[2 * i] = dst[i];
      }
    }
  }
  *out_count = m * out_channels;
  return 0;
}

}  // namespace audio_process
