// Fixed-point primitives of the SILK speech coder's arithmetic.
#ifndef APM_AUDIO_PROCESSING_AGC_SILK_FIXED_H_
#define APM_AUDIO_PROCESSING_AGC_SILK_FIXED_H_

#include <stdint.h>

namespace silk {

// (a * low 16 bits of b) >> 16
inline int32_t Smulwb(int32_t a, int32_t b) {
  return static_cast<int32_t>(
      (static_cast<int64_t>(a) * static_cast<int16_t>(b)) >> 16);
}
// The addition goes through unsigned so that an overflow wraps instead of being undefined.
inline int32_t Smlawb(int32_t acc, int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(acc) +
                              static_cast<uint32_t>(Smulwb(a, b)));
}
inline int32_t Smulww(int32_t a, int32_t b) {
  return static_cast<int32_t>((static_cast<int64_t>(a) * b) >> 16);
}
inline int32_t Smulbb(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<int16_t>(a)) *
         static_cast<int16_t>(b);
}
inline int32_t Smlabb(int32_t acc, int32_t a, int32_t b) {
  return acc + Smulbb(a, b);
}
// Both inputs must be non-negative: their sum then fits 32 unsigned bits, and a set top bit means
// it passed INT32_MAX.
inline int32_t AddPosSat32(int32_t a, int32_t b) {
  const uint32_t s = static_cast<uint32_t>(a) + static_cast<uint32_t>(b);
  return (s & 0x80000000u) ? INT32_MAX : static_cast<int32_t>(s);
}
// Needs shift >= 1. Shift 1 is separate so that adding 1 cannot overflow at INT32_MAX. 3072 with
// shift 11 gives 3, then 4 >> 1 = 2.
inline int32_t RshiftRound(int32_t a, int shift) {
  return shift == 1 ? (a >> 1) + (a & 1) : ((a >> (shift - 1)) + 1) >> 1;
}
inline int16_t Sat16(int32_t a) {
  return static_cast<int16_t>(a > 32767 ? 32767 : a < -32768 ? -32768 : a);
}
inline int32_t Clz32(int32_t a) {
  return a == 0 ? 32 : __builtin_clz(static_cast<uint32_t>(a));
}
inline int32_t Ror32(int32_t a, int rot) {
  const uint32_t x = static_cast<uint32_t>(a);
  // Zero is handled apart because a shift by 32 is undefined; a negative rot rotates left.
  if (rot == 0)
    return a;
  if (rot < 0)
    return static_cast<int32_t>((x << -rot) | (x >> (32 + rot)));
  return static_cast<int32_t>((x << (32 - rot)) | (x >> rot));
}
// Leading zeros and the next seven bits below the leading one.
inline void ClzFrac(int32_t in, int32_t* lz, int32_t* frac_q7) {
  // For 1000, z is 22; rotating right by 2 gives 250, whose low seven bits are 122.
  const int32_t z = Clz32(in);
  *lz = z;
  *frac_q7 = Ror32(in, 24 - z) & 0x7f;
}
// Approximate 128 * log2(x), x > 0.
inline int32_t Lin2Log(int32_t x) {
  int32_t lz, frac;
  ClzFrac(x, &lz, &frac);
  // The parabola corrects the linear fraction: 1000 gives 122 + 1 + 9 * 128 = 1275, against an
  // exact 1275.6.
  return Smlawb(frac, frac * (128 - frac), 179) + ((31 - lz) << 7);
}
// Approximate square root, 0 for x <= 0.
inline int32_t SqrtApprox(int32_t x) {
  if (x <= 0)
    return 0;
  int32_t lz, frac;
  ClzFrac(x, &lz, &frac);
  // 10000 has 18 leading zeros: 46214 >> 9 = 90, and the fraction 28 adds 8, giving 98.
  int32_t y = (lz & 1) ? 32768 : 46214;  // 46214 = sqrt(2) * 32768
  y >>= lz >> 1;
  return Smlawb(y, y, Smulbb(213, frac));
}
// Sigmoid of a Q5 argument, Q15 result, piecewise linear.
inline int32_t SigmQ15(int32_t in_q5) {
  static constexpr int32_t kSlopeQ10[6] = {237, 153, 73, 30, 12, 7};
  static constexpr int32_t kPosQ15[6] = {16384, 23955, 28861,
                                         31213, 32178, 32548};
  static constexpr int32_t kNegQ15[6] = {16384, 8812, 3906, 1554, 589, 219};
  if (in_q5 < 0) {
    in_q5 = -in_q5;
    if (in_q5 >= 6 * 32)
      return 0;
    const int i = in_q5 >> 5;
    return kNegQ15[i] - Smulbb(kSlopeQ10[i], in_q5 & 0x1f);
  }
  if (in_q5 >= 6 * 32)
    return 32767;
  // The bits above the low five pick a unit-wide segment: 48 (1.5) gives 23955 + 153 * 16 = 26403.
  const int i = in_q5 >> 5;
  return kPosQ15[i] + Smulbb(kSlopeQ10[i], in_q5 & 0x1f);
}

}  // namespace silk

#endif  // APM_AUDIO_PROCESSING_AGC_SILK_FIXED_H_
