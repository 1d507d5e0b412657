/*
 * Turns the frame's input angle into the orientation written back to the frame before the engine
 * prepares its input. In mode 0 DoRun lets AnalyzeAngle fill the task's result, and ApplyAngle
 * then copies it to the frame; in other modes only the preparation takes place. The one task is
 * kept between frames, so its result carries over to the next.
 */
#include "marlo/algorithm/alg_ai_image_angle.h"

#include "marlo/algorithm/alg_engine.h"
#include "marlo/engine/logger.h"

namespace marlo {
namespace algorithm {

SharedRef<AiImageAngleData> AlgAiImageAngleTask::GetResult() {
  if (!result_)
    result_ = CreateRef<AiImageAngleData>(GetContext());
  return result_;
}

AlgAiImageAngle::AlgAiImageAngle(AlgEngine* engine)
    : AlgBizBase(engine), input_mode_(engine->GetAlgInputMode()) {
  engine->SetBizResident(24, true);
  MARLO_LOG(3, "AlgAiImageAngle::AlgAiImageAngle");
}

AlgAiImageAngle::~AlgAiImageAngle() {
  MARLO_LOG(3, "AlgAiImageAngle::~AlgAiImageAngle");
  task_.reset();
}

bool AlgAiImageAngle::Init() {
  MARLO_LOG(3, "AlgAiImageAngle::Init");
  return AlgBizBase::Init();
}

bool AlgAiImageAngle::NeedRun(const SharedRef<AlgInputData>& input, bool flag) {
  return enabled_ && ShouldRunThisFrame();
}

void AlgAiImageAngle::DoRun(const SharedRef<AlgInputData>& input, bool flag) {
  AlgEngine* engine = GetEngine();
  if (!input || !engine)
    return;
  if (Derives()) {
    if (!task_)
      task_ = CreateRef<AlgAiImageAngleTask>(engine->GetContext());
    AnalyzeAngle(static_cast<int>(input->GetInputAngle()));
    task_->analysed = true;
  }
  ApplyAngle(input);
}

bool AlgAiImageAngle::AnalyzeAngle(int input_angle) {
  AlgEngine* engine = GetEngine();
  if (!task_ || !engine)
    return true;
  SharedRef<AiImageAngleData> result = task_->GetResult();
  // A negative angle keeps the one from the frame before, or 0 if there was none.
  if (input_angle >= 0)
    result->input_angle = input_angle;
  const bool flip = engine->render_flip_y;
  const int a = result->input_angle;
  // With flip on, 270 becomes (270 + 180) % 360 = 90 and the flip axis 2. An angle that is no
  // quarter turn leaves both outputs as last set.
  if (a == 0 || a == 90 || a == 180 || a == 270) {
    result->output_angle = flip ? (a + 180) % 360 : a;
    result->flip_axis = flip ? 2 : 0;
  }
  MARLO_LOG(3,
            "AlgAiImageAngle::AnalyzeAngle POS_X, POS_Y [renderFlipY: %d] "
            "[inputAngle: %d, outAngle: %d, flipAxis: %d]",
            flip, result->input_angle, result->output_angle, result->flip_axis);
  return true;
}

void AlgAiImageAngle::ApplyAngle(const SharedRef<AlgInputData>& input) {
  AlgEngine* engine = GetEngine();
  if (!engine)
    return;
  if (Derives() && task_ && task_->analysed) {
    SharedRef<AiImageAngleData> result = task_->GetResult();
    input->SetInputAngle(result->input_angle);
    input->SetSuppliedInputAngle(result->input_angle);
    input->SetOutputAngle(result->output_angle);
    input->SetSuppliedOutputAngle(result->output_angle);
    input->SetFlipAxis(result->flip_axis);
    input->SetSuppliedFlipAxis(result->flip_axis);
    engine->SetInputData(input);
  }
  // Comes last, so that the preparation sees the angles just written.
  engine->PrepareInputImage();
}

}  // namespace algorithm
}  // namespace marlo
