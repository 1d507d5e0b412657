// The segmentation runtime's kernels beside OpenCV on the same input (the
// ratio is the figure), and whole frames through air_feed_frame with the
// tiny test model as the baseline.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "pose/air_gaussian_blur.h"
#include "pose/air_mask_resampler.h"
#include "pose/air_segment.h"
#include "pose/air_segment_internal.h"
#include "pose/frame_utils.h"
#include "pose/testing/random_bytes.h"
#include "pose/testing/segment_models.h"

namespace {

// Blurs one single-channel plane in the timed loop. Buffers are filled before the loop, so only
// the kernel is measured.
void BM_PoseBlur_Ours(benchmark::State& s) {
  const int w = s.range(0), h = s.range(1);
  std::vector<uint8_t> src = pose_testing::RandomBytes(w * h, 1), dst(w * h);
  for (auto _ : s)
    air_gaussian_blur(src.data(), w, h, w, 1, dst.data(), 1.0f, w, h, w, 1,
                      false, 3);
  // The iteration count is 64-bit and comes first, so the product is computed in 64 bits; one 720
  // x 1280 pass adds 921600 bytes.
  s.SetBytesProcessed(s.iterations() * w * h);
}
void BM_PoseBlur_OpenCv(benchmark::State& s) {
  const int w = s.range(0), h = s.range(1);
  // Keeps OpenCV on one thread. The setting is process-wide, so it also holds for benchmarks that
  // run later.
  cv::setNumThreads(1);
  std::vector<uint8_t> src = pose_testing::RandomBytes(w * h, 1);
  // cv::Mat takes rows before columns, and this header borrows the vector's memory without
  // copying, so src must outlive it.
  cv::Mat in(h, w, CV_8UC1, src.data()), out(h, w, CV_8UC1);
  for (auto _ : s)
    cv::GaussianBlur(in, out, cv::Size(3, 3), 1.0, 1.0, cv::BORDER_REFLECT_101);
  s.SetBytesProcessed(s.iterations() * w * h);
}
BENCHMARK(BM_PoseBlur_Ours)->Args({256, 256})->Args({720, 1280});
BENCHMARK(BM_PoseBlur_OpenCv)->Args({256, 256})->Args({720, 1280});

// 256 x 256 model mask up to a 720 x 1280 frame.
void BM_PoseResample_Ours(benchmark::State& s) {
  std::vector<uint8_t> src = pose_testing::RandomBytes(256 * 256, 2);
  std::vector<uint8_t> dst(720 * 1280);
  // One resampler serves all iterations, so its construction stays outside the timing.
  air_mask_resampler r;
  for (auto _ : s)
    r.resize(src.data(), 256, 256, 256, dst.data(), 720, 1280, 720, 1, true,
             true);
  s.SetBytesProcessed(s.iterations() * 720 * 1280);
}
// The same rows on the calling thread alone (every worker refused).
void BM_PoseResample_OursOneThread(benchmark::State& s) {
  std::vector<uint8_t> src = pose_testing::RandomBytes(256 * 256, 2);
  std::vector<uint8_t> dst(720 * 1280);
  air_mask_resampler r;
  for (auto _ : s) {
    // Requested again before each resize and inside the timed loop, so its small cost is part of
    // the figure.
    r.failThreadStartsForTesting(4);
    r.resize(src.data(), 256, 256, 256, dst.data(), 720, 1280, 720, 1, true,
             true);
  }
  s.SetBytesProcessed(s.iterations() * 720 * 1280);
}
void BM_PoseResample_OpenCv(benchmark::State& s) {
  cv::setNumThreads(1);
  std::vector<uint8_t> src = pose_testing::RandomBytes(256 * 256, 2);
  // The destination is 1280 rows by 720 columns, while cv::Size below is width first. As size and
  // type already match, resize writes into this buffer instead of allocating.
  cv::Mat in(256, 256, CV_8UC1, src.data()), out(1280, 720, CV_8UC1);
  for (auto _ : s)
    cv::resize(in, out, cv::Size(720, 1280), 0, 0, cv::INTER_LINEAR);
  s.SetBytesProcessed(s.iterations() * 720 * 1280);
}
// Wall time, because CPU time by default covers the calling thread and would miss work done on the
// resampler's workers.
BENCHMARK(BM_PoseResample_Ours)->UseRealTime();
BENCHMARK(BM_PoseResample_OursOneThread);
BENCHMARK(BM_PoseResample_OpenCv);

void BM_PoseRotate_Ours(benchmark::State& s) {
  std::vector<uint8_t> src = pose_testing::RandomBytes(720 * 1280 * 3, 3);
  // A quarter turn swaps the sides but keeps the byte count, 720 * 1280 * 3 = 2764800, so the
  // source size fits.
  std::vector<uint8_t> dst(src.size());
  int w, h;
  for (auto _ : s)
    rotate_frame(src.data(), 720, 1280, 3, 90, dst.data(), &w, &h);
  s.SetBytesProcessed(s.iterations() * src.size());
}
void BM_PoseRotate_OpenCv(benchmark::State& s) {
  cv::setNumThreads(1);
  std::vector<uint8_t> src = pose_testing::RandomBytes(720 * 1280 * 3, 3);
  // The output starts empty: the first rotate allocates it and later iterations reuse it.
  cv::Mat in(1280, 720, CV_8UC3, src.data()), out;
  for (auto _ : s)
    cv::rotate(in, out, cv::ROTATE_90_CLOCKWISE);
  s.SetBytesProcessed(s.iterations() * src.size());
}
BENCHMARK(BM_PoseRotate_Ours);
BENCHMARK(BM_PoseRotate_OpenCv);

// 720 x 1280 frames at rotation 90 through the tiny 256 x 256 model, frame
// skipping off (0) and on (1): ms per frame and model runs per second.
void BM_PoseFeedFrame(benchmark::State& s) {
  // mkdtemp overwrites the X's in place, so this must be a writable array.
  char folder[] = "/tmp/pose_segment_bench_XXXXXX";
  if (!mkdtemp(folder))
    std::abort();
  // The model is written before the context is created on its folder.
  pose_testing::WriteModel(folder, 0, pose_testing::TinySegmenter(256, 256));
  void* ctx = air_create_context(0, folder, s.range(0) != 0);
  std::vector<uint8_t> frame = pose_testing::RandomBytes(720 * 1280 * 3, 4);
  std::vector<uint8_t> mask(720 * 1280);
  int w, h;
  for (auto _ : s)
    air_feed_frame(ctx, frame.data(), 720, 1280, 90, true, w, h, mask.data(),
                   0);
  // kIsRate divides the count by the elapsed time, for example 300 runs in 10 s give 30. The count
  // must be read before the context is destroyed.
  s.counters["model_runs_per_s"] = benchmark::Counter(
      air_context_run_count(ctx), benchmark::Counter::kIsRate);
  air_destroy_context(ctx);
  // The file goes first because a directory can be removed only when empty.
  std::remove((std::string(folder) + "/bokeh_b.ulmo").c_str());
  std::remove(folder);
}
BENCHMARK(BM_PoseFeedFrame)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
