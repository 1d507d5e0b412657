// Sessions refuse plans beyond their memory and loop-work budgets before
// allocating or running, and say why; an operator no backend can run fails
// the session with its name instead of a later "not resized".
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/rtc_base/time_utils.h"
#include "gtest/gtest.h"
#include "ulmo/core/interpreter.h"
#include "ulmo/core/model.h"
#include "ulmo/core/session.h"
#include "ulmo/testing/bad_models.h"
#include "ulmo/testing/model_builder.h"
#include "ulmo/testing/session_runner.h"

namespace Ulmo {
namespace test_session_budget {

std::vector<uint8_t> AddModel(const std::vector<int>& a,
                              const std::vector<int>& b,
                              int format) {
  testkit::ModelBuilder m;
  const int x = m.addInput("a", a, 1, format);
  const int y = m.addInput("b", b, 1, format);
  m.addOp(OpType::BinaryOp, "add", {x, y}, {m.addTensor("sum")},
          testkit::makeParam(OpParameter::BinaryOpParams, BinaryOpParamsT()));
  return m.finish();
}

// A per-channel constant added to a long batch.
std::vector<uint8_t> BatchPlusChannels(int batch) {
  testkit::ModelBuilder m;
  const int x = m.addInput("a", {batch, 3, 2, 2}, 1, 0);
  const int c = m.addConst("c", {3, 1, 1}, {1.f, 2.f, 3.f});
  m.addOp(OpType::BinaryOp, "add", {x, c}, {m.addTensor("sum")},
          testkit::makeParam(OpParameter::BinaryOpParams, BinaryOpParamsT()));
  return m.finish();
}

// `batch` products of 1x1 matrices: one loop of `batch` iterations.
std::vector<uint8_t> ManySmallProducts(int batch) {
  testkit::ModelBuilder m;
  const int x = m.addInput("a", {batch, 1, 1}, 1, 0);
  const int y = m.addInput("b", {batch, 1, 1}, 1, 0);
  m.addOp(
      OpType::BatchMatMul, "products", {x, y}, {m.addTensor("y")},
      testkit::makeParam(OpParameter::BatchMatMulParams, BatchMatMulParamsT()));
  return m.finish();
}

// x + (c + d): the constant sum is folded while the session plans.
std::vector<uint8_t> FoldedSum() {
  testkit::ModelBuilder m;
  const int x = m.addInput("x", {1, 4}, 1, 0);
  const int c = m.addConst("c", {1, 4}, {1.f, 2.f, 3.f, 4.f});
  const int d = m.addConst("d", {1, 4}, {4.f, 3.f, 2.f, 1.f});
  const int cd = m.addTensor("cd");
  m.addOp(OpType::BinaryOp, "constants", {c, d}, {cd},
          testkit::makeParam(OpParameter::BinaryOpParams, BinaryOpParamsT()));
  m.addOp(OpType::BinaryOp, "add", {x, cd}, {m.addTensor("sum")},
          testkit::makeParam(OpParameter::BinaryOpParams, BinaryOpParamsT()));
  return m.finish();
}

struct Outcome {
  bool session = false;
  ErrorCode run = NotResized;
  std::string printed;
};

Outcome RunModel(const std::vector<uint8_t>& model, const ResourceBudget& b) {
  Outcome o;
  testing::internal::CaptureStdout();
  std::unique_ptr<Interpreter> net(
      Interpreter::createFromBuffer(model.data(), model.size()));
  if (net) {
    SessionConfig config;
    config.numThread = 2;
    config.budget = b;
    Session* session = net->createSession(config);
    o.session = session != nullptr;
    if (session)
      o.run = net->runSession(session);
  }
  o.printed = testing::internal::GetCapturedStdout();
  return o;
}

ResourceBudget Budget(int64_t memory, int64_t work, double fold = 1024.0) {
  ResourceBudget b;
  b.memoryBytes = memory;
  b.loopWork = work;
  b.foldMillionOps = fold;
  return b;
}

TEST(SessionBudgetTest, RefusesPlansBeyondTheBudgetBeforeAllocating) {
  const ResourceBudget defaults;
  struct Case {
    const char* name;
    std::vector<uint8_t> model;
    ResourceBudget budget;
    ErrorCode run;
    const char* printed;  // a line the run prints, or ""
  };
  const Case kCases[] = {
      // 16776705 x 12 floats in and out: 1.6 GB against 1 GiB. The
      // broadcast is one region, so planning it takes no time either.
      {"batch beyond 1 GiB", BatchPlusChannels(16776705), defaults, OutOfMemory,
       "of 805281840 bytes for add [While]: the session's memory budget "
       "has"},
      {"batch within", BatchPlusChannels(4097), defaults, Success, ""},
      // One channel padded to four in the packed layout, broadcast both
      // ways: 273 MB a tensor.
      {"packed broadcast", AddModel({1, 1, 1025, 1}, {1, 1, 1, 1, 16641}, 2),
       Budget(256 << 20, defaults.loopWork), OutOfMemory,
       "the session's memory budget has"},
      {"small loop", ManySmallProducts(64), Budget(1 << 20, 1 << 20), Success,
       ""},
      {"loop beyond its work", ManySmallProducts(40000),
       Budget(1 << 30, 1 << 20), OutOfMemory,
       "Can't run a loop of 40000 iterations: "},
      {"no limits", ManySmallProducts(40000), Budget(0, 0, 0), Success, ""},
      {"folding within", FoldedSum(), defaults, Success, ""},
      {"folding beyond its work", FoldedSum(), Budget(1 << 20, 1 << 20, 1e-9),
       OutOfMemory,
       "Can't fold constants at plan time: 0.0 million operations, over the "
       "session's budget of 0.0\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Outcome o = RunModel(c.model, c.budget);
    // Refused plans keep their session: other shapes may fit.
    ASSERT_TRUE(o.session) << o.printed;
    EXPECT_EQ(c.run, o.run) << o.printed;
    EXPECT_NE(std::string::npos, o.printed.find(c.printed)) << o.printed;
    if (c.run != Success) {
      EXPECT_EQ(std::string::npos, o.printed.find("not resized")) << o.printed;
    }
  }
}

TEST(SessionBudgetTest, OperatorWithoutExecutionFailsTheSessionByName) {
  testkit::ModelBuilder m;
  const int x = m.addInput("x", {1, 4}, 1, 0);
  m.addOp(OpType::MVN, "stats", {x}, {m.addTensor("y")});
  const std::vector<uint8_t> model = m.finish();
  const Outcome o = RunModel(model, ResourceBudget());
  EXPECT_FALSE(o.session);
  EXPECT_NE(std::string::npos,
            o.printed.find("No backend runs operator stats [MVN]\n"))
      << o.printed;
  // The backend names the missing type once, not once per backend tried.
  const size_t first = o.printed.find("Don't support type [MVN]");
  ASSERT_NE(std::string::npos, first) << o.printed;
  EXPECT_EQ(std::string::npos,
            o.printed.find("Don't support type [MVN]", first + 1));

  // A session planned later (its input shape unknown at creation) reports
  // the same cause when run, not "not resized".
  testkit::ModelBuilder later;
  const int unknown = later.addInput("x", {1, -1}, 1, 0);
  later.addOp(OpType::MVN, "stats", {unknown}, {later.addTensor("y")});
  const std::vector<uint8_t> bytes = later.finish();
  std::unique_ptr<Interpreter> net(
      Interpreter::createFromBuffer(bytes.data(), bytes.size()));
  ASSERT_NE(nullptr, net);
  testing::internal::CaptureStdout();
  Session* session = net->createSession(SessionConfig());
  ASSERT_NE(nullptr, session) << testing::internal::GetCapturedStdout();
  net->resizeTensor(net->getSessionInput(session, nullptr), {1, 4});
  net->resizeSession(session);
  const ErrorCode code = net->runSession(session);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(Unsupported, code) << printed;
  EXPECT_NE(std::string::npos,
            printed.find("Can't run session because its resize failed: 2\n"))
      << printed;
}

// A convolution-family op declaring `oc` output channels while the model
// holds `weights` weights and `biases` biases (and as many scales).
struct Declared {
  OpType type = OpType::Convolution;
  int oc = 4, weights = 4 * 3 * 9, biases = 4;
  int inputChannels = 3;
};

std::vector<uint8_t> DeclaredConvolution(const Declared& d) {
  const bool int8 =
      d.type == OpType::ConvInt8 || d.type == OpType::DepthwiseConvInt8;
  const bool depthwise = d.type == OpType::DepthwiseConvInt8 ||
                         d.type == OpType::ConvolutionDepthwise ||
                         d.type == OpType::DeconvolutionDepthwise;
  auto* conv = new Convolution2DT();
  conv->common = std::make_unique<ConvolutionParamsT>();
  ConvolutionParamsT& c = *conv->common;
  c.kernelX = c.kernelY = 3;
  c.padX = c.padY = 1;
  c.outputCount = d.oc;
  c.inputCount = depthwise ? 1 : d.inputChannels;
  c.group = depthwise ? d.oc : 1;
  if (int8) {
    conv->int8Params = std::make_unique<QuantParamsT>();
    conv->int8Params->weight.assign(d.weights, 3);
    conv->int8Params->bias.assign(d.biases, 100);
    conv->int8Params->scale.assign(d.biases, 0.01f);
  } else {
    conv->weight.assign(d.weights, 0.25f);
    conv->bias.assign(d.biases, 1.0f);
  }
  OpParameterUnion param;
  param.type = OpParameter::Convolution2D;
  param.value = conv;
  testkit::ModelBuilder m;
  // One pixel in and out: the output stays small whatever the count.
  const int x = m.addInput("x", {1, d.inputChannels, 1, 1}, int8 ? 6 : 1);
  m.addOp(d.type, "declared", {x}, {m.addTensor("y")}, std::move(param));
  return m.finish();
}

// Instance normalisation declaring `channels` with four gammas and betas.
std::vector<uint8_t> DeclaredInstanceNorm(int channels) {
  InstanceNormParamsT p;
  p.channels = channels;
  p.gamma.assign(4, 1.0f);
  p.beta.assign(4, 0.0f);
  p.epsilon = 1e-3f;
  testkit::ModelBuilder m;
  const int x = m.addInput("x", {1, 4, 3, 3}, 1, 2);
  const int mean = m.addConst("mean", {1, 4, 1, 1}, {0.f, 0.f, 0.f, 0.f});
  const int var = m.addConst("var", {1, 4, 1, 1}, {1.f, 1.f, 1.f, 1.f});
  m.addOp(OpType::InstanceNorm, "declared", {x, mean, var}, {m.addTensor("y")},
          testkit::makeParam(OpParameter::InstanceNormParams, std::move(p)));
  return m.finish();
}

struct Timed {
  bool session = false;
  ErrorCode run = NotResized;
  std::string printed;
  int64_t micros = 0;  // creating the session and running it
};

Timed CreateAndRun(const std::vector<uint8_t>& model,
                   const ResourceBudget& budget) {
  Timed t;
  testing::internal::CaptureStdout();
  std::unique_ptr<Interpreter> net(
      Interpreter::createFromBuffer(model.data(), model.size()));
  if (net) {
    SessionConfig config;
    config.numThread = 2;
    config.budget = budget;
    const int64_t start = rtc::TimeMicros();
    Session* session = net->createSession(config);
    t.session = session != nullptr;
    if (session)
      t.run = net->runSession(session);
    t.micros = rtc::TimeMicros() - start;
  }
  t.printed = testing::internal::GetCapturedStdout();
  return t;
}

// Peak resident memory of the process so far, in bytes. It only grows, so a
// check on its growth can miss an allocation but never invents one.
int64_t PeakResidentBytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return int64_t{usage.ru_maxrss} * 1024;
}

// A fuzzer-found 804-byte model: a ConvInt8 declaring 50,528,262 output
// channels with six biases, two scales and 324 weights. Its bias and scale
// tables (400 MB) were taken and filled before the weights were checked,
// whatever the session's budget.
TEST(SessionBudgetTest, ConvInt8DeclaringMillionsOfChannelsIsRefusedAtOnce) {
  const testkit::ModelSeed seed = testkit::ReadCorpusSeed(
      TAVO_ULMO_SCHEMA, "convint8_output_count_beyond_weights");
  ASSERT_EQ(804u, seed.second.size());
  const int64_t peak = PeakResidentBytes();
  // The session fuzzer's budget.
  const Timed t = CreateAndRun(
      seed.second, Budget(int64_t{64} << 20, int64_t{1} << 26, 64.0));
  EXPECT_FALSE(t.session) << t.printed;
  EXPECT_NE(std::string::npos,
            t.printed.find("ConvInt8 q: 50528262 output channels declared, "
                           "the model holds 6 biases and 2 scales\n"))
      << t.printed;
  // Refused in well under 50 ms on a quiet machine; the deadline only
  // tells a refusal from the old seconds of filling.
  EXPECT_LT(t.micros, 1000000) << t.printed;
  EXPECT_LT(PeakResidentBytes() - peak, int64_t{64} << 20);
  RecordProperty("create_micros", std::to_string(t.micros));
}

// Tiny models declaring huge counts, one per operator family that sizes a
// resource from a count: each is refused (or runs) on what the model
// holds, before anything is sized from the count, under the default 1 GiB
// budget that the declared tables would fit in. Weights the model does
// hold are counted against the budget before they are packed.
TEST(SessionBudgetTest, DeclaredCountsAreCheckedAgainstTheModelFirst) {
  constexpr int kHuge = 50528262;  // 400 MB of 8-byte table rows
  struct Case {
    const char* name;
    std::vector<uint8_t> model;
    ResourceBudget budget;
    bool session;         // the session is made
    ErrorCode run;        // and its run's code
    const char* printed;  // a line the creation prints, or ""
  };
  auto conv = [](OpType type, int oc, int weights, int biases) {
    Declared d;
    d.type = type;
    d.oc = oc;
    d.weights = weights;
    d.biases = biases;
    d.inputChannels = type == OpType::DepthwiseConvInt8 ? oc : 3;
    return DeclaredConvolution(d);
  };
  const ResourceBudget defaults;
  const Case kCases[] = {
      {"ConvInt8", conv(OpType::ConvInt8, kHuge, 27, 1), defaults, false,
       Success,
       "ConvInt8 declared: 50528262 output channels declared, the model "
       "holds 1 biases and 1 scales\n"},
      {"ConvInt8 biases but no weights", conv(OpType::ConvInt8, 4, 0, 4),
       defaults, false, Success, "No weight data"},
      {"Convolution", conv(OpType::Convolution, kHuge, 27, 1), defaults, false,
       Success, "declared: 27 weights, "},
      {"ConvolutionDepthwise", conv(OpType::ConvolutionDepthwise, kHuge, 9, 1),
       defaults, false, Success,
       "declared: 9 depthwise weights for 50528262 channels"},
      {"Deconvolution", conv(OpType::Deconvolution, 1 << 20, 27, 1), defaults,
       false, Success, "declared: 27 deconvolution weights for"},
      {"DeconvolutionDepthwise",
       conv(OpType::DeconvolutionDepthwise, 1 << 20, 9, 1), defaults, false,
       Success, "declared"},
      // Gammas and betas beyond the four held read as zero: the op runs.
      {"InstanceNorm", DeclaredInstanceNorm(1 << 26), defaults, true, Success,
       ""},
      // 64 x 3 x 9 weights, packed: more than 4 KiB. The session stays (a
      // later plan may fit) and its run says why it cannot.
      {"weights beyond the budget", conv(OpType::Convolution, 64, 64 * 27, 64),
       Budget(4096, 1 << 20), true, OutOfMemory,
       "Can't create operator declared [Convolution]: its resources were "
       "refused\n"},
      {"weights within the budget", conv(OpType::Convolution, 64, 64 * 27, 64),
       defaults, true, Success, ""},
  };
  const int64_t peak = PeakResidentBytes();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Timed t = CreateAndRun(c.model, c.budget);
    EXPECT_EQ(c.session, t.session) << t.printed;
    if (t.session)
      EXPECT_EQ(c.run, t.run) << t.printed;
    EXPECT_NE(std::string::npos, t.printed.find(c.printed)) << t.printed;
    EXPECT_LT(t.micros, 1000000) << t.printed;
  }
  EXPECT_LT(PeakResidentBytes() - peak, int64_t{128} << 20);
}

// Operators whose declared counts the data they carry cannot back: the
// session is refused, and says which operator declared what.
std::vector<uint8_t> DeclaredInnerProduct(int outputs, int weights) {
  testkit::ModelBuilder m;
  const int x = m.addInput("x", {1, 4, 1, 1}, 1, 0);
  InnerProductParamsT p;
  p.outputCount = outputs;
  p.weight.assign(weights, 0.5f);
  m.addOp(OpType::InnerProduct, "ip", {x}, {m.addTensor("y")},
          testkit::makeParam(OpParameter::InnerProductParams, std::move(p)));
  return m.finish();
}

std::vector<uint8_t> DeclaredLstm(int hidden, int weightSize) {
  testkit::ModelBuilder m;
  const int x = m.addInput("x", {3, 1, 2}, 1, 0);
  LstmParamsT p;
  p.outputCount = hidden;
  p.weightSize = weightSize;
  p.weightI = std::make_unique<BlobT>();
  p.weightI->dims = {16, 2};
  p.weightI->floatData.assign(32, 0.25f);
  p.weightH = std::make_unique<BlobT>();
  p.weightH->dims = {16, 4};
  p.weightH->floatData.assign(64, 0.25f);
  m.addOp(OpType::LSTM, "lstm", {x}, {m.addTensor("y")},
          testkit::makeParam(OpParameter::LstmParams, std::move(p)));
  return m.finish();
}

std::vector<uint8_t> DeclaredLrn(int window) {
  testkit::ModelBuilder m;
  const int x = m.addInput("x", {1, 4, 3, 3}, 1, 0);
  LrnParamsT p;
  p.localSize = window;
  p.alpha = 1.0f;
  p.beta = 0.75f;
  m.addOp(OpType::LRN, "lrn", {x}, {m.addTensor("y")},
          testkit::makeParam(OpParameter::LrnParams, std::move(p)));
  return m.finish();
}

TEST(SessionBudgetTest, RefusalsNameTheOperatorAndWhatItDeclared) {
  constexpr int kHuge = 50528262;
  const struct {
    const char* name;
    std::vector<uint8_t> model;
    const char* printed;
  } kRefused[] = {
      {"InnerProduct", DeclaredInnerProduct(kHuge, 4),
       "InnerProduct ip: 50528262 outputs declared, the model holds 4 "
       "weights\n"},
      {"LSTM outputs", DeclaredLstm(kHuge, 0),
       "LSTM lstm: 50528262 hidden units declared, the model holds 96 "
       "weights\n"},
      {"LSTM weights", DeclaredLstm(4, kHuge),
       "LSTM lstm: 50528262 weights declared, the model holds 96 weights\n"},
      {"LRN", DeclaredLrn(kHuge),
       "LRN lrn: a window of 50528262, the widest planned is 4096\n"},
  };
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.name);
    const Timed t = CreateAndRun(c.model, ResourceBudget());
    EXPECT_FALSE(t.session) << t.printed;
    EXPECT_NE(std::string::npos, t.printed.find(c.printed)) << t.printed;
  }
  // Sound counts run.
  EXPECT_EQ(Success,
            CreateAndRun(DeclaredInnerProduct(4, 16), ResourceBudget()).run);
  EXPECT_EQ(Success, CreateAndRun(DeclaredLrn(3), ResourceBudget()).run);
  // Weights the budget cannot hold: refused at the run, by name.
  const Timed t = CreateAndRun(DeclaredInnerProduct(16384, 4 * 16384),
                               Budget(64 << 10, 1 << 20));
  ASSERT_TRUE(t.session) << t.printed;
  EXPECT_NE(Success, t.run);
  EXPECT_NE(std::string::npos,
            t.printed.find("Can't plan operator ip [InnerProduct]: "))
      << t.printed;
}

