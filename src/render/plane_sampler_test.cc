#include "render/plane_sampler.h"

#include <cstdint>
#include <vector>

#include "gtest/gtest.h"

namespace avcore {
namespace {

struct SampleCase {
  const char* name;
  int32_t src_w;
  int32_t src_h;
  PlaneSampler::Grid grid;
  int32_t width;
  int32_t height;
};

// Each form of the vector loops the processor has (SSSE3 alone blends
// whole rows eight at a time; with AVX2 sixteen, and eight for the rest)
// against the plain ones, byte for byte. The planes end exactly after their
// last row's last texel, so a load past the row shows under the address
// sanitizer; every case runs through the same two samplers, so taps kept
// from the case before would show as well.
class PlaneSamplerTest : public testing::TestWithParam<PlaneSampler::Simd> {};

TEST_P(PlaneSamplerTest, VectorLoopsGiveThePlainLoopsBytes) {
  const SampleCase cases[] = {
      {"shrink 720 to 544, between pixels",
       181,
       97,
       {0.37, 1.2, 1.3235, 1.3},
       137,
       73},
      {"chroma of that, enlarged", 91, 49, {0.185, 0.6, 0.66, 0.65}, 137, 73},
      {"enlarge, clamped at every edge", 23, 19, {0, 0, 0.377, 0.38}, 61, 50},
      {"shrink by five: wider than a window",
       257,
       40,
       {0, 0, 5.14, 4.4},
       50,
       9},
      {"eight columns over 16 or 17 texels",
       150,
       4,
       {0, 0, 150.0 / 70, 1},
       70,
       4},
      {"pixel for pixel onto the last texel", 40, 6, {0, 0, 1, 1}, 40, 6},
      {"weights rounding up to the next texel",
       64,
       8,
       {0.999, 0.999, 1, 1},
       63,
       7},
      {"narrower than a window", 15, 7, {0.25, 0, 0.48, 0.9}, 31, 8},
      {"fewer columns than a group", 31, 5, {0, 0, 4.43, 1}, 7, 5},
      {"one texel wide", 1, 5, {0, 0, 0.1, 0.6}, 9, 8},
      {"two texels wide", 2, 2, {0, 0, 0.117, 0.5}, 17, 3},
      {"odd everything", 333, 3, {0.77, 0.1, 1.91, 0.7}, 173, 4},
  };
  PlaneSampler vector_sampler(GetParam());
  PlaneSampler plain_sampler(false);
  uint32_t seed = 12345;
  for (int pass = 0; pass < 2; ++pass) {
    for (const SampleCase& c : cases) {
      SCOPED_TRACE(c.name);
      const int32_t stride = c.src_w + (pass ? 5 : 0);
      std::vector<uint8_t> plane(static_cast<size_t>(stride) * (c.src_h - 1) +
                                 c.src_w);
      for (size_t i = 0; i < plane.size(); ++i) {
        seed = seed * 1664525u + 1013904223u;
        // Extremes side by side as well as everything between.
        plane[i] =
            i % 7 == 0 ? (i % 2 ? 255 : 0) : static_cast<uint8_t>(seed >> 24);
      }
      PlaneSampler::Plane src;
      src.data = plane.data();
      src.stride = stride;
      src.width = c.src_w;
      src.height = c.src_h;
      const int32_t dst_stride = c.width + 3;
      std::vector<uint8_t> fast(static_cast<size_t>(dst_stride) * c.height,
                                0xA5);
      std::vector<uint8_t> plain = fast;
      vector_sampler.Sample(src, c.grid, fast.data(), dst_stride, c.width,
                            c.height);
      plain_sampler.Sample(src, c.grid, plain.data(), dst_stride, c.width,
                           c.height);
      ASSERT_EQ(fast, plain);
      for (int32_t y = 0; y < c.height; ++y) {
        for (int32_t x = c.width; x < dst_stride; ++x)
          ASSERT_EQ(plain[static_cast<size_t>(y) * dst_stride + x], 0xA5);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Simd,
                         PlaneSamplerTest,
                         testing::Values(PlaneSampler::Simd::kSsse3,
                                         PlaneSampler::Simd::kAvx2),
                         [](const auto& info) {
                           return info.param == PlaneSampler::Simd::kSsse3
                                      ? "Ssse3"
                                      : "Avx2";
                         });

}  // namespace
}  // namespace avcore
