/*
 * Converts 16-bit audio between two rates whose ratio is reduced to L / M. resample_cfg must
 * succeed first: it picks a kernel, fills the interpolation tables if needed, designs the
 * anti-alias filter and clears the channels. resample_proc then runs that kernel once per channel,
 * splitting and rejoining interleaved stereo. The linear kernels blend neighbouring inputs, while
 * the Shannon ones stuff zeros where needed, filter and pick. Filter history, phase and position
 * live in each channel, so a stream can be fed in consecutive blocks.
 */
#include "apm/audio_processing/common/rational_resampler.h"

#include <string.h>

#include <algorithm>
#include <new>
#include <numeric>
#include <vector>

#include "apm/audio_processing/common/filters.h"
#include "apm/audio_processing/common/iir_design.h"

using webrtc::kResampleCoefs;
using webrtc::kResampleMaxL;
using webrtc::kResampleMaxM;
using webrtc::kResampleMaxOrder;
using webrtc::RationalResampler;
using webrtc::ResampleChannel;
using webrtc::ResampleKernel;

namespace {

// Clamping comes before the cast because converting an out-of-range float to an integer is
// undefined; the cast itself drops the fraction towards zero.
inline int16_t ResamplerSaturate(float v) {
  if (v < -32768.0f)
    return -32768;
  if (v > 32767.0f)
    return 32767;
  return static_cast<int16_t>(v);
}

int Sections(const RationalResampler* rs) {
  return rs->order / 2;
}

void AntiAlias(ResampleChannel* ch,
               const RationalResampler* rs,
               float* x,
               int n) {
  filterc(rs->num, rs->den, 2, Sections(rs), x, n, ch->sec_x, ch->sec_y);
}

// Runs the linear interpolation over `count` inputs; `at(i)` yields input i
// (i = -1 is the previous block's last sample) and `emit` takes each output.
template <typename At, typename Emit>
void Interpolate(ResampleChannel* ch,
                 const RationalResampler* rs,
                 int count,
                 At at,
                 Emit emit) {
  // Clamped at 0 so that at(i - 1) never reaches further back than -1, the one earlier sample that
  // is kept.
  int i = std::max(0, static_cast<int>(ch->position));
  int ph = ch->phase;
  // Tables that do not advance (a record changed after resample_cfg) end
  // the block at the most outputs it can have instead of running on.
  const int limit = resample_max_output(rs, count);
  for (int emitted = 0; i < count && emitted < limit; ++emitted) {
    emit(at(i) * rs->frac[ph] + at(i - 1) * rs->one_minus_frac[ph]);
    ph = (ph + 1) % rs->L;
    // The phase moves first, since step[ph] is the distance from the previous output to the one at
    // ph.
    i += rs->step[ph];
  }
  // A step beyond the end leaves the number of inputs to skip in the next block.
  ch->position = i - count;
  ch->phase = ph;
}

// Zero-stuffs (by L, starting at the stored phase's grid) and filters
// `count` inputs, then decimates by `m` from the stored phase.
int StuffFilterPick(ResampleChannel* ch,
                    const RationalResampler* rs,
                    const int16_t* in,
                    int count,
                    int L,
                    int m,
                    bool filter,
                    int16_t* out,
                    int* out_count) {
  *out_count = 0;
  if (count <= 0)
    return 0;
  const int64_t total = static_cast<int64_t>(count) * L;
  std::vector<float> buf;
  try {
    buf.assign(static_cast<size_t>(total), 0.0f);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  for (int i = 0; i < count; ++i)
    buf[static_cast<size_t>(i) * L] = in[i];
  // The filter runs over every stuffed sample, also those not picked, because its recursive state
  // depends on all of them.
  if (filter)
    AntiAlias(ch, rs, buf.data(), static_cast<int>(total));
  // For L = 2, M = 3 and 3 inputs after a reset, indices 1 and 4 of 6 are taken; the next, 7,
  // becomes phase 1.
  int64_t idx = ch->phase;
  int k = 0;
  for (; idx < total; idx += m)
    out[k++] = ResamplerSaturate(buf[static_cast<size_t>(idx)]);
  ch->phase = static_cast<int32_t>(idx - total);
  *out_count = k;
  return 0;
}

bool IsLinear(ResampleKernel k) {
  return k == &linear_interp || k == &I_D_linear || k == &D_I_linear;
}

// Types 1 and 2 filter before interpolating when going down and after it otherwise, so the filter
// runs at the higher rate. Type 3 filters only when going down, type 4 only when not, and type 5
// not at all. An unlisted type keeps the kernel already in the record, which resample_cfg refuses
// when null.
ResampleKernel ChooseKernel(const RationalResampler* rs, int L, int M) {
  const bool down = L < M;
  switch (rs->type) {
    case 0:
      if (M == 1)
        return &I_Shannon;
      if (L == 1)
        return rs->pick == 1 ? &D_Pick : &D_Shannon;
      return &I_D_Shannon;
    case 1:
    case 2:
      return down ? &D_I_linear : &I_D_linear;
    case 3:
      return down ? &D_I_linear : &linear_interp;
    case 4:
      return down ? &linear_interp : &I_D_linear;
    case 5:
      return &linear_interp;
    default:
      return rs->kernel;
  }
}

void ClearChannels(RationalResampler* rs) {
  for (ResampleChannel& ch : rs->channel) {
    memset(ch.sec_x, 0, sizeof(ch.sec_x));
    memset(ch.sec_y, 0, sizeof(ch.sec_y));
    ch.last = 0;
    ch.last_filtered = 0;
    // Needs L to be set already. In the linear tables entry L - 1 has a zero fraction, so their
    // first output is the stored previous sample, here 0.
    ch.phase = rs->L - 1;
    ch.position = 0;
  }
}

}  // namespace

void linear_phase_table(int M,
                        int L,
                        int32_t* step,
                        float* frac,
                        float* one_minus_frac) {
  const double r = static_cast<double>(M) / L;
  int64_t prev = 0;
  for (int k = 1; k <= L; ++k) {
    // The last entry uses M itself, so rounding cannot leave it just below and the steps of one
    // cycle add up to M without drift. M = 3, L = 2 gives steps 1, 2 and fractions 0.5, 0.
    const double p = k == L ? static_cast<double>(M) : k * r;
    const int64_t whole = static_cast<int64_t>(p);
    step[k - 1] = static_cast<int32_t>(whole - prev);
    frac[k - 1] = static_cast<float>(p - static_cast<double>(whole));
    one_minus_frac[k - 1] = 1.0f - frac[k - 1];
    prev = whole;
  }
}

int linear_interp(ResampleChannel* ch,
                  const RationalResampler* rs,
                  const int16_t* in,
                  int count,
                  int16_t* out,
                  int* out_count) {
  const int16_t last = ch->last;
  int k = 0;
  // The output needs no clamping: the two weights add up to 1, so each value lies between two
  // int16 samples.
  Interpolate(
      ch, rs, count,
      [&](int i) { return static_cast<float>(i < 0 ? last : in[i]); },
      [&](float v) { out[k++] = static_cast<int16_t>(v); });
  if (count > 0)
    ch->last = in[count - 1];
  *out_count = k;
  return 0;
}

int I_D_linear(ResampleChannel* ch,
               const RationalResampler* rs,
               const int16_t* in,
               int count,
               int16_t* out,
               int* out_count) {
  std::vector<float> buf;
  try {
    // Interpolate stops at this same bound, so buf cannot be overrun.
    buf.resize(static_cast<size_t>(resample_max_output(rs, count)));
  } catch (const std::bad_alloc&) {
    return -1;
  }
  const int16_t last = ch->last;
  int k = 0;
  Interpolate(
      ch, rs, count,
      [&](int i) { return static_cast<float>(i < 0 ? last : in[i]); },
      [&](float v) { buf[k++] = v; });
  if (count > 0)
    ch->last = in[count - 1];
  AntiAlias(ch, rs, buf.data(), k);
  for (int i = 0; i < k; ++i)
    out[i] = ResamplerSaturate(buf[i]);
  *out_count = k;
  return 0;
}

int D_I_linear(ResampleChannel* ch,
               const RationalResampler* rs,
               const int16_t* in,
               int count,
               int16_t* out,
               int* out_count) {
  std::vector<float> x;
  try {
    x.resize(static_cast<size_t>(std::max(count, 0)));
  } catch (const std::bad_alloc&) {
    return -1;
  }
  for (int i = 0; i < count; ++i)
    x[i] = in[i];
  AntiAlias(ch, rs, x.data(), count);
  // x is filtered in place, so the sample carried between blocks must be the filtered one, not
  // ch->last.
  const float last = ch->last_filtered;
  int k = 0;
  Interpolate(
      ch, rs, count, [&](int i) { return i < 0 ? last : x[i]; },
      [&](float v) { out[k++] = ResamplerSaturate(v); });
  if (count > 0)
    ch->last_filtered = x[count - 1];
  *out_count = k;
  return 0;
}

int I_D_Shannon(ResampleChannel* ch,
                const RationalResampler* rs,
                const int16_t* in,
                int count,
                int16_t* out,
                int* out_count) {
  return StuffFilterPick(ch, rs, in, count, rs->L, rs->M, true, out, out_count);
}

int I_Shannon(ResampleChannel* ch,
              const RationalResampler* rs,
              const int16_t* in,
              int count,
              int16_t* out,
              int* out_count) {
  // Every stuffed sample is an output: decimation by 1 from index 0.
  const int32_t phase = ch->phase;
  ch->phase = 0;
  const int r =
      StuffFilterPick(ch, rs, in, count, rs->L, 1, true, out, out_count);
  ch->phase = phase;
  return r;
}

int D_Shannon(ResampleChannel* ch,
              const RationalResampler* rs,
              const int16_t* in,
              int count,
              int16_t* out,
              int* out_count) {
  return StuffFilterPick(ch, rs, in, count, 1, rs->M, true, out, out_count);
}

int D_Pick(ResampleChannel* ch,
           const RationalResampler* rs,
           const int16_t* in,
           int count,
           int16_t* out,
           int* out_count) {
  *out_count = 0;
  int64_t idx = ch->phase;
  int k = 0;
  // With M = 3 and 10 inputs from phase 0, samples 0, 3, 6 and 9 are taken and the phase becomes
  // 12 - 10 = 2.
  for (; idx < count; idx += rs->M)
    out[k++] = in[idx];
  ch->phase = static_cast<int32_t>(idx - std::max(count, 0));
  *out_count = k;
  return 0;
}

int resample_cfg(RationalResampler* rs) {
  if (rs->in_rate <= 0 || rs->out_rate <= 0)
    return -1;
  // 48000 to 32000 gives g = 16000, L = 2 and M = 3.
  const int g = std::gcd(rs->in_rate, rs->out_rate);
  const int L = rs->out_rate / g;
  const int M = rs->in_rate / g;
  if (L > kResampleMaxL || M > kResampleMaxM || rs->order < 0 ||
      rs->order > kResampleMaxOrder) {
    return -1;
  }
  const ResampleKernel kernel = ChooseKernel(rs, L, M);
  if (kernel == nullptr)
    return -1;
  // The checks that can fail are all passed by now, so a refused configuration leaves the record
  // as it was.
  rs->L = L;
  rs->M = M;
  rs->kernel = kernel;
  memset(rs->num, 0, sizeof(rs->num));
  memset(rs->den, 0, sizeof(rs->den));
  if (IsLinear(kernel))
    linear_phase_table(M, L, rs->step, rs->frac, rs->one_minus_frac);
  if (L == M) {
    // Nothing to band-limit: the edges would sit at the Nyquist frequency,
    // where the pre-warping diverges. The sections pass the signal as is.
    for (int s = 0; s < kResampleCoefs / 3; ++s) {
      rs->num[3 * s] = 1;
      rs->den[3 * s] = 1;
    }
  } else if (IsLinear(kernel)) {
    // Half the lower rate, in cycles per sample of the higher one: L = 1, M = 3 gives 1/6.
    const double w = 1.0 / (2.0 * std::max(L, M) / std::min(L, M));
    cheby2_lowpass(rs->order, rs->num, rs->den, 0.93 * w, w, 90);
  } else {
    // The stuffed rate is L times the input and M times the output rate, so the lower Nyquist
    // limit sits at 1/6 for L = 2, M = 3.
    const double w = 1.0 / (2.0 * std::max(L, M));
    cheby2_lowpass(rs->order, rs->num, rs->den, 0.93 * w, w, 90);
    // Zero-stuffing by L lowers the level by L; the first section makes it
    // up.
    for (int k = 0; k < 3; ++k)
      rs->num[k] *= static_cast<float>(L);
  }
  ClearChannels(rs);
  return 0;
}

int resample_reset(RationalResampler* rs) {
  const int r = resample_cfg(rs);
  if (r == 0)
    ClearChannels(rs);
  return r;
}

int resample_max_output(const RationalResampler* rs, int count) {
  if (rs->M <= 0 || count <= 0)
    return 0;
  // The 2 extra cover the rounded-down division and a carried phase; the 64-bit product avoids
  // overflow.
  return static_cast<int>(static_cast<int64_t>(count) * rs->L / rs->M + 2);
}

int resample_proc(RationalResampler* rs,
                  const int16_t* in,
                  int count,
                  int16_t* out,
                  int* out_count) {
  *out_count = 0;
  if (rs->kernel == nullptr || rs->L <= 0 || rs->M <= 0)
    return -1;
  if (rs->channels == 1)
    return rs->kernel(&rs->channel[0], rs, in, count, out, out_count);
  if (rs->channels != 2)
    return -1;
  // count covers both channels, so an odd last sample is dropped.
  const int frames = count / 2;
  std::vector<int16_t> l, r, lo, ro;
  try {
    l.resize(frames);
    r.resize(frames);
    lo.resize(resample_max_output(rs, frames));
    ro.resize(lo.size());
  } catch (const std::bad_alloc&) {
    return -1;
  }
  for (int i = 0; i < frames; ++i) {
    l[i] = in[2 * i];
    r[i] = in[2 * i + 1];
  }
  int nl = 0, nr = 0;
  if (rs->kernel(&rs->channel[0], rs, l.data(), frames, lo.data(), &nl) != 0 ||
      rs->kernel(&rs->channel[1], rs, r.data(), frames, ro.data(), &nr) != 0) {
    return -1;
  }
  // Both channels start alike after resample_cfg and get equal frame counts, so one output count
  // serves for both.
  for (int i = 0; i < nr; ++i) {
    out[2 * i] = lo[i];
    out[2 * i + 1] = ro[i];
  }
  *out_count = 2 * nr;
  return 0;
}