// Max pooling whose window is far larger than its 4 x 4 (x 4 in 3-D)
// input, stride 1, pads of half the window: a model of a few hundred bytes.
std::vector<uint8_t> WidePooling(int kernel, bool threeD) {
  testkit::ModelBuilder m;
  if (threeD) {
    const int x = m.addInput("x", {1, 1, 4, 4, 4}, 1, 0);
    Pool3DParamsT p;
    p.kernels = {kernel, kernel, kernel};
    p.strides = {1, 1, 1};
    p.pads = {kernel / 2, kernel / 2, kernel / 2};
    m.addOp(OpType::Pooling3D, "pool3d", {x}, {m.addTensor("y")},
            testkit::makeParam(OpParameter::Pool3DParams, std::move(p)));
  } else {
    const int x = m.addInput("x", {1, 1, 4, 4}, 1, 2);
    PoolParamsT p;
    p.kernelX = p.kernelY = kernel;
    p.strideX = p.strideY = 1;
    p.padX = p.padY = kernel / 2;
    m.addOp(OpType::Pooling, "pool", {x}, {m.addTensor("y")},
            testkit::makeParam(OpParameter::PoolParams, std::move(p)));
  }
  m.addOutputName("y");
  return m.finish();
}

// Every window covers the whole input: each output is its maximum. The
// kernels walked every position of the window (4 billion per output at
// 65,536); they now read the input rows and columns it reaches.
TEST(SessionBudgetTest, PoolingWindowFarPastItsInputReadsOnlyTheInput) {
  for (const bool threeD : {false, true}) {
    SCOPED_TRACE(threeD ? "Pooling3D" : "Pooling");
    const std::vector<uint8_t> model = WidePooling(65536, threeD);
    std::unique_ptr<Interpreter> net(
        Interpreter::createFromBuffer(model.data(), model.size()));
    ASSERT_TRUE(net);
    SessionConfig config;
    config.numThread = 2;
    const int64_t start = rtc::TimeMicros();
    Session* session = net->createSession(config);
    ASSERT_TRUE(session);
    Tensor* x = net->getSessionInput(session, "x");
    ASSERT_TRUE(x);
    Tensor host(x, Tensor::CAFFE, true);
    float top = -1.0f;
    for (int i = 0; i < host.elementSize(); ++i) {
      host.host<float>()[i] = static_cast<float>((i * 37) % 101) / 7.0f;
      top = std::max(top, host.host<float>()[i]);
    }
    ASSERT_TRUE(x->copyFromHostTensor(&host));
    ASSERT_EQ(Success, net->runSession(session));
    Tensor* y = net->getSessionOutput(session, "y");
    ASSERT_TRUE(y);
    Tensor out(y, Tensor::CAFFE, true);
    ASSERT_TRUE(y->copyToHostTensor(&out));
    RecordProperty(threeD ? "micros_3d" : "micros_2d",
                   std::to_string(rtc::TimeMicros() - start));
    EXPECT_EQ(threeD ? std::vector<int>({1, 1, 5, 5, 5})
                     : std::vector<int>({1, 1, 5, 5}),
              y->shape());
    for (int i = 0; i < out.elementSize(); ++i)
      ASSERT_EQ(top, out.host<float>()[i]) << i;
  }
  // What pooling reads counts against the loop-work budget.
  testkit::ModelBuilder m;
  const int x = m.addInput("x", {1, 4, 64, 64}, 1, 2);
  PoolParamsT p;
  p.kernelX = p.kernelY = 9;
  p.strideX = p.strideY = 1;
  p.padX = p.padY = 4;
  m.addOp(OpType::Pooling, "pool", {x}, {m.addTensor("y")},
          testkit::makeParam(OpParameter::PoolParams, std::move(p)));
  const std::vector<uint8_t> pool = m.finish();
  // 64 x 64 outputs x 4 channels x 81 reads: 1,327,104 element reads.
  const Outcome over = RunModel(pool, Budget(int64_t{1} << 30, 1 << 20));
  EXPECT_EQ(OutOfMemory, over.run) << over.printed;
  EXPECT_NE(std::string::npos,
            over.printed.find("Can't run Pooling: 64 x 64 windows over 1 "
                              "planes of 64 x 64, past the session's "
                              "loop-work budget of 1048576"))
      << over.printed;
  EXPECT_EQ(Success, RunModel(pool, Budget(int64_t{1} << 30, 1 << 21)).run);
}

