// Run modes 1 and 2 against mode 0: the plans and packings they rest on,
// their refusals, and equality within rounding on single layers and whole
// networks.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "gtest/gtest.h"
#include "nexa/cg/cpu/nexa_conv_blocked.h"
#include "nexa/cg/cpu/nexa_conv_gemm.h"
#include "nexa/cg/nexa_cg_conv.h"
#include "nexa/face/nexa_face_detector.h"
#include "nexa/face/nexa_face_landmark.h"
#include "nexa/hand/nexa_hand_networks.h"
#include "nexa/nexa_base.h"
#include "nexa/nexa_simd.h"
#include "nexa/testing/face_recipes.h"
#include "nexa/testing/hand_recipes.h"
#include "nexa/testing/model_writer.h"
#include "nexa/testing/stdout_capture.h"
#include "testing/temp_dir.h"

namespace {

using nexa_test::StdoutCapture;

bool FullSweep() {
  const char* v = getenv("NEXA_FULL_SWEEP");
  return v && *v && strcmp(v, "0") != 0;
}

std::vector<float> Random(size_t n, uint32_t seed, float lo = -1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, 1.0f);
  std::vector<float> v(n);
  for (float& x : v)
    x = d(rng);
  return v;
}

struct Tensor {
  explicit Tensor(std::vector<int32_t> extents, uint32_t code = 6)
      : t(nexa_tensor_create(static_cast<int32_t>(extents.size()),
                             extents.data(),
                             code)) {}
  ~Tensor() { nexa_tensor_free(&t); }
  float* f() { return static_cast<float*>(t->data); }
  nexa_tensor* t;
};

nexa_conv_param Params(int in,
                       int out,
                       int k,
                       int stride,
                       int pad,
                       int groups = 1,
                       int has_bias = 0) {
  nexa_conv_param p = {};
  p.in_channels = in;
  p.out_channels = out;
  p.kernel_w = p.kernel_h = k;
  p.stride_x = p.stride_y = stride;
  p.pad_x = p.pad_y = pad;
  p.dilation_x = p.dilation_y = 1;
  p.groups = groups;
  p.has_bias = has_bias;
  return p;
}

// One convolution operator alone in a graph of the given run mode.
struct Layer {
  int32_t op;
  nexa_conv_param p;
  int32_t activation;
  int32_t w, h;
};

int64_t WeightValues(const Layer& l) {
  const int64_t n = nexa_conv_weight_count(&l.p);
  const int64_t bias = l.p.has_bias == 1 ? l.p.out_channels : 0;
  return n + bias + (l.op == NEXA_OP_CONV_BN ? 4 * l.p.out_channels : 0);
}

// The layer's output in `mode`, or its prepare or run code in `code`; the
// weight tensor holds `weight_values` floats when that is given.
std::vector<float> RunLayer(const Layer& l,
                            int mode,
                            int* code,
                            int64_t weight_values = -1) {
  StdoutCapture quiet;
  nexa_cg_config c = {};
  c.capacity = 3;
  c.threads = 1;
  nexa_cg* g = nexa_cg_create(&c);
  nexa_cg_set_mode(g, mode);
  nexa_cg_add_edge(g, 0, 2);
  nexa_cg_add_edge(g, 1, 2);
  nexa_cg_top_order(g);
  Tensor in({l.w, l.h, l.p.in_channels});
  const auto x = Random(in.t->count, 11);
  memcpy(in.f(), x.data(), x.size() * 4);
  const int64_t wn = weight_values >= 0 ? weight_values : WeightValues(l);
  Tensor weights({static_cast<int32_t>(wn)});
  auto w = Random(wn, 12);
  if (l.op == NEXA_OP_CONV_BN) {
    // Variances positive.
    for (int i = 0; i < l.p.out_channels; ++i)
      w[wn - 1 - i] = 0.5f + fabsf(w[wn - 1 - i]);
  }
  memcpy(weights.f(), w.data(), w.size() * 4);
  nexa_cg_node_desc in_desc = {NEXA_OP_INPUT, in.t, 1, 0};
  nexa_cg_node_desc w_desc = {NEXA_OP_CONST, weights.t, 0, 0};
  nexa_cg_add_node(g, 0, &in_desc, nullptr);
  nexa_cg_add_node(g, 1, &w_desc, nullptr);
  nexa_conv_bn_params bn = {l.p, 1e-5f, l.activation};
  nexa_conv_act_params act = {l.p, l.activation};
  const void* params = l.op == NEXA_OP_CONV_BN    ? static_cast<void*>(&bn)
                       : l.op == NEXA_OP_CONV_ACT ? static_cast<void*>(&act)
                                                  : &bn.conv;
  nexa_cg_node_desc desc = {l.op, nullptr, 0, 0};
  std::vector<float> out;
  *code = nexa_cg_add_node(g, 2, &desc, params);
  if (*code == 0)
    *code = nexa_prepare_inference_computation(g);
  if (*code == 0)
    *code = nexa_cg_inference(g);
  if (*code == 0) {
    const nexa_tensor* t = nexa_cg_get_output(g, 2);
    const auto* v = static_cast<const float*>(t->data);
    out.assign(v, v + t->count);
  }
  nexa_cg_destroy(&g);
  return out;
}

// Worst |fast - reference| / (1e-5 sqrt(K) max(1, |reference|)); at most 1
// passes. K is the sum's length: the summation order is all that differs.
double WorstRatio(const std::vector<float>& ref,
                  const std::vector<float>& got,
                  int64_t k) {
  double worst = 0;
  const double scale = 1e-5 * sqrt(static_cast<double>(k));
  for (size_t i = 0; i < ref.size(); ++i) {
    const double e = fabs(double(ref[i]) - got[i]) /
                     (scale * std::max(1.0, fabs(double(ref[i]))));
    worst = std::max(worst, std::isnan(e) ? 1e30 : e);
  }
  return worst;
}

