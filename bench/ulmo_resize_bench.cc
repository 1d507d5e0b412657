// Ulmo's resize kernels on one 4-channel float plane (512x512 -> 256x256
// and 128x128 -> 512x512; nearest, bilinear, bicubic), one thread, beside
// cv::resize on the same data (CV_32FC4, single-threaded). And the four
// synthetic acceptance nets at their real input sizes through sessions at 1
// and 4 threads, beside OpenCV's DNN module running each net's ONNX twin
// (exported by torch from the same layer table and weights).
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <memory>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "testing/py_oracle.h"
#include "ulmo/backend/cpu/compute/resize_kernels.h"
#include "ulmo/core/interpreter.h"
#include "ulmo/core/session.h"
#include "ulmo/testing/acceptance_nets.h"
#include "ulmo/testing/layer_table.h"

namespace {

// Compares Ulmo with OpenCV at two levels: single resize kernels and whole networks. The resize
// pair takes a case index and a mode index, generates the same seeded image on both sides and
// counts output pixels. The network pair takes a net index and a thread count and draws on Nets, a
// process-wide object that builds the models and exports their ONNX twins on first use. Ulmo runs
// the in-memory model, while OpenCV loads the exported file, so a failed export stops just the
// OpenCV half.
struct ResizeCase {
  int inSide, outSide;
};
const ResizeCase kResizeCases[] = {{512, 256}, {128, 512}};
// The position in this list is the mode number. The kernel branches in BM_Resize_Ulmo and kInter
// in BM_Resize_OpenCV rely on the same order.
const char* const kModes[] = {"nearest", "bilinear", "bicubic"};

// Fills side * side pixels of 4 interleaved floats, 1048576 values for side 512. The fixed seed
// gives both libraries the same image.
std::vector<float> ResizeInput(int side) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> d(0.0f, 1.0f);
  std::vector<float> v(static_cast<size_t>(side) * side * 4);
  for (float& f : v)
    f = d(rng);
  return v;
}

// Mode 0 nearest (source floor(x * scale)), 1 bilinear and 2 bicubic with
// half-pixel centres: the coordinates cv::resize uses.
void BM_Resize_Ulmo(benchmark::State& state) {
  const ResizeCase& c = kResizeCases[state.range(0)];
  const int mode = static_cast<int>(state.range(1));
  const std::vector<float> src = ResizeInput(c.inSide);
  std::vector<float> dst(static_cast<size_t>(c.outSide) * c.outSide * 4);
  const Ulmo::ResizePlanes p{src.data(), dst.data(), 1,        c.inSide,
                             c.inSide,   c.outSide,  c.outSide};
  const float scale = static_cast<float>(c.inSide) / c.outSide;
  // Half-pixel centres map output x to (x + 0.5) * scale - 0.5, which is x * scale plus this
  // offset. For 512 -> 256 the scale is 2 and the offset 0.5, so output 0 samples midway between
  // pixels 0 and 1. For 128 -> 512 they are 0.25 and -0.375, so output 0 lands left of the first
  // pixel and output 511 at 127.375, past the last one.
  const float offset = mode == 0 ? 0.0f : scale * 0.5f - 0.5f;
  // Two source positions and one blend factor per output coordinate. The images are square, so one
  // table serves both axes. lines gives the bilinear kernel scratch space for two output-width
  // rows of 4-channel pixels.
  std::vector<int32_t> positions(2 * c.outSide);
  std::vector<float> factors(c.outSide);
  std::vector<float> lines(2 * c.outSide * 4);
  // Built for any mode but used by the bilinear branch alone. It sits outside the timed loop,
  // whereas whatever the nearest and bicubic kernels derive from scale and offset is timed.
  Ulmo::bilinearTable(c.outSide, c.inSide, scale, offset, positions.data(),
                      factors.data());
  for (auto _ : state) {
    if (mode == 0) {
      Ulmo::resizeNearestC4(p, scale, scale, offset, offset, 1);
    } else if (mode == 1) {
      Ulmo::resizeBilinearC4(p, positions.data(), factors.data(),
                             positions.data(), factors.data(), lines.data(), 1);
    } else {
      Ulmo::resizeBicubicC4(p, scale, scale, offset, offset, 1);
    }
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetLabel(std::to_string(c.inSide) + "->" + std::to_string(c.outSide) +
                 " " + kModes[mode]);
  // Counts output pixels, with four channels as one item: 65536 per iteration for 512 -> 256 and
  // 262144 for 128 -> 512.
  state.SetItemsProcessed(state.iterations() * c.outSide * c.outSide);
}

void BM_Resize_OpenCV(benchmark::State& state) {
  const ResizeCase& c = kResizeCases[state.range(0)];
  const int mode = static_cast<int>(state.range(1));
  std::vector<float> src = ResizeInput(c.inSide);
  // The Mat wraps src without copying, so the vector must stay alive and unresized while in is
  // used.
  const cv::Mat in(c.inSide, c.inSide, CV_32FC4, src.data());
  // Allocated at the final size and type so that cv::resize writes into this buffer and does not
  // allocate a new one.
  cv::Mat out(c.outSide, c.outSide, CV_32FC4);
  const int kInter[] = {cv::INTER_NEAREST, cv::INTER_LINEAR, cv::INTER_CUBIC};
  cv::setNumThreads(1);
  for (auto _ : state) {
    cv::resize(in, out, out.size(), 0, 0, kInter[mode]);
    benchmark::DoNotOptimize(out.data);
  }
  state.SetLabel(std::to_string(c.inSide) + "->" + std::to_string(c.outSide) +
                 " " + kModes[mode]);
  state.SetItemsProcessed(state.iterations() * c.outSide * c.outSide);
}

// Registers the 2 x 3 combinations of case and mode. The bounds must not exceed the lengths of
// kResizeCases and kModes, which the arguments index unchecked.
void ResizeArgs(benchmark::internal::Benchmark* b) {
  for (int c = 0; c < 2; ++c)
    for (int m = 0; m < 3; ++m)
      b->Args({c, m});
}
BENCHMARK(BM_Resize_Ulmo)->Apply(ResizeArgs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Resize_OpenCV)->Apply(ResizeArgs)->Unit(benchmark::kMicrosecond);

// The nets: built once, their ONNX twins exported once per process.
struct Nets {
  // tables and nets run in parallel: the same index selects a net's description and its built
  // model, and it is the first benchmark argument.
  std::vector<Ulmo::testkit::AcceptanceNet> tables;
  std::vector<Ulmo::testkit::LayerNet> nets;
  std::unique_ptr<test::PyOracle> py;
  bool exported = false;

  // The static is built on the first call and kept until exit. Both network benchmarks call this
  // before their loops, so the build and export cost is not timed.
  static Nets& Get() {
    static Nets n;
    return n;
  }
  Nets() {
    tables = {Ulmo::testkit::hairNet(224, 224), Ulmo::testkit::faceShapeNet(),
              Ulmo::testkit::poseNet(320, 192),
              Ulmo::testkit::unetNet(256, 256)};
    py = std::make_unique<test::PyOracle>();
    std::string script;
    for (size_t i = 0; i < tables.size(); ++i) {
      // The name prefix keeps the nets apart, since their weights go to one PyOracle and their
      // scripts are joined into one. Onnx() relies on the same prefix when it forms the file name.
      nets.push_back(Ulmo::testkit::buildLayerNet(
          tables[i].input, tables[i].layers, static_cast<uint32_t>(i + 1),
          std::string(tables[i].name) + "_"));
      for (const auto& w : nets.back().weights)
        py->PutFloat32(w.name, w.values, w.shape);
      script += nets.back().onnxScript;
    }
    // Runs after the weights of all nets have been stored. One result covers the joined script, so
    // a failure in it marks the export as failed for all four nets.
    exported = py->Run(script);
  }
  std::string Onnx(size_t i) const {
    return py->folder() + "/" + tables[i].name + "_net.onnx";
  }
};

// The element count is the product of the extents. With its fixed seed, the same shape gives both
// engines identical input.
std::vector<float> NetInput(const std::vector<int>& shape) {
  size_t n = 1;
  for (int e : shape)
    n *= e;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& f : v)
    f = d(rng);
  return v;
}

