// The Winograd convolution: when it applies and which unit it takes, every
// accepted (alpha, unit) against the tiled path of the same op on borders,
// batches, odd channel counts and relu6, bit-identical at every thread
// count, scratch failure, and clones sharing the transformed weights.
// Values against torch are in winograd_torch_test.cc.
#include "ulmo/backend/cpu/cpu_conv_winograd.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "ulmo/backend/cpu/compute/matmul_kernels.h"
#include "ulmo/backend/cpu/core_functions.h"
#include "ulmo/backend/cpu/cpu_backend.h"
#include "ulmo/core/interpreter.h"
#include "ulmo/core/model.h"
#include "ulmo/core/pipeline.h"
#include "ulmo/core/session.h"
#include "ulmo/core/tensor_utils.h"
#include "ulmo/testing/acceptance_nets.h"
#include "ulmo/testing/layer_table.h"
#include "ulmo/testing/model_builder.h"

namespace Ulmo {
namespace test_cpu_conv_winograd {

using TensorPtr = std::unique_ptr<Tensor>;

struct Fixture {
  explicit Fixture(int threads = 1, int memoryMode = 0) {
    registerEngineOnce();
    BackendSettings settings;
    settings.mode0 = memoryMode;
    BackendInfo info;
    info.numThread = threads;
    info.user = &settings;
    runtime.reset(static_cast<CPURuntime*>(RuntimeFactory::create(info)));
    backend.reset(static_cast<CPUBackend*>(runtime->onCreate(&settings)));
  }
  std::unique_ptr<CPURuntime> runtime;
  std::unique_ptr<CPUBackend> backend;
};

// A CPU backend that refuses the n-th dynamic acquisition.
class RefusingBackend : public CPUBackend {
 public:
  RefusingBackend(const CPURuntime* runtime, int refuse)
      : CPUBackend(runtime, BackendSettings()), refuse_(refuse) {}
  bool onAcquireBuffer(const Tensor* t, StorageType s) override {
    if (s == Dynamic && ++count_ == refuse_)
      return false;
    return CPUBackend::onAcquireBuffer(t, s);
  }

