// Shared helpers of the kernel tests: a seeded generator and the number of
// random cases, which TAVO_KERNEL_CASES raises for the long runs
// (scripts/soak.sh).
#ifndef CODEC_H264_ENCODER_TESTING_KERNEL_CASES_H_
#define CODEC_H264_ENCODER_TESTING_KERNEL_CASES_H_

#include <cstdint>
#include <cstdlib>
#include <random>

namespace test {

inline int KernelCases(int ci_default) {
  const char* v = std::getenv("TAVO_KERNEL_CASES");
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : ci_default;
}

struct Rng {
  std::mt19937 gen;
  explicit Rng(uint32_t seed) : gen(seed) {}
  int Int(int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(gen);
  }
  // Mostly uniform, sometimes the ends of the range.
  int Edgy(int lo, int hi) {
    const int r = Int(0, 9);
    return r == 0 ? lo : (r == 1 ? hi : Int(lo, hi));
  }
};

}  // namespace test

#endif  // CODEC_H264_ENCODER_TESTING_KERNEL_CASES_H_
