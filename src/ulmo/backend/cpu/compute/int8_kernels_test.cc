// The int8 table's slots and kernels against direct integer sums, at every
// SIMD level the machine runs.
#include "ulmo/backend/cpu/compute/int8_kernels.h"

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ulmo/backend/cpu/core_functions.h"

namespace Ulmo {
namespace test_int8_kernels {

// Checks the int8 kernels by recomputing each result with plain loops and comparing it with what
// the kernel wrote. Inputs come from fixed seeds, and expected bytes go through a local
// requantiser, so the references share no arithmetic with the kernels. The table, GEMM and
// conversion tests repeat for each level from 0 up to the CPU's own; the im2col, sparse and
// depthwise tests call their routines directly. Several outputs are prefilled with a marker value,
// so a write outside the requested columns or rows shows up as a changed marker.
std::vector<SimdLevel> Levels() {
  std::vector<SimdLevel> levels;
  for (int l = 0; l <= static_cast<int>(cpuSimdLevel()); ++l)
    levels.push_back(static_cast<SimdLevel>(l));
  return levels;
}

// Both limits are inclusive, so by default -128 can occur and the largest product, -128 * -128 =
// 16384, is within reach. The distribution draws int because the standard does not allow int8_t as
// its type.
std::vector<int8_t> RandomBytes(size_t n,
                                uint32_t seed,
                                int lo = -128,
                                int hi = 127) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(lo, hi);
  std::vector<int8_t> v(n);
  for (int8_t& b : v)
    b = static_cast<int8_t>(d(rng));
  return v;
}

// The requantisation written out: float product, max, min, half away.
int8_t Requantize(int64_t sum, float scale, int lo, int hi) {
  float v = static_cast<float>(sum) * scale;
  // Clamping comes before rounding, so lround only sees values between two integer bounds and its
  // result fits int8_t when both bounds do.
  v = std::max(v, static_cast<float>(lo));
  v = std::min(v, static_cast<float>(hi));
  return static_cast<int8_t>(std::lround(v));
}

TEST(Int8KernelTableTest, SlotsAndSizesAtEveryLevel) {
  for (SimdLevel level : Levels()) {
    SCOPED_TRACE(simdLevelName(level));
    CoreInt8FunctionTable t;
    fillInt8FunctionTable(&t, level);
    // The copy below treats the table as 14 plain pointers. Adding or removing a slot stops the
    // build here, so the array size and the null slots expected below must be updated with it.
    static_assert(sizeof(CoreInt8FunctionTable) == 14 * sizeof(void*));
    void* slots[14];
    std::memcpy(slots, &t, sizeof(slots));
    // The equality works in both directions: slots 9 and 10 must be null, and the other twelve
    // must be filled.
    for (int i = 0; i < 14; ++i)
      EXPECT_EQ(i == 9 || i == 10, slots[i] == nullptr) << "slot " << i;
    int a = 0, b = 0, c = 0;
    t.int8GemmUnitSizes(&a, &b, &c);
    EXPECT_EQ((std::vector<int>{4, 16, 2}), (std::vector<int>{a, b, c}));
    t.int8SparsePackMode(&a, &b, &c);
    EXPECT_EQ((std::vector<int>{16, 1, 4}), (std::vector<int>{a, b, c}));
  }
}

TEST(Int8KernelTableTest, RequantisationRoundsHalfAwayAfterClamping) {
  // The finite scales are exact in binary, so 5 * 0.5 is a true tie at 2.5. That tie separates the
  // two rounding rules: half away from zero gives 3, half to even would give 2.
  struct Case {
    int32_t sum;
    float scale;
    int lo, hi;
    int8_t expected;
  } kCases[] = {
      {5, 0.5f, -128, 127, 3},      // 2.5
      {-5, 0.5f, -128, 127, -3},    // -2.5
      {7, 0.5f, -128, 127, 4},      // 3.5: not to even
      {1000, 0.25f, -128, 99, 99},  // 250 clamps to 99 before rounding
      {-1000, 1.0f, -20, 127, -20},
      {3, 0.0f, 10, 127, 10},  // relu floor at an output zero point
      {7, INFINITY, -128, 127, 127},
      {0, INFINITY, -5, 127, -5},  // NaN product takes the lower bound
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.sum) + " x " + std::to_string(c.scale));
    EXPECT_EQ(c.expected, int8Requantize(c.sum, c.scale, c.lo, c.hi));
  }
}

