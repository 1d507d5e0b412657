// Fixed-point resampler between any two rates of 8000..192000 Hz on 16-bit
// mono samples: a main kernel (copy, 2x up-sampler, IIR + fractional FIR
// interpolator or down-FIR) with 2x/4x all-pass pre-down and post-up stages
// for rates above 48 kHz, run in 10 ms batches. Input and output may be the
// same buffer.
#ifndef BASE_AUDIO_SILK_RESAMPLER_H_
#define BASE_AUDIO_SILK_RESAMPLER_H_

#include <stdint.h>

struct SilkResampler;

// Main kernel: (state, out, in, input count).
using SilkResamplerFn = void (*)(SilkResampler*,
                                 int16_t*,
                                 const int16_t*,
                                 int32_t);
// Stage kernel on its own state words: (state, out, in, input count).
using SilkStageFn = void (*)(int32_t*, int16_t*, const int16_t*, int32_t);

constexpr int32_t kSilkResamplerMagic = 123456789;
constexpr int kSilkResamplerInPlaceMax = 1922;

struct SilkResampler {
  int32_t iir_state[6];   // AR2 / ARMA4 / 2x up-sampler states
  int32_t fir_state[16];  // carried filtered samples (12 used by the down-FIR)
  int32_t down2_state[2];
  SilkResamplerFn resampler_function;
  SilkStageFn up2_function;
  int32_t batch_size;
  int32_t inv_ratio_q16;
  int32_t fir_fracs;
  int32_t input2x;
  const int16_t* coefs;
  int32_t pre_down_state[2];
  int32_t post_up_state[2];
  SilkStageFn pre_down_function;
  SilkStageFn post_up_function;
  int32_t batch_size_pre_post;
  int32_t ratio_q16;
  int32_t pre_down_count;
  int32_t post_up_count;
  int32_t magic;
  int16_t in_place_buffer[kSilkResamplerInPlaceMax];
};

// -1 when a rate lies outside 8000..192000, else 0. Clears the whole state.
int SilkResampler_Init(SilkResampler* state, int32_t in_rate, int32_t out_rate);
// -1 for an uninitialised state; otherwise writes
// count * out_rate / in_rate samples (for whole 10 ms blocks) and returns 0.
// An in-place call (out == in) of more than 1922 samples is refused with -1.
int SilkResampler_Process(SilkResampler* state,
                          int16_t* out,
                          const int16_t* in,
                          int32_t count);

// Main kernels, reached through the state.
void SilkResampler_Copy(SilkResampler* s,
                        int16_t* out,
                        const int16_t* in,
                        int32_t count);
void SilkResampler_Up2HQWrapper(SilkResampler* s,
                                int16_t* out,
                                const int16_t* in,
                                int32_t count);
void SilkResampler_IIRFIR(SilkResampler* s,
                          int16_t* out,
                          const int16_t* in,
                          int32_t count);
void SilkResampler_DownFIR(SilkResampler* s,
                           int16_t* out,
                           const int16_t* in,
                           int32_t count);

// Stage kernels.
void SilkResampler_Down2(int32_t* state,
                         int16_t* out,
                         const int16_t* in,
                         int32_t count);
void SilkResampler_Down4(int32_t* state,
                         int16_t* out,
                         const int16_t* in,
                         int32_t count);
void SilkResampler_Up2(int32_t* state,
                       int16_t* out,
                       const int16_t* in,
                       int32_t count);
void SilkResampler_Up4(int32_t* state,
                       int16_t* out,
                       const int16_t* in,
                       int32_t count);
// High-quality 2x up-sampler: three all-pass sections per polyphase branch
// (state: 6 words).
void SilkResampler_Up2HQ(int32_t* state,
                         int16_t* out,
                         const int16_t* in,
                         int32_t count);
void SilkResampler_AR2(int32_t* state,
                       int32_t* out_q8,
                       const int16_t* in,
                       const int16_t* coefs,
                       int32_t count);
void SilkResampler_ARMA4(int32_t* state,
                         int16_t* out,
                         const int16_t* in,
                         const int16_t* coefs,
                         int32_t count);

// The mono resampler as the push resampler sees it: a caller-owned block of
// 4032 bytes holding one SilkResampler.
namespace AudioResampler {
constexpr int kStateBytes = 4032;
int32_t Init(void* state, int32_t in_rate, int32_t out_rate);
int32_t Process(void* state, int16_t* out, const int16_t* in, int32_t count);
}  // namespace AudioResampler

#endif  // BASE_AUDIO_SILK_RESAMPLER_H_
