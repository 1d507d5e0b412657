/*
 * Fixed-point digital gain control for 10 ms frames. DigitalAgc_BuildGainTable turns the
 * compression settings into 32 gains in Q16, indexed by the number of leading zeros of a signal
 * energy, and this table has to be in the state before DigitalAgc_Process runs. For each frame,
 * AgcVad_Update rates the level against its long-term statistics, which sets how fast the slow
 * level may fall. The louder of a fast and a slow level then picks a gain for each millisecond,
 * which is gated, limited against overload and applied as a ramp to all bands. Levels, filter
 * memories and the last gain carry over between frames.
 */
#include "apm/audio_processing/agc/digital_agc.h"

#include <string.h>

#include "base/audio/signal_processing.h"

using webrtc::AgcVadState;
using webrtc::DigitalAgcState;

namespace {

// 256 * log2(1 + e^i), rounded, i = 0..127 (Q8 soft knee).
const uint16_t kSoftKnee[128] = {
    256,   485,   786,   1126,  1484,  1849,  2217,  2586,  2955,  3324,  3693,
    4063,  4432,  4801,  5171,  5540,  5909,  6279,  6648,  7017,  7387,  7756,
    8125,  8495,  8864,  9233,  9603,  9972,  10341, 10711, 11080, 11449, 11819,
    12188, 12557, 12927, 13296, 13665, 14035, 14404, 14773, 15143, 15512, 15881,
    16251, 16620, 16989, 17359, 17728, 18097, 18466, 18836, 19205, 19574, 19944,
    20313, 20682, 21052, 21421, 21790, 22160, 22529, 22898, 23268, 23637, 24006,
    24376, 24745, 25114, 25484, 25853, 26222, 26592, 26961, 27330, 27700, 28069,
    28438, 28808, 29177, 29546, 29916, 30285, 30654, 31024, 31393, 31762, 32132,
    32501, 32870, 33240, 33609, 33978, 34348, 34717, 35086, 35456, 35825, 36194,
    36564, 36933, 37302, 37672, 38041, 38410, 38780, 39149, 39518, 39888, 40257,
    40626, 40996, 41365, 41734, 42104, 42473, 42842, 43212, 43581, 43950, 44320,
    44689, 45058, 45428, 45797, 46166, 46536, 46905};

constexpr int32_t kLog2Of10 = 54426;    // Q14
constexpr int32_t k10Log10Of2 = 49321;  // Q14
constexpr int32_t kLog2OfE = 23637;     // Q14

inline int Clz(uint32_t v) {
  return SplCountLeadingZeros32(v);
}

}  // namespace

