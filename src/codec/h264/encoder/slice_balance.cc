/*
 * Turns the last picture's macroblock counts and coding times into new slice sizes.
 * ComputeSliceComplexity stores each slice's speed as a percentage in iComplexityPercent, and
 * DynamicSliceRuns later scales the picture's macroblock count by it. SliceTimeSpread reads only
 * the times, so whether to move the boundaries can be decided without the shares.
 */
#include "codec/h264/encoder/slice_balance.h"

#include <cmath>

namespace WelsEnc {
inline namespace TAVO_WELS_ABI {

void ComputeSliceComplexity(SSliceLoad* slices, int32_t n) {
  if (!slices || n <= 0)
    return;
  // Speeds in macroblocks per 10 ms: in macroblocks per 100 us a slice
  // slower than 200 us a macroblock (a large picture, a slow machine)
  // rounds to 0, and with every slice at 0 all but the last would shrink
  // to the least they may hold.
  int64_t speed[64];
  int64_t sum = 0;
  const int32_t count = n < 64 ? n : 64;
  for (int32_t i = 0; i < count; ++i) {
    const int64_t mbs = slices[i].iMbCount > 0 ? slices[i].iMbCount : 0;
    const int64_t t = slices[i].uiConsumeTimeUs;
    // Rounded to nearest. With 24, 24, 24 and 27 macroblocks in 4000, 1000, 1000 and 1000 us the
    // speeds are 60, 240, 240 and 270, and of their sum 810 the first slice gets 7 percent.
    speed[i] = t ? (mbs * 10000 + t / 2) / t : mbs * 10000;
    sum += speed[i];
  }
  for (int32_t i = 0; i < count; ++i)
    slices[i].iComplexityPercent = static_cast<int32_t>(
        sum ? (sum / 2 + speed[i] * 100) / sum : speed[i] * 100);
}

float SliceTimeSpread(const SSliceLoad* slices, int32_t n) {
  if (!slices || n <= 0)
    return -1.0f;
  uint64_t total = 0;
  for (int32_t i = 0; i < n; ++i)
    total += slices[i].uiConsumeTimeUs;
  if (total == 0)
    return -1.0f;
  const float even = 1.0f / static_cast<float>(n);
  float sum = 0.0f;
  for (int32_t i = 0; i + 1 < n; ++i) {
    const float d = static_cast<float>(slices[i].uiConsumeTimeUs) /
                        static_cast<float>(total) -
                    even;
    sum += d * d;
  }
  return std::sqrt(sum / static_cast<float>(n));
}

float SliceBalanceThreshold(int32_t n) {
  if (n >= 8)
    return 0.032001f;
  if (n >= 4)
    return 0.021501f;
  if (n >= 2)
    return 0.020001f;
  return 1.0f;
}

bool DynamicSliceRuns(const SSliceLoad* slices,
                      int32_t n,
                      int32_t mb_count,
                      int32_t min_mbs,
                      int32_t group,
                      int32_t* runs) {
  if (!slices || !runs || n < 2 || n % 2 != 0 || mb_count <= 0)
    return false;
  int64_t least = min_mbs;
  if (group > 0) {
    if (static_cast<int64_t>(group) * n >= mb_count)
      return false;
    least = group;
  }
  if (least < 1)
    least = 1;
  int64_t left = mb_count;
  // The most a slice may take while each later one still gets `least`: 99 macroblocks, 4 slices
  // and a least of 11 give 66.
  int64_t most = mb_count - (n - 1) * least;
  if (most < least)
    return false;
  for (int32_t i = 0; i + 1 < n; ++i) {
    int64_t a =
        (static_cast<int64_t>(mb_count) * slices[i].iComplexityPercent + 50) /
        100;
    if (group > 0)
      a -= a % group;
    if (a < least)
      a = least;
    else if (a > most)
      a = most;
    if (left - a <= 0)
      return false;
    runs[i] = static_cast<int32_t>(a);
    left -= a;
    most = left - (n - i - 2) * least;
  }
  // The last slice takes the remainder, so the runs add up to mb_count however the percentages
  // round; its own share is not read.
  runs[n - 1] = static_cast<int32_t>(left);
  return true;
}

}  // namespace TAVO_WELS_ABI
}  // namespace WelsEnc
