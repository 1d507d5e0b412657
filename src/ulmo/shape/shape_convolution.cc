// Size rules of the convolution family: 2-D convolutions in their float,
// quantised and int8 forms, Dilation2D, the weight gradient
// Conv2DBackPropFilter and the deconvolutions. Work estimates are in
// millions of multiply-accumulates (units of 10^6).
//
// Strides, dilations and groups below 1 are refused (a malformed model would
// otherwise divide by zero), and so is a padding list of 1 or 3 entries; a
// list of 2 entries pads (top, left) on both sides.
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/core/ulmo_log.h"
#include "ulmo/shape/size_computer.h"

namespace Ulmo {
namespace shape_convolution_detail {

// Tries the float table first, then the quantised one, and gives null when the op carries neither.
// Null is a legal answer: readGeometry then keeps its defaults, and the work estimates count a 1x1
// kernel with one group.
const ConvolutionParams* commonOf(const Op* op) {
  if (const Convolution2D* conv = mainAsConvolution2D(op))
    return conv->common();
  if (const QuantizedConvolution* conv = mainAsParam33(op))
    return conv->common();
  return nullptr;
}

// Unlike commonOf, this ignores the quantised table, so the weight gradient and deconvolution
// rules see such an op as having no parameters.
const ConvolutionParams* tag1CommonOf(const Op* op) {
  const Convolution2D* conv = mainAsConvolution2D(op);
  return conv ? conv->common() : nullptr;
}

// Every layout other than NHWC, the packed NC4HW4 included, is indexed channel-first by the three
// helpers below.
bool isNhwc(const Tensor* t) {
  return TensorUtils::describe(t)->layout == DataFormat::NHWC;
}
// An NHWC tensor [1,224,200,3] gives 3 channels, height 224 and width 200. Callers must have
// checked for four dimensions first, since index 3 is read.
int channelOf(const Tensor* t) {
  return t->length(isNhwc(t) ? 3 : 1);
}
int heightOf(const Tensor* t) {
  return t->length(isNhwc(t) ? 1 : 2);
}
int widthOf(const Tensor* t) {
  return t->length(isNhwc(t) ? 2 : 3);
}

// Parameters with the table's defaults when it is absent.
struct Geometry {
  // The defaults describe a 1x1 kernel with stride 1 and no padding, which passes the check in
  // readGeometry. An outputCount of 0 means "not stated" and makes the size rules look for the
  // count in the weights input.
  int kernelX = 1, kernelY = 1, strideX = 1, strideY = 1;
  int dilateX = 1, dilateY = 1, padX = 0, padY = 0, group = 1;
  int outputCount = 0, inputCount = 0, padMode = 0;
  // top, left, bottom, right when `hasPadList`.
  bool hasPadList = false;
  int padList[4] = {0, 0, 0, 0};
};

// False (after a message) for values no convolution can have.
bool readGeometry(const ConvolutionParams* c, Geometry* g) {
  // Without a table the defaults stay in place and the function succeeds.
  if (c) {
    g->kernelX = c->kernelX();
    g->kernelY = c->kernelY();
    g->strideX = c->strideX();
    g->strideY = c->strideY();
    g->dilateX = c->dilateX();
    g->dilateY = c->dilateY();
    g->padX = c->padX();
    g->padY = c->padY();
    g->group = c->group();
    g->outputCount = c->outputCount();
    g->inputCount = c->inputCount();
    g->padMode = c->padMode();
    // An empty list counts as no list, so padX and padY stay in force.
    if (const auto* pads = c->pads(); pads && pads->size() > 0) {
      if (pads->size() == 1 || pads->size() == 3) {
        UlmoPrint("Error for convolution padList of %u entries\n",
                  static_cast<unsigned>(pads->size()));
        return false;
      }
      g->hasPadList = true;
      // With two entries the index wraps: {1, 2} becomes {1, 2, 1, 2}, that is top 1, left 2,
      // bottom 1, right 2. Entries after the fourth are not read.
      for (int i = 0; i < 4; ++i)
        g->padList[i] = pads->Get(pads->size() == 2 ? i % 2 : i);
    }
  }
  // Strides and group are divisors in the rules below, and a kernel and dilation of at least 1
  // keep the dilated window at least 1 wide. This tests the table's kernel even where a rule later
  // takes the kernel from the weights.
  if (g->strideX < 1 || g->strideY < 1 || g->dilateX < 1 || g->dilateY < 1 ||
      g->group < 1 || g->kernelX < 1 || g->kernelY < 1) {
    UlmoPrint(
        "Error for convolution parameters: stride %d,%d dilation %d,%d "
        "kernel %d,%d group %d\n",
        g->strideX, g->strideY, g->dilateX, g->dilateY, g->kernelX, g->kernelY,
        g->group);
    return false;
  }
  return true;
}

// Vouches only for the first input and first output. Further entries may still be null, so a rule
// that reads inputs[1] has to test it itself.
bool fourDimensions(const std::vector<Tensor*>& inputs,
                    const std::vector<Tensor*>& outputs) {
  return !inputs.empty() && !outputs.empty() && inputs[0] && outputs[0] &&
         inputs[0]->dimensions() == 4;
}

// Extents are worked out in 64 bits and tested here before they are narrowed to int, so a result
// beyond the int range is refused instead of wrapping. Zero passes: an empty output is a valid
// shape.
bool fitsExtent(int64_t v) {
  return v >= 0 && v <= INT32_MAX;
}

// Takes the input's shape as a template and then overwrites each of the four extents. The linear
// layout is set last, once the extents are final.
void writeOutput(const Tensor* in,
                 Tensor* out,
                 int channels,
                 int height,
                 int width) {
  TensorUtils::copyShape(in, out, true);
  out->setElementType(in->getType());
  // The input's layout decides where the new extents go: 16 channels at 112x100 become
  // [n,112,100,16] for NHWC and [n,16,112,100] otherwise.
  const bool nhwc = isNhwc(in);
  out->setLength(0, in->length(0));
  out->setLength(nhwc ? 3 : 1, channels);
  out->setLength(nhwc ? 1 : 2, height);
  out->setLength(nhwc ? 2 : 3, width);
  TensorUtils::setLinearLayout(out);
}

// Input 0 is the image and input 1, when present, the weights as [OC, _, KY, KX]. Dilation2D
// inherits the size rule unchanged and replaces only the work estimate.
class ConvolutionSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    if (!fourDimensions(inputs, outputs))
      return false;
    Geometry g;
    if (!readGeometry(commonOf(op), &g))
      return false;
    int kernelX = g.kernelX, kernelY = g.kernelY, oc = g.outputCount;
    // A zero count in the table hands both the channel count and the kernel over to the weights:
    // [64,3,5,7] gives 64 channels and a kernel 5 high and 7 wide, whatever kernel the table
    // holds.
    if (oc == 0 && inputs.size() >= 2) {
      const Tensor* w = inputs[1];
      // readGeometry saw only the table's kernel, so the extents taken from the weights need their
      // own lower bound.
      if (!w || w->dimensions() < 4 || w->length(2) < 1 || w->length(3) < 1)
        return false;
      oc = w->length(0);
      kernelY = w->length(2);
      kernelX = w->length(3);
    }
    // Span of the dilated window: a kernel of 3 with dilation 2 covers (3 - 1) * 2 + 1 = 5
    // positions. The product is 64-bit because two large int values could overflow.
    const int64_t ex = int64_t{kernelX - 1} * g.dilateX + 1;
    const int64_t ey = int64_t{kernelY - 1} * g.dilateY + 1;
    const Tensor* in = inputs[0];
    const int ic = channelOf(in);
    // The channel check is limited to the plain Convolution type with its weights inside the op.
    // Other types, ops with further inputs and tables without an input count skip it.
    if (static_cast<int>(op->type()) == static_cast<int>(OpType::Convolution) &&
        inputs.size() == 1 && g.inputCount != 0) {
      const int ipc = g.inputCount;
      // The table may hold the total channel count or the count per group. For 32 input channels
      // and group 4, both 32 and 8 are accepted, while 16 is refused.
      const bool ok = ipc == ic || int64_t{ipc} * g.group == ic ||
                      (ipc == g.outputCount && ipc == g.group && ipc == ic);
      if (!ok) {
        UlmoPrint(
            "Error for compute convolution shape, inputCount:%d, group:%d, "
            "inputChannel: %d, batch:%d, width:%d, height:%d. Input data "
            "channel may be mismatch with filter channel count\n",
            ipc, g.group, ic, in->length(0), widthOf(in), heightOf(in));
        return false;
      }
    }
    const int64_t iw = widthOf(in), ih = heightOf(in);
    int64_t ow, oh;
    if (g.padMode == 1) {
      // No padding is added in this mode: width 7, window 3 and stride 2 give ceil(5 / 2) = 3. An
      // input narrower than the window by more than one yields a negative quotient, which at
      // stride 1 is refused by the range check below.
      ow = static_cast<int64_t>(
          std::ceil(static_cast<float>(iw - ex + 1) / g.strideX));
      oh = static_cast<int64_t>(
          std::ceil(static_cast<float>(ih - ey + 1) / g.strideY));
    } else if (g.padMode == 2) {
      // The output depends on the stride alone here, not on the window: width 7 with stride 2
      // gives ceil(3.5) = 4.
      ow = static_cast<int64_t>(std::ceil(static_cast<float>(iw) / g.strideX));
      oh = static_cast<int64_t>(std::ceil(static_cast<float>(ih) / g.strideY));
    } else if (!g.hasPadList) {
      // The same padding goes on both sides: width 224, padX 3, window 7 and stride 2 give (224 +
      // 6 - 7) / 2 + 1 = 112.
      ow = (iw + 2 * int64_t{g.padX} - ex) / g.strideX + 1;
      oh = (ih + 2 * int64_t{g.padY} - ey) / g.strideY + 1;
    } else {
      const int64_t w2 = iw + g.padList[1] + g.padList[3];
      const int64_t h2 = ih + g.padList[0] + g.padList[2];
      // Each side has its own padding in this branch. Width 5 with left 0, right 1, window 3 and
      // stride 2 gives (6 - 3) / 2 + 1 = 2. A padded input smaller than the window gives 0, which
      // is still a valid extent.
      ow = w2 > ex - 1 ? (w2 - ex) / g.strideX + 1 : 0;
      oh = h2 > ey - 1 ? (h2 - ey) / g.strideY + 1 : 0;
    }
    // An input smaller than the window (or negative padding) leaves no
    // output; a negative extent is not a shape.
    if (!fitsExtent(ow) || !fitsExtent(oh) || oc < 0)
      return false;
    writeOutput(in, outputs[0], oc, static_cast<int>(oh), static_cast<int>(ow));
    return true;
  }