// Ops 3 and 5 are dense whatever their grouping; the fused ops are
// depthwise when the grouping says so.
bool Depthwise(const Layer& l) {
  const bool fused = l.op == NEXA_OP_CONV_ACT || l.op == NEXA_OP_CONV_BN;
  return l.op == NEXA_OP_DWCONV ||
         (fused && l.p.groups != 1 && l.p.groups == l.p.in_channels);
}

int64_t SumLength(const Layer& l) {
  const bool dw = Depthwise(l);
  return int64_t{dw ? 1 : l.p.in_channels} * l.p.kernel_w * l.p.kernel_h;
}

// Mode 1 computes 1x1 stride 1 and 3x3 padding 1 at stride 1 or 2.
bool ModeOneComputes(const Layer& l) {
  const nexa_conv_param& p = l.p;
  const bool one = p.kernel_w == 1 && p.kernel_h == 1 && p.stride_x == 1 &&
                   p.stride_y == 1 && p.pad_x == 0 && p.pad_y == 0;
  const bool three = p.kernel_w == 3 && p.kernel_h == 3 && p.pad_x == 1 &&
                     p.pad_y == 1 && p.stride_x == p.stride_y &&
                     p.stride_x <= 2;
  return Depthwise(l) ? three : one || three;
}

void ExpectModesAgree(const Layer& l) {
  int code = -1;
  const auto ref = RunLayer(l, 0, &code);
  ASSERT_EQ(0, code);
  for (int mode : {1, 2}) {
    SCOPED_TRACE(mode);
    const auto got = RunLayer(l, mode, &code);
    if (mode == 1 && !ModeOneComputes(l)) {
      EXPECT_EQ(NEXA_RET_ERR_NOT_SUPPORT, code);
      continue;
    }
    ASSERT_EQ(0, code);
    ASSERT_EQ(ref.size(), got.size());
    EXPECT_LE(WorstRatio(ref, got, SumLength(l)), 1.0);
  }
}

TEST(NexaConvFastTest, GemmPlanKindsAndPacking) {
  struct Case {
    int in, out, w, h, k, p, s, g;
    int code, type, out_w, packed_rows, packed_cols;
  };
  const Case kCases[] = {
      {3, 16, 32, 24, 3, 1, 1, 1, 0, 1, 32, 27, 16},
      {3, 5, 8, 8, 3, 1, 1, 1, 0, 1, 8, 27, 8},
      {4, 10, 13, 5, 3, 1, 2, 1, 0, 2, 7, 36, 16},
      {2, 3, 9, 9, 5, 2, 1, 1, 0, 3, 9, 50, 8},
      {2, 3, 9, 9, 5, 2, 2, 1, 0, 4, 5, 50, 8},
      {64, 128, 20, 15, 1, 0, 1, 1, 0, 5, 20, 64, 128},
      {3, 4, 8, 8, 3, 0, 1, 1, 0, 0, 6, 27, 4},
      {2, 4, 9, 9, 7, 0, 1, 1, 0, 0, 3, 98, 4},
      {32, 128, 6, 6, 6, 0, 1, 1, 0, 0, 1, 1152, 128},
      {16, 16, 10, 8, 3, 1, 1, 16, 0, 6, 10, 144, 1},
      {16, 16, 10, 8, 3, 1, 2, 16, 0, 7, 5, 144, 1},
      {8, 8, 10, 8, 5, 2, 1, 8, 0, 8, 10, 200, 1},
      {8, 8, 11, 9, 5, 2, 2, 8, 0, 9, 6, 200, 1},
      {8, 8, 10, 8, 3, 1, 1, 2, 1, 0, 0, 0, 0},  // groups 2 with 8 channels
      {8, 8, 10, 8, 7, 3, 1, 8, 1, 0, 0, 0, 0},  // depthwise 7x7
      {1, 1, 2, 2, 5, 1, 1, 1, 1, 0, 0, 0, 0},   // padded input below k
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message()
                 << c.in << "->" << c.out << " k" << c.k << " p" << c.p << " s"
                 << c.s << " g" << c.g);
    nexa_gemm_conv_plan plan = {};
    ASSERT_EQ(c.code, nexa_gemm_conv_classify(c.in, c.out, c.w, c.h, c.k, c.p,
                                              c.s, c.g, 1, &plan));
    if (c.code != 0)
      continue;
    EXPECT_EQ(c.type, plan.type);
    EXPECT_EQ(c.out_w, plan.out_w);
    EXPECT_EQ(c.packed_rows, plan.packed_rows);
    EXPECT_EQ(c.packed_cols, plan.packed_cols);
  }
  // 3 -> 5 channels, 3x3: 8 x 27 packed, rows 5..7 zero; 10 channels: 16
  // rows, 10..15 zero.
  for (int out : {5, 10}) {
    nexa_gemm_conv_plan plan = {};
    ASSERT_EQ(0, nexa_gemm_conv_classify(3, out, 8, 8, 3, 1, 1, 1, 1, &plan));
    const auto w = Random(size_t(out) * 27, 3);
    std::vector<float> packed(size_t(plan.packed_rows) * plan.packed_cols, NAN);
    ASSERT_EQ(0, nexa_gemm_pack_weights(packed.data(), w.data(), &plan));
    const int blocks = plan.packed_cols / 8;
    for (int b = 0; b < blocks; ++b)
      for (int k = 0; k < 27; ++k)
        for (int r = 0; r < 8; ++r) {
          const int o = b * 8 + r;
          ASSERT_EQ(o < out ? w[o * 27 + k] : 0.0f,
                    packed[(b * 27 + k) * 8 + r])
              << o << " " << k;
        }
  }
  // Plans the node cannot make, and releasing none.
  Tensor in({9, 9, 2});
  Tensor w({2 * 2 * 25});
  nexa_conv_param p = Params(2, 2, 3, 1, 1);
  const int32_t threads = 1;
  p.dilation_x = 2;
  EXPECT_EQ(nullptr, nexa_gemm_conv_plan_create(in.t, w.t, &p, &threads));
  p = Params(2, 2, 3, 1, 1);
  p.kernel_h = 5;
  EXPECT_EQ(nullptr, nexa_gemm_conv_plan_create(in.t, w.t, &p, &threads));
  Tensor out({9, 9, 2});
  EXPECT_EQ(1, nexa_conv_general_gemm(out.t, in.t, w.t, &p, nullptr));
  nexa_gemm_conv_plan* none = nullptr;
  EXPECT_EQ(1, nexa_gemm_conv_plan_destroy(&none));
  EXPECT_EQ(1, nexa_gemm_conv_plan_destroy(nullptr));
}

