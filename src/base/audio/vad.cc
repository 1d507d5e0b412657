/*
 * Decides whether a 10, 20 or 30 ms frame of 16-bit audio holds speech. VadProcess brings the
 * frame to 8 kHz, Features turns it into six sub-band log energies, and GmmDecision scores these
 * against a noise and a speech model of two Gaussians per band, adapts the models and applies the
 * hang-over. Filter memories, models and counters all live in VadInst, so each stream needs its
 * own instance and its frames in order. VadInit must follow VadCreate before a mode is set or a
 * frame is processed, and it also puts the mode back to 0.
 */
#include "base/audio/vad.h"

#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "base/audio/signal_processing.h"

namespace {

constexpr int kChannels = 6;   // sub-bands
constexpr int kGaussians = 2;  // per sub-band and hypothesis
// Tables of this size hold Gaussian 0 of all six bands, then Gaussian 1: band ch of Gaussian k is
// at ch + k * kChannels, so index 8 is band 2 of Gaussian 1.
constexpr int kTable = kChannels * kGaussians;
constexpr int kInitCheck = 42;

// Model figures: weights Q7, means and deviations Q7 (of dB Q4 features).
constexpr int16_t kSpectrumWeight[kChannels] = {6, 8, 10, 12, 14, 16};
// As fractions these are about 0.02 and 0.2, and both mean updates end in Q7, so a speech mean
// adapts about ten times as fast as a noise mean.
constexpr int16_t kNoiseUpdateConst = 655;    // Q15
constexpr int16_t kSpeechUpdateConst = 6554;  // Q15
constexpr int16_t kBackEta = 154;             // Q8
constexpr int16_t kMinimumDifference[kChannels] = {544, 544, 576,
                                                   576, 576, 576};
constexpr int16_t kMaximumSpeech[kChannels] = {11392, 11392, 11520,
                                               11520, 11520, 11520};
constexpr int16_t kMinimumMean[kGaussians] = {640, 768};
constexpr int16_t kMaximumNoise[kChannels] = {9216, 9088, 8960,
                                              8832, 8704, 8576};
// The two weights of a band must sum to 128, which is 1 in Q7 (band 0: 34 + 94). WeightedAverage
// then yields a true mean without a division.
constexpr int16_t kNoiseWeights[kTable] = {34, 62, 72, 66, 53, 25,
                                           94, 66, 56, 62, 75, 103};
constexpr int16_t kSpeechWeights[kTable] = {48, 82, 45, 87, 50, 47,
                                            80, 46, 83, 41, 78, 81};
constexpr int16_t kNoiseMeans[kTable] = {6738, 4892, 7065, 6715, 6771, 3369,
                                         7646, 3863, 7820, 7266, 5020, 4362};
constexpr int16_t kSpeechMeans[kTable] = {8306,  10085, 10078, 11823,
                                          11843, 6309,  9473,  9571,
                                          10879, 7581,  8180,  7483};
constexpr int16_t kNoiseStds[kTable] = {378, 1064, 493, 582, 688, 593,
                                        474, 697,  475, 688, 421, 455};
constexpr int16_t kSpeechStds[kTable] = {555, 505, 567, 524,  585,  1231,
                                         509, 828, 492, 1540, 1079, 850};
constexpr int16_t kMaxSpeechFrames = 6;
// 3.0 in Q7. The floor applies when a deviation is updated, so the noise start value 378 is at
// least this after its first update. It also keeps the divisors in Gaussian and in the updates
// above zero.
constexpr int16_t kMinStd = 384;
constexpr int16_t kMinEnergy = 10;

// Per mode and frame length (10, 20, 30 ms): hang-over lengths and the
// local and global likelihood thresholds.
struct ModeTable {
  // The local threshold is compared with four times one band's log2 ratio, the global one with the
  // weighted sum over the bands. Higher modes demand more evidence: at 10 ms the local figure
  // rises from 24 in mode 0 to 94 in mode 3.
  int16_t over_hang_1[3];
  int16_t over_hang_2[3];
  int16_t local[3];
  int16_t global[3];
};
constexpr ModeTable kModes[4] = {
    {{8, 4, 3}, {14, 7, 5}, {24, 21, 24}, {57, 48, 57}},
    {{8, 4, 3}, {14, 7, 5}, {37, 32, 37}, {100, 80, 100}},
    {{6, 3, 2}, {9, 5, 3}, {82, 78, 82}, {285, 260, 285}},
    {{6, 3, 2}, {9, 5, 3}, {94, 94, 94}, {1100, 1050, 1100}},
};

// Filter bank: all-pass halves (Q15), an 80 Hz high-pass (Q14), the band
// offsets (dB Q4) and the log constants.
constexpr int16_t kAllPassQ15[2] = {20972, 5571};
// The taps sum to zero (6631 - 13262 + 6631), so a constant offset in the input is removed.
constexpr int16_t kHpZero[3] = {6631, -13262, 6631};
constexpr int16_t kHpPole[3] = {16384, -7756, 5620};
constexpr int16_t kOffset[kChannels] = {368, 368, 272, 176, 176, 176};
constexpr int16_t kLogConst = 24660;          // 160 log10(2), Q9
constexpr int16_t kLogEnergyIntPart = 14336;  // 14, Q10

// 2:1 decimators of the wide-band paths (Q13).
constexpr int16_t kDownAllPassQ13[2] = {5243, 1392};
// 48 kHz path: all-pass halves and the 3:2 interpolation taps.
constexpr int16_t kResampleAllpass[2][3] = {{821, 6110, 12382},
                                            {3050, 9368, 15063}};
// The second row is the first one reversed, for the output lying at the mirrored position between
// inputs. Each row sums to 32883, about 1 in Q15, so the level is kept.
constexpr int16_t k48To32[2][8] = {
    {778, -2050, 1087, 23285, 12903, -3783, 441, 222},
    {222, 441, -3783, 12903, 23285, 1087, -2050, 778}};

// Limit of the exponent in Q10, about 21.5. Below it the exponent times kLog2Exp, shifted by 12,
// is at most 31744, which still fits 16 bits.
constexpr int32_t kCompVar = 22005;
constexpr int16_t kLog2Exp = 5909;        // log2(e), Q12
// Share of the old value that FindMinimum keeps: the tracked minimum falls quickly and rises
// slowly.
constexpr int16_t kSmoothingDown = 6553;  // 0.2, Q15
constexpr int16_t kSmoothingUp = 32439;   // 0.99, Q15

// Add, Sub, Mul and VadShl work on unsigned values so that an overflow wraps around; the same
// overflow in signed arithmetic would be undefined behaviour.
inline int32_t Add(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) +
                              static_cast<uint32_t>(b));
}
inline int32_t Sub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) -
                              static_cast<uint32_t>(b));
}
inline int32_t Mul(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) *
                              static_cast<uint32_t>(b));
}
inline int32_t VadShl(int32_t v, int n) {
  return static_cast<int32_t>(static_cast<uint32_t>(v) << n);
}

}  // namespace

