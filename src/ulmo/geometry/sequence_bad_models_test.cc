// Broken models of the sequence and training-graph operators: GRU and LSTM
// cells and LSTM sequences with weight blobs that disagree with the shapes,
// sequences of length 0, a single initial state, tensor-array indices
// outside the array and flows without an array record, 7-D inputs, gradient
// rewrites with unsupported groups or kinds, 3-D convolutions with short
// weights. Each run ends in a code,
// never a fault; the same models seed the session fuzzer.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/core/model.h"
#include "ulmo/geometry/geometry_computer.h"
#include "ulmo/shape/size_computer.h"
#include "ulmo/testing/bad_models.h"
#include "ulmo/testing/model_builder.h"

namespace Ulmo {
namespace test_sequence_bad {

using Seed = testkit::ModelSeed;

template <typename T>
OpParameterUnion P(OpParameter tag, T t) {
  return testkit::makeParam(tag, std::move(t));
}

// Float inputs of `shapes` (NCHW), one op, output "y" (and y1.. when more).
std::vector<uint8_t> Model(OpType type,
                           const std::vector<std::vector<int>>& shapes,
                           OpParameterUnion param,
                           int outputs = 1) {
  testkit::ModelBuilder m;
  std::vector<int> ins;
  for (size_t i = 0; i < shapes.size(); ++i)
    ins.push_back(m.addInput("x" + std::to_string(i), shapes[i], 1, 0));
  std::vector<int> outs = {m.addTensor("y")};
  for (int i = 1; i < outputs; ++i)
    outs.push_back(m.addTensor("y" + std::to_string(i)));
  m.addOp(type, "op", ins, outs, std::move(param));
  return m.finish();
}

OpParameterUnion Gru(int units, bool bidirectional) {
  GruParamsT p;
  p.numUnits = units;
  p.isBidirectional = bidirectional;
  return P(OpParameter::GruParams, p);
}

// A tensor array of `size` written at `at` and read back at `read`; the
// write's flow is `flowFromArray` or a plain input without a record.
std::vector<uint8_t> ArrayModel(int size,
                                int at,
                                int read,
                                bool dynamic,
                                bool flowFromArray) {
  testkit::ModelBuilder b;
  TensorArrayParamsT p;
  p.dynamicSize = dynamic;
  p.identicalElementShapes = true;
  p.elementShape = {2};
  auto param = [&] { return P(OpParameter::TensorArrayParams, p); };
  const int x = b.addInput("x", {2}, 1, 0);
  const int plain = b.addInput("plain", {8}, 1, 0);
  const int handle = b.addTensor("handle"), flow0 = b.addTensor("flow0");
  b.addOp(OpType::TensorArray, "array", {b.addConstInt32("size", {1}, {size})},
          {handle, flow0}, param());
  const int flow1 = b.addTensor("flow1");
  b.addOp(OpType::TensorArrayWrite, "write",
          {handle, b.addConstInt32("at", {1}, {at}), x,
           flowFromArray ? flow0 : plain},
          {flow1}, param());
  b.addOp(OpType::TensorArrayRead, "read",
          {handle, b.addConstInt32("index", {1}, {read}), flow1},
          {b.addTensor("y")}, param());
  return b.finish();
}

OpParameterUnion Conv(int kernel,
                      int group,
                      int outputs,
                      std::vector<float> weights = {}) {
  Convolution2DT conv;
  conv.common = std::make_unique<ConvolutionParamsT>();
  conv.common->kernelX = conv.common->kernelY = kernel;
  conv.common->padX = conv.common->padY = 1;
  conv.common->group = group;
  conv.common->outputCount = outputs;
  conv.weight = std::move(weights);
  return P(OpParameter::Convolution2D, std::move(conv));
}

OpParameterUnion Lstm(int hidden) {
  LstmParamsT p;
  p.outputCount = hidden;
  return P(OpParameter::LstmParams, std::move(p));
}

std::vector<Seed> BadSequenceModels() {
  std::vector<Seed> seeds;
  // GRU: gate weights of the wrong height, a bidirectional op without its
  // backward weights, a sequence of length 0.
  seeds.push_back(
      {"gru_short_gate_weights",
       Model(OpType::RNNSequenceGRU,
             {{3, 2, 4}, {5, 8}, {8}, {8, 4}, {4}, {12}}, Gru(4, false))});
  seeds.push_back(
      {"gru_missing_backward",
       Model(OpType::RNNSequenceGRU,
             {{3, 2, 4}, {8, 8}, {8}, {8, 4}, {4}, {12}}, Gru(4, true))});
  seeds.push_back(
      {"gru_empty_sequence",
       Model(OpType::RNNSequenceGRU,
             {{0, 2, 4}, {8, 8}, {8}, {8, 4}, {4}, {12}}, Gru(4, false))});
  // LSTM cell whose weights do not span [x, h]; LSTM of 7 dimensions.
  seeds.push_back({"lstm_cell_short_weights",
                   Model(OpType::LSTMBlockCell,
                         {{2, 3}, {2, 4}, {2, 4}, {6, 16}, {4}, {4}, {4}, {16}},
                         OpParameterUnion(), 7)});
  {
    LstmParamsT p;
    p.outputCount = 4;
    seeds.push_back({"lstm_7d", Model(OpType::LSTM, {{1, 1, 1, 1, 1, 2, 3}},
                                      P(OpParameter::LstmParams, p))});
  }
  // LSTM sequences: input weights of another width, an empty sequence, a
  // single initial state; table weights with a bias of 5H and a packed
  // block shorter than its extent says.
  {
    const std::vector<std::vector<int>> base = {
        {3, 2, 4}, {1, 16, 4}, {1, 16, 4}, {1, 16}};
    auto shapes = base;
    shapes[1] = {1, 16, 3};
    seeds.push_back(
        {"lstm_weights_other_width", Model(OpType::LSTM, shapes, Lstm(4), 3)});
    shapes = base;
    shapes[0] = {0, 2, 4};
    seeds.push_back(
        {"lstm_empty_sequence", Model(OpType::LSTM, shapes, Lstm(4), 3)});
    shapes = base;
    shapes.push_back({1, 2, 4});
    seeds.push_back(
        {"lstm_one_initial_state", Model(OpType::LSTM, shapes, Lstm(4), 3)});
    // I = 3, H = 2: 4H = 8.
    auto table = [](bool packed) {
      LstmParamsT p;
      p.outputCount = 2;
      p.weightI = std::make_unique<BlobT>();
      if (packed) {
        p.weightI->dims = {(3 + 2 + 2) * 8};
        p.weightI->floatData = std::vector<float>((3 + 2) * 8 + 3, 0.5f);
        return p;
      }
      p.weightI->dims = {8, 3};
      p.weightI->floatData = std::vector<float>(24, 0.5f);
      p.weightH = std::make_unique<BlobT>();
      p.weightH->dims = {8, 2};
      p.weightH->floatData = std::vector<float>(16, 0.5f);
      p.bias = std::make_unique<BlobT>();
      p.bias->floatData = std::vector<float>(10, 0.5f);
      return p;
    };
    seeds.push_back({"lstm_table_bias_5h",
                     Model(OpType::LSTM, {{1, 3, 1, 3}},
                           P(OpParameter::LstmParams, table(false)))});
    seeds.push_back({"lstm_table_packed_short",
                     Model(OpType::LSTM, {{1, 3, 1, 3}},
                           P(OpParameter::LstmParams, table(true)))});
  }
  // Tensor arrays: a read past the end, a write past a fixed array, a
  // write into a flow without a record.
  seeds.push_back(
      {"tensor_array_read_outside", ArrayModel(3, 1, 7, false, true)});
  seeds.push_back(
      {"tensor_array_write_outside", ArrayModel(3, 5, 0, false, true)});
  seeds.push_back(
      {"tensor_array_no_record", ArrayModel(3, 1, 1, false, false)});
  seeds.push_back(
      {"tensor_array_negative_index", ArrayModel(3, -2, 0, true, true)});
  // Gradients: a weight gradient of 2 groups over 8 channels, a pooling
  // kind of 2, a dilation with one weight short.
  seeds.push_back({"conv_grad_group_2",
                   Model(OpType::Conv2DBackPropFilter,
                         {{1, 8, 5, 5}, {1, 8, 5, 5}}, Conv(3, 2, 8))});
  {
    PoolParamsT p;
    p.kernelX = p.kernelY = p.strideX = p.strideY = 2;
    p.poolType = 2;
    seeds.push_back(
        {"pool_grad_kind_2",
         Model(OpType::PoolGrad, {{1, 1, 4, 4}, {1, 1, 2, 2}, {1, 1, 2, 2}},
               P(OpParameter::PoolParams, p))});
  }
  seeds.push_back({"dilation_short_weights",
                   Model(OpType::Dilation2D, {{1, 2, 4, 4}},
                         Conv(3, 1, 2, std::vector<float>(17, 0.5f)))});
  {
    Convolution3DT conv;
    conv.common = std::make_unique<Convolution3DParamsT>();
    conv.common->kernels = {3, 3, 3};
    conv.common->strides = {1, 1, 1};
    conv.common->dilates = {1, 1, 1};
    conv.common->pads = {0, 0, 0};
    conv.common->outputCount = 2;
    conv.weight = std::vector<float>(2 * 2 * 27 - 1, 0.5f);
    conv.bias = {0.0f, 0.0f};
    seeds.push_back({"conv3d_short_weights",
                     Model(OpType::Convolution3D, {{1, 2, 4, 4, 4}},
                           P(OpParameter::Convolution3D, std::move(conv)))});
  }
  return seeds;
}

// The rows of the registration tables these operators fill, at their
// places (an earlier row of the same type would win).
TEST(UlmoSequenceRowsTest, RowsFilledAtTheirPositions) {
  int gru = -1;
  const auto& cpu = cpuOpRegistrationOrder();
  for (size_t i = 0; i < cpu.size(); ++i) {
    if (cpu[i].type == static_cast<int>(OpType::RNNSequenceGRU)) {
      EXPECT_EQ(-1, gru);
      gru = static_cast<int>(i);
      EXPECT_TRUE(cpu[i].registerFunction);
    }
  }
  EXPECT_EQ(54, gru);
  const std::vector<std::pair<std::string, size_t>> kGeometry = {
      {"TensorArray", 14},   {"LSTM", 16},     {"Conv2DBackPropFilter", 17},
      {"Convolution3D", 19}, {"PoolGrad", 24}, {"Dilation2D", 25}};
  const auto& geometry = geometryRegistrationOrder();
  for (const auto& row : kGeometry) {
    SCOPED_TRACE(row.first);
    ASSERT_LT(row.second, geometry.size());
    EXPECT_EQ(row.first, geometry[row.second].name);
    EXPECT_TRUE(geometry[row.second].registerFunction);
  }
  const auto& size = sizeComputerRegistrationOrder();
  for (int type : {133, 134, 135, 136, 137, 138, 139, 140, 32, 141}) {
    SCOPED_TRACE(type);
    int found = 0;
    for (const auto& row : size) {
      if (row.type == type) {
        ++found;
        EXPECT_TRUE(row.create);
      }
    }
    EXPECT_EQ(1, found);
  }
}

TEST(UlmoSequenceBadModelTest, RefusedNeverAFault) {
  for (const Seed& seed : BadSequenceModels()) {
    SCOPED_TRACE(seed.first);
    testing::internal::CaptureStdout();
    const ErrorCode code = testkit::RunModelSeed(seed);
    testing::internal::GetCapturedStdout();
    EXPECT_NE(Success, code);
  }
}

// Writes the models above as session fuzzer seeds: run with
// --gtest_also_run_disabled_tests --gtest_filter='*WriteSequenceSeeds*'
// and ULMO_FUZZ_SEEDS=src/ulmo/core/session_fuzzer_corpus.
TEST(UlmoSequenceBadModelTest, DISABLED_WriteSequenceSeeds) {
  ASSERT_TRUE(testkit::WriteModelSeeds(BadSequenceModels()))
      << "ULMO_FUZZ_SEEDS names no writable folder";
}

}  // namespace test_sequence_bad
}  // namespace Ulmo
