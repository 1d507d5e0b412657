// The packed, vector and sparse matrix-product kernels against a plain
// double-precision product, at every SIMD level the machine runs.
#include "ulmo/backend/cpu/compute/matmul_kernels.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "ulmo/backend/cpu/core_functions.h"

namespace Ulmo {
namespace test_matmul_kernels {

std::vector<SimdLevel> Levels() {
  std::vector<SimdLevel> levels;
  for (SimdLevel l : {SimdLevel::kScalar, SimdLevel::kSse, SimdLevel::kAvx2}) {
    if (l <= cpuSimdLevel())
      levels.push_back(l);
  }
  return levels;
}

std::vector<float> Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v)
    x = d(rng);
  return v;
}

// One packed tile: A as l lines of `aStride` floats, B packed from an
// l x h row-major matrix, C in blocks of 4 channels of `eSize` columns.
struct Tile {
  Tile(size_t eSize, size_t l, size_t h, size_t aStride, uint32_t seed)
      : eSize(eSize), l(l), h(h), aStride(aStride) {
    a = Random(std::max<size_t>(1, l * aStride), seed);
    w = Random(std::max<size_t>(1, l * h), seed + 1);
    bias = Random(Blocks() * 4, seed + 2);
    packed.assign(std::max<size_t>(1, Blocks() * 4 * l), -7.0f);
    packMatMulB(packed.data(), w.data(), h, l, false);
    c.assign(Blocks() * eSize * 4, std::nanf(""));
  }
  size_t Blocks() const { return (h + 3) / 4; }
  // How far a float sum of bias and l products may stray from the exact
  // one, whatever the order and fusing: gamma_(l+1) * (|bias| +
  // sum |a||b|), gamma_n = n u / (1 - n u) with u = 2^-24, plus the double
  // reference's own rounding. A clamp only brings values closer.
  double Bound(size_t i, size_t o) const {
    double mag = std::fabs(bias[o]);
    if (o < h) {
      for (size_t k = 0; k < l; ++k)
        mag += std::fabs(double{a[k * aStride + i]} * w[k * h + o]);
    }
    const double n = static_cast<double>(l + 1);
    const double u = std::ldexp(1.0, -24);
    return (n * u / (1 - n * u) + n * std::ldexp(1.0, -52)) * mag;
  }
  // Output channel o (any lane of the padded blocks) of column i.
  double Expected(size_t i, size_t o, const float* post) const {
    double v = bias[o];
    if (o < h) {
      for (size_t k = 0; k < l; ++k)
        v += double{a[k * aStride + i]} * w[k * h + o];
    }
    const double lo = post ? post[2] : -FLT_MAX, hi = post ? post[3] : FLT_MAX;
    return std::max(lo, std::min(hi, v));
  }
  void Run(const CoreFunctionTable& t, const float* post) {
    Run({t.packedMatMul, t.packedMatMulRemain, ""}, post);
  }
  void Run(const PackedMatMulKernels& k, const float* post) {
    size_t parameter[6] = {aStride * 4, l, h, eSize * 16, 0, 0};
    if (eSize == 16 && aStride == 16)
      k.full(c.data(), a.data(), packed.data(), parameter, post, bias.data());
    else
      k.remain(c.data(), a.data(), packed.data(), eSize, parameter, post,
               bias.data());
  }
  size_t eSize, l, h, aStride;
  std::vector<float> a, w, bias, packed, c;
};

