#include "pose/testing/segment_models.h"

#include <cstdio>
#include <memory>
#include <utility>

#include "ulmo/testing/model_builder.h"

namespace pose_testing {

namespace {

using Ulmo::OpParameter;
using Ulmo::OpType;
using Ulmo::testkit::ModelBuilder;

constexpr int kBinarySub = 1;
constexpr int kUnarySigmoid = 30;

Ulmo::OpParameterUnion BinaryParam(int kind) {
  Ulmo::BinaryOpParamsT p;
  p.opType = kind;
  return Ulmo::testkit::makeParam(OpParameter::BinaryOpParams, p);
}

Ulmo::OpParameterUnion UnaryParam(int kind) {
  Ulmo::UnaryOpParamsT p;
  p.opType = kind;
  return Ulmo::testkit::makeParam(OpParameter::UnaryOpParams, p);
}

// A full region of an n-element tensor: a plain copy, or a layout
// conversion when the two sides' layouts differ.
void FullRegion(ModelBuilder& b, int view, int origin, int n) {
  b.addRegion(view, origin, 0, {n, n, 1}, 0, {n, n, 1}, {1, 1, n});
}

// x (1, c, ih, iw) -> both output channels = sigmoid(x[0] - 128) on every
// `stride`-th pixel of every `stride`-th row: a 1x1 convolution (weight 1
// on input channel 0, bias -128) between rasters that pack the input into
// channel quads and unpack the result. The model is static, so its tensors
// carry their layouts: the convolution runs on packed tensors.
std::vector<uint8_t> Segmenter(int channels,
                               int iw,
                               int ih,
                               int stride,
                               bool sigmoid = true) {
  const int ow = (iw - 1) / stride + 1;
  const int oh = (ih - 1) / stride + 1;
  constexpr int kPacked = 2;  // NC4HW4
  ModelBuilder b;
  b.setStatic();
  const int x = b.addInput("x", {1, channels, ih, iw}, 1, 0);
  const int packView = b.addTensor("packView");
  const int packed = b.addTensor("packed");
  const int convolved = b.addTensor("convolved");
  const int unpackView = b.addTensor("unpackView");
  const int centred = b.addTensor("centred");
  const int zero = b.addConst("zero", {1}, {0.0f});
  const int y = b.addTensor("y");

  auto* conv = new Ulmo::Convolution2DT();
  conv->common = std::make_unique<Ulmo::ConvolutionParamsT>();
  conv->common->kernelX = conv->common->kernelY = 1;
  conv->common->strideX = conv->common->strideY = stride;
  conv->common->inputCount = channels;
  conv->common->outputCount = 2;
  conv->weight.assign(2 * channels, 0.0f);
  conv->weight[0] = conv->weight[channels] = 1.0f;
  conv->bias = {-128.0f, -128.0f};
  Ulmo::OpParameterUnion convParam;
  convParam.type = OpParameter::Convolution2D;
  convParam.value = conv;

  b.addOp(OpType::Raster, "pack", {packView}, {packed});
  b.addOp(OpType::Convolution, "conv", {packed}, {convolved},
          std::move(convParam));
  b.addOp(OpType::Raster, "unpack", {unpackView}, {centred});
  // Without the sigmoid the centred values pass through a subtraction of 0.
  if (sigmoid) {
    b.addOp(OpType::UnaryOp, "sigmoid", {centred}, {y},
            UnaryParam(kUnarySigmoid));
  } else {
    b.addOp(OpType::BinaryOp, "same", {centred, zero}, {y},
            BinaryParam(kBinarySub));
  }
  b.addOutputName("y");
  b.addTensorInfo(x, {1, channels, ih, iw});
  b.addTensorInfo(packView, {1, channels, ih, iw}, 1, kPacked);
  FullRegion(b, packView, x, channels * ih * iw);
  b.addTensorInfo(packed, {1, channels, ih, iw}, 1, kPacked);
  b.addTensorInfo(convolved, {1, 2, oh, ow}, 1, kPacked);
  b.addTensorInfo(unpackView, {1, 2, oh, ow});
  FullRegion(b, unpackView, convolved, 2 * oh * ow);
  b.addTensorInfo(centred, {1, 2, oh, ow});
  b.addTensorInfo(zero, {1});
  b.addTensorInfo(y, {1, 2, oh, ow});
  return b.finish();
}

}  // namespace

std::vector<uint8_t> TinySegmenter(int width, int height) {
  return Segmenter(3, width, height, 1);
}

std::vector<uint8_t> UnboundedSegmenter(int width, int height) {
  return Segmenter(3, width, height, 1, false);
}

std::vector<uint8_t> SingleChannelModel(int width, int height) {
  return Segmenter(1, width, height, 1);
}

std::vector<uint8_t> StridedSegmenter(int width, int height) {
  return Segmenter(3, width, height, 2);
}

bool WriteModel(const std::string& folder,
                int type,
                const std::vector<uint8_t>& model) {
  const std::string path =
      folder + (type == 1 ? "/bokeh_l.ulmo" : "/bokeh_b.ulmo");
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f)
    return false;
  const bool ok = std::fwrite(model.data(), 1, model.size(), f) == model.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace pose_testing
