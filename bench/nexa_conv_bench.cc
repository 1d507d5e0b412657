// The float convolutions of run modes 0, 1 and 2 on the face detector's and
// the landmark network's shapes, one thread, beside oneDNN's
// convolution_forward on the same shapes (oneDNN picks its own blocked layouts;
// the reorders happen outside the timed loop). GFLOP/s counts 2 * C_out * H_out
// * W_out * C_in / groups * k * k per run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <oneapi/dnnl/dnnl.hpp>
#include <random>
#include <vector>

#include "nexa/cg/cpu/nexa_conv_blocked.h"
#include "nexa/cg/cpu/nexa_conv_gemm.h"
#include "nexa/cg/cpu/nexa_conv_kernels.h"
#include "nexa_conv_shapes.h"

// Declared by hand in place of including omp.h; C linkage is needed for the name to match the
// OpenMP runtime's symbol.
extern "C" void omp_set_num_threads(int);

namespace {

using nexa_bench::BenchParams;
using nexa_bench::BenchRandom;
using nexa_bench::BenchShape;
using nexa_bench::BenchTensor;
using nexa_bench::kBenchShapes;

// Call this after the timed loop, when the iteration count is final. The first shape gives 160x120
// outputs and 2 * 16 * 160 * 120 * 3 * 9 = 16588800 operations, so 1 ms per run reads as about
// 16.6 GFLOP/s.
void SetFlops(benchmark::State& state, const BenchShape& s) {
  state.counters["GFLOP/s"] = benchmark::Counter(
      s.Flops() * state.iterations() * 1e-9, benchmark::Counter::kIsRate);
}

// Picks the kernel from the shape: depthwise when grouped, pointwise for k = 1, general otherwise.
// One untimed run must match the reference before the loop starts, so a wrong kernel never yields
// a figure.
void BM_NexaConv_Nexa(benchmark::State& state) {
  const BenchShape& s = kBenchShapes[state.range(0)];
  const bool dw = s.groups > 1;
  std::vector<float> in = BenchRandom(static_cast<size_t>(s.w) * s.h * s.cin);
  // One filter covers only the input channels of its group: the depthwise shape needs 128 * 1 * 3
  // * 3 = 1152 weights, the 6x6 head 128 * 32 * 6 * 6 = 147456.
  std::vector<float> w =
      BenchRandom(static_cast<size_t>(s.cout) * (s.cin / s.groups) * s.k * s.k);
  std::vector<float> out(static_cast<size_t>(s.OutW()) * s.OutH() * s.cout);
  nexa_tensor ti = BenchTensor(s.w, s.h, s.cin, &in);
  // The weights go in as one flat row; their channel and kernel sizes come from the parameters.
  nexa_tensor tw = BenchTensor(static_cast<int>(w.size()), 1, 1, &w);
  nexa_tensor to = BenchTensor(s.OutW(), s.OutH(), s.cout, &out);
  const nexa_conv_param p = BenchParams(s);
  const int32_t threads = 1;
  // The vector copies chosen at load time must give the reference's bits.
  std::vector<float> ref(out.size());
  nexa_tensor tr = BenchTensor(s.OutW(), s.OutH(), s.cout, &ref);
  // The single | does not short-circuit, so kernel and reference both run and fill their buffers,
  // and a non-zero code from either one survives in the result.
  const int checked =
      dw ? nexa_conv_depthwise_direct(&to, &ti, &tw, &p, &threads) |
               nexa_conv_depthwise_reference(&tr, &ti, &tw, &p)
         : (s.k == 1 ? nexa_conv_pointwise_direct(&to, &ti, &tw, &p, &threads)
                     : nexa_conv_general_direct(&to, &ti, &tw, &p, &threads)) |
               nexa_conv_general_reference(&tr, &ti, &tw, &p);
  // Compares bytes, 4 per float, so even 0.0 against -0.0 counts as a difference. The return codes
  // are tested first.
  if (checked != 0 || memcmp(out.data(), ref.data(), out.size() * 4) != 0) {
    state.SkipWithError("differs from the reference");
    return;
  }
  for (auto _ : state) {
    int ret;
    if (dw)
      ret = nexa_conv_depthwise_direct(&to, &ti, &tw, &p, &threads);
    else if (s.k == 1)
      ret = nexa_conv_pointwise_direct(&to, &ti, &tw, &p, &threads);
    else
      ret = nexa_conv_general_direct(&to, &ti, &tw, &p, &threads);
    if (ret != 0)
      state.SkipWithError("kernel failed");
    benchmark::DoNotOptimize(out.data());
  }
  SetFlops(state, s);
}

// The dense kernel over weights rearranged beforehand, as op 13 runs it
// after its prepare (the depthwise and 1x1 shapes have no such step).
void BM_NexaConv_NexaPrepacked(benchmark::State& state) {
  const BenchShape& s = kBenchShapes[state.range(0)];
  std::vector<float> in = BenchRandom(static_cast<size_t>(s.w) * s.h * s.cin);
  std::vector<float> w =
      BenchRandom(static_cast<size_t>(s.cout) * s.cin * s.k * s.k);
  std::vector<float> out(static_cast<size_t>(s.OutW()) * s.OutH() * s.cout);
  std::vector<float> ref(out.size());
  nexa_tensor ti = BenchTensor(s.w, s.h, s.cin, &in);
  nexa_tensor tw = BenchTensor(static_cast<int>(w.size()), 1, 1, &w);
  nexa_tensor to = BenchTensor(s.OutW(), s.OutH(), s.cout, &out);
  nexa_tensor tr = BenchTensor(s.OutW(), s.OutH(), s.cout, &ref);
  nexa_conv_param p = BenchParams(s);
  // The weights above are sized for every input channel, so the parameters must describe an
  // ungrouped convolution.
  p.groups = 1;
  const int32_t threads = 1;
  // The library gives the element count of the packed layout, which need not equal w.size().
  std::vector<float> packed(nexa_conv_general_packed_count(&p));
  // The chain runs left to right and stops at the first failure: packing has to precede the packed
  // kernel, and the buffers are compared only once both outputs exist.
  if (nexa_conv_general_pack(packed.data(), static_cast<int64_t>(packed.size()),
                             &tw, &p) != 0 ||
      nexa_conv_general_direct_packed(&to, &ti, &tw, packed.data(), &p,
                                      &threads) != 0 ||
      nexa_conv_general_reference(&tr, &ti, &tw, &p) != 0 ||
      memcmp(out.data(), ref.data(), out.size() * 4) != 0) {
    state.SkipWithError("differs from the reference");
    return;
  }
  for (auto _ : state) {
    nexa_conv_general_direct_packed(&to, &ti, &tw, packed.data(), &p, &threads);
    benchmark::DoNotOptimize(out.data());
  }
  SetFlops(state, s);
}

// Largest |a - b| / max(1, |b|).
double BenchWorst(const std::vector<float>& a, const std::vector<float>& b) {
  double worst = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    // Relative for large values, absolute below 1: 20.001 against 20 gives 0.00005, while 0.5001
    // against 0.5 gives 0.0001. The max also avoids a division by zero.
    const double e =
        std::abs(double(a[i]) - b[i]) / std::max(1.0, std::abs(double(b[i])));
    worst = std::max(worst, e);
  }
  return worst;
}

