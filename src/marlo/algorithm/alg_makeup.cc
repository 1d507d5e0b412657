/*
 * Fits a 3D face mesh to the detected faces for each makeup observer and, for the eyeball type,
 * builds an eye mask as well. Registering an observer loads the mesh of its makeup type once, and
 * the first accepted type also puts a face-info observer of the algorithm's own on the engine.
 * Within a frame OnFaceInfos has to run before DoRun: it leaves refined landmarks, poses and the
 * face count in members, and DoRun only reads what is there. DoRun pairs observers with reusable
 * records by position and calls each makeup observer with its record.
 */
#include "marlo/algorithm/alg_makeup.h"

#include <string.h>

#include <utility>

#include "marlo/algorithm/alg_engine.h"
#include "marlo/algorithm/alg_result_data.h"
#include "marlo/algorithm/face_mesh_fitting.h"
#include "marlo/algorithm/landmark_refine.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/fileutil.h"
#include "marlo/engine/global_config.h"
#include "marlo/engine/logger.h"

namespace marlo {
namespace algorithm {
namespace {

// Makeup slot -> face-mask element; -1 where the slot has no element of its
// own (7, 8, 9 would otherwise index past the five elements).
constexpr int kElementOfType[AlgMakeup::kMakeupTypeCount] = {
    kFaceElementWhole,
    kFaceElementHighlight,
    kFaceElementEyeball,
    kFaceElementMouth,
    kFaceElementHighlight,
    kFaceElementEyebrow,
    kFaceElementHighlight,
    -1,
    -1,
    -1,
    kFaceElementWhole};

// A null func or one of another class gives -1, which ElementOfType turns into a refusal.
int MakeupTypeOf(const SharedRef<AlgBizFunc>& func) {
  const auto* makeup = dynamic_cast<const AlgMakeupFunc*>(func.get());
  return makeup ? makeup->makeup_type : -1;
}

}  // namespace

int AlgMakeup::ElementOfType(int makeup_type) {
  return makeup_type >= 0 && makeup_type < kMakeupTypeCount
             ? kElementOfType[makeup_type]
             : -1;
}

AlgMakeup::AlgMakeup(AlgEngine* engine) : AlgBizBase(engine) {
  if (engine)
    engine->SetBizResident(kBizType, true);
}

// The face-info observer was registered with this object as owner and its callback captures this,
// so it has to leave the engine before the object is gone.
AlgMakeup::~AlgMakeup() {
  for (int t = 0; t < kMakeupTypeCount; ++t)
    ReleaseContext(t);
  if (registered_for_faces_ && GetEngine())
    GetEngine()->UnRegisterFunc(this);
}

// Does nothing for a type without a context. The index is not checked, so callers must pass 0 to
// 10.
void AlgMakeup::ReleaseContext(int type) {
  if (!mesh_contexts_[type])
    return;
  mesh_contexts_[type]->Release();
  mesh_contexts_[type].reset();
  MARLO_LOG(4, "lucet_dl_faceMakeup_destroy success");
}

// The steps run from cheap to costly: the type check, the face-info observer, then the mesh files.
// The base class takes the observer only when all of them succeeded.
bool AlgMakeup::RegisterFunc(const SharedRef<AlgBizFunc>& func) {
  AlgEngine* engine = GetEngine();
  const int type = MakeupTypeOf(func);
  const int element = ElementOfType(type);
  if (element < 0) {
    MARLO_LOG(5, "AlgMakeup: makeup type %d has no face mask", type);
    return false;
  }
  if (!registered_for_faces_) {
    if (!engine)
      return false;
    // One face-info observer serves all makeup types, so this happens only while the flag is off.
    auto faces = CreateRef<AlgFaceInfoFunc>(
        engine->GetContext(), this,
        [this](TFaceInfos* infos) { OnFaceInfos(infos); });
    if (faces)
      faces->dense_landmarks = true;
    registered_for_faces_ = faces && engine->RegisterFunc(faces);
    if (!registered_for_faces_)
      return false;
  }
  // A further observer of a loaded type shares the mesh and only joins the list.
  if (mesh_contexts_[type])
    return AlgBizBase::RegisterFunc(func);

  // A non-empty name set on this algorithm wins over the global makeup directory.
  const std::string root =
      !GetName().empty() ? GetName() : Engine::GetGlobalConfig().MakeupDir();
  Engine* context =
      engine ? dynamic_cast<Engine*>(engine->GetContext()) : nullptr;
  SharedRef<FileUtil> files = context ? context->GetFileUtil() : nullptr;
  auto mesh = std::make_unique<FaceMeshContext>();
  // The lambda holds its own reference to the file util. With no engine behind it, it returns null
  // for every path.
  const FaceMeshOpener opener =
      [files](const std::string& path,
              uint32_t mode) -> std::unique_ptr<std::istream> {
    if (!files)
      return nullptr;
    return files->OpenInputStream(path,
                                  static_cast<std::ios_base::openmode>(mode));
  };
  // The mesh moves into its slot only after a full load, so a failure leaves the slot null and the
  // next registration of this type tries again.
  if (!LoadFaceMaskMeshes(*mesh, element, root, opener)) {
    MARLO_LOG(5, "lucet_dl_face3DFaceMakeup_setup run error:%s", root.c_str());
    return false;
  }
  mesh_contexts_[type] = std::move(mesh);
  MARLO_LOG(4, "lucet_dl_face3DFaceMakeup_create success");
  return AlgBizBase::RegisterFunc(func);
}

// The base class removes the observer first, so the list fetched below shows only those that
// remain.
void AlgMakeup::UnRegisterFunc(const SharedRef<AlgBizFunc>& func) {
  AlgBizBase::UnRegisterFunc(func);
  const int type = MakeupTypeOf(func);
  const std::vector<SharedRef<AlgBizFunc>> funcs = GetFuncs();
  if (type >= 0 && type < kMakeupTypeCount) {
    bool used = false;
    for (const SharedRef<AlgBizFunc>& f : funcs)
      used = used || MakeupTypeOf(f) == type;
    if (!used)
      ReleaseContext(type);
  }
  if (funcs.empty() && registered_for_faces_) {
    // Clearing the flag lets a later RegisterFunc put the face-info observer back.
    registered_for_faces_ = false;
    if (GetEngine())
      GetEngine()->UnRegisterFunc(this);
  }
}

void AlgMakeup::OnFaceInfos(TFaceInfos* infos) {
  AlgEngine* engine = GetEngine();
  const bool flip = engine && engine->render_flip_y;
  face_count_ = infos->GetFaceCount();
  const FaceSizeRecord* size = infos->GetSizeRecord();
  face_info_out_size_[0] = size->width;
  face_info_out_size_[1] = size->height;
  face_info_out_size_[2] = size->reserved;
  // The order matters: the mouth is closed first, the result is smoothed against the previous
  // frame, and stretching comes last.
  std::vector<Vec3> lm = GetFaceLandmarks280WithScores(infos);
  lm = CloseMouthLandmarks(std::move(lm), flip);
  lm = SmoothLandmarksWithPrevious(std::move(lm), previous_landmarks_);
  // Kept before stretching, so that the next frame smooths against landmarks in the same state and
  // the stretch does not build up from frame to frame.
  previous_landmarks_ = lm;
  landmarks_ = StretchLandmarkGroups(lm);
  poses_.clear();
  for (int i = 0; i < face_count_; ++i) {
    const Vec3 pose = infos->GetPose(i);
    // A flipped render mirrors the roll: 0.3 is stored as -0.3.
    poses_.push_back({pose.x, pose.y, flip ? -pose.z : pose.z});
  }
  reserved_value_ = infos->GetSizeExtra();
}

void AlgMakeup::DoRun(const SharedRef<AlgInputData>& input, bool flag) {
  AlgEngine* engine = GetEngine();
  const std::vector<SharedRef<AlgBizFunc>> funcs = GetFuncs();
  CommonEntry* context = engine ? engine->GetContext() : nullptr;
  // The list only grows; records beyond the current observer count stay for later use. If a record
  // cannot be made, no observer is called in this frame.
  while (results_.size() < funcs.size()) {
    SharedRef<Face3dData> record = CreateRef<Face3dData>(context);
    if (!record)
      return;
    results_.push_back(record);
  }
  const bool flip = engine && engine->render_flip_y;
  for (size_t i = 0; i < funcs.size(); ++i) {
    const int type = MakeupTypeOf(funcs[i]);
    Face3dData& r = *results_[i];
    // The record still holds the last frame's mesh, perhaps of another type after an observer
    // left. With no face or no mesh the observer is still called, with these lists empty.
    r.vertices.clear();
    r.tex_coords.clear();
    r.indices.clear();
    r.poses = poses_;
    r.face_count = face_count_;
    r.reserved_value = reserved_value_;
    const FaceMeshContext* mesh = type >= 0 && type < kMakeupTypeCount
                                      ? mesh_contexts_[type].get()
                                      : nullptr;
    if (face_count_ > 0 && mesh) {
      const Rect out = engine ? engine->GetOutRect() : Rect();
      // An output rectangle of more than 10 square units sets the size, as 640 by 480 does; with 0
      // by 0 the size reported with the faces is used.
      if (out.width * out.height > 10.f) {
        r.size_record = AlgSize{static_cast<int32_t>(out.width),
                                static_cast<int32_t>(out.height), 0};
      } else {
        r.size_record = AlgSize{face_info_out_size_[0], face_info_out_size_[1],
                                face_info_out_size_[2]};
      }
      // This goes before the fit because it refits the iris contours inside landmarks_, and the
      // mesh has to follow them. Observers later in the list see the changed landmarks too.
      if (type == kEyeballType && input)
        UpdateEyeMask(input, engine, &r);
      FitFaceMaskMesh(*mesh, landmarks_, poses_, &r.vertices, &r.tex_coords,
                      &r.indices, face_count_, flip);
    }
    if (auto* f = dynamic_cast<AlgMakeupFunc*>(funcs[i].get()))
      f->Call(&r);
  }
}

void AlgMakeup::UpdateEyeMask(const SharedRef<AlgInputData>& input,
                              AlgEngine* engine,
                              Face3dData* r) {
  const AlgSize alg = input->GetAlgSize();
  const int w = alg.width, h = alg.height;
  // No picture to mask.
  if (w <= 0 || h <= 0)
    return;
  // A new size gets a zeroed buffer and frees the old one, so the pointer in the record must be
  // set again, as the last line does.
  if (!eye_mask_ || w != eye_mask_width_ || h != eye_mask_height_) {
    eye_mask_.reset(new uint8_t[static_cast<size_t>(w) * h]());
    eye_mask_width_ = w;
    eye_mask_height_ = h;
  }
  Vec2 scale{1.f, 1.f};
  const AlgRenderInfo* info = engine ? engine->GetRenderInfo() : nullptr;
  if (info && info->mapping_valid)
    scale = Vec2{info->x_scale, info->y_scale};
  // Only three-byte pixels of exactly the mask's size are read; any other
  // frame keeps the default thresholds and the contours as detected.
  const AlgSize* size = input->GetSize();
  // A stride of 0 is accepted as it stands; otherwise a row must hold the full width, at least
  // 1920 bytes for 640 pixels.
  const uint8_t* pixels =
      input->GetImgFormat() == kAlgImageRGB && size->width == w &&
              size->height == h &&
              (input->GetStride() == 0 || input->GetStride() >= w * 3)
          ? input->GetData()
          : nullptr;
  int low = kIrisLowDefault, high = kIrisHighDefault;
  // Runs first because it may change both thresholds, and the iris fit uses their midpoint: 30 and
  // 90 give 60.
  BuildEyeWhiteMask(landmarks_, scale, h, w, pixels, eye_mask_.get(), &low,
                    &high, face_count_);
  FitIrisContours(&landmarks_, scale, h, w, pixels, (low + high) / 2,
                  face_count_);
  auto* mask = dynamic_cast<Face3dMaskInfo*>(r->mask_info.get());
  if (!mask) {
    SharedRef<Face3dMaskInfo> made =
        CreateRef<Face3dMaskInfo>(engine ? engine->GetContext() : nullptr);
    if (!made)
      return;
    r->mask_info = made;
    mask = made.get();
  }
  // Compared before the size is overwritten. The flag is only raised here; whoever uses the mask
  // lowers it.
  if (w != mask->size.width || h != mask->size.height)
    mask->recreate = true;
  mask->size = AlgSize{w, h, 0};
  mask->iris_low = low;
  mask->iris_high = high;
  // Borrowed: eye_mask_ keeps ownership, so the pointer lasts until the size changes or the
  // algorithm goes.
  mask->pixels = eye_mask_.get();
}

}  // namespace algorithm
}  // namespace marlo