TEST(UlmoMatMulKernelTest, PackedTilesMatchThePlainProduct) {
  const float relu6[4] = {0, 0, 0.0f, 6.0f};
  const float tight[4] = {0, 0, -0.25f, 0.25f};
  struct Case {
    size_t eSize, l, h, aStride;
    const float* post;
  } kCases[] = {
      {16, 7, 5, 16, nullptr},  // h = 5: a second block of one channel
      {16, 0, 8, 16, nullptr},  // l = 0: every output is the bias
      {16, 0, 3, 16, tight},    // ... clamped
      {16, 33, 12, 16, relu6},  // outputs in [0, 6]
      {5, 9, 6, 5, nullptr},    // remainder: A's stride from parameter 0
      {13, 64, 9, 13, tight},  {1, 3, 4, 1, nullptr},
  };
  for (SimdLevel level : Levels()) {
    CoreFunctionTable table;
    fillCoreFunctionTable(&table, level);
    for (const Case& k : kCases) {
      SCOPED_TRACE(testing::Message()
                   << simdLevelName(level) << " e " << k.eSize << " l " << k.l
                   << " h " << k.h);
      Tile tile(k.eSize, k.l, k.h, k.aStride, 11);
      tile.Run(table, k.post);
      for (size_t j = 0; j < tile.Blocks(); ++j) {
        for (size_t i = 0; i < k.eSize; ++i) {
          for (size_t lane = 0; lane < 4; ++lane) {
            const size_t o = 4 * j + lane;
            const double want = tile.Expected(i, o, k.post);
            const float got = tile.c[j * k.eSize * 4 + 4 * i + lane];
            ASSERT_NEAR(want, got, tile.Bound(i, o)) << i << " " << o;
            if (o >= k.h || k.l == 0) {
              // Padding lanes and empty sums hold exactly clamp(bias).
              ASSERT_EQ(static_cast<float>(want), got);
            }
          }
        }
      }
    }
  }
}

// SSE and plain AVX2 give the scalar bits. The fused form cannot (one
// rounding per step instead of two): it is held to the rounding bound.
TEST(UlmoMatMulKernelTest, VariantsGiveTheScalarBits) {
  std::mt19937 rng(5);
  for (int round = 0; round < 20; ++round) {
    // Every fifth round a whole tile (three of them over inner indexes
    // long enough to be cut into slices), the rest remainders.
    const bool whole = round % 5 == 0;
    const size_t eSize = whole ? 16 : 1 + rng() % 16;
    const size_t l = whole && round > 0 ? 385 + rng() % 600 : rng() % 70;
    const size_t h = 1 + rng() % 19;
    const float post[4] = {0, 0, -0.5f, 0.75f};
    const bool clamp = round % 2 == 0;
    Tile want(eSize, l, h, eSize, round);
    size_t parameter[6] = {eSize * 4, l, h, eSize * 16, 0, 0};
    packedMatMulRemainScalar(want.c.data(), want.a.data(), want.packed.data(),
                             eSize, parameter, clamp ? post : nullptr,
                             want.bias.data());
    for (SimdLevel level : Levels()) {
      for (bool fused : {false, true}) {
        const PackedMatMulKernels kernels =
            packedMatMulKernelsFor(level, fused);
        const std::string variant = kernels.variant;
        SCOPED_TRACE(testing::Message()
                     << variant << " e " << eSize << " l " << l << " h " << h);
        Tile got(eSize, l, h, eSize, round);
        got.Run(kernels, clamp ? post : nullptr);
        if (variant != "avx2_fma") {
          ASSERT_EQ(0, std::memcmp(want.c.data(), got.c.data(),
                                   want.c.size() * sizeof(float)));
          continue;
        }
        for (size_t j = 0; j < got.Blocks(); ++j) {
          for (size_t i = 0; i < eSize; ++i) {
            for (size_t lane = 0; lane < 4; ++lane) {
              const size_t o = 4 * j + lane;
              ASSERT_NEAR(got.Expected(i, o, clamp ? post : nullptr),
                          got.c[j * eSize * 4 + 4 * i + lane], got.Bound(i, o))
                  << i << " " << o;
            }
          }
        }
      }
    }
  }
}

