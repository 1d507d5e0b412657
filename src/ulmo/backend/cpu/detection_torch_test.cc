// Detection and region operators against independent references, on random
// odd shapes with batch 2, in one Python run: torchvision's nms and
// roi_pool, torch's grid_sample (bilinear and nearest, zero and border
// padding, both corner modes), a numpy stable arg-sort for top-k ties and
// numpy's argmax/argmin; and, in a numpy-only run, the single-shot detector
// heads. Grid sampling and top-k are also bit-identical at
// 1 to 8 threads. CI runs a sample; ULMO_FULL_SWEEP (scripts/soak.sh) runs
// the full tables.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/peer_check.h"
#include "testing/py_oracle.h"
#include "ulmo/backend/cpu/compute/detection_kernels.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/testing/model_builder.h"

namespace Ulmo {
namespace test_detection_torch {

using TensorPtr = std::unique_ptr<Tensor>;

// Only the presence of the variable counts, so an empty value also selects the full sweep.
bool FullSweep() {
  return std::getenv("ULMO_FULL_SWEEP") != nullptr;
}

// Needs a four-dimensional shape and nchw in batch, channel, row, column order. The packed buffer
// holds channels in groups of four, and the group index runs outside the batch index. With n=2,
// c=5 and area=6, element 56 is batch 1, channel 4, position 2, and lands in slot
// ((1*2+1)*6+2)*4+0 = 80.
TensorPtr Packed(const std::vector<int>& s, const std::vector<float>& nchw) {
  TensorPtr t(Tensor::create(s, kFloat32, nullptr, Tensor::CAFFE_C4));
  TensorUtils::describe(t.get())->layout = DataFormat::NC4HW4;
  // When the channel count is no multiple of four, the loop below leaves the last group's spare
  // lanes unwritten. Clearing first gives them a defined value: 5 channels leave three such lanes
  // at every position of the second group.
  std::memset(t->buffer(), 0, t->size());
  const int n = s[0], c = s[1], area = s[2] * s[3];
  for (size_t i = 0; i < nchw.size(); ++i) {
    const int b = i / (c * area), ch = i / area % c, a = i % area;
    t->host<float>()[((ch / 4 * n + b) * area + a) * 4 + ch % 4] = nchw[i];
  }
  return t;
}

// Inverse of Packed, with the same index formula. It walks only the real channels, so whatever an
// operator leaves in the padding lanes never enters a comparison.
std::vector<float> Unpacked(const Tensor* t) {
  const int n = t->length(0), c = t->length(1);
  const int area = t->length(2) * t->length(3);
  std::vector<float> v(static_cast<size_t>(n) * c * area);
  for (size_t i = 0; i < v.size(); ++i) {
    const int b = i / (c * area), ch = i / area % c, a = i % area;
    v[i] = t->host<float>()[((ch / 4 * n + b) * area + a) * 4 + ch % 4];
  }
  return v;
}

// The byte count comes from the tensor, not from the vector, so v must hold at least as many
// floats as the shape has elements.
TensorPtr Plain(const std::vector<int>& s, const std::vector<float>& v) {
  TensorPtr t(Tensor::create(s, kFloat32, nullptr));
  std::memcpy(t->buffer(), v.data(), t->size());
  return t;
}

// Runs one execution of `type` on a backend of `threads` threads.
ErrorCode RunOp(OpType type,
                OpParameterUnion param,
                const std::vector<Tensor*>& inputs,
                const std::vector<Tensor*>& outputs,
                int threads) {
  // Each call builds its own runtime and backend, so no state passes between thread counts. The
  // locals are destroyed in reverse order: the execution goes first, then the packed operator and
  // the backend it was created from, and the runtime last.
  BackendInfo info;
  info.numThread = threads;
  std::unique_ptr<CPURuntime> runtime(
      static_cast<CPURuntime*>(RuntimeFactory::create(info)));
  std::unique_ptr<CPUBackend> backend(
      static_cast<CPUBackend*>(runtime->onCreate(nullptr)));
  // Kept in a named local declared before the execution, so that the packed bytes outlive the
  // execution created from them.
  const auto bytes = testkit::packOp(type, std::move(param), "op");
  std::unique_ptr<Execution> e(
      CPUBackend::getCreator(static_cast<int32_t>(type))
          ->onCreate(inputs, outputs, testkit::rootOp(bytes), backend.get()));
  // A creator that declines yields a code here, so the caller's comparison with Success fails with
  // a message instead of a null execution being used.
  if (!e)
    return NotImplemented;
  // Execution runs only after a successful resize; otherwise the resize's own code is returned and
  // the outputs are not computed.
  ErrorCode code = e->onResize(inputs, outputs);
  return code == Success ? e->onExecute(inputs, outputs) : code;
}

// Takes its values from the shared generator, so adding, removing or reordering calls changes the
// data of all later cases. A count of 1 with [0] serves as a single draw.
std::vector<float> Uniform(size_t n, float lo, float hi, std::mt19937& rng) {
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (float& f : v)
    f = d(rng);
  return v;
}

// Cases are found by file name: 'nms_boxes12.npy' gives the suffix '12', which joins that case's
// inputs and names its results. The prefixes must therefore match the Put and Get calls of the
// test. Grid sampling is computed in double and rounded once at the end, so its reference carries
// almost no error of its own. The stable sort of -x puts the lower index first among equal values,
// and argmax and argmin return the first of equals.
constexpr char kScript[] = R"(
import glob, numpy as np, torch, torchvision
torch.set_num_threads(1)
def load(n): return torch.from_numpy(np.load(n + '.npy'))
for f in sorted(glob.glob('nms_boxes*.npy')):
    i = f[len('nms_boxes'):-4]
    keep = torchvision.ops.nms(load('nms_boxes' + i), load('nms_scores' + i),
                               float(np.load('nms_iou' + i + '.npy')[0]))
    np.save('nms_keep' + i + '.npy', keep.numpy().astype(np.int32))
for f in sorted(glob.glob('roi_x*.npy')):
    i = f[len('roi_x'):-4]
    p = np.load('roi_p' + i + '.npy')
    y = torchvision.ops.roi_pool(load('roi_x' + i), load('roi_r' + i),
                                 (int(p[0]), int(p[1])), float(p[2]))
    np.save('roi_y' + i + '.npy', y.numpy().astype(np.float32))
for f in sorted(glob.glob('gs_x*.npy')):
    i = f[len('gs_x'):-4]
    p = np.load('gs_p' + i + '.npy')
    y = torch.nn.functional.grid_sample(
        load('gs_x' + i).double(), load('gs_g' + i).double(),
        mode='nearest' if p[0] == 1 else 'bilinear',
        padding_mode='zeros' if p[1] == 0 else 'border',
        align_corners=bool(p[2]))
    np.save('gs_y' + i + '.npy', y.numpy().astype(np.float32))
for f in sorted(glob.glob('topk_x*.npy')):
    i = f[len('topk_x'):-4]
    x = np.load(f)
    k = int(np.load('topk_k' + i + '.npy')[0])
    order = np.argsort(-x, axis=-1, kind='stable')[..., :k]
    np.save('topk_i' + i + '.npy', order.astype(np.int32))
    np.save('arg_max' + i + '.npy', np.argmax(x, axis=1).astype(np.int32))
    np.save('arg_min' + i + '.npy', np.argmin(x, axis=1).astype(np.int32))
)";

// Works in three stages. It writes the inputs of all cases while keeping them in vectors, runs
// Python once over the lot, then runs the kernels on the kept copies and compares. Starting the
// interpreter and importing torch is thus paid for once, and both sides see the same numbers.
TEST(DetectionReferenceTest, MatchesTorchvisionTorchAndNumpy) {
  TAVO_REQUIRE_PEERS(
      test::PyOracle::MissingReason({"numpy", "torch", "torchvision"}));
  // Comes before the first RunOp, which asks CPUBackend for the operator's creator.
  registerEngineOnce();
  test::PyOracle py;
  // The fixed seed repeats the same cases from run to run with one standard library. Another
  // library may draw other numbers, since the standard does not fix how its distributions compute
  // them.
  std::mt19937 rng(124);
  // Both ends are included, so pick(0, 1) is a coin toss and pick(1, n) can return n.
  auto pick = [&](int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(rng);
  };
  const int cases = FullSweep() ? 40 : 4;

  // Suppression: distinct scores, boxes of positive area.
  struct Nms {
    std::vector<float> boxes, scores;
    float iou;
  };
  std::vector<Nms> nms;
  for (int c = 0; c < cases; ++c) {
    Nms n;
    const int count = pick(1, FullSweep() ? 400 : 120);
    for (int i = 0; i < count; ++i) {
      const float x = Uniform(1, 0, 50, rng)[0], y = Uniform(1, 0, 50, rng)[0];
      // Sides of at least 0.5 keep every area positive, so the overlap ratio never divides by
      // zero.
      const auto wh = Uniform(2, 0.5f, 20, rng);
      n.boxes.insert(n.boxes.end(), {x, y, x + wh[0], y + wh[1]});
      // Gives evenly spaced, distinct scores: a count of 4 yields 0, 0.25, 0.5 and 0.75. Without
      // ties there is just one order in which boxes can be visited, so the kept lists can be
      // compared element by element.
      n.scores.push_back(static_cast<float>(i) / count);
    }
    // Breaks the link between a box's position and its score; otherwise the input would already be
    // sorted and the sorting step would go untested.
    std::shuffle(n.scores.begin(), n.scores.end(), rng);
    n.iou = Uniform(1, 0.05f, 0.9f, rng)[0];
    const std::string i = std::to_string(c);
    ASSERT_TRUE(py.PutFloat32("nms_boxes" + i, n.boxes, {count, 4}));
    ASSERT_TRUE(py.PutFloat32("nms_scores" + i, n.scores, {count}));
    ASSERT_TRUE(py.PutFloat32("nms_iou" + i, {n.iou}, {1}));
    nms.push_back(std::move(n));
  }

  // Region pooling: integer regions and pooled sizes of powers of two, so
  // that accumulated and multiplied bin edges are the same numbers.
  struct Roi {
    std::vector<int> shape;
    // Each region takes five floats: the batch index, then x1, y1, x2 and y2.
    std::vector<float> map, regions;
    int ph, pw;
  };
  std::vector<Roi> rois;
  for (int c = 0; c < cases; ++c) {
    Roi r;
    // The elements of a braced list are evaluated from left to right, so the draws reach channels,
    // height and width in a fixed order. Function arguments would give no such promise.
    r.shape = {2, pick(1, 7), pick(3, 13), pick(3, 13)};
    r.map = Uniform(2 * r.shape[1] * r.shape[2] * r.shape[3], -1, 1, rng);
    const int count = pick(1, 6);
    for (int k = 0; k < count; ++k) {
      // Corners start from -2 up to one past the last column or row, so some regions lie partly or
      // wholly outside the map and exercise the clipping. The far corner adds 0 to 8 and so never
      // precedes the near one.
      const float x1 = pick(-2, r.shape[3]), y1 = pick(-2, r.shape[2]);
      r.regions.insert(r.regions.end(), {static_cast<float>(pick(0, 1)), x1, y1,
                                         x1 + pick(0, 8), y1 + pick(0, 8)});
    }
    // Gives 1, 2 or 4 bins. Seven cells over 4 bins have edges at 1.75, 3.5 and 5.25, all exact in
    // binary. Over 3 bins the step 7/3 is rounded, and adding it up or multiplying it could fall
    // on different sides of a whole cell.
    r.ph = 1 << pick(0, 2);
    r.pw = 1 << pick(0, 2);
    const std::string i = std::to_string(c);
    ASSERT_TRUE(py.PutFloat32(
        "roi_x" + i, r.map, {r.shape[0], r.shape[1], r.shape[2], r.shape[3]}));
    ASSERT_TRUE(py.PutFloat32("roi_r" + i, r.regions, {count, 5}));
    ASSERT_TRUE(py.PutFloat32(
        "roi_p" + i, {static_cast<float>(r.ph), static_cast<float>(r.pw), 1.0f},
        {3}));
    rois.push_back(std::move(r));
  }

  // Grid sampling: every mode, padding and corner setting in turn.
  struct Grid {
    std::vector<int> shape;
    int oh, ow, mode, padding, align;
    std::vector<float> image, grid;
  };
  std::vector<Grid> grids;
  // Bits 0, 1 and 2 of c choose mode, padding and corner setting, so eight cases make a full round
  // and the default 16 make two. Case 5 gives mode 1, padding 0, align 1: nearest, zeros, aligned
  // corners.
  for (int c = 0; c < 4 * cases; ++c) {
    Grid g;
    g.shape = {2, pick(1, 9), pick(1, 11), pick(1, 11)};
    g.oh = pick(1, 7);
    g.ow = pick(1, 7);
    g.mode = c % 2;
    g.padding = c / 2 % 2;
    g.align = c / 4 % 2;
    g.image = Uniform(2 * g.shape[1] * g.shape[2] * g.shape[3], -1, 1, rng);
    // Two coordinates for each output point of each batch entry. The image spans -1 to 1, so the
    // range of 1.2 sends some points outside it, where the padding mode decides the result.
    g.grid = Uniform(2 * g.oh * g.ow * 2, -1.2f, 1.2f, rng);
    const std::string i = std::to_string(c);
    ASSERT_TRUE(py.PutFloat32(
        "gs_x" + i, g.image, {g.shape[0], g.shape[1], g.shape[2], g.shape[3]}));
    ASSERT_TRUE(py.PutFloat32("gs_g" + i, g.grid, {2, g.oh, g.ow, 2}));
    // The same mode, padding and corner numbers go into GridSampleParamsT below, so the script's
    // reading of them must agree with the operator's.
    ASSERT_TRUE(py.PutFloat32(
        "gs_p" + i,
        {static_cast<float>(g.mode), static_cast<float>(g.padding),
         static_cast<float>(g.align)},
        {3}));
    grids.push_back(std::move(g));
  }

  // Top-k with many ties, and arg-max/arg-min over the same rows.
  struct TopK {
    int rows, n, k;
    std::vector<float> x;
  };
  std::vector<TopK> topks;
  for (int c = 0; c < cases; ++c) {
    TopK t;
    t.rows = 2 * pick(1, 5);
    t.n = pick(1, 40);
    // The first case pins k to 1, and the others may go up to n, where the whole row has to be
    // ordered.
    t.k = c == 0 ? 1 : pick(1, t.n);
    // Only seven values are possible, so a row of more than seven elements must contain ties.
    // Small whole numbers are exact in float, which makes those ties true equalities.
    for (int i = 0; i < t.rows * t.n; ++i)
      t.x.push_back(static_cast<float>(pick(-3, 3)));
    const std::string i = std::to_string(c);
    ASSERT_TRUE(py.PutFloat32("topk_x" + i, t.x, {t.rows, t.n}));
    // Stored as a float because the exchange uses PutFloat32; the script turns it back into an
    // integer.
    ASSERT_TRUE(py.PutFloat32("topk_k" + i, {static_cast<float>(t.k)}, {1}));
    topks.push_back(std::move(t));
  }

  std::string error;
  // Has to follow every Put and precede every Get: the script works on the files present when it
  // starts. Stopping here on failure avoids comparing against results that were never made.
  ASSERT_TRUE(py.Run(kScript, &error)) << error;

  for (size_t c = 0; c < nms.size(); ++c) {
    SCOPED_TRACE("nms " + std::to_string(c));
    const Nms& n = nms[c];
    std::vector<int32_t> kept;
    // The box count as the output limit and -FLT_MAX as the score floor remove nothing, leaving
    // overlap as the sole reason to drop a box. torchvision's nms has neither setting.
    suppressOverlappingBoxes(
        n.boxes.data(), n.scores.data(), static_cast<int>(n.scores.size()),
        static_cast<int>(n.scores.size()), &kept, n.iou, -FLT_MAX);
    // Compares order as well as membership; both lists run from the highest score down.
    EXPECT_EQ(py.Get("nms_keep" + std::to_string(c)).As<int32_t>(), kept);
  }

  for (size_t c = 0; c < rois.size(); ++c) {
    SCOPED_TRACE("roi_pool " + std::to_string(c));
    const Roi& r = rois[c];
    auto x = Packed(r.shape, r.map);
    const int count = static_cast<int>(r.regions.size() / 5);
    auto regions = Plain({count, 5}, r.regions);
    // The output has one batch entry per region, whichever image the region was taken from.
    TensorPtr y(Tensor::create({count, r.shape[1], r.ph, r.pw}, kFloat32,
                               nullptr, Tensor::CAFFE_C4));
    TensorUtils::describe(y.get())->layout = DataFormat::NC4HW4;
    RoiPoolingParamsT p;
    p.pooledHeight = r.ph;
    p.pooledWidth = r.pw;
    // Must equal the third value written to roi_p, which the script passes on as the scale.
    p.spatialScale = 1.0f;
    ASSERT_EQ(Success,
              RunOp(OpType::ROIPooling,
                    testkit::makeParam(OpParameter::RoiPoolingParams, p),
                    {x.get(), regions.get()}, {y.get()}, 2));
    // Exact equality is fair because max pooling copies input values and does no arithmetic on
    // them.
    EXPECT_EQ(py.Get("roi_y" + std::to_string(c)).As<float>(),
              Unpacked(y.get()));
  }

  for (size_t c = 0; c < grids.size(); ++c) {
    const Grid& g = grids[c];
    SCOPED_TRACE("grid_sample " + std::to_string(c) + " mode " +
                 std::to_string(g.mode) + " padding " +
                 std::to_string(g.padding) + " align " +
                 std::to_string(g.align));
    auto x = Packed(g.shape, g.image);
    auto grid = Plain({2, g.oh, g.ow, 2}, g.grid);
    GridSampleParamsT p;
    p.mode = static_cast<int8_t>(g.mode);
    p.paddingMode = static_cast<int8_t>(g.padding);
    p.alignCorners = g.align;
    // Holds the single-thread result. It has at least two values, so it stays empty only until the
    // first run has been checked.
    std::vector<float> first;
    // Outputs have at most 7 rows, so 8 threads also covers having more threads than rows to share
    // out.
    for (int threads : {1, 2, 3, 8}) {
      // A new output for each thread count keeps an earlier run's values from standing in for ones
      // this run failed to write.
      TensorPtr y(Tensor::create({2, g.shape[1], g.oh, g.ow}, kFloat32, nullptr,
                                 Tensor::CAFFE_C4));
      TensorUtils::describe(y.get())->layout = DataFormat::NC4HW4;
      ASSERT_EQ(Success,
                RunOp(OpType::GridSample,
                      testkit::makeParam(OpParameter::GridSampleParams, p),
                      {x.get(), grid.get()}, {y.get()}, threads));
      const std::vector<float> v = Unpacked(y.get());
      if (first.empty()) {
        first = v;
        const auto ref = py.Get("gs_y" + std::to_string(c)).As<float>();
        // Stops on a size mismatch, because the loop below indexes ref by the length of v.
        ASSERT_EQ(ref.size(), v.size());
        // The reference was interpolated in double and the kernel works on floats, so a small
        // allowance is needed. The image values lie within -1 to 1, and 2e-6 is about 17 float
        // steps just above 1.
        for (size_t i = 0; i < v.size(); ++i)
          EXPECT_NEAR(ref[i], v[i], 2e-6f) << i;
      } else {
        // No tolerance here: how the work is divided must not change any value.
        EXPECT_EQ(first, v) << threads << " threads";
      }
    }
  }

  for (size_t c = 0; c < topks.size(); ++c) {
    SCOPED_TRACE("top-k " + std::to_string(c));
    const TopK& t = topks[c];
    const std::string i = std::to_string(c);
    const auto ref = py.Get("topk_i" + i).As<int32_t>();
    for (int threads : {1, 4}) {
      auto x = Plain({t.rows, t.n}, t.x);
      // For this operator k arrives as a second input tensor, not in the parameters, which are
      // left empty in the call below.
      TensorPtr k(Tensor::create({1}, kInt32, nullptr));
      k->host<int32_t>()[0] = t.k;
      TensorPtr values(Tensor::create({t.rows, t.k}, kFloat32, nullptr));
      TensorPtr indices(Tensor::create({t.rows, t.k}, kInt32, nullptr));
      ASSERT_EQ(Success, RunOp(OpType::TopKV2, {}, {x.get(), k.get()},
                               {values.get(), indices.get()}, threads));
      const std::vector<int32_t> got(indices->host<int32_t>(),
                                     indices->host<int32_t>() + t.rows * t.k);
      // Checks the tie rule too: for the row {2, 3, 3} with k=2 the answer is 1, 2, and the
      // equally large 2, 1 would fail.
      EXPECT_EQ(ref, got) << threads << " threads";
    }
    for (OpType type : {OpType::ArgMax, OpType::ArgMin}) {
      auto x = Plain({t.rows, t.n}, t.x);
      // The reduced axis is dropped, leaving one index per row. Equal extremes resolve to the
      // first, so {1, 3, 3} has its maximum at 1.
      TensorPtr y(Tensor::create({t.rows}, kInt32, nullptr));
      ArgMaxParamsT p;
      p.axis = 1;
      ASSERT_EQ(Success,
                RunOp(type, testkit::makeParam(OpParameter::ArgMaxParams, p),
                      {x.get()}, {y.get()}, 1));
      EXPECT_EQ(py.Get((type == OpType::ArgMax ? "arg_max" : "arg_min") + i)
                    .As<int32_t>(),
                std::vector<int32_t>(y->host<int32_t>(),
                                     y->host<int32_t>() + t.rows));
    }
  }
}

// Single-shot detector heads against numpy models of their decoding and
// suppression: DetectionOutput (per-class suppression, optional refinement,
// the best keepTopK of all classes) and DetectionPostProcess (centre-size
// decoding, best classes per box, class-agnostic suppression). Scores are
// distinct, so every order is defined; exponentials are taken in double and
// rounded, as a correctly rounded expf gives them.
constexpr char kSsdScript[] = R"(
import glob, numpy as np
f32 = np.float32
def expf(x): return np.exp(x.astype(np.float64)).astype(f32)
def decode(p, v, d):
    pw = p[:, 2] - p[:, 0]; ph = p[:, 3] - p[:, 1]
    cx = v[:, 0] * d[:, 0] * pw + (p[:, 0] + p[:, 2]) * f32(0.5)
    cy = v[:, 1] * d[:, 1] * ph + (p[:, 1] + p[:, 3]) * f32(0.5)
    hw = expf(v[:, 2] * d[:, 2]) * pw * f32(0.5)
    hh = expf(v[:, 3] * d[:, 3]) * ph * f32(0.5)
    return np.stack([cx - hw, cy - hh, cx + hw, cy + hh], 1)
def overlap(a, b):
    if a[3] < b[1] or a[2] < b[0] or a[0] > b[2] or a[1] > b[3]:
        inter = f32(0)
    else:
        inter = (min(a[3], b[3]) - max(a[1], b[1])) * \
                (min(a[2], b[2]) - max(a[0], b[0]))
    area = lambda r: (r[3] - r[1]) * (r[2] - r[0])
    return inter / (area(b) + area(a) - inter)
for f in sorted(glob.glob('doparams*.npy')):
    i = f[len('doparams'):-4]
    p = np.load(f)
    C, nms, keep, thr, obj, refine = int(p[0]), p[1], int(p[2]), p[3], p[4], p[5]
    P = int(p[6])
    loc = np.load('do_loc' + i + '.npy')[0].reshape(P, 4)
    conf = np.load('do_conf' + i + '.npy')[0].reshape(P, C)
    prior = np.load('do_prior' + i + '.npy')[0]
    boxes, var = prior[0].reshape(P, 4), prior[1].reshape(P, 4)
    if refine:
        boxes = decode(boxes, var, np.load('do_rloc' + i + '.npy')[0].reshape(P, 4))
        objness = np.load('do_rconf' + i + '.npy')[0].reshape(P, 2)[:, 1]
    boxes = decode(boxes, var, loc)
    results = []
    for c in range(1, C):
        cand = []
        for j in range(P):
            s = conf[j, c]
            if refine and obj > objness[j]: s = f32(0)
            if s > thr: cand.append((s, j))
        cand.sort(key=lambda t: -t[0])
        kept = []
        for s, j in cand:
            if any(overlap(boxes[j], boxes[k]) > nms for _, k in kept): continue
            kept.append((s, j))
            if len(kept) >= keep: break
        results += [(c, s, j) for s, j in kept]
    results.sort(key=lambda t: -t[1])
    rows = [[c, s] + list(boxes[j]) for c, s, j in results[:max(keep, 0)]]
    np.save('do_out' + i + '.npy', np.array(rows, f32).reshape(-1, 6))
def nms_iou(a, b):
    def span(r):
        return (min(r[0], r[2]), max(r[0], r[2]), min(r[1], r[3]), max(r[1], r[3]))
    lo0a, hi0a, lo1a, hi1a = span(a); lo0b, hi0b, lo1b, hi1b = span(b)
    aa = (hi1a - lo1a) * (hi0a - lo0a); ab = (hi1b - lo1b) * (hi0b - lo0b)
    if aa <= 0 or ab <= 0: return f32(0)
    inter = max(f32(0), min(hi1a, hi1b) - max(lo1a, lo1b)) * \
            max(f32(0), min(hi0a, hi0b) - max(lo0a, lo0b))
    return inter / (aa + ab - inter)
for f in sorted(glob.glob('ppparams*.npy')):
    i = f[len('ppparams'):-4]
    p = np.load(f)
    M, maxc, N, iou, sthr = int(p[0]), int(p[1]), int(p[2]), p[3], p[4]
    sy, sx, sh, sw = p[5:9]
    enc = np.load('pp_enc' + i + '.npy')[0]
    pred = np.load('pp_pred' + i + '.npy')[0]
    anc = np.load('pp_anc' + i + '.npy')
    B = enc.shape[0]
    yc = enc[:, 0] / sy * anc[:, 2] + anc[:, 0]
    xc = enc[:, 1] / sx * anc[:, 3] + anc[:, 1]
    hh = f32(0.5) * expf(enc[:, 2] / sh) * anc[:, 2]
    hw = f32(0.5) * expf(enc[:, 3] / sw) * anc[:, 3]
    dec = np.stack([yc - hh, xc - hw, yc + hh, xc + hw], 1)
    k = min(maxc, N)
    scores = pred[:, pred.shape[1] - N:]
    order = np.argsort(-scores, axis=1, kind='stable')[:, :k]
    best = scores[np.arange(B), order[:, 0]]
    cand = sorted([j for j in range(B) if best[j] > sthr], key=lambda j: -best[j])
    sel = []
    for j in cand:
        if len(sel) >= min(M, B): break
        if any(nms_iou(dec[j], dec[s]) > iou for s in sel): continue
        sel.append(j)
    rows = [list(dec[s]) + [order[s, q], scores[s, order[s, q]]]
            for s in sel for q in range(k)]
    np.save('pp_out' + i + '.npy', np.array(rows, f32).reshape(-1, 6))
)";

