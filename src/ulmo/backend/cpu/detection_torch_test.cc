// Detection and region operators against independent references, on random
// odd shapes with batch 2, in one Python run: torchvision's nms and
// roi_pool, torch's grid_sample (bilinear and nearest, zero and border
// padding, both corner modes), a numpy stable arg-sort for top-k ties and
// numpy's argmax/argmin. Grid sampling and top-k are also bit-identical at
// 1 to 8 threads. CI runs a sample; ULMO_FULL_SWEEP (scripts/soak.sh) runs
// the full tables.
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

bool FullSweep() {
  return std::getenv("ULMO_FULL_SWEEP") != nullptr;
}

TensorPtr Packed(const std::vector<int>& s, const std::vector<float>& nchw) {
  TensorPtr t(Tensor::create(s, kFloat32, nullptr, Tensor::CAFFE_C4));
  TensorUtils::describe(t.get())->layout = DataFormat::NC4HW4;
  std::memset(t->buffer(), 0, t->size());
  const int n = s[0], c = s[1], area = s[2] * s[3];
  for (size_t i = 0; i < nchw.size(); ++i) {
    const int b = i / (c * area), ch = i / area % c, a = i % area;
    t->host<float>()[((ch / 4 * n + b) * area + a) * 4 + ch % 4] = nchw[i];
  }
  return t;
}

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
  BackendInfo info;
  info.numThread = threads;
  std::unique_ptr<CPURuntime> runtime(
      static_cast<CPURuntime*>(RuntimeFactory::create(info)));
  std::unique_ptr<CPUBackend> backend(
      static_cast<CPUBackend*>(runtime->onCreate(nullptr)));
  const auto bytes = testkit::packOp(type, std::move(param), "op");
  std::unique_ptr<Execution> e(
      CPUBackend::getCreator(static_cast<int32_t>(type))
          ->onCreate(inputs, outputs, testkit::rootOp(bytes), backend.get()));
  if (!e)
    return NotImplemented;
  ErrorCode code = e->onResize(inputs, outputs);
  return code == Success ? e->onExecute(inputs, outputs) : code;
}

std::vector<float> Uniform(size_t n, float lo, float hi, std::mt19937& rng) {
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (float& f : v)
    f = d(rng);
  return v;
}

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

