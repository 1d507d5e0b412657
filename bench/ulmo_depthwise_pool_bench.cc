// Ulmo's depthwise 3x3 convolution (the creator's row-transform execution
// and the general one) and its max and average pooling on packed tensors,
// beside oneDNN's convolution with groups = C and its pooling (its own
// blocked layouts, reorders outside the timed loop), on the same shapes
// and thread counts. Shapes are width x height x channels.
#include <benchmark/benchmark.h>

#include <memory>
#include <oneapi/dnnl/dnnl.hpp>
#include <random>
#include <vector>

#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/backend/cpu/cpu_convolution_depthwise.h"
#include "ulmo/backend/cpu/cpu_pool.h"
#include "ulmo/core/backend.h"
#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/testing/model_builder.h"

// Times Ulmo's packed kernels and oneDNN's primitives on matching depthwise convolution and
// pooling jobs. Each benchmark builds its operator, fills its input and does any layout change
// before the loop, so the loop holds only execution. The Ulmo side takes a runtime and backend
// from UlmoCpu, gets tensors from Packed and must resize an execution before running it. The
// oneDNN side fixes its thread count first, asks a primitive descriptor for layouts, reorders
// plain data into them and waits on the stream in each pass. DwFlops and PoolBytes turn the
// iteration count into a rate by the same formula for both sides.
extern "C" void omp_set_num_threads(int);

namespace {

struct DwShape {
  int w, h, c;
};

// The first benchmark argument indexes this table. Channel counts are multiples of four, so the
// packed four-channel blocks have no unused lanes, and the channel count rises as the plane
// shrinks.
const DwShape kDwShapes[] = {{80, 64, 32}, {40, 32, 96}, {20, 16, 192}};

// The generator restarts from the same seed on each call, so equal sizes give equal values. Both
// libraries therefore get the same numbers, although each lays them out in its own order.
std::vector<float> DwRandom(size_t n) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v)
    x = d(rng);
  return v;
}

// Holds the runtime and the backend it created. Members are destroyed in reverse order, so the
// backend goes before its runtime; keep them declared in this order.
struct UlmoCpu {
  explicit UlmoCpu(int threads) {
    Ulmo::registerEngineOnce();
    Ulmo::BackendInfo info;
    info.numThread = threads;
    // Only the thread count is set in info, so the unchecked downcast relies on the factory giving
    // a CPU runtime for the default settings.
    runtime.reset(
        static_cast<Ulmo::CPURuntime*>(Ulmo::RuntimeFactory::create(info)));
    backend.reset(static_cast<Ulmo::CPUBackend*>(runtime->onCreate(nullptr)));
  }
  // The arguments run channels, height, width, the reverse of DwShape. The shape stays in logical
  // NCHW order, and the layout is set before the buffer is acquired. The contents are left for the
  // caller to fill.
  std::unique_ptr<Ulmo::Tensor> Packed(int c, int h, int w) {
    std::unique_ptr<Ulmo::Tensor> t(Ulmo::Tensor::create(
        {1, c, h, w}, Ulmo::kFloat32, Ulmo::Tensor::CAFFE_C4));
    Ulmo::TensorUtils::describe(t.get())->layout = Ulmo::DataFormat::NC4HW4;
    backend->onAcquireBuffer(t.get(), Ulmo::Dynamic);
    return t;
  }
  std::unique_ptr<Ulmo::CPURuntime> runtime;
  std::unique_ptr<Ulmo::CPUBackend> backend;
};