// Every pooling, float and quantised, holds its reads against the
// loop-work budget: [1, 4, 256, 256], window 256, stride 1, pads 128 (same
// padding for the uint8 pools) make 257 x 257 (256 x 256) windows over
// the whole plane of 4 channels, 17 billion reads (a float Pooling count
// in 32 bits wraps to 2^27, inside the default budget). Refused before
// they run, naming the operator.
TEST(SessionBudgetTest, EveryPoolingHoldsItsReadsAgainstTheBudget) {
  constexpr int kN = 256;
  const auto floatPool = [] {
    PoolParamsT p;
    p.kernelX = p.kernelY = kN;
    p.strideX = p.strideY = 1;
    p.padX = p.padY = kN / 2;
    return testkit::makeParam(OpParameter::PoolParams, std::move(p));
  };
  const auto quantizedPool = [](bool max) {
    QuantizedPoolParamsT p;
    p.kernelX = p.kernelY = kN;
    p.strideX = p.strideY = 1;
    p.padType = 2;  // same: 256 x 256 windows
    p.param9 = 0;
    p.param10 = 255;
    return testkit::makeParam(max ? OpParameter::QuantizedMaxPoolParams
                                  : OpParameter::QuantizedAvgPoolParams,
                              std::move(p));
  };
  const std::vector<int> nchw = {1, 4, kN, kN}, nhwc = {1, kN, kN, 4};
  const std::vector<uint8_t> bytes(4 * kN * kN, 7);
  const std::vector<int8_t> signedBytes(4 * kN * kN, 7);
  const struct {
    const char* name;
    OpType type;
    testkit::Operand input;
    std::function<OpParameterUnion()> param;
  } kCases[] = {
      {"Pooling", OpType::Pooling,
       testkit::operand(nchw, std::vector<float>(4 * kN * kN, 1.0f)),
       floatPool},
      {"PoolInt8", OpType::PoolInt8, testkit::operand(nchw, signedBytes),
       floatPool},
      {"QuantizedMaxPool", OpType::QuantizedMaxPool,
       testkit::operand(nhwc, bytes, 1), [&] { return quantizedPool(true); }},
      {"QuantizedAvgPool", OpType::QuantizedAvgPool,
       testkit::operand(nchw, bytes), [&] { return quantizedPool(false); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    const testkit::Outcome got = testkit::runModel(
        testkit::oneOpModel(c.type, {c.input}, c.param()), {c.input}, 2);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(OutOfMemory, got.code) << printed;
    EXPECT_NE(std::string::npos,
              printed.find(std::string("Can't run ") + c.name + ": 25"))
        << printed;
  }
}

// Writes the budget models as session fuzzer seeds: run with
// --gtest_also_run_disabled_tests --gtest_filter='*WriteBudgetSeeds*'
// and ULMO_FUZZ_SEEDS=src/ulmo/core/session_fuzzer_corpus.
TEST(SessionBudgetTest, DISABLED_WriteBudgetSeeds) {
  testkit::ModelBuilder none;
  const int x = none.addInput("x", {1, 4}, 1, 0);
  none.addOp(OpType::MVN, "stats", {x}, {none.addTensor("y")});
  ASSERT_TRUE(testkit::WriteModelSeeds({
      {"budget_batch_broadcast", BatchPlusChannels(16776705)},
      {"budget_packed_broadcast",
       AddModel({1, 1, 1025, 1}, {1, 1, 1, 1, 16641}, 2)},
      {"budget_many_products", ManySmallProducts(40000000)},
      {"budget_no_execution", none.finish()},
      {"declared_convint8_channels",
       DeclaredConvolution({OpType::ConvInt8, 50528262, 27, 1, 3})},
      {"declared_conv_channels",
       DeclaredConvolution({OpType::Convolution, 50528262, 27, 1, 3})},
      {"declared_depthwise_channels",
       DeclaredConvolution({OpType::ConvolutionDepthwise, 50528262, 9, 1, 3})},
      {"declared_deconv_channels",
       DeclaredConvolution({OpType::Deconvolution, 1 << 20, 27, 1, 3})},
      {"declared_instance_norm_channels", DeclaredInstanceNorm(1 << 26)},
      {"pooling_window_65536", WidePooling(65536, false)},
      {"pooling3d_window_65536", WidePooling(65536, true)},
      {"declared_inner_product_outputs", DeclaredInnerProduct(50528262, 4)},
      {"declared_lstm_outputs", DeclaredLstm(50528262, 0)},
      {"declared_lrn_window", DeclaredLrn(50528262)},
  })) << "ULMO_FUZZ_SEEDS names no writable folder";
}

}  // namespace test_session_budget
}  // namespace Ulmo
