/*
 * Exercises the convolution operators from parameter record to output values, mostly by building a
 * tiny graph, adding one operator as node 2, preparing it and running it. ConvGraph owns the graph
 * and its input and weight tensors, and a test fills the input in place before running. The order
 * is add, then prepare, then run: fraction bits must be set before prepare, and output extents are
 * read after it. Results are checked against values worked by hand, kernels called directly, or a
 * second graph fed the same numbers. A few tests skip the graph and call the folding or bias
 * functions themselves.
 */
#include "nexa/cg/nexa_cg_conv.h"

#include <math.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "nexa/cg/cpu/nexa_fixed_kernels.h"
#include "nexa/nexa_base.h"
#include "nexa/testing/stdout_capture.h"

namespace {

using nexa_test::StdoutCapture;

// A three-node graph: 0 input, 1 weights, 2 the convolution under test.
class ConvGraph {
 public:
  // Builds everything except the operator under test, so a test can still change the mode or the
  // fraction bits before calling Add. The weights arrive as one flat list: kernels first, then the
  // optional bias, then for op 13 the four normalisation groups.
  ConvGraph(int w,
            int h,
            int c,
            std::vector<float> weights,
            const nexa_cg_config* config = nullptr,
            uint32_t input_code = 6) {
    StdoutCapture quiet;
    g_ = nexa_cg_create(config);
    nexa_cg_set_mode(g_, 0);
    nexa_cg_add_edge(g_, 0, 2);
    nexa_cg_add_edge(g_, 1, 2);
    nexa_cg_top_order(g_);
    const int32_t in_ext[3] = {w, h, c};
    input_ = nexa_tensor_create(3, in_ext, input_code);
    // Zeroing matters because some tests run the graph without filling the input, and the kernels
    // would otherwise read uninitialised memory.
    memset(input_->data, 0, input_->byte_size);
    const int32_t w_ext[1] = {static_cast<int32_t>(weights.size())};
    weights_ = nexa_tensor_create(1, w_ext, 6);
    memcpy(weights_->data, weights.data(), weights.size() * sizeof(float));
    nexa_cg_node_desc in_desc = {NEXA_OP_INPUT, input_, 1, 0};
    nexa_cg_node_desc w_desc = {NEXA_OP_CONST, weights_, 0, 0};
    nexa_cg_add_node(g_, 0, &in_desc, nullptr);
    nexa_cg_add_node(g_, 1, &w_desc, nullptr);
  }
  // The graph goes first because its nodes refer to the two tensors. The tensors were created here
  // and are freed here, not by the graph.
  ~ConvGraph() {
    StdoutCapture quiet;
    nexa_cg_destroy(&g_);
    nexa_tensor_free(&input_);
    nexa_tensor_free(&weights_);
  }
  int Add(int32_t op, const void* params) {
    nexa_cg_node_desc desc = {op, nullptr, 0, 0};
    return nexa_cg_add_node(g_, 2, &desc, params);
  }
  int Prepare() {
    StdoutCapture quiet;
    return nexa_prepare_inference_computation(g_);
  }
  int Run() {
    StdoutCapture quiet;
    return nexa_cg_inference(g_);
  }
  float* In() { return static_cast<float*>(input_->data); }
  int16_t* In16() { return static_cast<int16_t*>(input_->data); }
  float* W() { return static_cast<float*>(weights_->data); }
  nexa_tensor* WeightTensor() { return weights_; }
  // Fixed point: fraction bits of the input (node 0) and of the output.
  void SetBits(int in_bits, int out_bits) {
    // One entry per node index: input, weights, output. The array is handed to the graph and not
    // freed by the fixture. Call this before Prepare, which takes the fraction bits from here and
    // fails with 1 when a fixed-point graph has no options.
    auto* options = static_cast<int32_t*>(nexa_malloc(3 * sizeof(int32_t)));
    options[0] = in_bits;
    options[1] = 0;
    options[2] = out_bits;
    nexa_cg_set_node_options(g_, options);
  }
  nexa_tensor* Out() { return nexa_cg_get_output(g_, 2); }
  // Copies the values, so a result kept from one run can be compared with the next run, which
  // writes the same tensor. Valid for float outputs only; fixed-point results are read as int16_t.
  std::vector<float> OutValues() {
    nexa_tensor* t = Out();
    const auto* v = static_cast<const float*>(t->data);
    return std::vector<float>(v, v + t->count);
  }
  // The cast holds because these tests put only convolution operators at index 2. There is no
  // record before Add has succeeded.
  nexa_cg_conv_node* Node() {
    return static_cast<nexa_cg_conv_node*>(g_->nodes[2]);
  }
  nexa_cg* g_;

