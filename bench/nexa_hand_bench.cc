// The hand library's numeric cores beside their references, one thread:
// the Jacobi SVD beside Eigen's JacobiSVD (3x3, 9x9, 64x64, float and
// double; target within 2x), the three-point pose, the hand networks at
// their CI input sizes on random weights beside OpenCV's DNN module running
// their ONNX twins with the same weights (ours include the input's
// conversion and the outputs' decoding, the twins are the forward pass
// alone), and the tracking run with 1, 4 and 8 hands as baselines.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <span>

#include "Eigen/SVD"
#include "benchmark/benchmark.h"
#include "nexa/hand/nexa_hand.h"
#include "nexa/hand/nexa_hand_networks.h"
#include "nexa/hand/nexa_three_point_pose.h"
#include "nexa/image/nexa_image.h"
#include "nexa/matrix/nexa_jacobi_svd.h"
#include "nexa/nexa_base.h"
#include "nexa/testing/hand_recipes.h"
#include "nexa/testing/model_writer.h"
#include "testing/py_oracle.h"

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

// Random weights for the four networks, as weight files for ours and as
// ONNX twins (the tests' torch rebuild, exported with the same weights) for
// OpenCV's DNN module; written once into a folder that lives as long as the
// process. Variant 0 has no twin (see hand_rebuild.py).
struct HandBenchModels {
  std::unique_ptr<test::PyOracle> py;  // owns the folder
  std::string files[4];                // detector, variants 0..2
  std::string onnx_error;              // empty when the twins were written
  std::string Onnx(const std::string& name) const {
    return py->folder() + "/" + name + ".onnx";
  }
};

const HandBenchModels& GetHandBenchModels() {
  static const HandBenchModels* models = [] {
    auto* m = new HandBenchModels;
    m->py = std::make_unique<test::PyOracle>();
    using Blocks = std::span<const nexa_test::Block>;
    const Blocks recipes[4] = {
        nexa_test::kHandDetectorRecipe, nexa_test::kHandKeypointV0Recipe,
        nexa_test::kHandKeypointV1Recipe, nexa_test::kHandKeypointV2Recipe};
    const char* names[4] = {"hand_detector", "hand_keypoint_v0",
                            "hand_keypoint_v1", "hand_keypoint_v2"};
    for (int k = 0; k < 4; ++k) {
      const std::vector<float> w = nexa_test::FillRandom(recipes[k], 50 + k);
      m->files[k] = m->py->folder() + "/" + names[k] + ".model";
      nexa_test::WriteModel(m->files[k], w);
      // File order: variants 1 and 2 end with weight node 166, and variant
      // 2 holds its writing-pose layer (node 167) at place 67.
      std::vector<float> sizes, nodes;
      for (size_t i = 0; i < recipes[k].size(); ++i) {
        int node = static_cast<int>(i) + 1;
        if (k >= 2 && i + 1 == recipes[k].size())
          node = 166;
        else if (k == 3 && i == 66)
          node = 167;
        sizes.push_back(static_cast<float>(recipes[k][i].size));
        nodes.push_back(static_cast<float>(node));
      }
      const std::string n = names[k];
      m->py->PutFloat32("w" + n, w, {int64_t(w.size())});
      m->py->PutFloat32("sizes_" + n, sizes, {int64_t(sizes.size())});
      m->py->PutFloat32("nodes_" + n, nodes, {int64_t(nodes.size())});
    }
    std::string error;  // the interpreter's warnings too
    if (!m->py->Run(std::string("import runpy\nrunpy.run_path('") +
                        TAVO_SOURCE_DIR +
                        "/src/nexa/testing/hand_rebuild.py', "
                        "run_name='__main__')\n",
                    &error))
      m->onnx_error = "torch.onnx.export failed: " + error;
    return m;
  }();
  return *models;
}

void BM_HandDetector160x120(benchmark::State& s) {
  const std::string& path = GetHandBenchModels().files[0];
  nexa_hand_detector_config c = {1, 0.6f,         10,      1,
                                 0, path.c_str(), nullptr, nullptr};
  nexa_hand_detector* d = nexa_hand_detector_create(&c);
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
  const std::string& path = GetHandBenchModels().files[1 + variant];
  nexa_hand_keypoint_config c = {1, path.c_str(), nullptr, nullptr};
  nexa_hand_keypoint_net* k = nexa_hand_keypoint_create(&c, variant);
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

// The ONNX twins' forward pass, one thread. Arg: 0 the detector at
// 160x120, 1 and 2 the keypoint variants at 224x224.
void BM_HandNetwork_OpenCvDnn(benchmark::State& s) {
  const HandBenchModels& m = GetHandBenchModels();
  if (!m.onnx_error.empty()) {
    s.SkipWithError(m.onnx_error.c_str());
    return;
  }
  const int k = static_cast<int>(s.range(0));
  const char* names[3] = {"hand_detector", "hand_keypoint_v1",
                          "hand_keypoint_v2"};
  cv::setNumThreads(1);
  cv::dnn::Net net;
  try {
    net = cv::dnn::readNetFromONNX(m.Onnx(names[k]));
  } catch (const cv::Exception& e) {
    s.SkipWithError(e.what());
    return;
  }
  net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
  net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
  const int shape[4] = {1, 3, k == 0 ? 120 : 224, k == 0 ? 160 : 224};
  cv::Mat blob(4, shape, CV_32F);
  cv::randu(blob, 0.0f, 1.0f);
  std::vector<cv::Mat> outs;
  const std::vector<cv::String> outputs = net.getUnconnectedOutLayersNames();
  net.setInput(blob);
  net.forward(outs, outputs);  // warm: allocation and layer fusion
  for (auto _ : s) {
    net.setInput(blob);
    net.forward(outs, outputs);
  }
  s.SetLabel(names[k]);
}
BENCHMARK(BM_HandNetwork_OpenCvDnn)
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond);

