// Fixed-point arithmetic of the 8-bit quantised operators: the rounding
// shifts, the saturating doubling high multiply, the exponential of
// non-positive values, the reciprocal of 1 + x and the conversion of a real
// multiplier into a Q0.31 mantissa and a power of two.
//
// Qm.n: a signed 32-bit value with m integer and n fraction bits. Every
// intermediate that could leave 32 bits is formed in 64 bits, so no input
// value makes these functions undefined (they stay bit-identical to the
// 32-bit forms wherever those are defined).
#ifndef ULMO_BACKEND_CPU_COMPUTE_FIXED_POINT_H_
#define ULMO_BACKEND_CPU_COMPUTE_FIXED_POINT_H_

#include <cstdint>
#include <limits>

namespace Ulmo {
namespace CPUFixedPoint {

constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();
constexpr int32_t kInt32Min = std::numeric_limits<int32_t>::min();

inline int32_t saturateInt32(int64_t v) {
  return v > kInt32Max ? kInt32Max : v < kInt32Min ? kInt32Min : int32_t(v);
}

// round(a * b / 2^31), halves away from zero; a = b = INT32_MIN saturates.
inline int32_t SaturatingDoublingHighMul(int32_t a, int32_t b) {
  if (a == kInt32Min && b == kInt32Min)
    return kInt32Max;
  const int64_t p = int64_t{a} * b;
  const int64_t nudge = p >= 0 ? (int64_t{1} << 30) : 1 - (int64_t{1} << 30);
  return static_cast<int32_t>((p + nudge) / (int64_t{1} << 31));
}

// x / 2^e rounded to nearest, halves away from zero. Any e >= 0 (the 32-bit
// form stops at 31; past it the exact quotient of a 32-bit x is 0 or -1).
inline int64_t roundingDivideByPOT64(int64_t x, int e) {
  if (e <= 0)
    return x;
  if (e > 62)
    return 0;
  const int64_t mask = (int64_t{1} << e) - 1;
  const int64_t remainder = x & mask;
  const int64_t threshold = (mask >> 1) + (x < 0 ? 1 : 0);
  return (x >> e) + (remainder > threshold ? 1 : 0);
}

inline int32_t RoundingDivideByPOT(int32_t x, int e) {
  return static_cast<int32_t>(roundingDivideByPOT64(x, e));
}

// e^a for a in [-1/4, 0), Q0.31 in and out.
int32_t ExpOfQuarterInterval(int32_t a);
// e^a for a <= 0 with `integerBits` integer bits (4 or 5), Q0.31 out;
// a = 0 gives INT32_MAX.
int32_t expOnNegativeValuesQ(int32_t a, int integerBits);
// Q5.26 in.
inline int32_t ExpOfNegative(int32_t a) {
  return expOnNegativeValuesQ(a, 5);
}
// 1 / (1 + x) for x in [0, 1), Q0.31 in and out.
int32_t ReciprocalOfOnePlus(int32_t a);

// x = q * 2^exponent with q in [0.5, 1); *multiplier = round(q * 2^31)
// (2^31 becomes 2^30 with the exponent one higher). x = 0 gives 0 and 0.
// False, with both 0, for a value that is not finite or not above 0.
bool quantizeMultiplier(double x, int32_t* multiplier, int* exponent);

// Output clamp of an activation code on a uint8 output with zero point z and
// scale s: 1 ReLU, 2 [-1, 1], 3 ReLU6, else none. The quotients are rounded
// in single precision, halves away from zero.
void activationRangeUint8(int activation,
                          int32_t z,
                          float s,
                          int32_t* minOut,
                          int32_t* maxOut);

// Requantisation of one 32-bit accumulator: (acc << leftShift), the doubling
// high product with `multiplier`, then a rounding right shift by
// `rightShift` (>= 0).
inline int32_t requantize(int32_t acc,
                          int32_t multiplier,
                          int leftShift,
                          int rightShift) {
  // Past 32 every non-zero value saturates already.
  const int shift = leftShift > 32 ? 32 : leftShift;
  const int32_t x = saturateInt32(int64_t{acc} * (int64_t{1} << shift));
  return RoundingDivideByPOT(SaturatingDoublingHighMul(x, multiplier),
                             rightShift);
}

}  // namespace CPUFixedPoint
}  // namespace Ulmo

#endif  // ULMO_BACKEND_CPU_COMPUTE_FIXED_POINT_H_
