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

#endif  // BASE_AUDIO_SIGNAL_PROCESSING_H_
