/*
 * Implements integer signal processing: magnitude scans, roots and division, FIR and all-pole
 * filters, decimation, correlation and linear prediction. Filter coefficients are mostly Q12, and
 * intermediate sums either wrap, saturate or are shifted down beforehand, which decides the exact
 * output bits. Autocorrelation picks its shift from the largest magnitude, and values of that kind
 * feed the Levinson-Durbin recursion, which carries 31-bit numbers as pairs of 16-bit words.
 * Filter history and the random seed live with the caller; the shared mutable state here is one
 * function pointer, set once before its first use.
 */
#include "base/audio/signal_processing.h"

#include <limits>
#include <mutex>

#include "base/audio/spl_randn_table.h"

namespace {

int16_t MaxAbsValue16Plain(const int16_t* vector, size_t length) {
  int maximum = 0;
  for (size_t i = 0; i < length; ++i) {
    // The negation is done in int, so -32768 becomes 32768 here and is capped only on return.
    int a = vector[i] < 0 ? -vector[i] : vector[i];
    if (a > maximum)
      maximum = a;
  }
  return static_cast<int16_t>(maximum > 32767 ? 32767 : maximum);
}

using MaxAbsValue16Fn = int16_t (*)(const int16_t*, size_t);
// Null until SplInit has run, so calls go through SplMaxAbsValue16, which runs it first.
MaxAbsValue16Fn g_max_abs_value16 = nullptr;
std::once_flag g_spl_once;

// One all-pass section: step(d, c) with the low 16-bit product unsigned.
inline int32_t AllpassStep(int32_t d, int32_t c) {
  // Computes floor(d * c / 65536) without a 64-bit product, for c in 0..65535. With d = -1 and c =
  // 12199, high is -12199 and low is 12198, which gives -1.
  int32_t high = (d >> 16) * c;
  int32_t low = static_cast<int32_t>(
      (static_cast<uint32_t>(d & 0xFFFF) * static_cast<uint32_t>(c)) >> 16);
  return high + low;
}

}  // namespace

void SplInit() {
  std::call_once(g_spl_once, [] { g_max_abs_value16 = &MaxAbsValue16Plain; });
}

int16_t SplMaxAbsValue16(const int16_t* vector, size_t length) {
  if (vector == nullptr || length == 0)
    return 0;
  SplInit();
  return g_max_abs_value16(vector, length);
}

int SplCountLeadingZeros32(uint32_t value) {
  // __builtin_clz is undefined for 0, hence the separate case.
  return value == 0 ? 32 : __builtin_clz(value);
}

int SplNormW32(int32_t value) {
  if (value == 0)
    return 0;
  uint32_t v = static_cast<uint32_t>(value);
  // XOR with the sign mask turns redundant sign bits into leading zeros, and the sign bit itself
  // is then subtracted. For -32768, x is 32767 with 17 leading zeros, so the result is 16.
  uint32_t x = v ^ static_cast<uint32_t>(value >> 31);
  return SplCountLeadingZeros32(x) - 1;
}

