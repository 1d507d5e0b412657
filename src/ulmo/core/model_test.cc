/*
 * Checks the accessors, the buffer verification and the sanity pass against models built in
 * memory, plus models exchanged with flatc. A builder, or flatc working from JSON, produces the
 * bytes; verifyNetBuffer decides whether they can be read at all, and only then are the tables
 * read in place or handed to checkNetSanity. Keep that order, because both the accessors and the
 * sanity pass follow offsets that verification has bounded. Refusals by the sanity pass are
 * compared with the exact line printed on stdout, so rewording a message breaks tests here. The
 * last test writes fuzzer seeds from the same builders and is off by default.
 */
#include "ulmo/core/model.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "testing/peer_check.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"
#include "ulmo/testing/model_builder.h"

namespace Ulmo {
namespace {

using testkit::ModelBuilder;

// The result points into the vector's own storage, so the vector has to outlive it and must not be
// resized meanwhile. GetNet only follows the root offset and checks nothing, so verify the bytes
// first.
const Net* Root(const std::vector<uint8_t>& bytes) {
  return GetNet(bytes.data());
}

// Verification plus the sanity pass, with what it printed.
struct Checked {
  bool verified = false;
  // Stays false when verification refused the bytes, since the sanity pass is then not run. A test
  // that expects a sanity refusal therefore has to look at verified as well.
  bool sane = false;
  // Everything written to stdout by either step, and empty for a sound model.
  std::string printed;
};

// Runs both steps under one stdout capture, so a line printed by the wrong step would show up in
// the result too. There is no early return between starting and ending the capture; one would
// leave it open for the next test.
Checked Check(const std::vector<uint8_t>& bytes) {
  Checked result;
  testing::internal::CaptureStdout();
  result.verified = verifyNetBuffer(bytes.data(), bytes.size());
  // checkNetSanity requires a verified buffer, so a refused one must not reach it.
  if (result.verified)
    result.sane = checkNetSanity(Root(bytes));
  result.printed = testing::internal::GetCapturedStdout();
  return result;
}

// A flatbuffers field that was never written takes no space in the buffer, and its accessor
// returns the default compiled in from the schema. These expectations pin those defaults, so a
// changed default in the schema shows up here rather than as a misread model.
TEST(UlmoSchemaTest, AbsentSlotsReadTheirDefaults) {
  flatbuffers::FlatBufferBuilder fbb;
  // Every table below is written with no fields, or only the one named.
  const auto quant = CreateTensorQuantInfo(fbb, /*scale=*/0.5f);
  const auto info = CreateTensorInfo(fbb, 0, 0, 0, 0, quant);
  const auto infos = fbb.CreateVector(&info, 1);
  // Each table type has its own Create function with default arguments, which a plain function
  // pointer would lose; hence the small lambdas. Union() drops the table type from the offset so
  // that offsets of different tables fit one array.
  auto empty = [&fbb](auto create) { return create(fbb).Union(); };
  const flatbuffers::Offset<void> tables[] = {
      empty([](auto& b) { return CreateBlob(b); }),
      empty([](auto& b) { return CreateConvolutionParams(b); }),
      empty([](auto& b) { return CreatePoolParams(b); }),
      empty([](auto& b) { return CreateQuantParams(b); }),
      empty([](auto& b) { return CreateRelu6Params(b); }),
      empty([](auto& b) { return CreateInterpParams(b); }),
      empty([](auto& b) { return CreateInputParams(b); }),
      empty([](auto& b) { return CreateLoopParams(b); }),
      empty([](auto& b) { return CreateRegionCommand(b); }),
      empty([](auto& b) { return CreateInstanceNormParams(b); }),
      empty([](auto& b) { return CreateDetectionOutputParams(b); }),
      empty([](auto& b) { return CreateLayerNormParams(b); }),
      empty([](auto& b) { return CreateConvolution3DParams(b); }),
      empty([](auto& b) { return CreateLstmBlockCellParams(b); }),
      empty([](auto& b) { return CreateTensorArrayParams(b); }),
      empty([](auto& b) { return CreateOneHotParams(b); }),
  };
  // Carried as the params of ops so that the buffer verifies as a whole.
  const OpParameter tags[] = {
      OpParameter::Blob,
      OpParameter::NONE,
      OpParameter::PoolParams,
      OpParameter::QuantParams,
      OpParameter::Relu6Params,
      OpParameter::InterpParams,
      OpParameter::InputParams,
      OpParameter::LoopParams,
      OpParameter::NONE,
      OpParameter::InstanceNormParams,
      OpParameter::DetectionOutputParams,
      OpParameter::LayerNormParams,
      OpParameter::NONE,
      OpParameter::LstmBlockCellParams,
      OpParameter::TensorArrayParams,
      OpParameter::OneHotParams,
  };
  std::vector<flatbuffers::Offset<Op>> ops;
  // Tables, tags and ops share one index, so op 3 carries table 3. Insert new entries at the same
  // place in both arrays, and at the end if the numbers used below are to stay valid.
  for (size_t i = 0; i < std::size(tables); ++i) {
    // The entries tagged NONE (1, 8 and 12) get no parameter offset. Their tables are in the
    // buffer but no op leads to them, so they are read through table() instead.
    ops.push_back(CreateOp(fbb, OpType::Concat, 0, 0, 0, tags[i],
                           tags[i] == OpParameter::NONE ? 0 : tables[i]));
  }
  fbb.Finish(CreateNet(fbb, fbb.CreateVector(ops), 0, infos));
  std::vector<uint8_t> bytes(fbb.GetBufferPointer(),
                             fbb.GetBufferPointer() + fbb.GetSize());
  ASSERT_TRUE(verifyNetBuffer(bytes.data(), bytes.size()));
  const Net* net = Root(bytes);
  // Reads a table straight from the builder's memory. The pointer holds only while nothing more is
  // added to the builder, which may move its storage when it grows.
  auto table = [&](int i) {
    return flatbuffers::GetTemporaryPointer(fbb, tables[i]);
  };

  // Only the scale was written; the other three values come from the schema.
  const TensorQuantInfo* q = net->tensorInfos()->Get(0)->quantInfo();
  EXPECT_EQ(0.5f, q->scale());
  EXPECT_EQ(0.0f, q->zero());
  EXPECT_EQ(-128.0f, q->min());
  EXPECT_EQ(127.0f, q->max());

  const Op* op0 = net->ops()->Get(0);
  // The default format depends on the table: an op reads NHWC, a blob NCHW and an input NC4HW4, as
  // checked here and below. Code that reads a format must not assume one default for all three.
  EXPECT_STREQ("NHWC", dataFormatName(op0->defaultFormat()));
  const Blob* blob = mainAsBlob(op0);
  ASSERT_NE(nullptr, blob);
  EXPECT_EQ(DataType::DT_FLOAT, blob->dataType());
  EXPECT_STREQ("NCHW", dataFormatName(blob->dataFormat()));

  // The cast is unchecked, so the index has to match the array above: entry 1 is the
  // ConvolutionParams table.
  auto* conv = reinterpret_cast<const ConvolutionParams*>(table(1));
  EXPECT_EQ(1, conv->dilateX());
  EXPECT_EQ(1, conv->dilateY());
  EXPECT_EQ(1, conv->strideX());
  EXPECT_EQ(1, conv->strideY());
  EXPECT_EQ(1, conv->kernelX());
  EXPECT_EQ(1, conv->kernelY());
  EXPECT_EQ(1, conv->group());
  EXPECT_EQ(0, conv->padMode());

  const PoolParams* pool = mainAsParam2(net->ops()->Get(2));
  ASSERT_NE(nullptr, pool);
  EXPECT_TRUE(pool->ceilMode());
  EXPECT_EQ(1, pool->valueType());
  // Unlike a convolution, whose absent stride reads 1, a pooling stride reads 0 when absent. The
  // sanity pass refuses that 0 unless the pooling is global, as rows further down show.
  EXPECT_EQ(0, pool->strideX());

  const QuantParams* quant_params = mainAsQuantParams(net->ops()->Get(3));
  ASSERT_NE(nullptr, quant_params);
  EXPECT_EQ(8, quant_params->bitCount());
  EXPECT_EQ(-128, quant_params->clampMin());
  EXPECT_EQ(127, quant_params->clampMax());

  EXPECT_EQ(6.0f, mainAsRelu6(net->ops()->Get(4))->maxValue());
  EXPECT_EQ(-0.75f, mainAsInterp(net->ops()->Get(5))->cubicCoeffA());
  const InputParams* input = mainAsInput(net->ops()->Get(6));
  EXPECT_EQ(DataType::DT_FLOAT, input->dataType());
  EXPECT_STREQ("NC4HW4", dataFormatName(input->dataFormat()));
  EXPECT_TRUE(mainAsLoop(net->ops()->Get(7))->parallel());
  // Entry 8 is another table without an op of its own, read from the builder.
  auto* command = reinterpret_cast<const RegionCommand*>(table(8));
  EXPECT_EQ(-1, command->param5());
  EXPECT_EQ(0.001f, mainAsInstanceNorm(net->ops()->Get(9))->epsilon());
  EXPECT_EQ(0.01f,
            mainAsDetectionOutput(net->ops()->Get(10))->objectnessScore());
  EXPECT_EQ(1, mainAsLayerNorm(net->ops()->Get(11))->group());
  auto* conv3d = reinterpret_cast<const Convolution3DParams*>(table(12));
  EXPECT_EQ(1, conv3d->param9());
  const LstmBlockCellParams* cell = mainAsLstmBlockCell(net->ops()->Get(13));
  EXPECT_EQ(3.0f, cell->cellClip());
  EXPECT_EQ(1.0f, cell->forgetBias());
  EXPECT_EQ(1, mainAsTensorArray(net->ops()->Get(14))->dataType());
  EXPECT_EQ(-1, mainAsOneHot(net->ops()->Get(15))->axis());
}

// The accessors are static casts guarded by the union tag, so a wrong tag has to give null;
// otherwise one table would be read with another table's field layout.
TEST(UlmoSchemaTest, UnionAccessorsAnswerOnlyTheirTag) {
  ModelBuilder b;
  const int x = b.addInput("x", {1, 3, 8, 8});
  const int y = b.addTensor("y");
  b.addOp(OpType::Convolution, "conv", {x}, {y},
          testkit::convolutionParam(3, 1, 4));
  // The union takes ownership of this raw pointer and deletes it according to its type field, so
  // type and value must be set together. The move into addOp hands that ownership on.
  auto* qpool = new QuantizedPoolParamsT();
  qpool->kernelX = 2;
  OpParameterUnion avg;
  avg.type = OpParameter::QuantizedAvgPoolParams;
  avg.value = qpool;
  b.addOp(OpType::QuantizedAvgPool, "avg", {y}, {b.addTensor("z")},
          std::move(avg));
  const auto bytes = b.finish();
  ASSERT_TRUE(verifyNetBuffer(bytes.data(), bytes.size()));
  // addInput adds an Input op as well as a tensor, so the input is op 0 and the ops added by hand
  // start at 1.
  const Op* input = Root(bytes)->ops()->Get(0);
  const Op* conv = Root(bytes)->ops()->Get(1);
  const Op* pool = Root(bytes)->ops()->Get(2);
  EXPECT_NE(nullptr, mainAsInput(input));
  EXPECT_EQ(nullptr, mainAsConvolution2D(input));
  ASSERT_NE(nullptr, mainAsConvolution2D(conv));
  EXPECT_EQ(3, mainAsConvolution2D(conv)->common()->kernelX());
  EXPECT_EQ(nullptr, mainAsParam33(conv));
  EXPECT_EQ(nullptr, mainAsBlob(conv));
  EXPECT_EQ(2, mainAsQuantizedAvgPool(pool)->kernelX());
  // Both quantized pool tags use the same QuantizedPoolParams table, so the tag alone separates
  // average from max pooling. An accessor that looked only at the table type would answer here.
  EXPECT_EQ(nullptr, mainAsQuantizedMaxPool(pool));
  EXPECT_FALSE(opNeedsComputing(input));
  EXPECT_TRUE(opNeedsComputing(conv));
}

// An unnamed type gives an empty string, never null, whether it is a gap inside the range (70,
// 602) or lies outside it (-1, 605). Callers can therefore print the result directly; 604 is the
// last value with a name.
TEST(UlmoSchemaTest, NamesOfOpTypesAndFormats) {
  const struct {
    int type;
    const char* name;
  } kTypes[] = {
      {0, "Concat"},       {1, "Convolution"}, {70, ""}, {264, "Broastcast"},
      {604, "GridSample"}, {605, ""},          {-1, ""}, {602, ""},
      {517, "ConvInt8"}};
  for (const auto& c : kTypes) {
    SCOPED_TRACE(c.type);
    EXPECT_STREQ(c.name, opTypeName(c.type));
  }
  EXPECT_STREQ("NCHW", dataFormatName(0));
  EXPECT_STREQ("NHWC", dataFormatName(1));
  EXPECT_STREQ("NC4HW4", dataFormatName(2));
  EXPECT_STREQ("NHWC4", dataFormatName(3));
  EXPECT_STREQ("UNKNOWN", dataFormatName(4));
}

// Every blob below carries all four data vectors, so a wrong choice returns a wrong value instead
// of null and is caught. Only the data type differs between the blobs.
TEST(UlmoSchemaTest, BlobDataPointerFollowsTheDataType) {
  flatbuffers::FlatBufferBuilder fbb;
  const std::vector<float> floats = {1.5f};
  const std::vector<int32_t> ints = {7};
  const std::vector<uint8_t> bytes8 = {200};
  const std::vector<int8_t> sbytes = {-3};
  // The vectors are written once and before any BlobBuilder is opened, because flatbuffers does
  // not allow a vector to be created while a table is being built. All the blobs then refer to the
  // same four offsets.
  const auto f = fbb.CreateVector(floats);
  const auto i = fbb.CreateVector(ints);
  const auto u = fbb.CreateVector(bytes8);
  const auto s = fbb.CreateVector(sbytes);
  auto blob = [&](int type, bool absent_type) {
    BlobBuilder bb(fbb);
    // Leaving the field out makes the reader fall back to the schema default, which is float.
    if (!absent_type)
      bb.add_dataType(static_cast<DataType>(type));
    bb.add_floatData(f);
    bb.add_int32Data(i);
    bb.add_uint8Data(u);
    bb.add_int8Data(s);
    return bb.Finish();
  };
  // The row number is also the op number passed to value() below: rows 0 to 5 select a vector, and
  // rows 6 to 8 hold types for which no vector is selected.
  const struct {
    int type;
    bool absent;
  } kCases[] = {{1, true},  {1, false}, {3, false},  {4, false}, {12, false},
                {6, false}, {2, false}, {19, false}, {7, false}};
  std::vector<flatbuffers::Offset<Op>> ops;
  for (const auto& c : kCases) {
    ops.push_back(CreateOp(fbb, OpType::Const, 0, 0, 0, OpParameter::Blob,
                           blob(c.type, c.absent).Union()));
  }
  // A tag-32 op without its table, and a blob under another tag.
  ops.push_back(CreateOp(fbb, OpType::Const, 0, 0, 0, OpParameter::Blob, 0));
  ops.push_back(CreateOp(fbb, OpType::Const, 0, 0, 0, OpParameter::Param36,
                         CreateParam36(fbb).Union()));
  fbb.Finish(CreateNet(fbb, fbb.CreateVector(ops)));
  std::vector<uint8_t> buffer(fbb.GetBufferPointer(),
                              fbb.GetBufferPointer() + fbb.GetSize());
  // This includes op 9, whose tag is set but whose table is missing: the verifier accepts that, so
  // readers must test for null.
  ASSERT_TRUE(verifyNetBuffer(buffer.data(), buffer.size()));
  const auto* net_ops = Root(buffer)->ops();
  auto value = [&](int n) { return blobDataPointer(net_ops->Get(n)); };
  EXPECT_EQ(1.5f, *static_cast<const float*>(value(0)));
  EXPECT_EQ(1.5f, *static_cast<const float*>(value(1)));
  EXPECT_EQ(7, *static_cast<const int32_t*>(value(2)));
  EXPECT_EQ(200, *static_cast<const uint8_t*>(value(3)));
  EXPECT_EQ(200, *static_cast<const uint8_t*>(value(4)));
  EXPECT_EQ(-3, *static_cast<const int8_t*>(value(5)));
  // Types 2, 19 and 7 give null although the blob does hold data; the function does not fall back
  // to another vector.
  EXPECT_EQ(nullptr, value(6));
  EXPECT_EQ(nullptr, value(7));
  EXPECT_EQ(nullptr, value(8));
  // Null because the table is absent, although the tag is the right one.
  EXPECT_EQ(nullptr, value(9));
  EXPECT_EQ(nullptr, mainAsBlob(net_ops->Get(9)));
  // Null because the tag is another one, although a table is present.
  EXPECT_EQ(nullptr, value(10));
}

// The accepted and refused tags sit on both sides of kMaxOpParameterTag: 92 passes and 93 does
// not. When the schema gains a parameter table, the constant and these two lists have to move
// together.
TEST(UlmoVerifyTest, UnionTagsAboveTheSchemaAreRefusedEverywhere) {
  auto with_tag = [](int tag) { return testkit::modelWithTagOnly(tag); };
  for (int tag : {0, 36, 92}) {
    SCOPED_TRACE(tag);
    const auto bytes = with_tag(tag);
    EXPECT_TRUE(verifyNetBuffer(bytes.data(), bytes.size()));
    const auto loop = testkit::loopModelWithInnerTag(tag);
    EXPECT_TRUE(verifyNetBuffer(loop.data(), loop.size()));
  }
  // 255 is the largest value a one-byte union tag can hold.
  for (int tag : {93, 200, 255}) {
    SCOPED_TRACE(tag);
    const auto bytes = with_tag(tag);
    EXPECT_FALSE(verifyNetBuffer(bytes.data(), bytes.size()));
    const auto loop = testkit::loopModelWithInnerTag(tag);
    EXPECT_FALSE(verifyNetBuffer(loop.data(), loop.size()));
  }
  // Sub-graphs are verified although the runtime never reads them.
  ModelBuilder b;
  // The object API is used here because the sub-graph is attached to the net directly; finish()
  // then serializes it with the rest.
  auto graph = std::make_unique<SubGraphT>();
  graph->ops.push_back(std::make_unique<OpT>());
  graph->ops[0]->main = testkit::rawTag(93);
  b.net().subGraphs.push_back(std::move(graph));
  const auto bytes = b.finish();
  std::string why;
  EXPECT_FALSE(verifyNetBuffer(bytes.data(), bytes.size(), &why));
  EXPECT_EQ(
      "sub-graph 0 op 0 (or a loop command in it) has an unknown "
      "parameter tag",
      why);
  const auto top = with_tag(93);
  // The same string is passed again and has to be replaced, not appended to. A fault in the main
  // graph is reported without the sub-graph prefix.
  EXPECT_FALSE(verifyNetBuffer(top.data(), top.size(), &why));
  EXPECT_EQ("op 0 (or a loop command in it) has an unknown parameter tag", why);
}

// An operator writing a constant's or an input's tensor would write past
// the memory the load gave it (a fuzzer finding: a reduction folded into a
// one-element constant).
TEST(UlmoSanityTest, OperatorsNeverWriteInputsOrConstants) {
  // Both rounds give the same numbering: x is op 0 and tensor 0, c is op 1 and tensor 1 whether
  // constant or input, and u is op 2. That is why one expected line serves both.
  for (bool constant : {true, false}) {
    ModelBuilder b;
    const int x = b.addInput("x", {16, 3});
    const int c = constant ? b.addConst("c", {1}, {0.f}) : b.addInput("c", {1});
    b.addOp(OpType::UnaryOp, "u", {x}, {c});
    const auto bytes = b.finish();
    // The model is structurally valid, so the refusal has to come from the sanity pass.
    ASSERT_TRUE(verifyNetBuffer(bytes.data(), bytes.size()));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(checkNetSanity(Root(bytes)));
    EXPECT_EQ("Invalid Model, op 2 (u) writes tensor 1, an input or constant\n",
              testing::internal::GetCapturedStdout());
  }
}

// Sub-graphs index their own tensor lists: an op or an end of a sub-graph
// naming a tensor past that list is refused, saying which graph.
TEST(UlmoSanityTest, SubGraphIndexesAreChecked) {
  // The inputs of the sub-graph, the inputs of its single op, and the line expected on stdout,
  // which is empty for a sound graph.
  struct Case {
    std::vector<int> inputs, opInputs;
    const char* printed;
  };
  const Case kCases[] = {
      {{0}, {1}, ""},
      {{0},
       {2},
       "Invalid Model, sub-graph 0 op 0 (UnaryOp) reads tensor 2, the model "
       "has 2 tensors\n"},
      {{-1},
       {1},
       "Invalid Model, sub-graph 0 names tensor -1 as an input or output, the "
       "graph has 2 tensors\n"},
  };
  for (const Case& c : kCases) {
    ModelBuilder b;
    // The main graph has one tensor and the sub-graph two. Reading tensor 1 in the first case is
    // therefore valid only against the sub-graph's own list, and a check against the main list
    // would refuse it.
    b.addInput("x", {1, 4});
    auto graph = std::make_unique<SubGraphT>();
    // These two names make up the sub-graph's tensor list, so 0 and 1 are valid and 2 is the first
    // index past it.
    graph->tensorNames = {"a", "b"};
    graph->inputs = c.inputs;
    // The op gets no name, so the message shows its type, UnaryOp, in the brackets instead.
    auto op = std::make_unique<OpT>();
    op->type = OpType::UnaryOp;
    op->inputIndexes = c.opInputs;
    op->outputIndexes = {0};
    graph->ops.push_back(std::move(op));
    b.net().subGraphs.push_back(std::move(graph));
    const auto bytes = b.finish();
    ASSERT_TRUE(verifyNetBuffer(bytes.data(), bytes.size()));
    testing::internal::CaptureStdout();
    const bool sane = checkNetSanity(Root(bytes));
    EXPECT_EQ(c.printed, testing::internal::GetCapturedStdout());
    EXPECT_EQ(*c.printed == '\0', sane);
  }
}

// An op without outputs can be stored in two ways, as an empty vector or with the field left out,
// and both are valid models.
TEST(UlmoVerifyTest, OutputSlotPresentOrAbsentBothVerify) {
  const std::vector<int> none;
  // The null pointer stands for a field that is not written at all.
  for (const std::vector<int>* outputs :
       {&none, static_cast<const std::vector<int>*>(nullptr)}) {
    const auto bytes = testkit::modelWithOutputIndexes(outputs);
    ASSERT_TRUE(verifyNetBuffer(bytes.data(), bytes.size()));
    const Op* op = Root(bytes)->ops()->Get(0);
    // The accessor returns a non-null empty vector in one case and null in the other, so code that
    // walks the outputs has to handle null before asking for a size.
    EXPECT_EQ(outputs != nullptr, op->outputIndexes() != nullptr);
    EXPECT_TRUE(checkNetSanity(Root(bytes)));
  }
}

// Faults in the layout of the bytes, as opposed to wrong values inside a well-formed model, which
// the sanity tests cover. One good model is built and then damaged, and it is verified first so
// that each refusal comes from the damage.
TEST(UlmoVerifyTest, StructuralFaultsAreRefused) {
  const auto keyless = testkit::pluginModelWithKeylessAttribute();
  EXPECT_FALSE(verifyNetBuffer(keyless.data(), keyless.size()));

  ModelBuilder b;
  const int x = b.addInput("x", {1, 3, 4, 4});
  b.addOp(OpType::Convolution, "conv", {x}, {b.addTensor("y")},
          testkit::convolutionParam(3, 1, 2));
  const auto good = b.finish();
  ASSERT_TRUE(verifyNetBuffer(good.data(), good.size()));
  // A length at the 2^31 - 1 limit is refused before the buffer is read.
  EXPECT_FALSE(verifyNetBuffer(good.data(), 2147483647u));
  // A length of 2^32 becomes 0 if it is cut to 32 bits, so the limit has to be applied to the full
  // size_t.
  EXPECT_FALSE(verifyNetBuffer(good.data(), size_t{1} << 32));
  EXPECT_FALSE(verifyNetBuffer(nullptr, good.size()));
  // Every truncation that cuts into a table is refused (the last bytes may
  // be padding after a string).
  for (size_t n = 0; n + 8 < good.size(); ++n) {
    const auto cut = testkit::truncated(good, n);
    EXPECT_FALSE(verifyNetBuffer(cut.data(), cut.size())) << n;
  }
  // A root offset pointing past the end.
  const auto bad_root = testkit::flipped(good, 3, 0x40);
  EXPECT_FALSE(verifyNetBuffer(bad_root.data(), bad_root.size()));
  // A root table one byte off its 4-byte alignment.
  auto misaligned = good;
  // The root offset is a multiple of 4, so its low byte is at most 252 and adding 1 cannot carry
  // into the next byte.
  misaligned[0] += 1;
  EXPECT_FALSE(verifyNetBuffer(misaligned.data(), misaligned.size()));
}

// Verification follows nested tables recursively, so the depth limit is what bounds the stack used
// for a given buffer.
TEST(UlmoVerifyTest, NestingDeeperThan64IsRefused) {
  // Attribute groups nest without bound in the schema.
  auto nested = [](int depth) {
    flatbuffers::FlatBufferBuilder fbb;
    flatbuffers::Offset<NamedAttributes> group = 0;
    // Flatbuffers are written children first, so the loop starts with the innermost group and
    // wraps one attribute and one group around it per round.
    for (int i = 0; i < depth; ++i) {
      // The string has to be finished before the attribute is opened, since flatbuffers objects
      // cannot be built inside one another.
      const auto key = fbb.CreateString("k");
      AttributeBuilder ab(fbb);
      ab.add_key(key);
      // The innermost attribute has no group to refer to, so the field is left out.
      if (!group.IsNull())
        ab.add_groupValue(group);
      const auto attribute = ab.Finish();
      group = CreateNamedAttributes(fbb, 0, fbb.CreateVector(&attribute, 1));
    }
    const auto attributes = fbb.CreateVector(
        std::vector<flatbuffers::Offset<Attribute>>{CreateAttribute(
            fbb, fbb.CreateString("top"), 0, 0, 0, 0, 0, false, 0, group)});
    const auto plugin = CreatePluginParams(fbb, 0, attributes);
    const auto op = CreateOp(fbb, OpType::Plugin, 0, 0, 0,
                             OpParameter::PluginParams, plugin.Union());
    fbb.Finish(CreateNet(fbb, fbb.CreateVector(&op, 1)));
    return std::vector<uint8_t>(fbb.GetBufferPointer(),
                                fbb.GetBufferPointer() + fbb.GetSize());
  };
  // Net, op, plugin table and the outer attribute make four levels, and each round adds a group
  // and an attribute. Ten rounds reach 4 + 2 * 10 = 24, well under 64.
  const auto shallow = nested(10);
  EXPECT_TRUE(verifyNetBuffer(shallow.data(), shallow.size()));
  // Forty rounds reach 4 + 2 * 40 = 84, over the limit of 64.
  const auto deep = nested(40);  // two tables per level
  EXPECT_FALSE(verifyNetBuffer(deep.data(), deep.size()));
}

// Shared tables let a small buffer stand for a great deal of verification work, so the limit
// counts visits rather than distinct tables.
TEST(UlmoVerifyTest, MoreThanAMillionTablesAreRefused) {
  // Every element of the vector points at one empty view; the verifier
  // visits (and counts) it once per element.
  auto with_views = [](int count) {
    // Each vector element is a 4-byte offset, so this reserves room for all of them plus a little
    // for the other tables and avoids repeated growth.
    flatbuffers::FlatBufferBuilder fbb(size_t{4} * count + 1024);
    // CreateViewInfo runs once and its offset is copied count times, so the buffer holds a single
    // view table.
    const std::vector<flatbuffers::Offset<ViewInfo>> views(count,
                                                           CreateViewInfo(fbb));
    const auto command = CreateRegionCommand(fbb, 0, fbb.CreateVector(views));
    const auto loop = CreateLoopParams(fbb, 0, 0, 0, 0, 0, true,
                                       fbb.CreateVector(&command, 1));
    const auto op = CreateOp(fbb, OpType::While, 0, 0, 0,
                             OpParameter::LoopParams, loop.Union());
    fbb.Finish(CreateNet(fbb, fbb.CreateVector(&op, 1)));
    return std::vector<uint8_t>(fbb.GetBufferPointer(),
                                fbb.GetBufferPointer() + fbb.GetSize());
  };
  // Net, op, loop and command come on top of the views.
  const auto under = with_views(1000000 - 4);
  EXPECT_TRUE(verifyNetBuffer(under.data(), under.size()));
  // One more view makes 1000001 and is refused.
  const auto over = with_views(1000000 - 3);
  EXPECT_FALSE(verifyNetBuffer(over.data(), over.size()));
}

// One sound model per row, then one fault: the pass refuses it with its
// line.
TEST(UlmoSanityTest, RefusesWhatTheEngineWouldTrust) {
  // Each row builds its own model from scratch. The function pointer accepts only lambdas without
  // captures, so a row cannot depend on state left by another.
  struct Case {
    const char* name;
    void (*make)(ModelBuilder&);
    const char* line;  // "" for a sound model
  };
  const Case kCases[] = {
      {"sound",
       [](ModelBuilder& b) {
         // An extent of -1 is accepted for an input, while negative extents of constants and
         // tensor descriptions are refused in rows below.
         const int x = b.addInput("x", {-1, 3, 4, 4});
         const int w = b.addConst("w", {2, 3}, {1, 2, 3, 4, 5, 6});
         b.addOp(OpType::Convolution, "conv", {x, w}, {b.addTensor("y")},
                 testkit::convolutionParam(3, 2, 2));
       },
       ""},
      {"input index",
       [](ModelBuilder& b) {
         // x and y are the only tensors, so valid indexes are 0 and 1. The op number is 1 because
         // addInput took op 0.
         const int x = b.addInput("x", {1, 4});
         b.addOp(OpType::ReLU, "relu", {x, 5}, {b.addTensor("y")});
       },
       "Invalid Model, op 1 (relu) reads tensor 5, the model has 2 tensors\n"},
      {"negative output index",
       [](ModelBuilder& b) {
         const int x = b.addInput("x", {1, 4});
         b.addOp(OpType::ReLU, "relu", {x}, {-1});
       },
       "Invalid Model, op 1 (relu) writes tensor -1, the model has 1 "
       "tensors\n"},
      {"const without blob",
       [](ModelBuilder& b) {
         b.addOp(OpType::Const, "c", {}, {b.addTensor("c")});
       },
       "Invalid Model, op 0 (c) carries no constant blob\n"},
      {"trainable without blob",
       [](ModelBuilder& b) {
         // With an empty name the message falls back to the op type.
         b.addOp(OpType::TrainableParam, "", {}, {b.addTensor("c")});
       },
       "Invalid Model, op 0 (TrainableParam) carries no constant blob\n"},
      {"input without table",
       [](ModelBuilder& b) {
         b.addOp(OpType::Input, "in", {}, {b.addTensor("x")});
       },
       "Invalid Model, op 0 (in) carries no input parameters\n"},
      {"seven input dims",
       [](ModelBuilder& b) {
         b.addInput("x", {1, 1, 1, 1, 1, 1, 1});
       },
       "Invalid Model, op 0 (x) has 7 dimensions, at most 6 are supported\n"},
      {"short constant",
       [](ModelBuilder& b) {
         // The shape asks for 2 * 3 = 6 values and five are given.
         b.addConst("w", {2, 3}, {1, 2, 3, 4, 5});
       },
       "Invalid Model, op 0 (w) has 5 constant values for 6 elements\n"},
      {"huge constant",
       [](ModelBuilder& b) {
         // 65536 * 65536 * 2 is 2^33. A 32-bit product would wrap to 0 and the two values would
         // look sufficient, so elements have to be counted in 64 bits.
         b.addConst("w", {65536, 65536, 2}, {1, 2});
       },
       "Invalid Model, op 0 (w) has 2 constant values for 8589934592 "
       "elements\n"},
      {"short half constant",
       [](ModelBuilder& b) {
         // Values are counted, not bytes: two halves take four bytes, which would pass if compared
         // with three elements directly.
         b.addConstHalf("h", {3}, {0x3c00, 0x3c00});
       },
       "Invalid Model, op 0 (h) has 2 constant values for 3 elements\n"},
      {"negative constant extent",
       [](ModelBuilder& b) {
         b.addConstInt32("i", {-2, 3}, {1});
       },
       "Invalid Model, op 0 (i) has the negative extent -2\n"},
      {"zero convolution stride",
       [](ModelBuilder& b) {
         const int x = b.addInput("x", {1, 3, 4, 4});
         b.addOp(OpType::Convolution, "conv", {x}, {b.addTensor("y")},
                 testkit::convolutionParam(3, 0, 2));
       },
       "Invalid Model, op 1 (conv) has the stride 0, at least 1 is "
       "needed\n"},
      {"pooling stride left at its default",
       [](ModelBuilder& b) {
         // The stride 0 here equals the value read when the field is absent, so a pooling op that
         // never set its stride is refused the same way.
         const int x = b.addInput("x", {1, 3, 4, 4});
         b.addOp(OpType::Pooling, "pool", {x}, {b.addTensor("y")},
                 testkit::poolParam(2, 0));
       },
       "Invalid Model, op 1 (pool) has the stride 0, at least 1 is "
       "needed\n"},
      {"global pooling needs no stride",
       [](ModelBuilder& b) {
         const int x = b.addInput("x", {1, 3, 4, 4});
         auto param = testkit::poolParam(2, 0);
         // Global pooling is exempt from the stride check, so the same 0 passes. The flag is set
         // before the union is moved into the op, since param is empty afterwards.
         param.AsPoolParams()->isGlobal = true;
         b.addOp(OpType::Pooling, "pool", {x}, {b.addTensor("y")},
                 std::move(param));
       },
       ""},
      {"loop slot outside",
       [](ModelBuilder& b) {
         // The loop declares two tensors, so its slots are 0 and 1, and the command names slot 2.
         const int x = b.addInput("x", {1, 4});
         b.addOp(OpType::While, "loop", {x}, {b.addTensor("y")},
                 testkit::loopParam(2, {0}, {1}, {{1, 2}}));
       },
       "Invalid Model, op 1 (loop) uses loop slot 2 of 2\n"},
      {"loop input unbound",
       [](ModelBuilder& b) {
         // The op has two inputs but the loop parameters bind only one slot, which would leave z
         // without a place in the loop.
         const int x = b.addInput("x", {1, 4});
         const int z = b.addInput("z", {1, 4});
         b.addOp(OpType::While, "loop", {x, z}, {b.addTensor("y")},
                 testkit::loopParam(3, {0}, {1}, {{1, 0}}));
       },
       "Invalid Model, op 2 (loop) binds 1 of 2 inputs and 1 of 1 outputs "
       "to loop slots\n"},
      {"loop command with too few views",
       [](ModelBuilder& b) {
         const int x = b.addInput("x", {1, 4});
         auto param = testkit::loopParam(2, {0}, {1}, {{1, 0}});
         // The command keeps its two operands but loses one view, and there has to be a view for
         // each operand.
         param.AsLoopParams()->commands[0]->views.pop_back();
         b.addOp(OpType::While, "loop", {x}, {b.addTensor("y")},
                 std::move(param));
       },
       "Invalid Model, op 1 (loop) has a loop command with 1 views for 2 "
       "operands\n"},
      {"info with negative extent",
       [](ModelBuilder& b) {
         const int x = b.addInput("x", {6});
         b.addTensorInfo(x, {2, -3});
       },
       "Invalid Model, tensor 0 has a negative extent\n"},
      {"region with negative size",
       [](ModelBuilder& b) {
         // The model is not marked static, yet the region is still checked.
         const int x = b.addInput("x", {6});
         b.addTensorInfo(x, {6});
         b.addRegion(x, x, 0, {1, 1, 1}, 0, {1, 1, 1}, {1, -1, 6});
       },
       "Invalid Model, region 0 of tensor 0 has the negative size -1\n"},
      {"sound static regions",
       [](ModelBuilder& b) {
         // Offsets and strides come first for reading and then for writing. For sizes {1, 3, 2}
         // the first region reads up to index 2 * 1 + 1 * 3 = 5 and writes up to 2 * 1 + 1 * 2 =
         // 4, both inside six elements.
         b.setStatic();
         const int x = b.addInput("x", {2, 3});
         const int y = b.addTensor("y");
         b.addTensorInfo(x, {2, 3});
         b.addTensorInfo(y, {3, 2});
         // The transpose of x, and an empty region anywhere.
         b.addRegion(y, x, 0, {1, 1, 3}, 0, {1, 1, 2}, {1, 3, 2});
         // One size is 0, so no element is touched and the offset 99 is no fault. The bounds check
         // has to look for empty regions before it computes the end indexes.
         b.addRegion(y, x, 99, {1, 1, 1}, 99, {1, 1, 1}, {1, 0, 5});
       },
       ""},
      {"region reads past its origin",
       [](ModelBuilder& b) {
         const int x = b.addInput("x", {2, 3});
         const int y = b.addTensor("y");
         b.addTensorInfo(x, {2, 3});
         b.addTensorInfo(y, {3, 2});
         // Starting at 1 instead of 0 moves the largest index read from 5 to 6, one past the six
         // elements of x.
         b.addRegion(y, x, 1, {1, 1, 3}, 0, {1, 1, 2}, {1, 3, 2});
       },
       "Invalid Model, region 0 of tensor 1 reads outside tensor 0\n"},
      {"region with negative stride reads before its origin",
       [](ModelBuilder& b) {
         const int x = b.addInput("x", {6});
         const int y = b.addTensor("y");
         b.addTensorInfo(x, {6});
         b.addTensorInfo(y, {6});
         // Six steps of -1 from offset 4 end at 4 - 5 = -1. The lowest index has to be checked as
         // well as the highest, because strides may be negative.
         b.addRegion(y, x, 4, {1, 1, -1}, 0, {1, 1, 1}, {1, 1, 6});
       },
       "Invalid Model, region 0 of tensor 1 reads outside tensor 0\n"},
      {"region writes past its tensor",
       [](ModelBuilder& b) {
         const int x = b.addInput("x", {6});
         const int y = b.addTensor("y");
         b.addTensorInfo(x, {6});
         b.addTensorInfo(y, {4});
         // The read side fits, but the last write goes to index 5 of a tensor with four elements.
         b.addRegion(y, x, 0, {1, 1, 1}, 0, {1, 1, 1}, {1, 1, 6});
       },
       "Invalid Model, region 0 of tensor 1 writes outside it\n"},
      {"region origin unknown",
       [](ModelBuilder& b) {
         const int x = b.addInput("x", {6});
         b.addTensorInfo(x, {6});
         b.addRegion(x, 7, 0, {1, 1, 1}, 0, {1, 1, 1}, {1, 1, 6});
       },
       "Invalid Model, region 0 of tensor 0 reads tensor 7, the model has 1 "
       "tensors\n"},
      {"region origin without shape",
       [](ModelBuilder& b) {
         const int x = b.addInput("x", {6});
         const int y = b.addTensor("y");
         b.addTensorInfo(y, {6});
         // x has extents in its Input op but no tensor description, and the region check relies on
         // descriptions alone.
         b.addRegion(y, x, 0, {1, 1, 1}, 0, {1, 1, 1}, {1, 1, 6});
       },
       "Invalid Model, region 0 of tensor 1 joins a tensor of unknown "
       "shape\n"},
      {"region without strides",
       [](ModelBuilder& b) {
         const int x = b.addInput("x", {6});
         b.addTensorInfo(x, {6});
         // The read side has two strides where three are needed.
         b.addRegion(x, x, 0, {1, 1}, 0, {1, 1, 1}, {1, 1, 6});
       },
       "Invalid Model, region 0 of tensor 0 lacks its views, strides or "
       "sizes\n"},
      {"info dims",
       [](ModelBuilder& b) {
         const int x = b.addInput("x", {6});
         // The element count is still 6, so only the number of extents can give this away.
         b.addTensorInfo(x, {1, 1, 1, 1, 1, 1, 6});
       },
       "Invalid Model, tensor 0 has 7 dimensions, at most 6 are "
       "supported\n"},
      {"info index",
       [](ModelBuilder& b) {
         b.addInput("x", {6});
         b.addTensorInfo(3, {6});
       },
       "Invalid Model, tensor description 3 is outside the model's 1 "
       "tensors\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ModelBuilder b;
    c.make(b);
    const Checked checked = Check(b.finish());
    // If verification failed, the sanity pass would not have run and the comparisons below would
    // say nothing about it.
    ASSERT_TRUE(checked.verified);
    EXPECT_EQ(c.line[0] == '\0', checked.sane);
    EXPECT_EQ(c.line, checked.printed);
  }
}

}  // namespace
}  // namespace Ulmo

namespace Ulmo {
namespace {

// flatc decodes the fixtures on its own (an independent reader of the same
// bytes and schema): the builder writes what the schema says, defaults
// included.
TEST(UlmoSchemaTest, FlatcDecodesTheFixtures) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"flatc"}));
  ModelBuilder b;
  const int x = b.addInput("x", {1, 3, 8, 8});
  const int w = b.addConst("w", {2}, {0.25f, -1.5f});
  const int y = b.addTensor("y");
  b.addOp(OpType::Convolution, "conv", {x, w}, {y},
          testkit::convolutionParam(3, 2, 4));
  b.addOp(OpType::While, "loop", {y}, {b.addTensor("z")},
          testkit::loopParam(2, {0}, {1}, {{1, 0}}));
  b.setStatic();
  // Writes an otherwise default quantInfo, so that min and max in the decoded text come from the
  // schema and only the scale from this test.
  b.addTensorInfo(x, {1, 3, 8, 8})->quantInfo =
      std::make_unique<TensorQuantInfoT>();
  // The description just added is the last one in the net, so this sets the scale on the same
  // object.
  b.net().tensorInfos.back()->quantInfo->scale = 0.5f;
  b.addRegion(x, x, 0, {1, 1, 1}, 0, {1, 1, 1}, {1, 1, 4});
  const auto bytes = b.finish();
  ASSERT_TRUE(verifyNetBuffer(bytes.data(), bytes.size()));

  test::ScopedTempDir dir;
  const std::string model = dir.path() + "/fixture.ulmo";
  ASSERT_TRUE(
      test::WriteStringToFile(model, std::string(bytes.begin(), bytes.end())));
  int code = -1;
  std::string err;
  // --defaults-json makes flatc print fields that were never written, which the checks on defaults
  // depend on. --raw-binary is needed because the model has no file identifier, and the --
  // separates the schema from the binary input.
  test::RunProgram(
      {TAVO_FLATC, "--json", "--strict-json", "--defaults-json", "--raw-binary",
       "-o", dir.path(), TAVO_ULMO_SCHEMA, "--", model},
      &code, &err);
  ASSERT_EQ(0, code) << err;
  // flatc names its output after the input file, with the extension changed to json.
  std::string json = test::ReadFileToString(dir.path() + "/fixture.json");
  // One line per field is easier to match.
  json.erase(std::remove(json.begin(), json.end(), ' '), json.end());
  const char* kExpected[] = {
      "\"type\":\"Convolution\"",
      "\"name\":\"conv\"",
      "\"main_type\":\"Convolution2D\"",
      "\"kernelX\":3",
      "\"strideY\":2",
      "\"outputCount\":4",
      "\"dilateX\":1",
      "\"group\":1",
      "\"floatData\":[\n0.25,\n-1.5\n]",
      "\"main_type\":\"InputParams\"",
      "\"dataFormat\":2",
      "\"main_type\":\"LoopParams\"",
      "\"parallel\":true",
      "\"param5\":-1",
      "\"usage\":2",
      "\"scale\":0.5",
      "\"min\":-128.0",
      "\"max\":127.0",
      "\"defaultFormat\":1",
  };
  // Each fragment may occur anywhere in the text, so the order of ops and fields in the output
  // does not matter.
  for (const char* expected : kExpected)
    EXPECT_NE(std::string::npos, json.find(expected)) << expected << "\n"
                                                      << json;

  // Every committed fuzz seed that verifies decodes too.
  const std::string schema = TAVO_ULMO_SCHEMA;
  // The seed folder is found relative to the schema, so the two have to stay in the same
  // directory.
  const std::string corpus =
      schema.substr(0, schema.rfind('/')) + "/model_fuzzer_corpus";
  int decoded = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    const std::string seed = test::ReadFileToString(entry.path());
    // Seeds that are refused on purpose are skipped; flatc is only expected to decode what the
    // verifier accepts.
    if (!verifyNetBuffer(seed.data(), seed.size()))
      continue;
    test::RunProgram({TAVO_FLATC, "--json", "--raw-binary", "-o", dir.path(),
                      TAVO_ULMO_SCHEMA, "--", entry.path().string()},
                     &code, &err);
    EXPECT_EQ(0, code) << entry.path() << err;
    ++decoded;
  }
  // Without a lower bound the loop would pass even if the folder were empty or the verifier
  // refused every seed. Lower this number if accepted seeds are removed.
  EXPECT_GE(decoded, 7);
}

}  // namespace
}  // namespace Ulmo

