// Geometry of the training-graph operators: the weight gradient of a 2-D
// convolution (an im2col product, or per-tap products and sums for the
// depthwise form), the gradient of 2-D pooling (scatter and mean for
// average, masked scatters and a sum for maximum), and the grey-scale
// dilation (im2col with minus infinity outside the image, plus the weights,
// maximum over the taps). Nothing here has an execution of its own.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "ulmo/core/convolution_common.h"
#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/core/ulmo_log.h"
#include "ulmo/geometry/command_factory.h"
#include "ulmo/geometry/geometry_computer.h"
#include "ulmo/geometry/geometry_convolution.h"

namespace Ulmo {
namespace {

// These numbers belong to two separate numberings: kGradMul and kGradGreaterEqual go to
// binaryCommand, while kGradSum, kGradMean and kGradMax go to reductionCommand. Equal values
// across the two groups are unrelated, so a constant must not be passed to the other kind of
// command.
constexpr int kGradMul = 2;
constexpr int kGradGreaterEqual = 11;
constexpr int kGradSum = 0;
constexpr int kGradMean = 3;
constexpr int kGradMax = 4;

// Layout decides which index holds which extent. Anything other than NHWC is read as batch,
// channel, height, width, so the three accessors below must be used before a tensor's layout tag
// is changed.
bool GradNhwc(const Tensor* t) {
  return TensorUtils::describe(t)->layout == DataFormat::NHWC;
}
int GradChannel(const Tensor* t) {
  return t->length(GradNhwc(t) ? 3 : 1);
}
int GradHeight(const Tensor* t) {
  return t->length(GradNhwc(t) ? 1 : 2);
}
int GradWidth(const Tensor* t) {
  return t->length(GradNhwc(t) ? 2 : 3);
}

// The shape is taken as written and the layout is only a tag put on afterwards; no extents are
// reordered to match it. The command list keeps a reference, which is what lets regions and
// commands hold raw pointers to the tensor after the caller's shared pointer is gone.
std::shared_ptr<Tensor> GradTemp(CommandList& list,
                                 const std::vector<int>& shape,
                                 ElementType type = kFloat32,
                                 DataFormat layout = DataFormat::NCHW) {
  auto t = std::shared_ptr<Tensor>(Tensor::create(shape, type, Tensor::CAFFE));
  TensorUtils::describe(t.get())->layout = layout;
  list.temporaries.push_back(t);
  return t;
}

// Turns a tensor into a view whose contents are described by its regions. It has to run before the
// first region is pushed, because it drops the existing ones; an output that still carried regions
// from an earlier computation would otherwise keep them beside the new ones.
void GradVirtual(Tensor* t) {
  TensorDescription* d = TensorUtils::describe(t);
  d->memoryType = TensorDescription::MEMORY_VIRTUAL;
  d->regions.clear();
}

// Describes a copy of three nested loops: cell (i, j, k) is read at srcOffset + i*srcStride[0] +
// j*srcStride[1] + k*srcStride[2] and written at the same sum over the destination values. A
// source stride of 0 repeats a cell along that loop. Offsets and strides count elements, not
// bytes.
RasterRegion GradRegion(Tensor* origin,
                        const int (&size)[3],
                        int srcOffset,
                        const int (&srcStride)[3],
                        int dstOffset,
                        const int (&dstStride)[3]) {
  RasterRegion r;
  r.origin = origin;
  for (int i = 0; i < 3; ++i) {
    r.size[i] = size[i];
    r.src.stride[i] = srcStride[i];
    r.dst.stride[i] = dstStride[i];
  }
  r.src.offset = srcOffset;
  r.dst.offset = dstOffset;
  return r;
}

// A channel-first view of a 4-D tensor in another layout.
Tensor* GradChannelFirst(Tensor* t, CommandList& list) {
  if (TensorUtils::describe(t)->layout == DataFormat::NCHW)
    return t;
  auto v = GradTemp(list,
                    {t->length(0), GradChannel(t), GradHeight(t), GradWidth(t)},
                    t->getType());
  TensorUtils::makeViewRegions(t, v.get());
  // The raw pointer outlives the local shared pointer because the list holds the view.
  return v.get();
}

// Output positions o in [first, last] whose input position
// o * stride + k * dilate - pad lies in [0, extent); false when none.
bool GradTapRange(int k,
                  int dilate,
                  int pad,
                  int stride,
                  int outExtent,
                  int inExtent,
                  int* first,
                  int* last) {
  // Example with k = 0, dilate 1, pad 1, stride 2, 3 outputs and 5 inputs: shift is -1, lo is (1 +
  // 1) / 2 = 1 and hi is (5 - 1 + 1) / 2 = 2. Outputs 1 and 2 read inputs 1 and 3, while output 0
  // would read input -1 and is left out. The stride must be at least 1, since it divides.
  const int64_t shift = int64_t{k} * dilate - pad;
  // Smallest o with o * stride + shift >= 0, largest with < inExtent.
  int64_t lo = shift >= 0 ? 0 : (-shift + stride - 1) / stride;
  // The negative case is split off because integer division rounds toward zero: -1 / 2 gives 0 and
  // would wrongly admit output 0.
  int64_t hi =
      inExtent - 1 - shift < 0 ? -1 : (int64_t{inExtent} - 1 - shift) / stride;
  lo = std::max<int64_t>(lo, 0);
  hi = std::min<int64_t>(hi, outExtent - 1);
  *first = static_cast<int>(lo);
  *last = static_cast<int>(hi);
  // On false, first and last are still written but do not form a block, so callers must not build
  // a region from them.
  return lo <= hi;
}

// Weight gradient from the convolution's input x and the gradient g of its output. Every weight is
// the sum, over batch and output pixels, of the input cell under its tap times the gradient at
// that pixel. With one group this is a single matrix product; with as many groups as channels each
// tap is computed apart, because a weight then sees just its own channel.
class Conv2DBackPropFilterGeometry : public GeometryComputer {
 public:
  bool onCompute(const Op* op,
                 const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs,
                 GeometryContext& context,
                 CommandList& list) const override {
    const Convolution2D* conv = mainAsConvolution2D(op);
    const ConvolutionParams* c = conv ? conv->common() : nullptr;
    if (!c || inputs.size() < 2 || outputs.empty() || !inputs[0] ||
        !inputs[1] || inputs[0]->dimensions() != 4 ||
        inputs[1]->dimensions() != 4) {
      return false;
    }
    Tensor* x = inputs[0];
    Tensor* g = inputs[1];
    const int n = x->length(0), ic = GradChannel(x), ih = GradHeight(x),
              iw = GradWidth(x);
    const int oc = GradChannel(g), oh = GradHeight(g), ow = GradWidth(g);
    const int kx = c->kernelX(), ky = c->kernelY();
    const int sx = c->strideX(), sy = c->strideY();
    const int dx = c->dilateX(), dy = c->dilateY();
    // Strides divide in GradTapRange, and x and g are walked batch by batch with the same n, so
    // both conditions must hold before any region is built.
    if (sx < 1 || sy < 1 || dx < 1 || dy < 1 || kx < 1 || ky < 1 ||
        g->length(0) != n) {
      return false;
    }
    // g has the shape of the forward output, so x and g are passed as the input and output of the
    // forward convolution to obtain its padding.
    const auto pad = ConvolutionCommon::computePad(x, g, c);
    const int px = pad.first, py = pad.second;
    Tensor* out = outputs[0];
    // A single-channel convolution with one group also satisfies this test and takes the per-tap
    // path.
    if (ic == oc && ic == c->group())
      return depthwise(x, g, out, n, ic, ih, iw, oh, ow, kx, ky, sx, sy, dx, dy,
                       px, py, list);
    // The im2col product treats the weights as one group: grouped
    // gradients would be written past the output.
    if (c->group() != 1) {
      UlmoPrint("Conv2DBackPropFilter: group count %d is not supported\n",
                c->group());
      return false;
    }
    x = GradChannelFirst(x, list);
    g = GradChannelFirst(g, list);
    const int k = ic * ky * kx;
    // The shape here is a placeholder. The product below needs this tensor as [k, n * oh * ow],
    // one row per weight position and one column per output pixel of the whole batch.
    auto im2col = GradTemp(list, {1, 1, 1, 1});
    ConvolutionGeometry::makeIm2Col(im2col.get(), x, ic, ky, kx, n, oh, ow, ih,
                                    iw, sy, sx, dy, dx,
                                    ConvolutionGeometry::packPadding(px, py));
    auto gm = GradTemp(list, {oc, n * oh * ow});
    GradVirtual(gm.get());
    // Moves the channel in front of the batch, giving [oc, n * oh * ow] with the same pixel order
    // as the im2col columns. With n = 2, oc = 3 and 4 pixels, channel 1 of batch 1 is read at 12 +
    // 4 = 16 and lands at 8 + 4 = 12.
    TensorUtils::describe(gm.get())->regions.push_back(
        GradRegion(g, {oc, n, oh * ow}, 0, {oh * ow, oh * ow * oc, 1}, 0,
                   {oh * ow * n, oh * ow, 1}));
    auto r = GradTemp(list, {k, oc});
    // The second operand is transposed: [k, P] times [P, oc] gives [k, oc], where P is n * oh *
    // ow, and the product itself does the summing over batch and pixels.
    list.body.push_back(CommandFactory::matMulCommand(
        im2col.get(), gm.get(), r.get(), nullptr, false, true));
    GradVirtual(out);
    // Transposes the product so that each output channel's k weights lie together. With k = 4 and
    // oc = 2, the cell in row 2, column 1 is read at 5 and written at 6.
    TensorUtils::describe(out)->regions.push_back(
        GradRegion(r.get(), {1, oc, k}, 0, {0, 1, oc}, 0, {0, k, 1}));
    return true;
  }

