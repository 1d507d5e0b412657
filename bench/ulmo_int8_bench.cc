// Ulmo's 8-bit kernels at convolution shapes, one thread: the int8 GEMM
// unit over a whole column buffer (e = 1280 columns, l = 27 ... 576, h =
// 16 ... 128) beside oneDNN's dnnl_gemm_s8s8s32 and beside the float path
// of the same product (a 1x1 float convolution with l inputs and h
// outputs); and a 3x3 ConvInt8 64 -> 64 on 56x56, direct and through the
// Winograd pieces, beside oneDNN's int8 convolution. GOPS counts 2 * e * l * h
// (2 * OC * OH * OW * IC * 9).
#include <benchmark/benchmark.h>

#include <oneapi/dnnl/dnnl.h>
#include <memory>
#include <oneapi/dnnl/dnnl.hpp>
#include <random>
#include <vector>

#include "ulmo/backend/cpu/compute/int8_kernels.h"
#include "ulmo/backend/cpu/core_functions.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/backend/cpu/cpu_conv_int8.h"
#include "ulmo/backend/cpu/cpu_conv_int8_winograd.h"
#include "ulmo/backend/cpu/cpu_convolution.h"
#include "ulmo/core/backend.h"
#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/testing/model_builder.h"

// Times 8-bit products and 3x3 convolutions against reference implementations of the same sizes.
// Each benchmark builds its operands from fixed seeds, prepares kernels or executions, and only
// then enters the timed loop, so packing, resizing and layout changes stay out of the figure. The
// three product benchmarks pick l and h from shared tables by index, and all report through one
// rate counter fed with a nominal operation count. Executions need a one-thread backend, a
// creation step, a successful resize and then repeated runs on the same tensors; a failed setup
// marks the benchmark as skipped.
extern "C" void omp_set_num_threads(int);

namespace {

constexpr int kE = 1280;
const int kL[] = {27, 144, 576};
const int kH[] = {16, 64, 128};

// The seed is fixed, so repeated calls with the same length return the same bytes; -128 is left
// out, which keeps the range symmetric.
std::vector<int8_t> Int8Random(size_t n) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> d(-127, 127);
  std::vector<int8_t> v(n);
  for (int8_t& x : v)
    x = static_cast<int8_t>(d(rng));
  return v;
}

// Takes the operations of one iteration; multiplying by the iteration count and flagging the
// counter as a rate turns the total into operations per second.
void Ops(benchmark::State& state, double ops) {
  state.counters["GOPS"] =
      benchmark::Counter(ops * state.iterations(), benchmark::Counter::kIsRate,
                         benchmark::Counter::kIs1000);
}

// Args: l index, h index.
void BM_UlmoInt8GemmUnit(benchmark::State& state) {
  const int l = kL[state.range(0)], h = kH[state.range(1)];
  // Inputs are rounded up to groups of 16: l = 27 gives 2 groups, 144 gives 9 and 576 gives 36.
  // The padding at l = 27 is processed but not counted in GOPS.
  const size_t quads = static_cast<size_t>((l + 15) / 16);
  // One tile is 2 columns by 16 inputs per group, hence 32 bytes per group, and 1280 columns make
  // 640 tiles.
  const std::vector<int8_t> cols = Int8Random(quads * 32 * (kE / 2));
  // Each group of 4 outputs takes 4 x 16 = 64 weight bytes per input group; h must be a multiple
  // of 4, as all entries of kH are.
  const std::vector<int8_t> w =
      Int8Random(static_cast<size_t>(h / 4) * quads * 64);
  std::vector<int32_t> bias(h, 3);
  std::vector<float> scale(h, 0.01f);
  Ulmo::Int8PostParameters post;
  // These are bare pointers, so both vectors have to outlive every kernel call below.
  post.scale = scale.data();
  post.bias = bias.data();
  std::vector<int8_t> out(static_cast<size_t>(h) * kE);
  const Ulmo::Int8GemmUnitFn gemm =
      Ulmo::int8GemmUnitFor(Ulmo::configuredSimdLevel());
  // Bytes from one group of 4 outputs to the next: 1280 columns x 4 = 5120.
  const size_t step = kE * 4;
  for (auto _ : state) {
    for (int t = 0; t < kE / 2; ++t) {
      // A tile's output starts 2 columns x 4 outputs = 8 bytes after the previous one. The last
      // tile starts at 639 * 8 = 5112 and so ends exactly at the 5120-byte step.
      gemm(out.data() + t * 8, cols.data() + t * quads * 32, w.data(), quads,
           step, h / 4, &post, 2);
    }
    benchmark::DoNotOptimize(out.data());
  }
  Ops(state, 2.0 * kE * l * h);
}

