// The Metal backend on the soft device: the context's rules, the layers'
// choices and buffers, the bridge's lifetimes, and every layer's numbers
// against the float CPU backend.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "nexa/cg/cpu/nexa_conv_kernels.h"
#include "nexa/cg/nexa_cg.h"
#include "nexa/cg/nexa_cg_layers.h"
#include "nexa/cg/nexa_metal.h"
#include "nexa/cg/nexa_metal_context.h"
#include "nexa/face/nexa_face_detector.h"
#include "nexa/face/nexa_face_landmark.h"
#include "nexa/hand/nexa_hand_networks.h"
#include "nexa/nexa_simd.h"
#include "nexa/testing/face_recipes.h"
#include "nexa/testing/hand_recipes.h"
#include "nexa/testing/image_fixtures.h"
#include "nexa/testing/model_writer.h"
#include "nexa/testing/op_graph.h"
#include "nexa/testing/stdout_capture.h"
#include "platform/metal_soft/metal_soft.h"
#include "testing/peer_check.h"
#include "testing/py_oracle.h"
#include "testing/temp_dir.h"

namespace {

using nexa_metal::Context;
using nexa_metal::LayerInfo;
using nexa_metal::MetalBandwidth;
using nexa_metal::Size;
using nexa_test::OpGraph;
using nexa_test::StdoutCapture;

// Writes a library file that lists the names of the kernel table, so a context loaded from it can
// resolve each of them. The check is an EXPECT because an ASSERT cannot be used in a function that
// returns a value.
std::string WriteManifest(const test::ScopedTempDir& dir) {
  const std::string path = dir.path() + "/kernels.lib";
  EXPECT_TRUE(
      platform::MtlWriteLibraryManifest(path, nexa_metal::KernelNames()));
  return path;
}

// A context over a fresh library load, with the device's default limits
// and no machine override.
class NexaMetalLayerTest : public ::testing::Test {
 protected:
  // The library is reset first because the process keeps the result of its first load, good or
  // bad. Limits and machine override are set before the context exists, so nothing it builds can
  // carry settings left by an earlier test.
  void SetUp() override {
    nexa_metal::ResetLibraryForTesting();
    platform::MtlCreateSystemDefaultDevice()->SetPipelineLimits(32, 1024);
    platform::MtlSetDeviceMachineOverride("");
    path_ = WriteManifest(dir_);
    context_ = nexa_metal_context_create(path_.c_str());
    ASSERT_NE(nullptr, context_);
    state_ = nexa_metal_state_create(context_);
    ASSERT_NE(nullptr, state_);
  }
  // Releases in the reverse of the order of use: layers, then the tensors they were made for, then
  // the state, then the context. The device's limits and override belong to the whole process, so
  // they are put back for the tests that follow, even after a failed assertion.
  void TearDown() override {
    for (nexa_metal_layer* l : layers_)
      nexa_metal_layer_release(l);
    for (nexa_tensor* t : tensors_)
      nexa_tensor_free(&t);
    nexa_metal_state_destroy(&state_);
    nexa_metal_context_release(context_);
    platform::MtlCreateSystemDefaultDevice()->SetPipelineLimits(32, 1024);
    platform::MtlSetDeviceMachineOverride("");
    nexa_metal::ResetLibraryForTesting();
  }
  Context* ctx() { return nexa_metal::ContextOf(context_).get(); }

  // A tensor with a shape but no values of its own, as used for layer outputs. The fixture owns
  // it, so tests must not free it.
  nexa_tensor* Header(const std::vector<int32_t>& e) {
    nexa_tensor* t =
        nexa_tensor_create_header(static_cast<int32_t>(e.size()), e.data(), 6);
    tensors_.push_back(t);
    return t;
  }
  // A tensor with storage, filled from v when v is given. The copy stops at the shorter of the two
  // lengths, so a list longer than the tensor cannot write past its data.
  nexa_tensor* Tensor(const std::vector<int32_t>& e,
                      const std::vector<float>& v = {}) {
    nexa_tensor* t =
        nexa_tensor_create(static_cast<int32_t>(e.size()), e.data(), 6);
    tensors_.push_back(t);
    if (!v.empty())
      memcpy(t->data, v.data(),
             sizeof(float) * std::min<size_t>(v.size(), t->count));
    return t;
  }
  // `t`'s values packed into a new device buffer of its own.
  void Upload(nexa_tensor* t) {
    // Fills the buffer directly from the host, without the device's own packing kernel, so a fault
    // in that kernel cannot hide in a layer's numbers. The assertion leaves just this function;
    // the calling test goes on.
    ASSERT_EQ(0, nexa_metal_tensor_alloc(t, state_));
    auto* h = static_cast<uint16_t*>(nexa_metal::TensorBuffer(t)->contents());
    const auto* v = static_cast<const float*>(t->data);
    // Shapes of one or two dimensions are stored plainly, in order.
    if (t->dims <= 2) {
      for (int64_t i = 0; i < t->count; ++i)
        h[i] = platform::MtlFloatToHalfScalar(v[i]);
      return;
    }
    // The same packed order as in the kernels: on a 4 x 3 plane, channel 5 at pixel 3 moves from
    // value 63 to half (12 + 3) * 4 + 1 = 61. Lanes past the last channel are not written here.
    const int64_t w = t->extents[0], hh = t->extents[1], c = t->extents[2];
    for (int64_t ch = 0; ch < c; ++ch)
      for (int64_t p = 0; p < w * hh; ++p)
        h[((ch / 4) * w * hh + p) * 4 + ch % 4] =
            platform::MtlFloatToHalfScalar(v[ch * w * hh + p]);
  }
  // Commits, waits and reads `out` back through the bridge.
  // (Outputs bind once per state: each read has a state of its own.)
  std::vector<float> Read(nexa_tensor* out) {
    // The temporary state is destroyed before the values are copied, which works because they now
    // lie in the tensor's own data and not in the state.
    nexa_metal_state* st = nexa_metal_state_create(context_);
    EXPECT_EQ(0, nexa_metal_outputs_bind(1, &out, st));
    EXPECT_EQ(0, nexa_metal_outputs_read(1, &out, st));
    nexa_metal_state_destroy(&st);
    const auto* v = static_cast<const float*>(out->data);
    return std::vector<float>(v, v + out->count);
  }
  // Hands a layer to the fixture for release in TearDown. Null passes through unrecorded, so a
  // test can wrap a creation call first and assert on the result afterwards.
  nexa_metal_layer* Keep(nexa_metal_layer* l) {
    if (l)
      layers_.push_back(l);
    return l;
  }
  LayerInfo Info(const nexa_metal_layer* l) {
    LayerInfo info;
    EXPECT_TRUE(nexa_metal::DescribeLayer(l, &info));
    return info;
  }

  test::ScopedTempDir dir_;
  std::string path_;
  nexa_metal_context* context_ = nullptr;
  nexa_metal_state* state_ = nullptr;
  // Raw pointers that the fixture owns; a layer or tensor released elsewhere must not be entered
  // here, or TearDown would release it twice.
  std::vector<nexa_metal_layer*> layers_;
  std::vector<nexa_tensor*> tensors_;
};

// Uniform values from a generator seeded by the caller, so a test draws the same data on each run
// and can feed both backends alike.
std::vector<float> Random(int64_t n,
                          uint32_t seed,
                          float lo = -1,
                          float hi = 1) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (float& x : v)
    x = d(rng);
  return v;
}

// Equal within half-float accuracy: `rel` of the larger of 1 and the
// reference's largest magnitude.
void ExpectClose(const std::vector<float>& ref,
                 const std::vector<float>& got,
                 float rel,
                 const std::string& what) {
  ASSERT_EQ(ref.size(), got.size()) << what;
  // With a largest reference magnitude of 3.2 and rel 2e-3 the allowed difference is 0.0064. Small
  // references are held to rel itself, since the scale does not go below 1.
  float scale = 1.0f;
  for (float r : ref)
    scale = std::max(scale, fabsf(r));
  int bad = 0;
  for (size_t i = 0; i < ref.size(); ++i) {
    // The comparison is negated so that a NaN on either side counts as a mismatch. The counter
    // stops the output after five messages; by then the test has failed anyway.
    if (!(fabsf(ref[i] - got[i]) <= rel * scale) && bad++ < 5)
      ADD_FAILURE() << what << " [" << i << "] cpu " << ref[i] << " metal "
                    << got[i];
  }
}

std::vector<int32_t> Extents(const nexa_tensor* t) {
  return std::vector<int32_t>(t->extents, t->extents + t->dims);
}

bool SameSize(Size a, Size b) {
  return a.width == b.width && a.height == b.height && a.depth == b.depth;
}

// ---- the context ----

TEST(NexaMetalContextTest, ThreadGroupSizing) {
  // One expected group size for a thread limit and a grid. With z_protected the rule is asked
  // directly with a hand-filled bandwidth, otherwise it goes through a real pipeline built under
  // the limit.
  struct Case {
    uint64_t max_threads;
    bool z_protected;
    Size grid, group;
  };
  // A group may reach past the grid: width 7 gets 8, and depth 12 gets 16 in the protected case.
  // The rows with a limit of 64 show that the limit changes the choice, as do the two rows that
  // share the grid 2, 2, 12 and differ in the flag.
  const Case cases[] = {
      {1024, false, {56, 56, 8}, {4, 4, 4}},
      {1024, false, {1, 1, 256}, {1, 1, 64}},
      {1024, false, {7, 1, 32}, {8, 1, 8}},
      {1024, false, {2, 2, 1}, {1, 1, 1}},
      {64, false, {64, 64, 1}, {32, 1, 1}},
      {64, false, {7, 7, 16}, {8, 4, 1}},
      {64, false, {1, 8, 8}, {1, 8, 4}},
      {64, false, {2, 2, 12}, {2, 2, 4}},
      {64, false, {1, 1, 64}, {1, 1, 32}},
      {64, true, {2, 2, 12}, {2, 1, 16}},
      {64, true, {1, 1, 64}, {1, 1, 32}},
  };
  test::ScopedTempDir dir;
  nexa_metal::ResetLibraryForTesting();
  std::shared_ptr<Context> c =
      Context::initWithMetalLib(WriteManifest(dir).c_str());
  ASSERT_TRUE(c);
  platform::MtlDevice* device = platform::MtlCreateSystemDefaultDevice();
  for (const Case& k : cases) {
    const std::string what = std::to_string(k.max_threads) + " grid " +
                             std::to_string(k.grid.width) + "," +
                             std::to_string(k.grid.height) + "," +
                             std::to_string(k.grid.depth);
    Size got;
    if (k.z_protected) {
      MetalBandwidth b;
      b.threadExecutionWidth = 32;
      b.maxThreadsPerThreadgroup = k.max_threads;
      b.zAxisProtected = true;
      got = Context::threadsPerGroupWithThreads(k.grid, b);
    } else {
      // The limit is set on the device before the pipeline is made, since a pipeline is what
      // carries it to the context.
      device->SetPipelineLimits(32, k.max_threads);
      // A pipeline built under these limits (the cache is per context).
      auto fn = std::make_shared<platform::MtlFunction>();
      fn->name = "conv";
      fn->fn = platform::MtlFindKernel("conv");
      platform::MtlPipelineRef p = device->NewComputePipelineState(fn);
      got = c->computeBestGroup(p, k.grid);
      const nexa_metal::MetalThreads t = c->computeBestGroupAndLocal(p, k.grid);
      EXPECT_TRUE(SameSize(got, t.localSize)) << what;
      // The number of groups is the grid divided by the group, rounded up: width 56 in fours gives
      // 14, and width 7 in eights gives (7 + 8 - 1) / 8 = 1.
      EXPECT_EQ((k.grid.width + got.width - 1) / got.width, t.globalSize.width)
          << what;
      EXPECT_EQ((k.grid.depth + got.depth - 1) / got.depth, t.globalSize.depth)
          << what;
    }
    EXPECT_TRUE(SameSize(k.group, got))
        << what << " -> " << got.width << "," << got.height << "," << got.depth;
  }
  // There is no fixture here to restore the device, so the test puts back the default limits and
  // drops its library itself.
  device->SetPipelineLimits(32, 1024);
  nexa_metal::ResetLibraryForTesting();
}

