/*
 * Does the per-block arithmetic of a frequency-domain echo canceller: a 256-point real FFT and
 * kernels for a partitioned adaptive filter, coherence spectra, suppression gains and windowing.
 * Each kernel has a plain and an SSE2 form with one signature, gathered in AecKernels tables from
 * which Table() picks once per process. AecFft_Init must run before a transform, because it builds
 * the tables the transforms read, and its SSE2 choice is independent of the kernel table. Spectra
 * leave the FFT packed, with bin 0 in element 0 and bin 128 in element 1, so kernels reading
 * packed data treat those two elements apart.
 */
#include "apm/audio_processing/aec/aec_core_kernels.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <climits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "apm/audio_processing/common/cpu_features.h"
#include "apm/audio_processing/common/real_fft.h"
#include "apm/audio_processing/common/split_radix_fft.h"

using webrtc::AecCoherenceState;
using webrtc::AecCoreKernels;
using webrtc::AecCoreKernelsUseSse2;
using webrtc::AecFft;
using webrtc::AecKernels;
using webrtc::AecPlainKernels;
using webrtc::AecSse2Kernels;
using webrtc::CpuHasFeature;
using webrtc::kAecBins;
using webrtc::kAecBlockLen;
using webrtc::kAecFftLen;
using webrtc::kAecOverdriveCurve;
using webrtc::kAecSqrtHanning;
using webrtc::kAecStoreLen;
using webrtc::kAecWeightCurve;
using webrtc::kCpuSse2;
using webrtc::Radix2Stage;
using webrtc::Radix4GroupTwiddles;
using webrtc::Radix4Scalar;
using webrtc::Radix4Stage;
using webrtc::Radix4Stages;
using webrtc::Radix4Twiddles;
using webrtc::RealForwardStep;

namespace webrtc {

// Weight curve, rounded to four decimals.
const float kAecWeightCurve[kAecBins] = {
    0.0000f, 0.1000f, 0.1266f, 0.1376f, 0.1461f, 0.1532f, 0.1595f, 0.1652f,
    0.1704f, 0.1753f, 0.1799f, 0.1842f, 0.1883f, 0.1922f, 0.1960f, 0.1996f,
    0.2031f, 0.2065f, 0.2098f, 0.2129f, 0.2160f, 0.2191f, 0.2220f, 0.2249f,
    0.2277f, 0.2304f, 0.2331f, 0.2357f, 0.2383f, 0.2409f, 0.2434f, 0.2458f,
    0.2482f, 0.2506f, 0.2529f, 0.2552f, 0.2575f, 0.2597f, 0.2619f, 0.2641f,
    0.2662f, 0.2684f, 0.2705f, 0.2725f, 0.2746f, 0.2766f, 0.2786f, 0.2806f,
    0.2825f, 0.2844f, 0.2863f, 0.2882f, 0.2901f, 0.2920f, 0.2938f, 0.2956f,
    0.2974f, 0.2992f, 0.3010f, 0.3027f, 0.3045f, 0.3062f, 0.3079f, 0.3096f,
    0.3113f, 0.3130f, 0.3146f, 0.3163f, 0.3179f, 0.3195f, 0.3211f, 0.3227f,
    0.3243f, 0.3259f, 0.3274f, 0.3290f, 0.3305f, 0.3321f, 0.3336f, 0.3351f,
    0.3366f, 0.3381f, 0.3396f, 0.3411f, 0.3425f, 0.3440f, 0.3454f, 0.3469f,
    0.3483f, 0.3497f, 0.3511f, 0.3525f, 0.3539f, 0.3553f, 0.3567f, 0.3581f,
    0.3595f, 0.3608f, 0.3622f, 0.3635f, 0.3649f, 0.3662f, 0.3675f, 0.3689f,
    0.3702f, 0.3715f, 0.3728f, 0.3741f, 0.3754f, 0.3767f, 0.3779f, 0.3792f,
    0.3805f, 0.3817f, 0.3830f, 0.3842f, 0.3855f, 0.3867f, 0.3879f, 0.3892f,
    0.3904f, 0.3916f, 0.3928f, 0.3940f, 0.3952f, 0.3964f, 0.3976f, 0.3988f,
    0.4000f,
};

// Overdrive exponent curve, rounded to four decimals.
const float kAecOverdriveCurve[kAecBins] = {
    1.0000f, 1.0884f, 1.1250f, 1.1531f, 1.1768f, 1.1976f, 1.2165f, 1.2339f,
    1.2500f, 1.2652f, 1.2795f, 1.2932f, 1.3062f, 1.3187f, 1.3307f, 1.3423f,
    1.3536f, 1.3644f, 1.3750f, 1.3853f, 1.3953f, 1.4050f, 1.4146f, 1.4239f,
    1.4330f, 1.4419f, 1.4507f, 1.4593f, 1.4677f, 1.4760f, 1.4841f, 1.4921f,
    1.5000f, 1.5078f, 1.5154f, 1.5229f, 1.5303f, 1.5376f, 1.5449f, 1.5520f,
    1.5590f, 1.5660f, 1.5728f, 1.5796f, 1.5863f, 1.5929f, 1.5995f, 1.6060f,
    1.6124f, 1.6187f, 1.6250f, 1.6312f, 1.6374f, 1.6435f, 1.6495f, 1.6555f,
    1.6614f, 1.6673f, 1.6731f, 1.6789f, 1.6847f, 1.6903f, 1.6960f, 1.7016f,
    1.7071f, 1.7126f, 1.7181f, 1.7235f, 1.7289f, 1.7342f, 1.7395f, 1.7448f,
    1.7500f, 1.7552f, 1.7603f, 1.7655f, 1.7706f, 1.7756f, 1.7806f, 1.7856f,
    1.7906f, 1.7955f, 1.8004f, 1.8053f, 1.8101f, 1.8149f, 1.8197f, 1.8244f,
    1.8292f, 1.8339f, 1.8385f, 1.8432f, 1.8478f, 1.8524f, 1.8570f, 1.8615f,
    1.8660f, 1.8705f, 1.8750f, 1.8795f, 1.8839f, 1.8883f, 1.8927f, 1.8970f,
    1.9014f, 1.9057f, 1.9100f, 1.9143f, 1.9186f, 1.9228f, 1.9270f, 1.9312f,
    1.9354f, 1.9396f, 1.9437f, 1.9479f, 1.9520f, 1.9561f, 1.9601f, 1.9642f,
    1.9682f, 1.9723f, 1.9763f, 1.9803f, 1.9843f, 1.9882f, 1.9922f, 1.9961f,
    2.0000f,
};

// Square-root Hann window at full float precision: the squares of the
// rising and falling halves sum to 1, which overlap-add synthesis needs.
const float kAecSqrtHanning[kAecBins] = {
    0.000000000f, 0.012271538f, 0.024541229f, 0.036807223f, 0.049067674f,
    0.061320736f, 0.073564564f, 0.085797312f, 0.098017140f, 0.110222207f,
    0.122410675f, 0.134580709f, 0.146730474f, 0.158858143f, 0.170961889f,
    0.183039888f, 0.195090322f, 0.207111376f, 0.219101240f, 0.231058108f,
    0.242980180f, 0.254865660f, 0.266712757f, 0.278519689f, 0.290284677f,
    0.302005949f, 0.313681740f, 0.325310292f, 0.336889853f, 0.348418680f,
    0.359895037f, 0.371317194f, 0.382683432f, 0.393992040f, 0.405241314f,
    0.416429560f, 0.427555093f, 0.438616239f, 0.449611330f, 0.460538711f,
    0.471396737f, 0.482183772f, 0.492898192f, 0.503538384f, 0.514102744f,
    0.524589683f, 0.534997620f, 0.545324988f, 0.555570233f, 0.565731811f,
    0.575808191f, 0.585797857f, 0.595699304f, 0.605511041f, 0.615231591f,
    0.624859488f, 0.634393284f, 0.643831543f, 0.653172843f, 0.662415778f,
    0.671558955f, 0.680600998f, 0.689540545f, 0.698376249f, 0.707106781f,
    0.715730825f, 0.724247083f, 0.732654272f, 0.740951125f, 0.749136395f,
    0.757208847f, 0.765167266f, 0.773010453f, 0.780737229f, 0.788346428f,
    0.795836905f, 0.803207531f, 0.810457198f, 0.817584813f, 0.824589303f,
    0.831469612f, 0.838224706f, 0.844853565f, 0.851355193f, 0.857728610f,
    0.863972856f, 0.870086991f, 0.876070094f, 0.881921264f, 0.887639620f,
    0.893224301f, 0.898674466f, 0.903989293f, 0.909167983f, 0.914209756f,
    0.919113852f, 0.923879533f, 0.928506080f, 0.932992799f, 0.937339012f,
    0.941544065f, 0.945607325f, 0.949528181f, 0.953306040f, 0.956940336f,
    0.960430519f, 0.963776066f, 0.966976471f, 0.970031253f, 0.972939952f,
    0.975702130f, 0.978317371f, 0.980785280f, 0.983105487f, 0.985277642f,
    0.987301418f, 0.989176510f, 0.990902635f, 0.992479535f, 0.993906970f,
    0.995184727f, 0.996312612f, 0.997290457f, 0.998118113f, 0.998795456f,
    0.999322385f, 0.999698819f, 0.999924702f, 1.000000000f,
};

}  // namespace webrtc

