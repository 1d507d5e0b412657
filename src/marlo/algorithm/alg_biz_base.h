// The base of every vision algorithm, its result observers and the result
// record base. An effect component registers an observer (AlgBizFunc) of one
// function type with the algorithm engine; the algorithm that serves the
// type calls the observer's callback with its result.
//
//   auto func = CreateRef<AlgGreenScreenFunc>(context, this,
//       [this](const SharedRef<GreenScreenAlgData>& r) { Keep(r); });
//   engine->RegisterFunc(func);   // creates the algorithm when needed
//   ...
//   engine->UnRegisterFunc(this); // every observer this component owns
//
// Threads: registration, Process and DoRun run on the engine's GL thread.
// Algorithms of asynchronous kinds run their work on a worker of their own;
// they deliver results with ForEachFunc, which holds the observer mutex, so
// an unregistration waits for a callback in progress. The observer mutex is
// recursive and the walk goes over a snapshot: a callback may register or
// unregister observers of the same algorithm.
#ifndef MARLO_ALGORITHM_ALG_BIZ_BASE_H_
#define MARLO_ALGORITHM_ALG_BIZ_BASE_H_

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "marlo/algorithm/alg_input_data.h"
#include "marlo/engine/ref.h"

namespace marlo {

class Mat4;
class QueueTaskThread;
template <class T>
class UniqueDataPtr;

namespace algorithm {

class AlgEngine;
class AutoFaceShapeData;
class BodyDetectData;
class ColorRangeCutoutAlgData;
class ArWritingData;
class Face3dData;
class FaceDetectData;
class FaceExpressionData;
class GestureData;
class GreenScreenAlgData;
class SegmentData;
class TFaceInfos;
class TriangleShapeData;
struct AutoImageFeatures;

// One value per kind of result. An algorithm accepts a type that has no bit
// outside its mask.
enum AlgFuncType : int32_t {
  FaceInfo = 0x1,
  FaceAnchor = 0x2,
  FaceRig = 0x4,
  Face3D = 0x8,
  Makeup = 0x10,
  GreenScreen = 0x200,
  AiSegment = 0x400,
  ColorRangeCutout = 0x800,
  AutoFilter = 0x1000,
  AiBodyDetect = 0x2000,
  GestureDetect = 0x4000,
  FaceDetect = 0x8000,
  BodyShape = 0x10000,
  EyeBrowDeform = 0x80000,
  FaceExpression = 0x100000,
  ArWritingDetect = 0x200000,
  HairRecolor = 0x400000,
  AutoFaceShape = 0x800000,
  ImageAngle = 0x1000000,
};

// Whether `type` has no bit outside `mask`.
inline bool FuncTypeWithin(int32_t type, int32_t mask) {
  return (type & mask) == type;
}

// A result observer: owner, name, function type and (in the subclass) the
// callback.
class AlgBizFunc : public Ref {
 public:
  AlgBizFunc(void* owner, int32_t func_type)
      : owner_(owner), func_type_(func_type) {}

  bool IsActive() const { return active_.load(std::memory_order_relaxed); }
  void SetActive(bool active) {
    active_.store(active, std::memory_order_relaxed);
  }
  void SetName(const std::string& name) { name_ = name; }
  const std::string& GetName() const { return name_; }
  void* GetOwner() const { return owner_; }
  int32_t GetFuncType() const { return func_type_; }

 private:
  std::atomic<bool> active_{true};
  std::string name_;
  void* owner_;
  int32_t func_type_;
};

// An observer of function type kType whose callback takes Args.
template <int32_t kType, class... Args>
class AlgBizFuncOf : public AlgBizFunc {
 public:
  using Callback = std::function<void(Args...)>;
  static constexpr int32_t kFuncType = kType;

  AlgBizFuncOf(void* owner, Callback callback)
      : AlgBizFunc(owner, kType), callback_(std::move(callback)) {}
  void Call(Args... args) const {
    if (callback_)
      callback_(args...);
  }

