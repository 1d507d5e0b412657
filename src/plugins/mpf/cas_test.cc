/*
 * Checks the sharpening filter at three levels. The portable kernel is compared byte for byte with
 * ffmpeg, the vector kernels are held within one of the portable kernel, and Cas objects are
 * driven through process_luma for argument checks, in-place buffering and allocation failure.
 * TestPlane supplies repeatable input and Portable the reference output. The log sink and the
 * allocator hook outlive a single call, so the tests that set them also restore them.
 */
#include "plugins/mpf/cas.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "plugins/mpf/mpf_clock.h"
#include "plugins/mpf/mpf_log.h"
#include "plugins/mpf/pal_pool.h"
#include "testing/peer_check.h"
#include "testing/simulated_clock.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace mpf {
namespace test_cas {

// A plane with flat areas, hard edges and noise, so that every branch of
// the formula (flat, edge, textured) is exercised.
std::vector<uint8_t> TestPlane(int w, int h, int stride, uint32_t seed) {
  std::vector<uint8_t> plane(static_cast<size_t>(stride) * h, 0xEE);
  // Unsigned arithmetic wraps by definition, so a seed always gives the same pixels. One step is
  // drawn per pixel and none for padding, so planes of equal width, height and seed have equal
  // pixels even when their strides differ.
  uint32_t s = seed * 2654435761u + 1;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      s = s * 1103515245u + 12345u;
      const int block = ((x / 7 + y / 5) & 1) ? 200 : 40;
      const int noise = static_cast<int>((s >> 16) % 48) - 24;
      int v = block + noise;
      if ((x + y) % 29 == 0)
        v = (s >> 8) & 0xff;
      plane[static_cast<size_t>(y) * stride + x] =
          static_cast<uint8_t>(std::clamp(v, 0, 255));
    }
  }
  return plane;
}

// Runs the portable kernel over all rows in one call, without a Cas object. The width serves as
// both strides, so src has to be packed.
std::vector<uint8_t> Portable(const std::vector<uint8_t>& src,
                              int w,
                              int h,
                              float strength) {
  std::vector<uint8_t> dst(static_cast<size_t>(w) * h);
  CasKernelPortable(src.data(), w, dst.data(), w, w, h, strength, 0, h);
  return dst;
}

// Lines of the library's logger while the recorder lives.
class MpfLogLines {
 public:
  MpfLogLines() {
    SetLogSinkForTesting(
        [this](const std::string& line) { lines_.push_back(line); });
  }
  // Removes the sink before lines_ is destroyed; a later log line would otherwise be appended to a
  // dead vector.
  ~MpfLogLines() { SetLogSinkForTesting(nullptr); }
  int Count(const std::string& text) const {
    return static_cast<int>(std::count_if(
        lines_.begin(), lines_.end(),
        [&](const auto& l) { return l.find(text) != std::string::npos; }));
  }

 private:
  std::vector<std::string> lines_;
};

void* FailingAllocate(size_t) {
  return nullptr;
}

}  // namespace test_cas

using test_cas::Portable;
using test_cas::TestPlane;

