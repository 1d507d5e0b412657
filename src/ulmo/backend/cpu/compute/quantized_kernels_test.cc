// The fixed-point helpers and the small kernels of the 8-bit quantised
// operators: the defining cases, every SIMD level against the scalar form,
// and the exact Python integer model (every input of the logistic; random
// softmax rows and pooling windows, sampled in CI and all of them with
// ULMO_FULL_SWEEP).
#include "ulmo/backend/cpu/compute/quantized_kernels.h"

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/peer_check.h"
#include "testing/py_oracle.h"
#include "ulmo/backend/cpu/compute/fixed_point.h"
#include "ulmo/backend/cpu/core_functions.h"
#include "ulmo/testing/quantized_model.h"

namespace Ulmo {
namespace test_quantized_kernels {

namespace fp = CPUFixedPoint;

// Hand-worked cases pin the rounding, saturation and range rules exactly. Each loop traces its
// input, so a failure names the case.
TEST(QuantizedFixedPointTest, RoundingShiftsAndMultipliers) {
  struct Shift {
    int64_t x;
    int e;
    int64_t expected;
  };
  // Halves round away from zero on both sides: 5 / 2 = 2.5 gives 3, -5 / 2 = -2.5 gives -3 and -6
  // / 4 = -1.5 gives -2. A plain arithmetic shift would floor, turning 2.5 into 2.
  const Shift kShifts[] = {
      {5, 1, 3},
      {-5, 1, -3},
      {-6, 2, -2},
      {-3, 1, -2},
      {7, 0, 7},
      // Past 31 the quotient of a 32-bit value is 0, or -1 for -2^31 / 2^32
      // (a half, rounded away from zero): no undefined shift.
      {INT32_MIN, 32, -1},
      {INT32_MAX, 32, 0},
      {INT32_MIN, 40, 0},
      {-1, 63, 0},
  };
  for (const Shift& s : kShifts) {
    SCOPED_TRACE(std::to_string(s.x) + " >> " + std::to_string(s.e));
    EXPECT_EQ(s.expected, fp::roundingDivideByPOT64(s.x, s.e));
  }
  // The doubled product of two INT32_MIN is 2^63, whose high half is 2^31, one more than int32_t
  // holds, so the result saturates. No other pair of inputs overflows.
  EXPECT_EQ(INT32_MAX, fp::SaturatingDoublingHighMul(INT32_MIN, INT32_MIN));
  EXPECT_EQ(-1, fp::SaturatingDoublingHighMul(-3, 1 << 29));  // -0.75 -> -1

  struct Multiplier {
    double x;
    int32_t multiplier;
    int exponent;
  };
  // Here x = multiplier / 2^31 * 2^exponent, with the multiplier at least 2^30 unless x is zero:
  // 0.75 * 2^31 = 1610612736 with exponent 0, and 2^-40 = 0.5 * 2^-39 gives 2^30 and -39.
  const Multiplier kMultipliers[] = {
      {0.75, 1610612736, 0},
      {2.5, 1342177280, 2},  // round(0.625 * 2^31), left shift 2
      {0.0, 0, 0},
      // q just below 1 rounds to 2^31: stored as 2^30, exponent one higher.
      {1.0 - 0x1p-40, 1 << 30, 1},
      {0x1p-40, 1 << 30, -39},
  };
  for (const Multiplier& m : kMultipliers) {
    SCOPED_TRACE(m.x);
    // Both outputs start at -1, so the zero case passes only when the function stores its zeros.
    int32_t multiplier = -1;
    int exponent = -1;
    EXPECT_TRUE(fp::quantizeMultiplier(m.x, &multiplier, &exponent));
    EXPECT_EQ(m.multiplier, multiplier);
    EXPECT_EQ(m.exponent, exponent);
  }
  int32_t multiplier;
  int exponent;
  EXPECT_FALSE(fp::quantizeMultiplier(NAN, &multiplier, &exponent));
  EXPECT_FALSE(fp::quantizeMultiplier(INFINITY, &multiplier, &exponent));

  struct Range {
    int activation;
    int32_t zero;
    float scale;
    int32_t lo, hi;
  };
  // The bounds are real limits divided by the scale, moved by the zero point and cut to 0..255.
  // Activation 3 spans 0 to 6: 6 / 0.05 + 10 = 130. Activation 2 spans -1 to 1: 128 -+ 1 / 0.01
  // gives 28 and 228. In the last row 250 + 600 is cut to 255.
  const Range kRanges[] = {
      {3, 10, 0.05f, 10, 130}, {3, 10, 0.1f, 10, 70},
      {1, 10, 0.1f, 10, 255},  {2, 128, 0.01f, 28, 228},
      {0, 10, 0.1f, 0, 255},   {3, 250, 0.01f, 250, 255},
  };
  for (const Range& r : kRanges) {
    SCOPED_TRACE(r.activation);
    int32_t lo, hi;
    fp::activationRangeUint8(r.activation, r.zero, r.scale, &lo, &hi);
    EXPECT_EQ(r.lo, lo);
    EXPECT_EQ(r.hi, hi);
  }
}

TEST(QuantizedKernelsTest, LogisticSoftmaxAndPoolingCases) {
  LogisticConstants lc;
  ASSERT_TRUE(logisticConstants(1.0f / 16, &lc));
  // 1/16 * 2^27 is 2^23 = 0.5 * 2^24, hence the multiplier 2^30 (0.5 in Q0.31) and the shift 24.
  // The radius is 15 * 2^27 / 2^24 = 120 input steps, or 7.5 in real units.
  EXPECT_EQ(1 << 30, lc.multiplier);
  EXPECT_EQ(24, lc.leftShift);
  EXPECT_EQ(120, lc.radius);
  // A zero scale is valid: with shift 0 the radius stays at 15 * 2^27, which no difference of two
  // bytes reaches.
  ASSERT_TRUE(logisticConstants(0.0f, &lc));
  EXPECT_EQ(0, lc.multiplier);
  EXPECT_EQ(0, lc.leftShift);
  EXPECT_EQ(15 << 27, lc.radius);
  EXPECT_FALSE(logisticConstants(NAN, &lc));

  ASSERT_TRUE(logisticConstants(0.1f, &lc));
  const uint8_t in[] = {128, 0, 255, 127, 129};
  uint8_t out[5];
  const int n = 5;
  logisticUint8(in, &n, 1, 128, lc.radius, lc.multiplier, lc.leftShift, out);
  EXPECT_EQ(128, out[0]);
  EXPECT_EQ(0, out[1]);    // -12.8: beyond the radius
  EXPECT_EQ(255, out[2]);  // 12.7
  EXPECT_LT(out[3], 128);
  EXPECT_GT(out[4], 128);

  SoftmaxConstants sc;
  ASSERT_TRUE(softmaxConstants(1.0f, 1.0f, &sc));
  struct Row {
    std::vector<uint8_t> in;
    std::vector<uint8_t> expected;
  };
  // Equal inputs share 256 evenly, 256 / 4 = 64. In the second row the others lie 255 and 252
  // below the maximum, so their exponentials vanish, and p = 1 would give 256, capped at 255.
  const Row kRows[] = {
      {{7, 7, 7, 7}, {64, 64, 64, 64}},
      {{255, 0, 3}, {255, 0, 0}},
  };
  for (const Row& r : kRows) {
    std::vector<uint8_t> y(r.in.size());
    const int shape[4] = {1, 1, 1, static_cast<int>(r.in.size())};
    quantizedSoftmaxUint8(r.in.data(), shape, sc.multiplier, sc.shift,
                          sc.diffMin, y.data());
    EXPECT_EQ(r.expected, y);
  }
  // A row whose sum passes 2^28 in Q12.19 (600 equal values): each 1/600
  // rounds to 0 at scale 256, with no shift past 31.
  std::vector<uint8_t> wide(600, 9), y(600, 1);
  const int wideShape[4] = {1, 1, 1, 600};
  quantizedSoftmaxUint8(wide.data(), wideShape, sc.multiplier, sc.shift,
                        sc.diffMin, y.data());
  EXPECT_EQ(std::vector<uint8_t>(600, 0), y);
  // A product below 2^-26 (negative shift) folds into a right division.
  ASSERT_TRUE(softmaxConstants(1.0f, 1e-9f, &sc));
  EXPECT_LT(sc.shift, 0);
  const uint8_t far[] = {0, 255};
  uint8_t farOut[2];
  const int farShape[4] = {1, 1, 1, 2};
  quantizedSoftmaxUint8(far, farShape, sc.multiplier, sc.shift, sc.diffMin,
                        farOut);
  // The largest real difference is 255 * 1e-9, so both exponentials are close to 1 and each output
  // gets half of 256.
  EXPECT_EQ(128, farOut[0]);
  EXPECT_EQ(128, farOut[1]);

  // 3x3 average, stride 1, pad 1, at the corner: the 4 covered cells
  // {1, 2, 2, 2} give (7 + 2) / 4 = 2.
  std::vector<uint8_t> image(2 * 2 * 4, 0);
  // Only the first lane of each pixel is filled. Dividing by all 9 window cells instead of the
  // covered ones would give (7 + 4) / 9 = 1.
  const uint8_t corner[] = {1, 2, 2, 2};
  for (int p = 0; p < 4; ++p)
    image[p * 4] = corner[p];
  const int dims[4] = {1, 2, 2, 4};
  std::vector<uint8_t> pooled(2 * 2 * 4);
  averagePoolUint8C4(image.data(), dims, 1, 1, 1, 1, 3, 3, 0, 255,
                     pooled.data(), dims);
  EXPECT_EQ(2, pooled[0]);
  // A 17 x 17 window of 255 (289 cells, past 16-bit sums) stays 255; a
  // window wholly in padding writes the clamped 0.
  std::vector<uint8_t> bright(17 * 17 * 4, 255), one(4);
  const int brightDims[4] = {1, 17, 17, 4}, oneDims[4] = {1, 1, 1, 4};
  averagePoolUint8C4(bright.data(), brightDims, 1, 1, 0, 0, 17, 17, 0, 255,
                     one.data(), oneDims);
  EXPECT_EQ(std::vector<uint8_t>(4, 255), one);
  // With padding 40 the 3 x 3 window covers -40 to -38 on both axes, so the cell count is 0 and
  // there is no average to form. The lower clamp 5 then raises 0 to 5.
  averagePoolUint8C4(bright.data(), brightDims, 1, 1, 40, 40, 3, 3, 5, 255,
                     one.data(), oneDims);
  EXPECT_EQ(std::vector<uint8_t>(4, 5), one);
}

// Levels this machine runs, scalar first.
std::vector<SimdLevel> Levels() {
  // Scalar is listed unconditionally. The >= test relies on the SimdLevel values rising with
  // capability, so a machine with AVX2 also tests SSE.
  std::vector<SimdLevel> levels = {SimdLevel::kScalar};
  for (SimdLevel l : {SimdLevel::kSse, SimdLevel::kAvx2}) {
    if (cpuSimdLevel() >= l)
      levels.push_back(l);
  }
  return levels;
}

// The dot product is compared with plain loops written out here, the addition with the scalar
// function. Scalar is also one of the levels run, so its dot product is checked against the loops
// too.
TEST(QuantizedKernelsTest, DotBlocksAndAdditionAreBitExactAtEveryLevel) {
  std::mt19937 rng(126);
  std::uniform_int_distribution<int> byte(-128, 127);
  // Layouts: weights [row][block][4][16], source [block][2][16]; a row
  // stride of 40 bytes (rounded down to 40) leaves two int32 untouched.
  const size_t rows = 3, blocks = 5, stride = 40;
  std::vector<int8_t> w(rows * blocks * 64), s(blocks * 32);
  for (auto& v : w)
    v = static_cast<int8_t>(byte(rng));
  for (auto& v : s)
    v = static_cast<int8_t>(byte(rng));
  w[0] = s[0] = -128;  // the one product that needs all 16 bits
  const int32_t offsets[2] = {1000, -7};
  // 3 rows of 40 bytes make 30 int32, 10 per row, of which a kernel writes 8. Both buffers start
  // as 0x5a5a, so a write into a row's two spare values shows as a mismatch.
  std::vector<int32_t> expected(rows * stride / 4, 0x5a5a);
  for (size_t r = 0; r < rows; ++r) {
    for (int h = 0; h < 2; ++h) {
      for (int lane = 0; lane < 4; ++lane) {
        int32_t sum = 0;
        // Row 1, block 2, lane 3 starts at ((1 * 5 + 2) * 4 + 3) * 16 = 496 in w, and source block
        // 2 with h = 1 at 2 * 32 + 16 = 80 in s. All four lanes read the same 16 source bytes.
        for (size_t b = 0; b < blocks; ++b) {
          for (int l = 0; l < 16; ++l)
            sum += w[((r * blocks + b) * 4 + lane) * 16 + l] *
                   s[b * 32 + h * 16 + l];
        }
        expected[r * stride / 4 + h * 4 + lane] = sum - offsets[h];
      }
    }
  }
  std::uniform_int_distribution<int> u8(0, 255);
  // 1003 is no multiple of 8, 16 or 32, so the elements left over after whole vectors are covered
  // as well.
  std::vector<uint8_t> a(1003), b(1003);
  for (size_t i = 0; i < a.size(); ++i) {
    a[i] = static_cast<uint8_t>(u8(rng));
    b[i] = static_cast<uint8_t>(u8(rng));
  }
  QuantizedAddConstants k;
  k.offset0 = -3, k.offset1 = -250, k.outputOffset = 7;
  k.m0 = 1 << 30, k.m1 = 1518500250, k.mOut = 2000000000;
  k.leftMul0 = k.leftMul1 = 1 << 20;
  k.right0 = 0, k.right1 = 3, k.outLeft = 1, k.outRight = 19;
  k.minOut = 4, k.maxOut = 250;
  std::vector<uint8_t> reference(a.size());
  quantizedAddUint8(a.data(), b.data(), reference.data(), a.size(), k);
  for (SimdLevel level : Levels()) {
    SCOPED_TRACE(simdLevelName(level));
    const QuantizedFunctionTable t = quantizedFunctionsFor(level);
    std::vector<int32_t> dst(rows * stride / 4, 0x5a5a);
    t.int8DotBlocks(dst.data(), s.data(), w.data(), offsets, blocks, stride,
                    rows);
    EXPECT_EQ(expected, dst);
    std::vector<uint8_t> sum(a.size());
    t.quantizedAddUint8(a.data(), b.data(), sum.data(), a.size(), k);
    EXPECT_EQ(reference, sum);
  }
}

// The C++ kernels run first while their inputs and outputs are gathered; one Python script then
// recomputes everything. The integer model must match exactly, and a floating-point evaluation
// within 1 catches an error that both integer forms might share.
TEST(QuantizedKernelsTest, EqualTheExactIntegerModel) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy"}));
  const bool full = std::getenv("ULMO_FULL_SWEEP") != nullptr;
  std::mt19937 rng(1260);
  test::PyOracle py;
  // Logistic: every input byte, for fixed and random (scale, zero point).
  std::vector<std::pair<float, int>> logistic = {
      {1.0f / 16, 128}, {0.1f, 100}, {0.02f, 0}, {0.5f, 255},
      {1e-3f, 128},     {1e-12f, 3}, {0.0f, 40}, {20.0f, 128}};
  // Drawing the exponent spreads the scales evenly by order of magnitude between 2^-12 and 4.
  std::uniform_real_distribution<float> logScale(-12.0f, 2.0f);
  std::uniform_int_distribution<int> u8(0, 255);
  for (int i = full ? 200 : 8; i > 0; --i)
    logistic.push_back({std::exp2(logScale(rng)), u8(rng)});
  std::vector<uint8_t> inputs(256);
  for (int i = 0; i < 256; ++i)
    inputs[i] = static_cast<uint8_t>(i);
  std::vector<std::vector<uint8_t>> logisticOut;
  std::vector<double> logisticParams;
  for (const auto& [scale, zero] : logistic) {
    LogisticConstants k;
    ASSERT_TRUE(logisticConstants(scale, &k));
    std::vector<uint8_t> y(256);
    const int n = 256;
    logisticUint8(inputs.data(), &n, 1, zero, k.radius, k.multiplier,
                  k.leftShift, y.data());
    logisticOut.push_back(y);
    logisticParams.push_back(scale);
    logisticParams.push_back(zero);
  }
  // The exponential itself: its edges and random non-positive Q4.27 values.
  std::vector<int32_t> expIn = {0,          -1,        -(1 << 25),
                                -(1 << 27), INT32_MIN, INT32_MIN + 1};
  // In Q4.27 the fixed values above are 0, the value just below it, -0.25, -1, the lowest value
  // -16 and its neighbour.
  std::uniform_int_distribution<int32_t> negative(INT32_MIN, 0);
  for (int i = full ? 20000 : 500; i > 0; --i)
    expIn.push_back(negative(rng));
  std::vector<int32_t> expOut;
  for (int32_t a : expIn)
    expOut.push_back(expOnNegativeValues(a));
  ASSERT_TRUE(py.Put("ea", test::NpyArray::Of<int32_t>(
                               {static_cast<int64_t>(expIn.size())}, expIn)));
  ASSERT_TRUE(
      py.Put("lp", logisticParams, {static_cast<int64_t>(logistic.size()), 2}));
  // Softmax: random rows, betas and scales.
  const int rowsCount = full ? 2000 : 60;
  std::uniform_int_distribution<int> width(1, 80);
  std::uniform_real_distribution<float> real(0.0f, 1.0f);
  std::vector<double> softmaxParams;
  std::vector<uint8_t> softmaxIn, softmaxOut;
  std::vector<int64_t> softmaxWidths;
  for (int r = 0; r < rowsCount; ++r) {
    // Row 0 has 700 elements, all 200, 201 or 202, so many terms add to a large sum. The other
    // rows have 1 to 80 elements.
    const int c = r == 0 ? 700 : width(rng);
    const float beta = 0.05f + 3.0f * real(rng);
    const float scale = std::exp2(-8.0f + 8.0f * real(rng));
    std::vector<uint8_t> row(c);
    for (auto& v : row)
      v = static_cast<uint8_t>(r == 0 ? 200 + u8(rng) % 3 : u8(rng));
    SoftmaxConstants k;
    ASSERT_TRUE(softmaxConstants(beta, scale, &k));
    std::vector<uint8_t> y(c);
    const int shape[4] = {1, 1, 1, c};
    quantizedSoftmaxUint8(row.data(), shape, k.multiplier, k.shift, k.diffMin,
                          y.data());
    softmaxParams.push_back(beta);
    softmaxParams.push_back(scale);
    softmaxWidths.push_back(c);
    softmaxIn.insert(softmaxIn.end(), row.begin(), row.end());
    softmaxOut.insert(softmaxOut.end(), y.begin(), y.end());
  }
  ASSERT_TRUE(py.Put("sp", softmaxParams, {rowsCount, 2}));
  ASSERT_TRUE(
      py.Put("sw", test::NpyArray::Of<int64_t>({rowsCount}, softmaxWidths)));
  ASSERT_TRUE(
      py.PutBytes("sx", softmaxIn, {static_cast<int64_t>(softmaxIn.size())}));
  std::string error;
  // The script is appended to the shared model, whose functions it calls. Its floating-point side
  // converts the scale and beta back to float32, so both sides start from the same values.
  ASSERT_TRUE(py.Run(std::string(testkit::kQuantizedIntegerModel) + R"PY(
np.save('ey.npy', np.array([exp_neg(int(a), 4) for a in np.load('ea.npy')], np.int32))
lp = np.load('lp.npy')
ly = np.array([[logistic(u, int(z), *[logistic_consts(s)[i] for i in (2, 0, 1)])
                for u in range(256)] for s, z in lp], np.uint8)
np.save('ly.npy', ly)
lf = np.array([[min(255, half_away(128 * (1 + math.tanh((u - z) * float(np.float32(s)) / 2))))
                for u in range(256)] for s, z in lp], np.uint8)
np.save('lf.npy', lf)
sp = np.load('sp.npy'); sw = np.load('sw.npy'); sx = np.load('sx.npy')
out, flt, at = [], [], 0
for (beta, scale), c in zip(sp, sw):
    row = [int(v) for v in sx[at:at + c]]; at += c
    out += softmax_row(row, *softmax_consts(beta, scale))
    mx = max(row)
    e = [math.exp(float(np.float32(beta)) * float(np.float32(scale)) * (v - mx)) for v in row]
    flt += [min(255, half_away(256 * v / sum(e))) for v in e]
np.save('sy.npy', np.array(out, np.uint8)); np.save('sf.npy', np.array(flt, np.uint8))
)PY",
                     &error))
      << error;
  EXPECT_EQ(py.Get("ey").As<int32_t>(), expOut);
  const std::vector<uint8_t> ly = py.Get("ly").As<uint8_t>();
  const std::vector<uint8_t> lf = py.Get("lf").As<uint8_t>();
  ASSERT_EQ(logistic.size() * 256, ly.size());
  for (size_t c = 0; c < logistic.size(); ++c) {
    SCOPED_TRACE("logistic scale " + std::to_string(logistic[c].first) +
                 " zero point " + std::to_string(logistic[c].second));
    for (int u = 0; u < 256; ++u) {
      ASSERT_EQ(ly[c * 256 + u], logisticOut[c][u]) << u;
      // The bytes promote to int before the subtraction, so a negative difference does not wrap.
      // One step is allowed for the fixed-point approximation.
      EXPECT_LE(std::abs(lf[c * 256 + u] - logisticOut[c][u]), 1) << u;
    }
  }
  const std::vector<uint8_t> sy = py.Get("sy").As<uint8_t>();
  const std::vector<uint8_t> sf = py.Get("sf").As<uint8_t>();
  ASSERT_EQ(softmaxOut.size(), sy.size());
  EXPECT_EQ(sy, softmaxOut);
  for (size_t i = 0; i < sf.size(); ++i)
    ASSERT_LE(std::abs(sf[i] - softmaxOut[i]), 1) << i;
  // The sampled run's 16 logistic pairs give 4096 outputs, and softmax adds one per row element.
  // The exponential's values are not counted.
  RecordProperty("cases",
                 std::to_string(logistic.size() * 256 + softmaxOut.size()));
}

}  // namespace test_quantized_kernels
}  // namespace Ulmo
