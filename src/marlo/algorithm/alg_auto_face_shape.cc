/*
 * Searches for the face-warp parameters that bring the user's face closest to a template face, and
 * offers them to a callback. OnFaceInfo takes a snapshot of the largest face, and DoRun hands a
 * copy to a task unless a search is already running. The task picks the template, aligns its key
 * points with the user's and lets a minimiser vary 16 parameters. The result from the most frontal
 * face is kept, and later tasks offer it until the callback accepts, which ends the work. Init
 * must succeed and SetEnabled must be on before NeedRun lets frames through; busy_ guards the
 * fields the task writes.
 */
#include "marlo/algorithm/alg_auto_face_shape.h"

#include <math.h>
#include <stdio.h>

#include <algorithm>
#include <cfloat>
#include <memory>
#include <utility>

#include "marlo/algorithm/alg_engine.h"
#include "marlo/algorithm/alg_face_infos.h"
#include "marlo/algorithm/praxis_minimize.h"
#include "marlo/engine/engine.h"
#include "marlo/engine/fileutil.h"
#include "marlo/engine/logger.h"
#include "nexa/face/nexa_face_shape_beauty.h"

namespace marlo {
namespace algorithm {
namespace {

constexpr char kAutoShapeDefaultDir[] = "marlo_res/models/autofaceshape";
constexpr int kAutoShapeGrid = 20;
constexpr float kAutoShapeMaxPitch = 0.05235988f;  // 3°
constexpr float kAutoShapeMaxYaw = 0.08726647f;    // 5°
// Compared with the sum of the landmark scores, not with their average.
constexpr float kAutoShapeMinVisibility = 105.f;
constexpr float kAutoShapeMinArea = 10.f;
// Radians, about 1.15°, applied to pitch and yaw separately.
constexpr float kAutoShapePoseWindow = 0.02f;
// Compared with a counter read before its increment, so counting from 0 the tenth run with a
// result is the first to offer it.
constexpr int kAutoShapeDeliverAfter = 9;
constexpr float kAutoShapeTemplateSide = 512.f;
// Search variable → warp parameter; 8, 14, 15, 16 and 18 stay 0.
constexpr int kAutoShapeParamOf[AlgAutoFaceShape::kFitTypes] = {
    0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 17, 19, 20};

// One in ten rejected frames is logged, across every instance.
std::atomic<int> g_auto_shape_reject_counter{0};

// What the objective gets through the minimiser's untyped pointer. After a call, scratch holds the
// user's key points as warped by the last parameters tried.
struct AutoShapeFitContext {
  nexa_face_shape_beauty_context* warp;
  const AlgAutoFaceShape::FitProblem* problem;
  std::vector<float> scratch;
};

// The caller sizes the vector first, and that size decides how much is read. A short file fails;
// extra bytes at the end go unnoticed. The floats are taken in the machine's own byte order.
bool AutoShapeReadFloats(const std::string& path, std::vector<float>* out) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f)
    return false;
  const size_t got = fread(out->data(), sizeof(float), out->size(), f);
  fclose(f);
  return got == out->size();
}

// The value is the Euclidean distance between warped and target key points, divided by the square
// root of the face's area so that it does not depend on how large the face appears. A squared sum
// of 400 on an area of 40000 gives 20 / 200 = 0.1.
float AutoShapeLoss(const float* x, int n, const void* context) {
  const auto* c = static_cast<const AutoShapeFitContext*>(context);
  if (n != AlgAutoFaceShape::kFitTypes)
    return INFINITY;
  float p[21];
  AlgAutoFaceShape::ExpandParams(x, p);
  // The warp context is shared by successive evaluations, so the 21 values are written anew each
  // time, zeros included; otherwise a value from the previous trial could remain.
  for (int k = 0; k < 21; ++k) {
    nexa_face_shape_beauty_set_float_param(k, c->warp, p[k]);
    nexa_face_shape_beauty_set_int_param(k, 1, c->warp);
  }
  const AlgAutoFaceShape::FitProblem& f = *c->problem;
  // The objective may not change its context; the scratch is its own.
  auto* scratch = const_cast<std::vector<float>*>(&c->scratch);
  *scratch = f.user;
  float pose[3] = {f.pose[0], f.pose[1], f.pose[2]};
  nexa_face_shape_beauty_get_result(scratch->data(), pose, c->warp);
  float sum = 0.f;
  // Indexing scratch by the target's size relies on PrepareFit, which refuses a problem whose two
  // point lists differ in length.
  for (size_t i = 0; i < f.target.size(); ++i) {
    const float d = f.target[i] - (*scratch)[i];
    sum += d * d;
  }
  return sqrtf(sum) / sqrtf(f.area);
}

}  // namespace