 private:
  static bool depthwise(Tensor* x,
                        Tensor* g,
                        Tensor* out,
                        int n,
                        int ch,
                        int ih,
                        int iw,
                        int oh,
                        int ow,
                        int kx,
                        int ky,
                        int sx,
                        int sy,
                        int dx,
                        int dy,
                        int px,
                        int py,
                        CommandList& list) {
    x = GradChannelFirst(x, list);
    // The multiplication below pairs cells by position, so g must have the channel-first order in
    // which the windows are built.
    g = GradChannelFirst(g, list);
    GradVirtual(out);
    for (int y = 0; y < ky; ++y) {
      int r0, r1;
      if (!GradTapRange(y, dy, py, sy, oh, ih, &r0, &r1))
        continue;
      for (int xk = 0; xk < kx; ++xk) {
        const int t = y * kx + xk;
        int c0, c1;
        const bool columns = GradTapRange(xk, dx, px, sx, ow, iw, &c0, &c1);
        auto window = GradTemp(list, {n, ch, oh, ow});
        GradVirtual(window.get());
        if (columns) {
          // Shifts x so that each output pixel holds the input cell this tap sees there. Pixels
          // whose tap falls in the padding are covered by no region, and the sums are right only
          // if those cells read as zero. Without the columns test the block could get a size of
          // zero or less.
          TensorUtils::describe(window.get())
              ->regions.push_back(GradRegion(
                  x, {n * ch, r1 - r0 + 1, c1 - c0 + 1},
                  (r0 * sy + y * dy - py) * iw + (c0 * sx + xk * dx - px),
                  {ih * iw, iw * sy, sx}, r0 * ow + c0, {oh * ow, ow, 1}));
        }
        auto product = GradTemp(list, {n, ch, oh, ow});
        list.body.push_back(CommandFactory::binaryCommand(
            kGradMul, window.get(), g, product.get()));
        // Sum over the pixels, then over the batch.
        auto v1 = GradTemp(list, {n * ch, oh * ow, 1});
        GradVirtual(v1.get());
        RasterRegion full;
        TensorUtils::setupFullRegion(full, product.get());
        TensorUtils::describe(v1.get())->regions.push_back(full);
        auto e = GradTemp(list, {n * ch, 1, 1});
        list.body.push_back(
            CommandFactory::reductionCommand(kGradSum, v1.get(), e.get()));
        auto v2 = GradTemp(list, {1, n, ch});
        GradVirtual(v2.get());
        // The region pushed into v1 was a copy, so the same variable can be filled again for e.
        // Viewing the n * ch sums as [1, n, ch] puts the batch in the middle for the second
        // reduction.
        TensorUtils::setupFullRegion(full, e.get());
        TensorUtils::describe(v2.get())->regions.push_back(full);
        auto k = GradTemp(list, {1, 1, ch});
        list.body.push_back(
            CommandFactory::reductionCommand(kGradSum, v2.get(), k.get()));
        // Scatters one value per channel to tap t of that channel's kernel. For a 3 x 3 kernel,
        // tap (1, 2) has t = 5, so channel 2 is written at 2 * 9 + 5 = 23.
        TensorUtils::describe(out)->regions.push_back(
            GradRegion(k.get(), {1, 1, ch}, 0, {0, 0, 1}, t, {0, 0, ky * kx}));
      }
    }
    return true;
  }
};

// Spreads the gradient of the pooled output back over the input, one kernel tap at a time. Within
// one tap, different outputs reach different input cells because strides are at least 1; different
// taps may reach the same cell, so each tap gets its own tensor or slice and these are combined at
// the end.
class PoolGradGeometry : public GeometryComputer {
 public:
  bool onCompute(const Op* op,
                 const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs,
                 GeometryContext& context,
                 CommandList& list) const override {
    const PoolParams* p = mainAsParam2(op);
    if (!p || inputs.size() < 3 || outputs.empty())
      return false;
    for (const Tensor* t : {inputs[0], inputs[1], inputs[2], outputs[0]}) {
      if (!t || t->dimensions() != 4 || t->getType() != kFloat32)
        return false;
    }
    if (p->poolType() != 0 && p->poolType() != 1) {
      UlmoPrint("Pool type not supported!\n");
      return false;
    }
    Tensor* x = inputs[0];
    Tensor* y = inputs[1];
    Tensor* dyT = inputs[2];
    Tensor* dx = outputs[0];
    const int ih = GradHeight(x), iw = GradWidth(x);
    const int oh = GradHeight(dyT), ow = GradWidth(dyT);
    const int n = dyT->length(0), c = GradChannel(dyT);
    // The scatters walk dy's and x's planes together; the gradient of
    // another shape has no place in dx.
    if (x->length(0) != n || GradChannel(x) != c || GradHeight(y) != oh ||
        GradWidth(y) != ow || y->length(0) != n || GradChannel(y) != c) {
      return false;
    }
    int kx = p->kernelX(), ky = p->kernelY();
    int sx = p->strideX(), sy = p->strideY();
    int px = p->padX(), py = p->padY();
    // A global pool overrides both the stored kernel and the padding mode: one window covers the
    // whole image.
    if (p->isGlobal()) {
      kx = sx = iw;
      ky = sy = ih;
      px = py = 0;
    } else if (p->padType() == 2) {
      // Half of the missing input goes in front, rounded down. With iw = 5, ow = 3, kernel 3 and
      // stride 2 the total is 4 + 3 - 5 = 2 and px is 1; with iw = 4 and ow = 2 the total is 1 and
      // px is 0, leaving the extra cell at the end.
      px = std::max(0, sx * (ow - 1) + kx - iw) / 2;
      py = std::max(0, sy * (oh - 1) + ky - ih) / 2;
    } else if (p->padType() == 1) {
      px = py = 0;
    }
    if (kx < 1 || ky < 1 || sx < 1 || sy < 1)
      return false;
    const bool average = p->poolType() == 1;
    // Tensors read by layout-blind commands share dy's layout; dx is
    // written by the sum in that layout too.
    const DataFormat layout = TensorUtils::describe(dyT)->layout;
    if (!average && (TensorUtils::describe(y)->layout != layout ||
                     TensorUtils::describe(dx)->layout != layout)) {
      return false;
    }
    const int64_t plane = int64_t{ih} * iw;
    const int64_t slice = int64_t{n} * c * plane;
    const int taps = kx * ky;
    // Offsets into the stacked tensor and the extent of its flattened view are 32-bit. This bound
    // is what makes the later casts of slice and base lossless.
    if (slice * taps > INT32_MAX)
      return false;
    std::shared_ptr<Tensor> s;
    if (average) {
      // One input-sized slice per tap. Slices of taps that reach no input cell get no region but
      // still count in the mean.
      s = GradTemp(list, {taps, n, c, ih, iw});
      GradVirtual(s.get());
    }
    std::vector<Tensor*> partials;
    for (int yk = 0; yk < ky; ++yk) {
      int oy0, oy1;
      if (!GradTapRange(yk, 1, py, sy, oh, ih, &oy0, &oy1))
        continue;
      for (int xk = 0; xk < kx; ++xk) {
        int ox0, ox1;
        if (!GradTapRange(xk, 1, px, sx, ow, iw, &ox0, &ox1))
          continue;
        const int iy0 = oy0 * sy + yk - py, ix0 = ox0 * sx + xk - px;
        // One block seen from both sides: outOffset and outStride address it in an output plane,
        // inOffset and inStride in an input plane. With kernel 3, stride 2, pad 1, 3 outputs and 5
        // inputs, tap row 0 covers output rows 1 to 2, which are input rows 1 and 3. Gathering and
        // scattering swap the two sides.
        const int size[3] = {n * c, oy1 - oy0 + 1, ox1 - ox0 + 1};
        const int outOffset = oy0 * ow + ox0;
        const int outStride[3] = {oh * ow, ow, 1};
        const int inOffset = iy0 * iw + ix0;
        const int inStride[3] = {ih * iw, sy * iw, sx};
        if (average) {
          const int base = static_cast<int>((yk * kx + xk) * slice);
          TensorUtils::describe(s.get())->regions.push_back(GradRegion(
              dyT, size, outOffset, outStride, base + inOffset, inStride));
          continue;
        }
        auto a = GradTemp(list, {n, c, oh, ow}, kFloat32, layout);
        GradVirtual(a.get());
        // Gathers the input value this tap sees at each output position, for comparison with the
        // pooled maximum. Positions outside the block may compare either way; that does no harm,
        // because part later reads the same block and nothing beyond it.
        TensorUtils::describe(a.get())->regions.push_back(
            GradRegion(x, size, inOffset, inStride, outOffset, outStride));
        auto m = GradTemp(list, {n, c, oh, ow}, kInt32, layout);
        auto f = GradTemp(list, {n, c, oh, ow}, kFloat32, layout);
        auto g = GradTemp(list, {n, c, oh, ow}, kFloat32, layout);
        auto part = GradTemp(list, {n, c, ih, iw}, kFloat32, layout);
        GradVirtual(part.get());
        TensorUtils::describe(part.get())
            ->regions.push_back(GradRegion(g.get(), size, outOffset, outStride,
                                           inOffset, inStride));
        // A tap holding the maximum compares as 1. Ties are not split: for window values 3, 7, 7
        // both sevens receive the full gradient.
        list.body.push_back(CommandFactory::binaryCommand(kGradGreaterEqual,
                                                          a.get(), y, m.get()));
        // The comparison result is int32, while the gradient it multiplies is float.
        list.body.push_back(castCommand(m.get(), f.get()));
        list.body.push_back(
            CommandFactory::binaryCommand(kGradMul, dyT, f.get(), g.get()));
        partials.push_back(part.get());
      }
    }
    if (average) {
      // Mean over the taps: S viewed as [1, taps, N*C*IH*IW].
      auto view = GradTemp(list, {1, taps, static_cast<int>(slice)});
      GradVirtual(view.get());
      RasterRegion full;
      TensorUtils::setupFullRegion(full, s.get());
      TensorUtils::describe(view.get())->regions.push_back(full);
      auto r = GradTemp(list, {1, 1, static_cast<int>(slice)});
      // Divides by kx * ky for every cell, including those near the border reached by fewer taps.
      // The result is right only if slice cells without a region read as zero.
      list.body.push_back(
          CommandFactory::reductionCommand(kGradMean, view.get(), r.get()));
      GradVirtual(dx);
      TensorUtils::describe(dx)->regions.push_back(GradRegion(
          r.get(), {n * c, ih, iw}, 0, {ih * iw, iw, 1}, 0, {ih * iw, iw, 1}));
      return true;
    }
    // With no tap inside the image there is nothing to add up, and the sum would have no inputs.
    if (partials.empty())
      return false;
    flatbuffers::FlatBufferBuilder builder(1024);
    EltwiseParamsBuilder eltwise(builder);
    eltwise.add_type(1);
    const auto param = eltwise.Finish();
    // Flatbuffers does not allow tables to be built inside one another, so the parameters are
    // finished before the operator table is started.
    OpBuilder sum(builder);
    sum.add_type(OpType::Eltwise);
    sum.add_main_type(OpParameter::EltwiseParams);
    sum.add_main(param.Union());
    builder.Finish(sum.Finish());
    list.body.push_back(CommandFactory::opCommand(builder, partials, {dx}));
    return true;
  }