// Counts one multiply and one add for each of the nine taps per output value, leaving the bias
// out. For 80 x 64 x 32 that is 163840 values times 18, or 2949120 operations per iteration. Call
// it after the loop, when iterations() is final.
void DwFlops(benchmark::State& state, const DwShape& s) {
  state.counters["GFLOPS"] = benchmark::Counter(
      2.0 * 9 * s.w * s.h * s.c * state.iterations(),
      benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
}

// Args: shape, threads, general (0: the creator's choice, row transforms).
void BM_UlmoDepthwise3x3(benchmark::State& state) {
  const DwShape& s = kDwShapes[state.range(0)];
  UlmoCpu cpu(static_cast<int>(state.range(1)));
  // The raw pointer is handed to param.value below and is not deleted here.
  auto* conv = new Ulmo::Convolution2DT();
  conv->common = std::make_unique<Ulmo::ConvolutionParamsT>();
  conv->common->kernelX = conv->common->kernelY = 3;
  // With a stride of one, padding 1 keeps the size under a 3x3 kernel: 80 + 2 - 3 + 1 = 80. This
  // is why the input and output tensors share a shape.
  conv->common->padX = conv->common->padY = 1;
  conv->common->outputCount = s.c;
  // Depthwise filters have one 3x3 plane per channel, so 32 channels need 288 weights.
  conv->weight = DwRandom(static_cast<size_t>(s.c) * 9);
  conv->bias = DwRandom(s.c);
  Ulmo::OpParameterUnion param;
  param.type = Ulmo::OpParameter::Convolution2D;
  param.value = conv;
  // The packed op stays in scope for the whole function, which keeps the pointers that rootOp and
  // common() take from it valid during the timed loop.
  const auto op = Ulmo::testkit::packOp(Ulmo::OpType::ConvolutionDepthwise,
                                        std::move(param), "dw");
  auto in = cpu.Packed(s.c, s.h, s.w), out = cpu.Packed(s.c, s.h, s.w);
  std::unique_ptr<Ulmo::Execution> e;
  if (state.range(2) == 0) {
    e.reset(Ulmo::CPUConvolutionDepthwise::create(
        {in.get()}, {out.get()}, Ulmo::testkit::rootOp(op), cpu.backend.get()));
  } else {
    const Ulmo::ConvolutionParams* common =
        Ulmo::mainAsConvolution2D(Ulmo::testkit::rootOp(op))->common();
    // The same seed and count as conv->weight give the same filter values on both paths. This path
    // passes no bias.
    const std::vector<float> w = DwRandom(static_cast<size_t>(s.c) * 9);
    e.reset(new Ulmo::CPUConvolutionDepthwise::ConstWeightExecution(
        common, cpu.backend.get(), w.data(), nullptr, 0, s.c));
  }
  // The null test comes first so that a missing execution is never resized. Returning here keeps
  // the timed loop from starting after an error.
  if (!e || e->onResize({in.get()}, {out.get()}) != Ulmo::Success) {
    state.SkipWithError("no execution");
    return;
  }
  // The values go straight into packed storage without a layout conversion. That suffices for
  // timing, as the outputs are not compared with oneDNN's.
  const std::vector<float> x = DwRandom(in->elementSize());
  std::copy(x.begin(), x.end(), in->host<float>());
  for (auto _ : state) {
    e->onExecute({in.get()}, {out.get()});
    benchmark::DoNotOptimize(out->host<float>());
  }
  DwFlops(state, s);
}

// Args: shape, threads.
void BM_UlmoDepthwise3x3_OneDnn(benchmark::State& state) {
  using namespace dnnl;
  const DwShape& s = kDwShapes[state.range(0)];
  // This setting is global to the OpenMP runtime and comes before the primitive is created,
  // because oneDNN may plan its work for the thread count it sees at creation.
  omp_set_num_threads(static_cast<int>(state.range(1)));
  engine eng(engine::kind::cpu, 0);
  stream strm(eng);
  const memory::dims io = {1, s.c, s.h, s.w};
  // The order is groups, outputs per group, inputs per group, height, width; one input and one
  // output per group make the convolution depthwise.
  const memory::dims w_dims = {s.c, 1, 1, 3, 3};
  const auto f32 = memory::data_type::f32;
  // The tag any lets oneDNN choose the layouts, so the real ones must be read back from the
  // primitive descriptor.
  memory::desc src_any(io, f32, memory::format_tag::any);
  memory::desc dst_any(io, f32, memory::format_tag::any);
  memory::desc w_any(w_dims, f32, memory::format_tag::any);
  memory::desc b_desc({s.c}, f32, memory::format_tag::x);
  convolution_forward::desc d(prop_kind::forward_inference,
                              algorithm::convolution_direct, src_any, w_any,
                              b_desc, dst_any, {1, 1}, {1, 1}, {1, 1});
  convolution_forward::primitive_desc pd(d, eng);
  std::vector<float> in = DwRandom(static_cast<size_t>(s.w) * s.h * s.c);
  std::vector<float> w = DwRandom(static_cast<size_t>(s.c) * 9);
  std::vector<float> b = DwRandom(s.c);
  // These memories wrap the vectors without copying. The bias is read through its wrapper in each
  // iteration, so b must outlive the loop.
  memory plain_src({io, f32, memory::format_tag::nchw}, eng, in.data());
  memory plain_w({w_dims, f32, memory::format_tag::goihw}, eng, w.data());
  memory bias(b_desc, eng, b.data());
  memory src(pd.src_desc(), eng), wts(pd.weights_desc(), eng),
      dst(pd.dst_desc(), eng);
  reorder(plain_src, src).execute(strm, plain_src, src);
  reorder(plain_w, wts).execute(strm, plain_w, wts);
  // Finishes the reorders before timing starts.
  strm.wait();
  convolution_forward conv(pd);
  for (auto _ : state) {
    conv.execute(strm, {{DNNL_ARG_SRC, src},
                        {DNNL_ARG_WEIGHTS, wts},
                        {DNNL_ARG_BIAS, bias},
                        {DNNL_ARG_DST, dst}});
    // Execution may return before the work is done, so the wait makes each iteration cover the
    // whole convolution.
    strm.wait();
  }
  DwFlops(state, s);
}

// 3x3 windows, stride 2, padding 1 on 112 x 112 x 64.
constexpr int kPoolSide = 112, kPoolChannels = 64, kPoolOut = 56;

// Counts input bytes only: 4 x 112 x 112 x 64 = 3211264 per iteration. The int64_t factor keeps
// the product in 64 bits.
void PoolBytes(benchmark::State& state) {
  state.SetBytesProcessed(state.iterations() * int64_t{4} * kPoolSide *
                          kPoolSide * kPoolChannels);
}

// Args: average (0 max, 1 average without the padding), threads.
void BM_UlmoPool3x3s2(benchmark::State& state) {
  UlmoCpu cpu(static_cast<int>(state.range(1)));
  Ulmo::PoolParamsT p;
  p.kernelX = p.kernelY = 3;
  p.strideX = p.strideY = 2;
  // The output side follows from (112 + 2 - 3) / 2 + 1 = 56 with the division rounded down, which
  // must agree with kPoolOut.
  p.padX = p.padY = 1;
  // The benchmark argument is used directly as the pool type, so the 0 and 1 in PoolArgs must keep
  // their meaning.
  p.poolType = static_cast<int8_t>(state.range(0));
  p.countMode = 2;
  const auto op = Ulmo::testkit::packOp(
      Ulmo::OpType::Pooling,
      Ulmo::testkit::makeParam(Ulmo::OpParameter::PoolParams, std::move(p)),
      "pool");
  auto in = cpu.Packed(kPoolChannels, kPoolSide, kPoolSide);
  auto out = cpu.Packed(kPoolChannels, kPoolOut, kPoolOut);
  std::unique_ptr<Ulmo::Execution> e(
      Ulmo::CPUBackend::getCreator(static_cast<int>(Ulmo::OpType::Pooling))
          ->onCreate({in.get()}, {out.get()}, Ulmo::testkit::rootOp(op),
                     cpu.backend.get()));
  if (!e || e->onResize({in.get()}, {out.get()}) != Ulmo::Success) {
    state.SkipWithError("no execution");
    return;
  }
  const std::vector<float> x = DwRandom(in->elementSize());
  std::copy(x.begin(), x.end(), in->host<float>());
  for (auto _ : state) {
    e->onExecute({in.get()}, {out.get()});
    benchmark::DoNotOptimize(out->host<float>());
  }
  PoolBytes(state);
}

// Args: average, threads.
void BM_UlmoPool3x3s2_OneDnn(benchmark::State& state) {
  using namespace dnnl;
  omp_set_num_threads(static_cast<int>(state.range(1)));
  engine eng(engine::kind::cpu, 0);
  stream strm(eng);
  const auto f32 = memory::data_type::f32;
  const memory::dims src_dims = {1, kPoolChannels, kPoolSide, kPoolSide};
  const memory::dims dst_dims = {1, kPoolChannels, kPoolOut, kPoolOut};
  // The blocked layout its own convolutions hand over (8 channels a block).
  memory::desc src_desc(src_dims, f32, memory::format_tag::nChw8c);
  // Unlike the convolution, both layouts are fixed here rather than left to the library. The 64
  // channels fill eight whole blocks.
  memory::desc dst_desc(dst_dims, f32, memory::format_tag::nChw8c);
  // Excluding the padding changes the divisor at the border: the top left window covers only four
  // real inputs, so its average divides by 4 and not 9.
  pooling_forward::desc d(prop_kind::forward_inference,
                          state.range(0)
                              ? algorithm::pooling_avg_exclude_padding
                              : algorithm::pooling_max,
                          src_desc, dst_desc, {2, 2}, {3, 3}, {1, 1}, {1, 1});
  pooling_forward::primitive_desc pd(d, eng);
  std::vector<float> in =
      DwRandom(static_cast<size_t>(kPoolSide) * kPoolSide * kPoolChannels);
  memory plain({src_dims, f32, memory::format_tag::nchw}, eng, in.data());
  memory src(pd.src_desc(), eng), dst(pd.dst_desc(), eng);
  reorder(plain, src).execute(strm, plain, src);
  strm.wait();
  pooling_forward pool(pd);
  for (auto _ : state) {
    pool.execute(strm, {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, dst}});
    strm.wait();
  }
  PoolBytes(state);
}

