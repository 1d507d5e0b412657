/*
 * Checks the wrapper with a counting device backend and an inner execution that records the
 * tensors it gets and the values it reads. The first test runs a CPU execution on device inputs
 * and follows how often data is copied. The second runs a device execution on a CPU input and
 * makes the memory request fail once.
 */
#include "ulmo/core/wrap_execution.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/core/tensor_utils.h"

namespace Ulmo {
namespace {

// A backend of another kind: malloc'd memory, counted copies.
class FakeDeviceBackend : public Backend {
 public:
  explicit FakeDeviceBackend(int32_t type) : Backend(type) {}
  ~FakeDeviceBackend() override {
    for (auto& [t, p] : memory_)
      std::free(p);
  }
  // Hands out zeroed memory, so a copy that was never filled reads as 0 instead of a plausible
  // value. A refused request returns before the counter, which leaves `acquired` counting
  // successes.
  bool onAcquireBuffer(const Tensor* tensor, StorageType storage) override {
    if (failAcquire)
      return false;
    void* p = std::calloc(1, tensor->size());
    memory_[tensor] = p;
    const_cast<Tensor*>(tensor)->setBuffer(static_cast<uint8_t*>(p));
    acquired[storage]++;
    return true;
  }
  // Frees nothing: the wrapper releases its copies at the end of a resize, yet runs still read
  // them. The destructor frees the memory.
  bool onReleaseBuffer(const Tensor*, StorageType storage) override {
    released[storage]++;
    return true;
  }
  // Counted per call, which lets the tests tell a copy made once per resize from one made before
  // each run.
  bool onCopyBuffer(const Tensor* src, const Tensor* dst) const override {
    copies++;
    std::memcpy(dst->buffer(), src->buffer(), src->size());
    return true;
  }
  mutable int copies = 0;
  std::map<int, int> acquired;
  std::map<int, int> released;
  bool failAcquire = false;