// Dense product of `quads` K units against direct sums, int8 and float
// outputs, one and two columns, at every level.
TEST(Int8KernelTableTest, GemmUnitMatchesDirectSums) {
  const size_t kSrcQuads = 5, kDstQuads = 3;
  // A K unit takes 32 bytes, 16 for each of two columns. Both columns hold data even when only one
  // is requested, so a kernel that ignores realCount would write visible results.
  const std::vector<int8_t> src = RandomBytes(kSrcQuads * 32, 1);
  const std::vector<int8_t> weight = RandomBytes(kDstQuads * kSrcQuads * 64, 2);
  std::vector<int32_t> bias(kDstQuads * 4);
  std::vector<float> scale(kDstQuads * 4);
  for (size_t i = 0; i < bias.size(); ++i) {
    bias[i] = static_cast<int32_t>(i * 37) - 200;
    scale[i] = 0.001f * static_cast<float>(i + 1);
  }
  // A block needs 2 * 4 = 8 bytes as int8 and 2 * 16 = 32 bytes as float, so one step of 64 serves
  // both output forms.
  const size_t kStep = 64;  // bytes between output blocks
  for (SimdLevel level : Levels()) {
    SCOPED_TRACE(simdLevelName(level));
    const Int8GemmUnitFn gemm = int8GemmUnitFor(level);
    for (size_t real : {size_t{1}, size_t{2}}) {
      Int8PostParameters post;
      post.scale = scale.data();
      post.bias = bias.data();
      post.minValue = -100;
      post.maxValue = 90;
      std::vector<int8_t> out(kDstQuads * kStep, 55);
      gemm(out.data(), src.data(), weight.data(), kSrcQuads, kStep, kDstQuads,
           &post, real);
      // Without a scale: floats at 16-byte column steps.
      post.scale = nullptr;
      std::vector<float> fout(kDstQuads * kStep / 4, -1.0f);
      gemm(reinterpret_cast<int8_t*>(fout.data()), src.data(), weight.data(),
           kSrcQuads, kStep, kDstQuads, &post, real);
      for (size_t dz = 0; dz < kDstQuads; ++dz) {
        for (size_t x = 0; x < 2; ++x) {
          for (int j = 0; j < 4; ++j) {
            // The bias is part of the expected sum in both modes; leaving out the scale drops only
            // the requantising.
            int64_t sum = bias[dz * 4 + j];
            for (size_t sz = 0; sz < kSrcQuads; ++sz) {
              for (int i = 0; i < 16; ++i) {
                sum += src[sz * 32 + x * 16 + i] *
                       weight[dz * kSrcQuads * 64 + sz * 64 + j * 16 + i];
              }
            }
            // For dz 1, x 1, j 2 the int8 index is 64 + 4 + 2 = 70, while the float index is 16 +
            // 4 + 2 = 22, counted in floats rather than bytes.
            const size_t at = dz * kStep + x * 4 + j;
            const size_t fat = dz * kStep / 4 + x * 4 + j;
            if (x < real) {
              EXPECT_EQ(Requantize(sum, scale[dz * 4 + j], -100, 90), out[at]);
              // Exact comparison is valid because 80 products of at most 16384 stay near 1.3
              // million, well below 2^24, where float still holds every integer.
              EXPECT_EQ(static_cast<float>(sum), fout[fat]);
            } else {
              EXPECT_EQ(55, out[at]);  // columns past realCount untouched
              EXPECT_EQ(-1.0f, fout[fat]);
            }
          }
        }
      }
    }
  }
}

Int8Im2ColConfig Config(int ic, int iw, int ih, int k, int stride, int pad) {
  Int8Im2ColConfig c;
  c.kernelX = c.kernelY = k;
  c.strideX = c.strideY = stride;
  c.padX = c.padY = pad;
  c.iw = iw;
  c.ih = ih;
  // The division drops a last partial stride: width 6, kernel 3, stride 2, pad 1 gives 5 / 2 + 1 =
  // 3. Dilation is left at 1 and does not enter the formula.
  c.ow = (iw + 2 * pad - k) / stride + 1;
  c.oh = (ih + 2 * pad - k) / stride + 1;
  c.inputQuads = (ic + 3) / 4;
  // Column depth rounds up to whole K units of four quads. A 3x3 kernel over 6 channels has 9 * 2
  // = 18 quads, so it takes 5 units, and the last two quads are filler.
  c.depthBlockCount = (k * k * c.inputQuads + 3) / 4;
  c.rowStep = iw * 4;
  c.planeStep = c.rowStep * ih;
  return c;
}