// The name order must match the state.range indices in the benchmark. Three shapes, two paths and
// two thread counts give 12 runs.
void DwArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"shape", "threads", "general"});
  for (int i = 0; i < static_cast<int>(std::size(kDwShapes)); ++i) {
    for (int general : {0, 1}) {
      b->Args({i, 1, general});
      b->Args({i, 4, general});
    }
  }
}

void DwArgsOneDnn(benchmark::internal::Benchmark* b) {
  b->ArgNames({"shape", "threads"});
  for (int i = 0; i < static_cast<int>(std::size(kDwShapes)); ++i) {
    b->Args({i, 1});
    b->Args({i, 4});
  }
}

// Both pooling benchmarks share these arguments, so their runs pair up one to one.
void PoolArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"average", "threads"});
  for (int average : {0, 1}) {
    b->Args({average, 1});
    b->Args({average, 4});
  }
}

// Wall time is needed for the rates because the main thread's CPU time leaves out work done on
// other threads.
BENCHMARK(BM_UlmoDepthwise3x3)->Apply(DwArgs)->UseRealTime();
BENCHMARK(BM_UlmoDepthwise3x3_OneDnn)->Apply(DwArgsOneDnn)->UseRealTime();
BENCHMARK(BM_UlmoPool3x3s2)->Apply(PoolArgs)->UseRealTime();
BENCHMARK(BM_UlmoPool3x3s2_OneDnn)->Apply(PoolArgs)->UseRealTime();

}  // namespace