TEST(NexaConvFastTest, ChannelBlocksAndWeightPacking) {
  struct BlockCase {
    int channels;
    std::vector<int32_t> sizes;
  };
  const BlockCase kBlocks[] = {
      {13, {8, 4, 1}}, {12, {8, 4}}, {7, {4, 1, 1, 1}},
      {3, {1, 1, 1}},  {16, {8, 8}},
  };
  for (const BlockCase& c : kBlocks) {
    std::vector<int32_t> sizes(c.channels);
    sizes.resize(nexa_channel_blocks(c.channels, sizes.data()));
    EXPECT_EQ(c.sizes, sizes) << c.channels;
  }
  // 13 channels of 2 x 3: blocks 8, 4, 1 pixel-major; 3 channels plain.
  for (int channels : {13, 3}) {
    const int plane = 6;
    std::vector<float> src(channels * plane);
    for (size_t i = 0; i < src.size(); ++i)
      src[i] = static_cast<float>(i);
    std::vector<float> dst(src.size(), -1.0f), back(src.size(), -1.0f);
    nexa_pack_channel_blocks(dst.data(), src.data(), channels, 2, 3);
    if (channels == 3) {
      EXPECT_EQ(src, dst);
    } else {
      EXPECT_EQ(src[1 * plane + 0], dst[1]);                // block 8, ch 1
      EXPECT_EQ(src[7 * plane + 5], dst[5 * 8 + 7]);        // pixel 5, ch 7
      EXPECT_EQ(src[10 * plane + 2], dst[48 + 2 * 4 + 2]);  // block 4
      EXPECT_EQ(src[12 * plane + 4], dst[72 + 4]);          // the plain plane
    }
    nexa_unpack_channel_blocks(back.data(), dst.data(), channels, 2, 3);
    EXPECT_EQ(src, back);
  }
  // Where single weights land: [1][2][tap 5] of 6 -> 3 at 76; 1x1 with 16
  // inputs moves [0][8] from 8 to 64; depthwise 12 channels, channel 9 tap
  // 4 at 89.
  auto index_of = [](const std::vector<float>& v, float x) {
    return std::find(v.begin(), v.end(), x) - v.begin();
  };
  std::vector<float> src(16 * 16 * 9), dst(src.size());
  for (size_t i = 0; i < src.size(); ++i)
    src[i] = static_cast<float>(i);
  nexa_conv_pack_weights(dst.data(), src.data(), 6, 3, 3, 3);
  EXPECT_EQ(76, index_of(dst, static_cast<float>((1 * 6 + 2) * 9 + 5)));
  nexa_conv_pack_weights(dst.data(), src.data(), 16, 8, 1, 1);
  EXPECT_EQ(64, index_of(dst, 8.0f));
  nexa_conv_pack_weights(dst.data(), src.data(), 8, 8, 1, 1);
  EXPECT_TRUE(std::equal(src.begin(), src.begin() + 64, dst.begin()));
  nexa_dwconv_pack_weights(dst.data(), src.data(), 12, 3, 3);
  EXPECT_EQ(89, index_of(dst, static_cast<float>(9 * 9 + 4)));
}

