/*
 * Turns 16-bit samples into levels and decisions, next to a set of small independent sample
 * routines. Everything in dB goes through one lookup table: the envelope reads it per frame, and
 * the voice decision runs that envelope over a block, feeds the block maximum to the noise-floor
 * estimate and compares the block mean with a threshold derived from the floor. Envelope, floor,
 * hangover and DC estimates live in the caller's structs and carry over from block to block, so
 * each stream needs its own struct, configured and reset before its first block.
 */
#include "apm/audio_processing/common/signal_helpers.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "apm/audio_processing/common/check_failure.h"
#include "apm/audio_processing/common/noise_level.h"
#include "base/audio/signal_processing.h"

using webrtc::DcRemover;
using webrtc::Envelope;
using webrtc::EXmath;
using webrtc::kLevelVadHistory;
using webrtc::kMovsumMax;
using webrtc::LevelVad;
using webrtc::MovingSum;
using webrtc::SampleToDb;

namespace {

// 20 log10(i / 32768) for i = 0..32768, built once per process; the static
// initialisation is thread-safe, so two first users cannot race.
const float* DbTable() {
  static const std::vector<float> table = [] {
    std::vector<float> t(32769);
    // Digital silence as minus infinity loses every comparison with the decaying envelope, so
    // silence just lets the envelope fall.
    t[0] = -INFINITY;
    for (int i = 1; i <= 32768; ++i)
      t[i] = static_cast<float>(20.0 * log10(i / 32768.0));
    return t;
  }();
  return table.data();
}

// Returns int because the magnitude of -32768 does not fit 16 bits; the table has an entry for
// 32768.
inline int Magnitude(int16_t x) {
  return x < 0 ? -static_cast<int>(x) : x;
}

// Limits before the cast, since converting a float outside the 16-bit range is undefined.
inline int16_t HelpersToS16(float v) {
  if (v > 32767.0f)
    return 32767;
  if (v < -32768.0f)
    return -32768;
  return static_cast<int16_t>(v);
}

// Runs the envelope over a block and calls `sink(value)` for every frame.
template <typename Sink>
void RunEnvelope(Envelope* env, const int16_t* x, int count, Sink sink) {
  APM_ASSERT(env->channels == 1 || env->channels == 2);
  const float* db = DbTable();
  float prev = env->value;
  if (env->channels == 1) {
    for (int i = 0; i < count; ++i) {
      // A louder sample takes over at once, otherwise the value falls by one step. At 16000 frames
      // per second and 300 ms the step is 0.0167 dB, or 2.67 dB over 160 frames.
      prev = std::max(db[Magnitude(x[i])], prev - env->decay);
      sink(prev);
    }
  } else {
    for (int i = 0; i + 1 < count; i += 2) {
      const int m = std::max(Magnitude(x[i]), Magnitude(x[i + 1]));
      prev = std::max(db[m], prev - env->decay);
      sink(prev);
    }
  }
  env->value = prev;
}

// Copies the owner's channels and rate into the envelope, so both must be set before configuring;
// envelope_cfg comes last because it divides by that rate and release time.
void ConfigureLevelVad(LevelVad* vad, float threshold) {
  vad->env.channels = vad->channels;
  vad->env.rate = vad->rate;
  vad->env_channels = vad->channels;
  vad->env_rate = vad->rate;
  vad->history_length = kLevelVadHistory;
  vad->threshold = threshold;
  vad->env.release_ms = 300;
  vad->env.reserved = 0.5f;
  vad->default_level = -56;
  envelope_cfg(&vad->env);
}

template <typename T, typename Out>
void RemoveDc(DcRemover* dc,
              const T* in,
              int count,
              Out* out,
              Out (*convert)(float)) {
  APM_ASSERT(dc->channels == 1 || dc->channels == 2);
  if (count <= 0)
    return;
  if (dc->channels == 1) {
    double sum = 0;
    for (int i = 0; i < count; ++i)
      sum += in[i];
    // The estimate moves a tenth of the way to the block mean before it is subtracted. A constant
    // 1000 gives an estimate of 100 and output 900, then 190 and 810. The speed therefore depends
    // on the number of blocks, not on their length.
    dc->dc_left = 0.9f * dc->dc_left + 0.1f * static_cast<float>(sum / count);
    for (int i = 0; i < count; ++i)
      out[i] = convert(static_cast<float>(in[i]) - dc->dc_left);
    return;
  }
  const int frames = count / 2;
  // A single stereo sample is no frame: the division by zero is avoided and nothing is written.
  if (frames == 0)
    return;
  double sl = 0, sr = 0;
  for (int i = 0; i < frames; ++i) {
    sl += in[2 * i];
    sr += in[2 * i + 1];
  }
  dc->dc_left = 0.9f * dc->dc_left + 0.1f * static_cast<float>(sl / frames);
  dc->dc_right = 0.9f * dc->dc_right + 0.1f * static_cast<float>(sr / frames);
  for (int i = 0; i < frames; ++i) {
    out[2 * i] = convert(static_cast<float>(in[2 * i]) - dc->dc_left);
    out[2 * i + 1] = convert(static_cast<float>(in[2 * i + 1]) - dc->dc_right);
  }
}

float Identity(float v) {
  return v;
}

}  // namespace

