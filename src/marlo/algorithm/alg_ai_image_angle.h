// Settles, once per frame and before any other algorithm runs, the
// orientation in which the frame is analysed (input angle, output angle,
// flip axis) from the frame's input angle and the engine's render flip Y
// flag, writes it into the frame and has the engine prepare the frame's
// input. Biz type 24; the engine creates it itself and runs it first.
#ifndef MARLO_ALGORITHM_ALG_AI_IMAGE_ANGLE_H_
#define MARLO_ALGORITHM_ALG_AI_IMAGE_ANGLE_H_

#include <stdint.h>

#include "marlo/algorithm/alg_biz_base.h"

namespace marlo {
namespace algorithm {

class AiImageAngleData : public AlgResult {
 public:
  int32_t input_angle = 0;
  int32_t output_angle = 0;
  uint8_t flip_axis = 0;  // this algorithm writes 0 and 2 only
};

class AlgAiImageAngleTask : public Ref {
 public:
  // Made on first use with the task's engine context.
  SharedRef<AiImageAngleData> GetResult();
  bool analysed = false;

 private:
  SharedRef<AiImageAngleData> result_;
};

class AlgAiImageAngle : public AlgBizBase {
 public:
  explicit AlgAiImageAngle(AlgEngine* engine);
  ~AlgAiImageAngle() override;

  bool Init() override;
  bool NeedRun(const SharedRef<AlgInputData>& input, bool flag) override;
  int GetRequiredFormat() override { return 4; }
  bool NeedsCpuImage() override { return false; }
  bool IsSupported(int32_t func_type) override {
    return FuncTypeWithin(func_type, ImageAngle);
  }
  int GetBizType() override { return 24; }
  void DoRun(const SharedRef<AlgInputData>& input, bool flag) override;

  bool AnalyzeAngle(int input_angle);
  void ApplyAngle(const SharedRef<AlgInputData>& input);
  const SharedRef<AlgAiImageAngleTask>& GetTask() const { return task_; }

 private:
  // Mode 0 derives the orientation; every other mode keeps the frame's.
  bool Derives() const { return input_mode_ == 0; }

  int32_t input_mode_;
  SharedRef<AlgAiImageAngleTask> task_;
};

}  // namespace algorithm
}  // namespace marlo

#endif  // MARLO_ALGORITHM_ALG_AI_IMAGE_ANGLE_H_