namespace {

// The 256-point transform: the radix-4 split of a 128-point complex
// transform followed by the real-spectrum step (Ooura's real DFT), in the
// operation order of the toolkit's ooura_rdft so both directions agree with
// it and with the reference library bit for bit. Twiddles w[0..63] and
// cosines c[0..63] come from the toolkit's tables.
constexpr int kNw = kAecFftLen >> 2;  // twiddle count
constexpr int kNc = kAecFftLen >> 2;  // cosine count

constexpr int kLastSpan = 128;  // span of the final radix-2 stage

// The last stage of the inverse also conjugates.
void LastStageInverse(float* a) {
  // Each step joins one complex value of the lower half with its partner 128 floats higher, as a
  // sum and a difference, both with the imaginary part negated.
  for (int j = 0; j < kLastSpan; j += 2) {
    const int j1 = j + kLastSpan;
    // The difference is held in locals because the next two statements overwrite a[j] and a[j +
    // 1], which it still needs.
    const float x0r = a[j] - a[j1];
    const float x0i = -a[j + 1] + a[j1 + 1];
    a[j] += a[j1];
    a[j + 1] = -a[j + 1] - a[j1 + 1];
    a[j1] = x0r;
    a[j1 + 1] = x0i;
  }
}

// Conjugates the spectrum while undoing RealForwardStep.
void RealInverseStep(float* a, const float* c) {
  // With n = 256 and 64 cosines, m is 128 and ks is 1, so kk walks c[1] to c[63] while j takes 2,
  // 4, up to 126. Each j is paired with its mirror k = 256 - j: 2 goes with 254, and 126 with 130.
  constexpr int n = kAecFftLen, m = n >> 1, ks = 2 * kNc / m;
  a[1] = -a[1];
  for (int j = 2, kk = ks; j < m; j += 2, kk += ks) {
    const int k = n - j;
    const float wkr = 0.5f - c[kNc - kk];
    const float wki = c[kk];
    const float xr = a[j] - a[k];
    // Both members of the pair feed both results, so the four inputs are combined into xr, xi, yr
    // and yi before anything is written back. Writing the imaginary parts as yi minus the old
    // value does the conjugation in the same step.
    const float xi = a[j + 1] + a[k + 1];
    const float yr = wkr * xr + wki * xi;
    const float yi = wkr * xi - wki * xr;
    a[j] -= yr;
    a[j + 1] = yi - a[j + 1];
    a[k] += yr;
    a[k + 1] = yi - a[k + 1];
  }
  // Complex value 64, in elements 128 and 129, is its own mirror. The loop stops before it, and
  // only the conjugation is left to do, as for a[1] above.
  a[m + 1] = -a[m + 1];
}

#if defined(__SSE2__)

// Vectorised forms of the middle and last stages: two complex values (the
// same twiddles) per register. Every lane does the plain form's operations
// in the same order (a - b as a + (-b), which is exact), so the results
// match the plain stages.
inline __m128 SwapPairs(__m128 v) {
  // Lane order becomes 1, 0, 3, 2, so each complex value stays in its own half of the register
  // with its parts exchanged.
  return _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 3, 0, 1));
}
// (re, im) -> (-im, re): multiplication by i.
inline __m128 TimesI(__m128 v) {
  // Flipping the sign bit of lanes 0 and 2 negates exactly, without rounding. _mm_set_epi32 lists
  // lanes from high to low, so the last argument is lane 0.
  const __m128 neg_re =
      _mm_castsi128_ps(_mm_set_epi32(0, INT32_MIN, 0, INT32_MIN));
  return _mm_xor_ps(SwapPairs(v), neg_re);
}
// Complex product of the pairs in v with the constant (wr, wi).
inline __m128 TimesConst(__m128 v, float wr, float wi) {
  // Uses wr * v + wi * (i * v), which gives (wr * re - wi * im, wr * im + wi * re) in each half.
  return _mm_add_ps(_mm_mul_ps(_mm_set1_ps(wr), v),
                    _mm_mul_ps(_mm_set1_ps(wi), TimesI(v)));
}

// Result of the first half of a radix-4 butterfly: x0 and x1 are the sum and difference of legs 0
// and 1, x2 and x3 those of legs 2 and 3. Each register holds two neighbouring complex values.
struct Quad {
  __m128 x0, x1, x2, x3;
};
// The spacing l between legs is counted in floats, not complex values. All four legs are read here
// before the callers store anything, so the butterflies can work in place.
inline Quad Load4(const float* a, int j, int l) {
  const __m128 p = _mm_loadu_ps(a + j), q = _mm_loadu_ps(a + j + l);
  const __m128 r = _mm_loadu_ps(a + j + 2 * l), s = _mm_loadu_ps(a + j + 3 * l);
  return {_mm_add_ps(p, q), _mm_sub_ps(p, q), _mm_add_ps(r, s),
          _mm_sub_ps(r, s)};
}

// The vectorised butterflies: two butterflies (the same twiddles) per call.
struct Radix4Sse2 {
  // Floats covered by one call in each of the four legs, which is two complex values.
  static constexpr int kStep = 4;
  static void Butterfly(float* a, int j, int l);
  static void Eighth(float* a, int j, int l, float w1r);
  static void Twiddled(float* a,
                       int j,
                       int l,
                       const Radix4Twiddles& t,
                       bool rotate);
};

// Butterfly without twiddles: legs 0 and 2 receive x0 + x2 and x0 - x2, legs 1 and 3 receive x1 +
// i * x3 and x1 - i * x3.
void Radix4Sse2::Butterfly(float* a, int j, int l) {
  const Quad x = Load4(a, j, l);
  const __m128 r3 = TimesI(x.x3);
  _mm_storeu_ps(a + j, _mm_add_ps(x.x0, x.x2));
  _mm_storeu_ps(a + j + 2 * l, _mm_sub_ps(x.x0, x.x2));
  _mm_storeu_ps(a + j + l, _mm_add_ps(x.x1, r3));
  _mm_storeu_ps(a + j + 3 * l, _mm_sub_ps(x.x1, r3));
}