// Modes 1 and 2 as the operator runs them after its prepare: mode 1
// converts the planar input, runs the block kernels and turns the result
// back into planes; mode 2 runs its plan. Checked against the reference.
void BM_NexaConv_Mode(benchmark::State& state) {
  const BenchShape& s = kBenchShapes[state.range(0)];
  const int mode = static_cast<int>(state.range(1));
  const bool dw = s.groups > 1;
  std::vector<float> in = BenchRandom(static_cast<size_t>(s.w) * s.h * s.cin);
  std::vector<float> w =
      BenchRandom(static_cast<size_t>(s.cout) * (s.cin / s.groups) * s.k * s.k);
  std::vector<float> out(static_cast<size_t>(s.OutW()) * s.OutH() * s.cout);
  std::vector<float> blocked(out.size()), ref(out.size());
  nexa_tensor ti = BenchTensor(s.w, s.h, s.cin, &in);
  nexa_tensor tw = BenchTensor(static_cast<int>(w.size()), 1, 1, &w);
  nexa_tensor to = BenchTensor(s.OutW(), s.OutH(), s.cout, &out);
  nexa_tensor tb = BenchTensor(s.OutW(), s.OutH(), s.cout, &blocked);
  nexa_tensor tr = BenchTensor(s.OutW(), s.OutH(), s.cout, &ref);
  const nexa_conv_param p = BenchParams(s);
  const int32_t threads = 1;
  // Runs before any plan exists, so this early return has nothing to release.
  if ((dw ? nexa_conv_depthwise_reference(&tr, &ti, &tw, &p)
          : nexa_conv_general_reference(&tr, &ti, &tw, &p)) != 0) {
    state.SkipWithError("reference failed");
    return;
  }
  nexa_gemm_conv_plan* gemm = nullptr;
  nexa_blocked_conv_plan* plan = nullptr;
  // Captures by reference, because the plan pointers are still null here and are set further down.
  // The same closure serves the check and the timed loop, so both take the same path.
  auto run = [&]() {
    if (mode == 2) {
      return dw         ? nexa_conv_depthwise_gemm(&to, &ti, &tw, &p, gemm)
             : s.k == 1 ? nexa_conv_pointwise_gemm(&to, &ti, &tw, &p, gemm)
                        : nexa_conv_general_gemm(&to, &ti, &tw, &p, gemm);
    }
    const int ret = dw ? nexa_conv_depthwise_blocked(&tb, &ti, &tw, &p, plan)
                    : s.k == 1
                        ? nexa_conv_pointwise_blocked(&tb, &ti, &tw, &p, plan)
                        : nexa_conv_general_blocked(&tb, &ti, &tw, &p, plan);
    // Mode 1 leaves its result in channel blocks, while the reference is planar. Unpacking here
    // makes the two comparable and puts its cost into the timed figure.
    nexa_unpack_channel_blocks(out.data(), blocked.data(), s.cout, s.OutH(),
                               s.OutW());
    return ret;
  };
  // Only the plan of the chosen mode is built, and outside the loop, so its preparation is not
  // timed.
  if (mode == 2)
    gemm = nexa_gemm_conv_plan_create(&ti, &tw, &p, &threads);
  else
    plan = nexa_blocked_conv_plan_create(&ti, &tw, &p, &threads);
  // Without a plan the code is set to 1 and the kernels are never called. Otherwise this run fills
  // the output for the comparison below.
  const int first = (gemm || plan) ? run() : 1;
  // Failures go through this if-else chain instead of returning, so that each path from here
  // reaches the destroy calls at the end. The accepted error is 1e-4 rather than equal bits, since
  // float sums can change with the order of addition.
  if (first != 0) {
    state.SkipWithError(first == 4 ? "shape not computed in this mode"
                                   : "no plan or the run failed");
  } else if (BenchWorst(out, ref) > 1e-4) {
    state.SkipWithError("differs from the reference");
  } else {
    for (auto _ : state) {
      run();
      benchmark::DoNotOptimize(out.data());
    }
    SetFlops(state, s);
  }
  nexa_gemm_conv_plan_destroy(&gemm);
  nexa_blocked_conv_plan_destroy(&plan);
}