 private:
  Callback callback_;
};

class AlgFaceInfoFunc : public AlgBizFuncOf<FaceInfo, TFaceInfos*> {
 public:
  using AlgBizFuncOf::AlgBizFuncOf;
  // While any face-info observer sets it, the face detector delivers the
  // extra contour and eye points.
  bool dense_landmarks = false;
};
using AlgFaceAnchorFunc =
    AlgBizFuncOf<FaceAnchor, const UniqueDataPtr<UniqueDataPtr<Mat4>>&>;
class AlgFaceRigFunc
    : public AlgBizFuncOf<FaceRig, const UniqueDataPtr<Mat4>&> {
 public:
  using AlgBizFuncOf::AlgBizFuncOf;
  // The rig (0..6) whose matrices, one per face, the owner receives; 7
  // asks for none.
  int32_t rig_kind = 7;
};
using AlgFace3DFunc = AlgBizFuncOf<Face3D, Face3dData*, int>;
class AlgMakeupFunc : public AlgBizFuncOf<Makeup, Face3dData*> {
 public:
  using AlgBizFuncOf::AlgBizFuncOf;
  int32_t makeup_type = 0;
};
using AlgGreenScreenFunc =
    AlgBizFuncOf<GreenScreen, const SharedRef<GreenScreenAlgData>&>;
using AlgAiSegmentFunc = AlgBizFuncOf<AiSegment, const SharedRef<SegmentData>&>;
using AlgColorRangeCutoutFunc =
    AlgBizFuncOf<ColorRangeCutout, const SharedRef<ColorRangeCutoutAlgData>&>;
using AlgAutoFilterFunc = AlgBizFuncOf<AutoFilter, const AutoImageFeatures&>;
using AlgAiBodyDetectFunc =
    AlgBizFuncOf<AiBodyDetect, const SharedRef<BodyDetectData>&>;
using AlgNexaGestureDetectFunc =
    AlgBizFuncOf<GestureDetect, const SharedRef<GestureData>&>;
using AlgFaceDetectFunc =
    AlgBizFuncOf<FaceDetect, const SharedRef<FaceDetectData>&>;
class AlgMarloAIBodyShapeFunc
    : public AlgBizFuncOf<BodyShape,
                          const std::vector<TriangleShapeData>&,
                          int,
                          int> {
 public:
  using AlgBizFuncOf::AlgBizFuncOf;
  int32_t index = 0;  // the pass whose mesh the owner draws
};
using AlgEyeBrowDeformFunc = AlgBizFuncOf<EyeBrowDeform, Face3dData*, int>;
using AlgNexaFaceExpressionFunc =
    AlgBizFuncOf<FaceExpression, const SharedRef<FaceExpressionData>&>;
using AlgNexaArWritingDetectFunc =
    AlgBizFuncOf<ArWritingDetect, const SharedRef<ArWritingData>&>;
using AlgMarloAIHairRecolorFunc =
    AlgBizFuncOf<HairRecolor, const SharedRef<SegmentData>&>;
using AlgAutoFaceShapeFunc =
    AlgBizFuncOf<AutoFaceShape, const SharedRef<AutoFaceShapeData>&>;

// Base of the result records. Pooled records count themselves in use while
// a task or a consumer holds them; a record at 0 may be reused.
class AlgResult : public Ref {
 public:
  void AddInUse();
  void ReleaseInUse();
  uint8_t InUseCount() const;

 private:
  std::mutex mutex_;
  mutable std::mutex in_use_mutex_;
  uint8_t in_use_count_ = 0;  // guarded by in_use_mutex_
};

class AlgBizBase : public std::enable_shared_from_this<AlgBizBase> {
 public:
  explicit AlgBizBase(AlgEngine* engine);
  // Joins the worker: no task runs once the derived part is gone.
  virtual ~AlgBizBase();

  // Sets the enabled bit.
  virtual bool Init();
  // NeedRun, then DoRun when it holds; returns whether it ran.
  virtual bool Process(const SharedRef<AlgInputData>& input, bool flag);
  // The input's size, sides exchanged at 90 and 270 degrees; zeros without
  // input.
  virtual AlgSize UpdateInputSize(const SharedRef<AlgInputData>& input);
  virtual bool NeedRun(const SharedRef<AlgInputData>& input, bool flag);
  virtual bool ShouldRunThisFrame() { return true; }
  virtual int GetRequiredFormat() = 0;
  virtual bool NeedsCpuImage() = 0;
  // Appends the observer when the type is supported; true either way.
  virtual bool RegisterFunc(const SharedRef<AlgBizFunc>& func);
  // Removes the first entry that is this observer.
  virtual void UnRegisterFunc(const SharedRef<AlgBizFunc>& func);
  virtual bool IsSupported(int32_t func_type) = 0;
  virtual int GetBizType() = 0;
  virtual void ClearResult() {}
  virtual void DoRun(const SharedRef<AlgInputData>& input, bool flag) {}
  // Stops the worker after its queued tasks and waits for it to end.
  virtual void StopWorker();

  void SetName(const std::string& name) { name_ = name; }
  const std::string& GetName() const { return name_; }
  // Runs `task` now, or for an asynchronous kind on the worker, where at
  // most one task waits behind the running one (a later one is dropped).
  // The posted task holds the algorithm weakly: it is skipped once the
  // algorithm is gone, and the algorithm lives while it runs.
  void RunTask(std::function<void()> task);
  bool IsResident();
  void UnRegisterFuncsOfOwner(void* owner);
  // Nothing for an empty name; every owner's observers for a null owner.
  void UnRegisterFuncByName(const std::string& name, void* owner);
  bool HasNoFunc();
  void DetachEngine() { engine_.store(nullptr); }
  AlgEngine* GetEngine() const { return engine_.load(); }
  bool IsEnabled() const { return enabled_; }

  // The observers, in registration order.
  std::vector<SharedRef<AlgBizFunc>> GetFuncs();
  // Calls `fn` for each observer of a snapshot, holding the observer mutex.
  template <class Fn>
  void ForEachFunc(Fn fn) {
    std::lock_guard<std::recursive_mutex> guard(func_mutex_);
    const std::vector<SharedRef<AlgBizFunc>> funcs = funcs_;
    for (const SharedRef<AlgBizFunc>& func : funcs)
      fn(func);
  }

  // Tests: tasks posted to the worker and dropped so far.
  int DroppedTaskCountForTesting() const { return dropped_tasks_; }

 protected:
  bool enabled_ = false;
  // Recursive: a callback delivered under it may register observers.
  std::recursive_mutex func_mutex_;
  int32_t frame_width_ = 0;
  int32_t frame_height_ = 0;
  int32_t frame_third_ = 0;

 private:
  std::atomic<AlgEngine*> engine_;
  std::string name_;
  std::vector<SharedRef<AlgBizFunc>> funcs_;  // guarded by func_mutex_
  SharedRef<QueueTaskThread> worker_;
  int dropped_tasks_ = 0;
};

}  // namespace algorithm
}  // namespace marlo

#endif  // MARLO_ALGORITHM_ALG_BIZ_BASE_H_