// The fused tile is exactly its bias plus one fused step per inner index,
// in order, then the clamp: the same bits however it groups channels
// (six at a time over long inner indexes, spanning blocks), slices the
// inner index or masks columns.
TEST(UlmoMatMulKernelTest, FusedTilesSumEachOutputInOrder) {
  const PackedMatMulKernels kernels =
      packedMatMulKernelsFor(SimdLevel::kAvx2, true);
  if (std::string(kernels.variant) != "avx2_fma")
    GTEST_SKIP() << "no fused product on this CPU";
  const float post[4] = {0, 0, -0.5f, 0.75f};
  struct Case {
    size_t eSize, l, h;
  } kCases[] = {
      {16, 96, 12},    // one group of three blocks
      {16, 100, 20},   // a group and two single blocks
      {13, 130, 24},   // masked columns, two groups
      {5, 200, 9},     // the low half only; the last block's lanes padded
      {16, 700, 36},   // slices resumed across two groups and more
      {16, 1000, 13},  // slices, a group and one block
      {9, 64, 12},     // short: one block at a time
  };
  for (const Case& k : kCases) {
    for (bool clamp : {false, true}) {
      SCOPED_TRACE(testing::Message() << "e " << k.eSize << " l " << k.l
                                      << " h " << k.h << " clamp " << clamp);
      Tile tile(k.eSize, k.l, k.h, k.eSize, 31 + k.l);
      tile.Run(kernels, clamp ? post : nullptr);
      for (size_t o = 0; o < tile.Blocks() * 4; ++o) {
        for (size_t i = 0; i < k.eSize; ++i) {
          float v = tile.bias[o];
          for (size_t kk = 0; kk < k.l && o < k.h; ++kk)
            v = std::fma(tile.a[kk * k.eSize + i], tile.w[kk * k.h + o], v);
          if (clamp)
            v = std::max(post[2], std::min(post[3], v));
          ASSERT_EQ(v, tile.c[(o / 4) * k.eSize * 4 + 4 * i + o % 4])
              << "column " << i << " channel " << o;
        }
      }
    }
  }
}

TEST(UlmoMatMulKernelTest, StridesComeFromTheParameters) {
  // Remainder tile of 3 columns whose A lines are 5 floats apart, B blocks
  // 8 bytes (2 floats) apart beyond their 4 x l, C blocks 20 floats apart.
  const size_t e = 3, l = 4, h = 7, aStride = 5, extra = 2, cStride = 20;
  const std::vector<float> a = Random(l * aStride, 1);
  const std::vector<float> w = Random(l * h, 2);
  std::vector<float> dense(2 * 4 * l, 0.0f);
  packMatMulB(dense.data(), w.data(), h, l, false);
  std::vector<float> b(2 * (4 * l + extra), 99.0f);
  for (size_t j = 0; j < 2; ++j)
    std::memcpy(&b[j * (4 * l + extra)], &dense[j * 4 * l], 4 * l * 4);
  for (SimdLevel level : Levels()) {
    CoreFunctionTable table;
    fillCoreFunctionTable(&table, level);
    std::vector<float> c(2 * cStride, -1.0f);
    size_t parameter[6] = {aStride * 4, l, h, cStride * 4, 12345, extra * 4};
    table.packedMatMulRemain(c.data(), a.data(), b.data(), e, parameter,
                             nullptr, nullptr);
    for (size_t o = 0; o < h; ++o) {
      for (size_t i = 0; i < e; ++i) {
        double want = 0;
        for (size_t k = 0; k < l; ++k)
          want += double{a[k * aStride + i]} * w[k * h + o];
        EXPECT_NEAR(want, c[(o / 4) * cStride + 4 * i + o % 4], 1e-5);
      }
    }
    EXPECT_EQ(-1.0f, c[4 * e]);  // past the tile's columns: untouched
  }
}