  // Reads the output's extents, so the size rule has to run first. The estimate is input channels
  // times output channels over groups, times kernel area, times output positions: 3 to 64 channels
  // with a 7x7 kernel and a 112x112 output come to about 118.
  float onComputeFlops(const Op* op,
                       const std::vector<Tensor*>& inputs,
                       const std::vector<Tensor*>& outputs) const override {
    // A rule that refused the op leaves nothing to weigh (an op without
    // inputs reaches here too).
    if (inputs.empty() || outputs.empty() || !inputs[0] || !outputs[0])
      return 0.0f;
    const ConvolutionParams* c = commonOf(op);
    const Tensor* in = inputs[0];
    const Tensor* out = outputs[0];
    const int ic = channelOf(in);
    int g = c ? c->group() : 1;
    // For this type each channel is its own group, whatever the table says.
    if (static_cast<int>(op->type()) ==
        static_cast<int>(OpType::QuantizedDepthwiseConv2D)) {
      g = ic;
    }
    // An input count that differs from the real channel count is taken as the count per group, so
    // 32 channels with a count of 8 make 4 groups. A count above the channel number divides to 0,
    // which the next test turns into 1.
    if (c && c->inputCount() > 0 && c->inputCount() != ic)
      g = ic / c->inputCount();
    if (g <= 0)
      g = 1;
    const int kx = c ? c->kernelX() : 1, ky = c ? c->kernelY() : 1;
    return static_cast<float>(int64_t{ic} * channelOf(out) / g) * kx * ky *
           (static_cast<float>(widthOf(out)) * heightOf(out) * out->length(0)) /
           1000000.0f;
  }
};