// The value im2col must put at (column, K quad q, byte) for a config.
int8_t Expected(const Int8Im2ColConfig& c,
                const std::vector<int8_t>& in,
                int pixel,
                int q,
                int byte,
                int8_t zero) {
  // Quads run through all channels of one tap before the next tap. With 2 input quads and a 3x3
  // kernel, q 7 is tap 3, channel quad 1, so ky is 1 and kx is 0.
  const int tap = q / c.inputQuads, m = q % c.inputQuads;
  const int ky = tap / c.kernelX, kx = tap % c.kernelX;
  // Pixels count row by row through the output. With ow 3, stride 2 and pad 1, pixel 4 with ky 1
  // and kx 0 reads y = 2 - 1 + 1 = 2 and x = 2 - 1 + 0 = 1.
  const int y = pixel / c.ow * c.strideY - c.padY + ky * c.dilateY;
  const int x = pixel % c.ow * c.strideX - c.padX + kx * c.dilateX;
  // Filler quads past the last tap must hold the zero point, just like taps outside the input.
  if (tap >= c.kernelX * c.kernelY)
    return zero;
  if (y < 0 || y >= c.ih || x < 0 || x >= c.iw)
    return zero;
  // Whole quads are expected, so with 3 channels the fourth byte is still the input's byte, not
  // the zero point.
  return in[m * c.planeStep + y * c.rowStep + x * 4 + byte];
}

TEST(Int8KernelTableTest, Im2ColChoiceAndLayout) {
  struct Case {
    int ic, size, k, stride, pad;
    Int8Im2ColFn chosen;
  } kCases[] = {
      {8, 5, 1, 1, 0, int8Im2Col1x1},
      {4, 5, 1, 1, 0, int8Im2ColSingleQuad},  // odd quad count
      {12, 5, 1, 1, 0, int8Im2ColGeneral},
      {3, 5, 3, 1, 1, int8Im2ColSingleQuad},  // partial windows at borders
      {8, 5, 1, 2, 0, int8Im2ColGeneral},
      {6, 6, 3, 2, 1, int8Im2ColGeneral},
  };
  // A non-zero value tells real zero-point filling apart from a buffer that merely started as
  // zeros.
  const int8_t kZero = -7;
  for (const Case& k : kCases) {
    SCOPED_TRACE("ic " + std::to_string(k.ic) + " k " + std::to_string(k.k));
    const Int8Im2ColConfig c =
        Config(k.ic, k.size, k.size, k.k, k.stride, k.pad);
    ASSERT_EQ(k.chosen, chooseInt8Im2Col(&c, k.ic));
    const std::vector<int8_t> in =
        RandomBytes(static_cast<size_t>(c.planeStep) * c.inputQuads, 3);
    // The buffer is not cleared between windows, so a tap the routine fails to fill keeps old
    // bytes and fails the comparison.
    std::vector<int8_t> col(c.depthBlockCount * 32);
    const int pixels = c.ow * c.oh;
    for (int start = 0; start < pixels; start += 2) {
      // Each case has an odd pixel count, 25 or 9, so its last call asks for a single column.
      const int n = std::min(2, pixels - start);
      k.chosen(col.data(), in.data(), kZero, &c, start, n);
      for (int i = 0; i < n; ++i) {
        for (int q = 0; q < c.depthBlockCount * 4; ++q) {
          for (int b = 0; b < 4; ++b) {
            ASSERT_EQ(Expected(c, in, start + i, q, b, kZero),
                      col[(q / 4) * 32 + i * 16 + (q % 4) * 4 + b])
                << "pixel " << start + i << " quad " << q;
          }
        }
      }
    }
  }
}