 private:
  std::map<const Tensor*, void*> memory_;
};

// Remembers what it was handed and sums its inputs' first floats.
class SeeingExecution : public Execution {
 public:
  explicit SeeingExecution(Backend* b) : Execution(b) {}
  ErrorCode onResize(const std::vector<Tensor*>& inputs,
                     const std::vector<Tensor*>&) override {
    resized = inputs;
    return Success;
  }
  // A virtual tensor has no data of its own, so the value comes from the origin of its first
  // region. That shows whether the wrapper redirected the origin to a readable copy.
  ErrorCode onExecute(const std::vector<Tensor*>& inputs,
                      const std::vector<Tensor*>&) override {
    seen.clear();
    for (Tensor* t : inputs) {
      const TensorDescription* d = TensorUtils::describe(t);
      const Tensor* data = d->memoryType == TensorDescription::MEMORY_VIRTUAL
                               ? d->regions[0].origin
                               : t;
      seen.push_back(data->host<float>()[0]);
    }
    return Success;
  }
  std::vector<Tensor*> resized;
  std::vector<float> seen;
};

TEST(UlmoWrapExecutionTest, CopiesInputsOfAnotherBackendConstantsOnce) {
  registerEngineOnce();
  BackendInfo info;
  std::unique_ptr<Runtime> runtime(RuntimeFactory::create(info));
  std::unique_ptr<Backend> cpu(runtime->onCreate(nullptr));
  // A nonzero type makes this backend differ from the CPU, which has type 0.
  FakeDeviceBackend device(3);

  // Inputs living on the device: a constant, a changing one, and a
  // virtual tensor whose region reads the changing one; plus a CPU input.
  std::vector<float> cval = {5.0f, 0, 0, 0};
  std::vector<float> vval = {1.0f, 0, 0, 0};
  std::vector<float> hval = {9.0f, 0, 0, 0};
  std::unique_ptr<Tensor> constant(Tensor::create({4}, kFloat32, cval.data()));
  std::unique_ptr<Tensor> varying(Tensor::create({4}, kFloat32, vval.data()));
  std::unique_ptr<Tensor> onCpu(Tensor::create({4}, kFloat32, hval.data()));
  std::unique_ptr<Tensor> view(Tensor::create({4}, kFloat32));
  TensorUtils::describe(constant.get())->backend = &device;
  TensorUtils::describe(constant.get())->usage = TensorDescription::CONSTANT;
  TensorUtils::describe(varying.get())->backend = &device;
  // The view itself needs no backend: the wrapper looks at the origin of its region.
  TensorUtils::describe(view.get())->memoryType =
      TensorDescription::MEMORY_VIRTUAL;
  RasterRegion region;
  region.size[2] = 4;
  region.origin = varying.get();
  TensorUtils::describe(view.get())->regions = {region};

  for (Tensor* t : {constant.get(), varying.get()})
    EXPECT_TRUE(needsWrap(t, cpu.get()));
  EXPECT_FALSE(needsWrap(onCpu.get(), cpu.get()));

  // The inner execution is on the CPU, so copies take CPU memory and the device backend does the
  // copying.
  auto inner = std::make_shared<SeeingExecution>(cpu.get());
  WrapExecution wrap(cpu.get(), inner);
  EXPECT_EQ(cpu.get(), wrap.backend());
  const std::vector<Tensor*> inputs = {constant.get(), varying.get(),
                                       view.get(), onCpu.get()};
  ASSERT_EQ(Success, wrap.onResize(inputs, {}));
  ASSERT_EQ(4u, inner->resized.size());
  EXPECT_NE(constant.get(), inner->resized[0]);
  EXPECT_NE(varying.get(), inner->resized[1]);
  // This input already lives on the CPU and is passed through as the same tensor.
  EXPECT_EQ(onCpu.get(), inner->resized[3]);
  // The view's proxy reads the same copy as input 1.
  EXPECT_EQ(inner->resized[1],
            TensorUtils::describe(inner->resized[2])->regions[0].origin);
  EXPECT_EQ(1, device.copies);  // the constant, during the resize

  // The tensor reads the vector's own memory, so writing vval changes the input between runs
  // without another resize.
  for (float v : {1.0f, 2.0f}) {
    vval[0] = v;
    ASSERT_EQ(Success, wrap.onExecute(inputs, {}));
    EXPECT_EQ((std::vector<float>{5.0f, v, v, 9.0f}), inner->seen);
  }
  // One copy of the constant plus one of the varying input in each of two runs gives 3. The view
  // adds none because it shares the varying input's copy.
  EXPECT_EQ(3, device.copies);  // the varying input, before each run
  cpu->onClearBuffer();
}

TEST(UlmoWrapExecutionTest, RefusedCopyBufferIsOutOfMemory) {
  registerEngineOnce();
  BackendInfo info;
  std::unique_ptr<Runtime> runtime(RuntimeFactory::create(info));
  std::unique_ptr<Backend> cpu(runtime->onCreate(nullptr));
  FakeDeviceBackend device(3);
  std::vector<float> val(4, 1.0f);
  std::unique_ptr<Tensor> onCpu(Tensor::create({4}, kFloat32, val.data()));
  // A CPU input of a device execution: the device acquires the copy.
  auto inner = std::make_shared<SeeingExecution>(&device);
  WrapExecution wrap(cpu.get(), inner);
  // The refusal must surface as an error from the resize, before the inner execution is resized.
  device.failAcquire = true;
  EXPECT_EQ(OutOfMemory, wrap.onResize({onCpu.get()}, {}));
  device.failAcquire = false;
  // A second resize starts from an empty entry list, so the earlier failure leaves nothing behind.
  // Its single copy is acquired and released once, both as Dynamic since the input is not a
  // constant.
  ASSERT_EQ(Success, wrap.onResize({onCpu.get()}, {}));
  EXPECT_EQ(1, device.acquired[Dynamic]);
  EXPECT_EQ(1, device.released[Dynamic]);
  ASSERT_EQ(Success, wrap.onExecute({onCpu.get()}, {}));
  EXPECT_EQ(std::vector<float>{1.0f}, inner->seen);
}

}  // namespace
}  // namespace Ulmo