// Each output value is weighed by one kernel window over a single channel, so unlike the base
// class there is no factor for input channels and none for groups.
class Dilation2DSizeComputer : public ConvolutionSizeComputer {
 public:
  float onComputeFlops(const Op* op,
                       const std::vector<Tensor*>& inputs,
                       const std::vector<Tensor*>& outputs) const override {
    // A rule that refused the op leaves nothing to weigh (an op without
    // inputs reaches here too).
    if (inputs.empty() || outputs.empty() || !inputs[0] || !outputs[0])
      return 0.0f;
    const ConvolutionParams* c = commonOf(op);
    const Tensor* out = outputs[0];
    const int kx = c ? c->kernelX() : 1, ky = c ? c->kernelY() : 1;
    return static_cast<float>(out->length(0)) * heightOf(out) * widthOf(out) *
           channelOf(out) * ky * kx / 1000000.0f;
  }
};

// The output has the shape of the weights, not of an image: input 1's channels, then input 0's
// channels per group, then the kernel. With 16 channels in input 0, 32 in input 1, group 4 and a
// 3x3 kernel it is [32,4,3,3].
class Conv2DBackPropFilterSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    if (inputs.size() < 2 || outputs.empty() || !inputs[0] || !inputs[1] ||
        inputs[0]->dimensions() != 4 || inputs[1]->dimensions() != 4) {
      return false;
    }
    Geometry g;
    if (!readGeometry(tag1CommonOf(op), &g))
      return false;
    Tensor* out = outputs[0];
    out->setDimensions(4);
    out->setElementType(kFloat32);
    // Fixed to channel-first whatever layout the inputs have, because the extents below are
    // written in that order.
    TensorUtils::describe(out)->layout = DataFormat::NCHW;
    out->setLength(0, channelOf(inputs[1]));
    out->setLength(1, channelOf(inputs[0]) / g.group);
    out->setLength(2, g.kernelY);
    out->setLength(3, g.kernelX);
    TensorUtils::setLinearLayout(out);
    return true;
  }
};

