/*
 * Runs the block builders on a small chain graph and reads the resulting records and bound flags
 * straight from the graph's tables. Nothing is prepared or inferred, so no input or weight tensors
 * are needed.
 */
#include "nexa/cg/nexa_cg_blocks.h"

#include <vector>

#include "gtest/gtest.h"
#include "nexa/cg/nexa_cg_conv.h"
#include "nexa/testing/stdout_capture.h"

namespace {

using nexa_test::StdoutCapture;

// An ordered chain of `n` nodes with nothing bound.
struct BlockGraph {
  // Ordering must come before the builders, because it sizes the per-vertex tables they fill. The
  // n - 1 edges name nodes 0 to n - 1, so n must be at least 2 for the graph to have vertices.
  explicit BlockGraph(int n) {
    StdoutCapture quiet;
    g = nexa_cg_create(nullptr);
    for (int i = 0; i + 1 < n; ++i)
      nexa_cg_add_edge(g, i, i + 1);
    nexa_cg_top_order(g);
  }
  ~BlockGraph() {
    StdoutCapture quiet;
    nexa_cg_destroy(&g);
  }
  // The cast holds only for nodes bound to a convolution op; asking for an add node would misread
  // its record.
  const nexa_cg_conv_node* Conv(int index) const {
    return static_cast<const nexa_cg_conv_node*>(g->nodes[index]);
  }
  nexa_cg* g;
};

TEST(GraphBlocksTest, InvertedResidualAddsTheAddNodeOnlyWithResidual) {
  BlockGraph b(8);
  ASSERT_EQ(0, nexa_cg_add_inverted_residual_block(16, 24, 2, 0, 6, 0, b.g));
  EXPECT_EQ(1, b.g->bound[2]);
  EXPECT_EQ(0, b.g->bound[3]);
  const nexa_cg_conv_node* mid = b.Conv(1);
  EXPECT_EQ(NEXA_OP_CONV_BN, mid->op);
  // 16 input channels times expansion 6; groups equal to the width make the node depthwise.
  EXPECT_EQ(96, mid->params.groups);
  EXPECT_EQ(2, mid->params.stride_y);
  EXPECT_EQ(1e-5f, mid->epsilon);
  EXPECT_EQ(NEXA_ACT_HSWISH, mid->activation);
  EXPECT_EQ(NEXA_ACT_NONE, b.Conv(2)->activation);
  EXPECT_EQ(24, b.Conv(2)->params.out_channels);

  // Starts at 4, so its four nodes fill 4 to 7, the end of the chain.
  ASSERT_EQ(0,
            nexa_cg_add_inverted_residual_block_relu6(24, 24, 1, 1, 6, 4, b.g));
  EXPECT_EQ(1, b.g->bound[7]);
  EXPECT_EQ(NEXA_ACT_RELU6, b.Conv(4)->activation);
}

TEST(GraphBlocksTest, BottleneckChannels) {
  BlockGraph b(3);
  ASSERT_EQ(0, nexa_cg_add_bottleneck_block(8, 2, 0, b.g));
  // Input channels, output channels, kernel and groups per node for a = 8.
  const int want[3][4] = {{128, 32, 1, 1}, {32, 32, 3, 32}, {32, 128, 1, 1}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const nexa_conv_param& p = b.Conv(i)->params;
    EXPECT_EQ(NEXA_OP_CONV_ACT, b.Conv(i)->op);
    EXPECT_EQ(want[i][0], p.in_channels);
    EXPECT_EQ(want[i][1], p.out_channels);
    EXPECT_EQ(want[i][2], p.kernel_w);
    EXPECT_EQ(want[i][3], p.groups);
    EXPECT_EQ(i == 1 ? 2 : 1, p.stride_x);
    EXPECT_EQ(1, p.has_bias);
  }
}

TEST(GraphBlocksTest, FailuresStopAtTheFailingNode) {
  BlockGraph b(4);
  EXPECT_EQ(1, nexa_cg_add_separable_block(8, 16, 1, 0, nullptr));
  // Node 3 exists, node 4 does not: the second node is refused, the first
  // stays added.
  {
    StdoutCapture quiet;
    EXPECT_EQ(1, nexa_cg_add_separable_block(8, 16, 1, 3, b.g));
  }
  EXPECT_EQ(1, b.g->bound[3]);
  // Groups equal to the 8 input channels show that the depthwise half was recorded before the
  // failure.
  EXPECT_EQ(8, b.Conv(3)->params.groups);
  // The heads: op 12 then op 5; op 3 at stride 1 whatever is asked.
  ASSERT_EQ(0, nexa_cg_add_separable_head(32, 6, 1, 0, b.g));
  EXPECT_EQ(NEXA_OP_CONV1X1, b.Conv(1)->op);
  ASSERT_EQ(0, nexa_cg_add_conv3x3_head(128, 12, 2, 2, b.g));
  EXPECT_EQ(NEXA_OP_CONV, b.Conv(2)->op);
  EXPECT_EQ(1, b.Conv(2)->params.stride_x);
}

}  // namespace
