/*
 * Runs one frame of face detection through the Nexa library and hands the outcome to the
 * registered observers. DoRun loads the models if needed, wraps the input pixels, matches the
 * dense-point options to the observers, detects, drops unusable faces, moves the points into
 * output space, draws or clears the debug points and delivers. These steps share the record info_
 * and rewrite it in place, so their order matters: the boxes as detected are copied to
 * saved_boxes_ before the mapping changes them. NexaTFaceInfos is a read-only window on that
 * record.
 */
#include "marlo/algorithm/alg_nexa_face_detect.h"

#include <cmath>
#include <utility>

#include "marlo/algorithm/alg_result_data.h"
#include "marlo/algorithm/face_anchor_matrix.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/fileutil.h"
#include "marlo/engine/logger.h"
#include "nexa/face/nexa_face.h"
#include "nexa/image/nexa_image.h"

namespace marlo {
namespace algorithm {
namespace {

// Half a turn in radians. TransformResults divides degrees by 180 and multiplies by this, so 270
// becomes about 4.712.
constexpr float kRollHalfTurn = 3.1415927f;
constexpr int kRigKinds = kFaceAnchorCount;
// Each anchor entry has room for ten matrices; the builder writes seven.
constexpr int kAnchorSlots = 10;

static_assert(sizeof(nexa_face_entry) == kNexaFaceRecordFloats * sizeof(float));
// AsPoints reads x, y float pairs as Vec2, which lines up only while a Vec2 is exactly two floats
// without padding.
static_assert(sizeof(Vec2) == 2 * sizeof(float));

// Hands out the record's own memory without a copy, so the points last no longer than the record
// and change when it is rewritten.
const Vec2* AsPoints(const float* xy) {
  return reinterpret_cast<const Vec2*>(xy);
}

bool AllFinite(const float* v, int n) {
  for (int i = 0; i < n; ++i) {
    if (!std::isfinite(v[i]))
      return false;
  }
  return true;
}

// The face loops take their bound from here. A missing record or face array and a negative count
// give 0, and a count above the capacity is cut: 70 reported with room for 64 gives 64.
int ClampedCount(const nexa_face_info* info) {
  if (!info || !info->faces || info->count <= 0)
    return 0;
  return info->count < info->capacity ? info->count : info->capacity;
}

}  // namespace

nexa_face_info* NexaFaceLibrary::CreateInfo() {
  return nexa_face_create_info();
}
int NexaFaceLibrary::DestroyInfo(nexa_face_info** info) {
  return nexa_face_destroy_info(info);
}
nexa_face_detector_context* NexaFaceLibrary::CreateDetectorContext(
    const nexa_face_config* config) {
  return nexa_face_create_detector_context(config);
}
int NexaFaceLibrary::DestroyDetectorContext(
    nexa_face_detector_context** context) {
  return nexa_face_destroy_detector_context(context);
}
int NexaFaceLibrary::DetectRun(nexa_face_info* info,
                               const nexa_image* image,
                               nexa_face_detector_context* context) {
  return nexa_face_detect_run(info, image, context);
}
int NexaFaceLibrary::SetOptionA(int on, nexa_face_detector_context* context) {
  return nexa_face_set_option_a(on, context);
}
int NexaFaceLibrary::SetOptionB(int on, nexa_face_detector_context* context) {
  return nexa_face_set_option_b(on, context);
}

// ---- the view ----

NexaTFaceInfos::NexaTFaceInfos(AlgEngine* engine,
                               const nexa_face_info* info,
                               std::vector<std::array<float, 4>> saved_boxes)
    : TFaceInfos(engine), info_(info), saved_boxes_(std::move(saved_boxes)) {}

// Guards the indexed accessors, so an observer may ask for -1 or for the index equal to the count
// and gets an empty value, null or 0 instead of a read past the faces.
bool NexaTFaceInfos::Valid(int index) const {
  return index >= 0 && index < ClampedCount(info_);
}

Rect NexaTFaceInfos::GetFaceRect(int index, bool mapped) const {
  if (!Valid(index))
    return Rect{};
  if (mapped) {
    const float* b = info_->faces[index].box;
    // Turning or flipping moves the two corners separately and can swap their order. Corners (200,
    // 1180) and (500, 980) give x 200, y 980, width 300 and height 200.
    return Rect{std::fmin(b[0], b[2]), std::fmin(b[1], b[3]),
                std::fabs(b[2] - b[0]), std::fabs(b[3] - b[1])};
  }
  if (static_cast<size_t>(index) >= saved_boxes_.size())
    return Rect{};
  const std::array<float, 4>& b = saved_boxes_[index];
  // The corners are not sorted here: x1 300 and x2 100 give a width of -200, just as detected.
  return Rect{b[0], b[1], b[2] - b[0], b[3] - b[1]};
}

const Vec2* NexaTFaceInfos::GetLandmarks(int index) const {
  return Valid(index) ? AsPoints(info_->faces[index].landmarks) : nullptr;
}

const float* NexaTFaceInfos::GetLandmarkScores(int index) const {
  return Valid(index) ? info_->faces[index].landmark_scores : nullptr;
}

// A non-null result says only that the face exists. With the dense option off the pointer is still
// returned, so it does not prove that the points were filled in.
const Vec2* NexaTFaceInfos::GetContourPoints(int index) const {
  return Valid(index) ? AsPoints(info_->faces[index].option_b) : nullptr;
}

const Vec2* NexaTFaceInfos::GetEyePoints(int index) const {
  return Valid(index) ? AsPoints(info_->faces[index].option_a) : nullptr;
}

const Vec2* NexaTFaceInfos::GetIrisPoints(int index) const {
  // The iris points are the last two of the eye block: with 40 eye points the result starts at
  // point 38.
  return Valid(index)
             ? AsPoints(info_->faces[index].option_a) + kFaceEyeCount - 2
             : nullptr;
}

Vec3 NexaTFaceInfos::GetPose(int index) const {
  if (!Valid(index))
    return Vec3{};
  const float* a = info_->faces[index].angles;  // pitch, yaw, roll
  // The record keeps pitch first while observers get yaw first: angles (0.1, 0.2, 0.3) become the
  // pose (0.2, 0.1, 0.3).
  return Vec3{a[1], a[0], a[2]};
}

int NexaTFaceInfos::GetFaceCount() const {
  return ClampedCount(info_);
}

int NexaTFaceInfos::GetFaceState(int index) const {
  if (!Valid(index))
    return 0;
  const float* s = info_->faces[index].landmark_scores;
  int state = 0;
  if (s[84] > 0.5f)
    state |= 1;
  if (s[104] > 0.5f || s[105] > 0.5f)
    state |= 2;
  return state;
}

// ---- the detector ----

AlgNexaFaceDetect::AlgNexaFaceDetect(AlgEngine* engine,
                                     std::shared_ptr<NexaFaceLibrary> library)
    : AlgPointDetectBase(engine),
      library_(library ? std::move(library)
                       : std::make_shared<NexaFaceLibrary>()),
      image_(std::make_unique<nexa_image>()) {
  engine->SetBizResident(kBizType, true);
  MARLO_LOG(4, "AlgNexaFaceDetect::AlgNexaFaceDetect Begin");
  // The name doubles as the model folder, since InitNexaModel appends the file names to it.
  // Calling SetName before the first DoRun therefore redirects the loading.
  SetName("marlo_res/models/nexa");
  MARLO_LOG(4, "AlgNexaFaceDetect::AlgNexaFaceDetect End");
}

AlgNexaFaceDetect::~AlgNexaFaceDetect() {
  MARLO_LOG(4, "AlgNexaFaceDetect::~AlgNexaFaceDetect Begin");
  // Either handle can still be null: both when no frame was run, context_ also when the models did
  // not load.
  if (info_)
    library_->DestroyInfo(&info_);
  if (context_)
    library_->DestroyDetectorContext(&context_);
  MARLO_LOG(4, "AlgNexaFaceDetect::~AlgNexaFaceDetect End");
}

bool AlgNexaFaceDetect::IsSupported(int32_t type) {
  return (type & FaceDetect) != 0 ||
         FuncTypeWithin(type, FaceInfo | FaceAnchor | FaceRig);
}

// Called at the start of each DoRun and returns at once when a context exists. A failed load
// leaves context_ null, so the next frame tries again.
void AlgNexaFaceDetect::InitNexaModel() {
  if (context_)
    return;
  MARLO_LOG(4, "AlgNexaFaceDetect::InitNexaModel Begin");
  const std::string& name = GetName();
  Engine* engine =
      GetEngine() ? dynamic_cast<Engine*>(GetEngine()->GetContext()) : nullptr;
  auto full = [&](const std::string& file) {
    const std::string n = name + file;
    return engine && engine->GetFileUtil()
               ? engine->GetFileUtil()->GetFullPath(n)
               : n;
  };
  // The paths are kept in members so that the c_str() pointers placed in the config outlive this
  // call.
  face_model_path_ = full("/face.model");
  landmark_model_path_ = full("/landmark.model");
  metal_library_path_ = full("/nexa.metallib");
  // A retry after a failed load reuses the record made the first time instead of creating a second
  // one.
  if (!info_)
    info_ = library_->CreateInfo();
  nexa_face_config config = {};
  config.mode = 0;
  config.size_index = 1;
  config.score_threshold = 0.8f;
  config.detection_interval = 30;
  config.max_faces = 64;
  config.min_face_size = 10;
  // At the first load dense_ is still false. On a retry it holds the state last asked for, so a
  // context created late starts with matching options.
  config.option_a = dense_;
  config.option_b = dense_;
  config.portrait = 1;
  config.smoothing_moving = 0.8f;
  config.smoothing_still = 0.9f;
  config.angle_rate = 1.0f;
  config.min_hits = 3.0f;
  config.max_age = 1.0f;
  config.face_model_path = face_model_path_.c_str();
  config.landmark_model_path = landmark_model_path_.c_str();
  config.metal_library_path = metal_library_path_.c_str();
  config.use_metal = 1;
  context_ = library_->CreateDetectorContext(&config);
  MARLO_LOG(4, "AlgNexaFaceDetect::InitNexaModel End");
}

void AlgNexaFaceDetect::AdaptInput(const SharedRef<AlgInputData>& input) {
  if (!input)
    return;
  const int width = input->GetSize()->width;
  const int height = input->GetSize()->height;
  int stride = input->GetStride();
  int64_t data_size = 0;
  if (input->GetImgFormat() == kAlgImageRGB) {
    // Widening to 64 bits before multiplying keeps large frames from overflowing an int. A 64 by
    // 48 frame gives 9216 bytes, and a stride of 0 is taken as packed rows of 192 bytes.
    data_size = static_cast<int64_t>(width) * height * 3;
    if (stride == 0)
      stride = width * 3;
  } else {
    MARLO_LOG(5, "invalid input data format: %d", input->GetImgFormat());
  }
  *image_ = nexa_image{};
  nexa_image_init_rgba_aligned(image_.get(), width, height, 1);
  nexa_matrix_set_data(image_.get(), input->GetData(), data_size);
  // Written after the init call so that the input's own stride is the value that stands.
  image_->row_length0 = stride;
  MARLO_LOG(4,
            "AlgNexaFaceDetect::AdaptInput [inputWidth: %d, inputHeight: %d, "
            "stride: %d,  dataSize: %d, nexaColorSpace: %d]",
            width, height, stride, static_cast<int>(data_size), 1);
}

// Compacts the record in place and keeps the order of the faces left. With face 0 bad and face 1
// good, face 1 is copied to slot 0 and the count becomes 1. It must run before TransformResults,
// which saves the boxes by their final index.
void AlgNexaFaceDetect::CheckFaces() {
  if (!info_)
    return;
  const int count = ClampedCount(info_);
  int kept = 0;
  for (int i = 0; i < count; ++i) {
    const nexa_face_entry& f = info_->faces[i];
    if (!AllFinite(f.box, 4) ||
        !AllFinite(f.landmarks, 2 * kFaceLandmarkCount) ||
        !AllFinite(f.angles, 3)) {
      MARLO_LOG(5, "AlgNexaFaceDetect::DoRun face %d dropped: not finite", i);
      continue;
    }
    if (kept != i)
      info_->faces[kept] = f;
    ++kept;
  }
  info_->count = kept;
}

void AlgNexaFaceDetect::DoRun(const SharedRef<AlgInputData>& input, bool flag) {
  InitNexaModel();
  MARLO_LOG(4, "AlgNexaFaceDetect::DoRun Begin");
  AdaptInput(input);
  profiler_.Begin();
  bool dense = false;
  for (const SharedRef<AlgBizFunc>& func : GetFuncs()) {
    // The function type is what makes the static_cast valid, so it is tested first. One observer
    // asking for dense points is enough to turn them on for the frame.
    if (func->GetFuncType() == FaceInfo &&
        static_cast<const AlgFaceInfoFunc*>(func.get())->dense_landmarks) {
      dense = true;
    }
  }
  // The options are set only on a change, and before the detection, so this same frame already
  // carries the new choice.
  if (dense != dense_) {
    dense_ = dense;
    library_->SetOptionA(dense, context_);
    library_->SetOptionB(dense, context_);
  }
  const int ret =
      info_ ? library_->DetectRun(info_, image_.get(), context_) : 1;
  profiler_.End();
  if (profiler_.SampleCount() >= 30)
    profiler_.Report(true, 0);
  // After a failed run the record may still hold earlier faces. Zeroing the count gives the
  // observers a frame without faces instead.
  if (info_ && ret != 0)
    info_->count = 0;
  CheckFaces();
  TransformResults(input);
  AlgEngine* engine = GetEngine();
  if (engine && engine->show_face_detect_points)
    ShowDebugPoints(kPointNodeName, kPointSize, kPointColor);
  else
    ClearResult();
  Deliver();
  MARLO_LOG(4, "AlgNexaFaceDetect::DoRun(%d) End", ret);
}

void AlgNexaFaceDetect::TransformResults(const SharedRef<AlgInputData>& input) {
  saved_boxes_.clear();
  const int count = GetObjectCount();
  for (int i = 0; i < count; ++i) {
    const float* b = info_->faces[i].box;
    // Copied before the base class runs, because RotatePoint and MapPoint overwrite the box in the
    // record. Entry i belongs to face i, which Deliver relies on.
    saved_boxes_.push_back({b[0], b[1], b[2], b[3]});
  }
  AlgPointDetectBase::TransformResults(input);
  if (count > 0) {
    const int64_t a = input ? input->GetOutputAngle() : 0;
    // The double modulo brings negative and large angles into 0 to 359: 90 gives 270, -90 gives 90
    // and 450 gives 270. An output angle of 90 thus adds 1.5π to the roll.
    const float turn = static_cast<float>(((360 - a) % 360 + 360) % 360) /
                       180.f * kRollHalfTurn;
    for (int i = 0; i < count; ++i)
      info_->faces[i].angles[2] += turn;
  }
}

std::vector<float> AlgNexaFaceDetect::GetDebugPoints(bool normalised) {
  NexaTFaceInfos view(GetEngine(), info_, saved_boxes_);
  return dense_ ? GetFaceLandmarks280(&view, normalised)
                : GetFaceLandmarks106(&view, normalised);
}

int AlgNexaFaceDetect::GetObjectCount() {
  return ClampedCount(info_);
}

// The order fixes the group numbers used by RotatePoint and MapPoint: 0 landmarks, 1 contour, 2
// eyes, 3 the box. The box counts as one entry although it has two corners.
std::vector<int> AlgNexaFaceDetect::GetPointGroupSizes() {
  if (!info_)
    return {0, 0, 0, 1};
  // The record's counts, kept within what a face record holds.
  auto within = [](int n, int cap) { return n < 0 ? 0 : (n > cap ? cap : n); };
  // A count of -3 becomes 0 and 200 landmarks become 106, so an index within these sizes stays
  // inside its block of the record.
  return {within(info_->landmark_count, kFaceLandmarkCount),
          within(info_->option_b_count, kFaceContourCount),
          within(info_->option_a_count, kFaceEyeCount), 1};
}

// Does no range check: face and index must lie within GetObjectCount and GetPointGroupSizes. The
// box has no address here and yields null, so callers handle group 3 first.
float* AlgNexaFaceDetect::Point(int face, int group, int index) {
  nexa_face_entry& f = info_->faces[face];
  switch (group) {
    case 0:
      return f.landmarks + 2 * index;
    case 1:
      return f.option_b + 2 * index;
    case 2:
      return f.option_a + 2 * index;
    default:
      return nullptr;
  }
}

void AlgNexaFaceDetect::RotatePoint(int face,
                                    int group,
                                    int index,
                                    const Vec2& centre,
                                    const Vec2& offset,
                                    float angle) {
  auto rotate = [&](float* xy) {
    Vec2 p{xy[0], xy[1]};
    p.Rotate(angle, centre);
    xy[0] = p.x + offset.x;
    xy[1] = p.y + offset.y;
  };
  // Both corners move in one call and index is ignored. They are not sorted again afterwards;
  // GetFaceRect does that when it is asked for the mapped box.
  if (group == 3) {
    rotate(info_->faces[face].box);
    rotate(info_->faces[face].box + 2);
  } else if (float* xy = Point(face, group, index)) {
    rotate(xy);
  }
}

void AlgNexaFaceDetect::MapPoint(int face,
                                 int group,
                                 int index,
                                 bool flip,
                                 const AlgRenderInfo& m,
                                 const AlgSize& result_size) {
  const float h = static_cast<float>(result_size.height);
  auto map = [&](float* xy) {
    xy[0] = xy[0] * m.x_scale - m.x_offset;
    // The flip happens after scaling and before the offset is subtracted. With height 1280, scale
    // 2 and offset 0, y 100 maps to 200, or to 1080 when flipped.
    xy[1] = (flip ? h - xy[1] * m.y_scale : xy[1] * m.y_scale) - m.y_offset;
  };
  if (group == 3) {
    map(info_->faces[face].box);
    map(info_->faces[face].box + 2);
  } else if (float* xy = Point(face, group, index)) {
    map(xy);
  }
}

// Needs a non-null engine, which Deliver has checked. With texture height 440 and the output
// rectangle at (10, 20), a flipped landmark (150, 200) becomes (140, 220).
std::array<Vec2, kFaceLandmarkCount> AlgNexaFaceDetect::AnchorLandmarks(
    int face) const {
  AlgEngine* engine = GetEngine();
  const Rect out = engine->GetOutRect();
  const float th = static_cast<float>(engine->GetTextureSize().height);
  std::array<Vec2, kFaceLandmarkCount> p;
  const float* xy = info_->faces[face].landmarks;
  for (int k = 0; k < kFaceLandmarkCount; ++k) {
    const float y = engine->render_flip_y ? th - xy[2 * k + 1] : xy[2 * k + 1];
    p[k] = Vec2{xy[2 * k] - out.x, y - out.y};
  }
  return p;
}

void AlgNexaFaceDetect::Deliver() {
  AlgEngine* engine = GetEngine();
  if (!engine)
    return;
  // The local copy holds its own references, so an observer that registers or unregisters from its
  // callback does not disturb the loops below.
  const std::vector<SharedRef<AlgBizFunc>> funcs = GetFuncs();
  const int count = GetObjectCount();

  // Face info and face detect, from the first observer of either type on.
  size_t first = funcs.size();
  for (size_t i = 0; i < funcs.size(); ++i) {
    const int32_t t = funcs[i]->GetFuncType();
    if (t == FaceInfo || t == FaceDetect) {
      first = i;
      break;
    }
  }
  if (first < funcs.size()) {
    // The view lives on this stack frame and points into info_, so an observer must not keep it
    // after its call. The FaceDetectData is reference counted and can be kept.
    NexaTFaceInfos view(engine, info_, saved_boxes_);
    // The space the points were mapped into: the face-shape warp, the
    // makeup fitting and the eyebrow deformation size their meshes by it
    // (a warp of size 0 refuses to run).
    const AlgSize& out = GetResultSize();
    *view.GetSizeRecord() = {out.width, out.height, out.third, 0};
    auto data = CreateRef<FaceDetectData>(engine->GetContext());
    data->face_count = count;
    for (int i = 0; i < count; ++i) {
      const std::array<float, 4>& b = saved_boxes_[i];
      data->rects.push_back(Rect{b[0], b[1], b[2] - b[0], b[3] - b[1]});
      data->poses.push_back(view.GetPose(i));
    }
    for (size_t i = first; i < funcs.size(); ++i) {
      const int32_t t = funcs[i]->GetFuncType();
      if (t == FaceDetect)
        static_cast<const AlgFaceDetectFunc*>(funcs[i].get())->Call(data);
      else if (t == FaceInfo)
        static_cast<const AlgFaceInfoFunc*>(funcs[i].get())->Call(&view);
    }
  }

  // Anchor matrices: yaw and roll follow the engine's negation switches.
  bool anchors_wanted = false;
  for (const SharedRef<AlgBizFunc>& f : funcs)
    anchors_wanted |= f->GetFuncType() == FaceAnchor;
  if (anchors_wanted) {
    UniqueDataPtr<UniqueDataPtr<Mat4>> anchors;
    anchors.Allocate(count);
    for (int i = 0; i < count; ++i) {
      anchors.data()[i].Allocate(kAnchorSlots);
      const std::array<Vec2, kFaceLandmarkCount> p = AnchorLandmarks(i);
      // This pose stays in the record's order of pitch, yaw, roll, unlike the one from GetPose.
      const float* a = info_->faces[i].angles;
      const Vec3 pose{engine->negate_pitch ? -a[0] : a[0],
                      engine->negate_yaw ? -a[1] : a[1],
                      engine->negate_roll ? -a[2] : a[2]};
      ComputeFaceAnchorMatrix(p.data(), anchors.data()[i].data(), false, pose);
    }
    for (const SharedRef<AlgBizFunc>& f : funcs) {
      if (f->GetFuncType() == FaceAnchor)
        static_cast<const AlgFaceAnchorFunc*>(f.get())->Call(anchors);
    }
  }

  // Rig matrices for the kinds asked for. A kind outside 0..6 has no entry:
  // such an observer is skipped rather than handed memory past the array.
  bool wanted[kRigKinds] = {};
  bool any = false;
  for (const SharedRef<AlgBizFunc>& f : funcs) {
    if (f->GetFuncType() != FaceRig)
      continue;
    const int32_t kind = static_cast<const AlgFaceRigFunc*>(f.get())->rig_kind;
    if (kind >= 0 && kind < kRigKinds)
      wanted[kind] = any = true;
  }
  if (!any)
    return;
  UniqueDataPtr<UniqueDataPtr<Mat4>> rigs;
  // Indexed by kind, with memory only for the kinds asked for. Each holds one matrix per face, and
  // observers of the same kind share it.
  rigs.Allocate(kRigKinds);
  for (int k = 0; k < kRigKinds; ++k) {
    if (wanted[k])
      rigs.data()[k].Allocate(count);
  }
  for (int i = 0; i < count; ++i) {
    std::array<Vec2, kFaceLandmarkCount> p = AnchorLandmarks(i);
    // The scale applies to the rig landmarks only; the anchors above are built from unscaled ones.
    if (engine->landmark_scale != 1.f) {
      for (Vec2& v : p) {
        v.x *= engine->landmark_scale;
        v.y *= engine->landmark_scale;
      }
    }
    const float* a = info_->faces[i].angles;
    // The rig turns roll the other way round from the anchors: negated when
    // the switch is off.
    const Vec3 pose{engine->negate_pitch ? -a[0] : a[0],
                    engine->negate_yaw ? -a[1] : a[1],
                    engine->negate_roll ? a[2] : -a[2]};
    ComputeFaceRigMatrices(rigs.data(), i, p.data(), pose, wanted, false);
  }
  for (const SharedRef<AlgBizFunc>& f : funcs) {
    if (f->GetFuncType() != FaceRig)
      continue;
    const auto* rig = static_cast<const AlgFaceRigFunc*>(f.get());
    if (rig->rig_kind >= 0 && rig->rig_kind < kRigKinds)
      rig->Call(rigs.data()[rig->rig_kind]);
  }
}

}  // namespace algorithm
}  // namespace marlo
