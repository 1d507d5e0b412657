/*
 * Each test builds a small model in memory, schedules it into one pipeline and drives encode,
 * allocMemory and, where results matter, execute, in that order. PipeFixture does the set-up and
 * keeps everything the pipeline points to alive. The pipeline runs on a backend that wraps its
 * executions, so the wrapper and the backend share one record of what was created, released and
 * written. The tests then compare that record, the printed text or the output values with what the
 * plan should give.
 */
#include "ulmo/core/pipeline.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/core/model.h"
#include "ulmo/core/session.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/testing/model_builder.h"
#include "ulmo/testing/test_ops.h"

namespace Ulmo {
namespace {

// Runs `fn` and returns what it printed. The flush moves text still held in stdio's buffer into
// the capture before it is read. gtest allows one stdout capture at a time, so `fn` must not start
// another.
std::string PipePrinted(const std::function<void()>& fn) {
  testing::internal::CaptureStdout();
  fn();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// The test operators are registered before the runtime exists, so every fixture can create them.
// The shared pointer takes ownership of the raw pointer from the factory.
std::shared_ptr<CPURuntime> PipeRuntime() {
  testkit::registerTestOps();
  BackendInfo info;
  info.numThread = 1;
  return std::shared_ptr<CPURuntime>(
      static_cast<CPURuntime*>(RuntimeFactory::create(info)));
}

// A CPU backend that records its hooks and releases, poisons every dynamic
// chunk it takes back with 0xA5, can keep released memory instead (no
// reuse), and checks that every command input still holds what its writer
// left there.
class PoisonBackend : public CPUBackend {
 public:
  PoisonBackend(const CPURuntime* runtime, bool reuse)
      : CPUBackend(runtime, BackendSettings()), reuse_(reuse) {}

  void onResizeBegin() override { events.push_back("resizeBegin"); }
  void onResizeEnd() override { events.push_back("resizeEnd"); }
  void onExecuteBegin() const override { events.push_back("executeBegin"); }
  void onExecuteEnd() const override { events.push_back("executeEnd"); }
  // Dynamic releases are logged in call order, which lets a test check when a tensor went back.
  // Without reuse a dynamic release reports success but never reaches the CPU backend, so the
  // chunk is not handed out again; other storage types take the normal path.
  bool onReleaseBuffer(const Tensor* tensor, StorageType storage) override {
    if (storage == Dynamic)
      released.push_back(tensor);
    if (storage != Dynamic || !reuse_)
      return storage == Dynamic ? true
                                : CPUBackend::onReleaseBuffer(tensor, storage);
    // The fill comes before the base class takes the chunk back, while the tensor still owns it. A
    // command that reads the tensor later then finds 0xA5 bytes instead of old values that happen
    // to be right.
    std::memset(tensor->buffer(), 0xA5, tensor->size());
    return CPUBackend::onReleaseBuffer(tensor, storage);
  }
  Execution* onCreate(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs,
                      const Op* op) override;

  // Mutable because the execute hooks are const and still have to log.
  mutable std::vector<std::string> events;
  std::vector<const Tensor*> released;
  // Contents each command left in its outputs.
  std::map<const Tensor*, std::vector<uint8_t>> written;
  // Counts inputs, not commands: a command with two damaged inputs adds two.
  int staleReads = 0;

 private:
  bool reuse_;
};

// Wraps the CPU execution of one command. It owns `inner` and only borrows the backend, whose
// `written` map lets one command's wrapper check what another command's wrapper recorded.
class CheckedExecution : public Execution {
 public:
  CheckedExecution(PoisonBackend* backend, Execution* inner)
      : Execution(backend), owner_(backend), inner_(inner) {}
  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>& outputs) override {
    return inner_->onResize(inputs, outputs);
  }
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>& outputs) override {
    // Inputs no command has written, such as the model's own, have no entry and are skipped. The
    // check runs before the inner execution, because that may write over an input's memory.
    for (Tensor* input : inputs) {
      auto found = owner_->written.find(input);
      if (found != owner_->written.end() &&
          std::memcmp(found->second.data(), input->buffer(),
                      found->second.size()) != 0)
        ++owner_->staleReads;
    }
    const ErrorCode code = inner_->onExecute(inputs, outputs);
    // The copy is taken straight after the run, before a later command can touch the memory.
    // Running the command again replaces the earlier copy.
    for (Tensor* output : outputs)
      owner_->written[output].assign(output->buffer(),
                                     output->buffer() + output->size());
    return code;
  }

