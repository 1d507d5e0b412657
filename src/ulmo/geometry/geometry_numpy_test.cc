// Transpose and reshape end to end: sizes, geometry and the raster
// execution against numpy, bit-exact, for random permutations of rank 1-6.
#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/peer_check.h"
#include "testing/py_oracle.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/geometry/geometry_transform.h"
#include "ulmo/testing/model_builder.h"

namespace Ulmo {
namespace {

using testkit::packOp;
using testkit::rootOp;

// Runs the command list the way a pipeline would: memory for outputs that
// have none, then onResize and onExecute.
bool NpRunCommands(CPUBackend* backend, const CommandList& list) {
  for (const Command& c : list.body) {
    // Each execution is created, resized, run and dropped before the next command starts, so
    // commands must be listed in the order their results are needed.
    std::unique_ptr<Execution> e(backend->onCreate(c.inputs, c.outputs, c.op));
    if (!e)
      return false;
    for (Tensor* out : c.outputs) {
      // A tensor that already has memory keeps it; only the others are laid out and given a buffer
      // here.
      if (out->buffer())
        continue;
      TensorUtils::setLinearLayout(out);
      // Static buffers outlive this function, so the caller releases them, as the test does for
      // its output.
      if (!backend->onAcquireBuffer(out, Static))
        return false;
      TensorUtils::describe(out)->backend = backend;
    }
    if (e->onResize(c.inputs, c.outputs) != Success ||
        e->onExecute(c.inputs, c.outputs) != Success) {
      return false;
    }
  }
  return true;
}

// Equality can be exact because transposing and reshaping only move values. Numpy handles all
// trials in one run first, then the engine repeats them one by one.
TEST(GeometryNumpyTest, TransposeThenReshapeMatchesNumpy) {
  TAVO_REQUIRE_PEERS(test::PyOracle::MissingReason({"numpy"}));
  registerEngineOnce();
  BackendInfo info;
  info.numThread = 3;
  std::unique_ptr<CPURuntime> runtime(
      static_cast<CPURuntime*>(RuntimeFactory::create(info)));
  std::shared_ptr<CPUBackend> backend(
      static_cast<CPUBackend*>(runtime->onCreate(nullptr)));

  std::mt19937 rng(94);
  const int kTrials = 40;
  test::PyOracle py;
  struct Trial {
    std::vector<int> shape, perm;
    std::vector<float> x;
  };
  std::vector<Trial> trials;
  for (int t = 0; t < kTrials; ++t) {
    Trial trial;
    // Rank cycles with the trial number: trial 0 has rank 1, trial 5 rank 6, trial 6 rank 1 again.
    const int rank = 1 + t % 6;
    // Extents run from 1 to 5, or to 3 above rank 4, which bounds a tensor at 3^6 = 729 elements.
    // Extents of 1 are drawn too.
    for (int i = 0; i < rank; ++i)
      trial.shape.push_back(1 + rng() % (rank > 4 ? 3 : 5));
    trial.perm.resize(rank);
    for (int i = 0; i < rank; ++i)
      trial.perm[i] = i;
    std::shuffle(trial.perm.begin(), trial.perm.end(), rng);
    int64_t n = 1;
    for (int e : trial.shape)
      n *= e;
    trial.x.resize(n);
    // Integers up to a million in size divided by a power of two are exact in a float, so no
    // rounding happens before the comparison.
    for (float& v : trial.x)
      v = static_cast<float>(static_cast<int>(rng() % 2000001) - 1000000) /
          1024.0f;
    std::vector<int64_t> dims(trial.shape.begin(), trial.shape.end());
    ASSERT_TRUE(py.Put("x" + std::to_string(t),
                       test::NpyArray::Of<float>(dims, trial.x)));
    ASSERT_TRUE(py.Put("p" + std::to_string(t),
                       test::NpyArray::Of<int32_t>({rank}, trial.perm)));
    trials.push_back(std::move(trial));
  }
  std::string error;
  // The transposed array is flattened to two dimensions with its last extent kept, and is made
  // contiguous so that the file holds the values in row-major order.
  ASSERT_TRUE(
      py.Run("import numpy as np\n"
             "for t in range(" +
                 std::to_string(kTrials) +
                 "):\n"
                 "    x = np.load('x%d.npy' % t)\n"
                 "    p = np.load('p%d.npy' % t)\n"
                 "    y = np.transpose(x, p)\n"
                 "    z = y.reshape(-1, y.shape[-1])\n"
                 "    np.save('z%d.npy' % t, np.ascontiguousarray(z))\n",
             &error))
      << error;

  for (int t = 0; t < kTrials; ++t) {
    const Trial& trial = trials[t];
    SCOPED_TRACE(t);
    std::unique_ptr<Tensor> x(Tensor::create(trial.shape, kFloat32, nullptr));
    std::copy(trial.x.begin(), trial.x.end(), x->host<float>());
    // The usages steer the geometry: x is fed, the permutation is a constant whose values are
    // known, and z is the result. The intermediate y gets no usage and should need no command of
    // its own.
    TensorUtils::describe(x.get())->usage = TensorDescription::INPUT;
    std::unique_ptr<Tensor> perm(
        Tensor::create({static_cast<int>(trial.perm.size())}, kInt32, nullptr));
    std::copy(trial.perm.begin(), trial.perm.end(), perm->host<int32_t>());
    TensorUtils::describe(perm.get())->usage = TensorDescription::CONSTANT;
    // Both start with a placeholder shape of one element; the real shapes are set while the
    // geometry runs.
    std::unique_ptr<Tensor> y(Tensor::create({1}, kFloat32));
    std::unique_ptr<Tensor> z(Tensor::create({1}, kFloat32));
    TensorUtils::describe(z.get())->usage = TensorDescription::OUTPUT;
    ReshapeParamsT params;
    // The last extent after the transpose. For shape [2, 3, 4] and permutation [2, 0, 1], y is [4,
    // 2, 3], so the target is {-1, 3} and z becomes [8, 3].
    params.dims = {-1, trial.shape[trial.perm.back()]};
    // These buffers must outlive the infos and commands, which refer to the ops inside them.
    const auto transposeOp = packOp(OpType::Transpose);
    const auto reshapeOp = packOp(
        OpType::Reshape,
        testkit::makeParam(OpParameter::ReshapeParams, std::move(params)));
    std::vector<OpInfo> infos(2);
    infos[0] = {rootOp(transposeOp), {x.get(), perm.get()}, {y.get()}, 0};
    infos[1] = {rootOp(reshapeOp), {y.get()}, {z.get()}, 0};
    std::vector<Tensor*> constants;
    GeometryTransform::markConstants(infos, true, constants);
    GeometryContext ctx(backend, true, 0);
    CommandList commands;
    ASSERT_EQ(0, GeometryTransform::run(infos, commands, ctx, backend, 2));
    ASSERT_EQ(1u, commands.body.size());  // the Raster of z
    ASSERT_TRUE(NpRunCommands(backend.get(), commands));
    const std::vector<float> expected =
        py.Get("z" + std::to_string(t)).As<float>();
    ASSERT_EQ(expected.size(), static_cast<size_t>(z->elementSize()));
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), z->host<float>()));
    // Returned in each trial, while the tensor that refers to the buffer still exists.
    backend->onReleaseBuffer(z.get(), Static);
  }
}

}  // namespace
}  // namespace Ulmo
