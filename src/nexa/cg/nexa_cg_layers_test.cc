/*
 * Checks the graph's layer operators on inputs small enough to work out by hand. A test lays out
 * edges in an OpGraph, fills source nodes with Data, attaches the operator with Op, then calls
 * Prepare, which settles the output extents, and Run, which fills the values that are compared.
 * The order matters, since a later step uses what the earlier one stored in the node's record.
 * Refusals are pinned to the stage that reports them, so some tests call one operator's own
 * prepare or forward function and compare its exact status.
 */
#include <math.h>

#include <numeric>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "nexa/cg/nexa_cg_layers.h"
#include "nexa/nexa_base.h"
#include "nexa/testing/op_graph.h"
#include "nexa/testing/stdout_capture.h"

namespace {

using nexa_test::OpGraph;
using nexa_test::StdoutCapture;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Fills the vector with 0, 1, 2 and so on, so an element's value is its flat index and an expected
// result shows which source positions went into it.
std::vector<float> LayerIota(int n) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), 0.0f);
  return v;
}

// Copies just the first dims entries, so whatever lies in the unused tail of the extents array
// can't affect a comparison.
std::vector<int32_t> LayerExtents(const nexa_tensor* t) {
  return std::vector<int32_t>(t->extents, t->extents + t->dims);
}

// ---- pooling ----

TEST(NexaCgPoolTest, WindowsFollowThePreparedGeometry) {
  // In the pool parameters the kernel width and height come first, then the strides in the same
  // order. Output width is (w - kernel) / stride + 1, as in (7 - 3) / 2 + 1 = 3.
  struct Case {
    int op, w, h;
    nexa_pool_params p;
    std::vector<int32_t> out_extents;
    std::vector<float> want;
  } kCases[] = {
      {NEXA_OP_AVG_POOL, 4, 4, {4, 4, 4, 4, 0, 0}, {1, 1, 1}, {7.5f}},
      {NEXA_OP_AVG_POOL,
       4,
       4,
       {2, 2, 2, 2, 0, 0},
       {2, 2, 1},
       {2.5f, 4.5f, 10.5f, 12.5f}},
      // Overlapping windows, 7 wide, kernel 3, stride 2: width 3.
      {NEXA_OP_MAX_POOL, 7, 1, {3, 1, 2, 1, 0, 0}, {3, 1, 1}, {2, 4, 6}},
      {NEXA_OP_AVG_POOL, 7, 1, {3, 1, 2, 1, 0, 0}, {3, 1, 1}, {1, 3, 5}},
  };
  // With 4x4 input and 2x2 windows, the first window holds 0, 1, 4, 5 and averages 2.5. The 7-wide
  // windows start at 0, 2 and 4, giving maxima 2, 4, 6 and averages 1, 3, 5.
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.op << " " << c.w << "x" << c.h);
    OpGraph g({{0, 1}});
    g.Data(0, NEXA_OP_INPUT, {c.w, c.h, 1}, LayerIota(c.w * c.h));
    ASSERT_EQ(0, g.Op(1, c.op, &c.p));
    ASSERT_EQ(0, g.Prepare());
    EXPECT_EQ(c.out_extents, LayerExtents(g.Output(1)));
    ASSERT_EQ(0, g.Run());
    EXPECT_EQ(c.want, g.Values(1));
  }
  // On rising input the largest value is also the last in its window. Here the 5 sits second, so a
  // kernel that merely kept the last element would return 2 and fail.
  OpGraph g({{0, 1}});
  g.Data(0, NEXA_OP_INPUT, {2, 2, 1}, {1, 5, 3, 2});
  const nexa_pool_params p = {2, 2, 2, 2, 0, 0};
  g.Op(1, NEXA_OP_MAX_POOL, &p);
  ASSERT_EQ(0, g.Prepare());
  ASSERT_EQ(0, g.Run());
  EXPECT_THAT(g.Values(1), ElementsAre(5));
}