 private:
  nexa_tensor* input_;
  nexa_tensor* weights_;
};

// Describes the symmetric case: square kernel, the same stride and padding on both axes, dilation
// 1. Tests that need an asymmetric or invalid shape overwrite single fields afterwards.
nexa_conv_param OpParams(int in,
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

// With kernel 3, stride 2 and padding 1, width 160 becomes (160 + 2 - 3) / 2 + 1 = 80 in integer
// division, and height 120 becomes 60. The 1x1 case keeps its 13 by 7 plane and changes only the
// channel count.
TEST(ConvOpTest, OutputExtents) {
  {
    ConvGraph cg(160, 120, 3, std::vector<float>(3 * 16 * 9));
    const nexa_conv_param p = OpParams(3, 16, 3, 2, 1);
    ASSERT_EQ(0, cg.Add(NEXA_OP_CONV, &p));
    ASSERT_EQ(0, cg.Prepare());
    EXPECT_THAT(std::vector<int>(cg.Out()->extents, cg.Out()->extents + 3),
                ::testing::ElementsAre(80, 60, 16));
    EXPECT_EQ(0, cg.Run());
  }
  {
    // 432 weights plus four groups of 16 normalisation values. All are 1, so the variances are
    // positive and the folded scale is finite.
    ConvGraph cg(160, 120, 3, std::vector<float>(3 * 16 * 9 + 4 * 16, 1.0f));
    const nexa_conv_bn_params p = {OpParams(3, 16, 3, 2, 1), 1e-5f, 1};
    ASSERT_EQ(0, cg.Add(NEXA_OP_CONV_BN, &p));
    ASSERT_EQ(0, cg.Prepare());
    EXPECT_THAT(std::vector<int>(cg.Out()->extents, cg.Out()->extents + 3),
                ::testing::ElementsAre(80, 60, 16));
    EXPECT_EQ(0, cg.Run());
  }
  {
    ConvGraph cg(13, 7, 4, std::vector<float>(4 * 8));
    const nexa_conv_param p = OpParams(4, 8, 1, 1, 0);
    ASSERT_EQ(0, cg.Add(NEXA_OP_CONV1X1, &p));
    ASSERT_EQ(0, cg.Prepare());
    EXPECT_THAT(std::vector<int>(cg.Out()->extents, cg.Out()->extents + 3),
                ::testing::ElementsAre(13, 7, 8));
  }
}

// Op 13 rearranges its folded dense weights once at prepare for 16 output
// channels; with a unit scale and zero bias it gives the plain kernel's
// values.
TEST(ConvOpTest, Op13ManyChannelsMatchesTheKernel) {
  // 17 output channels pass 16 by one, so the rearranged weights have to cope with a channel count
  // that is not a multiple of 16.
  const int cin = 3, cout = 17;
  std::vector<float> w(cin * cout * 9 + 4 * cout);
  // Weights are multiples of 1/8 and inputs multiples of 1/4, all small, so every product and sum
  // is exact in float. That is what permits the exact comparison below even if the two kernels add
  // their terms in different orders.
  for (size_t i = 0; i < static_cast<size_t>(cin * cout * 9); ++i)
    w[i] = static_cast<float>((i * 37) % 19) * 0.125f - 1.0f;
  for (int c = 0; c < cout; ++c) {
    // With epsilon 1 the scale is 2 / sqrt(3 + 1) = 1. Beta and mean stay at zero from the
    // vector's initialisation, so the folded bias is 0 and the folded weights equal the raw ones.
    w[cin * cout * 9 + c] = 2.0f;             // gamma
    w[cin * cout * 9 + 3 * cout + c] = 3.0f;  // variance
  }
  ConvGraph cg(19, 7, cin, w);
  for (int i = 0; i < 19 * 7 * cin; ++i)
    cg.In()[i] = static_cast<float>((i * 13) % 11) * 0.25f - 1.25f;
  const nexa_conv_bn_params p = {OpParams(cin, cout, 3, 2, 1), 1.0f, 0};
  ASSERT_EQ(0, cg.Add(NEXA_OP_CONV_BN, &p));
  ASSERT_EQ(0, cg.Prepare());
  ASSERT_EQ(0, cg.Run());
  // The second run shows that the weights prepared once can be reused and that results do not
  // accumulate in the output.
  ASSERT_EQ(0, cg.Run());
  nexa_tensor* ref = nexa_tensor_clone_shape(cg.Out());
  const int32_t w_ext[1] = {cin * cout * 9};
  nexa_tensor* raw = nexa_tensor_create(1, w_ext, 6);
  // The reference gets the convolution weights alone, since its parameters name neither a bias nor
  // normalisation values.
  memcpy(raw->data, w.data(), sizeof(float) * cin * cout * 9);
  nexa_tensor* in = nexa_cg_node_tensor(cg.g_, 0);
  ASSERT_EQ(0, nexa_conv_general_reference(ref, in, raw, &p.conv));
  const auto* r = static_cast<const float*>(ref->data);
  EXPECT_EQ(std::vector<float>(r, r + ref->count), cg.OutValues());
  nexa_tensor_free(&ref);
  nexa_tensor_free(&raw);
}

TEST(ConvOpTest, FoldingScalesWeightsAndMakesTheBias) {
  // epsilon 1, gamma 2, beta 1, mean 0.5, variance 3: scale 2 / sqrt(4) = 1,
  // bias (0 - 0.5) * 1 + 1 = 0.5.
  const std::vector<float> w = {0.25f, -2.0f, 2.0f, 1.0f, 0.5f, 3.0f};
  nexa_tensor* src;
  nexa_tensor* dst;
  const int32_t n[1] = {6};
  src = nexa_tensor_create(1, n, 6);
  dst = nexa_tensor_create(1, n, 6);
  memcpy(src->data, w.data(), sizeof(float) * 6);
  nexa_conv_bn_params p = {OpParams(1, 1, 1, 1, 0), 1.0f, 0};
  // Two input channels give W = 2 weights, so with one output channel the record names 2 + 4 * 1 =
  // 6 values, exactly what the source holds. Folding writes three of them: two weights and one
  // bias.
  p.conv.in_channels = 2;
  ASSERT_EQ(0, nexa_cg_fold_bn(dst, src, &p));
  const auto* d = static_cast<const float*>(dst->data);
  EXPECT_EQ(0.25f, d[0]);
  EXPECT_EQ(-2.0f, d[1]);
  EXPECT_EQ(0.5f, d[2]);

  // Epsilon 0 folds as 1e-5.
  const std::vector<float> w2 = {1.5f, -0.75f, 0.3f, -0.2f, 0.1f, 0.7f};
  memcpy(src->data, w2.data(), sizeof(float) * 6);
  p.bn_epsilon = 0.0f;
  ASSERT_EQ(0, nexa_cg_fold_bn(dst, src, &p));
  // Copied out because d points into dst, which the next fold overwrites.
  std::vector<float> zero(d, d + 3);
  p.bn_epsilon = 1e-5f;
  ASSERT_EQ(0, nexa_cg_fold_bn(dst, src, &p));
  EXPECT_EQ(zero, std::vector<float>(d, d + 3));

  // A count other than W + 4n (+ n with a bias) is refused.
  p.conv.has_bias = 1;
  EXPECT_EQ(1, nexa_cg_fold_bn(dst, src, &p));
  nexa_tensor_free(&src);
  nexa_tensor_free(&dst);
}

// Op 13 on a 1x1 identity convolution with a unit scale (gamma 2, variance
// 3, epsilon 1) and `beta` as the bias: the activation of input + beta.
std::vector<float> BnActivation(int code,
                                float beta,
                                const std::vector<float>& x) {
  // The five values are the weight, gamma, beta, mean and variance. The samples lie along the
  // width, so each one passes through on its own.
  ConvGraph cg(static_cast<int>(x.size()), 1, 1, {1, 2, beta, 0, 3});
  memcpy(cg.In(), x.data(), x.size() * sizeof(float));
  const nexa_conv_bn_params p = {OpParams(1, 1, 1, 1, 0), 1.0f, code};
  EXPECT_EQ(0, cg.Add(NEXA_OP_CONV_BN, &p));
  EXPECT_EQ(0, cg.Prepare());
  EXPECT_EQ(0, cg.Run());
  return cg.OutValues();
}

TEST(ConvOpTest, FusedActivationsOfOp13) {
  EXPECT_THAT(BnActivation(0, 0.5f, {-2, 1}),
              ::testing::ElementsAre(-1.5f, 1.5f));
  EXPECT_THAT(BnActivation(1, 0.5f, {-2, 1}),
              ::testing::ElementsAre(0.0f, 1.5f));
  // Code 5 keeps a tenth of a negative value, so -10 becomes -1, and leaves positive values alone.
  EXPECT_THAT(BnActivation(5, 0.0f, {-10, 4}),
              ::testing::ElementsAre(-1.0f, 4.0f));
  // Code 3 clips to the range 0 to 6 after the bias is added: 6 + 1 = 7 gives 6, -3 + 1 = -2 gives
  // 0, and 2 + 1 = 3 passes.
  EXPECT_THAT(BnActivation(3, 1.0f, {6, -3, 2}),
              ::testing::ElementsAre(6.0f, 0.0f, 3.0f));
  // Code 4 is x / 6 + 0.5 clipped to 0 and 1, so the samples hit both limits and the midpoint.
  EXPECT_THAT(BnActivation(4, 0.0f, {-4, 0, 4}),
              ::testing::ElementsAre(0.0f, 0.5f, 1.0f));
}

TEST(ConvOpTest, Op12BiasFlagAndActivation) {
  // Behind the 1x1 weight sits a value that would be the bias: a node
  // without the bias flag must not read it.
  for (int code : {0, 1}) {
    SCOPED_TRACE(code);
    // If 100 were added by mistake the results would be 98, 101 and 100, which ReLU would not
    // hide.
    ConvGraph cg(3, 1, 1, {2.0f, 100.0f});
    cg.In()[0] = -1;
    cg.In()[1] = 0.5f;
    cg.In()[2] = -0.0f;
    nexa_conv_act_params p = {OpParams(1, 1, 1, 1, 0, 1, 0), code};
    ASSERT_EQ(0, cg.Add(NEXA_OP_CONV_ACT, &p));
    ASSERT_EQ(0, cg.Prepare());
    ASSERT_EQ(0, cg.Run());
    if (code == 0)
      EXPECT_THAT(cg.OutValues(), ::testing::ElementsAre(-2.0f, 1.0f, 0.0f));
    else
      EXPECT_THAT(cg.OutValues(), ::testing::ElementsAre(0.0f, 1.0f, 0.0f));
  }
  // Without the flag the other activations still apply (no bias read):
  // ReLU6 and hard sigmoid.
  for (auto [code, want] : {std::pair{3, std::vector<float>{0, 1, 6}},
                            std::pair{4, std::vector<float>{0, 2.0f / 3, 1}}}) {
    SCOPED_TRACE(code);
    ConvGraph cg(3, 1, 1, {2.0f, 100.0f});
    // Doubled by the weight, the inputs become -4, 1 and 8. ReLU6 gives 0, 1, 6 and the hard
    // sigmoid gives 0, 1 / 6 + 0.5 = 2 / 3, and 1.
    cg.In()[0] = -2;
    cg.In()[1] = 0.5f;
    cg.In()[2] = 4;
    nexa_conv_act_params p = {OpParams(1, 1, 1, 1, 0, 1, 0), code};
    ASSERT_EQ(0, cg.Add(NEXA_OP_CONV_ACT, &p));
    ASSERT_EQ(0, cg.Prepare());
    ASSERT_EQ(0, cg.Run());
    EXPECT_THAT(cg.OutValues(),
                ::testing::Pointwise(::testing::FloatEq(), want));
  }
  // With the flag: bias, then ReLU.
  ConvGraph cg(2, 1, 1, {2.0f, -1.5f});
  // 1 * 2 - 1.5 = 0.5 stays, while 0.5 * 2 - 1.5 = -0.5 is cut to 0. Applying ReLU before the bias
  // would leave -0.5 in the second place.
  cg.In()[0] = 1;
  cg.In()[1] = 0.5f;
  nexa_conv_act_params p = {OpParams(1, 1, 1, 1, 0, 1, 1), 1};
  ASSERT_EQ(0, cg.Add(NEXA_OP_CONV_ACT, &p));
  ASSERT_EQ(0, cg.Prepare());
  ASSERT_EQ(0, cg.Run());
  EXPECT_THAT(cg.OutValues(), ::testing::ElementsAre(0.5f, 0.0f));
}

// Ops 12 and 13 size their output with the first padding on both axes and
// no dilation; their taps follow the same geometry.
TEST(ConvOpTest, FusedOpsUseTheFirstPaddingAndNoDilation) {
  // Nine different weights, so a tap read from a shifted or dilated position changes the sums.
  std::vector<float> w(9);
  for (int i = 0; i < 9; ++i)
    w[i] = static_cast<float>(i + 1);
  ConvGraph odd(6, 5, 1, w);
  ConvGraph plain(6, 5, 1, w);
  for (int i = 0; i < 30; ++i)
    odd.In()[i] = plain.In()[i] = static_cast<float>(i % 7) - 3.0f;
  nexa_conv_act_params p = {OpParams(1, 1, 3, 1, 1), 0};
  // If these fields were honoured, the dilated kernel would span 5 and the output would be 4 by 1.
  // The operator has to give 6 by 5 instead, the same as padding 1 on both axes without dilation.
  p.conv.pad_y = 0;
  p.conv.dilation_x = p.conv.dilation_y = 2;
  ASSERT_EQ(0, odd.Add(NEXA_OP_CONV_ACT, &p));
  ASSERT_EQ(0, odd.Prepare());
  EXPECT_THAT(std::vector<int>(odd.Out()->extents, odd.Out()->extents + 2),
              ::testing::ElementsAre(6, 5));
  ASSERT_EQ(0, odd.Run());
  const nexa_conv_param q = OpParams(1, 1, 3, 1, 1);
  ASSERT_EQ(0, plain.Add(NEXA_OP_CONV, &q));
  ASSERT_EQ(0, plain.Prepare());
  ASSERT_EQ(0, plain.Run());
  EXPECT_EQ(plain.OutValues(), odd.OutValues());
}

// The extent is (2 - 1) * 2 + 2 = 4. With stride equal to the kernel size each input value scales
// the kernel into its own 2x2 block: input 3 fills the lower left with 3, 6, 9, 12.
TEST(ConvOpTest, DeconvRotatesItsKernelsOnce) {
  ConvGraph cg(2, 2, 1, {1, 2, 3, 4});
  for (int i = 0; i < 4; ++i)
    cg.In()[i] = static_cast<float>(i + 1);
  const nexa_conv_param p = OpParams(1, 1, 2, 2, 0);
  ASSERT_EQ(0, cg.Add(NEXA_OP_DECONV, &p));
  ASSERT_EQ(0, cg.Prepare());
  EXPECT_THAT(std::vector<int>(cg.Out()->extents, cg.Out()->extents + 2),
              ::testing::ElementsAre(4, 4));
  ASSERT_EQ(0, cg.Run());
  const std::vector<float> first = cg.OutValues();
  EXPECT_THAT(first, ::testing::ElementsAre(1, 2, 2, 4, 3, 4, 6, 8, 3, 6, 4, 8,
                                            9, 12, 12, 16));
  // Rotating again on the second run would turn the kernels back and change the result. The
  // rotation is done in place in the caller's weight tensor, which therefore ends up as 4, 3, 2,
  // 1.
  ASSERT_EQ(0, cg.Run());
  EXPECT_EQ(first, cg.OutValues());
  EXPECT_THAT(std::vector<float>(cg.W(), cg.W() + 4),
              ::testing::ElementsAre(4, 3, 2, 1));
}

TEST(ConvOpTest, BiasStepRefusesAnotherChannelCount) {
  const int32_t ext[3] = {2, 2, 3};
  nexa_tensor* t = nexa_tensor_create(3, ext, 6);
  const int32_t wext[1] = {16};
  nexa_tensor* w = nexa_tensor_create(1, wext, 6);
  memset(w->data, 0, 64);
  // The record names 4 output channels while the tensor has 3, so both bias functions must return
  // 1.
  const nexa_conv_param p = OpParams(1, 4, 1, 1, 0);
  EXPECT_EQ(1, nexa_conv_bias_plain(t, t, w, &p, nullptr));
  EXPECT_EQ(1, nexa_bias_activation(t, t, w, &p, 1, 1));
  nexa_tensor_free(&t);
  nexa_tensor_free(&w);
}

// In each case Add accepts the node and the error comes from Prepare. The code tells the reasons
// apart: 4 for a shape or backend that is not supported, 1 for parameters, weights or options that
// do not fit.
TEST(ConvOpTest, PrepareRefusals) {
  // Folding refused (one weight too many): prepare fails instead of leaving
  // the forward with unwritten weights.
  {
    ConvGraph cg(4, 4, 2, std::vector<float>(2 * 2 * 9 + 4 * 2 + 1, 1.0f));
    const nexa_conv_bn_params p = {OpParams(2, 2, 3, 1, 1), 1e-5f, 1};
    ASSERT_EQ(0, cg.Add(NEXA_OP_CONV_BN, &p));
    EXPECT_EQ(1, cg.Prepare());
  }
  // Groups between 1 and C have no kernel: not supported, for both fused
  // ops; groups past C are a bad parameter.
  for (int32_t op : {NEXA_OP_CONV_ACT, NEXA_OP_CONV_BN}) {
    // With 4 channels, 2 groups are a valid grouping without a kernel and give 4, while 5 groups
    // exceed the channels and give 1.
    for (auto [groups, code] : {std::pair{2, 4}, std::pair{5, 1}}) {
      SCOPED_TRACE(op * 100 + groups);
      ConvGraph cg(4, 4, 4, std::vector<float>(4 * 4 * 9 + 4 * 4, 1.0f));
      nexa_conv_bn_params bn = {OpParams(4, 4, 3, 1, 1, groups), 1e-5f, 1};
      nexa_conv_act_params act = {bn.conv, 1};
      ASSERT_EQ(0, cg.Add(op, op == NEXA_OP_CONV_BN
                                  ? static_cast<const void*>(&bn)
                                  : static_cast<const void*>(&act)));
      EXPECT_EQ(code, cg.Prepare());
    }
  }
  // Run modes 1 and 2 compute what their kernels can and refuse the rest
  // at prepare rather than writing another geometry into the output.
  {
    struct Case {
      int mode, k, stride, pad, dilation, kh;
      int expected;
    };
    // Each refused row breaks one limit of its mode, such as stride 2 on a 1x1 kernel or a 3x3
    // kernel without padding in mode 1. The last two rows show that mode 2 accepts strides and
    // sizes that mode 1 does not.
    const Case kCases[] = {
        {1, 3, 1, 1, 1, 3, 0}, {2, 3, 1, 1, 1, 3, 0}, {1, 1, 2, 0, 1, 1, 4},
        {1, 1, 1, 1, 1, 1, 4}, {1, 3, 1, 0, 1, 3, 4}, {1, 3, 1, 1, 2, 3, 4},
        {1, 5, 1, 2, 1, 5, 4}, {2, 3, 1, 1, 2, 3, 4}, {2, 3, 1, 1, 1, 5, 4},
        {2, 7, 2, 3, 1, 7, 0}, {2, 1, 2, 0, 1, 1, 0},
    };
    for (const Case& c : kCases) {
      SCOPED_TRACE(::testing::Message()
                   << "mode " << c.mode << " k " << c.k << "x" << c.kh << " s "
                   << c.stride << " p " << c.pad << " d " << c.dilation);
      ConvGraph cg(9, 9, 1, std::vector<float>(c.k * c.kh, 0.5f));
      nexa_cg_set_mode(cg.g_, c.mode);
      nexa_conv_param p = OpParams(1, 1, c.k, c.stride, c.pad);
      p.kernel_h = c.kh;
      p.dilation_x = p.dilation_y = c.dilation;
      ASSERT_EQ(0, cg.Add(NEXA_OP_CONV, &p));
      EXPECT_EQ(c.expected, cg.Prepare());
      // An accepted shape must also run, so a plan that prepares but cannot be executed is caught.
      if (c.expected == 0)
        EXPECT_EQ(0, cg.Run());
    }
  }
  // The fixed-point backend: what its kernels cannot compute is refused.
  {
    struct Case {
      const char* name;
      int32_t op;
      int mode, groups, activation;
      float weight;
      bool options;
      int expected;
    };
    // A weight of 40000 exceeds 32767, so it does not fit in 16 bits even with no fraction bits.
    // The hard-swish row is the accepted counterpart of the refused ReLU6 row.
    const Case kCases[] = {
        {"run mode 1", NEXA_OP_CONV, 1, 1, 0, 0.5f, true, 4},
        {"op 7", NEXA_OP_DWCONV_DILATED, 0, 1, 0, 0.5f, true, 4},
        {"op 3 with groups 2", NEXA_OP_CONV, 0, 2, 0, 0.5f, true, 1},
        {"no node options", NEXA_OP_CONV, 0, 1, 0, 0.5f, false, 1},
        {"weights past 2^15", NEXA_OP_CONV, 0, 1, 0, 40000.0f, true, 1},
        {"op 12 ReLU6", NEXA_OP_CONV_ACT, 0, 1, 3, 0.5f, true, 4},
        {"op 12 hard-swish", NEXA_OP_CONV_ACT, 0, 1, 2, 0.5f, true, 0},
    };
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.name);
      nexa_cg_config config = {256, 1, 0, nullptr, 1};
      ConvGraph cg(4, 4, 2, std::vector<float>(2 * 2 * 9, c.weight), &config,
                   NEXA_FIXED_CODE);
      nexa_cg_set_mode(cg.g_, c.mode);
      if (c.options)
        cg.SetBits(12, 10);
      // This record is also passed to ops 3 and 7, which take a plain convolution record. That
      // works because the convolution parameters are its first member.
      nexa_conv_act_params p = {OpParams(2, 2, 3, 1, 1, c.groups),
                                c.activation};
      ASSERT_EQ(0, cg.Add(c.op, &p));
      EXPECT_EQ(c.expected, cg.Prepare());
    }
  }
  // Stride 0 would divide by zero in the extents.
  {
    ConvGraph cg(4, 4, 1, std::vector<float>(9));
    nexa_conv_param p = OpParams(1, 1, 3, 1, 1);
    // Only the vertical stride is zero, so a check of the horizontal one alone would miss it.
    p.stride_y = 0;
    ASSERT_EQ(0, cg.Add(NEXA_OP_DECONV, &p));
    EXPECT_EQ(1, cg.Prepare());
  }
}

