/*
 * Makes, runs and releases the analysis algorithms, with one slot for each kind. Registering a
 * function fills the empty slots whose masks accept its type, provided their model files load;
 * unregistering empties the slots left without functions, unless the kind is resident. For a frame
 * the input is set first, then ProcessFrame lists the kinds that want it, runs the image angle
 * ahead of the others and drops the input. PrepareInputImage relies on that input and list: it
 * converts the pixels when a listed kind asks for it and derives the mapping to the render
 * texture.
 */
#include "marlo/algorithm/alg_engine.h"

#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <utility>
#include <vector>

#include "base/rtc_base/time_utils.h"
#include "marlo/algorithm/alg_ai_body_detect.h"
#include "marlo/algorithm/alg_ai_image_angle.h"
#include "marlo/algorithm/alg_ai_segment.h"
#include "marlo/algorithm/alg_autofilter.h"
#include "marlo/algorithm/alg_body_shape.h"
#include "marlo/algorithm/alg_color_range_cutout.h"
#include "marlo/algorithm/alg_cv_errors.h"
#include "marlo/algorithm/alg_eyebrow_deform.h"
#include "marlo/algorithm/alg_face_expression.h"
#include "marlo/algorithm/alg_face_nexa.h"
#include "marlo/algorithm/alg_green_screen.h"
#include "marlo/algorithm/alg_hair_recolor.h"
#include "marlo/algorithm/alg_input_img_proc.h"
#include "marlo/algorithm/alg_makeup.h"
#include "marlo/algorithm/alg_nexa_ar_writing.h"
#include "marlo/algorithm/alg_nexa_face_detect.h"
#include "marlo/algorithm/alg_nexa_gesture_detect.h"
#include "marlo/engine/biz_stat_helper.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/fileutil.h"
#include "marlo/engine/logger.h"
#include "marlo/engine/node.h"
#include "marlo/engine/scene.h"
#include "nexa/face/nexa_face_detector.h"
#include "nexa/face/nexa_face_landmark.h"
#include "nexa/hand/nexa_hand_networks.h"
#include "nexa/nexa_base.h"
#include "nexa/nexa_model.h"
#include "ulmo/core/interpreter.h"

