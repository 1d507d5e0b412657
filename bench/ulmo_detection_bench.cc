// Detection kernels beside their references, one thread, same inputs:
// suppression of 2000 random boxes beside OpenCV's dnn::NMSBoxes, top-k over
// rows of 10000 (k = 1 and 100) beside std::partial_sort with the same tie
// rule, and grid sampling of 1x32x128x128 with a 128x128 grid (bilinear,
// zero padding) beside cv::remap of the 32 planes with the same map.
#include <algorithm>
#include <cfloat>
#include <numeric>
#include <random>
#include <vector>

#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include "benchmark/benchmark.h"
#include "ulmo/backend/cpu/compute/detection_kernels.h"
#include "ulmo/backend/cpu/compute/grid_sample_kernels.h"

namespace {

// Runs each detection kernel and its reference over equal inputs made from fixed seeds. The inputs
// are function-local statics, so each benchmark builds its own copy once, before its timed loop,
// and the two sides of a pair still see the same values. Boxes and GridInput hold one data set in
// two forms, one for Ulmo and one for OpenCV, while the top-k pair reads the same plain rows.
// Result buffers live outside the loops, so later iterations can reuse their storage.
struct Boxes {
  std::vector<float> corners;  // x1, y1, x2, y2
  std::vector<float> scores;
  std::vector<cv::Rect2d> rects;
  Boxes() {
    std::mt19937 rng(2000);
    std::uniform_real_distribution<float> at(0, 1000), side(10, 100);
    for (int i = 0; i < 2000; ++i) {
      // The declarators are evaluated from left to right, so the draws always come in the order x,
      // y, w, h.
      const float x = at(rng), y = at(rng), w = side(rng), h = side(rng);
      corners.insert(corners.end(), {x, y, x + w, y + h});
      rects.emplace_back(x, y, w, h);
      // The scores are 2000 distinct steps from 0 to 0.9995. Shuffling them keeps their order
      // unrelated to position, and having no ties leaves a single ranking.
      scores.push_back(static_cast<float>(i) / 2000.0f);
    }
    std::shuffle(scores.begin(), scores.end(), rng);
  }
};

void BM_Suppression_Ours(benchmark::State& s) {
  static const Boxes b;
  std::vector<int32_t> kept;
  for (auto _ : s) {
    Ulmo::suppressOverlappingBoxes(b.corners.data(), b.scores.data(), 2000,
                                   2000, &kept, 0.5f, 0.0f);
    benchmark::DoNotOptimize(kept.data());
  }
  // Reports the size of the last result; comparing it with the other suppression benchmark shows
  // whether both kept equally many boxes.
  s.counters["kept"] = static_cast<double>(kept.size());
}

void BM_Suppression_OpenCV(benchmark::State& s) {
  static const Boxes b;
  std::vector<int> kept;
  for (auto _ : s) {
    // NMSBoxes takes the score threshold before the overlap limit, so 0.0f and 0.5f stand in the
    // opposite order to the Ulmo call.
    cv::dnn::NMSBoxes(b.rects, b.scores, 0.0f, 0.5f, kept);
    benchmark::DoNotOptimize(kept.data());
  }
  s.counters["kept"] = static_cast<double>(kept.size());
}

// Fills eight rows of 10000 from only 10001 possible integers, so values repeat within a row and
// the tie rule matters.
std::vector<float> TopKRows() {
  std::mt19937 rng(10000);
  std::uniform_int_distribution<int> v(-5000, 5000);
  std::vector<float> x(8 * 10000);
  for (float& f : x)
    f = static_cast<float>(v(rng));
  return x;
}

void BM_TopK_Ours(benchmark::State& s) {
  static const std::vector<float> x = TopKRows();
  const int k = static_cast<int>(s.range(0));
  std::vector<int32_t> indices(8 * k);
  std::vector<float> values(8 * k);
  for (auto _ : s) {
    // For k = 1 the arg-max kernel is called once per row; for a larger k a single call takes all
    // eight rows.
    if (k == 1) {
      for (int r = 0; r < 8; ++r)
        Ulmo::argMaxRowFloat(x.data() + r * 10000, 10000, &values[r],
                             &indices[r]);
    } else {
      Ulmo::topKFloat(10000, 8, x.data(), k, indices.data(), values.data());
    }
    benchmark::DoNotOptimize(indices.data());
  }
}

void BM_TopK_PartialSort(benchmark::State& s) {
  static const std::vector<float> x = TopKRows();
  const int k = static_cast<int>(s.range(0));
  std::vector<int32_t> order(10000);
  std::vector<int32_t> indices(8 * k);
  for (auto _ : s) {
    for (int r = 0; r < 8; ++r) {
      const float* row = x.data() + r * 10000;
      // The sort permutes order, so the indices must be reset for each row. This reset is part of
      // the measured time.
      std::iota(order.begin(), order.end(), 0);
      // Larger values come first and equal values go by lower index, which leaves no two entries
      // equivalent. A row of 7, 9, 9 with k = 2 gives indices 1 and 2.
      std::partial_sort(order.begin(), order.begin() + k, order.end(),
                        [row](int32_t a, int32_t b) {
                          return row[a] > row[b] || (row[a] == row[b] && a < b);
                        });
      std::copy_n(order.begin(), k, indices.begin() + r * k);
    }
    benchmark::DoNotOptimize(indices.data());
  }
}

struct GridInput {
  static constexpr int kChannels = 32, kSide = 128;
  std::vector<float> packed;  // 8 blocks of 128 x 128 x 4
  std::vector<cv::Mat> planes;
  std::vector<float> grid;  // 128 x 128 (x, y)
  cv::Mat mapX, mapY;
  GridInput() {
    std::mt19937 rng(128);
    // The grid range goes slightly past -1 and 1, so some samples fall outside the image and use
    // the zero padding.
    std::uniform_real_distribution<float> v(-1, 1), g(-1.05f, 1.05f);
    packed.resize(kChannels * kSide * kSide);
    for (float& f : packed)
      f = v(rng);
    for (int c = 0; c < kChannels; ++c) {
      cv::Mat p(kSide, kSide, CV_32FC1);
      // Unpacks one channel from the four-channel blocks. Channel 5 at pixel 10 is in block 1,
      // lane 1: (16384 + 10) * 4 + 1 = 65577.
      for (int i = 0; i < kSide * kSide; ++i)
        p.at<float>(i) = packed[((c / 4) * kSide * kSide + i) * 4 + c % 4];
      planes.push_back(p);
    }
    grid.resize(kSide * kSide * 2);
    for (float& f : grid)
      f = g(rng);
    mapX.create(kSide, kSide, CV_32FC1);
    mapY.create(kSide, kSide, CV_32FC1);
    // Grid values -1, 0 and 1 become pixel coordinates -0.5, 63.5 and 127.5.
    for (int i = 0; i < kSide * kSide; ++i) {
      // The same pixel coordinates as without aligned corners.
      mapX.at<float>(i) = ((grid[2 * i] + 1) * kSide - 1) * 0.5f;
      mapY.at<float>(i) = ((grid[2 * i + 1] + 1) * kSide - 1) * 0.5f;
    }
  }
};

void BM_GridSample_Ours(benchmark::State& s) {
  static const GridInput in;
  constexpr int kSide = GridInput::kSide;
  std::vector<float> xy(kSide * kSide * 2);
  std::vector<float> out(in.packed.size());
  for (auto _ : s) {
    // The coordinates are computed once per iteration and shared by all blocks. This conversion is
    // timed here, while cv::remap reads maps prepared in GridInput.
    Ulmo::gridSampleComputeCoordinates(xy.data(), in.grid.data(), kSide, kSide,
                                       kSide, kSide, kSide * 2, false);
    for (int b = 0; b < GridInput::kChannels / 4; ++b) {
      // Each block spans 128 x 128 x 4 = 65536 floats, so block 3 starts at 196608.
      const int64_t plane = int64_t{b} * kSide * kSide * 4;
      Ulmo::gridSampleInterpolate(out.data() + plane, in.packed.data() + plane,
                                  xy.data(), kSide, kSide, kSide * kSide, false,
                                  true);
    }
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_GridSample_OpenCVRemap(benchmark::State& s) {
  static const GridInput in;
  // This is a process-wide OpenCV setting that holds remap to one thread, like the kernel it is
  // compared with.
  cv::setNumThreads(1);
  std::vector<cv::Mat> out(GridInput::kChannels);
  for (auto _ : s) {
    for (int c = 0; c < GridInput::kChannels; ++c)
      cv::remap(in.planes[c], out[c], in.mapX, in.mapY, cv::INTER_LINEAR,
                cv::BORDER_CONSTANT, cv::Scalar(0));
    benchmark::DoNotOptimize(out.data());
  }
}

}  // namespace

BENCHMARK(BM_Suppression_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Suppression_OpenCV)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TopK_Ours)->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TopK_PartialSort)->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GridSample_Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GridSample_OpenCVRemap)->Unit(benchmark::kMicrosecond);
