// The geometry of the operators whose kernels read and write only NC4HW4
// (the int8 convolutions, the depthwise convolutions and deconvolutions,
// Pooling, Interp, Resize, the float/int8 casts, Scale, InstanceNorm,
// GridSample, ROIPooling, the int8 sum and Moments): input 0 and output 0
// (not Moments' statistics, which it addresses in either layout) become
// NC4HW4 views of the originals when input 0 is not packed (every operand
// of the int8 sum), the op stays one command, and Interp and Resize become
// an Interp with explicit source steps and offsets.
//
// Includes the generated schema: include it from .cc files only.
#ifndef ULMO_GEOMETRY_GEOMETRY_PACKED_H_
#define ULMO_GEOMETRY_GEOMETRY_PACKED_H_

#include <memory>
#include <utility>
#include <vector>

#include "ulmo/core/model.h"
#include "ulmo/geometry/geometry_computer.h"

namespace Ulmo {

class PackedLayoutGeometry : public GeometryComputer {
 public:
  // {heightScale, widthScale, widthOffset, heightOffset}: the source step
  // per output row and column and the source coordinate of output 0.
  struct Scales {
    float heightScale = 0.0f;
    float widthScale = 0.0f;
    float widthOffset = 0.0f;
    float heightOffset = 0.0f;
  };

  // False (the resize fails) for an Interp whose coordinate mode has no
  // scales (6, crop-and-resize, after its message; above 6), whose scale
  // input is too short, or whose output is empty.
  bool onCompute(const Op* op,
                 const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs,
                 GeometryContext& context,
                 CommandList& list) const override;

  // The scales of an Interp from its tensors (as given to onCompute);
  // false as above.
  static bool interpScales(const Op* op,
                           const std::vector<Tensor*>& inputs,
                           const std::vector<Tensor*>& outputs,
                           Scales* scales);
  // A new Interp op into `builder` (not finished), keeping `op`'s name.
  static flatbuffers::Offset<Op> makeInterpOp(
      flatbuffers::FlatBufferBuilder& builder,
      const Scales& scales,
      int resizeType,
      const Op* op);
};

// The geometry of the operators whose kernels or regions address plain
// row-major data (LayerNorm, ArgMax/ArgMin, the gathers): every packed
// input and output is replaced by a channel-first view of it, and `inner`
// (null: the op as one command) runs over the views.
class ChannelFirstGeometry : public GeometryComputer {
 public:
  explicit ChannelFirstGeometry(
      std::shared_ptr<GeometryComputer> inner = nullptr)
      : inner_(std::move(inner)) {}

  bool onCompute(const Op* op,
                 const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs,
                 GeometryContext& context,
                 CommandList& list) const override;

 private:
  std::shared_ptr<GeometryComputer> inner_;
};

// Eltwise folds operands of one shape element by element: an operand in
// another layout than the output is read through a view in the output's
// layout, and operands of another shape are refused.
class EltwiseLayoutGeometry : public GeometryComputer {
 public:
  bool onCompute(const Op* op,
                 const std::vector<Tensor*>& inputs,
                 const std::vector<Tensor*>& outputs,
                 GeometryContext& context,
                 CommandList& list) const override;
};

}  // namespace Ulmo

#endif  // ULMO_GEOMETRY_GEOMETRY_PACKED_H_
