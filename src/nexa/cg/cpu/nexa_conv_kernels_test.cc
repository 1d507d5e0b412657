#include "nexa/cg/cpu/nexa_conv_kernels.h"

#include <math.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "nexa/nexa_base.h"
#include "nexa/testing/stdout_capture.h"

namespace {

using nexa_test::StdoutCapture;

// A float tensor over caller storage; extents may be 0 (the library's
// constructors refuse those, the kernels must not).
struct KTensor {
  KTensor(int w, int h, int c, std::vector<float> values = {})
      : v(std::move(values)) {
    if (v.empty())
      v.assign(static_cast<size_t>(w) * h * c + 1, 0.0f);
    memset(&t, 0, sizeof(t));
    t.kind = NEXA_TENSOR_KIND;
    t.code = 6;
    t.dims = 3;
    t.extents[0] = w;
    t.extents[1] = h;
    t.extents[2] = c;
    t.element_size = 4;
    t.count = int64_t{w} * h * c;
    t.byte_size = t.count * 4;
    t.data = v.data();
  }
  static KTensor Flat(std::vector<float> values) {
    KTensor k(static_cast<int>(values.size()), 1, 1, values);
    return k;
  }
  KTensor(const KTensor& o)
      : KTensor(o.t.extents[0], o.t.extents[1], o.t.extents[2], o.v) {
    t.count = o.t.count;
  }
  nexa_tensor t;
  std::vector<float> v;
};

std::vector<float> KRandom(size_t n, std::mt19937* rng) {
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v)
    x = d(*rng);
  return v;
}

nexa_conv_param KParams(int in,
                        int out,
                        int kw,
                        int kh,
                        int sx,
                        int sy,
                        int px,
                        int py,
                        int dx = 1,
                        int dy = 1,
                        int groups = 1) {
  nexa_conv_param p = {};
  p.in_channels = in;
  p.out_channels = out;
  p.kernel_w = kw;
  p.kernel_h = kh;
  p.stride_x = sx;
  p.stride_y = sy;
  p.pad_x = px;
  p.pad_y = py;
  p.dilation_x = dx;
  p.dilation_y = dy;
  p.groups = groups;
  return p;
}

int KOut(int n, int k, int s, int p, int d) {
  return (n + 2 * p - (k - 1) * d - 1) / s + 1;
}

// The definition in its own words: per output element, one window sum per
// input channel (taps row-major, starting from zero, outside taps skipped),
// the window sums added to zero in increasing channel order. `depthwise`
// pairs channel c with kernel c.
std::vector<float> KExact(const KTensor& in,
                          const std::vector<float>& w,
                          const nexa_conv_param& p,
                          int wo,
                          int ho,
                          bool depthwise) {
  const int wi = in.t.extents[0], hi = in.t.extents[1];
  const int ci_n = in.t.extents[2];
  std::vector<float> out(static_cast<size_t>(wo) * ho * p.out_channels);
  for (int co = 0; co < p.out_channels; ++co) {
    for (int y = 0; y < ho; ++y) {
      for (int x = 0; x < wo; ++x) {
        float acc = 0.0f;
        const int first = depthwise ? co : 0;
        const int last = depthwise ? co + 1 : ci_n;
        for (int ci = first; ci < last; ++ci) {
          const float* k = w.data() + (depthwise ? co : co * ci_n + ci) *
                                          p.kernel_w * p.kernel_h;
          float window = 0.0f;
          for (int ky = 0; ky < p.kernel_h; ++ky) {
            for (int kx = 0; kx < p.kernel_w; ++kx) {
              const int iy = y * p.stride_y - p.pad_y + ky * p.dilation_y;
              const int ix = x * p.stride_x - p.pad_x + kx * p.dilation_x;
              if (iy < 0 || iy >= hi || ix < 0 || ix >= wi)
                continue;
              const float prod =
                  in.v[(static_cast<size_t>(ci) * hi + iy) * wi + ix] *
                  k[ky * p.kernel_w + kx];
              window = window + prod;
            }
          }
          acc = depthwise ? window : acc + window;
        }
        out[(static_cast<size_t>(co) * ho + y) * wo + x] = acc;
      }
    }
  }
  return out;
}