 private:
  PoisonBackend* owner_;
  std::unique_ptr<Execution> inner_;
};

Execution* PoisonBackend::onCreate(const std::vector<Tensor*>& inputs,
                                   const std::vector<Tensor*>& outputs,
                                   const Op* op) {
  Execution* inner = CPUBackend::onCreate(inputs, outputs, op);
  // Logged even when the CPU backend has no execution for the operator. In that case null goes
  // back unwrapped, so the pipeline still sees that creation failed.
  events.push_back("create " + std::to_string(static_cast<int>(op->type())));
  return inner ? new CheckedExecution(this, inner) : nullptr;
}

// A model scheduled and turned into one pipeline on a PoisonBackend.
struct PipeFixture {
  explicit PipeFixture(std::vector<uint8_t> model, bool reuse = true)
      : bytes(std::move(model)), runtime(PipeRuntime()) {
    RuntimeInfo runtimes;
    runtimes.defaultRuntime = runtime;
    runtimes.runtimes[0] = runtime;
    ok = Schedule::schedule(info, GetNet(bytes.data()), {SessionConfig()},
                            runtimes);
    backend = std::make_shared<PoisonBackend>(runtime.get(), reuse);
    // The poison backend serves both as the pipeline's own backend and as its CPU backend, so
    // executions from either role are logged in one place. Constants stay with the default backend
    // made by the scheduler.
    pipeline = std::make_unique<Pipeline>(
        std::move(info.pipelineInfo[0].second), backend, backend,
        info.defaultBackend, true, 2);
  }
  // `index` is the number the model builder returned, since allTensors is ordered by model index.
  Tensor* tensor(int index) { return info.allTensors[index].get(); }

  // Members are destroyed in reverse order: the pipeline goes first, and the model bytes, into
  // which the scheduled operators point, go last. Keep this order when adding members.
  std::vector<uint8_t> bytes;
  std::shared_ptr<CPURuntime> runtime;
  ScheduleInfo info;
  bool ok = false;
  std::shared_ptr<PoisonBackend> backend;
  std::unique_ptr<Pipeline> pipeline;
};

TEST(PipelineTest, NoCommandsCallsOnlyTheHooks) {
  testkit::ModelBuilder b;
  b.addInput("x", {1, 4});
  PipeFixture f(b.finish());
  ASSERT_TRUE(f.ok);
  ASSERT_EQ(Success, f.pipeline->encode());
  EXPECT_EQ(Success, f.pipeline->allocMemory());
  EXPECT_EQ(Success, f.pipeline->execute());
  // The whole log is compared, so a single "create" entry would also fail the test.
  EXPECT_EQ((std::vector<std::string>{"resizeBegin", "resizeEnd",
                                      "executeBegin", "executeEnd"}),
            f.backend->events);
}

TEST(PipelineTest, ModelExecutionsAreCachedAndReadersReleaseLast) {
  testkit::ModelBuilder b;
  const int x = b.addInput("x", {1, 4});
  const int t = b.addTensor("t");
  b.addOp(testkit::kCountedOp, "producer", {x}, {t});
  std::vector<int> outs;
  for (int i = 0; i < 3; ++i) {
    outs.push_back(b.addTensor("o" + std::to_string(i)));
    b.addOp(testkit::kAffineOp, "reader" + std::to_string(i), {t}, {outs[i]});
  }
  PipeFixture f(b.finish());
  ASSERT_TRUE(f.ok);
  // The counter is shared by all tests in the process, so only the difference from this starting
  // value means anything.
  const int before = testkit::countedOpCreations.load();
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(Success, f.pipeline->encode());
    // Cleared after encode, so the list holds only what this round's allocMemory released.
    f.backend->released.clear();
    f.backend->events.clear();
    ASSERT_EQ(Success, f.pipeline->allocMemory());
    // t goes back only once the third reader has been resized; the input
    // is not released by the pipeline that allocates it as separate.
    ASSERT_EQ(2u, f.backend->released.size());
    // The input x comes first because its one reader, the producer, is resized before the three
    // readers of t. The outputs o0 to o2 are not in the list at all.
    EXPECT_EQ(f.tensor(x), f.backend->released[0]);
    EXPECT_EQ(f.tensor(t), f.backend->released[1]);
  }
  EXPECT_EQ(1, testkit::countedOpCreations.load() - before);
}