void BM_UlmoInt8Gemm_OneDnn(benchmark::State& state) {
  const int l = kL[state.range(0)], h = kH[state.range(1)];
  // The setting outlasts this function: later parallel regions started from the same thread also
  // get one thread.
  omp_set_num_threads(1);
  const std::vector<int8_t> a = Int8Random(static_cast<size_t>(h) * l);
  const std::vector<int8_t> b = Int8Random(static_cast<size_t>(l) * kE);
  std::vector<int32_t> c(static_cast<size_t>(h) * kE);
  const int32_t co = 0;
  for (auto _ : state) {
    // Row-major h x l times l x 1280, so the leading dimensions are the row lengths l, 1280 and
    // 1280. 'F' means one offset for the whole result, here zero. The result stays in 32 bits,
    // with no scaling back to 8 bits as in the kernel benchmark.
    dnnl_gemm_s8s8s32('N', 'N', 'F', h, kE, l, 1.0f, a.data(), l, 0, b.data(),
                      kE, 0, 0.0f, c.data(), kE, &co);
    benchmark::DoNotOptimize(c.data());
  }
  Ops(state, 2.0 * kE * l * h);
}

struct Backend {
  Backend() {
    Ulmo::registerEngineOnce();
    Ulmo::BackendInfo info;
    info.numThread = 1;
    runtime.reset(
        static_cast<Ulmo::CPURuntime*>(Ulmo::RuntimeFactory::create(info)));
    backend.reset(static_cast<Ulmo::CPUBackend*>(runtime->onCreate(nullptr)));
  }
  // Declared before the backend it created, so that the backend is destroyed first.
  std::unique_ptr<Ulmo::CPURuntime> runtime;
  std::unique_ptr<Ulmo::CPUBackend> backend;
};

std::unique_ptr<Ulmo::Tensor> Packed(std::vector<int> shape,
                                     Ulmo::ElementType type) {
  std::unique_ptr<Ulmo::Tensor> t(
      Ulmo::Tensor::create(shape, type, nullptr, Ulmo::Tensor::CAFFE_C4));
  Ulmo::TensorUtils::describe(t.get())->layout = Ulmo::DataFormat::NC4HW4;
  return t;
}

// The float product of the same sizes: a 1x1 convolution over 32 x 40
// pixels with l inputs and h outputs.
void BM_UlmoInt8Gemm_FloatPath(benchmark::State& state) {
  const int l = kL[state.range(0)], h = kH[state.range(1)];
  Backend b;
  auto* conv = new Ulmo::Convolution2DT();
  conv->common = std::make_unique<Ulmo::ConvolutionParamsT>();
  conv->common->outputCount = h;
  // h * l weights amount to one tap per input and output pair, which is what makes this a plain
  // matrix product.
  conv->weight.assign(static_cast<size_t>(h) * l, 0.01f);
  conv->bias.assign(h, 0.5f);
  Ulmo::OpParameterUnion param;
  param.type = Ulmo::OpParameter::Convolution2D;
  param.value = conv;
  // The packed bytes are kept in a local declared before the execution, so they are still there
  // when it is destroyed.
  const auto op =
      Ulmo::testkit::packOp(Ulmo::OpType::Convolution, std::move(param), "c");
  // 32 x 40 = 1280 pixels stand in for the kE columns, so the same operation count applies.
  auto in = Packed({1, l, 32, 40}, Ulmo::kFloat32);
  auto out = Packed({1, h, 32, 40}, Ulmo::kFloat32);
  std::unique_ptr<Ulmo::Execution> e(Ulmo::CPUConvolutionFactory::create(
      {in.get()}, {out.get()}, Ulmo::testkit::rootOp(op), b.backend.get()));
  if (!e || e->onResize({in.get()}, {out.get()}) != Ulmo::Success) {
    state.SkipWithError("no execution");
    return;
  }
  for (auto _ : state) {
    e->onExecute({in.get()}, {out.get()});
    benchmark::DoNotOptimize(out->host<float>());
  }
  Ops(state, 2.0 * kE * l * h);
}

constexpr int kConvSize = 56, kConvChannels = 64;
// Comes to 231211008 operations per run, border pixels counted as if all 9 taps were inside the
// image.
constexpr double kConvOps =
    2.0 * kConvChannels * kConvChannels * kConvSize * kConvSize * 9;

std::vector<int8_t> Int8Random(size_t n, int lo, int hi) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> d(lo, hi);
  std::vector<int8_t> v(n);
  for (int8_t& x : v)
    x = static_cast<int8_t>(d(rng));
  return v;
}

