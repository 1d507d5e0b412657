// nexa-conv-count: runs one of bench/nexa_conv_bench.cc's shapes N times,
// in Nexa's run mode 2 or through oneDNN's convolution_forward, for
// instruction counts under callgrind (count.sh takes the difference of two
// run lengths, so set-up and start-up drop out).
//
//   nexa-conv-count nexa|onednn SHAPE N
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <oneapi/dnnl/dnnl.hpp>
#include <random>
#include <vector>

#include "bench/nexa_conv_shapes.h"
#include "nexa/cg/cpu/nexa_conv_gemm.h"
#include "nexa/cg/cpu/nexa_conv_kernels.h"

// Times nothing itself: it repeats one convolution so that its cost can be counted from outside.
// The main function picks an entry of the shared shape table and hands it to one of two runners,
// which do the same work through different libraries. Each runner prepares its tensors and its
// plan or primitive once, on a single thread, and keeps just the convolution call inside the loop.
// The outputs are never read; only a status comes back, which becomes the exit code.
extern "C" void omp_set_num_threads(int);

namespace {

using Shape = nexa_bench::BenchShape;
using nexa_bench::BenchRandom;
using nexa_bench::BenchTensor;
using nexa_bench::kBenchShapes;

int RunNexa(const Shape& s, int n) {
  std::vector<float> in = BenchRandom(size_t(s.w) * s.h * s.cin);
  // For example, 32 channels in and out with 32 groups and k = 3 need 32 * 1 * 9 = 288 weights.
  std::vector<float> w =
      BenchRandom(size_t(s.cout) * (s.cin / s.groups) * s.k * s.k);
  std::vector<float> out(size_t(s.OutW()) * s.OutH() * s.cout);
  nexa_tensor ti = BenchTensor(s.w, s.h, s.cin, &in);
  nexa_tensor tw = BenchTensor(static_cast<int>(w.size()), 1, 1, &w);
  nexa_tensor to = BenchTensor(s.OutW(), s.OutH(), s.cout, &out);
  const nexa_conv_param p = nexa_bench::BenchParams(s);
  const int32_t threads = 1;
  nexa_gemm_conv_plan* plan =
      nexa_gemm_conv_plan_create(&ti, &tw, &p, &threads);
  int ret = plan ? 0 : 1;
  for (int i = 0; i < n && ret == 0; ++i) {
    // Groups are tested first, so a grouped shape with k = 1 still takes the depthwise path.
    ret = s.groups > 1 ? nexa_conv_depthwise_gemm(&to, &ti, &tw, &p, plan)
          : s.k == 1   ? nexa_conv_pointwise_gemm(&to, &ti, &tw, &p, plan)
                       : nexa_conv_general_gemm(&to, &ti, &tw, &p, plan);
  }
  nexa_gemm_conv_plan_destroy(&plan);
  return ret;
}

int RunOneDnn(const Shape& s, int n) {
  using namespace dnnl;
  omp_set_num_threads(1);
  engine eng(engine::kind::cpu, 0);
  stream strm(eng);
  const memory::dims src_dims = {1, s.cin, s.h, s.w};
  const memory::dims dst_dims = {1, s.cout, s.OutH(), s.OutW()};
  // Grouped weights need a leading group dimension: 32 channels in 32 groups with k = 3 give {32,
  // 1, 1, 3, 3}.
  const memory::dims w_dims = s.groups > 1
                                  ? memory::dims{s.groups, s.cout / s.groups,
                                                 s.cin / s.groups, s.k, s.k}
                                  : memory::dims{s.cout, s.cin, s.k, s.k};
  const auto f32 = memory::data_type::f32;
  convolution_forward::desc d(
      prop_kind::forward_inference, algorithm::convolution_direct,
      {src_dims, f32, memory::format_tag::any},
      {w_dims, f32, memory::format_tag::any},
      {dst_dims, f32, memory::format_tag::any}, {s.stride, s.stride},
      {s.pad, s.pad}, {s.pad, s.pad});
  convolution_forward::primitive_desc pd(d, eng);
  // The descriptor left the layouts open with "any", so the buffers must be sized from what the
  // primitive chose.
  memory src(pd.src_desc(), eng), wts(pd.weights_desc(), eng),
      dst(pd.dst_desc(), eng);
  convolution_forward conv(pd);
  for (int i = 0; i < n; ++i) {
    conv.execute(
        strm,
        {{DNNL_ARG_SRC, src}, {DNNL_ARG_WEIGHTS, wts}, {DNNL_ARG_DST, dst}});
    // execute may return early by contract; waiting completes each run before the next.
    strm.wait();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A wrong argument count becomes -1, so the range test fails before argv[1] is compared.
  const int shape = argc == 4 ? atoi(argv[2]) : -1;
  if (shape < 0 || shape >= 4 ||
      (strcmp(argv[1], "nexa") != 0 && strcmp(argv[1], "onednn") != 0)) {
    fprintf(stderr, "usage: %s nexa|onednn SHAPE(0-3) N\n", argv[0]);
    return 2;
  }
  const int n = atoi(argv[3]);
  const int ret = strcmp(argv[1], "nexa") == 0
                      ? RunNexa(kBenchShapes[shape], n)
                      : RunOneDnn(kBenchShapes[shape], n);
  if (ret != 0)
    fprintf(stderr, "run failed: %d\n", ret);
  return ret;
}
