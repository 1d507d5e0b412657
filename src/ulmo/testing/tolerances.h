// How Ulmo tests compare numbers: data movement, packing and integer paths
// bit-exact; float element-wise results within 2 ulp of numpy float32
// unless a kernel fixes another rounding; accumulations of K terms within
// 1e-5 * (1 + |b|) * sqrt(K). Every value test of an execution also runs at
// each of kThreadCounts and must give bit-identical outputs.
#ifndef ULMO_TESTING_TOLERANCES_H_
#define ULMO_TESTING_TOLERANCES_H_

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace Ulmo {
namespace testkit {

inline constexpr int kThreadCounts[] = {1, 2, 3, 4, 8};
inline constexpr int64_t kElementWiseUlp = 2;

// Distance in units in the last place between two floats (0 for +0/-0;
// the largest value when either is NaN and they differ).
inline int64_t UlpDistance(float a, float b) {
  if (std::isnan(a) || std::isnan(b))
    return std::isnan(a) && std::isnan(b) ? 0
                                          : std::numeric_limits<int64_t>::max();
  auto ordered = [](float f) {
    int32_t i;
    std::memcpy(&i, &f, sizeof(i));
    return i < 0 ? int64_t{INT32_MIN} - i : int64_t{i};
  };
  const int64_t d = ordered(a) - ordered(b);
  return d < 0 ? -d : d;
}

inline bool WithinAccumulationTolerance(double a, double b, int64_t terms) {
  return std::fabs(a - b) <=
         1e-5 * (1.0 + std::fabs(b)) * std::sqrt(static_cast<double>(terms));
}

}  // namespace testkit
}  // namespace Ulmo

#endif  // ULMO_TESTING_TOLERANCES_H_