TEST(NexaConvFastTest, BlockedForwardsConvertRefuseAndAddTheirBias) {
  const int32_t threads = 1;
  // 13 -> 13 pointwise on a plain input: blocked output, equal to the
  // direct result once turned back into planes.
  {
    Tensor in({5, 3, 13});
    Tensor w({13 * 13 + 13});
    const auto x = Random(in.t->count, 1), wv = Random(w.t->count, 2);
    memcpy(in.f(), x.data(), x.size() * 4);
    memcpy(w.f(), wv.data(), wv.size() * 4);
    const nexa_conv_param p = Params(13, 13, 1, 1, 0, 1, 1);
    Tensor direct({5, 3, 13}), blocked({5, 3, 13}), plain({5, 3, 13});
    ASSERT_EQ(0, nexa_conv_pointwise_direct(direct.t, in.t, w.t, &p, &threads));
    nexa_blocked_conv_plan* plan =
        nexa_blocked_conv_plan_create(in.t, w.t, &p, &threads);
    ASSERT_NE(nullptr, plan);
    ASSERT_EQ(0, nexa_conv_pointwise_blocked(blocked.t, in.t, w.t, &p, plan));
    EXPECT_EQ(NEXA_LAYOUT_BLOCKED, blocked.t->layout);
    EXPECT_EQ(NEXA_LAYOUT_PLAIN, in.t->layout);
    // Each block's own bias values: 8-, 4- and single-channel blocks.
    ASSERT_EQ(0,
              nexa_conv_bias_blocked(blocked.t, blocked.t, w.t, &p, &threads));
    ASSERT_EQ(0, nexa_conv_bias_plain(direct.t, direct.t, w.t, &p, &threads));
    nexa_unpack_channel_blocks(plain.f(), blocked.f(), 13, 3, 5);
    std::vector<float> a(direct.f(), direct.f() + 195),
        b(plain.f(), plain.f() + 195);
    EXPECT_LE(WorstRatio(a, b, 13), 1.0);

    // An input already in channel blocks is read as it is: same result, the
    // caller's tensor kept.
    Tensor pre({5, 3, 13}), again({5, 3, 13});
    nexa_pack_channel_blocks(pre.f(), in.f(), 13, 3, 5);
    pre.t->layout = NEXA_LAYOUT_BLOCKED;
    const std::vector<float> before(pre.f(), pre.f() + 195);
    ASSERT_EQ(0, nexa_conv_pointwise_blocked(again.t, pre.t, w.t, &p, plan));
    ASSERT_EQ(0, nexa_conv_pointwise_blocked(blocked.t, in.t, w.t, &p, plan));
    EXPECT_EQ(0, memcmp(again.f(), blocked.f(), 195 * 4));
    EXPECT_EQ(before, std::vector<float>(pre.f(), pre.f() + 195));
    EXPECT_EQ(0, nexa_blocked_conv_plan_destroy(&plan));
    EXPECT_EQ(nullptr, plan);
    EXPECT_EQ(1, nexa_blocked_conv_plan_destroy(&plan));
  }
  // 3 channels: no 8- or 4-blocks, still marked layout 3.
  {
    Tensor in({4, 4, 3}), out({4, 4, 3}), w({3 * 3 * 9});
    memset(in.f(), 0, 48 * 4);
    memset(w.f(), 0, 81 * 4);
    const nexa_conv_param p = Params(3, 3, 3, 1, 1);
    nexa_blocked_conv_plan* plan =
        nexa_blocked_conv_plan_create(in.t, w.t, &p, &threads);
    ASSERT_EQ(0, nexa_conv_general_blocked(out.t, in.t, w.t, &p, plan));
    EXPECT_EQ(NEXA_LAYOUT_BLOCKED, out.t->layout);
    // A 5x5 kernel or stride (1, 2): 4, the output untouched.
    for (int variant = 0; variant < 2; ++variant) {
      nexa_conv_param q = p;
      if (variant == 0)
        q.kernel_w = q.kernel_h = 5;
      else
        q.stride_y = 2;
      for (int i = 0; i < 48; ++i)
        out.f()[i] = 9.0f;
      EXPECT_EQ(4, nexa_conv_general_blocked(out.t, in.t, w.t, &q, plan));
      EXPECT_EQ(4, nexa_conv_depthwise_blocked(out.t, in.t, w.t, &q, plan));
      EXPECT_EQ(9.0f, *std::min_element(out.f(), out.f() + 48));
    }
    nexa_blocked_conv_plan_destroy(&plan);
  }
}

// The layer shapes of the library's networks, plus the edges the kernels
// must cover: 1-row and 1-column planes, odd sizes at stride 2, channel
// counts that leave 4- and 1-blocks, widths with tail panels.
TEST(NexaConvFastTest, ModesOneAndTwoEqualModeZeroOnLayerShapes) {
  const Layer kLayers[] = {
      {NEXA_OP_CONV_BN, Params(3, 16, 3, 2, 1), 1, 21, 15},
      {NEXA_OP_CONV_BN, Params(16, 16, 3, 1, 1, 16), 1, 10, 8},
      {NEXA_OP_CONV_BN, Params(128, 128, 3, 1, 1, 128), 1, 5, 4},
      {NEXA_OP_CONV_BN, Params(64, 128, 1, 1, 0), 1, 7, 5},
      {NEXA_OP_CONV_ACT, Params(32, 128, 6, 1, 0, 1, 1), 0, 6, 6},
      {NEXA_OP_CONV, Params(13, 13, 3, 1, 1, 1, 1), 0, 1, 7},
      {NEXA_OP_CONV, Params(13, 12, 3, 2, 1, 1, 1), 0, 7, 1},
      {NEXA_OP_CONV, Params(7, 5, 3, 2, 1), 0, 13, 9},
      {NEXA_OP_CONV, Params(12, 20, 3, 2, 1), 0, 8, 6},
      {NEXA_OP_CONV1X1, Params(13, 13, 1, 1, 0, 1, 1), 0, 13, 3},
      {NEXA_OP_DWCONV, Params(13, 13, 3, 2, 1, 13, 1), 0, 9, 7},
      {NEXA_OP_DWCONV, Params(12, 12, 3, 1, 1, 12), 0, 1, 1},
      {NEXA_OP_CONV_BN, Params(24, 24, 5, 2, 2, 24), 2, 11, 9},
      {NEXA_OP_CONV_BN, Params(8, 16, 5, 1, 2), 2, 9, 7},
      {NEXA_OP_CONV_ACT, Params(16, 8, 3, 1, 0), 1, 9, 7},
      // Every fused activation after the fast kernels (bias included).
      {NEXA_OP_CONV_ACT, Params(6, 9, 3, 1, 1, 1, 1), 3, 7, 5},
      {NEXA_OP_CONV_ACT, Params(6, 9, 3, 1, 1, 1, 0), 3, 7, 5},
      {NEXA_OP_CONV_BN, Params(6, 9, 1, 1, 0), 4, 7, 5},
      {NEXA_OP_CONV_BN, Params(6, 9, 3, 2, 1), 5, 7, 5},
      {NEXA_OP_CONV_BN, Params(9, 9, 3, 1, 1, 9), 6, 7, 5},
      {NEXA_OP_CONV_ACT, Params(9, 9, 3, 2, 1, 9, 1), 2, 7, 5},
  };
  for (const Layer& l : kLayers) {
    SCOPED_TRACE(::testing::Message()
                 << "op " << l.op << " " << l.p.in_channels << "->"
                 << l.p.out_channels << " k" << l.p.kernel_w << " s"
                 << l.p.stride_x << " p" << l.p.pad_x << " g" << l.p.groups
                 << " act " << l.activation << " " << l.w << "x" << l.h);
    ExpectModesAgree(l);
  }
}