// Butterfly whose twiddles need only the one factor w1r: leg 2 is multiplied by i, leg 1 by w1r *
// (1 + i) and leg 3 by w1r * (-1 + i). Forming the sum and difference first and scaling once
// replaces a full complex product. For leg 1, p = (3, 1) becomes w1r * (2, 4).
void Radix4Sse2::Eighth(float* a, int j, int l, float w1r) {
  const Quad x = Load4(a, j, l);
  const __m128 w = _mm_set1_ps(w1r);
  const __m128 neg_re =
      _mm_castsi128_ps(_mm_set_epi32(0, INT32_MIN, 0, INT32_MIN));
  _mm_storeu_ps(a + j, _mm_add_ps(x.x0, x.x2));
  _mm_storeu_ps(a + j + 2 * l, TimesI(_mm_sub_ps(x.x0, x.x2)));
  // (r, i) -> w (r - i, r + i)
  const __m128 p = _mm_add_ps(x.x1, TimesI(x.x3));
  // Real and imaginary parts are each spread over both lanes of their half, so that one addition
  // with a sign flip in the real lanes yields r - i and r + i together.
  const __m128 p_re = _mm_shuffle_ps(p, p, _MM_SHUFFLE(2, 2, 0, 0));
  const __m128 p_im = _mm_shuffle_ps(p, p, _MM_SHUFFLE(3, 3, 1, 1));
  _mm_storeu_ps(a + j + l,
                _mm_mul_ps(w, _mm_add_ps(p_re, _mm_xor_ps(p_im, neg_re))));
  // (r, i) = (x1r + x3i, x3r - x1i) -> w (i - r, i + r)
  const __m128 x1_conj = _mm_xor_ps(
      x.x1, _mm_castsi128_ps(_mm_set_epi32(INT32_MIN, 0, INT32_MIN, 0)));
  // q is the conjugate of x1 - i * x3. Its two parts are then combined so that the result is (x1 -
  // i * x3) * w1r * (-1 + i), the value leg 3 needs.
  const __m128 q = _mm_add_ps(SwapPairs(x.x3), x1_conj);
  const __m128 q_re = _mm_shuffle_ps(q, q, _MM_SHUFFLE(2, 2, 0, 0));
  const __m128 q_im = _mm_shuffle_ps(q, q, _MM_SHUFFLE(3, 3, 1, 1));
  _mm_storeu_ps(a + j + 3 * l,
                _mm_mul_ps(w, _mm_add_ps(q_im, _mm_xor_ps(q_re, neg_re))));
}

// General butterfly with three twiddles: leg 1 takes k1, leg 2 takes k2 and leg 3 takes k3, while
// leg 0 is never multiplied. With rotate set, leg 2 uses (-k2i, k2r), which is i times (k2r, k2i),
// so that the extra quarter turn costs no additional operation.
void Radix4Sse2::Twiddled(float* a,
                          int j,
                          int l,
                          const Radix4Twiddles& t,
                          bool rotate) {
  const Quad x = Load4(a, j, l);
  _mm_storeu_ps(a + j, _mm_add_ps(x.x0, x.x2));
  const __m128 v = _mm_sub_ps(x.x0, x.x2);
  _mm_storeu_ps(a + j + 2 * l, rotate ? TimesConst(v, -t.k2i, t.k2r)
                                      : TimesConst(v, t.k2r, t.k2i));
  const __m128 r3 = TimesI(x.x3);
  _mm_storeu_ps(a + j + l, TimesConst(_mm_add_ps(x.x1, r3), t.k1r, t.k1i));
  _mm_storeu_ps(a + j + 3 * l, TimesConst(_mm_sub_ps(x.x1, r3), t.k3r, t.k3i));
}

// Reads the values from `in`, writes the results to `a`.
void LastStageSse2(const float* in, float* a, bool inverse) {
  // The inverse also conjugates: -(a + b) and -(a - b) = b - a are exact.
  const __m128 flip =
      inverse ? _mm_castsi128_ps(_mm_set_epi32(INT32_MIN, 0, INT32_MIN, 0))
              : _mm_setzero_ps();
  // The loads from `in` are aligned ones, so `in` must sit on a 16-byte boundary. The output goes
  // through unaligned stores, which lets callers pass any float array as `a`.
  for (int j = 0; j < kLastSpan; j += 4) {
    const __m128 p = _mm_load_ps(in + j);
    const __m128 q = _mm_load_ps(in + j + kLastSpan);
    _mm_storeu_ps(a + j, _mm_xor_ps(_mm_add_ps(p, q), flip));
    _mm_storeu_ps(a + j + kLastSpan, _mm_xor_ps(_mm_sub_ps(p, q), flip));
  }
}

#endif  // defined(__SSE2__)

// Position of each of the 128 complex values in bit-reversed order, and
// the swaps that put them there; both built at compile time.
struct AecBitReverseTable {
  // Seven bits are reversed: position 1 maps to 64 and position 3 to 96. The largest entry is 127,
  // so a byte is enough.
  uint8_t rev[kAecFftLen / 2] = {};
  // Swap lists for the in-place reversal. Of the 128 positions, 16 read the same in both
  // directions, and the remaining 112 form 56 pairs, which fit in the 64 entries. A different
  // transform length needs these sizes checked again.
  uint8_t i[64] = {}, j[64] = {};
  int swaps = 0;
  constexpr AecBitReverseTable() {
    constexpr int kPoints = kAecFftLen / 2;
    for (int x = 0; x < kPoints; ++x) {
      int r = 0;
      // b climbs from bit 0 while rb descends from bit 6, so each bit set in x sets its mirrored
      // bit in r.
      for (int b = 1, rb = kPoints / 2; b < kPoints; b <<= 1, rb >>= 1)
        if (x & b)
          r |= rb;
      rev[x] = static_cast<uint8_t>(r);
      // Recording a pair only from its smaller position lists it once. Listing it from both ends
      // would swap the values twice and leave them where they started.
      if (x < r) {
        i[swaps] = static_cast<uint8_t>(x);
        j[swaps] = static_cast<uint8_t>(r);
        ++swaps;
      }
    }
  }
};
constexpr AecBitReverseTable kAecBitReverse;

// Reorders in place using the precomputed pairs. Positions that map to themselves are not listed
// and stay untouched.
void AecBitReverse(float* a) {
  const AecBitReverseTable& t = kAecBitReverse;
  for (int k = 0; k < t.swaps; ++k) {
    // One complex value (two floats) moves as a unit.
    uint64_t x, y;
    // The table counts complex values, hence the factor of two to reach the float index.
    float* p = a + 2 * t.i[k];
    float* q = a + 2 * t.j[k];
    memcpy(&x, p, 8);
    memcpy(&y, q, 8);
    memcpy(p, &y, 8);
    memcpy(q, &x, 8);
  }
}

#if defined(__SSE2__)

// The first stage's butterflies each work on four adjacent values with
// twiddles of their own: two of them (an even group and the odd group
// after it) share the registers, one per half, with the plain stage's
// operations per lane. They read their inputs straight from the
// bit-reversed positions, so the reversal costs no pass of its own.
inline __m128 AecTimesLanes(__m128 v, __m128 wr, __m128 wi) {
  // Same product as TimesConst, but with a separate twiddle for each half of the register,
  // prepared by AecLanes.
  return _mm_add_ps(_mm_mul_ps(wr, v), _mm_mul_ps(wi, TimesI(v)));
}
inline __m128 AecLanes(float even, float odd) {
  // The even group's factor fills the low half and the odd group's the high half. Each is doubled
  // because it multiplies both the real and the imaginary lane.
  return _mm_setr_ps(even, even, odd, odd);
}
// Complex value c0 of `a` in the low half, c1 in the high half.
inline __m128 AecGather(const float* a, int c0, int c1) {
  // The double only carries the eight bytes of a complex value; no arithmetic is done on it. The
  // copies place no alignment demand on `a`.
  double lo, hi;
  memcpy(&lo, a + 2 * c0, 8);
  memcpy(&hi, a + 2 * c1, 8);
  return _mm_castpd_ps(_mm_set_pd(hi, lo));
}

