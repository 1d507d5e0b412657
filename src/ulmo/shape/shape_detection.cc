// Size rules of the operators whose outputs follow from their inputs'
// shapes alone (Shape, Rank, Size), of the proposal and crop heads
// (Proposal, CropAndResize) and of grid sampling (GridSample).
#include <cstdio>
#include <memory>
#include <vector>

#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/shape/size_computer.h"

namespace Ulmo {

namespace shape_detection_detail {

// Returns a reference, so the rules use the same helper to read an input's layout and to assign an
// output's.
DataFormat& shapeLayout(const Tensor* t) {
  return TensorUtils::describe(t)->layout;
}

// Tests the list's length before indexing it, then the first inputCount entries and output 0.
// Later outputs are not covered.
bool present(const std::vector<Tensor*>& inputs,
             size_t inputCount,
             const std::vector<Tensor*>& outputs) {
  if (inputs.size() < inputCount || outputs.empty() || !outputs[0])
    return false;
  for (size_t i = 0; i < inputCount; ++i) {
    if (!inputs[i])
      return false;
  }
  return true;
}

// Sets only the type, layout and length of the one-dimensional result; the extents that go into it
// are not written here.
class ShapeSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    if (!present(inputs, 1, outputs))
      return false;
    const Tensor* in = inputs[0];
    Tensor* out = outputs[0];
    const int format = op->defaultFormat();
    out->setDimensions(1);
    out->setElementType(kInt32);
    // The layout comes from the op's default format, not from the input, because that format
    // decides the order in which the extents are reported.
    shapeLayout(out) = static_cast<DataFormat>(format);
    // A packed input reported in NHWC order always yields four values, even with fewer dimensions:
    // [2,3,4] gives length 4, whereas the same shape in NCHW gives 3.
    const bool packedToLast = shapeLayout(in) == DataFormat::NC4HW4 &&
                              format == static_cast<int>(DataFormat::NHWC);
    out->setLength(0, packedToLast ? 4 : in->dimensions());
    return true;
  }
};

// The result is a scalar, expressed as zero dimensions rather than as a shape of [1].
class RankSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    if (!present(inputs, 1, outputs))
      return false;
    Tensor* out = outputs[0];
    out->setDimensions(0);
    out->setElementType(kInt32);
    shapeLayout(out) = shapeLayout(inputs[0]);
    return true;
  }
};

// The inputs are not looked at, so this rule succeeds even with an empty input list; the scalar
// shape is the same for every input.
class SizeOpSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    if (outputs.empty() || !outputs[0])
      return false;
    Tensor* out = outputs[0];
    out->setDimensions(0);
    out->setElementType(kInt32);
    shapeLayout(out) = static_cast<DataFormat>(op->defaultFormat());
    return true;
  }
};

// Every batch entry gets the full afterNmsTopN rows, so the outputs have a fixed upper size that
// does not depend on the input's values.
class ProposalSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    if (!present(inputs, 1, outputs) || inputs[0]->dimensions() < 1)
      return false;
    // An op without a table is not refused: it gets 0 rows and so empty outputs.
    const ProposalParams* p = mainAsProposal(op);
    // Multiplied in 64 bits so that a product beyond the int range is caught by the next test.
    const int64_t rows =
        int64_t{p ? p->afterNmsTopN() : 0} * inputs[0]->length(0);
    if (rows < 0 || rows > INT32_MAX)
      return false;
    const DataFormat layout = shapeLayout(inputs[0]);
    // The second output is optional, and any beyond it are left alone. The first is [rows,5,1,1]
    // and the second [rows,1,1,1]; the second keeps the type and layout it already had.
    for (size_t o = 0; o < outputs.size() && o < 2; ++o) {
      Tensor* out = outputs[o];
      out->setDimensions(4);
      const int extents[4] = {static_cast<int>(rows), o == 0 ? 5 : 1, 1, 1};
      for (int i = 0; i < 4; ++i)
        out->setLength(i, extents[i]);
      if (o == 0) {
        out->setElementType(kFloat32);
        shapeLayout(out) = layout;
      }
    }
    return true;
  }
};

