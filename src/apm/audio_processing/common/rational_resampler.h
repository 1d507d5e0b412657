// Rational sample-rate conversion by L/M on 16-bit samples, mono or
// interleaved stereo: resample_cfg reduces the two rates by their greatest
// common divisor, picks an interpolation kernel by type and direction
// (band-limited zero-stuffing kernels, or linear interpolation with the
// anti-alias filter before or after it) and designs that filter.
#ifndef APM_AUDIO_PROCESSING_COMMON_RATIONAL_RESAMPLER_H_
#define APM_AUDIO_PROCESSING_COMMON_RATIONAL_RESAMPLER_H_

#include <stdint.h>

namespace webrtc {

constexpr int kResampleMaxL = 4800;
constexpr int kResampleMaxM = 6400;
constexpr int kResampleMaxOrder = 80;
constexpr int kResampleCoefs = 120;  // 40 second-order sections

struct RationalResampler;

// Per-channel state of a kernel.
struct ResampleChannel {
  float sec_x[kResampleCoefs];  // anti-alias filter section histories
  float sec_y[kResampleCoefs];
  int32_t position;  // input position carried to the next block
  int32_t phase;
  int16_t last;         // last input sample
  float last_filtered;  // last filtered input sample
};

// A kernel: (channel state, resampler, input, count, output, output count).
// Returns 0, or -1 when it cannot run.
using ResampleKernel = int (*)(ResampleChannel*,
                               const RationalResampler*,
                               const int16_t*,
                               int,
                               int16_t*,
                               int*);

struct RationalResampler {
  ResampleChannel channel[2];
  float num[kResampleCoefs];
  float den[kResampleCoefs];
  int32_t L;  // up factor
  int32_t M;  // down factor
  int32_t step[kResampleMaxL];
  float frac[kResampleMaxL];
  float one_minus_frac[kResampleMaxL];
  ResampleKernel kernel;
  int32_t in_rate;
  int32_t channels;  // 1 or 2
  int32_t out_rate;
  int32_t order;  // anti-alias filter order, 0..80
  int32_t pick;   // type 0 down-sampling by an integer: pick, no filter
  int32_t type;   // 0..5 (see resample_cfg); others keep the kernel
};

}  // namespace webrtc

// Reduces the rates, selects the kernel, designs the filter and clears both
// channel states. -1 (nothing changed) for rates that are not positive,
// reduced factors above 4800 (L) or 6400 (M), a filter order outside 0..80,
// or a type above 5 when no kernel was chosen before.
int resample_cfg(webrtc::RationalResampler* rs);

// resample_cfg, then clears both channel states again.
int resample_reset(webrtc::RationalResampler* rs);

// Converts `count` samples (both channels counted for stereo) into `out`,
// which must hold resample_max_output(rs, count) samples; `out_count`
// receives the number written. -1 for a channel count other than 1 or 2 or
// an unconfigured resampler.
int resample_proc(webrtc::RationalResampler* rs,
                  const int16_t* in,
                  int count,
                  int16_t* out,
                  int* out_count);

// The most samples resample_proc writes for `count` input samples.
int resample_max_output(const webrtc::RationalResampler* rs, int count);

// Per-phase tables of the linear kernels for L outputs per M inputs: output
// k (1..L) sits at k * M / L (the last exactly at M); step[k-1] is the
// change of its integer part, frac[k-1] its fractional part.
void linear_phase_table(int M,
                        int L,
                        int32_t* step,
                        float* frac,
                        float* one_minus_frac);

// Linear kernels: plain, interpolate then low-pass, low-pass then
// interpolate.
int linear_interp(webrtc::ResampleChannel* ch,
                  const webrtc::RationalResampler* rs,
                  const int16_t* in,
                  int count,
                  int16_t* out,
                  int* out_count);
int I_D_linear(webrtc::ResampleChannel* ch,
               const webrtc::RationalResampler* rs,
               const int16_t* in,
               int count,
               int16_t* out,
               int* out_count);
int D_I_linear(webrtc::ResampleChannel* ch,
               const webrtc::RationalResampler* rs,
               const int16_t* in,
               int count,
               int16_t* out,
               int* out_count);

// Band-limited kernels: zero-stuff by L, filter, decimate by M; each step
// alone; or decimation without a filter. A failed allocation of the work
// buffers (count * L values) returns -1 and leaves the state unchanged.
int I_D_Shannon(webrtc::ResampleChannel* ch,
                const webrtc::RationalResampler* rs,
                const int16_t* in,
                int count,
                int16_t* out,
                int* out_count);
int I_Shannon(webrtc::ResampleChannel* ch,
              const webrtc::RationalResampler* rs,
              const int16_t* in,
              int count,
              int16_t* out,
              int* out_count);
int D_Shannon(webrtc::ResampleChannel* ch,
              const webrtc::RationalResampler* rs,
              const int16_t* in,
              int count,
              int16_t* out,
              int* out_count);
int D_Pick(webrtc::ResampleChannel* ch,
           const webrtc::RationalResampler* rs,
           const int16_t* in,
           int count,
           int16_t* out,
           int* out_count);

#endif  // APM_AUDIO_PROCESSING_COMMON_RATIONAL_RESAMPLER_H_
