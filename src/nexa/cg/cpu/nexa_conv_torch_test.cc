// The float convolutions and activations against torch (in double), on odd
// shapes: one interpreter start for the whole suite.
#include <math.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "nexa/cg/cpu/nexa_conv_kernels.h"
#include "nexa/nexa_base.h"
#include "testing/peer_check.h"
#include "testing/py_oracle.h"

namespace {

// A tensor header over memory the struct owns: t.data points into v, so the object has to outlive
// the kernel calls that use &t. A copy gets its own v but a t.data still aimed at the source's
// buffer, and has to be re-pointed before use.
struct TorchTensor {
  TorchTensor(int w, int h, int c, std::vector<float> values)
      : v(std::move(values)) {
    // Clears the fields not assigned below, so they reach the kernels as zero.
    memset(&t, 0, sizeof(t));
    t.kind = NEXA_TENSOR_KIND;
    t.code = 6;
    t.dims = 3;
    t.extents[0] = w;
    t.extents[1] = h;
    t.extents[2] = c;
    t.element_size = 4;
    // Taken from the vector and not from w * h * c, so the caller must pass a vector that fills
    // the extents. Weights are passed flat, as wn x 1 x 1.
    t.count = static_cast<int64_t>(v.size());
    t.byte_size = t.count * 4;
    t.data = v.data();
  }
  nexa_tensor t;
  std::vector<float> v;
};

// Draws advance the caller's engine, so the data depends on call order: inserting a case or an
// extra draw changes the values of what follows, the activation inputs included.
std::vector<float> TorchRandom(size_t n, std::mt19937* rng) {
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v)
    x = d(*rng);
  return v;
}

// Float to double is exact, so torch starts from the same values as the kernels and adds no input
// error to the comparison.
std::vector<double> TorchWiden(const std::vector<float>& v) {
  return std::vector<double>(v.begin(), v.end());
}

enum class TorchKind { kDense, kDepthwise, kTransposed };

// Depthwise rows need cin equal to cout, since the test sets groups to cin. For transposed rows,
// torch wants the output padding smaller than the stride or the dilation, which is why extra = 1
// goes with stride 2.
struct TorchCase {
  TorchKind kind;
  int w, h, cin, cout, k, stride, pad, dilation;
  int extra = 0;  // transposed: extra output rows
};

// A row's index names its arrays in the script and appears in failure messages. Some inputs are
// narrower than the kernel and depend on padding: width 1 with k = 3 and pad 1 gives (1 + 2 - 2 -
// 1) / 1 + 1 = 1 column.
const TorchCase kTorchCases[] = {
    {TorchKind::kDense, 1, 5, 3, 4, 3, 1, 1, 1},
    {TorchKind::kDense, 2, 7, 1, 8, 3, 2, 1, 1},
    {TorchKind::kDense, 5, 6, 7, 3, 3, 1, 2, 1},
    {TorchKind::kDense, 7, 7, 4, 13, 3, 2, 0, 1},
    {TorchKind::kDense, 13, 9, 16, 7, 5, 1, 2, 1},
    {TorchKind::kDense, 13, 11, 3, 16, 3, 1, 2, 2},
    {TorchKind::kDense, 7, 5, 8, 4, 1, 2, 1, 1},
    {TorchKind::kDepthwise, 13, 9, 16, 16, 3, 2, 1, 1},
    {TorchKind::kDepthwise, 7, 7, 13, 13, 5, 1, 2, 1},
    {TorchKind::kDepthwise, 5, 6, 4, 4, 3, 1, 2, 2},
    {TorchKind::kDepthwise, 1, 2, 3, 3, 3, 2, 1, 1},
    {TorchKind::kTransposed, 5, 3, 3, 4, 3, 2, 1, 1, 1},
    {TorchKind::kTransposed, 2, 2, 1, 1, 2, 2, 0, 1},
    {TorchKind::kTransposed, 7, 4, 4, 3, 4, 1, 2, 1},
};

// Sizes the output tensor before the kernel runs, so it must agree with torch's own shape rule.
// Width 13 with k 3, pad 2, dilation 2, stride 1 gives 12 / 1 + 1 = 13. Transposed height 3 with k
// 3, stride 2, pad 1, extra 1 gives 4 - 2 + 3 + 1 = 6. The transposed formula leaves dilation out,
// so those rows keep it at 1.
int TorchOutExtent(const TorchCase& c, int n, int extra) {
  if (c.kind == TorchKind::kTransposed)
    return (n - 1) * c.stride - 2 * c.pad + c.k + extra;
  return (n + 2 * c.pad - (c.k - 1) * c.dilation - 1) / c.stride + 1;
}