// The reference is FFmpeg's cas filter on the same gray image.
TEST(CasTest, PortableKernelEqualsFfmpegCas) {
  TAVO_REQUIRE_PEERS(::test::MissingProgramsReason({"ffmpeg"}));
  struct Case {
    int w, h;
    float strength;
  };
  // The first cases are smaller than a 3x3 neighbourhood, so the handling of missing neighbours is
  // compared too.
  const Case kCases[] = {
      {1, 1, 0.75f},   {2, 1, 0.0f},     {1, 3, 1.0f},
      {3, 2, 0.5f},    {17, 9, 0.25f},   {64, 33, 1.0f},
      {127, 61, 0.0f}, {320, 181, 0.6f}, {1920, 1080, 0.75f}};
  // One ffmpeg run filters every case (a process start per case would
  // dominate the test's time).
  ::test::ScopedTempDir dir;
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y"};
  std::string graph;
  std::vector<std::vector<uint8_t>> sources;
  for (size_t n = 0; n < std::size(kCases); ++n) {
    const auto& c = kCases[n];
    // The stride equals the width because a binary PGM holds its rows back to back after the text
    // header.
    sources.push_back(TestPlane(c.w, c.h, c.w, c.w * 31 + c.h));
    const std::string in = dir.path() + "/in" + std::to_string(n) + ".pgm";
    std::string pgm =
        "P5\n" + std::to_string(c.w) + " " + std::to_string(c.h) + "\n255\n";
    pgm.append(reinterpret_cast<const char*>(sources.back().data()),
               sources.back().size());
    ASSERT_TRUE(::test::WriteStringToFile(in, pgm));
    argv.insert(argv.end(), {"-i", in});
    char filter[96];
    // Each input gets its own chain and output label; the first is
    // "[0]format=gray,cas=strength=0.750000:planes=1[o0];". The value planes=1 selects the first
    // plane, the only one in a gray image.
    snprintf(filter, sizeof(filter),
             "[%zu]format=gray,cas=strength=%.6f:planes=1[o%zu];", n,
             c.strength, n);
    graph += filter;
  }
  graph.pop_back();
  argv.insert(argv.end(), {"-filter_complex", graph});
  for (size_t n = 0; n < std::size(kCases); ++n) {
    argv.insert(argv.end(), {"-map", "[o" + std::to_string(n) + "]", "-pix_fmt",
                             "gray", "-f", "rawvideo",
                             dir.path() + "/out" + std::to_string(n) + ".raw"});
  }
  int code = 0;
  std::string err;
  ::test::RunProgram(argv, &code, &err);
  ASSERT_EQ(0, code) << err;
  for (size_t n = 0; n < std::size(kCases); ++n) {
    const auto& c = kCases[n];
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) +
                 " s=" + std::to_string(c.strength));
    const std::string expected = ::test::ReadFileToString(
        dir.path() + "/out" + std::to_string(n) + ".raw");
    const auto ours = Portable(sources[n], c.w, c.h, c.strength);
    ASSERT_EQ(expected.size(), ours.size());
    size_t mismatches = 0;
    // The file's bytes are char, which may be signed: without the cast 200 could compare as -56.
    for (size_t i = 0; i < ours.size(); ++i)
      mismatches += static_cast<uint8_t>(expected[i]) != ours[i];
    EXPECT_EQ(0u, mismatches);
  }
}

// In a flat plane the sum and the divisor shrink by the same factor, so the exact quotient is the
// input and truncation decides the result. For 200, amp is (511 - 400) / 400 = 0.2775 and rounding
// leaves the quotient just short, giving 199. Zeros return before the division by max_sum.
TEST(CasTest, UniformPlanesAtDefaultStrength) {
  // The quotient lands just below the integer for 200 and 255.
  const int kCases[][2] = {{0, 0}, {100, 100}, {200, 199}, {255, 254}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c[0]);
    std::vector<uint8_t> plane(8 * 5, static_cast<uint8_t>(c[0]));
    Cas cas(1, 1, 0.75f);
    ASSERT_TRUE(cas.ForceKernel(CasKernelKind::kPortable));
    ASSERT_EQ(0, cas.process_luma(plane.data(), 8, plane.data(), 8, 8, 5));
    for (uint8_t v : plane)
      EXPECT_EQ(c[1], v);
  }
}

TEST(CasTest, ConstructorBoundsStrengthAndThreads) {
  struct Case {
    int threads;
    float strength;
    int want_threads;
    float want_strength;
  };
  const int cpus = ProcessorsAvailable();
  // Strengths 6, -3 and NaN are expected to become 0.85, while -2 and 5 stay. Thread counts below
  // 1 become 1, and larger ones are capped by the machine's processor count.
  const Case kCases[] = {{0, 6.0f, 1, 0.85f},
                         {1, -3.0f, 1, 0.85f},
                         {64, -2.0f, std::min(64, cpus), -2.0f},
                         {2, 5.0f, std::min(2, cpus), 5.0f},
                         {-5, __builtin_nanf(""), 1, 0.85f}};
  for (const auto& c : kCases) {
    Cas cas(3, c.threads, c.strength);
    EXPECT_EQ(c.want_threads, cas.threads());
    EXPECT_EQ(c.want_strength, cas.strength());
  }
}

TEST(CasTest, RefusesBadArgumentsAndLeavesThePlane) {
  std::vector<uint8_t> plane = TestPlane(128, 4, 128, 1);
  const auto before = plane;
  Cas cas(1, 1, 0.75f);
  uint8_t* p = plane.data();
  // A stride of 100 is too short for 128 columns. Source and destination are the same plane, which
  // otherwise needs the copy buffer, so zero allocations at the end show that the arguments are
  // checked first.
  EXPECT_EQ(1, cas.process_luma(p, 100, p, 128, 128, 4));
  EXPECT_EQ(1, cas.process_luma(p, 128, p, 100, 128, 4));
  EXPECT_EQ(1, cas.process_luma(nullptr, 128, p, 128, 128, 4));
  EXPECT_EQ(1, cas.process_luma(p, 128, nullptr, 128, 128, 4));
  EXPECT_EQ(2, CasProcessLuma(nullptr, p, 128, p, 128, 128, 4));
  EXPECT_EQ(before, plane);
  EXPECT_EQ(0, cas.allocations());
}

