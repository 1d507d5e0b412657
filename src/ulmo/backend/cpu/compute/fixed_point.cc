/*
 * Computes exponentials and reciprocals of fixed-point values, and the multiplier and output clamp
 * a uint8 operator needs. expOnNegativeValuesQ cuts its argument into a small rest, handed to
 * ExpOfQuarterInterval, and whole quarters, covered by table factors. ReciprocalOfOnePlus refines
 * a linear guess by Newton steps. Nothing here keeps state between calls.
 */
#include "ulmo/backend/cpu/compute/fixed_point.h"

#include <algorithm>
#include <cmath>

namespace Ulmo {
namespace CPUFixedPoint {

int32_t ExpOfQuarterInterval(int32_t a) {
  constexpr int32_t kConstantTerm = 1895147668;  // e^(-1/8)
  constexpr int32_t kOneThird = 715827883;
  // a + 1/8 lies in [-1/8, 1/8): the Taylor terms stay far from overflow.
  const int32_t x = saturateInt32(int64_t{a} + (int64_t{1} << 28));
  const int32_t x2 = SaturatingDoublingHighMul(x, x);
  const int32_t x3 = SaturatingDoublingHighMul(x2, x);
  const int32_t x4 = SaturatingDoublingHighMul(x2, x2);
  const int32_t x4Over4 = RoundingDivideByPOT(x4, 2);
  // ((x^4/4 + x^3)/3 + x^2)/2 equals x^2/2 + x^3/6 + x^4/24. With the 1 + x added below this is
  // the fourth-order series of e^x, scaled by e^(-1/8) to undo the shift.
  const int32_t poly = RoundingDivideByPOT(
      saturateInt32(int64_t{SaturatingDoublingHighMul(
                        saturateInt32(int64_t{x4Over4} + x3), kOneThird)} +
                    x2),
      1);
  return saturateInt32(int64_t{kConstantTerm} +
                       SaturatingDoublingHighMul(
                           kConstantTerm, saturateInt32(int64_t{x} + poly)));
}

int32_t expOnNegativeValuesQ(int32_t a, int integerBits) {
  if (a == 0)
    return kInt32Max;
  const int fractionBits = 31 - integerBits;
  const int32_t quarter = int32_t{1} << (fractionBits - 2);
  const int32_t mask = quarter - 1;
  const int32_t r = (a & mask) - quarter;
  // r is in [-1/4, 0): Q0.31 after the exact multiply by 2^integerBits.
  int32_t result = ExpOfQuarterInterval(r * (int32_t{1} << integerBits));
  // A multiple of 1/4 whose set bits each pick a factor. For a = -1 in Q5.26, r is -1/4 and the
  // remainder 3/4: bits 24 and 25 select e^(-1/4) and e^(-1/2), which with e^(-1/4) from r make
  // e^(-1).
  const int64_t remainder = int64_t{r} - a;
  // e^(-1/4), e^(-1/2), e^(-1), e^(-2), e^(-4), e^(-8), e^(-16).
  static constexpr int32_t kFactors[] = {
      1672461947, 1302514674, 790015084, 290630308, 39332535, 720401, 242};
  for (int k = 0; k < 7; ++k) {
    // Exponent k - 2 takes part only while it fits the integer bits.
    if (integerBits <= k - 2)
      break;
    const int bit = fractionBits - 2 + k;
    if (bit < 63 && (remainder & (int64_t{1} << bit)))
      result = SaturatingDoublingHighMul(result, kFactors[k]);
  }
  return result;
}

int32_t ReciprocalOfOnePlus(int32_t a) {
  const int64_t sum = int64_t{a} + kInt32Max;
  // h = (1 + a) / 2 in Q0.31, so the guess 48/17 - 32/17 * h starts close to 1 / h.
  const int32_t h = static_cast<int32_t>((sum + (sum >= 0 ? 1 : -1)) / 2);
  constexpr int32_t kC48Over17 = 1515870810;
  constexpr int32_t kCNeg32Over17 = -1010580540;
  int32_t x = saturateInt32(int64_t{kC48Over17} +
                            SaturatingDoublingHighMul(h, kCNeg32Over17));
  constexpr int32_t kOne = int32_t{1} << 29;  // 1 in Q2.29
  for (int i = 0; i < 3; ++i) {
    const int32_t hx = SaturatingDoublingHighMul(h, x);
    const int32_t oneMinus = saturateInt32(int64_t{kOne} - hx);
    // Newton correction x * (1 - h * x). The product of two Q2.29 values is Q4.27; the factor 4
    // restores Q2.29.
    const int32_t step =
        saturateInt32(int64_t{SaturatingDoublingHighMul(x, oneMinus)} * 4);
    x = saturateInt32(int64_t{x} + step);
  }
  // x approximates 2 / (1 + a) in Q2.29; half of it in Q0.31 is 2 * x. For a = 0 that is 2^31,
  // hence the saturation.
  return saturateInt32(int64_t{x} * 2);
}

bool quantizeMultiplier(double x, int32_t* multiplier, int* exponent) {
  *multiplier = 0;
  *exponent = 0;
  if (x == 0)
    return true;
  if (!std::isfinite(x) || x < 0)
    return false;
  int e = 0;
  const double q = std::frexp(x, &e);
  int64_t m = std::llround(q * 2147483648.0);
  // A q just under 1 can round up to 2^31, which int32_t cannot hold: 1 - 2^-40 becomes 2^30 with
  // exponent 1.
  if (m == (int64_t{1} << 31)) {
    m = int64_t{1} << 30;
    ++e;
  }
  *multiplier = static_cast<int32_t>(m);
  *exponent = e;
  return true;
}

void activationRangeUint8(int activation,
                          int32_t z,
                          float s,
                          int32_t* minOut,
                          int32_t* maxOut) {
  // A zero or non-finite scale has no quotient; it is taken as 0 (bounded
  // before the conversion, which would otherwise be undefined).
  auto at = [&](float real) -> int64_t {
    float q = std::round(real / s);
    if (std::isnan(q))
      q = 0.0f;
    q = std::clamp(q, -1.0e6f, 1.0e6f);
    return int64_t{z} + static_cast<int64_t>(q);
  };
  // With z = 128 and s = 0.5, code 3 gives [128, 140].
  int64_t lo = 0, hi = 255;
  if (activation == 3) {
    lo = std::max<int64_t>(0, at(0.0f));
    hi = std::min<int64_t>(255, at(6.0f));
  } else if (activation == 2) {
    lo = std::max<int64_t>(0, at(-1.0f));
    hi = std::min<int64_t>(255, at(1.0f));
  } else if (activation == 1) {
    lo = std::max<int64_t>(0, at(0.0f));
  }
  *minOut = static_cast<int32_t>(std::clamp<int64_t>(lo, 0, 255));
  *maxOut = static_cast<int32_t>(std::clamp<int64_t>(hi, 0, 255));
}

}  // namespace CPUFixedPoint
}  // namespace Ulmo