int32_t FixedSqrt(int32_t value) {
  int32_t a;
  if (value < 0) {
    a = value == std::numeric_limits<int32_t>::min() ? 2147483647 : -value;
  } else if (value == 0) {
    return 0;
  } else {
    a = value;
  }
  // The shift moves the top set bit to bit 30, so a lies in [2^30, 2^31), that is 0.5 to 1 in Q31.
  // Its parity decides the correction at the end.
  const int sh = SplCountLeadingZeros32(static_cast<uint32_t>(a)) - 1;
  a = static_cast<int32_t>(static_cast<uint32_t>(a) << sh);
  // Rounds a to its upper 16 bits. From 2147450880 upwards, adding 32768 would overflow, so the
  // largest multiple of 65536 is used instead.
  if (a < 2147450880)
    a = (a + 32768) & static_cast<int32_t>(0xFFFF0000u);
  else
    a = 2147418112;

  // Six-term series; additions wrap as 32-bit two's complement.
  const int32_t h = a / 2;
  // With a = 1 + x in Q31, xh is t = x / 2 in Q15, between -8192 and -1. The sum below is 1 + t -
  // t^2/2 + t^3/2 - 5t^4/8 + 7t^5/8 in Q31, where h supplies 1/2 + t and 1073741824 the other
  // half.
  const int32_t xh = (h - 1073741824) >> 16;
  const int32_t big_a = -2 * xh * xh;
  const int32_t a16 = big_a >> 16;
  const int16_t t4 = static_cast<int16_t>((a16 * a16) >> 15);
  const int16_t t3 = static_cast<int16_t>((xh * xh) >> 15);
  const int16_t t5 = static_cast<int16_t>((xh * t4) >> 15);
  uint32_t sum = static_cast<uint32_t>(h);
  sum += static_cast<uint32_t>(big_a >> 1);
  sum += static_cast<uint32_t>(xh * t3);
  sum += static_cast<uint32_t>(-40960 * t4);
  sum += static_cast<uint32_t>(57344 * t5);
  sum += 1073741824u;
  sum += 32768u;
  int32_t r = static_cast<int32_t>(sum) >> 16;

  if ((sh & 1) == 0) {
    // Even shift: one more factor of 1/sqrt(2) (46340 = 2 * 23170, Q15).
    uint32_t p = static_cast<uint32_t>(r) * 46340u + 32768u;
    r = static_cast<int32_t>((p >> 15) & 0xFFFEu);
  }
  // Undoes the normalisation, since the root of 2^sh is 2^(sh/2). For value 4, sh is 28, r goes
  // from 23188 to 32792 in the even branch, and 32792 >> 14 is 2.
  return (r & 65535) >> (sh / 2);
}

int32_t DivInt32ByInt16(int32_t numerator, int32_t divisor) {
  const int16_t d = static_cast<int16_t>(divisor);
  // The test comes after narrowing, so a divisor such as 65536 also counts as zero.
  if (d == 0)
    return 2147483647;
  if (d == -1 && numerator == std::numeric_limits<int32_t>::min())
    return 2147483647;
  return numerator / d;
}

int16_t DivInt32ByInt16To16(int32_t numerator, int32_t divisor) {
  const int16_t d = static_cast<int16_t>(divisor);
  if (d == 0)
    return 32767;
  if (d == -1 && numerator == std::numeric_limits<int32_t>::min())
    return 32767;
  return static_cast<int16_t>(numerator / d);
}

void Decimate2_Allpass(const int16_t* in,
                       size_t count,
                       int16_t* out,
                       int32_t* state) {
  // Words 0 to 3 belong to the even-sample branch and 4 to 7 to the odd one. In each group the
  // first word is the last scaled input and the others are the last outputs of the three sections.
  int32_t s0 = state[0], s1 = state[1], s2 = state[2], s3 = state[3];
  int32_t s4 = state[4], s5 = state[5], s6 = state[6], s7 = state[7];
  for (size_t i = 0; i < count / 2; ++i) {
    int32_t e = static_cast<int32_t>(in[2 * i]) * 1024;
    // Each section yields its previous input plus c * (input - previous output). The old values of
    // s0 to s3 are needed until c is done, so they are updated only afterwards.
    int32_t a = s0 + AllpassStep(e - s1, 12199);
    int32_t b = s1 + AllpassStep(a - s2, 37471);
    int32_t c = s2 + AllpassStep(b - s3, 60255);
    s0 = e;
    s1 = a;
    s2 = b;
    s3 = c;

    int32_t o = static_cast<int32_t>(in[2 * i + 1]) * 1024;
    a = s4 + AllpassStep(o - s5, 3284);
    b = s5 + AllpassStep(a - s6, 24441);
    c = s6 + AllpassStep(b - s7, 49528);
    s4 = o;
    s5 = a;
    s6 = b;
    s7 = c;

    // The shift by 11 removes the factor 1024 and averages the two branches, with 1024 as
    // rounding. Two settled branches at 102400 give (204800 + 1024) >> 11 = 100.
    int32_t y = (s3 + s7 + 1024) >> 11;
    // Both inputs of the pair have been read by now and i <= 2 * i, so out may be the same array
    // as in.
    out[i] =
        static_cast<int16_t>(y > 32767 ? 32767 : (y < -32768 ? -32768 : y));
  }
  state[0] = s0;
  state[1] = s1;
  state[2] = s2;
  state[3] = s3;
  state[4] = s4;
  state[5] = s5;
  state[6] = s6;
  state[7] = s7;
}

