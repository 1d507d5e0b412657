// Every operator type the engine promises is reachable: the creator list,
// the size-computer list and the geometry list are compared row by row, in
// order, with the engine's fixed tables; no type is registered twice, every
// row has its function, and what a row registers is what the registries
// hold after start-up.
#include <cstring>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/core/model.h"
#include "ulmo/geometry/geometry_computer.h"
#include "ulmo/shape/size_computer.h"

namespace Ulmo {
namespace test_registration_check {

// Rows whose functions come with the loop operator and the sequence
// operators, built alongside this list; they may still be empty here.
// Nothing else may be.
const std::set<int> kPendingCreators = {};
// Keyed by operator type. A type listed here skips only the function and registry checks of its
// row; its place, name and uniqueness are still tested. The set is empty, so no row is skipped.
const std::set<int> kPendingSizeRules = {};
// Keyed by row name instead of type, since one geometry row covers several types. A name listed
// here skips the function check and both table checks of that row.
const std::set<std::string> kPendingGeometry = {};
// A finer exemption for single types inside a row that is otherwise tested. Only the kind 2 loop
// consults it, so a main type listed here would still be checked.
const std::set<int> kPendingGeometryTypes = {};

// Holds both number and name because they are tested against different sources: the number against
// the registered row, the name against the model's enum for that registered number. Renumbering an
// operator in the enum therefore shows up even if the rows stay as they were.
struct CreatorRow {
  int type;
  const char* name;
};

// The call order of the CPU creators.
const CreatorRow kCreators[] = {
    {88, "CropAndResize"},
    {16, "ArgMax"},
    {131, "ArgMin"},
    {12, "Scale"},
    {262, "Select"},
    {6, "Softmax"},
    {119, "DetectionPostProcess"},
    {57, "Cast"},
    {39, "Proposal"},
    {30, "Interp"},
    {604, "GridSample"},
    {24, "DetectionOutput"},
    {123, "UnravelIndex"},
    {98, "MatMul"},
    {105, "Moments"},
    {45, "Segment"},
    {11, "InstanceNorm"},
    {104, "QuantizedLogistic"},
    {97, "Where"},
    {82, "QuantizedMaxPool"},
    {22, "Deconvolution"},
    {19, "BinaryOp"},
    {100, "QuantizedDepthwiseConv2D"},
    {101, "QuantizedSoftmax"},
    {4, "Pooling"},
    {120, "ScatterNd"},
    {256, "Plugin"},
    {514, "Int8ToFloat"},
    {42, "ROIPooling"},
    {86, "TopKV2"},
    {50, "UnaryOp"},
    {40, "Reduction"},
    {5, "ReLU"},
    {8, "PReLU"},
    {65, "ReLU6"},
    {26, "Unique"},
    {513, "DepthwiseConvInt8"},
    {121, "OneHot"},
    {516, "PoolInt8"},
    {115, "MatrixBandPart"},
    {102, "QuantizedAdd"},
    {52, "DeconvolutionDepthwise"},
    {515, "FloatToInt8"},
    {130, "LinSpace"},
    {90, "NonMaxSuppressionV2"},
    {75, "Dequantize"},
    {128, "Raster"},
    {600, "While"},
    {14, "ConvolutionDepthwise"},
    {91, "Range"},
    {73, "TfQuantizedConv2D"},
    {87, "QuantizedAvgPool"},
    {1, "Convolution"},
    {517, "ConvInt8"},
    {106, "RNNSequenceGRU"},
    {13, "Eltwise"},
    {56, "AsString"},
    {132, "RandomUniform"},
    {265, "SetDiff1D"},
    {62, "ReduceJoin"},
    {518, "EltwiseInt8"},
    {603, "LayerNorm"},
};

// The registration order of the size computers, by the model's type names.
const char* const kSizeRules[] = {
    "Shape",
    "PriorBox",
    "AsString",
    "BroadcastTo",
    "Interp",
    "Crop",
    "MatMul",
    "BatchMatMul",
    "Reshape",
    "QuantizedReshape",
    "Flatten",
    "StridedSlice",
    "Pooling",
    "PoolInt8",
    "InnerProduct",
    "Reduction",
    "QuantizedAvgPool",
    "ArgMax",
    "ArgMin",
    "GridSample",
    "DepthToSpace",
    "SliceTf",
    "Select",
    "Segment",
    "Resize",
    "Transpose",
    "Where",
    "Squeeze",
    "Unsqueeze",
    "RandomUniform",
    "BinaryOp",
    "NonMaxSuppressionV2",
    "GatherV2",
    "Gather",
    "Convolution3D",
    "Concat",
    "QuantizedConcat",
    "Cast",
    "FloatToInt8",
    "Int8ToFloat",
    "BatchToSpaceND",
    "LinSpace",
    "Tile",
    "SetDiff1D",
    "Eltwise",
    "SpatialProduct",
    "DetectionOutput",
    "DetectionPostProcess",
    "Size",
    "ConvertTensor",
    "GatherND",
    "Permute",
    "ExpandDims",
    "OneHot",
    "ROIPooling",
    "Padding",
    "SpaceToDepth",
    "UnravelIndex",
    "Dequantize",
    "Plugin",
    "CropAndResize",
    "QuantizedMaxPool",
    "Pooling3D",
    "Moments",
    "Range",
    "Unpack",
    "TopKV2",
    "Unique",
    "RNNSequenceGRU",
    "Fill",
    "Proposal",
    "CosineSimilarity",
    "TensorArray",
    "TensorArraySize",
    "TensorArrayRead",
    "TensorArrayWrite",
    "TensorArrayGather",
    "TensorArrayScatter",
    "TensorArraySplit",
    "TensorArrayConcat",
    "Convolution",
    "ConvolutionDepthwise",
    "TfQuantizedConv2D",
    "QuantizedDepthwiseConv2D",
    "ConvInt8",
    "DepthwiseConvInt8",
    "Dilation2D",
    "Conv2DBackPropFilter",
    "ScatterNd",
    "Rank",
    "LSTM",
    "LSTMBlockCell",
    "Slice",
    "ReduceJoin",
    "SpaceToBatchND",
    "Pack",
    "Deconvolution",
    "DeconvolutionDepthwise",
};

// One expected geometry row. The kind is the index passed to the registry's table(): mainTypes
// must be found in table(0), secondTypes in table(2). A row may fill either list or both, as LSTM
// does with 141 in the first and 32 in the second.
struct GeometryRow {
  const char* name;
  std::vector<int> mainTypes;    // kind 0
  std::vector<int> secondTypes;  // kind 2
};

// Order matters here: row i is compared with the i-th registered row. Only the name is compared
// directly; the type numbers are checked later by looking them up in the registry's tables.
const GeometryRow kGeometry[] = {
    {"ShapeOps", {71, 92, 38, 93}, {}},
    {"Permute", {94, 36}, {}},
    {"Tile", {49}, {}},
    {"Reshape", {17, 46, 110, 28, 29, 84}, {}},
    {"Reduction", {40}, {}},
    {"InnerProduct", {9}, {}},
    {"DepthToSpace", {108, 109}, {}},
    {"BroadcastTo", {122}, {}},
    {"ConvertTensor", {129}, {}},
    {"CosineSimilarity", {111}, {}},
    {"NC4HW4Convert", {517, 513, 14, 52, 4, 30, 55, 514, 515}, {}},
    {"CropPad", {23, 35}, {}},
    {"StridedSlice", {60}, {}},
    {"Select", {262}, {}},
    {"TensorArray", {133, 134, 135, 136, 137, 138, 139, 140}, {}},
    {"Reverse", {113, 142}, {}},
    {"LSTM", {141}, {32}},
    {"Conv2DBackPropFilter", {257}, {}},
    {"SpatialProduct", {51}, {}},
    {"Convolution3D", {112}, {}},
    {"Convolution", {1, 22}, {}},
    {"Fill", {89, 263, 268}, {}},
    {"Gather", {}, {79, 80, 118}},
    {"BatchMatMul", {}, {107, 98}},
    {"PoolGrad", {260}, {}},
    {"Dilation2D", {116}, {}},
    {"SpaceToBatchND", {68, 69}, {}},
    {"Pooling3D", {114}, {}},
    {"ELU", {25, 72}, {}},
    {"Threshold", {48}, {}},
    {"LRN", {10, 34}, {}},
    {"Slice", {44, 96, 95}, {}},
    {"Concat", {103, 0, 63}, {}},
    {"TanH", {47, 43}, {}},
    {"Binary", {19}, {}},
};

TEST(RegistrationCheckTest, CreatorsInOrderOnceEachAndFilled) {
  // Runs before the rows and the registry are read. Each test makes the call itself, so none
  // depends on another test having run first.
  registerEngineOnce();
  const auto& rows = cpuOpRegistrationOrder();
  // Fatal on purpose: the loop is bounded by rows.size() but also indexes kCreators, so a longer
  // registration list would read past the end of the array.
  ASSERT_EQ(std::size(kCreators), rows.size());
  std::set<int> seen;
  for (size_t i = 0; i < rows.size(); ++i) {
    // Positions in failure messages count from 1, so index 0 is reported as "1 CropAndResize".
    SCOPED_TRACE(std::to_string(i + 1) + " " + kCreators[i].name);
    EXPECT_EQ(kCreators[i].type, rows[i].type);
    EXPECT_STREQ(kCreators[i].name,
                 EnumNameOpType(static_cast<OpType>(rows[i].type)));
    // insert() reports false in second when the type is already in the set. The row-by-row
    // comparison alone would accept a duplicate that had been entered in both lists.
    EXPECT_TRUE(seen.insert(rows[i].type).second) << "type twice";
    if (kPendingCreators.count(rows[i].type))
      continue;
    EXPECT_NE(nullptr, rows[i].registerFunction);
    // A non-null function in the row does not prove that it registered anything. This lookup shows
    // that start-up left a creator under the row's own type.
    EXPECT_NE(nullptr, CPUBackend::getCreator(rows[i].type));
  }
  // Raster and While enter one creator, each at its own row.
  EXPECT_EQ(CPUBackend::getCreator(128), CPUBackend::getCreator(600));
}

TEST(RegistrationCheckTest, SizeRulesInOrderOnceEachAndFilled) {
  registerEngineOnce();
  const auto& rows = sizeComputerRegistrationOrder();
  // Fatal because kSizeRules is indexed with positions taken from rows.
  ASSERT_EQ(std::size(kSizeRules), rows.size());
  std::set<int> seen;
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(std::to_string(i + 1) + " " + kSizeRules[i]);
    // The expected list has names only, so the registered number is turned into its enum name
    // before comparing. STREQ compares the characters; comparing the two pointers would say
    // nothing about the text.
    EXPECT_STREQ(kSizeRules[i],
                 EnumNameOpType(static_cast<OpType>(rows[i].type)));
    EXPECT_TRUE(seen.insert(rows[i].type).second) << "type twice";
    if (kPendingSizeRules.count(rows[i].type))
      continue;
    EXPECT_NE(nullptr, rows[i].create);
    // Goes through the registry by type, so a row that has a create function but never reached the
    // registry still fails.
    EXPECT_NE(nullptr, SizeComputerRegistry::instance()->find(rows[i].type));
  }
}

TEST(RegistrationCheckTest, GeometryInOrderOnceEachAndFilled) {
  registerEngineOnce();
  const auto& rows = geometryRegistrationOrder();
  // Guards the indexing of kGeometry below, as the loop runs over the registered rows.
  ASSERT_EQ(std::size(kGeometry), rows.size());
  const GeometryComputerRegistry* registry =
      GeometryComputerRegistry::instance();
  // Fatal since the loop dereferences the pointer for its table lookups.
  ASSERT_NE(nullptr, registry);
  // Shared by all rows and both kinds, so a type may appear once in the whole geometry table, not
  // once per row or once per list.
  std::set<int> seen;
  for (size_t i = 0; i < rows.size(); ++i) {
    const GeometryRow& want = kGeometry[i];
    SCOPED_TRACE(std::to_string(i + 1) + " " + want.name);
    EXPECT_STREQ(want.name, rows[i].name);
    // Iterates over pointers to the two lists, which avoids copying the vectors. This pass tests
    // the expected table itself and runs before the pending check, so even a pending row may not
    // repeat a type.
    for (const auto* types : {&want.mainTypes, &want.secondTypes}) {
      for (int type : *types)
        EXPECT_TRUE(seen.insert(type).second) << type << " twice";
    }
    if (kPendingGeometry.count(want.name))
      continue;
    EXPECT_NE(nullptr, rows[i].registerFunction);
    // Ties the expected numbers to the real registration: renaming nothing but dropping type 36
    // from the Permute row's registration, for example, would fail here and not at the name check.
    for (int type : want.mainTypes)
      EXPECT_EQ(1u, registry->table(0).count(type)) << type;
    for (int type : want.secondTypes) {
      // Skips both lookups for this one type; the remaining types of the row are still tested.
      if (kPendingGeometryTypes.count(type))
        continue;
      EXPECT_EQ(1u, registry->table(2).count(type)) << type;
      // A second type must be in table 2 alone. For the LSTM row, 32 has to be missing from table
      // 0 although 141 of the same row is required there.
      EXPECT_EQ(0u, registry->table(0).count(type)) << type;
    }
  }
}

}  // namespace test_registration_check
}  // namespace Ulmo