// The tracking run at 160x120 on designed weights: every detector anchor a
// hand, keypoint variant 0 answering an open hand filling the middle half
// of each crop (so a tracked box keeps its size); motion analysis on. The
// detector runs every fifth frame. Counters: the hands reported per frame and
// the bytes the context reserves at creation (the tracker's 128 histories, the
// 32 slots, the work frames).
void BM_HandTrackingRun(benchmark::State& s) {
  using nexa_test::kHandDetectorRecipe;
  using nexa_test::kHandKeypointV0Recipe;
  const std::string dir =
      std::string("/tmp/nexa_hand_bench_") + std::to_string(getpid());
  std::vector<float> det = nexa_test::FillZero(kHandDetectorRecipe);
  for (int block : {29, 31, 33, 34}) {
    auto b = nexa_test::Bias(det, kHandDetectorRecipe, block);
    for (size_t i = 0; i < b.size(); ++i)
      b[i] = i % 3 == 1 ? 6.0f : 0.0f;
  }
  std::vector<float> kp = nexa_test::FillZero(kHandKeypointV0Recipe);
  auto points = nexa_test::Bias(kp, kHandKeypointV0Recipe, 45);
  for (int i = 0; i < 21; ++i) {
    const int m = nexa_hand_keypoint_order[i];
    const int finger = (i + 3) / 4, joint = (i + 3) % 4;
    points[3 * m] = i == 0 ? 0.5f : 0.25f + 0.125f * (finger - 1);
    points[3 * m + 1] = i == 0 ? 0.7f : 0.55f - 0.1f * joint;
  }
  const float affine[6] = {1, 0, 0, 0, 1, 0};
  std::copy(affine, affine + 6,
            nexa_test::Bias(kp, kHandKeypointV0Recipe, 74).begin());
  nexa_test::Bias(kp, kHandKeypointV0Recipe, 46)[1] = 3;
  const std::string det_path = dir + "_hand.model";
  const std::string kp_path = dir + "_kp.model";
  if (!nexa_test::WriteModel(det_path, det) ||
      !nexa_test::WriteModel(kp_path, kp)) {
    s.SkipWithError("models not written");
    return;
  }
  nexa_hand_config c = {};
  c.mode = 0;
  c.input_size_index = 1;
  c.score_threshold = 0.5f;
  c.detect_interval = 5;
  c.min_hand_size = 10;
  c.hand_threshold = 0.5f;
  c.smoothing = 0.3f;
  c.score_blend = 0.5f;
  c.tracker_min_hits = 1;
  c.tracker_max_age = 5;
  c.motion_analysis = 1;
  c.field_of_view = 60;
  c.detector_model_path = det_path.c_str();
  c.keypoint_model_path = kp_path.c_str();
  nexa_hand_context* ctx = nexa_hand_create_detector_context(&c);
  unlink(det_path.c_str());
  unlink(kp_path.c_str());
  nexa_hand_info* info = nexa_hand_create_info(static_cast<int>(s.range(0)));
  nexa_image* im = nexa_image_create(160, 120, 1);
  if (!ctx || !info || !im) {
    s.SkipWithError("not built");
    return;
  }
  std::mt19937 rng(7);
  for (int64_t i = 0; i < nexa_matrix_data_length(im); ++i)
    im->data[i] = static_cast<uint8_t>(rng());
  int64_t hands = 0, frames = 0;
  for (auto _ : s) {
    nexa_hand_detect_run(info, im, ctx);
    hands += info->count;
    ++frames;
  }
  s.counters["hands"] = frames ? static_cast<double>(hands) / frames : 0;
  s.counters["context_bytes"] = static_cast<double>(
      ctx->tracker->capacity * ctx->tracker->user_length +
      int64_t{NEXA_HAND_MAX_HANDS} *
          (sizeof(nexa_hand_history) + sizeof(nexa_hand_frame) +
           sizeof(nexa_hand_box)));
  nexa_matrix_destroy_quiet(&im);
  nexa_hand_destroy_info(&info);
  nexa_hand_destroy_detector_context(&ctx);
}
BENCHMARK(BM_HandTrackingRun)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond);

}  // namespace