TEST(NexaMetalContextTest, TheLibraryLoadsOncePerProcess) {
  test::ScopedTempDir dir;
  const std::string good = WriteManifest(dir);
  const std::string other = dir.path() + "/other.lib";
  {
    // A file whose first line is wrong but which does name a real kernel, so it can be refused for
    // its header alone.
    FILE* f = fopen(other.c_str(), "w");
    ASSERT_NE(nullptr, f);
    fputs("not a kernel library\nconv\n", f);
    fclose(f);
  }
  nexa_metal::ResetLibraryForTesting();
  // An empty or null path is refused without using up the one load: the good path right after
  // still succeeds with no reset in between.
  EXPECT_EQ(nullptr, nexa_metal_context_create(""));
  EXPECT_EQ(nullptr, nexa_metal_context_create(nullptr));
  nexa_metal_context* first = nexa_metal_context_create(good.c_str());
  ASSERT_NE(nullptr, first);
  // Any later path gets the library the first load made.
  nexa_metal_context* second = nexa_metal_context_create(other.c_str());
  EXPECT_NE(nullptr, second);
  nexa_metal_context_release(second);
  nexa_metal_context_release(first);

  // One path to a malformed file and one to a missing file. The reset at the top of the loop is
  // needed because the previous round leaves a failed load behind.
  for (const std::string& bad : {other, dir.path() + "/missing.lib"}) {
    nexa_metal::ResetLibraryForTesting();
    EXPECT_EQ(nullptr, nexa_metal_context_create(bad.c_str())) << bad;
    // A failed first load stays failed.
    EXPECT_EQ(nullptr, nexa_metal_context_create(good.c_str())) << bad;
  }
  nexa_metal::ResetLibraryForTesting();
}

TEST_F(NexaMetalLayerTest, CommitWaitAndFlush) {
  Context* c = ctx();
  // Waiting with nothing committed must return at once and leave the list empty, and flushing with
  // no open encoder must do no harm. After that, an encoder opened by encoder_net is closed by a
  // flush with null, which stands for the current one.
  c->wait();
  EXPECT_TRUE(c->waitings().empty());
  c->flushEncoder(nullptr);
  EXPECT_EQ(nullptr, c->currentEncoder());
  c->encoder_net();
  ASSERT_NE(nullptr, c->currentEncoder());
  c->flushEncoder(nullptr);
  EXPECT_EQ(nullptr, c->currentEncoder());
  c->encoder_net();
  EXPECT_NE(nullptr, c->currentEncoder());
  c->flushEncoder(c->currentEncoder());

  // This reference keeps the buffer alive after commit_net has moved on to a new one, so its
  // status can still be read. The status is completed with no wait in between, while the context
  // still lists the buffer until wait is called.
  nexa_metal::CommandBufferRef net = c->commandBuffer_net();
  c->commit_net();
  ASSERT_EQ(1u, c->waitings().size());
  EXPECT_EQ(platform::kMtlStatusCompleted, net->status());
  EXPECT_NE(net, c->commandBuffer_net());
  // Already committed: nothing happens, no new buffer.
  nexa_metal::CommandBufferRef next = c->commandBuffer_net();
  // Commits the buffer behind the context's back, to show that commit_net looks at the buffer's
  // state before it acts.
  next->Commit();
  c->commit_net();
  EXPECT_EQ(1u, c->waitings().size());
  EXPECT_EQ(next, c->commandBuffer_net());
  c->wait();
  EXPECT_TRUE(c->waitings().empty());

  // Access 1 gives option 1 and access 2 gives option 32; the other values tried, below, between
  // and above, give 0.
  EXPECT_EQ(1u, Context::optionForAccess(1));
  EXPECT_EQ(32u, Context::optionForAccess(2));
  for (int access : {0, 3, -1})
    EXPECT_EQ(0u, Context::optionForAccess(access)) << access;
  EXPECT_EQ(32768u, c->maxThreadgroupMemoryLength());
  // Unknown names are not remembered; known ones are cached once.
  EXPECT_EQ(nullptr, c->pipelineWithName("no_such_kernel"));
  EXPECT_EQ(nullptr, c->pipelineWithName(nullptr));
  const size_t cached = c->cached_pipelines();
  // Two lookups must return the same pipeline object, and together they may add at most one entry
  // to the cache.
  EXPECT_EQ(c->pipelineWithName("copy_byte"), c->pipelineWithName("copy_byte"));
  EXPECT_LE(c->cached_pipelines(), cached + 1);
}

// The bandwidth that load returns must be the limits SetUp placed on the device. The encoder is
// ended before timeUsed takes the buffer. The test itself does not commit, so the completed status
// shows that timeUsed commits the buffer and sees it through.
TEST_F(NexaMetalLayerTest, TuningTimesItsBuffer) {
  Context* c = ctx();
  nexa_metal::CommandBufferRef b = c->newCmdBuffer();
  nexa_metal::EncoderRef e = b->NewComputeCommandEncoder();
  const MetalBandwidth band = c->load("copy_byte", e);
  EXPECT_EQ(32u, band.threadExecutionWidth);
  EXPECT_EQ(1024u, band.maxThreadsPerThreadgroup);
  e->EndEncoding();
  c->timeUsed(b);
  EXPECT_EQ(platform::kMtlStatusCompleted, b->status());
}

TEST(NexaMetalGraphTest, AGraphOnTheSoftDeviceRunsMetal) {
  test::ScopedTempDir dir;
  nexa_metal::ResetLibraryForTesting();
  nexa_metal_context* mc =
      nexa_metal_context_create(WriteManifest(dir).c_str());
  ASSERT_NE(nullptr, mc);
  nexa_cg_config config = {};
  config.capacity = 8;
  config.threads = 1;
  config.use_metal = 1;
  config.metal_context = mc;
  // Fixed point is requested on purpose: a graph that goes to Metal must clear the flag, which is
  // checked below.
  config.fixed_point = 1;
  // The capture starts before the graph is created, because the message about the backend is
  // printed during creation.
  StdoutCapture out;
  nexa_cg* g = nexa_cg_create(&config);
  ASSERT_NE(nullptr, g);
  EXPECT_EQ(out.Text(), "NEXA_INFO: nexa go to metal backend!\n");
  EXPECT_EQ(NEXA_BACKEND_METAL, nexa_cg_get_backend(g));
  EXPECT_EQ(0, g->fixed_point);
  EXPECT_NE(nullptr, nexa_cg_get_metal_context(g));
  // The graph goes first, then the context it was configured with.
  nexa_cg_destroy(&g);
  nexa_metal_context_release(mc);
  nexa_metal::ResetLibraryForTesting();
}

// ---- layers: choices, buffers, bridge ----

nexa_conv_param ConvParam(int k, int stride, int pad, int groups, int bias) {
  // A square kernel with equal strides and padding on both axes and no dilation. Channel counts
  // stay zero; the test that runs convolutions through a CPU graph fills them in itself.
  nexa_conv_param p = {};
  p.kernel_w = p.kernel_h = k;
  p.stride_x = p.stride_y = stride;
  p.pad_x = p.pad_y = pad;
  p.dilation_x = p.dilation_y = 1;
  p.groups = groups;
  p.has_bias = bias;
  return p;
}

TEST_F(NexaMetalLayerTest, ConvolutionPicksItsKernel) {
  // ow and oh are the plane of both input and output, since stride 1 with padding k / 2 keeps the
  // size. cls, kernel and grid are what the created layer must report.
  struct Case {
    int k, groups, cin, cout, ow, oh;
    int cls;
    const char* kernel;
    Size grid;
  };
  // The grids follow from how much one thread computes. A 4 x 4 plane in fours of pixels gives
  // width 4, and 9 pixels round up to 3. 32 channels are 8 slices, four per thread in
  // conv3x3_no_if, hence depth 2. That kernel is picked with 128 pixels and 32 channels, but
  // neither with 127 pixels nor with 16 channels.
  const Case cases[] = {
      // A 1 x 1 kernel is pointwise even with depthwise-looking groups.
      {1, 8, 8, 8, 4, 4, 3, "conv1x1_z44", {4, 2, 1}},
      {1, 1, 8, 8, 3, 3, 3, "conv1x1", {3, 2, 1}},
      {1, 1, 8, 12, 1, 1, 3, "conv1x1_1x1", {1, 3, 1}},
      {3, 1, 4, 32, 16, 8, 0, "conv3x3_no_if", {16, 8, 2}},
      {3, 1, 4, 32, 127, 1, 0, "conv3x3", {127, 1, 8}},
      {3, 1, 4, 16, 16, 8, 0, "conv3x3", {16, 8, 4}},
      {3, 8, 8, 8, 5, 5, 2, "conv3x3s1_dw_tiling8x8", {5, 5, 2}},
      {5, 1, 4, 4, 3, 3, 1, "conv", {3, 3, 1}},
  };
  for (const Case& k : cases) {
    const int pad = k.k / 2;
    nexa_tensor* in = Tensor({k.ow, k.oh, k.cin});
    nexa_tensor* out = Header({k.ow, k.oh, k.cout});
    // A depthwise layer has one k x k kernel per channel, 8 * 9 = 72 values; the others have one
    // per pair of channels. The first row has 8 groups but class 3, so it needs the full 8 * 8 =
    // 64.
    const int wc = k.cls == 2 ? k.cout * k.k * k.k : k.cin * k.cout * k.k * k.k;
    nexa_tensor* w = Tensor({wc});
    const nexa_conv_param p = ConvParam(k.k, 1, pad, k.groups, 0);
    nexa_metal_layer* l =
        Keep(nexa_metal_conv_create(out, in, w, &p, 0, state_));
    ASSERT_NE(nullptr, l) << k.kernel;
    const LayerInfo info = Info(l);
    EXPECT_EQ(k.cls, info.conv_class) << k.kernel;
    EXPECT_EQ(k.kernel, info.kernel);
    EXPECT_TRUE(SameSize(k.grid, info.grid))
        << k.kernel << " " << info.grid.width << "," << info.grid.height << ","
        << info.grid.depth;
    // The layer prefers its own group size just for the depthwise class.
    EXPECT_EQ(k.cls == 2, info.local_preferred) << k.kernel;
    EXPECT_NE(nullptr, nexa_metal::TensorBuffer(out));
  }
  // Shapes no kernel computes are refused: grouped (not depthwise), a
  // stride that differs between the axes, too few weights.
  nexa_tensor* in = Tensor({4, 4, 8});
  nexa_tensor* out = Header({4, 4, 8});
  // Exactly the 576 weights of a 3 x 3 kernel from 8 to 8 channels. Asking for a bias as well, as
  // the last check does, therefore leaves the tensor 8 values short.
  nexa_tensor* w = Tensor({8 * 8 * 9});
  // Two groups over 8 channels are neither a full convolution nor a depthwise one.
  nexa_conv_param grouped = ConvParam(3, 1, 1, 2, 0);
  EXPECT_EQ(nullptr, nexa_metal_conv_create(out, in, w, &grouped, 0, state_));
  nexa_conv_param strides = ConvParam(3, 1, 1, 1, 0);
  strides.stride_y = 2;
  EXPECT_EQ(nullptr, nexa_metal_conv_create(out, in, w, &strides, 0, state_));
  nexa_conv_param biased = ConvParam(3, 1, 1, 1, 1);
  EXPECT_EQ(nullptr, nexa_metal_conv_create(out, in, w, &biased, 0, state_));
}