void BM_Net_Ulmo(benchmark::State& state) {
  Nets& all = Nets::Get();
  const size_t i = static_cast<size_t>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  // A reference into the static Nets object, so the model bytes outlive the interpreter made from
  // them.
  const auto& model = all.nets[i].model;
  std::unique_ptr<Ulmo::Interpreter> net(
      Ulmo::Interpreter::createFromBuffer(model.data(), model.size()));
  Ulmo::SessionConfig config;
  config.numThread = threads;
  Ulmo::Session* session = net ? net->createSession(config) : nullptr;
  if (!session) {
    state.SkipWithError("no session");
    return;
  }
  Ulmo::Tensor* x = net->getSessionInput(session, "x");
  const std::vector<float> values = NetInput(all.tables[i].input);
  Ulmo::Tensor host(x, Ulmo::Tensor::CAFFE, true);
  // Copies the full generated input, so the model's input x must hold as many floats as the shape
  // in tables describes.
  std::memcpy(host.buffer(), values.data(), values.size() * sizeof(float));
  x->copyFromHostTensor(&host);
  for (auto _ : state) {
    if (net->runSession(session) != Ulmo::Success) {
      state.SkipWithError("run failed");
      return;
    }
  }
  state.SetLabel(std::string(all.tables[i].name) + " " +
                 std::to_string(threads) + " threads");
}

void BM_Net_OpenCVDnn(benchmark::State& state) {
  Nets& all = Nets::Get();
  const size_t i = static_cast<size_t>(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  if (!all.exported) {
    state.SkipWithError("the ONNX export failed (python3-torch?)");
    return;
  }
  // This setting is process-wide, which is why it is put back to 1 after the loop.
  cv::setNumThreads(threads);
  cv::dnn::Net net = cv::dnn::readNetFromONNX(all.Onnx(i));
  const std::vector<int>& shape = all.tables[i].input;
  std::vector<float> values = NetInput(shape);
  // An n-dimensional Mat over values without a copy; the vector has to live through the loop.
  const cv::Mat blob(static_cast<int>(shape.size()), shape.data(), CV_32F,
                     values.data());
  for (auto _ : state) {
    // Setting the input is part of the timed iteration here, while the Ulmo benchmark fills its
    // input once before the loop.
    net.setInput(blob);
    cv::Mat y = net.forward();
    benchmark::DoNotOptimize(y.data);
  }
  state.SetLabel(std::string(all.tables[i].name) + " " +
                 std::to_string(threads) + " threads");
  cv::setNumThreads(1);
}

void NetArgs(benchmark::internal::Benchmark* b) {
  // The indices follow the order of tables: 0 hair, 1 face shape, 2 pose, 3 U-Net. A run ending in
  // /2/4 is the pose net on 4 threads.
  for (int n = 0; n < 4; ++n)
    for (int t : {1, 4})
      b->Args({n, t});
}
BENCHMARK(BM_Net_Ulmo)->Apply(NetArgs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Net_OpenCVDnn)->Apply(NetArgs)->Unit(benchmark::kMillisecond);

}  // namespace