namespace {

// 32-bit two's complement arithmetic without signed-overflow traps.
inline int32_t WrapAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) +
                              static_cast<uint32_t>(b));
}
inline int32_t WrapSub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) -
                              static_cast<uint32_t>(b));
}
inline int32_t WrapMul(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) *
                              static_cast<uint32_t>(b));
}
inline int32_t Shl(int32_t v, int n) {
  return static_cast<int32_t>(static_cast<uint32_t>(v) << n);
}
inline int16_t SatW16(int32_t v) {
  return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}
// The most negative value has no positive counterpart and is returned unchanged.
inline int32_t AbsW32(int32_t v) {
  return v < 0 ? WrapSub(0, v) : v;
}
// Splits a Q31 value into a high word and a 15-bit low word.
inline void HiLow(int32_t v, int16_t* hi, int16_t* low) {
  *hi = static_cast<int16_t>(v >> 16);
  *low = static_cast<int16_t>(WrapSub(v, Shl(*hi, 16)) >> 1);
}
// Rebuilds the value except for its lowest bit, which HiLow drops: 0x12345679 splits into 0x1234
// and 0x2B3C and comes back as 0x12345678.
inline int32_t FromHiLow(int16_t hi, int16_t low) {
  return WrapAdd(Shl(hi, 16), Shl(low, 1));
}
int SizeInBits(uint32_t n) {
  return n == 0 ? 0 : 32 - __builtin_clz(n);
}

// num / den for den given as a normalised high/low pair, result in Q31:
// a Newton step refines 1/den from a 16-bit first guess.
int32_t DivW32HiLow(int32_t num, int16_t den_hi, int16_t den_low) {
  // den_hi must be at least 16384. At that limit the guess is 32767, the largest that fits 16
  // bits. It holds 1/den in Q14.
  const int16_t approx =
      static_cast<int16_t>(DivInt32ByInt16(0x1FFFFFFF, den_hi));
  int32_t t =
      WrapAdd(Shl(den_hi * approx, 1), Shl((den_low * approx) >> 15, 1));
  // Forms 2 - den * approx in Q30. Multiplying it by approx completes the Newton step and leaves
  // 1/den in Q29.
  t = WrapSub(0x7FFFFFFF, t);
  int16_t t_hi, t_low;
  HiLow(t, &t_hi, &t_low);
  t = Shl(WrapAdd(t_hi * approx, (t_low * approx) >> 15), 1);
  HiLow(t, &t_hi, &t_low);
  int16_t n_hi, n_low;
  HiLow(num, &n_hi, &n_low);
  t = WrapAdd(WrapAdd(n_hi * t_hi, (n_hi * t_low) >> 15), (n_low * t_hi) >> 15);
  // The product is in Q28, so three more bits give Q31, and num must be smaller than den for the
  // quotient to fit. 0.25 / 0.5 gives 1073741816, against 1073741824 for an exact half.
  return Shl(t, 3);
}

