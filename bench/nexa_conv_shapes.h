// The convolution shapes the Nexa benchmarks and the instruction counter
// (tools/nexa_conv_count) run, with their inputs: the same shapes and values
// in both, so a count and a timing describe one case.
#ifndef BENCH_NEXA_CONV_SHAPES_H_
#define BENCH_NEXA_CONV_SHAPES_H_

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "nexa/cg/cpu/nexa_conv_kernels.h"

namespace nexa_bench {

struct BenchShape {
  int w, h, cin, cout, k, stride, pad, groups;
  int OutW() const { return (w + 2 * pad - k) / stride + 1; }
  int OutH() const { return (h + 2 * pad - k) / stride + 1; }
  double Flops() const {
    return 2.0 * cout * OutW() * OutH() * (cin / groups) * k * k;
  }
};

// Face detector stem, a depthwise layer of its last level, a pointwise
// layer, the landmark network's 6x6 head.
inline const BenchShape kBenchShapes[] = {
    {320, 240, 3, 16, 3, 2, 1, 1},
    {10, 8, 128, 128, 3, 1, 1, 128},
    {20, 15, 64, 128, 1, 1, 0, 1},
    {6, 6, 32, 128, 6, 1, 0, 1},
};

inline std::vector<float> BenchRandom(size_t n) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v)
    x = d(rng);
  return v;
}

inline nexa_tensor BenchTensor(int w, int h, int c, std::vector<float>* v) {
  nexa_tensor t = {};
  t.kind = NEXA_TENSOR_KIND;
  t.code = 6;
  t.dims = 3;
  t.extents[0] = w;
  t.extents[1] = h;
  t.extents[2] = c;
  t.element_size = 4;
  t.count = static_cast<int64_t>(v->size());
  t.byte_size = t.count * 4;
  t.data = v->data();
  return t;
}

// The convolution parameters of a shape (any type with BenchShape's fields).
template <typename Shape>
nexa_conv_param BenchParams(const Shape& s) {
  nexa_conv_param p = {};
  p.in_channels = s.cin;
  p.out_channels = s.cout;
  p.kernel_w = p.kernel_h = s.k;
  p.stride_x = p.stride_y = s.stride;
  p.pad_x = p.pad_y = s.pad;
  p.dilation_x = p.dilation_y = 1;
  p.groups = s.groups;
  return p;
}

}  // namespace nexa_bench

#endif  // BENCH_NEXA_CONV_SHAPES_H_
