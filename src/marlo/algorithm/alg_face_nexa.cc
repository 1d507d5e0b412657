/*
 * Caches the latest face delivery and turns it into one 2D triangle mesh per face. OnFaceInfo
 * stores count, landmarks and poses; the next DoRun feeds them to the warp and passes the meshes
 * to the Face3D observers. Init has to create the warp context first, since parameters and meshes
 * are skipped without it. Registering an observer also subscribes the object to face information,
 * and that subscription ends with the last observer. Manual parameters go straight to the warp,
 * while search results are parked under auto_mutex_ and reach it at the start of the next DoRun,
 * before that run's meshes are made.
 */
#include "marlo/algorithm/alg_face_nexa.h"

#include <string.h>

#include <algorithm>
#include <utility>

#include "marlo/algorithm/alg_auto_face_shape.h"
#include "marlo/algorithm/alg_engine.h"
#include "marlo/algorithm/alg_face_infos.h"
#include "marlo/algorithm/alg_result_data.h"
#include "marlo/engine/logger.h"
#include "nexa/face/nexa_face_shape_beauty.h"

namespace marlo {
namespace algorithm {
namespace {

constexpr int kFaceNexaGridSide = 20;
// 106 points of (x, y); face i's slice of landmarks_ starts at 212 * i.
constexpr int kFaceNexaLandmarkFloats = 212;
constexpr int kFaceNexaProfilerKeep = 30;
constexpr int kFaceNexaNotifyEvery = 10;

// Public face-shape type → warp parameter; −1 for the types the warp has
// no parameter for.
constexpr int kFaceNexaParamOfType[24] = {
    0, 1,  2,  3,  4,  -1, 5,  6,  7,  8,  10, 19,
    9, 20, 11, 12, 13, -1, 14, -1, 16, 15, 17, 18,
};

// Stands in for the automatic search without an engine: its Init fails,
// so the mode can be switched but no search runs.
class FaceNexaNoSearch : public AutoFaceShapeSearch {
 public:
  bool Init(ResultCallback) override { return false; }
  bool IsEnabled() const override { return enabled_; }
  void SetEnabled(bool enabled) override { enabled_ = enabled; }
  bool NeedRun(const SharedRef<AlgInputData>&, bool) override { return false; }
  void DoRun(const SharedRef<AlgInputData>&, bool) override {}
  void OnFaceInfo(TFaceInfos*) override {}
  Vec3 GetPose() const override { return Vec3(); }