struct VadInst {
  // Last result of GmmDecision, which exceeds 1 during hang-over.
  int vad;
  // Two words per decimator: [0] and [1] serve the last step to 8 kHz, [2] and [3] the 32 to 16
  // kHz step before it.
  int32_t downsampling_states[4];
  int32_t s48_24[8];
  int32_t s24_24[16];
  int32_t s24_16[8];
  int32_t s16_8[8];
  int16_t noise_means[kTable];
  int16_t speech_means[kTable];
  int16_t noise_stds[kTable];
  int16_t speech_stds[kTable];
  int32_t frame_counter;
  int16_t over_hang;
  int16_t num_of_speech;
  // Per sub-band: the 16 smallest recent features and their ages.
  int16_t age[16 * kChannels];
  // Kept in ascending order within each band's run of 16; 10000 marks an empty slot.
  int16_t smallest[16 * kChannels];
  // One word per Split call in Features, so each of the five splits must keep its own index from
  // frame to frame.
  int16_t upper_state[5];
  int16_t lower_state[5];
  // Two past inputs, then two past outputs, newest first in each pair.
  int16_t hp_state[4];
  int16_t mean_value[kChannels];
  const ModeTable* mode;
  int init_flag;
};

namespace {

// One all-pass section step shared by the 48 kHz decimators: the first
// difference rounds, the later two truncate toward zero.
inline int32_t RoundDiff(int32_t a, int32_t b) {
  return Add(Sub(a, b), 1 << 13) >> 14;
}
inline int32_t TruncDiff(int32_t a, int32_t b) {
  // The shift rounds down, hence the step up for negative values. An exact negative multiple moves
  // up as well: -16384 gives -1 and then 0.
  int32_t d = Sub(a, b) >> 14;
  return d < 0 ? d + 1 : d;
}
// Three cascaded all-pass sections over state[0..3] with coefficient row c;
// returns the new state[3].
inline int32_t AllPass3(int32_t x, int32_t* st, const int16_t* c) {
  // Each section computes previous input + c * (input - previous output), with c in Q14. A
  // section's output is the next one's input, so neighbours share a state word, and each old word
  // must be read before it is overwritten.
  int32_t t1 = Add(st[0], Mul(RoundDiff(x, st[1]), c[0]));
  st[0] = x;
  int32_t t0 = Add(st[1], Mul(TruncDiff(t1, st[2]), c[1]));
  st[1] = t1;
  st[3] = Add(st[2], Mul(TruncDiff(t0, st[3]), c[2]));
  st[2] = t0;
  return st[3];
}

// 16-bit in, Q15 (+ 0.5) 32-bit out at half the rate.
void DownBy2ShortToInt(const int16_t* in,
                       size_t len,
                       int32_t* out,
                       int32_t* st) {
  len >>= 1;
  // Even samples take one branch and odd samples the other. Each branch is halved, so their sum is
  // an average and the level stays the same.
  for (size_t i = 0; i < len; ++i)
    out[i] = AllPass3(Add(VadShl(in[2 * i], 15), 1 << 14), st,
                      kResampleAllpass[1]) >>
             1;
  for (size_t i = 0; i < len; ++i)
    out[i] = Add(out[i], AllPass3(Add(VadShl(in[2 * i + 1], 15), 1 << 14),
                                  st + 4, kResampleAllpass[0]) >>
                             1);
}

// Half-band low-pass at the same rate, 32-bit in and out.
void LPBy2IntToInt(const int32_t* in, size_t len, int32_t* out, int32_t* st) {
  len >>= 1;
  // Even outputs: odd inputs through the lower branch (one sample late,
  // the delay kept in st[12]) plus even inputs through the upper branch.
  int32_t x = st[12];
  // The delay needs no store of its own: st[12] is also the input word of the fourth branch, where
  // AllPass3 leaves the last odd input. It must be read before the final loop of this call
  // replaces it.
  for (size_t i = 0; i < len; ++i) {
    out[2 * i] = AllPass3(x, st, kResampleAllpass[1]) >> 1;
    x = in[2 * i + 1];
  }
  for (size_t i = 0; i < len; ++i) {
    // The shift returns from Q15 to sample scale. It rounds rather than floors because
    // DownBy2ShortToInt added one half to its input.
    out[2 * i] = Add(out[2 * i],
                     AllPass3(in[2 * i], st + 4, kResampleAllpass[0]) >> 1) >>
                 15;
  }
  // Odd outputs: even inputs through the lower branch plus odd inputs
  // through the upper.
  for (size_t i = 0; i < len; ++i)
    out[2 * i + 1] = AllPass3(in[2 * i], st + 8, kResampleAllpass[1]) >> 1;
  for (size_t i = 0; i < len; ++i) {
    out[2 * i + 1] =
        Add(out[2 * i + 1],
            AllPass3(in[2 * i + 1], st + 12, kResampleAllpass[0]) >> 1) >>
        15;
  }
}

// 3 inputs to 2 outputs per block; reads 8 inputs from each block start.
void Resample48To32(const int32_t* in, int32_t* out, size_t blocks) {
  for (size_t m = 0; m < blocks; ++m, in += 3, out += 2) {
    // One half in Q15, for the rounding shift at the end of DownBy2IntToShort.
    int32_t a = 1 << 14, b = 1 << 14;
    for (int k = 0; k < 8; ++k) {
      a = Add(a, Mul(k48To32[0][k], in[k]));
      // The second output starts one input later, so a block touches in[0] to in[8]. With 80
      // blocks the last starts at 237 and ends at 245, within the 248 values that Resample48To8
      // provides.
      b = Add(b, Mul(k48To32[1][k], in[k + 1]));
    }
    out[0] = a;
    out[1] = b;
  }
}

// Q15 32-bit in (overwritten), saturated 16-bit out at half the rate.
void DownBy2IntToShort(int32_t* in, size_t len, int16_t* out, int32_t* st) {
  len >>= 1;
  for (size_t i = 0; i < len; ++i)
    in[2 * i] = AllPass3(in[2 * i], st, kResampleAllpass[1]) >> 1;
  for (size_t i = 0; i < len; ++i)
    in[2 * i + 1] = AllPass3(in[2 * i + 1], st + 4, kResampleAllpass[0]) >> 1;
  for (size_t i = 0; i < len; ++i) {
    // The sum of the branches can overshoot the 16-bit range on loud input, and a plain cast would
    // then flip the sign.
    int32_t v = Add(in[2 * i], in[2 * i + 1]) >> 15;
    out[i] =
        static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
  }
}

// 10 ms at 48 kHz to 10 ms at 8 kHz: 48 -> 24 -> low-pass -> 16 -> 8.
void Resample48To8(VadInst* s, const int16_t* in, int16_t* out) {
  // One buffer serves all stages: the 240 samples at 24 kHz go to tmp[256] onward and their
  // low-passed form to tmp[16..255], which leaves tmp[8..15] for the history. The 3:2 stage writes
  // from tmp[0], behind the place it reads from.
  int32_t tmp[480 + 256] = {};
  DownBy2ShortToInt(in, 480, tmp + 256, s->s48_24);
  LPBy2IntToInt(tmp + 256, 240, tmp + 16, s->s24_24);
  // The 3:2 stage reads 8 samples of history, carried in s24_16.
  memcpy(tmp + 8, s->s24_16, 8 * sizeof(int32_t));
  // The last 8 of the 240 low-passed samples become the next call's history. This must come after
  // the copy above, which still needs the old contents of s24_16.
  memcpy(s->s24_16, tmp + 248, 8 * sizeof(int32_t));
  Resample48To32(tmp + 8, tmp, 80);
  DownBy2IntToShort(tmp, 160, out, s->s16_8);
}

// 2:1 decimation of the 16 and 32 kHz paths (state: two words).
void Downsample(const int16_t* in, int16_t* out, int32_t* st, size_t len) {
  int32_t s1 = st[0], s2 = st[1];
  for (size_t n = 0; n < len / 2; ++n) {
    // The coefficient is Q13, so shifting by 14 halves the branch output and a + b becomes an
    // average. The feedback shifts by 12 to undo that halving.
    int16_t a = static_cast<int16_t>((s1 >> 1) +
                                     ((kDownAllPassQ13[0] * in[2 * n]) >> 14));
    s1 = in[2 * n] - ((kDownAllPassQ13[0] * a) >> 12);
    int16_t b = static_cast<int16_t>(
        (s2 >> 1) + ((kDownAllPassQ13[1] * in[2 * n + 1]) >> 14));
    s2 = in[2 * n + 1] - ((kDownAllPassQ13[1] * b) >> 12);
    out[n] = static_cast<int16_t>(a + b);
  }
  st[0] = s1;
  st[1] = s2;
}

// --- Filter bank --------------------------------------------------------

void HighPass(const int16_t* in, size_t len, int16_t* st, int16_t* out) {
  for (size_t i = 0; i < len; ++i) {
    // The products are Q14. The leading pole coefficient is 1 in that scale and is implied by the
    // shift by 14 below.
    int32_t t = kHpZero[0] * in[i] + kHpZero[1] * st[0] + kHpZero[2] * st[1];
    st[1] = st[0];
    st[0] = in[i];
    t -= kHpPole[1] * st[2] + kHpPole[2] * st[3];
    st[3] = st[2];
    st[2] = static_cast<int16_t>(t >> 14);
    out[i] = st[2];
  }
}

// First-order all-pass over every other sample of `in`.
void AllPass(const int16_t* in,
             size_t len,
             int16_t c,
             int16_t* st,
             int16_t* out) {
  int32_t s = VadShl(*st, 16);
  for (size_t i = 0; i < len; ++i, in += 2) {
    // A Q15 product shifted by 16 gives the output at half amplitude, so the sum and difference
    // taken in Split return to the input's scale.
    const int16_t y = static_cast<int16_t>(Add(s, c * *in) >> 16);
    out[i] = y;
    s = VadShl(Sub(VadShl(*in, 14), c * y), 1);
  }
  *st = static_cast<int16_t>(s >> 16);
}

// Splits into a high and a low half band at half the rate.
void Split(const int16_t* in,
           size_t len,
           int16_t* upper,
           int16_t* lower,
           int16_t* hp,
           int16_t* lp) {
  const size_t half = len >> 1;
  AllPass(in, half, kAllPassQ15[0], upper, hp);
  AllPass(in + 1, half, kAllPassQ15[1], lower, lp);
  for (size_t i = 0; i < half; ++i) {
    // Saved because the next line overwrites hp[i] while the low band still needs it.
    const int16_t h = hp[i];
    hp[i] = static_cast<int16_t>(h - lp[i]);
    lp[i] = static_cast<int16_t>(lp[i] + h);
  }
}

// Log energy in dB Q4 plus `offset`; also raises *total while it is small.
void LogEnergy(const int16_t* in,
               size_t len,
               int16_t offset,
               int16_t* total,
               int16_t* out) {
  // Right shifts taken out of the energy so far, so that the true energy is about energy *
  // 2^shifts.
  int shifts = 0;
  uint32_t energy = static_cast<uint32_t>(SplEnergy(in, len, &shifts));
  if (energy == 0) {
    *out = offset;
    return;
  }
  // Normalise to 15 bits: log2 = 14 + fraction (Q10).
  const int norm = 17 - SplCountLeadingZeros32(energy);
  shifts += norm;
  energy = norm < 0 ? energy << -norm : energy >> norm;
  const int16_t log2_energy =
      static_cast<int16_t>(kLogEnergyIntPart + ((energy & 0x3FFF) >> 4));
  int16_t v = static_cast<int16_t>(((kLogConst * log2_energy) >> 19) +
                                   ((shifts * kLogConst) >> 9));
  // Rounding can dip below zero: energy 1 gives 674 - 675 = -1.
  if (v < 0)
    v = 0;
  *out = static_cast<int16_t>(v + offset);
  if (*total <= kMinEnergy) {
    // With no left shift remaining the energy is at least 2^14, so adding kMinEnergy + 1 is enough
    // to pass the threshold. Otherwise the small energy itself is added. Stopping once past
    // kMinEnergy keeps the total within 16 bits.
    if (shifts >= 0)
      *total = static_cast<int16_t>(*total + kMinEnergy + 1);
    else
      *total = static_cast<int16_t>(*total + (energy >> -shifts));
  }
}

// Six band log energies of an 8 kHz frame (80, 160 or 240 samples):
// 80-250, 250-500, 500-1000, 1000-2000, 2000-3000, 3000-4000 Hz. Returns a
// rough total-energy indicator (only compared with kMinEnergy).
int16_t Features(VadInst* s, const int16_t* in, size_t len, int16_t* f) {
  int16_t total = 0;
  int16_t hp_120[120], lp_120[120], hp_60[60], lp_60[60];
  const size_t half = len >> 1;
  Split(in, len, &s->upper_state[0], &s->lower_state[0], hp_120, lp_120);
  Split(hp_120, half, &s->upper_state[1], &s->lower_state[1], hp_60, lp_60);
  size_t n = half >> 1;
  LogEnergy(hp_60, n, kOffset[5], &total, &f[5]);
  LogEnergy(lp_60, n, kOffset[4], &total, &f[4]);
  // hp_60 and lp_60 can be reused here because both of their energies have been taken. The buffers
  // swap roles down the tree, so these steps cannot be reordered freely.
  Split(lp_120, half, &s->upper_state[2], &s->lower_state[2], hp_60, lp_60);
  LogEnergy(hp_60, n, kOffset[3], &total, &f[3]);
  Split(lp_60, n, &s->upper_state[3], &s->lower_state[3], hp_120, lp_120);
  // Each split halves the count: an 80-sample frame gives 20 samples in each of the top three
  // bands, 10 in the next and 5 in the lowest two.
  n >>= 1;
  LogEnergy(hp_120, n, kOffset[2], &total, &f[2]);
  Split(lp_120, n, &s->upper_state[4], &s->lower_state[4], hp_60, lp_60);
  n >>= 1;
  LogEnergy(hp_60, n, kOffset[1], &total, &f[1]);
  HighPass(lp_60, n, s->hp_state, hp_120);
  LogEnergy(hp_120, n, kOffset[0], &total, &f[0]);
  return total;
}

// --- Model ----------------------------------------------------------------

// (1 / s) exp(-(x - m)^2 / 2s^2) in Q20 for x in Q4, m and s in Q7; writes
// (x - m) / s^2 in Q11 to *delta.
int32_t Gaussian(int16_t x, int16_t mean, int16_t std, int16_t* delta) {
  // Rounded 1 / std in Q10, as 131072 is 1 in Q17 and std is Q7: a std of 384 gives 341, about one
  // third.
  const int16_t inv_std =
      static_cast<int16_t>(SplDivW32W16(131072 + (std >> 1), std));
  int16_t t = static_cast<int16_t>(inv_std >> 2);
  const int16_t inv_std2 = static_cast<int16_t>((t * t) >> 2);
  t = static_cast<int16_t>(static_cast<int16_t>(x * 8) - mean);
  *delta = static_cast<int16_t>((inv_std2 * t) >> 10);
  // Q11 times Q7 is Q18. Shifting by 9 instead of 8 includes the one half of the exponent and
  // leaves Q10.
  const int32_t e = (*delta * t) >> 9;
  int16_t exp_value = 0;
  if (e < kCompVar) {
    // exp(-e) is formed as a power of two: the low 10 bits of the negated log2 are the fraction,
    // with 2^f taken as 1 + f, and the rest is a right shift. For e = 1024 (1.0) t is -1477, the
    // mantissa 1595 and the shift 2, giving 398, or 0.39 against an exact 0.37. Beyond kCompVar
    // the result stays 0.
    t = static_cast<int16_t>(-static_cast<int16_t>((kLog2Exp * e) >> 12));
    exp_value = static_cast<int16_t>(0x0400 | (t & 0x03FF));
    t = static_cast<int16_t>(t ^ 0xFFFF);
    t = static_cast<int16_t>((t >> 10) + 1);
    exp_value = static_cast<int16_t>(exp_value >> t);
  }
  return inv_std * exp_value;
}

// Smoothed minimum of a band's feature over its 16 smallest recent values
// (each kept at most 100 frames).
int16_t FindMinimum(VadInst* s, int16_t value, int channel) {
  int16_t* age = &s->age[channel * 16];
  int16_t* smallest = &s->smallest[channel * 16];
  for (int i = 0; i < 16; ++i) {
    if (age[i] != 100) {
      ++age[i];
    } else {
      // An expired entry is closed up so that the order holds. The empty slot gets age 101,
      // already past the test for 100, so it does not expire again on the next frame.
      for (int j = i; j < 15; ++j) {
        smallest[j] = smallest[j + 1];
        age[j] = age[j + 1];
      }
      age[15] = 101;
      smallest[15] = 10000;
    }
  }
  int position = -1;
  for (int i = 0; i < 16; ++i) {
    // An equal value goes behind those already held. A value not below any of the 16 is dropped.
    if (value < smallest[i]) {
      position = i;
      break;
    }
  }
  if (position > -1) {
    for (int i = 15; i > position; --i) {
      smallest[i] = smallest[i - 1];
      age[i] = age[i - 1];
    }
    smallest[position] = value;
    age[position] = 1;
  }
  // From the fourth counted frame on the third smallest value is used, so one or two stray low
  // frames cannot set the minimum alone.
  int16_t median = 1600;
  if (s->frame_counter > 2)
    median = smallest[2];
  else if (s->frame_counter > 0)
    median = smallest[0];
  int16_t alpha = 0;
  // With a mean of 1600 and a median of 1000 the result drops to 1120 in one frame; from 1000
  // toward 1600 it climbs only to 1006. On the first counted frame alpha is 0 and the median is
  // taken whole.
  if (s->frame_counter > 0)
    alpha = median < s->mean_value[channel] ? kSmoothingDown : kSmoothingUp;
  int32_t t = (alpha + 1) * s->mean_value[channel];
  t += (32767 - alpha) * median;
  t += 16384;
  s->mean_value[channel] = static_cast<int16_t>(t >> 15);
  return s->mean_value[channel];
}

// Adds `offset` to both Gaussians' means of a band and returns their
// weighted sum.
int32_t WeightedAverage(int16_t* means,
                        int16_t offset,
                        const int16_t* weights) {
  // Both pointers must already point at the band's first entry. Q7 means times Q7 weights give a
  // Q14 sum, and an offset of 0 makes this a plain read.
  int32_t sum = 0;
  for (int k = 0; k < kGaussians; ++k) {
    means[k * kChannels] = static_cast<int16_t>(means[k * kChannels] + offset);
    sum += means[k * kChannels] * weights[k * kChannels];
  }
  return sum;
}

// Returns 0 for no speech, 1 for speech and 3 or more during hang-over. The length is counted at 8
// kHz and only picks the column of the mode table.
int GmmDecision(VadInst* s,
                const int16_t* f,
                int16_t total_power,
                size_t frame_length) {
  const int row = frame_length == 80 ? 0 : (frame_length == 160 ? 1 : 2);
  const int16_t over_hang_1 = s->mode->over_hang_1[row];
  const int16_t over_hang_2 = s->mode->over_hang_2[row];
  const int16_t local_test = s->mode->local[row];
  const int16_t global_test = s->mode->global[row];
  int vadflag = 0;

  // A near-silent frame skips scoring and adaptation altogether, so silence does not pull the
  // models or the tracked minimum down; only the hang-over below still runs.
  if (total_power > kMinEnergy) {
    int16_t delta_n[kTable], delta_s[kTable];
    int16_t ngprvec[kTable] = {}, sgprvec[kTable] = {};
    int32_t sum_llr = 0;
    for (int ch = 0; ch < kChannels; ++ch) {
      int32_t h0 = 0, h1 = 0;
      int32_t noise_p[kGaussians], speech_p[kGaussians];
      for (int k = 0; k < kGaussians; ++k) {
        const int g = ch + k * kChannels;
        noise_p[k] = kNoiseWeights[g] * Gaussian(f[ch], s->noise_means[g],
                                                 s->noise_stds[g], &delta_n[g]);
        h0 = Add(h0, noise_p[k]);
        speech_p[k] =
            kSpeechWeights[g] *
            Gaussian(f[ch], s->speech_means[g], s->speech_stds[g], &delta_s[g]);
        h1 = Add(h1, speech_p[k]);
      }
      // log2 of the likelihood ratio, to the nearest power of two.
      const int shifts_h0 = h0 == 0 ? 31 : SplNormW32(h0);
      const int shifts_h1 = h1 == 0 ? 31 : SplNormW32(h1);
      const int16_t llr = static_cast<int16_t>(shifts_h0 - shifts_h1);
      // The weights sum to 66, so a ratio of just 2 in every band already meets mode 0's global
      // threshold of 57, though no band alone passes the local test.
      sum_llr += llr * kSpectrumWeight[ch];
      if (llr * 4 > local_test)
        vadflag = 1;
      const int16_t h0_q15 = static_cast<int16_t>(h0 >> 12);
      if (h0_q15 > 0) {
        // Gaussian 0's share of the band's likelihood, in Q14. Clearing the low 12 bits matches
        // the shift in h0_q15, which keeps the quotient at or below 16384 and the other share from
        // going negative.
        const int32_t t =
            VadShl(static_cast<int32_t>(noise_p[0] & 0xFFFFF000), 2);
        ngprvec[ch] = static_cast<int16_t>(SplDivW32W16(t, h0_q15));
        ngprvec[ch + kChannels] = static_cast<int16_t>(16384 - ngprvec[ch]);
      } else {
        ngprvec[ch] = 16384;
      }
      const int16_t h1_q15 = static_cast<int16_t>(h1 >> 12);
      // Too small a speech likelihood leaves both shares at 0, so the updates below change the
      // speech Gaussians only through their limits.
      if (h1_q15 > 0) {
        const int32_t t =
            VadShl(static_cast<int32_t>(speech_p[0] & 0xFFFFF000), 2);
        sgprvec[ch] = static_cast<int16_t>(SplDivW32W16(t, h1_q15));
        sgprvec[ch + kChannels] = static_cast<int16_t>(16384 - sgprvec[ch]);
      }
    }
    vadflag |= (sum_llr >= global_test);

    // Carried from band to band: band 0 is limited by this value, each later band by the ceiling
    // of the band before it, plus 640.
    int16_t maxspe = 12800;
    for (int ch = 0; ch < kChannels; ++ch) {
      const int16_t feature_min = FindMinimum(s, f[ch], ch);
      int32_t noise_global =
          WeightedAverage(&s->noise_means[ch], 0, &kNoiseWeights[ch]);
      const int16_t noise_global_q8 = static_cast<int16_t>(noise_global >> 6);
      for (int k = 0; k < kGaussians; ++k) {
        const int g = ch + k * kChannels;
        // The old means are kept because the deviation steps below must use the same mean from
        // which Gaussian computed delta.
        const int16_t nmk = s->noise_means[g];
        const int16_t smk = s->speech_means[g];
        int16_t nsk = s->noise_stds[g];
        int16_t ssk = s->speech_stds[g];
        int16_t nmk2 = nmk;
        if (!vadflag) {
          const int16_t delt =
              static_cast<int16_t>((ngprvec[g] * delta_n[g]) >> 11);
          nmk2 = static_cast<int16_t>(
              nmk + static_cast<int16_t>((delt * kNoiseUpdateConst) >> 22));
        }
        // Long-term pull of the noise mean toward the band's minimum.
        const int16_t ndelt =
            static_cast<int16_t>(VadShl(feature_min, 4) - noise_global_q8);
        int16_t nmk3 = static_cast<int16_t>(
            nmk2 + static_cast<int16_t>((ndelt * kBackEta) >> 9));
        // In Q7 the lower limits are 5 and 6; the upper ones are 72 and 73 in band 0 and fall by 1
        // per band.
        const int16_t low = static_cast<int16_t>((k + 5) << 7);
        if (nmk3 < low)
          nmk3 = low;
        const int16_t high = static_cast<int16_t>((72 + k - ch) << 7);
        if (nmk3 > high)
          nmk3 = high;
        s->noise_means[g] = nmk3;

        if (vadflag) {
          int16_t delt = static_cast<int16_t>((sgprvec[g] * delta_s[g]) >> 11);
          int16_t t16 = static_cast<int16_t>((delt * kSpeechUpdateConst) >> 21);
          int16_t smk2 = static_cast<int16_t>(smk + ((t16 + 1) >> 1));
          const int16_t maxmu = static_cast<int16_t>(maxspe + 640);
          if (smk2 < kMinimumMean[k])
            smk2 = kMinimumMean[k];
          if (smk2 > maxmu)
            smk2 = maxmu;
          s->speech_means[g] = smk2;
          t16 = static_cast<int16_t>((smk + 4) >> 3);
          t16 = static_cast<int16_t>(f[ch] - t16);
          int32_t t1 = (delta_s[g] * t16) >> 3;
          // 4096 is 1 in Q12, so t2 is (x - m)^2 / s^2 - 1: a feature more than one deviation from
          // the mean widens the Gaussian, a nearer one narrows it. The noise branch follows the
          // same rule.
          const int32_t t2 = t1 - 4096;
          t16 = static_cast<int16_t>(sgprvec[g] >> 2);
          t1 = Mul(t16, t2);
          const int32_t t3 = t1 >> 4;
          if (t3 > 0) {
            t16 = static_cast<int16_t>(SplDivW32W16(t3, ssk * 10));
          } else {
            t16 = static_cast<int16_t>(SplDivW32W16(-t3, ssk * 10));
            t16 = static_cast<int16_t>(-t16);
          }
          t16 = static_cast<int16_t>(t16 + 128);
          ssk = static_cast<int16_t>(ssk + (t16 >> 8));
          if (ssk < kMinStd)
            ssk = kMinStd;
          s->speech_stds[g] = ssk;
        } else {
          int16_t t16 = static_cast<int16_t>(f[ch] - (nmk >> 3));
          int32_t t1 = (delta_n[g] * t16) >> 3;
          t1 -= 4096;
          t16 = static_cast<int16_t>((ngprvec[g] + 2) >> 2);
          const int32_t t2 = Mul(t16, t1);
          t1 = t2 >> 14;
          if (t1 > 0) {
            t16 = static_cast<int16_t>(SplDivW32W16(t1, nsk));
          } else {
            t16 = static_cast<int16_t>(SplDivW32W16(-t1, nsk));
            t16 = static_cast<int16_t>(-t16);
          }
          t16 = static_cast<int16_t>(t16 + 32);
          nsk = static_cast<int16_t>(nsk + (t16 >> 6));
          if (nsk < kMinStd)
            nsk = kMinStd;
          s->noise_stds[g] = nsk;
        }
      }

      // Keep the two models apart.
      noise_global =
          WeightedAverage(&s->noise_means[ch], 0, &kNoiseWeights[ch]);
      int32_t speech_global =
          WeightedAverage(&s->speech_means[ch], 0, &kSpeechWeights[ch]);
      const int16_t diff =
          static_cast<int16_t>(static_cast<int16_t>(speech_global >> 9) -
                               static_cast<int16_t>(noise_global >> 9));
      // The gap is in Q5, so 544 means 17. For a diff of 500 t is 44, speech rises by 143 and
      // noise falls by 33 in Q7; together that is 176, exactly 44 in Q5, so the minimum gap is
      // restored, mostly by moving speech.
      if (diff < kMinimumDifference[ch]) {
        const int16_t t = static_cast<int16_t>(kMinimumDifference[ch] - diff);
        const int16_t up = static_cast<int16_t>((13 * t) >> 2);
        const int16_t down = static_cast<int16_t>((3 * t) >> 2);
        speech_global =
            WeightedAverage(&s->speech_means[ch], up, &kSpeechWeights[ch]);
        noise_global =
            WeightedAverage(&s->noise_means[ch], static_cast<int16_t>(-down),
                            &kNoiseWeights[ch]);
      }
      // And within their ceilings.
      maxspe = kMaximumSpeech[ch];
      int16_t t = static_cast<int16_t>(speech_global >> 7);
      if (t > maxspe) {
        // Taking the excess from both means lowers their average to the ceiling and keeps their
        // distance.
        t = static_cast<int16_t>(t - maxspe);
        for (int k = 0; k < kGaussians; ++k) {
          int16_t& m = s->speech_means[ch + k * kChannels];
          m = static_cast<int16_t>(m - t);
        }
      }
      t = static_cast<int16_t>(noise_global >> 7);
      if (t > kMaximumNoise[ch]) {
        t = static_cast<int16_t>(t - kMaximumNoise[ch]);
        for (int k = 0; k < kGaussians; ++k) {
          int16_t& m = s->noise_means[ch + k * kChannels];
          m = static_cast<int16_t>(m - t);
        }
      }
    }
    // Counts only frames loud enough to be scored, which is what the start-up cases in FindMinimum
    // depend on.
    ++s->frame_counter;
  }

  // Hang-over: speech lasts a few frames past the last speech frame, longer
  // after a long run of speech.
  if (!vadflag) {
    if (s->over_hang > 0) {
      // After a speech run in mode 0 with 10 ms frames, over_hang 8 yields 10, 9 and so on down to
      // 3 over eight frames, then 0.
      vadflag = 2 + s->over_hang;
      --s->over_hang;
    }
    s->num_of_speech = 0;
  } else {
    ++s->num_of_speech;
    // The seventh speech frame in a row switches to the longer hang-over. The cap keeps the
    // counter from overflowing, and a single non-speech frame restarts the run even while
    // hang-over still reports speech.
    if (s->num_of_speech > kMaxSpeechFrames) {
      s->num_of_speech = kMaxSpeechFrames;
      s->over_hang = over_hang_2;
    } else {
      s->over_hang = over_hang_1;
    }
  }
  return vadflag;
}

int Process8k(VadInst* s, const int16_t* in, size_t len, int16_t* level) {
  int16_t f[kChannels];
  const int16_t total = Features(s, in, len, f);
  // An optional output: the log energy of the loudest band in dB Q4 with its offset removed, at
  // least 0.
  if (level) {
    int16_t m = 0;
    for (int ch = 0; ch < kChannels; ++ch) {
      const int16_t e = static_cast<int16_t>(f[ch] - kOffset[ch]);
      m = e > m ? e : m;
    }
    *level = m;
  }
  s->vad = GmmDecision(s, f, total, len);
  return s->vad;
}

}  // namespace

