// Turns 106 normalised face landmarks and the head pose into the 64-float
// embedding the automatic face-shape search compares with its templates,
// with a small network on the Ulmo interpreter.
//
//   FaceShapeFeatureExtractor extractor;
//   if (extractor.Init(dir + "/faceshape.ulmo") == 0)
//     extractor.Inference(points, &feature, pitch, yaw);   // 64 floats
//
// Input layout (215 floats): x, y of each landmark, then yaw, 0, pitch at
// elements 202..204, over the last landmarks' values; 212..214 stay 0.
// One thread at a time.
#ifndef MARLO_ALGORITHM_FACE_SHAPE_FEATURE_EXTRACTOR_H_
#define MARLO_ALGORITHM_FACE_SHAPE_FEATURE_EXTRACTOR_H_

#include <memory>
#include <string>
#include <vector>

#include "marlo/engine/math_types.h"

namespace Ulmo {
class Interpreter;
class Session;
class Tensor;
}  // namespace Ulmo

namespace marlo {
namespace algorithm {

class FaceShapeFeatureExtractor {
 public:
  static constexpr int kInputSize = 215;
  static constexpr int kFeatureSize = 64;
  static constexpr int kPointCount = 106;

  FaceShapeFeatureExtractor();
  ~FaceShapeFeatureExtractor();

  // 0; −1 when the model cannot be loaded; −2 when its tensors are not 215
  // and 64 floats (the object then has no network).
  int Init(const std::string& model_file);
  // 0; −1 without a network; −2 unless there are 106 points (`feature` is
  // left as it was).
  int Inference(const std::vector<Vec2>& points,
                std::vector<float>* feature,
                float pitch,
                float yaw);
  bool HasNetwork() const { return interpreter_ != nullptr; }

 private:
  std::shared_ptr<Ulmo::Interpreter> interpreter_;
  Ulmo::Session* session_ = nullptr;
  Ulmo::Tensor* input_ = nullptr;
  Ulmo::Tensor* output_ = nullptr;
};

}  // namespace algorithm
}  // namespace marlo

#endif  // MARLO_ALGORITHM_FACE_SHAPE_FEATURE_EXTRACTOR_H_