// Arg 0: the direct 8-bit path; 1: the Winograd pieces (the input declares
// the range [-32, 31] they need). Both on inputs in that range and weights
// whose transforms fit in 8 bits, so the two compute the same bytes.
void BM_UlmoConvInt8_3x3(benchmark::State& state) {
  const bool winograd = state.range(0) == 1;
  Backend b;
  auto* conv = new Ulmo::Convolution2DT();
  conv->common = std::make_unique<Ulmo::ConvolutionParamsT>();
  conv->common->kernelX = conv->common->kernelY = 3;
  conv->common->padX = conv->common->padY = 1;
  conv->common->outputCount = kConvChannels;
  conv->common->inputCount = kConvChannels;
  conv->int8Params = std::make_unique<Ulmo::QuantParamsT>();
  conv->int8Params->weight =
      Int8Random(kConvChannels * kConvChannels * 9, -14, 14);
  conv->int8Params->bias.assign(kConvChannels, 7);
  conv->int8Params->scale.assign(kConvChannels, 0.001f);
  Ulmo::OpParameterUnion param;
  param.type = Ulmo::OpParameter::Convolution2D;
  param.value = conv;
  const auto op =
      Ulmo::testkit::packOp(Ulmo::OpType::ConvInt8, std::move(param), "c");
  auto in = Packed({1, kConvChannels, kConvSize, kConvSize}, Ulmo::kInt8);
  auto out = Packed({1, kConvChannels, kConvSize, kConvSize}, Ulmo::kInt8);
  const std::vector<int8_t> x = Int8Random(in->size(), -32, 31);
  std::copy(x.begin(), x.end(), in->host<int8_t>());
  // The range has to be on the input before the creator runs, because the kind of execution is
  // already settled when the creator returns.
  if (winograd) {
    auto attr = std::make_shared<Ulmo::QuantAttribute>();
    attr->min = -32;
    attr->max = 31;
    Ulmo::TensorUtils::describe(in.get())->quantAttr = attr;
  }
  std::unique_ptr<Ulmo::Execution> e(
      Ulmo::CPUBackend::getCreator(517)->onCreate(
          {in.get()}, {out.get()}, Ulmo::testkit::rootOp(op), b.backend.get()));
  // A dynamic_cast of a null pointer gives null, so this line may come before the null check.
  const bool pieces =
      dynamic_cast<Ulmo::CPUConvInt8Winograd*>(e.get()) != nullptr;
  // Refuses a mismatch in either direction, so a figure is never reported under the wrong
  // argument. The resize is reached only once the execution exists and is of the asked kind.
  if (!e || pieces != winograd ||
      e->onResize({in.get()}, {out.get()}) != Ulmo::Success) {
    state.SkipWithError("no execution of the asked kind");
    return;
  }
  for (auto _ : state) {
    e->onExecute({in.get()}, {out.get()});
    benchmark::DoNotOptimize(out->host<int8_t>());
  }
  // Both paths are credited with the direct convolution's operations, so their GOPS compare time,
  // not the multiplications actually done.
  Ops(state, kConvOps);
}

void BM_UlmoConvInt8_3x3_OneDnn(benchmark::State& state) {
  using namespace dnnl;
  omp_set_num_threads(1);
  engine eng(engine::kind::cpu, 0);
  stream strm(eng);
  const memory::dims src_dims = {1, kConvChannels, kConvSize, kConvSize};
  const memory::dims w_dims = {kConvChannels, kConvChannels, 3, 3};
  const auto s8 = memory::data_type::s8;
  // The tag "any" leaves the memory layouts to the primitive, which is why the plain data is
  // reordered below.
  memory::desc src_any(src_dims, s8, memory::format_tag::any);
  memory::desc dst_any(src_dims, s8, memory::format_tag::any);
  memory::desc w_any(w_dims, s8, memory::format_tag::any);
  // Stride 1 and padding 1 keep the size, 56 + 2 - 3 + 1 = 56, so the source dimensions also
  // describe the destination.
  convolution_forward::desc d(prop_kind::forward_inference,
                              algorithm::convolution_direct, src_any, w_any,
                              dst_any, {1, 1}, {1, 1}, {1, 1});
  primitive_attr attr;
  // Mask 0 applies the single scale to all output channels.
  attr.set_output_scales(0, {0.001f});
  convolution_forward::primitive_desc pd(d, attr, eng);
  std::vector<int8_t> in = Int8Random(kConvChannels * kConvSize * kConvSize);
  std::vector<int8_t> w = Int8Random(kConvChannels * kConvChannels * 9);
  // These memory objects wrap the vectors without copying, so the vectors must live until the
  // reorders have finished.
  memory plain_src({src_dims, s8, memory::format_tag::nchw}, eng, in.data());
  memory plain_w({w_dims, s8, memory::format_tag::oihw}, eng, w.data());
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
    // Execution may be asynchronous; without the wait an iteration could end before its
    // convolution does.
    strm.wait();
  }
  Ops(state, kConvOps);
}

// Registers the 9 index pairs, not sizes: {0, 2} means l = 27 and h = 128. The bounds must follow
// the lengths of kL and kH.
void GemmArgs(benchmark::internal::Benchmark* b) {
  for (int l = 0; l < 3; ++l) {
    for (int h = 0; h < 3; ++h)
      b->Args({l, h});
  }
}

}  // namespace

BENCHMARK(BM_UlmoInt8GemmUnit)->Apply(GemmArgs);
BENCHMARK(BM_UlmoInt8Gemm_OneDnn)->Apply(GemmArgs);
BENCHMARK(BM_UlmoInt8Gemm_FloatPath)->Apply(GemmArgs);
BENCHMARK(BM_UlmoConvInt8_3x3)->Arg(0)->Arg(1);
BENCHMARK(BM_UlmoConvInt8_3x3_OneDnn);
