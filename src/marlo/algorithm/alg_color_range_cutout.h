// Colour-range analysis: on each frame, the dominant background colour near
// a requested hue and the box of HSV values it occupies, with the
// probability that the frame shows such a plain backdrop. Published as a
// ColorRangeCutoutAlgData record to the observers of function type
// ColorRangeCutout (0x800); the colour-range cutout component keys the
// box out in its shader.
//
//   engine->RegisterFunc(CreateRef<AlgColorRangeCutoutFunc>(ctx, owner,
//       [](const SharedRef<ColorRangeCutoutAlgData>& r) { Use(*r); }));
//
// The frame's shorter side is brought to about 240 pixels, converted to
// full-circle HSV, and searched twice in a 3-D histogram (8 then 16 bins an
// axis) inside a box around the requested hue; the range of each channel
// comes from peak widths on the fine histogram's projections. Frames under
// 2 × 2, without pixels or not three-channel RGB are skipped and publish
// nothing.
//
// Threads as AlgGreenScreen: the GL thread, or the worker when the kind is
// asynchronous; the component writes colour and tolerance directly.
#ifndef MARLO_ALGORITHM_ALG_COLOR_RANGE_CUTOUT_H_
#define MARLO_ALGORITHM_ALG_COLOR_RANGE_CUTOUT_H_

#include <stdint.h>

#include <atomic>
#include <deque>
#include <vector>

#include "marlo/algorithm/alg_biz_base.h"
#include "marlo/engine/math_types.h"

namespace cv {
class Mat;
}

namespace marlo {
namespace algorithm {

// Every value divided by 255; the hue is not wrapped and may lie outside
// 0..1.
class ColorRangeCutoutAlgData : public AlgResult {
 public:
  float hue = 0.f;
  float saturation = 0.f;
  float value = 0.f;
  float hue_low = 0.f;
  float hue_high = 0.f;
  float saturation_low = 0.f;
  float saturation_high = 0.f;
  float value_low = 0.f;
  float value_high = 0.f;
  float probability = 0.f;
};

// A bin range of a profile and its peak.
struct PeakRange {
  int low = 0;
  int high = 0;
  int peak = 0;
};

class AlgColorRangeCutoutTask : public Ref {
 public:
  // The requested hue as a fraction of the circle: just below 1/3, green.
  static constexpr float kDefaultColor = 0.33333299f;

  ~AlgColorRangeCutoutTask() override;
  SharedRef<ColorRangeCutoutAlgData>& GetResult();

  // Fills `result` from a rows × cols RGB frame with rows of `stride` bytes
  // (0: 3 × cols). Nothing for frames under 2 × 2.
  static void EstimateBackground(const uint8_t* pixels,
                                 int rows,
                                 int cols,
                                 ColorRangeCutoutAlgData* result,
                                 float color,
                                 float tolerance,
                                 int stride = 0);
  // The working size: the shorter side brought to 240 when it is longer.
  static void WorkingSize(int rows, int cols, int* out_rows, int* out_cols);
  // The 3-D histogram of the HSV pixels inside the box that starts at
  // `lower` (hue relative, wrapping) and spans `size`; with its peak's
  // centre and count. `mask` receives the box test of each pixel.
  static cv::Mat calcCenterColor(const cv::Mat& hsv,
                                 cv::Mat& mask,
                                 const Vec3& lower,
                                 const Vec3& size,
                                 float bin_scale,
                                 Vec3* center,
                                 double* peak);
  // The fine box for a coarse centre.
  static Vec3 FineLowerCorner(const Vec3& coarse_center, float color);
  // Ranges (3 × 2 floats, low and high of hue, saturation, value) from a
  // 16³ histogram; refines `center`. Zeroes parts of `hist`.
  static cv::Mat CalcColorRange(cv::Mat& hist,
                                const Vec3& lower,
                                const Vec3& size,
                                Vec3* center,
                                float tolerance);
  // How far the ranges widen: 3.0 at tolerance 0, 1.0 at 0.5, 0.2 at 1.
  static float RangeFactor(float tolerance);
  // The weight of the coarse peak in the probability.
  static float ProbabilityWeight(float tolerance);
  // A channel's bounds from its bins: low at least `floor`, at most 255;
  // high at least low, at most 255.
  static void ChannelBounds(int low_bin,
                            int high_bin,
                            float lower,
                            float size,
                            float floor,
                            float* low,
                            float* high);
  static float Probability(float weight,
                           double coarse_peak,
                           int working_pixels,
                           float saturation_center);
  static PeakRange FindPeakRange(const float* profile, int n, float factor);
  static int FindRangeEdge(const float* profile,
                           int peak,
                           int step,
                           int end,
                           float average,
                           float factor);

  bool run = false;
  float color = kDefaultColor;
  float tolerance = 0.5f;
  SharedRef<AlgInputData> input;

 private:
  SharedRef<ColorRangeCutoutAlgData> result_;
};

class AlgColorRangeCutout : public AlgBizBase {
 public:
  static constexpr int kBizType = 11;

  explicit AlgColorRangeCutout(AlgEngine* engine);
  ~AlgColorRangeCutout() override;

  int GetRequiredFormat() override { return kAlgImageRGB; }
  bool NeedsCpuImage() override { return false; }
  bool IsSupported(int32_t func_type) override {
    return FuncTypeWithin(func_type, ColorRangeCutout);
  }
  int GetBizType() override { return kBizType; }
  void DoRun(const SharedRef<AlgInputData>& input, bool flag) override;

  bool EnqueueTask(const SharedRef<AlgInputData>& input,
                   bool run_flag,
                   float color_value,
                   float tolerance_value);
  SharedRef<AlgColorRangeCutoutTask> TakeFreeTask();
  void FinishTask(const SharedRef<AlgColorRangeCutoutTask>& task);
  void NotifyResult(const SharedRef<ColorRangeCutoutAlgData>& result);

  // Written by the cutout component while the algorithm exists.
  std::atomic<bool> run{true};
  std::atomic<float> color{AlgColorRangeCutoutTask::kDefaultColor};
  std::atomic<float> tolerance{0.f};

  size_t TaskCountForTesting();

 private:
  void RunJob();

  std::deque<SharedRef<AlgColorRangeCutoutTask>> pending_;  // func_mutex_
  std::vector<SharedRef<AlgColorRangeCutoutTask>> pool_;    // func_mutex_
};

}  // namespace algorithm
}  // namespace marlo

#endif  // MARLO_ALGORITHM_ALG_COLOR_RANGE_CUTOUT_H_