bool FaceTemplates::Load(const std::string& emb,
                         const std::string& lms,
                         const std::string& pose) {
  // The sizes are set before reading because they tell the reader how many floats to expect. After
  // a failure the vectors keep these sizes, so the return value is the sign of success, not their
  // being filled.
  embeddings.assign(static_cast<size_t>(kCount) * kEmbedDim, 0.f);
  points.assign(static_cast<size_t>(kCount) * kPointCount * 2, 0.f);
  poses.assign(static_cast<size_t>(kCount) * 3, 0.f);
  return AutoShapeReadFloats(emb, &embeddings) &&
         AutoShapeReadFloats(lms, &points) && AutoShapeReadFloats(pose, &poses);
}

AlgAutoFaceShape::AlgAutoFaceShape(AlgEngine* engine) : AlgBizBase(engine) {
  if (engine) {
    engine->SetBizResident(kBizType, true);
    engine->SetBizAsync(kBizType, true);
  }
  SetName(kAutoShapeDefaultDir);
}

AlgAutoFaceShape::~AlgAutoFaceShape() {
  // The task uses the context and the extractor.
  StopWorker();
  if (shape_context_)
    nexa_face_shape_beauty_destroy(&shape_context_);
}

// Each step that fails returns before initialised_ is set, so NeedRun does not let frames through
// on its account. The callback is stored once the models and the warp context are there.
bool AlgAutoFaceShape::Init(ResultCallback callback) {
  MARLO_LOG(6, "AlgAutoFaceShape::Init()\n");
  AlgEngine* engine = GetEngine();
  if (engine && !engine->GetAlgModelPath(kBizType).empty())
    SetName(engine->GetAlgModelPath(kBizType));
  Engine* context =
      engine ? dynamic_cast<Engine*>(engine->GetContext()) : nullptr;
  // The name doubles as the model directory. Without an Engine context or its file utility, the
  // joined name is used as it is.
  auto full = [&](const char* file) {
    const std::string name = GetName() + file;
    return context && context->GetFileUtil()
               ? context->GetFileUtil()->GetFullPath(name)
               : name;
  };
  if (extractor_.Init(full("/faceshape.ulmo")) != 0) {
    MARLO_LOG(6, "FaceShapeFeatureExtractor init failed\n");
    return false;
  }
  if (!templates_.Load(full("/faceshape.emb"), full("/faceshape.lms"),
                       full("/faceshape.pose"))) {
    MARLO_LOG(6, "FaceTemplates init failed\n");
    return false;
  }
  shape_context_ =
      nexa_face_shape_beauty_create(kAutoShapeGrid, kAutoShapeGrid);
  if (!shape_context_) {
    MARLO_LOG(6, "cannot create nexa_face_shape_beauty_context\n");
    return false;
  }
  result_callback_ = std::move(callback);
  initialised_ = AlgBizBase::Init();
  return initialised_;
}

void AlgAutoFaceShape::SetEnabled(bool enable) {
  // The worker's fields are reset only while no search is in flight.
  if (enable && !enabled_.load() && !busy_.load()) {
    done_ = false;
    has_result_ = 0;
    best_pose_score_ = 1.f;
  }
  enabled_ = enable;
}

bool AlgAutoFaceShape::NeedRun(const SharedRef<AlgInputData>&, bool) {
  return initialised_ && enabled_.load() && !done_.load();
}

Vec3 AlgAutoFaceShape::GetPose() const {
  // The order is yaw, pitch, roll, while the arrays given to the warp and to the fit start with
  // pitch.
  return Vec3{yaw_.load(), pitch_.load(), roll_.load()};
}