TEST(CasTest, InPlaceCopyBufferIsMadeOncePerSize) {
  test_cas::MpfLogLines log;
  std::vector<uint8_t> plane = TestPlane(40, 30, 48, 2);
  Cas cas(1, 1, 0.75f);
  ASSERT_TRUE(cas.ForceKernel(CasKernelKind::kPortable));
  // In place equals out of place.
  const auto src = TestPlane(40, 30, 40, 2);
  // Both planes use seed 2 and differ only in stride, so the packed one can serve as the
  // reference.
  const auto expected = Portable(src, 40, 30, 0.75f);
  ASSERT_EQ(0, cas.process_luma(plane.data(), 48, plane.data(), 48, 40, 30));
  for (int y = 0; y < 30; ++y) {
    for (int x = 0; x < 40; ++x)
      ASSERT_EQ(expected[y * 40 + x], plane[y * 48 + x]) << x << "," << y;
    ASSERT_EQ(0xEE, plane[y * 48 + 40]);  // past the width: untouched
  }
  EXPECT_EQ(0, cas.process_luma(plane.data(), 48, plane.data(), 48, 40, 30));
  // A narrower width with the same stride and height reuses the buffer.
  EXPECT_EQ(0, cas.process_luma(plane.data(), 48, plane.data(), 48, 32, 30));
  EXPECT_EQ(1, cas.allocations());
  EXPECT_EQ(0, log.Count("pixel size changed"));
  // The height goes from 30 to 20, then the stride from 48 to 44. Each change needs a new buffer,
  // which makes three allocations with the first.
  EXPECT_EQ(0, cas.process_luma(plane.data(), 48, plane.data(), 48, 40, 20));
  EXPECT_EQ(0, cas.process_luma(plane.data(), 44, plane.data(), 44, 40, 20));
  EXPECT_EQ(3, cas.allocations());
  EXPECT_EQ(2, log.Count("Cas pixel size changed, last[40x30, stride 48], "
                         "curr[40x20, stride 48]") +
                   log.Count("Cas pixel size changed, last[40x20, stride "
                             "48], curr[40x20, stride 44]"));
}

TEST(CasTest, AllocationFailureReturns3AndLeavesThePlane) {
  test_cas::MpfLogLines log;
  std::vector<uint8_t> plane = TestPlane(16, 8, 16, 3);
  const auto before = plane;
  Cas cas(1, 1, 0.75f);
  Cas::SetAllocatorForTesting(&test_cas::FailingAllocate);
  const int rc = cas.process_luma(plane.data(), 16, plane.data(), 16, 16, 8);
  // The hook is static and would reach later Cas objects, so it is reset before the results are
  // checked.
  Cas::SetAllocatorForTesting(nullptr);
  EXPECT_EQ(3, rc);
  EXPECT_EQ(before, plane);
  EXPECT_EQ(1, log.Count("[MPF-process_luma:"));
  EXPECT_EQ(1, log.Count("Cas alloc image buffer failed"));
  // The next call allocates and works.
  EXPECT_EQ(0, cas.process_luma(plane.data(), 16, plane.data(), 16, 16, 8));
}

