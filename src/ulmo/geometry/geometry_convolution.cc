/*
 * Rewrites convolution and deconvolution for execution. An operator with a single input stays one
 * command, with packed views put around it if its data is not in NC4HW4. When weights arrive as an
 * input, convolution gathers the kernel windows into a virtual matrix and multiplies it by the
 * weights, unless the input layout and forward type let it stay one command. Deconvolution
 * multiplies first, then spreads the product over the output with the same window regions reversed
 * and sums the overlaps. Both end by making the output a view of the last result, after an
 * optional bias and clamp.
 */
#include "ulmo/geometry/geometry_convolution.h"

#include <cfloat>
#include <cstdio>
#include <memory>
#include <vector>

#include "ulmo/core/convolution_common.h"
#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/core/ulmo_log.h"
#include "ulmo/geometry/command_factory.h"

namespace Ulmo {
namespace geometry_convolution_detail {

// The largest finite float: a plain ReLU is written as a clamp to [0, this value], so one command
// type serves both activations.
constexpr float kNoUpperBound = 3.4028235e38f;

// Any layout other than NHWC is read in the axis order N, C, H, W. A shape {1, 20, 30, 3} has 3
// channels, height 20 and width 30 in NHWC.
bool isNhwc(const Tensor* t) {
  return TensorUtils::describe(t)->layout == DataFormat::NHWC;
}
int channelOf(const Tensor* t) {
  return t->length(isNhwc(t) ? 3 : 1);
}
int heightOf(const Tensor* t) {
  return t->length(isNhwc(t) ? 1 : 2);
}
int widthOf(const Tensor* t) {
  return t->length(isNhwc(t) ? 2 : 3);
}

// Rounds up for a >= 0 and b > 0: ceilDiv(5, 2) is 6 / 2 = 3.
int ceilDiv(int a, int b) {
  return (a + b - 1) / b;
}

// The valid output range [first, last] of one kernel tap along one axis and
// the input index of `first`; false when the tap reads only padding.
bool tapRange(int tap,
              int dilation,
              int pad,
              int stride,
              int outExtent,
              int inExtent,
              int* first,
              int* last,
              int* inputStart) {
  // Output position o reads input index o * stride + tap * dilation - pad. With pad 1, stride 2,
  // dilation 1, output 3 and input 5, tap 0 reads -1, 1, 3, giving the range [1, 2] from input 1;
  // tap 2 reads 1, 3, 5, giving [0, 1] from input 1.
  int start = tap * dilation - pad;
  int w = 0;
  if (start < 0) {
    // Skips the fewest positions that bring the index to 0 or above; start stays on the stride
    // grid and need not become 0.
    w = ceilDiv(-start, stride);
    start += w * stride;
  }
  int end = outExtent - 1;
  // The index read by the last output position. If it lies beyond the input, just enough trailing
  // positions are dropped: index 5 in an input of 5 with stride 2 drops ceilDiv(1, 2) = 1.
  const int lastPosition = stride * (outExtent - 1) + tap * dilation - pad;
  if (lastPosition >= inExtent)
    end -= ceilDiv(lastPosition - inExtent + 1, stride);
  // The results are written only on success, so a caller must not use them after false.
  if (start >= inExtent || end < 0 || end < w)
    return false;
  *first = w;
  *last = end;
  *inputStart = start;
  return true;
}

// Several callers pass {1, 1, 1, 1} as a placeholder and set the real shape afterwards.
std::shared_ptr<Tensor> temporary(CommandList& list,
                                  const std::vector<int>& shape,
                                  int dimType = Tensor::CAFFE) {
  auto t = std::shared_ptr<Tensor>(Tensor::create(shape, kFloat32, dimType));
  TensorUtils::describe(t.get())->layout =
      dimType == Tensor::CAFFE_C4 ? DataFormat::NC4HW4 : DataFormat::NCHW;
  list.temporaries.push_back(t);
  return t;
}

// The parameter table is finished before the op table is begun, because FlatBuffers does not allow
// one table to be built inside another. The union needs both its type and its offset.
Command relu6Command(float maximum, Tensor* in, Tensor* out) {
  flatbuffers::FlatBufferBuilder builder(256);
  Relu6ParamsBuilder param(builder);
  param.add_minValue(0.0f);
  param.add_maxValue(maximum);
  const auto offset = param.Finish();
  OpBuilder op(builder);
  op.add_type(OpType::ReLU6);
  op.add_main_type(OpParameter::Relu6Params);
  op.add_main(offset.Union());
  builder.Finish(op.Finish());
  return CommandFactory::opCommand(builder, {in}, {out});
}

// 0 for no clamp, else the upper bound of the fused activation.
float activationMaximum(const ConvolutionParams* c) {
  // relu6 is tested first, so the tighter bound wins when both flags are set.
  if (c && c->relu6())
    return 6.0f;
  if (c && c->relu())
    return kNoUpperBound;
  return 0.0f;
}

// Makes the view virtual with this one region, dropping earlier ones. Element (i, j, k) is read
// from origin and placed in the view at offset + i * s0 + j * s1 + k * s2 of src and dst. Nothing
// is copied here, and the origin must stay alive as long as the view is used.
void oneRegion(Tensor* view,
               Tensor* origin,
               const int size[3],
               const View& src,
               const View& dst) {
  TensorDescription* d = TensorUtils::describe(view);
  d->memoryType = TensorDescription::MEMORY_VIRTUAL;
  d->regions.clear();
  RasterRegion r;
  r.origin = origin;
  for (int i = 0; i < 3; ++i)
    r.size[i] = size[i];
  r.src = src;
  r.dst = dst;
  d->regions.push_back(r);
}

View view(int offset, int s0, int s1, int s2) {
  View v;
  v.offset = offset;
  v.stride[0] = s0;
  v.stride[1] = s1;
  v.stride[2] = s2;
  return v;
}

// The product is kept in 64 bits so that it can be compared with the expected weight count without
// int overflow. A tensor without dimensions counts as 1.
int64_t elementsOf(const Tensor* t) {
  int64_t n = 1;
  for (int i = 0; i < t->dimensions(); ++i)
    n *= t->length(i);
  return n;
}

// The rewrite with weights (and bias) as inputs: C = im2col^T x W^T + bias.
bool computeIm2ColMatMul(const ConvolutionParams* c,
                         const std::vector<Tensor*>& inputs,
                         const std::vector<Tensor*>& outputs,
                         int outputCount,
                         int kernelY,
                         int kernelX,
                         CommandList& list) {
  Tensor* input = inputs[0];
  Tensor* weights = inputs[1];
  Tensor* output = outputs[0];
  // Without a parameter table stride and dilation fall back to 1.
  const int dx = c ? c->dilateX() : 1, dy = c ? c->dilateY() : 1;
  const int sx = c ? c->strideX() : 1, sy = c ? c->strideY() : 1;
  const int n = output->length(0), oc = channelOf(output);
  const int oh = heightOf(output), ow = widthOf(output);
  const int ic = channelOf(input), ih = heightOf(input), iw = widthOf(input);
  // The weight view spans every input channel: groups, or weights and bias
  // shorter than the shapes say, cannot be rewritten without reading past
  // them.
  if ((c && c->group() != 1) || oc != outputCount ||
      elementsOf(weights) != int64_t{oc} * ic * kernelY * kernelX ||
      (inputs.size() >= 3 && elementsOf(inputs[2]) < oc)) {
    UlmoPrint("Convolution with weights as input: unsupported shapes\n");
    return false;
  }
  const auto pad = ConvolutionCommon::computePad(input, output, c);
  auto im2col = temporary(list, {1, 1, 1, 1});
  ConvolutionGeometry::makeIm2Col(
      im2col.get(), input, ic, kernelY, kernelX, n, oh, ow, ih, iw, sy, sx, dy,
      dx, ConvolutionGeometry::packPadding(pad.first, pad.second));
  const int l = ic * kernelY * kernelX;
  // The weights are seen as one row of l values per output channel, in their existing memory
  // order.
  auto a = temporary(list, {oc, l});
  setLinearViewOf(a.get(), weights, 0, oc * l, 0);
  auto product = temporary(list, {oh * ow * n, oc});
  // Both operands are transposed: (positions x l) times (l x oc). For 3 input channels, a 3x3
  // kernel, 8 output channels and one 4x4 output, im2col is 27x16, a is 8x27 and the product 16x8.
  // The bias goes into the same command.
  list.body.push_back(CommandFactory::matMulCommand(
      im2col.get(), a.get(), product.get(),
      inputs.size() >= 3 ? inputs[2] : nullptr, true, true));
  Tensor* result = product.get();
  // The clamp has to follow the bias, which the product already contains.
  if (const float maximum = activationMaximum(c); maximum != 0.0f) {
    auto clamped = temporary(list, {oh * ow * n, oc});
    list.body.push_back(relu6Command(maximum, result, clamped.get()));
    result = clamped.get();
  }
  TensorUtils::setLinearLayout(result);
  // With a single position per image the rows are already the batch, so the product has the
  // output's order and needs no transposition.
  if (ow == 1 && oh == 1) {
    setLinearViewOf(output, result, 0, oc * n, 0);
  } else {
    // Turns (position, channel) order into N, C, position. With 8 channels and 16 positions,
    // channel 2 at position 3 is read from 3 * 8 + 2 = 26 and lands at 2 * 16 + 3 = 35.
    const int size[3] = {n, oc, oh * ow};
    oneRegion(output, result, size, view(0, oh * ow * oc, 1, oc),
              view(0, oc * oh * ow, oh * ow, 1));
  }
  return true;
}

// Chooses between keeping the operator and the matrix product. The number of inputs decides first;
// a lone input means there is no weight tensor to multiply by.
class ConvolutionGeometryComputer : public GeometryComputer {
 public:
  bool onCompute(const Op* op,
                 const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs,
                 GeometryContext& context,
                 CommandList& list) const override {
    if (inputs.empty() || outputs.empty())
      return false;
    if (inputs.size() == 1) {
      return ConvolutionGeometry::computeAsSingleCommand(op, inputs, outputs,
                                                         context, list);
    }
    const Convolution2D* conv = mainAsConvolution2D(op);
    const ConvolutionParams* c = conv ? conv->common() : nullptr;
    int oc = c ? c->outputCount() : 0;
    int ky = c ? c->kernelY() : 1, kx = c ? c->kernelX() : 1;
    if (oc > 0) {
      const int type = context.forwardType();
      // For these forward types an input already in NC4HW4 is passed on untouched together with
      // its weights, under the op from the model.
      if ((type == 0 || type == 3 || type == 13) &&
          TensorUtils::describe(inputs[0])->layout == DataFormat::NC4HW4) {
        Command command;
        command.op = op;
        command.inputs = inputs;
        command.outputs = outputs;
        list.body.push_back(std::move(command));
        return true;
      }
    } else {
      // With no output count in the parameters, the sizes come from the weights, read as output
      // channels, input channels, height, width: {8, 3, 5, 5} means 8 outputs and a 5x5 kernel.
      // Fewer than four dimensions cannot supply them.
      const Tensor* w = inputs[1];
      if (w->dimensions() < 4)
        return false;
      oc = w->length(0);
      ky = w->length(2);
      kx = w->length(3);
    }
    return computeIm2ColMatMul(c, inputs, outputs, oc, ky, kx, list);
  }
};

class DeconvolutionGeometryComputer : public GeometryComputer {
 public:
  bool onCompute(const Op* op,
                 const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs,
                 GeometryContext& context,
                 CommandList& list) const override {
    const Convolution2D* conv = mainAsConvolution2D(op);
    const ConvolutionParams* c = conv ? conv->common() : nullptr;
    std::vector<Tensor*> in = inputs;
    // The last input then only supplies the output shape. It is removed before inputs are counted,
    // or it would be taken for weights or a bias.
    if (c && c->shapeFromInput() && !in.empty())
      in.pop_back();
    if (in.empty() || outputs.empty())
      return false;
    if (in.size() == 1) {
      return ConvolutionGeometry::computeAsSingleCommand(op, in, outputs,
                                                         context, list);
    }
    return computeMatMulCol2Im(c, in, outputs, list);
  }

