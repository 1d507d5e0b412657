/*
 * Turns a table of layers into a model, its random weights and a Python script that computes the
 * same net in torch. The factories only fill in Layer fields; buildLayerNet passes the layers in
 * order to a Builder, which for each one adds an op to the model and a line to the script from the
 * same fields. Tensor ids and shapes are kept per layer, so a later layer can name an earlier one
 * by its index. Finishing closes the model and both scripts, while a refused layer yields an empty
 * model with the reason in place of the script.
 */
#include "ulmo/testing/layer_table.h"

#include <cmath>
#include <memory>
#include <random>
#include <utility>

#include "ulmo/core/model.h"
#include "ulmo/testing/model_builder.h"

namespace Ulmo {
namespace testkit {

Layer Layer::conv(int outputs, int kernel, int stride, int pad, int act) {
  Layer l;
  l.kind = kConv;
  l.outputs = outputs;
  l.kernel = kernel;
  l.stride = stride;
  l.pad = pad;
  l.act = act;
  return l;
}
Layer Layer::depthwise(int kernel, int stride, int pad, int act) {
  // The output count stays 0 here because Builder::add takes it from the input's channels.
  Layer l = conv(0, kernel, stride, pad, act);
  l.kind = kDepthwise;
  return l;
}
Layer Layer::deconv(int outputs, int kernel, int stride, int pad) {
  Layer l = conv(outputs, kernel, stride, pad);
  l.kind = kDeconv;
  return l;
}
Layer Layer::relu() {
  // Relies on a default-constructed Layer being of kind kReLU; changing that default changes this
  // factory.
  return Layer();
}
Layer Layer::relu6() {
  Layer l;
  l.kind = kReLU6;
  return l;
}
Layer Layer::prelu() {
  Layer l;
  l.kind = kPReLU;
  return l;
}
Layer Layer::sigmoid() {
  Layer l;
  l.kind = kSigmoid;
  return l;
}
Layer Layer::concat(std::vector<int> inputs) {
  Layer l;
  l.kind = kConcat;
  l.inputs = std::move(inputs);
  return l;
}
// Height and width are both multiplied by factor. In the script resizeType 1 is nearest, 3 is
// bicubic and other values are bilinear.
Layer Layer::interp(int factor, int resizeType, bool alignCorners) {
  Layer l;
  l.kind = kInterp;
  l.factor = factor;
  l.resizeType = resizeType;
  l.alignCorners = alignCorners;
  return l;
}
Layer Layer::maxPool(int kernel, int stride, int pad) {
  Layer l = conv(0, kernel, stride, pad);
  l.kind = kMaxPool;
  return l;
}
Layer Layer::avgPool(int kernel, int stride) {
  // Padding is fixed at 0, so the question whether padded cells count in the average does not
  // arise.
  Layer l = conv(0, kernel, stride, 0);
  l.kind = kAvgPool;
  return l;
}
Layer Layer::innerProduct(int outputs) {
  Layer l;
  l.kind = kInnerProduct;
  l.outputs = outputs;
  return l;
}
Layer Layer::scale() {
  Layer l;
  l.kind = kScale;
  return l;
}
Layer Layer::bias() {
  Layer l;
  l.kind = kBias;
  return l;
}
Layer Layer::softmax() {
  Layer l;
  l.kind = kSoftmax;
  return l;
}
// Takes no parameters: Builder::add derives the range to cut from the input's shape.
Layer Layer::slice() {
  Layer l;
  l.kind = kSlice;
  return l;
}
// A 0 in dims copies the input's extent at that position and a -1 is inferred from the remaining
// element count.
Layer Layer::reshape(std::vector<int> dims) {
  Layer l;
  l.kind = kReshape;
  l.dims = std::move(dims);
  return l;
}
Layer Layer::matMul(int outputs, float gain) {
  Layer l;
  l.kind = kMatMul;
  l.outputs = outputs;
  l.gain = gain;
  return l;
}
Layer Layer::gridSample() {
  Layer l;
  l.kind = kGridSample;
  return l;
}
// Returns a copy with other inputs, so it can be chained onto a factory call. In the pose net,
// from({5}) makes layer 7 read layer 5 instead of layer 6.
Layer Layer::from(std::vector<int> in) const {
  Layer l = *this;
  l.inputs = std::move(in);
  return l;
}

namespace layer_table_detail {

// Holds the model and the script while they grow together. Call add with index 0, 1, 2 and so on
// without gaps, then finish once, which moves the result out; after an add that returns false,
// call failed instead.
class Builder {
 public:
  Builder(const std::vector<int>& inputShape,
          uint32_t seed,
          const std::string& prefix,
          int inputFormat)
      : rng_(seed), prefix_(prefix) {
    x_ = model_.addInput("x", inputShape, 1, inputFormat);
    inputShape_ = inputShape;
    // The script ends inside the body of forward, and each added layer appends one indented line
    // to it. Key -1 of t is the net's input, matching the index used in C++. L and R6 read DT when
    // called, so assigning DT later switches the precision of the whole pass.
    net_.script =
        "import numpy as np, torch\n"
        "import torch.nn.functional as F\n"
        "P = '" +
        prefix +
        "'\n"
        "DT = torch.float64\n"
        "def L(n):\n"
        "    return torch.from_numpy(np.load(P + n + '.npy')).to(DT)\n"
        // The ONNX twin spells ReLU6 with two ReLUs: opset 11 exports
        // relu6 as a three-input Clip that not every importer reads.
        "def R6(v):\n"
        "    if DT == torch.float64:\n"
        "        return F.relu6(v)\n"
        "    return F.relu(v) - F.relu(v - 6)\n"
        "def forward(x):\n"
        "    t = {-1: x}\n";
  }