// Above strength 1 the lobe divisor reaches zero or below: such pixels keep
// their source value instead of an undefined float-to-integer cast.
TEST(CasTest, StrengthsAboveOneKeepTheSourceWhereTheFormulaBreaks) {
  const auto src = TestPlane(67, 9, 67, 4);
  for (float strength : {1.2f, 1.3344f, 2.0f, 5.0f}) {
    SCOPED_TRACE(strength);
    const auto out = Portable(src, 67, 9, strength);
    // With a lobe divisor of zero or less CasPixel returns the centre value, so the whole plane
    // must match: 2.0 gives 16 - 23.98 = -7.98. At 1.3344 it is still about 0.0005, which
    // exercises the later divisor check instead.
    if (16.0f - 11.99f * strength <= 0.0f) {
      EXPECT_EQ(src, out);
    }
    for (auto kind : {CasKernelKind::kAvx2, CasKernelKind::kAvx512}) {
      if (!CpuSupports(kind))
        continue;
      std::vector<uint8_t> vec(src.size());
      CasKernelFor(kind)(src.data(), 67, vec.data(), 67, 67, 9, strength, 0, 9);
      // Two rows and columns at each edge are left out: the vector kernels copy them, while the
      // portable kernel applies the formula there.
      for (int y = 2; y < 7; ++y) {
        for (int x = 2; x < 65; ++x)
          EXPECT_NEAR(out[y * 67 + x], vec[y * 67 + x], 1) << x << "," << y;
      }
    }
  }
  // Part of the 1.2 plane is kept, part sharpened.
  const auto out = Portable(src, 67, 9, 1.2f);
  // At 1.2 the lobe divisor is about 1.612, so 1 - 4 * sqrt(amp) / 1.612 is positive only while
  // amp is below about 0.16. Pixels above that keep their value.
  EXPECT_NE(src, out);
}

// Each vector kernel copies two rows and columns at every edge, stays within
// one of the portable kernel inside, and reads and writes only the plane
// (the planes are exactly sized heap blocks, so ASan sees any stray byte).
TEST(CasTest, VectorKernelsKeepBordersAndFollowThePortableKernel) {
  int ran = 0;
  for (auto kind : {CasKernelKind::kAvx2, CasKernelKind::kAvx512}) {
    if (!CpuSupports(kind))
      continue;
    ++ran;
    Cas cas(1, 1, 0.75f);
    ASSERT_TRUE(cas.ForceKernel(kind));
    // Heights 1 to 4 have border rows only, and height 5 has one inner row. Widths up to 130 pass
    // two full 64-byte registers and leave remainders of many lengths.
    for (int h = 1; h <= 5; ++h) {
      for (int w = 1; w <= 130; ++w) {
        const auto plane = TestPlane(w, h, w, w * 7 + h);
        std::unique_ptr<uint8_t[]> src(new uint8_t[w * h]);
        std::unique_ptr<uint8_t[]> dst(new uint8_t[w * h]);
        std::copy(plane.begin(), plane.end(), src.get());
        ASSERT_EQ(0, cas.process_luma(src.get(), w, dst.get(), w, w, h));
        const auto ref = Portable(plane, w, h, 0.75f);
        for (int y = 0; y < h; ++y) {
          for (int x = 0; x < w; ++x) {
            const bool border = y < 2 || y >= h - 2 || x < 2 || x >= w - 2;
            const int i = y * w + x;
            if (border)
              ASSERT_EQ(plane[i], dst[i])
                  << w << "x" << h << " " << x << "," << y;
            else
              ASSERT_NEAR(ref[i], dst[i], 1)
                  << w << "x" << h << " " << x << "," << y;
          }
        }
      }
    }
    // A full frame with strides wider than the width.
    const int w = 1283, h = 37, stride = 1300;
    const auto plane = TestPlane(w, h, stride, 9);
    std::vector<uint8_t> dst(plane.size(), 0xEE);
    ASSERT_EQ(0,
              cas.process_luma(plane.data(), stride, dst.data(), stride, w, h));
    std::vector<uint8_t> packed(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
      std::copy_n(&plane[y * stride], w, &packed[y * w]);
    const auto ref = Portable(packed, w, h, 0.75f);
    // The limit below is 1283 * 37 / 50 = 949, against 42207 inner pixels compared.
    int off_by_one = 0;
    for (int y = 2; y < h - 2; ++y) {
      for (int x = 2; x < w - 2; ++x) {
        ASSERT_NEAR(ref[y * w + x], dst[y * stride + x], 1);
        off_by_one += ref[y * w + x] != dst[y * stride + x];
      }
      ASSERT_EQ(0xEE, dst[y * stride + w]);
    }
    // Rounding differences are rare, not the rule.
    EXPECT_LT(off_by_one, w * h / 50);
  }
  if (ran == 0)
    GTEST_SKIP() << "this processor has neither AVX2 nor AVX-512";
}

TEST(CasTest, ClockHelpersReadTheBaseClock) {
  rtc::ScopedSimulatedClock clock(5000);
  const int64_t start = MonotonicNanos();
  clock.AdvanceUs(1500);
  EXPECT_EQ(1500000, MonotonicNanos() - start);
  // The two sides read the clock separately, so equality needs a clock that stands still between
  // the calls.
  EXPECT_EQ(MonotonicNanos() / 1000, NowMicros());
}

}  // namespace mpf