// Entry i stands for an input 3.01 * (i - 1) dB below full scale, one halving of energy per entry.
// The gain is worked out in dB, divided by 20 and turned into a power of two. The function returns
// -1 for settings outside the range of the knee table, before anything is written to the table.
int DigitalAgc_BuildGainTable(int32_t* table,
                              int16_t compression_gain_db,
                              int16_t target_level_dbfs,
                              uint8_t limiter_enable,
                              int16_t analog_target_db) {
  const int32_t c = compression_gain_db;
  const int32_t t = target_level_dbfs;
  const int32_t a = analog_target_db;
  if (c > 186)
    return -1;

  // The gain for quiet input, in dB. With c = 9, t = 3 and a = 4 this is 1 + 11 / 3 = 4; when c
  // lies below a, the plain difference a - t can be the larger one and is used.
  const int16_t tmp =
      static_cast<int16_t>(a - t + DivInt32ByInt16To16(2 * (c - a) + 1, 3));
  const int16_t max_gain = static_cast<int16_t>(a - t > tmp ? a - t : tmp);
  // Two thirds of the compression gain, rounded. The limit of 186 on c keeps the knee lookups in
  // range: it gives 373 / 3 = 124, and for i = 0 the index ip reaches 126, so ip + 1 is 127, the
  // last entry. A negative result turns into a large unsigned value and is refused as well.
  const int16_t diff_gain = DivInt32ByInt16To16(2 * c + 1, 3);
  if (static_cast<uint16_t>(diff_gain) > 127)
    return -1;
  const int16_t limiter_idx =
      static_cast<int16_t>(2 + DivInt32ByInt16To16(a * 8192, 24660));
  const int32_t limiter_level = t;
  const uint16_t knee = kSoftKnee[diff_gain];
  const int32_t den = 20 * static_cast<int32_t>(knee);

  for (int i = 0; i < 32; ++i) {
    // The numerator equals 98642 * (i - 1) + 1, which is two thirds of the input level in Q14 once
    // divided by 3. It is 0 for i = 1 and -32880 for i = 0.
    const int32_t in_level = DivInt32ByInt16(98642 * i - 98641, 3);
    const int32_t x = diff_gain * 16384 - in_level;  // Q14
    const uint32_t abs_x = static_cast<uint32_t>(x < 0 ? -x : x);
    const uint32_t ip = abs_x >> 14;
    const uint32_t fp = abs_x & 16383;
    // Linear interpolation between two knee entries; Q8 values times a Q14 fraction give Q22.
    uint32_t t1 =
        static_cast<uint32_t>(kSoftKnee[ip + 1] - kSoftKnee[ip]) * fp +
        static_cast<uint32_t>(kSoftKnee[ip]) * 16384u;
    uint32_t log_approx;
    if (x >= 0) {
      log_approx = t1 >> 8;
    } else {
      // log2(1 + 2^-x) = log2(1 + 2^x) - x
      const int z = Clz(abs_x);
      int s = 0;
      uint32_t t2;
      // The knee table is in powers of e, so the amount taken off is abs_x times log2(e). Below
      // 2^17 the product fits 32 bits directly; above that abs_x is first cut to 17 bits. The
      // shifts afterwards bring t2 to the same scale as t1 before they are subtracted.
      if (z >= 15) {
        t2 = (abs_x * static_cast<uint32_t>(kLog2OfE)) >> 6;
      } else {
        t2 = (abs_x >> (15 - z)) * static_cast<uint32_t>(kLog2OfE);
        if (z >= 9) {
          t2 >>= z - 9;
        } else {
          s = 9 - z;
          t1 >>= s;
        }
      }
      log_approx = t1 > t2 ? (t1 - t2) >> (8 - s) : 0;
    }
    // For very quiet input log_approx goes to 0 and the gain is max_gain. For i = 1 it equals 64 *
    // knee, which leaves max_gain - diff_gain: with 4 and 6, a gain of -2 dB.
    int32_t num = max_gain * 64 * static_cast<int32_t>(knee) -
                  static_cast<int32_t>(log_approx) * diff_gain;
    // The numerator is shifted up as far as it goes, to keep precision in the division. If it is
    // tiny beside den, the shift is taken from den instead, because normalising on num could push
    // den out of its word. Shifting den by 9 less leaves the quotient in Q15.
    int z;
    if (num > (den >> 8) || -num > (den >> 8))
      z = SplNormW32(num);
    else
      z = Clz(static_cast<uint32_t>(den)) + 7;
    num = static_cast<int32_t>(static_cast<uint32_t>(num) << z);
    const int32_t d =
        z >= 9 ? static_cast<int32_t>(static_cast<uint32_t>(den) << (z - 9))
               : den >> (9 - z);
    int32_t y = num / d;
    y = y >= 0 ? (y + 1) >> 1 : -((1 - y) >> 1);  // Q14, rounded
    // For the loudest inputs the gain is replaced by one that brings the output to limiter_level
    // dB below full scale. With i = 1 and a level of 3 this is (-49152 + 10) / 20 = -2457, or
    // -0.15 in Q14, a gain of -3 dB.
    if (limiter_enable && i < limiter_idx) {
      y = DivInt32ByInt16((i - 1) * k10Log10Of2 - limiter_level * 16384 + 10,
                          20);
    }
    uint32_t t32;
    // The product with kLog2Of10 would pass the int32_t range a little above 39000, so larger
    // values are halved first and shifted by one less.
    if (y > 39000) {
      t32 = ((static_cast<uint32_t>(y >> 1) * kLog2Of10) + 4096) >> 13;
    } else {
      t32 = static_cast<uint32_t>((y * kLog2Of10 + 8192) >> 14);
    }
    // The added 16 puts the gain in Q16: for 0 dB, t32 is 0, the whole part is 16 and the entry
    // becomes 65536.
    int32_t n = static_cast<int32_t>(t32) + 262144;  // + 16 in Q14
    // A gain below about -96 dB would shift by a negative amount; such
    // levels round to the smallest representable gain instead.
    if (n < 0)
      n = 0;
    const uint32_t ipn = static_cast<uint32_t>(n) >> 14;
    const uint32_t fpn = t32 & 16383;
    uint32_t f;
    // Approximates 2^x - 1 for the fraction by two straight lines, which meet at 6433 when fpn is
    // 8192.
    if (fpn >= 8192)
      f = 16384 - (((16384 - fpn) * 9951) >> 13);
    else
      f = (fpn * 6433) >> 13;
    if (ipn >= 31) {
      // Beyond 2^31 the Q16 gain does not fit its word; saturate.
      table[i] = 2147483647;
      continue;
    }
    const uint32_t base = 1u << ipn;
    table[i] = static_cast<int32_t>(
        base + (ipn < 14 ? f >> (14 - ipn) : f << (ipn - 14)));
  }
  return 0;
}