  // Adds one layer to the model and the script. On false nothing was recorded in tensors_ or
  // shapes_, but the script has been replaced by the reason.
  bool add(int index, const Layer& l, bool last) {
    std::vector<int> in = l.inputs;
    // No listed inputs means the previous layer, which for layer 0 is -1, the net's input.
    if (in.empty())
      in.push_back(index - 1);
    std::vector<int> tensors;
    for (int i : in) {
      // Only earlier layers may be read, which also keeps the lookups in tensors_ and shapes_
      // within range.
      if (i < -1 || i >= index)
        return fail("layer " + std::to_string(index) + " reads layer " +
                    std::to_string(i));
      tensors.push_back(i < 0 ? x_ : tensors_[i]);
    }
    // This may refer to an element of shapes_, so it must not be used after the push_back at the
    // end of the method.
    const std::vector<int>& s = shapeOf(in[0]);
    std::vector<int> out = s;
    const std::string name = "l" + std::to_string(index);
    const std::string src = "t[" + std::to_string(in[0]) + "]";
    std::string expr;
    // The ReLU case leaves this default in place; other cases have to set their own type.
    OpType type = OpType::ReLU;
    OpParameterUnion param;
    switch (l.kind) {
      case Layer::kConv:
      case Layer::kDepthwise: {
        if (s.size() != 4)
          return fail(name + ": not an image");
        const bool dw = l.kind == Layer::kDepthwise;
        const int ic = s[1], oc = dw ? ic : l.outputs;
        // The number of weights that feed one output element. A uniform draw in [-b, b] has
        // variance b * b / 3, so b = sqrt(3 / perOut) gives 1 / perOut and keeps values at a
        // similar scale from layer to layer. For 3 input channels and a 3x3 kernel, perOut is 27
        // and b is 1/3.
        const int perOut = (dw ? 1 : ic) * l.kernel * l.kernel;
        auto* conv = new Convolution2DT();
        conv->common = std::make_unique<ConvolutionParamsT>();
        ConvolutionParamsT& c = *conv->common;
        c.kernelX = c.kernelY = l.kernel;
        c.strideX = c.strideY = l.stride;
        c.padX = c.padY = l.pad;
        c.outputCount = oc;
        c.inputCount = ic;
        c.group = dw ? ic : 1;
        // The activation is folded into the convolution op as a flag, while the script wraps the
        // same expression in a call. Both sides must handle the same act values.
        c.relu = l.act == 1;
        c.relu6 = l.act == 2;
        // Torch's order: outputs, inputs per group, height, width. A depthwise layer has one input
        // channel per group.
        conv->weight = draw(name + "_w", {oc, dw ? 1 : ic, l.kernel, l.kernel},
                            std::sqrt(3.0f / perOut));
        conv->bias = draw(name + "_b", {oc}, 0.1f);
        param.type = OpParameter::Convolution2D;
        param.value = conv;
        type = dw ? OpType::ConvolutionDepthwise : OpType::Convolution;
        out[1] = oc;
        // The division rounds down, as torch does: 224 with kernel 3, stride 2 and pad 1 gives 223
        // / 2 + 1 = 112.
        out[2] = (s[2] + 2 * l.pad - l.kernel) / l.stride + 1;
        out[3] = (s[3] + 2 * l.pad - l.kernel) / l.stride + 1;
        // Widening the first factor makes the whole product 64-bit, so large nets do not overflow
        // an int.
        net_.macs += int64_t{out[0]} * oc * out[2] * out[3] * perOut;
        expr = "F.conv2d(" + src + ", L('" + name + "_w'), L('" + name +
               "_b'), stride=" + std::to_string(l.stride) +
               ", padding=" + std::to_string(l.pad) +
               ", groups=" + std::to_string(dw ? ic : 1) + ")";
        if (l.act == 1)
          expr = "F.relu(" + expr + ")";
        else if (l.act == 2)
          expr = "R6(" + expr + ")";
        break;
      }
      case Layer::kDeconv: {
        if (s.size() != 4)
          return fail(name + ": not an image");
        const int ic = s[1], oc = l.outputs;
        // A transposed convolution spreads each input element over this many products, so the
        // multiply count below is taken over the input's extents rather than the output's.
        const int perIn = oc * l.kernel * l.kernel;
        auto* conv = new Convolution2DT();
        conv->common = std::make_unique<ConvolutionParamsT>();
        ConvolutionParamsT& c = *conv->common;
        c.kernelX = c.kernelY = l.kernel;
        c.strideX = c.strideY = l.stride;
        c.padX = c.padY = l.pad;
        c.outputCount = oc;
        c.inputCount = ic;
        // Inputs come before outputs here, the order conv_transpose2d expects and the reverse of
        // the plain convolution.
        conv->weight = draw(name + "_w", {ic, oc, l.kernel, l.kernel},
                            std::sqrt(3.0f / perIn));
        conv->bias = draw(name + "_b", {oc}, 0.1f);
        param.type = OpParameter::Convolution2D;
        param.value = conv;
        type = OpType::Deconvolution;
        out[1] = oc;
        // The inverse of the convolution's size rule: 8 with stride 2, pad 1 and kernel 4 gives 14
        // - 2 + 4 = 16.
        out[2] = (s[2] - 1) * l.stride - 2 * l.pad + l.kernel;
        out[3] = (s[3] - 1) * l.stride - 2 * l.pad + l.kernel;
        net_.macs += int64_t{s[0]} * ic * s[2] * s[3] * perIn;
        expr = "F.conv_transpose2d(" + src + ", L('" + name + "_w'), L('" +
               name + "_b'), stride=" + std::to_string(l.stride) +
               ", padding=" + std::to_string(l.pad) + ")";
        break;
      }
      case Layer::kReLU: {
        ReluParamsT p;
        param = makeParam(OpParameter::ReluParams, p);
        expr = "F.relu(" + src + ")";
        break;
      }
      case Layer::kReLU6: {
        Relu6ParamsT p;
        param = makeParam(OpParameter::Relu6Params, p);
        type = OpType::ReLU6;
        expr = "R6(" + src + ")";
        break;
      }
      case Layer::kPReLU: {
        PReluParamsT p;
        p.slopeCount = s[1];
        std::vector<float> v = draw(name + "_s", {s[1]}, 0.25f);
        for (float& f : v)
          f += 0.25f;  // slopes in [0, 0.5]
        // draw has already recorded the unshifted values as the newest weight. Without this
        // replacement the script would load other slopes than the model holds.
        net_.weights.back().values = v;
        p.slopes = v;
        param = makeParam(OpParameter::PReluParams, std::move(p));
        type = OpType::PReLU;
        expr = "F.prelu(" + src + ", L('" + name + "_s'))";
        break;
      }
      case Layer::kSigmoid:
        type = OpType::Sigmoid;
        expr = "torch.sigmoid(" + src + ")";
        break;
      case Layer::kConcat: {
        AxisParamsT p;
        p.axis = 1;
        param = makeParam(OpParameter::AxisParams, p);
        type = OpType::Concat;
        // Channels are summed from zero because the loop visits the first input too. In the U-net,
        // layer 7 joins 32 and 16 channels into 48.
        out[1] = 0;
        expr = "torch.cat([";
        for (int i : in) {
          const std::vector<int>& si = shapeOf(i);
          if (si.size() != s.size() || si[0] != s[0] ||
              (s.size() == 4 && (si[2] != s[2] || si[3] != s[3])))
            return fail(name + ": inputs of other extents");
          out[1] += si[1];
          expr += "t[" + std::to_string(i) + "], ";
        }
        expr += "], 1)";
        break;
      }
      case Layer::kInterp: {
        if (s.size() != 4)
          return fail(name + ": not an image");
        InterpParamsT p;
        p.resizeType = l.resizeType;
        // The model and the script both get the final size instead of the factor, so neither has
        // to round a scale.
        p.outputHeight = out[2] = s[2] * l.factor;
        p.outputWidth = out[3] = s[3] * l.factor;
        p.alignCorners = l.alignCorners;
        // Half-pixel centers are the counterpart of align_corners=False, so exactly one of the two
        // flags is set.
        p.halfPixelCenters = !l.alignCorners;
        param = makeParam(OpParameter::InterpParams, p);
        type = OpType::Interp;
        const char* mode = l.resizeType == 1   ? "nearest"
                           : l.resizeType == 3 ? "bicubic"
                                               : "bilinear";
        expr = "F.interpolate(" + src + ", size=(" + std::to_string(out[2]) +
               ", " + std::to_string(out[3]) + "), mode='" + mode + "'" +
               (l.resizeType == 1 ? std::string()
                                  : std::string(", align_corners=") +
                                        (l.alignCorners ? "True" : "False")) +
               ")";
        break;
      }
      case Layer::kMaxPool:
      case Layer::kAvgPool: {
        if (s.size() != 4)
          return fail(name + ": not an image");
        PoolParamsT p;
        p.kernelX = p.kernelY = l.kernel;
        p.strideX = p.strideY = l.stride;
        p.padX = p.padY = l.pad;
        p.poolType = l.kind == Layer::kMaxPool ? 0 : 1;
        // Must agree with the rounding down in the output size below and with torch's default.
        p.ceilMode = false;
        param = makeParam(OpParameter::PoolParams, p);
        type = OpType::Pooling;
        out[2] = (s[2] + 2 * l.pad - l.kernel) / l.stride + 1;
        out[3] = (s[3] + 2 * l.pad - l.kernel) / l.stride + 1;
        expr = std::string(l.kind == Layer::kMaxPool ? "F.max_pool2d("
                                                     : "F.avg_pool2d(") +
               src + ", " + std::to_string(l.kernel) + ", " +
               std::to_string(l.stride) + ", " + std::to_string(l.pad) + ")";
        break;
      }
      case Layer::kInnerProduct: {
        // Everything after the batch dimension is flattened into one row, as flatten(1) does in
        // the script.
        int k = 1;
        for (size_t i = 1; i < s.size(); ++i)
          k *= s[i];
        InnerProductParamsT p;
        p.outputCount = l.outputs;
        p.weight = draw(name + "_w", {l.outputs, k}, std::sqrt(3.0f / k));
        p.bias = draw(name + "_b", {l.outputs}, 0.1f);
        param = makeParam(OpParameter::InnerProductParams, std::move(p));
        type = OpType::InnerProduct;
        out = {s[0], l.outputs};
        net_.macs += int64_t{s[0]} * k * l.outputs;
        expr = "F.linear(" + src + ".flatten(1), L('" + name + "_w'), L('" +
               name + "_b'))";
        break;
      }
      case Layer::kScale: {
        if (s.size() < 2)
          return fail(name + ": no channels");
        ScaleParamsT p;
        p.channels = s[1];
        p.scaleData = draw(name + "_s", {s[1]}, 1.0f);
        p.biasData = draw(name + "_o", {s[1]}, 0.5f);
        param = makeParam(OpParameter::ScaleParams, std::move(p));
        type = OpType::Scale;
        // The scale and offset are stored flat, one value per channel, and need this view to
        // broadcast along dimension 1 instead of the last.
        const std::string view = channelView(s.size());
        expr = src + " * L('" + name + "_s')" + view + " + L('" + name +
               "_o')" + view;
        break;
      }
      case Layer::kBias: {
        if (s.size() < 2)
          return fail(name + ": no channels");
        // The constant becomes the op's second input with extents such as {1, 16, 1, 1}, so that
        // it broadcasts over batch and image.
        std::vector<int> dims(s.size(), 1);
        dims[1] = s[1];
        const std::vector<float> v = draw(name + "_b", {s[1]}, 0.5f);
        tensors.push_back(model_.addConst(name + "_b", dims, v));
        BinaryOpParamsT p;
        p.opType = 0;  // add
        param = makeParam(OpParameter::BinaryOpParams, p);
        type = OpType::BinaryOp;
        expr = src + " + L('" + name + "_b')" + channelView(s.size());
        break;
      }
      case Layer::kSoftmax: {
        AxisParamsT p;
        p.axis = 1;
        param = makeParam(OpParameter::AxisParams, p);
        type = OpType::Softmax;
        expr = "F.softmax(" + src + ", 1)";
        break;
      }
      case Layer::kSlice: {
        if (s.size() != 4)
          return fail(name + ": not an image");
        // Drops the first channel, unless it is the only one, since that would leave an empty
        // output.
        const int from = s[1] > 1 ? 1 : 0;
        // Begin, end and step follow the data as op inputs, in that order.
        tensors.push_back(
            model_.addConstInt32(name + "_begin", {4}, {0, from, 0, 0}));
        tensors.push_back(
            model_.addConstInt32(name + "_end", {4}, {s[0], s[1], s[2], s[3]}));
        tensors.push_back(
            model_.addConstInt32(name + "_step", {4}, {1, 1, 1, 2}));
        StridedSliceParamsT p;
        param = makeParam(OpParameter::StridedSliceParams, p);
        type = OpType::StridedSlice;
        out[1] = s[1] - from;
        // Every second column counting from 0, rounded up: width 5 keeps columns 0, 2 and 4.
        out[3] = (s[3] + 1) / 2;
        expr = src + "[:, " + std::to_string(from) + ":, :, ::2]";
        break;
      }
      case Layer::kReshape: {
        int64_t count = 1;
        for (int e : s)
          count *= e;
        int64_t known = 1;
        int inferred = -1;
        out.assign(l.dims.size(), 0);
        for (size_t j = 0; j < l.dims.size(); ++j) {
          // Input {2, 3, 4} with dims {0, -1} gives 2 for the first extent, then 24 / 2 = 12 for
          // the second. A 0 may stand only at a position the input has, and dims may hold at most
          // one -1.
          out[j] = l.dims[j] == 0 ? s[j] : l.dims[j];
          if (l.dims[j] == -1)
            inferred = static_cast<int>(j);
          else
            known *= out[j];
        }
        if (inferred >= 0)
          out[inferred] = static_cast<int>(count / known);
        ReshapeParamsT p;
        // The model receives the raw 0 and -1 entries and has to resolve them itself, while the
        // script gets the computed extents.
        p.dims = l.dims;
        param = makeParam(OpParameter::ReshapeParams, std::move(p));
        type = OpType::Reshape;
        std::string shape;
        for (int e : out)
          shape += std::to_string(e) + ", ";
        expr = src + ".reshape(" + shape + ")";
        break;
      }
      case Layer::kGridSample: {
        if (s.size() != 4)
          return fail(name + ": not an image");
        // The output's height and width come from the grid, not from the image. The grid holds one
        // pair of coordinates for each of its 4x3 positions.
        out[2] = 4;
        out[3] = 3;
        // Positions a little past the borders too, where zeros come in.
        const std::vector<float> g = draw(name + "_g", {s[0], 4, 3, 2}, 1.1f);
        tensors.push_back(model_.addConst(name + "_g", {s[0], 4, 3, 2}, g));
        GridSampleParamsT p;
        param = makeParam(OpParameter::GridSampleParams, p);
        type = OpType::GridSample;
        expr = "F.grid_sample(" + src + ", L('" + name +
               "_g'), mode='bilinear', padding_mode='zeros', "
               "align_corners=False)";
        break;
      }
      case Layer::kMatMul: {
        if (s.size() < 2)
          return fail(name + ": not a matrix");
        // The last extent is the length of each row. The constant is the right-hand factor with k
        // rows, and its bound is the usual sqrt(3 / k) times gain.
        const int k = s.back();
        const std::vector<float> w =
            draw(name + "_w", {k, l.outputs}, l.gain * std::sqrt(3.0f / k));
        tensors.push_back(model_.addConst(name + "_w", {k, l.outputs}, w));
        if (s.size() == 2) {
          MatMulParamsT p;
          param = makeParam(OpParameter::MatMulParams, std::move(p));
          type = OpType::MatMul;
        } else {
          BatchMatMulParamsT p;
          param = makeParam(OpParameter::BatchMatMulParams, p);
          type = OpType::BatchMatMul;
        }
        out.back() = l.outputs;
        // Each leading extent multiplies the row count: {2, 5, 8} with 4 outputs makes 10 rows and
        // 10 * 8 * 4 = 320 multiplies.
        int64_t rows = 1;
        for (size_t i = 0; i + 1 < s.size(); ++i)
          rows *= s[i];
        net_.macs += rows * k * l.outputs;
        expr = "torch.matmul(" + src + ", L('" + name + "_w'))";
        break;
      }
    }
    // The last layer's tensor must be called y, the name finish declares as the output.
    const int t = model_.addTensor(last ? "y" : name);
    model_.addOp(type, name, tensors, {t}, std::move(param));
    // Ids and shapes are appended together, one of each per layer, so a layer's index finds both.
    tensors_.push_back(t);
    shapes_.push_back(out);
    net_.script += "    t[" + std::to_string(index) + "] = " + expr + "\n";
    return true;
  }