namespace marlo {
namespace algorithm {
namespace {

// GetDebugNode hangs its nodes under one node of this name, itself a child of the scene's first
// child.
constexpr char kDebugParentName[] = "DebugNode_Parent";

// The function types each kind accepts (0: none, or not made by the engine).
constexpr int32_t kBizMasks[AlgEngine::kBizCount] = {
    0x8007,   0,        0x800008, 0x10,      0,     0,       0,
    0,        0,        0x200,    0x400,     0x800, 0x1000,  0x2000,
    0x4000,   0,        0x10000,  0,         0,     0x80000, 0x100000,
    0x200000, 0x400000, 0x800000, 0x1000000, 0};

// The kinds CheckBizInit makes, in the order it makes them.
constexpr int kCreationOrder[] = {0,  2,  3,  19, 9,  11, 12, 10,
                                  13, 14, 16, 20, 21, 22, 24};

// The makers of the kinds built so far; the others are added by their
// algorithms.
AlgEngine::Factory DefaultFactory(int biz) {
  switch (biz) {
    case AlgEngine::kImageAngleBiz:
      return [](AlgEngine* engine) -> std::shared_ptr<AlgBizBase> {
        return std::make_shared<AlgAiImageAngle>(engine);
      };
    case AlgNexaFaceDetect::kBizType:
      return [](AlgEngine* engine) -> std::shared_ptr<AlgBizBase> {
        return std::make_shared<AlgNexaFaceDetect>(engine);
      };
    case AlgFaceExpression::kBizType:
      return [](AlgEngine* engine) -> std::shared_ptr<AlgBizBase> {
        return std::make_shared<AlgFaceExpression>(engine);
      };
    case AlgMakeup::kBizType:
      return [](AlgEngine* engine) -> std::shared_ptr<AlgBizBase> {
        return std::make_shared<AlgMakeup>(engine);
      };
    case AlgEyebrowDeform::kBizType:
      return [](AlgEngine* engine) -> std::shared_ptr<AlgBizBase> {
        return std::make_shared<AlgEyebrowDeform>(engine);
      };
    case AlgAutofilter::kBizType:
      return [](AlgEngine* engine) -> std::shared_ptr<AlgBizBase> {
        return std::make_shared<AlgAutofilter>(engine);
      };
    case AlgFaceNexa::kBizType:
      return [](AlgEngine* engine) -> std::shared_ptr<AlgBizBase> {
        return std::make_shared<AlgFaceNexa>(engine);
      };
    case AlgHairRecolor::kBizType:
      return [](AlgEngine* engine) -> std::shared_ptr<AlgBizBase> {
        return std::make_shared<AlgHairRecolor>(engine);
      };
    case AlgAISegment::kBizType:
      return [](AlgEngine* engine) -> std::shared_ptr<AlgBizBase> {
        return std::make_shared<AlgAISegment>(engine);
      };
    case AlgAiBodyDetect::kBizType:
      return [](AlgEngine* engine) -> std::shared_ptr<AlgBizBase> {
        return std::make_shared<AlgAiBodyDetect>(engine);
      };
    case AlgBodyShape::kBizType:
      return [](AlgEngine* engine) -> std::shared_ptr<AlgBizBase> {
        return std::make_shared<AlgBodyShape>(engine);
      };
    case AlgGreenScreen::kBizType:
      return [](AlgEngine* engine) -> std::shared_ptr<AlgBizBase> {
        return std::make_shared<AlgGreenScreen>(engine);
      };
    case AlgColorRangeCutout::kBizType:
      return [](AlgEngine* engine) -> std::shared_ptr<AlgBizBase> {
        return std::make_shared<AlgColorRangeCutout>(engine);
      };
    case AlgNexaGestureDetect::kBizType:
      return [](AlgEngine* engine) -> std::shared_ptr<AlgBizBase> {
        return std::make_shared<AlgNexaGestureDetect>(engine);
      };
    case AlgNexaArWriting::kBizType:
      return [](AlgEngine* engine) -> std::shared_ptr<AlgBizBase> {
        return std::make_shared<AlgNexaArWriting>(engine);
      };
    // An empty factory: CheckBizInit passes over the kind until one is set for it.
    default:
      return nullptr;
  }
}

// The index range of the per-kind arrays. Outside it the setters do nothing and the getters answer
// null, empty or false.
bool ValidBiz(int biz) {
  return biz >= 0 && biz < AlgEngine::kBizCount;
}

// Null when there is no context or it is not an Engine; callers have to test it.
Engine* EngineOf(Ref* object) {
  return dynamic_cast<Engine*>(object->GetContext());
}

// A borrowed pointer that may be null, so statistics are optional wherever they are recorded.
BizStatHelper* StatsOf(Ref* object) {
  Engine* engine = EngineOf(object);
  return engine ? engine->GetBizStatHelper().get() : nullptr;
}

// OpenCV's exceptions end at the algorithm boundary; the frame goes on.
bool GuardedProcess(AlgBizBase* alg,
                    const SharedRef<AlgInputData>& input,
                    bool flag) {
  try {
    return alg->Process(input, flag);
  } catch (const cv::Exception& e) {
    CountCvException("AlgEngine::ProcessFrame", e.what());
    // The kind counts as not used in this frame's statistics. The image angle is the exception:
    // ProcessFrame marks it without looking at this result.
    return false;
  }
}

}  // namespace

// No algorithm is made here; the slots stay empty until CheckBizInit needs them.
AlgEngine::AlgEngine() {
  for (int biz = 0; biz < kBizCount; ++biz)
    factories_[biz] = DefaultFactory(biz);
  MARLO_LOG(4, "AlgEngine::AlgEngine Begin");
}

AlgEngine::~AlgEngine() {
  MARLO_LOG(4, "AlgEngine::~AlgEngine Begin");
  for (int biz = 0; biz < kBizCount; ++biz) {
    // Taking the algorithm out of its slot first means GetAlgorithm already answers null for the
    // kind while its worker is being stopped.
    std::shared_ptr<AlgBizBase> alg = std::move(slots_[biz]);
    if (!alg)
      continue;
    // Others may share ownership and outlive the engine, so the link back is cut before the local
    // reference goes.
    alg->DetachEngine();
    alg->StopWorker();
  }
  // The list of the last frame can still hold algorithms whose slots were released since; the loop
  // above does not reach them.
  for (const std::shared_ptr<AlgBizBase>& alg : run_list_)
    alg->DetachEngine();
  MARLO_LOG(4, "AlgEngine::~AlgEngine End");
}

void AlgEngine::SetBizFactoryForTesting(int biz, Factory factory) {
  if (!ValidBiz(biz))
    return;
  // Used the next time the slot is empty; an algorithm already made stays as it is.
  factories_[biz] = std::move(factory);
  // Tells CheckBizInit to skip the model file check, so a test can make the kind without its
  // weights.
  factory_replaced_[biz] = true;
}

std::shared_ptr<AlgBizBase> AlgEngine::GetAlgorithm(int biz) const {
  return ValidBiz(biz) ? slots_[biz] : nullptr;
}

// Makes each missing kind whose mask covers the type and leaves filled slots alone, so repeated
// calls are cheap. Type 0x800, for example, matches the mask of kind 11, the colour-range cutout.
void AlgEngine::CheckBizInit(uint32_t func_type) {
  const int32_t type = static_cast<int32_t>(func_type);
  for (int biz : kCreationOrder) {
    if (slots_[biz] || !factories_[biz] ||
        !FuncTypeWithin(type, kBizMasks[biz])) {
      continue;
    }
    // Without its weights a kind would convert and analyse every frame and
    // find nothing: it is not made, and says why once.
    if (!factory_replaced_[biz]) {
      std::string why;
      const std::string missing = MissingModel(biz, &why);
      if (!missing.empty()) {
        // The flag silences only the log; the files themselves are checked again at each call.
        if (!missing_logged_[biz]) {
          missing_logged_[biz] = true;
          MARLO_LOG(6, "CheckBizInit AlgBizType %d not made: model %s %s in %s",
                    biz, missing.c_str(), why.c_str(),
                    ModelFolder(biz).c_str());
        }
        // The slot stays empty, so a later registration makes the kind once its files are in
        // place.
        continue;
      }
    }
    std::shared_ptr<AlgBizBase> alg = factories_[biz](this);
    if (!alg)
      continue;
    // The slot is filled before the next step because ApplyModelPath finds the algorithm there,
    // and the path has to be set before Init runs.
    slots_[biz] = alg;
    ApplyModelPath(biz);
    BizStatHelper* stats = StatsOf(this);
    if (stats)
      stats->OnAlgCreate();
    // The result is only logged: the algorithm keeps its slot either way, and later calls find the
    // slot filled and do not repeat Init.
    const bool ok = alg->Init();
    if (stats)
      stats->OnAlgCreated();
    MARLO_LOG(4, "CheckBizInit AlgBizType %d AlgFuncType %d:%s", biz, type,
              ok ? "true" : "false");
  }
}

// Makes the kinds the type needs, then gives the function to the first algorithm, in index order,
// that supports the type and accepts it. A null function counts as type 0 and is refused.
bool AlgEngine::RegisterFunc(const SharedRef<AlgBizFunc>& func) {
  const int32_t type = func ? func->GetFuncType() : 0;
  // Type 0 lies within every mask: one stray registration would make every
  // algorithm and load every model.
  if (type != 0) {
    CheckBizInit(static_cast<uint32_t>(type));
    for (int biz = 0; biz < kBizCount; ++biz) {
      std::shared_ptr<AlgBizBase> alg = slots_[biz];
      if (alg && alg->IsSupported(type) && alg->RegisterFunc(func))
        return true;
    }
  }
  MARLO_LOG(5, "NOT SUPPORT FUNCTION:%d !!!!", type);
  return false;
}

void AlgEngine::ReleaseSlot(int biz) {
  // The slot reads as empty from here on, even while the worker is still finishing.
  std::shared_ptr<AlgBizBase> alg = std::move(slots_[biz]);
  // A task still running delivers before the algorithm goes; none starts
  // afterwards.
  if (alg)
    alg->StopWorker();
}

// A resident kind stays without functions, so the next registration needs neither a new model
// check nor another Init.
void AlgEngine::ReleaseIfUnused(int biz) {
  const std::shared_ptr<AlgBizBase>& alg = slots_[biz];
  if (alg && alg->HasNoFunc() && !IsBizResident(biz))
    ReleaseSlot(biz);
}

void AlgEngine::UnRegisterFunc(void* owner) {
  for (int biz = 0; biz < kBizCount; ++biz) {
    std::shared_ptr<AlgBizBase> alg = slots_[biz];
    if (!alg)
      continue;
    alg->UnRegisterFuncsOfOwner(owner);
    // The local copy must not keep the algorithm alive past ReleaseSlot. The run list of the last
    // frame may still hold it until the next ProcessFrame clears that list.
    alg.reset();
    ReleaseIfUnused(biz);
  }
}

// The same walk as UnRegisterFunc with the name passed on as well; a kind that loses its last
// function is released in the same way.
void AlgEngine::UnRegisterFuncByName(const std::string& name, void* owner) {
  for (int biz = 0; biz < kBizCount; ++biz) {
    std::shared_ptr<AlgBizBase> alg = slots_[biz];
    if (!alg)
      continue;
    alg->UnRegisterFuncByName(name, owner);
    alg.reset();
    ReleaseIfUnused(biz);
  }
}

// Needed before each ProcessFrame, which lets go of the input at its end.
void AlgEngine::SetInputData(const SharedRef<AlgInputData>& input) {
  if (input.get() != input_.get())
    input_ = input;
}

// Two passes over the slots: the first only asks who wants the frame, the second processes it.
// When nobody wants it, the image angle does not run either.
void AlgEngine::ProcessFrame(bool flag) {
  alg_profiler_.Begin();
  const int64_t start_us = rtc::TimeUTCMicros();
  run_list_.clear();
  for (int biz = 0; biz < kBizCount; ++biz) {
    std::shared_ptr<AlgBizBase> alg = slots_[biz];
    // The image angle is kept out of the list, since it runs on behalf of the others and must not
    // cause work by itself.
    if (alg && alg->NeedRun(input_, flag) &&
        alg->GetBizType() != kImageAngleBiz) {
      run_list_.push_back(std::move(alg));
    }
  }
  bool ran = false;
  if (run_list_.empty()) {
    // Results of earlier frames would otherwise remain after the last kind stopped wanting frames.
    for (int biz = 0; biz < kBizCount; ++biz) {
      std::shared_ptr<AlgBizBase> alg = slots_[biz];
      if (alg)
        alg->ClearResult();
    }
  } else if (!input_) {
    // The public update call without pixels: nothing to analyse, and the
    // image angle cannot settle a frame that is not there.
    MARLO_LOG(5, "AlgEngine::ProcessFrame without input data");
  } else {
    ran = true;
    BizStatHelper* stats = StatsOf(this);
    // Made on demand: the functions registered so far may not have asked for this kind, yet the
    // others depend on it running.
    if (!slots_[kImageAngleBiz])
      CheckBizInit(ImageAngle);
    std::shared_ptr<AlgBizBase> angle = slots_[kImageAngleBiz];
    if (angle) {
      if (stats)
        stats->OnAlgBegin();
      // Goes before the loop below so that the frame is settled when the other kinds receive it.
      GuardedProcess(angle.get(), input_, flag);
      if (stats)
        stats->MarkAlgUsed(kImageAngleBiz);
    } else {
      MARLO_ASSERT_FAILED("MarloAiImageAngle alg is null!");
    }
    // This walks the slots, not the run list: a kind that declined in NeedRun is also given the
    // frame, and its Process decides what to do. The list serves PrepareInputImage.
    for (int biz = 0; biz < kBizCount; ++biz) {
      if (biz == kImageAngleBiz)
        continue;
      std::shared_ptr<AlgBizBase> alg = slots_[biz];
      if (!alg)
        continue;
      if (stats)
        stats->OnAlgBegin();
      if (GuardedProcess(alg.get(), input_, flag) && stats)
        stats->MarkAlgUsed(biz);
    }
  }
  // Lets go of the frame, so a further call without new input finds none instead of analysing the
  // old pixels again.
  input_.reset();
  // Idle frames are not sampled, which keeps them out of the averages; after 30 samples the
  // profiler reports and starts afresh.
  if (ran) {
    alg_profiler_.End();
    if (alg_profiler_.SampleCount() >= 30)
      alg_profiler_.Report(/*clear_all=*/true, 30);
    // What is handed over is the start time in microseconds, not a duration.
    if (BizStatHelper* stats = StatsOf(this))
      stats->AddAlgDuration(start_us);
  }
}

// Needs the input and the run list of the same frame, a pair that holds from the moment
// ProcessFrame has built the list until it drops the input.
void AlgEngine::PrepareInputImage() {
  if (!input_ || run_list_.empty())
    return;
  input_->LockData();
  bool need_image = false;
  bool need_rgb = false;
  // One conversion serves the whole list, so the wishes of the listed kinds are combined: a single
  // one is enough to ask for the image or for RGB.
  for (const std::shared_ptr<AlgBizBase>& alg : run_list_) {
    need_image = need_image || alg->NeedsCpuImage();
    need_rgb = need_rgb || alg->GetRequiredFormat() == kAlgImageRGB;
  }
  if (input_->GetInputAngle() == 0 && input_->GetFlipAxis() == 0)
    need_image = false;  // already upright
  // The colour-range cutout, for example, asks for RGB but no CPU image: alone in the list, it
  // causes a conversion when the frame is in another format and none when it is RGB already.
  if (need_image || (need_rgb && input_->GetImgFormat() != kAlgImageRGB)) {
    image_profiler_.Begin();
    // Made at the first conversion and kept for later frames.
    if (!image_processor_)
      image_processor_ = CreateRef<AlgInputImageProcessor>(GetContext());
    image_processor_->Process(input_, need_image, power_saving);
    image_profiler_.End();
    if (image_profiler_.SampleCount() >= 30)
      image_profiler_.Report(/*clear_all=*/true, 30);
  }
  // Also needed without a conversion, because the mapping depends on the input's size and scale.
  // It comes last so that it reads them after any processing.
  SetInput();
}

// Works out how coordinates in the algorithm's image map to the render texture: one scale for both
// axes, and offsets in texture pixels for the part of the scaled image that is cut off at the left
// and top.
void AlgEngine::SetInput() {
  if (!input_)
    return;
  const Rect& out = render_info_.out_rect;
  const float tw = static_cast<float>(render_info_.texture_size.width);
  const float th = static_cast<float>(render_info_.texture_size.height);
  const float s = input_->GetScaleToRender();
  const int p = input_->GetPositionToRender();
  const AlgSize alg_size = input_->GetAlgSize();
  MARLO_LOG(4,
            "AlgEngine::SetInput inputData: [%d, %d], inputTexture: [%d, %d], "
            "outRect: [%f, %f, %f, %f], scaleToRender: %f, "
            "PositionToRender: %d",
            alg_size.width, alg_size.height, render_info_.texture_size.width,
            render_info_.texture_size.height, out.x, out.y, out.width,
            out.height, s, p);
  // Other positions leave the mapping as it was, including its valid flag.
  if (p != 4)
    return;
  if (alg_size.width <= 0 || alg_size.height <= 0) {
    // The scale would divide by zero: the mapping keeps its last values.
    MARLO_LOG(5, "AlgEngine::SetInput empty algorithm size");
    return;
  }
  const float aw = static_cast<float>(alg_size.width);
  const float ah = static_cast<float>(alg_size.height);
  float k, x_offset = 0.f, y_offset = 0.f;
  // A scale this small counts as not given. The larger ratio is taken so that the image covers the
  // texture: 240 × 320 onto 720 × 1280 gives ratios 3 and 4, so the scale is 4.
  if (s <= 0.01f) {
    const float sx = tw / aw;
    const float sy = th / ah;
    k = sx > sy ? sx : sy;
    // Only the axis with the smaller ratio overshoots, and half its excess is cut from each side.
    // In the example x_offset is (960 - 720) / 2 = 120 and y_offset stays 0; equal ratios leave
    // both at 0.
    if (sy > sx)
      x_offset = (aw * k - tw) * 0.5f;
    else if (sx > sy)
      y_offset = (ah * k - th) * 0.5f;
  } else {
    // A given scale may leave the image smaller than the texture, which makes an offset negative.
    // It is then set to 0: 240 × 320 at scale 3 on 720 × 1280 gives y (960 - 1280) / 2 = -160,
    // stored as 0.
    k = s;
    x_offset = (aw * k - tw) * 0.5f;
    y_offset = (ah * k - th) * 0.5f;
    if (x_offset < 0.f)
      x_offset = 0.f;
    if (y_offset < 0.f)
      y_offset = 0.f;
  }
  render_info_.mapping_valid = true;
  render_info_.x_offset = x_offset;
  render_info_.y_offset = y_offset;
  render_info_.x_scale = k;
  render_info_.y_scale = k;
}

// Only stores the path. ModelFolder uses it from the next check on; an algorithm already made
// hears of it only through ApplyModelPath.
void AlgEngine::SetAlgModelPath(int biz, const std::string& path) {
  if (ValidBiz(biz))
    model_paths_[biz] = path;
}

std::string AlgEngine::GetAlgModelPath(int biz) const {
  return ValidBiz(biz) ? model_paths_[biz] : std::string();
}

// An empty path changes nothing, so the algorithm keeps the name it has.
void AlgEngine::ApplyModelPath(int biz) {
  if (ValidBiz(biz) && !model_paths_[biz].empty() && slots_[biz])
    slots_[biz]->SetName(model_paths_[biz]);
}

// A kind with model files needs an entry here as well as in ModelFilesOf: MissingModel takes an
// empty folder to mean that no files are needed, and checks nothing.
const char* AlgEngine::DefaultModelFolder(int biz) {
  switch (biz) {
    case AlgNexaFaceDetect::kBizType:
      return "marlo_res/models/nexa";
    case AlgAISegment::kBizType:
      return "marlo_res/models/bokeh";
    case AlgAiBodyDetect::kBizType:
      return "marlo_res/models/pose";
    case AlgNexaGestureDetect::kBizType:
    case AlgNexaArWriting::kBizType:
      return "marlo_res/models/nexa_hand";
    case AlgHairRecolor::kBizType:
      return "marlo_res/models/hair_segment";
    default:
      return "";
  }
}

// All the files of a kind are required. They are checked in this order, and the first that fails
// is the one reported.
std::vector<std::string> AlgEngine::ModelFilesOf(int biz, int segment_mode) {
  switch (biz) {
    case AlgNexaFaceDetect::kBizType:
      return {"face.model", "landmark.model"};
    case AlgAISegment::kBizType:
      // Mode 1 selects the smaller network.
      return {segment_mode == 1 ? "bokeh_b.ulmo" : "bokeh_l.ulmo"};
    case AlgAiBodyDetect::kBizType:
      return {"pose_w192_h320_v_220530.ulmo", "pose_w320_h192_h_220530.ulmo"};
    case AlgNexaGestureDetect::kBizType:
      return {"hand.model", "hand_keypoint_fast.model"};
    case AlgNexaArWriting::kBizType:
      return {"hand.model", "ar_writing.model"};
    case AlgHairRecolor::kBizType:
      return {"model_hair_seg.ulmo"};
    default:
      return {};
  }
}

namespace {

// The weights a nexa model file holds (4 bytes a weight, then a 16-byte
// digest of them; bytes after the digest are ignored, as the reader ignores
// them); 0 for files of other formats.
int64_t NexaWeightsOf(const std::string& file) {
  if (file == "face.model")
    return NEXA_FACE_DETECTOR_WEIGHTS;
  if (file == "landmark.model")
    return NEXA_FACE_LANDMARK_WEIGHTS;
  if (file == "hand.model")
    return NEXA_HAND_DETECTOR_WEIGHTS;
  if (file == "hand_keypoint_fast.model")  // the gesture detector's variant 0
    return NEXA_HAND_KEYPOINT_V0_WEIGHTS;
  if (file == "ar_writing.model")  // the writing detector's variant 2
    return NEXA_HAND_KEYPOINT_V2_WEIGHTS;
  // Sends LoadProblem on to its test for the .ulmo ending.
  return 0;
}

// Empty when the file loads, otherwise a phrase that completes the log line of CheckBizInit, as in
// "model face.model is empty in" and the folder.
std::string LoadProblem(const std::string& file,
                        const std::string& path,
                        const struct stat& st) {
  if (st.st_size == 0)
    return "is empty";
  if (const int64_t weights = NexaWeightsOf(file)) {
    // A network of 1000 weights needs 4016 bytes. The size is compared before the buffer is
    // allocated, so a truncated file costs no read and its message can give both sizes.
    const int64_t want = weights * 4 + 16;
    if (st.st_size < want) {
      return "does not load: " + std::to_string(st.st_size) +
             " bytes, its network needs " + std::to_string(want);
    }
    // The weights are read only to have their digest checked; the buffer is dropped on return.
    std::vector<float> buffer(static_cast<size_t>(weights));
    if (nexa_model_read(buffer.data(), static_cast<int32_t>(weights),
                        path.c_str()) != NEXA_RET_OK) {
      return "does not load: its weights do not match their digest "
             "(damaged, or another network's file)";
    }
    return "";
  }
  // The length test comes first because size() - 5 is unsigned and would wrap around for a shorter
  // name.
  if (file.size() > 5 && file.compare(file.size() - 5, 5, ".ulmo") == 0) {
    // Built only to see whether the runtime accepts the file, and destroyed at the end of this
    // block.
    std::unique_ptr<Ulmo::Interpreter> net(
        Ulmo::Interpreter::createFromFile(path.c_str()));
    if (!net)
      return "does not load: not a network the runtime verifies";
  }
  return "";
}

}  // namespace

std::string AlgEngine::ModelFileProblem(int /*biz*/,
                                        const std::string& file,
                                        const std::string& path) {
  struct stat st;
  // Looked at before anything opens it: a FIFO or a device never blocks.
  if (stat(path.c_str(), &st) != 0)
    return "not found";
  if (!S_ISREG(st.st_mode))
    return "is not a regular file";
  // One load a file and version: engines and checks ask again for every
  // effect that needs the same model.
  struct Seen {
    // Size, time and inode together mark a version of the file, so one replaced under the same
    // path is normally noticed even when its size is unchanged.
    off_t size;
    int64_t mtime_ns;
    ino_t inode;
    std::string problem;
  };
  // Shared by all engines in the process, hence the mutex; the key is the full path.
  static std::mutex mutex;
  static std::map<std::string, Seen> seen;
  // Whole seconds would miss a second write within the same second; 5 s and 20 ns become
  // 5000000020.
  const int64_t mtime_ns =
      int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  {
    // The lock covers only the lookup and is not held during the load, so a large model does not
    // hold up checks of other files. Two threads may then load the same file at once, and each
    // stores its result.
    std::lock_guard<std::mutex> lock(mutex);
    auto it = seen.find(path);
    if (it != seen.end() && it->second.size == st.st_size &&
        it->second.mtime_ns == mtime_ns && it->second.inode == st.st_ino) {
      // Failures are remembered too: a damaged file is not read again until it changes.
      return it->second.problem;
    }
  }
  const std::string problem = LoadProblem(file, path, st);
  std::lock_guard<std::mutex> lock(mutex);
  // Bounds the map at 65 entries. Clearing it costs no more than loading the files again when they
  // are next asked for.
  if (seen.size() > 64)
    seen.clear();
  // The stamp was taken before the load, so a file replaced in the meantime no longer matches its
  // entry and is loaded anew at the next check.
  seen[path] = Seen{st.st_size, mtime_ns, st.st_ino, problem};
  return problem;
}

// Returns the name of the first file that fails, or an empty string when all pass. The reason is
// written only on failure, and `why` may be null.
std::string AlgEngine::MissingModelIn(int biz,
                                      const std::string& folder,
                                      int segment_mode,
                                      std::string* why) {
  for (const std::string& file : ModelFilesOf(biz, segment_mode)) {
    const std::string problem =
        ModelFileProblem(biz, file, folder + "/" + file);
    if (!problem.empty()) {
      if (why)
        *why = problem;
      return file;
    }
  }
  return "";
}

std::string AlgEngine::ModelFolder(int biz) const {
  if (!ValidBiz(biz))
    return "";
  // A path set for the kind wins and is used as given, without a search.
  if (!model_paths_[biz].empty())
    return model_paths_[biz];
  const std::string name = DefaultModelFolder(biz);
  // EngineOf takes a non-const object, so this const method does the cast itself.
  Engine* engine = dynamic_cast<Engine*>(GetContext());
  FileUtil* files = engine ? engine->GetFileUtil().get() : nullptr;
  if (!files)
    return name;
  // Where the algorithm reads: the search path when the folder is there,
  // else the default root. A folder found in neither is named under the
  // search path, the resource folder the application chose.
  const std::string found = files->GetFullPath(name);
  struct stat st;
  if (files->search_path().empty() ||
      (stat(found.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
    return found;
  }
  // Joined without a separator, so the search path has to end in one.
  return files->search_path() + name;
}

std::string AlgEngine::MissingModel(int biz, std::string* why) const {
  if (!ValidBiz(biz) || !*DefaultModelFolder(biz))
    return "";
  // The performance mode matters only to segmentation, where it selects which network file must be
  // present.
  return MissingModelIn(biz, ModelFolder(biz), segment_performance_mode, why);
}

void AlgEngine::SetBizAsync(int biz, bool async) {
  if (ValidBiz(biz))
    async_[biz] = async;
}

bool AlgEngine::IsBizAsync(int biz) const {
  return ValidBiz(biz) && async_[biz];
}

// Only sets the flag: a kind that is idle when it stops being resident stays until the next
// unregistration, which looks at every filled slot.
void AlgEngine::SetBizResident(int biz, bool resident) {
  if (ValidBiz(biz))
    resident_[biz] = resident;
}

bool AlgEngine::IsBizResident(int biz) const {
  return ValidBiz(biz) && resident_[biz];
}

void AlgEngine::SetAlgInputMode(int mode) {
  // Mode 1 is ignored and the mode set before stays in force.
  if (mode != 1)
    alg_input_mode_ = mode;
}

// Finds the node, or with `create` makes it and, if needed, the common parent. Without `create`
// the scene is left untouched and a missing node gives null, as does an engine without a scene or
// a scene without a first child.
SharedRef<Node> AlgEngine::GetDebugNode(const std::string& name, bool create) {
  Engine* engine = EngineOf(this);
  if (!engine || !engine->GetScene())
    return nullptr;
  SharedRef<Node> first = engine->GetScene()->GetFirstChild();
  if (!first)
    return nullptr;
  // Both levels use the same find-or-make step, first for the common parent and then for the named
  // node.
  auto child = [&](const SharedRef<Node>& parent, const std::string& n) {
    SharedRef<Node> node = parent->GetChildByName(n, false);
    if (!node && create) {
      node = Node::Create(GetContext());
      parent->AddChild(node);
      node->SetName(n);
    }
    return node;
  };
  SharedRef<Node> parent = child(first, kDebugParentName);
  if (!parent)
    return nullptr;
  return child(parent, name);
}

// Never makes the parent, unlike GetDebugNode with `create`; a parent without children counts as
// no debug nodes.
bool AlgEngine::HasDebugNodes() {
  Engine* engine = EngineOf(this);
  if (!engine || !engine->GetScene())
    return false;
  SharedRef<Node> first = engine->GetScene()->GetFirstChild();
  if (!first)
    return false;
  SharedRef<Node> parent = first->GetChildByName(kDebugParentName, false);
  return parent && parent->GetChildCount() > 0;
}

}  // namespace algorithm
}  // namespace marlo
