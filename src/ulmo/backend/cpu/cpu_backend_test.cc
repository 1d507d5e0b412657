/*
 * Drives the CPU backend through its public calls and checks the returned values, the printed
 * messages and the allocators' chunk counts. Tests that need a backend build a CpuBackendFixture,
 * which registers the engine, makes a runtime through the factory and takes a backend from it.
 * Operators are packed into small flatbuffers by BackendTestOp and handed to onCreate or
 * createExecution, while CaptureBackendOutput collects what those calls print. The creator map and
 * the runtime registry last for the whole process and are filled with plain pointers, so the
 * creators entered here are static objects, and a test looks a type up before adding its own.
 */
#include "ulmo/backend/cpu/cpu_backend.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "flatbuffers/flatbuffers.h"
#include "gtest/gtest.h"
#include "platform/parallel_for.h"
#include "ulmo/backend/cpu/core_functions.h"
#include "ulmo/backend/cpu/cpu_conv_int8.h"
#include "ulmo/backend/cpu/cpu_convolution.h"
#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"

namespace Ulmo {
namespace {

// Returns what `fn` prints to stdout. The flush comes before the capture ends, so text still in
// stdio's buffer lands in the returned string instead of on the real stdout.
std::string CaptureBackendOutput(const std::function<void()>& fn) {
  testing::internal::CaptureStdout();
  fn();
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// An operator table in its own buffer.
struct BackendTestOp {
  // Packs an object-API OpT into a finished flatbuffer. `param` is taken over by the table, so a
  // caller with a named union has to move it in.
  explicit BackendTestOp(OpType type,
                         const std::string& name = "op",
                         OpParameterUnion param = OpParameterUnion()) {
    OpT t;
    t.type = type;
    t.name = name;
    t.main = std::move(param);
    flatbuffers::FlatBufferBuilder fbb;
    fbb.Finish(Op::Pack(fbb, &t));
    // The builder frees its buffer when the constructor returns, so the finished bytes are copied
    // out first.
    bytes.assign(fbb.GetBufferPointer(),
                 fbb.GetBufferPointer() + fbb.GetSize());
  }
  // The pointer looks into `bytes`, so it is valid only while this object lives.
  const Op* get() const { return flatbuffers::GetRoot<Op>(bytes.data()); }
  std::vector<uint8_t> bytes;
};

// The smallest execution that can be created: it does no work and reports Success. Tests use it
// where only the act of creation matters.
class NoopBackendExecution : public Execution {
 public:
  explicit NoopBackendExecution(Backend* b) : Execution(b) {}
  ErrorCode onExecute(const std::vector<Tensor*>&,
                      const std::vector<Tensor*>&) override {
    return Success;
  }
};

// Records the operator types it was asked for.
class RecordingBackendCreator : public CPUBackend::Creator {
 public:
  Execution* onCreate(const std::vector<Tensor*>&,
                      const std::vector<Tensor*>&,
                      const Op* op,
                      Backend* backend) const override {
    // `calls` is mutable because onCreate is const in the Creator interface.
    calls.push_back(static_cast<int>(op->type()));
    return new NoopBackendExecution(backend);
  }
  mutable std::vector<int> calls;
};

// One runtime with one backend, built from the given thread count and optional user settings. The
// backend keeps a plain pointer to its runtime, so it is declared second and thereby destroyed
// first.
struct CpuBackendFixture {
  explicit CpuBackendFixture(int threads = 4, BackendSettings* user = nullptr) {
    registerEngineOnce();
    BackendInfo info;
    info.numThread = threads;
    info.user = user;
    runtime.reset(static_cast<CPURuntime*>(RuntimeFactory::create(info)));
    // Null settings make the backend take over the runtime's own; the settings test below relies
    // on this with its user settings.
    backend.reset(static_cast<CPUBackend*>(runtime->onCreate(nullptr)));
  }
  std::unique_ptr<CPURuntime> runtime;
  std::unique_ptr<CPUBackend> backend;
};

TEST(CpuBackendTest, SecondCreatorForATypeIsRefusedOnce) {
  registerEngineOnce();
  static RecordingBackendCreator first;
  static RecordingBackendCreator second;
  // Type 5 may have a creator by now, from the engine's registration or an earlier run of this
  // test in the same process. Whichever creator is there first must survive the refused second
  // call.
  const CPUBackend::Creator* kept = CPUBackend::getCreator(5);
  if (!kept) {
    ASSERT_TRUE(CPUBackend::addCreator(5, &first));
    kept = &first;
  }
  bool added = true;
  EXPECT_EQ("Error: 5 type has be added\n", CaptureBackendOutput([&] {
              added = CPUBackend::addCreator(5, &second);
            }));
  EXPECT_FALSE(added);
  EXPECT_EQ(kept, CPUBackend::getCreator(5));
}

TEST(CpuBackendTest, RegisteredTypesFollowTheFixedTable) {
  registerEngineOnce();
  const auto& order = cpuOpRegistrationOrder();
  ASSERT_EQ(62u, order.size());
  std::set<int32_t> tableTypes;
  // insert().second is false for a type seen before, so a duplicate row fails here and prints its
  // type.
  for (const auto& row : order)
    EXPECT_TRUE(tableTypes.insert(row.type).second) << row.type;
  // Every row present is entered; types outside the table (Concat) have no
  // creator. Other tests may add creators of their own for table types.
  for (const auto& row : order) {
    // Rows with a null function have no execution to enter, so nothing is demanded of their types.
    if (row.registerFunction)
      EXPECT_NE(nullptr, CPUBackend::getCreator(row.type)) << row.type;
  }
  EXPECT_EQ(nullptr, CPUBackend::getCreator(0));
}

TEST(CpuBackendTest, CreationSkipsBatchNormAndNamesMissingTypes) {
  CpuBackendFixture f;
  BackendTestOp batchNorm(OpType::BatchNorm, "bn");
  BackendTestOp trainable(OpType::TrainableParam, "weights");
  // A non-null dummy that is never dereferenced: the null check below passes only if onCreate
  // really returned null.
  Execution* e = reinterpret_cast<Execution*>(1);
  EXPECT_EQ("", CaptureBackendOutput(
                    [&] { e = f.backend->onCreate({}, {}, batchNorm.get()); }));
  EXPECT_EQ(nullptr, e);
  EXPECT_EQ("Don't support type [TrainableParam], weights\n",
            CaptureBackendOutput(
                [&] { e = f.backend->onCreate({}, {}, trainable.get()); }));
  EXPECT_EQ(nullptr, e);

  // The pipeline's step: the message with the type, Unsupported.
  ErrorCode code = Success;
  std::unique_ptr<Execution> made;
  EXPECT_EQ(
      "Don't support type [TrainableParam], weights\n"
      "Create exection error : 267\n",
      CaptureBackendOutput([&] {
        // createExecution adds its own line with the numeric type after the backend's message, and
        // gives the reason through `code`. Starting `code` at Success shows that the call wrote
        // it.
        made = createExecution(f.backend.get(), {}, {}, trainable.get(), &code);
      }));
  EXPECT_EQ(nullptr, made);
  EXPECT_EQ(Unsupported, code);
}

TEST(CpuBackendTest, QuantisedConvolutionWithoutFloatWeightsGoesToConvInt8) {
  CpuBackendFixture f;
  ASSERT_NE(nullptr, CPUBackend::getCreator(517));
  ASSERT_NE(nullptr, CPUBackend::getCreator(1));
  // Builds a convolution with either kind of weights, both or none. The 16 weights over 4 outputs
  // give 4 per output, one for each input channel of the {1, 4, 2, 2} tensors used below.
  auto makeConv = [](bool floatWeights, bool int8Weights) {
    OpParameterUnion param;
    auto* conv = new Convolution2DT();
    conv->common = std::make_unique<ConvolutionParamsT>();
    conv->common->outputCount = 4;
    if (floatWeights) {
      conv->weight.assign(16, 0.5f);
      conv->bias.assign(4, 1.0f);
    }
    if (int8Weights) {
      conv->int8Params = std::make_unique<QuantParamsT>();
      conv->int8Params->weight.assign(16, 1);
      conv->int8Params->bias.assign(4, 0);
      conv->int8Params->scale.assign(4, 1.0f);
    }
    // The union owns `conv` from here on and deletes it according to `type`, so the two fields
    // must be set to match.
    param.type = OpParameter::Convolution2D;
    param.value = conv;
    return BackendTestOp(OpType::Convolution, "conv", std::move(param));
  };
  std::unique_ptr<Tensor> in(Tensor::create({1, 4, 2, 2}, kInt8));
  std::unique_ptr<Tensor> out(Tensor::create({1, 4, 2, 2}, kInt8));
  // The 8-bit element type goes together with a quantisation attribute, so that both tensors count
  // as quantised when the backend picks the run type.
  for (Tensor* t : {in.get(), out.get()})
    TensorUtils::describe(t)->quantAttr = std::make_shared<QuantAttribute>();

  // The operator is a temporary whose buffer dies at the end of this statement. The checks that
  // follow therefore look only at the execution.
  std::unique_ptr<Execution> e(f.backend->onCreate(
      {in.get()}, {out.get()}, makeConv(false, true).get()));
  EXPECT_NE(nullptr, dynamic_cast<CPUConvInt8*>(e.get()));
  // Quantised without any weights: the 8-bit creator refuses it rather
  // than the float one running.
  std::string said = CaptureBackendOutput([&] {
    // The new execution is made before reset deletes the previous one, and both steps happen
    // inside the capture. That is why the message is searched for as a substring instead of
    // compared whole.
    e.reset(f.backend->onCreate({in.get()}, {out.get()},
                                makeConv(false, false).get()));
  });
  EXPECT_EQ(nullptr, e);
  EXPECT_NE(std::string::npos, said.find("No weight data"));

  // Float weights: the run type is the output's (float32), no reroute: the
  // float convolution's own creator makes the execution.
  std::unique_ptr<Tensor> fout(Tensor::create({1, 4, 2, 2}, kFloat32));
  e.reset(f.backend->onCreate({in.get()}, {fout.get()},
                              makeConv(true, false).get()));
  ASSERT_NE(nullptr, e);
  EXPECT_TRUE(e->valid());
  EXPECT_EQ(nullptr, dynamic_cast<CPUConvInt8*>(e.get()));
  // Creating the execution must leave the output tensor's element type as it was.
  EXPECT_EQ(kFloat32, fout->getType());
}

// onSelectRunType answers with one of the two types it is given: the quantised one if the operator
// can run on it, otherwise the output's. Passing kInt8 and kFloat32 makes the choice visible.
TEST(CpuBackendTest, RunTypeByOperator) {
  CpuBackendFixture f;
  auto reluParam = [](float slope) {
    OpParameterUnion param;
    auto* relu = new ReluParamsT();
    relu->slope = slope;
    param.type = OpParameter::ReluParams;
    param.value = relu;
    return param;
  };
  OpParameterUnion slopeParam = reluParam(0.5f);
  // NaN is unequal to zero, yet neither below nor above it. This row would catch a slope check
  // written with < and >, which would take NaN for a plain ReLU.
  OpParameterUnion nanParam = reluParam(std::nanf(""));
  struct Row {
    BackendTestOp op;
    bool quantised;
  };
  // The second row is a ReLU with no parameter table at all, and it has to be treated like slope
  // zero. A slope of 0.5 or NaN rules the quantised type out.
  Row rows[] = {
      {BackendTestOp(OpType::Convolution), true},
      {BackendTestOp(OpType::ReLU), true},
      {BackendTestOp(OpType::ReLU, "leaky", std::move(slopeParam)), false},
      {BackendTestOp(OpType::ReLU, "nan", std::move(nanParam)), false},
      {BackendTestOp(OpType::Raster), true},
      {BackendTestOp(OpType::ConvInt8), true},
      {BackendTestOp(OpType::Softmax), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(opTypeName(static_cast<int>(row.op.get()->type())));
    EXPECT_EQ(row.quantised ? kInt8 : kFloat32,
              f.backend->onSelectRunType(row.op.get(), kInt8, kFloat32));
  }
}

TEST(CpuBackendTest, BufferAcquireReleaseAndClear) {
  CpuBackendFixture f;
  // The zero extent makes the byte size 0, which is refused before any allocator is asked.
  std::unique_ptr<Tensor> empty(Tensor::create({1, 0, 4, 4}, kFloat32));
  std::unique_ptr<Tensor> t(Tensor::create({1, 3, 5, 5}, kFloat32));
  bool ok = true;
  EXPECT_EQ("Acquire buffer size = 0\n", CaptureBackendOutput([&] {
              ok = f.backend->onAcquireBuffer(empty.get(), Dynamic);
            }));
  EXPECT_FALSE(ok);
  EXPECT_EQ("Alloc buffer error for cpu backend\n", CaptureBackendOutput([&] {
              // 7 stands for a storage type that the backend does not handle, so the request ends
              // in the allocation error.
              ok = f.backend->onAcquireBuffer(t.get(),
                                              static_cast<StorageType>(7));
            }));
  EXPECT_FALSE(ok);

  ASSERT_TRUE(f.backend->onAcquireBuffer(t.get(), DynamicSeparate));
  EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(t->buffer()) % 64);
  // Releasing DynamicSeparate memory succeeds but keeps the chunk in use until onClearBuffer. The
  // count of 1 shows this, and the memory can still be written.
  EXPECT_TRUE(f.backend->onReleaseBuffer(t.get(), DynamicSeparate));
  EXPECT_EQ(1u, f.backend->dynamicAllocator()->usedChunkCount());
  std::memset(t->buffer(), 1, t->size());  // still ours
  EXPECT_TRUE(f.backend->onClearBuffer());
  EXPECT_EQ(0u, f.backend->dynamicAllocator()->usedChunkCount());
  // The dynamic block went back to the runtime's static allocator.
  EXPECT_EQ(0u, f.runtime->staticAllocator()->usedChunkCount());
  // The cleared block is not returned to the system yet: it waits as one free entry in the static
  // allocator until the collection below brings the total size to 0.
  EXPECT_EQ(1u, f.runtime->staticAllocator()->freeList().size());
  f.runtime->onCollectGarbage(0);
  EXPECT_EQ(0, f.runtime->staticAllocator()->totalSize());

  // A null tensor and a tensor that never acquired a buffer are both refused without a crash.
  EXPECT_FALSE(f.backend->onReleaseBuffer(nullptr, Dynamic));
  std::unique_ptr<Tensor> bare(Tensor::create({4}, kFloat32));
  EXPECT_FALSE(f.backend->onReleaseBuffer(bare.get(), Dynamic));
}

TEST(CpuBackendTest, HandleTensorChunkGoesBackToItsAllocator) {
  CpuBackendFixture f;
  // Acquiring and releasing 256 bytes leaves one free block to split. `head` then takes the first
  // 16 * 4 = 64 bytes, so the 8 handles of 8 bytes each start at offset 64. A tensor at a non-zero
  // offset is what this test needs.
  std::unique_ptr<Tensor> big(Tensor::create({64}, kFloat32));  // 256 bytes
  std::unique_ptr<Tensor> head(Tensor::create({16}, kFloat32));
  std::unique_ptr<Tensor> handles(
      Tensor::create({8}, ElementType(ElementType::kHandle, 64)));
  ASSERT_TRUE(f.backend->onAcquireBuffer(big.get(), Dynamic));
  ASSERT_TRUE(f.backend->onReleaseBuffer(big.get(), Dynamic));
  ASSERT_TRUE(f.backend->onAcquireBuffer(head.get(), Dynamic));
  ASSERT_TRUE(f.backend->onAcquireBuffer(handles.get(), Dynamic));
  const TensorDescription* d = TensorUtils::describe(handles.get());
  EXPECT_EQ(64, d->offset);  // the tail of the split block
  EXPECT_NE(nullptr, d->releaseHandle);
  // Handle memory must start out null: the slots are freed along with the tensor, and a leftover
  // value would be freed as a pointer.
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(nullptr, handles->host<void*>()[i]);
  handles->host<void*>()[0] = std::malloc(16);  // freed with the tensor
  auto* dyn = f.backend->dynamicAllocator();
  EXPECT_EQ(2u, dyn->usedChunkCount());
  ASSERT_TRUE(f.backend->onReleaseBuffer(handles.get(), Dynamic));
  ASSERT_TRUE(f.backend->onReleaseBuffer(head.get(), Dynamic));
  EXPECT_EQ(0u, dyn->usedChunkCount());
  ASSERT_EQ(1u, dyn->freeList().size());
  // The free list is keyed by size. The two 64-byte pieces and the 128 bytes never handed out have
  // merged into the original 256-byte block, which works only if the handle tensor's chunk went
  // back with its offset.
  EXPECT_EQ(256u, dyn->freeList().begin()->first);
}

// The first static buffer of 256 floats succeeds and the second, with no elements, is refused. The
// execution then counts as invalid, createExecution drops it with OutOfMemory, and no static chunk
// may stay in use.
TEST(CpuBackendTest, ConstructorThatFailsItsSecondStaticBufferHoldsNothing) {
  CpuBackendFixture f;
  class TwoBufferExecution : public NoopBackendExecution {
   public:
    explicit TwoBufferExecution(Backend* b)
        : NoopBackendExecution(b),
          first_(Tensor::create({256}, kFloat32)),
          second_(Tensor::create({0}, kFloat32)) {
      valid_ = acquireBuffers(b, {first_.get(), second_.get()}, Static);
    }
    ~TwoBufferExecution() override {
      // Only a valid execution holds its buffers. After a failed acquireBuffers the destructor
      // releases nothing, so the final count of 0 proves that acquireBuffers itself gave the first
      // buffer back.
      if (valid())
        for (Tensor* t : {first_.get(), second_.get()})
          backend()->onReleaseBuffer(t, Static);
    }

   private:
    std::unique_ptr<Tensor> first_;
    std::unique_ptr<Tensor> second_;
  };
  class TwoBufferCreator : public CPUBackend::Creator {
   public:
    Execution* onCreate(const std::vector<Tensor*>&,
                        const std::vector<Tensor*>&,
                        const Op*,
                        Backend* backend) const override {
      return new TwoBufferExecution(backend);
    }
  };
  static TwoBufferCreator creator;
  // A type no table row names.
  if (!CPUBackend::getCreator(7))
    ASSERT_TRUE(CPUBackend::addCreator(7, &creator));
  BackendTestOp op(OpType::Split);
  ErrorCode code = Success;
  std::unique_ptr<Execution> e;
  // The captured text is dropped, since only the error code and the chunk count matter here.
  CaptureBackendOutput(
      [&] { e = createExecution(f.backend.get(), {}, {}, op.get(), &code); });
  EXPECT_EQ(nullptr, e);
  EXPECT_EQ(OutOfMemory, code);
  EXPECT_EQ(0u, f.runtime->staticAllocator()->usedChunkCount());
}

TEST(CpuBackendTest, TensorSizeThreadsSettingsAndMemoryFigure) {
  CpuBackendFixture f;
  std::unique_ptr<Tensor> c4(
      Tensor::create({1, 3, 5, 5}, kFloat32, Tensor::CAFFE_C4));
  std::unique_ptr<Tensor> plain(Tensor::create({1, 3, 5, 5}, kFloat32));
  std::unique_ptr<Tensor> scalar(Tensor::create({}, kFloat32));
  // In the packed layout 3 channels round up to 4, giving 4 * 5 * 5 = 100 elements; the plain
  // layout keeps 3 * 5 * 5 = 75.
  EXPECT_EQ(100, f.backend->getTensorSize(c4.get()));
  EXPECT_EQ(75, f.backend->getTensorSize(plain.get()));
  EXPECT_EQ(1, f.backend->getTensorSize(scalar.get()));

  // Requested thread counts are clamped to 1 through 32: 0 and -3 become 1, 64 becomes 32, and 5
  // stays as it is.
  for (auto [asked, used] : {std::pair{0, 1}, {64, 32}, {-3, 1}, {5, 5}}) {
    CpuBackendFixture g(asked);
    EXPECT_EQ(used, g.backend->threadNumber()) << asked;
  }

  BackendSettings settings;
  // mode0 comes back as memoryMode(), mode2 as modeValue(), and a flags value of 1 turns value
  // checking on.
  settings.mode0 = 2;
  settings.mode2 = 7;
  settings.flags = 1;
  CpuBackendFixture s(4, &settings);
  EXPECT_EQ(7, s.backend->modeValue());
  EXPECT_EQ(2, s.backend->memoryMode());
  EXPECT_TRUE(s.backend->checkValues());
  // Settings passed to onCreate replace the runtime's as a whole: the mode value falls back to 0
  // rather than inheriting 7, and a flags value of 4 does not turn checking on.
  BackendSettings other;
  other.flags = 4;
  std::unique_ptr<CPUBackend> b(
      static_cast<CPUBackend*>(s.runtime->onCreate(&other)));
  EXPECT_FALSE(b->checkValues());
  EXPECT_EQ(0, b->modeValue());

  // 256 * 1024 floats of 4 bytes are exactly 1 MiB, so the runtime's figure must read 1.0.
  std::unique_ptr<Tensor> mib(Tensor::create({256 * 1024}, kFloat32));
  ASSERT_TRUE(f.backend->onAcquireBuffer(mib.get(), Static));
  EXPECT_FLOAT_EQ(1.0f, f.runtime->onGetMemoryMB());
  EXPECT_EQ(2, f.runtime->onGetGeometryMode());
  EXPECT_TRUE(f.backend->onReleaseBuffer(mib.get(), Static));
}

TEST(CpuBackendTest, DivideWorkCoversEveryItemInPackAlignedChunks) {
  // For 4 threads and 100 items, 100 / 4 = 25 rounds up to a chunk of 28, and 4 chunks cover 112,
  // so the last one holds just 16 items. With 32 threads and 33 items the share of 2 rounds up to
  // 4, which takes 9 chunks. No items at all still gives one chunk, of size 0.
  struct Row {
    int threads, count, chunk, chunks;
  } rows[] = {{4, 100, 28, 4}, {4, 3, 4, 1},  {4, 0, 0, 1},
              {1, 5, 8, 1},    {8, 64, 8, 8}, {32, 33, 4, 9}};
  for (const Row& r : rows) {
    CpuBackendFixture f(r.threads);
    EXPECT_EQ(std::make_pair(r.chunk, r.chunks), f.backend->divideWork(r.count))
        << r.threads << " threads, " << r.count;
  }
  for (int threads : {1, 2, 3, 4, 7, 8, 16, 32}) {
    CpuBackendFixture f(threads);
    for (int count : {1, 2, 3, 4, 5, 31, 32, 33, 100, 257}) {
      const auto [chunk_size, chunks] = f.backend->divideWork(count);
      const int chunk = chunk_size;  // clang 14 cannot capture a binding
      ASSERT_EQ(0, chunk % 4);
      // Several workers count at once, so the counters are atomic. Each must end at exactly 1: a 0
      // would be a gap between chunks, a 2 an overlap.
      std::vector<std::atomic<int>> seen(count);
      platform::ParallelFor(chunks, [&](size_t t) {
        const int begin = static_cast<int>(t) * chunk;
        // Chunks are rounded up, so the last one can reach past `count` and has to be cut off
        // before it indexes `seen`.
        const int end = std::min(begin + chunk, count);
        for (int i = begin; i < end; ++i) {
          seen[i]++;
          // Nested loops complete on the same pool.
          platform::ParallelFor(2, [](size_t) {});
        }
      });
      for (int i = 0; i < count; ++i)
        ASSERT_EQ(1, seen[i])
            << threads << " threads, " << count << " at " << i;
    }
  }
}

TEST(CpuBackendTest, CopiesConvertLayoutsAndReportFailures) {
  CpuBackendFixture f;
  std::vector<float> values(2 * 5 * 3);
  for (size_t i = 0; i < values.size(); ++i)
    values[i] = static_cast<float>(i) + 0.5f;
  std::unique_ptr<Tensor> host(
      Tensor::create({1, 5, 2, 3}, kFloat32, values.data(), Tensor::CAFFE));
  std::unique_ptr<Tensor> dev(
      Tensor::create({1, 5, 2, 3}, kFloat32, Tensor::CAFFE_C4));
  ASSERT_TRUE(f.backend->onAcquireBuffer(dev.get(), Dynamic));
  // The tensor's own copy calls go through the backend in its description, so it must be set for
  // them to reach CPUBackend::onCopyBuffer.
  TensorUtils::describe(dev.get())->backend = f.backend.get();
  ASSERT_TRUE(dev->copyFromHostTensor(host.get()));
  const float* p = dev->host<float>();
  for (int c = 0; c < 8; ++c) {
    for (int i = 0; i < 6; ++i) {
      const float want = c < 5 ? values[c * 6 + i] : 0.0f;
      // One block of 4 channels holds 6 positions * 4 lanes = 24 floats. Channel 4 at position 2
      // lies at 1 * 24 + 2 * 4 + 0 = 32 and must hold values[26]. Channels 5 to 7 are padding and
      // must be zero.
      EXPECT_EQ(want, p[(c / 4) * 24 + i * 4 + c % 4]) << c << "," << i;
    }
  }
  // -1 occurs nowhere in `values`, so an element that was not copied back would show up.
  std::vector<float> back(values.size(), -1.0f);
  std::unique_ptr<Tensor> out(
      Tensor::create({1, 5, 2, 3}, kFloat32, back.data(), Tensor::CAFFE));
  ASSERT_TRUE(dev->copyToHostTensor(out.get()));
  EXPECT_EQ(values, back);

  // Another element type needs a cast through the source's quantisation
  // attribute; without one it is refused and reported. The destination and
  // its canary stay untouched.
  std::vector<int8_t> bytes(30 + 16, 0x5A);
  std::unique_ptr<Tensor> i8(
      Tensor::create({1, 5, 2, 3}, kInt8, bytes.data(), Tensor::CAFFE));
  bool ok = true;
  EXPECT_EQ(
      "No quant info for CastError in CPUBackend::onCopyBuffer:cast\n",
      CaptureBackendOutput([&] { ok = dev->copyToHostTensor(i8.get()); }));
  EXPECT_FALSE(ok);
  for (int8_t b : bytes)
    ASSERT_EQ(0x5A, b);
  // A shape that does not match is a failed conversion, not a success.
  std::vector<float> small(8 + 4, 7.0f);
  std::unique_ptr<Tensor> wrong(
      Tensor::create({1, 2, 2, 2}, kFloat32, small.data(), Tensor::CAFFE));
  EXPECT_EQ(
      "Error in CPUBackend::onCopyBuffer:convert\n",
      CaptureBackendOutput([&] { ok = dev->copyToHostTensor(wrong.get()); }));
  EXPECT_FALSE(ok);
  for (float v : small)
    ASSERT_EQ(7.0f, v);

  // The host copy: no memory on either side, or a failed conversion, is
  // false.
  std::unique_ptr<Tensor> bare(Tensor::create({1, 5, 2, 3}, kFloat32));
  EXPECT_FALSE(copyHostTensor(host.get(), bare.get()));
  EXPECT_FALSE(copyHostTensor(bare.get(), host.get()));
  EXPECT_EQ("Error in CPUBackend::onCopyBuffer\n", CaptureBackendOutput([&] {
              ok = copyHostTensor(host.get(), wrong.get());
            }));
  EXPECT_FALSE(ok);
  // `back` still holds the right values from the earlier copy. Clearing it makes the comparison
  // test this copy.
  std::fill(back.begin(), back.end(), 0.0f);
  EXPECT_TRUE(copyHostTensor(host.get(), out.get()));
  EXPECT_EQ(values, back);
}

// Stands in for another runtime kind: it either makes an empty runtime or refuses with null, and
// records how often it was asked and with how many threads.
class FakeRuntimeCreator : public RuntimeCreator {
 public:
  class FakeRuntime : public Runtime {
   public:
    Backend* onCreate(const BackendSettings*) const override { return nullptr; }
  };
  explicit FakeRuntimeCreator(bool makes) : makes_(makes) {}
  Runtime* onCreate(const BackendInfo& info) const override {
    probes++;
    lastThreads = info.numThread;
    return makes_ ? new FakeRuntime() : nullptr;
  }
  mutable int probes = 0;
  mutable int lastThreads = 0;

 private:
  bool makes_;
};

TEST(CpuBackendTest, RuntimeRegistryLookupsAndProbes) {
  // First callers on several threads all wait for the one registration
  // (the first test of the executable when run alone).
  std::vector<const RuntimeCreator*> seen(8);
  std::vector<std::thread> threads;
  // Each thread writes only its own element of the presized vector, so the results need no lock.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&seen, i] { seen[i] = getRuntimeCreator(0); });
  for (auto& t : threads)
    t.join();
  const RuntimeCreator* cpu = getRuntimeCreator(0);
  for (const RuntimeCreator* c : seen)
    EXPECT_EQ(cpu, c);
  ASSERT_NE(nullptr, cpu);
  EXPECT_EQ(nullptr, getRuntimeCreator(3));
  static FakeRuntimeCreator other(true);
  // Type 0 belongs to the CPU runtime, so the insertion is refused and the first creator stays.
  EXPECT_FALSE(insertRuntimeCreator(0, &other, false));
  EXPECT_EQ(cpu, getRuntimeCreator(0));

  static FakeRuntimeCreator probed(true);
  static FakeRuntimeCreator refusing(false);
  // The registry outlives a repeated run, and inserting again would be refused. 101 and 102 are
  // always entered together, so looking up 101 is enough.
  if (!getRuntimeCreator(101)) {
    ASSERT_TRUE(insertRuntimeCreator(101, &probed, true));
    ASSERT_TRUE(insertRuntimeCreator(102, &refusing, true));
  }
  // Read after the insertion, because the lookup of 101 in the condition above probes too once the
  // creator is registered.
  const int before = probed.probes;
  // A creator inserted with `true` is tried at each lookup: it is returned only if it makes a
  // runtime, which is why 102 looks absent although it is registered.
  EXPECT_EQ(&probed, getRuntimeCreator(101));
  EXPECT_EQ(before + 1, probed.probes);
  EXPECT_EQ(4, probed.lastThreads);
  EXPECT_EQ(nullptr, getRuntimeCreator(102));

  BackendInfo info;
  info.type = 3;
  Runtime* r = reinterpret_cast<Runtime*>(1);
  EXPECT_EQ("Create Runtime Failed because no creator for 3\n",
            CaptureBackendOutput([&] { r = RuntimeFactory::create(info); }));
  EXPECT_EQ(nullptr, r);
  static FakeRuntimeCreator empty(false);
  // Inserted without the probe, so the lookup finds this creator although it makes nothing. The
  // failure shows only in RuntimeFactory::create, with a message different from the one for a
  // missing creator.
  if (!getRuntimeCreator(103))
    ASSERT_TRUE(insertRuntimeCreator(103, &empty, false));
  info.type = 103;
  EXPECT_EQ("Create Runtime failed, the creator return nullptr, type = 103\n",
            CaptureBackendOutput([&] { r = RuntimeFactory::create(info); }));
  EXPECT_EQ(nullptr, r);
}

// A second backend kind, as no second runtime exists here: forward type and
// the width and pack of its float kernels.
class FakeWrapBackend : public Backend {
 public:
  FakeWrapBackend(int32_t type, int32_t bytes, int32_t pack)
      : Backend(type), bytes_(bytes), pack_(pack) {}
  bool onCopyBuffer(const Tensor*, const Tensor*) const override {
    return false;
  }
  int32_t floatBytes() const override { return bytes_; }
  int32_t packUnit() const override { return pack_; }

 private:
  int32_t bytes_;
  int32_t pack_;
};

TEST(CpuBackendTest, WrapRulesAndOperatorsWithoutExecutions) {
  CpuBackendFixture f;
  FakeWrapBackend type5(5, 4, 4);
  FakeWrapBackend wide13(13, 4, 8);
  FakeWrapBackend half13(13, 2, 4);
  FakeWrapBackend type3(3, 4, 4);
  std::unique_ptr<Tensor> nhwc(
      Tensor::create({1, 2, 2, 3}, kFloat32, Tensor::TENSORFLOW));
  std::unique_ptr<Tensor> c4(
      Tensor::create({1, 3, 2, 2}, kFloat32, Tensor::CAFFE_C4));
  std::unique_ptr<Tensor> onOther(Tensor::create({4}, kFloat32));
  // The description holds a plain pointer to `type3`, which is declared earlier and so outlives
  // the tensor.
  TensorUtils::describe(onOther.get())->backend = &type3;
  struct Row {
    const Tensor* tensor;
    const Backend* executionBackend;
    // The CPU works with 4-byte floats in packs of 4, so type5 reads its tensors as they are. A
    // pack of 8 matters only for the packed layout, while 2-byte floats force a wrap for the NHWC
    // tensor as well. A tensor that lives on another backend is wrapped unless that same backend
    // reads it.
    bool wrap;
  } rows[] = {
      {c4.get(), &type5, false},      {c4.get(), f.backend.get(), false},
      {nhwc.get(), &wide13, false},   {c4.get(), &wide13, true},
      {nhwc.get(), &half13, true},    {onOther.get(), f.backend.get(), true},
      {onOther.get(), &type3, false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.wrap, needsWrap(r.tensor, r.executionBackend))
        << r.executionBackend->type() << " reading "
        << static_cast<int>(TensorUtils::describe(r.tensor)->layout);
  }

  // The operators carry no parameters, so the answer depends on the type alone. 267 is
  // TrainableParam, the type refused in the creation test above.
  for (int type = 0; type <= 604; ++type) {
    BackendTestOp op(static_cast<OpType>(type));
    EXPECT_EQ(type != 3 && type != 18 && type != 267,
              opNeedsExecution(op.get()))
        << type;
  }
}

}  // namespace
}  // namespace Ulmo
