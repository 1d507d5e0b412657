// Green- and blue-screen analysis: on each frame, how strongly the screen
// colour stands out, turned into one key gain that stretches the key so
// that the screen itself reaches full strength. Published as a
// GreenScreenAlgData record to the observers of function type GreenScreen
// (0x200); the green-screen component uses it as its "diffB".
//
//   engine->RegisterFunc(CreateRef<AlgGreenScreenFunc>(ctx, owner,
//       [](const SharedRef<GreenScreenAlgData>& r) { Use(r->key_gain); }));
//
// Frames pass through a small pool of tasks: at most one pending frame, and
// a record is reused only while nobody counts it in use. Frames smaller
// than 2 × 2, without pixels, or not three-channel RGB are skipped and
// publish nothing.
//
// Threads: DoRun and the job on the engine's GL thread (or the worker when
// the kind is made asynchronous). The component writes the two flags
// directly; they are atomics.
#ifndef MARLO_ALGORITHM_ALG_GREEN_SCREEN_H_
#define MARLO_ALGORITHM_ALG_GREEN_SCREEN_H_

#include <stdint.h>

#include <atomic>
#include <deque>
#include <vector>

#include "marlo/algorithm/alg_biz_base.h"

namespace cv {
class Mat;
}

namespace marlo {
namespace algorithm {

class GreenScreenAlgData : public AlgResult {
 public:
  float key_gain = 1.f;
};

class AlgGreenScreenTask : public Ref {
 public:
  ~AlgGreenScreenTask() override;
  // Made with the task's context on first use, then kept.
  SharedRef<GreenScreenAlgData>& GetResult();

  int32_t blue_screen = 0;
  float split_level = 35.f;
  bool automatic = true;
  SharedRef<AlgInputData> input;

 private:
  SharedRef<GreenScreenAlgData> result_;
};

class AlgGreenScreen : public AlgBizBase {
 public:
  static constexpr int kBizType = 9;
  static constexpr float kDefaultSplitLevel = 35.f;

  explicit AlgGreenScreen(AlgEngine* engine);
  ~AlgGreenScreen() override;

  int GetRequiredFormat() override { return kAlgImageRGB; }
  bool NeedsCpuImage() override { return false; }
  bool IsSupported(int32_t func_type) override {
    return FuncTypeWithin(func_type, GreenScreen);
  }
  int GetBizType() override { return kBizType; }
  void DoRun(const SharedRef<AlgInputData>& input, bool flag) override;

  // True when a task was queued for the frame.
  bool EnqueueTask(const SharedRef<AlgInputData>& input,
                   bool blue,
                   bool automatic,
                   float split_level);
  SharedRef<AlgGreenScreenTask> TakeFreeTask();
  void FinishTask(const SharedRef<AlgGreenScreenTask>& task);
  void NotifyResult(const SharedRef<GreenScreenAlgData>& result);

  // The key gain of a W × H RGB frame with rows of `stride` bytes (0: 3W).
  // 1.0 for frames under 2 × 2.
  static float EstimateKeyGain(const uint8_t* pixels,
                               bool blue,
                               int width,
                               int height,
                               float split_level,
                               int stride = 0);
  // The gain from a 256-bin histogram of key strengths.
  static float KeyGainFromHistogram(const float* counts, float split_level);
  // Half-size key strength: about 2 × key channel − the other two, in
  // 0..255. The green key is channel 1; the blue key channel 2 (the frame
  // is red, green, blue).
  static void ComputeKeyStrength(const cv::Mat& image,
                                 cv::Mat& strength,
                                 bool blue,
                                 float scale);

  // Written by the green-screen component while the algorithm exists.
  std::atomic<bool> blue_screen{false};
  std::atomic<bool> automatic{true};
  float split_level = kDefaultSplitLevel;

  size_t TaskCountForTesting();

 private:
  void RunJob();

  std::deque<SharedRef<AlgGreenScreenTask>> pending_;  // guarded by func_mutex_
  std::vector<SharedRef<AlgGreenScreenTask>> pool_;    // guarded by func_mutex_
};

}  // namespace algorithm
}  // namespace marlo

#endif  // MARLO_ALGORITHM_ALG_GREEN_SCREEN_H_