int16_t AgcVad_Init(AgcVadState* vad) {
  memset(vad, 0, sizeof(*vad));
  // The first update raises this to 4 before using it, so the starting mean weighs 4/5 against the
  // first measured level.
  vad->counter = 3;
  vad->log_ratio = 0;
  vad->mean_long_term = 15360;
  vad->variance_long_term = 128000;
  vad->std_long_term = 0;
  vad->mean_short_term = 15360;
  vad->variance_short_term = 128000;
  vad->std_short_term = 0;
  return 0;
}

// Starts at unity gain (65536 in Q16) with the slow level at 2^27. The gain table is not touched
// here.
int DigitalAgc_Init(DigitalAgcState* state) {
  state->slow_level = 134217728;
  state->fast_level = 0;
  state->gain = 65536;
  state->gate_state = 0;
  AgcVad_Init(&state->vad);
  return 0;
}

// Measures the energy of a frame of 80 or 160 samples and returns how far its level lies from the
// long-term mean, in units of the long-term deviation with 1024 as one, smoothed over calls. Each
// millisecond is reduced to four samples before the energy is summed; longer frames are averaged
// in pairs first. The decimator and high-pass memories run on from frame to frame.
int16_t AgcVad_Update(AgcVadState* vad, const int16_t* in, size_t count) {
  uint32_t nrg = 0;
  int16_t hp = vad->hp_state;
  int16_t buf1[8];
  int16_t buf2[4];
  for (int sub = 0; sub < 10; ++sub) {
    if (count == 160) {
      for (int j = 0; j < 8; ++j)
        buf1[j] = static_cast<int16_t>((in[2 * j] + in[2 * j + 1]) >> 1);
      in += 16;
      Decimate2_Allpass(buf1, 8, buf2, vad->decimator_state);
    } else {
      Decimate2_Allpass(in, 8, buf2, vad->decimator_state);
      in += 8;
    }
    for (int k = 0; k < 4; ++k) {
      const int32_t o = buf2[k] + hp;
      // High-pass step: for a constant input the stored value cancels the next sample, so an
      // offset dies out and does not count as energy.
      hp = static_cast<int16_t>(((600 * o) >> 10) - buf2[k]);
      nrg += static_cast<uint32_t>(o * o) >> 6;
    }
  }
  vad->hp_state = hp;

  // Clz gives the level in steps of a factor of two, each worth 2048. No energy is treated like an
  // energy of 1, giving -32768, the lowest value an int16_t holds.
  const int z = nrg == 0 ? 31 : Clz(nrg);
  const int16_t db = static_cast<int16_t>((15 - z) * 2048);
  if (vad->counter < 250)
    ++vad->counter;

  // Short-term statistics.
  vad->mean_short_term =
      static_cast<int16_t>((vad->mean_short_term * 15 + db) >> 4);
  // The variance fields hold the mean of the squared level, scaled down by 2^12. The squared mean
  // is subtracted only when the deviation is formed, after the scale is restored.
  int32_t sq = (db * db) >> 12;
  vad->variance_short_term = (sq + 15 * vad->variance_short_term) / 16;
  vad->std_short_term = static_cast<int16_t>(
      FixedSqrt(static_cast<int32_t>(
                    static_cast<uint32_t>(vad->variance_short_term) << 12) -
                vad->mean_short_term * vad->mean_short_term));

  // Long-term statistics.
  const int32_t c = vad->counter;
  // As the counter stops at 250, the long-term mean turns from a plain average into one with a
  // fixed weight of 1/251 for the new frame.
  const int32_t c1 = c + 1 > 32767 ? 32767 : c + 1;
  vad->mean_long_term = DivInt32ByInt16To16(vad->mean_long_term * c + db, c1);
  vad->variance_long_term =
      DivInt32ByInt16(sq + vad->variance_long_term * c, c1);
  vad->std_long_term = static_cast<int16_t>(
      FixedSqrt(static_cast<int32_t>(
                    static_cast<uint32_t>(vad->variance_long_term) << 12) -
                vad->mean_long_term * vad->mean_long_term));

  // The factor 12288 is 12 * 1024: the new ratio gets a weight of 12/64 and the old one 52/64, so
  // a steady one-deviation excess settles near 1024.
  const int32_t tq =
      DivInt32ByInt16(12288 * static_cast<int16_t>(db - vad->mean_long_term),
                      vad->std_long_term);
  // A level that has held steady leaves no spread: the quotient saturates,
  // and with a positive ratio carried over the sum would pass the int32
  // range. Such a frame sits at the top of the scale.
  const int64_t acc = int64_t{tq} + 52 * vad->log_ratio;
  int16_t lr = acc > INT32_MAX ? 2048 : static_cast<int16_t>(acc >> 6);
  if (lr > 2048)
    lr = 2048;
  if (lr < -2048)
    lr = -2048;
  vad->log_ratio = lr;
  return lr;
}