// Distinct values in [lo, hi), shuffled.
std::vector<float> DistinctScores(int n,
                                  float lo,
                                  float hi,
                                  std::mt19937& rng) {
  // Steps evenly from lo and stops short of hi: n=4 over 0 to 1 gives 0, 0.25, 0.5 and 0.75. The
  // values stay distinct only while the step is larger than float spacing, which holds easily for
  // the few thousand at most asked for here.
  std::vector<float> v(n);
  for (int i = 0; i < n; ++i)
    v[i] = lo + (hi - lo) * static_cast<float>(i) / static_cast<float>(n);
  std::shuffle(v.begin(), v.end(), rng);
  return v;
}

// Follows the same three stages as the test above: write all cases for both heads, run the models
// once, then run the operators and compare row by row. Class and score must match exactly, while
// box corners get a tolerance.
TEST(DetectionReferenceTest, SsdHeadsMatchNumpyModels) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy"}));
  registerEngineOnce();
  test::PyOracle py;
  std::mt19937 rng(1240);
  auto pick = [&](int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(rng);
  };
  const int cases = FullSweep() ? 60 : 8;

  // DetectionOutput: batch 2 (only the first is read), half the cases with
  // the refinement inputs.
  struct Do {
    // P is the number of prior boxes and C the number of classes. The numpy model starts at class
    // 1, so a case with C equal to 1 expects no rows at all.
    int P, C, keep;
    bool refine;
    TensorPtr loc, conf, prior, rconf, rloc;
    OpParameterUnion param;
  };
  std::vector<Do> dos;
  for (int c = 0; c < cases; ++c) {
    Do d;
    d.P = pick(1, FullSweep() ? 120 : 40);
    d.C = pick(1, 5);
    // The first case asks for zero detections, the edge where the model's final cut keeps nothing.
    d.keep = c == 0 ? 0 : pick(1, 30);
    d.refine = c % 2 == 1;
    std::vector<float> boxes, var;
    for (int i = 0; i < d.P; ++i) {
      const auto xy = Uniform(2, 0, 1, rng), wh = Uniform(2, 0.05f, 0.5f, rng);
      boxes.insert(boxes.end(), {xy[0], xy[1], xy[0] + wh[0], xy[1] + wh[1]});
      // One variance scales both centre offsets and the other both size offsets, in the order the
      // model's decode multiplies them.
      const auto v = Uniform(2, 0.05f, 0.3f, rng);
      var.insert(var.end(), {v[0], v[0], v[1], v[1]});
    }
    // All boxes come first and all variances after them; these become the two channels of the
    // prior tensor below.
    std::vector<float> prior = boxes;
    prior.insert(prior.end(), var.begin(), var.end());
    const auto loc = Uniform(2 * 4 * d.P, -1, 1, rng);
    auto conf = DistinctScores(d.P * d.C, 0, 1, rng);
    // The second batch entry is not read by the model, so its scores may repeat without making any
    // order ambiguous.
    const auto second = Uniform(d.P * d.C, 0, 1, rng);
    conf.insert(conf.end(), second.begin(), second.end());
    const float nms = Uniform(1, 0.1f, 0.8f, rng)[0];
    const float thr = Uniform(1, 0, 0.3f, rng)[0];
    // A prior whose objectness is below this has its class scores set to 0. The confidence
    // threshold is never negative, so a score of 0 cannot pass it and the prior drops out.
    const float obj = Uniform(1, 0, 0.5f, rng)[0];
    d.loc = Packed({2, 4 * d.P, 1, 1}, loc);
    d.conf = Packed({2, d.P * d.C, 1, 1}, conf);
    d.prior = Packed({1, 2, 4 * d.P, 1}, prior);
    const std::string i = std::to_string(c);
    ASSERT_TRUE(py.PutFloat32("do_loc" + i, loc, {2, 4 * d.P}));
    ASSERT_TRUE(py.PutFloat32("do_conf" + i, conf, {2, d.P * d.C}));
    ASSERT_TRUE(py.PutFloat32("do_prior" + i, prior, {1, 2, 4 * d.P}));
    if (d.refine) {
      const auto rloc = Uniform(2 * 4 * d.P, -0.5f, 0.5f, rng);
      const auto rconf = Uniform(2 * 2 * d.P, 0, 1, rng);
      d.rloc = Packed({2, 4 * d.P, 1, 1}, rloc);
      d.rconf = Packed({2, 2 * d.P, 1, 1}, rconf);
      ASSERT_TRUE(py.PutFloat32("do_rloc" + i, rloc, {2, 4 * d.P}));
      ASSERT_TRUE(py.PutFloat32("do_rconf" + i, rconf, {2, 2 * d.P}));
    }
    // The script unpacks these seven values by position, so both lists have to change together.
    ASSERT_TRUE(py.PutFloat32(
        "doparams" + i,
        {static_cast<float>(d.C), nms, static_cast<float>(d.keep), thr, obj,
         d.refine ? 1.0f : 0.0f, static_cast<float>(d.P)},
        {7}));
    DetectionOutputParamsT p;
    p.classCount = d.C;
    p.nmsThreshold = nms;
    p.keepTopK = d.keep;
    p.confidenceThreshold = thr;
    p.objectnessScore = obj;
    d.param = testkit::makeParam(OpParameter::DetectionOutputParams, p);
    dos.push_back(std::move(d));
  }

  // DetectionPostProcess: a background column or none, more values per box
  // than the four read.
  struct Pp {
    int B, M, maxc, N, nbg, coords;
    TensorPtr enc, pred, anchors;
    OpParameterUnion param;
  };
  std::vector<Pp> pps;
  for (int c = 0; c < cases; ++c) {
    Pp d;
    d.B = pick(1, FullSweep() ? 200 : 60);
    d.M = pick(1, 20);
    d.maxc = pick(1, 4);
    d.N = pick(1, 6);
    // With one extra column, column 0 is the background. The model takes the last N columns and
    // numbers classes from 0 after it, so nbg=4 with N=3 makes column 1 class 0.
    d.nbg = d.N + pick(0, 1);
    // Rows of five or six values show whether the operator steps by the real row width and not by
    // four.
    d.coords = pick(4, 6);
    const auto enc = Uniform(d.B * d.coords, -1, 1, rng);
    const auto pred = DistinctScores(d.B * d.nbg, 0, 1, rng);
    std::vector<float> anchors;
    for (int i = 0; i < d.B; ++i) {
      const auto yx = Uniform(2, 0, 1, rng), hw = Uniform(2, 0.05f, 0.4f, rng);
      // An anchor is centre y, centre x, height and width, unlike the corner boxes of the other
      // head.
      anchors.insert(anchors.end(), {yx[0], yx[1], hw[0], hw[1]});
    }
    const float iou = Uniform(1, 0.2f, 0.8f, rng)[0];
    const float sthr = Uniform(1, 0, 0.5f, rng)[0];
    // Divisors for the y, x, height and width codes. Codes lie within -1 to 1, so a centre moves
    // by at most a tenth of the anchor's side, and a side grows by at most exp(0.2), about 1.22.
    const std::vector<float> scales = {10, 10, 5, 5};
    d.enc = Plain({1, d.B, d.coords}, enc);
    d.pred = Plain({1, d.B, d.nbg}, pred);
    d.anchors = Plain({d.B, 4}, anchors);
    const std::string i = std::to_string(c);
    ASSERT_TRUE(py.PutFloat32("pp_enc" + i, enc, {1, d.B, d.coords}));
    ASSERT_TRUE(py.PutFloat32("pp_pred" + i, pred, {1, d.B, d.nbg}));
    ASSERT_TRUE(py.PutFloat32("pp_anc" + i, anchors, {d.B, 4}));
    ASSERT_TRUE(
        py.PutFloat32("ppparams" + i,
                      {static_cast<float>(d.M), static_cast<float>(d.maxc),
                       static_cast<float>(d.N), iou, sthr, scales[0], scales[1],
                       scales[2], scales[3]},
                      {9}));
    DetectionPostProcessParamsT p;
    p.maxDetections = d.M;
    p.maxClassesPerDetection = d.maxc;
    p.numClasses = d.N;
    p.iouThreshold = iou;
    p.nmsScoreThreshold = sthr;
    p.centerSizeEncoding = scales;
    d.param = testkit::makeParam(OpParameter::DetectionPostProcessParams, p);
    pps.push_back(std::move(d));
  }

  std::string error;
  ASSERT_TRUE(py.Run(kSsdScript, &error)) << error;

  // Boxes pass through exp: within a few units in the last place.
  auto near = [](float want, float got) {
    // Relative for large values and absolute near zero: a wanted 0 allows 1e-6 and a wanted 1
    // allows 2e-6. A NaN on either side makes the comparison false, so it fails.
    return std::fabs(want - got) <= 1e-6f * (1.0f + std::fabs(want));
  };
  for (size_t c = 0; c < dos.size(); ++c) {
    SCOPED_TRACE("DetectionOutput " + std::to_string(c));
    Do& d = dos[c];
    const auto ref = py.Get("do_out" + std::to_string(c)).As<float>();
    // At least one row is allocated, so that the case with keep at 0 does not start from an empty
    // dimension.
    TensorPtr out(Tensor::create({1, 1, std::max(d.keep, 1), 6}, kFloat32,
                                 nullptr, Tensor::CAFFE_C4));
    TensorUtils::describe(out.get())->layout = DataFormat::NC4HW4;
    std::vector<Tensor*> inputs = {d.loc.get(), d.conf.get(), d.prior.get()};
    if (d.refine) {
      // Order matters: the refinement confidences come before the refinement offsets.
      inputs.push_back(d.rconf.get());
      inputs.push_back(d.rloc.get());
    }
    // The parameters are moved out, so each stored case can be run only once.
    ASSERT_EQ(Success, RunOp(OpType::DetectionOutput, std::move(d.param),
                             inputs, {out.get()}, 1));
    // Read after the run, because the execution sets this length to the number of rows it found;
    // the tensor was created with room for the limit.
    const int rows = out->length(2);
    ASSERT_EQ(ref.size() / 6, static_cast<size_t>(rows));
    for (int h = 0; h < rows; ++h) {
      // The output has a single channel, so each value fills lane 0 of its own group of four.
      // Column w of row h is at (h*6+w)*4, which puts the class at h*24 and the score at h*24+4.
      EXPECT_EQ(ref[h * 6], out->host<float>()[h * 24]) << "class, row " << h;
      EXPECT_EQ(ref[h * 6 + 1], out->host<float>()[h * 24 + 4])
          << "score, row " << h;
      for (int w = 2; w < 6; ++w)
        EXPECT_PRED2(near, ref[h * 6 + w], out->host<float>()[(h * 6 + w) * 4])
            << "row " << h << " column " << w;
    }
  }
  for (size_t c = 0; c < pps.size(); ++c) {
    SCOPED_TRACE("DetectionPostProcess " + std::to_string(c));
    Pp& d = pps[c];
    const auto ref = py.Get("pp_out" + std::to_string(c)).As<float>();
    const int capacity = d.M * d.maxc;
    // Filled with -9, which no class index or score can equal, so rows the operator did not write
    // can be recognised.
    TensorPtr boxes =
        Plain({1, capacity, 4}, std::vector<float>(4 * capacity, -9));
    TensorPtr classes = Plain({1, capacity}, std::vector<float>(capacity, -9));
    TensorPtr scores = Plain({1, capacity}, std::vector<float>(capacity, -9));
    TensorPtr count = Plain({1}, {-9});
    ASSERT_EQ(
        Success,
        RunOp(OpType::DetectionPostProcess, std::move(d.param),
              {d.enc.get(), d.pred.get(), d.anchors.get()},
              {boxes.get(), classes.get(), scores.get(), count.get()}, 1));
    const size_t rows = ref.size() / 6;
    // Counts rows, not boxes: each selected box gives min(maxc, N) rows, so 3 boxes with 2 classes
    // each make 6.
    ASSERT_EQ(static_cast<float>(rows), count->host<float>()[0]);
    for (size_t r = 0; r < static_cast<size_t>(capacity); ++r) {
      if (r >= rows) {
        // Past the reported count the class slots must still hold the filler.
        EXPECT_EQ(-9.0f, classes->host<float>()[r]) << "row " << r;
        continue;
      }
      for (int w = 0; w < 4; ++w)
        EXPECT_PRED2(near, ref[r * 6 + w], boxes->host<float>()[r * 4 + w])
            << "row " << r << " column " << w;
      EXPECT_EQ(ref[r * 6 + 4], classes->host<float>()[r]) << "row " << r;
      EXPECT_EQ(ref[r * 6 + 5], scores->host<float>()[r]) << "row " << r;
    }
  }
}

}  // namespace test_detection_torch
}  // namespace Ulmo
