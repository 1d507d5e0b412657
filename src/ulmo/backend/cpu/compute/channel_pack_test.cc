/*
 * Checks the kernels that move data between planar or pixel-interleaved (NHWC) layouts and blocks
 * of four channels, where a pixel holds four neighbouring lanes. The kernels are reached through a
 * CoreFunctionTable that fillCoreFunctionTable fills for one SimdLevel, so the tests loop over the
 * levels the machine has. Results are held against hand-worked arrays, against the scalar table's
 * output and against a numpy script. Destinations are Guarded buffers, whose edges show writes
 * outside the expected range. The pack and unpack calls pass destination, source, area, depth and
 * a pair of offsets, in that order.
 */
#include "ulmo/backend/cpu/compute/channel_pack.h"

#include <cstring>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "gtest/gtest.h"
#include "testing/peer_check.h"
#include "testing/py_oracle.h"
#include "ulmo/backend/cpu/core_functions.h"

namespace Ulmo {
namespace {

constexpr int kCanary = 8;  // guard elements on each side of a destination

// A destination with canaries before and after.
template <typename T>
struct Guarded {
  // The whole vector takes the fill first and then both edges are overwritten, which leaves n
  // elements of fill between them. Guarded<float>(8, -1.0f) thus holds 24 elements: eight of 123,
  // eight of -1 and eight of 123. Both patterns fit in int8_t, so the narrowest kernels can use
  // them too.
  explicit Guarded(size_t n, T fill = T(0x5A)) : data(n + 2 * kCanary, fill) {
    for (int i = 0; i < kCanary; ++i) {
      data[i] = T(0x7B);
      data[data.size() - 1 - i] = T(0x7B);
    }
  }
  // Index -1 and index n of this pointer are guard elements, so a write of up to eight elements
  // beyond either end stays inside the vector and can be detected.
  T* get() { return data.data() + kCanary; }
  std::vector<T> body() const {
    return std::vector<T>(data.begin() + kCanary, data.end() - kCanary);
  }
  bool CanariesIntact() const {
    for (int i = 0; i < kCanary; ++i) {
      if (data[i] != T(0x7B) || data[data.size() - 1 - i] != T(0x7B))
        return false;
    }
    return true;
  }
  std::vector<T> data;
};

// Relies on SimdLevel being ordered from narrow to wide: a machine with AVX2 gets three entries,
// and scalar is present everywhere. Levels above the CPU's own must stay out, because running
// their kernels could raise an illegal instruction.
std::vector<SimdLevel> LevelsOfThisMachine() {
  std::vector<SimdLevel> levels = {SimdLevel::kScalar};
  if (cpuSimdLevel() >= SimdLevel::kSse)
    levels.push_back(SimdLevel::kSse);
  if (cpuSimdLevel() >= SimdLevel::kAvx2)
    levels.push_back(SimdLevel::kAvx2);
  return levels;
}

TEST(UlmoChannelPackTest, EdgeCases) {
  for (SimdLevel level : LevelsOfThisMachine()) {
    SCOPED_TRACE(simdLevelName(level));
    CoreFunctionTable core;
    fillCoreFunctionTable(&core, level);

    // Depth 3, area 2: one block, lane 3 of both pixels is 0.
    const float planes[6] = {1, 2, 3, 4, 5, 6};
    // For packC4 the first offset is the step between source planes and the second the step
    // between destination blocks, both in pixels. Equal to the area, as here, they leave no gaps.
    int32_t offsets[2] = {2, 2};
    Guarded<float> packed(8, -1.0f);
    core.packC4(packed.get(), planes, 2, 3, offsets);
    // The planes are (1 2), (3 4) and (5 6), so pixel 0 gathers 1, 3, 5 and pixel 1 gathers 2, 4,
    // 6. The fill of -1 proves that the kernel writes the padding zero itself.
    EXPECT_EQ((std::vector<float>{1, 3, 5, 0, 2, 4, 6, 0}), packed.body());
    EXPECT_TRUE(packed.CanariesIntact());

    // Depth 6: channels 4 and 5 from lanes 0 and 1 of block 1; lanes 2 and 3
    // are ignored and nothing is written past channel 5.
    std::vector<float> blocks(16);
    for (int i = 0; i < 16; ++i)
      blocks[i] = static_cast<float>(i);
    Guarded<float> unpacked(12, -1.0f);
    core.unpackC4(unpacked.get(), blocks.data(), 2, 6, offsets);
    // Pixel p of block b starts at float 8 * b + 4 * p, so channel 5 comes from floats 9 and 13,
    // which are lane 1 of both pixels in block 1.
    EXPECT_EQ((std::vector<float>{0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13}),
              unpacked.body());
    EXPECT_TRUE(unpacked.CanariesIntact());

    // Packing into a larger buffer: the gap after each block's pixels stays.
    std::vector<float> eight(8 * 3);
    for (size_t i = 0; i < eight.size(); ++i)
      eight[i] = static_cast<float>(i + 1);
    int32_t gap_offsets[2] = {3, 5};  // source planes of 3, blocks of 5
    Guarded<float> gapped(2 * 4 * 5, -1.0f);
    core.packC4(gapped.get(), eight.data(), 3, 8, gap_offsets);
    const std::vector<float> g = gapped.body();
    for (int b = 0; b < 2; ++b) {
      for (int p = 0; p < 5; ++p) {
        for (int k = 0; k < 4; ++k) {
          // For b = 1, p = 2, k = 3 this is element 20 + 8 + 3 = 31, which must equal plane 7,
          // pixel 2 of the source: eight[7 * 3 + 2], or 24. Pixels 3 and 4 of a block are the gap
          // and must still hold the fill.
          const float v = g[4 * b * 5 + 4 * p + k];
          if (p < 3)
            EXPECT_EQ(eight[(4 * b + k) * 3 + p], v);
          else
            EXPECT_EQ(-1.0f, v) << "gap written";
        }
      }
    }
    EXPECT_TRUE(gapped.CanariesIntact());

    // Area 0 or depth 0: nothing is written.
    Guarded<float> untouched(16, -1.0f);
    core.packC4(untouched.get(), eight.data(), 0, 8, offsets);
    core.packC4(untouched.get(), eight.data(), 4, 0, offsets);
    core.unpackC4(untouched.get(), eight.data(), 0, 5, offsets);
    core.packC4FromNHWC(untouched.get(), eight.data(), 4, 0, offsets);
    core.unpackC4ToNHWC(untouched.get(), eight.data(), 0, 3, offsets);
    EXPECT_EQ(std::vector<float>(16, -1.0f), untouched.body());
    EXPECT_TRUE(untouched.CanariesIntact());

    // Strided 4-float copies and sums.
    std::vector<float> src(12);
    for (int i = 0; i < 12; ++i)
      src[i] = static_cast<float>(i);
    Guarded<float> copied(16, 1.0f);
    // The strides count floats, source before destination, and the last argument is the number of
    // 4-float groups. Groups at source floats 0 and 8 land at destination floats 0 and 12; the
    // eight floats between them keep their 1.
    core.copyC4WithStride(src.data(), copied.get(), 8, 12, 2);
    EXPECT_EQ(
        (std::vector<float>{0, 1, 2, 3, 1, 1, 1, 1, 1, 1, 1, 1, 8, 9, 10, 11}),
        copied.body());
    // With a source stride of 4 the second group is now floats 4 to 7, added to the 8 to 11 copied
    // before: 8 + 4 = 12 up to 11 + 7 = 18. This step depends on the result of the copy above.
    core.addC4WithStride(src.data(), copied.get(), 4, 12, 2);
    EXPECT_EQ((std::vector<float>{0, 2, 4, 6, 1, 1, 1, 1, 1, 1, 1, 1, 12, 14,
                                  16, 18}),
              copied.body());
    EXPECT_TRUE(copied.CanariesIntact());
  }

  // The 8-bit NHWC pack with depth 4 is a byte copy.
  CoreFunctionTable core;
  fillCoreFunctionTable(&core, SimdLevel::kScalar);
  std::vector<int8_t> rgba(4 * 5);
  // The subtraction wraps in size_t for small i, and the narrowing cast brings the value back to
  // the range -60 to 73, so both signs are covered.
  for (size_t i = 0; i < rgba.size(); ++i)
    rgba[i] = static_cast<int8_t>(i * 7 - 60);
  int32_t offsets[2] = {5, 5};
  Guarded<int8_t> bytes(20);
  core.packC4FromNHWCInt8(bytes.get(), rgba.data(), 5, 4, offsets);
  EXPECT_EQ(rgba, bytes.body());
  EXPECT_TRUE(bytes.CanariesIntact());

  // transposeInt32 with dims (3, 2, 2, 3): a 3x2 source becomes its 2x3
  // transpose.
  const int32_t source[6] = {1, 2, 3, 4, 5, 6};  // rows (1 2) (3 4) (5 6)
  const int32_t dims[4] = {3, 2, 2, 3};
  int32_t transposed[6] = {};
  transposeInt32(transposed, source, dims);
  EXPECT_EQ((std::vector<int32_t>{1, 3, 5, 2, 4, 6}),
            std::vector<int32_t>(transposed, transposed + 6));
}

// Every vector variant gives the scalar kernel's bytes, NaN payloads and
// gaps included.
TEST(UlmoChannelPackTest, VectorVariantsEqualScalarBitForBit) {
  std::mt19937 rng(20261212);
  CoreFunctionTable scalar;
  fillCoreFunctionTable(&scalar, SimdLevel::kScalar);
  for (SimdLevel level : LevelsOfThisMachine()) {
    // The scalar table is the reference, so comparing it with itself would show nothing.
    if (level == SimdLevel::kScalar)
      continue;
    SCOPED_TRACE(simdLevelName(level));
    CoreFunctionTable vector;
    fillCoreFunctionTable(&vector, level);
    using Kernel = CoreFunctionTable::PackC4Float;
    const struct {
      const char* name;
      Kernel a;
      Kernel b;
    } kKernels[] = {
        {"packC4", scalar.packC4, vector.packC4},
        {"unpackC4", scalar.unpackC4, vector.unpackC4},
        {"packC4FromNHWC", scalar.packC4FromNHWC, vector.packC4FromNHWC},
        {"unpackC4ToNHWC", scalar.unpackC4ToNHWC, vector.unpackC4ToNHWC},
    };
    for (const auto& k : kKernels) {
      for (size_t depth : {1, 3, 4, 5, 8, 11, 16}) {
        // The areas lie on and next to multiples of 8 and 16, so a loop stepping by those widths
        // is met both with and without a remainder.
        for (size_t area : {1, 3, 7, 8, 9, 15, 16, 17, 40}) {
          // The two steps are drawn separately and exceed the area by 0 to 2 pixels, so source and
          // destination gaps often differ. The fixed seed makes a failing combination repeatable.
          const int32_t offsets[2] = {static_cast<int32_t>(area + rng() % 3),
                                      static_cast<int32_t>(area + rng() % 3)};
          // One size serves as source and destination for all four kernels. Packed data needs 4 *
          // blocks * step floats, planes need no more than that, and the added depth is slack:
          // depth 5 with a larger step of 9 gives 4 * 2 * (9 + 5) = 112.
          const size_t n = 4 * ((depth + 3) / 4) *
                           (std::max(offsets[0], offsets[1]) + depth);
          std::vector<uint32_t> src(n);
          for (auto& v : src)
            v = static_cast<uint32_t>(rng());  // NaNs among them
          Guarded<float> out_a(n, 0.0f);
          Guarded<float> out_b(n, 0.0f);
          const float* s = reinterpret_cast<const float*>(src.data());
          k.a(out_a.get(), s, area, depth, offsets);
          k.b(out_b.get(), s, area, depth, offsets);
          // Comparing bytes is needed because a NaN never equals itself and 0.0f equals -0.0f. The
          // guards are part of the comparison, so a write outside the body by just one of the two
          // kernels also fails.
          ASSERT_EQ(0, std::memcmp(out_a.data.data(), out_b.data.data(),
                                   out_a.data.size() * sizeof(float)))
              << k.name << " depth " << depth << " area " << area;
        }
      }
    }
    // 16- and 8-bit plane packs against their scalar forms.
    auto compare = [&rng](auto scalar_kernel, auto vector_kernel, auto* type,
                          const char* name) {
      using T = std::remove_pointer_t<decltype(type)>;
      for (size_t depth : {1, 4, 6, 8, 13}) {
        for (size_t area : {1, 7, 8, 15, 16, 17, 33, 50}) {
          const int32_t offsets[2] = {static_cast<int32_t>(area + rng() % 3),
                                      static_cast<int32_t>(area + rng() % 3)};
          const size_t n = 4 * ((depth + 3) / 4) *
                           (std::max(offsets[0], offsets[1]) + depth);
          std::vector<T> src(n);
          for (auto& v : src)
            v = static_cast<T>(rng());
          Guarded<T> out_a(n, T(0));
          Guarded<T> out_b(n, T(0));
          scalar_kernel(out_a.get(), src.data(), area, depth, offsets);
          vector_kernel(out_b.get(), src.data(), area, depth, offsets);
          ASSERT_EQ(out_a.data, out_b.data)
              << name << " depth " << depth << " area " << area;
        }
      }
    };
    // The null pointer is never read; it carries the element type into the generic lambda. A
    // failed ASSERT inside the lambda leaves only the lambda, so the calls after it still run.
    compare(scalar.packC4Int16, vector.packC4Int16,
            static_cast<int16_t*>(nullptr), "packC4Int16");
    compare(scalar.unpackC4Int16, vector.unpackC4Int16,
            static_cast<int16_t*>(nullptr), "unpackC4Int16");
    compare(scalar.packC4Int8, vector.packC4Int8, static_cast<int8_t*>(nullptr),
            "packC4Int8");
    compare(scalar.unpackC4Int8, vector.unpackC4Int8,
            static_cast<int8_t*>(nullptr), "unpackC4Int8");

    std::vector<float> src(64);
    for (auto& v : src)
      v = std::uniform_real_distribution<float>(-10, 10)(rng);
    Guarded<float> a(64, 1.5f);
    Guarded<float> b(64, 1.5f);
    // Five groups reach source float 4 * 8 + 3 = 35 and destination float 4 * 12 + 3 = 51, both
    // inside 64. One addition per element leaves no room for a different rounding order, so exact
    // equality is expected.
    scalar.addC4WithStride(src.data(), a.get(), 8, 12, 5);
    vector.addC4WithStride(src.data(), b.get(), 8, 12, 5);
    EXPECT_EQ(a.data, b.data);
  }
}

// numpy's reshape/transpose as the reference for every width, on odd depths
// and areas.
TEST(UlmoChannelPackTest, MatchesNumpyInEveryWidth) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy"}));
  struct Shape {
    size_t depth;
    size_t area;
  };
  std::vector<Shape> shapes;
  for (size_t depth : {1, 2, 3, 4, 5, 7, 9, 13})
    for (size_t area : {1, 3, 8, 9, 17, 33})
      shapes.push_back({depth, area});
  std::mt19937 rng(4242);
  test::PyOracle py;
  auto random_bytes = [&rng](size_t n) {
    std::vector<uint8_t> v(n);
    for (auto& b : v)
      b = static_cast<uint8_t>(rng());
    return v;
  };
  // numpy's type strings for int8, little-endian int16 and little-endian float32. The index w ties
  // them to kWidth and to the kernels chosen further down.
  const char* kDescr[3] = {"|i1", "<i2", "<f4"};
  const size_t kWidth[3] = {1, 2, 4};
  for (size_t i = 0; i < shapes.size(); ++i) {
    const Shape s = shapes[i];
    const size_t blocks = (s.depth + 3) / 4;
    for (int w = 0; w < 3; ++w) {
      // Floats as finite values, so that numpy moves them unchanged.
      auto make = [&](std::vector<int64_t> shape, size_t count) {
        test::NpyArray a;
        a.descr = kDescr[w];
        a.shape = std::move(shape);
        a.bytes = random_bytes(count * kWidth[w]);
        if (w == 2) {
          // Byte 3 is the top byte of a little-endian float. The mask clears the sign and the
          // highest exponent bit, which leaves values from 0 up to just under 2 and rules out NaN
          // and infinity.
          for (size_t e = 0; e < count; ++e)
            a.bytes[e * 4 + 3] &= 0x3F;
        }
        return a;
      };
      // The tag joins width and shape index, such as 2_0 for floats of the first shape. The check
      // loop rebuilds the same tag to find its files, so the two expressions must stay alike.
      const std::string tag = std::to_string(w) + "_" + std::to_string(i);
      py.Put("planes" + tag,
             make({int64_t(s.depth), int64_t(s.area)}, s.depth * s.area));
      py.Put("packed" + tag,
             make({int64_t(blocks), int64_t(s.area), 4}, blocks * s.area * 4));
      py.Put("nhwc" + tag,
             make({int64_t(s.area), int64_t(s.depth)}, s.depth * s.area));
    }
  }
  std::string error;
  // One Python run handles all cases: the script finds them by the planes prefix and writes P, U,
  // HP and HU results under the same tag. Padding with zero planes up to a multiple of four sets
  // the value expected in unused lanes. The copies after a transpose matter, since np.save may
  // store a transposed array in Fortran order and the raw bytes would then not match.
  ASSERT_TRUE(py.Run(R"(
import glob
import numpy as np
def pack(planes):
    depth, area = planes.shape
    blocks = (depth + 3) // 4
    padded = np.zeros((blocks * 4, area), planes.dtype)
    padded[:depth] = planes
    return padded.reshape(blocks, 4, area).transpose(0, 2, 1).copy()
def unpack(packed, depth):
    blocks, area, _ = packed.shape
    return packed.transpose(0, 2, 1).reshape(blocks * 4, area)[:depth].copy()
for name in glob.glob('planes*.npy'):
    tag = name[len('planes'):-len('.npy')]
    planes = np.load(name)
    packed = np.load('packed' + tag + '.npy')
    nhwc = np.load('nhwc' + tag + '.npy')
    depth = planes.shape[0]
    np.save('P' + tag + '.npy', pack(planes))
    np.save('U' + tag + '.npy', unpack(packed, depth))
    np.save('HP' + tag + '.npy', pack(nhwc.T.copy()))
    np.save('HU' + tag + '.npy', unpack(packed, depth).T.copy())
)",
                     &error))
      << error;