namespace {

// (v >> 16) * m + (((v & 65535) * m) >> 16), low part signed or unsigned.
inline int32_t ScaleSigned(int32_t v, int32_t m) {
  // Gives v * m / 65536, rounded down, without a 64-bit product, by handling the upper and lower
  // 16 bits apart.
  return (v >> 16) * m + (((v & 65535) * m) >> 16);
}
inline int32_t ScaleUnsigned(int32_t v, int32_t m) {
  return (v >> 16) * m +
         static_cast<int32_t>(
             (static_cast<uint32_t>(v & 65535) * static_cast<uint32_t>(m)) >>
             16);
}

// The largest gain, down from `gain` in steps of 253/256, that keeps a
// subframe of peak energy `env` within full scale.
int32_t LimitGain(int32_t gain, int32_t env) {
  // The shift is picked so that the square of the reduced gain fits an unsigned 32-bit word. It
  // stays fixed while the gain is lowered, so the limit computed from it remains valid throughout
  // the loop.
  const int sh = gain >= 47453133 ? 16 - SplNormW32(gain) : 10;
  auto square = [sh](int32_t v) {
    const int32_t r = (v >> sh) + 1;
    return static_cast<int32_t>(static_cast<uint32_t>(r) *
                                static_cast<uint32_t>(r));
  };
  // The test amounts to env * (gain / 65536)^2 staying within about 2^30, the square of full
  // scale. For unity gain and env = 2^30 the left side is 135200 against 131068; two steps lower
  // the gain to 64009, where it is 127008.
  const int32_t limit =
      sh < 12 ? 32767 << (22 - 2 * sh) : 32767 >> (2 * sh - 22);
  const int32_t e = (env >> 12) + 1;
  int32_t q = square(gain);
  while (static_cast<int64_t>((static_cast<uint32_t>(q) >> 13) * e) +
             (((q & 8191) * e) >> 13) >
         limit) {
    if (gain >= 8388608)
      gain = static_cast<int32_t>((static_cast<uint32_t>(gain) >> 8) * 253);
    else
      gain = (gain * 253) / 256;
    q = square(gain);
  }
  return gain;
}

}  // namespace