 private:
  int refuse_;
  int count_ = 0;
};

struct Conv {
  int kernel = 3, stride = 1, dilate = 1, ic = 4, oc = 4, pad = 0;
  bool relu6 = false;
  std::vector<float> weights, bias;
};

// The op's parameter table; kept alive by the returned bytes.
std::vector<uint8_t> ConvOp(const Conv& s, int kernelX = 0) {
  auto* conv = new Convolution2DT();
  conv->common = std::make_unique<ConvolutionParamsT>();
  ConvolutionParamsT& c = *conv->common;
  c.kernelX = kernelX ? kernelX : s.kernel;
  c.kernelY = s.kernel;
  c.strideX = c.strideY = s.stride;
  c.dilateX = c.dilateY = s.dilate;
  c.padX = c.padY = s.pad;
  c.outputCount = s.oc;
  c.inputCount = s.ic;
  c.relu6 = s.relu6;
  conv->weight = s.weights;
  conv->bias = s.bias;
  OpParameterUnion param;
  param.type = OpParameter::Convolution2D;
  param.value = conv;
  return testkit::packOp(OpType::Convolution, std::move(param), "conv");
}

const ConvolutionParams* CommonOf(const std::vector<uint8_t>& op) {
  return mainAsConvolution2D(testkit::rootOp(op))->common();
}

// A packed tensor over `storage` (with a guard tail after its values).
TensorPtr Packed(std::vector<int> shape, std::vector<float>* storage) {
  TensorPtr t(Tensor::create(shape, kFloat32, nullptr, Tensor::CAFFE_C4));
  const size_t n = static_cast<size_t>(t->size()) / sizeof(float);
  storage->assign(n + 64, 12345.0f);
  t.reset(Tensor::create(shape, kFloat32, storage->data(), Tensor::CAFFE_C4));
  TensorUtils::describe(t.get())->layout = DataFormat::NC4HW4;
  return t;
}

// Channel-first values into NC4HW4 ([quad][batch][area][4]).
void PackInto(const std::vector<float>& nchw,
              int batch,
              int channels,
              int area,
              float* dst) {
  for (int b = 0; b < batch; ++b) {
    for (int c = 0; c < channels; ++c) {
      for (int i = 0; i < area; ++i) {
        dst[((static_cast<int64_t>(c / 4) * batch + b) * area + i) * 4 +
            c % 4] = nchw[(static_cast<int64_t>(b) * channels + c) * area + i];
      }
    }
  }
}

struct Outcome {
  ErrorCode code = NotResized;
  std::vector<float> out;  // the packed output and its guard tail
};

Outcome Execute(Execution* e,
                const std::vector<float>& x,
                int batch,
                int ic,
                int ih,
                int iw,
                int oc,
                int oh,
                int ow) {
  Outcome r;
  std::vector<float> inStore;
  TensorPtr in = Packed({batch, ic, ih, iw}, &inStore);
  std::fill(inStore.begin(), inStore.end(), 0.0f);
  PackInto(x, batch, ic, ih * iw, inStore.data());
  TensorPtr out = Packed({batch, oc, oh, ow}, &r.out);
  r.code = e->onResize({in.get()}, {out.get()});
  if (r.code == Success)
    r.code = e->onExecute({in.get()}, {out.get()});
  return r;
}

TEST(UlmoWinogradConvolutionTest, ApplicabilityAndUnitChoice) {
  struct Applicable {
    const char* name;
    int ky, kx, stride, dilate;
    bool applies;
  };
  const Applicable kShapes[] = {
      {"3x5", 3, 5, 1, 1, false},      {"1x1", 1, 1, 1, 1, false},
      {"stride 2", 3, 3, 2, 1, false}, {"dilation 2", 3, 3, 1, 2, false},
      {"2x2", 2, 2, 1, 1, true},       {"3x3", 3, 3, 1, 1, true},
  };
  for (const Applicable& a : kShapes) {
    SCOPED_TRACE(a.name);
    Conv c;
    c.kernel = a.ky;
    c.stride = a.stride;
    c.dilate = a.dilate;
    const auto op = ConvOp(c, a.kx);
    EXPECT_EQ(a.applies, CPUConvolutionWinograd::isApplicable(CommonOf(op)));
  }

  struct Choice {
    int kernel, channels, outSize, threads, unit;
  };
  // 56x56 on 4 threads: maxUnit 7, candidates 2, 4 and 6 (rates 1.71 /
  // 2.87 / 2.80 at 16 channels, 1.94 / 3.33 / 3.34 at 64); a 3x3 output on
  // one thread: maxUnit 2 at rate 0.87, so no unit. A 2x2 kernel has the
  // odd units (alpha 4, 6, 8: rates 1.59 / 1.21 / 0.98 here).
  const Choice kChoices[] = {
      {3, 16, 56, 4, 4}, {3, 64, 56, 4, 6}, {3, 16, 3, 1, 0},
      {2, 64, 56, 1, 3}, {3, 64, 56, 1, 6},
  };
  Fixture fx;
  for (const Choice& k : kChoices) {
    SCOPED_TRACE(testing::Message()
                 << k.kernel << "x" << k.kernel << " " << k.channels << " ch "
                 << k.outSize << " out " << k.threads << " threads");
    Conv c;
    c.kernel = k.kernel;
    const auto op = ConvOp(c);
    TensorPtr in(Tensor::create(
        {1, k.channels, k.outSize + k.kernel - 1, k.outSize + k.kernel - 1},
        kFloat32, Tensor::CAFFE_C4));
    TensorPtr out(Tensor::create({1, k.channels, k.outSize, k.outSize},
                                 kFloat32, Tensor::CAFFE_C4));
    EXPECT_EQ(k.unit, CPUConvolutionWinograd::chooseUnit(CommonOf(op), in.get(),
                                                         out.get(), k.threads,
                                                         fx.backend.get()));
  }
}

// Relative bound per tile size: the transforms' coefficients grow with
// alpha (up to 49 in the source and 729 in the destination at alpha 8,
// where F(7, 2) reaches 3.3e-4 here).
double BoundFor(int alpha) {
  return alpha <= 4 ? 2e-6 : alpha <= 6 ? 2e-5 : 1e-3;
}

TEST(UlmoWinogradConvolutionTest, EveryUnitAgreesWithTheTiledPath) {
  struct Shape {
    int batch, ic, oc, ih, iw, pad;
    bool relu6;
  };
  // Odd sizes so the right and bottom tiles hang over the input and the
  // output; channels off the pack; enough tiles for full and partial
  // groups; batch 2 so groups span images.
  const Shape kShapes[] = {
      {2, 5, 6, 13, 11, 1, false},
      {1, 3, 9, 23, 19, 2, true},
      {1, 1, 1, 9, 9, 0, false},
  };
  std::mt19937 rng(204);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  Fixture wino(3, 0), tiled(3, 2);
  for (int alpha : {4, 6, 8}) {
    for (int unit = 2; unit < alpha; ++unit) {
      if (alpha == 4 && unit > 3)
        continue;
      const int k = alpha - unit + 1;
      for (const Shape& s : kShapes) {
        SCOPED_TRACE(testing::Message()
                     << "alpha " << alpha << " unit " << unit << " in " << s.ih
                     << "x" << s.iw << " pad " << s.pad << " ic " << s.ic
                     << " oc " << s.oc);
        const int oh = s.ih + 2 * s.pad - k + 1, ow = s.iw + 2 * s.pad - k + 1;
        if (oh < 1 || ow < 1)
          continue;
        Conv c;
        c.kernel = k;
        c.ic = s.ic;
        c.oc = s.oc;
        c.pad = s.pad;
        c.relu6 = s.relu6;
        c.weights.resize(static_cast<size_t>(s.oc) * s.ic * k * k);
        c.bias.resize(s.oc);
        for (float& v : c.weights)
          v = d(rng);
        for (float& v : c.bias)
          v = s.relu6 ? 4.0f * d(rng) : d(rng);
        std::vector<float> x(static_cast<size_t>(s.batch) * s.ic * s.ih * s.iw);
        for (float& v : x)
          v = s.relu6 ? 3.0f * d(rng) : d(rng);
        const auto op = ConvOp(c);
        TensorPtr inShape(Tensor::create({s.batch, s.ic, s.ih, s.iw}, kFloat32,
                                         Tensor::CAFFE_C4));
        TensorPtr outShape(Tensor::create({s.batch, s.oc, oh, ow}, kFloat32,
                                          Tensor::CAFFE_C4));
        CPUConvolutionWinograd w(CommonOf(op), inShape.get(), outShape.get(),
                                 wino.backend.get(), c.weights.data(),
                                 static_cast<int>(c.weights.size()),
                                 c.bias.data(), s.oc, unit);
        ASSERT_TRUE(w.valid());
        std::unique_ptr<Execution> t(CPUConvolutionFactory::create(
            {inShape.get()}, {outShape.get()}, testkit::rootOp(op),
            tiled.backend.get()));
        ASSERT_NE(nullptr, dynamic_cast<CPUDenseConvolution*>(t.get()));
        const Outcome a =
            Execute(&w, x, s.batch, s.ic, s.ih, s.iw, s.oc, oh, ow);
        const Outcome b =
            Execute(t.get(), x, s.batch, s.ic, s.ih, s.iw, s.oc, oh, ow);
        ASSERT_EQ(Success, a.code);
        ASSERT_EQ(Success, b.code);
        ASSERT_EQ(a.out.size(), b.out.size());
        // The guard after the output is untouched.
        for (size_t i = a.out.size() - 64; i < a.out.size(); ++i)
          ASSERT_EQ(12345.0f, a.out[i]);
        // Magnitude of each output: sum |x||w| over the window + |bias|,
        // bounded here by the whole kernel's sum of |w| per output channel.
        double worst = 0;
        for (int o = 0; o < s.oc; ++o) {
          double mag = std::fabs(c.bias[o]);
          for (int i = 0; i < s.ic * k * k; ++i)
            mag += std::fabs(c.weights[o * s.ic * k * k + i]) * 3.0;
          for (int b2 = 0; b2 < s.batch; ++b2) {
            for (int p = 0; p < oh * ow; ++p) {
              const size_t at =
                  ((static_cast<size_t>(o / 4) * s.batch + b2) * oh * ow + p) *
                      4 +
                  o % 4;
              worst = std::max(worst, std::fabs(a.out[at] - b.out[at]) / mag);
              if (s.relu6)
                ASSERT_TRUE(a.out[at] >= 0.0f && a.out[at] <= 6.0f);
            }
          }
        }
        EXPECT_LE(worst, BoundFor(alpha));
      }
    }
  }
}

TEST(UlmoWinogradConvolutionTest, SameBitsAtEveryThreadCountAndForClones) {
  Conv c;
  c.kernel = 3;
  c.ic = 7;
  c.oc = 10;
  c.pad = 1;
  std::mt19937 rng(8);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  c.weights.resize(c.oc * c.ic * 9);
  c.bias.resize(c.oc);
  for (float& v : c.weights)
    v = d(rng);
  for (float& v : c.bias)
    v = d(rng);
  const int batch = 2, ih = 29, iw = 31;
  std::vector<float> x(static_cast<size_t>(batch) * c.ic * ih * iw);
  for (float& v : x)
    v = d(rng);
  const auto op = ConvOp(c);
  TensorPtr inShape(
      Tensor::create({batch, c.ic, ih, iw}, kFloat32, Tensor::CAFFE_C4));
  TensorPtr outShape(
      Tensor::create({batch, c.oc, ih, iw}, kFloat32, Tensor::CAFFE_C4));
  std::vector<float> first;
  for (int threads = 1; threads <= 8; ++threads) {
    SCOPED_TRACE(threads);
    Fixture fx(threads);
    // The creator's unit does not follow the thread count.
    std::unique_ptr<Execution> e(
        CPUConvolutionFactory::create({inShape.get()}, {outShape.get()},
                                      testkit::rootOp(op), fx.backend.get()));
    auto* w = dynamic_cast<CPUConvolutionWinograd*>(e.get());
    ASSERT_NE(nullptr, w);
    EXPECT_EQ(6, w->unit());
    // No fused packing with 16-column tiles: every group is plain.
    EXPECT_EQ(nullptr, w->packTransform());
    const Outcome r = Execute(w, x, batch, c.ic, ih, iw, c.oc, ih, iw);
    ASSERT_EQ(Success, r.code);
    if (threads == 1)
      first = r.out;
    else
      ASSERT_EQ(first, r.out);
    if (threads == 4) {
      // Clones share the weights and outlive their source.
      EXPECT_TRUE(e->onClone(fx.backend.get(), testkit::rootOp(op), nullptr));
      Execution* raw = nullptr;
      ASSERT_TRUE(e->onClone(fx.backend.get(), testkit::rootOp(op), &raw));
      std::unique_ptr<Execution> clone(raw);
      auto* cw = dynamic_cast<CPUConvolutionWinograd*>(clone.get());
      ASSERT_NE(nullptr, cw);
      EXPECT_EQ(w->resource(), cw->resource());
      e.reset();
      EXPECT_EQ(first, Execute(cw, x, batch, c.ic, ih, iw, c.oc, ih, iw).out);
    }
  }
}

// The process table refilled at `level` for the scope of a check; with
// `fused` false the packed product keeps its unfused tiles, which give the
// scalar bits.
class ScopedTableLevel {
 public:
  ScopedTableLevel(SimdLevel level, bool fused)
      : saved_(*getCoreFunctionTable()) {
    CoreFunctionTable* table = getCoreFunctionTable();
    fillCoreFunctionTable(table, level);
    const PackedMatMulKernels packed = packedMatMulKernelsFor(level, fused);
    table->packedMatMul = packed.full;
    table->packedMatMulRemain = packed.remain;
  }
  ~ScopedTableLevel() { *getCoreFunctionTable() = saved_; }