namespace webrtc {

float SampleToDb(int16_t x) {
  return DbTable()[Magnitude(x)];
}

}  // namespace webrtc

void envelope_reset(Envelope* env) {
  // Lies below the smallest nonzero sample, about -90.3 dB, so the first such sample sets the
  // envelope.
  env->value = -150.0f;
}

void envelope_cfg(Envelope* env) {
  env->decay = 80000.0f / (static_cast<float>(env->rate) * env->release_ms);
  DbTable();
}

void envelope_proc(Envelope* env,
                   const int16_t* samples,
                   int count,
                   float* out) {
  RunEnvelope(env, samples, count, [&out](float v) { *out++ = v; });
}

float envelopeagvdb_proc(Envelope* env, const int16_t* samples, int count) {
  double sum = 0;
  int frames = 0;
  RunEnvelope(env, samples, count, [&](float v) {
    sum += v;
    ++frames;
  });
  // Without a complete frame there is nothing to average, so the carried value is returned.
  return frames > 0 ? static_cast<float>(sum / frames) : env->value;
}

void levelvad_reset(LevelVad* vad) {
  vad->noise_floor = 0;
  vad->noise_index = 0;
  memset(vad->noise_peaks, 0, sizeof(vad->noise_peaks));
  envelope_reset(&vad->env);
  // Starting as active gives the first block the lower base threshold.
  vad->active = 1;
  vad->block_max = -95;
  vad->block_mean = -95;
  vad->hangover = 11;
}

void levelvad_cfg_far(LevelVad* vad) {
  // This value only reaches the noise-floor estimate; the decision limits in levelvad_proc are the
  // same for far and near.
  ConfigureLevelVad(vad, -56);
}

void levelvad_cfg_near(LevelVad* vad) {
  ConfigureLevelVad(vad, -36);
}

int levelvad_proc(LevelVad* vad, const int16_t* samples, int count) {
  APM_ASSERT(vad->channels == 1 || vad->channels == 2);
  const int n = count / vad->channels;
  if (n < 2)
    return 0;
  // Step 1: envelope, the two half means and the block maximum.
  float s1 = 0, s2 = 0, largest = -INFINITY;
  int frame = 0;
  RunEnvelope(&vad->env, samples, n * vad->channels, [&](float v) {
    // For odd n the second half has one frame more, yet both sums are scaled by 2 / n, so the mean
    // below is still exact over all frames.
    if (frame++ < n / 2)
      s1 += v;
    else
      s2 += v;
    largest = std::max(largest, v);
  });
  const float m1 = 2 * s1 / n;
  const float m2 = 2 * s2 / n;
  const float mean = (m1 + m2) / 2;
  // Long silence lets the envelope sink without limit; the floor estimate sees nothing below -140
  // dB.
  const float max = std::max(-140.0f, largest);
  vad->block_mean = mean;
  vad->block_max = max;

  // Step 2: noise floor.
  estnoise_db(nullptr, &vad->noise_floor, &vad->noise_index, vad->noise_peaks,
              vad->history_length, max, vad->threshold);
  const float g = vad->noise_floor;

  // Step 3: base threshold.
  float h = vad->active ? g + 1.672f : g + 8.7f - 0.35f;
  // Staying active takes less level than becoming active. With a floor of -45 dB and a level that
  // is not rising, the base is -42.43 dB when active and -35.75 dB when not.
  if (g < -42)
    h += m1 < m2 ? 0.7f : 0.9f;

  // Steps 4 and 5: loud, or above the adaptive threshold.
  float t = m1 < m2 ? h - 0.37f : h;
  // Under a very low floor, a block still needs more than -50 dB to count as loud. At the upper
  // end the fixed -22 dB test decides first.
  t = std::clamp(t, -50.0f, -15.0f);
  if (mean >= -22 || mean > t) {
    vad->active = 1;
    vad->hangover = 11;
    return 1;
  }

  // Step 6: quiet; the hangover threshold moves from t towards -54 dB.
  vad->active = 0;
  // The flag is already 0 here even if this block still returns 1, so the next block meets the
  // higher base threshold.
  const int c = vad->hangover;
  if (c <= 0)
    return 0;
  vad->hangover = c - 1;
  // The count is used up without a pass at 1, so at most ten blocks, counts 11 down to 2, can be
  // carried.
  if (c <= 1)
    return 0;
  // With t at -50 dB the limit is -53.64 dB at count 11 and -50.36 dB at count 2. A level rising
  // within the block lowers it by 0.17 dB, or by 0.84 dB in all when the rise exceeds 0.35 dB.
  float t2 = t + (c - 1) * (-54 - t) / 11;
  if (m1 < m2)
    t2 -= 0.17f;
  if (m1 + 0.35f < m2)
    t2 -= 0.67f;
  return mean > t2 && mean > g - 1.0f ? 1 : 0;
}