TEST(PipelineTest, RasterCommandsAreMadeAnewOnEveryPlan) {
  testkit::ModelBuilder b;
  const int x = b.addInput("x", {1, 4, 2, 2});  // packed by four
  const int flat = b.addTensor("flat");
  ReshapeParamsT dims;
  dims.dims = {1, 16};
  b.addOp(OpType::Reshape, "reshape", {x}, {flat},
          testkit::makeParam(OpParameter::ReshapeParams, dims));
  b.addOp(testkit::kCountedOp, "copy", {flat}, {b.addTensor("y")});
  PipeFixture f(b.finish());
  ASSERT_TRUE(f.ok);
  // Both rounds plan the same shapes. The reshape of 1x4x2x2 to 1x16, 16 elements either way,
  // needs one new raster execution each time, while the counted operator's execution from round 0
  // is kept, giving counts of 1 and then 0.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(Success, f.pipeline->encode());
    f.backend->events.clear();
    ASSERT_EQ(Success, f.pipeline->allocMemory());
    const int rasters = static_cast<int>(std::count(
        f.backend->events.begin(), f.backend->events.end(), "create 128"));
    EXPECT_EQ(1, rasters) << round;
    const int counted = static_cast<int>(std::count(
        f.backend->events.begin(), f.backend->events.end(), "create 301"));
    EXPECT_EQ(round == 0 ? 1 : 0, counted) << round;
  }
}

TEST(PipelineTest, OperatorInfoNamesUnnamedCommands) {
  testkit::ModelBuilder b;
  int last = b.addInput("x", {1, 4});
  for (int i = 0; i < 5; ++i) {
    const int next = b.addTensor("t" + std::to_string(i));
    b.addOp(testkit::kAffineOp, "a" + std::to_string(i), {last}, {next});
    last = next;
  }
  b.addOp(testkit::kCountedOp, "", {last}, {b.addTensor("y")});
  b.net().ops.back()->name.clear();
  PipeFixture f(b.finish());
  ASSERT_TRUE(f.ok);
  ASSERT_EQ(Success, f.pipeline->encode());
  ASSERT_EQ(6u, f.pipeline->operatorInfo().size());
  EXPECT_EQ("a4", f.pipeline->operatorInfo()[4].name);
  const std::string type = opTypeName(static_cast<int>(testkit::kCountedOp));
  EXPECT_EQ(type, f.pipeline->operatorInfo()[5].type);
  // Five affine operators take positions 0 to 4, so the unnamed one is command 5 and gets its type
  // name followed by "5".
  EXPECT_EQ(type + "5", f.pipeline->operatorInfo()[5].name);
}

// Adds a tensor description with a scale of 0.25, which scheduling turns into the tensor's
// quantAttr.
void PipeQuantOn(testkit::ModelBuilder& b, int index) {
  auto info = std::make_unique<TensorInfoT>();
  info->index = index;
  info->quantInfo = std::make_unique<TensorQuantInfoT>();
  info->quantInfo->scale = 0.25f;
  b.net().tensorInfos.push_back(std::move(info));
}

TEST(PipelineTest, QuantAttributesFollowValuePreservingOps) {
  {
    testkit::ModelBuilder b;
    const int x = b.addInput("x", {1, 4});
    const int a = b.addTensor("a");
    const int r = b.addTensor("r");
    const int r6 = b.addTensor("r6");
    b.addOp(testkit::kCountedOp, "A", {x}, {a});
    b.addOp(OpType::ReLU, "relu", {a}, {r});
    b.addOp(OpType::ReLU6, "relu6", {r}, {r6});
    PipeQuantOn(b, a);
    PipeFixture f(b.finish());
    ASSERT_TRUE(f.ok);
    ASSERT_EQ(Success, f.pipeline->encode());
    auto attr = TensorUtils::describe(f.tensor(a))->quantAttr;
    ASSERT_TRUE(attr);
    // Compares shared pointers: the attribute must be the same object, not an equal copy. Checking
    // r6 as well shows that it travels over two steps, from a to r and on to r6.
    EXPECT_EQ(attr, TensorUtils::describe(f.tensor(r))->quantAttr);
    EXPECT_EQ(attr, TensorUtils::describe(f.tensor(r6))->quantAttr);
  }
  {
    // Two sources meet: neither hands its attribute on.
    testkit::ModelBuilder b;
    const int x = b.addInput("x", {1, 4});
    const int y = b.addInput("y", {1, 4});
    const int a = b.addTensor("a");
    const int g = b.addTensor("g");
    b.addOp(testkit::kCountedOp, "A", {x}, {a});
    b.addOp(OpType::Gather, "gather", {a, y}, {g});
    PipeQuantOn(b, a);
    PipeFixture f(b.finish());
    ASSERT_TRUE(f.ok);
    // Only the attributes are checked here; the capture keeps anything encode prints out of the
    // test output.
    PipePrinted([&] { f.pipeline->encode(); });
    EXPECT_TRUE(TensorUtils::describe(f.tensor(a))->quantAttr);
    EXPECT_EQ(nullptr, TensorUtils::describe(f.tensor(g))->quantAttr);
  }
}

