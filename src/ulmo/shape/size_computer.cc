/*
 * Works out an operator's output sizes, its flops estimate and the inputs whose values sizing
 * needs, by looking up a computer under the operator's type number. The static methods of
 * SizeComputer share one process-wide registry and have fallbacks for types without a computer.
 * SizeComputerRegistry::init creates the registry and fills it from the table near the end. It has
 * to run before sizing: until then the registry is null and operators are treated as if none had a
 * computer. Broadcasting and inputContentRequired do not use the registry.
 */
#include "ulmo/shape/size_computer.h"

#include <cstdio>
#include <utility>

#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/core/ulmo_log.h"

namespace Ulmo {

namespace {

// Scales element counts to units of 1024 * 1024, so a 1024 x 1024 output counts as 1.0.
constexpr float kFlopsUnit = 1.0f / 1048576.0f;

SizeComputerRegistry*& sizeRegistry() {
  static SizeComputerRegistry* registry = nullptr;
  return registry;
}

// In double: a flops estimate, and free of integer overflow.
double sizeElementCount(const Tensor* t) {
  // Starting at 1 makes a scalar count as one element; an extent of 0 makes the whole count 0.
  double n = 1;
  for (int i = 0; i < t->dimensions(); ++i)
    n *= t->length(i);
  return n;
}

// The 0 for a null op is also the type registered for Concat, so callers must test op itself
// before a registry lookup.
int opTypeOf(const Op* op) {
  return op ? static_cast<int>(op->type()) : 0;
}

}  // namespace

// Default estimate: one operation per element of the first output. Further outputs are not
// counted.
float SizeComputer::onComputeFlops(const Op* op,
                                   const std::vector<Tensor*>& inputs,
                                   const std::vector<Tensor*>& outputs) const {
  if (outputs.empty() || !outputs[0])
    return 0.0f;
  return static_cast<float>(sizeElementCount(outputs[0])) * kFlopsUnit;
}

// A registered computer decides alone: when it returns false, the copy fallback below is not
// tried. That fallback serves a null op and types without a computer, and it needs exactly one
// output and a non-null first input.
bool SizeComputer::computeOutputSize(const Op* op,
                                     const std::vector<Tensor*>& inputs,
                                     const std::vector<Tensor*>& outputs) {
  if (op) {
    const int type = opTypeOf(op);
    // Refused before the lookup, so that these two never reach the fallback, which would give them
    // the first input's shape.
    if (type == static_cast<int>(OpType::While) ||
        type == static_cast<int>(OpType::If)) {
      return false;
    }
    // Computers can rely on non-null inputs without negative extents: an input of {-1, 3} ends
    // here. A null op skips this test.
    for (const Tensor* input : inputs) {
      if (!input)
        return false;
      for (int i = 0; i < input->dimensions(); ++i) {
        if (input->length(i) < 0)
          return false;
      }
    }
    const SizeComputerRegistry* registry = SizeComputerRegistry::instance();
    const SizeComputer* computer = registry ? registry->find(type) : nullptr;
    if (computer)
      return computer->onComputeSize(op, inputs, outputs);
  }
  if (!inputs.empty() && outputs.size() == 1 && inputs[0] && outputs[0]) {
    Tensor* out = outputs[0];
    const Tensor* in = inputs[0];
    if (out != in) {
      TensorUtils::copyShape(in, out, /*copyLayout=*/true);
      out->setElementType(in->getType());
    }
    return true;
  }
  const char* name = op && op->name() ? op->name()->c_str() : "";
  UlmoPrint("Can't compute size for %d, name=%s\n", opTypeOf(op), name);
  return false;
}

// Tries three sources in order: the registered computer, the commands of a While loop, and the
// element counts of the outputs. A While without loop parameters goes on to the third.
float SizeComputer::computeFlops(const Op* op,
                                 const std::vector<Tensor*>& inputs,
                                 const std::vector<Tensor*>& outputs) {
  const int type = opTypeOf(op);
  const SizeComputerRegistry* registry = SizeComputerRegistry::instance();
  const SizeComputer* computer =
      op && registry ? registry->find(type) : nullptr;
  if (computer)
    return computer->onComputeFlops(op, inputs, outputs);
  if (type == static_cast<int>(OpType::While)) {
    if (const LoopParams* loop = mainAsLoop(op)) {
      float sum = 0.0f;
      if (loop->commands()) {
        for (const RegionCommand* command : *loop->commands()) {
          // The cost needs three extents, so a command with fewer adds nothing.
          if (!command || !command->size() || command->size()->size() < 3)
            continue;
          const auto* size = command->size();
          // The factors are converted first because their product can pass int32: 2048 * 2048 *
          // 1024 is 4294967296. A command of 64 x 128 x 128 is 1 unit, so with a loopCount of 10
          // it adds 10 to the result.
          sum += static_cast<float>(size->Get(0)) *
                 static_cast<float>(size->Get(1)) *
                 static_cast<float>(size->Get(2)) * kFlopsUnit;
        }
      }
      return sum * static_cast<float>(loop->loopCount());
    }
  }
  float sum = 0.0f;
  for (const Tensor* out : outputs) {
    if (out)
      sum += static_cast<float>(sizeElementCount(out)) * kFlopsUnit;
  }
  return sum;
}

// Names the inputs whose values, not just shapes, sizing reads. A registered list is returned as
// it stands, whatever inputCount is, so it can hold an index the operator has no input for.
std::vector<int> SizeComputer::needInputContent(const Op* op, int inputCount) {
  if (!op)
    return {};
  const int type = opTypeOf(op);
  // The table row for Deconvolution has an empty list because the need depends on the parameters:
  // with shapeFromInput set and 3 inputs, the result is index 2. Squeeze and Unsqueeze below
  // depend on the input count in the same way.
  if (type == static_cast<int>(OpType::Deconvolution)) {
    const Convolution2D* conv = mainAsConvolution2D(op);
    if (conv && conv->common() && conv->common()->shapeFromInput())
      return {inputCount - 1};
  }
  if (inputCount >= 2 && (type == static_cast<int>(OpType::Squeeze) ||
                          type == static_cast<int>(OpType::Unsqueeze))) {
    return {1};
  }
  const SizeComputerRegistry* registry = SizeComputerRegistry::instance();
  const SizeComputer* computer = registry ? registry->find(type) : nullptr;
  if (computer)
    return computer->contentInputs;
  return {};
}

// Answers from the type number alone, so it also works before init. Types not named here, unknown
// numbers included, report each input as required.
bool SizeComputer::inputContentRequired(int opType, int index) {
  switch (static_cast<OpType>(opType)) {
    case OpType::Const:
    case OpType::PriorBox:
    case OpType::Shape:
    case OpType::Rank:
    case OpType::Size:
    case OpType::ZerosLike:
    case OpType::ZeroGrad:
      return false;
    // Only input 1 is exempt. For Reshape, Interp and Reduction it is also the content input in
    // the registration table.
    case OpType::Reshape:
    case OpType::Crop:
    case OpType::Interp:
    case OpType::Reduction:
    case OpType::Resize:
      return index != 1;
    default:
      return true;
  }
}

// Shapes are aligned at their last axis, and missing leading axes act as 1. {2, 3, 4} with {3, 1}
// gives {2, 3, 4}; {2, 3} with {2} fails because 3 meets 2. The output's element type and layout
// are left to the caller.
bool SizeComputer::computeBroadcastSize(const Op* op,
                                        const std::vector<Tensor*>& inputs,
                                        const std::vector<Tensor*>& outputs) {
  if (outputs.empty() || !outputs[0] || inputs.empty())
    return false;
  const Tensor* widest = nullptr;
  for (const Tensor* input : inputs) {
    if (!input)
      return false;
    // result below has kMaxDimensions entries and is indexed by the widest rank, so the limit has
    // to hold for each input first.
    if (input->dimensions() > TensorDescription::kMaxDimensions) {
      UlmoPrint("Broad cast error, %d dimensions exceed %d\n",
                input->dimensions(), TensorDescription::kMaxDimensions);
      return false;
    }
    if (!widest || input->dimensions() > widest->dimensions())
      widest = input;
  }
  const int rank = widest->dimensions();
  int result[TensorDescription::kMaxDimensions] = {};
  for (int i = 0; i < rank; ++i)
    result[i] = widest->length(i);
  for (const Tensor* input : inputs) {
    if (input == widest)
      continue;
    const int count = input->dimensions();
    for (int k = 0; k < count; ++k) {
      const int e = input->length(k);
      int& r = result[rank - count + k];
      if (e != r) {
        if (e != 1 && r != 1) {
          UlmoPrint("Broad cast error, dim1 = %d, dim2 = %d\n", e, r);
          return false;
        }
        // One of the two is 1 here, so the product is the other one; 1 against 0 gives 0.
        r = e * r;
      }
    }
  }
  Tensor* out = outputs[0];
  // Written only after all inputs are merged, so a failed broadcast leaves the output's shape
  // unchanged.
  out->setDimensions(rank);
  for (int i = 0; i < rank; ++i)
    out->setLength(i, result[i]);
  return true;
}

// Later calls return at once. The pointer is set before the rows are added, so init has to finish
// before other threads look up computers.
void SizeComputerRegistry::init() {
  if (sizeRegistry())
    return;
  auto* registry = new SizeComputerRegistry();  // lives for the process
  sizeRegistry() = registry;
  registerShapeComputers(registry);
}

void initSizeComputerRegistry() {
  SizeComputerRegistry::init();
}

SizeComputerRegistry* SizeComputerRegistry::instance() {
  return sizeRegistry();
}

// Takes ownership of the computer. A type already present is refused and the earlier entry stays,
// so if two table rows shared a type, the first would win.
bool SizeComputerRegistry::insert(std::unique_ptr<SizeComputer> computer,
                                  int32_t type) {
  if (!computer || map_.count(type))
    return false;
  map_.emplace(type, std::move(computer));
  return true;
}

// The registry keeps ownership of the result. Null sends computeOutputSize and computeFlops to
// their fallbacks.
const SizeComputer* SizeComputerRegistry::find(int32_t type) const {
  auto it = map_.find(type);
  return it == map_.end() ? nullptr : it->second.get();
}

std::vector<int32_t> SizeComputerRegistry::types() const {
  std::vector<int32_t> out;
  for (const auto& entry : map_)
    out.push_back(entry.first);
  return out;
}

// Each row holds the type number used for lookup, the zero-based inputs whose values sizing reads,
// and the factory. The trailing name is only a label. The list has to agree with the computer:
// TensorArrayWrite names input 1, and TensorArraySizeComputer fails when it cannot read the index
// there.
const std::vector<SizeComputerRegistration>& sizeComputerRegistrationOrder() {
  static const std::vector<SizeComputerRegistration> kOrder = {
      {71, {}, createShapeSizeComputer},               // Shape
      {38, {}, createPriorBoxSizeComputer},            // PriorBox
      {56, {}, createAsStringSizeComputer},            // AsString
      {122, {1}, createBroadcastToSizeComputer},       // BroadcastTo
      {30, {1}, createInterpSizeComputer},             // Interp
      {23, {}, createCropSizeComputer},                // Crop
      {98, {}, createMatMulSizeComputer},              // MatMul
      {107, {}, createMatMulSizeComputer},             // BatchMatMul
      {17, {1}, createReshapeSizeComputer},            // Reshape
      {84, {1}, createReshapeSizeComputer},            // QuantizedReshape
      {29, {}, createFlattenSizeComputer},             // Flatten
      {60, {1, 2, 3}, createStridedSliceComputer},     // StridedSlice
      {4, {}, createPoolSizeComputer},                 // Pooling
      {516, {}, createPoolSizeComputer},               // PoolInt8
      {9, {}, createInnerProductSizeComputer},         // InnerProduct
      {40, {1}, createReductionSizeComputer},          // Reduction
      {87, {}, createQuantizedAvgPoolSizeComputer},    // QuantizedAvgPool
      {16, {}, createArgMaxSizeComputer},              // ArgMax
      {131, {}, createArgMaxSizeComputer},             // ArgMin
      {604, {}, createGridSampleSizeComputer},         // GridSample
      {108, {}, createDepthToSpaceSizeComputer},       // DepthToSpace
      {95, {1, 2}, createSliceTfSizeComputer},         // SliceTf
      {262, {}, createSelectSizeComputer},             // Select
      {45, {1}, createSegmentSizeComputer},            // Segment
      {55, {}, createResizeSizeComputer},              // Resize
      {94, {1}, createTransposeSizeComputer},          // Transpose
      {97, {0}, createWhereSizeComputer},              // Where
      {46, {}, createSqueezeSizeComputer},             // Squeeze
      {110, {}, createUnsqueezeSizeComputer},          // Unsqueeze
      {132, {0}, createRandomUniformSizeComputer},     // RandomUniform
      {19, {}, createBinaryOpSizeComputer},            // BinaryOp
      {90, {2, 3}, createNmsV2SizeComputer},           // NonMaxSuppressionV2
      {80, {2}, createGatherSizeComputer},             // GatherV2
      {79, {}, createGatherSizeComputer},              // Gather
      {112, {}, createConvolution3DSizeComputer},      // Convolution3D
      {0, {}, createConcatSizeComputer},               // Concat
      {103, {}, createConcatSizeComputer},             // QuantizedConcat
      {57, {}, createCastSizeComputer},                // Cast
      {515, {}, createCastSizeComputer},               // FloatToInt8
      {514, {}, createCastSizeComputer},               // Int8ToFloat
      {69, {1, 2}, createBatchToSpaceNDSizeComputer},  // BatchToSpaceND
      {130, {2}, createLinSpaceSizeComputer},          // LinSpace
      {49, {1}, createTileSizeComputer},               // Tile
      {265, {0, 1}, createSetDiff1DSizeComputer},      // SetDiff1D
      {13, {}, createEltwiseSizeComputer},             // Eltwise
      {51, {}, createEltwiseSizeComputer},             // SpatialProduct
      {24, {}, createDetectionOutputSizeComputer},     // DetectionOutput
      {119,
       {},
       createDetectionPostProcessSizeComputer},        // DetectionPostProcess
      {93, {}, createSizeOpSizeComputer},              // Size
      {129, {}, createConvertTensorSizeComputer},      // ConvertTensor
      {118, {}, createGatherNDSizeComputer},           // GatherND
      {36, {}, createPermuteSizeComputer},             // Permute
      {28, {1}, createExpandDimsSizeComputer},         // ExpandDims
      {121, {1}, createOneHotSizeComputer},            // OneHot
      {42, {}, createRoiPoolingSizeComputer},          // ROIPooling
      {35, {1}, createPaddingSizeComputer},            // Padding
      {109, {}, createSpaceToDepthSizeComputer},       // SpaceToDepth
      {123, {}, createUnravelIndexSizeComputer},       // UnravelIndex
      {75, {}, createDequantizeSizeComputer},          // Dequantize
      {256, {}, createPluginSizeComputer},             // Plugin
      {88, {3}, createCropAndResizeSizeComputer},      // CropAndResize
      {82, {}, createQuantizedMaxPoolSizeComputer},    // QuantizedMaxPool
      {114, {}, createPool3DSizeComputer},             // Pooling3D
      {105, {}, nullptr},                              // Moments
      {91, {0, 1, 2}, createRangeSizeComputer},        // Range
      {96, {}, createUnpackSizeComputer},              // Unpack
      {86, {1}, createTopKV2SizeComputer},             // TopKV2
      {26, {0}, createUniqueSizeComputer},             // Unique
      {106, {}, createGRUSizeComputer},                // RNNSequenceGRU
      {89, {0}, createFillSizeComputer},               // Fill
      {39, {}, createProposalSizeComputer},            // Proposal
      {111, {2}, createCosineSimilaritySizeComputer},  // CosineSimilarity
      {133, {0}, createTensorArraySizeComputer},       // TensorArray
      {134, {}, createArraySizeSizeComputer},          // TensorArraySize
      {135, {1}, createArrayReadSizeComputer},         // TensorArrayRead
      {136, {1}, createArrayWriteSizeComputer},        // TensorArrayWrite
      {137, {1}, createArrayGatherSizeComputer},       // TensorArrayGather
      {138, {1}, createArrayScatterSizeComputer},      // TensorArrayScatter
      {139, {2}, createArraySplitSizeComputer},        // TensorArraySplit
      {140, {}, createArrayConcatSizeComputer},        // TensorArrayConcat
      {1, {}, createConvSizeComputer},                 // Convolution
      {14, {}, createConvSizeComputer},                // ConvolutionDepthwise
      {73, {}, createConvSizeComputer},                // TfQuantizedConv2D
      {100, {}, createConvSizeComputer},           // QuantizedDepthwiseConv2D
      {517, {}, createConvSizeComputer},           // ConvInt8
      {513, {}, createConvSizeComputer},           // DepthwiseConvInt8
      {116, {}, createDilation2DSizeComputer},     // Dilation2D
      {257, {}, createConvGradSizeComputer},       // Conv2DBackPropFilter
      {120, {2}, createScatterNdSizeComputer},     // ScatterNd
      {92, {}, createRankSizeComputer},            // Rank
      {32, {}, createLSTMSizeComputer},            // LSTM
      {141, {}, createLSTMBlockCellSizeComputer},  // LSTMBlockCell
      {44, {}, createSliceSizeComputer},           // Slice
      {62, {1}, createReduceJoinSizeComputer},     // ReduceJoin
      {68, {1, 2}, createSpaceToBatchNDSizeComputer},  // SpaceToBatchND
      {63, {}, createPackSizeComputer},                // Pack
      {22, {}, createDeconvSizeComputer},              // Deconvolution
      {52, {}, createDeconvSizeComputer},              // DeconvolutionDepthwise
  };
  return kOrder;
}

// Each row gets its own computer, even where rows share a factory, because contentInputs belongs
// to the instance: GatherV2 lists input 2 and Gather lists none, both through
// createGatherSizeComputer.
void registerShapeComputers(SizeComputerRegistry* registry) {
  for (const SizeComputerRegistration& row : sizeComputerRegistrationOrder()) {
    // Moments has no factory, so find returns null for it and the general fallbacks apply.
    if (!row.create)
      continue;
    std::unique_ptr<SizeComputer> computer = row.create();
    // Has to come before the insert, which moves the computer away.
    computer->contentInputs = row.contentInputs;
    registry->insert(std::move(computer), row.type);
  }
}

}  // namespace Ulmo