// Right shift that keeps energies of `length` products of the largest
// magnitude `smax` inside 32 bits.
int SquareScaling(int16_t smax, size_t length) {
  if (smax == 0)
    return 0;
  // The sum can grow by nbits bits and the largest square has t spare ones, so the difference is
  // shifted away. With smax 32767 and length 160, nbits is 8 and t is 1; the shift of 7 bounds the
  // sum at 1342095360.
  const int nbits = SizeInBits(static_cast<uint32_t>(length));
  const int t = SplNormW32(smax * smax);
  return t > nbits ? 0 : nbits - t;
}

}  // namespace

void SplFillW16(int16_t* out, int16_t value, size_t length) {
  for (size_t i = 0; i < length; ++i)
    out[i] = value;
}

int32_t SplMaxAbsValueW32(const int32_t* values, size_t count) {
  uint32_t maximum = 0;
  for (size_t i = 0; i < count; ++i) {
    const int64_t v = values[i];
    // The 64-bit negation makes 2147483648 of the most negative input, which still fits the
    // unsigned maximum.
    const uint32_t a = static_cast<uint32_t>(v < 0 ? -v : v);
    if (a > maximum)
      maximum = a;
  }
  return static_cast<int32_t>(maximum > 0x7FFFFFFFu ? 0x7FFFFFFFu : maximum);
}

size_t SplMaxIndexW16(const int16_t* values, size_t count) {
  size_t best = 0;
  for (size_t i = 1; i < count; ++i) {
    if (values[i] > values[best])
      best = i;
  }
  return best;
}

size_t SplMaxIndexW32(const int32_t* values, size_t count) {
  size_t best = 0;
  for (size_t i = 1; i < count; ++i) {
    if (values[i] > values[best])
      best = i;
  }
  return best;
}

void SplCrossCorrelation(int32_t* out,
                         const int16_t* seq1,
                         const int16_t* seq2,
                         size_t length,
                         size_t lags,
                         int right_shift,
                         int step) {
  for (size_t k = 0; k < lags; ++k) {
    // The signed offset allows a negative step, which slides seq2 towards lower addresses as the
    // lag grows.
    const int16_t* s2 = seq2 + static_cast<ptrdiff_t>(k) * step;
    int32_t sum = 0;
    // Products are shifted one by one before adding, which differs from shifting the sum: two
    // products of 3 with shift 1 give 2, not 3.
    for (size_t j = 0; j < length; ++j)
      sum = WrapAdd(sum, (seq1[j] * s2[j]) >> right_shift);
    out[k] = sum;
  }
}

int32_t SplDotProductWithScale(const int16_t* a,
                               const int16_t* b,
                               size_t length,
                               int right_shift) {
  int64_t sum = 0;
  for (size_t i = 0; i < length; ++i)
    sum += (a[i] * b[i]) >> right_shift;
  if (sum > std::numeric_limits<int32_t>::max())
    return std::numeric_limits<int32_t>::max();
  if (sum < std::numeric_limits<int32_t>::min())
    return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(sum);
}

int SplDownsampleFast(const int16_t* in,
                      size_t in_length,
                      int16_t* out,
                      size_t out_length,
                      const int16_t* coefficients,
                      size_t coefficient_count,
                      int factor,
                      size_t delay) {
  if (out_length == 0 || coefficient_count == 0)
    return -1;
  // One past the last index at which a filter position starts. Delay 3, factor 2 and five outputs
  // give 12, so i takes 3, 5, 7, 9 and 11.
  const size_t end = delay + static_cast<size_t>(factor) * (out_length - 1) + 1;
  if (in_length < end)
    return -1;
  for (size_t i = delay, n = 0; i < end; i += factor, ++n) {
    // 64 bits: extreme taps must saturate, not wrap to the other sign.
    int64_t acc = 2048;
    // Taps run backwards from x, so a delay of at least coefficient_count - 1 keeps the reads
    // inside in.
    const int16_t* x = in + i;
    for (size_t j = 0; j < coefficient_count; ++j)
      acc += coefficients[j] * x[-static_cast<ptrdiff_t>(j)];
    // The starting value of 2048 is half a Q12 unit, so this shift rounds to nearest.
    acc >>= 12;
    out[n] = static_cast<int16_t>(acc > 32767 ? 32767
                                              : (acc < -32768 ? -32768 : acc));
  }
  return 0;
}