void ExpectSameBits(const std::vector<float>& want, const float* got) {
  for (size_t i = 0; i < want.size(); ++i) {
    uint32_t a, b;
    memcpy(&a, &want[i], 4);
    memcpy(&b, &got[i], 4);
    ASSERT_EQ(a, b) << "element " << i << ": " << want[i] << " vs " << got[i];
  }
}

struct KCase {
  const char* name;
  int w, h, cin, cout;
  int kw, kh, sx, sy, px, py, dx, dy;
};

// Shapes of every path of the dense kernel: the 3x3 stride-1 ring (6 output
// rows) and border (5 rows) shapes, stride 2 on odd sizes, mixed strides,
// other kernels with their own padding, paddings other than 1, dilation and
// inputs under 2x2.
const KCase kDenseCases[] = {
    {"3x3s1_ring_rows6", 7, 6, 3, 4, 3, 3, 1, 1, 1, 1, 1, 1},
    {"3x3s1_border_rows5", 9, 5, 2, 5, 3, 3, 1, 1, 1, 1, 1, 1},
    {"3x3s1_width1", 1, 9, 2, 3, 3, 3, 1, 1, 1, 1, 1, 1},
    {"3x3s2_odd", 13, 7, 3, 16, 3, 3, 2, 2, 1, 1, 1, 1},
    {"3x3s2_even", 8, 6, 3, 2, 3, 3, 2, 2, 1, 1, 1, 1},
    {"3x3_s21", 7, 5, 2, 3, 3, 3, 2, 1, 0, 2, 1, 1},
    {"3x3_s12", 5, 7, 2, 3, 3, 3, 1, 2, 2, 0, 1, 1},
    {"5x5_pad_12", 7, 6, 3, 2, 5, 5, 1, 1, 1, 2, 1, 1},
    {"1x3_pad", 13, 4, 4, 3, 1, 3, 1, 1, 0, 1, 1, 1},
    {"3x3_pad0", 6, 7, 2, 2, 3, 3, 1, 1, 0, 0, 1, 1},
    {"3x3_pad2", 5, 5, 2, 2, 3, 3, 1, 1, 2, 2, 1, 1},
    {"3x3_dil2", 9, 8, 2, 3, 3, 3, 1, 1, 2, 2, 2, 2},
    {"3x3_input1x1", 1, 1, 3, 2, 3, 3, 1, 1, 1, 1, 1, 1},
    {"3x3s2_input1x2", 1, 2, 2, 2, 3, 3, 2, 2, 1, 1, 1, 1},
    {"6x6_head", 6, 6, 4, 3, 6, 6, 1, 1, 0, 0, 1, 1},
    // Sixteen and more output channels side by side, with runs of
    // interior columns computed several at a time.
    {"3x3s1_c16_wide", 21, 6, 3, 16, 3, 3, 1, 1, 1, 1, 1, 1},
    {"3x3s2_c20_wide", 37, 5, 2, 20, 3, 3, 2, 2, 1, 1, 1, 1},
    {"5x5_c9_dil2", 23, 7, 2, 9, 5, 3, 1, 1, 2, 1, 2, 1},
    {"6x6_c32_head", 6, 6, 4, 32, 6, 6, 1, 1, 0, 0, 1, 1},
};