// Works out of place. `out` must be 16-byte aligned for the stores below and must not overlap `a`,
// because inputs are picked from scattered positions while results are written in order.
void AecFirstStageSse2(const float* a, float* out, const float* w) {
  const uint8_t* rev = kAecBitReverse.rev;
  // The first eight complex values are copied into order first, since the two scalar butterflies
  // that follow work in place on `out`: one without twiddles on floats 0 to 7, one using only w[2]
  // on floats 8 to 15.
  for (int c = 0; c < 8; ++c)
    memcpy(out + 2 * c, a + 2 * rev[c], 8);
  Radix4Scalar::Butterfly(out, 0, 2);
  Radix4Scalar::Eighth(out, 8, 2, w[2]);
  // Each pass covers 16 floats, an even group of four complex values followed by an odd group of
  // four. j runs from 16 to 240 and k1 from 2 to 30, so every pass fetches its own pair of twiddle
  // sets.
  for (int j = 16, k1 = 2; j < kAecFftLen; j += 16, k1 += 2) {
    Radix4Twiddles e, o;
    Radix4GroupTwiddles(w, k1, &e, &o);
    const int m = j >> 1;  // the even group's first complex value
    // Value k of both butterflies: (even's, odd's).
    const __m128 v0 = AecGather(a, rev[m], rev[m + 4]);
    const __m128 v1 = AecGather(a, rev[m + 1], rev[m + 5]);
    const __m128 v2 = AecGather(a, rev[m + 2], rev[m + 6]);
    const __m128 v3 = AecGather(a, rev[m + 3], rev[m + 7]);
    const __m128 x0 = _mm_add_ps(v0, v1), x1 = _mm_sub_ps(v0, v1);
    const __m128 x2 = _mm_add_ps(v2, v3), x3 = _mm_sub_ps(v2, v3);
    const __m128 o0 = _mm_add_ps(x0, x2);
    // The odd group's w^2k branch is also multiplied by -i.
    const __m128 o2 = AecTimesLanes(_mm_sub_ps(x0, x2), AecLanes(e.k2r, -o.k2i),
                                    AecLanes(e.k2i, o.k2r));
    const __m128 r3 = TimesI(x3);
    const __m128 o1 = AecTimesLanes(_mm_add_ps(x1, r3), AecLanes(e.k1r, o.k1r),
                                    AecLanes(e.k1i, o.k1i));
    const __m128 o3 = AecTimesLanes(_mm_sub_ps(x1, r3), AecLanes(e.k3r, o.k3r),
                                    AecLanes(e.k3i, o.k3i));
    // The registers hold one output index for two groups, while memory wants one group after the
    // other. The low halves of o0 to o3 are the even group and go to the first eight floats, and
    // the high halves are the odd group and go to the next eight.
    _mm_store_ps(out + j, _mm_movelh_ps(o0, o1));
    _mm_store_ps(out + j + 4, _mm_movelh_ps(o2, o3));
    _mm_store_ps(out + j + 8, _mm_movehl_ps(o1, o0));
    _mm_store_ps(out + j + 12, _mm_movehl_ps(o3, o2));
  }
}

#endif  // defined(__SSE2__)

// Puts the values of `a` in bit-reversed order and runs the complex
// transform on them.
void RunComplex(const AecFft* fft, float* a, bool inverse) {
#if defined(__SSE2__)
  // The SSE2 path does bit reversal and the first stage together into an aligned scratch array,
  // then writes back to `a` only in the last stage. Builds without SSE2 drop this branch, so the
  // flag has no effect there.
  if (fft->use_sse2) {
    alignas(16) float t[kAecFftLen];
    AecFirstStageSse2(a, t, fft->table);
    // The first stage used a leg spacing of 2 floats, so l takes 8 and then 32. At l = 128 the
    // test fails, since 512 is not below 256, and the remaining span of 128 is left to the radix-2
    // stage.
    for (int l = 8; (l << 2) < kAecFftLen; l <<= 2)
      Radix4Stage<Radix4Sse2>(kAecFftLen, l, t, fft->table);
    LastStageSse2(t, a, inverse);
    return;
  }
#endif
  // The plain path works in place: the values must be in bit-reversed order before the radix-4
  // stages. The last radix-2 stage then comes in two variants, because only the inverse conjugates
  // its result.
  AecBitReverse(a);
  Radix4Stages(kAecFftLen, a, fft->table);
  if (inverse)
    LastStageInverse(a);
  else
    Radix2Stage(kLastSpan, a);
}

}  // namespace

// A negative use_sse2 asks the CPU, zero selects the plain path and a positive value selects SSE2
// without a CPU check, so a caller forcing it must know the processor has it.
void AecFft_Init(AecFft* fft, int use_sse2) {
  memset(fft, 0, sizeof(*fft));
  fft->use_sse2 =
      use_sse2 < 0 ? (CpuHasFeature(kCpuSse2) != 0) : (use_sse2 != 0);
  // The toolkit builds the twiddle and cosine tables on its first transform.
  float zeros[kAecFftLen] = {};
  // The memset above leaves the work array zeroed, which marks the tables as not built yet. The
  // transform of zeros is run only for its side effect on work and table.
  ooura_rdft(kAecFftLen, 1, zeros, fft->work, fft->table);
}

// Computes the 256 real samples as 128 complex values, then separates them into the real spectrum.
// The twiddles lie at the start of the table and the cosines follow after kNw entries.
void AecFft_Forward(AecFft* fft, float a[kAecFftLen]) {
  RunComplex(fft, a, false);
  RealForwardStep(kAecFftLen, a, kNc, fft->table + kNw);
  // Bins 0 and 128 are both real, so they share the first pair: a[0] becomes the sum, bin 0, and
  // a[1] the difference, bin 128. With (4, 2) the result is (6, 2).
  const float x0 = a[0] - a[1];
  a[0] += a[1];
  a[1] = x0;
}

void AecFft_Inverse(AecFft* fft, float a[kAecFftLen]) {
  // Undoes the packing of bins 0 and 128. From (6, 2), a[1] becomes 2 and a[0] becomes 4, the pair
  // the forward transform started from. No scaling is applied here: a forward and inverse round
  // trip returns the samples multiplied by 128, and callers divide by that themselves.
  a[1] = 0.5f * (a[0] - a[1]);
  a[0] -= a[1];
  RealInverseStep(a, fft->table + kNw);
  RunComplex(fft, a, true);
}