  LayerNet finish(int last) {
    model_.addOutputName("y");
    net_.model = model_.finish();
    net_.outputShape = shapes_.back();
    net_.script += "    return t[" + std::to_string(last) + "]\n";
    // Copied before the save line is added, so the ONNX script has the definitions but does not
    // load x or write y.
    net_.onnxScript = net_.script;
    net_.script += "np.save(P + 'y.npy', forward(L('x')).numpy())\n";
    // The ONNX twin: the same forward pass traced in float32, the weights
    // becoming the graph's constants.
    std::string shape;
    // The trailing comma keeps this a valid tuple even for a single extent.
    for (int e : inputShape_)
      shape += std::to_string(e) + ", ";
    net_.onnxScript +=
        "DT = torch.float32\n"
        "class Twin(torch.nn.Module):\n"
        "    def forward(self, x):\n"
        "        return forward(x)\n"
        "torch.onnx.export(Twin(), torch.zeros((" +
        shape +
        ")), P + 'net.onnx', opset_version=11, input_names=['x'], "
        "output_names=['y'])\n";
    // net_ is moved out, which is why the builder cannot be used again.
    return std::move(net_);
  }

  LayerNet failed() {
    // A fresh result leaves the model empty, the sign of failure for callers, and drops weights
    // already drawn. Only the script is carried over.
    LayerNet n;
    n.script = net_.script;
    return n;
  }

