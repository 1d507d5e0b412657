/*
 * Converts blocks of 16-bit mono samples from one rate to another in integer arithmetic.
 * SilkResampler_Init turns the two rates into function pointers, coefficient rows, batch sizes and
 * Q16 steps, all kept in the SilkResampler record, and has to succeed before SilkResampler_Process
 * will run. ProcessUnchecked then either hands the whole call to the main kernel or cuts it into
 * slices that pass through an optional pre-down stage, the main kernel and an optional post-up
 * stage. Filter memory stays in the record between calls, so a record serves one stream and its
 * blocks must arrive in order.
 */
#include "base/audio/silk_resampler.h"

#include <string.h>

#include <algorithm>
#include <numeric>

#include "base/audio/silk_resampler_tables.h"

namespace {

// The down-FIR spans twelve samples, so this many lead its work buffer; the interpolator carries
// just six.
constexpr int32_t kOrderFir = 12;
// Largest main-kernel batch: 10 ms at 48 kHz, or 480 for the gcd rule.
constexpr int32_t kMaxBatch = 480;

// The low 16 bits of b16 are read as signed. A Q16 factor of 0.5 or more would therefore turn
// negative, so callers pass it less 65536 and add the input back.
inline int32_t Smulwb(int32_t a, int32_t b16) {
  return static_cast<int32_t>(
      (static_cast<int64_t>(a) * static_cast<int16_t>(b16)) >> 16);
}
inline int32_t Smlawb(int32_t c, int32_t a, int32_t b16) {
  return c + Smulwb(a, b16);
}
// Shift right by s with the last bit shifted out added back.
inline int32_t Rsr(int32_t x, int s) {
  // Halves round towards plus infinity: with s = 10, 1536 gives (3 + 1) >> 1 = 2 and -1536 gives
  // (-3 + 1) >> 1 = -1. s must be at least 1.
  return ((x >> (s - 1)) + 1) >> 1;
}
inline int16_t Sat16(int32_t x) {
  return static_cast<int16_t>(x > 32767 ? 32767 : (x < -32768 ? -32768 : x));
}
// One first-order all-pass section in the Q10 domain (coefficient Q16, 0..1).
inline int32_t Allpass(int32_t& s, int32_t in, int32_t coef_q16) {
  int32_t y = in - s;
  int32_t x =
      coef_q16 < 32768 ? Smulwb(y, coef_q16) : y + Smulwb(y, coef_q16 - 65536);
  int32_t out = s + x;
  s = in + x;
  return out;
}

}  // namespace

void SilkResampler_Copy(SilkResampler* s,
                        int16_t* out,
                        const int16_t* in,
                        int32_t count) {
  if (out != in)
    memmove(out, in, sizeof(int16_t) * count);
}

// Even samples run through one all-pass section and odd samples through another, and the results
// are added. A trailing odd sample is dropped, since count / 2 rounds down.
void SilkResampler_Down2(int32_t* state,
                         int16_t* out,
                         const int16_t* in,
                         int32_t count) {
  for (int32_t k = 0; k < count / 2; ++k) {
    int32_t in32 = static_cast<int32_t>(in[2 * k]) * 1024;
    int32_t y = in32 - state[0];
    // -25727 applies the factor 39809 / 65536, which is too large for a signed 16-bit value, in
    // the same way as Allpass.
    int32_t x = y + Smulwb(y, -25727);
    int32_t o = state[0] + x;
    state[0] = in32 + x;
    in32 = static_cast<int32_t>(in[2 * k + 1]) * 1024;
    y = in32 - state[1];
    x = Smulwb(y, 9872);
    o += state[1] + x;
    state[1] = in32 + x;
    // Ten bits undo the scaling by 1024 and one more halves the sum of the branches. A steady 1000
    // gives 1024000 + 1024000, and 2048000 >> 11 is 1000 again.
    out[k] = Sat16(Rsr(o, 11));
  }
}