namespace {

// Floor for the far-end power of each bin before smoothing, so silence in x cannot pull the sx
// spectrum towards zero.
constexpr float kMinFarPower = 15.0f;
// Bins below this index are compared with `ref`, the others with `upper_ref`. It has to stay a
// multiple of 4, because the SSE2 form picks one limit for each group of four bins.
constexpr int kHalfBins = 64;  // bins handled against the gain reference

// Smoothing weights of the coherence spectra.
void SmoothingWeights(int rate_factor, int extended, float* a, float* b) {
  // Each pair of weights adds up to 1, so a steady input is reproduced at its own level. The
  // slower pair applies only when rate_factor is above 1 and extended is off; extended takes
  // priority over the rate.
  if (!extended && rate_factor > 1) {
    *a = 0.93f;
    *b = 0.07f;
  } else {
    *a = 0.9f;
    *b = 0.1f;
  }
}

// Maps partition i to its slot in the circular far-end store. One subtraction is enough only while
// i and write_pos are both below `partitions`: with 12 partitions and write_pos 10, i = 1 gives
// slot 11 and i = 3 gives slot 1.
int SlotOf(int i, int write_pos, int partitions) {
  int s = i + write_pos;
  return s >= partitions ? s - partitions : s;
}

// --- Plain forms -----------------------------------------------------------

void EchoEstimatePlain(int partitions,
                       int write_pos,
                       const float x[2][kAecStoreLen],
                       const float h[2][kAecStoreLen],
                       float y[2][kAecBins]) {
  // Adds the product of each filter partition with its far-end block. Results accumulate in y, so
  // the caller must clear y first. The far-end store is circular and goes through SlotOf, while
  // the filter h is in plain partition order.
  for (int i = 0; i < partitions; ++i) {
    const int xp = SlotOf(i, write_pos, partitions) * kAecBins;
    const int hp = i * kAecBins;
    for (int k = 0; k < kAecBins; ++k) {
      const float xr = x[0][xp + k], xi = x[1][xp + k];
      const float hr = h[0][hp + k], hi = h[1][hp + k];
      y[0][k] += xr * hr - xi * hi;
      y[1][k] += xr * hi + xi * hr;
    }
  }
}

void ScaleErrorPlain(float mu,
                     float threshold,
                     const float far_power[kAecBins],
                     float e[2][kAecBins]) {
  // Normalises the error by far-end power, limits its magnitude and applies the step size. The
  // limit is tested before mu is applied. For e = (3, 4), power 1 and threshold 2.5 the magnitude
  // is 5, so the value is halved to (1.5, 2), and mu = 0.5 then gives (0.75, 1).
  for (int k = 0; k < kAecBins; ++k) {
    // The small constant keeps the division defined when a bin has zero far-end power.
    float re = e[0][k] / (far_power[k] + 1e-10f);
    float im = e[1][k] / (far_power[k] + 1e-10f);
    const float a = sqrtf(re * re + im * im);
    if (a > threshold) {
      const float s = threshold / (a + 1e-10f);
      re *= s;
      im *= s;
    }
    e[0][k] = re * mu;
    e[1][k] = im * mu;
  }
}

// The gradient's time-domain constraint: the second half of the inverse
// transform is cut so the update stays a 128-tap partition.
void ConstrainAndAdd(AecFft* fft, float p[kAecFftLen], float* wr, float* wi) {
  AecFft_Inverse(fft, p);
  memset(p + kAecBlockLen, 0, sizeof(float) * kAecBlockLen);
  // Makes up for the unscaled inverse transform. Only the first half needs it, as the second half
  // is already zero.
  const float scale = 1.0f / kAecBlockLen;
  for (int j = 0; j < kAecBlockLen; ++j)
    p[j] *= scale;
  AecFft_Forward(fft, p);
  // The first pair of the packed spectrum holds two real bins, so both go to wr, and the imaginary
  // parts of bins 0 and 128 are left as they are.
  wr[0] += p[0];
  wr[kAecBlockLen] += p[1];
  for (int j = 1; j < kAecBlockLen; ++j) {
    wr[j] += p[2 * j];
    wi[j] += p[2 * j + 1];
  }
}

// For each partition, correlates the error with the far-end block that the partition filtered, and
// adds the constrained result to its weights. It uses the same slot mapping as the echo estimate;
// if the two differed, weights would be updated from the wrong block.
void AdaptPlain(AecFft* fft,
                int partitions,
                int write_pos,
                const float x[2][kAecStoreLen],
                const float e[2][kAecBins],
                float w[2][kAecStoreLen]) {
  float p[kAecFftLen];
  for (int i = 0; i < partitions; ++i) {
    const int xp = SlotOf(i, write_pos, partitions) * kAecBins;
    for (int j = 0; j < kAecBlockLen; ++j) {
      const float xr = x[0][xp + j], xi = x[1][xp + j];
      // This is conj(x) * e, written as interleaved (re, im) pairs in the layout AecFft_Inverse
      // expects.
      p[2 * j] = xr * e[0][j] + xi * e[1][j];
      p[2 * j + 1] = xr * e[1][j] - xi * e[0][j];
    }
    // Has to follow the loop: at j = 0 the loop stores a bin 0 imaginary part in p[1], the element
    // the packed layout reserves for the real value of bin 128.
    p[1] = x[0][xp + kAecBlockLen] * e[0][kAecBlockLen] +
           x[1][xp + kAecBlockLen] * e[1][kAecBlockLen];
    ConstrainAndAdd(fft, p, &w[0][i * kAecBins], &w[1][i * kAecBins]);
  }
}

void OverdrivePlain(float overdrive,
                    float ref,
                    float upper_ref,
                    float g[kAecBins]) {
  // Pulls gains above their limit towards `ref`, then raises them to a power that grows with
  // frequency. The upper bins are tested against upper_ref but still blended with ref. At bin 128
  // the weight is 0.4, so g = 0.8 and ref = 0.5 give 0.68, and with overdrive 1 the exponent 2
  // gives about 0.462.
  for (int k = 0; k < kAecBins; ++k) {
    const float limit = k < kHalfBins ? ref : upper_ref;
    if (g[k] > limit)
      g[k] = (1.0f - kAecWeightCurve[k]) * g[k] + kAecWeightCurve[k] * ref;
    // Negative gains are raised to zero first, because powf of a negative base with a fractional
    // exponent is NaN.
    g[k] = powf(fmaxf(g[k], 0.0f), overdrive * kAecOverdriveCurve[k]);
  }
}

void ApplyGainPlain(const float g[kAecBins], float s[2][kAecBins]) {
  for (int k = 0; k < kAecBins; ++k) {
    s[0][k] *= g[k];
    s[1][k] *= g[k];
  }
}

void CoherencePlain(const AecCoherenceState* st,
                    float c_ne[kAecBins],
                    float c_nf[kAecBins]) {
  // Squared magnitude of each smoothed cross spectrum over the product of the two smoothed powers:
  // c_ne relates d and e, c_nf relates d and x. It only reads the state, so the values are as
  // recent as the last spectra update. The small constant covers bins where a power is still zero.
  for (int k = 0; k < kAecBins; ++k) {
    c_ne[k] = (st->sde[k][0] * st->sde[k][0] + st->sde[k][1] * st->sde[k][1]) /
              (st->sd[k] * st->se[k] + 1e-10f);
    c_nf[k] = (st->sxd[k][0] * st->sxd[k][0] + st->sxd[k][1] * st->sxd[k][1]) /
              (st->sx[k] * st->sd[k] + 1e-10f);
  }
}

void UpdateSpectraPlain(int rate_factor,
                        int extended,
                        const float e[2][kAecBins],
                        const float d[2][kAecBins],
                        const float x[2][kAecBins],
                        AecCoherenceState* st,
                        int16_t* divergence,
                        int* extreme) {
  float a, b;
  // One pair of weights serves all five spectra. Mixing weights would break the ratio between
  // cross spectra and powers that the coherence relies on.
  SmoothingWeights(rate_factor, extended, &a, &b);
  // The totals are taken from the smoothed spectra, not from the current block alone. They decide
  // both flags. The old divergence value is read first and gives hysteresis: with totals of 98 for
  // e and 100 for d, a set flag stays set because 1.05 * 98 is 102.9, while a clear flag stays
  // clear.
  float sum_d = 0, sum_e = 0;
  for (int k = 0; k < kAecBins; ++k) {
    const float dr = d[0][k], di = d[1][k];
    const float er = e[0][k], ei = e[1][k];
    const float xr = x[0][k], xi = x[1][k];
    st->sd[k] = a * st->sd[k] + b * (dr * dr + di * di);
    st->se[k] = a * st->se[k] + b * (er * er + ei * ei);
    st->sx[k] = a * st->sx[k] + b * fmaxf(xr * xr + xi * xi, kMinFarPower);
    // Cross spectra are d * conj(e) and d * conj(x), with the real part at index 0 and the
    // imaginary part at index 1.
    st->sde[k][0] = a * st->sde[k][0] + b * (dr * er + di * ei);
    st->sde[k][1] = a * st->sde[k][1] + b * (di * er - dr * ei);
    st->sxd[k][0] = a * st->sxd[k][0] + b * (dr * xr + di * xi);
    st->sxd[k][1] = a * st->sxd[k][1] + b * (di * xr - dr * xi);
    sum_d += st->sd[k];
    sum_e += st->se[k];
  }
  *divergence = (*divergence ? 1.05f : 1.0f) * sum_e > sum_d;
  *extreme = sum_e > 19.95f * sum_d;
}

// Unpacks the FFT layout into separate real and imaginary arrays. Element 1 is the real value of
// bin 128, and the imaginary parts of bins 0 and 128 are set to zero.
void StoreAsComplexPlain(const float data[kAecFftLen], float s[2][kAecBins]) {
  s[0][0] = data[0];
  s[1][0] = 0;
  s[0][kAecBlockLen] = data[1];
  s[1][kAecBlockLen] = 0;
  for (int j = 1; j < kAecBlockLen; ++j) {
    s[0][j] = data[2 * j];
    s[1][j] = data[2 * j + 1];
  }
}

int PeakPartitionPlain(int partitions, const float w[2][kAecStoreLen]) {
  int best = 0;
  // Starting below any possible energy lets partition 0 win even when all weights are zero. The
  // strict comparison below keeps the earliest partition on a tie.
  float best_energy = -1.0f;
  for (int i = 0; i < partitions; ++i) {
    float energy = 0;
    for (int k = 0; k < kAecBins; ++k) {
      const float r = w[0][i * kAecBins + k], m = w[1][i * kAecBins + k];
      energy += r * r + m * m;
    }
    if (energy > best_energy) {
      best_energy = energy;
      best = i;
    }
  }
  return best;
}

// The falling half reads the same table backwards: output 128 uses entry 128, which is 1, and
// output 255 uses entry 1. Each output depends only on the input at the same index, so in and out
// may be the same array.
void WindowPlain(const float in[kAecFftLen], float out[kAecFftLen]) {
  for (int i = 0; i < kAecBlockLen; ++i) {
    out[i] = in[i] * kAecSqrtHanning[i];
    out[kAecBlockLen + i] =
        in[kAecBlockLen + i] * kAecSqrtHanning[kAecBlockLen - i];
  }
}

// Entries are matched to the members of AecKernels by position. ApplyGain and StoreAsComplex have
// the same function type, so the compiler would not notice if those two were exchanged.
constexpr AecKernels kPlain = {
    EchoEstimatePlain,  ScaleErrorPlain,     AdaptPlain,
    OverdrivePlain,     ApplyGainPlain,      CoherencePlain,
    UpdateSpectraPlain, StoreAsComplexPlain, PeakPartitionPlain,
    WindowPlain,
};

#if defined(__SSE2__)

// --- SSE2 forms: four bins per step, bin 128 in scalar code ---------------

void EchoEstimateSse2(int partitions,
                      int write_pos,
                      const float x[2][kAecStoreLen],
                      const float h[2][kAecStoreLen],
                      float y[2][kAecBins]) {
  for (int i = 0; i < partitions; ++i) {
    const int xp = SlotOf(i, write_pos, partitions) * kAecBins;
    const int hp = i * kAecBins;
    // Loads are unaligned because partitions start at multiples of 129 floats, so at most one
    // start in four can fall on a 16-byte boundary.
    for (int k = 0; k < kAecBlockLen; k += 4) {
      const __m128 xr = _mm_loadu_ps(&x[0][xp + k]);
      const __m128 xi = _mm_loadu_ps(&x[1][xp + k]);
      const __m128 hr = _mm_loadu_ps(&h[0][hp + k]);
      const __m128 hi = _mm_loadu_ps(&h[1][hp + k]);
      const __m128 re = _mm_sub_ps(_mm_mul_ps(xr, hr), _mm_mul_ps(xi, hi));
      const __m128 im = _mm_add_ps(_mm_mul_ps(xr, hi), _mm_mul_ps(xi, hr));
      _mm_storeu_ps(&y[0][k], _mm_add_ps(_mm_loadu_ps(&y[0][k]), re));
      _mm_storeu_ps(&y[1][k], _mm_add_ps(_mm_loadu_ps(&y[1][k]), im));
    }
    // Bin 128 is the one left over after 32 groups of four and is added with the plain formula.
    const int k = kAecBlockLen;
    const float xr = x[0][xp + k], xi = x[1][xp + k];
    const float hr = h[0][hp + k], hi = h[1][hp + k];
    y[0][k] += xr * hr - xi * hi;
    y[1][k] += xr * hi + xi * hr;
  }
}

void ScaleErrorSse2(float mu,
                    float threshold,
                    const float far_power[kAecBins],
                    float e[2][kAecBins]) {
  const __m128 k1e10 = _mm_set1_ps(1e-10f);
  const __m128 vmu = _mm_set1_ps(mu);
  const __m128 vt = _mm_set1_ps(threshold);
  for (int k = 0; k < kAecBlockLen; k += 4) {
    const __m128 p = _mm_add_ps(_mm_loadu_ps(&far_power[k]), k1e10);
    __m128 re = _mm_div_ps(_mm_loadu_ps(&e[0][k]), p);
    __m128 im = _mm_div_ps(_mm_loadu_ps(&e[1][k]), p);
    const __m128 a =
        _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(re, re), _mm_mul_ps(im, im)));
    // The comparison gives a mask of all ones or all zeros per lane, which then selects between
    // the limiting factor and 1 without a branch.
    const __m128 over = _mm_cmpgt_ps(a, vt);
    const __m128 s = _mm_div_ps(vt, _mm_add_ps(a, k1e10));
    // Lanes at or below the threshold keep a factor of 1.
    const __m128 f =
        _mm_or_ps(_mm_and_ps(over, s), _mm_andnot_ps(over, _mm_set1_ps(1.0f)));
    // The factor is applied before mu, in the order the scalar code uses.
    re = _mm_mul_ps(_mm_mul_ps(re, f), vmu);
    im = _mm_mul_ps(_mm_mul_ps(im, f), vmu);
    _mm_storeu_ps(&e[0][k], re);
    _mm_storeu_ps(&e[1][k], im);
  }
  const int k = kAecBlockLen;
  float re = e[0][k] / (far_power[k] + 1e-10f);
  float im = e[1][k] / (far_power[k] + 1e-10f);
  const float a = sqrtf(re * re + im * im);
  if (a > threshold) {
    const float s = threshold / (a + 1e-10f);
    re *= s;
    im *= s;
  }
  e[0][k] = re * mu;
  e[1][k] = im * mu;
}