// Ops 3 and 5 run dense kernels in mode 0 whatever `groups` says. The fast
// modes must take the same records with the same weight count: a depthwise
// sized weight tensor is refused in every mode, and dense weights give the
// dense result rather than a depthwise one over their first values.
TEST(NexaConvFastTest, GroupedOps3And5ComputeWhatModeZeroComputes) {
  struct Case {
    const char* name;
    Layer l;
    bool dense_weights;
    int mode0_code;
  };
  const Case kCases[] = {
      {"op 3 5x5 s2 groups = channels, depthwise count",
       {NEXA_OP_CONV, Params(8, 8, 5, 2, 2, 8), 0, 7, 2},
       false,
       1},
      {"op 3 5x5 s2 groups = channels, dense count",
       {NEXA_OP_CONV, Params(8, 8, 5, 2, 2, 8), 0, 7, 2},
       true,
       0},
      {"op 3 3x3 s1 groups = channels, bias, dense count",
       {NEXA_OP_CONV, Params(4, 4, 3, 1, 1, 4, 1), 0, 6, 5},
       true,
       0},
      {"op 5 groups = channels, dense count",
       {NEXA_OP_CONV1X1, Params(6, 6, 1, 1, 0, 6), 0, 5, 3},
       true,
       0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    nexa_conv_param dense = c.l.p;
    dense.groups = 1;
    const int64_t bias = c.l.p.has_bias == 1 ? c.l.p.out_channels : 0;
    const int64_t wn = (c.dense_weights ? nexa_conv_weight_count(&dense)
                                        : nexa_conv_weight_count(&c.l.p)) +
                       bias;
    int code = -1;
    const auto ref = RunLayer(c.l, 0, &code, wn);
    ASSERT_EQ(c.mode0_code, code);
    for (int mode : {1, 2}) {
      SCOPED_TRACE(mode);
      const auto got = RunLayer(c.l, mode, &code, wn);
      if (c.mode0_code != 0) {
        EXPECT_NE(0, code);
        continue;
      }
      if (mode == 1 && !ModeOneComputes(c.l)) {
        EXPECT_EQ(NEXA_RET_ERR_NOT_SUPPORT, code);
        continue;
      }
      ASSERT_EQ(0, code);
      ASSERT_EQ(ref.size(), got.size());
      EXPECT_LE(WorstRatio(ref, got, SumLength(c.l)), 1.0);
    }
  }
}

// Each SIMD level of modes 1 and 2 gives the bits of the baseline.
TEST(NexaConvFastTest, ModesOneAndTwoAreTheSameAtEverySimdLevel) {
  const Layer kLayers[] = {
      {NEXA_OP_CONV_BN, Params(3, 16, 3, 2, 1), 1, 21, 15},
      {NEXA_OP_CONV_BN, Params(16, 16, 3, 1, 1, 16), 1, 19, 8},
      {NEXA_OP_CONV1X1, Params(20, 12, 1, 1, 0), 0, 13, 5},
      {NEXA_OP_CONV_ACT, Params(4, 9, 6, 1, 0, 1, 1), 0, 9, 8},
      {NEXA_OP_CONV_BN, Params(24, 24, 5, 2, 2, 24), 2, 11, 9},
      {NEXA_OP_CONV, Params(5, 13, 5, 1, 2), 0, 7, 6},
      {NEXA_OP_CONV, Params(13, 12, 3, 1, 1), 0, 9, 7},
      {NEXA_OP_DWCONV, Params(13, 13, 3, 2, 1, 13), 0, 9, 7},
  };
  for (int mode : {1, 2}) {
    for (const Layer& l : kLayers) {
      if (mode == 1 && !ModeOneComputes(l))
        continue;
      SCOPED_TRACE(::testing::Message()
                   << "mode " << mode << " op " << l.op << " k" << l.p.kernel_w
                   << " s" << l.p.stride_x << " g" << l.p.groups);
      int code = -1;
      nexa_simd_set_level(NEXA_SIMD_BASE);
      const auto base = RunLayer(l, mode, &code);
      ASSERT_EQ(0, code);
      for (int level = NEXA_SIMD_AVX2; level <= nexa_cpu_simd_level();
           ++level) {
        nexa_simd_set_level(level);
        const auto got = RunLayer(l, mode, &code);
        ASSERT_EQ(0, code);
        EXPECT_EQ(0, memcmp(base.data(), got.data(), base.size() * 4))
            << nexa_simd_name(level);
      }
    }
  }
  nexa_simd_set_level(-1);
}

// Mode 2's stride-1 depthwise reads every tap straight from the input's
// planes and clears the lanes that fall in the padding. Each output is its
// taps' sum from zero in order, bit for bit, at every level: planes
// narrower and wider than a vector, one row or one column, the first and
// last planes at the tensor's ends. An infinity at the end of a row and of
// a plane must not reach the next row's or plane's sums (a cleared lane
// is zero, not infinity times zero).
TEST(NexaConvFastTest, DepthwiseModeTwoSumsItsTapsInOrderAtEveryLevel) {
  struct Case {
    int c, w, h, k;
  };
  const Case kCases[] = {
      {128, 10, 8, 3}, {3, 1, 1, 3},  {2, 1, 9, 3}, {5, 17, 1, 3},
      {13, 19, 7, 3},  {9, 37, 5, 3}, {1, 4, 4, 5}, {6, 23, 6, 5},
      {4, 2, 3, 5},    {3, 5, 40, 5},
  };
  const int32_t threads = 1;
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message()
                 << c.c << " channels " << c.w << "x" << c.h << " k" << c.k);
    const int p = c.k / 2, taps = c.k * c.k;
    const nexa_conv_param prm = Params(c.c, c.c, c.k, 1, p, c.c);
    Tensor in({c.w, c.h, c.c});
    auto x = Random(in.t->count, 31);
    const int64_t plane = int64_t{c.w} * c.h;
    for (int ch = 0; ch < c.c; ch += 2) {
      x[ch * plane + c.w - 1] = INFINITY;
      x[(ch + 1) * plane - 1] = -INFINITY;
    }
    memcpy(in.f(), x.data(), x.size() * 4);
    Tensor w({c.c * taps});
    const auto wv = Random(w.t->count, 32);
    memcpy(w.f(), wv.data(), wv.size() * 4);
    std::vector<float> ref(x.size());
    for (int ch = 0; ch < c.c; ++ch)
      for (int y = 0; y < c.h; ++y)
        for (int xo = 0; xo < c.w; ++xo) {
          float acc = 0.0f;
          for (int ky = 0; ky < c.k; ++ky)
            for (int kx = 0; kx < c.k; ++kx) {
              const int iy = y + ky - p, ix = xo + kx - p;
              const float v = iy >= 0 && iy < c.h && ix >= 0 && ix < c.w
                                  ? x[ch * plane + iy * c.w + ix]
                                  : 0.0f;
              acc = acc + wv[ch * taps + ky * c.k + kx] * v;
            }
          ref[ch * plane + y * c.w + xo] = acc;
        }
    nexa_gemm_conv_plan* plan =
        nexa_gemm_conv_plan_create(in.t, w.t, &prm, &threads);
    ASSERT_NE(nullptr, plan);
    Tensor out({c.w, c.h, c.c});
    for (int level = NEXA_SIMD_BASE; level <= nexa_cpu_simd_level(); ++level) {
      SCOPED_TRACE(nexa_simd_name(level));
      nexa_simd_set_level(level);
      std::fill(out.f(), out.f() + out.t->count, NAN);
      ASSERT_EQ(0, nexa_conv_depthwise_gemm(out.t, in.t, w.t, &prm, plan));
      for (size_t i = 0; i < ref.size(); ++i) {
        const float got = out.f()[i];
        ASSERT_TRUE(memcmp(&got, &ref[i], 4) == 0 ||
                    (std::isnan(got) && std::isnan(ref[i])))
            << "output " << i << ": " << got << " against " << ref[i];
      }
    }
    nexa_simd_set_level(-1);
    // Writing over its own input would feed results back in: refused.
    EXPECT_EQ(1, nexa_conv_depthwise_gemm(in.t, in.t, w.t, &prm, plan));
    nexa_gemm_conv_plan_destroy(&plan);
  }
}

