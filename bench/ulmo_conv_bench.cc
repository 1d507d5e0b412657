// Ulmo's float convolution executions (the creator's choice: pointwise for
// 1x1, Winograd for the 3x3 and 5x5 shapes, dense tiled otherwise; the
// _Tiled rows force the tiled path on the 3x3 shapes, the Winograd speed-up
// being their ratio) on packed tensors, beside oneDNN's
// convolution (algorithm auto, its own blocked layouts, reorders outside the
// timed loop) and im2col + serial OpenBLAS sgemm, on the same shapes and
// thread counts. GFLOP/s counts 2 * OC * OH * OW * IC * k * k per run.
#include <benchmark/benchmark.h>

#include <memory>
#include <oneapi/dnnl/dnnl.hpp>
#include <random>
#include <vector>

#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/backend/cpu/cpu_convolution.h"
#include "ulmo/core/backend.h"
#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/testing/model_builder.h"

extern "C" {
#include <x86_64-linux-gnu/openblas64-serial/cblas.h>
}
extern "C" void omp_set_num_threads(int);

namespace {

struct ConvShape {
  int w, h, ic, oc, k;
  int pad() const { return k / 2; }
  double flops() const { return 2.0 * oc * w * h * ic * k * k; }
};

// 64x64 with 64 channels and 32x20 with 128, at kernels 3, 1 and 5, and
// 56x56 with 64 at kernel 3 (same size: padding k / 2, stride 1).
const ConvShape kConvShapes[] = {
    {64, 64, 64, 64, 3},   {64, 64, 64, 64, 1},   {64, 64, 64, 64, 5},
    {32, 20, 128, 128, 3}, {32, 20, 128, 128, 1}, {32, 20, 128, 128, 5},
    {56, 56, 64, 64, 3},
};
// The 3x3 shapes, which the creator runs by the Winograd method.
const int kWinogradShapes[] = {0, 3, 6};

std::vector<float> ConvRandom(size_t n) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v)
    x = d(rng);
  return v;
}

void ConvFlops(benchmark::State& state, const ConvShape& s) {
  state.counters["GFLOPS"] = benchmark::Counter(s.flops() * state.iterations(),
                                                benchmark::Counter::kIsRate,
                                                benchmark::Counter::kIs1000);
}

// Memory mode 2 turns the Winograd choice off (the tiled path).
void RunUlmoConv(benchmark::State& state, int memoryMode) {
  const ConvShape& s = kConvShapes[state.range(0)];
  Ulmo::registerEngineOnce();
  Ulmo::BackendSettings settings;
  settings.mode0 = memoryMode;
  Ulmo::BackendInfo info;
  info.numThread = static_cast<int>(state.range(1));
  info.user = &settings;
  std::unique_ptr<Ulmo::CPURuntime> runtime(
      static_cast<Ulmo::CPURuntime*>(Ulmo::RuntimeFactory::create(info)));
  std::unique_ptr<Ulmo::CPUBackend> backend(
      static_cast<Ulmo::CPUBackend*>(runtime->onCreate(&settings)));
  auto* conv = new Ulmo::Convolution2DT();
  conv->common = std::make_unique<Ulmo::ConvolutionParamsT>();
  conv->common->kernelX = conv->common->kernelY = s.k;
  conv->common->padX = conv->common->padY = s.pad();
  conv->common->outputCount = s.oc;
  conv->weight = ConvRandom(static_cast<size_t>(s.oc) * s.ic * s.k * s.k);
  conv->bias = ConvRandom(s.oc);
  Ulmo::OpParameterUnion param;
  param.type = Ulmo::OpParameter::Convolution2D;
  param.value = conv;
  const auto op = Ulmo::testkit::packOp(Ulmo::OpType::Convolution,
                                        std::move(param), "conv");
  auto packed = [&](int c) {
    std::unique_ptr<Ulmo::Tensor> t(Ulmo::Tensor::create(
        {1, c, s.h, s.w}, Ulmo::kFloat32, Ulmo::Tensor::CAFFE_C4));
    Ulmo::TensorUtils::describe(t.get())->layout = Ulmo::DataFormat::NC4HW4;
    return t;
  };
  auto in = packed(s.ic), out = packed(s.oc);
  std::unique_ptr<Ulmo::Execution> e(Ulmo::CPUConvolutionFactory::create(
      {in.get()}, {out.get()}, Ulmo::testkit::rootOp(op), backend.get()));
  if (!e || !backend->onAcquireBuffer(in.get(), Ulmo::Dynamic) ||
      !backend->onAcquireBuffer(out.get(), Ulmo::Dynamic) ||
      e->onResize({in.get()}, {out.get()}) != Ulmo::Success) {
    state.SkipWithError("no execution");
    return;
  }
  const std::vector<float> x = ConvRandom(in->elementSize());
  std::copy(x.begin(), x.end(), in->host<float>());
  for (auto _ : state) {
    e->onExecute({in.get()}, {out.get()});
    benchmark::DoNotOptimize(out->host<float>());
  }
  ConvFlops(state, s);
}

