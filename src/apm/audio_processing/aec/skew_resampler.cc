#include "apm/audio_processing/aec/skew_resampler.h"

#include <stdlib.h>
#include <string.h>

using webrtc::kSkewBufferSize;
using webrtc::kSkewEstimateFrames;
using webrtc::kSkewFrameLength;
using webrtc::SkewResampler;

namespace {

// The input lands one sample after the history, so interpolation between
// y[t] and y[t + 1] never needs a sample that has not arrived.
constexpr int kSkewResamplingDelay = 1;

// Slope of the running sum of the reports that lie near the sound card's
// nominal rate; outliers (beyond 4 % of the rate and more than five mean
// absolute deviations from the mean, unless within 0.25 %) are left out.
int EstimateSkew(const int32_t* raw, int count, int rate, float* skew) {
  const int outer = static_cast<int>(0.04f * rate);
  const int inner = static_cast<int>(0.0025f * rate);
  *skew = 0;

  int n = 0;
  float mean = 0;
  for (int i = 0; i < count; ++i) {
    if (raw[i] < outer && raw[i] > -outer) {
      mean += raw[i];
      ++n;
    }
  }
  if (n == 0)
    return -1;
  mean /= n;

  float deviation = 0;
  for (int i = 0; i < count; ++i) {
    if (raw[i] < outer && raw[i] > -outer) {
      const float err = raw[i] - mean;
      deviation += err >= 0 ? err : -err;
    }
  }
  deviation /= n;
  const int upper = static_cast<int>(mean + 5 * deviation + 1);
  const int lower = static_cast<int>(mean - 5 * deviation - 1);

  n = 0;
  float sum = 0, x = 0, x2 = 0, y = 0, xy = 0;
  for (int i = 0; i < count; ++i) {
    if ((raw[i] < inner && raw[i] > -inner) ||
        (raw[i] < upper && raw[i] > lower)) {
      ++n;
      sum += raw[i];
      x += n;
      x2 += n * n;
      y += sum;
      xy += n * sum;
    }
  }
  if (n == 0)
    return -1;
  const float x_mean = x / n;
  const float denominator = x2 - x_mean * x;
  if (denominator != 0)
    *skew = (xy - x_mean * y) / denominator;
  return 0;
}

}  // namespace

SkewResampler* SkewResampler_Create() {
  return static_cast<SkewResampler*>(malloc(sizeof(SkewResampler)));
}

int SkewResampler_Init(SkewResampler* r, int device_rate) {
  memset(r->buffer, 0, sizeof(r->buffer));
  r->position = 0;
  r->device_rate = device_rate;
  memset(r->skew_data, 0, sizeof(r->skew_data));
  r->skew_index = 0;
  r->skew_estimate = 0;
  return 0;
}

void SkewResampler_Free(SkewResampler* r) {
  free(r);
}

void SkewResampler_ResampleLinear(SkewResampler* r,
                                  const float* in,
                                  size_t count,
                                  float* out,
                                  size_t* out_count,
                                  float skew) {
  // Longer input would run past the buffer.
  if (count > static_cast<size_t>(kSkewFrameLength))
    count = kSkewFrameLength;
  float* y = r->buffer + kSkewFrameLength;
  memcpy(y + kSkewResamplingDelay, in, count * sizeof(*in));

  const float ratio = 1 + skew;
  size_t m = 0;
  float t_new = ratio * m + r->position;
  int t = static_cast<int>(t_new);
  while (t < static_cast<int>(count)) {
    out[m] = y[t] + (t_new - t) * (y[t + 1] - y[t]);
    ++m;
    t_new = ratio * m + r->position;
    t = static_cast<int>(t_new);
  }
  *out_count = m;
  r->position += m * ratio - count;
  memmove(r->buffer, r->buffer + count,
          (kSkewBufferSize - count) * sizeof(r->buffer[0]));
}

int SkewResampler_GetSkew(SkewResampler* r, int raw_skew, float* skew) {
  if (r->skew_index < kSkewEstimateFrames) {
    r->skew_data[r->skew_index++] = raw_skew;
    return 0;
  }
  if (r->skew_index == kSkewEstimateFrames) {
    const int err =
        EstimateSkew(r->skew_data, kSkewEstimateFrames, r->device_rate, skew);
    r->skew_estimate = *skew;
    ++r->skew_index;
    return err;
  }
  *skew = r->skew_estimate;
  return 0;
}
