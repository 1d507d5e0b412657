#include "marlo/algorithm/face_shape_feature_extractor.h"

#include <string.h>

#include "marlo/engine/logger.h"
#include "ulmo/core/interpreter.h"
#include "ulmo/core/tensor.h"

namespace marlo {
namespace algorithm {
namespace {

constexpr int kFeatureYawAt = 202;
constexpr int kFeaturePitchAt = 204;
constexpr int kFeatureUnwrittenAt = 212;

// Elements by shape: a packed layout rounds the channel extent up in its
// byte size. With one row of one pixel the packed order is the plain one,
// so the host buffers are read and written in place.
int ElementCount(const Ulmo::Tensor* t) {
  int count = 1;
  for (int extent : t->shape())
    count *= extent;
  return count;
}

bool IsFloat32(const Ulmo::Tensor* t) {
  return t->getType().code == Ulmo::ElementType::kFloat &&
         t->getType().bits == 32;
}

}  // namespace

FaceShapeFeatureExtractor::FaceShapeFeatureExtractor() = default;

FaceShapeFeatureExtractor::~FaceShapeFeatureExtractor() {
  interpreter_.reset();
}

int FaceShapeFeatureExtractor::Init(const std::string& model_file) {
  interpreter_.reset(Ulmo::Interpreter::createFromFile(model_file.c_str()));
  session_ = nullptr;
  input_ = output_ = nullptr;
  if (interpreter_) {
    Ulmo::SessionConfig config;
    config.numThread = 1;
    session_ = interpreter_->createSession(config);
  }
  if (!session_) {
    interpreter_.reset();
    MARLO_LOG(6, "Create FaceShapeFeatureExtractor Net failed\n");
    return -1;
  }
  input_ = interpreter_->getSessionInput(session_, nullptr);
  output_ = interpreter_->getSessionOutput(session_, nullptr);
  if (input_) {
    interpreter_->resizeTensor(input_, {1, kInputSize});
    interpreter_->resizeSession(session_);
    input_ = interpreter_->getSessionInput(session_, nullptr);
    output_ = interpreter_->getSessionOutput(session_, nullptr);
  }
  if (input_ && output_ && IsFloat32(input_) && IsFloat32(output_) &&
      ElementCount(input_) == kInputSize &&
      ElementCount(output_) == kFeatureSize && input_->host<float>() &&
      output_->host<float>()) {
    // Never written by Inference: zero once, so results do not depend on
    // whatever the buffer held.
    memset(input_->host<float>() + kFeatureUnwrittenAt, 0,
           (kInputSize - kFeatureUnwrittenAt) * sizeof(float));
    return 0;
  }
  MARLO_LOG(6,
            "Create FaceShapeFeatureExtractor Net failed, tensor type(in:%d, "
            "out:%d), tensor size(in:%d, out:%d)\n",
            input_ ? input_->getType().code : -1,
            output_ ? output_->getType().code : -1,
            input_ ? ElementCount(input_) : 0,
            output_ ? ElementCount(output_) : 0);
  interpreter_.reset();
  session_ = nullptr;
  input_ = output_ = nullptr;
  return -2;
}

int FaceShapeFeatureExtractor::Inference(const std::vector<Vec2>& points,
                                         std::vector<float>* feature,
                                         float pitch,
                                         float yaw) {
  if (!interpreter_) {
    MARLO_LOG(6, "FaceShapeFeatureExtractor Inference failed, net is null\n");
    return -1;
  }
  if (points.size() != kPointCount) {
    MARLO_LOG(6,
              "FaceShapeFeatureExtractor Inference failed, input point "
              "size(%lu) not equal 106\n",
              static_cast<unsigned long>(points.size()));
    return -2;
  }
  float* in = input_->host<float>();
  for (int i = 0; i < kPointCount; ++i) {
    in[2 * i] = points[i].x;
    in[2 * i + 1] = points[i].y;
  }
  // The pose lands on the last landmarks' slots, as the network was
  // trained.
  in[kFeatureYawAt] = yaw;
  in[kFeatureYawAt + 1] = 0.f;
  in[kFeaturePitchAt] = pitch;
  if (interpreter_->runSession(session_) != 0)
    return -1;
  const float* out = output_->host<float>();
  feature->assign(out, out + kFeatureSize);
  return 0;
}

}  // namespace algorithm
}  // namespace marlo