void SplFilterAR(const int16_t* in,
                 int16_t* out,
                 const int16_t* coefficients,
                 size_t count,
                 size_t length) {
  for (size_t i = 0; i < length; ++i) {
    int64_t sum = 0;
    // For i < j the index is negative and reads outputs that the caller placed before out. count
    // must be at least 1, since count - 1 is unsigned.
    for (size_t j = count - 1; j > 0; --j)
      sum += coefficients[j] * out[static_cast<ptrdiff_t>(i - j)];
    int64_t o = static_cast<int64_t>(coefficients[0]) * in[i] - sum;
    // The upper limit is 32767 * 4096 + 2047, so adding 2048 and shifting still gives 32767. The
    // lower one is -32768 * 4096.
    o = o > 134215679 ? 134215679 : (o < -134217728 ? -134217728 : o);
    out[i] = static_cast<int16_t>((o + 2048) >> 12);
  }
}

size_t SplFilterARWithState(const int16_t* coefficients,
                            size_t count,
                            const int16_t* in,
                            size_t in_length,
                            int16_t* state,
                            size_t state_length,
                            int16_t* state_low,
                            size_t state_low_length,
                            int16_t* out,
                            int16_t* out_low,
                            size_t out_low_length) {
  (void)state_low_length;
  (void)out_low_length;
  for (size_t i = 0; i < in_length; ++i) {
    // The input is brought to Q12 as if coefficients[0] were 4096; that entry is not read.
    int32_t o = static_cast<int32_t>(in[i]) * 4096;
    int32_t o_low = 0;
    const size_t stop = i < count ? i + 1 : count;
    size_t j = 1;
    // Taps that reach back into this call's output...
    for (; j < stop; ++j) {
      o = WrapSub(o, coefficients[j] * out[i - j]);
      o_low = WrapSub(o_low, coefficients[j] * out_low[i - j]);
    }
    // ... and those that reach into the previous call's, kept as state.
    for (size_t s = state_length - 1; j < count; ++j, --s) {
      o = WrapSub(o, coefficients[j] * state[s]);
      o_low = WrapSub(o_low, coefficients[j] * state_low[s]);
    }
    // The low words carry 12 more fraction bits than the high ones, so their sum is shifted down
    // to match.
    o = WrapAdd(o, o_low >> 12);
    out[i] = static_cast<int16_t>(WrapAdd(o, 2048) >> 12);
    // Keeps what rounding removed, for use by later samples: o = 5000 gives out 1 and a low word
    // of 904.
    out_low[i] = static_cast<int16_t>(WrapSub(o, out[i] * 4096));
  }
  if (in_length >= state_length) {
    // Saves the last count - 1 outputs from index 0 on. The next call starts reading at
    // state_length - 1, so state_length must equal count - 1.
    const size_t keep = count - 1;
    for (size_t k = 0; k < keep; ++k) {
      state[k] = out[in_length - keep + k];
      state_low[k] = out_low[in_length - keep + k];
    }
  } else {
    // A short input shifts both histories by its length; the low words go
    // to the low state (never over the high words).
    const size_t old = state_length - in_length;
    // Copying upwards is sound because each target lies at or below its source.
    for (size_t k = 0; k < old; ++k) {
      state[k] = state[k + in_length];
      state_low[k] = state_low[k + in_length];
    }
    for (size_t k = 0; k < in_length; ++k) {
      state[old + k] = out[k];
      state_low[old + k] = out_low[k];
    }
  }
  return in_length;
}