TEST(ConvKernelsTest, DenseMatchesTheDefinitionBitForBit) {
  std::mt19937 rng(7);
  for (const KCase& c : kDenseCases) {
    SCOPED_TRACE(c.name);
    const nexa_conv_param p =
        KParams(c.cin, c.cout, c.kw, c.kh, c.sx, c.sy, c.px, c.py, c.dx, c.dy);
    const int wo = KOut(c.w, c.kw, c.sx, c.px, c.dx);
    const int ho = KOut(c.h, c.kh, c.sy, c.py, c.dy);
    KTensor in(c.w, c.h, c.cin,
               KRandom(static_cast<size_t>(c.w) * c.h * c.cin, &rng));
    std::vector<float> w =
        KRandom(static_cast<size_t>(c.cin) * c.cout * c.kw * c.kh, &rng);
    KTensor wt = KTensor::Flat(w);
    const std::vector<float> want = KExact(in, w, p, wo, ho, false);
    KTensor out(wo, ho, c.cout, std::vector<float>(want.size() + 1, 99.0f));
    ASSERT_EQ(0, nexa_conv_general_direct(&out.t, &in.t, &wt.t, &p, nullptr));
    ExpectSameBits(want, out.v.data());
    KTensor ref(wo, ho, c.cout, std::vector<float>(want.size() + 1, 99.0f));
    ASSERT_EQ(0, nexa_conv_general_reference(&ref.t, &in.t, &wt.t, &p));
    ExpectSameBits(want, ref.v.data());
  }
}

// Window sums 1e8, 1 and -1e8: the left-to-right sum is 0 (1e8 + 1 rounds
// back to 1e8); a pairwise or reordered sum would give 1.
TEST(ConvKernelsTest, DenseAddsChannelsLeftToRight) {
  KTensor in(1, 1, 3, {1e8f, 1.0f, -1e8f, 0});
  KTensor w = KTensor::Flat({1, 1, 1});
  const nexa_conv_param p = KParams(3, 1, 1, 1, 1, 1, 0, 0);
  KTensor out(1, 1, 1);
  ASSERT_EQ(0, nexa_conv_general_direct(&out.t, &in.t, &w.t, &p, nullptr));
  EXPECT_EQ(0.0f, out.v[0]);
  ASSERT_EQ(0, nexa_conv_pointwise_direct(&out.t, &in.t, &w.t, &p, nullptr));
  EXPECT_EQ(0.0f, out.v[0]);
}

TEST(ConvKernelsTest, DenseRefusesBadArgumentsWithoutWriting) {
  KTensor in(4, 4, 2);
  KTensor w = KTensor::Flat(std::vector<float>(2 * 3 * 9, 1.0f));
  KTensor out(4, 4, 3, std::vector<float>(49, 5.0f));
  nexa_conv_param p = KParams(3, 3, 3, 3, 1, 1, 1, 1);  // input has 2
  EXPECT_EQ(1, nexa_conv_general_direct(&out.t, &in.t, &w.t, &p, nullptr));
  p.in_channels = 2;
  p.out_channels = 4;  // output has 3
  EXPECT_EQ(1, nexa_conv_general_direct(&out.t, &in.t, &w.t, &p, nullptr));
  p.out_channels = 3;
  KTensor short_w = KTensor::Flat(std::vector<float>(2 * 3 * 9 - 1, 1.0f));
  EXPECT_EQ(1,
            nexa_conv_general_direct(&out.t, &in.t, &short_w.t, &p, nullptr));
  EXPECT_EQ(1, nexa_conv_general_direct(&out.t, &in.t, &w.t, nullptr, nullptr));
  p.stride_x = 0;
  EXPECT_EQ(1, nexa_conv_general_direct(&out.t, &in.t, &w.t, &p, nullptr));
  EXPECT_THAT(out.v, ::testing::Each(5.0f));

  // No output channels: nothing to compute, success.
  KTensor none(4, 4, 0);
  p = KParams(2, 0, 3, 3, 1, 1, 1, 1);
  EXPECT_EQ(0, nexa_conv_general_direct(&none.t, &in.t, &w.t, &p, nullptr));
}

struct DwCase {
  const char* name;
  int w, h, c, k, sx, sy, pad;
};