void SilkResampler_Down4(int32_t* state,
                         int16_t* out,
                         const int16_t* in,
                         int32_t count) {
  for (int32_t k = 0; k < count / 4; ++k) {
    // Times 512 instead of 1024 averages the pair while scaling: two samples of 1000 give 1024000,
    // the level Down2 works on. The two sections below then halve the rate once more.
    int32_t in32 = (static_cast<int32_t>(in[4 * k]) + in[4 * k + 1]) * 512;
    int32_t y = in32 - state[0];
    int32_t x = y + Smulwb(y, -25727);
    int32_t o = state[0] + x;
    state[0] = in32 + x;
    in32 = (static_cast<int32_t>(in[4 * k + 2]) + in[4 * k + 3]) * 512;
    y = in32 - state[1];
    x = Smulwb(y, 9872);
    o += state[1] + x;
    state[1] = in32 + x;
    out[k] = Sat16(Rsr(o, 11));
  }
}

// Each input feeds both sections, one giving the even output and the other the odd one. Nothing is
// summed, so the shift is 10 where Down2 needs 11.
void SilkResampler_Up2(int32_t* state,
                       int16_t* out,
                       const int16_t* in,
                       int32_t count) {
  for (int32_t k = 0; k < count; ++k) {
    int32_t in32 = static_cast<int32_t>(in[k]) * 1024;
    int32_t y = in32 - state[0];
    int32_t x = Smulwb(y, 8102);
    out[2 * k] = Sat16(Rsr(state[0] + x, 10));
    state[0] = in32 + x;
    y = in32 - state[1];
    x = y + Smulwb(y, -28753);
    out[2 * k + 1] = Sat16(Rsr(state[1] + x, 10));
    state[1] = in32 + x;
  }
}

// Doubles the rate with the filters of Up2, then writes each result twice.
void SilkResampler_Up4(int32_t* state,
                       int16_t* out,
                       const int16_t* in,
                       int32_t count) {
  for (int32_t k = 0; k < count; ++k) {
    int32_t in32 = static_cast<int32_t>(in[k]) * 1024;
    int32_t y = in32 - state[0];
    int32_t x = Smulwb(y, 8102);
    int16_t o = Sat16(Rsr(state[0] + x, 10));
    out[4 * k] = o;
    out[4 * k + 1] = o;
    state[0] = in32 + x;
    y = in32 - state[1];
    x = y + Smulwb(y, -28753);
    o = Sat16(Rsr(state[1] + x, 10));
    out[4 * k + 2] = o;
    out[4 * k + 3] = o;
    state[1] = in32 + x;
  }
}

void SilkResampler_Up2HQ(int32_t* state,
                         int16_t* out,
                         const int16_t* in,
                         int32_t count) {
  for (int32_t k = 0; k < count; ++k) {
    const int32_t in32 = static_cast<int32_t>(in[k]) * 1024;
    // The sections run in series on unrounded values; rounding and clipping wait until the end of
    // the branch. Words 0 to 2 of state and table belong to the even output, 3 to 5 to the odd
    // one.
    int32_t even = Allpass(state[0], in32, kSilkUp2HQ[0]);
    even = Allpass(state[1], even, kSilkUp2HQ[1]);
    even = Allpass(state[2], even, kSilkUp2HQ[2]);
    int32_t odd = Allpass(state[3], in32, kSilkUp2HQ[3]);
    odd = Allpass(state[4], odd, kSilkUp2HQ[4]);
    odd = Allpass(state[5], odd, kSilkUp2HQ[5]);
    out[2 * k] = Sat16(Rsr(even, 10));
    out[2 * k + 1] = Sat16(Rsr(odd, 10));
  }
}

void SilkResampler_Up2HQWrapper(SilkResampler* s,
                                int16_t* out,
                                const int16_t* in,
                                int32_t count) {
  SilkResampler_Up2HQ(s->iir_state, out, in, count);
}

