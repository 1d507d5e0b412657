/*
 * Puts operands into the layout a CPU kernel reads before its command is recorded. Each computer
 * swaps unsuitable tensors for temporaries without memory, links them to the originals through
 * view regions, and records a command over the substitutes. Where an output was swapped, further
 * regions lead from the substitute back to the caller's tensor. Commands hold raw pointers, so the
 * list owns the temporaries and must live as long as its commands. Resizing ops are also rebuilt
 * with explicit scales and offsets, and the registration at the end decides which computer serves
 * which op.
 */
#include "ulmo/geometry/geometry_packed.h"

#include <cstdio>
#include <memory>

#include "ulmo/core/tensor_utils.h"
#include "ulmo/core/ulmo_log.h"
#include "ulmo/geometry/command_factory.h"

namespace Ulmo {
namespace geometry_packed_detail {

bool isNhwc(const Tensor* t) {
  return TensorUtils::describe(t)->layout == DataFormat::NHWC;
}
// Every layout other than NHWC is read as channel-first, packed included: its shape is still [N,
// C, H, W], so height is at 1 or 2 and width at 2 or 3.
int heightOf(const Tensor* t) {
  return t->length(isNhwc(t) ? 1 : 2);
}
int widthOf(const Tensor* t) {
  return t->length(isNhwc(t) ? 2 : 3);
}

// A packed tensor shaped like `t`, with no memory, kept by the list.
Tensor* packedLike(const Tensor* t, CommandList& list) {
  // The 1 x 1 x 1 x 1 shape is a placeholder that the copy below replaces with the extents of the
  // source.
  std::shared_ptr<Tensor> p(
      Tensor::create({1, 1, 1, 1}, t->getType(), Tensor::CAFFE_C4));
  TensorUtils::copyShapeToLayout(t, p.get(), DataFormat::NC4HW4);
  p->setElementType(t->getType());
  // The list's shared pointer keeps the tensor alive once the raw pointer is returned.
  list.temporaries.push_back(p);
  return p.get();
}

// A tensor shaped like `t` in `layout`, with no memory, kept by the list.
Tensor* viewLike(const Tensor* t, DataFormat layout, CommandList& list) {
  // The placeholder has the rank of the source, with every extent 1 until the shape is copied.
  std::shared_ptr<Tensor> p(Tensor::create(std::vector<int>(t->dimensions(), 1),
                                           t->getType(), Tensor::CAFFE));
  TensorUtils::copyShapeToLayout(t, p.get(), layout);
  p->setElementType(t->getType());
  list.temporaries.push_back(p);
  return p.get();
}

// Null counts as not packed, so loops that test with this pass absent operands through unchanged.
bool isPacked(const Tensor* t) {
  return t && TensorUtils::describe(t)->layout == DataFormat::NC4HW4;
}

}  // namespace geometry_packed_detail

namespace gpd = geometry_packed_detail;

// Turns sizes, optional factors and the coordinate mode into a step in input pixels per output
// pixel plus an offset. Both first tensors must be non-null. A false return means the op is
// refused.
bool PackedLayoutGeometry::interpScales(const Op* op,
                                        const std::vector<Tensor*>& inputs,
                                        const std::vector<Tensor*>& outputs,
                                        Scales* s) {
  const InterpParams* p = mainAsInterp(op);
  const Tensor* in = inputs[0];
  const Tensor* out = outputs[0];
  // Height and width are read from fixed dimensions below, so smaller ranks have to leave first.
  if (in->dimensions() < 4 || out->dimensions() < 4)
    return false;
  const float hin = static_cast<float>(gpd::heightOf(in));
  const float win = static_cast<float>(gpd::widthOf(in));
  const int hout = gpd::heightOf(out), wout = gpd::widthOf(out);
  // An empty output has no step to compute.
  if (hout < 1 || wout < 1)
    return false;
  *s = Scales();
  bool given = false;
  // Only a 32-bit float second input is taken as factors; with any other type the steps come from
  // the sizes.
  if (inputs.size() >= 2 && inputs[1] &&
      inputs[1]->getType().code == ElementType::kFloat &&
      inputs[1]->getType().bytes() == 4) {
    // One factor per dimension: height at 2, width at 3.
    if (!inputs[1]->host<float>() || inputs[1]->elementSize() < 4) {
      UlmoPrint("Interp: %d scale values for a %d-dimensional input\n",
                inputs[1]->elementSize(), in->dimensions());
      return false;
    }
    const float* v = inputs[1]->host<float>();
    // Factors say how much the output grows, steps how far the input advances, hence the
    // reciprocal: a factor of 2 gives a step of 0.5.
    s->heightScale = 1.0f / v[2];
    s->widthScale = 1.0f / v[3];
    given = true;
  }
  // Mode 0, also used without parameters, leaves the choice to the flags. Half-pixel centres win
  // over aligned corners but are ignored for resize type 1; with neither flag in effect the plain
  // ratio of mode 4 applies.
  int mode = p ? p->coordinateMode() : 0;
  if (mode == 0) {
    const int resizeType = p ? p->resizeType() : 0;
    if (p && p->halfPixelCenters() && resizeType != 1)
      mode = 2;
    else if (p && p->alignCorners())
      mode = 1;
    else
      mode = 4;
  }
  // Leaves given factors alone, so the offsets computed after it follow whichever step is in
  // force.
  auto ratios = [&] {
    if (!given) {
      s->heightScale = hin / static_cast<float>(hout);
      s->widthScale = win / static_cast<float>(wout);
    }
  };
  switch (mode) {
    // Maps first to first and last to last: 4 to 7 pixels gives 3 / 6 = 0.5, and output 6 reads
    // input 3. An output of one pixel takes step 0, which avoids dividing by zero.
    case 1:
      if (!given) {
        s->heightScale =
            hout == 1 ? 0.0f : (hin - 1.0f) / static_cast<float>(hout - 1);
        s->widthScale =
            wout == 1 ? 0.0f : (win - 1.0f) / static_cast<float>(wout - 1);
      }
      return true;
    // Pixel centres correspond: (i + 0.5) * step - 0.5 equals i * step plus this offset. From 4 to
    // 8 pixels the step is 0.5 and the offset -0.25.
    case 2:
      ratios();
      s->widthOffset = s->widthScale * 0.5f - 0.5f;
      s->heightOffset = s->heightScale * 0.5f - 0.5f;
      return true;
    // Like mode 2, but decided for each axis: an output of one pixel keeps the default offset, and
    // its step is 0 unless a factor was given.
    case 3:
      if (hout < 2) {
        if (!given)
          s->heightScale = 0.0f;
      } else {
        if (!given)
          s->heightScale = hin / static_cast<float>(hout);
        s->heightOffset = s->heightScale * 0.5f - 0.5f;
      }
      if (wout < 2) {
        if (!given)
          s->widthScale = 0.0f;
      } else {
        if (!given)
          s->widthScale = win / static_cast<float>(wout);
        s->widthOffset = s->widthScale * 0.5f - 0.5f;
      }
      return true;
    case 4:
      ratios();
      return true;
    // Shifts by half a step without taking back the half pixel: from 8 to 4 pixels the step is 2
    // and the offset 1.
    case 5:
      ratios();
      s->widthOffset = s->widthScale * 0.5f;
      s->heightOffset = s->heightScale * 0.5f;
      return true;
    case 6:
      // A scale of 0 would read row and column 0 for every output.
      UlmoPrint(
          "Don't support CoordinateTransformationMode_TensorflowCropAndResize "
          "currently\n");
      return false;
    default:
      UlmoPrint("Interp: coordinate transformation mode %d\n", mode);
      return false;
  }
}

// FlatBuffers does not allow a string or another table to be started while a table is open. The
// name is therefore written first, the parameters are finished next, and the op is opened last.
// The caller finishes the buffer with the returned offset.
flatbuffers::Offset<Op> PackedLayoutGeometry::makeInterpOp(
    flatbuffers::FlatBufferBuilder& builder,
    const Scales& scales,
    int resizeType,
    const Op* op) {
  flatbuffers::Offset<flatbuffers::String> name;
  if (op && op->name())
    name = builder.CreateString(op->name()->c_str());
  InterpParamsBuilder param(builder);
  param.add_resizeType(resizeType);
  param.add_widthScale(scales.widthScale);
  param.add_heightScale(scales.heightScale);
  param.add_heightOffset(scales.heightOffset);
  param.add_widthOffset(scales.widthOffset);
  const auto table = param.Finish();
  OpBuilder b(builder);
  b.add_type(OpType::Interp);
  b.add_main_type(OpParameter::InterpParams);
  b.add_main(table.Union());
  if (!name.IsNull())
    b.add_name(name);
  return b.Finish();
}

bool PackedLayoutGeometry::onCompute(const Op* op,
                                     const std::vector<Tensor*>& inputs,
                                     const std::vector<Tensor*>& outputs,
                                     GeometryContext& context,
                                     CommandList& list) const {
  if (inputs.empty() || outputs.empty() || !inputs[0] || !outputs[0])
    return false;
  // Copies, so single entries can be swapped while the originals remain available for the regions
  // and the sizes.
  std::vector<Tensor*> in = inputs;
  std::vector<Tensor*> out = outputs;
  Tensor* packedOut = nullptr;
  const OpType type = op->type();
  // The int8 sum reads both operands packed; every other kernel here packs
  // only its feature map, the rest (a grid, boxes, statistics) are read as
  // they are.
  const size_t featureMaps = type == OpType::EltwiseInt8 ? in.size() : 1;
  for (size_t i = 0; i < featureMaps; ++i) {
    // Absent operands and those already packed stay as they are. If the first input is already
    // packed, the output is not replaced either.
    if (!inputs[i] ||
        TensorUtils::describe(inputs[i])->layout == DataFormat::NC4HW4)
      continue;
    in[i] = gpd::packedLike(inputs[i], list);
    TensorUtils::makeViewRegions(inputs[i], in[i]);
    // Moments writes statistics, which it addresses in either layout.
    if (i == 0 && type != OpType::Moments)
      packedOut = out[0] = gpd::packedLike(outputs[0], list);
  }
  // GridSample reads its grid as plain rows of (x, y) pairs: a packed grid
  // (a model input of rank 4 is packed unless it says otherwise) is read
  // through a channel-first view.
  if (type == OpType::GridSample) {
    // Starts at 1 because input 0 is the feature map, which has to stay packed.
    for (size_t i = 1; i < in.size(); ++i) {
      if (!gpd::isPacked(in[i]))
        continue;
      Tensor* view = gpd::viewLike(in[i], DataFormat::NCHW, list);
      if (!TensorUtils::makeViewRegions(in[i], view))
        return false;
      in[i] = view;
    }
  }
  if (type == OpType::Interp || type == OpType::Resize) {
    Scales scales;
    int resizeType = 2;
    if (type == OpType::Interp) {
      // Sizes and factors are taken from the caller's tensors, not from the packed substitutes.
      if (!interpScales(op, inputs, outputs, &scales))
        return false;
      const InterpParams* p = mainAsInterp(op);
      resizeType = p ? p->resizeType() : 0;
    } else {
      const int hout = gpd::heightOf(outputs[0]),
                wout = gpd::widthOf(outputs[0]);
      // Empty outputs are refused before they become divisors. The step is the plain ratio, so 6
      // columns to 3 give 2, and the offsets keep their defaults.
      if (inputs[0]->dimensions() < 4 || hout < 1 || wout < 1)
        return false;
      scales.widthScale = static_cast<float>(gpd::widthOf(inputs[0])) /
                          static_cast<float>(wout);
      scales.heightScale = static_cast<float>(gpd::heightOf(inputs[0])) /
                           static_cast<float>(hout);
    }
    flatbuffers::FlatBufferBuilder builder(256);
    builder.Finish(makeInterpOp(builder, scales, resizeType, op));
    // Only the feature map is passed on; a factor tensor has already been folded into the new op's
    // scales.
    list.body.push_back(CommandFactory::opCommand(builder, {in[0]}, out));
  } else {
    Command command;
    // The command refers to the caller's op without copying it, so that op must outlive the list.
    command.op = op;
    command.inputs = in;
    command.outputs = out;
    list.body.push_back(std::move(command));
  }
  // Set only when the output was replaced; the regions bring the packed result back into the
  // layout the caller asked for.
  if (packedOut)
    TensorUtils::makeViewRegions(packedOut, outputs[0]);
  return true;
}

// Hands over plain views of packed tensors, either to an inner computer or to the kernel itself.
// Only NC4HW4 is converted; an NHWC tensor passes with its layout unchanged.
bool ChannelFirstGeometry::onCompute(const Op* op,
                                     const std::vector<Tensor*>& inputs,
                                     const std::vector<Tensor*>& outputs,
                                     GeometryContext& context,
                                     CommandList& list) const {
  std::vector<Tensor*> in = inputs;
  std::vector<Tensor*> out = outputs;
  // Iterates by reference, so the assignment at the end of the body replaces the entry in the
  // copied vector.
  for (Tensor*& t : in) {
    if (!gpd::isPacked(t))
      continue;
    Tensor* view = gpd::viewLike(t, DataFormat::NCHW, list);
    if (!TensorUtils::makeViewRegions(t, view))
      return false;
    t = view;
  }
  std::vector<std::pair<Tensor*, Tensor*>> written;
  for (Tensor*& t : out) {
    if (!gpd::isPacked(t))
      continue;
    Tensor* plain = gpd::viewLike(t, DataFormat::NCHW, list);
    // The pair is stored before the entry is overwritten, since the original is needed again once
    // the op has been recorded.
    written.emplace_back(plain, t);
    t = plain;
  }
  bool ok = false;
  if (inner_) {
    ok = inner_->onCompute(op, in, out, context, list);
  } else {
    Command command;
    command.op = op;
    command.inputs = in;
    command.outputs = out;
    list.body.push_back(std::move(command));
    ok = true;
  }
  if (!ok)
    return false;
  // Runs after the inner computer, because that one may still give the plain outputs the regions
  // that are passed on here.
  for (const auto& w : written) {
    // A view the inner computer left virtual passes its regions on.
    if (!TensorUtils::makeViewRegions(w.first, w.second))
      return false;
  }
  return true;
}

// The output decides the layout, and each operand that differs is read through a view in that
// layout.
bool EltwiseLayoutGeometry::onCompute(const Op* op,
                                      const std::vector<Tensor*>& inputs,
                                      const std::vector<Tensor*>& outputs,
                                      GeometryContext& context,
                                      CommandList& list) const {
  if (inputs.empty() || outputs.empty() || !outputs[0])
    return false;
  Tensor* y = outputs[0];
  const DataFormat layout = TensorUtils::describe(y)->layout;
  Command command;
  command.op = op;
  command.outputs = outputs;
  for (Tensor* t : inputs) {
    if (!t)
      return false;
    // Plain operands of one element count fold alike whatever their
    // shapes; packed blocks line up only between equal shapes.
    const bool packed =
        TensorUtils::describe(t)->layout == DataFormat::NC4HW4 ||
        layout == DataFormat::NC4HW4;
    // Plain operands of [2, 3, 4] and [4, 6] both hold 24 elements and pass. Packed [1, 3, 2, 2]
    // and [1, 2, 3, 2] both hold 12 but are refused, because their channel blocks differ.
    if (packed ? t->shape() != y->shape()
               : t->elementSize() != y->elementSize()) {
      UlmoPrint("Eltwise %s: operands of different shapes\n",
                op && op->name() ? op->name()->c_str() : "");
      return false;
    }
    if (TensorUtils::describe(t)->layout != layout) {
      Tensor* view = gpd::viewLike(t, layout, list);
      if (!TensorUtils::makeViewRegions(t, view))
        return false;
      t = view;
    }
    // Operands are added in input order, so an op for which the order matters still sees it.
    command.inputs.push_back(t);
  }
  list.body.push_back(std::move(command));
  return true;
}

// Choose the list by what the kernel reads: packed channel blocks go to the first computer, plain
// elements to the second. One computer object serves every type in its list, so it must not keep
// state about a particular op.
void registerGeometryPacked() {
  GeometryComputer::registerComputer(
      std::make_shared<PackedLayoutGeometry>(),
      {static_cast<int>(OpType::ConvInt8),
       static_cast<int>(OpType::DepthwiseConvInt8),
       static_cast<int>(OpType::ConvolutionDepthwise),
       static_cast<int>(OpType::DeconvolutionDepthwise),
       static_cast<int>(OpType::Pooling), static_cast<int>(OpType::Interp),
       static_cast<int>(OpType::Resize), static_cast<int>(OpType::Int8ToFloat),
       static_cast<int>(OpType::FloatToInt8),
       // Their kernels read packed channel blocks too: a channel-first or
       // channel-last input would be read past its end.
       static_cast<int>(OpType::Scale), static_cast<int>(OpType::InstanceNorm),
       static_cast<int>(OpType::GridSample),
       static_cast<int>(OpType::ROIPooling),
       static_cast<int>(OpType::EltwiseInt8),
       static_cast<int>(OpType::Moments)},
      0);
  // Their kernels address plain row-major elements (rows, coordinates,
  // indices, whole tensors): a packed operand would be read with its
  // padding lanes as data.
  GeometryComputer::registerComputer(
      std::make_shared<ChannelFirstGeometry>(),
      {static_cast<int>(OpType::LayerNorm),
       static_cast<int>(OpType::ArgMax),
       static_cast<int>(OpType::ArgMin),
       static_cast<int>(OpType::TopKV2),
       static_cast<int>(OpType::Where),
       static_cast<int>(OpType::MatrixBandPart),
       static_cast<int>(OpType::ScatterNd),
       static_cast<int>(OpType::Segment),
       static_cast<int>(OpType::OneHot),
       static_cast<int>(OpType::Unique),
       static_cast<int>(OpType::SetDiff1D),
       static_cast<int>(OpType::UnravelIndex),
       static_cast<int>(OpType::Range),
       static_cast<int>(OpType::LinSpace),
       static_cast<int>(OpType::RandomUniform),
       static_cast<int>(OpType::AsString),
       static_cast<int>(OpType::ReduceJoin),
       static_cast<int>(OpType::NonMaxSuppressionV2),
       static_cast<int>(OpType::CropAndResize),
       static_cast<int>(OpType::Dequantize),
       static_cast<int>(OpType::DetectionPostProcess),
       static_cast<int>(OpType::RNNSequenceGRU)},
      0);
  // Registered on its own because its kernel works in either layout, as long as all operands share
  // that of the output.
  GeometryComputer::registerComputer(std::make_shared<EltwiseLayoutGeometry>(),
                                     {static_cast<int>(OpType::Eltwise)}, 0);
}

}  // namespace Ulmo