// A dense layer with fewer output pixels than a tile has columns (the 6x6
// head gives one) runs as matrix-vector products over wider weight panels.
// Each output is still summed from zero in order within K blocks of 512,
// the blocks added in turn, bit for bit at every level, from a node plan
// and from a bare one: several K blocks, a last panel partly filled, taps
// in the padding, two output pixels.
TEST(NexaConvFastTest, DenseModeTwoWithFewOutputsSumsInOrderAtEveryLevel) {
  struct Case {
    int in, out, w, h, k, p;
  };
  const Case kCases[] = {
      {32, 128, 6, 6, 6, 0},  // one pixel, K 1152: three blocks
      {3, 65, 2, 2, 4, 1},    // one pixel, taps in the padding
      {5, 70, 4, 3, 3, 0},    // two pixels from the patch matrix
      {1, 64, 7, 7, 7, 0},    // K 49, one whole panel
  };
  const int32_t threads = 1;
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message()
                 << c.in << "->" << c.out << " " << c.w << "x" << c.h << " k"
                 << c.k << " p" << c.p);
    const nexa_conv_param prm = Params(c.in, c.out, c.k, 1, c.p);
    Tensor in({c.w, c.h, c.in});
    const auto x = Random(in.t->count, 41);
    memcpy(in.f(), x.data(), x.size() * 4);
    Tensor w({static_cast<int32_t>(nexa_conv_weight_count(&prm))});
    const auto wv = Random(w.t->count, 42);
    memcpy(w.f(), wv.data(), wv.size() * 4);
    const int ow = c.w + 2 * c.p - c.k + 1, oh = c.h + 2 * c.p - c.k + 1;
    const int kk = c.in * c.k * c.k, pixels = ow * oh;
    std::vector<float> ref(size_t(c.out) * pixels);
    for (int o = 0; o < c.out; ++o)
      for (int q = 0; q < pixels; ++q) {
        float sum = 0.0f;
        for (int k0 = 0; k0 < kk; k0 += 512) {
          float block = 0.0f;
          for (int i = k0; i < std::min(kk, k0 + 512); ++i) {
            const int ch = i / (c.k * c.k), ky = i / c.k % c.k, kx = i % c.k;
            const int iy = q / ow + ky - c.p, ix = q % ow + kx - c.p;
            const float v = iy >= 0 && iy < c.h && ix >= 0 && ix < c.w
                                ? x[(ch * c.h + iy) * c.w + ix]
                                : 0.0f;
            block = block + wv[size_t(o) * kk + i] * v;
          }
          sum = (k0 > 0 ? sum : 0.0f) + block;
        }
        ref[size_t(o) * pixels + q] = sum;
      }
    nexa_gemm_conv_plan* plan =
        nexa_gemm_conv_plan_create(in.t, w.t, &prm, &threads);
    ASSERT_NE(nullptr, plan);
    EXPECT_EQ(0, plan->type);
    nexa_gemm_conv_plan bare = {};
    ASSERT_EQ(0, nexa_gemm_conv_classify(c.in, c.out, c.w, c.h, c.k, c.p, 1, 1,
                                         1, &bare));
    Tensor out({ow, oh, c.out});
    for (int level = NEXA_SIMD_BASE; level <= nexa_cpu_simd_level(); ++level) {
      SCOPED_TRACE(nexa_simd_name(level));
      nexa_simd_set_level(level);
      std::fill(out.f(), out.f() + out.t->count, NAN);
      ASSERT_EQ(0, nexa_conv_general_gemm(out.t, in.t, w.t, &prm, plan));
      std::vector<float> got(out.f(), out.f() + out.t->count);
      std::vector<float> from_bare(ref.size(), NAN);
      ASSERT_EQ(0,
                nexa_gemm_conv_run(from_bare.data(), plan->packed, in.f(), c.in,
                                   c.out, c.w, c.h, c.k, c.p, 1, &bare));
      for (const auto* v : {&got, &from_bare})
        for (size_t i = 0; i < ref.size(); ++i)
          ASSERT_EQ(0, memcmp(&(*v)[i], &ref[i], 4))
              << "output " << i << ": " << (*v)[i] << " against " << ref[i];
    }
    nexa_simd_set_level(-1);
    nexa_gemm_conv_plan_destroy(&plan);
  }
}