TEST(NexaCgPoolTest, RefusesKernelsAndStridesItCannotUse) {
  {
    OpGraph g({{0, 1}});
    g.Data(0, NEXA_OP_INPUT, {2, 2, 1}, {});
    // A 3x3 kernel has no position inside a 2x2 input without padding, so no output extent can be
    // formed. This reports 2, while the zero stride below reports 1.
    const nexa_pool_params p = {3, 3, 1, 1, 0, 0};
    g.Op(1, NEXA_OP_MAX_POOL, &p);
    // The capture has to be in place before prepare runs, because the message is printed during
    // that call.
    StdoutCapture out;
    EXPECT_EQ(2, nexa_cg_pool_prepare(g.graph(), 1));
    EXPECT_THAT(out.Text(),
                testing::HasSubstr("Allocating memory error!\n \nError "
                                   "position:\nFile:face-beauty/src/cg/cpu/"
                                   "nexa_cg_pool:329\n"));
  }
  OpGraph g({{0, 1}});
  g.Data(0, NEXA_OP_INPUT, {4, 4, 1}, {});
  // Only the horizontal stride is zero; the output width formula would divide by it.
  const nexa_pool_params zero_stride = {2, 2, 0, 2, 0, 0};
  g.Op(1, NEXA_OP_AVG_POOL, &zero_stride);
  EXPECT_EQ(1, nexa_cg_pool_prepare(g.graph(), 1));
}

// ---- resize ----

TEST(NexaCgResizeTest, Modes) {
  // Parameters start with the mode (0 nearest, 1 bilinear), then the width and height scales; the
  // last one aligns corners. Aligned, 2 to 3 columns samples at 0, 0.5 and 1. Unaligned, 2 to 4
  // columns samples at (i + 0.5) / 2 - 0.5, that is -0.25, 0.25, 0.75 and 1.25, and the outer two
  // clamp to the edge values 0 and 1.
  struct Case {
    int w, h;
    std::vector<float> in;
    nexa_resize_params p;
    std::vector<float> want;
  } kCases[] = {
      {2, 1, {10, 20}, {0, 2, 1, 0, 0}, {10, 10, 20, 20}},
      {2, 2, {0, 1, 2, 3}, {1, 1.5f, 1, 0, 1}, {0, 0.5f, 1, 2, 2.5f, 3}},
      {2,
       2,
       {0, 1, 2, 3},
       {1, 1.5f, 1.5f, 0, 1},
       {0, 0.5f, 1, 1, 1.5f, 2, 2, 2.5f, 3}},
      {2, 1, {0, 1}, {1, 2, 1, 0, 0}, {0, 0.25f, 0.75f, 1}},
  };
  for (const auto& c : kCases) {
    OpGraph g({{0, 1}});
    g.Data(0, NEXA_OP_INPUT, {c.w, c.h, 1}, c.in);
    ASSERT_EQ(0, g.Op(1, NEXA_OP_RESIZE, &c.p));
    ASSERT_EQ(0, g.Prepare());
    ASSERT_EQ(0, g.Run());
    EXPECT_EQ(c.want, g.Values(1));
  }
  // The two unsupported modes fail at different stages with the same status: mode 3 when the
  // operator is attached, mode 2 only in the forward pass, after Op and Prepare have both
  // succeeded.
  const nexa_resize_params mode3 = {3, 2, 2, 0, 0};
  OpGraph g3({{0, 1}});
  g3.Data(0, NEXA_OP_INPUT, {2, 2, 1}, {});
  EXPECT_EQ(4, g3.Op(1, NEXA_OP_RESIZE, &mode3));
  const nexa_resize_params mode2 = {2, 2, 2, 0, 0};
  OpGraph g2({{0, 1}});
  g2.Data(0, NEXA_OP_INPUT, {2, 2, 1}, {});
  ASSERT_EQ(0, g2.Op(1, NEXA_OP_RESIZE, &mode2));
  ASSERT_EQ(0, g2.Prepare());
  EXPECT_EQ(4, g2.Run());
}

// ---- tensor operators ----