VadInst* VadCreate() {
  SplInit();
  // Zeroed memory leaves init_flag unequal to kInitCheck, so the other calls refuse the instance
  // until VadInit has run. A failed allocation is returned as null.
  VadInst* vad = static_cast<VadInst*>(calloc(1, sizeof(VadInst)));
  return vad;
}

void VadFree(VadInst* vad) {
  free(vad);
}

int VadInit(VadInst* s) {
  if (s == nullptr)
    return -1;
  s->vad = 1;
  s->frame_counter = 0;
  s->over_hang = 0;
  s->num_of_speech = 0;
  memset(s->downsampling_states, 0, sizeof(s->downsampling_states));
  memset(s->s48_24, 0, sizeof(s->s48_24));
  memset(s->s24_24, 0, sizeof(s->s24_24));
  memset(s->s24_16, 0, sizeof(s->s24_16));
  memset(s->s16_8, 0, sizeof(s->s16_8));
  memcpy(s->noise_means, kNoiseMeans, sizeof(kNoiseMeans));
  memcpy(s->speech_means, kSpeechMeans, sizeof(kSpeechMeans));
  memcpy(s->noise_stds, kNoiseStds, sizeof(kNoiseStds));
  memcpy(s->speech_stds, kSpeechStds, sizeof(kSpeechStds));
  for (int i = 0; i < 16 * kChannels; ++i) {
    s->smallest[i] = 10000;
    s->age[i] = 0;
  }
  memset(s->upper_state, 0, sizeof(s->upper_state));
  memset(s->lower_state, 0, sizeof(s->lower_state));
  memset(s->hp_state, 0, sizeof(s->hp_state));
  for (int i = 0; i < kChannels; ++i)
    s->mean_value[i] = 1600;
  s->mode = &kModes[0];
  s->init_flag = kInitCheck;
  return 0;
}

