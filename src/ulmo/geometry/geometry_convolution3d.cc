// Geometry of Convolution3D: a virtual 3-D im2col matrix over the input,
// one MatMul against the op's weights with its bias, an optional ReLU6
// clamp, and a region that puts the [N*A, OC] result in channel-first
// order. The weights and bias become constants of the context on every
// rewrite (they are not cached per op).
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/geometry/command_factory.h"
#include "ulmo/geometry/geometry_computer.h"

namespace Ulmo {
namespace {

// One spatial axis. Arrays of three run depth, height, width, the order of tensor dimensions 2, 3
// and 4. onCompute fills the fields by position, so changing their order changes what each value
// means.
struct Conv3DAxis {
  int kernel, stride, dilate, pad, in, out;
};

// Output positions [first, last] of tap k whose input position lies inside.
bool Conv3DTapRange(const Conv3DAxis& a, int k, int* first, int* last) {
  // Output o reads input coordinate o * stride + shift. The product is widened to 64 bits before
  // it is taken.
  const int64_t shift = int64_t{k} * a.dilate - a.pad;
  // Rounds up to the first output whose coordinate is not negative. With stride 2 and shift -3
  // this is (3 + 1) / 2 = 2, which reads coordinate 1, while output 1 would read -1.
  int64_t lo = shift >= 0 ? 0 : (-shift + a.stride - 1) / a.stride;
  // The negative case needs its own branch because C++ division truncates towards zero: with in 4,
  // shift 4 and stride 2, -1 / 2 gives 0 and would wrongly admit output 0.
  int64_t hi = a.in - 1 - shift < 0 ? -1 : (a.in - 1 - shift) / a.stride;
  hi = std::min<int64_t>(hi, a.out - 1);
  *first = static_cast<int>(lo);
  *last = static_cast<int>(hi);
  // An empty range has first above last, and the caller then emits no region for the tap.
  return lo <= hi;
}

// [IC*KD*KH*KW, N*OD*OH*OW]: row ((ic*KD + kd)*KH + kh)*KW + kw, column
// ((n*OD + od)*OH + oh)*OW + ow. One region per batch element, tap and
// output plane that reads the input; padded cells stay zero.
void makeIm2Col3D(Tensor* im2col,
                  Tensor* input,
                  int n,
                  int ic,
                  const Conv3DAxis (&axes)[3]) {
  const int taps = axes[0].kernel * axes[1].kernel * axes[2].kernel;
  const int cols = n * axes[0].out * axes[1].out * axes[2].out;
  TensorUtils::setShape(im2col, {ic * taps, cols});
  im2col->setElementType(kFloat32);
  TensorDescription* d = TensorUtils::describe(im2col);
  d->layout = DataFormat::NCHW;
  d->memoryType = TensorDescription::MEMORY_VIRTUAL;
  d->regions.clear();
  const int id = axes[0].in, ih = axes[1].in, iw = axes[2].in;
  const int od = axes[0].out, oh = axes[1].out, ow = axes[2].out;
  for (int b = 0; b < n; ++b) {
    for (int kd = 0; kd < axes[0].kernel; ++kd) {
      int d0, d1;
      if (!Conv3DTapRange(axes[0], kd, &d0, &d1))
        continue;
      for (int kh = 0; kh < axes[1].kernel; ++kh) {
        int h0, h1;
        if (!Conv3DTapRange(axes[1], kh, &h0, &h1))
          continue;
        for (int kw = 0; kw < axes[2].kernel; ++kw) {
          int w0, w1;
          if (!Conv3DTapRange(axes[2], kw, &w0, &w1))
            continue;
          // Row of this tap within one input channel; channels follow each other every `taps`
          // rows.
          const int tap = (kd * axes[1].kernel + kh) * axes[2].kernel + kw;
          // Input row and column read by the first output position of the range. Conv3DTapRange
          // has already ruled out negative values.
          const int ih0 =
              h0 * axes[1].stride + kh * axes[1].dilate - axes[1].pad;
          const int iw0 =
              w0 * axes[2].stride + kw * axes[2].dilate - axes[2].pad;
          // A region has three dimensions, and channel, height and width use them up, so each
          // output depth plane needs its own region.
          for (int o = d0; o <= d1; ++o) {
            const int z =
                o * axes[0].stride + kd * axes[0].dilate - axes[0].pad;
            RasterRegion r;
            r.origin = input;
            r.size[0] = ic;
            r.size[1] = h1 - h0 + 1;
            r.size[2] = w1 - w0 + 1;
            r.src.offset = ((b * ic * id + z) * ih + ih0) * iw + iw0;
            r.src.stride[0] = id * ih * iw;
            r.src.stride[1] = axes[1].stride * iw;
            r.src.stride[2] = axes[2].stride;
            // With a 2x2x2 kernel, one batch and a 3x3x3 output, taps is 8 and cols is 27: tap 5
            // starts at 135, and the same tap of the next channel lies 8 * 27 = 216 cells further
            // on.
            r.dst.offset = tap * cols + ((b * od + o) * oh + h0) * ow + w0;
            r.dst.stride[0] = taps * cols;
            r.dst.stride[1] = ow;
            r.dst.stride[2] = 1;
            d->regions.push_back(r);
          }
        }
      }
    }
  }
}

// Keeps no state between calls. Every false return comes before the first temporary or command is
// added, so a refused op leaves `list` as it was.
class Convolution3DGeometry : public GeometryComputer {
 public:
  bool onCompute(const Op* op,
                 const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs,
                 GeometryContext& context,
                 CommandList& list) const override {
    const Convolution3D* conv = mainAsConvolution3D(op);
    const Convolution3DParams* c = conv ? conv->common() : nullptr;
    if (!c || inputs.empty() || outputs.empty() || !inputs[0] ||
        inputs[0]->dimensions() != 5 || outputs[0]->dimensions() != 5) {
      return false;
    }
    Tensor* in = inputs[0];
    Tensor* out = outputs[0];
    const int n = in->length(0), ic = in->length(1), oc = out->length(1);
    Conv3DAxis axes[3];
    for (int i = 0; i < 3; ++i) {
      axes[i] = {c->kernels()->Get(i), c->strides()->Get(i),
                 c->dilates()->Get(i), c->pads()->Get(i),
                 in->length(2 + i),    out->length(2 + i)};
      // Conv3DTapRange divides by the stride, so zero must be refused before the im2col matrix is
      // built.
      if (axes[i].kernel < 1 || axes[i].stride < 1 || axes[i].dilate < 1)
        return false;
    }
    const int taps = axes[0].kernel * axes[1].kernel * axes[2].kernel;
    const int k = ic * taps;
    const int area = axes[0].out * axes[1].out * axes[2].out;
    // The weights and bias the shapes imply; shorter vectors would be read
    // past their ends.
    if (oc < 1 || !conv->weight() || !conv->bias() ||
        conv->weight()->size() != static_cast<uint32_t>(oc) * k ||
        conv->bias()->size() < static_cast<uint32_t>(oc)) {
      return false;
    }
    auto w =
        context.createConstTensor(op, {oc * k}, kFloat32, Tensor::TENSORFLOW);
    auto bias =
        context.createConstTensor(op, {oc}, kFloat32, Tensor::TENSORFLOW);
    if (!w || !bias)
      return false;
    std::copy(conv->weight()->begin(), conv->weight()->end(), w->host<float>());
    std::copy(conv->bias()->begin(), conv->bias()->begin() + oc,
              bias->host<float>());

    // The list shares ownership of each temporary, since commands and regions refer to them by raw
    // pointer after this method returns.
    auto make = [&](const std::vector<int>& shape) {
      auto t = std::shared_ptr<Tensor>(
          Tensor::create(shape, kFloat32, Tensor::CAFFE));
      TensorUtils::describe(t.get())->layout = DataFormat::NCHW;
      list.temporaries.push_back(t);
      return t;
    };
    // The shape is a placeholder that makeIm2Col3D replaces with [k, n * area].
    auto im2col = make({1, 1, 1, 1});
    makeIm2Col3D(im2col.get(), in, n, ic, axes);
    auto wm = make({oc, k});
    setLinearViewOf(wm.get(), w.get(), 0, oc * k, 0);
    auto result = make({area * n, oc});
    // Both operands are transposed: [n * area, k] times [k, oc] gives [n * area, oc], one row per
    // output position.
    list.body.push_back(CommandFactory::matMulCommand(
        im2col.get(), wm.get(), result.get(), bias.get(), true, true));
    // ReLU6 wins when both flags are set. Plain ReLU uses the largest finite float as its upper
    // bound, and 0 means no clamp command.
    const float maximum = c->relu6() ? 6.0f : c->relu() ? 3.4028235e38f : 0.0f;
    if (maximum > 0.0f) {
      auto clamped = make({area * n, oc});
      flatbuffers::FlatBufferBuilder builder(256);
      Relu6ParamsBuilder param(builder);
      param.add_minValue(0.0f);
      param.add_maxValue(maximum);
      const auto offset = param.Finish();
      OpBuilder relu(builder);
      relu.add_type(OpType::ReLU6);
      relu.add_main_type(OpParameter::Relu6Params);
      relu.add_main(offset.Union());
      builder.Finish(relu.Finish());
      list.body.push_back(
          CommandFactory::opCommand(builder, {result.get()}, {clamped.get()}));
      // The output below must read the clamped values, so `result` moves on to the new tensor.
      result = clamped;
    }
    TensorUtils::setLinearLayout(result.get());
    // With one position per batch element, [n, oc] is already in output order and needs no
    // transposition.
    if (area == 1) {
      setLinearViewOf(out, result.get(), 0, oc * n, 0);
      return true;
    }
    TensorDescription* d = TensorUtils::describe(out);
    d->memoryType = TensorDescription::MEMORY_VIRTUAL;
    d->regions.clear();
    // Swaps channel and position within each batch element. With oc 4 and area 8, batch 1, channel
    // 2, position 3 is read from (8 + 3) * 4 + 2 = 46 and written to (4 + 2) * 8 + 3 = 51.
    RasterRegion r;
    r.origin = result.get();
    r.size[0] = n;
    r.size[1] = oc;
    r.size[2] = area;
    r.src.offset = 0;
    r.src.stride[0] = area * oc;
    r.src.stride[1] = 1;
    r.src.stride[2] = oc;
    r.dst.offset = 0;
    r.dst.stride[0] = oc * area;
    r.dst.stride[1] = area;
    r.dst.stride[2] = 1;
    d->regions.push_back(r);
    return true;
  }
};

}  // namespace

void registerGeometryConvolution3D() {
  GeometryComputer::registerComputer(std::make_shared<Convolution3DGeometry>(),
                                     {static_cast<int>(OpType::Convolution3D)},
                                     0);
}

}  // namespace Ulmo