// Computes y[n] = x[n] + c0 * y[n-1] + c1 * y[n-2] in Q8 with Q14 coefficients. The result stays
// in 32 bits, unclipped, for the FIR that follows.
void SilkResampler_AR2(int32_t* state,
                       int32_t* out_q8,
                       const int16_t* in,
                       const int16_t* coefs,
                       int32_t count) {
  for (int32_t k = 0; k < count; ++k) {
    int32_t o = state[0] + static_cast<int32_t>(in[k]) * 256;
    out_q8[k] = o;
    // Smulwb shifts by 16 while the coefficients are Q14; the factor 4 makes up the difference.
    o *= 4;
    // state[0] takes the old state[1], so it has to be updated first.
    state[0] = Smlawb(state[1], o, coefs[0]);
    state[1] = Smulwb(o, coefs[1]);
  }
}

// Two second-order sections in cascade: o1 leaves the first and enters the second. States are Q6
// against Q8 signals, hence the factor 4 on reading and the >> 2 on writing. coefs[0] and [1] are
// feed-forward terms, [2] to [5] two feedback pairs, and [6] is the output gain.
void SilkResampler_ARMA4(int32_t* state,
                         int16_t* out,
                         const int16_t* in,
                         const int16_t* coefs,
                         int32_t count) {
  for (int32_t k = 0; k < count; ++k) {
    const int32_t in08 = static_cast<int32_t>(in[k]) * 256;
    const int32_t o1 = in08 + state[0] * 4;
    const int32_t o2 = o1 + state[2] * 4;
    state[0] = Smlawb(Smlawb(state[1], in08, coefs[0]), o1, coefs[2]);
    state[2] = Smlawb(Smlawb(state[3], o1, coefs[1]), o2, coefs[4]);
    state[1] = Smlawb(in08 >> 2, o1, coefs[3]);
    state[3] = Smlawb(o1 >> 2, o2, coefs[5]);
    out[k] = Sat16((128 + Smulwb(o2, coefs[6])) >> 8);
  }
}

// Filters each batch into buf behind six carried samples, then walks it in Q16 steps and
// interpolates one output per position. index restarts at zero for each batch and no fraction is
// carried, so output spacing stays even only if a batch spans whole in/out cycles.
void SilkResampler_IIRFIR(SilkResampler* s,
                          int16_t* out,
                          const int16_t* in,
                          int32_t count) {
  // History, then up to two outputs per input of the IIR stage.
  int16_t buf[2 * kMaxBatch + kOrderFir] = {};
  // fir_state is an int32_t array, but this kernel packs six int16_t samples into its first 12
  // bytes; the down-FIR stores twelve full words there.
  memcpy(buf, s->fir_state, 6 * sizeof(int16_t));
  const int32_t inc = s->inv_ratio_q16;
  while (count > 0) {
    const int32_t n = std::min(count, s->batch_size);
    if (s->input2x == 1)
      s->up2_function(s->iir_state, buf + 6, in, n);
    else
      SilkResampler_ARMA4(s->iir_state, buf + 6, in, s->coefs, n);
    const int32_t end = n << (16 + s->input2x);
    for (int32_t index = 0; index < end; index += inc) {
      // The fraction picks one of 144 rows, and the far half of the filter is the mirrored row
      // read backwards. index 0x18000 gives p = buf + 1, t = 32768 * 144 >> 16 = 72 and mirror row
      // 71.
      const int32_t t = ((index & 0xFFFF) * 144) >> 16;
      const int16_t* p = buf + (index >> 16);
      const int16_t* a = kSilkFracFir144[t];
      const int16_t* b = kSilkFracFir144[143 - t];
      int32_t sum = p[0] * a[0] + p[1] * a[1] + p[2] * a[2] + p[3] * b[2] +
                    p[4] * b[1] + p[5] * b[0];
      *out++ = Sat16(Rsr(sum, 15));
    }
    in += n;
    count -= n;
    // The last six IIR outputs lead the next pass.
    memmove(buf, buf + (n << s->input2x), 6 * sizeof(int16_t));
  }
  memcpy(s->fir_state, buf, 6 * sizeof(int16_t));
}