// Dense sums of the sparse products' inputs: weights [h][channels][area],
// column rows r = tap * channels + channel, `columns` wide.
TEST(Int8KernelTableTest, SparseProductsMatchDenseSums) {
  // Seven output channels make one block of 4 plus 3 leftover rows when blockSize is 4, so both
  // paths run.
  const size_t kH = 7, kArea = 3, kChannels = 5, kRows = kArea * kChannels;
  std::vector<int8_t> weights = RandomBytes(kH * kRows, 4);
  for (size_t i = 0; i < weights.size(); ++i) {
    if (i % 3 != 0)
      weights[i] = 0;  // sparse
  }
  // With blockSize 1 this row has nothing to multiply, and its output must still be the
  // requantised bias: -20 * 0.03 = -0.6, which rounds to -1.
  for (size_t k = 0; k < kRows; ++k)
    weights[2 * kRows + k] = 0;  // channel 2 has no non-zero at all
  std::vector<int32_t> bias(kH);
  std::vector<float> scale(kH);
  for (size_t i = 0; i < kH; ++i) {
    bias[i] = static_cast<int32_t>(i) * 50 - 120;
    scale[i] = 0.01f * static_cast<float>(i + 1);
  }
  for (int blockSize : {1, 4}) {
    // 13: tails of 8, 4 and 1; 16 and 32: whole blocks; 20: one block and
    // a tail of 4, never a second block past the columns.
    for (size_t eSize :
         {size_t{13}, size_t{16}, size_t{32}, size_t{3}, size_t{20}}) {
      SCOPED_TRACE("block " + std::to_string(blockSize) + " eSize " +
                   std::to_string(eSize));
      const size_t blocks = (eSize + 15) / 16;
      const size_t aStride = kRows * 16;
      const std::vector<int8_t> col = RandomBytes(blocks * aStride, 5);
      std::vector<int8_t> values(kH * kRows);
      std::vector<int32_t> nnz(kH), offsets(kH * kRows + 1);
      // The closing 16 is the byte width of one column row. It must match the layout of col,
      // because the packed offsets are byte distances between those rows.
      packInt8SparseWeights(values.data(), nnz.data(), offsets.data(),
                            blockSize, weights.data(), kH, kArea, kChannels,
                            16);
      // Room for 4 more columns than eSize: nothing may be written there.
      const size_t cStride = (eSize + 4) * 4;
      for (bool scaled : {true, false}) {
        Int8PostParameters post;
        post.scale = scaled ? scale.data() : nullptr;
        post.bias = bias.data();
        post.minValue = -120;
        post.maxValue = 110;
        // Seven channels round up to two blocks of 4 lanes, hence two strides of output.
        std::vector<int8_t> out(2 * cStride, 77);
        const size_t params[6] = {eSize, 16, aStride, 0, kH, cStride};
        (blockSize == 1 ? int8SparseMatMulBlock1 : int8SparseMatMulBlock4)(
            out.data(), col.data(), values.data(), params, &post, nnz.data(),
            offsets.data());
        for (size_t c = 0; c < kH; ++c) {
          for (size_t x = 0; x < eSize + 4; ++x) {
            const int8_t got = out[(c / 4) * cStride + x * 4 + c % 4];
            if (x >= eSize) {
              ASSERT_EQ(77, got) << "column " << x << " past eSize";
              continue;
            }
            int64_t sum = bias[c];
            for (size_t tap = 0; tap < kArea; ++tap) {
              for (size_t ch = 0; ch < kChannels; ++ch) {
                // Column rows run tap by tap while weights run channel by channel, so the indices
                // differ: tap 2, channel 1 is row 2 * 5 + 1 = 11 but weight 1 * 3 + 2 = 5.
                const size_t r = tap * kChannels + ch;
                sum += int64_t{weights[c * kRows + ch * kArea + tap]} *
                       col[(x / 16) * aStride + r * 16 + x % 16];
              }
            }
            // Without a scale the sparse products still write bytes, clamping the raw sum, so 300
            // becomes 110. The dense unit writes floats in that mode.
            const int8_t want =
                scaled
                    ? Requantize(sum, scale[c], -120, 110)
                    : static_cast<int8_t>(std::clamp<int64_t>(sum, -120, 110));
            ASSERT_EQ(want, got) << "channel " << c << " column " << x;
          }
        }
      }
    }
  }
}

TEST(Int8KernelTableTest, SparseIm2ColKeepsTapsApart) {
  // 6 channels (two quads, the second half used), 3x3 kernel, pad 1.
  Int8Im2ColConfig c = Config(6, 4, 3, 3, 1, 1);
  c.pixelStep = 4;
  // Dividing by the 16 columns gives 6 rows per tap, so only two bytes of the second channel quad
  // may be copied. Copying all four would overwrite the next tap's first rows.
  c.tapStride = 6 * 16;
  const std::vector<int8_t> in = RandomBytes(c.planeStep * 2, 6);
  const int rows = 9 * 6;
  std::vector<int8_t> col(rows * 16 + 16, 99);
  // Five of 16 columns are requested from pixel 2, so with ow 4 the run covers pixels 2 to 6 and
  // crosses into the second output row.
  const int32_t info[4] = {5, 16, 0, rows};
  int8SparseIm2Col(col.data(), in.data(), -3, &c, info, 2);
  for (int i = 0; i < 16; ++i) {
    for (int r = 0; r < rows; ++r) {
      const int tap = r / 6, ch = r % 6;
      const int p = 2 + i;
      // Columns 5 to 15 are expected to hold the zero point too, so the routine must fill the full
      // width, not just the requested columns.
      int8_t want = -3;
      if (i < 5) {
        const int y = p / c.ow - 1 + tap / 3, x = p % c.ow - 1 + tap % 3;
        if (y >= 0 && y < c.ih && x >= 0 && x < c.iw)
          want = in[(ch / 4) * c.planeStep + y * c.rowStep + x * 4 + ch % 4];
      }
      ASSERT_EQ(want, col[r * 16 + i]) << "column " << i << " row " << r;
    }
  }
  for (int i = 0; i < 16; ++i)
    EXPECT_EQ(99, col[rows * 16 + i]);  // nothing past the rows
}

