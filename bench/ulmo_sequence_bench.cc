// Ulmo's GRU and LSTM sequences (T = 32, 128 units) and 3-D convolution
// (16 -> 16 channels on 8x32x32, kernel 3) run as one-op sessions, beside
// plain implementations of the same equations over serial OpenBLAS sgemm in
// this binary. The GRU runs one batch entry at a time by design: its thread
// count changes nothing but is reported.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "ulmo/core/interpreter.h"
#include "ulmo/core/model.h"
#include "ulmo/core/session.h"
#include "ulmo/testing/model_builder.h"
#include "ulmo/testing/session_runner.h"

extern "C" {
#include <x86_64-linux-gnu/openblas64-serial/cblas.h>
}

namespace {

// Times recurrent sequences and a 3-D convolution in Ulmo against hand-written versions built on
// sgemm. For each operator, one seeded set of inputs and weights feeds both sides: the Ulmo
// benchmark wraps it in a OneOpSession and times run(), while the plain one computes the equations
// directly into a local buffer. The operand lists fix the order and layout of the weights, and the
// plain loops index them by that same order, so a change to one side has to be carried to the
// other.
constexpr int kSteps = 32, kUnits = 128, kInput = 128, kBatch = 1;

// Values lie between -0.5 and 0.5. Callers give each operand its own seed, and the convolution
// benchmarks repeat seeds 7, 8 and 9 to obtain equal weights, bias and input.
std::vector<float> SequenceRandom(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  std::vector<float> v(n);
  for (float& x : v)
    x = d(rng);
  return v;
}

// A session over `model` with its inputs filled; runs in the timed loop.
struct OneOpSession {
  // Expects the interpreter and session to be created successfully. Operand i goes to the input
  // named "in" plus i, and its bytes are copied whole, so the operand shapes must match the
  // model's inputs.
  OneOpSession(const std::vector<uint8_t>& model,
               const std::vector<Ulmo::testkit::Operand>& operands,
               int threads) {
    net.reset(Ulmo::Interpreter::createFromBuffer(model.data(), model.size()));
    Ulmo::SessionConfig config;
    config.numThread = threads;
    session = net->createSession(config);
    for (size_t i = 0; i < operands.size(); ++i) {
      Ulmo::Tensor* x =
          net->getSessionInput(session, ("in" + std::to_string(i)).c_str());
      Ulmo::Tensor host(x, Ulmo::Tensor::CAFFE, true);
      std::memcpy(host.buffer(), operands[i].bytes.data(),
                  operands[i].bytes.size());
      x->copyFromHostTensor(&host);
    }
  }
  bool run() { return net->runSession(session) == Ulmo::Success; }
  std::unique_ptr<Ulmo::Interpreter> net;
  Ulmo::Session* session = nullptr;
};

// Order: input, gate weights, gate bias, candidate weights, candidate bias, recurrent bias.
// Weights are stored as [inputs + units, outputs], here 256 x 256 for the two gates and 256 x 128
// for the candidate. The recurrent bias has 384 entries: the first 256 belong to the gates and the
// last 128 to the candidate.
std::vector<Ulmo::testkit::Operand> GruOperands() {
  const int iu = kInput + kUnits;
  return {
      Ulmo::testkit::operand({kSteps, kBatch, kInput},
                             SequenceRandom(kSteps * kBatch * kInput, 1), 0),
      Ulmo::testkit::operand({iu, 2 * kUnits},
                             SequenceRandom(iu * 2 * kUnits, 2), 0),
      Ulmo::testkit::operand({2 * kUnits}, SequenceRandom(2 * kUnits, 3), 0),
      Ulmo::testkit::operand({iu, kUnits}, SequenceRandom(iu * kUnits, 4), 0),
      Ulmo::testkit::operand({kUnits}, SequenceRandom(kUnits, 5), 0),
      Ulmo::testkit::operand({3 * kUnits}, SequenceRandom(3 * kUnits, 6), 0)};
}

// Arg: threads.
void BM_UlmoGruSequence(benchmark::State& state) {
  Ulmo::GruParamsT p;
  p.numUnits = kUnits;
  p.keepAllOutputs = true;
  const auto operands = GruOperands();
  OneOpSession s(Ulmo::testkit::oneOpModel(
                     Ulmo::OpType::RNNSequenceGRU, operands,
                     Ulmo::testkit::makeParam(Ulmo::OpParameter::GruParams, p)),
                 operands, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (!s.run())
      state.SkipWithError("run failed");
  }
}

// The same GRU over sgemm: [x, h] x W_g, then [x, r * h] x W_c per step.
void BM_SgemmGruSequence(benchmark::State& state) {
  const auto ops = GruOperands();
  // Views an operand's raw bytes as floats without copying, so ops must stay alive for as long as
  // the pointers are used.
  auto values = [&](int i) {
    return reinterpret_cast<const float*>(ops[i].bytes.data());
  };
  const float* x = values(0);
  const float* wg = values(1);
  const float* bg = values(2);
  const float* wc = values(3);
  const float* bc = values(4);
  const float* br = values(5);
  const int iu = kInput + kUnits;
  std::vector<float> s(iu), gate(2 * kUnits), c(kUnits), h(kUnits),
      y(kSteps * kUnits);
  for (auto _ : state) {
    // Starting from a zero state makes each iteration compute the same sequence.
    std::fill(h.begin(), h.end(), 0.0f);
    for (int t = 0; t < kSteps; ++t) {
      // s holds the step input in its first 128 entries and the previous hidden state in the last
      // 128, matching the rows of both weight matrices. Stepping x by kInput per time step relies
      // on kBatch being 1.
      std::memcpy(s.data(), x + t * kInput, sizeof(float) * kInput);
      std::memcpy(s.data() + kInput, h.data(), sizeof(float) * kUnits);
      // A 1 x 256 row times a 256 x 256 matrix gives both gates at once: entries 0 to 127 are the
      // update gate and 128 to 255 the reset gate.
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, 1, 2 * kUnits, iu,
                  1.0f, s.data(), iu, wg, 2 * kUnits, 0.0f, gate.data(),
                  2 * kUnits);
      for (int j = 0; j < 2 * kUnits; ++j)
        gate[j] = 1.0f / (1.0f + std::exp(-(gate[j] + bg[j] + br[j])));
      // Replaces just the hidden half of s with the reset-scaled state; the input half is reused
      // by the next product. This must follow the gate product, which needs the unscaled state.
      for (int j = 0; j < kUnits; ++j)
        s[kInput + j] = gate[kUnits + j] * h[j];
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, 1, kUnits, iu,
                  1.0f, s.data(), iu, wc, kUnits, 0.0f, c.data(), kUnits);
      for (int j = 0; j < kUnits; ++j) {
        const float cand = std::tanh(c[j] + br[2 * kUnits + j] + bc[j]);
        // An update gate near 1 keeps the old state. With gate 0.75, old state 0.2 and candidate
        // -0.4 the new state is 0.15 - 0.1 = 0.05. Updating in place works because entry j reads
        // no other entry of h.
        h[j] = gate[j] * h[j] + (1.0f - gate[j]) * cand;
      }
      std::memcpy(y.data() + t * kUnits, h.data(), sizeof(float) * kUnits);
    }
    benchmark::DoNotOptimize(y.data());
  }
}

