// The rare Ulmo operators on one thread beside plain loops doing the same
// work in the same run: Where and ScatterNd over a million elements,
// AsString over 100000 floats beside snprintf and a heap copy per text.
// The figure is each pair's ratio.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/core/model.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/testing/model_builder.h"

namespace {

using Ulmo::Tensor;

// Measures three operators in pairs, the engine's execution against a hand-written loop. Both
// halves of a pair call the same builders with fixed seeds, so they work on identical input. The
// engine half creates and resizes its execution once, then runs it repeatedly on the same tensors;
// the loop half also reuses its output and therefore clears or frees the previous result itself.
// Each reports items per second, counting input elements for Where, update elements for ScatterNd
// and texts for AsString.
constexpr int kSide = 1000;  // a 1000 x 1000 tensor: a million elements
constexpr int kTexts = 100000;

struct Engine {
  Engine() {
    Ulmo::registerEngineOnce();
    Ulmo::BackendInfo info;
    info.numThread = 1;
    runtime.reset(
        static_cast<Ulmo::CPURuntime*>(Ulmo::RuntimeFactory::create(info)));
    backend.reset(runtime->onCreate(nullptr));
  }
  // Looks up the creator by operator type and resizes before returning, so callers can go straight
  // to onExecute with the same tensors. The op bytes are passed on by reference, and callers keep
  // them in a local that outlives the execution.
  std::unique_ptr<Ulmo::Execution> make(Ulmo::OpType type,
                                        const std::vector<uint8_t>& op,
                                        const std::vector<Tensor*>& inputs,
                                        const std::vector<Tensor*>& outputs) {
    std::unique_ptr<Ulmo::Execution> e(
        Ulmo::CPUBackend::getCreator(static_cast<int32_t>(type))
            ->onCreate(inputs, outputs, Ulmo::testkit::rootOp(op),
                       backend.get()));
    e->onResize(inputs, outputs);
    return e;
  }
  // Must stay above the backend: members are destroyed in reverse order, so the backend goes
  // before the runtime that made it.
  std::unique_ptr<Ulmo::CPURuntime> runtime;
  std::unique_ptr<Ulmo::Backend> backend;
};

std::unique_ptr<Tensor> Host(const std::vector<int>& shape,
                             Ulmo::ElementType type) {
  std::unique_ptr<Tensor> t(Tensor::create(shape, type, nullptr));
  // Zeroing also touches the memory ahead of the timed loops, and makes the entries of a handle
  // tensor start as null pointers.
  std::memset(t->buffer(), 0, t->size());
  return t;
}

// Half of the elements above 0, in no pattern a branch predictor learns.
std::unique_ptr<Tensor> Condition() {
  auto t = Host({kSide, kSide}, Ulmo::kInt32);
  std::mt19937 rng(97);
  // The remainder is 0, 1 or 2, so values are -1, 0 or 1 and about a third of them are above 0.
  // The cast comes before the subtraction because the generator's result is unsigned.
  for (int i = 0; i < kSide * kSide; ++i)
    t->host<int32_t>()[i] = static_cast<int32_t>(rng() % 3) - 1;
  return t;
}

void BM_Where_Ulmo(benchmark::State& state) {
  Engine engine;
  auto in = Condition();
  // Room for the worst case, in which every element matches and yields one (row, column) pair.
  auto out = Host({kSide * kSide, 2}, Ulmo::kInt32);
  const auto op = Ulmo::testkit::packOp(Ulmo::OpType::Where);
  auto e = engine.make(Ulmo::OpType::Where, op, {in.get()}, {out.get()});
  for (auto _ : state) {
    e->onExecute({in.get()}, {out.get()});
    benchmark::DoNotOptimize(out->buffer());
  }
  state.SetItemsProcessed(state.iterations() * kSide * kSide);
}

void BM_Where_PlainLoop(benchmark::State& state) {
  auto in = Condition();
  auto out = Host({kSide * kSide, 2}, Ulmo::kInt32);
  for (auto _ : state) {
    // Matches fill only the front of the output, so the clearing keeps the unused tail at zero.
    std::memset(out->buffer(), 0, out->size());
    const int32_t* v = in->host<int32_t>();
    int32_t* dst = out->host<int32_t>();
    for (int i = 0; i < kSide * kSide; ++i) {
      // The output pointer moves only on a match, which packs the pairs in row-major order;
      // element 2345 is written as (2, 345).
      if (v[i] > 0) {
        *dst++ = i / kSide;
        *dst++ = i % kSide;
      }
    }
    benchmark::DoNotOptimize(out->buffer());
  }
  state.SetItemsProcessed(state.iterations() * kSide * kSide);
}

struct ScatterData {
  ScatterData() {
    indices = Host({kSide, 1}, Ulmo::kInt32);
    updates = Host({kSide, kSide}, Ulmo::kFloat32);
    out = Host({kSide, kSide}, Ulmo::kFloat32);
    std::mt19937 rng(120);
    // Rows are drawn with repetition from 0 to 999, so some targets occur several times and others
    // not at all.
    for (int i = 0; i < kSide; ++i)
      indices->host<int32_t>()[i] = static_cast<int32_t>(rng() % kSide);
    for (int i = 0; i < kSide * kSide; ++i)
      updates->host<float>()[i] = static_cast<float>(rng() % 1000) * 0.01f;
  }
  std::unique_ptr<Tensor> indices, updates, out;
};

void BM_ScatterNd_Ulmo(benchmark::State& state) {
  Engine engine;
  ScatterData d;
  const auto op = Ulmo::testkit::packOp(Ulmo::OpType::ScatterNd);
  std::vector<Tensor*> inputs = {d.indices.get(), d.updates.get()};
  auto e = engine.make(Ulmo::OpType::ScatterNd, op, inputs, {d.out.get()});
  for (auto _ : state) {
    e->onExecute(inputs, {d.out.get()});
    benchmark::DoNotOptimize(d.out->buffer());
  }
  state.SetItemsProcessed(state.iterations() * kSide * kSide);
}

void BM_ScatterNd_PlainLoop(benchmark::State& state) {
  ScatterData d;
  for (auto _ : state) {
    float* dst = d.out->host<float>();
    // The loop below adds to the output, so without this the sums would carry over from one
    // iteration to the next.
    std::memset(dst, 0, d.out->size());
    const int32_t* idx = d.indices->host<int32_t>();
    const float* src = d.updates->host<float>();
    for (int t = 0; t < kSide; ++t) {
      // An index selects a whole row: index 7 starts at element 7000. Updates sharing an index add
      // up in that row.
      float* row = dst + idx[t] * kSide;
      for (int m = 0; m < kSide; ++m)
        row[m] += src[t * kSide + m];
    }
    benchmark::DoNotOptimize(d.out->buffer());
  }
  state.SetItemsProcessed(state.iterations() * kSide * kSide);
}

std::unique_ptr<Tensor> Floats() {
  auto t = Host({kTexts}, Ulmo::kFloat32);
  std::mt19937 rng(56);
  std::uniform_real_distribution<float> value(-1e4f, 1e4f);
  for (int i = 0; i < kTexts; ++i)
    t->host<float>()[i] = value(rng);
  return t;
}

std::unique_ptr<Tensor> Texts() {
  auto t = Host({kTexts}, Ulmo::ElementType(Ulmo::ElementType::kHandle, 64));
  // Gives the tensor the function that releases its texts, matching texts allocated with malloc.
  Ulmo::TensorUtils::describe(t.get())->releaseHandle = std::free;
  return t;
}

void BM_AsString_Ulmo(benchmark::State& state) {
  Engine engine;
  auto in = Floats();
  auto out = Texts();
  Ulmo::AsStringParamsT p;
  p.param0 = 1;
  p.param1 = 3;
  p.param4 = 10;
  const auto op = Ulmo::testkit::packOp(
      Ulmo::OpType::AsString,
      Ulmo::testkit::makeParam(Ulmo::OpParameter::AsStringParams, p));
  auto e = engine.make(Ulmo::OpType::AsString, op, {in.get()}, {out.get()});
  for (auto _ : state) {
    e->onExecute({in.get()}, {out.get()});  // frees the previous texts
    benchmark::DoNotOptimize(out->buffer());
  }
  // Releases the texts of the last iteration, which no further run will replace.
  Ulmo::TensorUtils::clearHandleData(out.get());
  state.SetItemsProcessed(state.iterations() * kTexts);
}

void BM_AsString_Snprintf(benchmark::State& state) {
  auto in = Floats();
  // Null entries make the first round of free calls do nothing.
  std::vector<char*> texts(kTexts, nullptr);
  for (auto _ : state) {
    for (int i = 0; i < kTexts; ++i) {
      std::free(texts[i]);
      char buffer[31];
      // Values lie within 10000 of zero, so even "-10000.000" fits the width of 10 and each text
      // has exactly 10 characters.
      std::snprintf(buffer, 30, "%10.3f",
                    static_cast<double>(in->host<float>()[i]));
      // The extra byte is for the terminator: 10 + 1 = 11 bytes per text.
      const size_t n = std::strlen(buffer) + 1;
      texts[i] = static_cast<char*>(std::malloc(n));
      std::memcpy(texts[i], buffer, n);
    }
    benchmark::DoNotOptimize(texts.data());
  }
  // The loop frees a text only when replacing it, so the final set is still held here.
  for (char* t : texts)
    std::free(t);
  state.SetItemsProcessed(state.iterations() * kTexts);
}

BENCHMARK(BM_Where_Ulmo)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Where_PlainLoop)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScatterNd_Ulmo)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScatterNd_PlainLoop)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AsString_Ulmo)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AsString_Snprintf)->Unit(benchmark::kMicrosecond);

}  // namespace
