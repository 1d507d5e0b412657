// Tensor arrays: the size rules on the array's record and flow, the regions
// each operator's geometry builds, refusals of indices outside the array
// and of flows without a record, and a write-read-gather-concat model run
// through sessions.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/core/interpreter.h"
#include "ulmo/core/model.h"
#include "ulmo/core/session.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/geometry/geometry_computer.h"
#include "ulmo/shape/size_computer.h"
#include "ulmo/testing/model_builder.h"

namespace Ulmo {
namespace test_tensor_array {

using TensorPtr = std::unique_ptr<Tensor>;

// An empty element shape means that the op names none, and the shapes then have to come from a
// flow's record or from the written value.
OpParameterUnion ArrayParam(bool dynamic,
                            bool identical,
                            std::vector<int> elementShape = {}) {
  TensorArrayParamsT p;
  p.dynamicSize = dynamic;
  p.identicalElementShapes = identical;
  p.elementShape = std::move(elementShape);
  return testkit::makeParam(OpParameter::TensorArrayParams, p);
}

// Holds a single-threaded CPU backend and the tensors a test makes. Members are destroyed in
// reverse order of declaration, so the tensors go first, then the backend, then the runtime that
// created it; keep that order when adding fields.
struct Fixture {
  Fixture() {
    // Registration comes first because the runtime is then requested from the factory, and the
    // backend in turn from the runtime.
    registerEngineOnce();
    BackendInfo info;
    info.numThread = 1;
    runtime.reset(static_cast<CPURuntime*>(RuntimeFactory::create(info)));
    backend.reset(static_cast<CPUBackend*>(runtime->onCreate(nullptr)));
  }
  // The values are copied without a check against the shape, so callers must pass no more than it
  // holds; an empty shape is a scalar with one value. With no values the contents are left unset.
  // The returned pointer stays valid as `owned` grows, since the vector moves the owning pointers
  // and not the tensors.
  Tensor* ints(const std::vector<int>& shape,
               const std::vector<int32_t>& values) {
    owned.emplace_back(Tensor::create(shape, kInt32, nullptr));
    if (!values.empty()) {
      std::memcpy(owned.back()->host<int32_t>(), values.data(),
                  values.size() * 4);
    }
    return owned.back().get();
  }
  // Contents are not initialised, which is enough for tests that look only at shapes and regions.
  Tensor* floats(const std::vector<int>& shape) {
    owned.emplace_back(Tensor::create(shape, kFloat32));
    return owned.back().get();
  }
  // A flow tensor carrying `info`.
  Tensor* flow(const TensorArrayInfo& info) {
    // The flow starts with length 1 whatever the record says, so geometry tests set the real
    // length themselves. Each call copies `info` into a record of its own, so changing one flow's
    // record leaves the others alone.
    Tensor* t = floats({1});
    TensorUtils::describe(t)->tensorArrayAttr =
        std::make_shared<TensorArrayInfo>(info);
    return t;
  }
  std::unique_ptr<CPURuntime> runtime;
  std::shared_ptr<CPUBackend> backend;
  std::vector<TensorPtr> owned;
};

// Gives a borrowed pointer, owned by the tensor's description, or null when the tensor has no
// record.
const TensorArrayInfo* Record(const Tensor* t) {
  return TensorUtils::describe(t)->tensorArrayAttr.get();
}

TEST(UlmoTensorArrayShapeTest, RecordsAndShapes) {
  Fixture fx;
  // Runs only the size rule of one op, without geometry or execution. Outputs are fresh [1]
  // tensors on each call, so a shape or record seen afterwards was not left by an earlier case.
  // The packed bytes live until the rule returns because the op is read out of them.
  auto run = [&](OpType type, OpParameterUnion param,
                 const std::vector<Tensor*>& ins, int outs,
                 std::vector<Tensor*>* out) {
    const auto bytes = testkit::packOp(type, std::move(param));
    out->clear();
    for (int i = 0; i < outs; ++i)
      out->push_back(fx.floats({1}));
    return SizeComputer::computeOutputSize(testkit::rootOp(bytes), ins, *out);
  };
  std::vector<Tensor*> out;
  Tensor* handle = fx.floats({1});

  // Size 4 with identical {2, 3} elements: both outputs are [24].
  ASSERT_TRUE(run(OpType::TensorArray, ArrayParam(false, true, {2, 3}),
                  {fx.ints({1}, {4})}, 2, &out));
  // The flow is one flat run of values: 4 elements * 2 * 3 = 24.
  EXPECT_EQ(std::vector<int>{24}, out[0]->shape());
  EXPECT_EQ(std::vector<int>{24}, out[1]->shape());
  // Different pointers show that the handle and the flow do not share one record.
  EXPECT_NE(Record(out[0]), Record(out[1]));

  // A write at 5 of a dynamic array of 4 with no shapes yet: six [2, 3]
  // shapes, size 6, a flow of 6 * 36; the input's record is unchanged.
  TensorArrayInfo dyn;
  dyn.dynamicSize = true;
  dyn.arraySize = 4;
  Tensor* dynFlow = fx.flow(dyn);
  ASSERT_TRUE(run(OpType::TensorArrayWrite, ArrayParam(true, false),
                  {handle, fx.ints({1}, {5}), fx.floats({2, 3}), dynFlow}, 1,
                  &out));
  // Index 5 needs 5 + 1 = 6 elements. Six shapes of 2 * 3 values add up to 36, and the length
  // multiplies that sum by the array size.
  EXPECT_EQ(std::vector<int>{216}, out[0]->shape());
  EXPECT_EQ(6, Record(out[0])->arraySize);
  EXPECT_EQ(6u, Record(out[0])->elementShapes.size());
  // Growth must happen on a copy of the record, because other ops may still read the input flow at
  // its old size.
  EXPECT_EQ(4, Record(dynFlow)->arraySize);
  EXPECT_TRUE(Record(dynFlow)->elementShapes.empty());

  // A write past a fixed array is refused.
  EXPECT_FALSE(run(OpType::TensorArrayWrite, ArrayParam(false, false),
                   {handle, fx.ints({1}, {4}), fx.floats({2, 3}), fx.flow([] {
                      // With 4 elements the valid indices are 0 to 3, so 4 is the first one
                      // outside, and a fixed array may not grow to take it.
                      TensorArrayInfo i;
                      i.arraySize = 4;
                      return i;
                    }())},
                   1, &out));

  // Read at 7 of three stored shapes: the first.
  TensorArrayInfo three;
  three.arraySize = 3;
  three.elementShapes = {{2}, {3}, {4}};
  // The size rule accepts an index past the stored shapes and falls back to the first; it is the
  // geometry step, tested further down, that refuses a read outside the array.
  ASSERT_TRUE(run(OpType::TensorArrayRead, ArrayParam(false, false),
                  {handle, fx.ints({1}, {7}), fx.flow(three)}, 1, &out));
  EXPECT_EQ(std::vector<int>{2}, out[0]->shape());

  // Scatter {5, 3} into a dynamic array of 2: size 6.
  TensorArrayInfo two;
  two.dynamicSize = true;
  two.arraySize = 2;
  ASSERT_TRUE(
      run(OpType::TensorArrayScatter, ArrayParam(true, false),
          {handle, fx.ints({2}, {5, 3}), fx.floats({2, 4}), fx.flow(two)}, 1,
          &out));
  // The largest index decides the size, not the number of indices or the last one: 5 + 1 = 6. Each
  // row of the {2, 4} value is one element of 4.
  EXPECT_EQ(6, Record(out[0])->arraySize);
  EXPECT_EQ(std::vector<int>{6 * 4}, out[0]->shape());

  // Split 10 values by a scalar 4: sizes 4, 4, 2.
  ASSERT_TRUE(run(
      OpType::TensorArraySplit, ArrayParam(false, false),
      {handle, fx.floats({10}), fx.ints({}, {4}), fx.flow(TensorArrayInfo())},
      1, &out));
  // The scalar is a piece length, so the array size is 10 / 4 rounded up, and the last piece takes
  // the 2 values left over.
  EXPECT_EQ(3, Record(out[0])->arraySize);
  EXPECT_EQ((std::vector<std::vector<int32_t>>{{4}, {4}, {2}}),
            Record(out[0])->elementShapes);
  // ... and by 0: refused.
  EXPECT_FALSE(run(
      OpType::TensorArraySplit, ArrayParam(false, false),
      {handle, fx.floats({10}), fx.ints({}, {0}), fx.flow(TensorArrayInfo())},
      1, &out));

  // Gather of 3 with element shape {-1, 5} and a stored {7, 5}: [3, 7, 5].
  TensorArrayInfo stored;
  stored.arraySize = 8;
  stored.elementShapes = {{7, 5}};
  ASSERT_TRUE(run(OpType::TensorArrayGather, ArrayParam(false, false, {-1, 5}),
                  {handle, fx.ints({3}, {0, 1, 2}), fx.flow(stored)}, 1, &out));
  // The first extent is the number of indices, not the array size of 8. The -1 is filled from the
  // stored shape, giving 7.
  EXPECT_EQ((std::vector<int>{3, 7, 5}), out[0]->shape());

  // Without a record on the flow the six rules fail.
  Tensor* bare = fx.floats({4});
  Tensor* index = fx.ints({1}, {0});
  const struct {
    OpType type;
    std::vector<Tensor*> ins;
  } kBare[] = {
      {OpType::TensorArrayRead, {handle, index, bare}},
      {OpType::TensorArrayWrite, {handle, index, fx.floats({2}), bare}},
      {OpType::TensorArrayGather, {handle, index, bare}},
      {OpType::TensorArrayScatter, {handle, index, fx.floats({1, 2}), bare}},
      {OpType::TensorArraySplit, {handle, fx.floats({2}), index, bare}},
      {OpType::TensorArrayConcat, {handle, bare}},
  };
  for (const auto& c : kBare) {
    SCOPED_TRACE(static_cast<int>(c.type));
    EXPECT_FALSE(run(c.type, ArrayParam(false, false), c.ins, 1, &out));
  }
}

// Region (count, src offset, src stride, dst offset) of each region.
using Regions = std::vector<std::vector<int>>;
// Keeps regions in the order the geometry made them, so comparing two lists also checks that
// order. Only the first dimension is recorded; the destination stride is not.
Regions RegionsOf(const Tensor* t) {
  Regions r;
  for (const RasterRegion& g : TensorUtils::describe(t)->regions)
    r.push_back({g.size[0], g.src.offset, g.src.stride[0], g.dst.offset});
  return r;
}

TEST(UlmoTensorArrayGeometryTest, WriteScatterAndReadRegions) {
  Fixture fx;
  // Calls the geometry directly, without the size rule, so the caller must have set the lengths
  // and records of the flows. The ops under test describe their output purely as regions to copy,
  // hence the check that no command was emitted.
  auto compute = [&](OpType type, const std::vector<Tensor*>& ins,
                     Tensor* out) {
    const auto bytes = testkit::packOp(type, ArrayParam(false, false));
    GeometryContext ctx(fx.backend, false, 0);
    CommandList list;
    const bool ok =
        GeometryComputer::search(static_cast<int>(type), 0)
            ->onCompute(testkit::rootOp(bytes), ins, {out}, ctx, list);
    EXPECT_TRUE(list.body.empty());
    return ok;
  };
  // With identical shapes a single entry serves all elements: 3 elements of 2 values, 6 in total,
  // with element i starting at 2 * i.
  TensorArrayInfo three;
  three.identicalElementShapes = true;
  three.arraySize = 3;
  three.elementShapes = {{2}};
  Tensor* handle = fx.floats({1});
  Tensor* value = fx.floats({2});
  struct Case {
    // A write copies the new value to its place and the rest from the old flow at unchanged
    // offsets. For index 1 the value goes to 2, the 2 values before it stay at 0 and the 2 after
    // it stay at 4. At either end one side is empty and gets no region, leaving two.
    const char* name;
    int index;
    Regions want;  // value first, then before, then after
  } kWrites[] = {
      {"first", 0, {{2, 0, 1, 0}, {4, 2, 1, 2}}},
      {"middle", 1, {{2, 0, 1, 2}, {2, 0, 1, 0}, {2, 4, 1, 4}}},
      {"last", 2, {{2, 0, 1, 4}, {4, 0, 1, 0}}},
  };
  for (const Case& c : kWrites) {
    SCOPED_TRACE(c.name);
    // Both flows need their full 3 * 2 = 6 values here.
    Tensor* old = fx.flow(three);
    old->setLength(0, 6);
    Tensor* out = fx.flow(three);
    out->setLength(0, 6);
    ASSERT_TRUE(compute(OpType::TensorArrayWrite,
                        {handle, fx.ints({1}, {c.index}), value, old}, out));
    EXPECT_EQ(c.want, RegionsOf(out));
  }
  // Writing past the array fails instead of placing the value outside.
  {
    // Index 3 is the first outside; its value would land at offset 6, just past the 6 values of
    // the output.
    Tensor* old = fx.flow(three);
    old->setLength(0, 6);
    Tensor* out = fx.flow(three);
    out->setLength(0, 6);
    EXPECT_FALSE(compute(OpType::TensorArrayWrite,
                         {handle, fx.ints({1}, {3}), value, old}, out));
  }
  // Into a flow with no shapes yet: the rest from a zero with stride 0.
  {
    TensorArrayInfo empty;
    empty.arraySize = 3;
    Tensor* old = fx.flow(empty);
    Tensor* out = fx.flow(three);
    out->setLength(0, 6);
    ASSERT_TRUE(compute(OpType::TensorArrayWrite,
                        {handle, fx.ints({1}, {1}), value, old}, out));
    // The order is again value, before, after. A source stride of 0 makes a region repeat one
    // source value over its whole length, so the elements not written can be filled without an old
    // flow of full size.
    const auto& r = TensorUtils::describe(out)->regions;
    ASSERT_EQ(3u, r.size());
    EXPECT_EQ(0, r[1].src.stride[0]);
    EXPECT_EQ(0, r[2].src.stride[0]);
    EXPECT_EQ(0, r[2].src.offset);
  }
  // Scatter {2, 0} into 4 elements of 2: rows to 2 and 0, then 1 and 3 from
  // the old flow.
  {
    TensorArrayInfo four = three;
    four.arraySize = 4;
    Tensor* old = fx.flow(four);
    old->setLength(0, 8);
    Tensor* out = fx.flow(four);
    out->setLength(0, 8);
    ASSERT_TRUE(compute(OpType::TensorArrayScatter,
                        {handle, fx.ints({2}, {2, 0}), fx.floats({2, 2}), old},
                        out));
    // Row 0 of the value goes to element 2 at offset 4, and row 1, read from offset 2, goes to
    // element 0. Elements 1 and 3 were not named, so they keep their old values at offsets 2 and
    // 6.
    EXPECT_EQ((Regions{{2, 0, 1, 4}, {2, 2, 1, 0}, {2, 2, 1, 2}, {2, 6, 1, 6}}),
              RegionsOf(out));
  }
  // Per-element shapes of 2, 3 and 4 values: element 2 starts at 5.
  {
    TensorArrayInfo mixed;
    mixed.arraySize = 3;
    mixed.elementShapes = {{2}, {3}, {4}};
    Tensor* f = fx.flow(mixed);
    // The length follows the size rule seen above, array size times the sum of the element sizes:
    // 3 * (2 + 3 + 4) = 27. The elements themselves lie back to back at offsets 0, 2 and 5.
    f->setLength(0, 27);
    Tensor* out = fx.floats({4});
    ASSERT_TRUE(
        compute(OpType::TensorArrayRead, {handle, fx.ints({1}, {2}), f}, out));
    EXPECT_EQ((Regions{{4, 5, 1, 0}}), RegionsOf(out));
    // Gather {1, 1}: element 1 twice, back to back; outside: refused.
    Tensor* two = fx.floats({6});
    // Element 1 has 3 values from offset 2. A repeated index is copied again, the second copy
    // starting at 3, where the first ends.
    ASSERT_TRUE(compute(OpType::TensorArrayGather,
                        {handle, fx.ints({2}, {1, 1}), f}, two));
    EXPECT_EQ((Regions{{3, 2, 1, 0}, {3, 2, 1, 3}}), RegionsOf(two));
    // One bad index is enough to refuse the whole gather, even after a valid one.
    EXPECT_FALSE(compute(OpType::TensorArrayGather,
                         {handle, fx.ints({2}, {1, -1}), f}, two));
    EXPECT_FALSE(
        compute(OpType::TensorArrayRead, {handle, fx.ints({1}, {3}), f}, out));
  }
}

// TensorArray of 3 [2] elements; write x at 1; read 1, gather {1, 0},
// concat: through a session at every thread count.
TEST(UlmoTensorArrayModelTest, WriteThenReadGatherConcat) {
  testkit::ModelBuilder b;
  const int x = b.addInput("x", {2});
  const int size = b.addConstInt32("size", {1}, {3});
  const int at = b.addConstInt32("at", {1}, {1});
  const int order = b.addConstInt32("order", {2}, {1, 0});
  const int handle = b.addTensor("handle"), flow0 = b.addTensor("flow0");
  b.addOp(OpType::TensorArray, "array", {size}, {handle, flow0},
          ArrayParam(false, true, {2}));
  const int flow1 = b.addTensor("flow1");
  // The write yields a new flow, and the three readers below take flow1. That link makes them
  // depend on the write; reading flow0 would give them the array before x was stored.
  b.addOp(OpType::TensorArrayWrite, "write", {handle, at, x, flow0}, {flow1},
          ArrayParam(false, true, {2}));
  b.addOp(OpType::TensorArrayRead, "read", {handle, at, flow1},
          {b.addTensor("read")}, ArrayParam(false, true, {2}));
  b.addOp(OpType::TensorArrayGather, "gather", {handle, order, flow1},
          {b.addTensor("gather")}, ArrayParam(false, true, {2}));
  b.addOp(OpType::TensorArrayConcat, "concat", {handle, flow1},
          {b.addTensor("concat")}, ArrayParam(false, true, {2}));
  const std::vector<uint8_t> model = b.finish();
  const std::vector<float> xs = {7.5f, -2.0f};
  // Only element 1 is written, so elements 0 and 2 are expected as zeros. Gather follows its index
  // order, putting x before element 0, while concat keeps array order, with x in the middle.
  const struct {
    const char* name;
    std::vector<int> shape;
    std::vector<float> values;
  } kWant[] = {
      {"read", {2}, {7.5f, -2.0f}},
      {"gather", {2, 2}, {7.5f, -2.0f, 0.0f, 0.0f}},
      {"concat", {3, 2}, {0.0f, 0.0f, 7.5f, -2.0f, 0.0f, 0.0f}},
  };
  // Each thread count gets its own interpreter and session, so no result can carry over from the
  // run before.
  for (int threads : {1, 4, 8}) {
    SCOPED_TRACE(threads);
    std::unique_ptr<Interpreter> net(
        Interpreter::createFromBuffer(model.data(), model.size()));
    ASSERT_TRUE(net);
    SessionConfig config;
    config.numThread = threads;
    Session* session = net->createSession(config);
    ASSERT_TRUE(session);
    Tensor* in = net->getSessionInput(session, "x");
    ASSERT_TRUE(in);
    // Input goes through a host tensor in CAFFE layout and is then copied over, so the test does
    // not depend on how the session stores x.
    Tensor host(in, Tensor::CAFFE, true);
    std::memcpy(host.host<float>(), xs.data(), sizeof(float) * 2);
    ASSERT_TRUE(in->copyFromHostTensor(&host));
    ASSERT_EQ(Success, net->runSession(session));
    for (const auto& w : kWant) {
      SCOPED_TRACE(w.name);
      Tensor* y = net->getSessionOutput(session, w.name);
      ASSERT_TRUE(y);
      EXPECT_EQ(w.shape, y->shape());
      Tensor out(y, Tensor::CAFFE, true);
      ASSERT_TRUE(y->copyToHostTensor(&out));
      // Exact equality is right here because the ops only move values and do no arithmetic on
      // them.
      EXPECT_EQ(w.values,
                std::vector<float>(out.host<float>(),
                                   out.host<float>() + w.values.size()));
    }
  }
}

}  // namespace test_tensor_array
}  // namespace Ulmo