// The output size depends on the contents of input 3, not just on its shape, so that tensor must
// be readable in host memory when shapes are computed. Input 2 has to be present, but nothing in
// it is examined.
class CropAndResizeSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    if (!present(inputs, 4, outputs) || inputs[0]->dimensions() != 4 ||
        inputs[1]->dimensions() < 1 || inputs[3]->elementSize() < 2 ||
        inputs[3]->getType().bytes() != 4 || !inputs[3]->host<int32_t>()) {
      return false;
    }
    const int32_t* crop = inputs[3]->host<int32_t>();
    // Negative crop sizes are refused, while zero is let through and gives an empty output.
    if (crop[0] < 0 || crop[1] < 0)
      return false;
    Tensor* out = outputs[0];
    out->setDimensions(4);
    // One crop per box: the batch extent is the number of boxes, not the image's batch. Channels
    // are taken from index 3, so the image is read as channel-last.
    out->setLength(0, inputs[1]->length(0));
    out->setLength(1, crop[0]);
    out->setLength(2, crop[1]);
    out->setLength(3, inputs[0]->length(3));
    out->setElementType(inputs[0]->getType());
    shapeLayout(out) = shapeLayout(inputs[0]);
    return true;
  }
};

// Batch and channels come from the image, height and width from the grid, whose dimensions 1 and 2
// hold the output positions. The image's own height and width do not affect the result.
class GridSampleSizeComputer : public SizeComputer {
 public:
  bool onComputeSize(const Op* op,
                     const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) const override {
    if (!present(inputs, 2, outputs) || inputs[0]->dimensions() < 2 ||
        inputs[1]->dimensions() < 3) {
      return false;
    }
    const Tensor* image = inputs[0];
    const Tensor* grid = inputs[1];
    Tensor* out = outputs[0];
    out->setDimensions(grid->dimensions());
    out->setLength(0, image->length(0));
    out->setLength(1, image->length(1));
    out->setLength(2, grid->length(1));
    out->setLength(3, grid->length(2));
    out->setElementType(image->getType());
    shapeLayout(out) = shapeLayout(image);
    return true;
  }

  // Scales the base class's estimate by the sampling mode: mode 0, which is also assumed when the
  // op has no table, counts four times as much as the others.
  float onComputeFlops(const Op* op,
                       const std::vector<Tensor*>& inputs,
                       const std::vector<Tensor*>& outputs) const override {
    const float base = SizeComputer::onComputeFlops(op, inputs, outputs);
    const GridSampleParams* p = mainAsGridSample(op);
    return (p ? p->mode() : 0) == 0 ? base * 4.0f : base;
  }
};

}  // namespace shape_detection_detail

// The factories give callers outside this file access to the rules without exposing the classes;
// ownership passes to the caller.
std::unique_ptr<SizeComputer> createShapeSizeComputer() {
  return std::make_unique<shape_detection_detail::ShapeSizeComputer>();
}
std::unique_ptr<SizeComputer> createRankSizeComputer() {
  return std::make_unique<shape_detection_detail::RankSizeComputer>();
}
std::unique_ptr<SizeComputer> createSizeOpSizeComputer() {
  return std::make_unique<shape_detection_detail::SizeOpSizeComputer>();
}
std::unique_ptr<SizeComputer> createProposalSizeComputer() {
  return std::make_unique<shape_detection_detail::ProposalSizeComputer>();
}
std::unique_ptr<SizeComputer> createCropAndResizeSizeComputer() {
  return std::make_unique<shape_detection_detail::CropAndResizeSizeComputer>();
}
std::unique_ptr<SizeComputer> createGridSampleSizeComputer() {
  return std::make_unique<shape_detection_detail::GridSampleSizeComputer>();
}

}  // namespace Ulmo
