// Ulmo's 2x upsampling deconvolutions (kernel 4, the matrix-product
// execution; kernel 6, the strided one) on 40 x 32 x 64, LRN across
// channels (window 5) on 56 x 56 x 64, and Moments with instance
// normalisation on 1 x 64 x 128 x 128, beside oneDNN's deconvolution, LRN
// and batch normalisation computing its own statistics on the same data
// viewed as (1, N * C, H, W). oneDNN keeps its own blocked layouts,
// reorders outside the timed loop.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <oneapi/dnnl/dnnl.hpp>
#include <random>
#include <vector>

#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/core/backend.h"
#include "ulmo/core/interpreter.h"
#include "ulmo/core/model.h"
#include "ulmo/core/session.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/testing/model_builder.h"

// Times upsampling deconvolution, LRN and instance normalisation through complete sessions, each
// next to a oneDNN primitive of the same shape. An Ulmo case builds a small model in memory,
// UlmoSession loads it and copies the input in, and Run times runSession alone. A oneDNN case
// describes the primitive, reorders its data into the layout in use, then times execute plus wait.
// The thread count reaches Ulmo through the session config and oneDNN through this OpenMP call,
// which therefore comes before the engine and primitive are created. Both sides draw their input
// from the same seeded generator.
extern "C" void omp_set_num_threads(int);

namespace {

constexpr int kDeconvW = 40, kDeconvH = 32, kDeconvC = 64;
constexpr int kLrnSide = 56, kLrnC = 64;
constexpr int kNormSide = 128, kNormC = 64;

// The generator is seeded anew on every call, so equal sizes give equal data. That is how the Ulmo
// and oneDNN rows get the same input, weights and bias without sharing buffers. Calls of different
// sizes share their leading values.
std::vector<float> DnRandom(size_t n) {
  std::mt19937 rng(122);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v)
    x = d(rng);
  return v;
}

// A session over a model with input "x" and output "y".
struct UlmoSession {
  // Each step that fails returns early and leaves ok false, which Run later reports as a skipped
  // benchmark. The vector x must hold exactly as many floats as the input tensor, in NCHW order,
  // because it is copied by its own length.
  UlmoSession(const std::vector<uint8_t>& model,
              const std::vector<float>& x,
              int threads) {
    net.reset(Ulmo::Interpreter::createFromBuffer(model.data(), model.size()));
    if (!net)
      return;
    Ulmo::SessionConfig config;
    config.numThread = threads;
    session = net->createSession(config);
    if (!session)
      return;
    Ulmo::Tensor* in = net->getSessionInput(session, "x");
    // A host tensor with the shape of the input but in plain channel order and with its own
    // memory. Going through it lets copyFromHostTensor deal with whatever layout the session chose
    // for the input, which a direct memcpy would ignore.
    Ulmo::Tensor host(in, Ulmo::Tensor::CAFFE, true);
    std::memcpy(host.buffer(), x.data(), x.size() * sizeof(float));
    ok = in->copyFromHostTensor(&host);
  }
  std::unique_ptr<Ulmo::Interpreter> net;
  Ulmo::Session* session = nullptr;
  bool ok = false;
};

std::vector<uint8_t> DeconvModel(int kernel) {
  // Allocated with plain new because the parameter union below takes ownership of the raw pointer;
  // it must not be deleted here.
  auto* conv = new Ulmo::Convolution2DT();
  conv->common = std::make_unique<Ulmo::ConvolutionParamsT>();
  Ulmo::ConvolutionParamsT& c = *conv->common;
  c.kernelX = c.kernelY = kernel;
  c.strideX = c.strideY = 2;
  // This padding makes the output exactly twice the input for even kernels: (40 - 1) * 2 + 4 - 2 *
  // 1 = 80 for kernel 4, and 78 + 6 - 2 * 2 = 80 for kernel 6. An odd kernel breaks it: 5 gives
  // padding 1 and a width of 81.
  c.padX = c.padY = (kernel - 2) / 2;
  c.outputCount = kDeconvC;
  // One kernel plane for each pair of input and output channels: 64 * 64 * 16 = 65536 floats for
  // kernel 4 and 147456 for kernel 6.
  conv->weight = DnRandom(size_t(kDeconvC) * kDeconvC * kernel * kernel);
  conv->bias = DnRandom(kDeconvC);
  Ulmo::OpParameterUnion param;
  // The type tag tells the union what value points to, so the two must always be set as a matching
  // pair.
  param.type = Ulmo::OpParameter::Convolution2D;
  param.value = conv;
  Ulmo::testkit::ModelBuilder m;
  const int x = m.addInput("x", {1, kDeconvC, kDeconvH, kDeconvW});
  m.addOp(Ulmo::OpType::Deconvolution, "deconv", {x}, {m.addTensor("y")},
          std::move(param));
  return m.finish();
}

