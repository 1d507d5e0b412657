// Ulmo data movement and reductions through one-op sessions, one thread,
// beside their references: concatenation of four 1x16x128x128 tensors and a
// 1-pixel pad of 1x64x128x128 beside memcpy of the same bytes; sum and max
// over the rows of 1000x1000 beside Eigen's row-wise reductions (and at 4
// threads); layer normalisation of 256 rows of 768 beside oneDNN's. The
// row kernels alone show what the sessions add (the reduction's input view
// is copied once by the raster before the kernel reads it).
//
//   build/bench/bench/tavo_bench
//   --benchmark_filter='UlmoMove|UlmoReduce|UlmoLayerNorm'
#include <benchmark/benchmark.h>

#include <Eigen/Core>
#include <cstring>
#include <memory>
#include <oneapi/dnnl/dnnl.hpp>
#include <random>
#include <string>
#include <vector>

#include "ulmo/backend/cpu/compute/row_kernels.h"
#include "ulmo/core/interpreter.h"
#include "ulmo/core/model.h"
#include "ulmo/core/session.h"
#include "ulmo/testing/model_builder.h"

namespace {

using Ulmo::testkit::ModelBuilder;

// A session over `model` whose inputs hold random floats.
struct OneOp {
  // Loads the model, creates the session, fills its inputs and runs it once. That first run is
  // outside the timed loop, so one-time work done by it is not measured, and its status decides
  // ok. The session pointer comes from net, and this struct does not delete it.
  OneOp(const std::vector<uint8_t>& model, int threads) {
    net.reset(Ulmo::Interpreter::createFromBuffer(model.data(), model.size()));
    Ulmo::SessionConfig config;
    config.numThread = threads;
    session = net->createSession(config);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> d(-1, 1);
    // One generator with a fixed seed serves all inputs in turn, so the values repeat from run to
    // run while the inputs of one model differ from each other.
    for (const auto& [name, tensor] : session->getInputAll()) {
      float* p = tensor->host<float>();
      // The test of p sits in the loop condition, so an input without host memory is left unfilled
      // instead of being written through null.
      for (int i = 0; p && i < tensor->elementSize(); ++i)
        p[i] = d(rng);
    }
    ok = net->runSession(session) == Ulmo::Success;
  }
  void Run() { net->runSession(session); }
  std::unique_ptr<Ulmo::Interpreter> net;
  Ulmo::Session* session = nullptr;
  bool ok = false;
};

std::vector<uint8_t> ConcatModel() {
  ModelBuilder b;
  std::vector<int> ins;
  for (int i = 0; i < 4; ++i)
    ins.push_back(
        b.addInput("in" + std::to_string(i), {1, 16, 128, 128}, 1, 0));
  Ulmo::AxisParamsT p;
  // Axis 1 is the channel axis: four inputs of 16 channels become one output of 64, with the
  // 128x128 planes unchanged.
  p.axis = 1;
  b.addOp(Ulmo::OpType::Concat, "op", ins, {b.addTensor("y")},
          Ulmo::testkit::makeParam(Ulmo::OpParameter::AxisParams, p));
  return b.finish();
}

std::vector<uint8_t> PadModel() {
  ModelBuilder b;
  const int x = b.addInput("in0", {1, 64, 128, 128}, 1, 0);
  // Two values for each of the four dimensions. Read as before and after pairs, they leave batch
  // and channels alone and add one pixel on every side, so 128x128 becomes 130x130.
  const int pads = b.addConstInt32("p", {8}, {0, 0, 0, 0, 1, 1, 1, 1});
  b.addOp(Ulmo::OpType::Padding, "op", {x, pads}, {b.addTensor("y")});
  return b.finish();
}

// The kind goes unchanged into the operation field; the callers pass 0 for sum and 4 for max.
// Reducing dimension 1 folds each row of 1000 floats to one value, which gives 1000 results.
std::vector<uint8_t> ReduceModel(int kind) {
  ModelBuilder b;
  const int x = b.addInput("in0", {1000, 1000}, 1, 0);
  Ulmo::ReductionParamsT p;
  p.operation = kind;
  p.dims = {1};
  b.addOp(Ulmo::OpType::Reduction, "op", {x}, {b.addTensor("y")},
          Ulmo::testkit::makeParam(Ulmo::OpParameter::ReductionParams, p));
  return b.finish();
}

// Axis 1 normalises each row of 768 on its own. A gamma of ones and a beta of zeros leave the
// normalised values as they are, so the result is comparable with the oneDNN row, which is created
// without scale or shift.
std::vector<uint8_t> LayerNormModel() {
  ModelBuilder b;
  const int x = b.addInput("in0", {256, 768}, 1, 0);
  Ulmo::LayerNormParamsT p;
  p.axis = {1};
  p.epsilon = 1e-5f;
  p.gamma.assign(768, 1.0f);
  p.beta.assign(768, 0.0f);
  b.addOp(Ulmo::OpType::LayerNorm, "op", {x}, {b.addTensor("y")},
          Ulmo::testkit::makeParam(Ulmo::OpParameter::LayerNormParams, p));
  return b.finish();
}

// Sets the session up before the loop so that only Run is timed. The caller supplies the byte
// count per run, which should be the figure its reference row uses, or the two rates cannot be
// compared.
void RunOneOp(benchmark::State& state,
              const std::vector<uint8_t>& model,
              int threads,
              int64_t bytes) {
  OneOp op(model, threads);
  if (!op.ok) {
    // SkipWithError only marks the benchmark as failed and does not leave the function, so the
    // return has to follow.
    state.SkipWithError("the session did not run");
    return;
  }
  for (auto _ : state)
    op.Run();
  state.SetBytesProcessed(state.iterations() * bytes);
}

// 4 * 16 * 128 * 128 * 4 = 4194304 bytes, all four inputs together. The LL suffix keeps the
// product in 64 bits.
constexpr int64_t kConcatBytes = 4LL * 16 * 128 * 128 * 4;
// Counts the input only: 4194304 bytes, where the padded output of 64 planes of 130x130 would be
// 4326400.
constexpr int64_t kPadBytes = 64LL * 128 * 128 * 4;

void BM_UlmoMoveConcat(benchmark::State& s) {
  RunOneOp(s, ConcatModel(), 1, kConcatBytes);
}
void BM_UlmoMovePad(benchmark::State& s) {
  RunOneOp(s, PadModel(), 1, kPadBytes);
}
void BM_UlmoMoveMemcpy(benchmark::State& s) {
  const int64_t bytes = s.range(0);
  // Both vectors are written when constructed, so page faults on first touch fall outside the
  // timed loop.
  std::vector<uint8_t> a(bytes, 1), b(bytes);
  for (auto _ : s) {
    std::memcpy(b.data(), a.data(), bytes);
    benchmark::DoNotOptimize(b.data());
  }
  s.SetBytesProcessed(s.iterations() * bytes);
}
BENCHMARK(BM_UlmoMoveConcat);
BENCHMARK(BM_UlmoMoveMemcpy)->Arg(kConcatBytes);
BENCHMARK(BM_UlmoMovePad);
// The same size as the earlier memcpy registration, since 4 * 16 = 64 channels. Registering it
// again puts a reference row directly after the pad row.
BENCHMARK(BM_UlmoMoveMemcpy)->Arg(kPadBytes);

void BM_UlmoReduceSum(benchmark::State& s) {
  // The argument is the thread count here, while in the Eigen and row kernel benchmarks it selects
  // sum or max. The 4000000 is 1000 * 1000 floats of 4 bytes.
  RunOneOp(s, ReduceModel(0), static_cast<int>(s.range(0)), 4000000);
}
void BM_UlmoReduceMax(benchmark::State& s) {
  RunOneOp(s, ReduceModel(4), static_cast<int>(s.range(0)), 4000000);
}
void BM_UlmoReduceEigen(benchmark::State& s) {
  // Eigen stores matrices by column unless told otherwise. RowMajor keeps each row contiguous, as
  // in the buffers the row kernels read.
  Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> m =
      Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic,
                    Eigen::RowMajor>::Random(1000, 1000);
  // Sized in advance, so the assignments in the loop need not allocate.
  Eigen::VectorXf out(1000);
  for (auto _ : s) {
    if (s.range(0) == 0)
      out = m.rowwise().sum();
    else
      out = m.rowwise().maxCoeff();
    benchmark::DoNotOptimize(out.data());
  }
  s.SetBytesProcessed(s.iterations() * 4000000);
}
// The kernels the reduction execution runs, without the session: row sums
// (kind 0) and the eight-float max folds plus the per-row combination
// (kind 4).
void BM_UlmoReduceRowKernel(benchmark::State& s) {
  std::vector<float> m(1000 * 1000), out(1000);
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> d(-1, 1);
  for (float& v : m)
    v = d(rng);
  for (auto _ : s) {
    if (s.range(0) == 0) {
      Ulmo::sumRows(out.data(), m.data(), 1000, 1000);
    } else {
      for (int r = 0; r < 1000; ++r) {
        const float* row = m.data() + r * 1000;
        // The lanes start from a value of the row itself, not from zero, so a row of negative
        // numbers still yields its true maximum.
        float lanes[4] = {row[0], row[0], row[0], row[0]};
        // 125 groups of eight floats cover the 1000 columns exactly. A width that is not a
        // multiple of eight would need its remaining floats folded separately.
        Ulmo::foldMaxPairs(row, lanes, 125);
        float best = row[0];
        for (float v : lanes)
          best = v > best ? v : best;
        out[r] = best;
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
  s.SetBytesProcessed(s.iterations() * 4000000);
}
BENCHMARK(BM_UlmoReduceSum)->Arg(1)->Arg(4);
BENCHMARK(BM_UlmoReduceMax)->Arg(1)->Arg(4);
BENCHMARK(BM_UlmoReduceEigen)->Arg(0)->Arg(1);      // 0 sum, 1 max
BENCHMARK(BM_UlmoReduceRowKernel)->Arg(0)->Arg(1);  // 0 sum, 1 max

void BM_UlmoLayerNorm(benchmark::State& s) {
  RunOneOp(s, LayerNormModel(), 1, 256LL * 768 * 4);
}
void BM_UlmoLayerNormOneDnn(benchmark::State& s) {
  using namespace dnnl;
  engine eng(engine::kind::cpu, 0);
  stream str(eng);
  // The tag ab is plain row-major order, and the one descriptor serves source and destination.
  // With no flags set, the primitive computes mean and variance of each row during every
  // execution.
  memory::desc md({256, 768}, memory::data_type::f32, memory::format_tag::ab);
  layer_normalization_forward::desc d(prop_kind::forward_inference, md, 1e-5f,
                                      normalization_flags::none);
  layer_normalization_forward::primitive_desc pd(d, eng);
  memory src(md, eng), dst(md, eng);
  // oneDNN allocated this memory. It may be filled as a flat array because the layout is plain:
  // element i is row i / 768, column i % 768.
  float* p = static_cast<float*>(src.get_data_handle());
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> dist(-1, 1);
  for (int i = 0; i < 256 * 768; ++i)
    p[i] = dist(rng);
  layer_normalization_forward ln(pd);
  for (auto _ : s) {
    ln.execute(str, {{DNNL_ARG_SRC, src}, {DNNL_ARG_DST, dst}});
    // Execution may be asynchronous, so the wait keeps the whole computation inside the timed
    // iteration.
    str.wait();
  }
  s.SetBytesProcessed(s.iterations() * 256LL * 768 * 4);
}
BENCHMARK(BM_UlmoLayerNorm);
BENCHMARK(BM_UlmoLayerNormOneDnn);

}  // namespace