 private:
  // Runs a convolution backwards: each input position contributes a weighted kernel patch to the
  // output, and patches that overlap are added. The result is kept as a flat run of q values in N,
  // C, H, W order until the end.
  static bool computeMatMulCol2Im(const ConvolutionParams* c,
                                  const std::vector<Tensor*>& inputs,
                                  const std::vector<Tensor*>& outputs,
                                  CommandList& list) {
    Tensor* input = inputs[0];
    Tensor* weights = inputs[1];
    Tensor* output = outputs[0];
    const int dx = c ? c->dilateX() : 1, dy = c ? c->dilateY() : 1;
    const int sx = c ? c->strideX() : 1, sy = c ? c->strideY() : 1;
    const int kx = c ? c->kernelX() : 1, ky = c ? c->kernelY() : 1;
    const int n = output->length(0), oc = channelOf(output);
    const int oh = heightOf(output), ow = widthOf(output);
    const int ic = channelOf(input), ih = heightOf(input), iw = widthOf(input);
    if (elementsOf(weights) != int64_t{ic} * oc * ky * kx ||
        (inputs.size() >= 3 && elementsOf(inputs[2]) < oc)) {
      UlmoPrint("Deconvolution with weights as input: unsupported shapes\n");
      return false;
    }
    const auto pad = ConvolutionCommon::computePadFromShapes(input, output, c);
    const int p = ih * iw;
    const int q = oc * n * oh * ow;

    // Lays the batches side by side so that each input channel is one row of p * n positions; the
    // N and C axes of the input trade places.
    auto a = std::shared_ptr<Tensor>(Tensor::create({ic, p * n}, kFloat32));
    list.temporaries.push_back(a);
    const int aSize[3] = {ic, n, p};
    oneRegion(a.get(), input, aSize, view(0, p, p * ic, 1),
              view(0, p * n, p, 1));
    auto b =
        std::shared_ptr<Tensor>(Tensor::create({ic, ky * kx * oc}, kFloat32));
    list.temporaries.push_back(b);
    setLinearViewOf(b.get(), weights, 0, ic * ky * kx * oc, 0);
    auto col = std::shared_ptr<Tensor>(
        Tensor::create({ky * kx * oc, p * n}, kFloat32));
    list.temporaries.push_back(col);
    // Only the weights are transposed: (ky * kx * oc) x ic times ic x (p * n). A row of col holds
    // one output channel and kernel tap, with the taps of a channel next to each other.
    list.body.push_back(CommandFactory::matMulCommand(
        b.get(), a.get(), col.get(), nullptr, true, false));

    // One full-size output plane per kernel tap. Taps can hit the same output element, and writing
    // them into one plane would overwrite values that have to be added.
    auto planes =
        std::shared_ptr<Tensor>(Tensor::create({1, ky * kx, q}, kFloat32));
    list.temporaries.push_back(planes);
    {
      Tensor scratch(4, Tensor::CAFFE);
      // The output plays the input's part here: the call describes the windows a convolution would
      // read from it to get back to ih x iw. The step q moves tap t into plane t, so tap 5 starts
      // at 5 * q.
      ConvolutionGeometry::makeIm2Col(
          &scratch, output, oc, ky, kx, n, ih, iw, oh, ow, sy, sx, dy, dx,
          ConvolutionGeometry::packPadding(pad.first, pad.second), q);
      TensorDescription* d = TensorUtils::describe(planes.get());
      d->memoryType = TensorDescription::MEMORY_VIRTUAL;
      d->regions = TensorUtils::describe(&scratch)->regions;
      // Swapping the two sides turns gathering into scattering: each region now reads col and
      // writes a plane. The origin must be replaced too, as it still names the output.
      for (RasterRegion& r : d->regions) {
        std::swap(r.src, r.dst);
        r.origin = col.get();
      }
    }
    auto sum = std::shared_ptr<Tensor>(Tensor::create({1, 1, q}, kFloat32));
    list.temporaries.push_back(sum);
    // Adds the planes together along the tap axis, which leaves one value per output element.
    list.body.push_back(
        CommandFactory::reductionCommand(0, planes.get(), sum.get()));
    Tensor* result = sum.get();
    if (inputs.size() >= 3) {
      auto broadcast =
          std::shared_ptr<Tensor>(Tensor::create({1, 1, q}, kFloat32));
      list.temporaries.push_back(broadcast);
      const int size[3] = {n, oc, oh * ow};
      // Source strides of 0 for batch and position repeat one bias value over a whole channel,
      // giving the bias the same shape as the sum.
      oneRegion(broadcast.get(), inputs[2], size, view(0, 0, 1, 0),
                view(0, oc * oh * ow, oh * ow, 1));
      auto biased =
          std::shared_ptr<Tensor>(Tensor::create({1, 1, q}, kFloat32));
      list.temporaries.push_back(biased);
      list.body.push_back(CommandFactory::binaryCommand(
          0, result, broadcast.get(), biased.get()));
      result = biased.get();
    }
    // Placed after the bias so that the activation applies to the finished sum.
    if (const float maximum = activationMaximum(c); maximum != 0.0f) {
      auto clamped =
          std::shared_ptr<Tensor>(Tensor::create({1, 1, q}, kFloat32));
      TensorUtils::describe(clamped.get())->layout = DataFormat::NCHW;
      list.temporaries.push_back(clamped);
      list.body.push_back(relu6Command(maximum, result, clamped.get()));
      result = clamped.get();
    }
    setLinearViewOf(output, result, 0, q, 0);
    return true;
  }
};

}  // namespace geometry_convolution_detail

namespace ConvolutionGeometry {

// Describes the window matrix without moving data: one row per input channel and kernel tap, one
// column per output position over all batches. Elements that fall in the padding get no region.
void makeIm2Col(Tensor* im2col,
                Tensor* input,
                int ic,
                int kh,
                int kw,
                int batch,
                int oh,
                int ow,
                int ih,
                int iw,
                int strideY,
                int strideX,
                int dilateY,
                int dilateX,
                int64_t padding,
                int sourceStep) {
  // The low half holds the X padding and the high half the Y padding; the cast to 32 bits restores
  // the sign of a negative X value.
  const int padX = static_cast<int32_t>(padding & 0xffffffff);
  const int padY = static_cast<int32_t>(padding >> 32);
  im2col->setElementType(kFloat32);
  im2col->setDimensions(2);
  im2col->setLength(0, ic * kh * kw);
  im2col->setLength(1, oh * ow * batch);
  TensorUtils::setLinearLayout(im2col);
  TensorDescription* d = TensorUtils::describe(im2col);
  d->memoryType = TensorDescription::MEMORY_VIRTUAL;
  d->layout = DataFormat::NCHW;
  d->regions.clear();
  // An upper bound, since taps that see only padding add no region.
  d->regions.reserve(static_cast<size_t>(kh) * kw * batch);
  const int rowLength = oh * ow * batch;
  for (int n = 0; n < batch; ++n) {
    for (int ky = 0; ky < kh; ++ky) {
      int y0, y1, iy0;
      // A kernel row that lies wholly in the padding rules out its taps for every kx, so the inner
      // loop is skipped.
      if (!geometry_convolution_detail::tapRange(ky, dilateY, padY, strideY, oh,
                                                 ih, &y0, &y1, &iy0))
        continue;
      for (int kx = 0; kx < kw; ++kx) {
        int x0, x1, ix0;
        if (!geometry_convolution_detail::tapRange(kx, dilateX, padX, strideX,
                                                   ow, iw, &x0, &x1, &ix0))
          continue;
        RasterRegion r;
        r.origin = input;
        r.size[0] = ic;
        r.size[1] = y1 - y0 + 1;
        r.size[2] = x1 - x0 + 1;
        // Strides are in input elements: one output row down moves strideY input rows. With ic 3,
        // a 5x5 input, n 1, iy0 1 and ix0 2 the offset is (3 * 5 + 1) * 5 + 2 = 82. A sourceStep
        // of 0 lets all taps read the same image.
        r.src = geometry_convolution_detail::view(
            ((n * ic) * ih + iy0) * iw + ix0 + sourceStep * (ky * kw + kx),
            ih * iw, iw * strideY, strideX);
        // The tap selects the row, then come the batch block and the first valid position. With kw
        // 3 and a row length of 16, tap (1, 0) starts at 3 * 16 = 48; the next channel lies kh *
        // kw rows further on.
        r.dst = geometry_convolution_detail::view(
            (ky * kw + kx) * rowLength + n * oh * ow + y0 * ow + x0,
            kh * kw * rowLength, ow, 1);
        d->regions.push_back(r);
      }
    }
  }
}

bool computeAsSingleCommand(const Op* op,
                            const std::vector<Tensor*>& inputs,
                            const std::vector<Tensor*>& outputs,
                            GeometryContext& context,
                            CommandList& list) {
  std::vector<Tensor*> in = inputs;
  std::vector<Tensor*> out = outputs;
  Tensor* packedOut = nullptr;
  // Only the first input and the first output are repacked; weights and bias, if present, are
  // passed on as they are.
  if (TensorUtils::describe(inputs[0])->layout != DataFormat::NC4HW4) {
    auto x = geometry_convolution_detail::temporary(list, {1, 1, 1, 1},
                                                    Tensor::CAFFE_C4);
    TensorUtils::copyShapeToLayout(inputs[0], x.get(), DataFormat::NC4HW4);
    x->setElementType(inputs[0]->getType());
    // The packed input is a view of the original, while y below is a real target for the command
    // to write.
    TensorUtils::makeViewRegions(inputs[0], x.get());
    in[0] = x.get();
    auto y = geometry_convolution_detail::temporary(list, {1, 1, 1, 1},
                                                    Tensor::CAFFE_C4);
    TensorUtils::copyShapeToLayout(outputs[0], y.get(), DataFormat::NC4HW4);
    y->setElementType(outputs[0]->getType());
    out[0] = y.get();
    packedOut = y.get();
  }
  Command command;
  command.op = op;
  command.inputs = in;
  command.outputs = out;
  list.body.push_back(std::move(command));
  // The output becomes a view of the packed result, so its own layout is restored when it is read
  // or materialised.
  if (packedOut)
    TensorUtils::makeViewRegions(packedOut, outputs[0]);
  return true;
}

}  // namespace ConvolutionGeometry

// Both go into the main table, which search also consults for kind 2 when the second table has no
// entry.
void registerGeometryConvolution() {
  GeometryComputer::registerComputer(
      std::make_shared<
          geometry_convolution_detail::ConvolutionGeometryComputer>(),
      {static_cast<int>(OpType::Convolution)}, 0);
  GeometryComputer::registerComputer(
      std::make_shared<
          geometry_convolution_detail::DeconvolutionGeometryComputer>(),
      {static_cast<int>(OpType::Deconvolution)}, 0);
}

}  // namespace Ulmo
