// The hand library's numeric cores beside their references, one thread:
// the Jacobi SVD beside Eigen's JacobiSVD (3x3, 9x9, 64x64, float and
// double; target within 2x), the three-point pose, and the hand networks
// at their CI input sizes on weight files of ones (their cost does not
// depend on the values).
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "Eigen/SVD"
#include "benchmark/benchmark.h"
#include "nexa/hand/nexa_hand_networks.h"
#include "nexa/hand/nexa_three_point_pose.h"
#include "nexa/image/nexa_image.h"
#include "nexa/matrix/nexa_jacobi_svd.h"
#include "nexa/nexa_base.h"

namespace {

template <typename T>
std::vector<T> HandBenchMatrix(int n) {
  std::mt19937 rng(n);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<T> v(static_cast<size_t>(n) * n);
  for (T& x : v)
    x = static_cast<T>(u(rng));
  return v;
}

template <typename T>
void BM_JacobiSvd_Ours(benchmark::State& s) {
  const int n = static_cast<int>(s.range(0));
  const std::vector<T> a = HandBenchMatrix<T>(n);
  std::vector<T> b(a.size()), w(n), vt(a.size());
  const int e = static_cast<int>(sizeof(T));
  for (auto _ : s) {
    b = a;
    if constexpr (sizeof(T) == 8)
      jacobi_svd_dec_real64(b.data(), n * e, w.data(), vt.data(), n * e, n, n,
                            n, 0.0, 1e-15);
    else
      jacobi_svd_dec_real32(b.data(), n * e, w.data(), vt.data(), n * e, n, n,
                            n, 0.0, 1.1920929e-7f);
    benchmark::DoNotOptimize(w.data());
  }
}

template <typename T>
void BM_JacobiSvd_Eigen(benchmark::State& s) {
  const int n = static_cast<int>(s.range(0));
  const std::vector<T> a = HandBenchMatrix<T>(n);
  using M = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  const M m = Eigen::Map<const M>(a.data(), n, n);
  for (auto _ : s) {
    Eigen::JacobiSVD<M> svd(m, Eigen::ComputeFullU | Eigen::ComputeFullV);
    benchmark::DoNotOptimize(svd.singularValues().data());
  }
}

BENCHMARK(BM_JacobiSvd_Ours<double>)->Arg(3)->Arg(9)->Arg(64);
BENCHMARK(BM_JacobiSvd_Eigen<double>)->Arg(3)->Arg(9)->Arg(64);
BENCHMARK(BM_JacobiSvd_Ours<float>)->Arg(3)->Arg(9)->Arg(64);
BENCHMARK(BM_JacobiSvd_Eigen<float>)->Arg(3)->Arg(9)->Arg(64);

void BM_ThreePointPose(benchmark::State& s) {
  const float world[9] = {-35.538895f, -29.188995f, 0,
                          28.461111f,  -25.033514f, 0,
                          7.0777826f,  54.222511f,  0};
  const float image[6] = {290, 210, 350, 215, 330, 300};
  const float camera[9] = {554.256f, 0, 320, 0, 554.256f, 240, 0, 0, 1};
  double r[36], t[12];
  int n = 0;
  for (auto _ : s) {
    nexa_three_point_pose(r, t, world, image, camera, nullptr, &n);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_ThreePointPose);

std::string HandBenchModel(const char* name, int64_t values) {
  const std::string path = std::string("/tmp/nexa_hand_bench_") +
                           std::to_string(getpid()) + "_" + name;
  std::vector<float> w(values, 1.0f);
  uint8_t digest[16];
  nexa_md5(digest, w.data(), static_cast<int32_t>(values * 4));
  FILE* f = fopen(path.c_str(), "wb");
  if (f) {
    fwrite(w.data(), 4, w.size(), f);
    fwrite(digest, 1, 16, f);
    fclose(f);
  }
  return path;
}

void BM_HandDetector160x120(benchmark::State& s) {
  const std::string path =
      HandBenchModel("hand.model", NEXA_HAND_DETECTOR_WEIGHTS);
  nexa_hand_detector_config c = {1, 0.6f,         10,      1,
                                 0, path.c_str(), nullptr, nullptr};
  nexa_hand_detector* d = nexa_hand_detector_create(&c);
  unlink(path.c_str());
  nexa_image* im = nexa_image_create(160, 120, 1);
  if (!d || !im) {
    s.SkipWithError("not built");
    return;
  }
  nexa_hand_box boxes[32];
  int n = 0;
  for (auto _ : s)
    nexa_hand_detector_run(boxes, &n, 32, im, d);
  nexa_matrix_destroy_quiet(&im);
  nexa_hand_detector_destroy(&d);
}
BENCHMARK(BM_HandDetector160x120)->Unit(benchmark::kMillisecond);

void BM_HandKeypoint(benchmark::State& s) {
  const int variant = static_cast<int>(s.range(0));
  const int64_t values[3] = {NEXA_HAND_KEYPOINT_V0_WEIGHTS,
                             NEXA_HAND_KEYPOINT_V1_WEIGHTS,
                             NEXA_HAND_KEYPOINT_V2_WEIGHTS};
  const std::string path = HandBenchModel("kp.model", values[variant]);
  nexa_hand_keypoint_config c = {1, path.c_str(), nullptr, nullptr};
  nexa_hand_keypoint_net* k = nexa_hand_keypoint_create(&c, variant);
  unlink(path.c_str());
  const int side = variant == 0 ? 80 : 224;
  nexa_image* im = nexa_image_create(side, side, 1);
  if (!k || !im) {
    s.SkipWithError("not built");
    return;
  }
  nexa_hand_frame f;
  for (auto _ : s)
    nexa_hand_keypoint_run(&f, im, k, variant);
  nexa_matrix_destroy_quiet(&im);
  nexa_hand_keypoint_destroy(&k, variant);
}
BENCHMARK(BM_HandKeypoint)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond);

}  // namespace