TEST_F(NexaMetalLayerTest, SpareWeightAndBiasLanesAreZero) {
  // 5 out channels, 3 in: the second out slice has one real lane.
  nexa_tensor* in = Tensor({2, 2, 3});
  nexa_tensor* out = Header({2, 2, 5});
  // 135 weights followed by 5 biases, all 1, so a zero in the packed buffers can come from padding
  // alone.
  std::vector<float> w(3 * 5 * 9 + 5, 1.0f);
  nexa_tensor* wt = Tensor({static_cast<int32_t>(w.size())}, w);
  const nexa_conv_param p = ConvParam(3, 1, 1, 1, 1);
  nexa_metal_layer* l =
      Keep(nexa_metal_conv_create(out, in, wt, &p, 0, state_));
  ASSERT_NE(nullptr, l);
  const LayerInfo info = Info(l);
  const auto* h = static_cast<const uint16_t*>(info.weights->contents());
  // Two output slices, one input slice, 9 kernel elements, 16 halves for each and 2 bytes a half:
  // 576 bytes, with the spare lanes counted.
  ASSERT_EQ(2u * 1 * 9 * 16 * 2, info.weights->length());
  for (int o = 0; o < 8; ++o)
    for (int i = 0; i < 4; ++i)
      for (int k = 0; k < 9; ++k) {
        // The same order in which ConvAt reads the weights. 0x3c00 is 1.0 as a half. For i 0 and k
        // 0, output channel 4 is at h[144] and must be 1, while channel 5 does not exist and its
        // place h[148] must be 0.
        const uint16_t v = h[(o / 4) * 9 * 16 + k * 16 + (o % 4) * 4 + i];
        EXPECT_EQ(o < 5 && i < 3 ? 0x3c00 : 0, v) << o << " " << i << " " << k;
      }
  const auto* b = static_cast<const uint16_t*>(info.bias->contents());
  // The bias is padded to whole slices too: 8 halves, of which the last 3 must be zero.
  ASSERT_EQ(16u, info.bias->length());
  for (int o = 0; o < 8; ++o)
    EXPECT_EQ(o < 5 ? 0x3c00 : 0, b[o]) << o;
}

// Runs one convolution under two machine names. With the iPhone name the forward call commits at
// once, leaving one buffer to wait for and no open encoder. With x86_64 the encoder stays open for
// the next layer and nothing is committed yet.
TEST_F(NexaMetalLayerTest, CommitEachShaderFollowsTheMachine) {
  for (const char* machine : {"iPhone12,1", "x86_64"}) {
    // The override must stand before the context is created, so the test makes a context of its
    // own and not the fixture's, which was created with an empty override.
    nexa_metal::ResetLibraryForTesting();
    platform::MtlSetDeviceMachineOverride(machine);
    nexa_metal_context* mc = nexa_metal_context_create(path_.c_str());
    ASSERT_NE(nullptr, mc);
    nexa_metal_state* st = nexa_metal_state_create(mc);
    nexa_tensor* in = Tensor({4, 4, 4});
    nexa_tensor* out = Header({4, 4, 4});
    nexa_tensor* w = Tensor({4 * 4 * 9});
    ASSERT_EQ(0, nexa_metal_tensor_alloc(in, st));
    const nexa_conv_param p = ConvParam(3, 1, 1, 1, 0);
    nexa_metal_layer* l = nexa_metal_conv_create(out, in, w, &p, 0, st);
    ASSERT_NE(nullptr, l);
    Context* c = nexa_metal::ContextOf(mc).get();
    EXPECT_EQ(0, nexa_metal_conv_forward(out, in, w, l));
    const bool each = std::string(machine) == "iPhone12,1";
    EXPECT_EQ(each, c->isCommitEachShader()) << machine;
    EXPECT_EQ(each ? 1u : 0u, c->waitings().size()) << machine;
    EXPECT_EQ(each, c->currentEncoder() == nullptr) << machine;
    // These objects belong to the local context, so they are released here in order and are not
    // handed to the fixture.
    nexa_metal_layer_release(l);
    nexa_metal_state_destroy(&st);
    nexa_metal_context_release(mc);
  }
  platform::MtlSetDeviceMachineOverride("");
}