// Input, input weights, recurrent weights and bias. Unlike the GRU, weights have one row per gate
// output (512 rows of 128), which is why the plain version multiplies by their transpose.
std::vector<Ulmo::testkit::Operand> LstmOperands() {
  const int g = 4 * kUnits;
  return {
      Ulmo::testkit::operand({kSteps, kBatch, kInput},
                             SequenceRandom(kSteps * kBatch * kInput, 11), 0),
      Ulmo::testkit::operand({1, g, kInput}, SequenceRandom(g * kInput, 12), 0),
      Ulmo::testkit::operand({1, g, kUnits}, SequenceRandom(g * kUnits, 13), 0),
      Ulmo::testkit::operand({1, g}, SequenceRandom(g, 14), 0)};
}

// Arg: threads. The tensor form with the hidden sequence and both final
// states.
void BM_UlmoLstmSequence(benchmark::State& state) {
  Ulmo::LstmParamsT p;
  p.outputCount = kUnits;
  const auto operands = LstmOperands();
  OneOpSession s(
      Ulmo::testkit::oneOpModel(
          Ulmo::OpType::LSTM, operands,
          Ulmo::testkit::makeParam(Ulmo::OpParameter::LstmParams, std::move(p)),
          3),
      operands, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (!s.run())
      state.SkipWithError("run failed");
  }
}