TEST(UlmoMatMulKernelTest, PackersPlaceEveryValue) {
  // B, h = 6, not transposed: block 1 holds channels 4 and 5, then zeros.
  const size_t l = 3, h = 6;
  std::vector<float> w(l * h);
  std::iota(w.begin(), w.end(), 1.0f);
  std::vector<float> plain(2 * 4 * l, -1.0f), transposed(2 * 4 * l, -1.0f);
  packMatMulB(plain.data(), w.data(), h, l, false);
  std::vector<float> wt(h * l);
  for (size_t k = 0; k < l; ++k)
    for (size_t o = 0; o < h; ++o)
      wt[o * l + k] = w[k * h + o];
  packMatMulB(transposed.data(), wt.data(), h, l, true);
  EXPECT_EQ(plain, transposed);
  for (size_t k = 0; k < l; ++k) {
    const float* row = &plain[(1 * l + k) * 4];
    EXPECT_EQ(w[k * h + 4], row[0]);
    EXPECT_EQ(w[k * h + 5], row[1]);
    EXPECT_EQ(0.0f, row[2]);
    EXPECT_EQ(0.0f, row[3]);
    for (size_t lane = 0; lane < 4; ++lane)
      EXPECT_EQ(w[k * h + lane], plain[k * 4 + lane]);
  }
  // A: two regions of a C4 source (6 inner indexes = 2 blocks, 5 columns)
  // into one tile of stride 8.
  const int32_t e = 5, blocks = 2;
  std::vector<float> src(blocks * e * 4);
  std::iota(src.begin(), src.end(), 0.0f);
  std::vector<float> dest(6 * 8, -1.0f);
  const float* sources[2] = {src.data(), src.data() + 2 * 4};
  const int32_t info[4] = {2, e, 8, 1};
  const int32_t el[8] = {2, 6, 0, 0, 3, 6, 2, 0};
  packMatMulA(dest.data(), sources, info, el);
  for (int k = 0; k < 6; ++k) {
    for (int j = 0; j < 8; ++j) {
      const float want = j < e ? src[4 * ((k / 4) * e + j) + k % 4] : -1.0f;
      EXPECT_EQ(want, dest[k * 8 + j]) << k << " " << j;
    }
  }
}

// The packers' 4 x 4 transposing paths and their tails, against the
// element formulas, on sizes that take each path.
TEST(UlmoMatMulKernelTest, PackersTransposeInGroupsAndTails) {
  for (auto [h, l] : {std::pair<size_t, size_t>{8, 9}, {13, 17}, {4, 4}}) {
    SCOPED_TRACE(testing::Message() << "h " << h << " l " << l);
    const std::vector<float> w = Random(l * h, 3);  // l x h
    std::vector<float> wt(h * l);
    for (size_t k = 0; k < l; ++k)
      for (size_t o = 0; o < h; ++o)
        wt[o * l + k] = w[k * h + o];
    const size_t blocks = (h + 3) / 4;
    std::vector<float> plain(blocks * 4 * l, -1.0f), transposed = plain;
    packMatMulB(plain.data(), w.data(), h, l, false);
    packMatMulB(transposed.data(), wt.data(), h, l, true);
    for (size_t b = 0; b < blocks; ++b)
      for (size_t k = 0; k < l; ++k)
        for (size_t lane = 0; lane < 4; ++lane) {
          const size_t o = 4 * b + lane;
          const float want = o < h ? w[k * h + o] : 0.0f;
          ASSERT_EQ(want, plain[(b * l + k) * 4 + lane]) << b << " " << k;
          ASSERT_EQ(want, transposed[(b * l + k) * 4 + lane]) << b << " " << k;
        }
  }
  // A: a C4 source of e columns and m inner indexes into a tile of stride
  // eReal at column offset eo and line offset lo.
  struct Case {
    int32_t e, n, m, columnStride, eo, lo;
  } kCases[] = {{13, 13, 9, 1, 0, 0},
                {16, 16, 8, 1, 0, 0},
                {7, 6, 7, 1, 3, 2},
                {9, 4, 6, 2, 1, 1},
                // The last group's 1-3 lines through the transposes: no
                // line past m written.
                {16, 16, 27, 1, 0, 0},
                {16, 12, 10, 1, 4, 0}};
  using PackA =
      void (*)(float*, const float* const*, const int32_t*, const int32_t*);
  std::vector<PackA> packers = {packMatMulA};
  if (cpuSimdLevel() >= SimdLevel::kAvx2)
    packers.push_back(packMatMulAAvx2);
  for (const Case& c : kCases) {
    for (PackA pack : packers) {
      SCOPED_TRACE(testing::Message()
                   << "e " << c.e << " m " << c.m << " "
                   << (pack == packMatMulA ? "sse" : "avx2"));
      const int32_t eReal = 16, lines = c.lo + c.m;
      const std::vector<float> src = Random((c.m + 3) / 4 * c.e * 4, 4);
      std::vector<float> dest(lines * eReal, -1.0f);
      const float* sources[1] = {src.data()};
      const int32_t info[4] = {1, c.e, eReal, c.columnStride};
      const int32_t el[4] = {c.n, c.m, c.eo, c.lo};
      pack(dest.data(), sources, info, el);
      for (int32_t line = 0; line < lines; ++line)
        for (int32_t j = 0; j < eReal; ++j) {
          const int32_t k = line - c.lo, col = j - c.eo;
          const bool inside = k >= 0 && col >= 0 && col < c.n;
          const float want =
              inside ? src[4 * ((k / 4) * c.e + col * c.columnStride) + k % 4]
                     : -1.0f;
          ASSERT_EQ(want, dest[line * eReal + j]) << line << " " << j;
        }
    }
  }
}

