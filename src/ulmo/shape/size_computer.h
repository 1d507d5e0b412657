// Shape inference: one size computer per operator type computes the extents
// (and where the operator defines them, element type and layout) of an
// operator's outputs from its parameters and inputs. The registry is filled
// once at engine start-up and only read afterwards.
//
//   if (!Ulmo::SizeComputer::computeOutputSize(op, inputs, outputs))
//     return Ulmo::NotResized;
//
// Flops are estimates in units of 2^20 operations (the base estimate and the
// loop sum divide by 1048576); a few computers of later operators quote
// theirs in units of 10^6, as each documents.
#ifndef ULMO_SHAPE_SIZE_COMPUTER_H_
#define ULMO_SHAPE_SIZE_COMPUTER_H_

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "ulmo/core/tensor.h"

namespace Ulmo {

struct Op;

class SizeComputer {
 public:
  virtual ~SizeComputer() = default;

  // Sets the outputs' shapes; false when the inputs do not fit the rule.
  virtual bool onComputeSize(const Op* op,
                             const std::vector<Tensor*>& inputs,
                             const std::vector<Tensor*>& outputs) const = 0;
  // Element count of output 0 / 2^20.
  virtual float onComputeFlops(const Op* op,
                               const std::vector<Tensor*>& inputs,
                               const std::vector<Tensor*>& outputs) const;

  // False for While and If and for any negative input extent (both
  // silently); else the registered rule;
  // else, with one output and at least one input, a copy of input 0's shape,
  // type and layout; else "Can't compute size for %d, name=%s\n" and false.
  static bool computeOutputSize(const Op* op,
                                const std::vector<Tensor*>& inputs,
                                const std::vector<Tensor*>& outputs);
  static float computeFlops(const Op* op,
                            const std::vector<Tensor*>& inputs,
                            const std::vector<Tensor*>& outputs);
  // Input indices whose content (not only shape) the rule reads.
  static std::vector<int> needInputContent(const Op* op, int inputCount);
  static std::vector<int> getInputsNeedingContent(const Op* op,
                                                  int inputCount) {
    return needInputContent(op, inputCount);
  }
  // Whether output values depend on the content of input `index` (false
  // for shape-only readers), used to decide constant folding.
  static bool inputContentRequired(int opType, int index);
  // numpy-style broadcast of all inputs into outputs[0]'s extents. Element
  // type and layout are the caller's. An input of more than 6 dimensions
  // prints a message and fails: the result holds at most 6 extents.
  static bool computeBroadcastSize(const Op* op,
                                   const std::vector<Tensor*>& inputs,
                                   const std::vector<Tensor*>& outputs);

  std::vector<int> contentInputs;
};

inline bool computeBroadcastShape(const Op* op,
                                  const std::vector<Tensor*>& inputs,
                                  const std::vector<Tensor*>& outputs) {
  return SizeComputer::computeBroadcastSize(op, inputs, outputs);
}

class SizeComputerRegistry {
 public:
  // Creates and fills the registry once; later calls do nothing.
  static void init();
  // Null before init.
  static SizeComputerRegistry* instance();

  // The first registration of a type wins; a refused computer is destroyed.
  bool insert(std::unique_ptr<SizeComputer> computer, int32_t type);
  const SizeComputer* find(int32_t type) const;
  std::vector<int32_t> types() const;

