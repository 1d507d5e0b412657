// The makeup geometry per frame, each beside its reference in the same
// run: the whole-face mesh fitted to 1 and 4 faces beside a plain copy of
// the same landmarks (target: under 200 µs for 4 faces), and the eye mask
// with the iris refit of one face beside the bare OpenCV fillConvexPoly
// calls it makes (target: within 3x of them).
#include <stdint.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "marlo/algorithm/face_mask_mesh.h"
#include "marlo/algorithm/face_mesh_fitting.h"
#include "marlo/algorithm/landmark_refine.h"
#include "opencv2/imgproc.hpp"

namespace {

using marlo::Vec3;
using namespace marlo::algorithm;

const std::string kMakeupRoot =
    std::string(TAVO_MARLO_RESOURCES) + "/marlo_res/makeup";

FaceMeshOpener FileOpener() {
  return
      [](const std::string& path, uint32_t) -> std::unique_ptr<std::istream> {
        auto in = std::make_unique<std::ifstream>(path);
        if (!in->is_open())
          return nullptr;
        return in;
      };
}

// `faces` copies of the standard face, 300 pixels wide, side by side.
std::vector<Vec3> Faces(int faces) {
  std::ifstream in(kMakeupRoot + kStdFacePointFile);
  int n = 0;
  in >> n;
  std::vector<Vec3> one(n);
  for (Vec3& p : one) {
    in >> p.x >> p.y;
    p.x = p.x * 300.f + 50.f;
    p.y = p.y * 300.f + 100.f;
    p.z = 0.9f;
  }
  std::vector<Vec3> out;
  for (int f = 0; f < faces; ++f) {
    for (Vec3 p : one) {
      p.x += 320.f * f;
      out.push_back(p);
    }
  }
  return out;
}

void BM_MakeupFit_Ours(benchmark::State& state) {
  const int faces = static_cast<int>(state.range(0));
  FaceMeshContext context;
  if (!LoadFaceMaskMeshes(context, kFaceElementWhole, kMakeupRoot,
                          FileOpener())) {
    state.SkipWithError("the generated makeup folder is missing");
    return;
  }
  const std::vector<Vec3> landmarks = Faces(faces);
  const std::vector<std::vector<float>> poses(faces, {0.f, 0.f, 0.1f});
  std::vector<float> v, t;
  std::vector<int16_t> i;
  for (auto _ : state) {
    FitFaceMaskMesh(context, landmarks, poses, &v, &t, &i, faces, false);
    benchmark::DoNotOptimize(i.data());
  }
  state.counters["vertices"] = v.size() / 3;
}

void BM_MakeupFit_LandmarkCopy(benchmark::State& state) {
  const std::vector<Vec3> landmarks = Faces(static_cast<int>(state.range(0)));
  std::vector<float> out;
  for (auto _ : state) {
    out.clear();
    for (const Vec3& p : landmarks) {
      out.push_back(p.x);
      out.push_back(p.y);
      out.push_back(p.z);
    }
    benchmark::DoNotOptimize(out.data());
  }
}

constexpr int kW = 720, kH = 1280;

struct EyeFrame {
  EyeFrame() : pixels(kW * kH * 3, 180), mask(kW * kH) {
    landmarks = Faces(1);
    for (Vec3& p : landmarks) {  // a face 600 pixels wide, irises of 13
      p.x = (p.x - 50.f) * 2.f + 60.f;
      p.y = (p.y - 100.f) * 2.f + 300.f;
    }
    cv::Mat image(kH, kW, CV_8UC3, pixels.data());
    for (int iris : {259, 279}) {
      cv::circle(image, cv::Point(landmarks[iris].x, landmarks[iris].y), 14,
                 cv::Scalar(30, 30, 30), cv::FILLED);
    }
  }
  std::vector<uint8_t> pixels, mask;
  std::vector<Vec3> landmarks;
};

void BM_EyeMask_Ours(benchmark::State& state) {
  EyeFrame f;
  for (auto _ : state) {
    std::vector<Vec3> lm = f.landmarks;
    int low = 0, high = 0;
    BuildEyeWhiteMask(lm, {1.f, 1.f}, kH, kW, f.pixels.data(), f.mask.data(),
                      &low, &high, 1);
    FitIrisContours(&lm, {1.f, 1.f}, kH, kW, f.pixels.data(), (low + high) / 2,
                    1);
    benchmark::DoNotOptimize(lm.data());
  }
}

// What the mask step costs at least: clearing the mask and filling both
// eye polygons.
void BM_EyeMask_FillConvexPoly(benchmark::State& state) {
  EyeFrame f;
  std::vector<cv::Point> e1, e2;
  for (int k = 106; k <= 116; ++k)
    e1.emplace_back(f.landmarks[k].x, f.landmarks[k].y);
  for (int k = 127; k >= 117; --k)
    e1.emplace_back(f.landmarks[k].x, f.landmarks[k].y);
  for (int k = 138; k >= 128; --k)
    e2.emplace_back(f.landmarks[k].x, f.landmarks[k].y);
  for (int k = 139; k <= 149; ++k)
    e2.emplace_back(f.landmarks[k].x, f.landmarks[k].y);
  for (auto _ : state) {
    cv::Mat mask(kH, kW, CV_8UC1, f.mask.data());
    mask.setTo(0);
    cv::fillConvexPoly(mask, e1, cv::Scalar(255), cv::LINE_8, 0);
    cv::fillConvexPoly(mask, e2, cv::Scalar(255), cv::LINE_8, 0);
    benchmark::DoNotOptimize(f.mask.data());
  }
}

BENCHMARK(BM_MakeupFit_Ours)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MakeupFit_LandmarkCopy)
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EyeMask_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EyeMask_FillConvexPoly)->Unit(benchmark::kMicrosecond);

}  // namespace