// The shapes of the depthwise ring and border paths (5x5 stride 2 on 7x5,
// 5x5 stride 1 on 3, 4 and 9 rows, 3x3 stride 1 on 4 and 5 rows, 3x3
// stride 2) and the reference shapes (strides (1, 2), 7x7, 1x1 with
// padding).
const DwCase kDwCases[] = {
    {"5x5s2_7x5", 7, 5, 3, 5, 2, 2, 2},
    {"5x5s1_rows3", 6, 3, 2, 5, 1, 1, 2},
    {"5x5s1_rows4", 5, 4, 2, 5, 1, 1, 2},
    {"5x5s1_rows9", 7, 9, 2, 5, 1, 1, 2},
    {"3x3s1_rows4", 13, 4, 4, 3, 1, 1, 1},
    {"3x3s1_rows5", 2, 5, 4, 3, 1, 1, 1},
    {"3x3s2", 13, 9, 16, 3, 2, 2, 1},
    {"3x3s12", 5, 7, 3, 3, 1, 2, 0},
    {"7x7", 9, 8, 2, 7, 1, 1, 3},
    {"1x1_pad1", 3, 2, 2, 1, 1, 1, 1},
    {"3x3s2_input1x1", 1, 1, 2, 3, 2, 2, 1},
};

TEST(ConvKernelsTest, DepthwiseMatchesTheDefinitionAndStores) {
  std::mt19937 rng(11);
  for (const DwCase& c : kDwCases) {
    SCOPED_TRACE(c.name);
    const nexa_conv_param p =
        KParams(c.c, c.c, c.k, c.k, c.sx, c.sy, c.pad, c.pad, 1, 1, c.c);
    const int wo = KOut(c.w, c.k, c.sx, c.pad, 1);
    const int ho = KOut(c.h, c.k, c.sy, c.pad, 1);
    KTensor in(c.w, c.h, c.c,
               KRandom(static_cast<size_t>(c.w) * c.h * c.c, &rng));
    std::vector<float> w = KRandom(static_cast<size_t>(c.c) * c.k * c.k, &rng);
    KTensor wt = KTensor::Flat(w);
    const std::vector<float> want = KExact(in, w, p, wo, ho, true);
    KTensor out(wo, ho, c.c, std::vector<float>(want.size() + 1, 42.0f));
    ASSERT_EQ(0, nexa_conv_depthwise_direct(&out.t, &in.t, &wt.t, &p, nullptr));
    ExpectSameBits(want, out.v.data());
    // A second run on the same output stores again rather than adding.
    ASSERT_EQ(0, nexa_conv_depthwise_direct(&out.t, &in.t, &wt.t, &p, nullptr));
    ExpectSameBits(want, out.v.data());
    KTensor ref(wo, ho, c.c);
    ASSERT_EQ(0, nexa_conv_depthwise_reference(&ref.t, &in.t, &wt.t, &p));
    ExpectSameBits(want, ref.v.data());
  }
}

TEST(ConvKernelsTest, DepthwiseRefusals) {
  KTensor in(6, 6, 4);
  KTensor w = KTensor::Flat(std::vector<float>(4 * 9, 1.0f));
  KTensor out(3, 3, 3, std::vector<float>(28, 5.0f));
  // Output of 3 channels against a record of 4, on the 3x3 stride-2 shape:
  // the message and 1.
  nexa_conv_param p = KParams(4, 4, 3, 3, 2, 2, 1, 1, 1, 1, 4);
  {
    StdoutCapture cap;
    EXPECT_EQ(1, nexa_conv_depthwise_direct(&out.t, &in.t, &w.t, &p, nullptr));
    EXPECT_EQ("NEXA_ERROR: Your input params are wrong!\n", cap.Text());
  }
  EXPECT_THAT(out.v, ::testing::Each(5.0f));
  // in_channels must equal out_channels: otherwise input planes past the
  // input would be read.
  KTensor out4(3, 3, 4);
  KTensor in3(6, 6, 3);
  p = KParams(3, 4, 3, 3, 1, 1, 1, 1, 1, 1, 4);
  EXPECT_EQ(1, nexa_conv_depthwise_direct(&out4.t, &in3.t, &w.t, &p, nullptr));
  // Weights shorter than C * kh * kw.
  KTensor short_w = KTensor::Flat(std::vector<float>(4 * 9 - 1, 1.0f));
  KTensor out6(6, 6, 4);
  p = KParams(4, 4, 3, 3, 1, 1, 1, 1, 1, 1, 4);
  EXPECT_EQ(
      1, nexa_conv_depthwise_direct(&out6.t, &in.t, &short_w.t, &p, nullptr));
  // C = 0: success.
  KTensor none_in(6, 6, 0), none_out(6, 6, 0);
  p = KParams(0, 0, 3, 3, 1, 1, 1, 1, 1, 1, 0);
  EXPECT_EQ(0, nexa_conv_depthwise_direct(&none_out.t, &none_in.t, &w.t, &p,
                                          nullptr));
}