void SilkResampler_DownFIR(SilkResampler* s,
                           int16_t* out,
                           const int16_t* in,
                           int32_t count) {
  int32_t buf[kMaxBatch + kOrderFir];
  int16_t half[kMaxBatch / 2];
  memcpy(buf, s->fir_state, kOrderFir * sizeof(int32_t));
  // The row starts with the two AR2 coefficients; six FIR taps per phase follow.
  const int16_t* fir = s->coefs + 2;
  const int32_t phases = s->fir_fracs;
  const int32_t inc = s->inv_ratio_q16;
  while (count > 0) {
    int32_t n = std::min(count, s->batch_size);
    const int16_t* src = in;
    int32_t filtered = n;
    if (s->input2x == 1) {
      SilkResampler_Down2(s->down2_state, half, in, n);
      src = half;
      filtered = n >> 1;
    }
    SilkResampler_AR2(s->iir_state, buf + kOrderFir, src, s->coefs, filtered);
    const int32_t end = filtered << 16;
    for (int32_t index = 0; index < end; index += inc) {
      const int32_t* p = buf + (index >> 16);
      int32_t sum = 0;
      if (phases == 1) {
        // A single phase makes the filter symmetric, so samples sharing a tap are added first and
        // six products cover twelve taps.
        for (int i = 0; i < 6; ++i)
          sum += Smulwb(p[i] + p[11 - i], fir[i]);
      } else {
        // For 48000 to 36000 the step is 87382, so the second output has fraction 21846, and 21846
        // * 3 >> 16 selects phase 1. A step of 87381 would land on phase 0.
        const int32_t phase = ((index & 0xFFFF) * phases) >> 16;
        const int16_t* c = fir + 6 * phase;
        const int16_t* m = fir + 6 * (phases - 1 - phase);
        for (int i = 0; i < 6; ++i)
          sum += Smulwb(p[i], c[i]);
        for (int i = 0; i < 6; ++i)
          sum += Smulwb(p[11 - i], m[i]);
      }
      *out++ = Sat16(Rsr(sum, 6));
    }
    in += n;
    count -= n;
    // The ranges overlap when filtered is below twelve, which memmove allows.
    memmove(buf, buf + filtered, kOrderFir * sizeof(int32_t));
  }
  memcpy(s->fir_state, buf, kOrderFir * sizeof(int32_t));
}

