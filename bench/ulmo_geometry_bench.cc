// Ulmo shape inference, geometry and raster benchmarks, each beside its
// reference in the same run:
// - shape inference + geometry + raster planning of a 200-op synthetic net
//   per resize, beside running the same net's raster commands;
// - a raster copy of one contiguous region beside memcpy of the same bytes;
// - NCHW -> NHWC of 1x64x128x128 floats at one thread beside OpenCV's
//   cv::transpose of the same 64 x 16384 matrix.
#include <cstring>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "benchmark/benchmark.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/backend/cpu/cpu_raster.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/geometry/geometry_transform.h"
#include "ulmo/testing/model_builder.h"

namespace {

using Ulmo::Tensor;
using Ulmo::TensorUtils;

struct BenchBackend {
  explicit BenchBackend(int threads) {
    Ulmo::registerEngineOnce();
    Ulmo::BackendInfo info;
    info.numThread = threads;
    runtime.reset(
        static_cast<Ulmo::CPURuntime*>(Ulmo::RuntimeFactory::create(info)));
    backend.reset(static_cast<Ulmo::CPUBackend*>(runtime->onCreate(nullptr)));
  }
  std::unique_ptr<Ulmo::CPURuntime> runtime;
  std::shared_ptr<Ulmo::CPUBackend> backend;
};

constexpr int kC = 64, kH = 128, kW = 128;
constexpr int kCount = kC * kH * kW;

// One raster over `region` from a 1x64x128x128 origin into an output of
// `outShape`, planned once.
struct RasterJob {
  RasterJob(const std::vector<int>& outShape,
            const Ulmo::RasterRegion& region,
            int threads)
      : bb(threads) {
    origin.reset(Tensor::create({1, kC, kH, kW}, Ulmo::kFloat32, nullptr));
    out.reset(Tensor::create(outShape, Ulmo::kFloat32, nullptr));
    in.reset(Tensor::create(outShape, Ulmo::kFloat32));
    for (int i = 0; i < kCount; ++i)
      origin->host<float>()[i] = static_cast<float>(i);
    auto* des = TensorUtils::describe(in.get());
    des->memoryType = Ulmo::TensorDescription::MEMORY_VIRTUAL;
    des->regions = {region};
    des->regions[0].origin = origin.get();
    raster = std::make_unique<Ulmo::CPURaster>(bb.backend.get());
    raster->onResize({in.get()}, {out.get()});
  }
  BenchBackend bb;
  std::unique_ptr<Tensor> origin, out, in;
  std::unique_ptr<Ulmo::CPURaster> raster;
};

Ulmo::RasterRegion ContiguousRegion() {
  Ulmo::RasterRegion r;
  r.size[2] = kCount;
  r.src.stride[0] = r.src.stride[1] = kCount;
  r.dst.stride[0] = r.dst.stride[1] = kCount;
  return r;
}

void BM_UlmoRasterContiguous(benchmark::State& state) {
  RasterJob job({1, kC, kH, kW}, ContiguousRegion(), 1);
  for (auto _ : state) {
    job.raster->onExecute({job.in.get()}, {job.out.get()});
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kCount} * 4);
}
BENCHMARK(BM_UlmoRasterContiguous);

void BM_UlmoMemcpySameBytes(benchmark::State& state) {
  std::vector<float> a(kCount, 1.0f), b(kCount);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), kCount * sizeof(float));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kCount} * 4);
}
BENCHMARK(BM_UlmoMemcpySameBytes);

void BM_UlmoRasterNchwToNhwc(benchmark::State& state) {
  // The region the transpose geometry makes for [0, 2, 3, 1].
  Ulmo::RasterRegion r;
  r.size[0] = 1;
  r.size[1] = kH * kW;
  r.size[2] = kC;
  r.src.stride[0] = 0;
  r.src.stride[1] = 1;
  r.src.stride[2] = kH * kW;
  r.dst.stride[0] = kCount;
  r.dst.stride[1] = kC;
  r.dst.stride[2] = 1;
  RasterJob job({1, kH, kW, kC}, r, 1);
  for (auto _ : state) {
    job.raster->onExecute({job.in.get()}, {job.out.get()});
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kCount} * 4);
}
BENCHMARK(BM_UlmoRasterNchwToNhwc);