TEST(NexaCgTensorTest, Reshape) {
  // A -1 extent is derived from the rest, here 352 / 1 = 352. Two of them would be ambiguous, and
  // a zero extent can't hold the input. Refused cases leave extents empty because it is read only
  // when prepare returns 0.
  struct Case {
    nexa_reshape_params p;
    int prepare;
    std::vector<int32_t> extents;
  } kCases[] = {
      {{2, {-1, 1}}, 0, {352, 1}},
      {{2, {0, 1}}, 1, {}},
      {{2, {-1, -1}}, 1, {}},
      {{2, {176, 1}}, 1, {}},  // holds half the input
  };
  for (const auto& c : kCases) {
    OpGraph g({{0, 1}});
    g.Data(0, NEXA_OP_INPUT, {1, 1, 352}, LayerIota(352));
    ASSERT_EQ(0, g.Op(1, NEXA_OP_RESHAPE, &c.p));
    // The graph-wide Prepare is not called here, so the operator's own prepare must leave the node
    // ready for Run.
    EXPECT_EQ(c.prepare, nexa_cg_reshape_prepare(g.graph(), 1));
    if (c.prepare == 0) {
      EXPECT_EQ(c.extents, LayerExtents(g.Output(1)));
      ASSERT_EQ(0, g.Run());
      EXPECT_EQ(LayerIota(352), g.Values(1));
    }
  }
  // The extents multiply to 2, the input's size, even when six are read, so it is the count that
  // is refused, and already when the operator is attached.
  for (int32_t count : {0, 6, -1}) {
    OpGraph g({{0, 1}});
    g.Data(0, NEXA_OP_INPUT, {2, 1, 1}, {});
    const nexa_reshape_params p = {count, {2, 1, 1, 1, 1, 1}};
    EXPECT_EQ(1, g.Op(1, NEXA_OP_RESHAPE, &p)) << count;
  }
}

TEST(NexaCgTensorTest, ConcatFollowsTheListOrder) {
  // Edges added 1, 2, 0; the list says 0, 1, 2.
  {
    OpGraph g({{1, 3}, {2, 3}, {0, 3}});
    g.Data(0, NEXA_OP_DATA, {2, 1}, {0, 1});
    g.Data(1, NEXA_OP_DATA, {1, 1}, {2});
    g.Data(2, NEXA_OP_DATA, {3, 1}, {3, 4, 5});
    const int32_t list[3] = {0, 1, 2};
    const nexa_concat_params p = {0, 3, list};
    ASSERT_EQ(0, g.Op(3, NEXA_OP_CONCAT, &p));
    ASSERT_EQ(0, g.Prepare());
    ASSERT_EQ(0, g.Run());
    // Joining in edge order would give 2, 3, 4, 5, 0, 1 instead.
    EXPECT_EQ(LayerIota(6), g.Values(3));
  }
  // Axis 1 of heights 2 and 3: each channel the first's rows, then the
  // second's.
  {
    OpGraph g({{0, 2}, {1, 2}});
    g.Data(0, NEXA_OP_DATA, {1, 2, 2}, {0, 1, 10, 11});
    g.Data(1, NEXA_OP_DATA, {1, 3, 2}, {2, 3, 4, 12, 13, 14});
    const int32_t list[2] = {0, 1};
    const nexa_concat_params p = {1, 2, list};
    g.Op(2, NEXA_OP_CONCAT, &p);
    ASSERT_EQ(0, g.Prepare());
    EXPECT_THAT(LayerExtents(g.Output(2)), ElementsAre(1, 5, 2));
    ASSERT_EQ(0, g.Run());
    EXPECT_THAT(g.Values(2), ElementsAre(0, 1, 2, 3, 4, 10, 11, 12, 13, 14));
  }
  {
    OpGraph g({{0, 2}, {1, 2}});
    g.Data(0, NEXA_OP_DATA, {1, 1}, {});
    g.Data(1, NEXA_OP_DATA, {1, 1}, {});
    // Entry 3 matches neither source: the graph's nodes are 0, 1 and 2, and only 0 and 1 feed the
    // concat.
    const int32_t list[2] = {0, 3};
    const nexa_concat_params p = {0, 2, list};
    g.Op(2, NEXA_OP_CONCAT, &p);
    EXPECT_EQ(1, nexa_cg_concat_prepare(g.graph(), 2));
  }
  {
    OpGraph g({{0, 2}, {1, 2}});
    // A fourth extent of 2 gets through prepare and is refused by the forward pass, so the status
    // has to be checked at Run.
    g.Data(0, NEXA_OP_DATA, {1, 1, 1, 2}, {});
    g.Data(1, NEXA_OP_DATA, {1, 1, 1, 2}, {});
    const int32_t list[2] = {0, 1};
    const nexa_concat_params p = {0, 2, list};
    g.Op(2, NEXA_OP_CONCAT, &p);
    ASSERT_EQ(0, g.Prepare());
    EXPECT_EQ(1, g.Run());
  }
}