void AlgAutoFaceShape::OnFaceInfo(TFaceInfos* infos) {
  if (!infos)
    return;
  const FaceSizeRecord* size = infos->GetSizeRecord();
  face_.width = size->width;
  face_.height = size->height;
  const std::vector<Rect> rects = GetFaceRects(infos, true);
  // Clearing the area first is what makes a frame without faces harmless: the old landmarks stay,
  // but DoRun turns away an area of 0.
  face_.area = 0.f;
  int chosen = 0;
  for (size_t i = 0; i < rects.size(); ++i) {
    // fabsf lets a rectangle with a negative side still count by its size. With equal areas the
    // earlier face is kept.
    const float area = fabsf(rects[i].width * rects[i].height);
    if (area > face_.area) {
      face_.area = area;
      chosen = static_cast<int>(i);
    }
  }
  if (rects.empty())
    return;
  const float* scores = infos->GetLandmarkScores(chosen);
  face_.visibility = 0.f;
  // Without scores the visibility stays 0, and FaceAccepted rejects the face.
  for (int i = 0; scores && i < kFaceLandmarkCount; ++i)
    face_.visibility += scores[i];
  face_.landmarks = CopyFaceLandmarks106(infos, chosen);
  face_.pose = infos->GetPose(chosen);
  yaw_ = face_.pose.x;
  pitch_ = face_.pose.y;
  roll_ = face_.pose.z;
  AlgEngine* engine = GetEngine();
  // Mirrors the points vertically when rendering is flipped: with a height of 1280, y = 100
  // becomes 1180.
  if (engine && engine->render_flip_y) {
    for (Vec2& p : face_.landmarks)
      p.y = face_.height - p.y;
  }
}

void AlgAutoFaceShape::DoRun(const SharedRef<AlgInputData>&, bool) {
  // Written as a negated comparison so that a NaN area is turned away too.
  if (done_.load() || !(face_.area > kAutoShapeMinArea))
    return;
  bool idle = false;
  // The exchange claims the single search slot. FindShapeParams gives it back on its last line, so
  // a return added in the middle of that method would block later searches.
  if (!busy_.compare_exchange_strong(idle, true))
    return;
  // The snapshot is captured by value, because OnFaceInfo may overwrite face_ while the task runs.
  RunTask([this, face = face_] { FindShapeParams(face); });
}

bool AlgAutoFaceShape::FaceAccepted(const FaceSnapshot& face) {
  // Roll is not limited here, since PrepareFit turns it out of the landmarks.
  return fabsf(face.pose.y) < kAutoShapeMaxPitch &&
         fabsf(face.pose.x) < kAutoShapeMaxYaw &&
         face.visibility > kAutoShapeMinVisibility;
}

void AlgAutoFaceShape::ClampPair(float* p19, float* p20) {
  // Keeps the two values within 200 of each other without moving their midpoint: 0 and 300 have
  // the midpoint 150 and become 50 and 250.
  const float m = (*p19 + *p20) * 0.5f;
  *p19 = std::max(m - 100.f, std::min(*p19, m + 100.f));
  *p20 = std::max(m - 100.f, std::min(*p20, m + 100.f));
}

void AlgAutoFaceShape::ExpandParams(const float p16[kFitTypes], float p21[21]) {
  // Parameters without a search variable stay at this 0. Variables 14 and 15 land in slots 19 and
  // 20, the pair that is clamped last.
  std::fill(p21, p21 + 21, 0.f);
  for (int i = 0; i < kFitTypes; ++i)
    p21[kAutoShapeParamOf[i]] = p16[i];
  ClampPair(&p21[19], &p21[20]);
}

void AlgAutoFaceShape::FindShapeParams(const FaceSnapshot& face) {
  // Delivery comes before the fit, so a result found in this run is offered by a later one at the
  // earliest. A callback that returns nonzero is asked again on the next run.
  if (has_result_ == 1) {
    const int k = result_runs_++;
    if (k >= kAutoShapeDeliverAfter && result_callback_) {
      const int8_t switches[21] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                   1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
      if (result_callback_(best_params_, switches) == 0)
        done_ = true;
    }
  }
  const float yaw = face.pose.x, pitch = face.pose.y;
  const float degrees = std::max(fabsf(pitch), fabsf(yaw)) * 180.f / 3.1415927f;
  if (FaceAccepted(face)) {
    MARLO_LOG(4,
              "FindShapeParams faceVisbility106 = %.3f, maxYawPitch = %.3f "
              "degree, OK\n",
              face.visibility, degrees);
    float p16[kFitTypes];
    // INFINITY comes back when the problem could not be set up or the minimiser did not converge,
    // which puts it above the limit.
    const float loss = FitShapeParams(p16, face);
    if (!LossAccepted(loss)) {
      MARLO_LOG(5,
                "FindShapeParams fit normLoss = %.4f (> 0.12), too large, fit "
                "failed\n",
                loss);
    } else {
      MARLO_LOG(4,
                "FindShapeParams fit normLoss = %.4f (<= 0.12), suitable, fit "
                "OK\n",
                loss);
      // Results are ranked by how frontal the face was, not by their loss. Yaw 0.03 and pitch 0.04
      // score 0.0025 and replace a result taken at yaw 0.06 and pitch 0, which scores 0.0036.
      const float s = yaw * yaw + pitch * pitch;
      if (has_result_ == 0 || s < best_pose_score_) {
        ExpandParams(p16, best_params_);
        best_pose_score_ = s;
        has_result_ = 1;
      }
    }
  } else {
    if (g_auto_shape_reject_counter.load() == 0) {
      MARLO_LOG(5,
                "FindShapeParams faceVisbility106 = %.3f, maxYawPitch = %.3f "
                "degree, Not OK\n",
                face.visibility, degrees);
    }
    g_auto_shape_reject_counter = (g_auto_shape_reject_counter.load() + 1) % 10;
  }
  // Comes last, after the result fields are written, because the next task and the reset in
  // SetEnabled rely on it to know that nobody is still using them.
  busy_ = false;
}