TEST(UlmoMatMulKernelTest, VectorProductsSplitOutputsByThread) {
  // Which thread writes which output: every other output stays NaN.
  auto owners = [](bool vec, int e, int l, int h, int threads, bool tA,
                   bool tB) {
    std::vector<int> owner(vec ? h : e, -1);
    const std::vector<float> a = Random(e * l, 3), b = Random(l * h, 4);
    const std::vector<float> bias = Random(std::max(e, h), 5);
    std::vector<float> all(owner.size());
    for (int t = 0; t < threads; ++t) {
      std::vector<float> c(owner.size(), std::nanf(""));
      MatMulParam p;
      p.e = e;
      p.l = l;
      p.h = h;
      p.numberThread = threads;
      p.ATranspose = tA;
      p.BTranspose = tB;
      (vec ? vecMatMul : matVecMul)(a.data(), b.data(), c.data(), bias.data(),
                                    &p, t);
      for (size_t i = 0; i < c.size(); ++i) {
        if (!std::isnan(c[i])) {
          EXPECT_EQ(-1, owner[i]) << "written twice: " << i;
          owner[i] = t;
          all[i] = c[i];
        }
      }
    }
    // And the values: C = A x B + bias.
    for (size_t i = 0; i < owner.size(); ++i) {
      double want = vec ? bias[i] : bias[0];
      for (int k = 0; k < l; ++k) {
        const double x = vec ? a[k] : (tA ? a[k * e + i] : a[i * l + k]);
        const double y = vec ? (tB ? b[i * l + k] : b[k * h + i]) : b[k];
        want += x * y;
      }
      EXPECT_NEAR(want, all[i], 1e-5) << i;
    }
    return owner;
  };
  using V = std::vector<int>;
  EXPECT_EQ(V({0, 0, 0, 0, 0, 1}), owners(true, 1, 9, 6, 4, false, false));
  EXPECT_EQ(V({0, 1, 2, 3, 0, 1}), owners(true, 1, 9, 6, 4, false, true));
  EXPECT_EQ(V({0, 0, 0, 0, 0, 0, 0}), owners(false, 7, 5, 1, 2, true, false));
  EXPECT_EQ(V({0, 1, 0, 1, 0, 1, 0}), owners(false, 7, 5, 1, 2, false, false));
  EXPECT_EQ(V({0, 0, 0, 0, 1, 1, 1, 1, 0}),
            owners(false, 9, 6, 1, 2, true, false));
}