TEST(NexaCgTensorTest, SliceAndGatherChannels) {
  // Both elements of a channel hold the channel's number, so the output names the channels that
  // were copied.
  const std::vector<float> six = {0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5};
  {
    OpGraph g({{0, 1}});
    g.Data(0, NEXA_OP_INPUT, {2, 1, 6}, six);
    const nexa_slice_params p = {0, 2, 1, 2, 0};
    g.Op(1, NEXA_OP_CHANNEL_SLICE, &p);
    ASSERT_EQ(0, g.Prepare());
    ASSERT_EQ(0, g.Run());
    EXPECT_THAT(g.Values(1), ElementsAre(1, 1, 3, 3, 5, 5));
  }
  {
    OpGraph g({{0, 1}});
    // Channel c holds 10c and 10c + 1, which shows both the channel order and the order inside a
    // channel.
    g.Data(0, NEXA_OP_INPUT, {1, 2, 3}, {0, 1, 10, 11, 20, 21});
    const int32_t idx[3] = {2, 0, 1};
    const nexa_gather_params p = {0, 3, idx};
    g.Op(1, NEXA_OP_CHANNEL_GATHER, &p);
    ASSERT_EQ(0, g.Prepare());
    ASSERT_EQ(0, g.Run());
    EXPECT_THAT(g.Values(1), ElementsAre(20, 21, 0, 1, 10, 11));
  }
  // Channels past the input are refused at prepare.
  {
    OpGraph g({{0, 1}});
    g.Data(0, NEXA_OP_INPUT, {2, 1, 6}, six);
    // The third field is the first channel taken. Moving it from 1 to 2 shifts the picks from 1,
    // 3, 5 to 2, 4, 6, and a six-channel input ends at 5.
    const nexa_slice_params p = {0, 2, 2, 2, 0};  // 2, 4, 6
    g.Op(1, NEXA_OP_CHANNEL_SLICE, &p);
    EXPECT_EQ(1, nexa_cg_channel_slice_prepare(g.graph(), 1));
  }
  // The first list has an index past channel 2. The second has valid indices but two entries for
  // three channels, so the list length must match too.
  for (const std::vector<int32_t>& idx :
       {std::vector<int32_t>{0, 3, 1}, std::vector<int32_t>{0, 1}}) {
    OpGraph g({{0, 1}});
    g.Data(0, NEXA_OP_INPUT, {1, 1, 3}, {});
    const nexa_gather_params p = {0, int32_t(idx.size()), idx.data()};
    g.Op(1, NEXA_OP_CHANNEL_GATHER, &p);
    EXPECT_EQ(1, nexa_cg_channel_gather_prepare(g.graph(), 1));
  }
}

// ---- batch-norm, linear, affine ----