 private:
  std::map<int32_t, std::unique_ptr<SizeComputer>> map_;
};

// One row of the fixed registration order: the type, the content inputs its
// computer reads, and the factory (null until the computer is built; it then
// enters at its own row).
struct SizeComputerRegistration {
  int32_t type;
  std::vector<int> contentInputs;
  std::unique_ptr<SizeComputer> (*create)();
};
// The 98 rows in call order.
const std::vector<SizeComputerRegistration>& sizeComputerRegistrationOrder();
// Runs every row with a factory into `registry`.
void registerShapeComputers(SizeComputerRegistry* registry);

// Factories of the computers built so far (shape_reshape.cc).
std::unique_ptr<SizeComputer> createReshapeSizeComputer();
std::unique_ptr<SizeComputer> createFlattenSizeComputer();
std::unique_ptr<SizeComputer> createSqueezeSizeComputer();
std::unique_ptr<SizeComputer> createUnsqueezeSizeComputer();
std::unique_ptr<SizeComputer> createExpandDimsSizeComputer();
std::unique_ptr<SizeComputer> createTransposeSizeComputer();
std::unique_ptr<SizeComputer> createPermuteSizeComputer();
std::unique_ptr<SizeComputer> createConvertTensorSizeComputer();
std::unique_ptr<SizeComputer> createSpaceToDepthSizeComputer();
std::unique_ptr<SizeComputer> createDepthToSpaceSizeComputer();
std::unique_ptr<SizeComputer> createBatchToSpaceNDSizeComputer();
std::unique_ptr<SizeComputer> createUnravelIndexSizeComputer();
std::unique_ptr<SizeComputer> createRandomUniformSizeComputer();
// shape_elementwise.cc.
std::unique_ptr<SizeComputer> createBinaryOpSizeComputer();
std::unique_ptr<SizeComputer> createEltwiseSizeComputer();
std::unique_ptr<SizeComputer> createSelectSizeComputer();
std::unique_ptr<SizeComputer> createWhereSizeComputer();
std::unique_ptr<SizeComputer> createFillSizeComputer();
std::unique_ptr<SizeComputer> createOneHotSizeComputer();
std::unique_ptr<SizeComputer> createLinSpaceSizeComputer();
std::unique_ptr<SizeComputer> createDequantizeSizeComputer();
std::unique_ptr<SizeComputer> createCastSizeComputer();
std::unique_ptr<SizeComputer> createBroadcastToSizeComputer();
// shape_detection.cc.
std::unique_ptr<SizeComputer> createShapeSizeComputer();
std::unique_ptr<SizeComputer> createRankSizeComputer();
std::unique_ptr<SizeComputer> createSizeOpSizeComputer();
std::unique_ptr<SizeComputer> createProposalSizeComputer();
std::unique_ptr<SizeComputer> createCropAndResizeSizeComputer();
std::unique_ptr<SizeComputer> createGridSampleSizeComputer();
// shape_matrix.cc.
std::unique_ptr<SizeComputer> createArgMaxSizeComputer();
std::unique_ptr<SizeComputer> createTopKV2SizeComputer();
std::unique_ptr<SizeComputer> createUniqueSizeComputer();
std::unique_ptr<SizeComputer> createSegmentSizeComputer();
std::unique_ptr<SizeComputer> createReduceJoinSizeComputer();
std::unique_ptr<SizeComputer> createCosineSimilaritySizeComputer();
std::unique_ptr<SizeComputer> createInnerProductSizeComputer();
// MatMul and BatchMatMul (one object each); flops in units of 10^6.
std::unique_ptr<SizeComputer> createMatMulSizeComputer();
std::unique_ptr<SizeComputer> createConvolution3DSizeComputer();
// shape_slice_join.cc.
std::unique_ptr<SizeComputer> createConcatSizeComputer();
std::unique_ptr<SizeComputer> createPackSizeComputer();
std::unique_ptr<SizeComputer> createUnpackSizeComputer();
std::unique_ptr<SizeComputer> createSliceSizeComputer();
std::unique_ptr<SizeComputer> createSliceTfSizeComputer();
std::unique_ptr<SizeComputer> createTileSizeComputer();
std::unique_ptr<SizeComputer> createPaddingSizeComputer();
std::unique_ptr<SizeComputer> createCropSizeComputer();
std::unique_ptr<SizeComputer> createGatherSizeComputer();
std::unique_ptr<SizeComputer> createScatterNdSizeComputer();
std::unique_ptr<SizeComputer> createStridedSliceComputer();
std::unique_ptr<SizeComputer> createGatherNDSizeComputer();
std::unique_ptr<SizeComputer> createSpaceToBatchNDSizeComputer();
// shape_reduction.cc.
std::unique_ptr<SizeComputer> createReductionSizeComputer();
std::unique_ptr<SizeComputer> createGRUSizeComputer();
std::unique_ptr<SizeComputer> createNmsV2SizeComputer();
// shape_convolution.cc; flops in units of 10^6.
std::unique_ptr<SizeComputer> createConvSizeComputer();
std::unique_ptr<SizeComputer> createDilation2DSizeComputer();
std::unique_ptr<SizeComputer> createConvGradSizeComputer();
std::unique_ptr<SizeComputer> createDeconvSizeComputer();
// shape_pool_resize.cc; flops in units of 2^20.
std::unique_ptr<SizeComputer> createPoolSizeComputer();
std::unique_ptr<SizeComputer> createPool3DSizeComputer();
std::unique_ptr<SizeComputer> createQuantizedAvgPoolSizeComputer();
std::unique_ptr<SizeComputer> createQuantizedMaxPoolSizeComputer();
std::unique_ptr<SizeComputer> createRoiPoolingSizeComputer();
std::unique_ptr<SizeComputer> createResizeSizeComputer();
std::unique_ptr<SizeComputer> createInterpSizeComputer();
std::unique_ptr<SizeComputer> createPriorBoxSizeComputer();
std::unique_ptr<SizeComputer> createDetectionOutputSizeComputer();
std::unique_ptr<SizeComputer> createDetectionPostProcessSizeComputer();
// shape_lstm.cc
std::unique_ptr<SizeComputer> createLSTMSizeComputer();
std::unique_ptr<SizeComputer> createLSTMBlockCellSizeComputer();
// shape_tensor_array.cc
std::unique_ptr<SizeComputer> createTensorArraySizeComputer();
std::unique_ptr<SizeComputer> createArraySizeSizeComputer();
std::unique_ptr<SizeComputer> createArrayReadSizeComputer();
std::unique_ptr<SizeComputer> createArrayWriteSizeComputer();
std::unique_ptr<SizeComputer> createArrayGatherSizeComputer();
std::unique_ptr<SizeComputer> createArrayScatterSizeComputer();
std::unique_ptr<SizeComputer> createArraySplitSizeComputer();
std::unique_ptr<SizeComputer> createArrayConcatSizeComputer();
// shape_misc.cc
std::unique_ptr<SizeComputer> createRangeSizeComputer();
std::unique_ptr<SizeComputer> createSetDiff1DSizeComputer();
std::unique_ptr<SizeComputer> createAsStringSizeComputer();
std::unique_ptr<SizeComputer> createPluginSizeComputer();

}  // namespace Ulmo

#endif  // ULMO_SHAPE_SIZE_COMPUTER_H_