TEST(ConvKernelsTest, PointwiseBlocksKeepTheChannelOrder) {
  std::mt19937 rng(3);
  // C_out 7 (a block of four, a pair, a single), C_in 5; widths around the
  // vector width.
  for (int wdt : {1, 5, 13}) {
    SCOPED_TRACE(wdt);
    KTensor in(wdt, 3, 5, KRandom(static_cast<size_t>(wdt) * 3 * 5, &rng));
    std::vector<float> w = KRandom(35, &rng);
    KTensor wt = KTensor::Flat(w);
    const nexa_conv_param p = KParams(5, 7, 1, 1, 1, 1, 0, 0);
    const std::vector<float> want = KExact(in, w, p, wdt, 3, false);
    KTensor out(wdt, 3, 7, std::vector<float>(want.size() + 1, 3.0f));
    ASSERT_EQ(0, nexa_conv_pointwise_direct(&out.t, &in.t, &wt.t, &p, nullptr));
    ExpectSameBits(want, out.v.data());
  }
}

TEST(ConvKernelsTest, PointwiseInnerProductAndGeometry) {
  // 1x1 maps: a fully connected layer without a record.
  KTensor in(1, 1, 3, {1, 2, 3, 0});
  KTensor w = KTensor::Flat({1, 0, 0, 0, 1, 0, 0, 0, 1, 1, 1, 1});
  KTensor out(1, 1, 4);
  ASSERT_EQ(0,
            nexa_conv_pointwise_direct(&out.t, &in.t, &w.t, nullptr, nullptr));
  EXPECT_THAT(std::vector<float>(out.v.begin(), out.v.begin() + 4),
              ::testing::ElementsAre(1, 2, 3, 6));
  // No input channels: zeros.
  KTensor empty_in(1, 1, 0);
  KTensor out3(1, 1, 3, {7, 7, 7, 7});
  ASSERT_EQ(0, nexa_conv_pointwise_direct(&out3.t, &empty_in.t, &w.t, nullptr,
                                          nullptr));
  EXPECT_THAT(std::vector<float>(out3.v.begin(), out3.v.begin() + 3),
              ::testing::Each(0.0f));
  // The general case needs its record.
  KTensor in2(2, 2, 3), out2(2, 2, 4);
  EXPECT_EQ(
      1, nexa_conv_pointwise_direct(&out2.t, &in2.t, &w.t, nullptr, nullptr));
  // Weights shorter than C_out * C_in.
  KTensor short_w = KTensor::Flat(std::vector<float>(11, 1.0f));
  const nexa_conv_param p = KParams(3, 4, 1, 1, 1, 1, 0, 0);
  EXPECT_EQ(
      1, nexa_conv_pointwise_direct(&out2.t, &in2.t, &short_w.t, &p, nullptr));

  // Stride 2 and padding 1: the 1x1 geometry, never a flat pixel map (the
  // padded output plane is longer than the input plane).
  std::mt19937 rng(5);
  for (auto [stride, pad] : {std::pair{2, 0}, std::pair{1, 1}, {2, 1}}) {
    SCOPED_TRACE(stride * 10 + pad);
    KTensor src(5, 3, 3, KRandom(45, &rng));
    std::vector<float> wv = KRandom(6, &rng);
    KTensor wt = KTensor::Flat(wv);
    const nexa_conv_param q = KParams(3, 2, 1, 1, stride, stride, pad, pad);
    const int wo = KOut(5, 1, stride, pad, 1), ho = KOut(3, 1, stride, pad, 1);
    const std::vector<float> want = KExact(src, wv, q, wo, ho, false);
    KTensor dst(wo, ho, 2);
    ASSERT_EQ(0,
              nexa_conv_pointwise_direct(&dst.t, &src.t, &wt.t, &q, nullptr));
    ExpectSameBits(want, dst.v.data());
  }
}