TEST(Int8KernelTableTest, DepthwiseLineMatchesDirectSums) {
  // The furthest read is pixel 4 * 2 + 2 * 2 = 12 in row 2 * 2 = 4, inside the 16 pixels and 6
  // rows allocated.
  const size_t kW = 5, kK = 3, kStride = 2, kDil = 2, kRowPixels = 16;
  const std::vector<int8_t> src = RandomBytes(kRowPixels * 4 * 6, 7);
  const std::vector<int8_t> w = RandomBytes(kK * kK * 4, 8);
  const int32_t bias[4] = {10, -20, 300, 0};
  const float scale[4] = {0.02f, 0.5f, 0.01f, 0.03f};
  Int8PostParameters post;
  post.scale = scale;
  post.bias = bias;
  post.minValue = -50;
  post.maxValue = 100;
  std::vector<int8_t> dst(kW * 4);
  // Steps are passed in bytes: 8 between output pixels' sources, 8 between taps in a row, and 2 *
  // 16 * 4 = 128 between kernel rows.
  int8DepthwiseLine(dst.data(), src.data(), w.data(), &post, kW, kStride * 4,
                    kK, kK, kDil * 4, kDil * kRowPixels * 4);
  for (size_t x = 0; x < kW; ++x) {
    for (int j = 0; j < 4; ++j) {
      int64_t sum = bias[j];
      for (size_t ky = 0; ky < kK; ++ky) {
        for (size_t kx = 0; kx < kK; ++kx) {
          // Lane j of the weights meets only lane j of the source, with no sum across channels.
          // For ky 1, kx 2, x 3, j 1 the source index is (32 + 6 + 4) * 4 + 1 = 169.
          sum +=
              int64_t{w[(ky * kK + kx) * 4 + j]} *
              src[(ky * kDil * kRowPixels + x * kStride + kx * kDil) * 4 + j];
        }
      }
      EXPECT_EQ(Requantize(sum, scale[j], -50, 100), dst[x * 4 + j]);
    }
  }
}

TEST(Int8KernelTableTest, ConversionsRoundTripWithinOneStep) {
  std::mt19937 rng(9);
  // The range keeps values clear of the clamp: 60 * 2 = 120, plus 3 is 123, still below 127. A
  // clamped value would miss the error bound checked below.
  std::uniform_real_distribution<float> d(-60.0f, 60.0f);
  std::vector<float> x(64);
  for (float& v : x)
    v = d(rng);
  const float scale[4] = {2.0f, 1.5f, 0.75f, 2.0f};
  const float inverse[4] = {0.5f, 1.0f / 1.5f, 1.0f / 0.75f, 0.5f};
  for (SimdLevel level : Levels()) {
    SCOPED_TRACE(simdLevelName(level));
    CoreInt8FunctionTable t;
    fillInt8FunctionTable(&t, level);
    std::vector<int8_t> q(x.size());
    std::vector<float> back(x.size());
    t.floatToInt8(x.data(), q.data(), x.size() / 4, scale, -128, 127, 3);
    t.int8ToFloat(back.data(), q.data(), inverse, x.size() / 4, 3);
    // Rounding to the nearest step loses at most half a step, and a step is the lane's inverse
    // scale. For scale 0.75 that is 1.333 / 2, about 0.667; the small addition absorbs float
    // error.
    for (size_t i = 0; i < x.size(); ++i)
      EXPECT_NEAR(x[i], back[i], inverse[i % 4] * 0.5f + 1e-5f) << i;
  }
}

}  // namespace test_int8_kernels
}  // namespace Ulmo