// Args: shape, threads.
void BM_UlmoConv(benchmark::State& state) {
  RunUlmoConv(state, 0);
}

// Args: shape, threads.
void BM_UlmoConv_Tiled(benchmark::State& state) {
  RunUlmoConv(state, 2);
}

// Args: shape, threads.
void BM_UlmoConv_OneDnn(benchmark::State& state) {
  using namespace dnnl;
  const ConvShape& s = kConvShapes[state.range(0)];
  omp_set_num_threads(static_cast<int>(state.range(1)));
  engine eng(engine::kind::cpu, 0);
  stream strm(eng);
  const memory::dims src_dims = {1, s.ic, s.h, s.w};
  const memory::dims dst_dims = {1, s.oc, s.h, s.w};
  const memory::dims w_dims = {s.oc, s.ic, s.k, s.k};
  const auto f32 = memory::data_type::f32;
  memory::desc src_any(src_dims, f32, memory::format_tag::any);
  memory::desc dst_any(dst_dims, f32, memory::format_tag::any);
  memory::desc w_any(w_dims, f32, memory::format_tag::any);
  convolution_forward::desc d(
      prop_kind::forward_inference, algorithm::convolution_auto, src_any, w_any,
      dst_any, {1, 1}, {s.pad(), s.pad()}, {s.pad(), s.pad()});
  convolution_forward::primitive_desc pd(d, eng);
  std::vector<float> in = ConvRandom(static_cast<size_t>(s.w) * s.h * s.ic);
  std::vector<float> w =
      ConvRandom(static_cast<size_t>(s.oc) * s.ic * s.k * s.k);
  memory plain_src({src_dims, f32, memory::format_tag::nchw}, eng, in.data());
  memory plain_w({w_dims, f32, memory::format_tag::oihw}, eng, w.data());
  memory src(pd.src_desc(), eng), wts(pd.weights_desc(), eng),
      dst(pd.dst_desc(), eng);
  reorder(plain_src, src).execute(strm, plain_src, src);
  reorder(plain_w, wts).execute(strm, plain_w, wts);
  strm.wait();
  convolution_forward conv(pd);
  for (auto _ : state) {
    conv.execute(
        strm,
        {{DNNL_ARG_SRC, src}, {DNNL_ARG_WEIGHTS, wts}, {DNNL_ARG_DST, dst}});
    strm.wait();
  }
  ConvFlops(state, s);
}

// im2col of the NCHW input (rows c * k * k + tap, columns pixels), then
// C (OC x pixels) = W (OC x IC k k) x im2col; one thread.
void BM_UlmoConv_Im2colOpenBlas(benchmark::State& state) {
  const ConvShape& s = kConvShapes[state.range(0)];
  const int l = s.ic * s.k * s.k, e = s.w * s.h;
  std::vector<float> in = ConvRandom(static_cast<size_t>(s.w) * s.h * s.ic);
  std::vector<float> w = ConvRandom(static_cast<size_t>(s.oc) * l);
  std::vector<float> cols(static_cast<size_t>(l) * e),
      out(static_cast<size_t>(s.oc) * e);
  for (auto _ : state) {
    for (int c = 0; c < s.ic; ++c) {
      for (int ky = 0; ky < s.k; ++ky) {
        for (int kx = 0; kx < s.k; ++kx) {
          float* row =
              cols.data() + static_cast<size_t>((c * s.k + ky) * s.k + kx) * e;
          for (int y = 0; y < s.h; ++y) {
            const int iy = y + ky - s.pad();
            for (int x = 0; x < s.w; ++x) {
              const int ix = x + kx - s.pad();
              row[y * s.w + x] =
                  iy >= 0 && iy < s.h && ix >= 0 && ix < s.w
                      ? in[(static_cast<size_t>(c) * s.h + iy) * s.w + ix]
                      : 0.0f;
            }
          }
        }
      }
    }
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, s.oc, e, l, 1.0f,
                w.data(), l, cols.data(), e, 0.0f, out.data(), e);
    benchmark::DoNotOptimize(out.data());
  }
  ConvFlops(state, s);
}

void ConvArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"shape", "threads"});
  for (int i = 0; i < static_cast<int>(std::size(kConvShapes)); ++i) {
    b->Args({i, 1});
    b->Args({i, 4});
  }
}

void ConvArgsOneThread(benchmark::internal::Benchmark* b) {
  b->ArgNames({"shape", "threads"});
  for (int i = 0; i < static_cast<int>(std::size(kConvShapes)); ++i)
    b->Args({i, 1});
}

void WinogradArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"shape", "threads"});
  for (int i : kWinogradShapes) {
    b->Args({i, 1});
    b->Args({i, 4});
  }
}

BENCHMARK(BM_UlmoConv)->Apply(ConvArgs)->UseRealTime();
BENCHMARK(BM_UlmoConv_Tiled)->Apply(WinogradArgs)->UseRealTime();
BENCHMARK(BM_UlmoConv_OneDnn)->Apply(ConvArgs)->UseRealTime();
BENCHMARK(BM_UlmoConv_Im2colOpenBlas)->Apply(ConvArgsOneThread);

}  // namespace