TEST(ConvKernelsTest, DilatedKernel) {
  std::mt19937 rng(13);
  // Dilation 1: the general convolution, bit for bit.
  KTensor in(7, 6, 3, KRandom(126, &rng));
  KTensor w = KTensor::Flat(KRandom(2 * 3 * 9, &rng));
  nexa_conv_param p = KParams(3, 2, 3, 3, 1, 1, 1, 1);
  KTensor a(7, 6, 2), b(7, 6, 2);
  ASSERT_EQ(0, nexa_conv_dilated(&a.t, &in.t, &w.t, &p, nullptr));
  ASSERT_EQ(0, nexa_conv_general_direct(&b.t, &in.t, &w.t, &p, nullptr));
  EXPECT_EQ(a.v, b.v);

  // 3x3, dilation 2, padding 2: the extents stay; depthwise record.
  p = KParams(3, 3, 3, 3, 1, 1, 2, 2, 2, 2, 3);
  ASSERT_EQ(7, KOut(7, 3, 1, 2, 2));
  ASSERT_EQ(6, KOut(6, 3, 1, 2, 2));
  std::vector<float> dw = KRandom(27, &rng);
  KTensor dwt = KTensor::Flat(dw);
  KTensor c(7, 6, 3);
  ASSERT_EQ(0, nexa_conv_dilated(&c.t, &in.t, &dwt.t, &p, nullptr));
  ExpectSameBits(KExact(in, dw, p, 7, 6, true), c.v.data());

  // 5x5 with dilation 2 on a 9x9 one-hot input per tap: each of the 25
  // taps, two apart, reaches the centre output once.
  std::vector<float> taps(25);
  for (int i = 0; i < 25; ++i)
    taps[i] = static_cast<float>(1 << (i % 20)) * (i < 20 ? 1.0f : 3.0f);
  KTensor tw = KTensor::Flat(taps);
  KTensor ones(9, 9, 1, std::vector<float>(82, 1.0f));
  p = KParams(1, 1, 5, 5, 1, 1, 0, 0, 2, 2, 1);
  KTensor centre(1, 1, 1);
  ASSERT_EQ(0, nexa_conv_dilated(&centre.t, &ones.t, &tw.t, &p, nullptr));
  float sum = 0.0f;
  for (float t : taps)
    sum += t;
  EXPECT_EQ(sum, centre.v[0]);

  // Output channels other than the record: 1, output untouched.
  KTensor wrong(7, 6, 1, std::vector<float>(43, 9.0f));
  p = KParams(3, 2, 3, 3, 1, 1, 1, 1);
  EXPECT_EQ(1, nexa_conv_dilated(&wrong.t, &in.t, &w.t, &p, nullptr));
  EXPECT_THAT(wrong.v, ::testing::Each(9.0f));
}

TEST(ConvKernelsTest, TransposedKernel) {
  // 2x2 filter, stride 2, pad 0, one 2x2 input channel: 4x4 output of 2x2
  // blocks, each input value times the filter. The kernel takes the filter
  // already turned by 180 degrees.
  KTensor in(2, 2, 1, {1, 2, 3, 4, 0});
  KTensor w = KTensor::Flat({4, 3, 2, 1});  // (1, 2, 3, 4) turned
  nexa_conv_param p = KParams(1, 1, 2, 2, 2, 2, 0, 0);
  KTensor out(4, 4, 1);
  ASSERT_EQ(0, nexa_conv_transposed(&out.t, &in.t, &w.t, &p));
  const std::vector<float> want = {1, 2, 2, 4, 3, 4,  6,  8,
                                   3, 6, 4, 8, 9, 12, 12, 16};
  EXPECT_EQ(want, std::vector<float>(out.v.begin(), out.v.begin() + 16));

  KTensor before = out;
  p.stride_x = 0;  // no zero-inserted input, and no division by zero
  EXPECT_EQ(1, nexa_conv_transposed(&out.t, &in.t, &w.t, &p));
  p.stride_x = 2;
  p.out_channels = 2;
  EXPECT_EQ(1, nexa_conv_transposed(&out.t, &in.t, &w.t, &p));
  EXPECT_EQ(before.v, out.v);
}