// A node plan keeps its run scratch (the zero-bordered input copy) from
// run to run: a later run on other input still gives what a fresh plan
// gives, and a classified plan without scratch gives the same bits.
TEST(NexaConvFastTest, ModeTwoRunsReuseTheirScratch) {
  struct Case {
    int in, out, w, h, k, p, s, g;
  };
  const Case kCases[] = {
      {3, 13, 11, 7, 3, 1, 2, 1}, {6, 9, 9, 5, 3, 1, 1, 1},
      {7, 7, 12, 9, 5, 2, 2, 7},  {7, 7, 12, 9, 3, 1, 1, 7},
      {10, 5, 7, 3, 1, 0, 1, 1},
  };
  const int32_t threads = 1;
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.in << "->" << c.out << " k" << c.k
                                      << " s" << c.s << " g" << c.g);
    const nexa_conv_param p = Params(c.in, c.out, c.k, c.s, c.p, c.g);
    Tensor in({c.w, c.h, c.in});
    Tensor w({static_cast<int32_t>(nexa_conv_weight_count(&p))});
    const auto wv = Random(w.t->count, 21);
    memcpy(w.f(), wv.data(), wv.size() * 4);
    nexa_gemm_conv_plan* plan =
        nexa_gemm_conv_plan_create(in.t, w.t, &p, &threads);
    ASSERT_NE(nullptr, plan);
    ASSERT_NE(nullptr, plan->scratch);
    Tensor out({plan->out_w, plan->out_h, c.out});
    auto run = [&](uint32_t seed) {
      const auto x = Random(in.t->count, seed);
      memcpy(in.f(), x.data(), x.size() * 4);
      EXPECT_EQ(0, c.g > 1
                       ? nexa_conv_depthwise_gemm(out.t, in.t, w.t, &p, plan)
                       : nexa_conv_general_gemm(out.t, in.t, w.t, &p, plan));
      return std::vector<float>(out.f(), out.f() + out.t->count);
    };
    const auto first = run(22);
    run(23);
    EXPECT_EQ(first, run(22));
    nexa_gemm_conv_plan bare = {};
    ASSERT_EQ(0, nexa_gemm_conv_classify(c.in, c.out, c.w, c.h, c.k, c.p, c.s,
                                         c.g, 1, &bare));
    std::vector<float> got(out.t->count, NAN);
    ASSERT_EQ(0, nexa_gemm_conv_run(got.data(), plan->packed, in.f(), c.in,
                                    c.out, c.w, c.h, c.k, c.p, c.s, &bare));
    EXPECT_EQ(0, memcmp(first.data(), got.data(), got.size() * 4));
    nexa_gemm_conv_plan_destroy(&plan);
  }
}

// Whole networks: the library's builders in each mode on the same weights
// and input. CI runs the face detector at its smallest input; the sweep
// adds the landmark network, the hand detector and keypoint variant 0, and
// every conv layer shape they hold at full size.
class NetworkModes {
 public:
  explicit NetworkModes(const std::string& dir) : dir_(dir) {}