// Returns the template with the nearest embedding among those whose pose is close to the user's,
// or -1 if none is. On a tie the lower index stays.
int AlgAutoFaceShape::ChooseTemplate(const std::vector<float>& feature,
                                     float pitch,
                                     float yaw) const {
  int best = -1;
  float best_distance = FLT_MAX;
  const int count = static_cast<int>(templates_.poses.size() / 3);
  for (int t = 0; t < count; ++t) {
    const float* pose = &templates_.poses[3 * t];
    // Template poses are stored with yaw at index 0 and pitch at index 2.
    if (fabsf(pitch - pose[2]) > kAutoShapePoseWindow ||
        fabsf(yaw - pose[0]) > kAutoShapePoseWindow) {
      continue;
    }
    const float* e =
        &templates_
             .embeddings[static_cast<size_t>(t) * FaceTemplates::kEmbedDim];
    float sum = 0.f;
    // A feature shorter than a template's embedding is compared over its own length only.
    for (int i = 0; i < FaceTemplates::kEmbedDim && i < (int)feature.size();
         ++i) {
      sum += (feature[i] - e[i]) * (feature[i] - e[i]);
    }
    const float d = sqrtf(sum);
    if (d < best_distance) {
      best_distance = d;
      best = t;
    }
  }
  return best;
}