// The tuning aid times every allowed power-of-two group on scratch buffers
// and keeps the strictly fastest. Run times come from a model keyed on the
// group (in 1/1024 s steps, exact against any start time) so the choice is
// known; the model also records what each timed buffer ran.
TEST_F(NexaMetalLayerTest, TestBestGroupKeepsTheFastestCandidate) {
  struct Case {
    const char* what;
    uint64_t max_threads;
    Size grid;
    Size fastest;  // the group the model makes fastest; {} = all equal
    double slow;   // seconds for every other group
    std::vector<Size> tried;
    Size want_local, want_groups;
  };
  // The candidates for a 4 x 4 x 1 grid in the order they are tried: width varies fastest, then
  // height. A single-thread group is not among them. The order matters, because a tie goes to the
  // earliest.
  const std::vector<Size> four_by_four = {{2, 1, 1}, {4, 1, 1}, {2, 2, 1},
                                          {4, 2, 1}, {2, 4, 1}, {4, 4, 1}};
  // In the limit 8 case, height 3 still admits a group height of 4, but {4, 4, 1} and {4, 2, 2}
  // hold 16 threads and are left out. The winner {2, 2, 2} then needs 4 / 2, 3 / 2 rounded up and
  // 2 / 2 groups, that is {2, 2, 1}.
  const Case cases[] = {
      {"fastest wins",
       1024,
       {4, 4, 1},
       {4, 2, 1},
       8.0 / 1024,
       four_by_four,
       {4, 2, 1},
       {1, 2, 1}},
      {"a tie keeps the first",
       1024,
       {4, 4, 1},
       {},
       8.0 / 1024,
       four_by_four,
       {2, 1, 1},
       {2, 4, 1}},
      // Groups above the pipeline's limit are never run.
      {"limit 8",
       8,
       {4, 3, 2},
       {2, 2, 2},
       8.0 / 1024,
       {{2, 1, 1},
        {4, 1, 1},
        {2, 2, 1},
        {4, 2, 1},
        {2, 4, 1},
        {2, 1, 2},
        {4, 1, 2},
        {2, 2, 2}},
       {2, 2, 2},
       {2, 2, 1}},
      // Nothing measured below the starting best: groups stay unset.
      {"every run too slow",
       1024,
       {2, 1, 1},
       {},
       5000.0,
       {{2, 1, 1}},
       {2, 1, 1},
       {0, 0, 0}},
      {"empty grid", 1024, {4, 4, 0}, {}, 8.0 / 1024, {}, {2, 1, 1}, {0, 0, 0}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    platform::MtlCreateSystemDefaultDevice()->SetPipelineLimits(32,
                                                                k.max_threads);
    // A context of its own, so the pipeline is made under these limits.
    nexa_metal_context* mc = nexa_metal_context_create(path_.c_str());
    ASSERT_NE(nullptr, mc);
    nexa_metal_state* st = nexa_metal_state_create(mc);
    nexa_tensor* in = Tensor({4, 3, 6});
    nexa_tensor* out = Header({4, 3, 8});
    nexa_tensor* w = Tensor({6 * 8 * 9}, Random(6 * 8 * 9, 3));
    ASSERT_EQ(0, nexa_metal_tensor_alloc(in, st));
    const nexa_conv_param p = ConvParam(3, 1, 1, 1, 0);
    nexa_metal_layer* l = nexa_metal_conv_create(out, in, w, &p, 0, st);
    ASSERT_NE(nullptr, l);
    std::vector<Size> tried;
    bool uniform = true;
    // The model receives the dispatches of one timed buffer and returns its run time in seconds.
    // It captures locals by reference, so it has to be removed again before they go out of scope
    // at the end of the round.
    platform::MtlSetRunTimeModelForTesting(
        [&](const std::vector<platform::MtlDispatchInfo>& d) {
          // Ten identical dispatches of the candidate over the grid.
          uniform = uniform && d.size() == 10;
          for (const platform::MtlDispatchInfo& x : d) {
            // Groups times threads must cover the grid on each axis, and along the width one group
            // fewer must not. For a grid height of 3 and a group height of 4, one group is enough.
            uniform = uniform && x.kernel == "conv3x3" &&
                      SameSize(x.threads, d[0].threads) &&
                      x.groups.width * x.threads.width >= k.grid.width &&
                      x.groups.height * x.threads.height >= k.grid.height &&
                      x.groups.depth * x.threads.depth >= k.grid.depth &&
                      (x.groups.width - 1) * x.threads.width < k.grid.width;
          }
          tried.push_back(d.empty() ? Size{} : d[0].threads);
          // The favoured group takes 2/1024 s and the rest take the case's slow time. An empty
          // favourite matches no candidate, so all of them tie.
          return !d.empty() && SameSize(d[0].threads, k.fastest) ? 2.0 / 1024
                                                                 : k.slow;
        });
    // Catches the line that the tuning aid prints about its choice, which is compared below with
    // the expected local size.
    StdoutCapture printed;
    const nexa_metal::MetalThreads best = nexa_metal::testBestGroup(l, k.grid);
    // Real timing is restored before anything can fail, since the model is shared by the whole
    // process.
    platform::MtlSetRunTimeModelForTesting(nullptr);
    char line[64];
    snprintf(line, sizeof line, "new: %d %d %d\n",
             static_cast<int>(k.want_local.width),
             static_cast<int>(k.want_local.height),
             static_cast<int>(k.want_local.depth));
    EXPECT_EQ(line, printed.Text());
    EXPECT_TRUE(uniform);
    ASSERT_EQ(k.tried.size(), tried.size());
    for (size_t i = 0; i < tried.size(); ++i)
      EXPECT_TRUE(SameSize(k.tried[i], tried[i])) << "candidate " << i;
    EXPECT_TRUE(SameSize(k.want_local, best.localSize));
    EXPECT_TRUE(SameSize(k.want_groups, best.globalSize));
    // The layer's own output was never written: scratch buffers stood in.
    const auto* o =
        static_cast<const uint16_t*>(nexa_metal::TensorBuffer(out)->contents());
    EXPECT_TRUE(std::all_of(o, o + nexa_metal::PackedBytes(out) / 2,
                            [](uint16_t h) { return h == 0; }));
    nexa_metal_layer_release(l);
    nexa_metal_state_destroy(&st);
    nexa_metal_context_release(mc);
  }
  // Layers other than convolutions measure nothing.
  nexa_tensor* in = Tensor({4, 4, 4});
  nexa_tensor* out = Header({4, 4, 4});
  nexa_metal_layer* unary =
      Keep(nexa_metal_unary_create(out, in, NEXA_OP_SIGMOID, state_));
  ASSERT_NE(nullptr, unary);
  StdoutCapture printed;
  const nexa_metal::MetalThreads none =
      nexa_metal::testBestGroup(unary, {4, 4, 1});
  // With nothing timed, the starting group 2 1 1 is what gets printed, and the number of groups
  // stays zero.
  EXPECT_EQ("new: 2 1 1\n", printed.Text());
  EXPECT_TRUE(SameSize({0, 0, 0}, none.globalSize));
}

TEST_F(NexaMetalLayerTest, PoolingConcatAndRefusals) {
  nexa_tensor* in = Tensor({5, 5, 12});
  nexa_tensor* out = Header({1, 1, 12});
  // A window as large as the 5 x 5 plane makes the layer choose the global kernel.
  const nexa_pool_params global = {5, 5, 5, 5, 0, 0};
  nexa_metal_layer* l =
      Keep(nexa_metal_pool_create(out, in, NEXA_OP_AVG_POOL, &global, state_));
  ASSERT_NE(nullptr, l);
  LayerInfo info = Info(l);
  EXPECT_EQ("pooling_global_average", info.kernel);
  // 12 channels are 3 slices, and the global kernel wants one group per slice. The group has 32
  // threads, of which PoolGlobal lets the first do the work.
  EXPECT_TRUE(SameSize({1, 1, 3}, info.threads.globalSize));
  EXPECT_TRUE(SameSize({32, 1, 1}, info.threads.localSize));

  // Concatenation: 3 or 4 rows of height 1 only.
  nexa_tensor* rows[4] = {Header({8, 1}), Header({4, 1}), Header({12, 1}),
                          Header({4, 1})};
  nexa_tensor* cat3 = Header({24, 1});
  l = Keep(nexa_metal_concat_create(cat3, rows, NEXA_OP_CONCAT, 3, 0, state_));
  ASSERT_NE(nullptr, l);
  info = Info(l);
  EXPECT_EQ("concat_dim1_num3", info.kernel);
  const auto* sums = static_cast<const int32_t*>(info.params->contents());
  // Running totals in groups of four values, as ConcatRows compares them: 8 values are 2 groups, 4
  // more make 3, and 12 more make 6.
  EXPECT_THAT(std::vector<int32_t>(sums, sums + 3),
              ::testing::ElementsAre(2, 3, 6));
  nexa_tensor* cat2 = Header({12, 1});
  EXPECT_EQ(nullptr,
            nexa_metal_concat_create(cat2, rows, NEXA_OP_CONCAT, 2, 0, state_));
  // Three sources, so the count is right, but they are planes and not rows, which must be refused.
  nexa_tensor* planes[3] = {Header({2, 2, 4}), Header({2, 2, 4}),
                            Header({2, 2, 4})};
  EXPECT_EQ(nullptr, nexa_metal_concat_create(Header({2, 2, 12}), planes,
                                              NEXA_OP_CONCAT, 3, 0, state_));
  // No kernel for these: refused at creation.
  nexa_tensor* a = Header({4, 4, 8});
  // Two operands of the same full shape. The multiply kernel needs one of them to hold a value per
  // channel, so this pair is refused.
  nexa_tensor* b = Header({4, 4, 8});
  EXPECT_EQ(nullptr, nexa_metal_binary_create(Header({4, 4, 8}), a, b,
                                              NEXA_OP_MUL, state_));
  EXPECT_EQ(nullptr, nexa_metal_unary_create(Header({4, 4, 8}), a,
                                             NEXA_OP_SOFTMAX, state_));
  EXPECT_EQ(nullptr, nexa_metal_unary_create(Header({4, 4, 8}), a, NEXA_OP_RELU,
                                             state_));
  EXPECT_EQ(nullptr, nexa_metal_unary_create(Header({4, 4, 8}), a, 0, state_));
}

TEST_F(NexaMetalLayerTest, CopyReshapeAndConverters) {
  // The copy layer moves bytes 336..415 of its source to 0..79.
  nexa_tensor* points = Tensor({212, 1});
  nexa_tensor* slice = Tensor({40, 1});
  ASSERT_EQ(0, nexa_metal_tensor_alloc(points, state_));
  ASSERT_EQ(0, nexa_metal_tensor_alloc(slice, state_));
  auto* src =
      static_cast<uint8_t*>(nexa_metal::TensorBuffer(points)->contents());
  // The step of 7 is odd, so the byte pattern repeats only after 256 positions, and a copy from a
  // slightly wrong offset cannot match.
  for (int i = 0; i < 424; ++i)
    src[i] = static_cast<uint8_t>(i * 7 + 1);
  nexa_metal_layer* copy = Keep(nexa_metal_copy_create(state_, 168, 40));
  ASSERT_NE(nullptr, copy);
  EXPECT_EQ(0, nexa_metal_copy_forward(slice, points, copy));
  // The forward call merely encodes the copy. The encoder has to be ended, the buffer committed
  // and waited for before the host may look at the destination.
  ctx()->flushEncoder(nullptr);
  ctx()->commit_net();
  ctx()->wait();
  const auto* dst =
      static_cast<const uint8_t*>(nexa_metal::TensorBuffer(slice)->contents());
  for (int i = 0; i < 80; ++i)
    ASSERT_EQ(src[336 + i], dst[i]) << i;

  // A 1 x 1 x C reshape shares (retains) its input's buffer.
  nexa_tensor* vec = Tensor({1, 1, 24});
  nexa_tensor* flat = Header({24, 1});
  ASSERT_EQ(0, nexa_metal_tensor_alloc(vec, state_));
  nexa_metal_reshape* r = nexa_metal_reshape_create(flat, vec, 32, state_);
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(0, nexa_metal_reshape_forward(flat, vec, r));
  // The same buffer object, not an equal copy: a reshape of this kind moves no data.
  EXPECT_EQ(nexa_metal::TensorBuffer(vec), nexa_metal::TensorBuffer(flat));
  EXPECT_EQ(3, nexa_metal::TensorBuffer(vec).use_count());  // + this one
  EXPECT_EQ(0, nexa_metal_reshape_free(r));
  // Releasing the reshaped tensor gives up its share alone; the input must still hold the buffer,
  // which the count below confirms.
  nexa_metal_tensor_release(flat);
  EXPECT_EQ(2, nexa_metal::TensorBuffer(vec).use_count());

  // A packed 3 x 2 x 5 tensor reshaped to 30 values: unpacked in order.
  std::vector<float> v = Random(30, 3);
  // 5 channels need 2 slices, so this buffer has 8 lanes for each of its 6 pixels, 48 halves in
  // all. The 30 values are neither contiguous nor in order, so sharing the buffer would not do and
  // the layer has to convert.
  nexa_tensor* planes = Tensor({3, 2, 5}, v);
  Upload(planes);
  nexa_tensor* line = Header({30, 1});
  r = nexa_metal_reshape_create(line, planes, 32, state_);
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(0, nexa_metal_reshape_forward(line, planes, r));
  ExpectClose(v, Read(line), 1e-3f, "reshape");
  EXPECT_EQ(0, nexa_metal_reshape_free(r));
}

TEST_F(NexaMetalLayerTest, BridgeLifetimesAndCounts) {
  // Never-bound outputs: destroy releases only the input side.
  nexa_tensor* in = Tensor({4, 3, 6}, Random(72, 1));
  ASSERT_EQ(0, nexa_metal_input_bind(in, state_));
  EXPECT_EQ(0, nexa_metal_input_write(in, state_));
  // Nothing bound: reading one output is refused, reading none only waits.
  EXPECT_EQ(1, nexa_metal_outputs_read(1, &in, state_));
  EXPECT_EQ(0, nexa_metal_outputs_read(0, &in, state_));
  EXPECT_NE(nullptr, ctx()->currentEncoder());  // the packing, uncommitted

  // The input packs on the device and comes back unpacked, whatever the
  // plane's shape; width 1 and height above 1 included.
  for (const std::vector<int32_t>& e : std::vector<std::vector<int32_t>>{
           {4, 3, 6}, {1, 5, 6}, {1, 1, 6}, {7, 1}}) {
    // Outputs bind once per state, so each shape gets a new one.
    nexa_metal_state* st = nexa_metal_state_create(context_);
    int64_t n = 1;
    for (int32_t x : e)
      n *= x;
    const std::vector<float> v = Random(n, static_cast<uint32_t>(n));
    nexa_tensor* t = Tensor(e, v);
    ASSERT_EQ(0, nexa_metal_input_bind(t, st));
    ASSERT_EQ(0, nexa_metal_input_write(t, st));
    // Starts with no data: the values found in it later can only have come from the read.
    nexa_tensor* out = Header(e);
    // The output shares the input's buffer, as a layer's output would.
    ASSERT_EQ(0, nexa_metal_tensor_alloc(out, st));
    *static_cast<nexa_metal::BufferRef*>(out->metal_buffer) =
        nexa_metal::TensorBuffer(t);
    ASSERT_EQ(0, nexa_metal_outputs_bind(1, &out, st));
    // One output is bound, so a read that asks for two must be refused, even though both entries
    // are the bound tensor.
    nexa_tensor* two[2] = {out, out};
    EXPECT_EQ(1, nexa_metal_outputs_read(2, two, st));
    ASSERT_EQ(0, nexa_metal_outputs_read(1, &out, st));
    const auto* got = static_cast<const float*>(out->data);
    ExpectClose(
        v, std::vector<float>(got, got + n), 1e-3f,
        "round trip " + std::to_string(e[0]) + "x" + std::to_string(e[1]));
    // The read must have waited for what it committed, leaving nothing pending in the context.
    // Destroying the state then also clears the caller's pointer.
    EXPECT_TRUE(nexa_metal::ContextOf(context_)->waitings().empty());
    EXPECT_EQ(0, nexa_metal_state_destroy(&st));
    EXPECT_EQ(nullptr, st);
  }
}

// ---- numbers: each layer against the float CPU backend ----

struct ConvCase {
  // One convolution for both backends. act is 0 for the operators without an activation of their
  // own.
  const char* name;
  int op;
  int k, stride, pad, dilation, cin, cout, w, h, bias, act;
};

TEST_F(NexaMetalLayerTest, ConvolutionsMatchTheCpu) {
  // Channel counts such as 5, 7 and 3 leave spare lanes in the last slice. The odd 1x1 plane has 9
  // pixels, so the last thread of four has a single one to compute. 16 x 8 with 32 output channels
  // meets the conditions of conv3x3_no_if.
  const ConvCase cases[] = {
      {"3x3", NEXA_OP_CONV, 3, 1, 1, 1, 5, 7, 9, 6, 1, 0},
      {"3x3 no_if", NEXA_OP_CONV, 3, 1, 1, 1, 3, 32, 16, 8, 1, 0},
      {"3x3 stride 2", NEXA_OP_CONV, 3, 2, 1, 1, 4, 8, 9, 7, 0, 0},
      {"5x5 general", NEXA_OP_CONV, 5, 1, 2, 1, 3, 6, 7, 5, 1, 0},
      {"3x3 dilated", NEXA_OP_CONV, 3, 1, 2, 2, 4, 4, 6, 6, 0, 0},
      {"1x1 z44", NEXA_OP_CONV1X1, 1, 1, 0, 1, 6, 10, 4, 3, 1, 0},
      {"1x1 odd plane", NEXA_OP_CONV1X1, 1, 1, 0, 1, 8, 5, 3, 3, 1, 0},
      {"1x1 single pixel", NEXA_OP_CONV1X1, 1, 1, 0, 1, 12, 9, 1, 1, 1, 0},
      {"depthwise s1", NEXA_OP_DWCONV, 3, 1, 1, 1, 8, 8, 11, 9, 1, 0},
      {"depthwise s2", NEXA_OP_DWCONV, 3, 2, 1, 1, 8, 8, 10, 9, 1, 0},
      {"relu", NEXA_OP_CONV_ACT, 3, 1, 1, 1, 4, 8, 5, 5, 1, NEXA_ACT_RELU},
      {"hswish", NEXA_OP_CONV_ACT, 1, 1, 0, 1, 8, 8, 4, 4, 1, NEXA_ACT_HSWISH},
      {"relu6", NEXA_OP_CONV_ACT, 3, 2, 1, 1, 4, 4, 6, 6, 1, NEXA_ACT_RELU6},
  };
  for (const ConvCase& k : cases) {
    const bool dw = k.op == NEXA_OP_DWCONV;
    // A depthwise convolution is described by as many groups as it has input channels.
    nexa_conv_param p = ConvParam(k.k, k.stride, k.pad, dw ? k.cin : 1, k.bias);
    p.in_channels = k.cin;
    p.out_channels = k.cout;
    p.dilation_x = p.dilation_y = k.dilation;
    // Biases follow the weights in one tensor. The first case has 5 * 7 * 9 = 315 weights and 7
    // biases, 322 values. A depthwise case counts one kernel per output channel.
    const int64_t wc = (dw ? k.cout : int64_t{k.cin} * k.cout) * k.k * k.k +
                       (k.bias ? k.cout : 0);
    const std::vector<float> x = Random(int64_t{k.w} * k.h * k.cin, 11);
    const std::vector<float> w = Random(wc, 12, -0.5f, 0.5f);
    // Node 0 holds the input, node 1 the weights, and both feed the convolution at node 2.
    OpGraph g({{0, 2}, {1, 2}});
    g.Data(0, NEXA_OP_INPUT, {k.w, k.h, k.cin}, x);
    g.Data(1, NEXA_OP_CONST, {static_cast<int32_t>(wc)}, w);
    const nexa_conv_act_params act = {p, k.act};
    // The operator with an activation takes a larger parameter struct that wraps the plain one;
    // the others take the plain one. Both arms go through const void*, so the right pairing
    // depends on this test of op.
    ASSERT_EQ(
        0, g.Op(2, k.op,
                k.op == NEXA_OP_CONV_ACT ? static_cast<const void*>(&act) : &p))
        << k.name;
    ASSERT_EQ(0, g.Prepare()) << k.name;
    ASSERT_EQ(0, g.Run()) << k.name;

    nexa_tensor* in = Tensor({k.w, k.h, k.cin}, x);
    Upload(in);
    nexa_tensor* wt = Tensor({static_cast<int32_t>(wc)}, w);
    // The output shape comes from the CPU graph, so the Metal layer is checked against the shape
    // that the graph worked out.
    nexa_tensor* out = Header(Extents(g.Output(2)));
    nexa_metal_layer* l =
        Keep(nexa_metal_conv_create(out, in, wt, &p, k.act, state_));
    ASSERT_NE(nullptr, l) << k.name;
    // This encodes the work; the read in the next step commits it and waits.
    EXPECT_EQ(0, nexa_metal_conv_forward(out, in, wt, l));
    ExpectClose(g.Values(2), Read(out), 2e-3f, k.name);
  }
}

// One CPU node over data nodes, and the same layer on the soft device.
struct Operand {
  // A data node of the CPU graph and, with the same values, a tensor of the Metal layer. op
  // separates constants from run-time data; for the first operand it is ignored, as that one
  // becomes the graph's input.
  std::vector<int32_t> extents;
  std::vector<float> values;
  int op = NEXA_OP_DATA;
};

TEST_F(NexaMetalLayerTest, OtherLayersMatchTheCpu) {
  using Make = std::function<nexa_metal_layer*(nexa_tensor * out,
                                               std::vector<nexa_tensor*> & in)>;
  using Run = std::function<int(
      nexa_tensor * out, std::vector<nexa_tensor*> & in, nexa_metal_layer * l)>;
  // make creates the layer from the output header and the operands, run encodes it with the same
  // ones. They are kept apart because the calls of the layer kinds differ in name and in
  // arguments.
  struct Case {
    std::string name;
    std::vector<Operand> operands;
    int op;
    const void* params;
    Make make;
    Run run;
  };
  // The parameter blocks are static, since the cases and the lambdas below keep plain pointers to
  // them. kWindow clips at the edge of a plane, while kGlobal is exactly as large as its 5 x 3
  // plane and so selects the global kernels.
  static const nexa_pool_params kWindow = {3, 2, 2, 2, 0, 0};
  static const nexa_pool_params kGlobal = {5, 3, 5, 3, 0, 0};
  static const nexa_linear_param kLinearBias = {6, 5, 1};
  static const nexa_linear_param kLinearPlain = {6, 5, 0};
  static const nexa_bn_params kBn = {1, 1e-5f};
  static const nexa_affine_params kAffine = {0, 1, 1.0f, 1.0f, 1.0f, 0};
  static const int32_t kRows[3] = {0, 1, 2};
  static const nexa_concat_params kConcat = {0, 3, kRows};
  auto pool = [this](int op, const nexa_pool_params* p) -> Make {
    return [this, op, p](nexa_tensor* out, std::vector<nexa_tensor*>& in) {
      return nexa_metal_pool_create(out, in[0], op, p, state_);
    };
  };
  const Run pool_run = [](nexa_tensor* out, std::vector<nexa_tensor*>& in,
                          nexa_metal_layer* l) {
    return nexa_metal_pool_forward(out, in[0], l);
  };
  auto unary = [this](int op) -> Make {
    return [this, op](nexa_tensor* out, std::vector<nexa_tensor*>& in) {
      return nexa_metal_unary_create(out, in[0], op, state_);
    };
  };
  const Run unary_run = [](nexa_tensor* out, std::vector<nexa_tensor*>& in,
                           nexa_metal_layer* l) {
    return nexa_metal_unary_forward(out, in[0], l);
  };
  auto binary = [this](int op) -> Make {
    return [this, op](nexa_tensor* out, std::vector<nexa_tensor*>& in) {
      return nexa_metal_binary_create(out, in[0], in[1], op, state_);
    };
  };
  const Run binary_run = [](nexa_tensor* out, std::vector<nexa_tensor*>& in,
                            nexa_metal_layer* l) {
    return nexa_metal_binary_forward(out, in[0], in[1], l);
  };
  // A multiply passes its per-channel operand first.
  const Run mul_run = [](nexa_tensor* out, std::vector<nexa_tensor*>& in,
                         nexa_metal_layer* l) {
    // The kernel expects the short operand in slot 0. For an equal count nothing is swapped. This
    // lets the case with the vector second go through the same layer as the one with the vector
    // first.
    const bool swap = in[0]->count > in[1]->count;
    return nexa_metal_binary_forward(out, swap ? in[1] : in[0],
                                     swap ? in[0] : in[1], l);
  };
  const Make linear = [this](nexa_tensor* out, std::vector<nexa_tensor*>& in) {
    return nexa_metal_matmul_create(out, in[0], in[1], NEXA_OP_LINEAR, state_);
  };
  const Run linear_run = [](nexa_tensor* out, std::vector<nexa_tensor*>& in,
                            nexa_metal_layer* l) {
    return nexa_metal_matmul_forward(out, in[0], in[1], l);
  };
  // 6 inputs by 5 outputs make 30 weights; the version with a bias has 5 more values at its end,
  // in the layout that the parameters with has_bias 1 describe.
  const std::vector<float> weights = Random(30, 21);
  std::vector<float> with_bias = weights;
  for (float b : Random(5, 22))
    with_bias.push_back(b);
  // Four arrays of 10 values: scale, shift, mean and variance. The range 0.5 to 1.5 keeps the
  // variance positive, as the square root in the kernel needs.
  std::vector<float> bn = Random(40, 23, 0.5f, 1.5f);
  // Two rows of three: the sampling position is 0.9 x + 0.1 y + 0.05 across and -0.2 x + 1.1 y -
  // 0.1 down, in coordinates where the image spans -1 to 1.
  const std::vector<float> theta = {0.9f, 0.1f, 0.05f, -0.2f, 1.1f, -0.1f};
  // Hard-swish and sigmoid get wider input ranges than the rest, so that their flat ends are
  // reached along with the curved middle. Most planes have 5, 6 or 10 channels, which leaves spare
  // lanes in the last slice.
  const std::vector<Case> cases = {
      {"avg pool",
       {{{7, 5, 6}, Random(210, 1)}},
       NEXA_OP_AVG_POOL,
       &kWindow,
       pool(NEXA_OP_AVG_POOL, &kWindow),
       pool_run},
      {"max pool",
       {{{7, 5, 6}, Random(210, 2)}},
       NEXA_OP_MAX_POOL,
       &kWindow,
       pool(NEXA_OP_MAX_POOL, &kWindow),
       pool_run},
      {"global avg pool",
       {{{5, 3, 10}, Random(150, 3)}},
       NEXA_OP_AVG_POOL,
       &kGlobal,
       pool(NEXA_OP_AVG_POOL, &kGlobal),
       pool_run},
      {"global max pool",
       {{{5, 3, 10}, Random(150, 4)}},
       NEXA_OP_MAX_POOL,
       &kGlobal,
       pool(NEXA_OP_MAX_POOL, &kGlobal),
       pool_run},
      {"sigmoid",
       {{{3, 3, 5}, Random(45, 5, -6, 6)}},
       NEXA_OP_SIGMOID,
       nullptr,
       unary(NEXA_OP_SIGMOID),
       unary_run},
      {"hard-swish",
       {{{3, 3, 5}, Random(45, 6, -5, 5)}},
       NEXA_OP_HARDSWISH,
       nullptr,
       unary(NEXA_OP_HARDSWISH),
       unary_run},
      {"add",
       {{{4, 3, 6}, Random(72, 7)}, {{4, 3, 6}, Random(72, 8)}},
       NEXA_OP_ADD,
       nullptr,
       binary(NEXA_OP_ADD),
       binary_run},
      {"add per channel",
       {{{4, 3, 6}, Random(72, 9)}, {{1, 1, 6}, Random(6, 10)}},
       NEXA_OP_ADD,
       nullptr,
       binary(NEXA_OP_ADD),
       binary_run},
      {"add constant",
       {{{4, 3, 6}, Random(72, 11)}, {{6}, Random(6, 12), NEXA_OP_CONST}},
       NEXA_OP_ADD_CONST,
       nullptr,
       binary(NEXA_OP_ADD_CONST),
       binary_run},
      {"multiply per channel",
       {{{1, 1, 6}, Random(6, 13)}, {{4, 3, 6}, Random(72, 14)}},
       NEXA_OP_MUL,
       nullptr,
       binary(NEXA_OP_MUL),
       mul_run},
      {"multiply, vector second",
       {{{4, 3, 6}, Random(72, 24)}, {{1, 1, 6}, Random(6, 25)}},
       NEXA_OP_MUL,
       nullptr,
       binary(NEXA_OP_MUL),
       mul_run},
      {"linear with bias",
       {{{6, 2}, Random(12, 15)}, {{35}, with_bias, NEXA_OP_CONST}},
       NEXA_OP_LINEAR,
       &kLinearBias,
       linear,
       linear_run},
      // Weights alone: nothing past them is read.
      {"linear without bias",
       {{{6, 2}, Random(12, 16)}, {{30}, weights, NEXA_OP_CONST}},
       NEXA_OP_LINEAR,
       &kLinearPlain,
       linear,
       linear_run},
      {"batch norm 1-D",
       {{{10, 1}, Random(10, 17)}, {{40}, bn, NEXA_OP_CONST}},
       NEXA_OP_BATCHNORM1D,
       &kBn,
       [this](nexa_tensor* out, std::vector<nexa_tensor*>& in) {
         return nexa_metal_bn1d_create(out, in[0], in[1], NEXA_OP_BATCHNORM1D,
                                       state_);
       },
       [](nexa_tensor* out, std::vector<nexa_tensor*>& in,
          nexa_metal_layer* l) {
         return nexa_metal_bn1d_forward(out, in[0], in[1], l);
       }},
      {"affine",
       {{{6, 5, 3}, Random(90, 18)}, {{6}, theta}},
       NEXA_OP_AFFINE_SAMPLE,
       &kAffine,
       [this](nexa_tensor* out, std::vector<nexa_tensor*>& in) {
         return nexa_metal_affine_create(out, in[0], in[1],
                                         NEXA_OP_AFFINE_SAMPLE, state_);
       },
       [](nexa_tensor* out, std::vector<nexa_tensor*>& in,
          nexa_metal_layer* l) {
         return nexa_metal_affine_forward(out, in[0], in[1], l);
       }},
      {"concat rows",
       {{{8, 1}, Random(8, 19)},
        {{4, 1}, Random(4, 20)},
        {{12, 1}, Random(12, 21)}},
       NEXA_OP_CONCAT,
       &kConcat,
       [this](nexa_tensor* out, std::vector<nexa_tensor*>& in) {
         return nexa_metal_concat_create(out, in.data(), NEXA_OP_CONCAT, 3, 0,
                                         state_);
       },
       [](nexa_tensor* out, std::vector<nexa_tensor*>& in,
          nexa_metal_layer* l) {
         return nexa_metal_concat_forward(out, in.data(), l);
       }},
  };
  for (const Case& k : cases) {
    const int n = static_cast<int>(k.operands.size());
    // The operands are nodes 0 to n - 1 and the operator is node n, with one edge from each
    // operand in the order the operator takes them.
    std::vector<std::pair<int, int>> edges;
    for (int i = 0; i < n; ++i)
      edges.push_back({i, n});
    OpGraph g(edges);
    std::vector<nexa_tensor*> in;
    for (int i = 0; i < n; ++i) {
      const Operand& o = k.operands[i];
      g.Data(i, i == 0 ? NEXA_OP_INPUT : o.op, o.extents, o.values);
      // The same values go to the graph and to the device, and the upload must precede make, since
      // a layer created later is run on buffers that already hold data.
      in.push_back(Tensor(o.extents, o.values));
      Upload(in.back());
    }
    ASSERT_EQ(0, g.Op(n, k.op, k.params)) << k.name;
    ASSERT_EQ(0, g.Prepare()) << k.name;
    ASSERT_EQ(0, g.Run()) << k.name;
    nexa_tensor* out = Header(Extents(g.Output(n)));
    // Created only after the CPU graph has been prepared, because the output header needs the
    // shape that preparation produces.
    nexa_metal_layer* l = Keep(k.make(out, in));
    ASSERT_NE(nullptr, l) << k.name;
    EXPECT_EQ(0, k.run(out, in, l)) << k.name;
    ExpectClose(g.Values(n), Read(out), 2e-3f, k.name);
  }
}

// ---- float <-> half ----

bool IsNan16(uint16_t h) {
  // A half is a NaN when its five exponent bits are all set and its fraction is not zero. 0x7c00
  // is infinity and gives false; 0x7e00 gives true.
  return (h & 0x7c00) == 0x7c00 && (h & 0x3ff) != 0;
}

// Float bit patterns: a dense stride through all of them, every half's
// rounding tie (normal and subnormal), both sides of the overflow and
// underflow edges, infinities and NaNs.
std::vector<int32_t> SamplePatterns() {
  std::vector<int32_t> bits;
  // The counter has 64 bits because a 32-bit one would wrap around and never reach the end. The
  // odd step varies the low bits too, and yields about a million patterns.
  for (uint64_t b = 0; b < (uint64_t{1} << 32); b += 4099)
    bits.push_back(static_cast<int32_t>(static_cast<uint32_t>(b)));
  for (uint32_t h = 0; h < 0x7c00; ++h) {
    const float f = platform::MtlHalfToFloatScalar(static_cast<uint16_t>(h));
    const float next =
        platform::MtlHalfToFloatScalar(static_cast<uint16_t>(h + 1));
    const float mid = (f + next) / 2;  // exact: one more bit than a half
    for (float v : {mid, -mid}) {
      uint32_t u;
      memcpy(&u, &v, 4);
      // The tie and the floats directly beside it, which must round to different sides. The
      // smallest tie is 2^-25, so u - 1 cannot wrap around.
      for (uint32_t d : {u - 1, u, u + 1})
        bits.push_back(static_cast<int32_t>(d));
    }
  }
  // Edges named by their bits. 0x477fe000 is 65504, the largest finite half; 0x477ff000 is 65520,
  // where rounding first gives infinity. 0x33000000 is 2^-25, the tie between zero and the
  // smallest half, and 0x38800000 is 2^-14, the smallest normal half.
  for (uint32_t u : {0x7f800000u, 0xff800000u, 0x7fc00000u, 0xffc00001u,
                     0x7f800001u, 0x7fa00000u, 0x477fe000u, 0x477ff000u,
                     0x477fefffu, 0x33000000u, 0x33000001u, 0x32ffffffu,
                     0x00000001u, 0x80000000u, 0x38800000u, 0x387fffffu})
    bits.push_back(static_cast<int32_t>(u));
  return bits;
}

TEST(NexaHalfTest, FloatToHalfMatchesNumpyAndBothPathsAgree) {
  const std::vector<int32_t> bits = SamplePatterns();
  const size_t n = bits.size();
  std::vector<uint16_t> scalar(n), f16c(n);
  // The last argument permits the F16C path; false forces the loop. Both results are kept so they
  // can be compared bit by bit.
  platform::MtlFloatToHalf(reinterpret_cast<const float*>(bits.data()),
                           scalar.data(), n, false);
  platform::MtlFloatToHalf(reinterpret_cast<const float*>(bits.data()),
                           f16c.data(), n, true);
  if (!platform::MtlCpuHasF16c())
    GTEST_LOG_(INFO) << "no F16C on this CPU: both paths are the loop";
  for (size_t i = 0; i < n; ++i)
    ASSERT_EQ(scalar[i], f16c[i]) << std::hex << bits[i];
  // Every half back to float and again: the same half, on both paths.
  std::vector<uint16_t> all(65536);
  for (uint32_t h = 0; h < 65536; ++h)
    all[h] = static_cast<uint16_t>(h);
  std::vector<float> back_scalar(65536), back_f16c(65536);
  platform::MtlHalfToFloat(all.data(), back_scalar.data(), 65536, false);
  platform::MtlHalfToFloat(all.data(), back_f16c.data(), 65536, true);
  for (uint32_t h = 0; h < 65536; ++h) {
    // Compared as bytes, because a NaN is not equal to itself and the two paths must agree on its
    // bits as well.
    ASSERT_EQ(0, memcmp(&back_scalar[h], &back_f16c[h], 4)) << h;
    if (!IsNan16(static_cast<uint16_t>(h)))
      ASSERT_EQ(h, platform::MtlFloatToHalfScalar(back_scalar[h])) << h;
  }

  // The comparisons above need no Python, so they come before the point where numpy is required.
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy"}));
  test::PyOracle py;
  // The patterns travel as integers and are viewed as floats on the other side, so that no step on
  // the way can alter a NaN.
  ASSERT_TRUE(py.Put(
      "x", test::NpyArray::Of<int32_t>({static_cast<int64_t>(n)}, bits)));
  ASSERT_TRUE(
      py.Run("import numpy as np, warnings\n"
             "warnings.simplefilter('ignore')\n"
             "x = np.load('x.npy').view(np.float32)\n"
             "np.save('h.npy', x.astype(np.float16).view(np.uint16))\n"));
  const std::vector<uint16_t> ref = py.Get("h").As<uint16_t>();
  ASSERT_EQ(n, ref.size());
  for (size_t i = 0; i < n; ++i) {
    // NaN stays NaN of the same sign; the payload is not compared.
    if (IsNan16(ref[i])) {
      // The sign bit is compared apart from the NaN test, since it is the one other bit on which
      // both sides have to agree.
      ASSERT_TRUE(IsNan16(scalar[i])) << std::hex << bits[i];
      ASSERT_EQ(ref[i] & 0x8000, scalar[i] & 0x8000) << std::hex << bits[i];
      continue;
    }
    ASSERT_EQ(ref[i], scalar[i]) << std::hex << bits[i];
  }
}

// Every float bit pattern, in chunks: F16C against the loop, and a BLAKE2b
// digest of each chunk's halves against numpy's (NaNs made one value
// first). Release builds, from scripts/soak.sh.
TEST(NexaHalfTest, EveryFloatPattern) {
  // Off by default because of its size: 256 chunks of 2^24 patterns, each converted twice here and
  // once more by numpy.
  if (!getenv("NEXA_FULL_SWEEP"))
    GTEST_SKIP() << "all 2^32 patterns run with NEXA_FULL_SWEEP";
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy"}));
  constexpr uint64_t kChunk = uint64_t{1} << 24;
  std::vector<uint32_t> bits(kChunk);
  std::vector<uint16_t> a(kChunk), b(kChunk);
  std::vector<uint8_t> digests;
  for (uint64_t start = 0; start < (uint64_t{1} << 32); start += kChunk) {
    for (uint64_t i = 0; i < kChunk; ++i)
      bits[i] = static_cast<uint32_t>(start + i);
    platform::MtlFloatToHalf(reinterpret_cast<const float*>(bits.data()),
                             a.data(), kChunk, false);
    platform::MtlFloatToHalf(reinterpret_cast<const float*>(bits.data()),
                             b.data(), kChunk, true);
    // Done before NaNs are folded together below, so the two paths are held to the same NaN bits,
    // a stricter test than the one against numpy.
    ASSERT_EQ(0, memcmp(a.data(), b.data(), kChunk * 2)) << start;
    // Turns any NaN into 0x7e00 with its sign kept. The script applies the same rule before it
    // hashes; the two must stay in step or the digests differ.
    for (uint16_t& h : a) {
      if (IsNan16(h))
        h = (h & 0x8000) | 0x7e00;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    ASSERT_EQ(1, EVP_Digest(a.data(), kChunk * 2, md, &len, EVP_blake2b512(),
                            nullptr));
    // 64 bytes for each of the 256 chunks, 16384 in all, in the order of the chunks. The script
    // appends its digests in the same order.
    digests.insert(digests.end(), md, md + len);
  }
  test::PyOracle py;
  ASSERT_TRUE(
      py.Run("import hashlib, numpy as np, warnings\n"
             "warnings.simplefilter('ignore')\n"
             "base = np.arange(1 << 24, dtype=np.uint32)\n"
             "out = bytearray()\n"
             "for s in range(0, 1 << 32, 1 << 24):\n"
             "    x = base + np.uint32(s)\n"
             "    h = x.view(np.float32).astype(np.float16).view(np.uint16)\n"
             "    m = (h & 0x7fff) > 0x7c00\n"
             "    h[m] = (h[m] & 0x8000) | 0x7e00\n"
             "    out += hashlib.blake2b(h.tobytes()).digest()\n"
             "np.save('d.npy', np.frombuffer(bytes(out), dtype=np.uint8))\n"));
  // A plain truth test, so that a failure does not print two long byte arrays.
  EXPECT_TRUE(digests == py.Get("d").As<uint8_t>());
}

TEST_F(NexaMetalLayerTest, TheSimdSwitchPicksTheConversionPath) {
  // The range goes beyond 65504, the largest finite half, so some values may overflow to infinity
  // on the way. Both paths have to treat them alike.
  const std::vector<float> v = Random(4 * 3 * 6, 31, -70000, 70000);
  std::vector<std::vector<float>> results;
  for (int level : {NEXA_SIMD_BASE, NEXA_SIMD_AVX2}) {
    // Set before the input is written, so that the conversion to halves and the one back after the
    // read both run at this level.
    nexa_simd_set_level(level);
    nexa_metal_state* st = nexa_metal_state_create(context_);
    nexa_tensor* t = Tensor({4, 3, 6}, v);
    ASSERT_EQ(0, nexa_metal_input_bind(t, st));
    ASSERT_EQ(0, nexa_metal_input_write(t, st));
    nexa_tensor* out = Header({4, 3, 6});
    ASSERT_EQ(0, nexa_metal_tensor_alloc(out, st));
    *static_cast<nexa_metal::BufferRef*>(out->metal_buffer) =
        nexa_metal::TensorBuffer(t);
    ASSERT_EQ(0, nexa_metal_outputs_bind(1, &out, st));
    ASSERT_EQ(0, nexa_metal_outputs_read(1, &out, st));
    const auto* got = static_cast<const float*>(out->data);
    results.emplace_back(got, got + out->count);
    nexa_metal_state_destroy(&st);
  }
  nexa_simd_set_level(-1);
  ASSERT_EQ(2u, results.size());
  // Compared bit for bit and without a tolerance: the level may change the speed, but not one bit
  // of the result.
  EXPECT_EQ(
      0, memcmp(results[0].data(), results[1].data(), results[0].size() * 4));
}

// ---- a whole network ----

// The face detector's network on the float CPU backend and on the soft
// device, same weights and input; every output within half-float accuracy.
// CI runs the smallest input (the others with NEXA_FULL_SWEEP).
class DetectorGraph {
 public:
  // Builds the graph in the order the bridge needs: input bound, network added, graph prepared,
  // outputs bound. A null metal gives the CPU version and skips both bindings. ret_ keeps the
  // first failure, and later steps that could fail are skipped, so a caller checks ret() once.
  DetectorGraph(nexa_metal_context* metal,
                std::vector<float>* weights,
                int width,
                int height) {
    nexa_cg_config c = {};
    c.capacity = NEXA_FACE_DETECTOR_NODES;
    c.threads = 1;
    c.use_metal = metal != nullptr;
    c.metal_context = metal;
    StdoutCapture quiet;
    g_ = nexa_cg_create(&c);
    nexa_cg_set_mode(g_, 0);
    const int32_t extents[3] = {width, height, 3};
    input_ = nexa_tensor_create(3, extents, 6);
    // A member and not a local, because the network is built on these views of the weights and
    // they have to last as long as the graph. For the same reason the caller's weights must
    // outlive this object.
    views_.assign(NEXA_FACE_DETECTOR_CONSTANTS + 1, nexa_tensor{});
    state_ = nexa_cg_get_metal_context(g_);
    ret_ = state_ ? nexa_metal_input_bind(input_, state_) : 0;
    if (ret_ == 0)
      ret_ = nexa_face_detector_add_network(g_, input_, weights->data(),
                                            views_.data(), nullptr);
    if (ret_ == 0)
      ret_ = nexa_prepare_inference_computation(g_);
    for (int i = 0; i < 8; ++i)
      outs_[i] = nexa_cg_get_output(g_, nexa_face_detector_output_node(i));
    if (ret_ == 0 && state_)
      ret_ = nexa_metal_outputs_bind(8, outs_, state_);
  }
  // The graph is destroyed before the input tensor it was built on.
  ~DetectorGraph() {
    StdoutCapture quiet;
    nexa_cg_destroy(&g_);
    nexa_tensor_free(&input_);
  }
  int ret() const { return ret_; }
  int Run(const std::vector<float>& input) {
    // The caller must pass exactly width * height * 3 values, as the size is taken from the vector
    // and not from the tensor.
    memcpy(input_->data, input.data(), input.size() * sizeof(float));
    StdoutCapture quiet;
    // On Metal, new host values do not reach the device until they are written again, so this
    // belongs to each run. The matching read after inference brings the eight outputs back, so
    // that Output can use the same host pointers on both backends.
    if (state_ && nexa_metal_input_write(input_, state_) != 0)
      return 1;
    int r = nexa_cg_inference(g_);
    if (r == 0 && state_)
      r = nexa_metal_outputs_read(8, outs_, state_);
    return r;
  }
  std::vector<float> Output(int i) const {
    const auto* v = static_cast<const float*>(outs_[i]->data);
    return std::vector<float>(v, v + outs_[i]->count);
  }
  bool on_metal() const {
    return nexa_cg_get_backend(g_) == NEXA_BACKEND_METAL;
  }

 private:
  nexa_cg* g_ = nullptr;
  nexa_tensor* input_ = nullptr;
  std::vector<nexa_tensor> views_;
  nexa_metal_state* state_ = nullptr;
  nexa_tensor* outs_[8] = {};
  int ret_ = 1;
};

TEST_F(NexaMetalLayerTest, FaceDetectorNetworkMatchesTheCpu) {
  struct InputSize {
    int width, height;
  };
  std::vector<InputSize> sizes = {{240, 180}};
  if (getenv("NEXA_FULL_SWEEP"))
    sizes = {{240, 180}, {320, 240}, {480, 360}, {180, 240}};
  // One set of weights for all sizes and both backends. It is declared outside the loop, since the
  // graphs hold pointers into it.
  std::vector<float> weights =
      nexa_test::FillRandom(nexa_test::kDetectorRecipe, 5);
  for (const InputSize& s : sizes) {
    const std::string what =
        std::to_string(s.width) + "x" + std::to_string(s.height);
    const std::vector<float> input =
        Random(int64_t{s.width} * s.height * 3, s.width);
    DetectorGraph cpu(nullptr, &weights, s.width, s.height);
    DetectorGraph metal(context_, &weights, s.width, s.height);
    ASSERT_EQ(0, cpu.ret()) << what;
    ASSERT_EQ(0, metal.ret()) << what;
    // Without this check, a graph that fell back to the CPU would be compared with itself and
    // pass.
    ASSERT_TRUE(metal.on_metal());
    ASSERT_EQ(0, cpu.Run(input)) << what;
    ASSERT_EQ(0, metal.Run(input)) << what;
    for (int i = 0; i < 8; ++i)
      ExpectClose(cpu.Output(i), metal.Output(i), 1e-2f,
                  what + " output " + std::to_string(i));
  }
}

// Random weights scaled by their fan-in, so that activations stay within
// half-float range through a deep network (plain uniform weights grow them
// past 65504).
std::vector<float> Tempered(std::span<const nexa_test::Block> blocks,
                            uint32_t seed) {
  std::vector<float> v = nexa_test::FillRandom(blocks, seed);
  int64_t at = 0;
  for (const nexa_test::Block& b : blocks) {
    // The last 4 * out values of a block with batch norm are its four arrays, which keep their
    // values; scaling is for the weights before them.
    const int64_t plain = b.size - (b.bn ? 4 * b.out : 0);
    const double fan_in =
        std::max<double>(1.0, double(plain) / std::max(1, b.out));
    // A block with 4608 weights and 32 outputs has a fan-in of 144 and a factor of sqrt(6 / 144),
    // about 0.2. The two max calls keep a block with no outputs or no weights from dividing by
    // zero.
    const float k = static_cast<float>(std::sqrt(6.0 / fan_in));
    for (int64_t i = 0; i < plain; ++i)
      v[at + i] *= k;
    // Moves on by the whole block, the unscaled batch norm values included, or the next block
    // would be scaled from the wrong place.
    at += b.size;
  }
  return v;
}

// The landmark network with both options (its copy layer and the feature
// map the option graphs share included) on the soft device as on the CPU.
// NEXA_FULL_SWEEP only: CI runs one whole network, the face detector's.
TEST_F(NexaMetalLayerTest, FaceLandmarkNetworkMatchesTheCpu) {
  if (!getenv("NEXA_FULL_SWEEP"))
    GTEST_SKIP() << "runs with NEXA_FULL_SWEEP";
  const std::string path = dir_.path() + "/landmarks";
  ASSERT_TRUE(
      nexa_test::WriteModel(path, Tempered(nexa_test::kLandmarkRecipe, 3)));
  nexa_face_landmark_config c = {};
  c.threads = 1;
  c.option_a = 1;
  c.option_b = 1;
  c.model_path = path.c_str();
  StdoutCapture quiet;
  // The CPU network is created before the Metal fields are filled in, so one config serves both
  // and they differ in nothing but the backend.
  nexa_face_landmark_net* cpu = nexa_face_landmark_create(&c);
  c.use_metal = 1;
  c.metal_context = context_;
  nexa_face_landmark_net* metal = nexa_face_landmark_create(&c);
  quiet.Text();
  ASSERT_NE(nullptr, cpu);
  ASSERT_NE(nullptr, metal);
  ASSERT_EQ(NEXA_BACKEND_METAL, nexa_cg_get_backend(metal->main));
  auto crop = nexa_test::MakeImage(100, 100, 1);
  nexa_test::FillNoise(crop.get(), 4);
  // Room for 280 points of two values and 280 scores for each network. The buffers start at zero,
  // so entries that neither network writes compare equal.
  std::vector<float> pa(560), sa(280), pb(560), sb(280);
  nexa_face_landmarks a = {pa.data(), sa.data(), 0, {}, 0, 280};
  nexa_face_landmarks b = {pb.data(), sb.data(), 0, {}, 0, 280};
  ASSERT_EQ(0, nexa_face_landmark_run(&a, crop.get(), cpu));
  ASSERT_EQ(0, nexa_face_landmark_run(&b, crop.get(), metal));
  // Checked ahead of the values, so that a difference in the number of points is reported as such.
  ASSERT_EQ(a.count, b.count);
  ExpectClose(pa, pb, 1e-2f, "points");
  ExpectClose(sa, sb, 1e-2f, "scores");
  ExpectClose(std::vector<float>(a.angles, a.angles + 3),
              std::vector<float>(b.angles, b.angles + 3), 1e-2f, "angles");
  nexa_face_landmark_destroy(&cpu);
  nexa_face_landmark_destroy(&metal);
}

// The hand detector on the soft device as on the CPU: the same graph
// outputs (nodes 72..84) after one run. NEXA_FULL_SWEEP only.
TEST_F(NexaMetalLayerTest, HandDetectorNetworkMatchesTheCpu) {
  if (!getenv("NEXA_FULL_SWEEP"))
    GTEST_SKIP() << "runs with NEXA_FULL_SWEEP";
  const std::string path = dir_.path() + "/hand";
  ASSERT_TRUE(
      nexa_test::WriteModel(path, Tempered(nexa_test::kHandDetectorRecipe, 5)));
  nexa_hand_detector_config c = {};
  c.threads = 1;
  c.score_threshold = 0.6f;
  c.min_size = 10;
  c.size_index = 0;
  c.model_path = path.c_str();
  StdoutCapture quiet;
  nexa_hand_detector* cpu = nexa_hand_detector_create(&c);
  // This config has no separate switch: setting the context is what selects Metal here, which the
  // backend check below confirms.
  c.metal_context = context_;
  nexa_hand_detector* metal = nexa_hand_detector_create(&c);
  quiet.Text();
  ASSERT_NE(nullptr, cpu);
  ASSERT_NE(nullptr, metal);
  ASSERT_EQ(NEXA_BACKEND_METAL, nexa_cg_get_backend(metal->graph));
  auto frame = nexa_test::MakeImage(128, 96, 1);
  nexa_test::FillNoise(frame.get(), 6);
  nexa_hand_box boxes[32];
  int n = 0;
  // Both runs write to the same boxes, and these are not compared. The runs serve to fill the
  // graphs, whose raw outputs are checked node by node, ahead of any thresholding.
  ASSERT_EQ(0, nexa_hand_detector_run(boxes, &n, 32, frame.get(), cpu));
  ASSERT_EQ(0, nexa_hand_detector_run(boxes, &n, 32, frame.get(), metal));
  for (int node : {72, 76, 80, 83, 74, 78, 82, 84}) {
    const nexa_tensor* a = nexa_cg_get_output(cpu->graph, node);
    const nexa_tensor* b = nexa_cg_get_output(metal->graph, node);
    // Both tensors and their host data must exist before the values are read; on Metal the run
    // itself must have brought the data back.
    ASSERT_TRUE(a && b && a->data && b->data) << node;
    const auto* va = static_cast<const float*>(a->data);
    const auto* vb = static_cast<const float*>(b->data);
    ExpectClose(std::vector<float>(va, va + a->count),
                std::vector<float>(vb, vb + b->count), 1e-2f,
                "node " + std::to_string(node));
  }
  nexa_hand_detector_destroy(&cpu);
  nexa_hand_detector_destroy(&metal);
}

// Variants 1 and 2 hold layers no kernel computes (softmax, a full-shape
// multiply) and cannot be built on Metal; variant 0 runs on the soft device
// as on the CPU (with NEXA_FULL_SWEEP: CI runs one whole network, the face
// detector's).
TEST_F(NexaMetalLayerTest, HandKeypointVariantsOnMetal) {
  const std::span<const nexa_test::Block> recipes[3] = {
      nexa_test::kHandKeypointV0Recipe, nexa_test::kHandKeypointV1Recipe,
      nexa_test::kHandKeypointV2Recipe};
  const bool full = getenv("NEXA_FULL_SWEEP") != nullptr;
  // Without the full sweep the loop starts at variant 1, so the two refusals are checked and no
  // network is run.
  for (int variant = full ? 0 : 1; variant < 3; ++variant) {
    SCOPED_TRACE("variant " + std::to_string(variant));
    // A file for each variant, as the recipes differ and a model is read by the variant it was
    // written for.
    const std::string path = dir_.path() + "/kp" + std::to_string(variant);
    ASSERT_TRUE(
        nexa_test::WriteModel(path, Tempered(recipes[variant], 7 + variant)));
    nexa_hand_keypoint_config c = {};
    c.threads = 1;
    c.model_path = path.c_str();
    c.metal_context = context_;
    StdoutCapture quiet;
    nexa_hand_keypoint_net* metal = nexa_hand_keypoint_create(&c, variant);
    if (variant != 0) {
      // Null is the expected result, so there is nothing to destroy and the round can end here,
      // before the CPU network is created.
      EXPECT_EQ(nullptr, metal);
      continue;
    }
    // Clearing the context turns the same config into one for the CPU.
    c.metal_context = nullptr;
    nexa_hand_keypoint_net* cpu = nexa_hand_keypoint_create(&c, variant);
    quiet.Text();
    ASSERT_NE(nullptr, cpu);
    ASSERT_NE(nullptr, metal);
    ASSERT_EQ(NEXA_BACKEND_METAL, nexa_cg_get_backend(metal->graph));
    auto crop = nexa_test::MakeImage(90, 70, 1);
    nexa_test::FillNoise(crop.get(), 9);
    nexa_hand_frame a = {}, b = {};
    ASSERT_EQ(0, nexa_hand_keypoint_run(&a, crop.get(), cpu, 0));
    ASSERT_EQ(0, nexa_hand_keypoint_run(&b, crop.get(), metal, 0));
    // The keypoints are a two-dimensional array; they are compared as one flat run of nk floats,
    // taken from the size of the whole array.
    const auto* ka = &a.keypoints[0][0];
    const auto* kb = &b.keypoints[0][0];
    const size_t nk = sizeof(a.keypoints) / sizeof(float);
    ExpectClose(std::vector<float>(ka, ka + nk),
                std::vector<float>(kb, kb + nk), 1e-2f, "keypoints");
    ExpectClose(std::vector<float>(a.type_scores, a.type_scores + 3),
                std::vector<float>(b.type_scores, b.type_scores + 3), 1e-2f,
                "type scores");
    ExpectClose(std::vector<float>(a.gesture_scores,
                                   a.gesture_scores + NEXA_HAND_GESTURE_SCORES),
                std::vector<float>(b.gesture_scores,
                                   b.gesture_scores + NEXA_HAND_GESTURE_SCORES),
                1e-2f, "gesture scores");
    nexa_hand_keypoint_destroy(&cpu, 0);
    nexa_hand_keypoint_destroy(&metal, 0);
  }
}

// ---- operators on a Metal graph ----

// A Metal graph's config over the fixture's context.
nexa_cg_config MetalConfig(nexa_metal_context* c) {
  // The remaining fields are zero. A capacity of 16 has room for the largest graph built with it,
  // the chain of nine nodes.
  nexa_cg_config config = {};
  config.capacity = 16;
  config.threads = 1;
  config.use_metal = 1;
  config.metal_context = c;
  return config;
}

TEST_F(NexaMetalLayerTest, OperatorsWithoutAKernelAreRefusedAtPrepare) {
  const nexa_cg_config config = MetalConfig(context_);
  static const nexa_bn_params kBn = {1, 1e-5f};
  static const nexa_pool_params kPool = {2, 2, 2, 2, 0, 0};
  static const nexa_resize_params kResize = {1, 2.0f, 2.0f, 0, 0};
  // code is what Prepare must return: 4 for the operators refused as a kind, 2 for the multiply
  // whose shapes do not suit, and 0 for those that can run.
  struct Case {
    const char* name;
    int op;
    const void* params;
    std::vector<int32_t> second;  // a second operand's extents, or none
    int code;
  };
  // The last three rows show that the refusals are not general: sigmoid, average pooling and a
  // per-channel multiply pass. Max pooling is refused here with 4, although the layer tests create
  // that layer directly and run it.
  const Case cases[] = {
      {"batch norm", NEXA_OP_BATCHNORM, &kBn, {16}, 4},
      {"softmax", NEXA_OP_SOFTMAX, nullptr, {}, 4},
      {"relu", NEXA_OP_RELU, nullptr, {}, 4},
      {"relu6", NEXA_OP_RELU6, nullptr, {}, 4},
      {"max pool", NEXA_OP_MAX_POOL, &kPool, {}, 4},
      {"resize", NEXA_OP_RESIZE, &kResize, {}, 4},
      {"full-shape multiply", NEXA_OP_MUL, nullptr, {4, 4, 4}, 2},
      {"sigmoid", NEXA_OP_SIGMOID, nullptr, {}, 0},
      {"average pool", NEXA_OP_AVG_POOL, &kPool, {}, 0},
      {"per-channel multiply", NEXA_OP_MUL, nullptr, {1, 1, 4}, 0},
  };
  for (const Case& k : cases) {
    const bool two = !k.second.empty();
    const int node = two ? 2 : 1;
    // With a second operand the operator is node 2 and is fed by nodes 0 and 1; otherwise it is
    // node 1.
    OpGraph g(two ? std::vector<std::pair<int, int>>{{0, 2}, {1, 2}}
                  : std::vector<std::pair<int, int>>{{0, 1}},
              &config);
    g.Data(0, NEXA_OP_INPUT, {4, 4, 4}, Random(64, 1));
    if (two)
      g.Data(1, k.op == NEXA_OP_BATCHNORM ? NEXA_OP_CONST : NEXA_OP_DATA,
             k.second, std::vector<float>(64, 1.0f));
    ASSERT_EQ(NEXA_BACKEND_METAL, nexa_cg_get_backend(g.graph()));
    // Adding the operator succeeds even when nothing can run it; the refusal comes from Prepare.
    ASSERT_EQ(0, g.Op(node, k.op, k.params)) << k.name;
    EXPECT_EQ(k.code, g.Prepare()) << k.name;
  }
}

// Pooling, hard-swish, reshape, linear, batch norm 1-D and sigmoid chained
// in one Metal graph, against the same graph on the CPU.
TEST_F(NexaMetalLayerTest, AChainOfOperatorsRunsThroughTheGraph) {
  // Nodes 3 to 8 form the chain that starts at the input, node 0. The weights at node 1 join at
  // the linear node 6, and the batch norm arrays at node 2 join at node 7, each listed after the
  // chain's own edge as the second operand.
  const std::vector<std::pair<int, int>> edges = {
      {0, 3}, {3, 4}, {4, 5}, {5, 6}, {1, 6}, {6, 7}, {2, 7}, {7, 8}};
  // The shapes follow one another: the global window reduces 5 x 3 x 8 to 1 x 1 x 8, the reshape
  // makes 8 values, the linear layer makes 6.
  static const nexa_pool_params kGlobal = {5, 3, 5, 3, 0, 0};
  static const nexa_reshape_params kFlat = {2, {8, 1}};
  static const nexa_linear_param kLinear = {8, 6, 1};
  static const nexa_bn_params kBn = {1, 1e-5f};
  const std::vector<float> x = Random(5 * 3 * 8, 41, -4, 4);
  // 48 weights and 6 biases. The batch norm data next to it is four arrays of 6, kept positive for
  // the sake of the variance.
  const std::vector<float> w = Random(8 * 6 + 6, 42);
  std::vector<float> bn = Random(24, 43, 0.5f, 1.5f);
  const nexa_cg_config config = MetalConfig(context_);
  std::vector<float> results[2];
  for (int metal = 0; metal < 2; ++metal) {
    OpGraph g(edges, metal ? &config : nullptr);
    nexa_tensor* in = g.Data(0, NEXA_OP_INPUT, {5, 3, 8}, x);
    g.Data(1, NEXA_OP_CONST, {static_cast<int32_t>(w.size())}, w);
    g.Data(2, NEXA_OP_CONST, {24}, bn);
    nexa_metal_state* st = nexa_cg_get_metal_context(g.graph());
    // The state exists on the Metal graph and is null on the CPU one, so the checks on st below
    // separate the two rounds.
    ASSERT_EQ(metal != 0, st != nullptr);
    if (st)
      ASSERT_EQ(0, nexa_metal_input_bind(in, st));
    ASSERT_EQ(0, g.Op(3, NEXA_OP_AVG_POOL, &kGlobal));
    ASSERT_EQ(0, g.Op(4, NEXA_OP_HARDSWISH));
    ASSERT_EQ(0, g.Op(5, NEXA_OP_RESHAPE, &kFlat));
    ASSERT_EQ(0, g.Op(6, NEXA_OP_LINEAR, &kLinear));
    ASSERT_EQ(0, g.Op(7, NEXA_OP_BATCHNORM1D, &kBn));
    ASSERT_EQ(0, g.Op(8, NEXA_OP_SIGMOID));
    ASSERT_EQ(0, g.Prepare()) << metal;
    nexa_tensor* out = g.Output(8);
    ASSERT_NE(nullptr, out);
    if (st) {
      // The output is bound after Prepare, and the input is written after its values are in place
      // but before the run. The read after the run is what fills out->data.
      ASSERT_EQ(0, nexa_metal_outputs_bind(1, &out, st));
      ASSERT_EQ(0, nexa_metal_input_write(in, st));
    }
    ASSERT_EQ(0, g.Run()) << metal;
    if (st)
      ASSERT_EQ(0, nexa_metal_outputs_read(1, &out, st));
    const auto* v = static_cast<const float*>(out->data);
    // Copied out because the graph, and the tensor with it, is gone at the end of the round.
    results[metal].assign(v, v + out->count);
  }
  ExpectClose(results[0], results[1], 1e-2f, "chain");
}

}  // namespace