TEST(NexaCgBnTest, BatchNorm) {
  {
    OpGraph g({{0, 2}, {1, 2}});
    g.Data(0, NEXA_OP_INPUT, {3, 1}, {-2, 0.5f, 7});
    // Four runs of three values: gamma 1, beta 0, mean 0, variance 1. With epsilon 0 the layer
    // becomes the identity, so exact comparison is possible.
    g.Data(1, NEXA_OP_CONST, {12}, {1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1, 1});
    const nexa_bn_params p = {1, 0.0f};
    g.Op(2, NEXA_OP_BATCHNORM1D, &p);
    ASSERT_EQ(0, g.Prepare());
    ASSERT_EQ(0, g.Run());
    EXPECT_THAT(g.Values(2), ElementsAre(-2, 0.5f, 7));
    // Swapping in an output 4 wide, after a good run on 3, shows that the forward pass checks
    // shapes itself and doesn't lean on prepare.
    auto* rec = g.Record<nexa_bn_node>(2);
    const int32_t other[2] = {4, 1};
    nexa_tensor* wrong = nexa_tensor_create(2, other, 6);
    nexa_tensor* kept = rec->output;
    rec->output = wrong;
    EXPECT_EQ(1, nexa_cg_bn1d_forward(rec));
    // The original output must return to the record before the other tensor is freed, or the graph
    // would be left with a dangling pointer. The check above is an EXPECT so that a failure still
    // reaches this line.
    rec->output = kept;
    nexa_tensor_free(&wrong);
  }
  // Parts shorter than the input: refused before any read past them.
  {
    OpGraph g({{0, 2}, {1, 2}});
    g.Data(0, NEXA_OP_INPUT, {3, 1}, {});
    // Eight values make four parts of 2, but an input 3 wide needs 12.
    g.Data(1, NEXA_OP_CONST, {8}, {});
    const nexa_bn_params p = {1, 1e-5f};
    g.Op(2, NEXA_OP_BATCHNORM1D, &p);
    EXPECT_EQ(1, nexa_cg_bn_prepare(g.graph(), 2));
  }
  {
    // Four values would suit one channel; it is the third source that makes prepare refuse the
    // node.
    OpGraph g({{0, 3}, {1, 3}, {2, 3}});
    g.Data(0, NEXA_OP_INPUT, {1, 1, 1}, {});
    g.Data(1, NEXA_OP_CONST, {4}, {});
    g.Data(2, NEXA_OP_CONST, {4}, {});
    const nexa_bn_params p = {1, 1e-5f};
    g.Op(3, NEXA_OP_BATCHNORM, &p);
    EXPECT_EQ(1, nexa_cg_bn_prepare(g.graph(), 3));
  }
  // The weights fit the single channel, so the refusal comes from the fixed-point configuration
  // and carries status 4, not the 1 used for bad shapes.
  nexa_cg_config fixed = {256, 1, 0, nullptr, 1};
  OpGraph g({{0, 2}, {1, 2}}, &fixed);
  g.Data(0, NEXA_OP_INPUT, {1, 1, 1}, {});
  g.Data(1, NEXA_OP_CONST, {4}, {});
  const nexa_bn_params p = {1, 1e-5f};
  g.Op(2, NEXA_OP_BATCHNORM, &p);
  EXPECT_EQ(4, nexa_cg_bn_prepare(g.graph(), 2));
}

TEST(NexaCgBnTest, LinearAddsTheBiasToEveryRow) {
  // Two rows of 3 features into 2: W = [[1, 0, 1], [0, 2, 0]], b = [10, 20].
  OpGraph g({{0, 2}, {1, 2}});
  g.Data(0, NEXA_OP_INPUT, {3, 2}, {1, 2, 3, 4, 5, 6});
  g.Data(1, NEXA_OP_CONST, {8}, {1, 0, 1, 0, 2, 0, 10, 20});
  const nexa_linear_param p = {3, 2, 1};
  g.Op(2, NEXA_OP_LINEAR, &p);
  ASSERT_EQ(0, g.Prepare());
  EXPECT_THAT(LayerExtents(g.Output(2)), ElementsAre(2, 2));
  ASSERT_EQ(0, g.Run());
  // First row: 1 + 3 + 10 = 14 and 2 * 2 + 20 = 24. Second row: 4 + 6 + 10 = 20 and 2 * 5 + 20 =
  // 30.
  EXPECT_THAT(g.Values(2), ElementsAre(14, 24, 20, 30));

  // Weight counts other than in x out (+ out) are refused.
  for (int count : {6, 7, 9}) {
    // The third parameter asks for a bias, so only 3 * 2 + 2 = 8 fits; 6 would be right without
    // one.
    OpGraph bad({{0, 2}, {1, 2}});
    bad.Data(0, NEXA_OP_INPUT, {3, 1}, {});
    bad.Data(1, NEXA_OP_CONST, {count}, {});
    bad.Op(2, NEXA_OP_LINEAR, &p);
    EXPECT_EQ(1, nexa_cg_linear_prepare(bad.graph(), 2)) << count;
  }
}

