// The body shape: slims the body, the waist, the legs, the neck and the
// arms, lengthens the legs, shrinks the head and enlarges the chest, each by
// its own parameter (types 0 to 7). It never reads pixels: it follows one
// body of the body detector's results and, for each of four passes, hands
// its observers a triangle mesh whose drawing moves the image content.
//
//   pass 0: types 0-3 (head ring, torso and leg grid)   pass 2: type 6
//   pass 1: types 4, 5 (neck and waist side pulls)      pass 3: type 7
//
//   auto shape = std::make_shared<AlgBodyShape>(engine);
//   shape->Init();
//   shape->RegisterFunc(observer);   // also registers for body results
//   shape->SetShapeParam(5, 1.0f);
//   shape->Process(input, false);    // observers get (results, count, p·count)
#ifndef MARLO_ALGORITHM_ALG_BODY_SHAPE_H_
#define MARLO_ALGORITHM_ALG_BODY_SHAPE_H_

#include <stdint.h>

#include <map>
#include <memory>
#include <vector>

#include "marlo/algorithm/alg_biz_base.h"
#include "marlo/algorithm/alg_result_data.h"
#include "marlo/algorithm/alg_shape_params.h"
#include "marlo/engine/profiler.h"

namespace marlo {
namespace algorithm {

class BodyShapeProcessor;

class AlgBodyShape : public AlgBizBase, public ShapeParamSink {
 public:
  static constexpr int kBizType = 16;
  static constexpr int kPassCount = 4;

  explicit AlgBodyShape(AlgEngine* engine);
  ~AlgBodyShape() override;

  bool Init() override;
  int GetRequiredFormat() override { return 0; }
  bool NeedsCpuImage() override { return false; }
  bool RegisterFunc(const SharedRef<AlgBizFunc>& func) override;
  void UnRegisterFunc(const SharedRef<AlgBizFunc>& func) override;
  bool IsSupported(int32_t type) override {
    return FuncTypeWithin(type, BodyShape);
  }
  int GetBizType() override { return kBizType; }
  void DoRun(const SharedRef<AlgInputData>& input, bool flag) override;

  // Types outside 0 to 7 are kept and never used. The body-shape
  // component hands the user's values on through ShapeParamSink.
  void SetShapeParam(int32_t type, float value) override;
  const std::map<int32_t, float>& shape_params() const { return shape_params_; }
  void UpdateBodyDetectData(const SharedRef<BodyDetectData>& data);

  int32_t body_num() const { return body_num_; }
  int32_t body_id() const { return body_id_; }
  const std::vector<int32_t>& body_input() const { return body_input_; }
  const std::vector<TriangleShapeData>& results() const { return results_; }
  BodyShapeProcessor* processor() { return processor_.get(); }
  // Tests: passes whose geometry ran, counted over the algorithm's life.
  int processed_passes() const { return processed_passes_; }

 private:
  std::unique_ptr<BodyShapeProcessor> processor_;
  SharedRef<BodyDetectData> body_data_;
  std::vector<int32_t> body_input_;
  int32_t body_num_ = 0;
  int32_t body_id_ = -1;
  std::vector<TriangleShapeData> results_;
  std::map<int32_t, float> shape_params_;
  bool detect_func_registered_ = false;
  CostTimeProfiler time_probe_{"AlgBodyShapeTime_Log", false};
  int processed_passes_ = 0;
};

}  // namespace algorithm
}  // namespace marlo

#endif  // MARLO_ALGORITHM_ALG_BODY_SHAPE_H_
