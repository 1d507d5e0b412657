// Reproducible random images for the segmentation tests.
#ifndef POSE_TESTING_RANDOM_BYTES_H_
#define POSE_TESTING_RANDOM_BYTES_H_

#include <cstdint>
#include <random>
#include <vector>

namespace pose_testing {

inline std::vector<uint8_t> RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> b(n);
  for (uint8_t& v : b)
    v = static_cast<uint8_t>(rng());
  return b;
}

}  // namespace pose_testing

#endif  // POSE_TESTING_RANDOM_BYTES_H_