void BM_UlmoOpenCvTransposeSameMatrix(benchmark::State& state) {
  cv::setNumThreads(1);
  cv::Mat a(kC, kH * kW, CV_32F), b;
  for (int i = 0; i < kCount; ++i)
    a.ptr<float>()[i] = static_cast<float>(i);
  for (auto _ : state) {
    cv::transpose(a, b);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kCount} * 4);
}
BENCHMARK(BM_UlmoOpenCvTransposeSameMatrix);

// 100 pairs of (Transpose of the last two axes, Softmax): every Transpose
// is a view, every Softmax reads it, so each pair plans one Raster.
struct SyntheticNet {
  SyntheticNet() : bb(1) {
    perm.reset(Tensor::create({4}, Ulmo::kInt32, nullptr));
    const int p[4] = {0, 1, 3, 2};
    std::memcpy(perm->host<int32_t>(), p, sizeof(p));
    TensorUtils::describe(perm.get())->usage =
        Ulmo::TensorDescription::CONSTANT;
    transposeOp = Ulmo::testkit::packOp(Ulmo::OpType::Transpose);
    softmaxOp = Ulmo::testkit::packOp(Ulmo::OpType::Softmax);
    tensors.emplace_back(
        Tensor::create({1, 16, 32, 32}, Ulmo::kFloat32, nullptr));
    for (int i = 0; i < 100; ++i) {
      Tensor* x = tensors.back().get();
      tensors.emplace_back(Tensor::create({1, 16, 32, 32}, Ulmo::kFloat32));
      Tensor* t = tensors.back().get();
      tensors.emplace_back(
          Tensor::create({1, 16, 32, 32}, Ulmo::kFloat32, nullptr));
      Tensor* s = tensors.back().get();
      infos.push_back(
          {Ulmo::testkit::rootOp(transposeOp), {x, perm.get()}, {t}, 0});
      infos.push_back({Ulmo::testkit::rootOp(softmaxOp), {t}, {s}, 0});
    }
    std::vector<Tensor*> constants;
    Ulmo::GeometryTransform::markConstants(infos, true, constants);
    context = std::make_unique<Ulmo::GeometryContext>(bb.backend, true, 0);
  }
  // Transform and plan every raster; returns the plans.
  std::vector<std::unique_ptr<Ulmo::CPURaster>> resize(
      Ulmo::CommandList& list) {
    context->clear();
    list = Ulmo::CommandList();
    Ulmo::GeometryTransform::run(infos, list, *context, bb.backend, 2);
    std::vector<std::unique_ptr<Ulmo::CPURaster>> rasters;
    for (const Ulmo::Command& c : list.body) {
      if (c.op->type() != Ulmo::OpType::Raster)
        continue;
      rasters.push_back(std::make_unique<Ulmo::CPURaster>(bb.backend.get()));
      for (Tensor* out : c.outputs) {
        if (!out->buffer()) {
          TensorUtils::setLinearLayout(out);
          bb.backend->onAcquireBuffer(out, Ulmo::Static);
        }
      }
      rasters.back()->onResize(c.inputs, c.outputs);
    }
    return rasters;
  }
  BenchBackend bb;
  std::unique_ptr<Tensor> perm;
  std::vector<uint8_t> transposeOp, softmaxOp;
  std::vector<std::unique_ptr<Tensor>> tensors;
  std::vector<Ulmo::OpInfo> infos;
  std::unique_ptr<Ulmo::GeometryContext> context;
};

void BM_UlmoResize200OpNet(benchmark::State& state) {
  SyntheticNet net;
  Ulmo::CommandList list;
  for (auto _ : state) {
    auto rasters = net.resize(list);
    benchmark::DoNotOptimize(rasters.data());
  }
  state.counters["commands"] = static_cast<double>(list.body.size());
}
BENCHMARK(BM_UlmoResize200OpNet)->Unit(benchmark::kMillisecond);

// The same net's run: its Raster commands (the Softmax executions are not
// part of the CPU backend yet).
void BM_UlmoRun200OpNetRasters(benchmark::State& state) {
  SyntheticNet net;
  Ulmo::CommandList list;
  auto rasters = net.resize(list);
  for (auto _ : state) {
    size_t r = 0;
    for (const Ulmo::Command& c : list.body) {
      if (c.op->type() == Ulmo::OpType::Raster)
        rasters[r++]->onExecute(c.inputs, c.outputs);
    }
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_UlmoRun200OpNetRasters)->Unit(benchmark::kMillisecond);

}  // namespace
