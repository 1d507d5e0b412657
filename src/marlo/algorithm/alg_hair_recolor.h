// Hair segmentation: a network on the Ulmo engine turns the frame (or a box
// around the faces) into an 8-bit hair mask of the frame, published as a
// SegmentData record to the observers of function type HairRecolor
// (0x400000). The network runs again only when the face pose moved or after
// 30 skipped frames; in between the last mask is published.
//
//   engine->RegisterFunc(CreateRef<AlgMarloAIHairRecolorFunc>(ctx, owner,
//       [](const SharedRef<SegmentData>& r) { Keep(r); }));  // biz type 22
//
// The model makes its first session at once and a second one (the GPU
// request, with the backend cache) on a worker; the first run after the
// worker finished switches to it. The worker is joined when the model goes.
// Threads: DoRun on the engine's thread; OnFaceInfo where faces are
// published.
#ifndef MARLO_ALGORITHM_ALG_HAIR_RECOLOR_H_
#define MARLO_ALGORITHM_ALG_HAIR_RECOLOR_H_

#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "marlo/algorithm/alg_biz_base.h"
#include "marlo/engine/math_types.h"
#include "marlo/engine/profiler.h"

namespace Ulmo {
class Interpreter;
class Session;
class Tensor;
}  // namespace Ulmo

namespace marlo {

class Engine;

namespace algorithm {

class HairSegModel {
 public:
  HairSegModel();
  virtual ~HairSegModel();

  // Makes the first session now and starts the worker for the second;
  // the result of the first.
  bool Init(const std::string& model_path,
            const std::string& cache_name,
            int model_width,
            int model_height);
  // The mask (height × width bytes) of `rgb`, cut to the first face box
  // (fractions of the frame) when there is one. False with nothing written
  // without a session or when the network's output is not what the mask
  // needs.
  bool Run(const uint8_t* rgb,
           int height,
           int width,
           const std::vector<Rect>& boxes,
           uint8_t* mask);
  int model_width() const { return model_width_; }
  int model_height() const { return model_height_; }
  // The backend cache file the worker's session uses (empty: none).
  const std::string& cache_file() const { return cache_file_; }
  // Tests: whether the run switched to the worker's session.
  bool UsesSecondSetForTesting();
  // Tests: waits until the worker ended.
  void JoinWorkerForTesting();

 protected:
  virtual bool Preprocess(int height, int width);
  virtual bool Postprocess();

 private:
  struct Set {
    std::shared_ptr<Ulmo::Interpreter> net;
    Ulmo::Session* session = nullptr;
    Ulmo::Tensor* input = nullptr;
    Ulmo::Tensor* output = nullptr;
  };
  // Shared with the worker, which may still be loading when the model goes.
  struct Shared {
    std::mutex mutex;
    bool alive = true;  // guarded by mutex
    Set second;         // guarded by mutex
  };
  static bool CreateSession(bool gpu,
                            const std::string& model_path,
                            const std::string& cache_name,
                            int model_width,
                            int model_height,
                            Set* out);
  // The first face box in pixels; false for the whole frame (no box, or
  // one under 2 pixels or outside the frame once cut).
  bool CropOf(int height, int width, int* x, int* y, int* w, int* h) const;

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  Set first_;
  Set current_;
  bool switched_ = false;
  std::thread worker_;
  std::unique_ptr<Ulmo::Tensor> host_input_;
  std::string cache_file_;
  int model_width_ = 224;
  int model_height_ = 224;
  int frame_width_ = 0;
  int frame_height_ = 0;
  const uint8_t* image_ = nullptr;
  uint8_t* mask_ = nullptr;
  std::vector<Rect> boxes_;
  CostTimeProfiler pre_probe_{"HairSegModel_Pre", true};
  CostTimeProfiler inference_probe_{"HairSegModel_Inference", true};
  CostTimeProfiler post_probe_{"HairSegModel_Post", true};
};

class AlgHairRecolor : public AlgBizBase {
 public:
  static constexpr int kBizType = 22;
  static constexpr int kModelSide = 224;
  // Frames skipped between runs while the face pose stands still.
  static constexpr int kRunInterval = 30;

  explicit AlgHairRecolor(AlgEngine* engine);
  ~AlgHairRecolor() override;

  bool Init() override;
  int GetRequiredFormat() override { return kAlgImageRGB; }
  bool NeedsCpuImage() override { return true; }
  bool IsSupported(int32_t func_type) override {
    return FuncTypeWithin(func_type, HairRecolor);
  }
  int GetBizType() override { return kBizType; }
  // Follows the faces from the first observer on.
  bool RegisterFunc(const SharedRef<AlgBizFunc>& func) override;
  void UnRegisterFunc(const SharedRef<AlgBizFunc>& func) override;
  void DoRun(const SharedRef<AlgInputData>& input, bool flag) override;

  void OnFaceInfo(TFaceInfos* infos);
  // Face tracking from rectangles in pixels and the pose of face 0.
  void TrackFaces(const std::vector<Rect>& faces, const Vec3& pose);
  void AdaptBuffer(int width, int height);
  // The crop around `faces` (pixels of a frame_width × frame_height frame)
  // as fractions of the frame; none without faces or when it would cover
  // nearly the whole frame.
  static std::vector<Rect> HairBoxes(const std::vector<Rect>& faces,
                                     int frame_width,
                                     int frame_height);

  std::vector<Rect> FaceBoxesForTesting();
  float FaceMovedForTesting();
  size_t MaskSizeForTesting() const { return mask_.size(); }
  HairSegModel* ModelForTesting() { return model_.get(); }
  int RunsForTesting() const { return runs_; }

 private:
  std::unique_ptr<HairSegModel> model_;
  std::vector<uint8_t> mask_;
  // The engine context that is handed the mask each frame: it outlives the
  // algorithm engine and so this algorithm.
  Engine* context_ = nullptr;
  bool face_func_registered_ = false;
  SharedRef<SegmentData> result_;
  // Face tracking state, written where faces arrive and read by DoRun.
  std::mutex faces_mutex_;
  std::vector<Rect> face_rects_;  // guarded by faces_mutex_; pixels
  std::vector<Rect> face_boxes_;  // guarded by faces_mutex_
  int frame_width_ = 360;         // guarded by faces_mutex_
  int frame_height_ = 640;        // guarded by faces_mutex_
  Vec3 last_pose_;                // guarded by faces_mutex_
  float face_moved_ = 0.f;        // guarded by faces_mutex_
  CostTimeProfiler probe_{"AlgHairSegmentTime_Log", true};
  int frames_since_run_ = 0;
  int runs_ = 0;
};

}  // namespace algorithm
}  // namespace marlo

#endif  // MARLO_ALGORITHM_ALG_HAIR_RECOLOR_H_
