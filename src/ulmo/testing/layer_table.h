// Builds a multi-op Ulmo model and the torch forward pass of the same net
// from one table of layers and one seed: the weights are drawn once and go
// both into the model and into arrays the script loads, so the two can be
// compared value for value.
//
//   using L = Ulmo::testkit::Layer;
//   std::vector<L> table = {L::conv(16, 3, 2, 1), L::relu6(),
//                           L::interp(2, /*resizeType=*/2), L::sigmoid()};
//   auto net = Ulmo::testkit::buildLayerNet({1, 3, 64, 64}, table, 7);
//   // net.model: input "x", output "y"; net.weights: (name, shape, values)
//   // to save as <name>.npy; net.script reads x.npy and the weights and
//   // saves y.npy (torch, float64). A prefix goes before every file name,
//   // so that the scripts of several nets run in one interpreter.
//
// Includes no generated schema: benchmarks and tools may use it too.
#ifndef ULMO_TESTING_LAYER_TABLE_H_
#define ULMO_TESTING_LAYER_TABLE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace Ulmo {
namespace testkit {

struct Layer {
  enum Kind {
    kConv,       // outputs, kernel, stride, pad; act 1 relu, 2 relu6 fused
    kDepthwise,  // kernel, stride, pad on every channel; act as kConv
    kReLU,
    kReLU6,
    kPReLU,  // one slope per channel
    kSigmoid,
    kConcat,  // along channels
    kInterp,  // output = input extents * factor; resizeType 1, 2 or 3
    kMaxPool,
    kAvgPool,       // no padding
    kInnerProduct,  // outputs; the input flattened per batch element
    kDeconv,        // outputs, kernel, stride, pad: a transposed conv
    kScale,         // a factor and an offset per channel (batch norm folded)
    kBias,          // plus a constant of one value per channel (BinaryOp)
    kSoftmax,       // along the channels
    kSlice,       // channels from 1 (from 0 with one channel), every 2nd column
    kReshape,     // to `dims` (0 copies an extent, -1 is inferred)
    kGridSample,  // bilinear, zero padding, at a constant grid of 4 x 3
    kMatMul,      // times a constant [last extent, outputs]; batched above 2-D;
                  // `gain` scales its weights
  };
  Kind kind = kReLU;
  // Earlier layers read (-1 the net input); empty: the layer just before.
  std::vector<int> inputs;
  int outputs = 0;
  int kernel = 1, stride = 1, pad = 0;
  int act = 0;
  int factor = 2, resizeType = 2;
  bool alignCorners = false;
  std::vector<int> dims;
  float gain = 1.0f;

  static Layer conv(int outputs, int kernel, int stride, int pad, int act = 0);
  static Layer depthwise(int kernel, int stride, int pad, int act = 0);
  static Layer relu();
  static Layer relu6();
  static Layer prelu();
  static Layer sigmoid();
  static Layer concat(std::vector<int> inputs);
  static Layer interp(int factor, int resizeType, bool alignCorners = false);
  static Layer maxPool(int kernel, int stride, int pad = 0);
  static Layer avgPool(int kernel, int stride);
  static Layer innerProduct(int outputs);
  static Layer deconv(int outputs, int kernel, int stride, int pad);
  static Layer scale();
  static Layer bias();
  static Layer softmax();
  static Layer slice();
  static Layer reshape(std::vector<int> dims);
  static Layer matMul(int outputs, float gain = 1.0f);
  static Layer gridSample();
  // The same layer reading `inputs`.
  Layer from(std::vector<int> in) const;
};

struct LayerWeights {
  std::string name;
  std::vector<int64_t> shape;
  std::vector<float> values;
};

struct LayerNet {
  std::vector<uint8_t> model;
  std::vector<LayerWeights> weights;
  std::string script;
  // Saves <prefix>net.onnx, the same net with the same weights for other
  // engines (torch.onnx.export; reads the weight files as `script` does).
  std::string onnxScript;
  std::vector<int> outputShape;
  // Multiply-adds of one inference, for benchmark labels.
  int64_t macs = 0;
};

// Empty model (and the reason in `script`) when a layer cannot follow its
// inputs (channel counts of a concat's inputs that differ in extent, ...).
// `inputFormat` is the input's declared layout (0 NCHW, 1 NHWC, 2 NC4HW4;
// -1 leaves it to the model format's default, NC4HW4); the host data and
// the script's input stay channel-first whatever it is.
LayerNet buildLayerNet(const std::vector<int>& inputShape,
                       const std::vector<Layer>& layers,
                       uint32_t seed,
                       const std::string& prefix = "",
                       int inputFormat = -1);

}  // namespace testkit
}  // namespace Ulmo

#endif  // ULMO_TESTING_LAYER_TABLE_H_
