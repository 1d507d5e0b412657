// Owns every vision algorithm of one effects engine: one slot per kind (biz
// type), an algorithm made the first time an observer asks for a result it
// produces and released when its last observer goes (unless its kind is
// resident), and a frame loop that runs the image-angle algorithm first and
// then the others in biz-type order, converting the frame at most once.
//
//   auto alg = CreateRef<AlgEngine>(engine_context);
//   alg->RegisterFunc(observer);     // components, when switched on
//   alg->SetInputData(input);        // each frame
//   alg->ProcessFrame(false);
//
// Algorithms are made through a factory table keyed by biz type; each kind
// registers its maker at the end of its own file's list in alg_engine.cc.
// Everything runs on the engine's GL thread; the engine takes no lock.
#ifndef MARLO_ALGORITHM_ALG_ENGINE_H_
#define MARLO_ALGORITHM_ALG_ENGINE_H_

#include <stdint.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "marlo/algorithm/alg_biz_base.h"
#include "marlo/algorithm/alg_input_data.h"
#include "marlo/engine/math_types.h"
#include "marlo/engine/profiler.h"
#include "marlo/engine/ref.h"

namespace marlo {

class Node;

namespace algorithm {

class AlgInputImageProcessor;

// Texture size, output rectangle and the mapping from algorithm-image
// pixels to texture pixels.
struct AlgRenderInfo {
  AlgSize texture_size;
  Rect out_rect;
  bool mapping_valid = false;
  float x_offset = 0.f;
  float y_offset = 0.f;
  float x_scale = 1.f;
  float y_scale = 1.f;
};

class AlgEngine : public Ref {
 public:
  static constexpr int kBizCount = 26;
  static constexpr int kImageAngleBiz = 24;
  using Factory = std::function<std::shared_ptr<AlgBizBase>(AlgEngine*)>;

  AlgEngine();
  ~AlgEngine() override;

  // Creates what serves `func`'s type, then hands it to the first algorithm
  // that takes it. False (with "NOT SUPPORT FUNCTION:%d !!!!") when none
  // does, and for type 0, which every mask would cover.
  bool RegisterFunc(const SharedRef<AlgBizFunc>& func);
  // Creates, in the fixed order, every kind whose mask covers `func_type`.
  void CheckBizInit(uint32_t func_type);
  void UnRegisterFunc(void* owner);
  void UnRegisterFuncByName(const std::string& name, void* owner);

  void ProcessFrame(bool flag);
  void SetInputData(const SharedRef<AlgInputData>& input);
  const SharedRef<AlgInputData>& GetInputData() const { return input_; }
  // Converts the input for the frame's algorithms and computes the render
  // mapping; the image-angle algorithm calls it.
  void PrepareInputImage();
  void SetInput();

  Rect GetOutRect() const { return render_info_.out_rect; }
  void SetOutRect(const Rect& rect, int unused) {
    render_info_.out_rect = rect;
  }
  AlgSize GetTextureSize() const { return render_info_.texture_size; }
  void SetTextureSize(const AlgSize& size) { render_info_.texture_size = size; }
  const AlgRenderInfo* GetRenderInfo() const { return &render_info_; }
  // Tests: sets the mapping that PrepareInputImage would compute.
  void SetRenderInfoForTesting(const AlgRenderInfo& info) {
    render_info_ = info;
  }
  bool IsFaceFlipMismatch() const { return render_flip_y != face_info_flip_y; }