// The output size comes from the first source that applies: a size tensor, then stride times input
// for padMode 2, then the inverse of the convolution formula.
class DeconvolutionSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    if (!fourDimensions(inputs, outputs))
      return false;
    const ConvolutionParams* c = tag1CommonOf(op);
    Geometry g;
    if (!readGeometry(c, &g))
      return false;
    const Tensor* in = inputs[0];
    const int64_t iw = widthOf(in), ih = heightOf(in);
    int64_t ow = 0, oh = 0;
    bool given = false;
    // The size tensor is the last input and is read in batch, height, width order, so {1,64,48,8}
    // asks for 64x48 whatever the image's layout. If its values cannot be read, or either extent
    // is not positive, the rule falls back to the table instead of refusing the op.
    if (c && c->shapeFromInput() && inputs.size() >= 2) {
      const Tensor* shape = inputs.back();
      if (shape && shape->host<int32_t>() && shape->elementSize() >= 3 &&
          shape->getType().code == ElementType::kInt) {
        oh = shape->host<int32_t>()[1];
        ow = shape->host<int32_t>()[2];
        given = oh > 0 && ow > 0;
      }
    }
    if (!given && g.padMode == 2) {
      ow = int64_t{g.strideX} * iw;
      oh = int64_t{g.strideY} * ih;
    } else if (!given) {
      const int64_t padW =
          g.hasPadList ? g.padList[1] + g.padList[3] : 2 * int64_t{g.padX};
      const int64_t padH =
          g.hasPadList ? g.padList[0] + g.padList[2] : 2 * int64_t{g.padY};
      // Width 7 with stride 2, kernel 3 and padding 1 on both sides gives 2 * 6 + 2 + 1 - 2 = 13.
      ow = g.strideX * (iw - 1) + int64_t{g.dilateX} * (g.kernelX - 1) + 1 -
           padW;
      oh = g.strideY * (ih - 1) + int64_t{g.dilateY} * (g.kernelY - 1) + 1 -
           padH;
      // Widths 13 and 14 both convolve down to 7 in that example, and an output padding of 1
      // selects 14. The list holds height first, then width, and applies only to this formula.
      if (c && c->outputPadding() && c->outputPadding()->size() >= 2) {
        ow += c->outputPadding()->Get(1);
        oh += c->outputPadding()->Get(0);
      }
    }
    // Weights given as input 1 ([IC, OC, KY, KX]) name the output channels
    // when the table does not; 0 channels would leave the output unwritten.
    int oc = g.outputCount;
    // The size tensor must not be mistaken for weights: with only an image and a size tensor this
    // leaves 1, and input 1 is not consulted. The subtraction cannot go below zero, since
    // fourDimensions has ruled out an empty list.
    const size_t weightInputs = inputs.size() - (c && c->shapeFromInput());
    if (oc == 0 && weightInputs >= 2 && inputs[1] &&
        inputs[1]->dimensions() >= 2) {
      oc = inputs[1]->length(1);
    }
    if (!fitsExtent(ow) || !fitsExtent(oh) || oc < 0)
      return false;
    writeOutput(in, outputs[0], oc, static_cast<int>(oh), static_cast<int>(ow));
    return true;
  }

  // Weighed over the input's positions rather than the output's, because each input value is
  // spread over one kernel window.
  float onComputeFlops(const Op* op,
                       const std::vector<Tensor*>& inputs,
                       const std::vector<Tensor*>& outputs) const override {
    // A rule that refused the op leaves nothing to weigh (an op without
    // inputs reaches here too).
    if (inputs.empty() || outputs.empty() || !inputs[0] || !outputs[0])
      return 0.0f;
    const ConvolutionParams* c = tag1CommonOf(op);
    const Tensor* in = inputs[0];
    // The group is tested again because this method reads the table directly, without passing
    // through readGeometry.
    const int g = c && c->group() > 0 ? c->group() : 1;
    const int kx = c ? c->kernelX() : 1, ky = c ? c->kernelY() : 1;
    return static_cast<float>(int64_t{channelOf(in)} * channelOf(outputs[0]) /
                              g) *
           kx * ky *
           (static_cast<float>(widthOf(in)) * heightOf(in) * in->length(0)) /
           1000000.0f;
  }
};

}  // namespace shape_convolution_detail

// The caller owns the returned rule. The rule classes here add no fields, and their const methods
// work only from their arguments.
std::unique_ptr<SizeComputer> createConvSizeComputer() {
  return std::make_unique<shape_convolution_detail::ConvolutionSizeComputer>();
}
std::unique_ptr<SizeComputer> createDilation2DSizeComputer() {
  return std::make_unique<shape_convolution_detail::Dilation2DSizeComputer>();
}
std::unique_ptr<SizeComputer> createConvGradSizeComputer() {
  return std::make_unique<
      shape_convolution_detail::Conv2DBackPropFilterSizeComputer>();
}
std::unique_ptr<SizeComputer> createDeconvSizeComputer() {
  return std::make_unique<
      shape_convolution_detail::DeconvolutionSizeComputer>();
}

}  // namespace Ulmo