void SplFilterMA(const int16_t* in,
                 int16_t* out,
                 const int16_t* coefficients,
                 size_t count,
                 size_t length) {
  for (size_t i = 0; i < length; ++i) {
    int64_t o = 0;
    for (size_t j = 0; j < count; ++j)
      o += coefficients[j] * in[static_cast<ptrdiff_t>(i - j)];
    // Clamping before rounding keeps the added 2048 from pushing the result beyond 32767.
    o = o > 134215679 ? 134215679 : (o < -134217728 ? -134217728 : o);
    out[i] = static_cast<int16_t>((o + 2048) >> 12);
  }
}

void SplAffineTransform(int16_t* out,
                        const int16_t* in,
                        int16_t gain,
                        int32_t add,
                        int right_shift,
                        size_t length) {
  // add goes in before the shift, so it can also carry the rounding. Input 5 with gain 4096, add
  // 4096 and shift 13 gives 3, while add 0 gives 2.
  for (size_t i = 0; i < length; ++i)
    out[i] = static_cast<int16_t>(WrapAdd(in[i] * gain, add) >> right_shift);
}

void SplScaleVector(const int16_t* in,
                    int16_t* out,
                    int16_t gain,
                    size_t length,
                    int right_shift) {
  // The arithmetic shift rounds down, so -3 with gain 1 and shift 1 becomes -2.
  for (size_t i = 0; i < length; ++i)
    out[i] = static_cast<int16_t>((in[i] * gain) >> right_shift);
}

int SplScaleAndAdd(const int16_t* a,
                   int16_t gain_a,
                   const int16_t* b,
                   int16_t gain_b,
                   int right_shift,
                   int16_t* out,
                   size_t length) {
  if (a == nullptr || b == nullptr || out == nullptr || right_shift < 0)
    return -1;
  // Half of the divisor, or 0 for shift 0. Shifting up first avoids a shift by -1 in that case.
  const int32_t round = (1 << right_shift) >> 1;
  for (size_t i = 0; i < length; ++i) {
    int32_t v = WrapAdd(WrapAdd(a[i] * gain_a, b[i] * gain_b), round);
    out[i] = static_cast<int16_t>(v >> right_shift);
  }
  return 0;
}

void SplShiftW16(int16_t* out, size_t length, const int16_t* in, int shift) {
  // The left shift goes through unsigned, so negative samples keep their sign while the result
  // fits: -3 with shift -2 gives -12.
  for (size_t i = 0; i < length; ++i) {
    out[i] = static_cast<int16_t>(
        shift > 0
            ? in[i] >> shift
            : static_cast<int32_t>(static_cast<uint32_t>(in[i]) << -shift));
  }
}

void SplShiftW32ToW16(int16_t* out,
                      size_t length,
                      const int32_t* in,
                      int shift) {
  for (size_t i = 0; i < length; ++i) {
    const int32_t v =
        shift >= 0
            ? in[i] >> shift
            : static_cast<int32_t>(static_cast<uint32_t>(in[i]) << -shift);
    out[i] = SatW16(v);
  }
}