// A grouping the fused forward has no kernel for returns 1 and leaves the
// output as it was (no activation over stale values).
TEST(ConvOpTest, FusedForwardWithoutKernelFails) {
  // All weights and biases are zero, so a forward that computed anything would write 0, and ReLU
  // over the old values would also turn -5 into 0. Either is visible against the -5 fill.
  ConvGraph cg(3, 3, 4, std::vector<float>(4 * 4 + 4, 0.0f));
  const nexa_conv_act_params p = {OpParams(4, 4, 1, 1, 0, 1, 1), 1};
  ASSERT_EQ(0, cg.Add(NEXA_OP_CONV_ACT, &p));
  ASSERT_EQ(0, cg.Prepare());
  float* out = static_cast<float*>(cg.Out()->data);
  for (int i = 0; i < 36; ++i)
    out[i] = -5.0f;
  // Changed in the record after prepare, because prepare itself refuses 2 groups and the forward's
  // own check would never be reached.
  cg.Node()->params.groups = 2;
  EXPECT_EQ(1, cg.Run());
  EXPECT_THAT(cg.OutValues(), ::testing::Each(-5.0f));
}

// Each fixed-point convolution op gives the bits of its kernels called
// directly with the weights converted as prepare converts them, and stays
// within a few output units of the float graph on the same values.
TEST(ConvOpTest, FixedPointOpsRunTheirKernels) {
  struct Case {
    const char* name;
    int32_t op;
    int in_c, out_c, k, stride, groups, has_bias, activation;
  };
  const Case kCases[] = {
      {"op 3 stride 1", NEXA_OP_CONV, 3, 4, 3, 1, 1, 1, 0},
      {"op 3 stride 2", NEXA_OP_CONV, 2, 3, 3, 2, 1, 0, 0},
      {"op 4", NEXA_OP_DWCONV, 3, 3, 3, 1, 3, 1, 0},
      {"op 5", NEXA_OP_CONV1X1, 4, 2, 1, 1, 1, 1, 0},
      {"op 12 ReLU", NEXA_OP_CONV_ACT, 3, 2, 3, 1, 1, 1, 1},
      {"op 12 depthwise hard-swish", NEXA_OP_CONV_ACT, 2, 2, 3, 2, 2, 1, 2},
      {"op 13 ReLU6", NEXA_OP_CONV_BN, 2, 3, 3, 1, 1, 0, 3},
      {"op 13 pointwise", NEXA_OP_CONV_BN, 3, 2, 1, 1, 1, 1, 0},
  };
  // Inputs below 1 in size use 12 bits, so they stay within 4096 units. Ten output bits leave a
  // range of about 32, while the largest dense sum is 27 * 0.5 plus a bias of 0.5, or 14, so no
  // result saturates and the float comparison is meaningful.
  constexpr int kW = 7, kH = 6, kInBits = 12, kOutBits = 10;
  std::mt19937 rng(129);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const bool depthwise = c.groups != 1;
    // A depthwise convolution has one kernel per channel, a dense one has one per pair of input
    // and output channels. The first case therefore has 3 * 4 * 9 = 108 weights and 4 biases.
    const int kernels = depthwise ? c.out_c : c.in_c * c.out_c;
    const int count = kernels * c.k * c.k;
    const bool bn = c.op == NEXA_OP_CONV_BN;
    const int biases = c.has_bias ? c.out_c : 0;
    std::vector<float> w(count + biases + (bn ? 4 * c.out_c : 0));
    for (float& v : w)
      v = unit(rng) * 0.5f;
    if (bn)  // variances
      for (int i = 0; i < c.out_c; ++i)
        w[w.size() - 1 - i] = 0.5f + std::abs(w[w.size() - 1 - i]);
    // Half the kernel size, rounded down, is the padding that suits both sizes used: 1 for 3x3 and
    // 0 for 1x1.
    const nexa_conv_param conv =
        OpParams(c.in_c, c.out_c, c.k, c.stride, c.k / 2, c.groups, c.has_bias);
    nexa_conv_bn_params bp = {conv, 1e-5f, c.activation};
    nexa_conv_act_params ap = {conv, c.activation};
    const void* params = bn ? static_cast<const void*>(&bp)
                         : c.op == NEXA_OP_CONV_ACT
                             ? static_cast<const void*>(&ap)
                             : static_cast<const void*>(&conv);

    nexa_cg_config config = {256, 1, 0, nullptr, 1};
    ConvGraph fixed(kW, kH, c.in_c, w, &config, NEXA_FIXED_CODE);
    fixed.SetBits(kInBits, kOutBits);
    ConvGraph flt(kW, kH, c.in_c, w);
    for (int i = 0; i < kW * kH * c.in_c; ++i) {
      fixed.In16()[i] = static_cast<int16_t>(unit(rng) * (1 << kInBits));
      // The float graph gets the value already rounded to 12 bits, so input rounding is not part
      // of the difference. For example 0.3 is stored as 1228 and read back as exactly
      // 0.2998046875.
      flt.In()[i] = std::ldexp(static_cast<float>(fixed.In16()[i]), -kInBits);
    }
    ASSERT_EQ(0, fixed.Add(c.op, params));
    ASSERT_EQ(0, flt.Add(c.op, params));
    ASSERT_EQ(0, fixed.Prepare());
    ASSERT_EQ(0, flt.Prepare());
    ASSERT_EQ(0, fixed.Run());
    ASSERT_EQ(0, flt.Run());
    const nexa_tensor* out = fixed.Out();
    ASSERT_EQ(NEXA_FIXED_CODE, out->code);
    const auto* q = static_cast<const int16_t*>(out->data);

    // The same through the kernels (op 13 from the graph's folded weights,
    // whose conversion is the graph's own).
    const nexa_cg_conv_node* node = fixed.Node();
    nexa_tensor* expected = nexa_tensor_clone_shape(out);
    const int32_t threads = 1;
    if (!bn) {
      int32_t bits = 0;
      ASSERT_EQ(0, nexa_fixed_choose_fraction_bits(&bits, fixed.WeightTensor(),
                                                   0, 1 << 20));
      // The fraction bits chosen here from the same float weights must match those in the record,
      // or the two sides would scale their products differently.
      EXPECT_EQ(bits, node->weight_bits);
      nexa_tensor* w16 = nexa_tensor_clone_shape(node->fixed_weights);
      ASSERT_EQ(0, nexa_fixed_from_float(w16, fixed.WeightTensor(), 0,
                                         static_cast<int32_t>(w.size()), bits));
      int ret;
      if (c.op == NEXA_OP_CONV_ACT) {
        ret = nexa_conv_act_fixed(expected, kOutBits, node->input, kInBits, w16,
                                  bits, &ap, &threads);
      } else {
        auto kernel = c.op == NEXA_OP_CONV     ? nexa_conv_general_fixed
                      : c.op == NEXA_OP_DWCONV ? nexa_conv_depthwise_fixed
                                               : nexa_conv_pointwise_fixed;
        // These three kernels leave the bias out, so it is added in a second step, in place and at
        // the same fraction bits. The op 12 kernel above takes its bias and activation in the one
        // call.
        ret = kernel(expected, kOutBits, node->input, kInBits, w16, bits, &conv,
                     &threads);
        if (ret == 0 && c.has_bias)
          ret = nexa_conv_bias_fixed(expected, kOutBits, expected, kOutBits,
                                     w16, bits, &conv);
      }
      ASSERT_EQ(0, ret);
      nexa_tensor_free(&w16);
    } else {
      // Using the node's own folded weights means this check covers only the kernel call. An error
      // in folding would show up in the comparison with the float graph below.
      ASSERT_EQ(0, nexa_conv_bn_act_fixed(expected, kOutBits, node->input,
                                          kInBits, node->folded,
                                          node->weight_bits, &bp, &threads));
    }
    EXPECT_EQ(0, memcmp(expected->data, out->data, out->byte_size));
    nexa_tensor_free(&expected);

    // Rounding: one half unit per requantised term plus the weights'
    // conversion.
    const std::vector<float> ref = flt.OutValues();
    // A dense output sums one rounded term per input channel, a depthwise one has a single term.
    // With 3 input channels the tolerance is 5 / 1024, about 0.005.
    const int terms = depthwise ? 1 : c.in_c;
    for (size_t i = 0; i < ref.size(); ++i)
      EXPECT_NEAR(ref[i], std::ldexp(static_cast<float>(q[i]), -kOutBits),
                  (terms + 2) * std::ldexp(1.0, -kOutBits))
          << i;
  }
}

}  // namespace