 private:
  static Command castCommand(Tensor* in, Tensor* out) {
    flatbuffers::FlatBufferBuilder builder(1024);
    CastParamsBuilder cast(builder);
    cast.add_dstType(1);
    const auto param = cast.Finish();
    OpBuilder op(builder);
    op.add_type(OpType::Cast);
    op.add_main_type(OpParameter::CastParams);
    op.add_main(param.Union());
    builder.Finish(op.Finish());
    return CommandFactory::opCommand(builder, {in}, {out});
  }
};

// Each output is the maximum over the kernel taps of input plus weight, per channel. The taps are
// laid out as rows and the output pixels as columns, which turns the operation into one addition
// and one reduction. The row order, channel first and then tap, has to be the same in the im2col,
// the weights and the reduction.
class Dilation2DGeometry : public GeometryComputer {
 public:
  bool onCompute(const Op* op,
                 const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs,
                 GeometryContext& context,
                 CommandList& list) const override {
    const Convolution2D* conv = mainAsConvolution2D(op);
    const ConvolutionParams* cp = conv ? conv->common() : nullptr;
    if (!cp || !conv->weight() || inputs.empty() || outputs.empty() ||
        !inputs[0] || inputs[0]->dimensions() != 4 ||
        outputs[0]->dimensions() != 4) {
      return false;
    }
    Tensor* in = inputs[0];
    Tensor* out = outputs[0];
    const int n = in->length(0), ic = GradChannel(in), ih = GradHeight(in),
              iw = GradWidth(in);
    const int c = cp->outputCount(), oh = GradHeight(out), ow = GradWidth(out);
    const int kx = cp->kernelX(), ky = cp->kernelY();
    const int sx = cp->strideX(), sy = cp->strideY();
    const int dx = cp->dilateX(), dy = cp->dilateY();
    if (c != ic || GradChannel(out) != c || kx < 1 || ky < 1 || sx < 1 ||
        sy < 1 || dx < 1 || dy < 1 || c < 0 || n < 0 || oh < 0 || ow < 0) {
      return false;
    }
    // Sized in 64 bits: the im2col tensor holds channels x taps x pixels
    // cells, addressed by 32-bit region offsets.
    const int64_t taps64 = int64_t{kx} * ky;
    const int64_t pixels64 = int64_t{n} * oh * ow;
    // Formed in 128 bits and clamped, so that the test and the message see a huge count and not a
    // wrapped one.
    const int64_t cells = static_cast<int64_t>(std::min<__int128>(
        static_cast<__int128>(taps64) * c * pixels64, INT64_MAX));
    // One factor of 0 makes cells 0 whatever the others are, so the two extents of the im2col
    // tensor are tested on their own as well.
    if (taps64 * c > INT32_MAX || pixels64 > INT32_MAX || cells > INT32_MAX) {
      UlmoPrint(
          "Dilation2D %s: a %d x %d kernel over %d channels and %lld output "
          "pixels needs %lld cells, past the limit of %d\n",
          op->name() ? op->name()->c_str() : "", ky, kx, c,
          static_cast<long long>(pixels64), static_cast<long long>(cells),
          INT32_MAX);
      return false;
    }
    const int taps = static_cast<int>(taps64);
    // One weight per channel and tap: anything else would be read past the
    // weights.
    if (conv->weight()->size() != static_cast<uint32_t>(c * taps))
      return false;
    const auto pad = ConvolutionCommon::computePad(in, out, cp);
    const int px = pad.first, py = pad.second;
    const int pixels = static_cast<int>(pixels64);
    auto w =
        context.createConstTensor(op, {c * taps}, kFloat32, Tensor::TENSORFLOW);
    auto z = context.createConstTensor(op, {1}, kFloat32, Tensor::TENSORFLOW);
    if (!w || !z)
      return false;
    std::copy(conv->weight()->begin(), conv->weight()->end(), w->host<float>());
    // Adding a finite weight leaves minus infinity, so a tap outside the image cannot beat a
    // finite one inside. An output whose taps all lie outside becomes minus infinity.
    z->host<float>()[0] = -std::numeric_limits<float>::infinity();
    in = GradChannelFirst(in, list);

    // Im2col [C*T, P] whose cells outside the image read minus infinity:
    // per batch and tap, the valid block from the input and the rows and
    // columns around it from Z, so no cell is written twice.
    auto im2col = GradTemp(list, {c * taps, pixels});
    GradVirtual(im2col.get());
    auto& regions = TensorUtils::describe(im2col.get())->regions;
    const int row = pixels;
    // Spreads the single cell of z over a rectangle of output pixels for all channels at once.
    // Empty rectangles are dropped, so the callers may pass counts of 0.
    auto fill = [&](int base, int y0, int rows, int x0, int cols) {
      if (rows > 0 && cols > 0) {
        regions.push_back(GradRegion(z.get(), {c, rows, cols}, 0, {0, 0, 0},
                                     base + y0 * ow + x0, {taps * row, ow, 1}));
      }
    };
    for (int b = 0; b < n; ++b) {
      for (int yk = 0; yk < ky; ++yk) {
        int y0, y1;
        const bool rows = GradTapRange(yk, dy, py, sy, oh, ih, &y0, &y1);
        for (int xk = 0; xk < kx; ++xk) {
          int x0, x1;
          const bool cols = GradTapRange(xk, dx, px, sx, ow, iw, &x0, &x1);
          // Start of this batch's pixels in the tap's row for channel 0; each further channel lies
          // taps rows below. With kx = 3, tap (1, 2) is row 5, and with 2 batches of 4 pixels,
          // batch 1 starts at 5 * 8 + 4 = 44.
          const int base = (yk * kx + xk) * row + b * oh * ow;
          // If either axis has no valid position, the ranges describe no block and the whole plane
          // is filled.
          if (!rows || !cols) {
            fill(base, 0, oh, 0, ow);
            continue;
          }
          const int iy0 = y0 * sy + yk * dy - py, ix0 = x0 * sx + xk * dx - px;
          regions.push_back(
              GradRegion(in, {c, y1 - y0 + 1, x1 - x0 + 1},
                         (b * c * ih + iy0) * iw + ix0, {ih * iw, iw * sy, sx},
                         base + y0 * ow + x0, {taps * row, ow, 1}));
          // The strips above and below span the full width, those left and right just the valid
          // rows, so corners are covered once. In a 4 x 4 output with valid rows 1 to 3 and
          // columns 0 to 2, the input gives 9 cells, the top row 4 and the right column 3, which
          // makes 16.
          fill(base, 0, y0, 0, ow);
          fill(base, y1 + 1, oh - 1 - y1, 0, ow);
          fill(base, y0, y1 - y0 + 1, 0, x0);
          fill(base, y0, y1 - y0 + 1, x1 + 1, ow - 1 - x1);
        }
      }
    }
    // Every column of the broadcast holds the whole weight vector.
    auto weights = GradTemp(list, {taps * c, pixels});
    GradVirtual(weights.get());
    TensorUtils::describe(weights.get())
        ->regions.push_back(GradRegion(w.get(), {1, taps * c, pixels}, 0,
                                       {0, 1, 0}, 0, {0, pixels, 1}));
    auto sum = GradTemp(list, {taps * c, pixels});
    list.body.push_back(CommandFactory::binaryCommand(
        0, im2col.get(), weights.get(), sum.get()));
    auto m = GradTemp(list, {c, taps, pixels});
    GradVirtual(m.get());
    RasterRegion full;
    // The rows of the sum are already ordered by channel and then tap, so splitting the first
    // dimension into [c, taps] moves no data and puts the taps in the middle for the reduction.
    TensorUtils::setupFullRegion(full, sum.get());
    TensorUtils::describe(m.get())->regions.push_back(full);
    auto s = GradTemp(list, {c, 1, pixels});
    list.body.push_back(
        CommandFactory::reductionCommand(kGradMax, m.get(), s.get()));
    GradVirtual(out);
    TensorUtils::describe(out)->layout = DataFormat::NCHW;
    // Brings the batch back in front of the channel. With n = 2, c = 3 and 4 pixels per plane,
    // channel 0 of batch 1 is read at 4 and written at 12.
    TensorUtils::describe(out)->regions.push_back(
        GradRegion(s.get(), {n, c, oh * ow}, 0, {oh * ow, pixels, 1}, 0,
                   {c * oh * ow, oh * ow, 1}));
    return true;
  }
};

}  // namespace

// The three computers have no data members and their onCompute is const, so one shared instance
// can serve every operator of its type.
void registerGeometryConv2DBackPropFilter() {
  GeometryComputer::registerComputer(
      std::make_shared<Conv2DBackPropFilterGeometry>(),
      {static_cast<int>(OpType::Conv2DBackPropFilter)}, 0);
}

void registerGeometryPoolGrad() {
  GeometryComputer::registerComputer(std::make_shared<PoolGradGeometry>(),
                                     {static_cast<int>(OpType::PoolGrad)}, 0);
}

void registerGeometryDilation2D() {
  GeometryComputer::registerComputer(std::make_shared<Dilation2DGeometry>(),
                                     {static_cast<int>(OpType::Dilation2D)}, 0);
}

}  // namespace Ulmo