// The same LSTM over sgemm: every step's input projection in one product,
// then R h per step; gates in the order i, o, f, g.
void BM_SgemmLstmSequence(benchmark::State& state) {
  const auto ops = LstmOperands();
  auto values = [&](int i) {
    return reinterpret_cast<const float*>(ops[i].bytes.data());
  };
  const float* x = values(0);
  const float* w = values(1);
  const float* r = values(2);
  const float* b = values(3);
  const int g = 4 * kUnits, n = kSteps * kBatch;
  std::vector<float> gx(static_cast<size_t>(n) * g), p(g), h(kUnits), c(kUnits),
      y(static_cast<size_t>(n) * kUnits);
  auto sig = [](float v) { return 1.0f / (1.0f + std::exp(-v)); };
  for (auto _ : state) {
    // Puts the bias into the row of each step first, because the product below is added on top
    // with beta 1. It has to be repeated in each iteration, or gx would keep accumulating.
    for (int t = 0; t < n; ++t)
      std::memcpy(gx.data() + t * g, b, sizeof(float) * g);
    // [32, 128] times the transpose of [512, 128] gives [32, 512]: the input part of the four gate
    // blocks for all steps. This can be done ahead because it does not depend on the hidden state.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, n, g, kInput, 1.0f, x,
                kInput, w, kInput, 1.0f, gx.data(), g);
    std::fill(h.begin(), h.end(), 0.0f);
    std::fill(c.begin(), c.end(), 0.0f);
    for (int t = 0; t < kSteps; ++t) {
      // Uses the whole previous hidden state before the loop below overwrites h, so the steps have
      // to run in order.
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, 1, g, kUnits, 1.0f,
                  h.data(), kUnits, r, kUnits, 0.0f, p.data(), g);
      const float* z = gx.data() + t * g;
      for (int j = 0; j < kUnits; ++j) {
        const float i = sig(z[j] + p[j]);
        const float o = sig(z[kUnits + j] + p[kUnits + j]);
        const float f = sig(z[2 * kUnits + j] + p[2 * kUnits + j]);
        const float cand = std::tanh(z[3 * kUnits + j] + p[3 * kUnits + j]);
        // The cell is updated before the hidden state, which reads the new c[j]. With f = 0.5, c =
        // 0.4, i = 0.5 and cand = 0.2 the cell becomes 0.2 + 0.1 = 0.3.
        c[j] = f * c[j] + i * cand;
        h[j] = o * std::tanh(c[j]);
      }
      std::memcpy(y.data() + t * kUnits, h.data(), sizeof(float) * kUnits);
    }
    benchmark::DoNotOptimize(y.data());
  }
}

constexpr int kC = 16, kD = 8, kH = 32, kW = 32, kK = 3;