  // Every node's output of the network `which` built in `mode`.
  std::vector<std::vector<float>> Run(int which, int mode, int size_index) {
    nexa_cg_set_network_mode(mode);
    std::vector<std::vector<float>> outs;
    StdoutCapture quiet;
    nexa_cg* g = nullptr;
    nexa_tensor* input = nullptr;
    nexa_face_detector* fd = nullptr;
    nexa_face_landmark_net* lm = nullptr;
    nexa_hand_detector* hd = nullptr;
    nexa_hand_keypoint_net* kp = nullptr;
    const std::string path = dir_ + "/m" + std::to_string(which) + ".model";
    if (which == 0) {
      nexa_test::WriteModel(
          path, nexa_test::FillRandom(nexa_test::kDetectorRecipe, 5));
      nexa_face_detector_config c = {};
      c.threads = 1;
      c.score_threshold = 0.6f;
      c.size_index = size_index;
      c.model_path = path.c_str();
      fd = nexa_face_detector_create(&c);
      if (fd) {
        g = fd->graph;
        input = fd->input;
      }
    } else if (which == 1) {
      nexa_test::WriteModel(
          path, nexa_test::FillRandom(nexa_test::kLandmarkRecipe, 6));
      nexa_face_landmark_config c = {};
      c.threads = 1;
      c.model_path = path.c_str();
      lm = nexa_face_landmark_create(&c);
      if (lm) {
        g = lm->main;
        input = lm->input;
      }
    } else if (which == 2) {
      nexa_test::WriteModel(
          path, nexa_test::FillRandom(nexa_test::kHandDetectorRecipe, 7));
      nexa_hand_detector_config c = {};
      c.threads = 1;
      c.score_threshold = 0.6f;
      c.size_index = size_index;
      c.model_path = path.c_str();
      hd = nexa_hand_detector_create(&c);
      if (hd) {
        g = hd->graph;
        input = hd->input;
      }
    } else {
      nexa_test::WriteModel(
          path, nexa_test::FillRandom(nexa_test::kHandKeypointV0Recipe, 8));
      nexa_hand_keypoint_config c = {};
      c.threads = 1;
      c.model_path = path.c_str();
      kp = nexa_hand_keypoint_create(&c, 0);
      if (kp) {
        g = kp->graph;
        input = kp->input;
      }
    }
    nexa_cg_set_network_mode(-1);
    if (g && input) {
      const auto x = Random(input->count, 9, 0.0f);
      memcpy(input->data, x.data(), x.size() * 4);
      if (nexa_cg_inference(g) == 0) {
        for (int i = 0; i < g->table_size; ++i) {
          const nexa_tensor* t =
              g->nodes[i] ? nexa_cg_get_output(g, i) : nullptr;
          if (t && t->data && t->code == 6) {
            const auto* v = static_cast<const float*>(t->data);
            outs.emplace_back(v, v + t->count);
          } else {
            outs.emplace_back();
          }
          if (mode == 0)
            CollectLayer(g, i);
        }
      }
    }
    nexa_face_detector_destroy(&fd);
    nexa_face_landmark_destroy(&lm);
    nexa_hand_detector_destroy(&hd);
    nexa_hand_keypoint_destroy(&kp, 0);
    return outs;
  }

  std::vector<Layer> layers() const { return layers_; }

 private:
  void CollectLayer(nexa_cg* g, int i) {
    const auto* n = static_cast<const nexa_cg_conv_node*>(g->nodes[i]);
    const int32_t op = n->op;
    if (op != NEXA_OP_CONV && op != NEXA_OP_DWCONV && op != NEXA_OP_CONV1X1 &&
        op != NEXA_OP_CONV_ACT && op != NEXA_OP_CONV_BN)
      return;
    Layer l = {op, n->params, n->activation, n->input->extents[0],
               n->input->extents[1]};
    const auto key = std::make_tuple(op, l.p.in_channels, l.p.out_channels,
                                     l.p.kernel_w, l.p.stride_x, l.p.pad_x,
                                     l.p.groups, l.activation, l.w, l.h);
    if (seen_.insert(key).second)
      layers_.push_back(l);
  }

  std::string dir_;
  std::set<std::tuple<int, int, int, int, int, int, int, int, int, int>> seen_;
  std::vector<Layer> layers_;
};

TEST(NexaConvFastTest, WholeNetworksAgreeAcrossModes) {
  test::ScopedTempDir dir;
  NetworkModes nets(dir.path());
  const bool full = FullSweep();
  const std::vector<int> which =
      full ? std::vector<int>{0, 1, 2, 3} : std::vector<int>{0};
  for (int w : which) {
    for (int size : full && (w == 0 || w == 2) ? std::vector<int>{0, 3}
                                               : std::vector<int>{0}) {
      SCOPED_TRACE(::testing::Message() << "network " << w << " size " << size);
      const auto ref = nets.Run(w, 0, size);
      ASSERT_FALSE(ref.empty());
      for (int mode : {1, 2}) {
        const auto got = nets.Run(w, mode, size);
        if (mode == 1 && got.empty())
          continue;  // holds a shape mode 1 does not compute
        ASSERT_EQ(ref.size(), got.size()) << "mode " << mode;
        // Each node's error against its largest value, as the torch
        // comparisons of these networks measure it: deep random-weight
        // networks cancel, so single elements carry no scale of their own.
        double worst = 0;
        for (size_t i = 0; i < ref.size(); ++i) {
          ASSERT_EQ(ref[i].size(), got[i].size()) << "node " << i;
          double scale = 1e-3;
          for (float x : ref[i])
            scale = std::max(scale, fabs(double(x)));
          for (size_t j = 0; j < ref[i].size(); ++j) {
            const double e = fabs(double(ref[i][j]) - got[i][j]) / scale;
            worst = std::max(worst, std::isnan(e) ? 1e30 : e);
          }
        }
        EXPECT_LE(worst, 1e-4) << "mode " << mode;
        RecordProperty(
            "worst_mode" + std::to_string(mode) + "_net" + std::to_string(w),
            std::to_string(worst));
      }
    }
  }
  // Every conv layer shape met on the way, alone: at full size in the
  // sweep, on planes cut to at most 11 x 9 otherwise.
  for (Layer l : nets.layers()) {
    if (!full) {
      l.w = std::min(l.w, 11);
      l.h = std::min(l.h, 9);
    }
    SCOPED_TRACE(::testing::Message()
                 << "op " << l.op << " " << l.p.in_channels << "->"
                 << l.p.out_channels << " k" << l.p.kernel_w << " s"
                 << l.p.stride_x << " g" << l.p.groups << " " << l.w << "x"
                 << l.h);
    ExpectModesAgree(l);
  }
}

}  // namespace
