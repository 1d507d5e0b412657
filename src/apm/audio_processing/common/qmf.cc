#include "apm/audio_processing/common/qmf.h"

namespace {

// Q16 all-pass coefficients of the two polyphase branches.
constexpr uint16_t kBranchA[3] = {6418, 36982, 57261};
constexpr uint16_t kBranchB[3] = {21333, 49062, 63010};

inline int32_t SubSat32(int32_t a, int32_t b) {
  const int64_t d = static_cast<int64_t>(a) - b;
  if (d > INT32_MAX)
    return INT32_MAX;
  if (d < INT32_MIN)
    return INT32_MIN;
  return static_cast<int32_t>(d);
}

// c + d * coef / 2^16, the product formed from the high and low 16-bit
// halves of d (the low half unsigned), wrapping like the 32-bit words it
// works in.
inline int32_t ScaleDiff(uint16_t coef, int32_t d, int32_t c) {
  const uint32_t high = static_cast<uint32_t>((d >> 16) * coef);
  const uint32_t low = (static_cast<uint32_t>(d & 0xFFFF) * coef) >> 16;
  return static_cast<int32_t>(static_cast<uint32_t>(c) + high + low);
}

// Three first-order all-pass sections y = x[-1] + c (x - y[-1]) in cascade;
// state[2s] and state[2s + 1] are the last input and output of section s.
inline int32_t AllPass3(int32_t x, const uint16_t* coef, int32_t* state) {
  for (int s = 0; s < 3; ++s) {
    const int32_t y =
        ScaleDiff(coef[s], SubSat32(x, state[2 * s + 1]), state[2 * s]);
    state[2 * s] = x;
    state[2 * s + 1] = y;
    x = y;
  }
  return x;
}

inline int16_t Sat16(int32_t v) {
  return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v));
}

}  // namespace

void qmf_split_bands(const int16_t* in,
                     int count,
                     int16_t* low,
                     int16_t* high,
                     int32_t* state1,
                     int32_t* state2) {
  for (int i = 0; i < count / 2; ++i) {
    const int32_t even = AllPass3(in[2 * i] * 1024, kBranchB, state2);
    const int32_t odd = AllPass3(in[2 * i + 1] * 1024, kBranchA, state1);
    low[i] = Sat16((odd + even + 1024) >> 11);
    high[i] = Sat16((odd - even + 1024) >> 11);
  }
}

void qmf_merge_bands(const int16_t* low,
                     const int16_t* high,
                     int band_count,
                     int16_t* out,
                     int32_t* state1,
                     int32_t* state2) {
  for (int i = 0; i < band_count; ++i) {
    const int32_t sum = AllPass3((low[i] + high[i]) * 1024, kBranchB, state1);
    const int32_t diff = AllPass3((low[i] - high[i]) * 1024, kBranchA, state2);
    out[2 * i] = Sat16((diff + 512) >> 10);
    out[2 * i + 1] = Sat16((sum + 512) >> 10);
  }
}