TEST(DetectionReferenceTest, MatchesTorchvisionTorchAndNumpy) {
  TAVO_REQUIRE_PEERS(
      test::PyOracle::MissingReason({"numpy", "torch", "torchvision"}));
  registerEngineOnce();
  test::PyOracle py;
  std::mt19937 rng(124);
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
      const auto wh = Uniform(2, 0.5f, 20, rng);
      n.boxes.insert(n.boxes.end(), {x, y, x + wh[0], y + wh[1]});
      n.scores.push_back(static_cast<float>(i) / count);
    }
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
    std::vector<float> map, regions;
    int ph, pw;
  };
  std::vector<Roi> rois;
  for (int c = 0; c < cases; ++c) {
    Roi r;
    r.shape = {2, pick(1, 7), pick(3, 13), pick(3, 13)};
    r.map = Uniform(2 * r.shape[1] * r.shape[2] * r.shape[3], -1, 1, rng);
    const int count = pick(1, 6);
    for (int k = 0; k < count; ++k) {
      const float x1 = pick(-2, r.shape[3]), y1 = pick(-2, r.shape[2]);
      r.regions.insert(r.regions.end(), {static_cast<float>(pick(0, 1)), x1, y1,
                                         x1 + pick(0, 8), y1 + pick(0, 8)});
    }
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
  for (int c = 0; c < 4 * cases; ++c) {
    Grid g;
    g.shape = {2, pick(1, 9), pick(1, 11), pick(1, 11)};
    g.oh = pick(1, 7);
    g.ow = pick(1, 7);
    g.mode = c % 2;
    g.padding = c / 2 % 2;
    g.align = c / 4 % 2;
    g.image = Uniform(2 * g.shape[1] * g.shape[2] * g.shape[3], -1, 1, rng);
    g.grid = Uniform(2 * g.oh * g.ow * 2, -1.2f, 1.2f, rng);
    const std::string i = std::to_string(c);
    ASSERT_TRUE(py.PutFloat32(
        "gs_x" + i, g.image, {g.shape[0], g.shape[1], g.shape[2], g.shape[3]}));
    ASSERT_TRUE(py.PutFloat32("gs_g" + i, g.grid, {2, g.oh, g.ow, 2}));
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
    t.k = c == 0 ? 1 : pick(1, t.n);
    for (int i = 0; i < t.rows * t.n; ++i)
      t.x.push_back(static_cast<float>(pick(-3, 3)));
    const std::string i = std::to_string(c);
    ASSERT_TRUE(py.PutFloat32("topk_x" + i, t.x, {t.rows, t.n}));
    ASSERT_TRUE(py.PutFloat32("topk_k" + i, {static_cast<float>(t.k)}, {1}));
    topks.push_back(std::move(t));
  }

  std::string error;
  ASSERT_TRUE(py.Run(kScript, &error)) << error;

  for (size_t c = 0; c < nms.size(); ++c) {
    SCOPED_TRACE("nms " + std::to_string(c));
    const Nms& n = nms[c];
    std::vector<int32_t> kept;
    suppressOverlappingBoxes(
        n.boxes.data(), n.scores.data(), static_cast<int>(n.scores.size()),
        static_cast<int>(n.scores.size()), &kept, n.iou, -FLT_MAX);
    EXPECT_EQ(py.Get("nms_keep" + std::to_string(c)).As<int32_t>(), kept);
  }

  for (size_t c = 0; c < rois.size(); ++c) {
    SCOPED_TRACE("roi_pool " + std::to_string(c));
    const Roi& r = rois[c];
    auto x = Packed(r.shape, r.map);
    const int count = static_cast<int>(r.regions.size() / 5);
    auto regions = Plain({count, 5}, r.regions);
    TensorPtr y(Tensor::create({count, r.shape[1], r.ph, r.pw}, kFloat32,
                               nullptr, Tensor::CAFFE_C4));
    TensorUtils::describe(y.get())->layout = DataFormat::NC4HW4;
    RoiPoolingParamsT p;
    p.pooledHeight = r.ph;
    p.pooledWidth = r.pw;
    p.spatialScale = 1.0f;
    ASSERT_EQ(Success,
              RunOp(OpType::ROIPooling,
                    testkit::makeParam(OpParameter::RoiPoolingParams, p),
                    {x.get(), regions.get()}, {y.get()}, 2));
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
    std::vector<float> first;
    for (int threads : {1, 2, 3, 8}) {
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
        ASSERT_EQ(ref.size(), v.size());
        for (size_t i = 0; i < v.size(); ++i)
          EXPECT_NEAR(ref[i], v[i], 2e-6f) << i;
      } else {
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
      TensorPtr k(Tensor::create({1}, kInt32, nullptr));
      k->host<int32_t>()[0] = t.k;
      TensorPtr values(Tensor::create({t.rows, t.k}, kFloat32, nullptr));
      TensorPtr indices(Tensor::create({t.rows, t.k}, kInt32, nullptr));
      ASSERT_EQ(Success, RunOp(OpType::TopKV2, {}, {x.get(), k.get()},
                               {values.get(), indices.get()}, threads));
      const std::vector<int32_t> got(indices->host<int32_t>(),
                                     indices->host<int32_t>() + t.rows * t.k);
      EXPECT_EQ(ref, got) << threads << " threads";
    }
    for (OpType type : {OpType::ArgMax, OpType::ArgMin}) {
      auto x = Plain({t.rows, t.n}, t.x);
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

}  // namespace test_detection_torch
}  // namespace Ulmo