void AdaptSse2(AecFft* fft,
               int partitions,
               int write_pos,
               const float x[2][kAecStoreLen],
               const float e[2][kAecBins],
               float w[2][kAecStoreLen]) {
  // Aligned because the stores and loads on p below are the aligned kind. The transforms
  // themselves follow fft->use_sse2, whichever kernel form is running.
  alignas(16) float p[kAecFftLen];
  for (int i = 0; i < partitions; ++i) {
    const int xp = SlotOf(i, write_pos, partitions) * kAecBins;
    for (int j = 0; j < kAecBlockLen; j += 4) {
      const __m128 xr = _mm_loadu_ps(&x[0][xp + j]);
      const __m128 xi = _mm_loadu_ps(&x[1][xp + j]);
      const __m128 er = _mm_loadu_ps(&e[0][j]);
      const __m128 ei = _mm_loadu_ps(&e[1][j]);
      const __m128 re = _mm_add_ps(_mm_mul_ps(xr, er), _mm_mul_ps(xi, ei));
      const __m128 im = _mm_sub_ps(_mm_mul_ps(xr, ei), _mm_mul_ps(xi, er));
      // Interleave into (re, im) pairs.
      _mm_store_ps(&p[2 * j], _mm_unpacklo_ps(re, im));
      _mm_store_ps(&p[2 * j + 4], _mm_unpackhi_ps(re, im));
    }
    // Replaces the value the vector loop left in p[1] for j = 0, so it must stay after that loop
    // and before the inverse transform.
    p[1] = x[0][xp + kAecBlockLen] * e[0][kAecBlockLen] +
           x[1][xp + kAecBlockLen] * e[1][kAecBlockLen];
    AecFft_Inverse(fft, p);
    const __m128 scale = _mm_set1_ps(1.0f / kAecBlockLen);
    const __m128 zero = _mm_setzero_ps();
    // Scales the first half and clears the second in one loop, the same constraint ConstrainAndAdd
    // applies.
    for (int j = 0; j < kAecBlockLen; j += 4) {
      _mm_store_ps(&p[j], _mm_mul_ps(_mm_load_ps(&p[j]), scale));
      _mm_store_ps(&p[kAecBlockLen + j], zero);
    }
    AecFft_Forward(fft, p);
    float* wr = &w[0][i * kAecBins];
    float* wi = &w[1][i * kAecBins];
    // The loop below treats p[0] and p[1] as an ordinary pair and would add bin 128 to the
    // imaginary part of bin 0. The right values for bin 0 are taken before it runs and put back
    // afterwards.
    const float wr0 = wr[0] + p[0];
    const float wi0 = wi[0];
    for (int j = 0; j < kAecBlockLen; j += 4) {
      // De-interleave (re, im) pairs.
      const __m128 a = _mm_load_ps(&p[2 * j]);
      const __m128 b = _mm_load_ps(&p[2 * j + 4]);
      const __m128 re = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
      const __m128 im = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
      _mm_storeu_ps(&wr[j], _mm_add_ps(_mm_loadu_ps(&wr[j]), re));
      _mm_storeu_ps(&wi[j], _mm_add_ps(_mm_loadu_ps(&wi[j]), im));
    }
    // Element 0 holds bin 0 and element 1 bin 128, not a (re, im) pair.
    wr[0] = wr0;
    wi[0] = wi0;
    wr[kAecBlockLen] += p[1];
  }
}