TEST(ConvKernelsTest, BiasSitsBehindTheWeights) {
  // Depthwise 16 channels 3x3: bias at 16 * 9. Dense 3 -> 16 3x3: at
  // 3 * 16 * 9.
  for (bool depthwise : {true, false}) {
    SCOPED_TRACE(depthwise);
    const int cin = depthwise ? 16 : 3;
    const nexa_conv_param p =
        KParams(cin, 16, 3, 3, 1, 1, 1, 1, 1, 1, depthwise ? 16 : 1);
    const size_t offset = depthwise ? 16 * 9 : 3 * 16 * 9;
    std::vector<float> w(offset + 16, -100.0f);
    for (int c = 0; c < 16; ++c)
      w[offset + c] = static_cast<float>(c);
    KTensor wt = KTensor::Flat(w);
    KTensor out(2, 2, 16, std::vector<float>(65, 0.5f));
    ASSERT_EQ(0, nexa_conv_bias_plain(&out.t, &out.t, &wt.t, &p, nullptr));
    for (int c = 0; c < 16; ++c)
      EXPECT_EQ(c + 0.5f, out.v[c * 4 + 3]) << c;
    // Weights without room for the bias: 1.
    KTensor no_bias = KTensor::Flat(std::vector<float>(offset + 15, 0.0f));
    EXPECT_EQ(1, nexa_conv_bias_plain(&out.t, &out.t, &no_bias.t, &p, nullptr));
  }
  // A destination of another width: 1, nothing written.
  const nexa_conv_param p = KParams(1, 1, 1, 1, 1, 1, 0, 0);
  KTensor w = KTensor::Flat({1, 2});
  KTensor src(3, 1, 1, {1, 1, 1, 0}), dst(2, 1, 1, {7, 7, 7});
  EXPECT_EQ(1, nexa_conv_bias_plain(&dst.t, &src.t, &w.t, &p, nullptr));
  EXPECT_EQ(1, nexa_relu_copy(&dst.t, &src.t, nullptr));
  EXPECT_THAT(dst.v, ::testing::Each(7.0f));
}

TEST(ConvKernelsTest, ReluCopyKeepsNegativeZeroAndNaN) {
  KTensor t(4, 1, 1, {-0.0f, -1.0f, NAN, 2.5f, 0});
  ASSERT_EQ(0, nexa_relu_copy(&t.t, &t.t, nullptr));
  EXPECT_TRUE(signbit(t.v[0]) && t.v[0] == 0.0f);
  EXPECT_EQ(0.0f, t.v[1]);
  EXPECT_FALSE(signbit(t.v[1]));
  EXPECT_TRUE(isnan(t.v[2]));
  EXPECT_EQ(2.5f, t.v[3]);
}

TEST(ConvKernelsTest, ActivationValues) {
  EXPECT_EQ(-1.0f, nexa_activation_apply(NEXA_ACT_LEAKY, -10.0f));
  EXPECT_EQ(6.0f, nexa_activation_apply(NEXA_ACT_RELU6, 7.0f));
  EXPECT_EQ(0.0f, nexa_activation_apply(NEXA_ACT_RELU6, -7.0f));
  EXPECT_EQ(0.0f, nexa_activation_apply(NEXA_ACT_HSWISH, -3.0f));
  EXPECT_EQ(1.0f, nexa_activation_apply(NEXA_ACT_HSIGMOID, 3.0f));
  // e^(2x) overflows for large x; tanh must still be 1, not NaN.
  EXPECT_EQ(1.0f, nexa_activation_apply(NEXA_ACT_TANH, 50.0f));
  EXPECT_EQ(-1.0f, nexa_activation_apply(NEXA_ACT_TANH, -50.0f));
  EXPECT_NEAR(tanh(0.5), nexa_activation_apply(NEXA_ACT_TANH, 0.5f), 1e-6);
}

}  // namespace