 private:
  const CoreFunctionTable saved_;
};

TEST(UlmoWinogradConvolutionTest, SameBitsAtEverySimdLevel) {
  Conv c;
  c.kernel = 3;
  c.ic = 9;
  c.oc = 13;
  c.pad = 1;
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  c.weights.resize(c.oc * c.ic * 9);
  c.bias.resize(c.oc);
  for (float& v : c.weights)
    v = d(rng);
  for (float& v : c.bias)
    v = d(rng);
  const int ih = 21, iw = 26;
  std::vector<float> x(static_cast<size_t>(c.ic) * ih * iw);
  for (float& v : x)
    v = d(rng);
  const auto op = ConvOp(c);
  TensorPtr inShape(
      Tensor::create({1, c.ic, ih, iw}, kFloat32, Tensor::CAFFE_C4));
  TensorPtr outShape(
      Tensor::create({1, c.oc, ih, iw}, kFloat32, Tensor::CAFFE_C4));
  Fixture fx(2);
  std::vector<float> scalar;
  for (int l = 0; l <= static_cast<int>(cpuSimdLevel()); ++l) {
    const SimdLevel level = static_cast<SimdLevel>(l);
    // The fused product tiles round once per step where the others round
    // twice, so with them the level is held to the rounding bound of each
    // unit's tiles instead (both sides within it of the exact value); the
    // transforms are still checked bit for bit with the unfused tiles.
    const bool hasFused =
        std::string(packedMatMulKernelsFor(level).variant) == "avx2_fma";
    for (bool fused : {false, true}) {
      if (fused && !hasFused)
        continue;
      SCOPED_TRACE(testing::Message()
                   << simdLevelName(level) << (fused ? " fused" : ""));
      ScopedTableLevel scoped(level, fused);
      for (int unit : {2, 4, 6}) {
        SCOPED_TRACE(unit);
        CPUConvolutionWinograd w(CommonOf(op), inShape.get(), outShape.get(),
                                 fx.backend.get(), c.weights.data(),
                                 static_cast<int>(c.weights.size()),
                                 c.bias.data(), c.oc, unit);
        const Outcome r = Execute(&w, x, 1, c.ic, ih, iw, c.oc, ih, iw);
        ASSERT_EQ(Success, r.code);
        if (l == 0) {
          scalar.insert(scalar.end(), r.out.begin(), r.out.end());
          continue;
        }
        const auto want = scalar.begin() + (unit / 2 - 1) * r.out.size();
        if (!fused) {
          ASSERT_TRUE(std::equal(r.out.begin(), r.out.end(), want));
          continue;
        }
        // Output magnitude bounded as in the tiled-path check (|x| <= 1).
        // The 64 guard floats past the output are compared exactly.
        for (int o = 0; o < c.oc; ++o) {
          double mag = std::fabs(c.bias[o]);
          for (int i = 0; i < c.ic * 9; ++i)
            mag += std::fabs(c.weights[o * c.ic * 9 + i]);
          for (int p = 0; p < ih * iw; ++p) {
            const size_t at =
                (static_cast<size_t>(o / 4) * ih * iw + p) * 4 + o % 4;
            ASSERT_NEAR(want[at], r.out[at], 2 * BoundFor(unit + 2) * mag)
                << "channel " << o << " pixel " << p;
          }
        }
        ASSERT_TRUE(std::equal(r.out.end() - 64, r.out.end(),
                               want + (r.out.size() - 64)));
      }
    }
  }
}

TEST(UlmoWinogradConvolutionTest, FailuresGiveCodesNotCrashes) {
  Conv c;
  c.weights.assign(4 * 4 * 9, 0.5f);
  c.bias.assign(4, 1.0f);
  const auto op = ConvOp(c);
  TensorPtr in(Tensor::create({1, 4, 10, 10}, kFloat32, Tensor::CAFFE_C4));
  TensorPtr out(Tensor::create({1, 4, 8, 8}, kFloat32, Tensor::CAFFE_C4));
  Fixture fx;
  // Either scratch buffer refused at resize: out of memory.
  for (int refuse : {1, 2}) {
    SCOPED_TRACE(refuse);
    RefusingBackend backend(fx.runtime.get(), refuse);
    CPUConvolutionWinograd w(CommonOf(op), in.get(), out.get(), &backend,
                             c.weights.data(), 4 * 4 * 9, c.bias.data(), 4, 2);
    ASSERT_TRUE(w.valid());
    EXPECT_EQ(OutOfMemory, w.onResize({in.get()}, {out.get()}));
  }
  // A unit without transforms, or weights short of the channels: invalid,
  // and an invalid execution cannot be cloned.
  struct Bad {
    int unit, weightCount;
  };
  for (const Bad& b :
       {Bad{3, 4 * 4 * 9}, Bad{9, 4 * 4 * 9}, Bad{2, 4 * 4 * 9 - 1}}) {
    SCOPED_TRACE(testing::Message() << b.unit << " " << b.weightCount);
    testing::internal::CaptureStdout();
    CPUConvolutionWinograd w(CommonOf(op), in.get(), out.get(),
                             fx.backend.get(), c.weights.data(), b.weightCount,
                             c.bias.data(), 4, b.unit);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(w.valid());
    EXPECT_FALSE(w.onClone(fx.backend.get(), nullptr, nullptr));
  }
  // Another channel count at resize than the weights were made for.
  CPUConvolutionWinograd w(CommonOf(op), in.get(), out.get(), fx.backend.get(),
                           c.weights.data(), 4 * 4 * 9, c.bias.data(), 4, 2);
  TensorPtr wide(Tensor::create({1, 5, 10, 10}, kFloat32, Tensor::CAFFE_C4));
  EXPECT_EQ(InputDataError, w.onResize({wide.get()}, {out.get()}));
}

}  // namespace test_cpu_conv_winograd
}  // namespace Ulmo