// Expects a session whose input is already filled. The status of each run goes to DoNotOptimize,
// which keeps the call but does not check it.
void Run(benchmark::State& state, UlmoSession& s) {
  if (!s.ok) {
    state.SkipWithError("no session");
    return;
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(s.net->runSession(s.session));
}

// Every input pixel is multiplied and added into kernel * kernel outputs for each channel pair, so
// the count uses the input size, not the doubled output. Kernel 4 gives 2 * 64 * 64 * 16 * 1280,
// about 0.168 GFLOP per run. The leading 2.0 makes the whole product a double, so multiplying by
// the iteration count cannot overflow an int.
void DeconvFlops(benchmark::State& state, int kernel) {
  state.counters["GFLOPS"] = benchmark::Counter(
      2.0 * kDeconvC * kDeconvC * kernel * kernel * kDeconvW * kDeconvH *
          state.iterations(),
      benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
}

// Args: kernel, threads.
void BM_UlmoDeconv2x(benchmark::State& state) {
  const int kernel = static_cast<int>(state.range(0));
  UlmoSession s(DeconvModel(kernel),
                DnRandom(size_t(kDeconvC) * kDeconvH * kDeconvW),
                static_cast<int>(state.range(1)));
  Run(state, s);
  DeconvFlops(state, kernel);
}

void BM_UlmoDeconv2x_OneDnn(benchmark::State& state) {
  using namespace dnnl;
  const int kernel = static_cast<int>(state.range(0));
  // Must stay equal to the padding in DeconvModel, or the two rows would compute outputs of
  // different sizes.
  const int pad = (kernel - 2) / 2;
  omp_set_num_threads(static_cast<int>(state.range(1)));
  engine eng(engine::kind::cpu, 0);
  stream strm(eng);
  const auto f32 = memory::data_type::f32;
  const memory::dims src_dims = {1, kDeconvC, kDeconvH, kDeconvW};
  const memory::dims dst_dims = {1, kDeconvC, 2 * kDeconvH, 2 * kDeconvW};
  const memory::dims w_dims = {kDeconvC, kDeconvC, kernel, kernel};
  // The tag any leaves the layout to oneDNN. The choice is known only once the primitive
  // descriptor exists, so the real buffers are created from pd further down.
  memory::desc src_any(src_dims, f32, memory::format_tag::any);
  memory::desc dst_any(dst_dims, f32, memory::format_tag::any);
  memory::desc w_any(w_dims, f32, memory::format_tag::any);
  // The bias is one-dimensional and given a fixed layout, so its vector is used directly and needs
  // no reorder.
  memory::desc b_desc({kDeconvC}, f32, memory::format_tag::x);
  deconvolution_forward::desc d(
      prop_kind::forward_inference, algorithm::deconvolution_direct, src_any,
      w_any, b_desc, dst_any, {2, 2}, {pad, pad}, {pad, pad});
  deconvolution_forward::primitive_desc pd(d, eng);
  std::vector<float> in = DnRandom(size_t(kDeconvC) * kDeconvH * kDeconvW);
  std::vector<float> w =
      DnRandom(size_t(kDeconvC) * kDeconvC * kernel * kernel);
  std::vector<float> b = DnRandom(kDeconvC);
  // These memories wrap the vectors without copying them, so the vectors have to outlive every
  // use, including the reorders below.
  memory plain_src({src_dims, f32, memory::format_tag::nchw}, eng, in.data());
  memory plain_w({w_dims, f32, memory::format_tag::oihw}, eng, w.data());
  memory bias(b_desc, eng, b.data());
  memory src(pd.src_desc(), eng), wts(pd.weights_desc(), eng),
      dst(pd.dst_desc(), eng);
  reorder(plain_src, src).execute(strm, plain_src, src);
  reorder(plain_w, wts).execute(strm, plain_w, wts);
  // Finishes the reorders before timing begins, so the first iteration does not pay for them.
  strm.wait();
  deconvolution_forward deconv(pd);
  for (auto _ : state) {
    deconv.execute(strm, {{DNNL_ARG_SRC, src},
                          {DNNL_ARG_WEIGHTS, wts},
                          {DNNL_ARG_BIAS, bias},
                          {DNNL_ARG_DST, dst}});
    strm.wait();
  }
  DeconvFlops(state, kernel);
}

void BM_UlmoLrnAcross5(benchmark::State& state) {
  Ulmo::LrnParamsT p;
  // The window, alpha and beta have to match the numbers in the oneDNN descriptor of the next
  // benchmark, or the two would do different work.
  p.localSize = 5;
  p.alpha = 1e-4f;
  p.beta = 0.75f;
  Ulmo::testkit::ModelBuilder m;
  const int x = m.addInput("x", {1, kLrnC, kLrnSide, kLrnSide});
  m.addOp(Ulmo::OpType::LRN, "lrn", {x}, {m.addTensor("y")},
          Ulmo::testkit::makeParam(Ulmo::OpParameter::LrnParams, p));
  UlmoSession s(m.finish(), DnRandom(size_t(kLrnC) * kLrnSide * kLrnSide),
                static_cast<int>(state.range(0)));
  Run(state, s);
  // 4 * 64 * 56 * 56 = 802816 bytes, the input counted once; the oneDNN row uses the same formula.
  state.SetBytesProcessed(state.iterations() * 4 * kLrnC * kLrnSide * kLrnSide);
}

void BM_UlmoLrnAcross5_OneDnn(benchmark::State& state) {
  using namespace dnnl;
  omp_set_num_threads(static_cast<int>(state.range(0)));
  engine eng(engine::kind::cpu, 0);
  stream strm(eng);
  const auto f32 = memory::data_type::f32;
  const memory::dims dims = {1, kLrnC, kLrnSide, kLrnSide};
  // Here the layout is fixed instead of left open: channels in blocks of eight. 64 channels fill
  // eight blocks exactly, so no padding channels are processed.
  memory::desc desc(dims, f32, memory::format_tag::nChw8c);
  lrn_forward::desc d(prop_kind::forward_inference,
                      algorithm::lrn_across_channels, desc, 5, 1e-4f, 0.75f,
                      1.0f);
  lrn_forward::primitive_desc pd(d, eng);
  std::vector<float> in = DnRandom(size_t(kLrnC) * kLrnSide * kLrnSide);
  memory plain({dims, f32, memory::format_tag::nchw}, eng, in.data());
  memory src(pd.src_desc(), eng), dst(pd.dst_desc(), eng);
  reorder(plain, src).execute(strm, plain, src);
  strm.wait();
  lrn_forward lrn(pd);
  for (auto _ : state) {
    lrn.execute(strm, {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, dst}});
    strm.wait();
  }
  state.SetBytesProcessed(state.iterations() * 4 * kLrnC * kLrnSide * kLrnSide);
}

void BM_UlmoInstanceNorm(benchmark::State& state) {
  Ulmo::testkit::ModelBuilder m;
  const int x = m.addInput("x", {1, kNormC, kNormSide, kNormSide});
  const int mean = m.addTensor("mean"), var = m.addTensor("var");
  Ulmo::MomentsParamsT mp;
  // Dimensions 2 and 3 are height and width, so Moments yields one mean and one variance per
  // channel. The normalisation then reads both tensors, which makes the second operator depend on
  // the first.
  mp.dims = {2, 3};
  m.addOp(Ulmo::OpType::Moments, "moments", {x}, {mean, var},
          Ulmo::testkit::makeParam(Ulmo::OpParameter::MomentsParams, mp));
  Ulmo::InstanceNormParamsT np;
  np.channels = kNormC;
  // Gamma and beta receive identical values, since both calls restart the generator with the same
  // seed and size.
  np.gamma = DnRandom(kNormC);
  np.beta = DnRandom(kNormC);
  m.addOp(Ulmo::OpType::InstanceNorm, "norm", {x, mean, var},
          {m.addTensor("y")},
          Ulmo::testkit::makeParam(Ulmo::OpParameter::InstanceNormParams, np));
  // Names the final result as the model's output; mean and var only pass between the two
  // operators.
  m.addOutputName("y");
  UlmoSession s(m.finish(), DnRandom(size_t(kNormC) * kNormSide * kNormSide),
                static_cast<int>(state.range(0)));
  Run(state, s);
  state.SetBytesProcessed(state.iterations() * 4 * kNormC * kNormSide *
                          kNormSide);
}

// Batch normalisation takes its statistics over batch, height and width for each channel. With a
// batch of 1 that is the same as taking them per instance, which is why it can stand beside
// instance normalisation.
void BM_UlmoInstanceNorm_OneDnnBatchNorm(benchmark::State& state) {
  using namespace dnnl;
  omp_set_num_threads(static_cast<int>(state.range(0)));
  engine eng(engine::kind::cpu, 0);
  stream strm(eng);
  const auto f32 = memory::data_type::f32;
  const memory::dims dims = {1, kNormC, kNormSide, kNormSide};
  memory::desc desc(dims, f32, memory::format_tag::nChw8c);
  // Without flags the primitive computes its own statistics in each execution instead of reading
  // given ones, and applies no scale or shift.
  batch_normalization_forward::desc d(prop_kind::forward_inference, desc, 1e-3f,
                                      normalization_flags::none);
  batch_normalization_forward::primitive_desc pd(d, eng);
  std::vector<float> in = DnRandom(size_t(kNormC) * kNormSide * kNormSide);
  memory plain({dims, f32, memory::format_tag::nchw}, eng, in.data());
  memory src(pd.src_desc(), eng), dst(pd.dst_desc(), eng);
  memory mean(pd.mean_desc(), eng), var(pd.variance_desc(), eng);
  reorder(plain, src).execute(strm, plain, src);
  strm.wait();
  batch_normalization_forward bn(pd);
  for (auto _ : state) {
    bn.execute(strm, {{DNNL_ARG_SRC, src},
                      {DNNL_ARG_DST, dst},
                      {DNNL_ARG_MEAN, mean},
                      {DNNL_ARG_VARIANCE, var}});
    strm.wait();
  }
  state.SetBytesProcessed(state.iterations() * 4 * kNormC * kNormSide *
                          kNormSide);
}

// Yields four rows, kernels 4 and 6 at 1 and 4 threads. The order of the names and values must
// match the benchmarks, which read range(0) as the kernel and range(1) as the thread count.
void DeconvArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"kernel", "threads"});
  for (int kernel : {4, 6}) {
    b->Args({kernel, 1});
    b->Args({kernel, 4});
  }
}

// Rates are taken from wall time. The default is the CPU time of the calling thread, which would
// miss work done on other threads and overstate the rows with 4 threads.
BENCHMARK(BM_UlmoDeconv2x)->Apply(DeconvArgs)->UseRealTime();
BENCHMARK(BM_UlmoDeconv2x_OneDnn)->Apply(DeconvArgs)->UseRealTime();
BENCHMARK(BM_UlmoLrnAcross5)->ArgName("threads")->Arg(1)->UseRealTime();
BENCHMARK(BM_UlmoLrnAcross5_OneDnn)->ArgName("threads")->Arg(1)->UseRealTime();
BENCHMARK(BM_UlmoInstanceNorm)->ArgName("threads")->Arg(1)->UseRealTime();
BENCHMARK(BM_UlmoInstanceNorm_OneDnnBatchNorm)
    ->ArgName("threads")
    ->Arg(1)
    ->UseRealTime();

}  // namespace
