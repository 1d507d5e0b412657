#include "pose/testing/segment_models.h"

#include <cstdio>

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

// x (1, c, ih, iw) -> both output channels = sigmoid(x[0] sampled every
// `stride` pixels - 128). The view tensor's two regions read channel 0;
// Raster gives it memory, then BinaryOp and the sigmoid UnaryOp run on it.
std::vector<uint8_t> Segmenter(int channels,
                               int iw,
                               int ih,
                               int stride,
                               bool sigmoid = true) {
  const int ow = iw / stride;
  const int oh = ih / stride;
  ModelBuilder b;
  b.setStatic();
  const int x = b.addInput("x", {1, channels, ih, iw}, 1, 0);
  const int view = b.addTensor("view");
  const int copied = b.addTensor("copied");
  const int bias = b.addConst("bias", {1}, {128.0f});
  const int zero = b.addConst("zero", {1}, {0.0f});
  const int centred = b.addTensor("centred");
  const int y = b.addTensor("y");
  b.addOp(OpType::Raster, "raster", {view}, {copied});
  b.addOp(OpType::BinaryOp, "sub", {copied, bias}, {centred},
          BinaryParam(kBinarySub));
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
  b.addTensorInfo(view, {1, 2, oh, ow});
  for (int c = 0; c < 2; ++c) {
    b.addRegion(view, x, 0, {0, stride * iw, stride}, c * oh * ow, {0, ow, 1},
                {1, oh, ow});
  }
  b.addTensorInfo(copied, {1, 2, oh, ow});
  b.addTensorInfo(bias, {1});
  b.addTensorInfo(zero, {1});
  b.addTensorInfo(centred, {1, 2, oh, ow});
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
