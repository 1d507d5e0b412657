/*
 * Turns body detection records into triangle meshes that observers draw. Registering an observer
 * also hooks a callback into the engine, and through it each detection record is reduced to one
 * followed body, stored as a flat integer array beside one result record per pass. A later DoRun
 * groups the stored parameters by pass, lets the processor fill the records of passes that have
 * something to do, and calls the observers pass by pass. DoRun works from the last record taken
 * in, so without an earlier detection it can only report that there is no body.
 */
#include "marlo/algorithm/alg_body_shape.h"

#include <algorithm>
#include <cmath>

#include "marlo/algorithm/alg_engine.h"
#include "marlo/algorithm/body_shape_processor.h"
#include "marlo/engine/logger.h"

namespace marlo {
namespace algorithm {
namespace {

// Joints per body in the detector's flat lists: body k owns entries k * 18 to k * 18 + 17.
constexpr int kShapeJoints = 18;

// The pass a parameter type belongs to; -1 for types no pass uses.
int PassOfType(int32_t type) {
  if (type >= 0 && type <= 3)
    return 0;
  if (type == 4 || type == 5)
    return 1;
  if (type == 6)
    return 2;
  if (type == 7)
    return 3;
  return -1;
}

// Detector coordinates truncated toward zero; a value that has no integer
// (NaN, or beyond the range) becomes 0, which marks the point missing.
int32_t ShapeCoordinate(float v) {
  // Written as a negated test because comparisons with NaN are false, so NaN takes this branch
  // too. The bound lies inside the int32 range, which keeps the cast below defined.
  if (!(v > -1e9f && v < 1e9f))
    return 0;
  return static_cast<int32_t>(v);
}

}  // namespace

AlgBodyShape::AlgBodyShape(AlgEngine* engine) : AlgBizBase(engine) {
  MARLO_LOG(4, "AlgBodyShape");
}

AlgBodyShape::~AlgBodyShape() {
  MARLO_LOG(4, "~AlgBodyShape");
  // The detection callback holds a plain pointer to this object, so it has to leave the engine
  // before the object is gone.
  if (detect_func_registered_ && GetEngine())
    GetEngine()->UnRegisterFunc(this);
}

bool AlgBodyShape::Init() {
  MARLO_LOG(4, "AlgBodyShape::Init Begin");
  if (!processor_)
    processor_ = std::make_unique<BodyShapeProcessor>();
  MARLO_LOG(4, "AlgBodyShape::Init End");
  return AlgBizBase::Init();
}

bool AlgBodyShape::RegisterFunc(const SharedRef<AlgBizFunc>& func) {
  AlgEngine* engine = GetEngine();
  // The detection observer is made once, ahead of the first caller's observer. If that fails, func
  // is not registered either, and the next call tries again.
  if (!detect_func_registered_) {
    if (!engine)
      return false;
    auto bodies = CreateRef<AlgAiBodyDetectFunc>(
        engine->GetContext(), this,
        [this](const SharedRef<BodyDetectData>& data) {
          UpdateBodyDetectData(data);
        });
    detect_func_registered_ = bodies && engine->RegisterFunc(bodies);
    if (!detect_func_registered_)
      return false;
  }
  return AlgBizBase::RegisterFunc(func);
}

void AlgBodyShape::UnRegisterFunc(const SharedRef<AlgBizFunc>& func) {
  if (HasNoFunc() && detect_func_registered_) {
    // With the flag down, the destructor has nothing left to take off and a later RegisterFunc
    // makes a new detection observer.
    detect_func_registered_ = false;
    if (GetEngine())
      GetEngine()->UnRegisterFunc(this);
  }
  AlgBizBase::UnRegisterFunc(func);
}

void AlgBodyShape::SetShapeParam(int32_t type, float value) {
  // A value that is not a finite number has no shape to give.
  if (!std::isfinite(value)) {
    MARLO_LOG(5, "AlgBodyShape::SetShapeParam type %d: value refused", type);
    return;
  }
  // The last value per type stays until it is replaced: a refused value leaves the earlier one in
  // force, and 0 switches the type off.
  shape_params_[type] = value;
}

void AlgBodyShape::UpdateBodyDetectData(const SharedRef<BodyDetectData>& data) {
  MARLO_LOG(4, "AlgBodyShape::UpdateBodyDetectData");
  body_data_ = data;
  // Bodies the record really carries: a count beyond its lists is cut.
  int available = 0;
  if (data) {
    // A count of 64 with one label, 18 joints and 18 scores comes out as 1.
    available = std::max(0, data->body_count);
    available = std::min<int>(available, data->body_labels.size());
    available = std::min<int>(available, data->joints.size() / kShapeJoints);
    available =
        std::min<int>(available, data->joint_scores.size() / kShapeJoints);
  }
  // At most one body is taken. A negative count is kept as it is and treated like 0 below.
  body_num_ = available > 0 ? 1 : (data ? std::min(data->body_count, 0) : 0);
  if (body_num_ <= 0) {
    // Swapping with an empty vector gives the memory back, which clear() would not do.
    std::vector<int32_t>().swap(body_input_);
    std::vector<TriangleShapeData>().swap(results_);
    return;
  }
  // Element 0 is the body count, then come x, y and score per joint: 1 + 3 * 18 = 55 values for
  // one body.
  body_input_.resize(1 + 3 * kShapeJoints * body_num_);
  results_.resize(kPassCount * body_num_);
  body_input_[0] = body_num_;
  int taken = 0;
  // The first round accepts only the followed label, or any label while none is followed; the
  // second accepts whatever comes first. Following 5 with labels {9, 7}, steps 0 and 1 are skipped
  // and step 2 takes body 0, so 9 is followed from then on.
  for (int step = 0; taken < body_num_ && step < 2 * available; ++step) {
    const int k = step % available;
    const bool wrapped = step >= available;
    const int32_t label = data->body_labels[k];
    if (!(label == body_id_ || body_id_ == -1 || wrapped))
      continue;
    const int s = taken++;
    body_id_ = label;
    for (int j = 0; j < kShapeJoints; ++j) {
      const Vec2& p = data->joints[k * kShapeJoints + j];
      int32_t* out = &body_input_[1 + 3 * (s * kShapeJoints + j)];
      out[0] = ShapeCoordinate(p.x);
      out[1] = ShapeCoordinate(p.y);
      out[2] = data->joint_scores[k * kShapeJoints + j];
    }
    for (int p = 0; p < kPassCount; ++p) {
      // Records are ordered by pass, then by body. They are emptied so that meshes built from the
      // previous detection do not go out with this one.
      TriangleShapeData& r = results_[s + p * body_num_];
      r.vertices.clear();
      r.tex_coords.clear();
      r.indices.clear();
    }
  }
  MARLO_LOG(4, "AlgBodyShape::UpdateBodyDetectData [bodyId: %d]", body_id_);
}

void AlgBodyShape::DoRun(const SharedRef<AlgInputData>& input, bool flag) {
  AlgEngine* engine = GetEngine();
  // Observers may register or leave from their callbacks: walk a copy.
  const std::vector<SharedRef<AlgBizFunc>> funcs = GetFuncs();
  // A negative pass addresses the body-shape observers of all passes.
  auto deliver = [&](int pass, int count, int offset) {
    for (const SharedRef<AlgBizFunc>& func : funcs) {
      if (func->GetFuncType() != BodyShape)
        continue;
      const auto* f = static_cast<const AlgMarloAIBodyShapeFunc*>(func.get());
      if (pass < 0 || f->index == pass)
        f->Call(results_, count, offset);
    }
  };
  if (body_num_ > 0 && body_data_ && !body_data_->joint_scores.empty()) {
    for (int p = 0; p < kPassCount; ++p) {
      // Indexed by type itself. Types outside 0 to 7 would overrun the array, but PassOfType gives
      // them -1, which matches no pass.
      float params[8] = {};
      bool active = false;
      for (const auto& [type, value] : shape_params_) {
        if (PassOfType(type) != p)
          continue;
        params[type] = value;
        MARLO_LOG(3, "AlgBodyShape::DoRun param-%d : %f", type,
                  static_cast<double>(value));
        // The magnitude counts, so negative values run the pass too, while 5e-7 leaves it idle.
        if (std::fabs(static_cast<double>(value)) > 1e-6)
          active = true;
      }
      if (active && processor_) {
        const AlgSize size = input ? input->GetAlgSize() : AlgSize();
        // Without a valid mapping the working frame is the input's own size; a scale of 1.5 turns
        // 720 x 1280 into 1080 x 1920.
        float sx = 1, sy = 1;
        if (engine && engine->GetRenderInfo()->mapping_valid) {
          sx = engine->GetRenderInfo()->x_scale;
          sy = engine->GetRenderInfo()->y_scale;
        }
        const int32_t w = static_cast<int32_t>(sx * size.width);
        const int32_t h = static_cast<int32_t>(sy * size.height);
        const bool no_flip = !(engine && engine->render_flip_y);
        time_probe_.Begin();
        // Must come before RunPass, which is handed no points or frame size of its own.
        processor_->TrackPoints(body_input_, no_flip, w, h);
        processor_->RunPass(params, results_[p].indices, results_[p].tex_coords,
                            results_[p].vertices);
        time_probe_.End();
        if (time_probe_.SampleCount() >= 30)
          time_probe_.Report(false, 30);
        ++processed_passes_;
      }
      // Also reached when the pass was idle, so its observers still get a call, with the record as
      // it stands.
      deliver(p, body_num_, p * body_num_);
    }
    return;
  }
  MARLO_LOG(4,
            "AlgBodyShape::DoRun no body [bodyNum: %d, bodyPointAccuracies: "
            "%d]",
            body_num_,
            body_data_ ? static_cast<int>(body_data_->joint_scores.size()) : 0);
  deliver(-1, 0, 0);
}

}  // namespace algorithm
}  // namespace marlo