void OverdriveSse2(float overdrive,
                   float ref,
                   float upper_ref,
                   float g[kAecBins]) {
  const __m128 vref = _mm_set1_ps(ref);
  const __m128 one = _mm_set1_ps(1.0f);
  const __m128 zero = _mm_setzero_ps();
  for (int k = 0; k < kAecBlockLen; k += 4) {
    // One limit serves all four lanes, which holds because the boundary at bin 64 is also the
    // start of a group.
    const __m128 limit = _mm_set1_ps(k < kHalfBins ? ref : upper_ref);
    const __m128 w = _mm_loadu_ps(&kAecWeightCurve[k]);
    const __m128 gk = _mm_loadu_ps(&g[k]);
    const __m128 blended =
        _mm_add_ps(_mm_mul_ps(_mm_sub_ps(one, w), gk), _mm_mul_ps(w, vref));
    const __m128 over = _mm_cmpgt_ps(gk, limit);
    // The zero is the second operand on purpose: _mm_max_ps returns that operand when a lane is
    // NaN, which matches fmaxf in the plain form.
    const __m128 v = _mm_max_ps(
        _mm_or_ps(_mm_and_ps(over, blended), _mm_andnot_ps(over, gk)), zero);
    // The power itself stays exact: an approximation would be more than
    // rounding away from the plain form.
    alignas(16) float base[4];
    _mm_store_ps(base, v);
    for (int l = 0; l < 4; ++l)
      g[k + l] = powf(base[l], overdrive * kAecOverdriveCurve[k + l]);
  }
  const int k = kAecBlockLen;
  // Bin 128 lies in the upper range, so its limit is upper_ref without a test.
  if (g[k] > upper_ref)
    g[k] = (1.0f - kAecWeightCurve[k]) * g[k] + kAecWeightCurve[k] * ref;
  g[k] = powf(fmaxf(g[k], 0.0f), overdrive * kAecOverdriveCurve[k]);
}

void ApplyGainSse2(const float g[kAecBins], float s[2][kAecBins]) {
  // The same real gain multiplies both parts of a bin, which changes its magnitude and leaves its
  // phase alone.
  for (int k = 0; k < kAecBlockLen; k += 4) {
    const __m128 gk = _mm_loadu_ps(&g[k]);
    _mm_storeu_ps(&s[0][k], _mm_mul_ps(_mm_loadu_ps(&s[0][k]), gk));
    _mm_storeu_ps(&s[1][k], _mm_mul_ps(_mm_loadu_ps(&s[1][k]), gk));
  }
  s[0][kAecBlockLen] *= g[kAecBlockLen];
  s[1][kAecBlockLen] *= g[kAecBlockLen];
}

// Loads the (re, im) pairs of bins k..k+3 as a real and an imaginary vector.
inline void LoadPairs(const float (*pairs)[2], int k, __m128* re, __m128* im) {
  const __m128 a = _mm_loadu_ps(&pairs[k][0]);
  const __m128 b = _mm_loadu_ps(&pairs[k + 2][0]);
  *re = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
  *im = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
}

// Inverse of LoadPairs: interleaves the two vectors again and writes the pairs of bins k to k + 3.
inline void StorePairs(float (*pairs)[2], int k, __m128 re, __m128 im) {
  _mm_storeu_ps(&pairs[k][0], _mm_unpacklo_ps(re, im));
  _mm_storeu_ps(&pairs[k + 2][0], _mm_unpackhi_ps(re, im));
}

void CoherenceSse2(const AecCoherenceState* st,
                   float c_ne[kAecBins],
                   float c_nf[kAecBins]) {
  const __m128 k1e10 = _mm_set1_ps(1e-10f);
  for (int k = 0; k < kAecBlockLen; k += 4) {
    __m128 der, dei, xdr, xdi;
    // The cross spectra are stored as (re, im) pairs, unlike the power arrays, so they are
    // separated before the squares are formed.
    LoadPairs(st->sde, k, &der, &dei);
    LoadPairs(st->sxd, k, &xdr, &xdi);
    const __m128 sd = _mm_loadu_ps(&st->sd[k]);
    const __m128 se = _mm_loadu_ps(&st->se[k]);
    const __m128 sx = _mm_loadu_ps(&st->sx[k]);
    const __m128 ne = _mm_add_ps(_mm_mul_ps(der, der), _mm_mul_ps(dei, dei));
    const __m128 nf = _mm_add_ps(_mm_mul_ps(xdr, xdr), _mm_mul_ps(xdi, xdi));
    _mm_storeu_ps(&c_ne[k],
                  _mm_div_ps(ne, _mm_add_ps(_mm_mul_ps(sd, se), k1e10)));
    _mm_storeu_ps(&c_nf[k],
                  _mm_div_ps(nf, _mm_add_ps(_mm_mul_ps(sx, sd), k1e10)));
  }
  const int k = kAecBlockLen;
  c_ne[k] = (st->sde[k][0] * st->sde[k][0] + st->sde[k][1] * st->sde[k][1]) /
            (st->sd[k] * st->se[k] + 1e-10f);
  c_nf[k] = (st->sxd[k][0] * st->sxd[k][0] + st->sxd[k][1] * st->sxd[k][1]) /
            (st->sx[k] * st->sd[k] + 1e-10f);
}

// Adds the lanes in pairs. Vector totals are therefore summed in a different order from the plain
// loops and can differ from them in the last bits.
inline float HorizontalSum(__m128 v) {
  alignas(16) float t[4];
  _mm_store_ps(t, v);
  return (t[0] + t[1]) + (t[2] + t[3]);
}

