// Reading the model in place: the generated schema tables plus accessors
// named as the rest of the engine calls them. Includes the generated header,
// so include this only from .cc files.
#ifndef ULMO_CORE_MODEL_H_
#define ULMO_CORE_MODEL_H_

#include <cstdint>

#include "ulmo/core/model_check.h"
#include "ulmo/core/ulmo_generated.h"

namespace Ulmo {

// mainAs<Table>(op): the op's parameter table when its union tag selects
// that table, else null.
#define ULMO_MAIN_AS(Name, Table, Tag)                 \
  inline const Table* mainAs##Name(const Op* op) {     \
    return op && op->main_type() == OpParameter::Tag   \
               ? static_cast<const Table*>(op->main()) \
               : nullptr;                              \
  }
ULMO_MAIN_AS(Convolution2D, Convolution2D, Convolution2D)
ULMO_MAIN_AS(Param2, PoolParams, PoolParams)
ULMO_MAIN_AS(Relu, ReluParams, ReluParams)
ULMO_MAIN_AS(Relu6, Relu6Params, Relu6Params)
ULMO_MAIN_AS(Param5, AxisParams, AxisParams)
ULMO_MAIN_AS(Input, InputParams, InputParams)
ULMO_MAIN_AS(InstanceNorm, InstanceNormParams, InstanceNormParams)
ULMO_MAIN_AS(Scale, ScaleParams, ScaleParams)
ULMO_MAIN_AS(Eltwise, EltwiseParams, EltwiseParams)
ULMO_MAIN_AS(Flatten, FlattenParams, FlattenParams)
ULMO_MAIN_AS(Permute, PermuteParams, PermuteParams)
ULMO_MAIN_AS(Reshape, ReshapeParams, ReshapeParams)
ULMO_MAIN_AS(RoiPooling, RoiPoolingParams, RoiPoolingParams)
ULMO_MAIN_AS(Proposal, ProposalParams, ProposalParams)
ULMO_MAIN_AS(DetectionOutput, DetectionOutputParams, DetectionOutputParams)
ULMO_MAIN_AS(PRelu, PReluParams, PReluParams)
ULMO_MAIN_AS(ArgMax, ArgMaxParams, ArgMaxParams)
ULMO_MAIN_AS(InnerProduct, InnerProductParams, InnerProductParams)
ULMO_MAIN_AS(Lrn, LrnParams, LrnParams)
ULMO_MAIN_AS(Lstm, LstmParams, LstmParams)
ULMO_MAIN_AS(Slice, SliceParams, SliceParams)
ULMO_MAIN_AS(Interp, InterpParams, InterpParams)
ULMO_MAIN_AS(Resize, ResizeParams, ResizeParams)
ULMO_MAIN_AS(PriorBox, PriorBoxParams, PriorBoxParams)
ULMO_MAIN_AS(Normalize, NormalizeParams, NormalizeParams)
ULMO_MAIN_AS(BinaryOp, BinaryOpParams, BinaryOpParams)
ULMO_MAIN_AS(Pack, PackParams, PackParams)
ULMO_MAIN_AS(StridedSlice, StridedSliceParams, StridedSliceParams)
ULMO_MAIN_AS(Squeeze, SqueezeParams, SqueezeParams)
ULMO_MAIN_AS(Cast, CastParams, CastParams)
ULMO_MAIN_AS(Param31, ReductionParams, ReductionParams)
ULMO_MAIN_AS(Param33, QuantizedConvolution, QuantizedConvolution)
ULMO_MAIN_AS(Param35, DequantizeParams, DequantizeParams)
ULMO_MAIN_AS(ExpandDims, ExpandDimsParams, ExpandDimsParams)
ULMO_MAIN_AS(Selu, SeluParams, SeluParams)
ULMO_MAIN_AS(UnaryOp, UnaryOpParams, UnaryOpParams)
ULMO_MAIN_AS(ConvertTensor, ConvertTensorParams, ConvertTensorParams)
ULMO_MAIN_AS(QuantizedMaxPool, QuantizedPoolParams, QuantizedMaxPoolParams)
ULMO_MAIN_AS(ReshapeDims, ReshapeDimsParams, ReshapeDimsParams)
ULMO_MAIN_AS(QuantizedAvgPool, QuantizedPoolParams, QuantizedAvgPoolParams)
ULMO_MAIN_AS(CropAndResize, CropAndResizeParams, CropAndResizeParams)
ULMO_MAIN_AS(MatMul, MatMulParams, MatMulParams)
ULMO_MAIN_AS(Crop, CropParams, CropParams)
ULMO_MAIN_AS(Plugin, PluginParams, PluginParams)
ULMO_MAIN_AS(SpaceBatch, SpaceBatchParams, SpaceBatchParams)
ULMO_MAIN_AS(Moments, MomentsParams, MomentsParams)
ULMO_MAIN_AS(Gru, GruParams, GruParams)
ULMO_MAIN_AS(BatchMatMul, BatchMatMulParams, BatchMatMulParams)
ULMO_MAIN_AS(QuantParams, QuantParams, QuantParams)
ULMO_MAIN_AS(DepthSpace, DepthSpaceParams, DepthSpaceParams)
ULMO_MAIN_AS(EltwiseInt8, EltwiseInt8Params, EltwiseInt8Params)
ULMO_MAIN_AS(Convolution3D, Convolution3D, Convolution3D)
ULMO_MAIN_AS(Pool3D, Pool3DParams, Pool3DParams)
ULMO_MAIN_AS(Extra, ExtraParams, ExtraParams)
ULMO_MAIN_AS(ReverseSequence, ReverseSequenceParams, ReverseSequenceParams)
ULMO_MAIN_AS(Elu, EluParams, EluParams)
ULMO_MAIN_AS(DetectionPostProcess,
             DetectionPostProcessParams,
             DetectionPostProcessParams)
