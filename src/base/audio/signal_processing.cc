#include "base/audio/signal_processing.h"

#include <limits>
#include <mutex>

namespace {

int16_t MaxAbsValue16Plain(const int16_t* vector, size_t length) {
  int maximum = 0;
  for (size_t i = 0; i < length; ++i) {
    int a = vector[i] < 0 ? -vector[i] : vector[i];
    if (a > maximum)
      maximum = a;
  }
  return static_cast<int16_t>(maximum > 32767 ? 32767 : maximum);
}

using MaxAbsValue16Fn = int16_t (*)(const int16_t*, size_t);
MaxAbsValue16Fn g_max_abs_value16 = nullptr;
std::once_flag g_spl_once;

// One all-pass section: step(d, c) with the low 16-bit product unsigned.
inline int32_t AllpassStep(int32_t d, int32_t c) {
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
  return value == 0 ? 32 : __builtin_clz(value);
}

int SplNormW32(int32_t value) {
  if (value == 0)
    return 0;
  uint32_t v = static_cast<uint32_t>(value);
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
  const int sh = SplCountLeadingZeros32(static_cast<uint32_t>(a)) - 1;
  a = static_cast<int32_t>(static_cast<uint32_t>(a) << sh);
  if (a < 2147450880)
    a = (a + 32768) & static_cast<int32_t>(0xFFFF0000u);
  else
    a = 2147418112;

  // Six-term series; additions wrap as 32-bit two's complement.
  const int32_t h = a / 2;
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
  return (r & 65535) >> (sh / 2);
}

int32_t DivInt32ByInt16(int32_t numerator, int32_t divisor) {
  const int16_t d = static_cast<int16_t>(divisor);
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
  int32_t s0 = state[0], s1 = state[1], s2 = state[2], s3 = state[3];
  int32_t s4 = state[4], s5 = state[5], s6 = state[6], s7 = state[7];
  for (size_t i = 0; i < count / 2; ++i) {
    int32_t e = static_cast<int32_t>(in[2 * i]) * 1024;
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

    int32_t y = (s3 + s7 + 1024) >> 11;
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