void UpdateSpectraSse2(int rate_factor,
                       int extended,
                       const float e[2][kAecBins],
                       const float d[2][kAecBins],
                       const float x[2][kAecBins],
                       AecCoherenceState* st,
                       int16_t* divergence,
                       int* extreme) {
  float a, b;
  SmoothingWeights(rate_factor, extended, &a, &b);
  const __m128 va = _mm_set1_ps(a), vb = _mm_set1_ps(b);
  const __m128 kmin = _mm_set1_ps(kMinFarPower);
  // Four running totals for each spectrum, one per lane, are merged only after the loop. Bin 128
  // is added at that point.
  __m128 sum_d = _mm_setzero_ps(), sum_e = _mm_setzero_ps();
  for (int k = 0; k < kAecBlockLen; k += 4) {
    const __m128 dr = _mm_loadu_ps(&d[0][k]), di = _mm_loadu_ps(&d[1][k]);
    const __m128 er = _mm_loadu_ps(&e[0][k]), ei = _mm_loadu_ps(&e[1][k]);
    const __m128 xr = _mm_loadu_ps(&x[0][k]), xi = _mm_loadu_ps(&x[1][k]);
    const __m128 pd = _mm_add_ps(_mm_mul_ps(dr, dr), _mm_mul_ps(di, di));
    const __m128 pe = _mm_add_ps(_mm_mul_ps(er, er), _mm_mul_ps(ei, ei));
    // The floor is applied to the raw power before smoothing, as in the scalar line for bin 128.
    const __m128 px =
        _mm_max_ps(_mm_add_ps(_mm_mul_ps(xr, xr), _mm_mul_ps(xi, xi)), kmin);
    const __m128 sd = _mm_add_ps(_mm_mul_ps(va, _mm_loadu_ps(&st->sd[k])),
                                 _mm_mul_ps(vb, pd));
    const __m128 se = _mm_add_ps(_mm_mul_ps(va, _mm_loadu_ps(&st->se[k])),
                                 _mm_mul_ps(vb, pe));
    const __m128 sx = _mm_add_ps(_mm_mul_ps(va, _mm_loadu_ps(&st->sx[k])),
                                 _mm_mul_ps(vb, px));
    _mm_storeu_ps(&st->sd[k], sd);
    _mm_storeu_ps(&st->se[k], se);
    _mm_storeu_ps(&st->sx[k], sx);
    sum_d = _mm_add_ps(sum_d, sd);
    sum_e = _mm_add_ps(sum_e, se);

    __m128 der, dei, xdr, xdi;
    LoadPairs(st->sde, k, &der, &dei);
    LoadPairs(st->sxd, k, &xdr, &xdi);
    const __m128 cer = _mm_add_ps(_mm_mul_ps(dr, er), _mm_mul_ps(di, ei));
    const __m128 cei = _mm_sub_ps(_mm_mul_ps(di, er), _mm_mul_ps(dr, ei));
    const __m128 cxr = _mm_add_ps(_mm_mul_ps(dr, xr), _mm_mul_ps(di, xi));
    const __m128 cxi = _mm_sub_ps(_mm_mul_ps(di, xr), _mm_mul_ps(dr, xi));
    StorePairs(st->sde, k, _mm_add_ps(_mm_mul_ps(va, der), _mm_mul_ps(vb, cer)),
               _mm_add_ps(_mm_mul_ps(va, dei), _mm_mul_ps(vb, cei)));
    StorePairs(st->sxd, k, _mm_add_ps(_mm_mul_ps(va, xdr), _mm_mul_ps(vb, cxr)),
               _mm_add_ps(_mm_mul_ps(va, xdi), _mm_mul_ps(vb, cxi)));
  }
  const int k = kAecBlockLen;
  const float dr = d[0][k], di = d[1][k];
  const float er = e[0][k], ei = e[1][k];
  const float xr = x[0][k], xi = x[1][k];
  st->sd[k] = a * st->sd[k] + b * (dr * dr + di * di);
  st->se[k] = a * st->se[k] + b * (er * er + ei * ei);
  st->sx[k] = a * st->sx[k] + b * fmaxf(xr * xr + xi * xi, kMinFarPower);
  st->sde[k][0] = a * st->sde[k][0] + b * (dr * er + di * ei);
  st->sde[k][1] = a * st->sde[k][1] + b * (di * er - dr * ei);
  st->sxd[k][0] = a * st->sxd[k][0] + b * (dr * xr + di * xi);
  st->sxd[k][1] = a * st->sxd[k][1] + b * (di * xr - dr * xi);
  // Bin 128 must already be updated here, since its smoothed value is part of both totals. As in
  // the plain form, the previous divergence value is still needed when the new one is computed.
  const float sd_total = HorizontalSum(sum_d) + st->sd[k];
  const float se_total = HorizontalSum(sum_e) + st->se[k];
  *divergence = (*divergence ? 1.05f : 1.0f) * se_total > sd_total;
  *extreme = se_total > 19.95f * sd_total;
}

void StoreAsComplexSse2(const float data[kAecFftLen], float s[2][kAecBins]) {
  for (int j = 0; j < kAecBlockLen; j += 4) {
    const __m128 a = _mm_loadu_ps(&data[2 * j]);
    const __m128 b = _mm_loadu_ps(&data[2 * j + 4]);
    _mm_storeu_ps(&s[0][j], _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)));
    _mm_storeu_ps(&s[1][j], _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)));
  }
  // The loop has put data[1] into the imaginary part of bin 0. These three lines move it to bin
  // 128 and clear the two imaginary parts, so they have to come after the loop.
  s[0][kAecBlockLen] = data[1];
  s[1][kAecBlockLen] = 0;
  s[1][0] = 0;
}

int PeakPartitionSse2(int partitions, const float w[2][kAecStoreLen]) {
  int best = 0;
  float best_energy = -1.0f;
  for (int i = 0; i < partitions; ++i) {
    const float* wr = &w[0][i * kAecBins];
    const float* wi = &w[1][i * kAecBins];
    __m128 acc = _mm_setzero_ps();
    for (int k = 0; k < kAecBlockLen; k += 4) {
      const __m128 r = _mm_loadu_ps(&wr[k]), m = _mm_loadu_ps(&wi[k]);
      acc = _mm_add_ps(acc, _mm_add_ps(_mm_mul_ps(r, r), _mm_mul_ps(m, m)));
    }
    // Bin 128 joins the energy after the lanes are merged. The comparison then follows the same
    // rules as the plain form: the first of equal partitions wins, and the result is 0 if there
    // are none.
    const float energy = HorizontalSum(acc) +
                         wr[kAecBlockLen] * wr[kAecBlockLen] +
                         wi[kAecBlockLen] * wi[kAecBlockLen];
    if (energy > best_energy) {
      best_energy = energy;
      best = i;
    }
  }
  return best;
}

void WindowSse2(const float in[kAecFftLen], float out[kAecFftLen]) {
  for (int i = 0; i < kAecBlockLen; i += 4) {
    _mm_storeu_ps(&out[i], _mm_mul_ps(_mm_loadu_ps(&in[i]),
                                      _mm_loadu_ps(&kAecSqrtHanning[i])));
    // The falling half reads the window backwards: h[128 - i - 3 .. 128 - i]
    // reversed.
    const __m128 h = _mm_loadu_ps(&kAecSqrtHanning[kAecBlockLen - i - 3]);
    const __m128 rev = _mm_shuffle_ps(h, h, _MM_SHUFFLE(0, 1, 2, 3));
    _mm_storeu_ps(&out[kAecBlockLen + i],
                  _mm_mul_ps(_mm_loadu_ps(&in[kAecBlockLen + i]), rev));
  }
}

constexpr AecKernels kSse2 = {
    EchoEstimateSse2,  ScaleErrorSse2, AdaptSse2,         OverdriveSse2,
    ApplyGainSse2,     CoherenceSse2,  UpdateSpectraSse2, StoreAsComplexSse2,
    PeakPartitionSse2, WindowSse2,
};
#else
// Without SSE2 the name still exists and holds the plain kernels, so the accessor and the install
// function below work unchanged in such builds.
constexpr AecKernels kSse2 = kPlain;
#endif

// Keeps the chosen kernels together with the flag that reports the choice, so that both are
// settled by the same initialisation.
struct ProcessTable {
  AecKernels table;
  bool sse2;
};

const ProcessTable& Table() {
  // Filled once per process (thread-safe static initialisation); replaced
  // as a whole so that no core ever runs a mix of forms.
  static const ProcessTable t = [] {
    // Starts from the plain set, so a CPU without SSE2 still gets a complete table. The flag is
    // set only on the path that installs the SSE2 kernels.
    ProcessTable p{kPlain, false};
#if defined(__SSE2__)
    if (CpuHasFeature(kCpuSse2)) {
      aec_install_sse2_kernels(&p.table);
      p.sse2 = true;
    }
#endif
    return p;
  }();
  return t;
}

}  // namespace

namespace webrtc {

const AecKernels& AecPlainKernels() {
  return kPlain;
}

// Returns the SSE2 set without asking the CPU. Callers that run it directly must check the feature
// themselves; AecCoreKernels returns the set already matched to the processor.
const AecKernels& AecSse2Kernels() {
  return kSse2;
}

}  // namespace webrtc

// Overwrites the whole table without a CPU check, so the caller has to test for SSE2 first, as
// Table() does.
void aec_install_sse2_kernels(AecKernels* table) {
  *table = kSse2;
}

namespace webrtc {

const AecKernels& AecCoreKernels() {
  return Table().table;
}

// Tells which set AecCoreKernels returns. It says nothing about an AecFft, whose path is fixed by
// its own AecFft_Init call.
bool AecCoreKernelsUseSse2() {
  return Table().sse2;
}

}  // namespace webrtc