  void SetAlgModelPath(int biz, const std::string& path);
  std::string GetAlgModelPath(int biz) const;
  void ApplyModelPath(int biz);
  // A kind's model folder relative to the resource root (what its
  // algorithm reads unless SetAlgModelPath names another); "" for kinds
  // that read no model.
  static const char* DefaultModelFolder(int biz);
  // The files a kind reads from its model folder; the segmentation file
  // follows the performance mode.
  static std::vector<std::string> ModelFilesOf(int biz, int segment_mode);
  // The first of `biz`'s model files in `folder` that is not there or does
  // not load (not a regular file, empty, the wrong size, a digest that does
  // not match, a network that does not verify); "" when all load. `why`,
  // when given, receives "not found" or what is wrong with the file.
  static std::string MissingModelIn(int biz,
                                    const std::string& folder,
                                    int segment_mode,
                                    std::string* why = nullptr);
  // What is wrong with the model file `path`, named `file` in `biz`'s list:
  // "not found", or why it does not load; "" when it loads. Results are
  // kept per path, size and change time, so a file is read once.
  static std::string ModelFileProblem(int biz,
                                      const std::string& file,
                                      const std::string& path);
  // The folder `biz` reads its models from: the path set for it, else its
  // default found through the engine's file utility.
  std::string ModelFolder(int biz) const;
  // The first model file `biz` needs and its folder lacks; "" when none is
  // missing. Such a kind is never made (its observers are refused), so no
  // frame is converted or analysed for an effect that cannot work.
  std::string MissingModel(int biz, std::string* why = nullptr) const;
  void SetBizAsync(int biz, bool async);
  bool IsBizAsync(int biz) const;
  void SetBizResident(int biz, bool resident);
  bool IsBizResident(int biz) const;
  // Any mode but 1; 1 leaves the mode as it was.
  void SetAlgInputMode(int mode);
  int GetAlgInputMode() const { return alg_input_mode_; }

  SharedRef<Node> GetDebugNode(const std::string& name, bool create);
  bool HasDebugNodes();

  // The algorithm in a slot, or null.
  std::shared_ptr<AlgBizBase> GetAlgorithm(int biz) const;
  // Tests: replaces the maker of a kind for this engine (null: none).
  void SetBizFactoryForTesting(int biz, Factory factory);
  // Tests of settings and components: every kind is made without its model
  // files, as it would be with them (it loads nothing and finds nothing).
  void IgnoreMissingModelsForTesting() { factory_replaced_.fill(true); }
  // Tests: the algorithms that wanted to run in the latest frame.
  const std::vector<std::shared_ptr<AlgBizBase>>& RunListForTesting() const {
    return run_list_;
  }
  size_t TimingSampleCountForTesting() const {
    return alg_profiler_.SampleCount();
  }

  // Switches and settings written by their owners directly.
  bool show_face_detect_points = false;
  bool show_hand_detect_points = false;
  bool show_body_detect_points = false;
  bool show_ar_writing_detect_points = false;
  bool face_info_flip_y = false;
  bool render_flip_y = false;
  float landmark_scale = 1.f;
  bool negate_yaw = true;
  bool negate_roll = true;
  bool negate_pitch = false;
  bool power_saving = false;
  int32_t segment_performance_mode = 0;
  int32_t body_detect_sport_type = 0;
  bool clear_sport_count = false;

 private:
  // Empties slot `biz` when its algorithm has no observer and its kind is
  // not resident; the worker is stopped and joined first.
  void ReleaseIfUnused(int biz);
  void ReleaseSlot(int biz);

  AlgRenderInfo render_info_;
  SharedRef<AlgInputData> input_;
  std::array<std::shared_ptr<AlgBizBase>, kBizCount> slots_;
  std::array<std::string, kBizCount> model_paths_;
  std::array<bool, kBizCount> async_{};
  std::array<bool, kBizCount> resident_{};
  std::array<Factory, kBizCount> factories_;
  // Kinds whose maker a test replaced: their doubles read no model files.
  std::array<bool, kBizCount> factory_replaced_{};
  // Kinds whose missing model was logged (once each).
  std::array<bool, kBizCount> missing_logged_{};
  CostTimeProfiler alg_profiler_{"ALG_PROCESS_TIME", true};
  std::vector<std::shared_ptr<AlgBizBase>> run_list_;
  int32_t alg_input_mode_ = 0;
  SharedRef<AlgInputImageProcessor> image_processor_;
  CostTimeProfiler image_profiler_{"ALG_IMAGE_PROCESS_TIME", true};
};

}  // namespace algorithm
}  // namespace marlo

#endif  // MARLO_ALGORITHM_ALG_ENGINE_H_