 private:
  bool enabled_ = false;
};

}  // namespace

const FaceShapeWarpCalls& FaceShapeWarpCalls::Nexa() {
  // Filled by position, so the order here must follow the field order of FaceShapeWarpCalls.
  static const FaceShapeWarpCalls calls = {
      nexa_face_shape_beauty_create,
      nexa_face_shape_beauty_destroy,
      nexa_face_shape_beauty_set_params,
      nexa_face_shape_beauty_set_float_param,
      nexa_face_shape_beauty_set_int_param,
      nexa_face_shape_beauty_run,
  };
  return calls;
}

AlgFaceNexa::AlgFaceNexa(AlgEngine* engine, const FaceShapeWarpCalls& warp)
    : AlgBizBase(engine), warp_(warp) {
  if (engine)
    engine->SetBizResident(kBizType, true);
}

AlgFaceNexa::~AlgFaceNexa() {
  // First: the search's worker delivers into this object.
  auto_face_shape_.reset();
  if (shape_context_)
    warp_.destroy(&shape_context_);
  if (face_info_registered_ && GetEngine())
    GetEngine()->UnRegisterFunc(this);
}

bool AlgFaceNexa::Init() {
  memset(neutral_params_, 0, sizeof(neutral_params_));
  memset(neutral_switches_, 0, sizeof(neutral_switches_));
  shape_context_ = warp_.create(kFaceNexaGridSide, kFaceNexaGridSide);
  enabled_ = shape_context_ != nullptr;
  return enabled_;
}

bool AlgFaceNexa::RegisterFunc(const SharedRef<AlgBizFunc>& func) {
  // The face-information observer is registered once, before the first caller's observer is
  // accepted; if that fails the caller is refused, as its meshes would have no input.
  if (!face_info_registered_) {
    AlgEngine* engine = GetEngine();
    if (!engine)
      return false;
    auto faces = CreateRef<AlgFaceInfoFunc>(
        engine->GetContext(), this,
        [this](TFaceInfos* infos) { OnFaceInfo(infos); });
    face_info_registered_ = faces && engine->RegisterFunc(faces);
    if (!face_info_registered_)
      return false;
  }
  return AlgBizBase::RegisterFunc(func);
}

void AlgFaceNexa::UnRegisterFunc(const SharedRef<AlgBizFunc>& func) {
  AlgBizBase::UnRegisterFunc(func);
  if (HasNoFunc() && face_info_registered_) {
    // Cleared before the engine call, so a nested call to this method would not unregister a
    // second time.
    face_info_registered_ = false;
    if (GetEngine())
      GetEngine()->UnRegisterFunc(this);
  }
}

void AlgFaceNexa::SetFaceShapeParam(int32_t type, float value) {
  if (!manual_enabled_.load() || type < 0 || type > 23)
    return;
  // Type 8 gives parameter 7 and type 11 gives 19; the range check above keeps the index inside
  // the 24 entries.
  const int k = kFaceNexaParamOfType[type];
  if (k < 0 || !shape_context_)
    return;
  warp_.set_float_param(k, shape_context_, value * 100.0f);
  warp_.set_int_param(k, 1, shape_context_);
}

void AlgFaceNexa::SetAutoFaceShapeEnabled(bool enable) {
  // The search object is made once and kept when the mode goes off. A null result from the
  // factory, or no engine and no factory, ends in FaceNexaNoSearch, so the pointer is set
  // afterwards. A failed Init is only logged and the mode still switches.
  if (enable && !auto_face_shape_) {
    if (search_factory_)
      auto_face_shape_ = search_factory_(GetEngine());
    else if (GetEngine())
      auto_face_shape_ = std::make_shared<AlgAutoFaceShape>(GetEngine());
    if (!auto_face_shape_)
      auto_face_shape_ = std::make_shared<FaceNexaNoSearch>();
    const bool ok = auto_face_shape_->Init(
        [this](const float* params, const int8_t* switches) {
          return OnAutoFaceShapeResult(params, switches);
        });
    if (ok)
      MARLO_LOG(4, "AlgAutoFaceShape init successed\n");
    else
      MARLO_LOG(6, "AlgAutoFaceShape init failed\n");
  }
  // Switching to the current state sends no status and leaves the parameters alone; so does
  // switching off before a search object exists.
  if (!auto_face_shape_ || auto_face_shape_->IsEnabled() == enable)
    return;
  auto_face_shape_->SetEnabled(enable);
  if (enable) {
    auto_notify_counter_ = 0;
    NotifyAutoFaceShape(AutoFaceShapeData::kSwitchedOn);
    manual_enabled_ = false;
    if (shape_context_)
      warp_.set_params(shape_context_, neutral_params_, neutral_switches_);
  } else {
    NotifyAutoFaceShape(AutoFaceShapeData::kSwitchedOff);
    if (shape_context_)
      warp_.set_params(shape_context_, neutral_params_, neutral_switches_);
    manual_enabled_ = true;
  }
}

bool AlgFaceNexa::IsAutoFaceShapeEnabled() const {
  return auto_face_shape_ && auto_face_shape_->IsEnabled();
}

void AlgFaceNexa::OnFaceInfo(TFaceInfos* infos) {
  if (!infos)
    return;
  const FaceSizeRecord* size = infos->GetSizeRecord();
  face_width_ = size->width;
  face_height_ = size->height;
  face_count_ = infos->GetFaceCount();
  // Copied here because the view ends with the callback while DoRun reads the points later. They
  // are 0..1 across the output rectangle, and the list is empty when that rectangle has no area.
  landmarks_ = GetFaceLandmarks106(infos, false);
  poses_.clear();
  for (int i = 0; i < face_count_; ++i)
    poses_.push_back(infos->GetPose(i));
  if (auto_face_shape_ && auto_face_shape_->IsEnabled())
    auto_face_shape_->OnFaceInfo(infos);
}

int AlgFaceNexa::OnAutoFaceShapeResult(const float* params,
                                       const int8_t* switches) {
  std::lock_guard<std::mutex> lock(auto_mutex_);
  NotifyAutoFaceShape(AutoFaceShapeData::kDelivered);
  // Copies 21 floats and 21 one-byte switches, so both source arrays must be at least that long. A
  // second delivery before the next DoRun replaces the first.
  memcpy(auto_params_, params, sizeof(auto_params_));
  memcpy(auto_switches_, switches, sizeof(auto_switches_));
  // Set last, once both arrays are filled; DoRun takes the mutex before it reads them.
  auto_pending_ = true;
  return 0;
}

int AlgFaceNexa::NotifyAutoFaceShape(int32_t status) {
  SharedRef<AutoFaceShapeData> data = CreateRef<AutoFaceShapeData>(
      GetEngine() ? GetEngine()->GetContext() : nullptr);
  if (!data)
    return 0;
  data->status = status;
  // The pose fields keep their defaults until a search object exists.
  if (auto_face_shape_) {
    const Vec3 pose = auto_face_shape_->GetPose();
    data->yaw = pose.x;
    data->pitch = pose.y;
    data->roll = pose.z;
  }
  int calls = 0;
  ForEachFunc([&](const SharedRef<AlgBizFunc>& func) {
    if (func->GetFuncType() != AutoFaceShape)
      return;
    static_cast<AlgAutoFaceShapeFunc*>(func.get())->Call(data);
    ++calls;
  });
  return calls;
}

void AlgFaceNexa::DoRun(const SharedRef<AlgInputData>& input, bool flag) {
  if (auto_face_shape_ && auto_face_shape_->NeedRun(input, flag)) {
    // The counter runs 0..9 and wraps, so the status goes out on runs 1, 11, 21 and so on;
    // switching the mode on resets it to 0.
    if (auto_notify_counter_ == 0)
      NotifyAutoFaceShape(AutoFaceShapeData::kSearching);
    auto_notify_counter_ = (auto_notify_counter_ + 1) % kFaceNexaNotifyEvery;
    auto_face_shape_->DoRun(input, flag);
  }
  if (auto_pending_.load()) {
    std::lock_guard<std::mutex> lock(auto_mutex_);
    if (shape_context_)
      warp_.set_params(shape_context_, auto_params_, auto_switches_);
    auto_pending_ = false;
  }

  // Six detected faces give n = 4. faces_ grows to n but does not shrink for a smaller nonzero
  // count, which keeps its buffers for reuse; only the first n records are current.
  const int n = std::min(kMaxFaces, std::max(face_count_, 0));
  if (n == 0)
    faces_.clear();
  else if (static_cast<int>(faces_.size()) < n)
    faces_.resize(n);
  AlgEngine* engine = GetEngine();
  const Rect rect = engine ? engine->GetOutRect() : Rect();
  const bool flip = engine && engine->render_flip_y;
  for (int i = 0; i < n; ++i) {
    Face3dData& r = faces_[i];
    // Cleared before the checks below, so a face that is skipped shows an empty mesh and not the
    // one from an earlier run.
    r.vertices.clear();
    r.tex_coords.clear();
    r.indices.clear();
    r.size_record = {static_cast<int32_t>(rect.width),
                     static_cast<int32_t>(rect.height), 0};
    // Landmarks and poses come from the same delivery as the count; a
    // short list is a face without a mesh.
    if (landmarks_.size() <
            static_cast<size_t>(kFaceNexaLandmarkFloats) * (i + 1) ||
        poses_.size() <= static_cast<size_t>(i) || !shape_context_) {
      continue;
    }
    const Vec3& p = poses_[i];  // (yaw, pitch, roll)
    // The warp takes (pitch, yaw, roll), so x and y swap places. A flipped render mirrors the
    // image vertically, which reverses yaw and roll here but leaves pitch.
    float pose[3] = {p.y, flip ? -p.x : p.x, flip ? -p.z : p.z};
    float* positions = nullptr;
    float* coords = nullptr;
    uint16_t* indices = nullptr;
    int vertex_count = 0;
    int triangle_count = 0;
    profiler_.Begin();
    warp_.run(&positions, &coords, &indices, &vertex_count, &triangle_count,
              landmarks_.data() + kFaceNexaLandmarkFloats * i, pose,
              face_width_, face_height_, shape_context_);
    profiler_.End();
    profiler_.Report(false, kFaceNexaProfilerKeep);
    if (vertex_count > 0 && triangle_count > 0 && positions && coords &&
        indices) {
      // Two floats per vertex and three indices per triangle: 4 vertices and 2 triangles give 8
      // floats and 6 indices. The warp's arrays are copied, so the record does not depend on its
      // pointers after the call.
      r.vertices.assign(positions, positions + 2 * vertex_count);
      r.tex_coords.assign(coords, coords + 2 * vertex_count);
      r.indices.assign(indices, indices + 3 * triangle_count);
    }
  }
  // Observers are called even with no face, with null and 0, which lets them drop their last
  // meshes.
  Face3dData* first = faces_.empty() ? nullptr : faces_.data();
  ForEachFunc([&](const SharedRef<AlgBizFunc>& func) {
    if (func->GetFuncType() == Face3D)
      static_cast<AlgFace3DFunc*>(func.get())->Call(first, n);
  });
}

}  // namespace algorithm
}  // namespace marlo