TEST(NexaCgBnTest, LinearPassesOnARefusedWorkBuffer) {
  // Factors past the small-kernel limit take the blocked product, whose
  // packing buffers come from the heap.
  const int in = 301, out = 600;
  OpGraph g({{0, 2}, {1, 2}});
  g.Data(0, NEXA_OP_INPUT, {in, 1}, {});
  g.Data(1, NEXA_OP_CONST, {in * out}, {});
  const nexa_linear_param p = {in, out, 0};
  g.Op(2, NEXA_OP_LINEAR, &p);
  ASSERT_EQ(0, g.Prepare());
  // Armed after Prepare, so the allocation that fails is the first one made by the forward pass.
  // The check is an EXPECT so that the reset below still runs and later tests are not affected.
  nexa_fail_nth_allocation(1);
  EXPECT_EQ(2, nexa_cg_linear_forward(g.Record<nexa_linear_node>(2)));
  nexa_fail_nth_allocation(0);
}

TEST(NexaCgBnTest, AffineSampling) {
  const std::vector<float> img = {1, 2, 3, 4, 5, 6, 7, 8};  // 4 wide, 2 high
  for (int align : {0, 1}) {
    OpGraph g({{0, 2}, {1, 2}});
    g.Data(0, NEXA_OP_INPUT, {4, 2, 1}, img);
    // The identity matrix puts sample points on the pixel centres under either alignment, so the
    // image comes back up to float rounding.
    g.Data(1, NEXA_OP_DATA, {6}, {1, 0, 0, 0, 1, 0});
    const nexa_affine_params p = {0, 1, 1.0f, 1.0f, 1.0f, align};
    g.Op(2, NEXA_OP_AFFINE_SAMPLE, &p);
    ASSERT_EQ(0, g.Prepare());
    ASSERT_EQ(0, g.Run());
    const auto got = g.Values(2);
    ASSERT_EQ(img.size(), got.size());
    for (size_t i = 0; i < img.size(); ++i)
      EXPECT_NEAR(img[i], got[i], 1e-5) << align << " " << i;
  }
  {
    OpGraph g({{0, 2}, {1, 2}});
    g.Data(0, NEXA_OP_INPUT, {4, 2, 1}, img);
    // Normalised coordinates span -1 to 1 across the image, so a shift of 5 in x moves each sample
    // beyond the right edge, where the border reads as zero.
    g.Data(1, NEXA_OP_DATA, {6}, {1, 0, 5, 0, 1, 0});
    const nexa_affine_params p = {0, 1, 1.0f, 1.0f, 1.0f, 0};
    g.Op(2, NEXA_OP_AFFINE_SAMPLE, &p);
    ASSERT_EQ(0, g.Prepare());
    ASSERT_EQ(0, g.Run());
    EXPECT_EQ(std::vector<float>(8, 0.0f), g.Values(2));
  }
  // With two DATA sources prepare fails with 2, yet the record already points at node 1 as the
  // matrix: the sources are stored before the failure is reported.
  OpGraph g({{0, 2}, {1, 2}});
  g.Data(0, NEXA_OP_DATA, {6}, {});
  g.Data(1, NEXA_OP_DATA, {6}, {});
  const nexa_affine_params p = {0, 1, 1.0f, 1.0f, 1.0f, 0};
  g.Op(2, NEXA_OP_AFFINE_SAMPLE, &p);
  StdoutCapture out;
  EXPECT_EQ(2, nexa_cg_affine_prepare(g.graph(), 2));
  EXPECT_EQ(g.Record<nexa_affine_node>(2)->matrix, g.Output(1));
  EXPECT_THAT(out.Text(), testing::HasSubstr("nexa_cg_affine:215"));
}

}  // namespace