  for (SimdLevel level : LevelsOfThisMachine()) {
    SCOPED_TRACE(simdLevelName(level));
    CoreFunctionTable core;
    fillCoreFunctionTable(&core, level);
    for (size_t i = 0; i < shapes.size(); ++i) {
      const Shape s = shapes[i];
      // The numpy arrays are dense, so both steps equal the area here; gaps are left to the other
      // tests.
      const int32_t offsets[2] = {static_cast<int32_t>(s.area),
                                  static_cast<int32_t>(s.area)};
      const size_t blocks = (s.depth + 3) / 4;
      for (int w = 0; w < 3; ++w) {
        SCOPED_TRACE(testing::Message() << "width " << kWidth[w] << " depth "
                                        << s.depth << " area " << s.area);
        const std::string tag = std::to_string(w) + "_" + std::to_string(i);
        const auto planes = py.Get("planes" + tag).bytes;
        const auto packed = py.Get("packed" + tag).bytes;
        const auto nhwc = py.Get("nhwc" + tag).bytes;
        // Sizes and guards count bytes here, so the guard is eight bytes, or two floats. An offset
        // of eight bytes also keeps the body aligned for the int16_t and float views taken below.
        Guarded<uint8_t> out_p(blocks * s.area * 4 * kWidth[w]);
        Guarded<uint8_t> out_u(s.depth * s.area * kWidth[w]);
        Guarded<uint8_t> out_hp(blocks * s.area * 4 * kWidth[w]);
        Guarded<uint8_t> out_hu(s.depth * s.area * kWidth[w]);
        auto run = [&](auto pack, auto unpack, auto pack_nhwc, auto unpack_nhwc,
                       auto* type) {
          using T = std::remove_pointer_t<decltype(type)>;
          // T comes from the pointer type passed last, so one lambda body serves the three widths.
          // Both unpack kernels read the same packed input and differ only in the layout they
          // write.
          pack(reinterpret_cast<T*>(out_p.get()),
               reinterpret_cast<const T*>(planes.data()), s.area, s.depth,
               offsets);
          unpack(reinterpret_cast<T*>(out_u.get()),
                 reinterpret_cast<const T*>(packed.data()), s.area, s.depth,
                 offsets);
          pack_nhwc(reinterpret_cast<T*>(out_hp.get()),
                    reinterpret_cast<const T*>(nhwc.data()), s.area, s.depth,
                    offsets);
          unpack_nhwc(reinterpret_cast<T*>(out_hu.get()),
                      reinterpret_cast<const T*>(packed.data()), s.area,
                      s.depth, offsets);
        };
        if (w == 0) {
          run(core.packC4Int8, core.unpackC4Int8, core.packC4FromNHWCInt8,
              core.unpackC4ToNHWCInt8, static_cast<int8_t*>(nullptr));
        } else if (w == 1) {
          run(core.packC4Int16, core.unpackC4Int16, core.packC4FromNHWCInt16,
              core.unpackC4ToNHWCInt16, static_cast<int16_t*>(nullptr));
        } else {
          run(core.packC4, core.unpackC4, core.packC4FromNHWC,
              core.unpackC4ToNHWC, static_cast<float*>(nullptr));
        }
        // Lanes beyond the depth are compared as well: numpy has zeros there while the buffer
        // began as 0x5A, so a pack kernel that skips them fails.
        EXPECT_EQ(py.Get("P" + tag).bytes, out_p.body());
        EXPECT_EQ(py.Get("U" + tag).bytes, out_u.body());
        EXPECT_EQ(py.Get("HP" + tag).bytes, out_hp.body());
        EXPECT_EQ(py.Get("HU" + tag).bytes, out_hu.body());
        EXPECT_TRUE(out_p.CanariesIntact() && out_u.CanariesIntact() &&
                    out_hp.CanariesIntact() && out_hu.CanariesIntact());
      }
    }
  }
}

}  // namespace
}  // namespace Ulmo