namespace Ulmo {
namespace test_cpu_conv_winograd {

// The acceptance nets at the sizes CI checks against torch: each of their
// stride-1 3x3 convolutions that the creator hands the Winograd method
// (one group's shapes, as the creator sees them) is counted; every net with
// such layers runs at least one of them that way.
TEST(UlmoWinogradConvolutionTest, AcceptanceNetsRunTheirLargeLayersByWinograd) {
  const std::vector<testkit::AcceptanceNet> nets = {testkit::hairNet(64, 64),
                                                    testkit::poseNet(64, 40),
                                                    testkit::unetNet(64, 64)};
  Fixture fx;
  for (const auto& a : nets) {
    SCOPED_TRACE(a.name);
    const testkit::LayerNet net =
        testkit::buildLayerNet(a.input, a.layers, 1, std::string(a.name));
    ASSERT_FALSE(net.model.empty());
    std::unique_ptr<Interpreter> interpreter(
        Interpreter::createFromBuffer(net.model.data(), net.model.size()));
    ASSERT_NE(nullptr, interpreter);
    SessionConfig config;
    config.numThread = 4;
    Session* session = interpreter->createSession(config);
    ASSERT_NE(nullptr, session);
    int applicable = 0, winograd = 0;
    for (const auto& pipeline : session->pipelines()) {
      for (const auto& command : pipeline->commands().body) {
        if (!command.op || command.op->type() != OpType::Convolution)
          continue;
        const Convolution2D* conv = mainAsConvolution2D(command.op);
        const ConvolutionParams* common = conv ? conv->common() : nullptr;
        if (!CPUConvolutionWinograd::isApplicable(common) ||
            command.inputs.empty() || command.outputs.empty()) {
          continue;
        }
        ++applicable;
        const Tensor* in = command.inputs[0];
        const Tensor* out = command.outputs[0];
        const int g = std::max(1, common->group());
        TensorPtr gin(Tensor::create(
            {in->length(0), in->length(1) / g, in->length(2), in->length(3)},
            kFloat32, Tensor::CAFFE_C4));
        TensorPtr gout(Tensor::create({out->length(0), out->length(1) / g,
                                       out->length(2), out->length(3)},
                                      kFloat32, Tensor::CAFFE_C4));
        winograd += CPUConvolutionWinograd::chooseUnit(
                        common, gin.get(), gout.get(), 1, fx.backend.get()) > 1;
      }
    }
    RecordProperty(std::string(a.name) + "_winograd_layers", winograd);
    if (applicable > 0)
      EXPECT_GT(winograd, 0) << applicable << " applicable layers";
  }
}

}  // namespace test_cpu_conv_winograd
}  // namespace Ulmo