namespace {

// These have no 16-bit form: a fixed-point graph is refused at prepare, so
// no 16-bit tensor is ever read as float.
TEST(NexaCgLayersTest, FixedPointGraphsAreRefused) {
  const nexa_pool_params pool = {2, 2, 2, 2, 0, 0};
  // This kernel is also larger than the 2x2 input used below. Expecting 4 and not 2 means the
  // fixed-point refusal must come before the geometry check.
  const nexa_pool_params overlapping = {3, 3, 2, 2, 0, 0};
  const nexa_resize_params resize = {1, 2, 2, 0, 0};
  const nexa_slice_params slice = {0, 1, 0, 1, 0};
  const int32_t idx[2] = {1, 0};
  const nexa_gather_params gather = {0, 2, idx};
  const nexa_affine_params corners = {0, 1, 1, 1, 1, 1};
  const struct {
    int op;
    const void* params;
    bool two;
  } kCases[] = {
      {NEXA_OP_MAX_POOL, &pool, false},
      {NEXA_OP_AVG_POOL, &overlapping, false},
      {NEXA_OP_RESIZE, &resize, false},
      {NEXA_OP_CHANNEL_SLICE, &slice, false},
      {NEXA_OP_CHANNEL_GATHER, &gather, false},
      {NEXA_OP_AFFINE_SAMPLE, &corners, true},
      {NEXA_OP_MUL, nullptr, true},
  };
  nexa_cg_config fixed = {256, 1, 0, nullptr, 1};
  for (const auto& c : kCases) {
    // The operator stays at node 2 in both layouts. For a single-input operator node 1 feeds node
    // 0 instead, so the operator sees one source and the setup below needs no branches.
    OpGraph g(c.two ? std::vector<std::pair<int, int>>{{0, 2}, {1, 2}}
                    : std::vector<std::pair<int, int>>{{0, 2}, {1, 0}},
              &fixed);
    g.Data(0, NEXA_OP_INPUT, {2, 2, 2}, {});
    g.Data(1, NEXA_OP_CONST, {6}, {});
    // Attaching must succeed, because the refusal belongs to prepare.
    ASSERT_EQ(0, g.Op(2, c.op, c.params)) << c.op;
    EXPECT_EQ(4, g.Prepare()) << c.op;
  }
}

// The hand keypoint network's first fully connected layer.
TEST(NexaCgLayersTest, LinearOnTheKeypointShape) {
  // The weights are 128 rows of 352, followed by the 128 biases.
  std::vector<float> x(352), w(352 * 128 + 128);
  for (size_t i = 0; i < x.size(); ++i)
    x[i] = float(i % 7) - 3;
  // Inputs are small integers and weights multiples of 0.25, all exact in float. As 352 leaves 2
  // when divided by 5, neighbouring rows start at different points of the pattern, so reading the
  // wrong row shows up.
  for (size_t i = 0; i < w.size(); ++i)
    w[i] = float(i % 5) * 0.25f - 0.5f;
  OpGraph g({{0, 2}, {1, 2}});
  g.Data(0, NEXA_OP_INPUT, {352, 1}, x);
  g.Data(1, NEXA_OP_CONST, {int32_t(w.size())}, w);
  const nexa_linear_param p = {352, 128, 1};
  g.Op(2, NEXA_OP_LINEAR, &p);
  ASSERT_EQ(0, g.Prepare());
  ASSERT_EQ(0, g.Run());
  EXPECT_THAT(LayerExtents(g.Output(2)), ElementsAre(128, 1));
  const auto y = g.Values(2);
  for (int o = 0; o < 128; ++o) {
    // The reference is a plain double-precision sum that starts from the bias stored after all the
    // rows.
    double dot = w[352 * 128 + o];
    for (int i = 0; i < 352; ++i)
      dot += double(x[i]) * w[o * 352 + i];
    ASSERT_NEAR(dot, y[o], 1e-3) << o;
  }
}

}  // namespace
