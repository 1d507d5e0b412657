// Ulmo session benchmarks:
// - createFromBuffer + createSession + the first resizeSession of a 5 MB
//   model (20 constants of 64K floats and a 200-op chain), in ms;
// - runSession over a 100-op chain of trivial element-wise ops on 16
//   floats beside a plain loop calling the same executions directly: the
//   difference divided by 100 is the framework's cost per op.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/core/interpreter.h"
#include "ulmo/core/model.h"
#include "ulmo/core/session.h"
#include "ulmo/testing/model_builder.h"
#include "ulmo/testing/test_ops.h"

namespace {

// Measures what a session costs to set up and to run, against the same operator called with no
// session around it. SessionBenchChain serialises a linear graph whose ops each read the previous
// op's output, and both session benchmarks load their model from those bytes. The direct benchmark
// skips the model and drives one execution by hand. Models and long-lived objects are built ahead
// of the timed loops, except where creating them is the thing measured.
std::string SessionBenchName(const char* prefix, int i) {
  char name[32];
  std::snprintf(name, sizeof(name), "%s%d", prefix, i);
  return name;
}

std::vector<uint8_t> SessionBenchChain(int ops, int constants) {
  Ulmo::testkit::registerTestOps();
  Ulmo::testkit::ModelBuilder b;
  int x = b.addInput("x", {1, 16}, 1, 0);
  // No op reads these constants; they give the model its size: 64 * 1024 floats of 4 bytes are
  // 262,144 bytes, and 20 of them about 5.24 MB.
  std::vector<float> values(64 * 1024, 0.5f);
  for (int i = 0; i < constants; ++i)
    b.addConst(SessionBenchName("w", i), {64, 1024}, values);
  for (int i = 0; i < ops; ++i) {
    const int y = b.addTensor(SessionBenchName("t", i));
    b.addOp(Ulmo::testkit::kAffineOp, SessionBenchName("op", i), {x}, {y});
    x = y;
  }
  return b.finish();
}

void BM_UlmoCreateSessionAndResize5MB(benchmark::State& state) {
  // Static, so that the library's repeated calls of this function while it settles the iteration
  // count do not rebuild the model.
  static const std::vector<uint8_t> model = SessionBenchChain(200, 20);
  for (auto _ : state) {
    // net is destroyed at the end of each pass, so its teardown is timed too.
    std::unique_ptr<Ulmo::Interpreter> net(
        Ulmo::Interpreter::createFromBuffer(model.data(), model.size()));
    Ulmo::SessionConfig config;
    config.numThread = 1;
    Ulmo::Session* session = net->createSession(config);
    net->resizeTensor(net->getSessionInput(session, nullptr), {1, 16});
    net->resizeSession(session);
    benchmark::DoNotOptimize(session);
  }
  state.counters["model_MB"] = model.size() / 1e6;
}
BENCHMARK(BM_UlmoCreateSessionAndResize5MB)->Unit(benchmark::kMillisecond);

void BM_UlmoRunSession100Ops(benchmark::State& state) {
  static const std::vector<uint8_t> model = SessionBenchChain(100, 0);
  std::unique_ptr<Ulmo::Interpreter> net(
      Ulmo::Interpreter::createFromBuffer(model.data(), model.size()));
  Ulmo::SessionConfig config;
  config.numThread = 1;
  Ulmo::Session* session = net->createSession(config);
  for (auto _ : state)
    benchmark::DoNotOptimize(net->runSession(session));
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_UlmoRunSession100Ops)->Unit(benchmark::kMicrosecond);

void BM_UlmoDirectKernels100Ops(benchmark::State& state) {
  Ulmo::testkit::registerTestOps();
  Ulmo::BackendInfo info;
  info.numThread = 1;
  std::unique_ptr<Ulmo::Runtime> runtime(Ulmo::RuntimeFactory::create(info));
  std::unique_ptr<Ulmo::Backend> backend(runtime->onCreate(nullptr));
  std::unique_ptr<Ulmo::Tensor> a(
      Ulmo::Tensor::create({1, 16}, Ulmo::kFloat32, nullptr));
  std::unique_ptr<Ulmo::Tensor> b(
      Ulmo::Tensor::create({1, 16}, Ulmo::kFloat32, nullptr));
  const std::vector<uint8_t> op =
      Ulmo::testkit::packOp(Ulmo::testkit::kAffineOp);
  std::unique_ptr<Ulmo::Execution> execution(
      backend->onCreate({a.get()}, {b.get()}, Ulmo::testkit::rootOp(op)));
  // The two argument lists swap the tensors, so 50 rounds of two calls make 100 executions, each
  // reading what the last one wrote, as in the chain. One execution serves both directions because
  // a and b have the same shape and type.
  const std::vector<Ulmo::Tensor*> ab = {a.get()}, ba = {b.get()};
  for (auto _ : state) {
    for (int i = 0; i < 50; ++i) {
      execution->onExecute(ab, ba);
      execution->onExecute(ba, ab);
    }
    benchmark::DoNotOptimize(a->host<float>());
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_UlmoDirectKernels100Ops)->Unit(benchmark::kMicrosecond);

}  // namespace