// Arg: threads.
void BM_UlmoConvolution3D(benchmark::State& state) {
  Ulmo::Convolution3DT conv;
  conv.common = std::make_unique<Ulmo::Convolution3DParamsT>();
  conv.common->kernels = {kK, kK, kK};
  conv.common->strides = {1, 1, 1};
  conv.common->dilates = {1, 1, 1};
  // One element of padding per side with kernel 3 and stride 1 keeps the 8 x 32 x 32 size, as the
  // plain version assumes when it uses one area for input and output.
  conv.common->pads = {1, 1, 1};
  conv.common->outputCount = kC;
  conv.weight = SequenceRandom(kC * kC * kK * kK * kK, 7);
  conv.bias = SequenceRandom(kC, 8);
  const std::vector<Ulmo::testkit::Operand> operands = {Ulmo::testkit::operand(
      {1, kC, kD, kH, kW}, SequenceRandom(kC * kD * kH * kW, 9), 0)};
  OneOpSession s(Ulmo::testkit::oneOpModel(
                     Ulmo::OpType::Convolution3D, operands,
                     Ulmo::testkit::makeParam(Ulmo::OpParameter::Convolution3D,
                                              std::move(conv))),
                 operands, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (!s.run())
      state.SkipWithError("run failed");
  }
}

// im2col (zero padding) then one sgemm: [OC, K] x [K, D*H*W] plus bias.
void BM_SgemmConvolution3D(benchmark::State& state) {
  const std::vector<float> x = SequenceRandom(kC * kD * kH * kW, 9);
  const std::vector<float> w = SequenceRandom(kC * kC * kK * kK * kK, 7);
  const std::vector<float> b = SequenceRandom(kC, 8);
  // k is the number of weights per output channel, 16 * 27 = 432, and area the number of
  // positions, 8192. The im2col buffer therefore holds 432 * 8192 floats, about 14 MB, and filling
  // it is part of the timed work.
  const int k = kC * kK * kK * kK, area = kD * kH * kW;
  std::vector<float> cols(static_cast<size_t>(k) * area), y(kC * area);
  for (auto _ : state) {
    for (int c = 0; c < kC; ++c) {
      for (int a = 0; a < kK; ++a) {
        for (int e = 0; e < kK; ++e) {
          for (int f = 0; f < kK; ++f) {
            // The row number follows the weight order of input channel, then kernel depth, height
            // and width. For c = 1, a = 0, e = 2, f = 1 it is ((3 + 0) * 3 + 2) * 3 + 1 = 34,
            // which must match column 34 of the weight matrix.
            float* row =
                cols.data() + (((c * kK + a) * kK + e) * kK + f) * area;
            for (int d = 0; d < kD; ++d) {
              for (int i = 0; i < kH; ++i) {
                for (int j = 0; j < kW; ++j) {
                  // Subtracting 1 applies the padding, so kernel index 0 reads one position before
                  // the output position. At d = 0, a = 0 the depth is -1, and at d = 7, a = 2 it
                  // is 8; both fall outside and give zero.
                  const int z = d + a - 1, r = i + e - 1, q = j + f - 1;
                  *row++ =
                      z < 0 || z >= kD || r < 0 || r >= kH || q < 0 || q >= kW
                          ? 0.0f
                          : x[((c * kD + z) * kH + r) * kW + q];
                }
              }
            }
          }
        }
      }
    }
    // Each output channel starts at its bias, and the product is then added with beta 1. Refilling
    // per iteration keeps results from piling up.
    for (int o = 0; o < kC; ++o)
      std::fill(y.begin() + o * area, y.begin() + (o + 1) * area, b[o]);
    // [16, 432] times [432, 8192] gives the 16 output channels in one call.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, kC, area, k, 1.0f,
                w.data(), k, cols.data(), area, 1.0f, y.data(), area);
    benchmark::DoNotOptimize(y.data());
  }
}

// The Ulmo benchmarks run with 1 and 4 threads. The sgemm versions take no argument because they
// use the serial OpenBLAS build.
BENCHMARK(BM_UlmoGruSequence)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SgemmGruSequence)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UlmoLstmSequence)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SgemmLstmSequence)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UlmoConvolution3D)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SgemmConvolution3D)->Unit(benchmark::kMillisecond);

}  // namespace
