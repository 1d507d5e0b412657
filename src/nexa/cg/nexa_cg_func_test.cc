/*
 * Checks the activations and element-wise operations by building small graphs, running them on the
 * CPU and comparing values, return codes and tensor pointers. A typical case declares the edges,
 * fills the data nodes, adds the operators, and then calls Prepare and Run in that order before
 * reading any output. Failure cases call a prepare or forward function directly where a whole
 * graph could not produce the state they need. Expected codes are written as plain numbers: 1 for
 * bad parameters, 2 for memory and 4 for not supported.
 */
#include <math.h>

#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "nexa/cg/nexa_cg_layers.h"
#include "nexa/testing/op_graph.h"
#include "nexa/testing/stdout_capture.h"

namespace {

using nexa_test::OpGraph;
using nexa_test::StdoutCapture;
using ::testing::ElementsAre;
using ::testing::FloatEq;

TEST(NexaCgFuncTest, ActivationValues) {
  struct Case {
    int op;
    std::vector<float> in, want;
  } kCases[] = {
      {NEXA_OP_RELU, {-1, 0, 2.5f}, {0, 0, 2.5f}},
      {NEXA_OP_RELU6, {-1, 0.5f, 7}, {0, 0.5f, 6}},
      {NEXA_OP_HARDSWISH, {-7, -3, 3, 1}, {0, 0, 3, 0.6666667f}},
      {NEXA_OP_SIGMOID, {0, 100}, {0.5f, 1}},
      {NEXA_OP_SOFTMAX, {1, 1}, {0.5f, 0.5f}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.op);
    OpGraph g({{0, 1}});
    // The whole vector lies along the first extent, so softmax treats it as a single row.
    g.Data(0, NEXA_OP_INPUT, {int32_t(c.in.size()), 1, 1}, c.in);
    ASSERT_EQ(0, g.Op(1, c.op));
    ASSERT_EQ(0, g.Prepare());
    ASSERT_EQ(0, g.Run());
    const auto got = g.Values(1);
    ASSERT_EQ(c.want.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_FLOAT_EQ(c.want[i], got[i]) << i;
    // The caller's input tensor is never the output.
    EXPECT_EQ(c.in, g.Values(0));
  }
}

// In place only over an operator output that feeds nothing else.
TEST(NexaCgFuncTest, InPlaceOnlyOverAnUnsharedOperatorOutput) {
  // 0 input -> 1 relu -> 2 relu6; 1 is 2's only producer and feeds only 2.
  {
    OpGraph g({{0, 1}, {1, 2}});
    g.Data(0, NEXA_OP_INPUT, {3, 1, 1}, {-1, 3, 9});
    g.Op(1, NEXA_OP_RELU);
    g.Op(2, NEXA_OP_RELU6);
    ASSERT_EQ(0, g.Prepare());
    // The input is a data node, so relu has to get its own tensor; relu6 then reuses that one, and
    // the pointers are equal.
    EXPECT_NE(g.Output(0), g.Output(1));
    EXPECT_EQ(g.Output(1), g.Output(2));
    ASSERT_EQ(0, g.Run());
    EXPECT_THAT(g.Values(2), ElementsAre(0, 3, 6));
  }
  // 1 feeds both 2 and 3: each gets its own output and 1's stays intact.
  {
    OpGraph g({{0, 1}, {1, 2}, {1, 3}});
    g.Data(0, NEXA_OP_INPUT, {3, 1, 1}, {-1, 3, 9});
    g.Op(1, NEXA_OP_RELU);
    g.Op(2, NEXA_OP_RELU6);
    g.Op(3, NEXA_OP_HARDSWISH);
    ASSERT_EQ(0, g.Prepare());
    ASSERT_EQ(0, g.Run());
    // The 9 shows that relu6 did not clamp inside the shared tensor. Hard-swish leaves 0, 3 and 9
    // as they are, because its factor is already 6 from 3 upwards.
    EXPECT_THAT(g.Values(1), ElementsAre(0, 3, 9));
    EXPECT_THAT(g.Values(2), ElementsAre(0, 3, 6));
    EXPECT_THAT(g.Values(3), ElementsAre(0, 3, 9));
  }
  // Op 9 over a data node writes its own output.
  {
    OpGraph g({{0, 2}, {1, 2}});
    g.Data(0, NEXA_OP_DATA, {2, 1, 1}, {1, 2});
    g.Data(1, NEXA_OP_CONST, {2, 1, 1}, {10, 20});
    g.Op(2, NEXA_OP_ADD_CONST);
    ASSERT_EQ(0, g.Prepare());
    ASSERT_EQ(0, g.Run());
    // The constant is recognised by its op code, and the sum goes to a new tensor because the
    // other producer is a data node.
    EXPECT_THAT(g.Values(2), ElementsAre(11, 22));
    EXPECT_THAT(g.Values(0), ElementsAre(1, 2));
  }
}

TEST(NexaCgFuncTest, PrepareFailures) {
  {
    OpGraph g({{0, 2}, {1, 2}});
    g.Data(0, NEXA_OP_INPUT, {2, 1, 1}, {});
    g.Data(1, NEXA_OP_INPUT, {2, 1, 1}, {});
    g.Op(2, NEXA_OP_RELU);
    // Two producers for a one-input operator give the parameter error before any tensor is looked
    // at.
    EXPECT_EQ(1, nexa_cg_unary_prepare(g.graph(), 2));
  }
  {
    OpGraph g({{0, 2}, {1, 2}});
    g.Data(0, NEXA_OP_INPUT, {2, 1, 1}, {});
    g.Data(1, NEXA_OP_INPUT, {2, 1, 1}, {});
    g.Op(2, NEXA_OP_ADD_CONST);
    StdoutCapture out;
    // Neither producer is a constant, so b stays null and prepare falls through to its allocation
    // report.
    EXPECT_EQ(2, nexa_cg_add_const_prepare(g.graph(), 2));
    EXPECT_EQ(nexa_test::Report("Allocating memory error!\n",
                                "face-beauty/src/cg/cpu/nexa_cg_func", 494),
              out.Text());
  }
  // No 16-bit form: refused, never read as float.
  nexa_cg_config fixed = {256, 1, 0, nullptr, 1};
  {
    OpGraph g({{0, 1}}, &fixed);
    g.Data(0, NEXA_OP_INPUT, {2, 1, 1}, {});
    g.Op(1, NEXA_OP_SOFTMAX);
    // The refusal comes from prepare, so softmax does not get as far as its forward with a 16-bit
    // tensor.
    EXPECT_EQ(4, nexa_cg_unary_prepare(g.graph(), 1));
  }
}

// The record is built by hand because prepare would clone the input's shape and could not create
// this mismatch.
TEST(NexaCgFuncTest, SoftmaxRefusesDifferingExtents) {
  const int32_t a[3] = {2, 1, 1}, b[3] = {3, 1, 1};
  nexa_tensor* in = nexa_tensor_create(3, a, 6);
  nexa_tensor* out = nexa_tensor_create(3, b, 6);
  // Ownership is zero and the forward frees nothing, so the test releases both tensors itself.
  nexa_unary_node node = {NEXA_OP_SOFTMAX, in, out, 0, 0, 0};
  EXPECT_EQ(1, nexa_cg_softmax_forward(&node));
  nexa_tensor_free(&in);
  nexa_tensor_free(&out);
}

TEST(NexaCgFuncTest, AddAndMultiplyBroadcastPerChannel) {
  // A 2x1x2, B one value per channel.
  {
    OpGraph g({{0, 2}, {1, 2}});
    g.Data(0, NEXA_OP_INPUT, {2, 1, 2}, {1, 2, 3, 4});
    g.Data(1, NEXA_OP_CONST, {2}, {10, 20});
    g.Op(2, NEXA_OP_ADD);
    ASSERT_EQ(0, g.Prepare());
    ASSERT_EQ(0, g.Run());
    // The first plane {1, 2} gets 10 and the second {3, 4} gets 20.
    EXPECT_THAT(g.Values(2), ElementsAre(11, 12, 23, 24));
  }
  {
    OpGraph g({{0, 2}, {1, 2}});
    g.Data(0, NEXA_OP_INPUT, {2, 1, 2}, {1, 2, 3, 4});
    g.Data(1, NEXA_OP_CONST, {3}, {10, 20, 30});
    g.Op(2, NEXA_OP_ADD);
    ASSERT_EQ(0, g.Prepare());
    // Three values do not match two channels. Prepare accepts this, and the error appears only
    // when the addition runs.
    EXPECT_EQ(1, g.Run());
  }
  // The per-channel operand may come first or second.
  for (bool vector_first : {true, false}) {
    OpGraph g({{0, 2}, {1, 2}});
    g.Data(vector_first ? 0 : 1, NEXA_OP_DATA, {1, 1, 2}, {2, 10});
    g.Data(vector_first ? 1 : 0, NEXA_OP_DATA, {2, 1, 2}, {1, 2, 3, 4});
    g.Op(2, NEXA_OP_MUL);
    ASSERT_EQ(0, g.Prepare());
    ASSERT_EQ(0, g.Run());
    // Channel 0 is doubled and channel 1 multiplied by ten, whichever side the vector is on.
    EXPECT_THAT(g.Values(2), ElementsAre(2, 4, 30, 40)) << vector_first;
  }
  {
    OpGraph g({{0, 2}, {1, 2}});
    g.Data(0, NEXA_OP_DATA, {2, 1, 1}, {2, 3});
    g.Data(1, NEXA_OP_DATA, {2, 1, 2}, {1, 2, 3, 4});
    g.Op(2, NEXA_OP_MUL);
    ASSERT_EQ(0, g.Prepare());
    // A {2, 1, 1} operand is not 1x1, so it does not count as per-channel, and the shapes differ
    // in the third extent.
    EXPECT_EQ(1, g.Run());
  }
}

}  // namespace
