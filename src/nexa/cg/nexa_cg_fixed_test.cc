// The operators' 16-bit branches on the fixed-point backend: fraction bits
// read from and written into the node options, constants converted once,
// values as the kernels define them.
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "nexa/cg/nexa_cg_conv.h"
#include "nexa/cg/nexa_cg_layers.h"
#include "nexa/testing/op_graph.h"

namespace {

using nexa_test::OpGraph;

const nexa_cg_config kFixedGraph = {256, 1, 0, nullptr, 1};

TEST(NexaCgFixedTest, OperatorBranches) {
  // Each case: node 0 (and 1) data, the operator last; its output's bits in
  // the table and its values.
  struct Data {
    int op;  // NEXA_OP_INPUT (16-bit) or NEXA_OP_CONST (float)
    std::vector<int32_t> extents;
    std::vector<int16_t> fixed;
    std::vector<float> floats;
  };
  const nexa_pool_params pool = {2, 2, 2, 2, 0, 0};
  const nexa_linear_param linear = {2, 1, 1};
  const nexa_bn_params bn = {0, 1e-5f};
  const nexa_affine_params affine = {0, 0, 1.0f, 1.0f, 0, 0};
  const nexa_reshape_params reshape = {1, {-1}};
  const int32_t joined[2] = {0, 1};
  const nexa_concat_params concat = {0, 2, joined};
  struct Case {
    const char* name;
    std::vector<Data> data;
    std::vector<int32_t> bits;  // node options before prepare
    int op;
    const void* params;
    int32_t out_bits;
    std::vector<int16_t> expected;
  };
  const Case kCases[] = {
      // 0, and an input past 16.6 that must not wrap to -32768; always 15
      // fraction bits out whatever the table said.
      {"sigmoid",
       {{NEXA_OP_INPUT, {3}, {0, 32767, -512}, {}}},
       {8, 4},
       NEXA_OP_SIGMOID,
       nullptr,
       15,
       {16384, 32767, 3906}},
      {"hard-swish",
       {{NEXA_OP_INPUT, {3}, {3072, -3072, -1536}, {}}},
       {10, 10},
       NEXA_OP_HARDSWISH,
       nullptr,
       10,
       {3072, 0, -384}},
      // 1.0 at 12 bits plus the constant 1.0 (chosen at 14 bits): one bit
      // below the smaller, 2.0 at 11.
      {"constant add",
       {{NEXA_OP_INPUT, {1}, {4096}, {}}, {NEXA_OP_CONST, {1}, {}, {1.0f}}},
       {12, 0, 0},
       NEXA_OP_ADD_CONST,
       nullptr,
       11,
       {4096}},
      // 1.0 at 12 plus 1.0 at 10 into the node's own 9 bits: aligned up,
      // added, rounded once.
      {"add",
       {{NEXA_OP_INPUT, {1, 1, 1}, {4096}, {}},
        {NEXA_OP_INPUT, {1, 1, 1}, {1024}, {}}},
       {12, 10, 9},
       NEXA_OP_ADD,
       nullptr,
       9,
       {1024}},
      // (1.25 - 0.25) / 1 * 1 + 0.5 = 1.5: sections chosen at 14, 15, 15
      // and 14 bits, out max(8, min(14, 14)).
      {"batch norm 1-D",
       {{NEXA_OP_INPUT, {1}, {5120}, {}},
        {NEXA_OP_CONST, {4}, {}, {1.0f, 0.5f, 0.25f, 1.0f}}},
       {12, 0, 3},
       NEXA_OP_BATCHNORM1D,
       &bn,
       14,
       {24576}},
      {"average pool",
       {{NEXA_OP_INPUT, {2, 2, 1}, {4, 8, 12, 16}, {}}},
       {8, 6},
       NEXA_OP_AVG_POOL,
       &pool,
       6,
       {2}},
      // 1.0 * 0.5 + 2.0 * 0.25 + 1.0 = 2.0 at 8 bits.
      {"linear",
       {{NEXA_OP_INPUT, {2, 1}, {256, 512}, {}},
        {NEXA_OP_CONST, {3}, {}, {0.5f, 0.25f, 1.0f}}},
       {8, 0, 8},
       NEXA_OP_LINEAR,
       &linear,
       8,
       {512}},
      // The identity: out min(10, 14) bits.
      {"affine",
       {{NEXA_OP_INPUT, {2, 2, 1}, {1024, 1024, 1024, 1024}, {}},
        {NEXA_OP_INPUT, {6}, {16384, 0, 0, 0, 16384, 0}, {}}},
       {10, 14, 3},
       NEXA_OP_AFFINE_SAMPLE,
       &affine,
       10,
       {1024, 1024, 1024, 1024}},
      // Clamps keep the producer's bits whatever the table said; six at
      // 12 bits is 24576, and at 13 bits (49152) it is capped at 32767.
      {"relu",
       {{NEXA_OP_INPUT, {3}, {-32768, 0, 32767}, {}}},
       {9, 3},
       NEXA_OP_RELU,
       nullptr,
       9,
       {0, 0, 32767}},
      {"relu6 at 12 bits",
       {{NEXA_OP_INPUT, {4}, {-1, 24575, 24577, 32767}, {}}},
       {12, 5},
       NEXA_OP_RELU6,
       nullptr,
       12,
       {0, 24575, 24576, 24576}},
      {"relu6 at 13 bits",
       {{NEXA_OP_INPUT, {3}, {-5, 24577, 32767}, {}}},
       {13, 13},
       NEXA_OP_RELU6,
       nullptr,
       13,
       {0, 24577, 32767}},
      {"reshape keeps the bits",
       {{NEXA_OP_INPUT, {2, 1}, {7, -7}, {}}},
       {13, 2},
       NEXA_OP_RESHAPE,
       &reshape,
       13,
       {7, -7}},
      // The smaller bits win; the other input is brought to them.
      {"concat",
       {{NEXA_OP_INPUT, {1}, {6}, {}}, {NEXA_OP_INPUT, {1}, {5}, {}}},
       {10, 8, 15},
       NEXA_OP_CONCAT,
       &concat,
       8,
       {2, 5}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const int op_index = static_cast<int>(c.data.size());
    std::vector<std::pair<int, int>> edges;
    for (int i = 0; i < op_index; ++i)
      edges.push_back({i, op_index});
    OpGraph g(edges, &kFixedGraph);
    for (int i = 0; i < op_index; ++i) {
      const Data& d = c.data[i];
      if (d.op == NEXA_OP_CONST)
        g.Data(i, d.op, d.extents, d.floats);
      else
        g.Data16(i, d.op, d.extents, d.fixed);
    }
    g.Bits(c.bits);
    ASSERT_EQ(0, g.Op(op_index, c.op, c.params));
    ASSERT_EQ(0, g.Prepare());
    EXPECT_EQ(c.out_bits, g.BitsOf(op_index));
    ASSERT_EQ(0, g.Run());
    EXPECT_EQ(c.expected, g.Values16(op_index));
  }
}

TEST(NexaCgFixedTest, RefusalsOnTheFixedBackend) {
  // Op 11 quantised its parameters and then read them as floats: refused.
  {
    OpGraph g({{0, 2}, {1, 2}}, &kFixedGraph);
    g.Data16(0, NEXA_OP_INPUT, {1, 1, 1}, {1});
    g.Data(1, NEXA_OP_CONST, {4}, {1, 0, 0, 1});
    g.Bits({8, 0, 8});
    const nexa_bn_params p = {0, 1e-5f};
    ASSERT_EQ(0, g.Op(2, NEXA_OP_BATCHNORM, &p));
    EXPECT_EQ(4, g.Prepare());
  }
  // A constant of magnitude 2^15 has no fraction bits: prepare fails rather
  // than converting with stale ones.
  {
    OpGraph g({{0, 2}, {1, 2}}, &kFixedGraph);
    g.Data16(0, NEXA_OP_INPUT, {1}, {1});
    g.Data(1, NEXA_OP_CONST, {1}, {40000.0f});
    g.Bits({8, 0, 0});
    ASSERT_EQ(0, g.Op(2, NEXA_OP_ADD_CONST));
    EXPECT_EQ(1, g.Prepare());
  }
  // Op 9 on operands of 0 bits would need -1 output bits.
  {
    OpGraph g({{0, 2}, {1, 2}}, &kFixedGraph);
    g.Data16(0, NEXA_OP_INPUT, {1}, {1});
    g.Data(1, NEXA_OP_CONST, {1}, {1.0f});
    g.Bits({0, 0, 0});
    ASSERT_EQ(0, g.Op(2, NEXA_OP_ADD_CONST));
    EXPECT_EQ(1, g.Prepare());
  }
  // No node options at all.
  {
    OpGraph g({{0, 1}}, &kFixedGraph);
    g.Data16(0, NEXA_OP_INPUT, {1}, {1});
    ASSERT_EQ(0, g.Op(1, NEXA_OP_HARDSWISH));
    EXPECT_EQ(1, g.Prepare());
  }
}

// A small network (folded batch-norm convolution with ReLU6, depthwise
// hard-swish, average pool, reshape, linear) in both backends: the bits
// each node reads are the ones its producer wrote, and every layer of the
// fixed graph stays within a few output units of the float one.
TEST(NexaCgFixedTest, SmallNetworkFollowsTheFloatGraph) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  auto random = [&](size_t n, float scale) {
    std::vector<float> v(n);
    for (float& x : v)
      x = unit(rng) * scale;
    return v;
  };
  constexpr int kW = 8, kH = 8, kC = 2, kMid = 4, kOut = 3;
  constexpr int kInBits = 12;
  std::vector<float> conv_w = random(kMid * kC * 9, 0.5f);
  for (int i = 0; i < kMid; ++i)  // gamma, beta, mean, variance
    conv_w.push_back(1.0f + 0.2f * unit(rng));
  for (int part = 1; part < 4; ++part)
    for (int i = 0; i < kMid; ++i)
      conv_w.push_back(part == 3 ? 0.8f + 0.3f * std::abs(unit(rng))
                                 : 0.2f * unit(rng));
  const std::vector<float> dw_w = random(kMid * 9 + kMid, 0.5f);
  const std::vector<float> fc_w = random(kOut * 64 + kOut, 0.2f);
  std::vector<int16_t> image(kW * kH * kC);
  std::vector<float> image_f(image.size());
  for (size_t i = 0; i < image.size(); ++i) {
    image[i] = static_cast<int16_t>(unit(rng) * (1 << kInBits));
    image_f[i] = std::ldexp(static_cast<float>(image[i]), -kInBits);
  }
  const nexa_conv_bn_params conv = {
      {kC, kMid, 3, 3, 1, 1, 1, 1, 0, 0, 1, 1, 1, 0}, 1e-5f, NEXA_ACT_RELU6};
  const nexa_conv_act_params dw = {
      {kMid, kMid, 3, 3, 1, 1, 1, 1, 0, 0, 1, 1, kMid, 1}, NEXA_ACT_HSWISH};
  const nexa_pool_params pool = {2, 2, 2, 2, 0, 0};
  const nexa_reshape_params flat = {2, {64, 1}};
  const nexa_linear_param fc = {64, kOut, 1};
  const std::vector<std::pair<int, int>> edges = {
      {0, 2}, {1, 2}, {2, 4}, {3, 4}, {4, 5}, {5, 6}, {6, 8}, {7, 8}};
  auto build = [&](OpGraph& g, bool fixed) {
    if (fixed)
      g.Data16(0, NEXA_OP_INPUT, {kW, kH, kC}, image);
    else
      g.Data(0, NEXA_OP_INPUT, {kW, kH, kC}, image_f);
    g.Data(1, NEXA_OP_CONST, {static_cast<int32_t>(conv_w.size())}, conv_w);
    g.Data(3, NEXA_OP_CONST, {static_cast<int32_t>(dw_w.size())}, dw_w);
    g.Data(7, NEXA_OP_CONST, {static_cast<int32_t>(fc_w.size())}, fc_w);
    // Bits per node: what each output's range needs (ReLU6 below 8, the
    // rest below 4 and 2).
    if (fixed)
      g.Bits({kInBits, 0, 12, 0, 12, 12, 0, 0, 13});
    EXPECT_EQ(0, g.Op(2, NEXA_OP_CONV_BN, &conv));
    EXPECT_EQ(0, g.Op(4, NEXA_OP_CONV_ACT, &dw));
    EXPECT_EQ(0, g.Op(5, NEXA_OP_AVG_POOL, &pool));
    EXPECT_EQ(0, g.Op(6, NEXA_OP_RESHAPE, &flat));
    EXPECT_EQ(0, g.Op(8, NEXA_OP_LINEAR, &fc));
    ASSERT_EQ(0, g.Prepare());
    ASSERT_EQ(0, g.Run());
  };
  OpGraph fixed(edges, &kFixedGraph), flt(edges);
  build(fixed, true);
  build(flt, false);
  EXPECT_EQ(12, fixed.BitsOf(6)) << "reshape passes its producer's bits on";
  struct Layer {
    int node;
    double units;  // tolerance in output units
  };
  // Each requantised term may be half a unit off, and errors carry on.
  for (const Layer& l : {Layer{2, 4}, Layer{4, 4}, Layer{5, 4}, Layer{8, 8}}) {
    SCOPED_TRACE(l.node);
    const std::vector<int16_t> q = fixed.Values16(l.node);
    const std::vector<float> f = flt.Values(l.node);
    ASSERT_EQ(f.size(), q.size());
    const int bits = fixed.BitsOf(l.node);
    double worst = 0;
    for (size_t i = 0; i < q.size(); ++i)
      worst = std::max(
          worst, std::abs(std::ldexp(double(q[i]), -bits) - double(f[i])));
    EXPECT_LE(worst, std::ldexp(l.units, -bits));
    RecordProperty("worst_units_node" + std::to_string(l.node),
                   std::to_string(std::ldexp(worst, bits)));
  }
}

}  // namespace