TEST(PipelineTest, ResizeFailureNamesTheCommand) {
  for (bool collect : {true, false}) {
    testkit::ModelBuilder b;
    const int x = b.addInput("x", {1, 4});
    b.addOp(testkit::kFailResizeOp, "bad", {x}, {b.addTensor("y")});
    PipeFixture f(b.finish());
    ASSERT_TRUE(f.ok);
    // Without collected operator info the failure keeps its code but prints nothing, as the empty
    // expected text below shows.
    ASSERT_EQ(Success, f.pipeline->encode(false, collect));
    ErrorCode code = Success;
    const std::string printed =
        PipePrinted([&] { code = f.pipeline->allocMemory(); });
    EXPECT_EQ(InvalidValue, code);
    EXPECT_EQ(collect ? "Resize error for type = , name = bad \n" : "",
              printed);
  }
  testkit::ModelBuilder b;
  const int x = b.addInput("x", {1, 4});
  b.addOp(OpType::MVN, "none", {x}, {b.addTensor("y")});
  PipeFixture f(b.finish());
  // Encoding succeeds even though no execution exists for the operator; the failure shows up only
  // when allocMemory tries to create one.
  ASSERT_EQ(Success, f.pipeline->encode());
  ErrorCode code = Success;
  const std::string printed =
      PipePrinted([&] { code = f.pipeline->allocMemory(); });
  EXPECT_NE(std::string::npos, printed.find("Create exection error : 33\n"))
      << printed;
  EXPECT_EQ(Unsupported, code);
}

// Random chains and diamonds of element-wise ops: reads never see a
// released or reused chunk, and results equal a plan without reuse.
TEST(PipelineTest, MemoryReuseOnRandomGraphs) {
  // The fixed seed gives the same twenty graphs on every run, so a failing graph number can be
  // reproduced.
  std::mt19937 rng(78);
  for (int graph = 0; graph < 20; ++graph) {
    testkit::ModelBuilder b;
    std::vector<int> live = {b.addInput("x", {1, 3, 5, 7}, 1, 0)};
    const int ops = 3 + rng() % 10;
    for (int i = 0; i < ops; ++i) {
      std::vector<int> in = {live[rng() % live.size()]};
      if (rng() % 2)
        in.push_back(live[rng() % live.size()]);
      const int out = b.addTensor("t" + std::to_string(i));
      b.addOp(rng() % 2 ? testkit::kAffineOp : testkit::kCountedOp,
              "op" + std::to_string(i), in, {out});
      live.push_back(out);
      // Keeps at most three tensors to choose inputs from. With four live the erased position is 0
      // to 2, so the newest always stays. An erased tensor gets no more readers, which lets its
      // buffer be reused while later operators still run.
      if (live.size() > 3)
        live.erase(live.begin() + rng() % (live.size() - 1));
    }
    const std::vector<uint8_t> model = b.finish();
    std::vector<std::vector<float>> results;
    for (bool reuse : {true, false}) {
      PipeFixture f(model, reuse);
      ASSERT_TRUE(f.ok);
      ASSERT_EQ(Success, f.pipeline->encode());
      ASSERT_EQ(Success, f.pipeline->allocMemory());
      Tensor* input = f.tensor(0);
      // The input has memory only after allocMemory, so it is filled here: 105 floats from 0 to
      // 1.04.
      for (int i = 0; i < input->elementSize(); ++i)
        input->host<float>()[i] = 0.01f * i;
      ASSERT_EQ(Success, f.pipeline->execute());
      EXPECT_EQ(0, f.backend->staleReads) << graph;
      std::vector<float> all;
      for (const auto& entry : f.info.outputs) {
        const float* p = entry.second->host<float>();
        all.insert(all.end(), p, p + entry.second->elementSize());
      }
      results.push_back(all);
    }
    // Exact equality is right because both runs do the same arithmetic and differ only in where
    // the tensors lie.
    EXPECT_EQ(results[0], results[1]) << graph;
  }
}

}  // namespace
}  // namespace Ulmo