// Fills the problem with the user's key points and with the template's, both produced by the same
// warp context, the latter aligned to the former. When it returns false the problem may be partly
// filled and must not be used.
bool AlgAutoFaceShape::PrepareFit(const FaceSnapshot& face,
                                  FitProblem* problem) {
  const std::vector<Vec2>& l = face.landmarks;
  // The exact count also covers the fixed indices 0, 32 and 43 used below.
  if (l.size() != FaceTemplates::kPointCount || !shape_context_ ||
      templates_.points.empty()) {
    return false;
  }
  const float yaw = face.pose.x, pitch = face.pose.y, roll = face.pose.z;
  // Normalise about landmark 43 by the face's width, roll taken out. The
  // second line uses the new x, as the templates were made.
  const float d = Vec2::Distance(l[0], l[32]);
  if (!(d > 0.f))
    return false;
  std::vector<Vec2> normalised(l.size());
  for (size_t i = 0; i < l.size(); ++i) {
    const float x = (l[i].x - l[43].x) / d, y = (l[i].y - l[43].y) / d;
    const float xr = x * cosf(roll) + y * sinf(roll);
    normalised[i] = Vec2{xr, y * cosf(roll) - xr * sinf(roll)};
  }
  std::vector<float> feature;
  if (extractor_.Inference(normalised, &feature, pitch, yaw) != 0)
    return false;

  const int best = ChooseTemplate(feature, pitch, yaw);
  // With no template close in pose, the first one stands in, and it is given the user's own pitch
  // and yaw with no roll.
  const int t = best < 0 ? 0 : best;
  float target_pose[3] = {pitch, yaw, 0.f};
  if (best >= 0) {
    target_pose[0] = templates_.poses[3 * best + 2];
    target_pose[1] = templates_.poses[3 * best];
  }
  auto keys = [&](const float* xy, const float* pose_in, float w, float h) {
    // Coordinates are divided by the image size before the call. An empty vector signals failure
    // and is caught by the size check further down.
    std::vector<float> normal(2 * FaceTemplates::kPointCount);
    for (int i = 0; i < FaceTemplates::kPointCount; ++i) {
      normal[2 * i] = xy[2 * i] / w;
      normal[2 * i + 1] = xy[2 * i + 1] / h;
    }
    float pose[3] = {pose_in[0], pose_in[1], pose_in[2]};
    const float* points = nullptr;
    std::vector<float> out;
    if (nexa_face_shape_beauty_update(&points, normal.data(), pose,
                                      static_cast<int>(w), static_cast<int>(h),
                                      shape_context_) == 0 &&
        points) {
      out.assign(points, points + 2 * nexa_face_shape_point_count());
    }
    return out;
  };
  std::vector<float> user_xy(2 * l.size());
  for (size_t i = 0; i < l.size(); ++i) {
    user_xy[2 * i] = l[i].x;
    user_xy[2 * i + 1] = l[i].y;
  }
  const float user_pose[3] = {pitch, yaw, roll};
  FitProblem& c = *problem;
  std::copy(user_pose, user_pose + 3, c.pose);
  c.area = face.area;
  c.user = keys(user_xy.data(), user_pose, static_cast<float>(face.width),
                static_cast<float>(face.height));
  c.target = keys(
      &templates_
           .points[static_cast<size_t>(t) * FaceTemplates::kPointCount * 2],
      target_pose, kAutoShapeTemplateSide, kAutoShapeTemplateSide);
  // Saved before the alignment below, which changes target in place.
  c.template_keys = c.target;
  if (c.user.empty() || c.target.size() != c.user.size())
    return false;

  // Align the target's key points on the user's: same anchor, same
  // bounding-box area.
  auto box_area = [](const std::vector<float>& p) {
    float x0 = FLT_MAX, y0 = FLT_MAX, x1 = -FLT_MAX, y1 = -FLT_MAX;
    for (size_t i = 0; i + 1 < p.size(); i += 2) {
      x0 = std::min(x0, p[i]);
      x1 = std::max(x1, p[i]);
      y0 = std::min(y0, p[i + 1]);
      y1 = std::max(y1, p[i + 1]);
    }
    return (x1 - x0) * (y1 - y0);
  };
  const int a = nexa_face_shape_param_count();
  c.anchor = a;
  // Area grows with the square of the scale, hence the root: 40000 against 10000 gives 2.
  const float scale = sqrtf(box_area(c.user) / box_area(c.target));
  // Both anchors are copied out first, since the loop overwrites the target's own anchor on the
  // way. That point ends exactly on the user's.
  const float tx = c.target[2 * a], ty = c.target[2 * a + 1];
  const float ux = c.user[2 * a], uy = c.user[2 * a + 1];
  for (size_t i = 0; i + 1 < c.target.size(); i += 2) {
    c.target[i] = (c.target[i] - tx) * scale + ux;
    c.target[i + 1] = (c.target[i + 1] - ty) * scale + uy;
  }
  return true;
}

// Evaluates the objective once for given parameters, without searching. If there is no warp
// context, warped is left untouched.
float AlgAutoFaceShape::FitLoss(const FitProblem& problem,
                                const float p16[kFitTypes],
                                std::vector<float>* warped) {
  if (!shape_context_)
    return INFINITY;
  AutoShapeFitContext c{shape_context_, &problem, {}};
  const float loss = AutoShapeLoss(p16, kFitTypes, &c);
  if (warped)
    *warped = c.scratch;
  return loss;
}

float AlgAutoFaceShape::FitShapeParams(float p16[kFitTypes],
                                       const FaceSnapshot& face) {
  // Zeros are the starting point of the search, which then works on p16 in place. They are also
  // what the caller finds there if the problem cannot be set up.
  std::fill(p16, p16 + kFitTypes, 0.f);
  FitProblem problem;
  if (!PrepareFit(face, &problem))
    return INFINITY;
  AutoShapeFitContext c{shape_context_, &problem, {}};
  PraxisOutcome outcome;
  const float loss = PraxisMinimize(kFitTypes, 0, p16, &c, AutoShapeLoss,
                                    0.003f, 200.0f, &outcome);
  for (int i = 0; i < kFitTypes; ++i)
    MARLO_LOG(4, "ShapeLossFunc params: %d, %.4f\n", i, p16[i]);
  // A fit the minimiser could not finish is not offered.
  return outcome.converged ? loss : INFINITY;
}

}  // namespace algorithm
}  // namespace marlo