int SplLevinsonDurbin(const int32_t* r,
                      int16_t* lpc,
                      int16_t* reflection,
                      size_t order) {
  constexpr size_t kMaxOrder = 20;
  // Returns before writing to lpc or reflection, as the work arrays hold at most 21 entries.
  if (order > kMaxOrder)
    return 0;
  int16_t r_hi[kMaxOrder + 1], r_low[kMaxOrder + 1];
  int16_t a_hi[kMaxOrder + 1] = {}, a_low[kMaxOrder + 1] = {};
  int16_t n_hi[kMaxOrder + 1] = {}, n_low[kMaxOrder + 1] = {};
  int16_t k_hi, k_low, alpha_hi, alpha_low, t_hi, t_low;

  // One shift, taken from r[0], serves all lags, so r[0] must be the largest in magnitude or the
  // others could overflow.
  int norm = SplNormW32(r[0]);
  for (size_t i = 0; i <= order; ++i)
    HiLow(static_cast<int32_t>(static_cast<uint32_t>(r[i]) << norm), &r_hi[i],
          &r_low[i]);

  // Each step: k = -(R[i] + sum R[j] A[i - j]) / alpha, then
  // alpha *= 1 - k^2, all in split 32-bit precision.
  auto one_minus_k2 = [&](int16_t kh, int16_t kl) {
    // With k = kh + kl / 2^15, the square is kh^2 plus twice the cross term. The shift by 14
    // instead of 15 supplies the doubling, and kl^2 is dropped.
    int32_t k2 = Shl(WrapAdd((kh * kl) >> 14, kh * kh), 1);
    return WrapSub(0x7FFFFFFF, AbsW32(k2));
  };
  int32_t t1 = 0;
  if (order >= 1) {
    const int32_t r1 = FromHiLow(r_hi[1], r_low[1]);
    t1 = DivW32HiLow(AbsW32(r1), r_hi[0], r_low[0]);
    if (r1 > 0)
      t1 = WrapSub(0, t1);
  }
  HiLow(t1, &k_hi, &k_low);
  if (order >= 1)
    reflection[0] = k_hi;
  // Predictor coefficients are held in Q27, because they can exceed 1 while the reflection
  // coefficient in Q31 cannot.
  HiLow(t1 >> 4, &a_hi[1], &a_low[1]);

  HiLow(one_minus_k2(k_hi, k_low), &t_hi, &t_low);
  int32_t alpha = Shl(WrapAdd(WrapAdd(r_hi[0] * t_hi, (r_hi[0] * t_low) >> 15),
                              (r_low[0] * t_hi) >> 15),
                      1);
  // alpha is kept normalised for the division, and alpha_exp adds up the shifts applied to it so
  // far.
  int alpha_exp = SplNormW32(alpha);
  HiLow(static_cast<int32_t>(static_cast<uint32_t>(alpha) << alpha_exp),
        &alpha_hi, &alpha_low);

  for (size_t i = 2; i <= order; ++i) {
    t1 = 0;
    for (size_t j = 1; j < i; ++j) {
      t1 = WrapAdd(t1, Shl(r_hi[j] * a_hi[i - j], 1));
      t1 = WrapAdd(t1, Shl(WrapAdd((r_hi[j] * a_low[i - j]) >> 15,
                                   (r_low[j] * a_hi[i - j]) >> 15),
                           1));
    }
    // R in Q31 times A in Q27 leaves Q27, so four bits are restored before R[i] is added.
    t1 = static_cast<int32_t>(static_cast<uint32_t>(t1) << 4);
    t1 = WrapAdd(t1, FromHiLow(r_hi[i], r_low[i]));

    int32_t t3 = DivW32HiLow(AbsW32(t1), alpha_hi, alpha_low);
    if (t1 > 0)
      t3 = WrapSub(0, t3);
    norm = SplNormW32(t3);
    // Dividing by the scaled-up alpha made the quotient too small by 2^alpha_exp. For alpha 0.1,
    // held as 0.8 with exponent 3, 0.05 gives 0.0625, and the shift restores 0.5. Without enough
    // headroom the value saturates and fails the check below.
    if (alpha_exp <= norm || t3 == 0)
      t3 = static_cast<int32_t>(static_cast<uint32_t>(t3) << alpha_exp);
    else
      t3 = t3 > 0 ? 0x7FFFFFFF : std::numeric_limits<int32_t>::min();
    HiLow(t3, &k_hi, &k_low);
    // Stored before the check, so a return of 0 from it leaves the offending coefficient here and
    // lpc unwritten.
    reflection[i - 1] = k_hi;
    // Unstable: the caller decides what to do with it.
    if ((k_hi < 0 ? -k_hi : k_hi) > 32750)
      return 0;

    // The new row goes to n_hi and n_low because entry j needs the old entry i - j, which updating
    // in place would already have changed.
    for (size_t j = 1; j < i; ++j) {
      int32_t a = FromHiLow(a_hi[j], a_low[j]);
      a = WrapAdd(
          a,
          Shl(WrapAdd(WrapAdd(k_hi * a_hi[i - j], (k_hi * a_low[i - j]) >> 15),
                      (k_low * a_hi[i - j]) >> 15),
              1));
      HiLow(a, &n_hi[j], &n_low[j]);
    }
    HiLow(t3 >> 4, &n_hi[i], &n_low[i]);

    HiLow(one_minus_k2(k_hi, k_low), &t_hi, &t_low);
    alpha = Shl(WrapAdd(WrapAdd(alpha_hi * t_hi, (alpha_hi * t_low) >> 15),
                        (alpha_low * t_hi) >> 15),
                1);
    norm = SplNormW32(alpha);
    HiLow(static_cast<int32_t>(static_cast<uint32_t>(alpha) << norm), &alpha_hi,
          &alpha_low);
    alpha_exp += norm;
    for (size_t j = 1; j <= i; ++j) {
      a_hi[j] = n_hi[j];
      a_low[j] = n_low[j];
    }
  }
  lpc[0] = 4096;
  for (size_t i = 1; i <= order; ++i) {
    const int32_t a = FromHiLow(a_hi[i], a_low[i]);
    // Doubling gives Q28, and the rounded shift by 16 gives Q12: 0.5 is 67108864 in Q27 and ends
    // as 2048.
    lpc[i] = static_cast<int16_t>(WrapAdd(WrapMul(a, 2), 32768) >> 16);
  }
  return 1;
}

