// nexa_matrix_gemm beside single-threaded OpenBLAS (the serial 64-bit-index
// build, so numpy's BLAS is left alone) and Eigen on the same operands:
// square products across the small/blocked boundary, and the linear
// layer's 1 x 352 times (128 x 352)^T. The packed-panel product of the
// matrix-product convolutions runs on its shapes beside the same two (a
// stem's patch product, a pointwise layer's, a square). GFLOP/s counts
// 2 * M * N * K.
// The Nexa figures include its fixed summation order (no fused
// multiply-add, no reassociation).
#include <benchmark/benchmark.h>

#include <Eigen/Core>
#include <cstring>
#include <random>
#include <vector>

#include "nexa/matrix/nexa_blocked_gemm.h"
#include "nexa/matrix/nexa_matrix_product.h"
#include "nexa/tracking/nexa_tracking.h"

extern "C" {
#include <x86_64-linux-gnu/openblas64-serial/cblas.h>
}

namespace {

// Holds one case's matrices for the benchmark that builds it. The fixed seed gives the Nexa,
// OpenBLAS and Eigen runs of a shape and type identical operands, so their GFLOP/s can be compared
// directly. The b vector has k * n elements either way; tb only decides whether they are read as k
// rows of n or as n rows of k that the product transposes.
template <typename T>
struct GemmOperands {
  int m, n, k;
  bool tb;
  std::vector<T> a, b, c;
  GemmOperands(int m_, int n_, int k_, bool tb_)
      : m(m_),
        n(n_),
        k(k_),
        tb(tb_),
        a(size_t(m_) * k_),
        b(size_t(k_) * n_),
        c(size_t(m_) * n_) {
    // One generator fills a first and then b, so swapping the loops changes both matrices. Values
    // are drawn as double for either type, which makes the float operands the double ones rounded.
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> d(-1, 1);
    for (auto& x : a)
      x = T(d(rng));
    for (auto& x : b)
      x = T(d(rng));
  }
};

// (m, n, k, transpose B): squares, then the linear layer.
void GemmArgs(benchmark::internal::Benchmark* b) {
  for (int n : {64, 128, 300, 512, 1024})
    b->Args({n, n, n, 0});
  // B is stored as 128 rows of 352 and read transposed: 1 x 352 times 352 x 128 gives 1 x 128.
  b->Args({1, 128, 352, 1});
}

// Called after the timing loop, when iterations() is the full count; kIsRate then divides by the
// measured time. The leading 2.0 keeps the product in double: 2 * 1024^3 is 2147483648, one more
// than an int can hold.
template <typename T>
void SetFlops(benchmark::State& s, const GemmOperands<T>& o) {
  s.counters["GFLOP/s"] =
      benchmark::Counter(2.0 * o.m * o.n * o.k * s.iterations() * 1e-9,
                         benchmark::Counter::kIsRate);
}

template <typename T>
void BM_NexaGemm(benchmark::State& s) {
  GemmOperands<T> o(s.range(0), s.range(1), s.range(2), s.range(3));
  const uint32_t code = sizeof(T) == 4 ? 6 : 7;
  nexa_image* a = nexa_matrix_create_header(o.m, o.k, 1, code);
  // The header describes B as stored, before any transpose: 128 x 352 for the linear layer, 45056
  // elements in either reading.
  nexa_image* b = o.tb ? nexa_matrix_create_header(o.n, o.k, 1, code)
                       : nexa_matrix_create_header(o.k, o.n, 1, code);
  nexa_image* c = nexa_matrix_create_header(o.m, o.n, 1, code);
  nexa_matrix_set_data(a, o.a.data(), o.a.size() * sizeof(T));
  nexa_matrix_set_data(b, o.b.data(), o.b.size() * sizeof(T));
  nexa_matrix_set_data(c, o.c.data(), o.c.size() * sizeof(T));
  // The scales go in by address and have the element type T, like the data. They are the 1 and 0
  // that the OpenBLAS call takes as alpha and beta.
  const T one = 1, zero = 0;
  for (auto _ : s) {
    if (nexa_matrix_gemm(c, a, 0, b, o.tb, &one, &zero) != 0)
      s.SkipWithError("nexa_matrix_gemm failed");
    benchmark::DoNotOptimize(o.c.data());
  }
  SetFlops(s, o);
  nexa_matrix_destroy_quiet(&a);
  nexa_matrix_destroy_quiet(&b);
  nexa_matrix_destroy_quiet(&c);
}

template <typename T>
void BM_OpenBlasGemm(benchmark::State& s) {
  GemmOperands<T> o(s.range(0), s.range(1), s.range(2), s.range(3));
  const auto tb = o.tb ? CblasTrans : CblasNoTrans;
  // In row-major order the leading dimension is the stored row length, so a transposed B uses k
  // (352 for the linear layer) and a plain one uses n.
  const int ldb = o.tb ? o.k : o.n;
  for (auto _ : s) {
    // The branch has to be settled at compile time: with T = double, the sgemm call would be given
    // double pointers and would not compile.
    if constexpr (sizeof(T) == 4)
      cblas_sgemm(CblasRowMajor, CblasNoTrans, tb, o.m, o.n, o.k, 1.0f,
                  o.a.data(), o.k, o.b.data(), ldb, 0.0f, o.c.data(), o.n);
    else
      cblas_dgemm(CblasRowMajor, CblasNoTrans, tb, o.m, o.n, o.k, 1.0,
                  o.a.data(), o.k, o.b.data(), ldb, 0.0, o.c.data(), o.n);
    benchmark::DoNotOptimize(o.c.data());
  }
  SetFlops(s, o);
}

template <typename T>
void BM_EigenGemm(benchmark::State& s) {
  GemmOperands<T> o(s.range(0), s.range(1), s.range(2), s.range(3));
  using Mat = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  // The maps wrap the vectors without copying. RowMajor must be spelled out because Eigen's
  // default is column-major, which would read the same data as other matrices.
  Eigen::Map<Mat> a(o.a.data(), o.m, o.k);
  Eigen::Map<Mat> b(o.b.data(), o.tb ? o.n : o.k, o.tb ? o.k : o.n);
  Eigen::Map<Mat> c(o.c.data(), o.m, o.n);
  for (auto _ : s) {
    // noalias() lets Eigen write straight into c instead of through a temporary. That is valid
    // only because c shares no storage with a or b.
    if (o.tb)
      c.noalias() = a * b.transpose();
    else
      c.noalias() = a * b;
    benchmark::DoNotOptimize(o.c.data());
  }
  SetFlops(s, o);
}

// (m, n, k, 0): the blocked product's shapes.
void BlockedArgs(benchmark::internal::Benchmark* b) {
  // The closing 0 leaves B untransposed in the OpenBLAS and Eigen runs that share this list.
  // BM_NexaBlockedGemm does not read it and passes false itself.
  b->Args({16, 4800, 27, 0});
  b->Args({128, 300, 1152, 0});
  b->Args({512, 512, 512, 0});
}

void BM_NexaBlockedGemm(benchmark::State& s) {
  GemmOperands<float> o(s.range(0), s.range(1), s.range(2), false);
  for (auto _ : s) {
    blocked_mat_mul_row_major_real32(o.m, o.n, o.k, o.a.data(), o.k, o.b.data(),
                                     1.0f, 0.0f, o.n, o.c.data(), o.n, 8, 8,
                                     mat_mul_micro_kernel_8x8);
    benchmark::DoNotOptimize(o.c.data());
  }
  SetFlops(s, o);
}

BENCHMARK(BM_NexaBlockedGemm)->Apply(BlockedArgs);
BENCHMARK_TEMPLATE(BM_OpenBlasGemm, float)->Apply(BlockedArgs);
BENCHMARK_TEMPLATE(BM_EigenGemm, float)->Apply(BlockedArgs);
BENCHMARK_TEMPLATE(BM_NexaGemm, float)->Apply(GemmArgs);
BENCHMARK_TEMPLATE(BM_OpenBlasGemm, float)->Apply(GemmArgs);
BENCHMARK_TEMPLATE(BM_EigenGemm, float)->Apply(GemmArgs);
BENCHMARK_TEMPLATE(BM_NexaGemm, double)->Apply(GemmArgs);
BENCHMARK_TEMPLATE(BM_OpenBlasGemm, double)->Apply(GemmArgs);
BENCHMARK_TEMPLATE(BM_EigenGemm, double)->Apply(GemmArgs);

// Predict, associate and update of a tracker holding 64 tracks, the
// detections moving two pixels a frame.
void BM_NexaTracker64(benchmark::State& s) {
  const nexa_tracker_config config = {1, 3, 0.1f, 0};
  nexa_tracker* t = nexa_tracker_create(&config);
  std::vector<float> dets;
  // Boxes of 20 x 20 sit on an 8 x 8 grid with a pitch of 40, so no two overlap: i = 9 gives (40,
  // 40, 60, 60). The fifth value is 1 throughout.
  for (int i = 0; i < 64; ++i) {
    const float x = 40.0f * (i % 8), y = 40.0f * (i / 8);
    dets.insert(dets.end(), {x, y, x + 20, y + 20, 1});
  }
  std::vector<int32_t> ids(64, -1);
  // Runs once before timing, with no association, so that the first timed frame already has tracks
  // to predict.
  nexa_tracker_update_by_id(dets.data(), ids.data(), nullptr, 64, nullptr, t);
  std::vector<float> boxes(5 * 64);
  for (auto _ : s) {
    for (size_t i = 0; i < dets.size(); i += 5) {
      // Both x edges move together, so the width stays 20 and a box still covers 18 of the 20
      // columns it held a frame earlier.
      dets[i] += 2;
      dets[i + 2] += 2;
    }
    nexa_track_list* l = nexa_tracker_predict(t);
    // The list packs four floats per box while the association takes five, as in dets, so each box
    // is widened with a 1. The buffer has room for 64 tracks.
    for (int i = 0; i < l->count; ++i) {
      memcpy(&boxes[5 * i], l->boxes + 4 * i, 4 * sizeof(float));
      boxes[5 * i + 4] = 1;
    }
    nexa_association* a =
        nexa_tracker_associate(dets.data(), 64, boxes.data(), l->count, 0.1f);
    nexa_tracker_update(dets.data(), ids.data(), nullptr, 64, a, t);
    // The association is released only after the update has used it, and the list only after its
    // boxes were copied and its count read.
    nexa_association_destroy(&a);
    nexa_track_list_destroy(&l);
  }
  // The rate is inverted to give time per frame: 1000 frames in 0.05 s make 0.001 / 0.05 = 0.02,
  // inverted 50 us.
  s.counters["us/frame"] = benchmark::Counter(
      s.iterations() * 1e-6,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  nexa_tracker_destroy(&t);
}
BENCHMARK(BM_NexaTracker64);

}  // namespace
