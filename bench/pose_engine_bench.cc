// The pose decoder's peak search beside OpenCV's dilate + compare finding
// the same local maxima on the same maps (the ratio is the figure), the
// whole decode, and whole frames through pose_feed_frame with the
// constant-map test model as the baseline.
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "pose/pose_decode.h"
#include "pose/pose_engine.h"
#include "pose/testing/pose_maps.h"

namespace {

constexpr int kW = 20, kH = 32, kParts = 18, kMaxPeaks = 8;
constexpr float kThreshold = 0.2f;

// Three people side by side on the (1, 56, 32, 20) map set.
const std::vector<float>& ThreePeople() {
  static const std::vector<float> maps = pose_testing::MakeMaps(
      {pose_testing::Standing(4, 2), pose_testing::Standing(10, 6),
       pose_testing::Standing(16, 4)},
      kW, kH);
  return maps;
}

// Local maxima above the threshold with OpenCV: a 3 x 3 dilation equals
// the pixel at a maximum. Border pixels are left out, as ours leaves them.
int OpenCvPeaks(const std::vector<float>& maps,
                cv::Mat& dilated,
                cv::Mat& equal,
                cv::Mat& above,
                std::vector<cv::Point>& at) {
  static const cv::Mat kernel = cv::Mat::ones(3, 3, CV_8U);
  int found = 0;
  const cv::Rect inner(1, 1, kW - 2, kH - 2);
  for (int p = 0; p < kParts; ++p) {
    cv::Mat plane(kH, kW, CV_32F,
                  const_cast<float*>(maps.data()) + p * kW * kH);
    cv::dilate(plane, dilated, kernel);
    cv::compare(plane, dilated, equal, cv::CMP_EQ);
    cv::compare(plane, kThreshold, above, cv::CMP_GT);
    cv::bitwise_and(equal, above, equal);
    cv::findNonZero(equal(inner), at);
    found += static_cast<int>(at.size());
  }
  return found;
}

int OurPeaks(const std::vector<float>& maps, std::vector<float>& peaks) {
  findHeatmapPeaks(maps.data(), peaks.data(), kW, kH, kParts, kThreshold,
                   kMaxPeaks);
  int found = 0;
  for (int p = 0; p < kParts; ++p)
    found += static_cast<int>(peaks[p * (kMaxPeaks + 1) * 3]);
  return found;
}

void BM_PosePeaks_Ours(benchmark::State& s) {
  const std::vector<float>& maps = ThreePeople();
  std::vector<float> peaks(kParts * (kMaxPeaks + 1) * 3);
  int found = 0;
  for (auto _ : s) {
    found = OurPeaks(maps, peaks);
    benchmark::DoNotOptimize(peaks.data());
  }
  s.counters["peaks"] = found;
}
void BM_PosePeaks_OpenCv(benchmark::State& s) {
  cv::setNumThreads(1);
  const std::vector<float>& maps = ThreePeople();
  cv::Mat dilated, equal, above;
  std::vector<cv::Point> at;
  std::vector<float> peaks(kParts * (kMaxPeaks + 1) * 3);
  const int ours = OurPeaks(maps, peaks);
  int found = 0;
  for (auto _ : s)
    found = OpenCvPeaks(maps, dilated, equal, above, at);
  if (found != ours)
    s.SkipWithError("OpenCV and ours found different maxima");
  s.counters["peaks"] = found;
}
BENCHMARK(BM_PosePeaks_Ours);
BENCHMARK(BM_PosePeaks_OpenCv);

// Peaks, assembly and the arg-max merge of one frame's maps.
void BM_PoseDecode(benchmark::State& s) {
  const std::vector<float>& maps = ThreePeople();
  std::vector<float> keypoints;
  for (auto _ : s) {
    mergeDecode(maps.data(), keypoints, kW, kH, kMaxPeaks, kParts, kThreshold);
    benchmark::DoNotOptimize(keypoints.data());
  }
  s.counters["people"] = static_cast<double>(keypoints.size()) / 54;
}
BENCHMARK(BM_PoseDecode);

struct Models {
  std::string folder, vertical, horizontal;
};

const Models& ModelFiles() {
  static const Models models = [] {
    char folder[] = "/tmp/pose_engine_bench_XXXXXX";
    if (!mkdtemp(folder))
      std::abort();
    Models m{folder, std::string(folder) + "/v.ulmo",
             std::string(folder) + "/h.ulmo"};
    pose_testing::WriteFile(m.vertical, pose_testing::ConstantMapModel(
                                            160, 256, ThreePeople(), kW, kH));
    pose_testing::WriteFile(
        m.horizontal,
        pose_testing::ConstantMapModel(
            256, 160,
            pose_testing::MakeMaps({pose_testing::Standing(8, 4)}, kH, kW), kH,
            kW));
    return m;
  }();
  return models;
}

// 720 x 1280 frames, tracking mode, with actions; range(0) is frame
// skipping. With 4 threads each has its own engine (frames of all engines
// take turns under the engine lock).
void BM_PoseFeedFrame(benchmark::State& s) {
  const Models& m = ModelFiles();
  void* engine = pose_create_context(m.vertical.c_str(), m.horizontal.c_str(),
                                     m.folder.c_str(), 1, 0, s.range(0));
  std::vector<uint8_t> frame(720 * 1280 * 3);
  for (size_t i = 0; i < frame.size(); ++i)
    frame[i] = static_cast<uint8_t>(i * 7);
  std::vector<int32_t> record(kPoseRecordMaxInts);
  // Past the first frames and the slots' switch to their second instance.
  for (int i = 0; i < 3; ++i)
    pose_feed_frame(engine, frame.data(), 720, 1280, 0, record.data(), 0, 0, 0);
  for (auto _ : s) {
    if (pose_feed_frame(engine, frame.data(), 720, 1280, 0, record.data(), 0, 0,
                        0) != 0) {
      s.SkipWithError("frame refused");
      break;
    }
  }
  s.counters["people"] =
      benchmark::Counter(record[0], benchmark::Counter::kAvgThreads);
  pose_destroy_context(engine);
}
BENCHMARK(BM_PoseFeedFrame)
    ->ArgName("skip")
    ->Arg(0)
    ->Arg(1)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
