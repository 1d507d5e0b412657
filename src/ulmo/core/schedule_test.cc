/*
 * These tests build small models in memory, schedule them and check what comes out: tensor shapes
 * and roles, the planned units, the input and output maps, and the exact text printed. A test
 * fills a ModelBuilder and hands it to SchedRun, which serialises it, runs Schedule::schedule on a
 * shared CPU runtime and returns the buffer, the plan and the captured output together. Tensors
 * are addressed by the index the builder returned, which is also their place in allTensors. A few
 * tests call the set-up helpers, the half-float conversion or the forward type choice directly.
 */
#include "ulmo/core/schedule.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/peer_check.h"
#include "testing/py_oracle.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/testing/model_builder.h"

namespace Ulmo {
namespace {

// Runs `fn` with stdout redirected and returns what it printed. The flush pushes text still held
// in the stdio buffer into the capture before it is read. googletest allows one stdout capture at
// a time, so `fn` must not call this helper itself.
std::string SchedPrinted(const std::function<void()>& fn) {
  testing::internal::CaptureStdout();
  fn();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// Engines are registered before the factory is asked for a runtime. One runtime serves both as the
// default, which holds constants, and as forward type 0, so a default SessionConfig finds its type
// here.
RuntimeInfo SchedRuntimes() {
  registerEngineOnce();
  RuntimeInfo info;
  BackendInfo backend;
  backend.numThread = 1;
  info.defaultRuntime.reset(RuntimeFactory::create(backend));
  info.runtimes[0] = info.defaultRuntime;
  return info;
}

// `index` is a model tensor index. The plan must have succeeded, since the entry is dereferenced
// without a check.
int Usage(const ScheduleInfo& info, int index) {
  return TensorUtils::describe(info.allTensors[index].get())->usage;
}

// A finished model and its schedule.
struct Scheduled {
  // The units' `op` pointers lead into this buffer, so it has to live as long as `info`. Declared
  // first, it is destroyed last. Moving a Scheduled keeps the heap block and so the pointers; a
  // copy's units would still point into the original's bytes.
  std::vector<uint8_t> bytes;
  ScheduleInfo info;
  bool ok = false;
  std::string printed;
  const Net* net() const { return GetNet(bytes.data()); }
};

// Serialises `b` and schedules it. The bytes are stored before net() is called, because net()
// reads them. A failed plan is returned with `ok` false rather than asserted, so tests can check
// refusals and their message.
Scheduled SchedRun(testkit::ModelBuilder& b,
                   std::vector<SessionConfig> configs = {SessionConfig()}) {
  Scheduled s;
  s.bytes = b.finish();
  // Created on the first call and kept until the program ends, so it outlives each plan held by a
  // test.
  static const RuntimeInfo runtimes = SchedRuntimes();
  s.printed = SchedPrinted(
      [&] { s.ok = Schedule::schedule(s.info, s.net(), configs, runtimes); });
  return s;
}

TEST(ScheduleSetUpTest, TensorsFromTheModel) {
  testkit::ModelBuilder b;
  const int x = b.addInput("x", {-1, 3, 224, 224});
  // The zero extent makes 2 * 0 * 3 = 0 elements, which is why the value list is empty.
  const int empty = b.addConst("empty", {2, 0, 3}, {});
  // Binary16 bit patterns: 0x3C00 has exponent 15 - 15 = 0, giving 1.0; 0xC000 has the sign bit
  // set and exponent 16 - 15 = 1, giving -2.0.
  const int half = b.addConstHalf("half", {2}, {0x3C00, 0xC000});
  const int w = b.addConst("w", {2}, {5.f, 6.f});
  // Retags the op added last, the constant `w`. This has to happen before another op is added, or
  // the wrong one would change.
  b.net().ops[b.net().ops.size() - 1]->type = OpType::TrainableParam;
  const int y = b.addTensor("y");
  b.addOp(OpType::BinaryOp, "add", {x, half}, {y});
  const int z = b.addTensor("z");
  b.addOp(OpType::ReLU, "relu", {y}, {z});
  Scheduled s = SchedRun(b);
  ASSERT_TRUE(s.ok) << s.printed;
  EXPECT_TRUE(s.info.validForResize);
  EXPECT_EQ((std::vector<int>{1, 3, 224, 224}), s.info.allTensors[x]->shape());
  EXPECT_EQ(DataFormat::NC4HW4,
            TensorUtils::describe(s.info.allTensors[x].get())->layout);

  EXPECT_EQ((std::vector<int>{2, 0, 3}), s.info.allTensors[empty]->shape());
  EXPECT_EQ(TensorDescription::CONSTANT, Usage(s.info, empty));
  // An empty constant keeps its shape and role but gets no memory, so readers must not expect a
  // buffer.
  EXPECT_EQ(nullptr, s.info.allTensors[empty]->buffer());

  ASSERT_NE(nullptr, s.info.allTensors[half]->buffer());
  // The 16-bit data is widened during set-up, so the tensor reports 32-bit floats.
  EXPECT_EQ(kFloat32, s.info.allTensors[half]->getType());
  EXPECT_EQ(1.0f, s.info.allTensors[half]->host<float>()[0]);
  EXPECT_EQ(-2.0f, s.info.allTensors[half]->host<float>()[1]);
  EXPECT_EQ(TensorDescription::TRAINABLE, Usage(s.info, w));
  EXPECT_EQ(6.0f, s.info.allTensors[w]->host<float>()[1]);
  // Copied, not lent: the model buffer may go away.
  const uint8_t* begin = s.bytes.data();
  const uint8_t* end = begin + s.bytes.size();
  EXPECT_FALSE(s.info.allTensors[w]->buffer() >= begin &&
               s.info.allTensors[w]->buffer() < end);

  // Roles follow from use: x is read but not written, y is written by `add` and read by `relu`, z
  // is written and not read.
  EXPECT_EQ(TensorDescription::INPUT, Usage(s.info, x));
  EXPECT_EQ(TensorDescription::NORMAL, Usage(s.info, y));
  EXPECT_EQ(TensorDescription::OUTPUT, Usage(s.info, z));
  ASSERT_EQ(1u, s.info.pipelineInfo.size());
  // Only `add` and `relu` need computing; the constants supply tensors but no units.
  ASSERT_EQ(2u, s.info.pipelineInfo[0].second.size());
  EXPECT_EQ((std::vector<Tensor*>{s.info.allTensors[x].get(),
                                  s.info.allTensors[half].get()}),
            s.info.pipelineInfo[0].second[0].inputs);
  EXPECT_EQ(1u, s.info.inputs.count("x"));
  EXPECT_EQ(1u, s.info.outputs.count("z"));
  EXPECT_EQ(1u, s.info.outputs.size());
}

// An unknown batch extent is replaced by 1, while a negative extent elsewhere stays. Scheduling
// succeeds either way; only validForResize tells the caller that shapes are still missing.
TEST(ScheduleSetUpTest, NegativeInputExtentOnlyInvalidatesResize) {
  struct Case {
    std::vector<int> dims;
    bool valid;
  } cases[] = {{{-1, 3, 224, 224}, true},
               {{1, 3, -1, 224}, false},
               {{1, -1, 224, 224}, false}};
  for (const Case& c : cases) {
    testkit::ModelBuilder b;
    const int x = b.addInput("x", c.dims);
    b.addOp(OpType::ReLU, "r", {x}, {b.addTensor("y")});
    Scheduled s = SchedRun(b);
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(c.valid, s.info.validForResize) << c.dims[1];
  }
}

// A constant's buffer holds only its blob: an operator that also names it
// as an output (an input placeholder's extents, a shape rule) would make
// later readers run past that buffer.
TEST(ScheduleSetUpTest, OperatorWritingAConstantIsRefused) {
  struct Case {
    const char* what;
    OpType writer;
    bool trainable;
  } cases[] = {{"input placeholder", OpType::Input, false},
               {"relu", OpType::ReLU, false},
               {"relu on a trainable", OpType::ReLU, true}};
  for (const Case& c : cases) {
    testkit::ModelBuilder b;
    const int x = b.addInput("x", {1, 4});
    const int k = b.addConst("k", {2}, {1.f, 2.f});
    // The constant's op is still the last one here, because the writer is added below.
    if (c.trainable)
      b.net().ops[b.net().ops.size() - 1]->type = OpType::TrainableParam;
    if (c.writer == OpType::Input)
      b.addOp(OpType::Input, "again", {}, {k});
    else
      b.addOp(c.writer, "w", {x}, {k});
    Scheduled s = SchedRun(b);
    EXPECT_FALSE(s.ok) << c.what;
    // Comparing the whole output also checks that nothing else is printed.
    EXPECT_EQ("Schedule found an operator writing a constant tensor\n",
              s.printed)
        << c.what;
  }
}

TEST(ScheduleSetUpTest, QuantInfoAndEmptyNet) {
  testkit::ModelBuilder b;
  const int x = b.addInput("x", {1, 4});
  const int y = b.addTensor("y");
  b.addOp(OpType::ReLU, "r", {x}, {y});
  auto info = std::make_unique<TensorInfoT>();
  info->index = y;
  info->quantInfo = std::make_unique<TensorQuantInfoT>();
  // Only the scale is set; the range and type expected below are defaults.
  info->quantInfo->scale = 0.5f;
  b.net().tensorInfos.push_back(std::move(info));
  Scheduled s = SchedRun(b);
  ASSERT_TRUE(s.ok);
  auto attr = TensorUtils::describe(s.info.allTensors[y].get())->quantAttr;
  ASSERT_TRUE(attr);
  EXPECT_EQ(0.5f, attr->scale);
  EXPECT_EQ(-128.0f, attr->min);
  EXPECT_EQ(127.0f, attr->max);
  EXPECT_EQ(6, attr->type);

  testkit::ModelBuilder none;
  none.addTensor("a");
  Scheduled e = SchedRun(none);
  EXPECT_FALSE(e.ok);
  EXPECT_EQ("Empty net for schedule\n", e.printed);
  std::vector<std::shared_ptr<Tensor>> tensors;
  int32_t code = 0;
  // Called directly, the step accepts a net without ops: the vector grows to the one tensor name
  // and its slot stays null. A null backend is enough because there is no constant to acquire
  // memory for.
  EXPECT_TRUE(setUpConstantTensors(tensors, e.net(), nullptr, false, &code));
  EXPECT_EQ(1u, tensors.size());
  EXPECT_EQ(nullptr, tensors[0]);
}

// Covers all 65536 half patterns, so subnormals, infinities, NaN payloads and both zeros are
// included.
TEST(ScheduleSetUpTest, HalfWideningMatchesNumpyBitForBit) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy"}));
  std::vector<uint16_t> all(65536);
  for (int i = 0; i < 65536; ++i)
    all[i] = static_cast<uint16_t>(i);
  test::PyOracle py;
  ASSERT_TRUE(py.Put("h", test::NpyArray::Of<uint16_t>({65536}, all)));
  std::string error;
  // The first view reinterprets the integers as half floats, astype widens the values, and the
  // last view exports the raw bits.
  ASSERT_TRUE(
      py.Run("import numpy as np\n"
             "h = np.load('h.npy').view(np.float16)\n"
             "np.save('f.npy', h.astype(np.float32).view(np.int32))\n",
             &error))
      << error;
  const std::vector<int32_t> expected = py.Get("f").As<int32_t>();
  ASSERT_EQ(65536u, expected.size());
  int mismatches = 0;
  for (int i = 0; i < 65536; ++i) {
    const float f = halfToFloat(static_cast<uint16_t>(i));
    int32_t bits;
    // Bits are compared instead of floats, since a NaN never equals itself and -0.0 equals 0.0.
    std::memcpy(&bits, &f, 4);
    // Each mismatch is counted, but only the first four are printed.
    if (bits != expected[i] && ++mismatches < 5)
      ADD_FAILURE() << std::hex << i << ": " << bits << " vs " << expected[i];
  }
  EXPECT_EQ(0, mismatches);
}

TEST(ScheduleSetUpTest, ChainAndStaticViewRoles) {
  // A(0 -> 1), B(1 -> 2) with tensor 0 constant: it stays constant.
  testkit::ModelBuilder b;
  const int c = b.addConst("c", {1}, {1.f});
  const int t1 = b.addTensor("t1");
  const int t2 = b.addTensor("t2");
  b.addOp(OpType::ReLU, "A", {c}, {t1});
  b.addOp(OpType::ReLU, "B", {t1}, {t2});
  Scheduled s = SchedRun(b);
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(TensorDescription::CONSTANT, Usage(s.info, c));
  EXPECT_EQ(TensorDescription::NORMAL, Usage(s.info, t1));
  EXPECT_EQ(TensorDescription::OUTPUT, Usage(s.info, t2));
  // `c` is read and never written, which would make another tensor an input; its constant role
  // wins.
  EXPECT_TRUE(s.info.inputs.empty());

  // Static: tensor 5 is a view of tensor 4, and no op reads 5.
  testkit::ModelBuilder st;
  st.setStatic();
  // Four fillers take indices 0 to 3, so that x lands on 4 and v on 5.
  for (int i = 0; i < 4; ++i)
    st.addTensor("p" + std::to_string(i));
  const int x = st.addInput("x", {1, 4});
  const int v = st.addTensor("v");
  ASSERT_EQ(4, x);
  ASSERT_EQ(5, v);
  st.addOp(OpType::ReLU, "r", {0}, {1});
  for (int i = 0; i < 6; ++i)
    st.addTensorInfo(i, {1, 4});
  // The region spans 1 * 1 * 4 = 4 elements, the whole {1, 4} tensor.
  st.addRegion(v, x, 0, {4, 4, 1}, 0, {4, 4, 1}, {1, 1, 4});
  Scheduled ss = SchedRun(st);
  ASSERT_TRUE(ss.ok) << ss.printed;
  // The op `r` touches only tensors 0 and 1, so these roles come from the region: it counts as a
  // write of v and a read of x.
  EXPECT_EQ(TensorDescription::OUTPUT, Usage(ss.info, v));
  EXPECT_EQ(TensorDescription::INPUT, Usage(ss.info, x));
  auto* desc = TensorUtils::describe(ss.info.allTensors[v].get());
  EXPECT_EQ(TensorDescription::MEMORY_VIRTUAL, desc->memoryType);
  ASSERT_EQ(1u, desc->regions.size());
  EXPECT_EQ(ss.info.allTensors[x].get(), desc->regions[0].origin);

  // A static model must describe every tensor.
  testkit::ModelBuilder partial;
  partial.setStatic();
  const int px = partial.addInput("x", {1, 4});
  partial.addOp(OpType::ReLU, "r", {px}, {partial.addTensor("y")});
  // Tensor 0 is described and tensor 1 is not, so the message names index 1.
  partial.addTensorInfo(px, {1, 4});
  Scheduled sp = SchedRun(partial);
  EXPECT_FALSE(sp.ok);
  EXPECT_EQ("Static model has no description of tensor 1\n", sp.printed);
}

// The choice depends on the registered engines, not on a RuntimeInfo, hence the registration
// first. Type 4 giving 0 relies on none of the types tried before 0 being registered in this test
// program.
TEST(ScheduleTest, ChooseForwardType) {
  registerEngineOnce();
  struct Case {
    int type, backup, expected;
    const char* printed;
  } cases[] = {
      {0, 0, 0, ""},
      {4, 0, 0, ""},
      {7, 0, 0, "Can't Find type=7 backend, use 0 instead\n"},
      {3, 0, 0, "Can't Find type=3 backend, use 0 instead\n"},
  };
  for (const Case& c : cases) {
    SessionConfig config;
    config.type = c.type;
    config.backupType = c.backup;
    int32_t got = -1;
    EXPECT_EQ(c.printed,
              SchedPrinted([&] { got = Schedule::chooseForwardType(config); }));
    EXPECT_EQ(c.expected, got) << c.type;
  }
}

// Input x -> A -> a -> B -> b -> C -> c.
testkit::ModelBuilder SchedChain() {
  // Tensor indices are x 0, a 1, b 2, c 3. Ops have upper-case names and tensors lower-case ones,
  // so a path name tells which kind it means.
  testkit::ModelBuilder b;
  const int x = b.addInput("x", {1, 4});
  const int a = b.addTensor("a");
  const int bt = b.addTensor("b");
  const int c = b.addTensor("c");
  b.addOp(OpType::ReLU, "A", {x}, {a});
  b.addOp(OpType::ReLU, "B", {a}, {bt});
  b.addOp(OpType::ReLU, "C", {bt}, {c});
  return b;
}

// Names are copied out of the model buffer, in planned order. A missing pipeline throws through
// at().
std::vector<std::string> SchedUnitNames(const Scheduled& s) {
  std::vector<std::string> names;
  for (const auto& unit : s.info.pipelineInfo.at(0).second)
    names.push_back(unit.op->name()->str());
  return names;
}

// Planning works back from the wanted end, so C is never planned. With `a` given, A is not needed
// either and only B remains.
TEST(ScheduleTest, PartialPaths) {
  struct Case {
    int mode;
    std::vector<std::string> inputs, outputs;
    std::vector<std::string> planned;
  } cases[] = {
      {0, {}, {"B"}, {"A", "B"}},
      {1, {}, {"b"}, {"A", "B"}},
      {1, {"a"}, {"b"}, {"B"}},
      // Both given and wanted: the plan starts there, nothing is planned.
      {1, {"b"}, {"b"}, {}},
  };
  for (const Case& c : cases) {
    testkit::ModelBuilder b = SchedChain();
    SessionConfig config;
    config.pathMode = c.mode;
    config.pathInputs = c.inputs;
    config.pathOutputs = c.outputs;
    Scheduled s = SchedRun(b, {config});
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(c.planned, SchedUnitNames(s)) << c.mode << " " << c.outputs[0];
  }
}

TEST(ScheduleTest, OutputRoles) {
  auto outputNames = [](const Scheduled& s) {
    std::vector<std::string> names;
    for (const auto& entry : s.info.outputs)
      names.push_back(entry.first);
    return names;
  };
  {
    // An unknown saved name: a line, nothing else changes.
    testkit::ModelBuilder b = SchedChain();
    SessionConfig config;
    config.saveTensors = {"nope"};
    Scheduled s = SchedRun(b, {config});
    ASSERT_TRUE(s.ok);
    EXPECT_EQ("Bad outputname: nope\n", s.printed);
    EXPECT_EQ(std::vector<std::string>{"c"}, outputNames(s));
  }
  {
    // A saved tensor that ops read becomes an output; the usage-only
    // output is left out.
    testkit::ModelBuilder b = SchedChain();
    SessionConfig config;
    config.saveTensors = {"a"};
    Scheduled s = SchedRun(b, {config});
    EXPECT_EQ(std::vector<std::string>{"a"}, outputNames(s));
    // Index 1 is `a`. B reads it, so use alone would have made it NORMAL.
    EXPECT_EQ(TensorDescription::OUTPUT, Usage(s.info, 1));
  }
  {
    // Model output names, one known: it alone; none known: usage outputs.
    testkit::ModelBuilder b = SchedChain();
    b.addOutputName("b");
    b.addOutputName("zz");
    EXPECT_EQ(std::vector<std::string>{"b"}, outputNames(SchedRun(b)));
    testkit::ModelBuilder u = SchedChain();
    u.addOutputName("zz");
    EXPECT_EQ(std::vector<std::string>{"c"}, outputNames(SchedRun(u)));
  }
  {
    // Byte-wise order, and the later of two equal names wins the index.
    testkit::ModelBuilder b;
    const int x = b.addInput("x", {1});
    const int upper = b.addTensor("Z");
    const int lower = b.addTensor("a");
    // Both tensors are named "d", at indices 3 and 4. Nothing reads the four results, so all are
    // outputs by use, yet the map holds three names.
    const int dup1 = b.addTensor("d");
    const int dup2 = b.addTensor("d");
    b.addOp(OpType::ReLU, "r1", {x}, {upper});
    b.addOp(OpType::ReLU, "r2", {x}, {lower});
    b.addOp(OpType::ReLU, "r3", {x}, {dup1});
    b.addOp(OpType::ReLU, "r4", {x}, {dup2});
    Scheduled s = SchedRun(b);
    EXPECT_EQ((std::vector<std::string>{"Z", "a", "d"}), outputNames(s));
    // The first entry for a name is kept.
    EXPECT_EQ(s.info.allTensors[dup1].get(), s.info.outputs["d"]);
    SessionConfig config;
    // Saving goes through the name lookup, where index 4 has replaced 3, so the same key now leads
    // to the other tensor.
    config.saveTensors = {"d"};
    Scheduled saved = SchedRun(b, {config});
    EXPECT_EQ(saved.info.allTensors[dup2].get(), saved.info.outputs["d"]);
  }
}

}  // namespace
}  // namespace Ulmo