// Sparse weights: the product on the packed form against the dense
// product of the same weights.
struct Sparse {
  Sparse(size_t h, size_t l, int block, float density, uint32_t seed)
      : h(h), l(l), block(block) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(0.0f, 1.0f);
    weights = Random(h * l, seed);
    for (float& w : weights) {
      if (d(rng) >= density)
        w = 0.0f;
    }
    values.assign(h * l, -9.0f);
    nnz.assign(h, -9);
    offsets.assign(h * l + 1, -9);
    packSparseWeights(values.data(), nnz.data(), offsets.data(), block,
                      weights.data(), h, l, 16, false);
  }
  size_t Entries() const { return block == 4 ? h / 4 + h % 4 : h; }
  size_t StoredIndexes() const {
    return std::accumulate(nnz.begin(), nnz.begin() + Entries(), size_t{0});
  }
  size_t h, l;
  int block;
  std::vector<float> weights, values;
  std::vector<int32_t> nnz, offsets;
};

TEST(UlmoMatMulKernelTest, SparsePackingStoresBlocksAndSteps) {
  // h = 6 with blocks of 4: one block and two single rows.
  Sparse s(6, 5, 4, 0.5f, 8);
  ASSERT_EQ(3u, s.Entries());
  const int64_t sum = std::accumulate(
      s.offsets.begin(), s.offsets.begin() + s.StoredIndexes() + 1, int64_t{0});
  EXPECT_EQ(0, sum);
  // A NaN is stored; a row of zeros stores nothing.
  std::vector<float> w = {0, NAN, 0, 0, 0, 0};
  std::vector<float> values(6, -1.0f);
  std::vector<int32_t> nnz(2, -1), offsets(7, -1);
  packSparseWeights(values.data(), nnz.data(), offsets.data(), 1, w.data(), 2,
                    3, 16, false);
  EXPECT_EQ(1, nnz[0]);
  EXPECT_EQ(0, nnz[1]);
  EXPECT_TRUE(std::isnan(values[0]));
  EXPECT_EQ(16, offsets[0]);   // to inner index 1
  EXPECT_EQ(-16, offsets[1]);  // back to the start after the pass
}

TEST(UlmoMatMulKernelTest, SparseEqualsDense) {
  const float post[4] = {0, 0, -0.6f, 0.6f};
  // eSize 16 is one tile; 13 runs the 8, 4 and 1 passes; 20 and 45 mix
  // tiles and tails (no column past eSize read or written).
  for (size_t eSize : {16u, 13u, 20u, 45u, 1u}) {
    for (int block : {1, 4}) {
      for (float density : {0.0f, 0.3f, 1.0f}) {
        SCOPED_TRACE(testing::Message() << "e " << eSize << " block " << block
                                        << " density " << density);
        const size_t h = 7, l = 11;
        Sparse s(h, l, block, density, static_cast<uint32_t>(eSize));
        // A: full tiles of l lines of 16, then the rest at stride 16.
        const size_t tiles = (eSize + 15) / 16;
        std::vector<float> a = Random(tiles * 16 * l, 9);
        auto column = [&](size_t i, size_t k) {
          return a[(i / 16) * 16 * l + k * 16 + i % 16];
        };
        const std::vector<float> bias = Random(8, 10);
        const size_t cStride = eSize * 4 + 3;
        std::vector<float> c(2 * cStride, -5.0f);
        size_t parameter[6] = {64, l, h, cStride * 4, 0, 0};
        (block == 4 ? sparseMatMulBlock4 : sparseMatMulBlock1)(
            c.data(), a.data(), s.values.data(), eSize, parameter, post,
            bias.data(), s.nnz.data(), s.offsets.data());
        for (size_t o = 0; o < 8; ++o) {
          for (size_t i = 0; i < eSize; ++i) {
            const float got = c[(o / 4) * cStride + 4 * i + o % 4];
            if (o >= h) {
              ASSERT_EQ(-5.0f, got);
              continue;
            }
            double want = bias[o];
            for (size_t k = 0; k < l; ++k)
              want += double{column(i, k)} * s.weights[o * l + k];
            want = std::max(-0.6, std::min(0.6, want));
            ASSERT_NEAR(want, got, 1e-5) << o << " " << i;
          }
          for (size_t x = eSize * 4; x < cStride; ++x)
            ASSERT_EQ(-5.0f, c[(o / 4) * cStride + x]);
        }
      }
    }
  }
}

}  // namespace test_matmul_kernels
}  // namespace Ulmo