 private:
  // Shapes one value per channel for a tensor of `rank` dimensions.
  static std::string channelView(size_t rank) {
    // Rank 4 gives .view(1, -1, 1, 1) and rank 2 gives .view(1, -1).
    std::string v = ".view(1, -1";
    for (size_t i = 2; i < rank; ++i)
      v += ", 1";
    return v + ")";
  }
  const std::vector<int>& shapeOf(int i) const {
    return i < 0 ? inputShape_ : shapes_[i];
  }
  bool fail(const std::string& why) {
    // Overwrites the script text gathered so far; the constant false lets callers return the call
    // directly.
    net_.script = why;
    return false;
  }
  std::vector<float> draw(const std::string& name,
                          const std::vector<int64_t>& shape,
                          float bound) {
    int64_t count = 1;
    for (int64_t e : shape)
      count *= e;
    // All draws share one generator, so adding, removing or reordering a draw changes each weight
    // drawn after it in the same net.
    std::uniform_real_distribution<float> d(-bound, bound);
    std::vector<float> v(count);
    for (float& f : v)
      f = d(rng_);
    // The prefix has to match the P in the script, since L loads P plus the bare name.
    net_.weights.push_back({prefix_ + name, shape, v});
    return v;
  }

  std::mt19937 rng_;
  std::string prefix_;
  ModelBuilder model_;
  int x_ = 0;
  std::vector<int> inputShape_;
  std::vector<int> tensors_;
  std::vector<std::vector<int>> shapes_;
  LayerNet net_;
};

}  // namespace layer_table_detail

LayerNet buildLayerNet(const std::vector<int>& inputShape,
                       const std::vector<Layer>& layers,
                       uint32_t seed,
                       const std::string& prefix,
                       int inputFormat) {
  layer_table_detail::Builder b(inputShape, seed, prefix, inputFormat);
  const int n = static_cast<int>(layers.size());
  // finish reads the last shape, so an empty table must not reach it. In this case the returned
  // script is just the opening text, not a reason.
  if (n == 0)
    return b.failed();
  for (int i = 0; i < n; ++i) {
    if (!b.add(i, layers[i], i == n - 1))
      return b.failed();
  }
  return b.finish(n - 1);
}

}  // namespace testkit
}  // namespace Ulmo