int SilkResampler_Init(SilkResampler* s, int32_t in, int32_t out) {
  // Clearing first leaves magic at zero when a rate is refused, so a later Process call fails too.
  memset(s, 0, sizeof(*s));
  if (in < 8000 || in > 192000 || out < 8000 || out > 192000)
    return -1;

  // The outer stages keep both rates of the main kernel at 48000 or below, so a 10 ms batch fits
  // kMaxBatch.
  if (in > 96000) {
    s->pre_down_count = 2;
    s->pre_down_function = &SilkResampler_Down4;
  } else if (in > 48000) {
    s->pre_down_count = 1;
    s->pre_down_function = &SilkResampler_Down2;
  }
  if (out > 96000) {
    s->post_up_count = 2;
    s->post_up_function = &SilkResampler_Up4;
  } else if (out > 48000) {
    s->post_up_count = 1;
    s->post_up_function = &SilkResampler_Up2;
  }
  if (s->pre_down_count + s->post_up_count > 0) {
    // 192000 * 8192 fits in 32 bits and 192000 * 65536 does not, hence the two steps. The loop
    // rounds up so that slices do not come out one short: 96000 to 44100 gives 30106, and 30106 *
    // 960 >> 16 is 441, where the first estimate of 30104 gives 440.
    s->ratio_q16 = ((out * 8192) / in) * 8;
    while (((static_cast<int64_t>(s->ratio_q16) * in) >> 16) < out)
      ++s->ratio_q16;
    // Taken before the rates are reduced, so it counts samples at the caller's rate.
    s->batch_size_pre_post = in / 100;
    in >>= s->pre_down_count;
    out >>= s->post_up_count;
  }

  s->batch_size = in / 100;
  if (in % 100 != 0) {
    // Takes the largest multiple of the in/out cycle within 480. For 11025 to 12000 the gcd is 75,
    // a cycle is 147 samples and three of them make 441. A cycle longer than 480 falls back to
    // 480.
    const int32_t cycle = in / std::gcd(in, out);
    const int32_t cycles = 480 / cycle;
    s->batch_size = cycles == 0 ? 480 : cycles * cycle;
  }

  int up2 = 0;
  int down2 = 0;
  // Ratios are matched by cross-multiplying integers, so 48000 to 36000 and 32000 to 24000 take
  // the same branch.
  if (out > in) {
    if (out == 2 * in) {
      s->resampler_function = &SilkResampler_Up2HQWrapper;
    } else {
      s->resampler_function = &SilkResampler_IIRFIR;
      up2 = 1;
    }
  } else if (out == in) {
    s->resampler_function = &SilkResampler_Copy;
  } else if (4 * out == 3 * in) {
    s->fir_fracs = 3;
    s->coefs = kSilkDown34;
    s->resampler_function = &SilkResampler_DownFIR;
  } else if (3 * out == 2 * in) {
    s->fir_fracs = 2;
    s->coefs = kSilkDown23;
    s->resampler_function = &SilkResampler_DownFIR;
  } else if (2 * out == in) {
    s->fir_fracs = 1;
    s->coefs = kSilkDown12;
    s->resampler_function = &SilkResampler_DownFIR;
  } else if (8 * out == 3 * in) {
    s->fir_fracs = 3;
    s->coefs = kSilkDown38;
    s->resampler_function = &SilkResampler_DownFIR;
  } else if (3 * out == in) {
    s->fir_fracs = 1;
    s->coefs = kSilkDown13;
    s->resampler_function = &SilkResampler_DownFIR;
  } else if (4 * out == in) {
    // 4:1 is a halving by Down2 followed by the 2:1 filter; 6:1 below pairs Down2 with the 3:1
    // filter.
    s->fir_fracs = 1;
    down2 = 1;
    s->coefs = kSilkDown12;
    s->resampler_function = &SilkResampler_DownFIR;
  } else if (6 * out == in) {
    s->fir_fracs = 1;
    down2 = 1;
    s->coefs = kSilkDown13;
    s->resampler_function = &SilkResampler_DownFIR;
  } else if (441 * out == 80 * in) {
    s->coefs = kSilkArma4_80_441;
    s->resampler_function = &SilkResampler_IIRFIR;
  } else if (441 * out == 120 * in) {
    s->coefs = kSilkArma4_120_441;
    s->resampler_function = &SilkResampler_IIRFIR;
  } else if (441 * out == 160 * in) {
    s->coefs = kSilkArma4_160_441;
    s->resampler_function = &SilkResampler_IIRFIR;
  } else if (441 * out == 240 * in) {
    s->coefs = kSilkArma4_240_441;
    s->resampler_function = &SilkResampler_IIRFIR;
  } else if (441 * out == 320 * in) {
    s->coefs = kSilkArma4_320_441;
    s->resampler_function = &SilkResampler_IIRFIR;
  } else {
    // Other downward ratios, such as 48000 to 44100, double the rate first and interpolate; coefs
    // stays null.
    s->resampler_function = &SilkResampler_IIRFIR;
    up2 = 1;
  }
  // At most one flag is set. The chosen kernel decides whether 1 means doubling (IIRFIR) or
  // halving (DownFIR).
  s->input2x = up2 | down2;
  if (up2) {
    s->up2_function = in <= 24000 ? &SilkResampler_Up2HQ : &SilkResampler_Up2;
  }

  // Input step per output in Q16, at the rate the FIR sees. For 48000 to 36000 the estimate of
  // 87380 would fit a 361st output into a 480-sample batch; rounded up to 87382 it gives exactly
  // 360.
  s->inv_ratio_q16 = ((in << (14 + up2 - down2)) / out) << 2;
  while (((static_cast<int64_t>(s->inv_ratio_q16) * (out << down2)) >> 16) <
         (in << up2)) {
    ++s->inv_ratio_q16;
  }
  s->magic = kSilkResamplerMagic;
  return 0;
}