ULMO_MAIN_AS(OneHot, OneHotParams, OneHotParams)
ULMO_MAIN_AS(Padding, PaddingParams, PaddingParams)
ULMO_MAIN_AS(RandomUniform, RandomUniformParams, RandomUniformParams)
ULMO_MAIN_AS(LayerNorm, LayerNormParams, LayerNormParams)
ULMO_MAIN_AS(TensorArray, TensorArrayParams, TensorArrayParams)
ULMO_MAIN_AS(LstmBlockCell, LstmBlockCellParams, LstmBlockCellParams)
ULMO_MAIN_AS(GridSample, GridSampleParams, GridSampleParams)
ULMO_MAIN_AS(Loop, LoopParams, LoopParams)
#undef ULMO_MAIN_AS

// ArgMax and ArgMin pick by their parameters, whatever the input's layout:
// the top-k selector (float positions, optionally their values) when the
// model asks for more than one position, for the values or for the uniform
// threshold; otherwise the position of the extreme as int32.
inline bool argMaxSelects(const ArgMaxParams* p) {
  return p &&
         (p->topK() > 1 || p->outMaxVal() != 0 || p->softmaxThreshold() != 0);
}
// The widest LRN window the engine plans.
constexpr int kMaxLrnWindow = 1 << 12;
// The most positions and values one selector row may hold.
constexpr int64_t kMaxArgMaxRow = INT32_MAX;

// The tag-32 blob of a Const or TrainableParam op: null unless the tag is 32
// and the table is present.
inline const Blob* mainAsBlob(const Op* op) {
  return op && op->main_type() == OpParameter::Blob ? op->main_as_Blob()
                                                    : nullptr;
}

// Address of the constant data the blob's data type selects (absent or 1
// float, 3 int32, 4 and 12 uint8, 6 int8); null for another tag or code, or
// when the selected vector is absent.
const void* blobDataPointer(const Op* op);

// False for Input, Const and TrainableParam, whose tensors are set up from
// the model rather than computed.
bool opNeedsComputing(const Op* op);

}  // namespace Ulmo

#endif  // ULMO_CORE_MODEL_H_