int VadSetMode(VadInst* s, int mode) {
  if (s == nullptr || s->init_flag != kInitCheck || mode < 0 || mode > 3)
    return -1;
  s->mode = &kModes[mode];
  return 0;
}

// Returns 0 for a valid pair and -1 otherwise, so the result must not be read as a boolean. At
// 48000 the valid lengths are 480, 960 and 1440.
int VadValidRateAndFrameLength(int rate, size_t length) {
  if (rate != 8000 && rate != 16000 && rate != 32000 && rate != 48000)
    return -1;
  const size_t per_ms = static_cast<size_t>(rate / 1000);
  for (size_t ms : {10u, 20u, 30u}) {
    if (length == ms * per_ms)
      return 0;
  }
  return -1;
}

int VadProcess(VadInst* s,
               int rate,
               const int16_t* samples,
               size_t length,
               int16_t* level) {
  // The length check also protects the fixed buffers below, which are sized for 30 ms.
  if (s == nullptr || samples == nullptr || s->init_flag != kInitCheck ||
      VadValidRateAndFrameLength(rate, length) != 0)
    return -1;
  int vad;
  if (rate == 48000) {
    int16_t nb[240];
    // Each 10 ms of the frame in turn (48 kHz -> 8 kHz).
    for (size_t i = 0; i < length / 480; ++i)
      Resample48To8(s, samples + i * 480, nb + i * 80);
    vad = Process8k(s, nb, length / 6, level);
  } else if (rate == 32000) {
    int16_t wb[480], nb[240];
    // The first halving uses the upper pair of state words, so its memory stays apart from that of
    // the second.
    Downsample(samples, wb, &s->downsampling_states[2], length);
    Downsample(wb, nb, s->downsampling_states, length / 2);
    vad = Process8k(s, nb, length / 4, level);
  } else if (rate == 16000) {
    int16_t nb[240];
    Downsample(samples, nb, s->downsampling_states, length);
    vad = Process8k(s, nb, length / 2, level);
  } else {
    vad = Process8k(s, samples, length, level);
  }
  // Folds the hang-over values of 3 and more into 1, so callers see only 0, 1 or the -1 of a
  // rejected call.
  return vad > 0 ? 1 : vad;
}