void rmdc_reset(DcRemover* dc) {
  dc->dc_left = 0;
  dc->dc_right = 0;
}

void rmdc_proc(DcRemover* dc, const int16_t* in, int count, int16_t* out) {
  RemoveDc(dc, in, count, out, &HelpersToS16);
}

// Shares the estimate logic with the 16-bit form, but results are neither limited nor truncated.
void rmdc_procf(DcRemover* dc, const float* in, int count, float* out) {
  RemoveDc(dc, in, count, out, &Identity);
}

namespace webrtc {

float EXmath(const int16_t* samples, int len) {
  APM_ASSERT(len);
  double sum = 0;
  for (int i = 0; i < len; ++i)
    sum += samples[i];
  return static_cast<float>(sum / len);
}

}  // namespace webrtc

void float_to_s16(const float* in, int count, int16_t* out) {
  for (int i = 0; i < count; ++i)
    out[i] = HelpersToS16(in[i]);
}

int16_t maxabs_s16(const int16_t* samples, int count) {
  return count > 0 ? SplMaxAbsValue16(samples, static_cast<size_t>(count)) : 0;
}

void interleave_s16(int from_channels,
                    int to_channels,
                    int count,
                    const int16_t* in1,
                    const int16_t* in2,
                    int16_t* out1,
                    int16_t* out2) {
  // Here count covers both channels, while the other direction takes it per channel. Any other
  // pair of channel counts writes nothing.
  if (from_channels == 2 && to_channels == 1) {
    for (int i = 0; i < count / 2; ++i) {
      out1[i] = in1[2 * i];
      out2[i] = in1[2 * i + 1];
    }
  } else if (from_channels == 1 && to_channels == 2) {
    // Backwards, so that out1 may be in1 or in2 of a larger buffer's front.
    for (int i = count - 1; i >= 0; --i) {
      // Both inputs are read before either write, because at i = 0 the first write would overwrite
      // in2[0] when out1 is in2.
      const int16_t l = in1[i];
      const int16_t r = in2[i];
      out1[2 * i] = l;
      out1[2 * i + 1] = r;
    }
  }
}

void movsum_reset(MovingSum* ms) {
  memset(ms->ring, 0, sizeof(ms->ring));
  ms->index = 0;
  ms->sum = 0;
}

// Needed before the first update. Index and sum are left as they are, so a length change goes with
// movsum_reset; an index at or beyond the new length fails the assertion in movsum_update.
void movsum_setlen(MovingSum* ms) {
  ms->length = std::clamp(ms->length, 1, kMovsumMax);
  ms->reciprocal = 1.0f / static_cast<float>(ms->length);
}

int32_t movsum_update(MovingSum* ms, int32_t value) {
  APM_ASSERT(ms->length >= 1 && ms->length <= kMovsumMax);
  APM_ASSERT(ms->index >= 0 && ms->index < ms->length);
  // Replaces the oldest value instead of summing again. With length 3 and inputs 10 to 50, the
  // fifth call has sum 90, drops 20 and adds 50, giving 120.
  ms->sum += value - ms->ring[ms->index];
  ms->ring[ms->index] = value;
  ms->index = (ms->index + 1) % ms->length;
  return ms->sum;
}

int rand_s16(int16_t* out, int count, uint32_t* state) {
  uint32_t s = *state;
  for (int i = 0; i < count; ++i) {
    // The mask keeps 31 bits, so the upper 15 taken below are never negative.
    s = (s * 69069u + 1u) & 0x7FFFFFFFu;
    out[i] = static_cast<int16_t>(s >> 16);
  }
  *state = s;
  return count;
}

float xcorr_norm(const int16_t* x, int lag, int count) {
  double xy = 0, xx = 0, yy = 0;
  for (int i = 0; i < count; ++i) {
    const double a = x[i];
    // For i below lag this reads in front of x, so x must point into a longer buffer.
    const double b = x[i - lag];
    xy += a * b;
    xx += a * a;
    yy += b * b;
  }
  const double den = sqrt(xx * yy);
  return den > 0 ? static_cast<float>(xy / den) : 0.0f;
}