namespace {

// Without outer stages the main kernel does its own batching. Otherwise data passes through
// 480-sample stack buffers, so the call is cut into 10 ms slices.
void ProcessUnchecked(SilkResampler* s,
                      int16_t* out,
                      const int16_t* in,
                      int32_t count) {
  if (s->pre_down_count + s->post_up_count == 0) {
    s->resampler_function(s, out, in, count);
    return;
  }
  int16_t pre[kMaxBatch];
  int16_t post[kMaxBatch];
  while (count > 0) {
    const int32_t n = std::min(count, s->batch_size_pre_post);
    const int32_t m =
        static_cast<int32_t>((static_cast<int64_t>(s->ratio_q16) * n) >> 16);
    const int16_t* main_in = in;
    if (s->pre_down_count > 0) {
      s->pre_down_function(s->pre_down_state, pre, in, n);
      main_in = pre;
    }
    if (s->post_up_count > 0) {
      s->resampler_function(s, post, main_in, n >> s->pre_down_count);
      // m counts final samples: 48000 to 96000 has m = 960 and feeds 480 to the post-up stage.
      s->post_up_function(s->post_up_state, out, post, m >> s->post_up_count);
    } else {
      s->resampler_function(s, out, main_in, n >> s->pre_down_count);
    }
    in += n;
    out += m;
    count -= n;
  }
}

}  // namespace

int SilkResampler_Process(SilkResampler* s,
                          int16_t* out,
                          const int16_t* in,
                          int32_t count) {
  if (s == nullptr || s->magic != kSilkResamplerMagic)
    return -1;
  if (count <= 0)
    return 0;
  // Only equal pointers count as in place; buffers overlapping at an offset get no copy.
  if (out != in) {
    ProcessUnchecked(s, out, in, count);
    return 0;
  }
  // In place: the input is copied aside first. The output may be longer than
  // the input, so a call cannot be cut into pieces without overwriting input
  // not yet read; a call larger than the copy buffer is refused.
  if (count > kSilkResamplerInPlaceMax)
    return -1;
  memcpy(s->in_place_buffer, in, sizeof(int16_t) * count);
  ProcessUnchecked(s, out, s->in_place_buffer, count);
  return 0;
}

// With 8-byte pointers the record fills the 4032 bytes exactly, so one more int32_t field stops
// the build here.
static_assert(sizeof(SilkResampler) <= AudioResampler::kStateBytes,
              "the resampler record must fit the caller's block");

namespace AudioResampler {
// state must be aligned for SilkResampler and hold kStateBytes, all of which are cleared.
int32_t Init(void* state, int32_t in_rate, int32_t out_rate) {
  memset(state, 0, kStateBytes);
  return SilkResampler_Init(static_cast<SilkResampler*>(state), in_rate,
                            out_rate);
}
// Returns the status 0 or -1, not a number of samples.
int32_t Process(void* state, int16_t* out, const int16_t* in, int32_t count) {
  return SilkResampler_Process(static_cast<SilkResampler*>(state), out, in,
                               count);
}
}  // namespace AudioResampler