// The kernels run first while the script text grows. Their outputs are kept in ours and act_out,
// because torch's results exist after the single Run near the end.
TEST(ConvTorchTest, ConvolutionsAndActivationsAgreeWithTorch) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy", "torch"}));
  std::mt19937 rng(31);
  test::PyOracle py;
  std::string script =
      "import numpy as np\nimport torch\nimport torch.nn.functional as F\n"
      "L = lambda n: torch.from_numpy(np.load(n + '.npy'))\n";
  std::vector<std::vector<float>> ours;
  for (size_t i = 0; i < std::size(kTorchCases); ++i) {
    const TorchCase& c = kTorchCases[i];
    const std::string n = std::to_string(i);
    const bool dw = c.kind == TorchKind::kDepthwise;
    TorchTensor in(c.w, c.h, c.cin,
                   TorchRandom(static_cast<size_t>(c.w) * c.h * c.cin, &rng));
    // A depthwise filter sees one input channel, so 13 channels with k = 5 need 13 * 25 = 325
    // weights, while a dense 7 to 3 with k = 3 needs 3 * 7 * 9 = 189.
    const size_t wn =
        static_cast<size_t>(c.cout) * (dw ? 1 : c.cin) * c.k * c.k;
    std::vector<float> w = TorchRandom(wn, &rng);
    // The extra output goes to the height alone, matching extra_y below and torch's
    // output_padding, which is ordered (rows, columns).
    const int wo = TorchOutExtent(c, c.w, 0);
    const int ho = TorchOutExtent(c, c.h, c.extra);
    TorchTensor out(wo, ho, c.cout,
                    std::vector<float>(static_cast<size_t>(wo) * ho * c.cout));
    nexa_conv_param p = {};
    p.in_channels = c.cin;
    p.out_channels = c.cout;
    p.kernel_w = p.kernel_h = c.k;
    p.stride_x = p.stride_y = c.stride;
    p.pad_x = p.pad_y = c.pad;
    p.dilation_x = p.dilation_y = c.dilation;
    p.groups = dw ? c.cin : 1;
    p.extra_y = c.extra;
    // x runs fastest in our planar order, so the same buffer read in C order already has torch's
    // shape (1, C, H, W) and needs no reordering.
    py.Put("x" + n, TorchWiden(in.v), {1, c.cin, c.h, c.w});
    if (c.kind == TorchKind::kTransposed) {
      // Ours are [C_out][C_in] and turned once; torch's are [C_in][C_out].
      std::vector<double> tw(wn);
      std::vector<float> turned = w;
      const size_t taps = static_cast<size_t>(c.k) * c.k;
      for (int co = 0; co < c.cout; ++co) {
        for (int ci = 0; ci < c.cin; ++ci) {
          // Swaps the two channel axes for torch. With cin 3, cout 4 and k 3, the filter for co =
          // 1, ci = 2 moves from offset (1 * 3 + 2) * 9 = 45 to (2 * 4 + 1) * 9 = 81.
          const size_t src = (static_cast<size_t>(co) * c.cin + ci) * taps;
          const size_t dst = (static_cast<size_t>(ci) * c.cout + co) * taps;
          for (size_t t = 0; t < taps; ++t) {
            tw[dst + t] = w[src + t];
            // Reversing the k * k taps of a filter turns it by 180 degrees: for k = 3, tap 0
            // trades places with tap 8 and tap 4 stays.
            turned[src + t] = w[src + taps - 1 - t];
          }
        }
      }
      TorchTensor wt(static_cast<int>(wn), 1, 1, turned);
      ASSERT_EQ(0, nexa_conv_transposed(&out.t, &in.t, &wt.t, &p)) << i;
      py.Put("w" + n, tw, {c.cin, c.cout, c.k, c.k});
      script += "y = F.conv_transpose2d(L('x" + n + "'), L('w" + n +
                "'), stride=" + std::to_string(c.stride) +
                ", padding=" + std::to_string(c.pad) + ", output_padding=(" +
                std::to_string(c.extra) + ", 0))\n";
    } else {
      TorchTensor wt(static_cast<int>(wn), 1, 1, w);
      ASSERT_EQ(0, nexa_conv_dilated(&out.t, &in.t, &wt.t, &p, nullptr)) << i;
      if (c.dilation == 1) {
        // The run-mode-0 kernels give the same bits.
        TorchTensor direct = out;
        // The copied header still points at out.v. Without this the direct kernel would overwrite
        // the result that is later compared with torch.
        direct.t.data = direct.v.data();
        ASSERT_EQ(0, dw ? nexa_conv_depthwise_direct(&direct.t, &in.t, &wt.t,
                                                     &p, nullptr)
                        : nexa_conv_general_direct(&direct.t, &in.t, &wt.t, &p,
                                                   nullptr));
        EXPECT_EQ(out.v, direct.v) << i;
      }
      // The weights are already in torch's (C_out, C_in / groups, k, k) order here, so they go
      // over unchanged.
      py.Put("w" + n, TorchWiden(w), {c.cout, dw ? 1 : c.cin, c.k, c.k});
      script += "y = F.conv2d(L('x" + n + "'), L('w" + n +
                "'), stride=" + std::to_string(c.stride) +
                ", padding=" + std::to_string(c.pad) +
                ", dilation=" + std::to_string(c.dilation) +
                ", groups=" + std::to_string(p.groups) + ")\n";
    }
    script += "np.save('y" + n + ".npy', y.numpy())\n";
    // Copied, because out ends with this iteration.
    ours.push_back(out.v);
  }

  // Bias and activation over 3 channels of 7x5 values around the knees.
  const int codes[] = {NEXA_ACT_RELU,     NEXA_ACT_HSWISH, NEXA_ACT_RELU6,
                       NEXA_ACT_HSIGMOID, NEXA_ACT_LEAKY,  NEXA_ACT_TANH};
  // Parallel to codes, so both lists must change together. The script wraps an entry in
  // parentheses before calling it, which lets the lambda stand beside plain function names.
  const char* torch_fn[] = {"F.relu",
                            "F.hardswish",
                            "F.relu6",
                            "F.hardsigmoid",
                            "lambda v: F.leaky_relu(v, 0.1)",
                            "torch.tanh"};
  std::uniform_real_distribution<float> wide(-9.0f, 9.0f);
  // 7 * 5 * 3 values.
  std::vector<float> act_in(105);
  for (float& v : act_in)
    v = wide(rng);
  // Three 1x1 weights, then the biases.
  const std::vector<float> bias_w = {0.0f, 0.0f, 0.0f, 0.5f, -1.25f, 2.0f};
  nexa_conv_param ap = {};
  ap.in_channels = 1;
  ap.out_channels = 3;
  ap.kernel_w = ap.kernel_h = 1;
  ap.groups = 1;
  // One row of 35 values per channel, so the (3, 1) biases broadcast over the channels. The biases
  // are exact in both float and double.
  py.Put("a", TorchWiden(act_in), {3, 35});
  py.Put("b", {0.5, -1.25, 2.0}, {3, 1});
  std::vector<std::vector<float>> act_out;
  for (size_t k = 0; k < std::size(codes); ++k) {
    TorchTensor src(7, 5, 3, act_in), dst(7, 5, 3, std::vector<float>(105));
    TorchTensor wt(6, 1, 1, bias_w);
    ASSERT_EQ(0, nexa_bias_activation(&dst.t, &src.t, &wt.t, &ap, codes[k], 1));
    act_out.push_back(dst.v);
    script += "np.save('act" + std::to_string(k) + ".npy', (" + torch_fn[k] +
              ")(L('a') + L('b')).numpy())\n";
  }

  std::string error;
  ASSERT_TRUE(py.Run(script, &error)) << error;
  // The tolerance is absolute up to magnitude 1 and relative above it: 1e-5 for 0.3, 2e-4 for 20.
  // A failed ASSERT leaves just this lambda, so the remaining cases are still compared.
  auto close = [](const std::vector<float>& got,
                  const std::vector<double>& want, const std::string& what) {
    ASSERT_EQ(want.size(), got.size()) << what;
    for (size_t j = 0; j < want.size(); ++j)
      ASSERT_LE(fabs(got[j] - want[j]), 1e-5 * std::max(1.0, fabs(want[j])))
          << what << " element " << j;
  };
  for (size_t i = 0; i < ours.size(); ++i)
    close(ours[i], py.GetAsDoubles("y" + std::to_string(i)),
          "case " + std::to_string(i));
  for (size_t k = 0; k < act_out.size(); ++k)
    close(act_out[k], py.GetAsDoubles("act" + std::to_string(k)),
          std::string("activation ") + torch_fn[k]);
}

}  // namespace