int32_t SplSqrtFloor(int32_t value) {
  // Restoring bit-by-bit root: `root` holds twice the partial result.
  int32_t root = 0;
  // For a partial root p and bit b, trial is (2p + b) * b, the growth from p^2 to (p + b)^2. Value
  // 10 accepts 4 and then 5, so root is 6 and the result 3.
  for (int n = 15; n >= 0; --n) {
    const int32_t trial =
        static_cast<int32_t>(static_cast<uint32_t>(root + (1 << n)) << n);
    if (value >= trial) {
      value = WrapSub(value, trial);
      root |= 2 << n;
    }
  }
  return root >> 1;
}

int32_t SplEnergy(const int16_t* in, size_t length, int* scale) {
  // The reference's own magnitude: |-32768| wraps to -32768 and so never
  // counts as the largest.
  int16_t smax = -1;
  for (size_t i = 0; i < length; ++i) {
    const int16_t a = static_cast<int16_t>(in[i] > 0 ? in[i] : -in[i]);
    if (a > smax)
      smax = a;
  }
  // Empty input leaves smax at -1, whose square is 1, so both scale and energy come out 0.
  const int s = SquareScaling(smax, length);
  int32_t energy = 0;
  for (size_t i = 0; i < length; ++i)
    energy = WrapAdd(energy, (in[i] * in[i]) >> s);
  *scale = s;
  return energy;
}

size_t SplAutoCorrelation(const int16_t* in,
                          size_t length,
                          size_t order,
                          int32_t* result,
                          int* scale) {
  // The same shift is used for each lag, which keeps the lags comparable with one another.
  const int s = SquareScaling(SplMaxAbsValue16(in, length), length);
  for (size_t lag = 0; lag <= order; ++lag) {
    int32_t sum = 0;
    // Higher lags sum fewer products: with length 160, lag 10 uses 150.
    for (size_t j = 0; j + lag < length; ++j)
      sum = WrapAdd(sum, (in[j] * in[j + lag]) >> s);
    result[lag] = sum;
  }
  *scale = s;
  return order + 1;
}

int16_t SplRandN(uint32_t* seed) {
  *seed = (*seed * 69069u + 1u) & 0x7FFFFFFFu;
  // The mask leaves 31 bits, so the top eight form an index of 0..255. The seed is updated in
  // place, and equal seeds give equal sequences.
  return kSplRandNTable[*seed >> 23];
}
