// The automatic filter: measures the colour and sharpness of the skin in a
// frame (of the whole frame in a dark scene) and hands the measurements to
// the observers of function type AutoFilter (0x1000): the auto-filter
// component turns them into colour-correction rates, the buffing
// components into smoothing strengths. One frame in 90 is copied on the
// engine's thread and analysed on the algorithm's own worker, shrunk to a
// shorter side of 240, in CIELab.
//
//   engine->RegisterFunc(CreateRef<AlgAutoFilterFunc>(ctx, owner,
//       [](const AutoImageFeatures& f) { ... }));   // makes biz type 12
//   auto* af = static_cast<AlgAutofilter*>(engine->GetAlgorithm(12).get());
//   af->SetMode(true);                                // analyses from now on
//
// Threads: SetMode, the saved settings and DoRun on the engine's thread;
// the analysis and the delivery on the worker. Features are delivered under
// the observer mutex, so an observer that unregisters (a component going
// away) never sees a call after it.
#ifndef MARLO_ALGORITHM_ALG_AUTOFILTER_H_
#define MARLO_ALGORITHM_ALG_AUTOFILTER_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <vector>

#include "marlo/algorithm/alg_biz_base.h"

namespace marlo {
namespace algorithm {

// What the observers receive, in this order.
struct AutoImageFeatures {
  float refL = 0.f;       // reference skin lightness, 70
  float refA = 0.f;       // reference skin a, 14.1
  float refB = 0.f;       // reference skin b, 9.8
  float castScore = 0.f;  // distance of the mean (a, b) from the reference
                          // over the spread of a and b
  float meanA = 0.f;
  float meanB = 0.f;
  float meanL = 0.f;  // 0..100
  float stdL = 0.f;
  float gradient = 0.f;  // mean Sobel magnitude of L / 100
  int32_t hasExif = 0;   // a bool in 4 bytes
  int32_t isoSpeed = 0;
  float brightness = 0.f;
};

// The camera's exposure data of the analysed frame.
struct CameraExifInfo {
  int32_t hasExif = 0;  // a bool in 4 bytes
  int32_t isoSpeed = 0;
  float brightness = 0.f;
};

// The user's settings the engine takes over while the automatic filter is
// on, kept here until it is switched off. Copied whole.
struct AutoFilterSavedSettings {
  bool valid = false;
  bool whiteningEnabled = false;
  bool buffingEnabled = false;
  float whitening = 0.f;
  float skinRed = 0.f;
  float buffing = 0.f;
  float sharpen = 0.f;
};

class AlgAutofilter : public AlgBizBase {
 public:
  static constexpr int kBizType = 12;
  static constexpr int kInterval = 90;
  static constexpr int kShortSide = 240;
  static constexpr int kLutSide = 512;

  explicit AlgAutofilter(AlgEngine* engine);
  ~AlgAutofilter() override;

  // Loads the skin-probability table; true also when it failed (the
  // analysis then weighs every pixel 0).
  bool Init() override;
  bool NeedRun(const SharedRef<AlgInputData>& input, bool flag) override;
  int GetRequiredFormat() override { return kAlgImageRGB; }
  bool NeedsCpuImage() override { return false; }
  bool IsSupported(int32_t func_type) override {
    return FuncTypeWithin(func_type, AutoFilter);
  }
  int GetBizType() override { return kBizType; }
  // Counts frames; every 90th (the first after switching on at once) is
  // copied and analysed on the worker, unless an analysis is in flight or
  // the frame is not a 3-byte RGB picture with pixels.
  void DoRun(const SharedRef<AlgInputData>& input, bool flag) override;

  // A change restarts the count, so the next frame is analysed at once.
  void SetMode(bool on);
  bool GetMode() const { return mode_.load(); }
  void PutFeatures(const AutoFilterSavedSettings& settings);
  // The stored record as it was; the stored one is invalid afterwards.
  void TakeFeatures(AutoFilterSavedSettings& out);

  // The size (width, height) a cols × rows frame is analysed at.
  static AlgSize AnalysisSize(int cols, int rows);
  // The analysis of one tightly packed RGB picture; `lut` is the 512 × 512
  // skin-probability table or null.
  static AutoImageFeatures Analyse(const uint8_t* rgb,
                                   int width,
                                   int height,
                                   const CameraExifInfo& exif,
                                   const uint8_t* lut);

  bool HasLut() const { return !lut_.empty(); }
  const uint8_t* LutForTesting() const {
    return lut_.empty() ? nullptr : lut_.data();
  }
  bool IsRunningForTesting() const { return running_.load(); }
  // Frames handed to the worker so far.
  int AnalysesStartedForTesting() const { return started_; }

 private:
  // On the worker: analyse the task's picture, deliver, clear `running_`.
  void RunAnalysis();
  void Deliver(const AutoImageFeatures& features);

  // True from the frame's copy until its features are delivered; while it
  // is set the worker owns `image_` and `exif_`.
  std::atomic<bool> running_{false};
  std::vector<uint8_t> image_;
  int image_width_ = 0;
  int image_height_ = 0;
  CameraExifInfo exif_;
  std::vector<uint8_t> lut_;  // kLutSide², or empty when loading failed
  int32_t frame_counter_ = -1;
  // Written under the observer mutex; NeedRun reads it without.
  std::atomic<bool> mode_{false};
  AutoFilterSavedSettings saved_;
  int started_ = 0;
};

}  // namespace algorithm
}  // namespace marlo

#endif  // MARLO_ALGORITHM_ALG_AUTOFILTER_H_
