// Fixed-point signal-processing routines shared by the audio device layer,
// the gain control and the resamplers. Every routine is bit-exact: integer
// widths, shift directions and the order of truncation are part of its
// behaviour, and tests compare them against an independent reference.
#ifndef BASE_AUDIO_SIGNAL_PROCESSING_H_
#define BASE_AUDIO_SIGNAL_PROCESSING_H_

#include <stddef.h>
#include <stdint.h>

// One-time set-up of the routine table behind SplMaxAbsValue16. Safe to call
// any number of times, from any thread.
void SplInit();

// Largest |x| of a 16-bit vector, 32767 at most (so -32768 counts as 32767);
// 0 for an empty vector or a null pointer.
int16_t SplMaxAbsValue16(const int16_t* vector, size_t length);

// Number of leading zero bits of a 32-bit value; 32 for 0.
int SplCountLeadingZeros32(uint32_t value);
// Redundant sign bits of a signed 32-bit value; 0 for 0.
int SplNormW32(int32_t value);

// Approximate square root of |value| in 0..65535 (Taylor series of
// sqrt(1 + x) around the normalised input).
int32_t FixedSqrt(int32_t value);

// numerator / (int16)divisor, truncated toward zero. A zero divisor gives
// 2147483647; the one quotient that does not fit (INT32_MIN / -1) saturates
// to 2147483647 instead of trapping.
int32_t DivInt32ByInt16(int32_t numerator, int32_t divisor);
// The same quotient kept as int16 (low 16 bits); a zero divisor gives 32767.
int16_t DivInt32ByInt16To16(int32_t numerator, int32_t divisor);

// 2:1 decimation by two cascades of three first-order all-pass sections
// (even and odd samples). Writes count / 2 samples; `state` holds 8 words
// that persist between calls.
void Decimate2_Allpass(const int16_t* in,
                       size_t count,
                       int16_t* out,
                       int32_t* state);

// The routine set the jitter buffer calls. Arithmetic wraps as 32-bit two's
// complement wherever the sums can overflow, as the reference does; shifts
// are arithmetic.

inline int16_t SplMaxAbsValueW16(const int16_t* samples, size_t count) {
  return SplMaxAbsValue16(samples, count);
}
inline int32_t SplDivW32W16(int32_t numerator, int16_t denominator) {
  return DivInt32ByInt16(numerator, denominator);
}
// Square root by normalisation and a series; |value| for negative input.
inline int32_t SplSqrtRounded(int32_t value) {
  return FixedSqrt(value);
}

void SplFillW16(int16_t* out, int16_t value, size_t length);
// Largest |x|, capped at 2147483647; 0 for count 0.
int32_t SplMaxAbsValueW32(const int32_t* values, size_t count);
// Index of the largest value, the first on ties; 0 for count 0.
size_t SplMaxIndexW16(const int16_t* values, size_t count);
size_t SplMaxIndexW32(const int32_t* values, size_t count);

// out[k] = sum_j (s1[j] * s2[j + k * step]) >> shift for k < lags.
void SplCrossCorrelation(int32_t* out,
                         const int16_t* seq1,
                         const int16_t* seq2,
                         size_t length,
                         size_t lags,
                         int right_shift,
                         int step);
// sum (a[i] * b[i]) >> shift in 64 bits, saturated to 32 bits.
int32_t SplDotProductWithScale(const int16_t* a,
                               const int16_t* b,
                               size_t length,
                               int right_shift);
// FIR decimation in Q12; reads up to coefficient_count - 1 samples before
// `in`. -1 when the output or coefficient count is 0 or `in` is too short.
int SplDownsampleFast(const int16_t* in,
                      size_t in_length,
                      int16_t* out,
                      size_t out_length,
                      const int16_t* coefficients,
                      size_t coefficient_count,
                      int factor,
                      size_t delay);
// All-pole filter in Q12; out[-1 .. -(count - 1)] are its state.
void SplFilterAR(const int16_t* in,
                 int16_t* out,
                 const int16_t* coefficients,
                 size_t count,
                 size_t length);
// All-pole filter in extended precision (a high and a low word per output),
// with both state arrays (each `state_length` long) carried across calls.
// Returns `in_length`.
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
                            size_t out_low_length);
// FIR in Q12; reads count - 1 samples before `in`.
void SplFilterMA(const int16_t* in,
                 int16_t* out,
                 const int16_t* coefficients,
                 size_t count,
                 size_t length);
void SplAffineTransform(int16_t* out,
                        const int16_t* in,
                        int16_t gain,
                        int32_t add,
                        int right_shift,
                        size_t length);
void SplScaleVector(const int16_t* in,
                    int16_t* out,
                    int16_t gain,
                    size_t length,
                    int right_shift);
// Rounded sum of two scaled vectors. -1 (nothing written) for a negative
// shift or a missing array, else 0.
int SplScaleAndAdd(const int16_t* a,
                   int16_t gain_a,
                   const int16_t* b,
                   int16_t gain_b,
                   int right_shift,
                   int16_t* out,
                   size_t length);
// shift > 0: in >> shift; otherwise in << -shift (no saturation).
void SplShiftW16(int16_t* out, size_t length, const int16_t* in, int shift);
// Right shift (left for negative), saturated to 16 bits.
void SplShiftW32ToW16(int16_t* out,
                      size_t length,
                      const int32_t* in,
                      int shift);
// Q12 LPC (order + 1 values, a[0] = 4096) and Q15 reflection coefficients
// from order + 1 autocorrelation values; order at most 20. Returns 1 for a
// stable filter, 0 when a reflection coefficient leaves (-32750, 32750).
int SplLevinsonDurbin(const int32_t* autocorrelation,
                      int16_t* lpc,
                      int16_t* reflection,
                      size_t order);
// floor(sqrt(value)); 0 for value <= 0.
int32_t SplSqrtFloor(int32_t value);
// seed = (seed * 69069 + 1) & 0x7FFFFFFF; a Gaussian value in Q13 from a
// 256-entry table indexed by seed >> 23.
int16_t SplRandN(uint32_t* seed);
// Energy sum (x * x) >> scale, with the scale chosen so the sum cannot
// overflow and written to *scale.
int32_t SplEnergy(const int16_t* in, size_t length, int* scale);
// Autocorrelation of lags 0..order (order <= length), scaled like SplEnergy.
// Returns order + 1.
size_t SplAutoCorrelation(const int16_t* in,
                          size_t length,
                          size_t order,
                          int32_t* result,
                          int* scale);

#endif  // BASE_AUDIO_SIGNAL_PROCESSING_H_