namespace Ulmo {
namespace {

// flatc writes a model from JSON (an independent writer); the engine reads
// it, defaults included.
TEST(UlmoSchemaTest, FlatcWrittenModelsRead) {
  TAVO_REQUIRE_PEERS(test::MissingProgramsReason({"flatc"}));
  test::ScopedTempDir dir;
  const std::string json = dir.path() + "/written.json";
  // The text leaves out the strides, dilations, data types and formats, so the values read for
  // them below are the defaults of this program's own accessors.
  ASSERT_TRUE(test::WriteStringToFile(json, R"({
    ops: [
      { type: "Input", name: "x", outputIndexes: [0],
        main_type: "InputParams", main: { dims: [1, 3, 4, 4] } },
      { type: "Convolution", name: "conv", inputIndexes: [0],
        outputIndexes: [1], main_type: "Convolution2D",
        main: { common: { kernelX: 3, kernelY: 3, padMode: -1 } } },
      { type: "QuantizedAvgPool", inputIndexes: [1], outputIndexes: [2],
        main_type: "QuantizedAvgPoolParams", main: { kernelX: 2 } },
      { type: "While", inputIndexes: [2], outputIndexes: [3],
        main_type: "LoopParams",
        main: { tensorCount: 2, inputIndexes: [0], outputIndexes: [1],
                commands: [ { indexes: [1, 0], size: [2, 4, 8],
                              views: [ { stride: [32, 8, 1] },
                                       { stride: [32, 8, 1] } ] } ] } }
    ],
    tensorNames: ["x", "y", "z", "w"],
    tensorInfos: [ { index: 1, quantInfo: { scale: 0.25 } } ]
  })"));
  int code = -1;
  std::string err;
  test::RunProgram({TAVO_FLATC, "--no-warnings", "-b", "-o", dir.path(),
                    TAVO_ULMO_SCHEMA, json},
                   &code, &err);
  ASSERT_EQ(0, code) << err;
  const std::string written =
      test::ReadFileToString(dir.path() + "/written.bin");
  // Copied into a vector because Root takes one; net and everything reached from it point into
  // this copy.
  const std::vector<uint8_t> bytes(written.begin(), written.end());
  ASSERT_TRUE(verifyNetBuffer(bytes.data(), bytes.size()));
  const Net* net = Root(bytes);
  const Op* input = net->ops()->Get(0);
  EXPECT_STREQ("NC4HW4", dataFormatName(mainAsInput(input)->dataFormat()));
  EXPECT_EQ(DataType::DT_FLOAT, mainAsInput(input)->dataType());
  EXPECT_EQ(1, input->defaultFormat());
  const ConvolutionParams* conv =
      mainAsConvolution2D(net->ops()->Get(1))->common();
  EXPECT_EQ(3, conv->kernelY());
  // Neither the stride nor the dilation was in the text, and both read 1.
  EXPECT_EQ(1, conv->strideX());
  EXPECT_EQ(1, conv->dilateY());
  EXPECT_EQ(-1, conv->padMode());  // a signed byte
  EXPECT_EQ(2, mainAsQuantizedAvgPool(net->ops()->Get(2))->kernelX());
  const LoopParams* loop = mainAsLoop(net->ops()->Get(3));
  EXPECT_TRUE(loop->parallel());
  // The command is stored without this field; the default is -1, so 0 cannot be taken as the sign
  // that it is absent.
  EXPECT_EQ(-1, loop->commands()->Get(0)->param5());
  EXPECT_EQ(8, loop->commands()->Get(0)->size()->Get(2));
  const TensorQuantInfo* quant = net->tensorInfos()->Get(0)->quantInfo();
  EXPECT_EQ(0.25f, quant->scale());
  EXPECT_EQ(-128.0f, quant->min());
  EXPECT_TRUE(checkNetSanity(net));
}

// Regenerates the fuzzer's seed corpus from builder output: run
// tavo_ulmo_tests --gtest_also_run_disabled_tests
// --gtest_filter='*WriteFuzzSeeds*' with
// ULMO_FUZZ_SEEDS=src/ulmo/core/model_fuzzer_corpus.
TEST(UlmoFuzzSeeds, DISABLED_WriteFuzzSeeds) {
  const char* folder = std::getenv("ULMO_FUZZ_SEEDS");
  // Stops before anything is built when the variable is unset; a null folder could not be turned
  // into a string below.
  ASSERT_NE(nullptr, folder);
  std::vector<std::pair<std::string, std::vector<uint8_t>>> seeds;
  auto add = [&seeds](const std::string& name, std::vector<uint8_t> bytes) {
    seeds.emplace_back(name, std::move(bytes));
  };
  // Built once and used both as the accepted seed and as the base for the damaged ones, so each of
  // those differs from a valid model by a single cut or flip.
  ModelBuilder sound;
  {
    const int x = sound.addInput("x", {-1, 3, 8, 8});
    const int w = sound.addConst("w", {2, 3}, {1, 2, 3, 4, 5, 6});
    const int h = sound.addConstHalf("h", {2}, {0x3c00, 0xc000});
    const int y = sound.addTensor("y");
    sound.addOp(OpType::Convolution, "conv", {x, w, h}, {y},
                testkit::convolutionParam(3, 2, 2));
    sound.addOp(OpType::Pooling, "pool", {y}, {sound.addTensor("p")},
                testkit::poolParam(2, 2));
  }
  const auto sound_bytes = sound.finish();
  add("sound", sound_bytes);
  add("truncated_half",
      testkit::truncated(sound_bytes, sound_bytes.size() / 2));
  // Nine bytes is the smallest cut that the truncation test above expects to be refused.
  add("truncated_tail",
      testkit::truncated(sound_bytes, sound_bytes.size() - 9));
  // The flipped bit is worth 16 in the root offset, so the root stays 4-byte aligned and the fault
  // lies in where it points.
  add("flipped_root", testkit::flipped(sound_bytes, 0, 0x10));
  add("flipped_vtable", testkit::flipped(sound_bytes, 8, 0x01));
  add("flipped_middle",
      testkit::flipped(sound_bytes, sound_bytes.size() / 2, 0x80));
  // The two tags on either side of the limit: 93 is refused by verification and 92 passes on to
  // the sanity pass.
  add("tag93", testkit::modelWithTagOnly(93));
  add("tag92_empty", testkit::modelWithTagOnly(92));
  add("loop_tag93", testkit::loopModelWithInnerTag(93));
  add("keyless_attribute", testkit::pluginModelWithKeylessAttribute());
  {
    ModelBuilder b;
    // The product of these extents is 2^63 - 2^33 + 2, only just within a signed 64-bit integer,
    // which makes the seed a good start for finding overflow in size arithmetic.
    b.addInput("x", {2147483647, 2147483647, 2});
    b.addConstInt32("i", {-2, 3}, {1});
    add("huge_and_negative_dims", b.finish());
  }
  {
    ModelBuilder b;
    // 65536 * 65536 is 2^32, which wraps to 0 in 32 bits, against three values actually stored.
    b.addConst("w", {65536, 65536}, {1, 2, 3});
    add("short_constant", b.finish());
  }
  {
    ModelBuilder b;
    b.setStatic();
    const int x = b.addInput("x", {2, 3});
    const int y = b.addTensor("y");
    b.addTensorInfo(x, {2, 3});
    b.addTensorInfo(y, {3, 2});
    b.addRegion(y, x, 0, {1, 1, 3}, 0, {1, 1, 2}, {1, 3, 2});
    // This region leaves both tensors: the lowest index read is 5 - 2 * 7 = -9, and the highest
    // written is 2 + 1 + 2 + 2 = 7, where each tensor has six elements.
    b.addRegion(y, x, 5, {1, -7, 3}, 2, {1, 1, 2}, {2, 3, 2});
    add("regions_outside", b.finish());
  }
  {
    ModelBuilder b;
    const int x = b.addInput("x", {1, 4});
    // The first command is valid and the second names slot 7 of 2, so the check has to get past
    // the first command to find the fault.
    b.addOp(OpType::While, "loop", {x}, {b.addTensor("y")},
            testkit::loopParam(2, {0}, {1}, {{1, 0}, {1, 7}}));
    add("loop_slots", b.finish());
  }
  // The seed name becomes the file name, so names have to be unique or a later seed replaces an
  // earlier one.
  for (const auto& [name, bytes] : seeds) {
    ASSERT_TRUE(
        test::WriteStringToFile(std::string(folder) + "/" + name,
                                std::string(bytes.begin(), bytes.end())));
  }
}

}  // namespace
}  // namespace Ulmo
