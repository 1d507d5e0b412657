// Small hair networks built from landed operators, for tests, fuzzers and
// showcases. HairConvModel has the real network's shapes (input "input"
// {1, 3, 224, 224}, output "output" {1, 1, 56, 56}): a 1 × 1 convolution of
// stride 4 with the given weights over the three normalised channels, then
// the sigmoid. HairSigmoidModel keeps the input's shape, which the mask's
// post-processing refuses.
//
//   WriteHairModel(dir + "/model_hair_seg.ulmo", HairConvModel(w, bias));
#ifndef MARLO_ALGORITHM_TESTING_HAIR_TEST_MODEL_H_
#define MARLO_ALGORITHM_TESTING_HAIR_TEST_MODEL_H_

#include <stdint.h>

#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ulmo/testing/model_builder.h"

namespace marlo {
namespace algorithm {

inline std::vector<uint8_t> HairConvModel(const float weights[3], float bias) {
  Ulmo::testkit::ModelBuilder b;
  const int x = b.addInput("input", {1, 3, 224, 224});
  Ulmo::Convolution2DT conv;
  conv.common = std::make_unique<Ulmo::ConvolutionParamsT>();
  conv.common->kernelX = conv.common->kernelY = 1;
  conv.common->strideX = conv.common->strideY = 4;
  conv.common->inputCount = 3;
  conv.common->outputCount = 1;
  conv.weight.assign(weights, weights + 3);
  conv.bias = {bias};
  const int z = b.addTensor("logit");
  b.addOp(Ulmo::OpType::Convolution, "conv", {x}, {z},
          Ulmo::testkit::makeParam(Ulmo::OpParameter::Convolution2D,
                                   std::move(conv)));
  b.addOp(Ulmo::OpType::Sigmoid, "sigmoid", {z}, {b.addTensor("output")});
  return b.finish();
}

inline std::vector<uint8_t> HairSigmoidModel() {
  Ulmo::testkit::ModelBuilder b;
  const int x = b.addInput("input", {1, 3, 224, 224});
  b.addOp(Ulmo::OpType::Sigmoid, "sigmoid", {x}, {b.addTensor("output")});
  return b.finish();
}

// False when the file cannot be written.
inline bool WriteHairModel(const std::string& path,
                           const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace algorithm
}  // namespace marlo

#endif  // MARLO_ALGORITHM_TESTING_HAIR_TEST_MODEL_H_