void BM_NexaConv_OneDnn(benchmark::State& state) {
  using namespace dnnl;
  omp_set_num_threads(1);
  const BenchShape& s = kBenchShapes[state.range(0)];
  engine eng(engine::kind::cpu, 0);
  stream strm(eng);
  const memory::dims src_dims = {1, s.cin, s.h, s.w};
  const memory::dims dst_dims = {1, s.cout, s.OutH(), s.OutW()};
  // Grouped weights take a fifth, leading dimension: the depthwise shape becomes {128, 1, 1, 3,
  // 3}, the stem stays {16, 3, 3, 3}.
  const memory::dims w_dims = s.groups > 1
                                  ? memory::dims{s.groups, s.cout / s.groups,
                                                 s.cin / s.groups, s.k, s.k}
                                  : memory::dims{s.cout, s.cin, s.k, s.k};
  const auto f32 = memory::data_type::f32;
  // The tag any leaves each layout to the primitive, which settles it when the primitive_desc is
  // created.
  memory::desc src_any(src_dims, f32, memory::format_tag::any);
  memory::desc dst_any(dst_dims, f32, memory::format_tag::any);
  memory::desc w_any(w_dims, f32, memory::format_tag::any);
  convolution_forward::desc d(
      prop_kind::forward_inference, algorithm::convolution_direct, src_any,
      w_any, dst_any, {s.stride, s.stride}, {s.pad, s.pad}, {s.pad, s.pad});
  convolution_forward::primitive_desc pd(d, eng);
  std::vector<float> in = BenchRandom(static_cast<size_t>(s.w) * s.h * s.cin);
  std::vector<float> w =
      BenchRandom(static_cast<size_t>(s.cout) * (s.cin / s.groups) * s.k * s.k);
  // These wrap the vectors without copying, so in and w must stay alive until the reorders have
  // finished.
  memory plain_src({src_dims, f32, memory::format_tag::nchw}, eng, in.data());
  memory plain_w(
      {w_dims, f32,
       s.groups > 1 ? memory::format_tag::goihw : memory::format_tag::oihw},
      eng, w.data());
  // Allocated by oneDNN in the layouts that pd chose, so pd must come first.
  memory src(pd.src_desc(), eng), wts(pd.weights_desc(), eng),
      dst(pd.dst_desc(), eng);
  reorder(plain_src, src).execute(strm, plain_src, src);
  reorder(plain_w, wts).execute(strm, plain_w, wts);
  // Work on a stream may complete later than execute returns; waiting here keeps the reorders out
  // of the timing.
  strm.wait();
  convolution_forward conv(pd);
  for (auto _ : state) {
    conv.execute(
        strm,
        {{DNNL_ARG_SRC, src}, {DNNL_ARG_WEIGHTS, wts}, {DNNL_ARG_DST, dst}});
    // The wait belongs to the timed work: without it an iteration could end before its convolution
    // does.
    strm.wait();
  }
  SetFlops(state, s);
}

// Registers one run per table index, so a shape added to kBenchShapes is picked up here, but not
// by the fixed lists given to the prepacked and mode benchmarks.
void BenchShapeArgs(benchmark::internal::Benchmark* b) {
  b->ArgName("shape");
  for (int i = 0; i < static_cast<int>(std::size(kBenchShapes)); ++i)
    b->Arg(i);
}

BENCHMARK(BM_NexaConv_Nexa)->Apply(BenchShapeArgs);
// Shapes 0 and 3 are the ungrouped ones with kernels larger than 1x1, which the general kernel
// handles.
BENCHMARK(BM_NexaConv_NexaPrepacked)->Arg(0)->Arg(3);
// Four shapes times two modes make eight runs; the mode arrives as range(1).
BENCHMARK(BM_NexaConv_Mode)
    ->ArgNames({"shape", "mode"})
    ->ArgsProduct({{0, 1, 2, 3}, {1, 2}});
BENCHMARK(BM_NexaConv_OneDnn)->Apply(BenchShapeArgs);

}  // namespace