// Handles one 10 ms frame of one to three bands and returns -1 for other band counts or rates,
// before the state is changed. Only the lowest band is measured; the gains found there apply to
// all bands. Input and output may be the same buffers.
int DigitalAgc_Process(DigitalAgcState* state,
                       const int16_t* const* in_bands,
                       int band_count,
                       int16_t* const* out_bands,
                       int sample_rate,
                       int /*low_level_signal*/) {
  // L is the number of samples per millisecond in each band, and s makes up for the shorter ramp
  // when L is 8.
  int L, s;
  if (sample_rate == 8000) {
    L = 8;
    s = 1;
  } else if (sample_rate == 16000 || sample_rate == 32000 ||
             sample_rate == 48000) {
    L = 16;
    s = 0;
  } else {
    return -1;
  }
  // The gain controller splits into at most three bands; more would index
  // past its band arrays.
  if (band_count < 1 || band_count > 3)
    return -1;
  for (int b = 0; b < band_count; ++b) {
    if (in_bands[b] != out_bands[b])
      memcpy(out_bands[b], in_bands[b], 10 * L * sizeof(int16_t));
  }
  const int16_t* band0 = out_bands[0];

  const int16_t lr = AgcVad_Update(&state->vad, band0, 10 * L);
  // The slow level falls by up to 65/65536 per millisecond when the ratio is high, and holds when
  // it is negative, so the gain does not climb during pauses. A ratio of 512 gives -33.
  int32_t decay;
  if (lr > 1024)
    decay = -65;
  else if (lr < 0)
    decay = 0;
  else
    decay = (-65 * lr) >> 10;

  int32_t env[10];
  for (int k = 0; k < 10; ++k) {
    int32_t m = 0;
    for (int n = 0; n < L; ++n) {
      const int32_t x = band0[k * L + n];
      if (x * x > m)
        m = x * x;
    }
    env[k] = m;
  }

  const int32_t* table = state->gain_table;
  int32_t gains[11];
  gains[0] = state->gain;
  // Both keep the values of the last millisecond after the loop, where the gate needs them.
  int z = 0;
  int32_t frac = 0;
  for (int k = 0; k < 10; ++k) {
    // The fast level loses about 1.5 percent per millisecond and jumps to any higher peak at once;
    // the slow level closes only 500/65536 of the gap to a higher peak.
    state->fast_level += ScaleSigned(state->fast_level, -1000);
    if (env[k] > state->fast_level)
      state->fast_level = env[k];
    if (env[k] > state->slow_level) {
      state->slow_level += ScaleUnsigned(env[k] - state->slow_level, 500);
    } else {
      state->slow_level += ScaleSigned(state->slow_level, decay);
    }
    const int32_t cur = state->fast_level > state->slow_level
                            ? state->fast_level
                            : state->slow_level;
    // The leading zeros choose the table entry and the 12 bits after the leading one interpolate
    // towards the louder entry. A level of 2^27 gives z = 4 and frac = 0; one and a half times
    // that gives frac = 2048, halfway to entry 3.
    z = cur == 0 ? 31 : Clz(static_cast<uint32_t>(cur));
    frac =
        static_cast<int32_t>(((static_cast<uint32_t>(cur) << z) >> 19) & 4095);
    // z >= 1 for a non-negative level, so entry z - 1 exists. The product
    // is formed in 64 bits: between steep entries (compression gains of
    // about 40 dB and more) a 32-bit product wraps and yields a gain outside
    // the two entries, even a negative one.
    gains[k + 1] =
        table[z] +
        static_cast<int32_t>(
            (static_cast<int64_t>(table[z - 1] - table[z]) * frac) >> 12);
  }

  // Gate.
  const int32_t fast = state->fast_level;
  // The gate value is 1000 plus 512 for each factor of two by which the level in use exceeds the
  // fast level, less the short-term deviation. It grows when the sound has dropped away and is
  // steady.
  const int zf = fast == 0 ? 31 : Clz(static_cast<uint32_t>(fast));
  int16_t g = static_cast<int16_t>(
      1000 + (zf << 9) -
      static_cast<int32_t>(((static_cast<uint32_t>(fast) << zf) >> 22) & 511) -
      ((z << 9) - (frac >> 3)) - state->vad.std_short_term);
  if (g < 0) {
    state->gate_state = 0;
  } else {
    g = static_cast<int16_t>((7 * state->gate_state + g) >> 3);
    state->gate_state = g;
  }
  if (g > 0) {
    // The factor, out of 256, is the part of the distance from table[0] that is kept. It is 256
    // for g = 1, so nothing changes, and falls to 178 from 2500 on.
    const int32_t factor = g < 2500 ? 178 + ((2500 - g) >> 5) : 178;
    for (int k = 1; k <= 10; ++k) {
      const int32_t e = gains[k] - table[0];
      gains[k] =
          table[0] + static_cast<int32_t>(
                         e > 8388608 ? static_cast<int64_t>(e >> 8) * factor
                                     : (static_cast<int64_t>(e) * factor) >> 8);
    }
  }

  // Limiter: no subframe may overload.
  for (int k = 0; k < 10; ++k)
    gains[k + 1] = LimitGain(gains[k + 1], env[k]);
  // The ramp of millisecond k runs from gains[k] to gains[k + 1], and only its end was limited for
  // env[k]. Taking the smaller of the two keeps its start within that limit as well.
  for (int k = 1; k <= 9; ++k) {
    if (gains[k] > gains[k + 1])
      gains[k] = gains[k + 1];
  }
  state->gain = gains[10];
  // The first subframe ramps from the gain the previous frame ended on,
  // which was limited for that frame's sound. After a quiet frame that gain
  // is high, and a loud onset would be driven past full scale and clipped:
  // the ramp starts no higher than this subframe allows. The state carries
  // on from gains[10] as before.
  gains[0] = LimitGain(gains[0], env[0]);

  for (int k = 0; k < 10; ++k) {
    // The ramp covers the whole difference in L steps: g32 holds 16 times the gain, and 16 steps
    // of 1 or 8 steps of 2 times the difference add up to the same. The next millisecond therefore
    // starts exactly where this one would end.
    const int32_t delta = (gains[k + 1] - gains[k]) * (1 << s);
    int32_t g32 = gains[k] * 16;
    for (int n = 0; n < L; ++n) {
      for (int b = 0; b < band_count; ++b) {
        int16_t* x = &out_bands[b][k * L + n];
        const int32_t v = *x;
        if (k == 0) {
          // This product is in Q13, so the bounds of 2^28 stand for a sample value of 32768;
          // beyond them the output is set to the int16_t limits.
          const int64_t p = static_cast<int64_t>((g32 + 127) >> 7) * v;
          if (p > 268435455)
            *x = 32767;
          else if (p < -268435456)
            *x = -32768;
          else
            *x = static_cast<int16_t>((static_cast<int64_t>(v) * (g32 >> 4)) >>
                                      16);
        } else {
          *x = static_cast<int16_t>((static_cast<int64_t>(v) * (g32 >> 4)) >>
                                    16);
        }
      }
      g32 += delta;
    }
  }
  return 0;
}
